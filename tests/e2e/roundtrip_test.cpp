// Messages and files of every size that matters travel to the switch's
// mailbox and back byte for byte, with compression and enciphering on and off.
#include <gtest/gtest.h>

#include <cstring>
#include <tuple>

#include "api/client.h"
#include "diag/error_codes.h"
#include "e2e_support.h"
#include "exchange/receive_loop.h"
#include "exchange/reply.h"

namespace e2e {
namespace {

// size, compress, encrypt
using Case = std::tuple<std::size_t, int, int>;

// Each parameter is a (size, compress, encrypt) tuple, and each test calls start() itself before
// touching the library, so every case begins with a fresh switch and an empty mailbox.
class RoundTrip : public SwitchFixture, public ::testing::WithParamInterface<Case> {};

std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  // Builds readable case names from the tuple: (4097, 1, 1) becomes "4097_z_enc", and (1, 0, 0)
  // becomes "1_plain".
  return std::to_string(std::get<0>(info.param)) + (std::get<1>(info.param) ? "_z" : "_plain") +
         (std::get<2>(info.param) ? "_enc" : "");
}

TEST_P(RoundTrip, MessageArrivesAndComesBackThroughGet) {
  const auto [size, compress, encrypt] = GetParam();
  start();
  const Bytes original = pattern(size);
  // A zero-byte case only checks the refusal and returns, so the fetch half of the test never runs
  // for size 0.
  if (size == 0) {
    // An empty message is no document: the library refuses it before sending.
    EXPECT_EQ(send_document(original, compress, encrypt), QV_ERR_FILE);
    EXPECT_EQ(library_.client().diag.errors.error_code, kErrSendFile);
    EXPECT_TRUE(mailbox().empty());
    return;
  }
  // The mailbox is checked before anything is fetched, so a mismatch here points at the sending
  // side rather than the read-back.
  ASSERT_EQ(send_document(original, compress, encrypt), 0) << qv_errormsg();
  expect_stored_reply();
  const auto docs = mailbox();
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_TRUE(docs[0].bytes == original);
  // The host sends kind 5, and the switch stores it as 261.
  EXPECT_EQ(docs[0].meta.kind, 261);

  ASSERT_EQ(send_fetch(compress, encrypt), 0) << qv_errormsg();
  // The buffer is 16 bytes larger than the message and filled with 0xEE. If received came back
  // wrong or the library wrote past the message, it would show: for size 4097 the buffer holds
  // 4113 bytes, and received must be exactly 4097.
  Bytes back(size + 16, 0xEE);
  unsigned received = 0, reference = 0;
  ASSERT_EQ(qv_get(back.data(), static_cast<unsigned>(back.size()), &received, &reference), 0)
      << qv_errormsg();
  ASSERT_EQ(received, size);
  back.resize(received);
  EXPECT_TRUE(back == original);
  // The reference ties the fetched reply to the document stored above.
  EXPECT_EQ(reference, docs[0].meta.reference);
}

TEST_P(RoundTrip, FileArrivesAndComesBackThroughGetfile) {
  const auto [size, compress, encrypt] = GetParam();
  start();
  const Bytes original = pattern(size, 99);
  const fs::path source = scratch_->path() / "outgoing.bin";
  write_file(source, original);
  const int sent = qv_sendfile(source.c_str(), compress, encrypt, nullptr, nullptr, kSource, 5, 0, "file");
  if (size == 0) {
    EXPECT_EQ(sent, QV_ERR_FILE);
    EXPECT_EQ(library_.client().diag.errors.error_code, kErrSendFile);
    EXPECT_TRUE(mailbox().empty());
    return;
  }
  ASSERT_EQ(sent, 0) << qv_errormsg();
  expect_stored_reply();
  const auto docs = mailbox();
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_TRUE(docs[0].bytes == original);
  // Only the base name of the scratch path is kept as the stored file name.
  EXPECT_EQ(docs[0].meta.file_name, "outgoing.bin");

  ASSERT_EQ(send_fetch(compress, encrypt), 0) << qv_errormsg();
  // A directory path in the host's own buffer: the name is appended in place.
  char path[kSavePathSize] = {};
  // The path sits in a fixed kSavePathSize char array because qv_getfile writes the completed path
  // back into the host's buffer. It gets a backslash ending here, while later tests use a slash.
  const std::string dir = save_.string() + "\\";
  std::memcpy(path, dir.c_str(), dir.size() + 1);
  unsigned reference = 0;
  // option starts at 0xFF, so reading 0 afterwards proves the call wrote it.
  uint8_t kind = 0, option = 0xFF;
  ASSERT_EQ(qv_getfile(path, &reference, &kind, &option), 0) << qv_errormsg();
  EXPECT_EQ(std::string(path), dir + "outgoing.bin");
  EXPECT_EQ(kind, 5);
  EXPECT_EQ(option, 0);
  EXPECT_EQ(reference, docs[0].meta.reference);
  EXPECT_TRUE(read_file(save_ / "outgoing.bin") == original);
}

// Five sizes times two compression settings times two enciphering settings give 20 cases per test.
// 4096 and 4097 sit on either side of a 4 KiB boundary, and 1 << 20 is 1048576 bytes.
INSTANTIATE_TEST_SUITE_P(Sizes, RoundTrip,
                         ::testing::Combine(::testing::Values(std::size_t{0}, std::size_t{1},
                                                              std::size_t{4096}, std::size_t{4097},
                                                              std::size_t{1} << 20),
                                            ::testing::Values(0, 1), ::testing::Values(0, 1)),
                         case_name);

// Calls xch_receive and xch_savefile directly instead of qv_getfile, so each test can choose the
// save mode.
class SaveModes : public SwitchFixture {
 protected:
  // Fetches the document waiting and stores it with xch_savefile in `mode`.
  int fetch_and_save(const std::string& path_text, int mode) {
    EXPECT_EQ(send_fetch(), 0) << qv_errormsg();
    Received wait = xch_receive(library_.client().connections, library_.client().connection, 0);
    Reply* reply = wait.reply;
    EXPECT_NE(reply, nullptr);
    // Returning -99 avoids dereferencing a null reply, and the caller's ASSERT_EQ against 0 then
    // fails the test.
    if (reply == nullptr) return -99;
    char path[kSavePathSize] = {};
    std::memcpy(path, path_text.c_str(), path_text.size() + 1);
    saved_path_ = path;
    return xch_savefile(reply, path, mode);
  }
  std::string saved_path_;
};

TEST_F(SaveModes, ReplaceAndNumberedAgainstAnExistingFile) {
  config_.compress_replies = false;
  start();
  const Bytes old_bytes = bytes_of("old contents\n");
  const Bytes docs[3] = {pattern(5000, 1), pattern(3, 2), pattern(4097, 3)};
  for (const Bytes& d : docs) {
    // The three documents come back in the order they were stored: docs[0] first, then docs[1],
    // then docs[2].
    ASSERT_EQ(send_document(d, 1, 0), 0);
    expect_stored_reply();
  }
  const fs::path target = save_ / "report.txt";
  write_file(target, old_bytes);

  // Replace mode overwrites the existing report.txt in place.
  ASSERT_EQ(fetch_and_save(target.string(), kSaveReplace), 0) << qv_errormsg();
  EXPECT_TRUE(read_file(target) == docs[0]);

  // With report.txt and report.txt.1 both present, numbered mode takes the next free suffix. The
  // first call writes report.txt.2 with docs[1], the second writes report.txt.3 with docs[2], and
  // both older files stay as they were.
  write_file(save_ / "report.txt.1", old_bytes);
  for (int i = 1; i <= 2; ++i) {
    ASSERT_EQ(fetch_and_save(target.string(), kSaveNumbered), 0) << qv_errormsg();
    EXPECT_TRUE(read_file(save_ / ("report.txt." + std::to_string(i + 1))) == docs[i]);
  }
  EXPECT_TRUE(read_file(target) == docs[0]);
  EXPECT_TRUE(read_file(save_ / "report.txt.1") == old_bytes);
  // The name actually written replaces the reply's file name.
  EXPECT_EQ(library_.client().connection->exchange.reply->file_name, target.string() + ".3");
}

TEST_F(SaveModes, DirectoryPathTakesTheReplysFileName) {
  start();
  ASSERT_EQ(qv_sendfile((QV_SOURCE_DIR + std::string("/data/message.cfg")).c_str(), 1, 1, nullptr,
                        nullptr, kSource, 5, 0, nullptr),
            0);
  expect_stored_reply();
  // The backslash-ended directory path gets the file name carried by the reply, message.cfg.
  ASSERT_EQ(fetch_and_save(save_.string() + "\\", kSaveReplace), 0) << qv_errormsg();
  EXPECT_TRUE(read_file(save_ / "message.cfg") ==
              read_file(fs::path(QV_SOURCE_DIR) / "data" / "message.cfg"));
}

TEST_F(SwitchFixture, GetfileWithASlashEndedPathNamesADirectory) {
  start();
  ASSERT_EQ(send_document(pattern(100), 1, 0), 0);
  expect_stored_reply();
  ASSERT_EQ(send_fetch(), 0);
  char path[kSavePathSize] = {};
  const std::string dir = save_.string() + "/";
  std::memcpy(path, dir.c_str(), dir.size() + 1);
  ASSERT_EQ(qv_getfile(path, nullptr, nullptr, nullptr), 0) << qv_errormsg();
  const auto reference = mailbox()[0].meta.reference;
  // A document sent without a file name is saved as "doc" plus its reference plus ".dat", so
  // reference 17 would give doc17.dat, and that name is appended to the host's path.
  const std::string name = "doc" + std::to_string(reference) + ".dat";
  EXPECT_EQ(std::string(path), dir + name);
  EXPECT_TRUE(read_file(save_ / name) == pattern(100));
}

// An empty path saves under the reply's file name in the current directory;
// the host's text promised no room, so nothing is written into it.
TEST_F(SwitchFixture, GetfileWithAnEmptyPathLeavesTheHostsTextAlone) {
  start();
  // The document is placed in the switch directly under the name in.txt, without any send from the
  // library.
  ASSERT_NE(sw_->put_document(kSource, 300, "in.txt", bytes_of("payload")), 0u);
  ASSERT_EQ(send_fetch(), 0);
  char host[16];
  // The buffer is filled with 'G' behind an empty string, so any byte written past the terminator
  // would show.
  std::memset(host, 'G', sizeof host);
  host[0] = '\0';
  ASSERT_EQ(qv_getfile(host, nullptr, nullptr, nullptr), 0) << qv_errormsg();
  EXPECT_EQ(host[0], '\0');
  EXPECT_EQ(std::string(host + 1, sizeof host - 1), std::string(sizeof host - 1, 'G'));
  // work_ is where the empty path saves, since the file turns up there.
  EXPECT_TRUE(read_file(work_ / "in.txt") == bytes_of("payload"));
}

TEST_F(SwitchFixture, SendgetStoresAndReadsTheReplyInOneCall) {
  start();
  Bytes doc = pattern(300);
  uint8_t buffer[8];
  // received starts at 7 so the check for 0 proves it was written. The 8-byte buffer is enough
  // because the reply to a store carries no data.
  unsigned received = 7, reference = 0;
  ASSERT_EQ(qv_sendget(doc.data(), 300, 1, 1, nullptr, nullptr, kSource, 5, 0, "sg", buffer,
                       sizeof buffer, &received, &reference),
            0)
      << qv_errormsg();
  EXPECT_EQ(received, 0u);
  ASSERT_EQ(mailbox().size(), 1u);
  EXPECT_EQ(reference, mailbox()[0].meta.reference);
  EXPECT_TRUE(mailbox()[0].bytes == pattern(300));
}

}  // namespace
}  // namespace e2e
