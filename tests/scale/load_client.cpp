// One host of the load test, in a process of its own: through the shared
// library, it stores `rounds` documents in the next client's mailbox and,
// after each, fetches once from its own; then it fetches until it has the
// `rounds` documents meant for it (or its time is up). Every document names
// its sender and number and carries bytes derived from them, so the receiver
// checks each one. It writes one line "<sender> <number>" per document
// received to the output file, and "rounds <n>" when it has stored them all.
//
//   qv_load_client <own id> <next id> <password> <rounds> <seconds> <output file>
//
// QVDIR names the settings of the switch. Exit status 0 when every document
// came back sound and complete, 1 otherwise (the reason goes to stderr).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "qvapi.h"

namespace {

// The document `number` from `sender`: a line naming both, then bytes that
// follow from them, 200 to 2200 bytes in all.
std::string document(const std::string& sender, int number) {
  std::string doc = sender + " " + std::to_string(number) + "\n";
  uint32_t x = static_cast<uint32_t>(number) * 2654435761u;
  for (char c : sender) x = x * 31u + static_cast<uint8_t>(c);
  const std::size_t size = 200 + x % 2000;
  while (doc.size() < size) {
    x = x * 1103515245u + 12345u;
    doc += static_cast<char>('a' + (x >> 16) % 26);
  }
  return doc;
}

int fail(const std::string& why) {
  std::fprintf(stderr, "load client: %s (%s)\n", why.c_str(), qv_errormsg());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fputs("usage: qv_load_client OWN NEXT PASSWORD ROUNDS SECONDS OUTPUT\n", stderr);
    return 2;
  }
  const std::string own = argv[1], next = argv[2], password = argv[3];
  const int rounds = std::atoi(argv[4]);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(argv[5]));
  std::FILE* out = std::fopen(argv[6], "w");
  if (out == nullptr || qv_init() != 0) return fail("cannot start");

  std::vector<uint8_t> buffer(64 * 1024);
  int received_docs = 0;
  // One Fetch; true when it delivered a document (checked and noted).
  auto fetch = [&](bool& got, std::string& why) {
    unsigned received = 0, reference = 0;
    got = false;
    const int rc = qv_sendget("", 0, 1, received_docs % 2, own.c_str(), password.c_str(), "FETCH", 0, 0,
                              nullptr, buffer.data(), static_cast<unsigned>(buffer.size()), &received,
                              &reference);
    if (rc != 0) {
      why = "fetch failed: " + std::to_string(rc);
      return false;
    }
    if (received == 0) return true;
    const std::string doc(reinterpret_cast<const char*>(buffer.data()), received);
    char sender[16] = {};
    int number = -1;
    if (std::sscanf(doc.c_str(), "%15s %d", sender, &number) != 2 || doc != document(sender, number)) {
      why = "a document arrived damaged";
      return false;
    }
    std::fprintf(out, "%s %d\n", sender, number);
    ++received_docs;
    got = true;
    return true;
  };

  std::string why;
  bool got = false;
  for (int i = 0; i < rounds; ++i) {
    std::string doc = document(own, i);
    unsigned received = 0, reference = 0;
    // Every mix of compression and enciphering, in turn.
    const int rc = qv_sendget(doc.data(), static_cast<unsigned>(doc.size()), i % 2, (i / 2) % 2, own.c_str(),
                              password.c_str(), next.c_str(), 5, 0, "load", buffer.data(),
                              static_cast<unsigned>(buffer.size()), &received, &reference);
    if (rc != 0) return fail("store " + std::to_string(i) + " failed: " + std::to_string(rc));
    if (reference == 0) return fail("store " + std::to_string(i) + " got no reference");
    if (!fetch(got, why)) return fail(why);
  }
  std::fprintf(out, "rounds %d\n", rounds);
  std::fflush(out);
  while (received_docs < rounds) {
    if (std::chrono::steady_clock::now() > deadline) return fail("time is up");
    if (!fetch(got, why)) return fail(why);
    if (!got) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  qv_end();  // the acknowledgement confirms the last delivery
  std::fclose(out);
  return 0;
}
