// What the exchange benchmarks share: their data, the library connected to a
// sink peer, a raw client that writes the very frame the library would write,
// the baselines' own loops, and the process's peak resident memory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/own_client.h"

namespace bench {

inline constexpr const char* kSource = "BENCH001";
inline constexpr const char* kPassword = "secret";
inline constexpr const char* kMailbox = "BENCHBOX";
inline constexpr int kHostKind = 5;        // a typed document: 261 on the wire
inline constexpr uint16_t kWireKind = 261;

// Text-like bytes (compressible, not trivially) and bytes zlib cannot shrink.
std::vector<uint8_t> text_bytes(std::size_t n);
std::vector<uint8_t> noise_bytes(std::size_t n, uint32_t seed = 1);

// The payload cipher's byte loop alone: the limit of any enciphering sender,
// since each key depends on the byte before.
void cipher_loop(const uint8_t* in, std::size_t n, uint8_t* out, uint16_t key);

// A short run (qv_bench --short): every benchmark once, on small data, to show
// that the whole run works; its figures say nothing of the library.
void set_short_run(bool on);
bool short_run();

// A directory for the benchmarks' files, in memory where the machine has it.
std::filesystem::path scratch_dir();

// The library as a new host process meets it. The library takes its defaults
// (the connection type among them) and the catalogue's directory once per
// process, at its first connection; a host uses one settings file for its
// whole life. The benchmarks stand for several hosts in one process (TCP and
// the serial link), so each one gives the library a fresh Client of its own
// (a support::OwnClient it holds while it runs) and starts it there: QVDIR
// naming `dir`, the catalogue copied there so that errors read as texts, and
// qv_init's result returned.
int start_library(const std::filesystem::path& dir);
// qv_end, and QVDIR no longer set.
void end_library();

// The library's settings for a peer on 127.0.0.1:port, QVDIR set to them, the
// library initialised and connected; qv_end on destruction.
class LibraryClient {
 public:
  // profile_lines: more keys of the [IP] section (the TLS keys).
  explicit LibraryClient(uint16_t port, const std::string& profile_lines = "");
  ~LibraryClient();
  LibraryClient(const LibraryClient&) = delete;
  LibraryClient& operator=(const LibraryClient&) = delete;
  bool ok() const { return ok_; }

 private:
  support::OwnClient library_;
  std::filesystem::path dir_;
  bool ok_ = false;
};

// A raw TCP client, or a raw TLS client (OpenSSL alone, verifying the peer
// against ca_file as the library does). request() gives the frame the
// library writes for the same request (kind on the wire, item, subject, file
// name, flags).
class RawClient {
 public:
  explicit RawClient(uint16_t port);
  RawClient(uint16_t port, const std::string& ca_file);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  bool ok() const { return fd_ >= 0; }

  static std::vector<uint8_t> request(uint16_t kind, const char* item, const char* subject, const char* file_name,
                                      uint32_t data_size, std::size_t wire_size, uint16_t flags = 0);
  bool write(const uint8_t* p, std::size_t n);
  bool read(uint8_t* p, std::size_t n);
  // Reads one reply frame whole (texts, checksum and payload); its payload size,
  // or -1 on failure or a non-zero status.
  long long read_reply(std::vector<uint8_t>& payload);
  // Reads the fixed part and texts of a reply; the payload bytes that follow, or -1.
  long long read_reply_head();

 private:
  int fd_ = -1;
  void* ctx_ = nullptr;  // SSL_CTX, for TLS
  void* ssl_ = nullptr;  // SSL, for TLS
};

// Keeps the calling thread, and every thread it starts while this lives (the
// sink peer's), on one core; the thread's cores are given back at the end.
// A small exchange is a ping-pong between two threads: on two cores of a
// virtual machine each turn waits on a wake-up across cores, which costs
// more than the exchange and varies from run to run by a third, so both
// halves of a pair are measured on one core, where the ratio is the
// library's own work.
class OneCore {
 public:
  OneCore();
  ~OneCore();
  OneCore(const OneCore&) = delete;
  OneCore& operator=(const OneCore&) = delete;

 private:
  std::vector<uint8_t> saved_;  // the thread's own cpu_set_t
  bool pinned_ = false;
};

// Readies memory the machine has used before for `bytes` of new data. On a
// virtual machine the first write to a page the guest has never used waits
// for the host to back it, which costs several times the write itself. A
// 1 GiB get writes two new 1 GiB files in turn: the half that came second
// got pages nothing had used yet and paid for them. Pages touched and freed
// here, outside the timing, are what the kernel hands out next, to both
// halves alike.
void prepare_memory(std::size_t bytes);

// A steady clock, and the calling thread's CPU time, in nanoseconds.
double now_ns();
double thread_cpu_ns();

// The process's resident set now and its peak since reset_peak(), in KiB.
long resident_kib();
long peak_kib();
void reset_peak();

}  // namespace bench
