// send and fetch: documents to the switch and back.
#include "commands.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "cli_common.h"
#include "qvapi.h"
#include "settings_file.h"

namespace qvcli {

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
    "  --kind N         the document kind, stored with it (default 5; not 0,\n"
    "                   121 or 122; 127, 139 and 253 are the switch's own)\n"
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

namespace {

namespace fs = std::filesystem;

constexpr int kDefaultKind = 5;
constexpr unsigned kReplyCapacity = 1u << 20;
constexpr int kErrorNoFile = 65;  // the reply carries no file: nothing waits

}  // namespace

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
  // These kinds are not documents: 0 is a Fetch, whose reply (a waiting
  // document) this command would read and drop; 121 and 122 are commands.
  if (kind == QV_KIND_FETCH || kind == 121 || kind == 122)
    return usage_error("--kind " + std::to_string(kind) + " is not a document kind (qvcli fetch fetches)");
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
  // The library appends the file's name to a path that ends with a separator
  // (a backslash is one on every system).
  const std::string base = dir.back() == '/' || dir.back() == '\\' ? dir : dir + "/";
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

}  // namespace qvcli
