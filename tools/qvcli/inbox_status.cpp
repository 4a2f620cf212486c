// inbox and status: what waits, and whether the switch can be reached.
#include "commands.h"

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "cli_common.h"
#include "qvapi.h"
#include "settings_file.h"

namespace qvcli {

const char kInboxHelp[] =
    "usage: qvcli inbox [options]\n"
    "\n"
    "Lists the documents waiting for you: reference, kind and file name, then\n"
    "their number. Fetches nothing.\n";


const char kStatusHelp[] =
    "usage: qvcli status [options]\n"
    "\n"
    "Shows the settings file, the profile in use, the switch's address and your\n"
    "source id, opens a connection, and shows how many documents wait and the\n"
    "library's status. Exits 1 when the connection cannot be made.\n";

namespace {

constexpr unsigned kReplyCapacity = 1u << 20;
// The library's own inbox request is kind 30 on the wire; a host kind k
// travels as k + 256, kept to 16 bits.
constexpr int kInboxKind = 30 - 256;

struct InboxEntry {
  std::string reference, kind, name;
};

// Asks for the inbox list: lines "reference|kind|file name|".
int read_inbox(std::vector<InboxEntry>* entries) {
  const std::string source = read_setting(settings_path(), "user", "sourceid");
  const std::string request = source + "||qvcli|";
  std::vector<char> reply(kReplyCapacity + 1);
  unsigned received = 0, reference = 0;
  const int result = qv_sendget(request.data(), static_cast<unsigned>(request.size()), 1, 0, nullptr, nullptr,
                                "VUDU0000", kInboxKind, 0, "InboxList", reply.data(), kReplyCapacity, &received,
                                &reference);
  if (result != 0) return result;
  std::istringstream lines(std::string(reply.data(), received));
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::vector<std::string> fields;
    std::istringstream parts(line);
    for (std::string field; std::getline(parts, field, '|');) fields.push_back(field);
    if (fields.size() < 2) continue;
    InboxEntry e{fields[0], fields[1], fields.size() > 2 ? fields[2] : ""};
    // Stored documents carry their kind as it travelled (k + 256).
    long k = 0;
    if (parse_number(e.kind, 257, 65535, &k)) e.kind = std::to_string(k - 256);
    entries->push_back(e);
  }
  return 0;
}

}  // namespace

// --- inbox --------------------------------------------------------------

int cmd_inbox(const std::vector<std::string>& argv) {
  std::vector<std::string> rest;
  Args args(argv);
  if (!args.parse({}, {}, &rest, [](const std::string&, const std::string&) {})) return usage_error(args.error());
  if (!rest.empty()) return usage_error("inbox takes no arguments");
  Session session;
  if (const int status = session.start()) return status;
  std::vector<InboxEntry> entries;
  if (const int result = read_inbox(&entries)) return library_failed(result);
  session.pause();
  if (!entries.empty()) std::printf("%10s  %5s  %s\n", "REFERENCE", "KIND", "FILE NAME");
  for (const auto& e : entries) std::printf("%10s  %5s  %s\n", e.reference.c_str(), e.kind.c_str(), e.name.c_str());
  std::printf("%zu document%s waiting\n", entries.size(), entries.size() == 1 ? "" : "s");
  return kExitOk;
}

// --- status -------------------------------------------------------------

int cmd_status(const std::vector<std::string>& argv) {
  std::vector<std::string> rest;
  Args args(argv);
  if (!args.parse({}, {}, &rest, [](const std::string&, const std::string&) {})) return usage_error(args.error());
  if (!rest.empty()) return usage_error("status takes no arguments");
  const std::string path = settings_path();
  const std::string profile = read_setting(path, "settings", "connectiontype");
  std::printf("%-12s %s\n", "settings", path.c_str());
  std::printf("%-12s %s\n", "profile", profile.c_str());
  if (profile == "IP" || profile == "ip" || profile == "Ip")
    std::printf("%-12s %s:%s\n", "switch", read_setting(path, profile, "address").c_str(),
                read_setting(path, profile, "port").c_str());
  std::printf("%-12s %s\n", "source id", read_setting(path, "user", "sourceid").c_str());
  std::fflush(stdout);

  Session session;
  if (const int status = session.start()) return status;
  int result = qv_connect();
  session.pause();
  if (result != 0) {
    std::printf("%-12s %s\n", "connection", "failed");
    std::fflush(stdout);
    return library_failed(result);
  }
  std::printf("%-12s %s\n", "connection", "open");
  std::vector<InboxEntry> entries;
  result = read_inbox(&entries);
  session.pause();
  if (result != 0) return library_failed(result);
  std::printf("%-12s %zu document%s\n", "waiting", entries.size(), entries.size() == 1 ? "" : "s");
  int error_code = 0, call_status = 0;
  char* text = nullptr;
  qv_getstatus(nullptr, nullptr, nullptr, &error_code, &call_status, &text);
  std::printf("%-12s %s (error code %d, call status %d)\n", "library", text != nullptr ? text : "", error_code,
              call_status);
  return kExitOk;
}

}  // namespace qvcli
