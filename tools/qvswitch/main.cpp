// qvswitch as a program: the same switch the tests run in-process.
#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <chrono>

#include "qvapi.h"

#include "link_options.h"
#include "serial_device.h"
#include "serial_options.h"
#include "switch_server.h"

namespace {

// Written only by on_signal and polled every 50 ms by the wait loops of run_serial_only and main;
// volatile sig_atomic_t is the type a handler may set.
volatile std::sig_atomic_t g_stop = 0;

// Only raises the flag: stopping the device and the switch happens on the main thread once its
// loop sees it.
void on_signal(int) { g_stop = 1; }

// Printed by --help, followed by the serial, link and TLS help texts, so options those parsers own
// are not described here.
const char kHelp[] =
    "usage: qvswitch --mailboxes DIR [--users FILE] [options]\n"
    "       qvswitch --serial KIND [serial options] [--mailboxes DIR ...]\n"
    "\n"
    "A message switch on TCP. Prints \"port N\" once it listens; stops on SIGINT or SIGTERM.\n"
    "\n"
    "  --help                this text (also -h)\n"
    "  --version             print the version and stop\n"
    "  --mailboxes DIR       mailbox root; each mailbox is a subdirectory\n"
    "  --users FILE          lines \"SOURCEID = password\"; '#' starts a comment\n"
    "  --user ID=PASSWORD    one more user (repeatable)\n"
    "                        A source id needs at least 8 characters (the transfer\n"
    "                        key is derived from 8): a shorter one stops the start.\n"
    "  --listen ADDR         listen address: an IPv4 or IPv6 literal (::1, ::) or a\n"
    "                        host name, which listens on each of its addresses, all\n"
    "                        on one port (default 127.0.0.1)\n"
    "  --port N              listen port (default 0: any free port)\n"
    "  --no-compress         deliver payloads uncompressed\n"
    "  --create-mailboxes    a document for a mailbox that is neither a user's nor an\n"
    "                        existing directory creates it (default: status 5)\n"
    "  --implicit-confirm    a next request with flag 0x0100 confirms a delivery\n"
    "                        too, not only the acknowledgement frame\n"
    "  --ack-only            only the acknowledgement frame confirms a delivery; by\n"
    "                        default flag 0x0100 on a request of the catalogue update\n"
    "                        pass (InboxList, FetchUpdate) confirms one as well\n"
    "  --max-frame N         frames longer than N bytes close the connection\n"
    "                        (default 4294967295: any frame a 32-bit length allows)\n"
    "  --max-document N      announced or sent documents above N bytes get status 14\n"
    "                        (default 4294967295)\n"
    "  --idle-timeout S      close a connection silent for S seconds (nothing read,\n"
    "                        or a write not taken); what it held and did not confirm\n"
    "                        is offered again (default 120; 0: never)\n"
    "  --max-connections N   serve at most N connections at once; one more is\n"
    "                        answered status 18 and closed (default: from the limit\n"
    "                        on open files, (limit - 16) / 3, at most 1000)\n"
    "  --wrong-key-delay-ms N  answer a wrong transfer key N ms late (default 1000)\n"
    "  --lockout-after N     N wrong keys in a row lock a source id out (default 5;\n"
    "                        0: never)\n"
    "  --peer-lockout-after N  N wrong keys from one address lock it out (default 20;\n"
    "                        0: never)\n"
    "  --lockout-seconds S   the first lock-out's length; each next one in a row\n"
    "                        doubles it, up to an hour (default 300); while locked\n"
    "                        out every request is answered status 17\n"
    "  --log FILE            the operator's log, appended to FILE (default: standard\n"
    "                        error): one line per connection, request, stored,\n"
    "                        delivered and confirmed document, wrong key, lock-out\n"
    "                        and resource error; never a password, key or payload\n"
    "  --log-format F        text (default: time, event, key=value) or json (one\n"
    "                        object per line)\n"
    "  --no-log              no log\n"
    "\n"
    "Documents stream: one arriving goes to its mailbox file as it comes off the\n"
    "wire, one delivered is read from its file, so a document of any size costs\n"
    "a connection a fixed amount of memory (about 1 MiB). Every connection is\n"
    "served by a thread of its own.\n"
    "\n"
    "Layout of DIR:\n"
    "  <MAILBOX>/<ref>.doc, <MAILBOX>/<ref>.meta   stored documents (written under a\n"
    "                                             temporary name, flushed, renamed,\n"
    "                                             the directory flushed, then\n"
    "                                             answered \"stored\")\n"
    "  <SOURCEID>.update                          a catalogue waiting for that user,\n"
    "                                             delivered as message.cfg\n"
    "  .reference                                 highest reference number reserved\n"
    "At start the switch removes what a run stopped part-way left in DIR: its\n"
    "hidden temporary files and any .doc without its .meta (never answered\n"
    "\"stored\"), and names them on standard error. One switch per DIR.\n"
    "\n"
    "Requests: a kind above 256 stores the document in the mailbox named by the item\n"
    "name (a user's name in any case is that user's mailbox, created when missing);\n"
    "kind 0 \"Fetch\" delivers the oldest waiting document of the caller's inbox\n"
    "(the mailbox named by its source id); subject \"InboxList\" lists the inbox\n"
    "(\"ref|kind|file name|\" lines, \"0|252|message.cfg|\" when an update waits);\n"
    "subject \"FetchUpdate\" with \"252|\" delivers the update. Any other request\n"
    "gets status 16. A delivery leaves the inbox when the client acknowledges it\n"
    "(see --ack-only and --implicit-confirm); a rejection or a lost connection\n"
    "keeps it. Within one connection a delivered document is not offered again.\n"
    "A document sent without a file name is delivered as doc<ref>.dat.\n"
    "Statuses: 5 no such mailbox, 10 bad checksum, 11 unknown user, 12 bad transfer\n"
    "key, 13 payload does not match its size, 14 document too large, 15 cannot store\n"
    "(disk full, write failed), 16 request not served, 17 locked out (wrong transfer\n"
    "keys), 18 too many connections.\n"
    "\n"
"Faults (applied to the next --fault-times replies; 0 = every reply):\n"
    "  --delay-ms N          wait N ms before replying\n"
    "  --close-after N       write N reply bytes, then close the connection\n"
    "  --bad-checksum        reply checksum off by one\n"
    "  --error-status N      answer with status N (request not processed)\n"
    "  --error-text TEXT     its text (default \"injected error\")\n"
    "  --long-error-text N   answer with an error text of N bytes (status 99 or --error-status)\n"
    "  --no-answer           never reply\n"
    "  --data-size-excess N  data_size promises N bytes more than the frame carries\n"
    "  --short-frame-length  frame_length one below 54 + a + b\n"
    "  --reply-file-name S   the reply names file S (e.g. ../evil.txt)\n"
    "  --fault-times N       default 1\n";

// What a link did, for the operator.
void log_link(const qvs::LinkReport& r) {
  // One line on standard error per finished link. Each noise figure is printed as a sent/received
  // pair from noise_sent and noise_received, while "frames cut" prints only the count of the sent
  // direction.
  std::fprintf(stderr,
               "qvswitch: link ended (%s): frames sent %llu, received %llu, bad %llu, go-backs %llu, "
               "repeats %llu; noise sent/received: replaced %llu/%llu, dropped %llu/%llu, inserted %llu/%llu, "
               "frames cut %llu\n",
               r.end == qvs::LinkReport::End::LineGone ? "line dropped" : "stopped",
               static_cast<unsigned long long>(r.stats.frames_sent),
               static_cast<unsigned long long>(r.stats.frames_received),
               static_cast<unsigned long long>(r.stats.bad_frames), static_cast<unsigned long long>(r.stats.go_backs),
               static_cast<unsigned long long>(r.stats.repeats),
               static_cast<unsigned long long>(r.noise_sent.replaced),
               static_cast<unsigned long long>(r.noise_received.replaced),
               static_cast<unsigned long long>(r.noise_sent.dropped),
               static_cast<unsigned long long>(r.noise_received.dropped),
               static_cast<unsigned long long>(r.noise_sent.inserted),
               static_cast<unsigned long long>(r.noise_received.inserted),
               static_cast<unsigned long long>(r.noise_sent.cut));
}

// Starts the serial mode's device and prints its path; null on failure. With
// a switch, the switch's side of the link runs on the line after "$$".
std::unique_ptr<qvs::SerialDevice> start_device(const qvs::SerialOptions& serial, qvs::QvSwitch* sw = nullptr,
                                                const qvs::LinkOptions* link = nullptr) {
  // Used by both serial paths. In serial-only mode sw and link stay null and the device runs
  // without a line handler.
  auto device = std::make_unique<qvs::SerialDevice>(serial.device);
  device->set_log([](const std::string& text) { std::fprintf(stderr, "qvswitch: %s\n", text.c_str()); });
  // The handler keeps raw pointers to sw and link, so both must outlive the device. main ensures
  // this by declaring them first and resetting the device before stopping the switch. When the
  // link ends, its report goes to log_link.
  if (sw != nullptr && link != nullptr)
    device->set_line_handler([sw, link](int fd, const std::atomic<bool>& stop) { log_link(sw->serve_link(fd, *link, stop)); });
  std::string error;
  // On failure the error is printed here and null returned, so callers only need to test the
  // pointer before returning 1.
  if (!device->start(&error, serial.link_path)) {
    std::fprintf(stderr, "qvswitch: %s\n", error.c_str());
    return nullptr;
  }
  // The line names the link path when one was given, otherwise the device's own path. The flush
  // lets a program reading standard output see it at once instead of when the buffer fills.
  std::printf("device %s\n", serial.link_path.empty() ? device->device_path().c_str() : serial.link_path.c_str());
  std::fflush(stdout);
  return device;
}

// Serial mode with no mailbox root: only the device runs, with no switch behind it. When a signal
// arrives the function returns and the unique_ptr destroys the device.
int run_serial_only(const qvs::SerialOptions& serial) {
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  std::unique_ptr<qvs::SerialDevice> device = start_device(serial);
  if (!device) return 1;
  while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return 0;
}

}  // namespace

// Parses every argument first, then checks combinations, then runs either the serial device alone
// or the TCP switch, optionally with a device whose line is served by the switch. Exit status 2
// means bad arguments, 1 means a failed start.
int main(int argc, char** argv) {
  qvs::SwitchConfig config;
  // An empty log means no log, which is what --no-log produces. --log and --no-log simply
  // overwrite this field, so whichever comes last wins.
  config.log = "-";  // the program logs to standard error unless told otherwise
  qvs::Fault fault;
  bool want_fault = false;
  qvs::SerialOptions serial;
  std::string serial_error;
  qvs::LinkOptions link;
  bool want_link = false;
  bool ack_only = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Takes the next argument by advancing the loop index, so an option with a value consumes two
    // entries. A missing value ends the program with status 2.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "qvswitch: %s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    // A size above what 32 bits hold is the largest one.
    auto size32 = [](long n) { return n > static_cast<long>(UINT32_MAX) ? UINT32_MAX : static_cast<uint32_t>(n); };
    // Accepts only base-10 text that is entirely digits and not negative; "12k" stops at 'k' and
    // exits 2. Text beyond long's range comes back from strtol as LONG_MAX, so most callers clamp
    // the result before narrowing it.
    auto number = [&]() -> long {
      const std::string v = value();
      char* end = nullptr;
      const long n = std::strtol(v.c_str(), &end, 10);
      if (v.empty() || *end != '\0' || n < 0) {
        std::fprintf(stderr, "qvswitch: %s wants a number, not %s\n", a.c_str(), v.c_str());
        std::exit(2);
      }
      return n;
    };
    // Help and version return before any check, so they work even without --mailboxes.
    if (a == "--help" || a == "-h") {
      std::fputs(kHelp, stdout);
      std::fputs(qvs::kSerialHelp, stdout);
      std::fputs(qvs::kLinkHelp, stdout);
      std::fputs(qvs::kTlsHelp, stdout);
      return 0;
    } else if (a == "--version") {
      std::puts("qvswitch " QV_VERSION_STRING);
      return 0;
    } else if (a == "--mailboxes") {
      config.mailbox_dir = value();
    } else if (a == "--users") {
      config.users_file = value();
    } else if (a == "--user") {
      // Splits at the first '=': "ABCDEFGH=pw=x" gives id "ABCDEFGH" and password "pw=x". Text
      // with no '=' becomes an id with an empty password.
      const std::string v = value();
      const auto eq = v.find('=');
      config.users.push_back({v.substr(0, eq), eq == std::string::npos ? "" : v.substr(eq + 1)});
    } else if (a == "--listen") {
      config.listen_address = value();
    } else if (a == "--port") {
      config.port = static_cast<uint16_t>(number());
    } else if (a == "--no-compress") {
      config.compress_replies = false;
    } else if (a == "--create-mailboxes") {
      config.create_mailboxes = true;
    } else if (a == "--implicit-confirm") {
      config.confirm_on_reply_seen = true;
    } else if (a == "--ack-only") {
      ack_only = true;
    } else if (a == "--max-frame") {
      // size32 saturates instead of wrapping: 5000000000 becomes 4294967295, the default meaning
      // "any size".
      config.max_frame_length = size32(number());
    } else if (a == "--max-document") {
      config.max_document_size = size32(number());
    } else if (a == "--idle-timeout") {
      // Clamped to one year of seconds so the cast to int cannot overflow. The other int settings
      // are clamped the same way.
      config.idle_timeout_seconds = static_cast<int>(std::min(number(), 86400L * 365));
    } else if (a == "--max-connections") {
      config.max_connections = static_cast<int>(std::min(number(), 1000000L));
    } else if (a == "--wrong-key-delay-ms") {
      config.key_guard.delay_ms = static_cast<int>(std::min(number(), 600000L));
    } else if (a == "--lockout-after") {
      config.key_guard.source_limit = static_cast<int>(std::min(number(), 1000000L));
    } else if (a == "--peer-lockout-after") {
      config.key_guard.peer_limit = static_cast<int>(std::min(number(), 1000000L));
    } else if (a == "--lockout-seconds") {
      config.key_guard.lock_seconds = static_cast<int>(std::min(number(), 86400L * 365));
    } else if (a == "--log") {
      config.log = value();
    } else if (a == "--no-log") {
      config.log.clear();
    } else if (a == "--log-format") {
      const std::string f = value();
      if (f != "text" && f != "json") {
        std::fprintf(stderr, "qvswitch: --log-format wants text or json, not %s\n", f.c_str());
        return 2;
      }
      config.log_format = f == "json" ? qvs::LogFormat::Json : qvs::LogFormat::Text;
    } else if (a == "--delay-ms") {
      // Each option that injects a fault also sets want_fault. --error-text and --fault-times only
      // adjust a fault, so either one alone injects nothing.
      fault.delay_ms = static_cast<int>(number());
      want_fault = true;
    } else if (a == "--close-after") {
      fault.close_after_bytes = number();
      want_fault = true;
    } else if (a == "--bad-checksum") {
      // The chained assignment sets the fault flag and want_fault to true in one step.
      fault.bad_checksum = want_fault = true;
    } else if (a == "--error-status") {
      fault.error_status = static_cast<uint8_t>(number());
      want_fault = true;
    } else if (a == "--error-text") {
      fault.error_text = value();
    } else if (a == "--long-error-text") {
      fault.long_error_text = static_cast<std::size_t>(number());
      want_fault = true;
    } else if (a == "--no-answer") {
      fault.no_answer = want_fault = true;
    } else if (a == "--data-size-excess") {
      fault.data_size_excess = static_cast<uint32_t>(number());
      want_fault = true;
    } else if (a == "--short-frame-length") {
      fault.short_frame_length = want_fault = true;
    } else if (a == "--reply-file-name") {
      fault.reply_file_name = value();
      want_fault = true;
    } else if (a == "--fault-times") {
      fault.times = static_cast<int>(number());
    } else if (const int tls_took = qvs::take_tls_option(argc, argv, i, config.tls, serial_error); tls_took != 0) {
      if (tls_took < 0) {
        std::fprintf(stderr, "qvswitch: %s\n", serial_error.c_str());
        return 2;
      }
    } else if (const int took = qvs::take_link_option(argc, argv, i, link, serial_error); took != 0) {
      if (took < 0) {
        std::fprintf(stderr, "qvswitch: %s\n", serial_error.c_str());
        return 2;
      }
      want_link = true;
    } else if (const int taken = qvs::take_serial_option(argc, argv, i, serial, serial_error); taken != 0) {
      if (taken < 0) {
        std::fprintf(stderr, "qvswitch: %s\n", serial_error.c_str());
        return 2;
      }
    } else {
      std::fprintf(stderr, "qvswitch: unknown option %s (see --help)\n", a.c_str());
      return 2;
    }
  }
  // Checked after the loop, so the two flags conflict in either order.
  if (ack_only && config.confirm_on_reply_seen) {
    std::fputs("qvswitch: --ack-only and --implicit-confirm contradict each other\n", stderr);
    return 2;
  }
  // Unless --ack-only is given, confirming a delivery through the update pass is on.
  config.confirm_on_update_pass = !ack_only;
  if (const std::string why = qvs::check_tls_options(config.tls); !why.empty()) {
    std::fprintf(stderr, "qvswitch: %s\n", why.c_str());
    return 2;
  }
  // Link options configure the switch's side of the serial line, so they mean nothing without both
  // the device and a switch to serve it.
  if (want_link && !(serial.enabled && !config.mailbox_dir.empty())) {
    std::fputs("qvswitch: the --link- options need --serial and --mailboxes (see --help)\n", stderr);
    return 2;
  }
  // Serial without mailboxes takes the device-only path before any switch setting is used. TLS and
  // fault options are still parsed but have no effect there.
  if (serial.enabled && config.mailbox_dir.empty()) return run_serial_only(serial);
  if (config.mailbox_dir.empty()) {
    std::fputs("qvswitch: --mailboxes DIR is required (see --help)\n", stderr);
    return 2;
  }
  // Handlers are installed before the switch starts, so a signal during start-up is not lost; the
  // loop below will see g_stop at once.
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  // A file size limit makes a write fail (answered "cannot store") rather
  // than end the switch.
  std::signal(SIGXFSZ, SIG_IGN);
  // sw is declared before device, so it outlives the device's line handler even on an early
  // return.
  qvs::QvSwitch sw(config);
  std::string error;
  if (!sw.start(&error)) {
    std::fprintf(stderr, "qvswitch: %s\n", error.c_str());
    return 1;
  }
  // Lists the files that opening the store removed, so the operator can see what an interrupted
  // run left behind.
  for (const auto& path : sw.leftovers_removed())
    std::fprintf(stderr, "qvswitch: removed %s, left by an interrupted run\n", path.c_str());
  if (want_fault) sw.set_fault(fault);
  // Printed only after start has succeeded, so the port is already listening. With --port 0 this
  // line is how a caller learns which port was chosen.
  std::printf("port %u\n", static_cast<unsigned>(sw.port()));
  std::fflush(stdout);
  std::unique_ptr<qvs::SerialDevice> device;
  // The device starts after the switch because its line handler calls sw->serve_link. A device
  // that fails to start ends the program with status 1.
  if (serial.enabled && !(device = start_device(serial, &sw, &link))) return 1;
  while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The device, whose handler holds pointers to sw and link, is destroyed before the switch is
  // stopped.
  device.reset();
  sw.stop();
  return 0;
}
