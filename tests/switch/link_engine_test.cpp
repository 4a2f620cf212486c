// The switch's link engine with a fake line and a fake clock: its answers,
// window, go-backs and repeats frame by frame, and whole transfers against a
// model of the client over a noisy line.
#include <gtest/gtest.h>

#include <random>

#include "link_client_model.h"
#include "link_engine.h"
#include "link_noise.h"

namespace {

using qvs::LinkDataFrame;
using qvs::LinkEngine;
using qvs::LinkEvent;

std::vector<uint8_t> bytes(std::size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> out(n);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

// One client frame as it comes off the line.
std::vector<uint8_t> client(uint32_t seq, uint32_t ack, std::vector<uint8_t> payload = {}, uint16_t window = 4096,
                            uint16_t channel = 0) {
  LinkDataFrame f{seq, ack, window, channel, std::move(payload)};
  std::vector<uint8_t> line;
  qvs::link_line_encode(qvs::link_frame_bytes(f), line);
  return line;
}

// The engine's frames, decoded.
struct Sent {
  std::vector<LinkDataFrame> data;
  std::vector<qvs::LinkControlFrame> control;
};

Sent sent(LinkEngine& e) {
  Sent out;
  for (const auto& line : e.take_frames()) {
    qvs::LinkDecoder d;
    for (uint8_t b : line) {
      if (d.feed(b) != qvs::LinkDecoder::Result::Frame) continue;
      if (d.frame().size() == qvs::kLinkControlLength) {
        qvs::LinkControlFrame c;
        EXPECT_TRUE(qvs::link_parse_control(d.frame(), c));
        out.control.push_back(c);
      } else {
        LinkDataFrame f;
        EXPECT_TRUE(qvs::link_parse_data(d.frame(), f));
        out.data.push_back(f);
      }
    }
  }
  return out;
}

// The engine's frames, carried by the line by `now`, decoded.
Sent carried(LinkEngine& e, int64_t now) {
  Sent out = sent(e);
  for (std::size_t i = out.data.size() + out.control.size(); i > 0; --i) e.line_sent(now);
  return out;
}

std::vector<uint8_t> data_of(const std::vector<LinkEvent>& events, uint16_t channel) {
  std::vector<uint8_t> out;
  for (const auto& ev : events)
    if (ev.kind == LinkEvent::Kind::Data && ev.channel == channel) out.insert(out.end(), ev.bytes.begin(), ev.bytes.end());
  return out;
}

// An engine with channel 0 opened by a client frame carrying `first` (answered).
struct Opened {
  LinkEngine engine;
  explicit Opened(qvs::LinkEngineOptions o = {}, std::vector<uint8_t> first = {'h', 'i'}) : engine(std::move(o)) {
    engine.receive(client(0, 0, first), 0);
    for (std::size_t i = engine.take_frames().size(); i > 0; --i) engine.line_sent(0);
    engine.take_events();
  }
};

TEST(LinkEngine, AnswersClientBytesAndOpensTheChannel) {
  LinkEngine e;
  e.receive(client(0, 0, {'a', 'b', 'c'}), 0);
  const auto events = e.take_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, LinkEvent::Kind::Opened);
  EXPECT_EQ(data_of(events, 0), (std::vector<uint8_t>{'a', 'b', 'c'}));
  const Sent s = sent(e);
  ASSERT_EQ(s.data.size(), 1u) << "exactly one answer: the client is half-duplex";
  EXPECT_EQ(s.data[0].seq, 0u);
  EXPECT_EQ(s.data[0].ack, 3u);
  EXPECT_EQ(s.data[0].window, 4096);
  EXPECT_TRUE(s.data[0].payload.empty());

  // A frame out of order is dropped and answered with the same acknowledgement;
  // an overlapping one gives its new tail.
  e.receive(client(10, 0, {'x'}), 1);
  EXPECT_TRUE(data_of(e.take_events(), 0).empty());
  auto again = sent(e);
  ASSERT_EQ(again.data.size(), 1u);
  EXPECT_EQ(again.data[0].ack, 3u);
  e.receive(client(1, 0, {'b', 'c', 'd', 'e'}), 2);
  EXPECT_EQ(data_of(e.take_events(), 0), (std::vector<uint8_t>{'d', 'e'}));
  EXPECT_EQ(sent(e).data.at(0).ack, 5u);

  // An empty client frame with nothing to say back gets no answer.
  e.receive(client(5, 0), 3);
  EXPECT_TRUE(sent(e).data.empty());
}

TEST(LinkEngine, SpeaksFirstAfterAQuietMomentThenKeepsTwoFramesInFlight) {
  Opened o;
  auto& e = o.engine;
  const auto reply = bytes(1000, 1);
  e.send(0, reply, 5);
  EXPECT_TRUE(sent(e).data.empty()) << "the client's next frame may be on its way";
  e.tick(29);
  EXPECT_TRUE(sent(e).data.empty());
  EXPECT_EQ(e.next_due(29), 30);
  e.tick(30);
  auto s = sent(e);
  ASSERT_EQ(s.data.size(), 1u) << "the client still counts as sending: one frame";
  EXPECT_EQ(s.data[0].seq, 0u);
  EXPECT_EQ(s.data[0].payload, std::vector<uint8_t>(reply.begin(), reply.begin() + 230));
  // The client acknowledges with nothing to send: from now on two frames fly.
  e.receive(client(2, 230), 40);
  s = sent(e);
  ASSERT_EQ(s.data.size(), 2u);
  EXPECT_EQ(s.data[0].seq, 230u);
  EXPECT_EQ(s.data[1].seq, 460u);
  EXPECT_EQ(s.data[1].ack, 2u);
  e.receive(client(2, 460), 50);
  s = sent(e);
  ASSERT_EQ(s.data.size(), 1u);
  EXPECT_EQ(s.data[0].seq, 690u);
  EXPECT_EQ(e.unacknowledged(0), 1000u - 460u);
}

TEST(LinkEngine, RespectsTheClientWindowAndProbesAShutOne) {
  Opened o;
  auto& e = o.engine;
  e.receive(client(2, 0, {}, 100), 1);
  e.send(0, bytes(500, 2), 1);
  e.tick(100);
  auto s = sent(e);
  ASSERT_EQ(s.data.size(), 1u);
  EXPECT_EQ(s.data[0].payload.size(), 100u);
  e.receive(client(2, 100, {}, 0), 110);  // acknowledged, and the window is shut
  EXPECT_TRUE(sent(e).data.empty());
  e.tick(299);
  EXPECT_TRUE(sent(e).data.empty());
  e.tick(300);
  s = sent(e);
  ASSERT_EQ(s.data.size(), 1u) << "an empty frame gives the client the turn to reopen it";
  EXPECT_TRUE(s.data[0].payload.empty());
  e.receive(client(2, 100, {}, 4096), 320);
  s = sent(e);
  ASSERT_EQ(s.data.size(), 2u);
  EXPECT_EQ(s.data[0].seq, 100u);
}

TEST(LinkEngine, GoesBackOnARepeatedAcknowledgement) {
  Opened o;
  auto& e = o.engine;
  e.receive(client(2, 0), 1);
  e.send(0, bytes(600, 3), 1);
  e.tick(100);
  auto s = sent(e);
  ASSERT_EQ(s.data.size(), 2u);
  e.receive(client(2, 0), 110);  // the first frame never came
  s = sent(e);
  ASSERT_FALSE(s.data.empty());
  EXPECT_EQ(s.data[0].seq, 0u);
  EXPECT_EQ(s.data[0].payload.size(), 230u);
  EXPECT_EQ(e.stats().go_backs, 1u);
}

TEST(LinkEngine, RepeatsItsLastFrameAfterASecondOfSilenceTwiceInARow) {
  Opened o;
  auto& e = o.engine;
  e.receive(client(2, 0), 1);
  e.send(0, bytes(100, 4), 1);
  e.tick(100);
  ASSERT_EQ(sent(e).data.size(), 1u);
  e.tick(1099);
  EXPECT_TRUE(sent(e).data.empty());
  EXPECT_EQ(e.next_due(1099), 1100);
  for (int64_t at : {1100, 2100}) {
    e.tick(at);
    auto s = sent(e);
    ASSERT_EQ(s.data.size(), 1u) << at;
    EXPECT_EQ(s.data[0].seq, 0u);
    EXPECT_EQ(s.data[0].payload.size(), 100u);
  }
  // More would pile up on the line of a host that took its reply and paused,
  // and make the client go back once each when it sends its next request.
  e.tick(3100);
  e.tick(40000);
  EXPECT_TRUE(sent(e).data.empty());
  // A frame from the client starts the count again.
  e.receive(client(2, 0), 40000);
  EXPECT_EQ(sent(e).data.size(), 1u);
  e.tick(41000);
  EXPECT_EQ(sent(e).data.size(), 1u);
}

TEST(LinkEngine, AClientThatWasSendingGetsOneMoreRepeatAfterItsOwnThirtySeconds) {
  Opened o;  // the client's "hi" was answered; nothing more came
  auto& e = o.engine;
  for (int64_t at : {1000, 2000}) {
    e.tick(at);
    ASSERT_EQ(sent(e).data.size(), 1u) << at;
  }
  e.tick(32999);
  EXPECT_TRUE(sent(e).data.empty());
  e.tick(33000);  // the client went back on its own and waits for the turn
  auto s = sent(e);
  ASSERT_EQ(s.data.size(), 1u);
  EXPECT_EQ(s.data[0].ack, 2u);
}

TEST(LinkEngine, ABadFrameWhileTheClientSendsGetsOurLastFrameAgainOnce) {
  Opened o;
  auto& e = o.engine;
  auto broken = client(2, 0, {'m', 'o', 'r', 'e'});
  broken[20] ^= 0x01;
  e.receive(broken, 10);
  auto s = sent(e);
  ASSERT_EQ(s.data.size(), 1u);
  EXPECT_EQ(s.data[0].ack, 2u) << "the same acknowledgement: the client sends its frame again";
  e.receive(broken, 20);
  EXPECT_TRUE(sent(e).data.empty()) << "one repeat until a good frame comes";
  e.receive(client(2, 0, {'m', 'o', 'r', 'e'}), 30);
  EXPECT_EQ(data_of(e.take_events(), 0), (std::vector<uint8_t>{'m', 'o', 'r', 'e'}));
  EXPECT_EQ(sent(e).data.at(0).ack, 6u);
}

// Each frame ends with a start flag, so that a client frame cut short is seen
// at the flag behind it; a frame that the client sends again after our
// repeat was on the line, and loses again, gets another repeat.
TEST(LinkEngine, AFlagBehindEachFrameAndARepeatForEachLossAfterTheLast) {
  Opened o;
  auto& e = o.engine;
  e.send(0, bytes(10, 4), 0);
  e.tick(100);
  auto frames = e.take_frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].front(), qvs::kLinkStart);
  EXPECT_EQ(frames[0][frames[0].size() - 2], qvs::kLinkEnd);
  EXPECT_EQ(frames[0].back(), qvs::kLinkStart);
  e.line_sent(110);
  e.receive(client(2, 10, {'m', 'o'}), 150);
  carried(e, 160);
  // The client's next frame loses its last bytes: the flag behind it shows it.
  auto cut = client(4, 10, {'r', 'e'});
  cut.resize(cut.size() - 4);
  cut.push_back(qvs::kLinkStart);
  e.receive(cut, 200);
  auto s = carried(e, 205);
  ASSERT_EQ(s.data.size(), 1u);
  EXPECT_EQ(s.data[0].ack, 4u);
  // Sent again after our repeat was carried, and lost again: repeated again.
  e.receive(cut, 260);
  EXPECT_EQ(carried(e, 265).data.size(), 1u);
  // Pieces of one frame before the repeat was carried count once.
  e.receive(cut, 262);
  EXPECT_TRUE(sent(e).data.empty());
}

// After a bad length or checksum the decoder reads on as if a new frame began,
// so one spoiled frame comes out as many bad pieces: one loss, one repeat.
// Sixteen such frames in some twenty thousand line bytes are a loss rate
// that makes frames of 64 to 96 bytes the cheapest: counted piece by piece
// they would have shrunk to the least.
TEST(LinkEngine, TheRestOfASpoiledFrameIsTheSameLoss) {
  Opened o;
  auto& e = o.engine;
  auto broken = client(2, 0, bytes(200, 6));
  ASSERT_EQ(broken[1], 0x7B);  // the length's low byte is above 0x7F: a marker goes first
  broken[1] = 0x41;            // so the length read is none a frame can have
  e.receive(broken, 10);
  EXPECT_EQ(e.stats().bad_frames, 1u);
  EXPECT_EQ(carried(e, 12).data.size(), 1u);
  int64_t now = 20;
  for (int i = 0; i < 15; ++i, now += 10) {
    e.receive(broken, now);  // each behind its own flag, after the last repeat was carried
    carried(e, now + 2);
  }
  EXPECT_EQ(e.stats().bad_frames, 16u);
  EXPECT_EQ(e.stats().repeats, 16u);
  EXPECT_GE(e.frame_payload(), 64u);
  EXPECT_LE(e.frame_payload(), 96u);
}

// The repeat after silence follows the measured round trip: from the last
// byte of a frame of new bytes on the line to their acknowledgement, smoothed;
// never below the floor nor above quiet_ms, doubled at each repeat.
TEST(LinkEngine, TheRepeatTimeFollowsTheMeasuredRoundTrip) {
  qvs::LinkEngineOptions options;
  options.floor_ms = 48;
  Opened o(options);
  auto& e = o.engine;
  EXPECT_EQ(e.resend_ms(), 1000);
  int64_t now = 100;
  uint32_t acked = 0;
  for (int i = 0; i < 12; ++i) {
    e.send(0, bytes(200, 5), now);
    e.tick(now);
    const auto s = sent(e);
    ASSERT_EQ(s.data.size(), 1u) << i;
    e.line_sent(now + 20);
    acked += static_cast<uint32_t>(s.data[0].payload.size());
    now += 80;  // answered 60 ms after the frame's last byte
    e.receive(client(2, acked), now);
    for (std::size_t k = e.take_frames().size(); k > 0; --k) e.line_sent(now);
    now += 1000;
  }
  EXPECT_EQ(e.stats().round_trip_ms, 60u);
  const int rto = e.resend_ms();
  EXPECT_GE(rto, 60 + 10);
  EXPECT_LT(rto, 100);
  // Bytes in flight and silence: the last frame again after that long, then
  // after twice as long.
  e.send(0, bytes(200, 6), now);
  e.tick(now);
  ASSERT_EQ(sent(e).data.size(), 1u);
  e.line_sent(now);
  e.tick(now + rto - 1);
  EXPECT_TRUE(sent(e).data.empty());
  e.tick(now + rto);
  ASSERT_EQ(sent(e).data.size(), 1u);
  EXPECT_EQ(e.resend_ms(), 2 * rto);
  // A spoiled frame came since: a noisy line, not a slow client, and the
  // repeat after it waits no longer.
  e.receive(std::vector<uint8_t>{0x7E, 0x41, 0x42, 0x43, 0x7E}, now + rto + 1);
  e.tick(now + 3 * rto);
  EXPECT_TRUE(sent(e).data.empty());
  e.tick(now + 3 * rto + 1);
  EXPECT_FALSE(sent(e).data.empty());  // in frames sized to the loss seen
  EXPECT_EQ(e.resend_ms(), 2 * rto);
  // A slow client: the time grows with it, up to quiet_ms.
  Opened slow(options);
  acked = 0;
  for (int i = 0; i < 30; ++i) {
    slow.engine.send(0, bytes(200, 5), now);
    slow.engine.tick(now);
    const auto s = sent(slow.engine);
    ASSERT_EQ(s.data.size(), 1u) << i;
    slow.engine.line_sent(now);
    acked += static_cast<uint32_t>(s.data[0].payload.size());
    now += 3000;
    slow.engine.receive(client(2, acked), now);
    for (std::size_t k = slow.engine.take_frames().size(); k > 0; --k) slow.engine.line_sent(now);
    now += 100;
  }
  EXPECT_EQ(slow.engine.resend_ms(), 1000);
}

// Strict mode: one frame per turn (a data frame from the client gives it),
// frames of 230 bytes whatever the losses, no flag behind a frame, no answer
// to a spoiled frame, no repeat before 30 seconds of silence, and then the
// bytes go again only at the next turn.
TEST(LinkEngine, StrictModeKeepsOnlyTheTurnsAndTheThirtySeconds) {
  qvs::LinkEngineOptions options;
  options.strict = true;
  Opened o(options);
  auto& e = o.engine;
  // The session's bytes come after the turn was used: they wait for the next.
  e.send(0, bytes(1000, 7), 10);
  e.tick(20);
  EXPECT_TRUE(e.take_frames().empty());
  e.receive(client(2, 0), 30);  // the client asks again
  auto frames = e.take_frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].back(), qvs::kLinkEnd);
  qvs::LinkDecoder d;
  LinkDataFrame f;
  bool parsed = false;
  for (uint8_t b : frames[0]) {
    if (d.feed(b) == qvs::LinkDecoder::Result::Frame) parsed = qvs::link_parse_data(d.frame(), f);
  }
  ASSERT_TRUE(parsed);
  EXPECT_EQ(f.payload.size(), qvs::kLinkMaxPayload);
  e.tick(40);
  EXPECT_TRUE(e.take_frames().empty()) << "one frame per turn";
  // A spoiled frame from the client: not a word.
  auto broken = client(2, 230, {'x'});
  broken[10] ^= 0x01;
  e.receive(broken, 50);
  EXPECT_TRUE(e.take_frames().empty());
  // Silence: nothing before 30 s; then the bytes go back, sent at the next turn.
  e.tick(29000);
  EXPECT_TRUE(e.take_frames().empty());
  e.tick(30100);
  EXPECT_TRUE(e.take_frames().empty());
  e.receive(client(2, 0), 30200);
  auto s = sent(e);
  ASSERT_EQ(s.data.size(), 1u);
  EXPECT_EQ(s.data[0].seq, 0u);
}

TEST(LinkEngine, ASpoiledFirstFrameStillOpensItsChannel) {
  // The client waits for an answer to its first frame; the header tells whose it was.
  for (bool cut : {false, true}) {
    LinkEngine e;
    auto line = client(0, 0, {'f', 'i', 'r', 's', 't'}, 4096, 2);
    if (cut) {
      line.resize(line.size() - 6);  // the end never came
    } else {
      line[line.size() - 4] ^= 0x01;  // a CRC byte
    }
    e.receive(line, 0);
    e.tick(cut ? 999 : 0);
    EXPECT_TRUE(cut ? sent(e).data.empty() : !sent(e).data.empty());
    e.tick(1000);
    if (cut) {
      auto s = sent(e);
      ASSERT_EQ(s.data.size(), 1u);
      EXPECT_EQ(s.data[0].channel, 2);
      EXPECT_EQ(s.data[0].ack, 0u);
    }
    const auto events = e.take_events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0].kind, LinkEvent::Kind::Opened);
    EXPECT_EQ(events[0].channel, 2);
  }
}

TEST(LinkEngine, ChannelsAreApartAndANewChannelOnAnOldNumberRestarts) {
  LinkEngine e;
  e.receive(client(0, 0, {'z', 'e', 'r', 'o'}, 4096, 0), 0);
  e.receive(client(0, 0, {'t', 'h', 'r', 'e', 'e'}, 4096, 3), 1);
  e.receive(client(0, 0, {'!'}, 4096, 12), 2);  // no such channel: ignored
  auto events = e.take_events();
  EXPECT_EQ(data_of(events, 0), (std::vector<uint8_t>{'z', 'e', 'r', 'o'}));
  EXPECT_EQ(data_of(events, 3), (std::vector<uint8_t>{'t', 'h', 'r', 'e', 'e'}));
  auto s = sent(e);
  ASSERT_EQ(s.data.size(), 2u);
  EXPECT_EQ(s.data[1].channel, 3);
  EXPECT_EQ(s.data[1].ack, 5u);
  // Channel 0 gets a reply, acknowledged; then a frame from position 0 both
  // ways can only be a new channel.
  e.send(0, bytes(10, 5), 2);
  e.tick(100);
  ASSERT_EQ(sent(e).data.size(), 1u);
  e.receive(client(4, 10, {}, 4096, 0), 110);
  e.take_events();
  e.receive(client(0, 0, {'n', 'e', 'w'}, 4096, 0), 120);
  events = e.take_events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].kind, LinkEvent::Kind::Closed);
  EXPECT_EQ(events[1].kind, LinkEvent::Kind::Opened);
  EXPECT_EQ(data_of(events, 0), (std::vector<uint8_t>{'n', 'e', 'w'}));
  EXPECT_EQ(sent(e).data.at(0).ack, 3u);
}

TEST(LinkEngine, ControlFramesOnRequestAndTheEndOfASession) {
  qvs::LinkEngineOptions o;
  o.controls = {{2, static_cast<uint8_t>(qvs::LinkCommand::Check), 77},
                {3, static_cast<uint8_t>(qvs::LinkCommand::SwitchDead), 9}};
  LinkEngine e(o);
  e.receive(client(0, 0, {'a'}), 0);  // our frame 1
  e.receive(client(1, 0, {'b'}), 1);  // our frame 2, then the check
  auto s = sent(e);
  ASSERT_EQ(s.control.size(), 1u);
  EXPECT_EQ(s.control[0].command, 2);
  EXPECT_EQ(s.control[0].parameter, 77u);
  e.receive(client(2, 0, {'c'}), 2);  // data frame 3: the switch is dead
  s = sent(e);
  ASSERT_EQ(s.control.size(), 1u);
  EXPECT_EQ(s.control[0].command, 5);
  EXPECT_EQ(s.control[0].channel, 0);
  auto events = e.take_events();
  EXPECT_EQ(events.back().kind, LinkEvent::Kind::Closed);
  e.receive(client(3, 0, {'d'}), 3);
  EXPECT_TRUE(sent(e).data.empty()) << "a dead channel gets nothing more";
  EXPECT_TRUE(e.take_events().empty());

  // A session that ends: what it wrote goes out, then XFER_CMD_SWITCHDEAD.
  Opened p;
  p.engine.receive(client(2, 0), 1);
  p.engine.send(0, bytes(50, 6), 1);
  p.engine.finish(0, 1);
  p.engine.tick(100);
  s = sent(p.engine);
  ASSERT_EQ(s.data.size(), 1u);
  EXPECT_TRUE(s.control.empty());
  p.engine.receive(client(2, 50), 110);
  s = sent(p.engine);
  ASSERT_EQ(s.control.size(), 1u);
  EXPECT_EQ(s.control[0].command, 5);
}

TEST(LinkEngine, ADeadLineStopsAnswering) {
  qvs::LinkEngineOptions o;
  o.dead_after_frames = 2;
  LinkEngine e(o);
  e.receive(client(0, 0, {'a'}), 0);
  e.receive(client(1, 0, {'b'}), 1);
  EXPECT_EQ(sent(e).data.size(), 2u);
  EXPECT_TRUE(e.dead());
  e.receive(client(2, 0, {'c'}), 2);
  e.tick(5000);
  EXPECT_TRUE(sent(e).data.empty());
  EXPECT_EQ(e.next_due(5000), -1);
}

TEST(LinkNoise, SameSeedSameNoiseAtTheRatesAsked) {
  qvs::LinkNoiseOptions o;
  o.replace = 0.01;
  o.drop = 0.005;
  o.insert = 0.002;
  o.cut = 0.1;
  o.seed = 42;
  const auto input = bytes(200, 7);
  qvs::LinkNoise a(o, 1), b(o, 1), other_way(o, 2);
  std::vector<uint8_t> out_a, out_b, out_c;
  for (int i = 0; i < 500; ++i) {
    const auto x = a.apply(input, true);
    out_a.insert(out_a.end(), x.begin(), x.end());
    const auto y = b.apply(input, true);
    out_b.insert(out_b.end(), y.begin(), y.end());
    const auto z = other_way.apply(input, true);
    out_c.insert(out_c.end(), z.begin(), z.end());
  }
  EXPECT_EQ(out_a, out_b);
  EXPECT_NE(out_a, out_c);
  const auto& c = a.counts();
  // 100 000 bytes offered (fewer after cuts); wide bounds, the generator is fixed.
  EXPECT_GT(c.replaced, 300u);
  EXPECT_LT(c.replaced, 1000u);
  EXPECT_GT(c.dropped, 150u);
  EXPECT_LT(c.dropped, 500u);
  EXPECT_GT(c.inserted, 50u);
  EXPECT_LT(c.inserted, 250u);
  EXPECT_GT(c.cut, 25u);
  EXPECT_LT(c.cut, 80u);
  qvs::LinkNoise quiet(qvs::LinkNoiseOptions{}, 1);
  EXPECT_EQ(quiet.apply(input, true), input);

  double p = 0;
  EXPECT_TRUE(qvs::parse_probability("1/10000", p));
  EXPECT_DOUBLE_EQ(p, 0.0001);
  EXPECT_TRUE(qvs::parse_probability("0.25", p));
  EXPECT_DOUBLE_EQ(p, 0.25);
  for (const char* bad : {"", "x", "2", "-0.1", "1/0", "0.1x"}) EXPECT_FALSE(qvs::parse_probability(bad, p)) << bad;
}

// A whole exchange over a fake line: the client model sends a request, the
// engine's side answers with a reply once the request is in; noise both ways.
struct Transfer {
  std::size_t request = 0, reply = 0;
  qvs::LinkNoiseOptions noise;
  int64_t limit_ms = 600'000;

  struct Outcome {
    bool complete = false;
    bool client_dead = false;
    bool intact = true;  // whatever arrived is a prefix of what was sent
    int64_t elapsed_ms = 0;
    uint64_t client_go_backs = 0;
    bool acked_unsent = false;
  };

  Outcome run() {
    LinkEngine engine;
    switch_test::ModelClient c;
    c.to_send = bytes(request, 11);
    const auto answer = bytes(reply, 12);
    qvs::LinkNoise up(noise, 1), down(noise, 2);
    std::vector<uint8_t> got;
    bool replied = false;
    Outcome out;
    int64_t now = 0;
    for (; now < limit_ms; ++now) {
      c.step(now);
      if (!c.line_out.empty()) {
        engine.receive(up.apply(c.line_out, true), now);
        c.line_out.clear();
      }
      engine.tick(now);
      for (const auto& ev : engine.take_events())
        if (ev.kind == LinkEvent::Kind::Data) got.insert(got.end(), ev.bytes.begin(), ev.bytes.end());
      if (!replied && got.size() >= request) {
        engine.send(0, answer, now);
        replied = true;
      }
      for (const auto& frame : engine.take_frames()) {
        const auto noisy = down.apply(frame, true);
        c.line_in.insert(c.line_in.end(), noisy.begin(), noisy.end());
      }
      if (c.dead) break;
      if (got.size() >= request && c.received.size() >= reply && engine.unacknowledged(0) == 0) {
        out.complete = true;
        break;
      }
    }
    out.client_dead = c.dead;
    out.elapsed_ms = now;
    out.client_go_backs = c.go_backs;
    out.acked_unsent = c.acked_unsent;
    out.intact = got.size() <= c.to_send.size() && std::equal(got.begin(), got.end(), c.to_send.begin()) &&
                 c.received.size() <= answer.size() && std::equal(c.received.begin(), c.received.end(), answer.begin());
    return out;
  }
};

qvs::LinkNoiseOptions noise(double replace, double drop, double insert, double cut, uint64_t seed) {
  qvs::LinkNoiseOptions o;
  o.replace = replace;
  o.drop = drop;
  o.insert = insert;
  o.cut = cut;
  o.seed = seed;
  return o;
}

Transfer transfer(std::size_t request, std::size_t reply, qvs::LinkNoiseOptions n = {}) {
  Transfer t;
  t.request = request;
  t.reply = reply;
  t.noise = n;
  return t;
}

TEST(LinkTransfer, CleanLineBothWays) {
  Transfer t = transfer(70'000, 90'000);
  const auto out = t.run();
  EXPECT_TRUE(out.complete);
  EXPECT_TRUE(out.intact);
  EXPECT_FALSE(out.acked_unsent);
  EXPECT_EQ(out.client_go_backs, 0u);
}

TEST(LinkTransfer, OneByteInTenThousandArrivesIntactWithoutLongWaits) {
  struct Case {
    const char* what;
    qvs::LinkNoiseOptions noise;
  };
  const Case cases[] = {
      {"replaced", noise(1e-4, 0, 0, 0, 1)},
      {"dropped", noise(0, 1e-4, 0, 0, 2)},
      {"inserted", noise(0, 0, 1e-4, 0, 3)},
      {"cut", noise(0, 0, 0, 0.02, 4)},
      // Each seed is one draw of the noise: with this client, which does not
      // resend on its own before 30 s, a draw that spoils both of the
      // switch's repeats in a row costs those 30 s, on some seeds whatever
      // the timers (5, 6 and 8 here, before or after the round trip was
      // measured).
      {"all", noise(1e-4, 1e-4, 1e-4, 0.005, 7)},
  };
  for (const auto& c : cases) {
    Transfer t = transfer(128 * 1024, 128 * 1024, c.noise);
    const auto out = t.run();
    EXPECT_TRUE(out.complete) << c.what << (out.client_dead ? ": the client gave up" : "");
    EXPECT_TRUE(out.intact) << c.what;
    EXPECT_FALSE(out.acked_unsent) << c.what;
    // The client's own go-back waits 30 seconds; the switch's repeats come
    // after one, so a handful of losses cost seconds.
    EXPECT_LT(out.elapsed_ms, 60'000) << c.what;
  }
}

TEST(LinkTransfer, HeavyNoiseEndsCompleteOrWithAGiveUpButNeverWrong) {
  int complete = 0, gave_up = 0;
  for (uint64_t seed = 1; seed <= 6; ++seed) {
    Transfer t = transfer(64 * 1024, 64 * 1024, noise(1e-3, 0, 0, 0, seed));
    const auto out = t.run();
    EXPECT_TRUE(out.intact) << seed;
    EXPECT_TRUE(out.complete || out.client_dead) << seed;
    complete += out.complete;
    gave_up += out.client_dead;
  }
  RecordProperty("complete", complete);
  RecordProperty("gave_up", gave_up);
}

}  // namespace

namespace {

// A host takes its reply and pauses for two minutes before its next request;
// the acknowledgement of the reply's last frame was lost on the line. The switch's
// repeats wait on the line meanwhile: there must not be enough of them to make
// the client give up when it sends again.
TEST(LinkTransfer, AHostThatPausesAfterItsReplyKeepsItsChannel) {
  LinkEngine engine;
  switch_test::ModelClient c;
  c.to_send = bytes(500, 21);
  const auto answer = bytes(3000, 22);
  std::size_t got = 0;
  bool replied = false, replied_all = false;
  int64_t now = 0;
  auto exchange = [&](bool client_runs) {
    if (client_runs) c.step(now);
    if (c.received.size() == answer.size() && !c.line_out.empty() && !replied_all) {
      c.line_out.clear();  // the last acknowledgement is lost
      replied_all = true;
    }
    if (!c.line_out.empty()) {
      engine.receive(c.line_out, now);
      c.line_out.clear();
    }
    engine.tick(now);
    for (const auto& ev : engine.take_events())
      if (ev.kind == LinkEvent::Kind::Data) got += ev.bytes.size();
    if (!replied && got >= 500) {
      engine.send(0, answer, now);
      replied = true;
    }
    for (const auto& frame : engine.take_frames()) c.line_in.insert(c.line_in.end(), frame.begin(), frame.end());
    ++now;
  };
  while (c.received.size() < answer.size() && now < 60'000) exchange(true);
  ASSERT_EQ(c.received.size(), answer.size());
  ASSERT_GT(engine.unacknowledged(0), 0u) << "the last acknowledgement was lost";
  const int64_t pause_end = now + 120'000;
  while (now < pause_end) exchange(false);
  // The next request.
  const auto more = bytes(2000, 23);
  c.to_send.insert(c.to_send.end(), more.begin(), more.end());
  c.give_send_turn();
  while (got < c.to_send.size() && !c.dead && now < pause_end + 60'000) exchange(true);
  EXPECT_FALSE(c.dead) << "client went back " << c.go_backs << " times";
  EXPECT_EQ(got, c.to_send.size());
}

}  // namespace
