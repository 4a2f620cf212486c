/*
 * Implements what the exchange benchmarks share: fixed test data, a cipher baseline loop, core
 * pinning, memory warming, clocks, scratch directories, library start and stop, and a raw TCP or
 * TLS client. LibraryClient writes its own settings file into a fresh directory, then
 * start_library copies the catalogue there and points QVDIR at it before qv_init, and qv_connect
 * follows. The TLS RawClient first connects the plain socket through the other constructor, then
 * runs an SSL session over that descriptor. write and read then go through SSL when ssl_ is set,
 * and through send and recv otherwise. read_reply reads the reply's fixed part, then its texts,
 * then its payload, in that order.
 */
#include "bench_support.h"

#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sched.h>
#include <sys/mman.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <cstring>
#include <fstream>

#include "diag/error_state.h"
#include "qvapi.h"
#include "switch_cipher.h"
#include "wire_frames.h"

namespace fs = std::filesystem;

namespace bench {

// Each byte comes from the word list at position i plus an offset of 0 to 15, the top four bits of
// a fixed-seed linear congruential state, so equal n always gives equal bytes.
std::vector<uint8_t> text_bytes(std::size_t n) {
  static const char words[] = "message switch payload document report mailbox reference ";
  std::vector<uint8_t> out(n);
  uint32_t x = 12345;
  for (std::size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    out[i] = static_cast<uint8_t>(words[(i + (x >> 28)) % (sizeof words - 1)]);
  }
  return out;
}

std::vector<uint8_t> noise_bytes(std::size_t n, uint32_t seed) {
  std::vector<uint8_t> out(n);
  // This is a xorshift64 state; for seed 0 it starts at 1, since a zero state would stay zero
  // forever.
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = static_cast<uint8_t>(x >> 24);
  }
  return out;
}

// The key advances in 32-bit arithmetic and is cut to 16 bits after: kept in
// 16-bit arithmetic throughout, the multiply and add were 16-bit instructions
// whose partial-register merges made the loop a fifth slower than the
// library's own, so the baseline was no floor.
void cipher_loop(const uint8_t* in, std::size_t n, uint8_t* out, uint16_t key) {
  for (std::size_t i = 0; i < n; ++i) {
    const auto c = static_cast<uint8_t>(in[i] ^ (key >> 8));
    out[i] = c;
    // The next key depends on the enciphered byte. For example, with key 0x1234 and input 0x41: c
    // = 0x41 ^ 0x12 = 0x53, next = 0x1287 * 31401 + 79443 = 149014386, and the new key is 0xC772.
    const uint32_t next = (static_cast<uint32_t>(c) + key) * 31401u + 79443u;
    key = static_cast<uint16_t>(next & 0xFFFFu);
  }
}

// saved_ holds the thread's original mask so that the destructor can restore it.
OneCore::OneCore() : saved_(sizeof(cpu_set_t)) {
  auto* saved = reinterpret_cast<cpu_set_t*>(saved_.data());
  // If reading the mask fails, pinned_ stays false and the destructor restores nothing.
  if (::sched_getaffinity(0, sizeof(cpu_set_t), saved) != 0) return;
  // The last core the thread may use: core 0 mostly takes the machine's
  // interrupts, which would fall on the exchanges as noise.
  int last = -1;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, saved)) last = cpu;
  if (last < 0) return;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(last, &one);
  // For example, with cores {0,1} allowed the thread runs on core 1. pinned_ is set only on
  // success, so the destructor restores only a mask it changed.
  pinned_ = ::sched_setaffinity(0, sizeof one, &one) == 0;
}

OneCore::~OneCore() {
  if (pinned_) ::sched_setaffinity(0, sizeof(cpu_set_t), reinterpret_cast<const cpu_set_t*>(saved_.data()));
}

void prepare_memory(std::size_t bytes) {
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return;  // the timing then pays as before, nothing worse
  auto* bytes_at = static_cast<volatile uint8_t*>(p);
  // One write per 4096-byte page makes the kernel back each page. volatile keeps the writes from
  // being dropped.
  for (std::size_t at = 0; at < bytes; at += 4096) bytes_at[at] = 1;
  ::munmap(p, bytes);
}

double now_ns() {
  return static_cast<double>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

double thread_cpu_ns() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  // clock_gettime's result is not checked; on failure t stays zero.
  return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

namespace {
// This is process-wide; set_short_run sets it and short_run reads it.
bool short_mode = false;
}  // namespace

void set_short_run(bool on) { short_mode = on; }
bool short_run() { return short_mode; }

fs::path scratch_dir() {
  const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  // The pid in the name keeps concurrent runs apart.
  const fs::path dir = base / ("qv_bench_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  return dir;
}

int start_library(const fs::path& dir) {
  std::error_code ec;  // without a catalogue only the texts suffer
  fs::copy_file(fs::path(QV_SOURCE_DIR) / "data" / "message.cfg", dir / "message.cfg",
                fs::copy_options::overwrite_existing, ec);
  ::setenv("QVDIR", dir.c_str(), 1);
  return qv_init();
}

void end_library() {
  qv_end();
  ::unsetenv("QVDIR");
}

LibraryClient::LibraryClient(uint16_t port, const std::string& profile_lines) {
  static int counter = 0;
  // The counter gives each LibraryClient in the process its own subdirectory: lib0, lib1, and so
  // on.
  dir_ = scratch_dir() / ("lib" + std::to_string(counter++));
  fs::create_directories(dir_);
  // The temporary stream is flushed and closed at the end of this statement, before start_library
  // reads the file.
  std::ofstream(dir_ / "qvbroker.ini") << "[settings]\nconnectiontype=IP\nVersion=qvbrok01\n[user]\nsourceid="
                                       << kSource << "\npassword=" << kPassword
                                       << "\npackagecode=PKG01\n[IP]\naddress=127.0.0.1\nport=" << port
                                       << "\ndefaulttimeout=60\n" << profile_lines;
  // ok_ is false if either call fails; the destructor still calls end_library.
  ok_ = start_library(dir_) == 0 && qv_connect() == 0;
}

LibraryClient::~LibraryClient() {
  end_library();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

RawClient::RawClient(uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  // fd_ = -1 makes ok() false and makes the TLS constructor return early.
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

RawClient::RawClient(uint16_t port, const std::string& ca_file) : RawClient(port) {
  if (fd_ < 0) return;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  // Both are stored at once so that the destructor frees them however the set-up ends.
  ctx_ = ctx;
  SSL* ssl = ctx ? SSL_new(ctx) : nullptr;
  ssl_ = ssl;
  bool good = ssl && SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) == 1 &&
              SSL_CTX_load_verify_locations(ctx, ca_file.c_str(), nullptr) == 1;
  if (good) {
    SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
    good = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), "127.0.0.1") == 1 &&
           SSL_set_fd(ssl, fd_) == 1 && SSL_connect(ssl) == 1;
  }
  if (!good) {
    ::close(fd_);
    fd_ = -1;
  }
}

RawClient::~RawClient() {
  // SSL_free and SSL_CTX_free accept null, so a plain client passes through.
  if (ssl_) SSL_shutdown(static_cast<SSL*>(ssl_));
  SSL_free(static_cast<SSL*>(ssl_));
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
  if (fd_ >= 0) ::close(fd_);
}

std::vector<uint8_t> RawClient::request(uint16_t kind, const char* item, const char* subject, const char* file_name,
                                        uint32_t data_size, std::size_t wire_size, uint16_t flags) {
  qvs::RequestFields f;
  f.source_id = kSource;
  f.transfer_key = qvs::cipher_transferkey(kSource, kPassword);
  f.package_code = "PKG01";
  // A fixed send time keeps the frame's bytes the same from run to run.
  f.sent_time = 1800000000;
  f.data_size = data_size;
  f.flags = flags;
  f.request_kind = kind;
  f.items = {qvs::RequestItem{item, 0}};
  f.subject = subject ? subject : "";
  f.file_name = file_name ? file_name : "";
  return qvs::build_request_header(f, wire_size);
}

bool RawClient::write(const uint8_t* p, std::size_t n) {
  while (n > 0) {
    // SSL_write and SSL_read take an int length, so each call is capped at 1 GiB; partial
    // transfers advance p, and the loop goes on.
    const ssize_t r = ssl_ ? SSL_write(static_cast<SSL*>(ssl_), p, n > (1u << 30) ? 1 << 30 : static_cast<int>(n))
                           : ::send(fd_, p, n, MSG_NOSIGNAL);
    // A result of 0 or below means a close or an error; the bytes already sent stay sent.
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

bool RawClient::read(uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t r = ssl_ ? SSL_read(static_cast<SSL*>(ssl_), p, n > (1u << 30) ? 1 << 30 : static_cast<int>(n))
                           : ::recv(fd_, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

long long RawClient::read_reply_head() {
  // The buffer has room for the fixed part, two texts of up to 255 bytes each, and one more byte.
  uint8_t fixed[qvs::kReplyFixed + 255 + 255 + 1];
  if (!read(fixed, qvs::kReplyFixed)) return -1;
  // Bytes 50 and 51 give the text lengths; for example, 3 and 0 mean 4 more bytes to read.
  const std::size_t texts = std::size_t{fixed[50]} + fixed[51] + 1;
  // A non-zero byte 52 is the reply's status and counts as a failure.
  if (!read(fixed + qvs::kReplyFixed, texts) || fixed[52] != 0) return -1;
  // The first four bytes give the frame's total length, so the result is the payload bytes still
  // unread; a total shorter than the head gives a negative value, which read_reply treats as a
  // failure.
  return static_cast<long long>(qvs::get32(fixed)) - static_cast<long long>(qvs::kReplyFixed + texts);
}

long long RawClient::read_reply(std::vector<uint8_t>& payload) {
  const long long n = read_reply_head();
  if (n < 0) return -1;
  payload.resize(static_cast<std::size_t>(n));
  return read(payload.data(), payload.size()) ? n : -1;
}

namespace {
long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::size_t n = std::strlen(field);
  while (std::getline(in, line))
    if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':') return std::atol(line.c_str() + n + 1);
  return -1;
}
}  // namespace

long resident_kib() { return status_kib("VmRSS"); }
long peak_kib() { return status_kib("VmHWM"); }
// Writing 5 to clear_refs resets the peak resident size, VmHWM, to the current one.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace bench
