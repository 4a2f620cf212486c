#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <vector>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>  // named pipes
#else
#include <sys/stat.h>  // mkfifo
#endif

#include "platform/files.h"
#include "support/scratch_dir.h"

namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string backslashed(const fs::path& p) {
  std::string s = p.string();
  for (char& c : s)
    if (c == '/') c = '\\';
  return s;
}

}  // namespace

TEST(Files, BackslashPathsOpenRenameAndRemoveNativeFiles) {
  ScratchDir dir;
  dir.write("a.txt", "alpha");
  const std::string a = backslashed(dir.path() / "a.txt");
  const std::string b = backslashed(dir.path() / "sub" / "b.txt");

  std::FILE* f = plat_fopen(a.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(plat_filesize(f), 5);
  std::fclose(f);

  EXPECT_EQ(plat_mkdir(backslashed(dir.path() / "sub").c_str()), 0);
  EXPECT_EQ(plat_mkdir(backslashed(dir.path() / "sub").c_str()), 0) << "an existing folder is fine";
  EXPECT_EQ(plat_mkdir(a.c_str()), -1) << "a file of that name is no folder";
  EXPECT_EQ(plat_rename(a.c_str(), b.c_str()), 0);
  EXPECT_FALSE(plat_exists(a.c_str()));
  EXPECT_EQ(slurp(dir.path() / "sub" / "b.txt"), "alpha");
  EXPECT_EQ(plat_remove(b.c_str()), 0);
  EXPECT_FALSE(plat_exists(b.c_str()));
}

TEST(Files, DirectoriesAndEmptyPathsDoNotOpenAsFiles) {
  ScratchDir dir;
  EXPECT_EQ(plat_fopen(dir.str().c_str(), "rb"), nullptr);
  EXPECT_EQ(plat_fopen("", "rb"), nullptr);
  EXPECT_EQ(plat_fopen(std::string(5000, 'x').c_str(), "rb"), nullptr);
}

// A rename into another file system (tmpfs to disk) still moves the file:
// the catalogue update moves a fetched catalogue into the library's directory.
TEST(Files, RenameMovesAFileAcrossFileSystems) {
  if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no second file system to move across";
  ScratchDir dir;
  const fs::path from = fs::path("/dev/shm") / ("qv_move_" + dir.path().filename().string());
  std::ofstream(from, std::ios::binary) << "catalogue";
  const fs::path to = dir.path() / "message.cfg";
  EXPECT_EQ(plat_rename(from.string().c_str(), to.string().c_str()), 0);
  EXPECT_EQ(slurp(to), "catalogue");
  EXPECT_FALSE(fs::exists(from));
  EXPECT_FALSE(fs::exists(to.string() + ".qvmove"));
  fs::remove(from);
}

namespace {

#ifdef _WIN32
// The server end of a named pipe, open for the life of the test.
class PipeServer {
 public:
  explicit PipeServer(const std::string& name)
      : handle_(CreateNamedPipeA(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 1, 512, 512, 0, nullptr)) {}
  ~PipeServer() {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  }
  PipeServer(const PipeServer&) = delete;
  PipeServer& operator=(const PipeServer&) = delete;
  bool ok() const { return handle_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE handle_;
};
#endif

// Files read from outside (settings, catalogue, inbox list, a file to send)
// are disk files or nothing: a pipe, a device or a directory reads as
// missing, at once.
TEST(PlatformFiles, OnlyRegularFilesOpenForReading) {
  ScratchDir dir;
  const fs::path regular = dir.path() / "plain.txt";
  std::ofstream(regular) << "text";
  const fs::path folder = dir.path() / "folder";
  fs::create_directory(folder);
#ifdef _WIN32
  // A pipe with its server waiting (the open would connect at once), and the
  // null device, which reads as empty.
  const std::string pipe = "\\\\.\\pipe\\qv_files_test_" + std::to_string(GetCurrentProcessId());
  const PipeServer server(pipe);
  ASSERT_TRUE(server.ok());
  const std::vector<std::string> not_files = {pipe, "NUL", "nul", backslashed(folder)};
#else
  // A named pipe without a writer (an open would wait for one), and a link
  // to an endless device.
  const fs::path pipe = dir.path() / "pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const fs::path endless = dir.path() / "endless";
  fs::create_symlink("/dev/zero", endless);
  const std::vector<std::string> not_files = {backslashed(pipe), backslashed(endless), backslashed(folder)};
#endif

  std::FILE* f = plat_fopen(backslashed(regular).c_str(), "r");
  ASSERT_NE(f, nullptr);
  char buf[8] = {};
  EXPECT_EQ(std::fread(buf, 1, sizeof buf, f), 4u) << "the file reads as usual once open";
  std::fclose(f);
  for (const std::string& p : not_files) {
    SCOPED_TRACE(p);
    for (const char* mode : {"r", "rb"}) EXPECT_EQ(plat_fopen(p.c_str(), mode), nullptr);
  }
}

}  // namespace

// Saving a received file over an older one renames onto it: the target is
// replaced on every system (Windows' own rename refuses an existing target).
TEST(Files, RenameReplacesAnExistingTarget) {
  ScratchDir dir;
  dir.write("new.part", "new");
  dir.write("old.txt", "old and longer");
  EXPECT_EQ(plat_rename(backslashed(dir.path() / "new.part").c_str(), backslashed(dir.path() / "old.txt").c_str()), 0);
  EXPECT_EQ(slurp(dir.path() / "old.txt"), "new");
  EXPECT_FALSE(fs::exists(dir.path() / "new.part"));
}

// Both separators name the same file, also mixed in one path.
TEST(Files, ForwardAndBackwardSlashesBothSeparate) {
  ScratchDir dir;
  dir.write("f.txt", "x");
  EXPECT_TRUE(plat_isseparator('\\'));
  EXPECT_TRUE(plat_isseparator('/'));
  EXPECT_FALSE(plat_isseparator(':'));
  const std::string forward = dir.path().generic_string() + "/f.txt";
  const std::string mixed = dir.path().generic_string() + "\\f.txt";
  for (const std::string& p : {forward, mixed, backslashed(dir.path() / "f.txt")}) {
    SCOPED_TRACE(p);
    EXPECT_TRUE(plat_exists(p.c_str()));
    std::FILE* f = plat_fopen(p.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }
}

// The temporary file of a compressed send: written, read back from the
// start, its size told.
TEST(Files, TemporaryFileReadsBackWhatWasWritten) {
  std::FILE* f = plat_tmpfile();
  ASSERT_NE(f, nullptr);
  const std::string text(10000, 'q');
  ASSERT_EQ(std::fwrite(text.data(), 1, text.size(), f), text.size());
  ASSERT_EQ(std::fflush(f), 0);
  EXPECT_EQ(plat_filesize(f), 10000);
  std::string back(text.size(), '\0');
  EXPECT_EQ(std::fread(back.data(), 1, back.size(), f), back.size());
  EXPECT_EQ(back, text);
  std::fclose(f);
}
