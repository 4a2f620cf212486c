// Sending requests over a fake transport: the frame on the wire, the payload
// staging (compression, cipher, files), the write steps and the announcement.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "diag/error_codes.h"
#include "diag/error_state.h"
#include "exchange/receive_loop.h"
#include "platform/files.h"
#include "exchange/connection.h"
#include "support/exchange_fixture.h"
#include "support/heap_use.h"
#include "support/json_lite.h"

namespace {

using xtest::ExchangeTest;
using xtest::bytes;

uint32_t get32(const std::vector<uint8_t>& f, std::size_t at) {
  return static_cast<uint32_t>(f[at]) << 24 | static_cast<uint32_t>(f[at + 1]) << 16 |
         static_cast<uint32_t>(f[at + 2]) << 8 | f[at + 3];
}
uint16_t flags_of(const std::vector<uint8_t>& f) { return static_cast<uint16_t>(f[50] << 8 | f[51]); }
std::size_t fixed_size(const std::vector<uint8_t>& f) { return 67u + 10u * f[49] + f[64] + f[65]; }

// Bytes that do not compress, so a compressed payload is as large as they are.
std::string incompressible(std::size_t n) {
  std::string out(n, '\0');
  uint32_t x = 1;
  for (char& ch : out) ch = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
  return out;
}

const json_lite::Value& request_vectors() {
  static const json_lite::Value v = json_lite::load_file(QV_VECTORS_DIR "/request_frames.json");
  return v;
}

class SendTest : public ExchangeTest {};

TEST_F(SendTest, InMemoryRequestMatchesKnownFrame) {
  const auto& v = request_vectors()["cases"].items[0];
  xtest::fake_now = static_cast<uint32_t>(v["sent_time"].u64());
  const auto payload = json_lite::from_hex(v["payload_hex"].str());
  ASSERT_EQ(xch_send(conn, {.payload = payload_bytes(payload.data(), static_cast<uint32_t>(payload.size())),
                            .source_id = v["source_id"].str().c_str(),
                            .password = v["password"].str().c_str(),
                            .kind = static_cast<uint16_t>(v["request_kind"].u64()),
                            .option = static_cast<uint8_t>(v["request_option"].u64()),
                            .subject = v["subject"].str().c_str(),
                            .item_name = v["item_name"].str().c_str()}),
            0);
  std::vector<uint8_t> expected = json_lite::from_hex(v["header_hex"].str());
  expected.insert(expected.end(), payload.begin(), payload.end());
  EXPECT_EQ(fake.written, expected);
  EXPECT_EQ(conn->exchange.writer.send_remaining, 0u);
  EXPECT_NE(conn->exchange.phase, ExchangePhase::Idle);
  EXPECT_EQ(events_starting("E1010").size(), 1u);
}

TEST_F(SendTest, CompressedEncipheredFileMatchesKnownFrame) {
  const auto& v = request_vectors()["cases"].items[1];
  const auto plain = json_lite::from_hex(v["plain_payload_hex"].str());
  xtest::write_file(v["file_name"].str(), std::string(plain.begin(), plain.end()));
  xtest::fake_now = static_cast<uint32_t>(v["sent_time"].u64());
  ConnectionConfig config = test_config();
  std::strcpy(config.package_code, v["package_code"].str().c_str());
  config.dial_mode = static_cast<uint8_t>(v["dial_mode"].u64());
  ASSERT_NO_FATAL_FAILURE(open_connection(config));
  conn->choices.compress = 1;
  conn->choices.encrypt = 1;
  conn->exchange.frame_count = static_cast<uint8_t>(v["frame_number"].u64() - 1);
  conn->exchange.verdict = ReplyVerdict::Accepted;  // flag 0x0100

  ASSERT_EQ(xch_send(conn, {.payload = PayloadFile{v["file_name"].str().c_str()},
                            .source_id = v["source_id"].str().c_str(),
                            .password = v["password"].str().c_str(),
                            .kind = static_cast<uint16_t>(v["request_kind"].u64()),
                            .item_name = v["item_name"].str().c_str()}),
            0);
  ASSERT_FALSE(xch_flush(conn).failed());
  std::vector<uint8_t> expected = json_lite::from_hex(v["header_hex"].str());
  const auto wire = json_lite::from_hex(v["wire_payload_hex"].str());
  expected.insert(expected.end(), wire.begin(), wire.end());
  EXPECT_EQ(fake.written, expected);
  EXPECT_EQ(conn->exchange.transfer_key, v["transfer_key"].u64());
  EXPECT_EQ(conn->exchange.writer.send_file, nullptr);
  EXPECT_EQ(events_starting("E1020 report.txt").size(), 1u);
}

TEST_F(SendTest, PayloadStagingForEveryCompressAndCipherSetting) {
  struct Case {
    uint8_t compress, encrypt;
  } cases[] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
  const std::string text = "a message a message a message a message a message";
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "compress " << int(c.compress) << " encrypt " << int(c.encrypt));
    conn->exchange.phase = ExchangePhase::Idle;
    conn->choices.compress = c.compress;
    conn->choices.encrypt = c.encrypt;
    fake.clear_written();
    std::vector<uint8_t> buffer = bytes(text);
    ASSERT_EQ(xch_send(conn, {.payload = payload_bytes(buffer.data(), static_cast<uint32_t>(buffer.size())),
                              .kind = 261, .subject = "S", .item_name = "ITEM0001"}),
              0);
    EXPECT_EQ(buffer, bytes(text)) << "the caller's buffer is left as it was";
    const auto& f = fake.written;
    const std::size_t h = fixed_size(f);
    ASSERT_GE(f.size(), h);
    EXPECT_EQ(get32(f, 0), f.size());
    EXPECT_EQ(get32(f, 13), text.size()) << "data_size is the size before compression";
    EXPECT_EQ((flags_of(f) & 0x2000) != 0, c.compress != 0);
    EXPECT_EQ((flags_of(f) & 0x4000) != 0, c.encrypt != 0);
    std::vector<uint8_t> wire(f.begin() + static_cast<long>(h), f.end());
    if (c.encrypt) wire = fake::decipher(wire, static_cast<uint16_t>(get32(f, 29)));
    if (c.compress) wire = xtest::inflate_bytes(wire, text.size());
    EXPECT_EQ(wire, bytes(text));
    EXPECT_EQ(conn->exchange.writer.send_copy, nullptr);
  }
}

TEST_F(SendTest, LargePayloadOverSmallWritesIsFinishedByFlush) {
  fake.max_write = 4096;
  std::vector<uint8_t> payload(10000);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7);
  ASSERT_EQ(xch_send(conn, {.payload = payload_bytes(payload.data(), 10000), .kind = 261, .subject = "S",
                            .item_name = "ITEM0001"}), 0);
  // The fixed part went out whole, then one write step of 4096 bytes.
  EXPECT_EQ(conn->exchange.writer.send_remaining, 5904u);
  EXPECT_EQ(conn->exchange.writer.send_total, 10000u);
  ASSERT_FALSE(xch_flush(conn).failed());
  EXPECT_EQ(conn->exchange.writer.send_remaining, 0u);
  const std::size_t h = fixed_size(fake.written);
  ASSERT_EQ(fake.written.size(), h + 10000);
  EXPECT_TRUE(std::equal(payload.begin(), payload.end(), fake.written.begin() + static_cast<long>(h)));
  const auto progress = events_starting("E1008");
  ASSERT_EQ(progress.size(), 3u);
  EXPECT_EQ(progress[0], "E1008 40.96 4096 10000");
  EXPECT_EQ(progress[2], "E1008 100.00 10000 10000");
}

TEST_F(SendTest, FileProgressIsCountedBeforeEachStep) {
  fake.max_write = 4096;
  xtest::write_file("doc.bin", std::string(5000, 'x'));
  ASSERT_EQ(xch_send(conn, {.payload = PayloadFile{"doc.bin"}, .kind = 261, .item_name = "ITEM0001"}), 0);
  ASSERT_FALSE(xch_flush(conn).failed());
  const auto progress = events_starting("E1008");
  ASSERT_EQ(progress.size(), 2u);
  EXPECT_EQ(progress[0], "E1008 0.00 0 5000");
  EXPECT_EQ(progress[1], "E1008 81.92 4096 5000");
  EXPECT_EQ(conn->exchange.writer.send_file, nullptr);
  EXPECT_EQ(fake.written.size(), fixed_size(fake.written) + 5000);
}

// A file is read and written in pieces larger than a step, but the host
// still hears of it once per 4096 bytes, with the bytes before each step,
// whatever the transport takes at a time.
TEST_F(SendTest, FileProgressKeepsItsStepsWhateverTheWritesTake) {
  const uint32_t size = 2 * kSendBufferSize + 5000;
  xtest::write_file("doc.bin", std::string(size, 'x'));
  std::vector<std::string> expected;
  for (uint32_t at = 0; at < size; at += kSendStep) {
    char line[64];
    std::snprintf(line, sizeof line, "E1008 %.2f %u %u", 100.0 * at / size, at, size);
    expected.emplace_back(line);
  }
  for (const uint32_t max_write : {UINT32_MAX, 4096u, 1000u, 6000u}) {
    SCOPED_TRACE(testing::Message() << "writes of at most " << max_write);
    conn->exchange.phase = ExchangePhase::Idle;
    fake.written.clear();
    fake.max_write = max_write;
    xtest::events.clear();
    ASSERT_EQ(xch_send(conn, {.payload = PayloadFile{"doc.bin"}, .kind = 261, .item_name = "ITEM0001"}), 0);
    ASSERT_FALSE(xch_flush(conn).failed());
    EXPECT_EQ(events_starting("E1008"), expected);
    EXPECT_EQ(fake.written.size(), fixed_size(fake.written) + size);
    EXPECT_TRUE(std::all_of(fake.written.end() - size, fake.written.end(), [](uint8_t b) { return b == 'x'; }));
  }
}

// A small payload in memory goes out in the same write as the fixed part,
// plain, compressed or enciphered, and is reported as one step.
TEST_F(SendTest, SmallPayloadGoesOutWithTheFixedPart) {
  const std::string text(4096, 't');
  struct Case {
    uint8_t compress, encrypt;
  } cases[] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "compress " << int{c.compress} << " encrypt " << int{c.encrypt});
    conn->exchange.phase = ExchangePhase::Idle;
    conn->choices.compress = c.compress;
    conn->choices.encrypt = c.encrypt;
    fake.written.clear();
    xtest::events.clear();
    const int writes = fake.write_calls;
    ASSERT_EQ(xch_send(conn, {.payload = payload_bytes(text.data(), 4096), .kind = 261, .subject = "S",
                              .item_name = "I"}), 0);
    EXPECT_EQ(fake.write_calls - writes, 1);
    EXPECT_EQ(conn->exchange.phase, ExchangePhase::AwaitingReply);
    const auto& f = fake.written;
    ASSERT_EQ(get32(f, 0), f.size());
    std::vector<uint8_t> wire(f.begin() + static_cast<long>(fixed_size(f)), f.end());
    if (c.encrypt) wire = fake::decipher(wire, static_cast<uint16_t>(get32(f, 29)));
    if (c.compress) wire = xtest::inflate_bytes(wire, text.size());
    EXPECT_EQ(wire, bytes(text));
    const auto progress = events_starting("E1008");
    ASSERT_EQ(progress.size(), 1u);
    EXPECT_EQ(progress[0], "E1008 100.00 " + std::to_string(f.size() - fixed_size(f)) + " " +
                               std::to_string(f.size() - fixed_size(f)));
  }
}

TEST_F(SendTest, SecondRequestWhileBusyIsRefused) {
  ASSERT_EQ(xch_send(conn, {.payload = payload_bytes("0123456789", 10), .kind = 261, .subject = "S",
                            .item_name = "I"}), 0);
  const std::size_t written = fake.written.size();
  EXPECT_EQ(xch_send(conn, {.payload = payload_bytes("0123456789", 10), .kind = 261, .subject = "S",
                            .item_name = "I"}), QV_ERR_SEQUENCE);
  EXPECT_EQ(library.client().diag.errors.error_code, kErrBusy);
  EXPECT_EQ(fake.written.size(), written);
  EXPECT_EQ(xch_send(nullptr, {.payload = payload_bytes("x", 1), .kind = 261, .subject = "S",
                               .item_name = "I"}), QV_ERR_NOCONN);
  EXPECT_EQ(library.client().diag.errors.error_code, kErrBusy) << "without a connection there is nothing to record in";
}

TEST_F(SendTest, EmptyOrMissingPayloadIsRefusedUnlessAnnounced) {
  xtest::write_file("empty.txt", "");
  // The text names the file and why: the system's reason when it did not open.
  int os_error = 0;
  FileHolder absent(plat_fopen("no-such-file.txt", "rb", &os_error));
  char reason[256];
  plat_errortext(os_error, reason, sizeof reason);
  const std::string missing = std::string("no-such-file.txt (") + reason + ")";
  struct Case {
    const char* what;
    RequestPayload payload;
    uint8_t compress;
    std::string detail;
  } cases[] = {{"empty file", PayloadFile{"empty.txt"}, 0, "empty.txt (the file is empty)"},
               {"empty file, compressed", PayloadFile{"empty.txt"}, 1, "empty.txt (the file is empty)"},
               {"missing file", PayloadFile{"no-such-file.txt"}, 0, missing},
               {"empty path", PayloadFile{""}, 0, "no path given"},
               {"empty buffer", PayloadBuffer{}, 0, ""},
               {"missing buffer with a length", PayloadBuffer{nullptr, 10}, 0, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    conn->choices.compress = c.compress;
    EXPECT_EQ(xch_send(conn, {.payload = c.payload, .kind = 261, .subject = "S", .item_name = "I"}), QV_ERR_FILE);
    EXPECT_EQ(library.client().diag.errors.error_code, kErrSendFile);
    EXPECT_EQ(std::string(library.client().diag.errors.detail.text), c.detail);
    EXPECT_TRUE(fake.written.empty());
    EXPECT_EQ(conn->exchange.phase, ExchangePhase::Idle);
    EXPECT_EQ(conn->exchange.writer.send_file, nullptr);
  }
}

TEST_F(SendTest, FileThatShrinksWhileSentEndsTheSend) {
  fake.max_write = 1000;
  const uint32_t size = 3 * kSendBufferSize;
  xtest::write_file("shrink.bin", std::string(size, 's'));
  ASSERT_EQ(xch_send(conn, {.payload = PayloadFile{"shrink.bin"}, .kind = 261, .item_name = "I"}), 0);
  EXPECT_EQ(conn->exchange.writer.send_remaining, size - 1000);
  // What is already buffered still goes out; the next read finds the file cut short.
  std::filesystem::resize_file("shrink.bin", 2000);
  EXPECT_EQ(xch_flush(conn).error_class, QV_ERR_FILE);
  EXPECT_EQ(library.client().diag.errors.error_code, kErrSendFile);
  EXPECT_EQ(conn->exchange.writer.send_file, nullptr);
  EXPECT_EQ(conn->exchange.writer.send_remaining, 0u);
}

// A file that cannot be read to its end (a failing disk), whether its very
// next read fails or one after some bytes: the send ends with the file's
// error and gives the file back, and the frame is never completed.
TEST_F(SendTest, FileThatCannotBeReadEndsTheSend) {
  struct Case {
    const char* what;
    unsigned calls;  // 0: the reads fail once `bytes` are read
    uint64_t bytes;
  } cases[] = {
      {"the next read fails", 1, 0},
      {"a read fails part way", 0, kSendBufferSize + 100},
  };
  const uint32_t size = 3 * kSendBufferSize;
  xtest::write_file("doc.bin", std::string(size, 's'));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    conn->exchange.phase = ExchangePhase::Idle;
    fake.clear_written();
    fake.max_write = 1000;
    ASSERT_EQ(xch_send(conn, {.payload = PayloadFile{"doc.bin"}, .kind = 261, .item_name = "I"}), 0);
    const std::size_t fixed = fixed_size(fake.written);
    PlatformSeams& seams = library.client().seams;
    if (c.calls != 0)
      plat_failfile_after(seams, FileStep::Read, c.calls, EIO);
    else
      plat_failfile_afterbytes(seams, FileStep::Read, c.bytes, EIO);
    EXPECT_EQ(xch_flush(conn), (ErrorPair{QV_ERR_FILE, kErrSendFile}));
    plat_failfile_after(seams, FileStep::None, 0, 0);
    EXPECT_EQ(library.client().diag.errors.error_code, kErrSendFile);
    EXPECT_EQ(conn->exchange.writer.send_file, nullptr);
    EXPECT_EQ(conn->exchange.writer.send_remaining, 0u);
    EXPECT_LT(fake.written.size(), fixed + size) << "the frame is not completed";
  }
}

// The compressed copy of a file to be sent cannot be written (its disk is
// full): the send is refused before anything goes out.
TEST_F(SendTest, CompressedCopyOnAFullDiskRefusesTheSend) {
  xtest::write_file("doc.txt", std::string(3000, 'd'));
  conn->choices.compress = 1;
  plat_failfile_afterbytes(library.client().seams, FileStep::Write, 0, ENOSPC);
  EXPECT_EQ(xch_send(conn, {.payload = PayloadFile{"doc.txt"}, .kind = 261, .item_name = "I"}), QV_ERR_RESOURCE);
  plat_failfile_after(library.client().seams, FileStep::None, 0, 0);
  EXPECT_EQ(library.client().diag.errors.error_code, kErrCompress);
  EXPECT_EQ(conn->exchange.writer.send_file, nullptr);
  EXPECT_TRUE(fake.written.empty());
}

TEST_F(SendTest, EveryAllocationFailureEndsCleanly) {
  // Fails each allocation of a compressed, enciphered send in turn; the send
  // fails or succeeds, and whatever it took is given back (the sanitizer
  // checks the leaks).
  xtest::write_file("doc.txt", std::string(3000, 'd'));
  conn->choices.compress = 1;
  conn->choices.encrypt = 1;
  for (const char* path : {static_cast<const char*>(nullptr), "doc.txt"}) {
    for (unsigned n = 1; n < 12; ++n) {
      SCOPED_TRACE(testing::Message() << (path ? path : "buffer") << " allocation " << n);
      conn->exchange.phase = ExchangePhase::Idle;
      conn->exchange.writer.send_remaining = 0;
      plat_failalloc_after(library.client().seams, n);
      const int16_t r = path ? xch_send(conn, {.payload = PayloadFile{path}, .kind = 261, .subject = "S",
                                               .item_name = "I"})
                             : xch_send(conn, {.payload = payload_bytes("payload payload", 15), .kind = 261,
                                               .subject = "S", .item_name = "I"});
      plat_failalloc_after(library.client().seams, 0);
      EXPECT_TRUE(r == 0 || r == QV_ERR_RESOURCE) << r;
      if (r == 0) {
        EXPECT_FALSE(xch_flush(conn).failed());
      } else {
        EXPECT_EQ(conn->exchange.writer.send_copy, nullptr);
        EXPECT_EQ(conn->exchange.writer.send_file, nullptr);
      }
    }
  }
}

TEST_F(SendTest, FailedWriteOfTheFixedPartReleasesThePayload) {
  xtest::write_file("doc.txt", std::string(3000, 'd'));
  conn->choices.compress = 1;
  fake.fail_write_at = 1;
  EXPECT_EQ(xch_send(conn, {.payload = PayloadFile{"doc.txt"}, .kind = 261, .item_name = "I"}), QV_ERR_COMM);
  EXPECT_EQ(conn->exchange.writer.send_file, nullptr);
  fake.fail_write_at = 1;
  conn->exchange.phase = ExchangePhase::Idle;
  EXPECT_EQ(xch_send(conn, {.payload = payload_bytes("buffered text", 13), .kind = 261,
                            .item_name = "I"}), QV_ERR_COMM);
  EXPECT_EQ(conn->exchange.writer.send_copy, nullptr);
}

TEST_F(SendTest, FailedWriteStepIsTriedAgainByFlush) {
  // Compressed (and enciphered in place), the payload goes out from the
  // library's own copy.
  conn->choices.compress = 1;
  conn->choices.encrypt = 1;
  fake.max_write = 1000;
  const std::string noise = incompressible(20000);  // more than goes out with the fixed part
  ASSERT_EQ(xch_send(conn, {.payload = payload_bytes(noise.data(), 20000), .kind = 261, .subject = "S",
                            .item_name = "I"}), 0);
  // The fixed part took a write; the payload is partly out.
  const uint32_t left = conn->exchange.writer.send_remaining;
  const uint32_t total = conn->exchange.writer.send_total;
  ASSERT_GT(left, 0u);
  fake.write_result = ErrorPair{QV_ERR_COMM, kErrReceive};
  EXPECT_EQ(xch_flush(conn), (ErrorPair{QV_ERR_COMM, kErrReceive}));
  EXPECT_EQ(conn->exchange.writer.send_remaining, left);
  fake.write_result = {};
  EXPECT_FALSE(xch_flush(conn).failed());
  EXPECT_EQ(fake.written.size(), fixed_size(fake.written) + total);
}

// An uncompressed payload is enciphered piece by piece as it is written,
// never copied whole: the library holds no more than a piece of it, the
// host's buffer stays as it was, and the bytes on the wire are those of the
// whole payload enciphered in one run.
TEST_F(SendTest, EncipheredPayloadIsEncipheredPieceByPiece) {
  conn->choices.encrypt = 1;
  fake.max_write = 1000;
  std::vector<uint8_t> host(4u << 20);
  for (std::size_t i = 0; i < host.size(); ++i) host[i] = static_cast<uint8_t>(i * 7 + (i >> 12));
  const std::vector<uint8_t> original = host;
  fake.written.reserve(host.size() + 4096);
  const std::size_t before = heap_use::in_use();
  ASSERT_EQ(xch_send(conn, {.payload = payload_bytes(host.data(), static_cast<uint32_t>(host.size())),
                            .kind = 261, .subject = "S", .item_name = "I"}),
            0);
  EXPECT_LT(heap_use::in_use() - before, std::size_t{1} << 20) << "the library's share of a 4 MiB send";
  ASSERT_FALSE(xch_flush(conn).failed());
  EXPECT_EQ(host, original);

  const std::size_t fixed = fixed_size(fake.written);
  ASSERT_EQ(fake.written.size(), fixed + host.size());
  std::vector<uint8_t> expected(host.size());
  CipherKey key = 0;
  crypt_setkey(&key, 0, conn->exchange.transfer_key);
  crypt_encipher(&key, 0, host.data(), static_cast<uint32_t>(host.size()), expected.data());
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), fake.written.begin() + static_cast<long>(fixed)));
  EXPECT_EQ(conn->exchange.writer.send_piece, nullptr) << "the piece is given back with the last byte";
}

// A write the driver refuses without raising it (kWriteUnraised, no failure
// of the library) reaches the caller as class -2 with a code and text, whether it
// fails the request itself or a write step of the wait for the reply.
TEST_F(SendTest, UnraisedWriteFailureBecomesClassTwo) {
  fake.write_result = kWriteUnraised;
  EXPECT_EQ(xch_send(conn, {.payload = payload_bytes("0123456789", 10), .kind = 261, .subject = "S",
                            .item_name = "I"}), QV_ERR_COMM);
  EXPECT_EQ(library.client().diag.errors.error_class, QV_ERR_COMM);
  EXPECT_EQ(library.client().diag.errors.error_code, kErrReceive);
  EXPECT_FALSE(events_starting("E1006").empty());

  xtest::close_connection(conn);
  ASSERT_NO_FATAL_FAILURE(open_connection(test_config()));
  conn->choices.compress = 1;  // the payload is the library's copy: the wait writes the rest
  fake.write_result = {};
  fake.max_write = 1000;
  const std::string big = incompressible(20000);
  ASSERT_EQ(xch_send(conn, {.payload = payload_bytes(big.data(), 20000), .kind = 261, .subject = "S",
                            .item_name = "I"}), 0);
  ASSERT_EQ(conn->exchange.phase, ExchangePhase::Sending);
  fake.write_result = kWriteUnraised;
  const Received wait = xch_receive(library.client().connections, conn, 0);
  ASSERT_TRUE(wait.failed());
  EXPECT_EQ(wait.reply, nullptr);
  EXPECT_EQ(wait.failure.error_class, QV_ERR_COMM);
  EXPECT_EQ(wait.failure.error_code, kErrReceive);
}

// A transport that takes nothing (a full link window) holds a frame's write
// only until the connection's deadline.
TEST_F(SendTest, TransportThatTakesNothingFailsAtTheDeadline) {
  fake.max_write = 0;
  plat_setclock(library.client().seams, [] { return xtest::fake_ms += 30'000; });
  EXPECT_EQ(xch_send(conn, {.payload = payload_bytes("0123456789", 10), .kind = 261, .subject = "S",
                            .item_name = "I"}), QV_ERR_COMM);
  plat_setclock(library.client().seams, xtest::steady_now);
  EXPECT_EQ(library.client().diag.errors.error_code, kErrTransport);
  EXPECT_LT(fake.write_calls, 100);
}

// A link whose window fills right after the fixed part takes nothing of the
// first write step, and its poll step handles a frame (it returns 1 for
// that): the send is still a success, 0, whatever the step reported, and so
// is the flush that writes the rest.
TEST_F(SendTest, APollStepThatHandledAFrameIsNoResultOfTheSend) {
  const std::vector<char> payload(20000, 'p');  // more than goes out with the fixed part
  struct Case {
    const char* what;
    bool file;
  };
  for (const Case& c : {Case{"bytes in memory", false}, Case{"a file", true}}) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(open_connection(test_config()));
    fake.clear_written();
    fake.write_sizes = {UINT32_MAX, 0};  // the fixed part, then a full window
    fake.on_poll = [] { return kFrameHandled; };
    fake.poll_calls = 0;
    int16_t sent = 0;
    if (c.file) {
      xtest::write_file("payload.bin", std::string(payload.begin(), payload.end()));
      sent = xch_send(conn, {.payload = PayloadFile{"payload.bin"}, .kind = 261, .subject = "S", .item_name = "I"});
    } else {
      sent = xch_send(conn, {.payload = payload_bytes(payload.data(), static_cast<uint32_t>(payload.size())),
                             .kind = 261, .subject = "S", .item_name = "I"});
    }
    EXPECT_EQ(sent, 0);
    EXPECT_GT(fake.poll_calls, 0) << "the full window was met by the transport's own work";
    EXPECT_EQ(conn->exchange.phase, ExchangePhase::Sending);
    EXPECT_FALSE(xch_flush(conn).failed());
    EXPECT_EQ(conn->exchange.phase, ExchangePhase::AwaitingReply);
    fake.on_poll = nullptr;
  }
}

// A plain payload is written from the caller's own buffer. Once a failed
// flush is handed back the buffer is the caller's again: no later step, of a
// flush or of the wait for the reply, may read it.
TEST_F(SendTest, FailedFlushOfTheCallersBufferEndsTheConnection) {
  fake.max_write = 1000;
  std::vector<char> host(20000, 'h');  // more than goes out with the fixed part
  ASSERT_EQ(xch_send(conn, {.payload = payload_bytes(host.data(), 20000), .kind = 261, .subject = "S",
                            .item_name = "I"}), 0);
  fake.fail_write_at = 1;
  EXPECT_EQ(xch_flush(conn).error_class, QV_ERR_COMM);
  host.assign(host.size(), 'X');
  host.clear();
  host.shrink_to_fit();  // freed: a read from it would be caught by the address sanitizer
  const std::size_t written = fake.written.size();
  EXPECT_EQ(xch_flush(conn).error_class, QV_ERR_COMM);
  EXPECT_EQ(library.client().diag.errors.error_code, kErrTransport);
  const Received wait = xch_receive(library.client().connections, conn, 1);
  ASSERT_TRUE(wait.failed());
  EXPECT_EQ(wait.reply, nullptr);
  EXPECT_EQ(wait.failure.error_code, kErrNoExchange) << "the failed connection is not visited";
  EXPECT_EQ(fake.written.size(), written);
}

TEST_F(SendTest, IdentityFallsBackToTheLibraryDefaults) {
  ConnectionConfig config = test_config();
  std::strcpy(config.defaults.default_source_id, "DEFAULT1");
  std::strcpy(config.defaults.default_password, "dpw");
  config.choices.source_id[0] = '\0';
  config.choices.password[0] = '\0';
  ASSERT_NO_FATAL_FAILURE(open_connection(config));
  ASSERT_EQ(xch_send(conn, {.payload = payload_bytes("x", 1), .kind = 261, .subject = "S",
                            .item_name = "I"}), 0);
  EXPECT_STREQ(conn->choices.source_id, "DEFAULT1");
  EXPECT_EQ(std::string(fake.written.begin() + 21, fake.written.begin() + 29), "DEFAULT1");
  // A given identity replaces the connection's, cut to 8 characters.
  conn->exchange.phase = ExchangePhase::Idle;
  ASSERT_EQ(xch_send(conn, {.payload = payload_bytes("x", 1), .source_id = "LONGSOURCEID",
                            .password = "longpassword", .kind = 261, .subject = "S", .item_name = "I"}), 0);
  EXPECT_STREQ(conn->choices.source_id, "LONGSOUR");
  EXPECT_STREQ(conn->choices.password, "longpass");
}

TEST_F(SendTest, LargeIncompressiblePayloadStillCompresses) {
  conn->choices.compress = 1;
  std::vector<uint8_t> noise(100000);
  uint32_t x = 12345;
  for (uint8_t& b : noise) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 24);
  }
  ASSERT_EQ(xch_send(conn, {.payload = payload_bytes(noise.data(), static_cast<uint32_t>(noise.size())),
                            .kind = 261, .subject = "S", .item_name = "I"}),
            0);
  ASSERT_FALSE(xch_flush(conn).failed());
  const std::size_t h = fixed_size(fake.written);
  std::vector<uint8_t> wire(fake.written.begin() + static_cast<long>(h), fake.written.end());
  EXPECT_EQ(xtest::inflate_bytes(wire, noise.size()), noise);
}

// The announcement of a large document: its own frame without payload, a
// reply awaited, then the request proper.
class AnnounceTest : public ExchangeTest {
 protected:
  std::vector<uint8_t> doc = std::vector<uint8_t>(200, 'a');
  int16_t send(uint16_t kind, uint8_t options = 0) {
    return xch_send(conn, {.payload = payload_bytes(doc.data(), static_cast<uint32_t>(doc.size())),
                           .options = options, .kind = kind, .subject = "S", .item_name = "I"});
  }
  // A connection whose requests are announced from this size on (-1: never).
  void use_threshold(int32_t threshold) {
    ConnectionConfig config = test_config();
    config.defaults.validate_size = threshold;
    ASSERT_NO_FATAL_FAILURE(open_connection(config));
  }
};

TEST_F(AnnounceTest, KindAbove256ReachingTheThresholdIsAnnounced) {
  ASSERT_NO_FATAL_FAILURE(use_threshold(200));
  fake.after_request.push_back(fake::build_reply({}));
  ASSERT_EQ(send(257), 0);
  const auto frames = fake.frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_TRUE(flags_of(frames[0]) & 0x1000);
  EXPECT_EQ(get32(frames[0], 0), fixed_size(frames[0])) << "no payload follows an announcement";
  EXPECT_EQ(get32(frames[0], 13), 200u);
  EXPECT_EQ(frames[0][52], 1);
  EXPECT_FALSE(flags_of(frames[1]) & 0x1000);
  EXPECT_EQ(frames[1][52], 2);
  EXPECT_EQ(frames[1].size(), fixed_size(frames[1]) + 200);
  EXPECT_EQ(conn->exchange.reply, nullptr) << "the announcement's reply is released by the request";
}

TEST_F(AnnounceTest, WhatIsAnnounced) {
  struct Case {
    uint16_t kind;
    int32_t threshold;
    uint8_t options;
    std::size_t frames;
  } cases[] = {
      {256, 100, 0, 1},   // kind 256 never
      {257, 201, 0, 1},   // below the threshold
      {257, -1, 0, 1},    // no threshold
      {257, -1, 2, 2},    // forced by option bit 1
      {257, 100, 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "kind " << c.kind << " threshold " << c.threshold);
    fake.clear_written();
    fake.incoming.clear();
    fake.after_request.clear();
    ASSERT_NO_FATAL_FAILURE(use_threshold(c.threshold));
    if (c.frames == 2) fake.after_request.push_back(fake::build_reply({}));
    ASSERT_EQ(send(c.kind, c.options), 0);
    EXPECT_EQ(fake.frames().size(), c.frames);
  }
}

TEST_F(AnnounceTest, ErrorReplyEndsTheSend) {
  ASSERT_NO_FATAL_FAILURE(use_threshold(100));
  fake::ReplyShape shape;
  shape.status = 5;
  fake.after_request.push_back(fake::build_reply(shape, bytes("too large")));
  err_set(library.client().diag, QV_ERR_FILE, kErrSendFile);  // an earlier call's failure
  EXPECT_EQ(send(300), QV_ERR_ARGUMENT);
  EXPECT_STREQ(library.client().diag.errors.remote_text, "too large");
  // The refusal is the error the host reads now, not the earlier one.
  EXPECT_EQ(library.client().diag.errors.error_class, QV_ERR_ARGUMENT);
  EXPECT_EQ(library.client().diag.errors.error_code, 0);
  EXPECT_STREQ(err_text(library.client().diag, nullptr), "REMOTE ERROR : too large");
  EXPECT_EQ(fake.frames().size(), 1u);
}

TEST_F(AnnounceTest, NoAnswerWithinSixtySeconds) {
  ASSERT_NO_FATAL_FAILURE(use_threshold(100));
  advance_on_idle();
  const uint64_t start = xtest::fake_ms;
  EXPECT_EQ(send(300), QV_ERR_SEQUENCE);
  EXPECT_EQ(library.client().diag.errors.error_code, kErrAnnounceTimeout);
  EXPECT_GE(xtest::fake_ms - start, 60'000u);
  EXPECT_LT(xtest::fake_ms - start, 62'000u);
  EXPECT_EQ(fake.frames().size(), 1u);
}

TEST_F(AnnounceTest, EmptyFileWithOptionBitOneIsAnnounced) {
  xtest::write_file("empty.txt", "");
  fake.after_request.push_back(fake::build_reply({}));
  ASSERT_EQ(xch_send(conn, {.payload = PayloadFile{"empty.txt"}, .options = 2, .kind = 300,
                            .item_name = "I"}), 0);
  const auto frames = fake.frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(get32(frames[1], 0), fixed_size(frames[1]));
  EXPECT_EQ(conn->exchange.writer.send_file, nullptr);
}

TEST_F(ExchangeTest, DrainTakesOnlyWhatHasArrived) {
  fake.feed(bytes("stale bytes"));
  EXPECT_FALSE(xch_drain(*conn).failed());
  EXPECT_TRUE(fake.incoming.empty());
  EXPECT_EQ(fake.read_calls, 0) << "no waiting read";
}

}  // namespace
