// The switch's link frames against the known-answer vectors, and its decoder
// on what a line does to them.
#include <gtest/gtest.h>

#include "link_codec.h"
#include "support/json_lite.h"

namespace {

using json_lite::from_hex;
using qvs::LinkDecoder;
using Result = qvs::LinkDecoder::Result;

// Wraps a frame's bytes in the line encoding, as a sender puts them on the wire.
std::vector<uint8_t> line_of(const std::vector<uint8_t>& frame) {
  std::vector<uint8_t> line;
  qvs::link_line_encode(frame, line);
  return line;
}

// The window is always 4096 here; the known-answer test sets the case's window itself.
std::vector<uint8_t> data_frame(uint32_t seq, uint32_t ack, std::vector<uint8_t> payload, uint16_t channel = 0) {
  qvs::LinkDataFrame f;
  f.seq = seq;
  f.ack = ack;
  f.window = 4096;
  f.channel = channel;
  f.payload = std::move(payload);
  return qvs::link_frame_bytes(f);
}

// Feeds bytes; the results other than Nothing, and the frames found.
struct Fed {
  std::vector<Result> results;
  std::vector<std::vector<uint8_t>> frames;
};

// Copies a frame's bytes at the moment Frame is reported, before more bytes go into the decoder.
Fed feed(LinkDecoder& d, const std::vector<uint8_t>& bytes) {
  Fed out;
  for (uint8_t b : bytes) {
    const Result r = d.feed(b);
    if (r == Result::Nothing) continue;
    out.results.push_back(r);
    if (r == Result::Frame) out.frames.emplace_back(d.frame().begin(), d.frame().end());
  }
  return out;
}

// Each case is checked three ways: the frame built from its fields must equal frame_hex, encoding
// frame_hex must give line_hex, and decoding line_hex must give back exactly that one frame.
TEST(LinkCodec, KnownAnswersBuildEncodeAndDecode) {
  const auto file = json_lite::load_file(std::string(QV_VECTORS_DIR) + "/link_frames.json");
  ASSERT_FALSE(file["cases"].items.empty());
  for (const auto& c : file["cases"].items) {
    const auto frame = from_hex(c["frame_hex"].str());
    const auto line = from_hex(c["line_hex"].str());
    std::vector<uint8_t> built;
    if (c["type"].str() == "control") {
      const qvs::LinkControlFrame f{static_cast<uint16_t>(c["channel"].u64()), static_cast<uint8_t>(c["command"].u64()),
                                    static_cast<uint32_t>(c["parameter"].u64())};
      built = qvs::link_frame_bytes(f);
    } else {
      built = data_frame(static_cast<uint32_t>(c["seq"].u64()), static_cast<uint32_t>(c["ack"].u64()),
                         from_hex(c["payload_hex"].str()), static_cast<uint16_t>(c["channel"].u64()));
      built[12] = static_cast<uint8_t>(c["window"].u64());
      built[13] = static_cast<uint8_t>(c["window"].u64() >> 8);
      // For data cases the frame is rebuilt from what parsing frame_hex gave, with the case's
      // window, and every parsed field is checked against the case.
      qvs::LinkDataFrame f;
      ASSERT_TRUE(qvs::link_parse_data(frame, f));
      f.window = static_cast<uint16_t>(c["window"].u64());
      built = qvs::link_frame_bytes(f);
      EXPECT_EQ(f.seq, c["seq"].u64());
      EXPECT_EQ(f.ack, c["ack"].u64());
      EXPECT_EQ(f.channel, c["channel"].u64());
      EXPECT_EQ(f.payload, from_hex(c["payload_hex"].str()));
    }
    // Printing the frame's hex on a failure names the case that failed.
    EXPECT_EQ(built, frame) << c["frame_hex"].str();
    EXPECT_EQ(line_of(frame), line);
    LinkDecoder d;
    const Fed fed = feed(d, line);
    ASSERT_EQ(fed.frames.size(), 1u);
    EXPECT_EQ(fed.frames[0], frame);
  }
}

// A fixed control frame: command and parameter must parse, and the command must map to its name.
TEST(LinkCodec, ControlVectorParses) {
  const auto frame = from_hex("1000000000000500393000008e48e89b");
  qvs::LinkControlFrame f;
  ASSERT_TRUE(qvs::link_parse_control(frame, f));
  EXPECT_EQ(f.command, 5);
  EXPECT_EQ(f.parameter, 12345u);
  EXPECT_STREQ(qvs::link_command_name(f.command), "XFER_CMD_SWITCHDEAD");
}

TEST(LinkCodec, EveryByteEncodesAsTheLineWantsIt) {
  struct Case {
    uint8_t byte;
    std::vector<uint8_t> line;
  };
  // Each byte's expected form on the line, between the start flag and the final CR.
  const Case cases[] = {
      {0x0D, {0x7D, 0x2D}}, {0x7E, {0x7D, 0x5E}}, {0x7B, {0x7D, 0x5B}}, {0x7D, {0x7D, 0x5D}},
      {0x00, {0x7D, 0x20}}, {0x1F, {0x7D, 0x3F}}, {0x7F, {0x7F}},       {0x7C, {0x7C}},
      {0x20, {0x20}},       {0x7A, {0x7A}},       {0xFE, {0x7B, 0xFE}}, {0x80, {0x7B, 0x80}},
  };
  for (const auto& c : cases) {
    const auto line = line_of({c.byte});
    // The two extra bytes are the leading 0x7E and the trailing 0x0D checked just below.
    ASSERT_EQ(line.size(), c.line.size() + 2);
    EXPECT_EQ(line.front(), 0x7E);
    EXPECT_EQ(line.back(), 0x0D);
    EXPECT_EQ(std::vector<uint8_t>(line.begin() + 1, line.end() - 1), c.line) << int(c.byte);
  }
  // Every byte value survives the round trip, on a clean line and on one that
  // clears bit 7 of everything it carries.
  std::vector<uint8_t> all(230);
  // Round 0 fills values 0 to 229. Round 1 fills i+230 cast to uint8_t, which is 230 to 255 and
  // then 0 to 203, so together the rounds cover all 256 values.
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint8_t>(i + round * 230);
    // The seq and ack values carry bytes from the table above, so escaping in the header is
    // exercised too.
    const auto frame = data_frame(0x80FE7E0D, 0x7B7D0000, all);
    for (bool seven_bit : {false, true}) {
      auto line = line_of(frame);
      if (seven_bit)
        for (auto& b : line) b &= 0x7F;
      LinkDecoder d;
      const Fed fed = feed(d, line);
      ASSERT_EQ(fed.frames.size(), 1u) << "seven bit " << seven_bit;
      EXPECT_EQ(fed.frames[0], frame);
    }
  }
}

TEST(LinkCodec, DecoderSkipsLineNoiseAndCompletesSplitFrames) {
  const auto frame = data_frame(5, 6, {'h', 'i', 0x0D, 0x0A});
  auto line = line_of(frame);
  // Bytes before the start flag, and CR/LF anywhere (but right after a marker,
  // which gives the next byte bit 7), are not frame bytes.
  std::vector<uint8_t> noisy = {'A', 'T', 0x0D, 0x0A, 0xFF, 0x7D, 0x7B};
  // The start flag goes in unchanged; noise comes only after it.
  noisy.push_back(line[0]);
  for (std::size_t i = 1; i < line.size(); ++i) {
    noisy.push_back(line[i]);
    // Every third byte gets an LF or a CR behind it, alternating, except after a 0x7B, where the
    // noise would fall right after a marker.
    if (i % 3 == 0 && line[i] != 0x7B) noisy.push_back(i % 2 ? 0x0A : 0x0D);
  }
  LinkDecoder d;
  // Cutting the noisy bytes in half splits the frame, so the decoder has to carry its state across
  // the two calls: mid-frame after the first half, back Outside once the frame is done.
  const std::size_t half = noisy.size() / 2;
  Fed first = feed(d, std::vector<uint8_t>(noisy.begin(), noisy.begin() + static_cast<std::ptrdiff_t>(half)));
  EXPECT_TRUE(first.frames.empty());
  EXPECT_NE(d.state(), LinkDecoder::State::Outside);
  Fed second = feed(d, std::vector<uint8_t>(noisy.begin() + static_cast<std::ptrdiff_t>(half), noisy.end()));
  ASSERT_EQ(second.frames.size(), 1u);
  EXPECT_EQ(second.frames[0], frame);
  EXPECT_EQ(d.state(), LinkDecoder::State::Outside);
}

TEST(LinkCodec, MarkedFlagIsDataAndUnmarkedFeIsAFlag) {
  // 0xFE after a marker is a payload byte, whether or not the line kept bit 7.
  LinkDecoder d;
  // The same decoder serves both variants and the check below, so each frame must leave it ready
  // for the next.
  for (uint8_t second : {uint8_t{0xFE}, uint8_t{0x7E}}) {
    auto frame = data_frame(0, 0, {0xFE, 0x41});
    auto line = line_of(frame);
    // The search starts past the start flag.
    const auto at = std::find(line.begin() + 1, line.end(), 0xFE);
    ASSERT_NE(at, line.end());
    *at = second;
    const Fed fed = feed(d, line);
    ASSERT_EQ(fed.frames.size(), 1u);
    EXPECT_EQ(fed.frames[0], frame);
  }
  // Without a marker, 0xFE reads as 0x7E: a start flag that cuts the frame off.
  auto line = line_of(data_frame(0, 0, {0x41, 0x42}));
  // The 0xFE goes unmarked inside the frame at offset 10, and the first result must be
  // Interrupted.
  line.insert(line.begin() + 10, 0xFE);
  const Fed fed = feed(d, line);
  EXPECT_TRUE(fed.frames.empty());
  ASSERT_FALSE(fed.results.empty());
  EXPECT_EQ(fed.results[0], Result::Interrupted);
}

TEST(LinkCodec, StartFlagInsideAFrameStartsAgain) {
  const auto frame = data_frame(1, 2, {'x', 'y', 'z'});
  const auto line = line_of(frame);
  // Twelve line bytes of a frame, then the whole line again: the second start flag cuts the first
  // frame, so the results are exactly Interrupted, then Frame.
  std::vector<uint8_t> bytes(line.begin(), line.begin() + 12);  // a frame that stops part-way
  bytes.insert(bytes.end(), line.begin(), line.end());
  LinkDecoder d;
  const Fed fed = feed(d, bytes);
  EXPECT_EQ(fed.results, (std::vector<Result>{Result::Interrupted, Result::Frame}));
  ASSERT_EQ(fed.frames.size(), 1u);
  EXPECT_EQ(fed.frames[0], frame);
}

TEST(LinkCodec, LengthsNoSenderMakesAreDropped) {
  const auto good = data_frame(7, 8, {'o', 'k'});
  // Each length goes into the first four bytes, low byte first.
  for (uint32_t length : {0u, 4u, 5u, 15u, 17u, 19u, 251u, 272u, 273u, 0xFFFFFFFFu}) {
    std::vector<uint8_t> bogus = {static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8),
                                  static_cast<uint8_t>(length >> 16), static_cast<uint8_t>(length >> 24)};
    bogus.resize(300, 'q');  // more than any frame buffer holds
    std::vector<uint8_t> bytes = line_of(bogus);
    // The line's final CR is removed, so the bogus frame never ends; the good frame's start flag
    // follows it straight away.
    bytes.pop_back();  // no CR: the bogus frame just runs on
    const auto next = line_of(good);
    bytes.insert(bytes.end(), next.begin(), next.end());
    LinkDecoder d;
    const Fed fed = feed(d, bytes);
    ASSERT_FALSE(fed.results.empty()) << length;
    // BadLength must come first, and the good frame behind it must still decode whole.
    EXPECT_EQ(fed.results.front(), Result::BadLength) << length;
    ASSERT_EQ(fed.frames.size(), 1u) << length;
    EXPECT_EQ(fed.frames[0], good);
  }
}

TEST(LinkCodec, BadChecksumDropsTheFrameAndTheNextOneCounts) {
  const auto frame = data_frame(3, 4, {'a', 'b', 'c'});
  auto bad = frame;
  bad[17] ^= 0x01;  // payload byte
  auto crc = frame;
  crc.back() ^= 0x80;  // the CRC itself
  // A flipped payload bit and a flipped CRC bit must both give BadChecksum, then the good frame
  // that follows.
  for (const auto& corrupt : {bad, crc}) {
    LinkDecoder d;
    auto bytes = line_of(corrupt);
    const auto next = line_of(frame);
    bytes.insert(bytes.end(), next.begin(), next.end());
    const Fed fed = feed(d, bytes);
    EXPECT_EQ(fed.results, (std::vector<Result>{Result::BadChecksum, Result::Frame}));
    ASSERT_EQ(fed.frames.size(), 1u);
    EXPECT_EQ(fed.frames[0], frame);
  }
  // The CRC field is big-endian: the same value little-endian does not pass.
  auto swapped = frame;
  // Reversing the last four bytes turns the CRC into its little-endian form; the only result must
  // be BadChecksum, with no frame.
  std::reverse(swapped.end() - 4, swapped.end());
  LinkDecoder d;
  EXPECT_EQ(feed(d, line_of(swapped)).results, (std::vector<Result>{Result::BadChecksum}));
}

}  // namespace
