// The real library against qvswitch's serial mode over a pseudo-terminal: the
// library opens the device, dials the modem or PAD qvswitch plays, and runs
// every export over the "ASYNC" link to the switch behind it; then the same
// with noise on the line, and with a line that dies.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "api/client.h"
#include "diag/error_codes.h"
#include "e2e_support.h"
#include "serial_device.h"
#include "exchange/connection.h"
#include "transport/transport_context.h"

namespace e2e {
namespace {

constexpr std::size_t k256K = 256 * 1024;

uint64_t fast_link_clock() {
  static const auto start = std::chrono::steady_clock::now();
  const auto real = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  return static_cast<uint64_t>(real.count()) * 20;
}

class LinkEndToEnd : public SwitchFixture {
 protected:
  void TearDown() override {
    qv_end();
    if (device_) device_->stop();
    device_.reset();
    SwitchFixture::TearDown();
  }

  // The switch, the device in front of it with the switch's side of the link
  // behind "$$", and a settings file whose serial profiles lead to it.
  void start_serial(const std::string& profile = "dialup", qvs::DeviceKind kind = qvs::DeviceKind::Hayes,
                    int timeout = 60) {
    sw_ = std::make_unique<qvs::QvSwitch>(config_);
    std::string error;
    ASSERT_TRUE(sw_->start(&error)) << error;
    qvs::DeviceConfig dc;
    dc.kind = kind;
    dc.numbers = {"5551"};
    dc.addresses = {"4711"};
    dc.nui = "NUI-42";
    device_ = std::make_unique<qvs::SerialDevice>(dc);
    device_->set_line_handler([this](int fd, const std::atomic<bool>& stop) {
      const qvs::LinkReport report = sw_->serve_link(fd, link_, stop);
      std::lock_guard<std::mutex> lock(report_mutex_);
      reports_.push_back(report);
    });
    ASSERT_TRUE(device_->start(&error)) << error;
    const std::string port = device_->device_path();
    const std::string t = std::to_string(timeout);
    std::ofstream(qvdir_ / "qvbroker.ini")
        << "[settings]\nconnectiontype=" << profile << "\nVersion=qvbrok01\nAutoupdate=y\n\n"
        << "[user]\nsourceid=" << kSource << "\npassword=" << kPassword << "\npackagecode=PKG01\n\n"
        << "[dialup]\nport=" << port << "\nbaud=115200\nnumber=5551\ndefaulttimeout=" << t << "\n\n"
        << "[radiopad]\nport=" << port << "\nbaud=9600\nDTE=4711\ndefaulttimeout=" << t << "\n\n"
        << "[x25]\nport=" << port << "\nbaud=19200\nnumber=5551\nDTE=4711\nnui=NUI-42\ndefaulttimeout=" << t
        << "\n";
    ::setenv("QVDIR", qvdir_.c_str(), 1);
    qv_setchat(chat);
    ASSERT_EQ(qv_init(), 0);
  }

  int send_file(const fs::path& path, int compress, int encrypt) {
    return qv_sendfile(path.c_str(), compress, encrypt, nullptr, nullptr, kSource, 5, 0, "file");
  }

  // Waits until the line dropped after the host hung up: the link's sessions
  // have ended and what they heard is counted.
  bool hung_up(int times = 1) {
    return device_->wait_until([times](const qvs::SerialDevice& d) { return d.hang_ups() >= times; }, 10000);
  }

  qvs::LinkReport last_report() {
    std::lock_guard<std::mutex> lock(report_mutex_);
    return reports_.empty() ? qvs::LinkReport{} : reports_.back();
  }

  // A lost frame costs the switch's silence before it repeats itself; a
  // tenth of a second keeps noisy runs short.
  void quick_repeats() { link_.engine.quiet_ms = 100; }

  qvs::LinkOptions link_;
  std::unique_ptr<qvs::SerialDevice> device_;
  std::mutex report_mutex_;
  std::vector<qvs::LinkReport> reports_;
};

TEST_F(LinkEndToEnd, MessageBothWaysAndAcknowledgedAtTheClose) {
  start_serial();
  const Bytes doc = pattern(700, 3);
  ASSERT_EQ(send_document(doc, 1, 1), 0) << qv_errormsg();
  expect_stored_reply();
  ASSERT_EQ(mailbox().size(), 1u);
  EXPECT_TRUE(mailbox()[0].bytes == doc);

  ASSERT_EQ(send_fetch(1, 1), 0) << qv_errormsg();
  Bytes back(1000);
  unsigned received = 0, reference = 0;
  ASSERT_EQ(qv_get(back.data(), static_cast<unsigned>(back.size()), &received, &reference), 0) << qv_errormsg();
  back.resize(received);
  EXPECT_TRUE(back == doc);
  EXPECT_EQ(device_->calls(), 1);

  EXPECT_EQ(qv_disconnect(), 0);
  ASSERT_TRUE(hung_up());
  ASSERT_TRUE(sw_->wait_until([](const qvs::QvSwitch& s) { return s.control_frames(qvs::FrameType::Ack) >= 1; }, 5000));
  EXPECT_EQ(sw_->control_frames(qvs::FrameType::Reject), 0);
  EXPECT_TRUE(mailbox().empty());  // the acknowledgement confirmed the delivery
}

// The close's acknowledgement travels in one small frame; when the line spoils
// it, the close sends it again instead of letting go of the line, so the
// switch does not deliver the document a second time.
TEST_F(LinkEndToEnd, AcknowledgementAtTheCloseSurvivesSpoiledFrames) {
  for (int spoiled : {1, 3}) {
    SCOPED_TRACE(spoiled);
    link_.engine.spoil_payload = 7;  // the acknowledgement control frame
    link_.engine.spoil_count = spoiled;
    if (!sw_) start_serial();
    const Bytes doc = pattern(900, static_cast<uint32_t>(spoiled));
    ASSERT_EQ(send_document(doc, 1, 0), 0) << qv_errormsg();
    expect_stored_reply();
    ASSERT_EQ(send_fetch(1, 0), 0) << qv_errormsg();
    Bytes back(2000);
    unsigned received = 0, reference = 0;
    ASSERT_EQ(qv_get(back.data(), static_cast<unsigned>(back.size()), &received, &reference), 0) << qv_errormsg();
    back.resize(received);
    EXPECT_TRUE(back == doc);
    EXPECT_EQ(qv_disconnect(), 0);
    ASSERT_TRUE(hung_up(spoiled == 1 ? 1 : 2));
    ASSERT_TRUE(sw_->wait_until([](const qvs::QvSwitch& s) { return s.control_frames(qvs::FrameType::Ack) >= 1; },
                                5000));
    EXPECT_TRUE(mailbox().empty()) << "the switch kept the document to deliver it again";
    EXPECT_GE(last_report().stats.bad_frames, static_cast<uint64_t>(spoiled));
  }
}

TEST_F(LinkEndToEnd, ReplyLeftUnreadIsRejectedAtTheClose) {
  start_serial();
  ASSERT_EQ(send_document(pattern(50), 1, 0), 0) << qv_errormsg();
  expect_stored_reply();
  ASSERT_EQ(send_fetch(), 0);
  uint8_t small[4];
  ASSERT_EQ(qv_get(small, sizeof small, nullptr, nullptr), QV_ERR_RESOURCE);
  EXPECT_EQ(qv_disconnect(), 0);
  ASSERT_TRUE(hung_up());
  ASSERT_TRUE(
      sw_->wait_until([](const qvs::QvSwitch& s) { return s.control_frames(qvs::FrameType::Reject) >= 1; }, 5000));
  EXPECT_EQ(sw_->control_frames(qvs::FrameType::Ack), 0);
  EXPECT_EQ(mailbox().size(), 1u);
}

TEST_F(LinkEndToEnd, FileOf256KiBCompressedAndEncipheredEachWay) {
  start_serial();
  const Bytes original = pattern(k256K, 11);
  write_file(work_ / "out.bin", original);
  ASSERT_EQ(send_file(work_ / "out.bin", 1, 1), 0) << qv_errormsg();
  expect_stored_reply();
  ASSERT_EQ(mailbox().size(), 1u);
  EXPECT_TRUE(mailbox()[0].bytes == original);

  ASSERT_EQ(send_fetch(1, 1), 0) << qv_errormsg();
  std::string target = (save_ / "in.bin").string();
  char path[512];
  std::snprintf(path, sizeof path, "%s", target.c_str());
  unsigned reference = 0;
  unsigned char kind = 0, option = 0;
  ASSERT_EQ(qv_getfile(path, &reference, &kind, &option), 0) << qv_errormsg();
  EXPECT_TRUE(read_file(target) == original);
}

TEST_F(LinkEndToEnd, FetchedFileKeepsItsName) {
  start_serial();
  const Bytes doc = pattern(5000, 5);
  ASSERT_NE(sw_->put_document(kSource, 300, "report.txt", doc), 0u);
  ASSERT_EQ(send_fetch(), 0) << qv_errormsg();
  std::string dir = save_.string() + "/";
  char path[512];
  std::snprintf(path, sizeof path, "%s", dir.c_str());
  ASSERT_EQ(qv_getfile(path, nullptr, nullptr, nullptr), 0) << qv_errormsg();
  EXPECT_TRUE(read_file(save_ / "report.txt") == doc);
}

// A dialled profile fetches updates only when the settings say so.
TEST_F(LinkEndToEnd, CatalogueUpdateRunsOverTheLink) {
  start_serial();
  const Bytes new_catalogue = bytes_of("57|Fresh catalogue text\n1006|%s\n");
  ASSERT_TRUE(sw_->put_update(kSource, new_catalogue));
  ASSERT_EQ(send_document(pattern(10), 1, 0), 0) << qv_errormsg();
  expect_stored_reply();
  ASSERT_NE(library_.client().connection->exchange.reply->update_flag, 0);
  EXPECT_EQ(qv_disconnect(), 0) << qv_errormsg();
  EXPECT_TRUE(read_file(qvdir_ / "message.cfg") == new_catalogue);
  ASSERT_TRUE(hung_up());
  ASSERT_TRUE(sw_->wait_until([](const qvs::QvSwitch& s) { return s.control_frames(qvs::FrameType::Ack) >= 1; }, 5000));
  EXPECT_FALSE(sw_->update_waiting(kSource));
  const auto requests = sw_->requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].header.subject, "InboxList");
  EXPECT_EQ(requests[2].header.subject, "FetchUpdate");
}

struct ProfileCase {
  const char* profile;
  qvs::DeviceKind kind;
};

class LinkProfiles : public LinkEndToEnd, public testing::WithParamInterface<ProfileCase> {};

TEST_P(LinkProfiles, EachProfileCarriesAMessage) {
  start_serial(GetParam().profile, GetParam().kind);
  const Bytes doc = pattern(321, 9);
  ASSERT_EQ(send_document(doc, 1, 1), 0) << qv_errormsg();
  expect_stored_reply();
  ASSERT_EQ(mailbox().size(), 1u);
  EXPECT_TRUE(mailbox()[0].bytes == doc);
  EXPECT_EQ(device_->calls(), 1);
}

INSTANTIATE_TEST_SUITE_P(Dialled, LinkProfiles,
                         testing::Values(ProfileCase{"dialup", qvs::DeviceKind::Hayes},
                                         ProfileCase{"radiopad", qvs::DeviceKind::RadioPad},
                                         ProfileCase{"x25", qvs::DeviceKind::X25Pad}),
                         [](const testing::TestParamInfo<ProfileCase>& param_info) {
                           return std::string(param_info.param.profile);
                         });

// A 256 KiB incompressible file each way on a noisy line; the outcome of each
// way: 0 for byte-identical, else the class and code it ended with.
struct Outcome {
  int up = 0, down = 0;
  int16_t error_code = 0;
};

class NoisyLink : public LinkEndToEnd {
 protected:
  Outcome both_ways(uint32_t seed, std::size_t size = k256K) {
    Outcome o;
    const Bytes original = pattern(size, seed);
    write_file(work_ / "noisy.bin", original);
    o.up = send_file(work_ / "noisy.bin", 0, 0);
    if (o.up == 0) {
      unsigned received = 0, reference = 0;
      uint8_t none[1];
      o.up = qv_get(none, sizeof none, &received, &reference);
    }
    if (o.up != 0) {
      o.error_code = library_.client().diag.errors.error_code;
      // Nothing half-sent is reported as received.
      for (const auto& d : mailbox()) EXPECT_TRUE(d.bytes == original);
      return o;
    }
    const auto docs = mailbox();
    EXPECT_EQ(docs.size(), 1u);
    if (docs.size() == 1) {
      EXPECT_TRUE(docs[0].bytes == original);
    }
    o.down = send_fetch(0, 0);
    if (o.down == 0) {
      std::string target = (save_ / ("back" + std::to_string(seed))).string();
      char path[512];
      std::snprintf(path, sizeof path, "%s", target.c_str());
      o.down = qv_getfile(path, nullptr, nullptr, nullptr);
      if (o.down == 0) {
        EXPECT_TRUE(read_file(target) == original);
      } else {
        EXPECT_FALSE(fs::exists(target)) << "a file that failed looks received";
      }
    }
    if (o.down != 0) o.error_code = library_.client().diag.errors.error_code;
    return o;
  }
};

TEST_F(NoisyLink, OneByteInTenThousandReplacedArrivesIntact) {
  quick_repeats();
  link_.noise.replace = 1e-4;
  link_.noise.seed = 7;
  start_serial();
  const Outcome o = both_ways(21);
  EXPECT_EQ(o.up, 0) << qv_errormsg();
  EXPECT_EQ(o.down, 0) << qv_errormsg();
  ASSERT_EQ(qv_disconnect(), 0);
  ASSERT_TRUE(hung_up());
  const auto r = last_report();
  EXPECT_GT(r.noise_sent.replaced + r.noise_received.replaced, 0u);
}

TEST_F(NoisyLink, OneByteInTenThousandDroppedArrivesIntact) {
  quick_repeats();
  link_.noise.drop = 1e-4;
  link_.noise.seed = 8;
  start_serial();
  const Outcome o = both_ways(22);
  EXPECT_EQ(o.up, 0) << qv_errormsg();
  EXPECT_EQ(o.down, 0) << qv_errormsg();
  ASSERT_EQ(qv_disconnect(), 0);
  ASSERT_TRUE(hung_up());
  const auto r = last_report();
  EXPECT_GT(r.noise_sent.dropped + r.noise_received.dropped, 0u);
}

// One in a thousand replaced: each way
// either arrives byte for byte or ends cleanly with class -2 (the link giving
// up, 60, or the dead channel after it, 47, or a send of which nothing more
// was taken for the connection's time-out, 16). Never anything else, and
// nothing half-sent is stored. How often each happens is the benchmark's
// business (LinkNoisyFiles, drops too); 64 KiB keeps this short.
TEST_F(NoisyLink, OneByteInAThousandArrivesIntactOrEndsCleanly) {
  constexpr uint32_t kRuns = 1;
  quick_repeats();
  link_.noise.replace = 1e-3;
  link_.noise.seed = 9;
  start_serial();
  int intact = 0, gave_up = 0;
  std::string codes;
  for (uint32_t run = 0; run < kRuns; ++run) {
    const Outcome o = both_ways(30 + run, 64 * 1024);
    if (o.up == 0 && o.down == 0) {
      ++intact;
    } else {
      ++gave_up;
      codes += " " + std::to_string(o.up != 0 ? o.up : o.down) + "/" + std::to_string(o.error_code) +
               (o.up != 0 ? " (sending)" : " (fetching)");
      EXPECT_EQ(o.up != 0 ? o.up : o.down, QV_ERR_COMM);
      EXPECT_TRUE(o.error_code == kErrLinkRetries || o.error_code == kErrLinkDead || o.error_code == kErrTransport)
          << o.error_code;
    }
    qv_disconnect();
    ASSERT_TRUE(hung_up(static_cast<int>(run) + 1));
  }
  std::printf("[ noise 1/1000 ] %d of %u runs intact both ways; %d ended:%s\n", intact, kRuns, gave_up,
              codes.c_str());
}

TEST_F(NoisyLink, LineThatDiesEndsCleanlyAndNothingIsReceived) {
  link_.engine.dead_after_frames = 40;
  start_serial("dialup", qvs::DeviceKind::Hayes, 255);
  // The link's resends and its give-up without progress pass twenty times
  // faster than real time.
  library_.client().connections.transports.link.clock = fast_link_clock;
  write_file(work_ / "big.bin", pattern(k256K, 3));
  int r = send_file(work_ / "big.bin", 0, 0);
  if (r == 0) {
    uint8_t none[1];
    r = qv_get(none, sizeof none, nullptr, nullptr);
  }
  EXPECT_EQ(r, QV_ERR_COMM);
  EXPECT_TRUE(library_.client().diag.errors.error_code == kErrLinkRetries ||
              library_.client().diag.errors.error_code == kErrLinkDead)
      << library_.client().diag.errors.error_code;
  EXPECT_TRUE(mailbox().empty());
}

}  // namespace
}  // namespace e2e
