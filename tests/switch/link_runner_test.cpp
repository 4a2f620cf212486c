// The switch behind its side of the serial link, over a real socket pair:
// requests framed by hand travel in link frames from a model of the client,
// the switch's sessions store and answer them as over TCP.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <random>
#include <thread>

#include "link_client_model.h"
#include "link_fd_line.h"
#include "serial_device.h"
#include "switch_client.h"
#include "switch_server.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

std::vector<uint8_t> random_bytes(std::size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> out(n);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

class LinkRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qv_link_runner_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    qvs::SwitchConfig cfg;
    cfg.mailbox_dir = dir_.string();
    cfg.users.push_back({"SRC00001", "pass"});
    sw_ = std::make_unique<qvs::QvSwitch>(cfg);
    ASSERT_TRUE(sw_->start());
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_), 0);
  }

  void TearDown() override {
    stop_ = true;
    if (served_.valid()) served_.wait();
    for (int& fd : fds_)
      if (fd >= 0) ::close(fd);
    sw_.reset();
    fs::remove_all(dir_);
  }

  void serve(const qvs::LinkOptions& options) {
    options_ = options;
    served_ = std::async(std::launch::async, [this] { return sw_->serve_link(fds_[0], options_, stop_); });
  }

  // Runs the client model on the other end until `done` or the time is up.
  bool drive(switch_test::ModelClient& c, const std::function<bool()>& done, int limit_ms) {
    const auto start = steady_clock::now();
    while (duration_cast<milliseconds>(steady_clock::now() - start).count() < limit_ms) {
      const auto now = duration_cast<milliseconds>(steady_clock::now() - start).count();
      c.step(now);
      if (!c.line_out.empty()) {
        if (::write(fds_[1], c.line_out.data(), c.line_out.size()) != static_cast<ssize_t>(c.line_out.size()))
          return false;
        c.line_out.clear();
      }
      pollfd p{fds_[1], POLLIN, 0};
      if (::poll(&p, 1, 1) > 0) {
        uint8_t buf[4096];
        const ssize_t got = ::read(fds_[1], buf, sizeof buf);
        if (got <= 0) return false;
        c.line_in.insert(c.line_in.end(), buf, buf + got);
      }
      if (c.dead) return false;
      if (done()) return true;
    }
    return false;
  }

  // The reply frame at the start of what the client received, once whole.
  static std::optional<qvs::ParsedReply> reply_in(const std::vector<uint8_t>& got) {
    if (got.size() < qvs::kReplyFixed) return std::nullopt;
    const uint32_t length = qvs::get32(got.data());
    if (got.size() < length) return std::nullopt;
    qvs::ParsedReply r;
    if (!qvs::parse_reply(got.data(), length, r)) return std::nullopt;
    return r;
  }

  fs::path dir_;
  std::unique_ptr<qvs::QvSwitch> sw_;
  int fds_[2] = {-1, -1};
  std::atomic<bool> stop_{false};
  qvs::LinkOptions options_;
  std::future<qvs::LinkReport> served_;
};


TEST_F(LinkRunnerTest, StoresAndDeliversThroughTheLink) {
  serve(qvs::LinkOptions{});
  const auto doc = random_bytes(40'000, 3);
  switch_test::ModelClient c;
  switch_test::Req store;
  store.kind = 300;
  store.item = "SRC00001";
  store.file_name = "doc.bin";
  store.payload.assign(doc.begin(), doc.end());
  store.compress = true;
  store.encipher = true;
  c.to_send = switch_test::frame_of(store);
  ASSERT_TRUE(drive(c, [&] { return reply_in(c.received).has_value(); }, 20'000));
  auto stored = reply_in(c.received);
  EXPECT_EQ(stored->status, 0);
  EXPECT_EQ(stored->text, "OK");
  const auto docs = sw_->documents("SRC00001");
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0].bytes, doc);

  // The next request on the same channel: the client's stream goes on.
  const std::size_t first_reply = c.received.size();
  switch_test::Req fetch;
  fetch.payload = "Fetch";
  fetch.encipher = true;
  const auto more = switch_test::frame_of(fetch);
  c.to_send.insert(c.to_send.end(), more.begin(), more.end());
  c.give_send_turn();
  std::vector<uint8_t> second;
  ASSERT_TRUE(drive(c,
                    [&] {
                      second.assign(c.received.begin() + static_cast<std::ptrdiff_t>(first_reply), c.received.end());
                      return reply_in(second).has_value();
                    },
                    20'000));
  const auto fetched = reply_in(second);
  EXPECT_EQ(fetched->file_name, "doc.bin");
  const std::string plain = switch_test::plain_of(*fetched);
  EXPECT_EQ(std::vector<uint8_t>(plain.begin(), plain.end()), doc);

  const auto ack = qvs::control_frame(true);
  c.to_send.insert(c.to_send.end(), ack.begin(), ack.end());
  c.give_send_turn();
  ASSERT_TRUE(drive(c, [&] { return sw_->control_frames(qvs::FrameType::Ack) == 1; }, 20'000));
  EXPECT_TRUE(sw_->documents("SRC00001").empty());
  EXPECT_EQ(sw_->connections_accepted(), 1);

  // The client hangs up: the link ends and so does its session.
  ::close(fds_[1]);
  fds_[1] = -1;
  ASSERT_EQ(served_.wait_for(seconds(10)), std::future_status::ready);
  const auto report = served_.get();
  EXPECT_EQ(report.end, qvs::LinkReport::End::LineGone);
  EXPECT_EQ(sw_->connections_closed(), 1);
}

TEST_F(LinkRunnerTest, NoisyLineStillStoresTheDocumentIntact) {
  qvs::LinkOptions o;
  o.noise.replace = 2e-4;
  o.noise.drop = 1e-4;
  o.noise.cut = 0.002;
  o.noise.seed = 7;
  o.engine.quiet_ms = 100;  // the test's clock: a repeat after 100 ms instead of a second
  serve(o);
  const auto doc = random_bytes(60'000, 4);
  switch_test::ModelClient c;
  switch_test::Req store;
  store.kind = 300;
  store.item = "SRC00001";
  store.payload.assign(doc.begin(), doc.end());
  c.to_send = switch_test::frame_of(store);
  ASSERT_TRUE(drive(c, [&] { return reply_in(c.received).has_value(); }, 60'000)) << (c.dead ? "client gave up" : "");
  const auto docs = sw_->documents("SRC00001");
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0].bytes, doc);
  stop_ = true;
  const auto report = served_.get();
  EXPECT_EQ(report.end, qvs::LinkReport::End::Stopped);
  EXPECT_GT(report.noise_sent.replaced + report.noise_received.replaced, 0u);
}

TEST_F(LinkRunnerTest, PacedLineTakesTheTimeItsBytesNeed) {
  qvs::LinkOptions o;
  o.baud = 115200;
  serve(o);
  switch_test::ModelClient c;
  switch_test::Req store;
  store.kind = 300;
  store.item = "SRC00001";
  store.payload = std::string(6000, 'p');
  c.to_send = switch_test::frame_of(store);
  const auto start = steady_clock::now();
  ASSERT_TRUE(drive(c, [&] { return reply_in(c.received).has_value(); }, 20'000));
  const double elapsed = duration<double>(steady_clock::now() - start).count();
  stop_ = true;
  const auto report = served_.get();
  // Only a lower bound: every byte both ways crossed a line of 11 520 bytes a second.
  const double line_s = static_cast<double>(report.stats.line_bytes_sent + report.line_bytes_received) / 11520.0;
  EXPECT_GE(elapsed, line_s * 0.95);
  EXPECT_GT(report.line_bytes_received, 6000u);
}

TEST_F(LinkRunnerTest, SwitchDeadOnRequestEndsTheSession) {
  qvs::LinkOptions o;
  o.engine.controls = {{3, static_cast<uint8_t>(qvs::LinkCommand::SwitchDead), 1}};
  serve(o);
  switch_test::ModelClient c;
  switch_test::Req store;
  store.kind = 300;
  store.item = "SRC00001";
  store.payload = std::string(2000, 'q');
  c.to_send = switch_test::frame_of(store);
  EXPECT_FALSE(drive(c, [&] { return reply_in(c.received).has_value(); }, 5'000));
  EXPECT_TRUE(c.dead) << "XFER_CMD_SWITCHDEAD marks the client's channel dead";
  ASSERT_FALSE(c.controls.empty());
  EXPECT_EQ(c.controls.back().command, 5);
  EXPECT_TRUE(sw_->wait_until([](const qvs::QvSwitch& s) { return s.connections_closed() == 1; }, 5000));
}

}  // namespace

namespace {

// The line the serial mode hands over: the master side of a pseudo-terminal.
TEST(LinkFdLine, CarriesBytesAndSeesTheHangUp) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(slave, 0);
  termios raw{};
  ASSERT_EQ(::tcgetattr(slave, &raw), 0);
  ::cfmakeraw(&raw);
  ASSERT_EQ(::tcsetattr(slave, TCSANOW, &raw), 0);
  {
    qvs::FdLine line(master);
    uint8_t buf[64];
    EXPECT_EQ(line.read(buf, 0), 0) << "nothing there";
    const uint8_t hello[] = {0x7E, 'h', 0xFE, 0x0D};
    ASSERT_TRUE(line.write(hello));
    uint8_t got[4] = {};
    ASSERT_EQ(::read(slave, got, sizeof got), 4);
    EXPECT_EQ(std::vector<uint8_t>(got, got + 4), std::vector<uint8_t>(hello, hello + 4));
    ASSERT_EQ(::write(slave, "ok", 2), 2);
    EXPECT_EQ(line.read(buf, 1000), 2);
    // Another thread's wake ends a wait without bytes.
    std::thread waker([&] {
      std::this_thread::sleep_for(milliseconds(20));
      line.wake();
    });
    EXPECT_EQ(line.read(buf, 10'000), 0);
    waker.join();
    ::close(slave);  // the library closes its port: the line drops
    EXPECT_EQ(line.read(buf, 1000), -1);
  }
  ::close(master);
}

}  // namespace

namespace {

// The whole road of the serial mode: the device answers the dial on a
// pseudo-terminal, and after "$$" its line handler is the switch's side of the
// link; the client model then stores a document through it. Hanging up ends
// the link, and the device answers the next dial.
TEST_F(LinkRunnerTest, BehindTheSerialDeviceAfterTheDial) {
  qvs::DeviceConfig dc;
  dc.numbers = {"5551"};
  dc.on_hook_ms = 0;  // the second call dials the moment the modem has hung up
  qvs::SerialDevice device(dc);
  qvs::LinkOptions o;
  device.set_line_handler([&](int fd, const std::atomic<bool>& stop) { sw_->serve_link(fd, o, stop); });
  ASSERT_TRUE(device.start());
  ::close(fds_[1]);  // the client's end is the pseudo-terminal here
  fds_[1] = -1;
  for (int call = 1; call <= 2; ++call) {
    const int port = ::open(device.device_path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(port, 0);
    termios raw{};
    ASSERT_EQ(::tcgetattr(port, &raw), 0);
    ::cfmakeraw(&raw);
    ASSERT_EQ(::tcsetattr(port, TCSANOW, &raw), 0);
    ASSERT_EQ(::write(port, "ATZ\r", 4), 4);
    ASSERT_EQ(::write(port, "ATD5551\r", 8), 8);
    std::string heard;
    const auto until = steady_clock::now() + seconds(5);
    while (heard.find("$$") == std::string::npos && steady_clock::now() < until) {
      pollfd p{port, POLLIN, 0};
      char buf[256];
      if (::poll(&p, 1, 100) > 0) {
        const ssize_t got = ::read(port, buf, sizeof buf);
        if (got > 0) heard.append(buf, static_cast<std::size_t>(got));
      }
    }
    ASSERT_NE(heard.find("$$"), std::string::npos) << heard;
    ASSERT_EQ(::write(port, "\x27", 1), 1);  // what the library sends after a dial: not a frame

    fds_[1] = port;
    switch_test::ModelClient c;
    switch_test::Req store;
    store.kind = 300;
    store.item = "SRC00001";
    store.payload = "call " + std::to_string(call);
    c.to_send = switch_test::frame_of(store);
    ASSERT_TRUE(drive(c, [&] { return reply_in(c.received).has_value(); }, 10'000)) << call;
    EXPECT_EQ(reply_in(c.received)->status, 0);
    ::close(fds_[1]);  // the library closes its port: the line drops
    fds_[1] = -1;
    ASSERT_TRUE(device.wait_until([&](const qvs::SerialDevice& d) { return d.hang_ups() == call; }, 5000));
  }
  const auto docs = sw_->documents("SRC00001");
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_EQ(std::string(docs[1].bytes.begin(), docs[1].bytes.end()), "call 2");
  EXPECT_TRUE(sw_->wait_until([](const qvs::QvSwitch& s) { return s.connections_closed() == 2; }, 5000));
  device.stop();
}

}  // namespace
