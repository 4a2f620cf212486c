// qvcli: a command-line host of qvapi32a. It uses the library through its
// handle API (qvclient.h), linked from the shared library, as any host would.
//
// Quiet on success unless asked (-v); errors go to standard error with the
// library's own text; the exit statuses are listed in the usage text.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "cli_common.h"
#include "commands.h"
#include "host_system.h"
#include "qvapi.h"

namespace qvcli {
namespace {

// run prints this to standard output when help is asked for, and to standard error with status 2
// when no command is left.
const char kUsage[] =
    "usage: qvcli [--dir DIR] [-v | -q] COMMAND [options]\n"
    "       qvcli --version\n"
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
    "  init                   write qvbroker.ini and message.cfg\n"
    "  help [COMMAND]         this text, or a command's\n"
    "\n"
    "options of every command:\n"
    "  --dir DIR    directory of qvbroker.ini and message.cfg (default: $QVDIR,\n"
    "               else the current directory)\n"
    "  -v, --verbose  show every event of the library with its level\n"
    "  -q, --quiet    show no events and no progress (not with -v)\n"
    "  -h, --help     help; `qvcli COMMAND --help` for a command\n"
    "  --version      print qvcli's version\n"
    "\n"
    "exit status:\n"
    "  0    success\n"
    "  1    failure: the library's error text, or the reason, on standard error\n"
    "  2    bad usage\n"
    "  129  hung up (SIGHUP)\n"
    "  130  interrupted (Ctrl-C, SIGINT)\n"
    "  143  terminated (SIGTERM)\n"
    "An interrupt removes the partial file of a fetch (on Windows, which keeps\n"
    "a file open until its process ends, the next fetch does); the document\n"
    "being fetched stays on the switch and comes again.\n";

// One subcommand: run receives the arguments that follow the command's name.
struct Command {
  const char* name;
  const char* help;
  std::function<int(const std::vector<std::string>&)> run;
};

const Command kCommands[] = {
    {"send", kSendHelp, cmd_send},       {"fetch", kFetchHelp, cmd_fetch},    {"inbox", kInboxHelp, cmd_inbox},
    {"status", kStatusHelp, cmd_status}, {"init", kInitHelp, cmd_init},
};

// Exact, case-sensitive match against kCommands; nullptr lets run report an unknown command.
const Command* find_command(const std::string& name) {
  for (const Command& c : kCommands)
    if (name == c.name) return &c;
  return nullptr;
}

int run(int argc, char** argv) {
  // argv[0], the program's name, is dropped.
  std::vector<std::string> args(argv + 1, argv + argc);
  // Options of every command may stand before or after the command's name.
  // The values of a command's own options are passed over: a message may
  // well read "-v".
  static const char* const kTakesValue[] = {"--message", "--mailbox", "--kind",    "--subject", "--option",
                                            "--source",  "--password", "--package", "--address", "--port",
                                            "--profile", "--device",   "--number",  "--dte",     "--nui"};
  // The command's name and all its own arguments, in order, with the global options taken out.
  std::vector<std::string> rest;
  bool help = false, version = false, quiet = false, loud = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A value-taking option and its next argument both go to rest as they are, wherever they
    // stand: `qvcli send --message -v` leaves verbosity unchanged and gives send "--message -v".
    // As the last argument, the option goes alone, and the command's parser judges it.
    if (std::find(std::begin(kTakesValue), std::end(kTakesValue), a) != std::end(kTakesValue)) {
      rest.push_back(a);
      if (i + 1 < args.size()) rest.push_back(args[++i]);
    } else if (a == "--dir") {
      if (i + 1 >= args.size()) return usage_error("--dir needs a value");
      g_context.dir = args[++i];
    } else if (a == "-v" || a == "--verbose") {
      loud = true;
      // The two flags are kept apart from g_context.verbosity, where the later option wins, so
      // that giving both is still detected below.
      g_context.verbosity = Verbosity::Verbose;
    } else if (a == "-q" || a == "--quiet") {
      quiet = true;
      g_context.verbosity = Verbosity::Quiet;
    } else if (a == "--version") {
      version = true;
    } else if (a == "--help" || a == "-h") {
      help = true;
    } else {
      rest.push_back(a);
    }
  }
  if (quiet && loud) return usage_error("-q and -v contradict each other: give one");
  // With --help as well, help wins over printing the version.
  if (version && !help) {
    std::printf("qvcli %s\n", QV_VERSION_STRING);
    return kExitOk;
  }
  // "qvcli help send" becomes "qvcli send --help"; a bare "qvcli help" leaves rest empty and
  // prints the usage text to standard output with status 0.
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
  // Recorded before help or run, so anything that reads g_context sees which command is active.
  g_context.command = command->name;
  if (help) {
    std::fputs(command->help, stdout);
    return kExitOk;
  }
  // The command gets only what follows its name; global options have already been applied to
  // g_context.
  return command->run(std::vector<std::string>(rest.begin() + 1, rest.end()));
}
}  // namespace
}  // namespace qvcli

int main(int argc, char** argv) {
  // The interrupt handling is installed before any command starts, so an interrupt during a fetch
  // reaches clean_up_on_interrupt.
  qvcli::handle_interrupts(qvcli::clean_up_on_interrupt);
  return qvcli::run(argc, argv);
}
