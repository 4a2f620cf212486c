// A connection over the "ASYNC" transport after a reply time-out: the next
// request closes its link channel and opens a new one; when that channel was
// its port's last, the line is hung up and dialled again, and when another
// connection still holds the port, the line stays and is not dialled again.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "diag/error_codes.h"
#include "diag/error_state.h"
#include "api/client.h"
#include "api/state_exports.h"
#include "exchange/catalogue_update.h"
#include "exchange/connection.h"
#include "platform/clock.h"
#include "qvapi.h"
#include "settings/settings_provider.h"
#include "support/fake_link_line.h"
#include "support/own_client.h"
#include "support/test_env.h"
#include "transport/link_driver.h"
#include "transport/link_engine.h"
#include "transport/transport_context.h"
#include "support/scratch_dir.h"

namespace {

uint64_t g_now = 100'000'000;
// Every look at the clock is a second later: the reply time-out passes while
// the library waits, without real waiting.
uint64_t racing_clock() { return g_now += 1000; }

int g_dials = 0;
int16_t count_dial(const DialLine&, const char*, const char*, SettingsProvider) {
  ++g_dials;
  return 0;
}

// The switch's side: every frame with payload is acknowledged at once, and
// nothing else is ever said, so a reply never comes.
struct Acknowledger {
  fake::LinkLine& line;
  uint32_t received[kLinkChannels] = {};
  std::size_t opens = 0;
  void step() {
    // A line opened again carries new streams from 0.
    if (line.opened.size() != opens) {
      opens = line.opened.size();
      for (uint32_t& r : received) r = 0;
    }
    for (const fake::LinkFrame& f : line.take_frames()) {
      if (f.control || f.payload.empty() || f.channel >= kLinkChannels) continue;
      if (f.seq == received[f.channel]) received[f.channel] += static_cast<uint32_t>(f.payload.size());
      fake::LinkFrame ack;
      ack.channel = f.channel;
      ack.ack = received[f.channel];
      line.send(ack);
    }
  }
};

class LinkReopen : public testing::Test {
 protected:
  ScratchDir dir_;
  fake::LinkLine line_;
  Acknowledger far_{line_};
  support::OwnClient library_;  // declared last: its connections close on the fake line

  void SetUp() override {
    fake::LinkLine::current = &line_;
    ports().line_ops = fake::LinkLine::ops();
    ports().dialer = count_dial;
    g_dials = 0;
    line_.on_empty = [this] { far_.step(); };
    std::ofstream(dir_.path() / "qvbroker.ini")
        << "[settings]\nconnectiontype=dialup\nVersion=qvbrok01\nAutoupdate=n\n\n"
        << "[user]\nsourceid=SRC00001\npassword=secret\npackagecode=PKG01\n\n"
        << "[dialup]\nport=/dev/fake0\nbaud=9600\nnumber=5551\ndefaulttimeout=10\n";
    test_env::set("QVDIR", dir_.path().string());
    ASSERT_EQ(qv_init(), 0);
    g_now = 100'000'000;
    plat_setclock(library_.client().seams, racing_clock);
  }

  void TearDown() override {
    qv_end();
    test_env::unset("QVDIR");
  }

  // The library's own ports, which its connections open.
  static LinkPorts& ports() { return api_default_client().connections.transports.link; }

  static int send(const char* text) {
    return qv_send(text, static_cast<unsigned>(std::strlen(text)), 0, 0, nullptr, nullptr, "ITEM", 5, 0, "s");
  }
  static int get() {
    char buffer[64];
    unsigned received = 0, reference = 0;
    return qv_get(buffer, sizeof buffer, &received, &reference);
  }
};

TEST_F(LinkReopen, TimeOutHangsUpTheLastChannelAndDialsAgain) {
  ASSERT_EQ(qv_connect(), 0) << qv_errormsg();
  EXPECT_EQ(g_dials, 1);
  LinkChannel* first = ports().channel(0);
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(send("first request"), 0) << qv_errormsg();
  EXPECT_GT(far_.received[0], 0u);

  EXPECT_EQ(get(), QV_ERR_SEQUENCE);
  EXPECT_EQ(library_.client().diag.errors.error_code, kErrTimeout);
  EXPECT_EQ(line_.closes, 0);  // nothing is closed until the next request

  ASSERT_EQ(send("second request"), 0) << qv_errormsg();
  EXPECT_EQ(line_.closes, 1);  // the line was hung up...
  EXPECT_EQ(g_dials, 2);       // ...and dialled again
  EXPECT_EQ(line_.opened.size(), 2u);
  EXPECT_EQ(ports().count(), 1);
  // A new stream on the new channel, from 0, acknowledged in full.
  ASSERT_NE(ports().channel(0), nullptr);
  EXPECT_GT(far_.received[0], 0u);
  for (int i = 0; i < 4 && ports().channel(0)->acked < far_.received[0]; ++i) lnk_poll(ports().channel(0), 0);
  EXPECT_EQ(ports().channel(0)->acked, far_.received[0]);
}

TEST_F(LinkReopen, TimeOutOnASharedLineKeepsTheLineAndDoesNotDial) {
  ASSERT_EQ(qv_connect(), 0) << qv_errormsg();
  // A second connection on the same profile shares the dialled line.
  Connection* other = nullptr;
  ASSERT_EQ(xch_open(library_.client().connections, "dialup", &other, api_settings(library_.client())), ErrorPair{})
      << qv_errormsg();
  EXPECT_EQ(g_dials, 1);
  ASSERT_EQ(ports().count(), 1);
  EXPECT_EQ(ports().port(0)->refs, 2);

  ASSERT_EQ(send("first request"), 0) << qv_errormsg();
  EXPECT_EQ(get(), QV_ERR_SEQUENCE);
  ASSERT_EQ(send("second request"), 0) << qv_errormsg();
  // The timed-out connection's channel was closed and a new one opened on
  // the line the other connection still holds: no hang-up, no dial.
  EXPECT_EQ(line_.closes, 0);
  EXPECT_EQ(g_dials, 1);
  EXPECT_EQ(ports().port(0)->refs, 2);

  EXPECT_EQ(xch_close(other, xch_updatepass(other, xch_closeanswer(other))), 0);
  EXPECT_EQ(line_.closes, 0);
  EXPECT_EQ(qv_disconnect(), 0);
  EXPECT_EQ(line_.closes, 1);  // the last channel hangs the line up
  EXPECT_EQ(ports().count(), 0);
}

// A Client that dies with two connections open on one dialled line closes
// both channels and hangs the line up once: no line outlives it.
TEST_F(LinkReopen, AClientThatDiesHangsUpItsLine) {
  ASSERT_EQ(qv_connect(), 0) << qv_errormsg();
  Connection* other = nullptr;
  ASSERT_EQ(xch_open(library_.client().connections, "dialup", &other, api_settings(library_.client())), ErrorPair{})
      << qv_errormsg();
  ASSERT_EQ(send("request"), 0) << qv_errormsg();
  EXPECT_EQ(line_.closes, 0);

  library_.renew();
  EXPECT_EQ(line_.closes, 1);
}

}  // namespace
