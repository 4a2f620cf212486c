// One large transfer through the shared library in a process of its own, and
// the resident memory it cost: the process's peak resident set during the
// transfer, less its resident set just before (after the payload buffer, if
// any, is filled and the connection is open). Linux: the peak is reset through
// /proc/self/clear_refs and read as VmHWM from /proc/self/status.
//
//   qv_memory_probe send    SIZE MAILBOX COMPRESS ENCRYPT OUTPUT
//   qv_memory_probe sendfile PATH MAILBOX COMPRESS ENCRYPT OUTPUT
//   qv_memory_probe getfile DIRECTORY COMPRESS ENCRYPT OUTPUT
//
// QVDIR names the settings. Writes "growth_kib N" to OUTPUT; exit status 0
// when the transfer succeeded, 1 otherwise (the reason goes to stderr).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "qvapi.h"

namespace {

long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::size_t n = std::strlen(field);
  while (std::getline(in, line))
    if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':') return std::atol(line.c_str() + n + 1);
  return -1;
}

// Starts a fresh peak; the resident set now, in KiB.
long reset_peak() {
  std::ofstream("/proc/self/clear_refs") << "5";
  return status_kib("VmRSS");
}

int fail(const std::string& why) {
  std::fprintf(stderr, "memory probe: %s (%s)\n", why.c_str(), qv_errormsg());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  const bool getfile = mode == "getfile";
  if ((getfile && argc != 6) || (!getfile && argc != 7) || (mode != "send" && mode != "sendfile" && !getfile)) {
    std::fputs("usage: see the head of memory_probe.cpp\n", stderr);
    return 2;
  }
  const int compress = std::atoi(argv[getfile ? 3 : 4]);
  const int encrypt = std::atoi(argv[getfile ? 4 : 5]);
  const char* output = argv[argc - 1];
  if (qv_init() != 0 || qv_connect() != 0) return fail("cannot connect");

  std::vector<uint8_t> payload;
  if (mode == "send") {
    payload.resize(std::strtoull(argv[2], nullptr, 10));
    uint32_t x = 1;
    for (auto& b : payload) b = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 16);
  }
  uint8_t small[64];
  unsigned received = 0, reference = 0;
  const long before = reset_peak();
  int rc = 0;
  if (mode == "send") {
    rc = qv_sendget(payload.data(), static_cast<unsigned>(payload.size()), compress, encrypt, nullptr, nullptr,
                    argv[3], 5, 0, "probe", small, sizeof small, &received, &reference);
  } else if (mode == "sendfile") {
    rc = qv_sendfile(argv[2], compress, encrypt, nullptr, nullptr, argv[3], 5, 0, "probe");
    if (rc == 0) rc = qv_get(small, sizeof small, &received, &reference);
  } else {
    rc = qv_send("", 0, compress, encrypt, nullptr, nullptr, "FETCH", 0, 0, nullptr);
    char path[1024] = {};
    std::snprintf(path, sizeof path, "%s/", argv[2]);
    if (rc == 0) rc = qv_getfile(path, &reference, nullptr, nullptr);
  }
  const long peak = status_kib("VmHWM");
  if (rc != 0) return fail(mode + " failed: " + std::to_string(rc));
  qv_end();
  std::ofstream(output) << "growth_kib " << (peak - before) << "\n";
  return 0;
}
