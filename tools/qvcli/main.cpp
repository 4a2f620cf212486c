// qvcli: a command-line host of qvapi32a. It uses nothing but the fifteen
// exports of qvapi.h, linked from the shared library, as any host would.
//
// Quiet on success unless asked (-v); errors go to standard error with the
// library's own text; exit status 0 success, 1 failure, 2 bad usage.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "embedded_files.h"
#include "progress.h"
#include "qvapi.h"
#include "settings_file.h"

namespace qvcli {
namespace {

namespace fs = std::filesystem;

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

constexpr int kDefaultKind = 5;
constexpr unsigned kReplyCapacity = 1u << 20;
// The library's own inbox request is kind 30 on the wire; a host kind k
// travels as k + 256, kept to 16 bits.
constexpr int kInboxKind = 30 - 256;
constexpr int kErrorNoFile = 65;  // the reply carries no file: nothing waits

const char kUsage[] =
    "usage: qvcli [--dir DIR] [-v | -q] COMMAND [options]\n"
    "\n"
    "A command-line host of qvapi32a: sends and fetches documents through the\n"
    "message switch named in DIR/qvbroker.ini.\n"
    "\n"
    "commands:\n"
    "  send FILE              send a file as a document\n"
    "  send --message TEXT    send a text as a document\n"
    "  fetch [DIR]            fetch every waiting document into DIR\n"
    "  inbox                  list the documents waiting for you\n"
    "  status                 check the settings and the connection\n"
    "  init                   write a sample qvbroker.ini and message.cfg\n"
    "\n"
    "options of every command:\n"
    "  --dir DIR    directory of qvbroker.ini and message.cfg (default: $QVDIR,\n"
    "               else the current directory)\n"
    "  -v           show every event of the library with its level\n"
    "  -q           show no events and no progress\n"
    "  --help       help; `qvcli COMMAND --help` for a command\n"
    "\n"
    "Exit status: 0 success, 1 failure (the library's error text on standard\n"
    "error), 2 bad usage.\n";

const char kSendHelp[] =
    "usage: qvcli send [options] FILE\n"
    "       qvcli send [options] --message TEXT\n"
    "\n"
    "Sends a file, or a text, as a document that the switch stores in a mailbox.\n"
    "Prints nothing on success (-v: the reference number the switch gave it).\n"
    "A progress bar is shown on a terminal for transfers of 64 KiB and more,\n"
    "plain progress lines when standard error is not a terminal.\n"
    "\n"
    "  --message TEXT   send TEXT instead of a file\n"
    "  --mailbox NAME   the mailbox that stores it (default: your own source id,\n"
    "                   [user] sourceid)\n"
    "  --kind N         the document kind, stored with it (default 5; 0, 121,\n"
    "                   122, 127, 139 and 253 are requests of another sort)\n"
    "  --subject TEXT   the subject carried with it\n"
    "  --option N       the option byte stored with it (default 0)\n"
    "  --no-compress    send the payload as it is (default: compressed)\n"
    "  --encrypt        encipher the payload\n";

const char kFetchHelp[] =
    "usage: qvcli fetch [options] [DIR]\n"
    "\n"
    "Fetches the documents waiting for you, one after another until none waits,\n"
    "and stores each in DIR (default: the current directory; created when\n"
    "missing) under the name the switch gives it; an existing file of that name\n"
    "is replaced. Prints the path of each file stored. Each document leaves your\n"
    "inbox once it is stored.\n"
    "\n"
    "  --encrypt        ask for the documents enciphered on the wire\n";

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

const char kInitHelp[] =
    "usage: qvcli init [options]\n"
    "\n"
    "Writes a commented qvbroker.ini holding every key, and the message\n"
    "catalogue message.cfg, into the settings directory (--dir, else $QVDIR,\n"
    "else the current directory; created when missing): where the library\n"
    "looks for them. Existing files are kept unless --force is given.\n"
    "\n"
    "  --source ID       your source id (default SRC00001)\n"
    "  --password PW     your password (default secret)\n"
    "  --package CODE    your package code (default PKG01)\n"
    "  --address ADDR    the switch's IPv4 address (default 127.0.0.1)\n"
    "  --port N          the switch's TCP port (default 7001)\n"
    "  --force           replace existing files\n";

struct Command {
  const char* name;
  const char* help;
  std::function<int(const std::vector<std::string>&)> run;
};

// What every command shares: the settings directory and what is shown.
struct Context {
  std::string dir;  // from --dir; empty: QVDIR or the current directory
  Verbosity verbosity = Verbosity::Normal;
  std::string command;
};
Context g_context;

int usage_error(const std::string& message) {
  std::fprintf(stderr, "qvcli: %s\n", message.c_str());
  std::fprintf(stderr, "Try 'qvcli %s--help'.\n", g_context.command.empty() ? "" : (g_context.command + " ").c_str());
  return kExitUsage;
}

int failed(const std::string& message) {
  std::fprintf(stderr, "qvcli: %s: %s\n", g_context.command.c_str(), message.c_str());
  return kExitFailed;
}

// A failure the library reported: its own error text.
int library_failed(int result) {
  std::fprintf(stderr, "qvcli: %s: %s (result %d)\n", g_context.command.c_str(), qv_errormsg(), result);
  return kExitFailed;
}

std::string settings_dir() {
  if (!g_context.dir.empty()) return g_context.dir;
  const char* env = std::getenv("QVDIR");
  return env != nullptr && env[0] != '\0' ? env : ".";
}

std::string settings_path() { return (fs::path(settings_dir()) / "qvbroker.ini").string(); }

bool parse_number(const std::string& text, long low, long high, long* out) {
  errno = 0;
  char* end = nullptr;
  const long n = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno != 0 || n < low || n > high) return false;
  *out = n;
  return true;
}

// Walks a command's arguments: options with and without a value, and
// positional arguments. An unknown option is a usage error.
class Args {
 public:
  explicit Args(const std::vector<std::string>& args) : args_(args) {}

  // Calls on_flag(name) for "--x" and on_value(name, value) for options that
  // take one (listed in with_value); collects the rest.
  bool parse(const std::vector<std::string>& flags, const std::vector<std::string>& with_value,
             std::vector<std::string>* positional, std::function<void(const std::string&, const std::string&)> take) {
    for (std::size_t i = 0; i < args_.size(); ++i) {
      const std::string& a = args_[i];
      if (a.size() > 1 && a[0] == '-') {
        if (std::find(flags.begin(), flags.end(), a) != flags.end()) {
          take(a, "");
        } else if (std::find(with_value.begin(), with_value.end(), a) != with_value.end()) {
          if (i + 1 >= args_.size()) {
            error_ = a + " needs a value";
            return false;
          }
          take(a, args_[++i]);
        } else {
          error_ = "unknown option " + a;
          return false;
        }
      } else {
        positional->push_back(a);
      }
    }
    return true;
  }
  const std::string& error() const { return error_; }

 private:
  const std::vector<std::string>& args_;
  std::string error_;
};

// Starts the library as a host does: the chat callback, then qv_init.
class Session {
 public:
  Session() : progress_(stderr, ::isatty(STDERR_FILENO) == 1, g_context.verbosity) {
    set_progress(&progress_);
    qv_setchat(chat_to_progress);
  }
  ~Session() {
    qv_end();
    progress_.finish();
    qv_setchat(nullptr);
    set_progress(nullptr);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // 0, or the exit status of a failed start.
  int start() {
    const int result = qv_init();
    if (result == 0) return kExitOk;
    progress_.finish();
    std::fprintf(stderr, "qvcli: %s: %s (result %d)\nqvcli: the settings file %s cannot be opened; 'qvcli init' writes one\n",
                 g_context.command.c_str(), qv_errormsg(), result, settings_path().c_str());
    return kExitFailed;
  }
  void pause() { progress_.finish(); }

 private:
  Progress progress_;
};

bool verbose() { return g_context.verbosity == Verbosity::Verbose; }

// --- send ---------------------------------------------------------------

int cmd_send(const std::vector<std::string>& argv) {
  std::string message, mailbox, subject;
  bool have_message = false;
  long kind = kDefaultKind, option = 0;
  bool compress = true, encrypt = false;
  std::string bad;
  std::vector<std::string> files;
  Args args(argv);
  if (!args.parse({"--no-compress", "--encrypt"}, {"--message", "--mailbox", "--kind", "--subject", "--option"}, &files,
                  [&](const std::string& name, const std::string& value) {
                    if (name == "--message") {
                      message = value;
                      have_message = true;
                    } else if (name == "--mailbox") {
                      mailbox = value;
                    } else if (name == "--subject") {
                      subject = value;
                    } else if (name == "--kind") {
                      if (!parse_number(value, -32768, 32767, &kind)) bad = "--kind wants a number from -32768 to 32767";
                    } else if (name == "--option") {
                      if (!parse_number(value, 0, 255, &option)) bad = "--option wants a number from 0 to 255";
                    } else if (name == "--no-compress") {
                      compress = false;
                    } else if (name == "--encrypt") {
                      encrypt = true;
                    }
                  }))
    return usage_error(args.error());
  if (!bad.empty()) return usage_error(bad);
  if (have_message == !files.empty() || files.size() > 1) return usage_error("give one FILE or --message TEXT");
  if (mailbox.empty()) mailbox = read_setting(settings_path(), "user", "sourceid");
  if (mailbox.empty()) return usage_error("no --mailbox given and no [user] sourceid in " + settings_path());

  Session session;
  if (const int status = session.start()) return status;
  const char* subject_text = subject.empty() ? nullptr : subject.c_str();
  int result;
  if (have_message) {
    result = qv_send(message.data(), static_cast<unsigned>(message.size()), compress, encrypt, nullptr, nullptr,
                     mailbox.c_str(), static_cast<int>(kind), static_cast<int>(option), subject_text);
  } else {
    result = qv_sendfile(files[0].c_str(), compress, encrypt, nullptr, nullptr, mailbox.c_str(), static_cast<int>(kind),
                         static_cast<int>(option), subject_text);
  }
  if (result != 0) return library_failed(result);
  // Every request has a reply; for a stored document it carries the reference.
  std::vector<char> reply(kReplyCapacity);
  unsigned received = 0, reference = 0;
  result = qv_get(reply.data(), kReplyCapacity, &received, &reference);
  session.pause();
  if (result != 0) return library_failed(result);
  if (verbose()) std::printf("stored as document %u in mailbox %s\n", reference, mailbox.c_str());
  return kExitOk;
}

// --- fetch --------------------------------------------------------------

int cmd_fetch(const std::vector<std::string>& argv) {
  bool encrypt = false;
  std::vector<std::string> dirs;
  Args args(argv);
  if (!args.parse({"--encrypt"}, {}, &dirs, [&](const std::string&, const std::string&) { encrypt = true; }))
    return usage_error(args.error());
  if (dirs.size() > 1) return usage_error("give at most one DIR");
  const std::string dir = dirs.empty() ? "." : dirs[0];
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (!fs::is_directory(dir)) return failed(dir + " is not a directory");
  // The library appends the file's name to a path that ends with a separator.
  const std::string base = dir.back() == '/' ? dir : dir + "/";
  if (base.size() + 256 >= QV_PATH_SIZE) return failed("the path " + dir + " is too long");

  Session session;
  if (const int status = session.start()) return status;
  // The acknowledgement travels at the close, and the next connection may
  // reach the switch before it: a document can then come a second time. It
  // is stored again (the same bytes under the same name) but counted once.
  std::set<unsigned> fetched;
  for (;;) {
    int result = qv_send(nullptr, 0, 1, encrypt, nullptr, nullptr, "FETCH", QV_KIND_FETCH, 0, nullptr);
    if (result != 0) return library_failed(result);
    char path[QV_PATH_SIZE] = {};
    std::memcpy(path, base.c_str(), base.size() + 1);
    unsigned reference = 0;
    unsigned char kind = 0, option = 0;
    result = qv_getfile(path, &reference, &kind, &option);
    session.pause();
    int error_code = 0;
    qv_getstatus(nullptr, nullptr, nullptr, &error_code, nullptr, nullptr);
    if (result == QV_ERR_SEQUENCE && error_code == kErrorNoFile) {
      if (verbose()) std::printf("%zu document%s fetched\n", fetched.size(), fetched.size() == 1 ? "" : "s");
      return kExitOk;
    }
    if (result != 0) return library_failed(result);
    if (fetched.insert(reference).second) {
      std::printf("%s\n", path);
      std::fflush(stdout);
    }
    // The close acknowledges the document, which then leaves the inbox; the
    // next request connects anew.
    qv_disconnect();
  }
}

// --- inbox --------------------------------------------------------------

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

// --- init ---------------------------------------------------------------

bool write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  return static_cast<bool>(out);
}

int cmd_init(const std::vector<std::string>& argv) {
  SettingValues values;
  bool force = false;
  std::string bad;
  std::vector<std::string> rest;
  Args args(argv);
  if (!args.parse({"--force"}, {"--source", "--password", "--package", "--address", "--port"}, &rest,
                  [&](const std::string& name, const std::string& value) {
                    if (name == "--force") {
                      force = true;
                    } else if (name == "--source") {
                      if (value.empty() || value.size() > 8) bad = "--source wants 1 to 8 characters";
                      values["user"]["sourceid"] = value;
                    } else if (name == "--password") {
                      if (value.size() > 8) bad = "--password wants at most 8 characters";
                      values["user"]["password"] = value;
                    } else if (name == "--package") {
                      if (value.empty() || value.size() > 9) bad = "--package wants 1 to 9 characters";
                      values["user"]["SourceType"] = value;
                      values["user"]["packagecode"] = value;
                    } else if (name == "--address") {
                      values["IP"]["address"] = value;
                      values["IP"]["address2"] = value;
                    } else if (name == "--port") {
                      long port = 0;
                      if (!parse_number(value, 1, 65535, &port)) bad = "--port wants a number from 1 to 65535";
                      values["IP"]["port"] = value;
                      values["IP"]["port2"] = value;
                    }
                  }))
    return usage_error(args.error());
  if (!bad.empty()) return usage_error(bad);
  if (!rest.empty()) return usage_error("init takes no arguments");

  const fs::path dir = settings_dir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (!fs::is_directory(dir)) return failed(dir.string() + " is not a directory");
  const fs::path settings = dir / "qvbroker.ini";
  const fs::path catalogue = dir / "message.cfg";
  if (!force && fs::exists(settings)) return failed(settings.string() + " exists (--force replaces it)");
  if (!write_file(settings, sample_settings(values))) return failed("cannot write " + settings.string());
  if (force || !fs::exists(catalogue)) {
    if (!write_file(catalogue, kCatalogueText)) return failed("cannot write " + catalogue.string());
  }
  if (verbose()) std::printf("wrote %s and %s\n", settings.c_str(), catalogue.c_str());
  return kExitOk;
}

const Command kCommands[] = {
    {"send", kSendHelp, cmd_send},       {"fetch", kFetchHelp, cmd_fetch},    {"inbox", kInboxHelp, cmd_inbox},
    {"status", kStatusHelp, cmd_status}, {"init", kInitHelp, cmd_init},
};

const Command* find_command(const std::string& name) {
  for (const Command& c : kCommands)
    if (name == c.name) return &c;
  return nullptr;
}

int run(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // Options of every command may stand before or after the command's name.
  // The values of a command's own options are passed over: a message may
  // well read "-v".
  static const char* const kTakesValue[] = {"--message", "--mailbox", "--kind",     "--subject", "--option",
                                            "--source",  "--password", "--package", "--address", "--port"};
  std::vector<std::string> rest;
  bool help = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (std::find(std::begin(kTakesValue), std::end(kTakesValue), a) != std::end(kTakesValue)) {
      rest.push_back(a);
      if (i + 1 < args.size()) rest.push_back(args[++i]);
    } else if (a == "--dir") {
      if (i + 1 >= args.size()) return usage_error("--dir needs a value");
      g_context.dir = args[++i];
    } else if (a == "-v" || a == "--verbose") {
      g_context.verbosity = Verbosity::Verbose;
    } else if (a == "-q" || a == "--quiet") {
      g_context.verbosity = Verbosity::Quiet;
    } else if (a == "--help" || a == "-h") {
      help = true;
    } else {
      rest.push_back(a);
    }
  }
  if (!rest.empty() && rest[0] == "help") {
    rest.erase(rest.begin());
    help = true;
  }
  if (rest.empty()) {
    std::fputs(kUsage, help ? stdout : stderr);
    return help ? kExitOk : kExitUsage;
  }
  const Command* command = find_command(rest[0]);
  if (command == nullptr) return usage_error("unknown command " + rest[0]);
  g_context.command = command->name;
  if (help) {
    std::fputs(command->help, stdout);
    return kExitOk;
  }
  // The library finds its settings through QVDIR.
  if (!g_context.dir.empty()) ::setenv("QVDIR", g_context.dir.c_str(), 1);
  return command->run(std::vector<std::string>(rest.begin() + 1, rest.end()));
}

}  // namespace
}  // namespace qvcli

int main(int argc, char** argv) { return qvcli::run(argc, argv); }
