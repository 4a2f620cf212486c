// A fresh directory per test, removed afterwards, and a guard that works
// inside a directory and puts the previous working directory back.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

// Each test gets its own directory under the test framework's temp dir. The name joins the suite,
// the test, a random_device value and a process-wide counter, so two ScratchDirs in one test and
// repeated runs get different paths.
class ScratchDir {
 public:
  ScratchDir() {
    static std::atomic<unsigned> counter{0};
    const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string("qv_") + (info ? info->test_suite_name() : "t") + "_" +
                       (info ? info->name() : "x") + "_" + std::to_string(std::random_device{}()) +
                       "_" + std::to_string(counter++);
    // Parameterized test names contain '/', which would turn one name into nested directories.
    for (char& c : name)
      if (c == '/') c = '_';
    path_ = std::filesystem::path(testing::TempDir()) / name;
    // Clears anything a previous run left under the same name, so the directory starts empty.
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

  // Writes bytes exactly as given (no line-end translation).
  std::string write(const std::string& name, const std::string& bytes) const {
    std::string p = file(name);
    // trunc replaces any earlier content under that name. The stream closes when the function
    // returns, so the file is complete by the time the caller uses the path.
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
    return p;
  }

 private:
  std::filesystem::path path_;
};

// Saves the current directory, then switches to dir. If the switch throws, no guard exists, so
// nothing gets restored.
class CwdGuard {
 public:
  explicit CwdGuard(const std::filesystem::path& dir) : saved_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~CwdGuard() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing if the saved directory has gone.
    std::filesystem::current_path(saved_, ec);
  }
  CwdGuard(const CwdGuard&) = delete;
  CwdGuard& operator=(const CwdGuard&) = delete;

 private:
  std::filesystem::path saved_;
};
