// Link frames: layouts and CRC against the known-answer vectors, the line
// encoding of every escaped and marked byte, and the decoder fed line bytes
// the way a noisy, 7-bit or pausing line delivers them.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/fake_link_line.h"
#include "support/json_lite.h"
#include "transport/link_frame.h"

namespace {

using Bytes = std::vector<uint8_t>;

json_lite::Value link_vectors() {
  return json_lite::load_file(std::string(QV_VECTORS_DIR) + "/link_frames.json");
}

// What the decoder made of some line bytes.
struct Decoded {
  std::vector<Bytes> frames;  // complete frames, in order
  int dropped = 0;
  int started = 0;
};

Decoded decode(LinkDecoder& port, const Bytes& line) {
  Decoded out;
  for (uint8_t c : line) {
    switch (lnk_decodebyte(port, c)) {
      case LinkDecodeEvent::Complete:
        out.frames.emplace_back(port.frame, port.frame + lnk_framelength(port));
        break;
      case LinkDecodeEvent::Dropped:
        ++out.dropped;
        break;
      case LinkDecodeEvent::Started:
        ++out.started;
        break;
      case LinkDecodeEvent::None:
        break;
    }
    EXPECT_LE(port.count, kLinkFrameBufferSize);
  }
  return out;
}

Decoded decode(const Bytes& line) {
  LinkDecoder port{};
  return decode(port, line);
}

Bytes encode(const Bytes& frame) {
  Bytes line{kLinkStartFlag};
  for (uint8_t b : frame) {
    uint8_t out[2];
    const std::size_t n = lnk_encodebyte(b, out);
    line.insert(line.end(), out, out + n);
  }
  line.push_back(kLinkEndOfFrame);
  return line;
}

Bytes data_frame(uint32_t seq, uint32_t ack, uint16_t window, uint16_t channel, const Bytes& payload) {
  fake::LinkFrame f;
  f.seq = seq;
  f.ack = ack;
  f.window = window;
  f.channel = channel;
  f.payload = payload;
  return fake::frame_bytes(f);
}

TEST(LinkFrameVectors, BuildEncodeAndDecodeEveryCase) {
  const auto v = link_vectors();
  for (const auto& c : v["cases"].items) {
    const Bytes frame = json_lite::from_hex(c["frame_hex"].str());
    const Bytes line = json_lite::from_hex(c["line_hex"].str());
    SCOPED_TRACE(c["frame_hex"].str());
    if (c["type"].str() == "data") {
      const Bytes payload = json_lite::from_hex(c["payload_hex"].str());
      LinkDataFrame f;
      f.seq = static_cast<uint32_t>(c["seq"].u64());
      f.ack = static_cast<uint32_t>(c["ack"].u64());
      f.window = static_cast<uint16_t>(c["window"].u64());
      f.channel = static_cast<uint16_t>(c["channel"].u64());
      f.payload = payload;
      uint8_t built[kLinkMaxDataLength];
      const uint32_t length = lnk_builddata(f, built);
      EXPECT_EQ(Bytes(built, built + length), frame);

      const LinkDataFrame parsed = lnk_parsedata(frame);
      EXPECT_EQ(parsed.seq, f.seq);
      EXPECT_EQ(parsed.ack, f.ack);
      EXPECT_EQ(parsed.window, f.window);
      EXPECT_EQ(parsed.channel, f.channel);
      EXPECT_EQ(Bytes(parsed.payload.begin(), parsed.payload.end()), payload);
    } else {
      const LinkControlFrame parsed = lnk_parsecontrol(frame);
      EXPECT_EQ(parsed.channel, c["channel"].u64());
      EXPECT_EQ(parsed.command, c["command"].u64());
      EXPECT_EQ(parsed.parameter, c["parameter"].u64());
    }
    EXPECT_EQ(encode(frame), line);

    const Decoded d = decode(line);
    ASSERT_EQ(d.frames.size(), 1u);
    EXPECT_EQ(d.frames[0], frame);
    EXPECT_EQ(d.dropped, 0);
  }
}

TEST(LinkFrameVectors, SevenBitLineDeliversTheSameFrames) {
  // A line that clears bit 7 of every byte: the markers bring it back.
  const auto v = link_vectors();
  for (const auto& c : v["cases"].items) {
    Bytes line = json_lite::from_hex(c["line_hex"].str());
    for (uint8_t& b : line) b &= 0x7F;
    const Decoded d = decode(line);
    ASSERT_EQ(d.frames.size(), 1u);
    EXPECT_EQ(d.frames[0], json_lite::from_hex(c["frame_hex"].str()));
  }
}

TEST(LinkEncoding, EveryKindOfByte) {
  struct Case {
    uint8_t byte;
    Bytes line;
  };
  const Case cases[] = {
      {0x0D, {0x7D, 0x2D}}, {0x7E, {0x7D, 0x5E}}, {0x7B, {0x7D, 0x5B}}, {0x7D, {0x7D, 0x5D}},
      {0x00, {0x7D, 0x20}}, {0x1F, {0x7D, 0x3F}}, {0x14, {0x7D, 0x34}}, {0x7F, {0x7F}},
      {0x20, {0x20}},       {0x7A, {0x7A}},       {0x7C, {0x7C}},       {0x41, {0x41}},
      {0x80, {0x7B, 0x80}}, {0xFE, {0x7B, 0xFE}}, {0xFF, {0x7B, 0xFF}}, {0x8D, {0x7B, 0x8D}},
  };
  for (const Case& c : cases) {
    uint8_t out[2] = {};
    const std::size_t n = lnk_encodebyte(c.byte, out);
    EXPECT_EQ(Bytes(out, out + n), c.line) << "byte " << int(c.byte);
  }
  // And every byte value comes back through the decoder, on an 8-bit and on a
  // 7-bit line.
  Bytes payload;
  for (int b = 0; b < 230; ++b) payload.push_back(static_cast<uint8_t>(b + 26));
  const Bytes frame = data_frame(1, 2, 3, 4, payload);
  for (uint8_t mask : {uint8_t{0xFF}, uint8_t{0x7F}}) {
    Bytes line = encode(frame);
    for (uint8_t& b : line) b &= mask;
    const Decoded d = decode(line);
    ASSERT_EQ(d.frames.size(), 1u);
    EXPECT_EQ(d.frames[0], frame);
  }
}

TEST(LinkEncoding, EmptyDataFrameLengthField) {
  const Bytes line = encode(data_frame(0, 0, 4096, 0, {}));
  EXPECT_EQ(Bytes(line.begin() + 1, line.begin() + 9), (Bytes{0x7D, 0x34, 0x7D, 0x20, 0x7D, 0x20, 0x7D, 0x20}));
}

TEST(LinkDecoder, MarkedByteNeverStartsAFrameButABareOneDoes) {
  const Bytes frame = data_frame(0, 0, 4096, 0, {0xFE});
  Bytes line = encode(frame);
  // The payload's 0xFE arrives as marker + 0x7E when the line clears bit 7.
  const Bytes marked{0x7B, 0xFE};
  const auto at = static_cast<std::size_t>(std::search(line.begin() + 17, line.end(), marked.begin(), marked.end()) - line.begin()) + 1;
  ASSERT_LT(at, line.size());
  line[at] = 0x7E;
  Decoded d = decode(line);
  ASSERT_EQ(d.frames.size(), 1u);
  EXPECT_EQ(d.frames[0], frame);
  EXPECT_EQ(d.started, 1);

  // Without its marker it decodes as 0x7E: a start flag.
  line.erase(line.begin() + static_cast<long>(at) - 1);
  line[at - 1] = 0xFE;
  d = decode(line);
  EXPECT_TRUE(d.frames.empty());
  EXPECT_EQ(d.started, 2);
}

TEST(LinkDecoder, NoiseBelowSpaceIsIgnoredEverywhere) {
  const Bytes frame = data_frame(7, 8, 9, 1, {0x0D, 0x0A, 'x', 0x7D, 0xC3});
  const Bytes clean = encode(frame);
  Bytes noisy = {'A', 'T', 0x0D, 0x0A, 'O', 'K', 0x0D, 0x0A};  // before the first flag
  for (uint8_t b : clean) {
    noisy.push_back(b);
    // Also between an escape and its byte; a marker gives the next byte,
    // whatever it is, bit 7.
    if (b == 0x7B) continue;
    noisy.push_back(0x0D);
    noisy.push_back(0x0A);
    noisy.push_back(0x00);
  }
  const Decoded d = decode(noisy);
  ASSERT_EQ(d.frames.size(), 1u);
  EXPECT_EQ(d.frames[0], frame);
}

TEST(LinkDecoder, StartFlagInsideAFrameDiscardsWhatCameBefore) {
  const Bytes first = encode(data_frame(1, 1, 1, 1, Bytes(100, 'a')));
  const Bytes second = encode(data_frame(2, 2, 2, 2, Bytes(50, 'b')));
  // The first frame cut after 60 bytes, then the whole second one.
  Bytes line(60 + second.size());
  std::copy(first.begin(), first.begin() + 60, line.begin());
  std::copy(second.begin(), second.end(), line.begin() + 60);
  const Decoded d = decode(line);
  ASSERT_EQ(d.frames.size(), 1u);
  EXPECT_EQ(d.frames[0], data_frame(2, 2, 2, 2, Bytes(50, 'b')));
  EXPECT_EQ(d.dropped, 0);
}

TEST(LinkDecoder, FrameSplitAnywhereIsCompletedLater) {
  const Bytes frame = data_frame(5, 6, 7, 3, Bytes(40, 0x7E));
  const Bytes line = encode(frame);
  for (std::size_t cut = 1; cut < line.size(); ++cut) {
    LinkDecoder port{};
    const Decoded a = decode(port, Bytes(line.begin(), line.begin() + static_cast<long>(cut)));
    const Decoded b = decode(port, Bytes(line.begin() + static_cast<long>(cut), line.end()));
    EXPECT_TRUE(a.frames.empty() || cut >= line.size() - 1) << cut;
    ASSERT_EQ(a.frames.size() + b.frames.size(), 1u) << cut;
  }
}

TEST(LinkDecoder, ImpossibleLengthsAreDroppedBeforeTheBufferFills) {
  const Bytes good = encode(data_frame(1, 2, 3, 4, {'o', 'k'}));
  for (uint32_t length : {0u, 4u, 5u, 12u, 15u, 17u, 19u, 251u, 272u, 273u, 5000u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(length);
    Bytes frame(400, 'z');  // far more than the buffer holds
    for (int i = 0; i < 4; ++i) frame[static_cast<std::size_t>(i)] = static_cast<uint8_t>(length >> (8 * i));
    LinkDecoder port{};
    const Decoded bad = decode(port, encode(frame));
    EXPECT_TRUE(bad.frames.empty());
    EXPECT_GE(bad.dropped, 1);
    // The port is not stuck: the next frame on the line comes through.
    const Decoded next = decode(port, good);
    ASSERT_EQ(next.frames.size(), 1u);
  }
}

TEST(LinkDecoder, LongestFrameAndControlFrameAreAccepted) {
  const Bytes longest = data_frame(1, 2, 3, 4, Bytes(230, 0xAA));
  fake::LinkFrame control;
  control.control = true;
  control.channel = 2;
  control.command = 3;
  control.parameter = 77;
  const Bytes ctl = fake::frame_bytes(control);
  Bytes line = encode(longest);
  const Bytes ctl_line = encode(ctl);
  line.insert(line.end(), ctl_line.begin(), ctl_line.end());
  const Decoded d = decode(line);
  ASSERT_EQ(d.frames.size(), 2u);
  EXPECT_EQ(d.frames[0].size(), 250u);
  EXPECT_EQ(d.frames[1], ctl);
  const LinkControlFrame parsed = lnk_parsecontrol(d.frames[1]);
  EXPECT_EQ(parsed.channel, 2);
  EXPECT_EQ(parsed.command, 3);
  EXPECT_EQ(parsed.parameter, 77u);
}

TEST(LinkDecoder, WrongChecksumAnywhereDropsTheFrame) {
  const Bytes frame = data_frame(0x01020304, 0x05060708, 0x0900, 0x0001, {'p', 'q', 'r'});
  const Bytes good = encode(frame);
  // Each byte after the length field, flipped in turn (a flipped length field
  // is an impossible or a different length: also dropped, tested above).
  for (std::size_t i = 4; i < frame.size(); ++i) {
    Bytes bad = frame;
    bad[i] ^= 0x10;
    LinkDecoder port{};
    const Decoded d = decode(port, encode(bad));
    EXPECT_TRUE(d.frames.empty()) << i;
    EXPECT_EQ(d.dropped, 1) << i;
    // Still inside a frame, as after any wrong checksum; the next start flag
    // begins afresh.
    EXPECT_EQ(port.state, LinkDecodeState::InFrame);
    EXPECT_EQ(decode(port, good).frames.size(), 1u) << i;
  }
}

TEST(LinkFrame, CommandNames) {
  EXPECT_STREQ(lnk_commandname(1), "XFER_CMD_RECONNECT");
  EXPECT_STREQ(lnk_commandname(2), "XFER_CMD_CHECK");
  EXPECT_STREQ(lnk_commandname(3), "XFER_CMD_CHECKREPLY");
  EXPECT_STREQ(lnk_commandname(4), "XFER_CMD_CONNECTIONID");
  EXPECT_STREQ(lnk_commandname(5), "XFER_CMD_SWITCHDEAD");
  EXPECT_EQ(lnk_commandname(0), nullptr);
  EXPECT_EQ(lnk_commandname(6), nullptr);
}

}  // namespace
