// send and fetch: documents to the switch and back.
#include "commands.h"

#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "cli_common.h"
#include "host_system.h"
#include "qvclient.h"
#include "settings_file.h"

namespace qvcli {

const char kSendHelp[] =
    "usage: qvcli send [options] FILE\n"
    "       qvcli send [options] --message TEXT\n"
    "\n"
    "Sends a file, or a text, as a document that the switch stores in a mailbox.\n"
    "Prints nothing on success (-v: the reference number the switch gave it).\n"
    "A progress bar with the rate and the time left is shown on a terminal for\n"
    "transfers of 64 KiB and more, plain progress lines when standard error is\n"
    "not a terminal. A send that fails once connected may have been stored all\n"
    "the same: look with `qvcli inbox` as the mailbox's owner before sending\n"
    "again. An empty file or --message is refused: a document needs at least\n"
    "one byte.\n"
    "\n"
    "  --message TEXT   send TEXT instead of a file\n"
    "  --mailbox NAME   the mailbox that stores it, 1 to 8 characters (default:\n"
    "                   your own source id, [user] sourceid)\n"
    "  --kind N         the document kind, stored with it as N + 256 (default 5;\n"
    "                   -32768 to 32767 but not -256 to 0, a multiple of 256,\n"
    "                   121, 122, 127 or 253, which are not stored documents)\n"
    "  --subject TEXT   the subject carried with it\n"
    "  --option N       the option byte stored with it (default 0)\n"
    "  --no-compress    send the payload as it is (default: compressed)\n"
    "  --encrypt        encipher the payload\n";

const char kFetchHelp[] =
    "usage: qvcli fetch [options] [DIR]\n"
    "\n"
    "Fetches the documents waiting for you, one after another until none waits,\n"
    "and stores each in DIR (default: the current directory; created when\n"
    "missing) under the name the switch gives it. An existing file is never\n"
    "replaced: a document whose name is taken is stored as NAME.1 (or .2, ...)\n"
    "and the new name reported. Prints the path of each file stored. Each\n"
    "document leaves your inbox once it is stored and flushed to disk; one that\n"
    "was stored just before qvcli was stopped comes again (delivery is at least\n"
    "once: recognise it by its reference number, which -v prints, and its\n"
    "content). A name that cannot be used here is replaced by one made from the\n"
    "document. A fetch that makes no progress (the same document round after\n"
    "round) or meets a document it cannot take stops with status 1 and names it.\n"
    "\n"
    "  --encrypt        ask for the documents enciphered on the wire\n";

namespace {

namespace fs = std::filesystem;

constexpr int kDefaultKind = 5;
constexpr std::size_t kMailboxLength = 8;  // what a request carries of an item name
constexpr int kErrorNoFile = 65;  // the reply carries no file: nothing waits
constexpr int kErrorKindNoFile = 80;  // a document whose kind reads as "no file": it stays on the switch
constexpr int kStuckRounds = 2;  // rounds in a row without progress that stop a fetch
constexpr int kLastNumber = 999;  // of NAME.1 .. NAME.999

// Why a host kind is not a document the switch stores and hands back, or
// empty when it is one. A kind k travels as k + 256 kept to 16 bits.
std::string kind_refused(long long kind) {
  if (kind == QV_KIND_FETCH || kind == 121 || kind == 122) return "is a command, not a document";
  if (kind == 127 || kind == 253) return "is kept for the switch's own services";
  if (kind >= -256 && kind < 0) return "travels as a command kind (" + std::to_string(kind + 256) + ")";
  // The kind a fetch reports is the low byte of the stored one, and 0 there
  // means "no document": such a document could never be fetched.
  if (kind % 256 == 0) return "is a multiple of 256, which a fetch cannot tell from no document";
  return "";
}

// A send that failed once connected may have been stored all the same,
// unless the switch itself refused it.
int send_failed(Session& session, bool connected, const std::string& mailbox) {
  const bool refused_by_switch = session.error().error_class == QVC_ERR_REMOTE;
  const int status = session.failed();
  if (connected && !refused_by_switch)
    std::fprintf(stderr,
                 "qvcli: send: the document may have been stored in mailbox %s all the same; its owner sees it "
                 "with 'qvcli inbox' (look before sending it again)\n",
                 mailbox.c_str());
  return status;
}

// The first of name, name.1 .. name.999 free in dir; empty when none is.
std::string free_name(const fs::path& dir, const std::string& name) {
  std::error_code ec;
  if (!fs::exists(dir / name, ec)) return name;
  for (int k = 1; k <= kLastNumber; ++k) {
    const std::string numbered = name + "." + std::to_string(k);
    if (!fs::exists(dir / numbered, ec)) return numbered;
  }
  return "";
}

constexpr const char* kScratchPrefix = ".qvcli-fetch.";
// Inside a working directory: what proves that qvcli made it.
constexpr const char* kScratchMarker = ".qvcli-scratch";
constexpr std::size_t kTokenLength = 16;

std::string marker_text(const std::string& token) { return "qvcli fetch working directory " + token + "\n"; }

std::string random_token() {
  std::random_device device;
  char text[kTokenLength + 1];
  std::snprintf(text, sizeof text, "%08x%08x", static_cast<unsigned>(device()), static_cast<unsigned>(device()));
  return text;
}

bool is_token(const std::string& text) {
  return text.size() == kTokenLength &&
         text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The whole of a small file; nothing when it is not a regular file (a link
// included) or larger than limit.
std::optional<std::string> small_file(const fs::path& path, std::size_t limit) {
  std::error_code ec;
  if (fs::symlink_status(path, ec).type() != fs::file_type::regular || fs::file_size(path, ec) > limit || ec)
    return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) return std::nullopt;
  return text;
}

// Working directories left by a fetch that could not clean up (killed
// outright; on Windows the library's open file cannot be deleted while the
// process ends). What they hold was never acknowledged, so the switch still
// has it. Only what qvcli provably made is removed: a directory (a delivered
// document is always a file) named .qvcli-fetch.PID.TOKEN whose marker file
// holds that same random token, of a process no longer running. Anything
// else of a like name is left alone.
void sweep_stale_scratch(const fs::path& dir) {
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(kScratchPrefix, 0) != 0) continue;
    const std::string rest = name.substr(std::strlen(kScratchPrefix));
    const std::size_t dot = rest.find('.');
    long long pid = 0;
    if (dot == std::string::npos || !parse_number(rest.substr(0, dot), 1, INT32_MAX, &pid)) continue;
    const std::string token = rest.substr(dot + 1);
    std::error_code type_ec;
    if (!is_token(token) || it->symlink_status(type_ec).type() != fs::file_type::directory) continue;
    if (process_running(static_cast<long>(pid))) continue;
    if (small_file(it->path() / kScratchMarker, 256) != marker_text(token)) continue;
    std::error_code ignored;
    fs::remove_all(it->path(), ignored);
  }
}

// The fetch's working directory inside DIR: the library writes each file
// there (replacing nothing of the user's), and qvcli moves it out under a
// free name. Its name carries the process id and a random token, and the
// marker file in it the same token, so that a later fetch can tell it from
// anything else. Removed on every way out.
class FetchScratch {
 public:
  explicit FetchScratch(const fs::path& dir)
      : token_(random_token()), path_(dir / (kScratchPrefix + std::to_string(process_id()) + "." + token_)) {}
  ~FetchScratch() {
    set_scratch_dir("");
    std::error_code ec;
    if (made_) fs::remove_all(path_, ec);
  }
  FetchScratch(const FetchScratch&) = delete;
  FetchScratch& operator=(const FetchScratch&) = delete;

  // Removes it now (qvcli is about to end without its destructors).
  void remove() {
    set_scratch_dir("");
    std::error_code ec;
    if (made_) fs::remove_all(path_, ec);
    made_ = false;
  }

  bool make() {
    std::error_code ec;
    // An existing entry of that name is not qvcli's: it is left as it is.
    if (!fs::create_directory(path_, ec) || ec) return false;
    made_ = true;
    if (write_private_file((path_ / kScratchMarker).string(), marker_text(token_), false) != WriteOutcome::Written) {
      remove();
      return false;
    }
    set_scratch_dir(path_.string());
    return true;
  }
  const fs::path& path() const { return path_; }

 private:
  std::string token_;
  fs::path path_;
  bool made_ = false;
};

// True when both files hold the same bytes.
bool same_content(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  const auto size_a = fs::file_size(a, ec);
  if (ec) return false;
  const auto size_b = fs::file_size(b, ec);
  if (ec || size_a != size_b) return false;
  std::ifstream in_a(a, std::ios::binary), in_b(b, std::ios::binary);
  std::vector<char> buf_a(64 * 1024), buf_b(64 * 1024);
  while (in_a && in_b) {
    in_a.read(buf_a.data(), static_cast<std::streamsize>(buf_a.size()));
    in_b.read(buf_b.data(), static_cast<std::streamsize>(buf_b.size()));
    if (in_a.gcount() != in_b.gcount() ||
        !std::equal(buf_a.begin(), buf_a.begin() + in_a.gcount(), buf_b.begin()))
      return false;
  }
  return in_a.eof() && in_b.eof();
}

std::string documents_text(std::size_t n) { return std::to_string(n) + (n == 1 ? " document" : " documents"); }

}  // namespace

// --- send ---------------------------------------------------------------

int cmd_send(const std::vector<std::string>& argv) {
  std::string message, mailbox, subject;
  bool have_message = false;
  long long kind = kDefaultKind, option = 0;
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
                      if (value.empty() || value.size() > kMailboxLength)
                        bad = "--mailbox wants 1 to 8 characters (a request carries no more): " + value;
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
  if (const std::string why = kind_refused(kind); !why.empty())
    return usage_error("--kind " + std::to_string(kind) + " " + why + " (qvcli fetch fetches)");
  if (have_message == !files.empty() || files.size() > 1) return usage_error("give one FILE or --message TEXT");
  // The library sends no payload of 0 bytes (it says the file cannot be
  // opened), and to it a text of length 0 names a file: an empty document is
  // refused here, saying why.
  if (have_message && message.empty())
    return failed("an empty --message is not sent: a document needs at least one byte");
  if (!have_message) {
    std::error_code ec;
    if (fs::is_regular_file(files[0], ec) && fs::file_size(files[0], ec) == 0 && !ec)
      return failed(files[0] + " is empty and is not sent: a document needs at least one byte");
  }
  if (mailbox.empty()) {
    mailbox = read_setting(settings_path(), "user", "sourceid");
    if (mailbox.empty()) return usage_error("no --mailbox given and no [user] sourceid in " + settings_path());
    if (mailbox.size() > kMailboxLength)
      return usage_error("[user] sourceid in " + settings_path() + " is longer than 8 characters; give --mailbox");
  }

  Session session;
  if (const int status = session.start()) return status;
  // Connecting apart tells a send that never reached the switch from one
  // that may have been stored.
  if (qvc_connect(session.client()) != 0) return session.failed();
  qvc_request request{};
  request.kind = static_cast<int>(kind);
  request.item_name = mailbox.c_str();
  request.subject = subject.empty() ? nullptr : subject.c_str();
  request.option = static_cast<int>(option);
  request.compress = compress ? 1 : 0;
  request.encrypt = encrypt ? 1 : 0;
  const int result = have_message
                         ? qvc_send(session.client(), &request, message.data(), static_cast<unsigned>(message.size()))
                         : qvc_sendfile(session.client(), &request, files[0].c_str());
  // A file that cannot be opened was never sent.
  if (result != 0) return send_failed(session, session.error().error_class != QV_ERR_FILE, mailbox);
  // Every request has a reply, read whole; for a stored document it
  // carries the reference.
  unsigned reference = 0;
  std::string payload;
  if (!session.read_reply(&reference, &payload)) return send_failed(session, true, mailbox);
  session.pause();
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
  const fs::path dir = dirs.empty() ? fs::path(".") : fs::path(dirs[0]);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (!fs::is_directory(dir)) return failed(dir.string() + " is not a directory");
  sweep_stale_scratch(dir);
  FetchScratch scratch(dir);
  // The library appends the file's name to a path that ends with a separator
  // (a backslash is one on every system).
  const std::string base = scratch.path().string() + "/";
  if (base.size() + 256 >= QV_PATH_SIZE) return failed("the path " + dir.string() + " is too long");
  if (!scratch.make()) return failed("cannot make a working directory in " + dir.string());

  Session session;
  if (const int status = session.start()) return status;
  // A document can come a second time when its acknowledgement reached the
  // switch after the next Fetch, or when the close could not get it there.
  // The reference alone does not tell documents apart (a host sees 4 of its
  // 8 bytes, and nothing makes a switch number uniquely): a repeat is one
  // with the same reference and the same bytes as a file stored before.
  std::map<unsigned, std::vector<fs::path>> stored;
  std::size_t fetched = 0;
  // Rounds in a row that brought nothing new, and closes in a row whose
  // acknowledgement the switch did not confirm: two of either and the fetch
  // would go round for ever on the same document.
  int rounds_without_progress = 0;
  int unconfirmed_in_a_row = 0;
  qvc_request fetch{};
  fetch.kind = QV_KIND_FETCH;
  fetch.item_name = "FETCH";
  fetch.compress = 1;
  fetch.encrypt = encrypt ? 1 : 0;
  for (;;) {
    if (qvc_send(session.client(), &fetch, nullptr, 0) != 0) return session.failed();
    qvc_fileinfo file{};
    const int result = qvc_getfile(session.client(), base.c_str(), QVC_REPLACE, &file);
    const qvc_errorinfo error = session.error();
    session.pause();
    for (const std::string& text : session.progress().take_renamed())
      std::fprintf(stderr, "qvcli: fetch: %s\n", text.c_str());
    if (result == QV_ERR_SEQUENCE && error.code == kErrorNoFile) {
      if (verbose()) std::printf("%s fetched\n", documents_text(fetched).c_str());
      return kExitOk;
    }
    const unsigned reference = file.reference;
    if (result == QV_ERR_SEQUENCE && error.code == kErrorKindNoFile) {
      // The switch serves the oldest document first: this one, refused, comes
      // back on every Fetch, and the documents after it wait behind it.
      std::fprintf(stderr,
                   "qvcli: fetch: document %u cannot be fetched as a file: its kind is a multiple of 256, which a "
                   "fetch reads as \"no file\"; it stays on the switch, and the documents after it wait ('qvcli "
                   "inbox' lists them; its sender can send it again with another kind)\n"
                   "qvcli: fetch: %s fetched, documents still wait\n",
                   reference, documents_text(fetched).c_str());
      return kExitFailed;
    }
    if (result != 0) return session.failed();
    const std::string name = fs::path(file.path).filename().string();
    const fs::path staged = scratch.path() / name;
    std::vector<fs::path>& same_reference = stored[reference];
    const auto first_copy = std::find_if(same_reference.begin(), same_reference.end(),
                                         [&](const fs::path& p) { return same_content(p, staged); });
    const bool repeat = first_copy != same_reference.end();
    if (repeat) {
      if (verbose())
        std::printf("document %u came again; the copy stored first, %s, is kept\n", reference,
                    first_copy->string().c_str());
      fs::remove(staged, ec);
    } else {
      if (!same_reference.empty())
        std::fprintf(stderr, "qvcli: fetch: document %u came again with other content: kept as a document of its "
                     "own\n", reference);
      // Moved out under a free name; a name taken meanwhile by another
      // program is passed over too.
      fs::path target;
      MoveOutcome moved = MoveOutcome::Exists;
      for (int tries = 0; moved == MoveOutcome::Exists && tries <= kLastNumber; ++tries) {
        const std::string free = free_name(dir, name);
        if (free.empty()) break;
        target = dir / free;
        moved = move_without_replacing(staged.string(), target.string());
      }
      if (moved != MoveOutcome::Moved || !flush_directory(dir.string())) {
        // Ending without the close leaves the document with the switch.
        std::fprintf(stderr, "qvcli: fetch: cannot store %s in %s (no free name, or the move failed); it stays on "
                     "the switch\n", name.c_str(), dir.string().c_str());
        std::fflush(stdout);
        std::fflush(stderr);
        scratch.remove();
        std::_Exit(kExitFailed);
      }
      if (target.filename() != name)
        std::fprintf(stderr, "qvcli: fetch: %s exists; document %u stored as %s\n", (dir / name).string().c_str(),
                     reference, target.filename().string().c_str());
      std::printf("%s\n", target.string().c_str());
      if (verbose()) std::printf("  document %u, kind %d, option %d\n", reference, file.kind, file.option);
      std::fflush(stdout);
      same_reference.push_back(target);
      ++fetched;
    }
    // The close acknowledges the document, which then leaves the inbox; the
    // next request connects anew.
    const unsigned unconfirmed_before = session.progress().unconfirmed_closes();
    qvc_disconnect(session.client());
    const bool confirmed = session.progress().unconfirmed_closes() == unconfirmed_before;
    rounds_without_progress = repeat ? rounds_without_progress + 1 : 0;
    unconfirmed_in_a_row = confirmed ? 0 : unconfirmed_in_a_row + 1;
    if (rounds_without_progress >= kStuckRounds || unconfirmed_in_a_row >= kStuckRounds) {
      const std::string why =
          unconfirmed_in_a_row >= kStuckRounds
              ? "the switch did not confirm the acknowledgement of " + std::to_string(kStuckRounds) +
                    " closes in a row (the line loses it), so it keeps the document"
              : "the switch delivered it again " + std::to_string(rounds_without_progress) +
                    " times in a row after it was stored and acknowledged";
      std::fprintf(stderr,
                   "qvcli: fetch: stopped: document %u (%s) is stuck: %s; it stays on the switch\n"
                   "qvcli: fetch: %s fetched\n",
                   reference, name.c_str(), why.c_str(), documents_text(fetched).c_str());
      return kExitFailed;
    }
  }
}

}  // namespace qvcli
