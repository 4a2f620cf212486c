// The link engine and the "ASYNC" driver over a scripted line: turns, the
// window, acknowledgements, go-backs, the retry limit, control frames, several
// channels on one port, opening and closing, and whole transfers through a
// far end that loses frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "api/client.h"
#include "diag/catalogue.h"
#include "diag/error_codes.h"
#include "diag/error_state.h"
#include "diag/event_report.h"
#include "platform/clock.h"
#include "platform/memory.h"
#include "settings/setting_items.h"
#include "support/fake_link_line.h"
#include "support/own_client.h"
#include "transport/link_driver.h"
#include "transport/link_engine.h"
#include "transport/serial_port.h"
#include "transport/transport_context.h"

namespace {

using Bytes = std::vector<uint8_t>;

uint64_t g_now = 1'000'000;  // the exchange's clock (ms), standing still
uint64_t g_ms = 5'000'000;  // the link clock
std::vector<std::pair<int, std::string>> g_events;

struct Profile {
  const char* port = "COM1";
  const char* dial_mode = "dialup";
  const char* baud = "9600";
} g_profile;

int16_t provider(const char*, int item, char* answer) {
  const char* text = item == kItemSerialPort ? g_profile.port
                     : item == kItemDialMode ? g_profile.dial_mode
                     : item == kItemBaud     ? g_profile.baud
                                             : nullptr;
  if (!text) return -1;
  std::snprintf(answer, kSettingAnswerSize, "%s", text);
  return 0;
}

int g_dials = 0;
int16_t g_dial_result = 0;
int16_t dialer(const DialLine&, const char*, const char*, SettingsProvider) {
  ++g_dials;
  return g_dial_result == 0 ? 0 : err_fail(api_default_client().diag, g_dial_result, 59);
}

Bytes pattern(std::size_t n, uint32_t seed) {
  Bytes out(n);
  std::mt19937 rng(seed);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

class LinkEngine : public testing::Test {
 protected:
  support::OwnClient library_;
  fake::LinkLine line;

  void SetUp() override {
    g_events.clear();
    g_now = 1'000'000;
    use_library();
    g_ms = 5'000'000;
    g_profile = Profile{};
    g_dials = 0;
    g_dial_result = 0;
    fake::LinkLine::current = &line;
    reset();
  }

  void TearDown() override { transports_.reset(); }

  // The shipped catalogue, the test's sink and clock, on the fixture's Client.
  void use_library() {
    std::snprintf(library_.client().diag.catalogue.dir, sizeof library_.client().diag.catalogue.dir, "%s",
                  QV_SOURCE_DIR "/data");
    err_setsink(library_.client().diag.events,
                [](int level, int, const char* text, void*) { g_events.emplace_back(level, text); });
    plat_setclock(library_.client().seams, [] { return g_now; });
  }
  // A fresh library, with the test's catalogue, sink and clock.
  void fresh_library() {
    library_.renew();
    use_library();
  }

  // The ports and the serial table as the library's owner holds them, with
  // the fake line, the test's clock and dialler; a new one forgets all state.
  std::unique_ptr<TransportContext> transports_;
  void reset() {
    transports_ = std::make_unique<TransportContext>(library_.client().diag, library_.client().seams);
    transports_->link.line_ops = fake::LinkLine::ops();
    transports_->link.clock = [] { return g_ms; };
    transports_->link.dialer = dialer;
  }
  LinkPorts& ports() { return transports_->link; }

  int16_t open_link(void** handle) { return lnk_open(*transports_, "P", handle, provider); }

  LinkChannel* open() {
    void* handle = nullptr;
    EXPECT_EQ(open_link(&handle), 0);
    return static_cast<LinkChannel*>(handle);
  }

  uint32_t write(LinkChannel* ch, const Bytes& data) {
    uint32_t count = 0;
    EXPECT_EQ(lnk_write(ch, data.data(), static_cast<uint32_t>(data.size()), &count), DriverResult{});
    return count;
  }

  Bytes read(LinkChannel* ch, uint32_t capacity = 8192) {
    Bytes out(capacity);
    uint32_t count = 0;
    EXPECT_EQ(lnk_read(ch, out.data(), capacity, &count, 0), ErrorPair{});
    out.resize(count);
    return out;
  }

  // A data frame from the switch.
  void from_switch(uint32_t seq, uint32_t ack, uint16_t window, uint16_t channel = 0, Bytes payload = {}) {
    fake::LinkFrame f;
    f.seq = seq;
    f.ack = ack;
    f.window = window;
    f.channel = channel;
    f.payload = std::move(payload);
    line.send(f);
  }

  void control(uint16_t channel, uint8_t command, uint32_t parameter) {
    fake::LinkFrame f;
    f.control = true;
    f.channel = channel;
    f.command = command;
    f.parameter = parameter;
    line.send(f);
  }

  std::vector<fake::LinkFrame> sent() {
    auto frames = line.take_frames();
    EXPECT_EQ(line.last_error, "");
    return frames;
  }

  static bool has_event(int level, const std::string& text) {
    for (const auto& e : g_events)
      if (e.first == level && e.second == text) return true;
    return false;
  }
};

TEST_F(LinkEngine, WriteTakesAWindowAndSendsOneFrameThenWaitsForTheSwitch) {
  LinkChannel* ch = open();
  ASSERT_NE(ch, nullptr);
  EXPECT_EQ(g_dials, 1);
  const Bytes data = pattern(5000, 1);
  EXPECT_EQ(write(ch, data), 4096u);
  auto frames = sent();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].seq, 0u);
  EXPECT_EQ(frames[0].ack, 0u);
  EXPECT_EQ(frames[0].window, 4096);
  EXPECT_EQ(frames[0].channel, 0);
  EXPECT_EQ(frames[0].payload, Bytes(data.begin(), data.begin() + 230));
  EXPECT_EQ(ch->port->engine.turn(), LinkTurn::Receive);
  EXPECT_EQ(ch->queued, 4096u);
  EXPECT_EQ(ch->in_flight, 230u);

  // Nothing more goes out until the switch answers or a request takes the turn.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(lnk_service(*ch->port, nullptr), 0);
  EXPECT_EQ(write(ch, Bytes(10, 1)), 0u);  // the window is full
  EXPECT_TRUE(sent().empty());
  lnk_control(ch, DriverControlCode::RequestTurn);
  lnk_service(ch);
  frames = sent();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].seq, 230u);
}

TEST_F(LinkEngine, AdvancingAcknowledgementTakesTheWindowAndLimitsTheNextFrame) {
  LinkChannel* ch = open();
  write(ch, pattern(1000, 2));
  sent();
  ch->retries = 2;
  from_switch(0, 230, 100);
  EXPECT_EQ(lnk_service(ch), 1);  // received, then sent
  EXPECT_EQ(ch->acked, 230u);
  EXPECT_EQ(ch->queued, 770u);
  EXPECT_EQ(ch->peer_window, 100);
  EXPECT_EQ(ch->retries, 0);
  auto frames = sent();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].seq, 230u);
  EXPECT_EQ(frames[0].payload.size(), 100u);  // each frame alone is held to the window
  EXPECT_EQ(ch->in_flight, 100u);

  // A frame that does not advance the acknowledgement brings no window.
  from_switch(0, 330, 4096);
  lnk_service(ch);
  from_switch(0, 330, 50);
  lnk_service(ch);
  EXPECT_EQ(ch->peer_window, 4096);
}

TEST_F(LinkEngine, NothingToSendSendsNothingAndHandsOverTheTurn) {
  LinkChannel* ch = open();
  EXPECT_EQ(lnk_service(ch), 1);
  EXPECT_TRUE(line.written.empty());
  EXPECT_EQ(ch->port->engine.turn(), LinkTurn::Receive);
}

// The poll slot names the step that handled a frame, and nothing else: a step
// that found nothing from the switch, and no channel, are plain successes.
TEST_F(LinkEngine, ThePollSlotNamesAHandledFrame) {
  LinkChannel* ch = open();
  EXPECT_EQ(lnk_poll(ch, 0), kFrameHandled);
  EXPECT_EQ(ch->port->engine.turn(), LinkTurn::Receive);
  EXPECT_EQ(lnk_poll(ch, 0), DriverResult{});
  EXPECT_EQ(lnk_poll(nullptr, 0), DriverResult{});
}

TEST_F(LinkEngine, RepeatedAcknowledgementSendsTheBytesInFlightAgain) {
  LinkChannel* ch = open();
  const Bytes data = pattern(600, 3);
  write(ch, data);
  auto first = sent();
  ASSERT_EQ(first.size(), 1u);
  from_switch(0, 0, 4096);
  lnk_service(ch);
  EXPECT_EQ(ch->retries, 1);
  auto again = sent();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].seq, 0u);
  // One loss on a line that was clean so far says little: the frame keeps its size.
  EXPECT_EQ(again[0].payload, Bytes(data.begin(), data.begin() + 230));
  EXPECT_EQ(ch->tx.count + ch->in_flight, ch->queued);
  EXPECT_TRUE(has_event(0, "Link channel 0 goes back to byte 0 after a repeated acknowledgement"));

  // Another repeated acknowledgement before the frame sent again can have
  // crossed the line and been answered belongs to an earlier frame: no second
  // go-back for it (each would put one more duplicate on the line, answered
  // with the same acknowledgement again); the turn it gives carries new bytes...
  from_switch(0, 0, 4096);
  lnk_service(ch);
  EXPECT_EQ(ch->retries, 1);
  again = sent();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].seq, 230u);
  // ...one after that time says the switch lacks the bytes again.
  g_ms += ch->port->engine.resend_floor_ms();
  from_switch(0, 0, 4096);
  lnk_service(ch);
  EXPECT_EQ(ch->retries, 2);
  again = sent();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].seq, 0u);

  from_switch(0, 230, 4096);
  lnk_service(ch);
  again = sent();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].seq, 230u);
  EXPECT_EQ(ch->retries, 0);
  EXPECT_EQ(ch->state, LinkChannelState::Open);
}

// The frame size follows the losses: on a line that spoils a frame in three,
// frames shrink (each size change reported); once the line is clean again
// they grow back to 230.
TEST_F(LinkEngine, FramesShrinkWithTheLossesSeenAndGrowBackOnACleanLine) {
  g_profile.baud = "115200";
  LinkChannel* ch = open();
  const Bytes data = pattern(60000, 3);
  std::size_t written = 0;
  auto feed = [&] {
    uint32_t count = 0;
    if (written < data.size())
      lnk_write(ch, data.data() + written, static_cast<uint32_t>(data.size() - written), &count);
    written += count;
  };
  feed();
  uint32_t held = 0;  // what the switch holds
  std::size_t least = kLinkMaxPayload;
  for (int i = 0; i < 300; ++i) {
    auto frames = sent();
    ASSERT_EQ(frames.size(), 1u) << i;
    least = std::min(least, frames[0].payload.size());
    if (i % 3 != 2 && frames[0].seq == held) held += static_cast<uint32_t>(frames[0].payload.size());
    g_ms += 50;
    from_switch(0, held, 4096);  // every third frame lost: the acknowledgement repeats
    lnk_service(ch);
    feed();
  }
  EXPECT_LE(least, 160u);
  EXPECT_GE(least, kLinkLeastFramePayload);
  EXPECT_TRUE(has_event(0, "Link channel 0 now sends frames of up to " + std::to_string(least) + " bytes"));
  EXPECT_GT(ch->port->engine.losses().loss_rate(), 3e-4);

  for (int i = 0; i < 300 && held < data.size(); ++i) {
    auto frames = sent();
    ASSERT_EQ(frames.size(), 1u) << i;
    held += static_cast<uint32_t>(frames[0].payload.size());
    g_ms += 50;
    from_switch(0, held, 4096);
    lnk_service(ch);
    feed();
  }
  EXPECT_EQ(ch->frame_payload, kLinkMaxPayload);
  EXPECT_TRUE(has_event(0, "Link channel 0 now sends frames of up to 230 bytes"));
}

TEST_F(LinkEngine, AnswersToFramesSentBeforeAGoBackDoNotSendEverythingAgain) {
  LinkChannel* ch = open();
  write(ch, pattern(900, 3));
  sent();
  // The switch's answer was spoiled: the next frame goes at once, and the
  // spoiled frame counts as the answer to the first.
  line.send(Bytes{0x7E, 0x41, 0x42, 0x43, 0x44, 0x45, 0x0D, 0x7E});
  lnk_service(ch);
  auto frames = sent();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].seq, 230u);
  EXPECT_EQ(ch->unanswered, 1);
  // A request takes the turn: a third frame before the second is answered.
  lnk_control(ch, DriverControlCode::RequestTurn);
  lnk_service(ch);
  frames = sent();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].seq, 460u);
  EXPECT_EQ(ch->unanswered, 2);
  // Both were lost: two answers repeat the acknowledgement, and only the
  // first one goes back; the second gives the turn for the next frame.
  from_switch(0, 0, 4096);
  lnk_service(ch);
  from_switch(0, 0, 4096);
  lnk_service(ch);
  EXPECT_EQ(ch->retries, 1);
  frames = sent();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].seq, 0u);
  EXPECT_EQ(frames[1].seq, 230u);
  // A repeated acknowledgement after the resend time is no late answer: the
  // switch lacks the bytes again.
  g_ms += ch->port->engine.resend_ms();
  from_switch(0, 0, 4096);
  lnk_service(ch);
  EXPECT_EQ(ch->retries, 2);
}

TEST_F(LinkEngine, GivesUpOnTimeWithoutProgressNotOnACountOfGoBacks) {
  LinkChannel* ch = open();
  write(ch, pattern(3000, 4));
  sent();
  // A noisy line: the switch keeps answering without progress for a while,
  // then takes something, which starts the time afresh.
  for (int i = 1; i <= 10; ++i) {
    g_ms += 1500;
    from_switch(0, 0, 4096);
    lnk_service(ch);
    ASSERT_EQ(ch->state, LinkChannelState::Open) << i;
  }
  from_switch(0, 32, 4096);
  lnk_service(ch);
  EXPECT_EQ(ch->acked, 32u);
  sent();

  // Then nothing is acknowledged any more.
  g_ms += kLinkGiveUpMs - 1;
  from_switch(0, 32, 4096);
  EXPECT_GE(lnk_service(ch), 0);
  EXPECT_EQ(ch->state, LinkChannelState::Open);
  g_ms += 1;
  EXPECT_EQ(lnk_service(ch), QV_ERR_COMM);
  EXPECT_EQ(ch->state, LinkChannelState::Dead);
  EXPECT_TRUE(has_event(5, "The link gave up: nothing it sent was acknowledged in time"));
  EXPECT_TRUE(has_event(8, "API ERROR The link gave up after too many retries"));
  EXPECT_EQ(library_.client().diag.errors.error_code, kErrLinkRetries);
  sent();
  from_switch(0, 32, 4096);
  lnk_service(ch);
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(ch->tx.count + ch->in_flight, ch->queued);

  uint32_t count = 9;
  uint8_t buffer[8];
  EXPECT_EQ(lnk_read(ch, buffer, sizeof buffer, &count, 0), (ErrorPair{QV_ERR_COMM, kErrLinkDead}));
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(library_.client().diag.errors.error_code, kErrLinkDead);
  EXPECT_EQ(lnk_write(ch, buffer, sizeof buffer, &count), DriverResult(ErrorPair{QV_ERR_COMM, kErrLinkDead}));
  EXPECT_EQ(library_.client().diag.errors.error_code, kErrLinkDead);
  EXPECT_EQ(lnk_close(ch), 0);
}

TEST_F(LinkEngine, TheGiveUpReachesTheReaderAndIsNotHiddenBehindADeadChannel) {
  LinkChannel* ch = open();
  write(ch, pattern(100, 4));
  sent();
  g_ms += kLinkGiveUpMs;
  uint32_t count = 9;
  uint8_t buffer[8];
  EXPECT_EQ(lnk_read(ch, buffer, sizeof buffer, &count, 0), (ErrorPair{QV_ERR_COMM, kErrLinkRetries}));
  EXPECT_EQ(library_.client().diag.errors.error_code, kErrLinkRetries);
  EXPECT_EQ(lnk_read(ch, buffer, sizeof buffer, &count, 0), (ErrorPair{QV_ERR_COMM, kErrLinkDead}));
  EXPECT_EQ(library_.client().diag.errors.error_code, kErrLinkDead);
}

TEST_F(LinkEngine, WithoutAnAnswerTheBytesGoAgainAfterTheResendTime) {
  LinkChannel* ch = open();
  ::LinkEngine& engine = ch->port->engine;
  // 9600 baud, before any round trip is measured: a second and the line time
  // of two of the largest frames (rounded up).
  const uint32_t resend = engine.resend_ms();
  EXPECT_EQ(resend, 1000u + (2u * 502u * 10u * 1000u + 9599u) / 9600u);
  EXPECT_EQ(resend, engine.resend_ceiling_ms());
  write(ch, pattern(100, 5));
  sent();
  g_ms += resend - 1;
  EXPECT_EQ(lnk_service(ch), 0);
  EXPECT_EQ(ch->in_flight, 100u);
  EXPECT_EQ(ch->port->engine.turn(), LinkTurn::Receive);
  // A byte arriving is a frame on its way: the time counts from it.
  line.send(Bytes{0x7E, 0x41});
  g_ms += 1;
  lnk_service(ch);
  g_ms += resend - 1;
  lnk_service(ch);
  EXPECT_TRUE(sent().empty());
  // The line stays quiet: the bytes go out again, and again, until the
  // link gives up.
  int resends = 0;
  for (; resends < 100 && ch->state == LinkChannelState::Open; ++resends) {
    g_ms += resend;
    lnk_service(ch);
    auto frames = sent();
    if (ch->state != LinkChannelState::Open) break;
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].seq, 0u);
    EXPECT_FALSE(frames[0].payload.empty());
  }
  // Every resend before the give-up time, counted from the first frame.
  EXPECT_EQ(resends, static_cast<int>((kLinkGiveUpMs - 2 * resend) / resend));
  EXPECT_EQ(library_.client().diag.errors.error_code, kErrLinkRetries);
}

// The resend time follows the round trip measured on frames sent once: the
// smoothed time plus four times its variation, never below the line time of
// the longest frame and an answer; each resend on a silent line doubles it,
// and the next answer ends
// the doubling. A spoiled frame since the last resend (a noisy line) keeps
// it from doubling.
TEST_F(LinkEngine, TheResendTimeFollowsTheMeasuredRoundTrip) {
  g_profile.baud = "115200";
  LinkChannel* ch = open();
  ::LinkEngine& engine = ch->port->engine;
  EXPECT_EQ(engine.resend_floor_ms(), (2u * 250u + 2u + 1u + 43u) * 10u * 1000u / 115200u + 1u);
  const Bytes data = pattern(20000, 5);
  std::size_t written = 0;
  auto feed = [&] {
    uint32_t count = 0;
    lnk_write(ch, data.data() + written, static_cast<uint32_t>(data.size() - written), &count);
    written += count;
  };
  feed();
  uint32_t held = 0;
  auto answer = [&](uint32_t after_ms) {
    auto frames = sent();
    ASSERT_EQ(frames.size(), 1u);
    held = frames[0].seq + static_cast<uint32_t>(frames[0].payload.size());
    g_ms += after_ms;
    from_switch(0, held, 4096);
    lnk_service(ch);
    feed();
  };
  // Answers 80 ms after each frame, steadily: the resend time closes in on
  // 80 ms and the variation's four times, and stays above the floor.
  for (int i = 0; i < 12; ++i) answer(80);
  EXPECT_TRUE(engine.round_trip().measured());
  EXPECT_EQ(engine.round_trip().smoothed_ms(), 80u);
  EXPECT_LT(engine.resend_ms(), 120u);
  EXPECT_GE(engine.resend_ms(), engine.resend_floor_ms());
  const uint32_t rto = engine.resend_ms();

  // Silence for that long sends the frame again; then twice as long.
  auto frames = sent();
  ASSERT_EQ(frames.size(), 1u);
  const uint32_t seq = frames[0].seq;
  g_ms += rto - 1;
  lnk_service(ch);
  EXPECT_TRUE(sent().empty());
  g_ms += 1;
  lnk_service(ch);
  frames = sent();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].seq, seq);
  EXPECT_EQ(engine.resend_ms(), 2 * rto);
  g_ms += 2 * rto - 1;
  lnk_service(ch);
  EXPECT_TRUE(sent().empty());
  g_ms += 1;
  lnk_service(ch);
  ASSERT_EQ(sent().size(), 1u);
  EXPECT_EQ(engine.resend_ms(), 4 * rto);

  // The answer to a frame sent three times is not measured (it may be the
  // first sending's), however late it comes; it ends the doubling.
  g_ms += 2000;
  from_switch(0, seq + static_cast<uint32_t>(frames[0].payload.size()), 4096);
  lnk_service(ch);
  EXPECT_EQ(engine.round_trip().smoothed_ms(), 80u);
  EXPECT_EQ(engine.resend_ms(), rto);

  // Silence: the next frame goes again, and the time doubles. Then a frame
  // of the switch comes spoiled (answered at once), and the resend after it
  // waits no longer: the line is noisy, not silent.
  ASSERT_EQ(sent().size(), 1u);
  lnk_service(ch);  // the return behind the switch's frame
  g_ms += rto;
  lnk_service(ch);
  ASSERT_EQ(sent().size(), 1u);
  EXPECT_EQ(engine.resend_ms(), 2 * rto);
  line.send(Bytes{0x7E, 0x41, 0x42, 0x43, 0x7E});
  lnk_service(ch);
  ASSERT_EQ(sent().size(), 1u);
  g_ms += 2 * rto - 1;
  lnk_service(ch);
  EXPECT_TRUE(line.written.empty());
  g_ms += 1;
  lnk_service(ch);
  EXPECT_EQ(engine.resend_ms(), 2 * rto);

  // A slower line: the time follows it, and never passes the ceiling.
  for (int i = 0; i < 40; ++i) answer(400);
  EXPECT_GT(engine.resend_ms(), 400u);
  EXPECT_LE(engine.resend_ms(), engine.resend_ceiling_ms());
}

// The wait for the switch ends when the channel's timer is due, whatever
// wait the caller gave, so a lost frame goes again after the resend time.
TEST_F(LinkEngine, TheWaitForTheSwitchEndsWhenTheTimerIsDue) {
  g_profile.baud = "115200";
  LinkChannel* ch = open();
  ::LinkEngine& engine = ch->port->engine;
  EXPECT_EQ(engine.wait_before_timer_ms(*ch, g_ms, 1000), 1000u);  // nothing outstanding
  write(ch, pattern(40, 7));
  ASSERT_EQ(sent().size(), 1u);
  const uint32_t resend = engine.resend_ms();
  g_ms += 300;
  EXPECT_EQ(engine.wait_before_timer_ms(*ch, g_ms, 1000), resend - 300);
  EXPECT_EQ(engine.wait_before_timer_ms(*ch, g_ms, 100), 100u);
  // Due: the bytes go again in this step, and the next wait is a resend time.
  g_ms += resend - 300;
  lnk_service(ch, 1000);
  ASSERT_EQ(sent().size(), 1u);
  EXPECT_EQ(engine.wait_before_timer_ms(*ch, g_ms, 5000), engine.resend_ms());
}

// The switch's side for the close: it loses the library's first frames, then
// acknowledges what arrives. Time passes at every read that finds nothing.
struct CloseFarEnd {
  fake::LinkLine& line;
  int lose = 0;        // frames with bytes still to lose
  bool answers = true;
  uint32_t received = 0;
  int frames_seen = 0;

  void step() {
    g_ms += 50;
    for (const auto& f : line.take_frames()) {
      if (f.payload.empty()) continue;
      ++frames_seen;
      if (lose > 0) {
        --lose;
        continue;
      }
      if (!answers) continue;
      if (f.seq <= received) received = std::max<uint32_t>(received, f.seq + static_cast<uint32_t>(f.payload.size()));
      fake::LinkFrame r;
      r.ack = received;
      line.send(r);
    }
  }
};

TEST_F(LinkEngine, CloseWaitsUntilTheSwitchHasEverythingQueued) {
  struct Case {
    const char* name;
    int lose;
    bool answers;
    bool acknowledged;
  };
  const Case cases[] = {
      {"clean line", 0, true, true},
      {"the acknowledgement's frame spoiled", 1, true, true},
      {"spoiled three times", 3, true, true},
      {"switch gone silent", 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    line = fake::LinkLine{};
    g_events.clear();
    LinkChannel* ch = open();
    lnk_service(ch);
    CloseFarEnd far{line, c.lose, c.answers};
    line.on_empty = [&far] { far.step(); };
    const Bytes ack = {'0', '0', '0', '0', '0', 'A', 'K'};
    const uint64_t start = g_ms;
    EXPECT_EQ(write(ch, ack), 7u);
    EXPECT_EQ(lnk_close(ch), 0);
    EXPECT_EQ(line.closes, 1);
    EXPECT_EQ(ports().count(), 0);
    EXPECT_EQ(far.received == 7u, c.acknowledged);
    EXPECT_EQ(far.frames_seen, c.acknowledged ? c.lose + 1 : far.frames_seen);
    const bool reported = has_event(5, "Link channel 0 closed with 7 bytes the switch did not acknowledge");
    EXPECT_EQ(reported, !c.acknowledged);
    // Bounded: the close never waits longer than its limit (and a step).
    EXPECT_LE(g_ms - start, kLinkCloseDrainMs + 100);
    if (!c.acknowledged) {
      EXPECT_GE(g_ms - start, kLinkCloseDrainMs);
    }
  }
}

TEST_F(LinkEngine, CloseLetsGoAtOnceOfALineThatFailed) {
  LinkChannel* ch = open();
  lnk_service(ch);
  const uint64_t start = g_ms;
  write(ch, Bytes(7, 'x'));
  line.get_fails = true;
  line.on_empty = [] { g_ms += 50; };
  EXPECT_EQ(lnk_close(ch), 0);
  EXPECT_LT(g_ms - start, 1000u);
  EXPECT_EQ(ports().count(), 0);
}

TEST_F(LinkEngine, ASpoiledFrameIsAnsweredAtOnceOncePerPosition) {
  LinkChannel* ch = open();
  lnk_service(ch);  // nothing to say: the receive turn
  const Bytes reply = pattern(460, 8);
  from_switch(0, 0, 4096, 0, Bytes(reply.begin(), reply.begin() + 230));
  lnk_service(ch);
  auto frames = sent();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].ack, 230u);

  // The next frame arrives with a wrong checksum: the unchanged
  // acknowledgement goes back in the same step, so the switch goes back now.
  fake::LinkFrame next;
  next.seq = 230;
  next.payload = Bytes(reply.begin() + 230, reply.end());
  Bytes spoiled = fake::line_bytes(next);
  spoiled[spoiled.size() / 2] ^= 0x01;
  line.send(spoiled);
  lnk_service(ch);
  frames = sent();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].ack, 230u);
  EXPECT_TRUE(frames[0].payload.empty());
  EXPECT_TRUE(has_event(0, "Link channel 0 lost a frame of the switch and asks again from byte 230"));

  // Spoiled again: no second answer at the same position, which would make the
  // switch go back twice for one loss...
  line.send(spoiled);
  lnk_service(ch);
  lnk_service(ch);
  EXPECT_TRUE(sent().empty());
  // ...until the line stays quiet: then the library asks again, since the
  // switch may have given up repeating.
  g_ms += ch->port->engine.resend_ms();
  lnk_service(ch);
  frames = sent();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].ack, 230u);

  // A frame cut short by lost bytes counts the same once the line is quiet.
  const Bytes whole = fake::line_bytes(next);
  line.send(Bytes(whole.begin(), whole.begin() + 40));
  lnk_service(ch);
  EXPECT_TRUE(sent().empty());
  g_ms += ch->port->engine.resend_ms();
  lnk_service(ch);
  EXPECT_EQ(sent().size(), 1u);

  // The frame at last: taken, and acknowledged.
  line.send(next);
  lnk_service(ch);
  frames = sent();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].ack, 460u);
  EXPECT_EQ(read(ch), reply);
  // A frame lost without a trace (its start flag dropped) while the reader
  // waits for more: after the resend time the library asks again.
  g_ms += ch->port->engine.resend_ms() - 1;
  EXPECT_TRUE(read(ch).empty());
  EXPECT_TRUE(sent().empty());
  g_ms += 1;
  EXPECT_TRUE(read(ch).empty());
  frames = sent();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].ack, 460u);
  from_switch(460, 0, 4096, 0, Bytes{1, 2, 3});
  lnk_service(ch);
  EXPECT_EQ(read(ch), (Bytes{1, 2, 3}));
  sent();

  // Quiet after a good frame, with the reader content, asks for nothing.
  g_ms += 10 * ch->port->engine.resend_ms();
  lnk_service(ch);
  lnk_service(ch);
  EXPECT_TRUE(sent().empty());
}

// After a wrong length or checksum the decoder reads on up to the next start
// flag as if a new frame began there, so one spoiled frame comes out as many
// bad pieces: they are one loss of the line, answered once.
TEST_F(LinkEngine, TheRestOfASpoiledFrameIsTheSameLoss) {
  g_profile.baud = "115200";
  LinkChannel* ch = open();
  lnk_service(ch);  // nothing to say: the receive turn
  fake::LinkFrame f;
  f.payload = pattern(200, 9);
  Bytes spoiled = fake::line_bytes(f);
  ASSERT_EQ(spoiled[1], 0x7B);  // the length's low byte is above 0x7F: a marker goes first
  spoiled[1] = 0x41;            // so the length read is none a frame can have
  line.send(spoiled);
  for (int i = 0; i < 5; ++i) lnk_service(ch);
  auto frames = sent();
  ASSERT_EQ(frames.size(), 1u) << "one answer for the one frame";
  EXPECT_EQ(frames[0].ack, 0u);
  const double rate = ch->port->engine.losses().loss_rate();
  EXPECT_GT(rate, 0.5 / 20000);
  EXPECT_LT(rate, 1.5 / 16384) << "counted as one loss, not one per piece";

  // The same frame again behind its own start flag is a loss of its own.
  line.send(spoiled);
  for (int i = 0; i < 5; ++i) lnk_service(ch);
  EXPECT_GT(ch->port->engine.losses().loss_rate(), 1.5 / 16384);
  EXPECT_LT(ch->port->engine.losses().loss_rate(), 2.5 / 16384);
}

TEST_F(LinkEngine, ClockSetBackIsNoSilence) {
  LinkChannel* ch = open();
  write(ch, pattern(100, 5));
  g_ms -= 100000;
  lnk_service(ch);
  EXPECT_EQ(ch->in_flight, 100u);
  EXPECT_EQ(ch->state, LinkChannelState::Open);
}

TEST_F(LinkEngine, ControlFrames) {
  struct Case {
    uint16_t channel;
    uint8_t command;
    const char* report;  // event 1017, or null when the frame is only reported as such
    bool dead;
  };
  const Case cases[] = {
      {0, 5, "Link command XFER_CMD_SWITCHDEAD, parameter 12345, channel 0", true},
      {0, 1, "Link command XFER_CMD_RECONNECT, parameter 12345, channel 0", false},
      {0, 2, "Link command XFER_CMD_CHECK, parameter 12345, channel 0", false},
      {0, 3, "Link command XFER_CMD_CHECKREPLY, parameter 12345, channel 0", false},
      {0, 4, "Link command XFER_CMD_CONNECTIONID, parameter 12345, channel 0", false},
      {3, 5, nullptr, false},   // no such channel open
      {12, 5, nullptr, false},  // no such channel at all
      {0, 0, nullptr, false},   // no such command
      {0, 6, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.channel << "/" << int(c.command));
    reset();
    line = fake::LinkLine{};
    LinkChannel* ch = open();
    lnk_service(ch);  // to the receive turn
    g_events.clear();
    control(c.channel, c.command, 12345);
    EXPECT_EQ(lnk_service(ch), 0);
    ASSERT_GE(g_events.size(), 1u);
    EXPECT_EQ(g_events[0], std::make_pair(0, std::string("Link control frame received")));
    if (c.report) {
      ASSERT_EQ(g_events.size(), 2u);
      EXPECT_EQ(g_events[1], std::make_pair(5, std::string(c.report)));
    } else {
      EXPECT_EQ(g_events.size(), 1u);
    }
    EXPECT_EQ(ch->state == LinkChannelState::Dead, c.dead);
    EXPECT_EQ(ch->port->engine.turn(), LinkTurn::Receive);  // a control frame leaves the turn
    EXPECT_EQ(library_.client().diag.errors.error_class, 0);
  }
}

TEST_F(LinkEngine, FrameOutOfOrderIsDroppedAndTheAcknowledgementRepeated) {
  LinkChannel* ch = open();
  lnk_service(ch);
  from_switch(0, 0, 4096, 0, {'h', 'e', 'l', 'l', 'o'});
  lnk_service(ch);
  auto frames = sent();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].ack, 5u);
  EXPECT_EQ(frames[0].window, 4091);
  // A gap, then a repeat: both dropped, both answered with the same ack.
  for (uint32_t seq : {100u, 0u}) {
    from_switch(seq, 0, 4096, 0, {'x', 'y', 'z'});
    lnk_service(ch);
    frames = sent();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].ack, 5u);
  }
  EXPECT_EQ(read(ch), (Bytes{'h', 'e', 'l', 'l', 'o'}));
}

TEST_F(LinkEngine, DataFrameForAChannelNotOpen) {
  LinkChannel* ch = open();
  lnk_service(ch);
  from_switch(0, 0, 4096, 3, {'a'});
  EXPECT_EQ(lnk_service(ch), QV_ERR_COMM);
  EXPECT_TRUE(has_event(0, "Link frame for channel 3, which is not open"));
  EXPECT_EQ(library_.client().diag.errors.error_code, kErrLinkNotOpen);
  // Channel numbers of 10 and more are dropped without a word.
  g_events.clear();
  from_switch(0, 0, 4096, 10, {'a'});
  EXPECT_EQ(lnk_service(ch), 0);
  EXPECT_TRUE(g_events.empty());
}

TEST_F(LinkEngine, DataBeyondTheFreeSpaceIsAcknowledgedOnlyAsStored) {
  LinkChannel* ch = open();
  lnk_service(ch);
  const Bytes stream = pattern(5000, 6);
  uint32_t seq = 0;
  // 17 frames of 230 bytes: 3910 held, 186 free.
  for (int i = 0; i < 17; ++i) {
    from_switch(seq, 0, 4096, 0, Bytes(stream.begin() + seq, stream.begin() + seq + 230));
    lnk_service(ch);
    seq += 230;
  }
  EXPECT_EQ(sent().back().window, 186);
  // The switch sends 230 anyway: 186 are kept and acknowledged, no more.
  from_switch(seq, 0, 4096, 0, Bytes(stream.begin() + seq, stream.begin() + seq + 230));
  lnk_service(ch);
  auto frames = sent();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].ack, 4096u);
  EXPECT_EQ(frames[0].window, 0);
  // With the ring full, more is stored nowhere and the ack stands.
  from_switch(4096, 0, 4096, 0, Bytes(stream.begin() + 4096, stream.begin() + 4326));
  lnk_service(ch);
  frames = sent();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].ack, 4096u);
  EXPECT_EQ(frames[0].window, 0);

  // Reading makes room, and the next turn announces it even with nothing to say.
  EXPECT_EQ(read(ch, 1000), Bytes(stream.begin(), stream.begin() + 1000));
  EXPECT_TRUE(ch->ack_due);
  lnk_control(ch, DriverControlCode::RequestTurn);
  lnk_service(ch);
  frames = sent();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(frames[0].payload.empty());
  EXPECT_EQ(frames[0].window, 1000);
  // The switch goes on from the acknowledged position; nothing was lost.
  from_switch(4096, 0, 4096, 0, Bytes(stream.begin() + 4096, stream.begin() + 4326));
  lnk_service(ch);
  Bytes all(stream.begin(), stream.begin() + 1000);
  while (true) {
    const Bytes more = read(ch);
    if (more.empty()) break;
    all.insert(all.end(), more.begin(), more.end());
  }
  EXPECT_EQ(all, Bytes(stream.begin(), stream.begin() + 4326));
}

TEST_F(LinkEngine, LateAcknowledgementAfterAGoBackTakesTheBytesOutOfTheRing) {
  LinkChannel* ch = open();
  const Bytes data = pattern(460, 7);
  write(ch, data);
  sent();
  // The switch holds 100 bytes and closes its window; then it repeats itself.
  from_switch(0, 100, 0);
  lnk_service(ch);
  EXPECT_EQ(ch->in_flight, 130u);
  from_switch(0, 100, 0);
  lnk_service(ch);  // back to be sent again, but the window lets nothing out
  EXPECT_EQ(ch->in_flight, 0u);
  EXPECT_EQ(ch->tx.count, 360u);
  EXPECT_TRUE(sent().empty());
  // The switch had the whole frame after all.
  from_switch(0, 230, 4096);
  lnk_service(ch);
  EXPECT_EQ(ch->acked, 230u);
  EXPECT_EQ(ch->queued, 230u);
  auto frames = sent();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].seq, 230u);
  EXPECT_EQ(frames[0].payload, Bytes(data.begin() + 230, data.end()));
  EXPECT_EQ(ch->tx.count + ch->in_flight, ch->queued);

  // An acknowledgement of bytes never written is not believed.
  from_switch(0, 5000, 7);
  lnk_service(ch);
  EXPECT_EQ(ch->acked, 230u);
  EXPECT_EQ(ch->peer_window, 4096);
  EXPECT_EQ(ch->tx.count + ch->in_flight, ch->queued);
}

TEST_F(LinkEngine, ServiceWithoutAChannelTakesThemInRotation) {
  LinkChannel* ch = open();
  write(ch, pattern(1000, 8));  // the write's own step picked channel 0
  EXPECT_EQ(sent().size(), 1u);
  lnk_control(ch, DriverControlCode::RequestTurn);
  lnk_service(*ch->port, nullptr);  // the rotation is past the last channel: nothing served
  EXPECT_TRUE(sent().empty());
  lnk_service(*ch->port, nullptr);  // back to channel 0
  EXPECT_EQ(sent().size(), 1u);
  EXPECT_EQ(ch->in_flight, 460u);
}

TEST_F(LinkEngine, ChannelsShareAPortAndItsLineClosesWithTheLast) {
  LinkChannel* a = open();
  LinkChannel* b = open();
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(g_dials, 1);  // the second open found the line already dialled
  EXPECT_EQ(a->index, 0);
  EXPECT_EQ(b->index, 1);
  EXPECT_EQ(a->port, b->port);
  EXPECT_EQ(a->port->refs, 2);
  EXPECT_EQ(ports().count(), 1);

  // Each frame reaches its own channel; each channel counts its own stream.
  lnk_service(a);
  from_switch(0, 0, 4096, 1, {'B'});
  lnk_service(b);
  from_switch(0, 0, 4096, 0, {'A', 'A'});
  lnk_service(a);
  auto frames = sent();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].channel, 1);
  EXPECT_EQ(frames[0].ack, 1u);
  EXPECT_EQ(frames[1].channel, 0);
  EXPECT_EQ(frames[1].ack, 2u);
  EXPECT_EQ(read(a), (Bytes{'A', 'A'}));
  EXPECT_EQ(read(b), (Bytes{'B'}));

  EXPECT_EQ(lnk_close(a), 0);
  EXPECT_EQ(line.closes, 0);
  EXPECT_EQ(ports().channel(0), nullptr);
  EXPECT_EQ(lnk_close(b), 0);
  EXPECT_EQ(line.closes, 1);
  EXPECT_EQ(ports().count(), 0);
}

// Each port runs its own engine with its own turn; channel numbers are one
// numbering over all ports, so the switch never sees a number twice.
TEST_F(LinkEngine, EachPortHasItsOwnEngineAndTurn) {
  LinkChannel* a = open();
  g_profile.port = "COM2";
  LinkChannel* b = open();
  EXPECT_EQ(ports().count(), 2);
  EXPECT_NE(a->port, b->port);
  EXPECT_EQ(g_dials, 2);
  EXPECT_EQ(a->index, 0);
  EXPECT_EQ(b->index, 1);
  lnk_service(a);
  EXPECT_EQ(a->port->engine.turn(), LinkTurn::Receive);
  EXPECT_EQ(b->port->engine.turn(), LinkTurn::Send);
  lnk_service(b);
  lnk_control(a, DriverControlCode::RequestTurn);
  EXPECT_EQ(a->port->engine.turn(), LinkTurn::Send);
  EXPECT_EQ(b->port->engine.turn(), LinkTurn::Receive);
  lnk_service(a);
  // Both lines share the fake's input; the frame for the second port's channel
  // is read off the first port, which is not its own: refused like a closed one.
  from_switch(0, 0, 4096, 1, {'x'});
  EXPECT_EQ(lnk_service(a), QV_ERR_COMM);
  EXPECT_EQ(library_.client().diag.errors.error_code, kErrLinkNotOpen);
  EXPECT_EQ(b->rx.count, 0u);
}

TEST_F(LinkEngine, OpenFailures) {
  struct Case {
    const char* name;
    Profile profile;
    int16_t open_result;
    int16_t dial_result;
    int16_t result;
    int16_t code;
    int opens;
    int closes;
  };
  const Case cases[] = {
      {"no port", {nullptr, "dialup", "9600"}, 0, 0, QV_ERR_CONFIG, kErrNoSerialPort, 0, 0},
      {"no dial mode", {"COM1", nullptr, "9600"}, 0, 0, QV_ERR_CONFIG, kErrConnectionType, 0, 0},
      {"port refused", {}, QV_ERR_COMM, 0, QV_ERR_COMM, kErrRemote, 1, 0},
      {"line settings refused", {}, kLineSettingsRefused, 0, QV_ERR_COMM, kErrSerialPortOpen, 1, 0},
      {"dial fails", {}, 0, QV_ERR_COMM, QV_ERR_COMM, kErrModemNoUsableAnswer, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    line = fake::LinkLine{};
    fresh_library();
    g_profile = c.profile;
    line.open_result = c.open_result;
    g_dial_result = c.dial_result;
    void* handle = reinterpret_cast<void*>(1);
    EXPECT_EQ(open_link(&handle), c.result);
    EXPECT_EQ(handle, nullptr);
    if (c.code) {
      EXPECT_EQ(library_.client().diag.errors.error_code, c.code);
    }
    EXPECT_EQ(line.opened.size(), static_cast<std::size_t>(c.opens));
    EXPECT_EQ(line.closes, c.closes);
    EXPECT_EQ(ports().channel(0), nullptr);
    EXPECT_EQ(ports().count(), 0);
  }
}

TEST_F(LinkEngine, OpenTakesTheBaudRateOrNineThousandSixHundred) {
  g_profile.baud = "19200";
  LinkChannel* a = open();
  lnk_close(a);
  g_profile.baud = nullptr;
  LinkChannel* b = open();
  lnk_close(b);
  EXPECT_EQ(line.rates, (std::vector<int32_t>{19200, 9600}));
}

TEST_F(LinkEngine, OpenClosesTheLineAgainWhenNoChannelCanBeMade) {
  // Ten channels on one line take every entry.
  for (int i = 0; i < 10; ++i) ASSERT_NE(open(), nullptr);
  g_profile.port = "COM2";
  void* handle = nullptr;
  EXPECT_EQ(open_link(&handle), QV_ERR_RESOURCE);
  EXPECT_EQ(library_.client().diag.errors.error_code, kErrNoLinkChannel);
  EXPECT_EQ(line.closes, 1);  // the new line, not the shared one
  EXPECT_EQ(ports().count(), 1);
  EXPECT_EQ(ports().port(0)->refs, 10);
  // On the shared line a refusal leaves the line open for its channels.
  g_profile.port = "COM1";
  EXPECT_EQ(open_link(&handle), QV_ERR_RESOURCE);
  EXPECT_EQ(line.closes, 1);
}

TEST_F(LinkEngine, OpenOutOfMemory) {
  for (unsigned n : {1u, 2u}) {
    SCOPED_TRACE(n);
    reset();
    line = fake::LinkLine{};
    plat_failalloc_after(library_.client().seams, n);  // the channel, then the port
    void* handle = nullptr;
    EXPECT_EQ(open_link(&handle), QV_ERR_RESOURCE);
    EXPECT_EQ(library_.client().diag.errors.error_code, n == 1 ? kErrLinkChannelMemory : kErrLinkPort);
    EXPECT_EQ(line.closes, 1);
    EXPECT_EQ(ports().channel(0), nullptr);
    EXPECT_EQ(ports().count(), 0);
  }
}

TEST_F(LinkEngine, LineFailuresEndTheStepAndTheChannel) {
  LinkChannel* ch = open();
  line.put_fail_at = 3;
  uint32_t count = 0;
  const Bytes data(10, 'a');
  EXPECT_EQ(lnk_write(ch, data.data(), 10, &count), DriverResult(ErrorPair{QV_ERR_COMM, kErrReceive}));
  EXPECT_EQ(library_.client().diag.errors.error_code, kErrReceive);
  EXPECT_EQ(ch->state, LinkChannelState::LineLost);
  fresh_library();
  // The line is gone: every further read and write fails at once, in either
  // direction, rather than waiting out a time-out.
  uint8_t buffer[4];
  EXPECT_EQ(lnk_read(ch, buffer, sizeof buffer, &count, 0), (ErrorPair{QV_ERR_COMM, kErrReceive}));
  EXPECT_EQ(library_.client().diag.errors.error_code, kErrReceive);
  fresh_library();
  EXPECT_EQ(lnk_write(ch, data.data(), 10, &count), DriverResult(ErrorPair{QV_ERR_COMM, kErrReceive}));
  EXPECT_EQ(library_.client().diag.errors.error_code, kErrReceive);
  EXPECT_EQ(lnk_close(ch), 0);
}

TEST_F(LinkEngine, LineLostMidReplyDeliversWhatArrivedThenFails) {
  LinkChannel* ch = open();
  lnk_service(ch);
  const Bytes reply = pattern(300, 6);
  from_switch(0, 0, 4096, 0, Bytes(reply.begin(), reply.begin() + 200));
  line.on_empty = [this] { line.get_fails = true; };
  uint8_t buffer[512];
  uint32_t count = 0;
  // The frame is taken, then the line fails in the same step.
  EXPECT_EQ(lnk_read(ch, buffer, 100, &count, 0), ErrorPair{});
  EXPECT_EQ(count, 100u);
  EXPECT_EQ(lnk_read(ch, buffer, sizeof buffer, &count, 0), ErrorPair{});
  EXPECT_EQ(count, 100u);
  EXPECT_EQ(lnk_read(ch, buffer, sizeof buffer, &count, 1000), (ErrorPair{QV_ERR_COMM, kErrReceive}));
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(library_.client().diag.errors.error_code, kErrReceive);
  EXPECT_EQ(ch->state, LinkChannelState::LineLost);
}

TEST_F(LinkEngine, SwitchDeadRightBehindTheReplyDeliversTheReplyFirst) {
  LinkChannel* ch = open();
  lnk_service(ch);
  const Bytes reply = pattern(460, 7);
  from_switch(0, 0, 4096, 0, Bytes(reply.begin(), reply.begin() + 230));
  from_switch(230, 0, 4096, 0, Bytes(reply.begin() + 230, reply.end()));
  control(0, 5, 0);
  Bytes got;
  uint8_t buffer[64];
  uint32_t count = 0;
  ErrorPair r;
  for (int i = 0; i < 100 && !(r = lnk_read(ch, buffer, sizeof buffer, &count, 0)).failed(); ++i) {
    got.insert(got.end(), buffer, buffer + count);
  }
  EXPECT_EQ(got, reply);
  EXPECT_EQ(r, (ErrorPair{QV_ERR_COMM, kErrLinkDead}));
  EXPECT_EQ(library_.client().diag.errors.error_code, kErrLinkDead);
  EXPECT_EQ(ch->state, LinkChannelState::Dead);
}

// Inside a frame each byte is waited for up to three seconds, or the resend
// time when that is shorter (here, before any measurement at 9600 baud).
TEST_F(LinkEngine, WaitsForEachByteOnlyInsideAFrameStartedInTheCall) {
  LinkChannel* ch = open();
  lnk_service(ch);
  fake::LinkFrame f;
  f.payload = {'a', 'b'};
  const Bytes bytes = fake::line_bytes(f);
  line.send(Bytes{'x', 'y'});
  line.send(Bytes(bytes.begin(), bytes.begin() + 10));
  line.pause();
  line.send(Bytes(bytes.begin() + 10, bytes.end()));
  line.waits.clear();
  lnk_service(ch, 0);
  // x, y, the flag and the byte after it without waiting (a flag alone may
  // be the one behind a frame); then the in-frame wait for each byte.
  ASSERT_GE(line.waits.size(), 5u);
  EXPECT_EQ(line.waits[0], 0u);
  EXPECT_EQ(line.waits[1], 0u);
  EXPECT_EQ(line.waits[2], 0u);
  EXPECT_EQ(line.waits[3], 0u);
  const uint32_t in_frame = std::min(kLinkInFrameWaitMs, ch->port->engine.resend_ms());
  EXPECT_EQ(in_frame, ch->port->engine.resend_ceiling_ms());
  EXPECT_EQ(line.waits[4], in_frame);
  EXPECT_EQ(line.waits.back(), in_frame);
  EXPECT_EQ(ch->rx.count, 0u);
  // The rest in a new call: nothing waited for, the frame completed.
  line.waits.clear();
  lnk_service(ch, 250);
  EXPECT_EQ(line.waits.front(), 250u);  // the first byte may be waited for
  EXPECT_EQ(line.waits[1], 0u);
  EXPECT_EQ(ch->rx.count, 2u);
}

// The engine alone, without a line or a clock: the bytes and the time go in,
// a receive stops at the end of a frame (the rest is the next step's), and
// the timers run on the times given.
TEST_F(LinkEngine, EngineAloneTakesBytesUpToAFrameEndAndTimesFromItsCaller) {
  ::LinkEngine engine(library_.client().diag);
  LinkOwned<LinkChannel> owned(static_cast<LinkChannel*>(plat_alloc(library_.client().seams, sizeof(LinkChannel))));
  ASSERT_NE(owned, nullptr);
  owned->index = 3;
  owned->peer_window = kLinkRingSize;
  owned->frame_payload = kLinkMaxPayload;
  owned->state = LinkChannelState::Open;
  LinkChannel& ch = *owned;
  engine.adopt(std::move(owned));
  ASSERT_EQ(engine.channel(3), &ch);

  fake::LinkFrame a;
  a.channel = 3;
  a.payload = {'a', 'b'};
  fake::LinkFrame b = a;
  b.seq = 2;
  b.payload = {'c'};
  Bytes bytes = fake::line_bytes(a);
  const std::size_t first = bytes.size() - 1;  // the frame ends before its carriage return
  const Bytes second = fake::line_bytes(b);
  bytes.insert(bytes.end(), second.begin(), second.end());

  LinkIntake in = engine.receive(bytes, 7000);
  EXPECT_TRUE(in.started);
  EXPECT_TRUE(in.ended);
  EXPECT_EQ(in.result, 1);
  EXPECT_EQ(in.taken, first);
  EXPECT_EQ(ch.rx.count, 2u);
  in = engine.receive(std::span<const uint8_t>(bytes).subspan(first), 7000);
  EXPECT_EQ(in.result, 1);
  EXPECT_EQ(in.taken, bytes.size() - first - 1);
  EXPECT_EQ(ch.rx.count, 3u);

  // Bytes queued as the driver's write queues them go out with the
  // acknowledgement; the time given is the frame's.
  const Bytes data = pattern(100, 9);
  ch.queued += ring_put(ch.tx, data);
  uint8_t frame[kLinkMaxDataLength];
  const uint32_t length = engine.take_frame(ch, 8000, frame);
  const LinkDataFrame sent_frame = lnk_parsedata(std::span<const uint8_t>(frame, length));
  EXPECT_EQ(sent_frame.channel, 3);
  EXPECT_EQ(sent_frame.ack, 3u);
  EXPECT_EQ(Bytes(sent_frame.payload.begin(), sent_frame.payload.end()), data);
  engine.frame_sent(ch, 8000);
  engine.set_turn(LinkTurn::Receive);

  // Silence up to the resend time changes nothing; at it, the bytes go back
  // and the engine takes the turn; without progress it gives up on time.
  EXPECT_EQ(engine.tick(ch, 8000 + engine.resend_ms() - 1), 0);
  EXPECT_EQ(ch.in_flight, 100u);
  EXPECT_EQ(engine.turn(), LinkTurn::Receive);
  EXPECT_EQ(engine.tick(ch, 8000 + engine.resend_ms()), 0);
  EXPECT_EQ(ch.in_flight, 0u);
  EXPECT_EQ(engine.turn(), LinkTurn::Send);
  EXPECT_EQ(engine.tick(ch, 8000 + kLinkGiveUpMs - 1), 0);
  EXPECT_EQ(engine.tick(ch, 8000 + kLinkGiveUpMs), QV_ERR_COMM);
  EXPECT_EQ(ch.state, LinkChannelState::Dead);
  EXPECT_EQ(library_.client().diag.errors.error_code, kErrLinkRetries);
}

// The far end of the line, as a switch would run it: it answers every frame
// it gets with one of its own, goes back when an acknowledgement repeats, and
// sends its last frame again when the line stays quiet. It can lose frames in
// both directions.
struct FarEnd {
  explicit FarEnd(fake::LinkLine& l) : line(l) {}
  fake::LinkLine& line;
  Bytes stream;     // what it sends
  Bytes received;   // what arrived in order
  uint32_t acked = 0, send_seq = 0;
  Bytes last;
  int quiet = 0;
  std::mt19937 rng{42};
  double loss = 0;
  int burst = 1;           // frames lost in a row once one is lost
  bool repeats_on_quiet = true;  // false: a switch that never repeats by itself
  int burst_left = 0;
  uint32_t high = 0;  // end of the library's stream as far as it was sent
  int repeats = 0;    // frames from the library that came again

  bool lose() {
    if (burst_left > 0) {
      --burst_left;
      return true;
    }
    if (std::uniform_real_distribution<double>(0, 1)(rng) >= loss) return false;
    burst_left = burst - 1;
    return true;
  }

  void step() {
    g_ms += 20;  // the line's time passes while the library waits
    // A lost frame from the library: its bytes are cut short on the line.
    std::vector<fake::LinkFrame> frames = line.take_frames();
    if (frames.empty()) {
      if (repeats_on_quiet && ++quiet >= 4 && !last.empty()) {
        line.send(last);
        quiet = 0;
      }
      return;
    }
    quiet = 0;
    bool any = false;
    uint16_t window = 4096;
    for (const auto& f : frames) {
      const auto end = static_cast<uint32_t>(f.seq + f.payload.size());
      if (f.seq < high && !f.payload.empty()) ++repeats;
      high = std::max(high, end);
      if (lose()) continue;
      any = true;
      if (f.seq == received.size()) received.insert(received.end(), f.payload.begin(), f.payload.end());
      if (f.ack > acked) {
        acked = f.ack;
        if (send_seq < acked) send_seq = acked;
      } else if (f.ack == acked && send_seq > acked) {
        send_seq = acked;
      }
      window = f.window;
    }
    if (!any) return;
    fake::LinkFrame r;
    r.seq = send_seq;
    r.ack = static_cast<uint32_t>(received.size());
    const std::size_t n = std::min<std::size_t>({230, stream.size() - send_seq, window});
    r.payload.assign(stream.begin() + send_seq, stream.begin() + static_cast<long>(send_seq + n));
    send_seq += static_cast<uint32_t>(n);
    last = fake::line_bytes(r);
    Bytes out = last;
    if (lose()) out[out.size() / 2] ^= 0x01;  // spoilt on the way: a wrong CRC
    line.send(out);
  }
};

TEST_F(LinkEngine, TransfersBothWaysThroughALossyLine) {
  struct Case {
    double loss;
    int burst;
    bool repeats_on_quiet;
  };
  const Case cases[] = {
      {0.0, 1, true},   {0.05, 1, true},  {0.2, 1, true},
      // Frames lost in bursts, and a switch that leaves every recovery to the
      // library: its resends and its asking again after a lost frame.
      {0.02, 6, true},  {0.05, 1, false}, {0.02, 6, false},
  };
  for (const Case& c : cases) {
    const double loss = c.loss;
    SCOPED_TRACE(testing::Message() << loss << " burst " << c.burst << (c.repeats_on_quiet ? "" : " silent"));
    reset();
    line = fake::LinkLine{};
    LinkChannel* ch = open();
    FarEnd far{line};
    far.loss = loss;
    far.burst = c.burst;
    far.repeats_on_quiet = c.repeats_on_quiet;
    far.stream = pattern(20000, 9);
    line.on_empty = [&far] { far.step(); };
    const Bytes out = pattern(30000, 10);
    std::size_t written = 0;
    Bytes in;
    for (int i = 0; i < 200000 && (far.received.size() < out.size() || in.size() < far.stream.size()); ++i) {
      if (written < out.size()) {
        uint32_t count = 0;
        ASSERT_EQ(lnk_write(ch, out.data() + written, static_cast<uint32_t>(out.size() - written), &count),
                  DriverResult{});
        written += count;
      }
      const Bytes got = read(ch, 1000);
      in.insert(in.end(), got.begin(), got.end());
      ASSERT_EQ(ch->state, LinkChannelState::Open);
    }
    EXPECT_EQ(far.received, out);
    EXPECT_EQ(in, far.stream);
    if (loss > 0) {
      EXPECT_GT(far.repeats, 0);
    }
    EXPECT_EQ(ch->tx.count + ch->in_flight, ch->queued);
    lnk_close(ch);
  }
}

}  // namespace
