// Receiving replies over a fake transport: the frame intake in any pieces,
// refused frames, payloads plain, compressed and enciphered, remote errors,
// time-outs and the lengths from the wire held to the frame.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "diag/error_codes.h"
#include "exchange/receive_loop.h"
#include "exchange/reply.h"
#include "support/exchange_fixture.h"
#include "support/json_lite.h"
#include "transport/transport.h"
#include "transport/transport_context.h"

namespace {

using xtest::bytes;
using xtest::ExchangeTest;

// Parses the vector file on the first call only, through a function-local static, and returns that
// same value on every later call. The Known* tests each take one entry of "cases" by its index.
const json_lite::Value& reply_vectors() {
  static const json_lite::Value v = json_lite::load_file(QV_VECTORS_DIR "/reply_and_control_frames.json");
  return v;
}

// Each test starts with a request already in flight, so xch_receive has an exchange to wait on.
class ReceiveTest : public ExchangeTest {
 protected:
  void SetUp() override {
    ExchangeTest::SetUp();
    // Runs after the base setup so that the request goes out on the connection the base fixture
    // prepared.
    start_exchange();
  }

  // A connection whose transport can be opened afresh: its settings name the
  // fake transport.
  void use_reopenable_connection() {
    // Starts from the usual test configuration and changes only the settings callback.
    ConnectionConfig config = test_config();
    // Ignores its first two arguments and always writes "FAKE" with result 0, so the answer buffer
    // needs room for five bytes.
    config.settings = [](const char*, int, char* answer) -> int16_t {
      std::strcpy(answer, "FAKE");
      return 0;
    };
    // A fresh start_exchange follows, because the tests that call this expect a request in flight
    // on the newly opened connection.
    ASSERT_NO_FATAL_FAILURE(open_connection(config));
    start_exchange();
  }
};

// Feeds vector 0's frame whole and checks every header field, the verdict, the single E1007 event
// and the payload against the values the vector file gives.
TEST_F(ReceiveTest, KnownPlainReply) {
  const auto& v = reply_vectors()["cases"].items[0];
  fake.feed(json_lite::from_hex(v["frame_hex"].str()));
  // With a limit of 0 the wait ends on a reply, a failure or the connection's own time-out; the
  // tests that pass 60 show that limit ending the wait early instead.
  Received wait = xch_receive(library.client().connections, conn, 0);
  Reply* r = wait.reply;
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(wait.failure.error_class, 0);
  EXPECT_EQ(reply_reference(r), v["reference_number"].u64());
  EXPECT_EQ(r->reply_kind, v["reply_kind"].u64());
  EXPECT_EQ(r->reply_option, v["reply_option"].u64());
  EXPECT_STREQ(r->reply_text, v["reply_text"].str().c_str());
  EXPECT_STREQ(r->file_name, v["file_name"].str().c_str());
  EXPECT_EQ(conn->exchange.verdict, ReplyVerdict::Accepted);
  EXPECT_EQ(events_starting("E1007").size(), 1u);
  EXPECT_EQ(read_all(r), bytes(v["payload"].str()));
  // The phase is still in the exchange until read_all has drained the payload, so this check only
  // holds after the read.
  EXPECT_EQ(conn->exchange.phase, ExchangePhase::Idle) << "the exchange is over once the payload is read";
}

// Vector 1 sets both the compressed and the enciphered flags, so its payload passes through
// deciphering and then inflating.
TEST_F(ReceiveTest, KnownCompressedEncipheredReply) {
  const auto& v = reply_vectors()["cases"].items[1];
  fake.feed(json_lite::from_hex(v["frame_hex"].str()));
  Received wait = xch_receive(library.client().connections, conn, 0);
  Reply* r = wait.reply;
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->compressed, 1);
  EXPECT_EQ(r->enciphered, 1);
  EXPECT_NE(r->notice_flag, 0);
  EXPECT_NE(r->update_flag, 0);
  EXPECT_EQ(reply_reference(r), v["reference_number"].u64());
  // Small pieces run the inflate stream through many reads and outputs.
  EXPECT_EQ(read_all(r, 7), bytes(v["payload"].str()));
  EXPECT_EQ(conn->exchange.phase, ExchangePhase::Idle);
  // The inflate state is freed once the stream ends, not when the reply is released.
  EXPECT_EQ(conn->exchange.reader.inflate, nullptr);
}

// A remote error still hands back a reply; the failure pair comes from the vector, and the remote
// text lands in the client's diagnostics.
TEST_F(ReceiveTest, KnownRemoteError) {
  const auto& v = reply_vectors()["cases"].items[2];
  fake.feed(json_lite::from_hex(v["frame_hex"].str()));
  Received wait = xch_receive(library.client().connections, conn, 0);
  Reply* r = wait.reply;
  ASSERT_NE(r, nullptr);
  // The class comes from the vector as a signed value, like the negated status in the remote-error
  // tests below.
  EXPECT_EQ(wait.failure.error_class, v["error_class"].i64());
  EXPECT_EQ(wait.failure.error_code, v["error_code"].i64());
  EXPECT_STREQ(library.client().diag.errors.remote_text, v["remote_error_text"].str().c_str());
  EXPECT_EQ(conn->exchange.phase, ExchangePhase::Idle);
}

// The three read sizes add up to 53, the fixed part's length, so the fixed part arrives in three
// reads before the texts and payload.
TEST_F(ReceiveTest, FixedPartInPieces) {
  fake::ReplyShape shape;
  shape.text = "text";
  shape.file_name = "f.txt";
  fake.feed(fake::build_reply(shape, bytes("payload")));
  fake.read_sizes = {20, 20, 13};
  Received wait = xch_receive(library.client().connections, conn, 0);
  Reply* r = wait.reply;
  ASSERT_NE(r, nullptr);
  // All three sizes were used up, so the receive took the fixed part in exactly those reads rather
  // than in one larger read.
  EXPECT_TRUE(fake.read_sizes.empty());
  EXPECT_EQ(wait.failure.error_class, 0);
  EXPECT_STREQ(r->reply_text, "text");
  EXPECT_STREQ(r->file_name, "f.txt");
  EXPECT_EQ(read_all(r), bytes("payload"));
}

// Drives xch_intake directly with no transport. Piece sizes of 1, 7, 53 (the fixed part), 54 (one
// past it), 300 (across the 255-byte text) and 4096 (more than the whole frame) must all end in
// the same accepted frame.
TEST(ReplyIntake, AnyPiecesGiveTheSameFrame) {
  fake::ReplyShape shape;
  shape.text = std::string(255, 'T');
  shape.file_name = "name.dat";
  shape.flags = 0x10;
  const auto frame = fake::build_reply(shape, {});
  // Each piece size gets a fresh connection and a fresh reply, so no state carries over from one
  // size to the next.
  for (uint32_t piece : {1u, 7u, 53u, 54u, 300u, 4096u}) {
    SCOPED_TRACE(piece);
    Connection c{};
    ReplyHolder held = xch_newreply(api_default_client().seams);
    Reply& r = *held;
    IntakeStep step = IntakeStep::More;
    std::size_t at = 0;
    while (at < frame.size()) {
      // If this ever asked for 0 before the frame ended, n would be 0 and the loop would never
      // advance, so the assertion stops it instead.
      const uint32_t want = xch_intakewanted(c);
      ASSERT_GT(want, 0u);
      // Never hands intake more than it asked for, more than the piece size, or more than the
      // frame still holds.
      const uint32_t n = std::min<uint32_t>({want, piece, static_cast<uint32_t>(frame.size() - at)});
      step = xch_intake(c, &r, frame.data() + at, n);
      at += n;
      // The reply moves into the connection's exchange at FixedDone, before the texts are taken
      // in, the same order the running-sum test below uses.
      if (step == IntakeStep::FixedDone) c.exchange.reply = std::move(held);
    }
    // Only the step for the frame's last byte counts, and that step must be Accepted.
    EXPECT_EQ(step, IntakeStep::Accepted);
    EXPECT_TRUE(xch_frametaken(c));
    EXPECT_EQ(r.reply_text, shape.text);
    EXPECT_STREQ(r.file_name, "name.dat");
  }
}

TEST(ReplyIntake, RunningSumOfZeroAfterTheFixedPart) {
  // A fixed part whose own sum (from 0xAB) is exactly 0 must not restart the
  // sum for the texts that follow.
  fake::ReplyShape shape;
  shape.text = "ab";
  auto frame = fake::build_reply(shape, {});
  // Adds up the 53 fixed-part bytes from the same 0xAB start that the checksum uses.
  unsigned sum = 0xAB;
  for (std::size_t i = 0; i < 53; ++i) sum += frame[i];
  // Lowers byte 20 by the sum's low byte so that the fixed part's sum becomes a multiple of 256.
  // For example, a low byte of 0x37 turns 0x50 into 0x19 and the total drops by exactly 0x37.
  frame[20] = static_cast<uint8_t>(frame[20] - (sum & 0xFF));  // an uninterpreted byte
  unsigned whole = 0xAB;
  // The frame is 56 bytes: 53 fixed, "ab", then the checksum at index 55, which covers bytes 0 to
  // 54.
  for (std::size_t i = 0; i < 55; ++i) whole += frame[i];
  // Keeps only the low 8 bits of the sum as the checksum byte.
  frame[55] = static_cast<uint8_t>(whole);
  Connection c{};
  ReplyHolder held = xch_newreply(api_default_client().seams);
  Reply& r = *held;
  // The fixed part alone is fed first, so intake stops at its running sum of 0 before the 3 bytes
  // "ab" plus the checksum arrive.
  ASSERT_EQ(xch_intake(c, &r, frame.data(), 53), IntakeStep::FixedDone);
  c.exchange.reply = std::move(held);
  EXPECT_EQ(xch_intake(c, &r, frame.data() + 53, 3), IntakeStep::Accepted);
}

// Three different faults must all give the same outcome: the comm class with kErrChecksum, a
// Refused verdict, and no payload count.
TEST_F(ReceiveTest, RefusedFrames) {
  struct Case {
    const char* what;
    int checksum_delta;
    int64_t frame_length;
  } cases[] = {
      {"checksum mismatch", 1, -1},
      {"frame_length shorter than its texts", 0, 53 + 4 + 0},  // 54 + a + b would be 58
      {"frame_length zero", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Resets the exchange state the previous case left behind, so that xch_send accepts a new
    // request.
    conn->exchange.phase = ExchangePhase::Idle;
    conn->exchange.verdict = ReplyVerdict::None;
    conn->exchange.reader.pending_bytes = 0;
    ASSERT_EQ(xch_send(conn, {.payload = payload_bytes("x", 1), .kind = 261, .subject = "S",
                              .item_name = "I"}), 0);
    fake::ReplyShape shape;
    shape.text = "text";
    shape.checksum_delta = c.checksum_delta;
    shape.frame_length = c.frame_length;
    fake.feed(fake::build_reply(shape, bytes("payload")));
    Received wait = xch_receive(library.client().connections, conn, 0);
    Reply* r = wait.reply;
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(wait.failure.error_class, QV_ERR_COMM);
    EXPECT_EQ(wait.failure.error_code, kErrChecksum);
    EXPECT_EQ(library.client().diag.errors.error_code, kErrChecksum);
    EXPECT_EQ(conn->exchange.verdict, ReplyVerdict::Refused);
    // A refused frame's header is not trusted, so its data size never becomes bytes waiting to be
    // read.
    EXPECT_EQ(conn->exchange.reader.pending_bytes, 0u) << "no payload count from a refused frame";
    // Asked again, the refused reply is handed back rather than waited on.
    advance_on_idle();
    // If this wait had read the line again, advance_on_idle would have run the clock to a
    // time-out; equality shows the stored result came back instead.
    EXPECT_EQ(xch_receive(library.client().connections, conn, 0), wait);
    fake.on_empty_read = nullptr;
    // Clears any bytes the refused frame left on the line, so the next case's frame starts clean.
    fake.incoming.clear();
  }
}

TEST_F(ReceiveTest, PayloadHeldToItsFrame) {
  const std::vector<uint8_t> text = bytes(std::string(300, 'z'));
  // Packs 300 bytes of 'z'; cut below keeps only the first half of that stream.
  const std::vector<uint8_t> packed = xtest::deflate_bytes(text);
  std::vector<uint8_t> cut(packed.begin(), packed.begin() + static_cast<long>(packed.size() / 2));
  struct Case {
    const char* what;
    uint8_t flags;
    std::vector<uint8_t> payload;
    int64_t data_size;
  } cases[] = {
      {"plain: data_size larger than the frame", 0, bytes("12345"), 10},
      {"compressed: stream cut short", 0x40, cut, 300},
      {"compressed: stream ends before data_size", 0x40, packed, 400},
      {"compressed: not a zlib stream", 0x40, bytes("this is no zlib stream at all"), 29},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    conn->exchange.phase = ExchangePhase::Idle;
    ASSERT_EQ(xch_send(conn, {.payload = payload_bytes("x", 1), .kind = 261, .subject = "S",
                              .item_name = "I"}), 0);
    fake::ReplyShape shape;
    shape.flags = c.flags;
    shape.data_size = c.data_size;
    fake.feed(fake::build_reply(shape, c.payload));
    Received wait = xch_receive(library.client().connections, conn, 0);
    Reply* r = wait.reply;
    ASSERT_NE(r, nullptr);
    // The frame is accepted in every case; each fault only shows once the payload is read.
    ASSERT_EQ(wait.failure.error_class, 0);
    std::vector<uint8_t> buffer(1024);
    int16_t result = 0;
    uint32_t total = 0;
    // The cap of 10 calls keeps a reader that keeps answering 0 from looping forever; the
    // expectation below then fails.
    for (int call = 0; call < 10 && result == 0; ++call) {
      uint32_t n = 0;
      result = xch_readdata(r, buffer.data() + total, static_cast<uint32_t>(buffer.size()) - total, &n);
      total += n;
    }
    EXPECT_EQ(result, QV_ERR_COMM);
    EXPECT_EQ(library.client().diag.errors.error_code, kErrPayload);
    // However the read fails, no more bytes than the header's data_size are handed out before the
    // failure.
    EXPECT_LE(total, static_cast<uint32_t>(c.data_size));
    // Even on failure the rest of the frame is read off the line, so the connection stays in step.
    EXPECT_TRUE(fake.incoming.empty()) << "the frame's bytes were all taken";
    fake.incoming.clear();
  }
}

// The frame's length decides what a reply carries: every byte of it is
// delivered whatever data_size says (a compressed payload: what its stream
// inflates to), and the exchange ends in step.
TEST_F(ReceiveTest, PayloadIsWhatTheFrameCarries) {
  const std::vector<uint8_t> text = bytes(std::string(300, 'z'));
  struct Case {
    const char* what;
    uint8_t flags;
    std::vector<uint8_t> payload;
    int64_t data_size;
    std::vector<uint8_t> expected;
  } cases[] = {
      {"plain, data_size smaller", 0, bytes("0123456789"), 3, bytes("0123456789")},
      {"plain, data_size 0", 0, bytes("0123456789"), 0, bytes("0123456789")},
      {"compressed, data_size smaller", 0x40, xtest::deflate_bytes(text), 200, text},
      {"compressed, data_size 0", 0x40, xtest::deflate_bytes(text), 0, text},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake::ReplyShape shape;
    shape.flags = c.flags;
    shape.data_size = c.data_size;
    fake.feed(fake::build_reply(shape, c.payload));
    Received wait = xch_receive(library.client().connections, conn, 0);
    Reply* r = wait.reply;
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(wait.failure.error_class, 0);
    std::vector<uint8_t> got;
    uint8_t buffer[100];
    // Reads stop when the reply reports nothing left, not after data_size bytes.
    while (xch_payloadleft(r)) {
      uint32_t n = 0;
      ASSERT_EQ(xch_readdata(r, buffer, sizeof buffer, &n), 0);
      got.insert(got.end(), buffer, buffer + n);
    }
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(conn->exchange.reader.pending_bytes, 0u);
    EXPECT_EQ(conn->exchange.phase, ExchangePhase::Idle);
    EXPECT_EQ(conn->exchange.verdict, ReplyVerdict::Accepted);
    EXPECT_TRUE(fake.incoming.empty());
    // This request is the one the next case's reply answers; the first case uses the request SetUp
    // sent. Its success also shows the connection is back in step.
    ASSERT_EQ(xch_send(conn, {.payload = payload_bytes("0123456789", 10), .kind = 261, .subject = "S",
                              .item_name = "I"}), 0);
  }
}

// More than the caller has room for fails the reply and refuses it; the rest
// is read and dropped, so the connection takes the next request.
TEST_F(ReceiveTest, PayloadBeyondTheCallersRoomIsRefused) {
  fake::ReplyShape shape;
  // The header claims 4 bytes while the frame carries 10, so 6 bytes remain once 4 have been read.
  shape.data_size = 4;
  fake.feed(fake::build_reply(shape, bytes("0123456789")));
  Received wait = xch_receive(library.client().connections, conn, 0);
  Reply* r = wait.reply;
  ASSERT_NE(r, nullptr);
  uint8_t buffer[4];
  uint32_t n = 0;
  ASSERT_EQ(xch_readdata(r, buffer, sizeof buffer, &n), 0);
  EXPECT_EQ(n, 4u);
  // A call with no room while frame bytes are still unread fails the reply, and the remaining 6
  // bytes are dropped from the line.
  EXPECT_EQ(xch_readdata(r, buffer + 4, 0, &n), QV_ERR_COMM);
  EXPECT_EQ(library.client().diag.errors.error_code, kErrPayload);
  EXPECT_EQ(conn->exchange.verdict, ReplyVerdict::Refused);
  EXPECT_EQ(conn->exchange.phase, ExchangePhase::Idle);
  EXPECT_TRUE(fake.incoming.empty());
}

TEST_F(ReceiveTest, CompressedEncipheredReplyInSmallBuffer) {
  std::vector<uint8_t> text;
  // 5000 bytes that repeat the 14-character text.
  for (int i = 0; i < 5000; ++i) text.push_back(static_cast<uint8_t>("reply payload "[i % 14]));
  fake::ReplyShape shape;
  shape.flags = 0xC0;
  shape.key_seed = 0x1234BEEF;
  shape.data_size = static_cast<int64_t>(text.size());
  const auto wire = xtest::deflate_bytes(text);
  // The payload is enciphered with 0xBEEF, the low 16 bits of key_seed, and the plain text is
  // still expected back.
  fake.feed(fake::build_reply(shape, fake::encipher(wire, 0xBEEF)));
  // Caps each transport read at 100 bytes, so the stream arrives in several pieces.
  fake.max_read = 100;  // the compressed bytes come in pieces
  Received wait = xch_receive(library.client().connections, conn, 0);
  Reply* r = wait.reply;
  ASSERT_NE(r, nullptr);
  // A buffer exactly as large as the data: the stream's trailer is still read.
  std::vector<uint8_t> out(text.size());
  uint32_t total = 0;
  while (total < out.size()) {
    uint32_t n = 0;
    ASSERT_EQ(xch_readdata(r, out.data() + total, static_cast<uint32_t>(out.size()) - total, &n), 0);
    total += n;
  }
  EXPECT_EQ(out, text);
  // Reaching Idle with no pending bytes shows the stream's trailer was consumed even though the
  // caller's buffer had no room left.
  EXPECT_EQ(conn->exchange.reader.pending_bytes, 0u);
  EXPECT_EQ(conn->exchange.phase, ExchangePhase::Idle);
  // Its progress counts the compressed bytes on the wire, each read with the
  // bytes still to come before it.
  const auto progress = events_starting("E1009");
  ASSERT_FALSE(progress.empty());
  uint32_t still = static_cast<uint32_t>(wire.size());
  // If the reads came as 100, 100 and 50 bytes of a 250-byte stream, the events would be "E1009
  // 100 250", "E1009 100 150" and "E1009 50 50".
  for (const std::string& e : progress) {
    unsigned read = 0, before = 0;
    ASSERT_EQ(std::sscanf(e.c_str(), "E1009 %u %u", &read, &before), 2) << e;
    EXPECT_EQ(before, still);
    still -= read;
  }
  // The reads account for exactly the compressed size, no more and no less.
  EXPECT_EQ(still, 0u);
}

TEST_F(ReceiveTest, EncipheredPlainReply) {
  fake::ReplyShape shape;
  shape.flags = 0x80;
  shape.key_seed = 40000;
  // The seed 40000 fits in 16 bits, so it serves both as the header seed and as the cipher key.
  fake.feed(fake::build_reply(shape, fake::encipher(bytes("secret reply text"), 40000)));
  Received wait = xch_receive(library.client().connections, conn, 0);
  Reply* r = wait.reply;
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(read_all(r, 5), bytes("secret reply text"));
  // The first read of 5 bytes reports 5 taken out of the 17 bytes of "secret reply text" still to
  // come.
  EXPECT_EQ(events_starting("E1009").front(), "E1009 5 17");
}

TEST_F(ReceiveTest, LongRemoteErrorIsCutAndTheConnectionStaysInStep) {
  fake::ReplyShape shape;
  // A nonzero status marks the reply as a remote error, and its payload is the error text.
  shape.status = 7;
  fake.feed(fake::build_reply(shape, bytes(std::string(600, 'e'))));
  fake::ReplyShape next;
  next.text = "next";
  // Queued to arrive only after the next request goes out, so the second wait reads it on the same
  // line.
  fake.after_request.push_back(fake::build_reply(next, bytes("fine")));

  Received wait = xch_receive(library.client().connections, conn, 0);
  Reply* r = wait.reply;
  ASSERT_NE(r, nullptr);
  // The failure class is the status negated, -7 here.
  EXPECT_EQ(wait.failure.error_class, -shape.status);
  EXPECT_EQ(wait.failure.error_code, kErrRemote);
  // The 600-byte text is cut to its first 511 characters.
  EXPECT_EQ(std::string(library.client().diag.errors.remote_text), std::string(511, 'e'));
  EXPECT_EQ(conn->exchange.phase, ExchangePhase::Idle);
  // The 89 bytes past the cut were still read off the line; otherwise the next reply would start
  // in the middle of them.
  EXPECT_TRUE(fake.incoming.empty());

  start_exchange();
  wait = xch_receive(library.client().connections, conn, 0);
  r = wait.reply;
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(wait.failure.error_class, 0);
  EXPECT_STREQ(r->reply_text, "next");
  EXPECT_EQ(read_all(r), bytes("fine"));
}

TEST_F(ReceiveTest, CompressedRemoteError) {
  fake::ReplyShape shape;
  shape.status = 9;
  shape.flags = 0x40;
  // 12 is the length of "disk is full", the text the stream inflates to.
  shape.data_size = 12;
  fake.feed(fake::build_reply(shape, xtest::deflate_bytes(bytes("disk is full"))));
  Received wait = xch_receive(library.client().connections, conn, 0);
  Reply* r = wait.reply;
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(wait.failure.error_class, -shape.status);
  // The remote text is stored inflated, not as the compressed bytes.
  EXPECT_STREQ(library.client().diag.errors.remote_text, "disk is full");
  EXPECT_EQ(conn->exchange.phase, ExchangePhase::Idle);
}

TEST_F(ReceiveTest, NothingLeftToRead) {
  fake.feed(fake::build_reply({}));  // 54 bytes, data_size 0
  Received wait = xch_receive(library.client().connections, conn, 0);
  Reply* r = wait.reply;
  ASSERT_NE(r, nullptr);
  // A frame with data_size 0 leaves no bytes pending.
  EXPECT_EQ(conn->exchange.reader.pending_bytes, 0u);
  uint8_t b[4];
  uint32_t n = 99;
  // Reading after nothing is left is a resource failure, not a sequence failure.
  EXPECT_EQ(xch_readdata(r, b, sizeof b, &n), QV_ERR_RESOURCE);
  EXPECT_EQ(library.client().diag.errors.error_code, kErrNothingLeft);
  // n is set to 0 on failure, overwriting the 99 it held before the call.
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(conn->exchange.phase, ExchangePhase::Idle);
  // A new request may follow at once.
  EXPECT_EQ(xch_send(conn, {.payload = payload_bytes("x", 1), .kind = 261, .subject = "S",
                            .item_name = "I"}), 0);
}

TEST_F(ReceiveTest, ReplyLeftUnreadIsHandedBackByTheNextWait) {
  // The reply carries 11 payload bytes.
  fake.feed(fake::build_reply({}, bytes("eleven byte")));
  Received wait = xch_receive(library.client().connections, conn, 0);
  Reply* r = wait.reply;
  ASSERT_NE(r, nullptr);
  // The reader's buffer was too small, so nothing was read; the next wait
  // returns the same reply instead of waiting for a frame that never comes
  // (were it to wait, the clock runs on to the time-out).
  advance_on_idle();
  EXPECT_EQ(xch_receive(library.client().connections, conn, 0), wait);
  // Both reads came from the first wait; the second wait made none.
  EXPECT_EQ(fake.read_calls, 2) << "no read for the handed-back reply";
  EXPECT_EQ(read_all(r), bytes("eleven byte"));
}

TEST_F(ReceiveTest, NoReplyWithinTheTimeout) {
  advance_on_idle();
  conn->choices.timeout = 30;
  // Records the diagnostics code before the wait, to show the time-out leaves it untouched.
  const int16_t before = library.client().diag.errors.error_code;
  Received wait = xch_receive(library.client().connections, conn, 0);
  Reply* r = wait.reply;
  ASSERT_EQ(r, nullptr) << "a failure without a reply of its own";
  // A time-out is a sequence-class failure, and the connection falls out of step.
  EXPECT_EQ(wait.failure.error_class, QV_ERR_SEQUENCE);
  EXPECT_EQ(wait.failure.error_code, kErrTimeout);
  EXPECT_EQ(conn->exchange.phase, ExchangePhase::OutOfStep);
  // Unlike the no-connection case at the end of the file, the time-out is handed back only in the
  // result and not recorded in the diagnostics.
  EXPECT_EQ(library.client().diag.errors.error_code, before);
}

TEST_F(ReceiveTest, FrameCutOffBeforeItsChecksumTimesOut) {
  advance_on_idle();
  conn->choices.timeout = 30;
  fake::ReplyShape shape;
  shape.text = "a text that never completes";
  auto frame = fake::build_reply(shape, {});
  // The full frame would be 53 + 27 + 1 = 81 bytes, so 60 bytes stop inside the text, before the
  // checksum.
  frame.resize(60);
  fake.feed(frame);
  Received wait = xch_receive(library.client().connections, conn, 0);
  Reply* r = wait.reply;
  ASSERT_EQ(r, nullptr) << "a failure without a reply of its own";
  EXPECT_EQ(wait.failure.error_code, kErrTimeout);
  // The half-read reply is not kept in the exchange after the time-out.
  EXPECT_EQ(conn->exchange.reply, nullptr);
}

// After a time-out the reply may still come, whole or in part; nothing in a
// reply tells which request it answers. The next request goes out on a
// transport opened afresh, so what the old line still carried is never taken
// for the new request's reply.
TEST_F(ReceiveTest, NextRequestAfterATimeOutGoesOutOnAFreshTransport) {
  ASSERT_NO_FATAL_FAILURE(use_reopenable_connection());
  struct Case {
    const char* name;
    std::size_t arrived_before_time_out;  // bytes of the late reply
  };
  // One case sends none of the late reply before the time-out; the other sends 60 bytes, which
  // stops inside the fixed part's text.
  for (const Case& c : {Case{"whole reply late", 0}, Case{"reply cut off by the time-out", 60}}) {
    SCOPED_TRACE(c.name);
    fake::ReplyShape shape;
    shape.text = "the answer to the first request";
    const auto late = fake::build_reply(shape, bytes("ANSWER-ONE"));
    fake.feed(late.data(), c.arrived_before_time_out);
    advance_on_idle();
    conn->choices.timeout = 30;
    Received wait = xch_receive(library.client().connections, conn, 0);
    Reply* r = wait.reply;
    ASSERT_EQ(r, nullptr) << "a failure without a reply of its own";
    ASSERT_EQ(wait.failure.error_code, kErrTimeout);
    EXPECT_EQ(conn->exchange.phase, ExchangePhase::OutOfStep);
    fake.on_empty_read = nullptr;
    // Puts the late reply's remaining bytes on the line after the time-out, where a later read
    // could wrongly take them as the next answer.
    fake.feed(late.data() + c.arrived_before_time_out, late.size() - c.arrived_before_time_out);

    fake::FakeTransport::reopen_target = &fake;
    // The reopened transport is served by this same fake, so only the reopen stands between the
    // stale bytes and the next reply.
    library.client().connections.transports.driver_override = &fake::FakeTransport::driver();
    const int opens = fake.opens;
    const int closes = fake.close_calls;
    fake.after_request.push_back(fake::build_reply({}, bytes("ANSWER-TWO")));
    ASSERT_EQ(xch_send(conn, {.payload = payload_bytes("second....", 10), .kind = 261, .subject = "S",
                              .item_name = "I"}), 0);
    EXPECT_EQ(fake.opens, opens + 1);
    // One close of the old transport and one open of a new one, both on the send after the
    // time-out.
    EXPECT_EQ(fake.close_calls, closes + 1);
    EXPECT_NE(conn->exchange.phase, ExchangePhase::OutOfStep);
    wait = xch_receive(library.client().connections, conn, 0);
    r = wait.reply;
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(wait.failure.error_class, 0);
    // ANSWER-TWO arriving, and not ANSWER-ONE, shows the late reply's bytes were never taken as
    // this reply.
    EXPECT_EQ(read_all(r), bytes("ANSWER-TWO"));
    library.client().connections.transports.driver_override = nullptr;
    fake::FakeTransport::reopen_target = nullptr;
    // Puts a request in flight for the next case, which feeds its own late reply into it.
    ASSERT_EQ(xch_send(conn, {.payload = payload_bytes("0123456789", 10), .kind = 261, .subject = "S",
                              .item_name = "I"}), 0);
  }
}

// A transport that cannot be opened again fails the request clearly, and the
// next request tries again.
TEST_F(ReceiveTest, FailedReopenFailsTheRequestAndIsTriedAgain) {
  ASSERT_NO_FATAL_FAILURE(use_reopenable_connection());
  advance_on_idle();
  conn->choices.timeout = 30;
  ASSERT_EQ(xch_receive(library.client().connections, conn, 0).failure.error_code, kErrTimeout);
  fake.on_empty_read = nullptr;
  // The driver override is set while reopen_target is still null, so the reopen fails.
  library.client().connections.transports.driver_override = &fake::FakeTransport::driver();
  EXPECT_EQ(xch_send(conn, {.payload = payload_bytes("second....", 10), .kind = 261, .subject = "S",
                            .item_name = "I"}), QV_ERR_COMM);
  // The failed reopen leaves the connection with no transport at all.
  EXPECT_EQ(conn->transport, nullptr);
  EXPECT_TRUE(xch_canrequest(*conn)) << "nothing was sent: the connection takes a request again";
  fake::FakeTransport::reopen_target = &fake;
  fake.after_request.push_back(fake::build_reply({}, bytes("ok")));
  // With the target set, the same connection reopens on this send and completes the exchange.
  ASSERT_EQ(xch_send(conn, {.payload = payload_bytes("third.....", 10), .kind = 261, .subject = "S",
                            .item_name = "I"}), 0);
  Received wait = xch_receive(library.client().connections, conn, 0);
  Reply* r = wait.reply;
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(read_all(r), bytes("ok"));
  library.client().connections.transports.driver_override = nullptr;
  fake::FakeTransport::reopen_target = nullptr;
}

// A time-out of any size waits: now + timeout is held at the last second
// instead of wrapping into the past.
TEST_F(ReceiveTest, HugeTimeOutDoesNotWrapIntoThePast) {
  advance_on_idle();
  // Adding 0xFFFFFFF0 seconds to the current time would overflow unless the sum were held at its
  // limit.
  conn->choices.timeout = 0xFFFFFFF0u;
  // A deadline of 0 makes the receive compute its deadline from the time-out.
  conn->exchange.deadline = 0;
  // An empty result means the 60-second limit ran out first; a deadline that had wrapped into the
  // past would have given a time-out failure instead.
  EXPECT_TRUE(xch_receive(library.client().connections, conn, 60).empty())
      << "the 60-second limit ends the wait, not the time-out";
}

// Every time-out runs on the steady clock: the wall clock set back or forward
// by an hour at every look neither holds it off nor brings it on.
int32_t g_wall_step = 0;
class WallClockSet : public ReceiveTest, public testing::WithParamInterface<int32_t> {};

TEST_P(WallClockSet, TimeOutRunsItsFullLength) {
  g_wall_step = GetParam();
  // Each look at the wall clock moves it by a whole hour, either back or forward.
  plat_setwallclock(library.client().seams, [] { return xtest::fake_now += static_cast<uint32_t>(g_wall_step); });
  advance_on_idle();
  const uint64_t start = xtest::fake_ms;  // the request went out now
  // The time-out is in seconds; 30, for example, gives 30000 ms.
  const uint64_t timeout_ms = uint64_t{conn->choices.timeout} * 1000;
  Received wait = xch_receive(library.client().connections, conn, 0);
  Reply* r = wait.reply;
  ASSERT_EQ(r, nullptr) << "a failure without a reply of its own";
  EXPECT_EQ(wait.failure.error_code, kErrTimeout);
  // With a 30-second time-out the elapsed time must land between 30001 and 32000 ms, whichever way
  // the wall clock jumps.
  EXPECT_GT(xtest::fake_ms - start, timeout_ms);
  EXPECT_LE(xtest::fake_ms - start, timeout_ms + 2000);
}

// One instance sets the wall clock back an hour at each look, the other moves it forward.
INSTANTIATE_TEST_SUITE_P(BackAndForward, WallClockSet, testing::Values(-3600, 3600));

TEST_F(ReceiveTest, WaitWithALimitReturnsNothing) {
  advance_on_idle();
  conn->choices.timeout = 120;
  const uint64_t start = xtest::fake_ms;
  // The 60-second limit is half the 120-second time-out, so the wait returns empty and no time-out
  // is reported.
  EXPECT_TRUE(xch_receive(library.client().connections, conn, 60).empty());
  EXPECT_GE(xtest::fake_ms - start, 60'000u);
  // A wait ended by its limit leaves the exchange open for a later wait.
  EXPECT_NE(conn->exchange.phase, ExchangePhase::Idle) << "the connection stays in the exchange";
}

TEST_F(ReceiveTest, PayloadThatStopsArrivingTimesOut) {
  fake::ReplyShape shape;
  shape.data_size = 100;
  auto frame = fake::build_reply(shape, bytes(std::string(100, 'p')));
  // Removes the last 50 of the 100 payload bytes, so the reply is accepted but its payload stops
  // arriving halfway.
  frame.resize(frame.size() - 50);
  fake.feed(frame);
  Received wait = xch_receive(library.client().connections, conn, 0);
  Reply* r = wait.reply;
  ASSERT_NE(r, nullptr);
  advance_on_idle();
  std::vector<uint8_t> buffer(100);
  uint32_t n = 0;
  // The time-out shows up on the read, as a sequence failure, rather than on the wait.
  EXPECT_EQ(xch_readdata(r, buffer.data(), 100, &n), QV_ERR_SEQUENCE);
  EXPECT_EQ(library.client().diag.errors.error_code, kErrTimeout);
  // The rest may still come: the next request opens the transport afresh;
  // the reply is never acknowledged.
  EXPECT_EQ(conn->exchange.phase, ExchangePhase::OutOfStep);
  EXPECT_EQ(conn->exchange.verdict, ReplyVerdict::Refused);
  // Although it is out of step, the connection still takes a new request, which goes out on a
  // reopened transport.
  EXPECT_TRUE(xch_canrequest(*conn));
}

TEST_F(ReceiveTest, TransportFailures) {
  // Every transport read fails with this pair.
  fake.read_result = {QV_ERR_COMM, kErrReceive};
  Received wait = xch_receive(library.client().connections, conn, 0);
  EXPECT_EQ(wait.reply, nullptr) << "a failure without a reply of its own";
  EXPECT_EQ(wait.failure, (ErrorPair{QV_ERR_COMM, kErrReceive})) << "the driver's pair, as it handed it back";
  EXPECT_TRUE(wait.reported) << "the transport's failure is reported where it happened";
  // A transport failure marks the connection Failed, not out of step.
  EXPECT_EQ(conn->exchange.phase, ExchangePhase::Failed);
  // A failed connection is no longer waited on.
  wait = xch_receive(library.client().connections, conn, 0);
  EXPECT_EQ(wait.reply, nullptr);
  EXPECT_EQ(wait.failure.error_class, QV_ERR_RESOURCE);
  EXPECT_EQ(wait.failure.error_code, kErrNoExchange);
  // This second failure comes from the exchange itself rather than the transport, so it is not
  // flagged as already reported.
  EXPECT_FALSE(wait.reported);
}

TEST_F(ReceiveTest, NoMemoryForTheReply) {
  fake.feed(fake::build_reply({}, bytes("x")));
  // The reply's first allocation fails, which is the reply itself.
  plat_failalloc_after(library.client().seams, 1);
  Received wait = xch_receive(library.client().connections, conn, 0);
  Reply* r = wait.reply;
  // Failing allocations are turned off before any assertion can return early, so teardown
  // allocates normally.
  plat_failalloc_after(library.client().seams, 0);
  ASSERT_EQ(r, nullptr) << "a failure without a reply of its own";
  EXPECT_EQ(wait.failure.error_class, QV_ERR_RESOURCE);
  EXPECT_EQ(wait.failure.error_code, kErrReplyMemory);
  EXPECT_EQ(conn->exchange.verdict, ReplyVerdict::Refused);
  // Without a reply object the frame's remaining bytes are not read, so the connection falls out
  // of step.
  EXPECT_EQ(conn->exchange.phase, ExchangePhase::OutOfStep);
}

// A compressed reply's stream takes two allocations once its frame is
// accepted: its state with the room it reads into, then zlib's own. Either
// failing refuses the reply and reads its rest off the line, so the next
// request finds the connection in step.
TEST_F(ReceiveTest, NoMemoryForTheInflateStream) {
  const std::vector<uint8_t> packed = xtest::deflate_bytes(bytes(std::string(300, 'z')));
  // Allocations 2 and 3 are the inflate stream's two allocations, taken once the frame is
  // accepted.
  for (const unsigned failing : {2u, 3u}) {
    SCOPED_TRACE(testing::Message() << "allocation " << failing << " of the reply fails");
    // Reopens the exchange, because each case sends its own request.
    conn->exchange.phase = ExchangePhase::Idle;
    ASSERT_EQ(xch_send(conn, {.payload = payload_bytes("x", 1), .kind = 261, .subject = "S",
                              .item_name = "I"}), 0);
    fake::ReplyShape shape;
    shape.flags = 0x40;
    shape.data_size = 300;
    fake.feed(fake::build_reply(shape, packed));
    plat_failalloc_after(library.client().seams, failing);
    Received wait = xch_receive(library.client().connections, conn, 0);
    Reply* r = wait.reply;
    plat_failalloc_after(library.client().seams, 0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(wait.failure.error_class, QV_ERR_COMM);
    EXPECT_EQ(wait.failure.error_code, kErrPayload);
    EXPECT_EQ(conn->exchange.verdict, ReplyVerdict::Refused);
    EXPECT_EQ(conn->exchange.phase, ExchangePhase::Idle);
    EXPECT_EQ(conn->exchange.reader.inflate, nullptr);
    // The whole compressed frame was drained even though the stream never started.
    EXPECT_FALSE(xch_inputwaiting(conn)) << "the rest of the reply was read off the line";
  }
}

TEST_F(ReceiveTest, WriteStepsFinishBeforeTheReplyIsRead) {
  conn->exchange.phase = ExchangePhase::Idle;
  // Caps each write at 1000 bytes, so the 20000-byte request cannot go out in one send.
  fake.max_write = 1000;
  std::vector<uint8_t> payload(20000, 'q');  // more than goes out with the fixed part
  ASSERT_EQ(xch_send(conn, {.payload = payload_bytes(payload.data(), 20000), .kind = 261, .subject = "S",
                            .item_name = "I"}), 0);
  // The send returns with bytes still unwritten.
  ASSERT_GT(conn->exchange.writer.send_remaining, 0u);
  // This reply only arrives after the request has fully gone out, so the receive must finish the
  // writes first.
  fake.after_request.push_back(fake::build_reply({}, bytes("ok")));
  Received wait = xch_receive(library.client().connections, conn, 0);
  Reply* r = wait.reply;
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(conn->exchange.writer.send_remaining, 0u);
  EXPECT_EQ(read_all(r), bytes("ok"));
}

// Uses the base fixture, so no exchange was ever started, and the connection is null.
TEST_F(ExchangeTest, WaitWithNoActiveConnection) {
  Received wait = xch_receive(library.client().connections, nullptr, 0);
  Reply* r = wait.reply;
  ASSERT_EQ(r, nullptr) << "a failure without a reply of its own";
  EXPECT_EQ(wait.failure.error_class, QV_ERR_RESOURCE);
  EXPECT_EQ(wait.failure.error_code, kErrNoExchange);
  // Unlike the time-out, this failure is also recorded in the client's diagnostics.
  EXPECT_EQ(library.client().diag.errors.error_class, QV_ERR_RESOURCE);
  // No E1006 event is logged when there is no connection to wait on.
  EXPECT_TRUE(events_starting("E1006").empty());
}

}  // namespace
