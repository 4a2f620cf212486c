// inbox and status: what waits, and whether the switch can be reached.
#include "commands.h"

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "cli_common.h"
#include "host_system.h"
#include "exchange/inbox_list.h"
#include "json_text.h"
#include "qvclient.h"
#include "settings_file.h"

namespace qvcli {

const char kInboxHelp[] =
    "usage: qvcli inbox [options]\n"
    "\n"
    "Lists the documents waiting for you: reference, kind as the switch stored\n"
    "it (the kind sent + 256; kind 139 is stored as 262), file name and, where\n"
    "the switch gives one, the subject; then their number. Fetches nothing.\n"
    "\n"
    "  --json   print one JSON object instead (its schema is in qvcli(1))\n";

const char kStatusHelp[] =
    "usage: qvcli status [options]\n"
    "\n"
    "Shows the settings file, the profile in use, where it connects, your source\n"
    "id and the message catalogue in use, opens a connection, and shows how many\n"
    "documents wait and the library's status. Exits 1 when the connection cannot\n"
    "be made.\n"
    "\n"
    "  --json   print one JSON object instead (its schema is in qvcli(1))\n";

namespace {

namespace fs = std::filesystem;

// The library's own inbox request is kind 30 on the wire; a host kind k
// travels as k + 256, kept to 16 bits.
constexpr int kInboxKind = 30 - 256;
constexpr int kFormat = 1;  // of the JSON objects; raised only when a field changes its meaning

// The library's part of status --json: the last call's result and error.
// The result keeps the meaning it has always had here: the switch's own
// error N is -N.
std::string json_library(const qvc_errorinfo& e, int call_status) {
  const int result = e.error_class == QVC_ERR_REMOTE ? -e.switch_status : e.error_class;
  return "{\"result\": " + std::to_string(result) + ", \"error_code\": " + std::to_string(e.code) +
         ", \"call_status\": " + std::to_string(call_status) + ", \"text\": " + json_string(e.text) +
         ", \"switch_status\": " + std::to_string(e.switch_status) + ", \"os_error\": " + std::to_string(e.os_error) +
         ", \"concerns\": " + json_string(e.concerns) + "}";
}

template <typename T>
std::string json_or_null(const std::optional<T>& v) {
  if (!v) return "null";
  if constexpr (std::is_same_v<T, std::string>)
    return json_string(*v);
  else
    return std::to_string(*v);
}

// Asks for the inbox list and reads the reply whole, whatever its size. The
// list is parsed here rather than by the library so that a line it does not
// understand can be shown.
bool read_inbox(Session& session, InboxList* list) {
  const std::string request = read_setting(settings_path(), "user", "sourceid") + "||qvcli|";
  qvc_request inbox{};
  inbox.kind = kInboxKind;
  inbox.item_name = "VUDU0000";
  inbox.subject = "InboxList";
  inbox.compress = 1;
  std::string text;
  if (qvc_send(session.client(), &inbox, request.data(), static_cast<unsigned>(request.size())) != 0 ||
      !session.read_reply(nullptr, &text))
    return false;
  *list = xch_parseinboxlist(text);
  return true;
}

// A text from the switch as a table shows it: control characters, which a
// terminal would act on, become '?'.
std::string printable(std::string text) {
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  return text;
}

void warn_unread(const InboxList& list) {
  for (const std::string& line : list.unread)
    std::fprintf(stderr, "qvcli: %s: a line of the switch's list not understood: %s\n", g_context.command.c_str(),
                 printable(line).c_str());
}

// The message catalogue the library reads: the first of these that exists
// (the settings file's directory after the current one).
std::vector<std::string> catalogue_places() {
  std::vector<std::string> places{(fs::path(".") / "message.cfg").string()};
  if (const std::string beside = (fs::path(settings_dir()) / "message.cfg").string(); beside != places.front())
    places.push_back(beside);
  if (const std::string installed = installed_data_dir(); !installed.empty())
    places.push_back((fs::path(installed) / "message.cfg").string());
  return places;
}

std::optional<std::string> catalogue_in_use(const std::vector<std::string>& places) {
  for (const std::string& p : places) {
    std::error_code ec;
    if (fs::is_regular_file(p, ec)) return p;
  }
  return std::nullopt;
}

std::string join(const std::vector<std::string>& parts, const char* between) {
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : between) + p;
  return out;
}

bool same_text_nocase(const std::string& a, const char* b) {
  std::size_t i = 0;
  for (; i < a.size() && b[i] != '\0'; ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return i == a.size() && b[i] == '\0';
}

bool parse_json_flag(const std::vector<std::string>& argv, const char* command, bool* json) {
  std::vector<std::string> rest;
  Args args(argv);
  if (!args.parse({"--json"}, {}, &rest, [&](const std::string&, const std::string&) { *json = true; })) {
    usage_error(args.error());
    return false;
  }
  if (!rest.empty()) {
    usage_error(std::string(command) + " takes no arguments");
    return false;
  }
  return true;
}

}  // namespace

// --- inbox --------------------------------------------------------------

int cmd_inbox(const std::vector<std::string>& argv) {
  bool json = false;
  if (!parse_json_flag(argv, "inbox", &json)) return kExitUsage;
  Session session;
  if (const int status = session.start()) return status;
  InboxList list;
  if (!read_inbox(session, &list)) return session.failed();
  session.pause();
  warn_unread(list);
  const std::size_t n = list.entries.size();
  if (json) {
    std::printf("{\"format\": %d, \"count\": %zu, \"update_waiting\": %s, \"documents\": [", kFormat, n,
                list.update_waiting ? "true" : "false");
    for (std::size_t i = 0; i < n; ++i) {
      const InboxEntry& d = list.entries[i];
      std::printf("%s\n  {\"reference\": %u, \"kind\": %ld, \"file_name\": %s, \"subject\": %s}", i ? "," : "",
                  static_cast<unsigned>(d.reference), static_cast<long>(d.stored_kind), json_string(d.file_name).c_str(),
                  json_or_null(d.subject).c_str());
    }
    std::printf("%s]}\n", n ? "\n" : "");
    return kExitOk;
  }
  if (n != 0) std::printf("%10s  %5s  %-24s %s\n", "REFERENCE", "KIND", "FILE NAME", "SUBJECT");
  for (const InboxEntry& d : list.entries)
    std::printf("%10u  %5ld  %-24s %s\n", static_cast<unsigned>(d.reference), static_cast<long>(d.stored_kind),
                printable(d.file_name).c_str(), d.subject ? printable(*d.subject).c_str() : "-");
  std::printf("%zu document%s waiting\n", n, n == 1 ? "" : "s");
  if (list.update_waiting) std::printf("a message catalogue update waits as well\n");
  return kExitOk;
}

// --- status -------------------------------------------------------------

int cmd_status(const std::vector<std::string>& argv) {
  bool json = false;
  if (!parse_json_flag(argv, "status", &json)) return kExitUsage;
  const std::string path = settings_path();
  const std::string profile = read_setting(path, "settings", "connectiontype");
  std::optional<std::string> reaches;  // address:port, or the serial device
  if (same_text_nocase(profile, "IP")) {
    // An IPv6 address is written in brackets before its port, as in a URL.
    const std::string address = read_setting(path, profile, "address");
    const bool v6 = address.find(':') != std::string::npos && address.front() != '[';
    reaches = (v6 ? "[" + address + "]" : address) + ":" + read_setting(path, profile, "port");
  }
  else if (!profile.empty())
    reaches = read_setting(path, profile, "port");
  const std::string source = read_setting(path, "user", "sourceid");
  const std::vector<std::string> places = catalogue_places();
  const std::optional<std::string> catalogue = catalogue_in_use(places);
  if (!json) {
    std::printf("%-12s %s\n", "version", QV_VERSION_STRING);
    std::printf("%-12s %s\n", "settings", path.c_str());
    std::printf("%-12s %s\n", "profile", profile.c_str());
    if (reaches) std::printf("%-12s %s\n", same_text_nocase(profile, "IP") ? "switch" : "device", reaches->c_str());
    std::printf("%-12s %s\n", "source id", source.c_str());
    if (catalogue)
      std::printf("%-12s %s\n", "catalogue", catalogue->c_str());
    else
      std::printf("%-12s none found (looked for %s)\n", "catalogue", join(places, ", ").c_str());
    std::fflush(stdout);
  }

  bool open = false;
  std::optional<std::size_t> waiting;
  std::optional<bool> update_waiting;
  Session session;
  const bool started = session.open() == 0;
  if (started) {
    open = qvc_connect(session.client()) == 0;
    session.pause();
    if (!json) std::printf("%-12s %s\n", "connection", open ? "open" : "failed");
    InboxList list;
    if (open && read_inbox(session, &list)) {
      session.pause();
      warn_unread(list);
      waiting = list.entries.size();
      update_waiting = list.update_waiting;
      if (!json)
        std::printf("%-12s %zu document%s%s\n", "waiting", *waiting, *waiting == 1 ? "" : "s",
                    *update_waiting ? ", and a catalogue update" : "");
    }
  }
  // The last call's error, or none.
  const qvc_errorinfo error = session.error();
  // 1 after a set-up or reply that succeeded, the error code when the
  // connection could not be made, 0 when a reply failed.
  const int call_status = error.error_class == 0 ? 1 : started && !open ? error.code : 0;
  if (json) {
    std::printf(
        "{\"format\": %d, \"version\": %s, \"settings\": %s, \"profile\": %s, \"switch\": %s, \"device\": %s, "
        "\"source_id\": %s, \"catalogue\": %s, \"connection\": %s, \"waiting\": %s, \"update_waiting\": %s, "
        "\"library\": %s}\n",
        kFormat, json_string(QV_VERSION_STRING).c_str(), json_string(path).c_str(), json_string(profile).c_str(),
        same_text_nocase(profile, "IP") ? json_or_null(reaches).c_str() : "null",
        same_text_nocase(profile, "IP") ? "null" : json_or_null(reaches).c_str(), json_string(source).c_str(),
        json_or_null(catalogue).c_str(), open ? "\"open\"" : "\"failed\"", json_or_null(waiting).c_str(),
        update_waiting ? (*update_waiting ? "true" : "false") : "null", json_library(error, call_status).c_str());
  } else if (error.error_class == 0) {
    std::printf("%-12s %s (error code %d, call status %d)\n", "library", error.text, error.code, call_status);
  }
  std::fflush(stdout);
  if (!started) return session.start_failed();
  if (error.error_class != 0) return session.failed();
  return kExitOk;
}

}  // namespace qvcli
