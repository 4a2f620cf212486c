// What large transfers cost in resident memory, measured by the peak resident
// set of the processes that make them, so that streaming cannot quietly
// regress: the library in a process of its own (qv_memory_probe) against the
// qvswitch program in another.
//  - qv_send of a 64 MiB enciphered message: the library's own extra memory
//    stays below 1 MiB (the host's buffer is already resident before);
//  - qv_sendfile and qv_getfile of a 256 MiB file: below 16 MiB each;
//  - the switch takes and delivers them within 32 MiB.
// Under the sanitizers resident memory measures the sanitizer's shadow and
// quarantine rather than the code: there the transfers run at 16 MiB and
// only their bytes are checked.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/child_process.h"
#include "support/sanitized.h"
#include "support/scratch_dir.h"


namespace {

namespace fs = std::filesystem;

#ifdef QV_SANITIZED
constexpr bool kMeasure = false;
constexpr std::size_t kMessage = 16u << 20;
constexpr std::size_t kFile = 16u << 20;
#else
constexpr bool kMeasure = true;
constexpr std::size_t kMessage = 64u << 20;
constexpr std::size_t kFile = 256u << 20;
#endif
constexpr long kSendBoundKib = 1024;
constexpr long kFileBoundKib = 16 * 1024;
constexpr long kSwitchBoundKib = 32 * 1024;

long status_kib(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  return -1;
}

// A file of n bytes that zlib cannot shrink, written in pieces.
void write_noise(const fs::path& path, std::size_t n) {
  std::ofstream out(path, std::ios::binary);
  std::vector<char> piece(1 << 20);
  uint32_t x = 99;
  for (std::size_t done = 0; done < n; done += piece.size()) {
    for (auto& c : piece) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 16);
    out.write(piece.data(), static_cast<std::streamsize>(std::min(piece.size(), n - done)));
  }
}

bool same_bytes(const fs::path& a, const fs::path& b) {
  if (fs::file_size(a) != fs::file_size(b)) return false;
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  std::vector<char> pa(1 << 20), pb(1 << 20);
  while (fa && fb) {
    fa.read(pa.data(), static_cast<std::streamsize>(pa.size()));
    fb.read(pb.data(), static_cast<std::streamsize>(pb.size()));
    if (fa.gcount() != fb.gcount() || !std::equal(pa.begin(), pa.begin() + fa.gcount(), pb.begin())) return false;
  }
  return true;
}

class MemoryBound : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(scratch_.path() / "save");
    switch_ = child::spawn(QV_SWITCH_PROGRAM,
                           {"--mailboxes", scratch_.file("mail"), "--create-mailboxes", "--user", "SRC00001=secret", "--no-compress"},
                           {}, scratch_.file("switch.out"));
    ASSERT_GT(switch_, 0);
    std::string port;
    for (int i = 0; i < 500 && port.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      std::ifstream in(scratch_.file("switch.out"));
      std::string word;
      if (in >> word >> port && word != "port") port.clear();
    }
    ASSERT_FALSE(port.empty()) << "qvswitch did not start";
    std::ofstream(scratch_.file("qvbroker.ini"))
        << "[settings]\nconnectiontype=IP\nVersion=qvbrok01\n[user]\nsourceid=SRC00001\npassword=secret\n"
           "packagecode=PKG01\n[IP]\naddress=127.0.0.1\nport="
        << port << "\ndefaulttimeout=60\n";
    fs::copy_file(fs::path(QV_SOURCE_DIR) / "data" / "message.cfg", scratch_.file("message.cfg"));
  }
  void TearDown() override {
    if (switch_ > 0) {
      ::kill(switch_, SIGTERM);
      child::wait_all({switch_}, std::chrono::steady_clock::now() + std::chrono::seconds(10));
    }
  }

  // Runs the probe; the growth it measured in KiB, or -1 when it failed.
  long probe(std::vector<std::string> args) {
    const std::string out = scratch_.file("probe.out");
    fs::remove(out);
    args.push_back(out);
    const pid_t pid = child::spawn(QV_MEMORY_PROBE, args, {"QVDIR=" + scratch_.str()});
    const auto outcome = child::wait_all({pid}, std::chrono::steady_clock::now() + std::chrono::seconds(100));
    if (!outcome[0].exited || outcome[0].status != 0) return -1;
    std::ifstream in(out);
    std::string word;
    long kib = -1;
    in >> word >> kib;
    return kib;
  }

  ScratchDir scratch_;
  pid_t switch_ = -1;
};

TEST_F(MemoryBound, LargeTransfersStreamThroughBothEnds) {
  const long send = probe({"send", std::to_string(kMessage), "BIGBOX01", "0", "1"});
  ASSERT_GE(send, 0) << "enciphered qv_send failed";
  const fs::path source = scratch_.path() / "large.bin";
  write_noise(source, kFile);
  const long sendfile = probe({"sendfile", source.string(), "SRC00001", "0", "1"});
  ASSERT_GE(sendfile, 0) << "qv_sendfile failed";
  const long getfile = probe({"getfile", (scratch_.path() / "save").string(), "0", "1"});
  ASSERT_GE(getfile, 0) << "qv_getfile failed";
  EXPECT_TRUE(same_bytes(source, scratch_.path() / "save" / "large.bin")) << "the file came back changed";
  const long switch_peak = status_kib(switch_, "VmHWM");
  std::printf("resident growth: qv_send %zu MiB enciphered %ld KiB, qv_sendfile %zu MiB %ld KiB, "
              "qv_getfile %ld KiB; qvswitch peak %ld KiB\n",
              kMessage >> 20, send, kFile >> 20, sendfile, getfile, switch_peak);
  if (!kMeasure) GTEST_SKIP() << "bytes checked; resident memory is not measured under the sanitizers";
  EXPECT_LT(send, kSendBoundKib) << "qv_send holds more than the wire needs";
  EXPECT_LT(sendfile, kFileBoundKib);
  EXPECT_LT(getfile, kFileBoundKib);
  EXPECT_LT(switch_peak, kSwitchBoundKib) << "the switch holds documents whole";
}

}  // namespace
