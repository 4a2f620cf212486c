// qvcli as a user runs it: the program started with its arguments, its output
// read from pipes or from a pseudo-terminal, against the switch on a free port
// of 127.0.0.1 (in this process).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/json_lite.h"
#include "switch_server.h"
#include "wire_frames.h"
#include "support/scratch_dir.h"
#include "scripted_switch.h"

namespace {

namespace fs = std::filesystem;

struct Outcome {
  int status = -1;  // exit status; -1 when it did not exit normally
  std::string out;  // standard output (on a terminal: both streams)
  std::string err;
};

enum class Terminal { No, Yes };

// qvcli started, its output streams still open.
struct Child {
  pid_t pid = -1;
  std::vector<std::pair<int, std::string*>> sources;
  Outcome outcome;
};

// Starts qvcli in dir with args. With a terminal both its output streams are
// the same pseudo-terminal.
// The environment qvcli runs in: this one without QVDIR, and extra.
std::vector<std::string> child_environment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e)
    if (std::string(*e).rfind("QVDIR=", 0) != 0) env.emplace_back(*e);
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

std::unique_ptr<Child> start_cli(const fs::path& dir, const std::vector<std::string>& args,
                                 Terminal terminal = Terminal::No, const std::vector<std::string>& extra_env = {}) {
  std::vector<std::string> argv_text{QV_CLI_PROGRAM};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = child_environment(extra_env);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  int master = -1;
  std::string slave_name;
  if (terminal == Terminal::Yes) {
    master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return nullptr;
    slave_name = ::ptsname(master);
  } else if (::pipe(out_pipe) != 0 || ::pipe(err_pipe) != 0) {
    return nullptr;
  }
  auto child = std::make_unique<Child>();
  child->pid = ::fork();
  if (child->pid == 0) {
    // Only calls that are safe after fork in a threaded process.
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    const int null_in = ::open("/dev/null", O_RDONLY);
    ::dup2(null_in, 0);
    if (terminal == Terminal::Yes) {
      ::setsid();
      const int slave = ::open(slave_name.c_str(), O_RDWR);
      ::dup2(slave, 1);
      ::dup2(slave, 2);
    } else {
      ::dup2(out_pipe[1], 1);
      ::dup2(err_pipe[1], 2);
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  if (terminal == Terminal::Yes) {
    child->sources = {{master, &child->outcome.out}};
  } else {
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    child->sources = {{out_pipe[0], &child->outcome.out}, {err_pipe[0], &child->outcome.err}};
  }
  return child;
}

// Reads until every source ends (a terminal ends with EIO once the child's
// side is closed), then waits for the child. With a bound, a child still
// running after that many seconds is killed (its status is then -1): a run
// that would never end fails instead of hanging the test.
Outcome finish_cli(Child& child, int bound_seconds = 0) {
  auto& sources = child.sources;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(bound_seconds);
  while (!sources.empty()) {
    if (bound_seconds > 0 && std::chrono::steady_clock::now() > give_up) {
      ::kill(child.pid, SIGKILL);
      break;
    }
    std::vector<pollfd> fds;
    for (auto& s : sources) fds.push_back({s.first, POLLIN, 0});
    const int ready = ::poll(fds.data(), fds.size(), bound_seconds > 0 ? 200 : 10000);
    if (ready == 0 && bound_seconds > 0) continue;
    if (ready <= 0) break;
    for (std::size_t i = fds.size(); i-- > 0;) {
      if (fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sources[i].second->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        sources.erase(sources.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
  }
  for (auto& s : sources) ::close(s.first);
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  child.outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return child.outcome;
}

// Starts qvcli in dir with args and waits for it.
Outcome run_cli(const fs::path& dir, const std::vector<std::string>& args, Terminal terminal = Terminal::No) {
  auto child = start_cli(dir, args, terminal);
  if (!child) return {};
  return finish_cli(*child);
}

// The same, killed when it has not ended within bound_seconds.
Outcome run_cli_bounded(const fs::path& dir, const std::vector<std::string>& args, int bound_seconds,
                        const std::vector<std::string>& extra_env = {}) {
  auto child = start_cli(dir, args, Terminal::No, extra_env);
  if (!child) return {};
  return finish_cli(*child, bound_seconds);
}

std::string random_bytes(std::size_t n) {
  std::mt19937 rng(42);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

std::vector<uint8_t> bytes_of(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// Waits up to 5 s for what the switch's thread records.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 500 && !done(); ++i) ::usleep(10000);
  return done();
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Two users with their settings written by `qvcli init`, and the switch.
class QvcliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_.mailbox_dir = (scratch_.path() / "mail").string();
    config_.users = {{"ALICE001", "alice1"}, {"BOB00001", "bob2"}};
    sw_ = std::make_unique<qvs::QvSwitch>(config_);
    std::string error;
    ASSERT_TRUE(sw_->start(&error)) << error;
    port_ = std::to_string(sw_->port());
    for (const auto& [user, password] : config_.users) {
      const Outcome init = run_cli(scratch_.path(), {"init", "--dir", dir_of(user), "--source", user, "--password",
                                                     password, "--port", port_});
      ASSERT_EQ(init.status, 0) << init.err;
      EXPECT_EQ(init.out + init.err, "");
    }
  }

  std::string dir_of(const std::string& user) const { return (scratch_.path() / user).string(); }

  // qvcli as one user, in the scratch directory.
  Outcome as(const std::string& user, std::vector<std::string> args, Terminal terminal = Terminal::No) {
    args.insert(args.begin(), {"--dir", dir_of(user)});
    return run_cli(scratch_.path(), args, terminal);
  }

  ScratchDir scratch_;
  qvs::SwitchConfig config_;
  std::unique_ptr<qvs::QvSwitch> sw_;
  std::string port_;
};

TEST_F(QvcliTest, InitWritesTheSettingsAndTheCatalogueAndKeepsExistingOnes) {
  const fs::path dir = dir_of("ALICE001");
  const std::string settings = read_text(dir / "qvbroker.ini");
  for (const char* line : {"sourceid=ALICE001\n", "password=alice1\n", "connectiontype=IP\n", "address=127.0.0.1\n"})
    EXPECT_TRUE(contains(settings, line)) << line;
  EXPECT_TRUE(contains(settings, "\nport=" + port_ + "\n"));
  EXPECT_TRUE(contains(settings, "\nport2=" + port_ + "\n"));
  EXPECT_EQ(read_text(dir / "message.cfg"), read_text(fs::path(QV_SOURCE_DIR) / "data" / "message.cfg"));

  const Outcome again = as("ALICE001", {"init"});
  EXPECT_EQ(again.status, 1);
  EXPECT_TRUE(contains(again.err, "exists")) << again.err;
  EXPECT_EQ(read_text(dir / "qvbroker.ini"), settings);

  EXPECT_EQ(as("ALICE001", {"init", "--force", "--port", "7"}).status, 0);
  EXPECT_TRUE(contains(read_text(dir / "qvbroker.ini"), "\nport=7\n"));
}

TEST_F(QvcliTest, MessageAndFileTravelFromOneUserToAnother) {
  const std::string file_bytes = random_bytes(20000);
  std::ofstream(scratch_.path() / "report.bin", std::ios::binary) << file_bytes;

  // Quiet on success.
  const Outcome message = as("ALICE001", {"send", "--message", "hello bob", "--mailbox", "BOB00001", "--subject", "hi"});
  EXPECT_EQ(message.status, 0) << message.err;
  EXPECT_EQ(message.out + message.err, "");
  const Outcome file = as("ALICE001", {"send", "report.bin", "--mailbox", "BOB00001", "--encrypt", "--kind", "7"});
  EXPECT_EQ(file.status, 0) << file.err;
  EXPECT_EQ(file.out + file.err, "");
  ASSERT_EQ(sw_->documents("BOB00001").size(), 2u);

  const Outcome inbox = as("BOB00001", {"inbox"});
  EXPECT_EQ(inbox.status, 0) << inbox.err;
  EXPECT_TRUE(contains(inbox.out, "report.bin")) << inbox.out;
  EXPECT_TRUE(contains(inbox.out, "2 documents waiting")) << inbox.out;

  const Outcome status = as("BOB00001", {"status"});
  EXPECT_EQ(status.status, 0) << status.err;
  for (const std::string& line : std::vector<std::string>{"profile      IP\n", "switch       127.0.0.1:" + port_ + "\n", "source id    BOB00001\n",
                                 "connection   open\n", "waiting      2 documents\n"})
    EXPECT_TRUE(contains(status.out, line)) << status.out;
  // A settings file holding every key leaves no error behind a set-up.
  EXPECT_TRUE(contains(status.out, "library      SUCCESS (error code 0")) << status.out;

  const Outcome fetch = as("BOB00001", {"fetch", "received"});
  EXPECT_EQ(fetch.status, 0) << fetch.err;
  EXPECT_EQ(fetch.err, "");
  const fs::path received = scratch_.path() / "received";
  EXPECT_EQ(read_text(received / "report.bin"), file_bytes);
  int messages = 0;
  for (const auto& entry : fs::directory_iterator(received)) {
    EXPECT_TRUE(contains(fetch.out, entry.path().filename().string() + "\n")) << fetch.out;
    if (entry.path().filename() != "report.bin") {
      EXPECT_EQ(read_text(entry.path()), "hello bob");
      ++messages;
    }
  }
  EXPECT_EQ(messages, 1);
  // Fetched documents have left the inbox; a second fetch finds nothing.
  EXPECT_TRUE(sw_->documents("BOB00001").empty());
  const Outcome none = as("BOB00001", {"fetch", "received"});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out + none.err, "");
  EXPECT_TRUE(contains(as("BOB00001", {"inbox"}).out, "0 documents waiting"));
}

TEST_F(QvcliTest, FailuresExitNonZeroWithTheLibrarysText) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string expected;  // in standard error
  };
  const Case cases[] = {
      {"missing file", {"--dir", dir_of("ALICE001"), "send", "no_such_file"}, "API ERROR The file to be sent cannot be opened"},
      {"no settings", {"--dir", (scratch_.path() / "empty").string(), "status"}, "qvbroker.ini cannot be opened"},
  };
  for (const Case& c : cases) {
    const Outcome o = run_cli(scratch_.path(), c.args);
    EXPECT_EQ(o.status, 1) << c.what;
    EXPECT_TRUE(contains(o.err, c.expected)) << c.what << ": " << o.err;
  }

  // The switch's own error.
  sw_->set_fault(qvs::Fault{.error_status = 3, .error_text = "mailbox full"});
  const Outcome remote = as("ALICE001", {"send", "--message", "x", "--mailbox", "BOB00001"});
  EXPECT_EQ(remote.status, 1);
  EXPECT_TRUE(contains(remote.err, "qvcli: send: REMOTE ERROR : mailbox full")) << remote.err;

  // No switch at all.
  sw_->stop();
  const Outcome down = as("BOB00001", {"status"});
  EXPECT_EQ(down.status, 1);
  EXPECT_TRUE(contains(down.out, "connection   failed")) << down.out;
  EXPECT_TRUE(contains(down.err, "API ERROR No connection to the switch could be made")) << down.err;
}

TEST_F(QvcliTest, UsageAndHelp) {
  for (const char* command : {"send", "fetch", "inbox", "status", "init"}) {
    const Outcome help = run_cli(scratch_.path(), {command, "--help"});
    EXPECT_EQ(help.status, 0) << command;
    EXPECT_TRUE(contains(help.out, std::string("usage: qvcli ") + command)) << help.out;
    EXPECT_EQ(run_cli(scratch_.path(), {"help", command}).out, help.out);
  }
  const Outcome general = run_cli(scratch_.path(), {"--help"});
  EXPECT_EQ(general.status, 0);
  EXPECT_TRUE(contains(general.out, "fetch [DIR]"));
  EXPECT_TRUE(contains(general.out, "  130  interrupted (Ctrl-C, SIGINT)\n")) << general.out;

  const Outcome version = run_cli(scratch_.path(), {"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "qvcli " QV_VERSION_TEXT "\n");

  const std::vector<std::vector<std::string>> bad = {
      {}, {"frobnicate"}, {"send"}, {"send", "a", "--message", "b"}, {"send", "--kind", "x", "f"}, {"send", "--kind", "0", "--message", "m"}, {"fetch", "--bogus"},
      {"init", "--port", "70000"}, {"-q", "-v", "inbox"}, {"status", "--quiet", "--verbose"}};
  for (const auto& args : bad) {
    const Outcome o = as("ALICE001", args);
    EXPECT_EQ(o.status, 2) << testing::PrintToString(args);
    EXPECT_FALSE(o.err.empty());
  }
}

// Progress: a bar on a terminal, plain lines elsewhere, every event with -v,
// nothing with -q.
TEST_F(QvcliTest, ProgressOnATerminalAndWithoutOne) {
  std::ofstream(scratch_.path() / "big.bin", std::ios::binary) << random_bytes(300000);

  const Outcome plain = as("ALICE001", {"send", "big.bin", "--mailbox", "BOB00001"});
  EXPECT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.out, "");
  EXPECT_TRUE(contains(plain.err, "qvcli: sending ")) << plain.err;
  // Each line tells the rate and the time left; the last has nothing left.
  EXPECT_TRUE(std::regex_search(
      plain.err, std::regex(R"(qvcli: sending 100% \(([0-9]+) of \1 bytes, [0-9.]+ (B|KiB|MiB|GiB)/s, 0:00 left\))" "\n")))
      << plain.err;
  EXPECT_FALSE(contains(plain.err, "\r"));

  const Outcome bar = as("ALICE001", {"send", "big.bin", "--mailbox", "BOB00001"}, Terminal::Yes);
  EXPECT_EQ(bar.status, 0) << bar.out;
  EXPECT_TRUE(contains(bar.out, "\rsending   [")) << bar.out;
  EXPECT_TRUE(std::regex_search(
      bar.out, std::regex(R"(\[#{30}\] 100% ([0-9]+)/\1 bytes  [0-9.]+ (B|KiB|MiB|GiB)/s, 0:00 left)")))
      << bar.out;
  EXPECT_FALSE(contains(bar.out, "qvcli: sending"));

  // The switch compresses its replies: their progress counts the bytes on the wire.
  const Outcome fetched = as("BOB00001", {"fetch", "in"});
  EXPECT_EQ(fetched.status, 0) << fetched.err;
  EXPECT_TRUE(contains(fetched.err, "qvcli: receiving 100% (")) << fetched.err;

  const Outcome quiet = as("ALICE001", {"-q", "send", "big.bin", "--mailbox", "BOB00001"}, Terminal::Yes);
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.out, "");

  const Outcome verbose = as("ALICE001", {"send", "--message", "m", "--mailbox", "BOB00001", "-v"});
  EXPECT_EQ(verbose.status, 0);
  EXPECT_TRUE(contains(verbose.err, "qvcli: [1] Connecting with profile IP\n")) << verbose.err;
  EXPECT_TRUE(contains(verbose.err, "qvcli: [5] Request sent\n")) << verbose.err;
  EXPECT_TRUE(contains(verbose.out, "stored as document ")) << verbose.out;
  EXPECT_EQ(sw_->documents("BOB00001").size(), 2u);
}


// What send refuses, before anything reaches the switch: names and kinds
// that would not come back as they were sent.
TEST_F(QvcliTest, SendRefusesWhatWouldNotBeStoredAsAsked) {
  struct Case {
    std::vector<std::string> args;
    std::string reason;  // in standard error
  };
  const Case cases[] = {
      {{"--mailbox", "BOBBYTABLES123"}, "--mailbox wants 1 to 8 characters"},
      {{"--kind", "0"}, "is a command"},
      {{"--kind", "121"}, "is a command"},
      {{"--kind", "122"}, "is a command"},
      {{"--kind", "127"}, "switch's own services"},
      {{"--kind", "253"}, "switch's own services"},
      {{"--kind", "-226"}, "travels as a command kind (30)"},
      {{"--kind", "256"}, "multiple of 256"},
      {{"--kind", "-512"}, "multiple of 256"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"send"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    if (std::find(c.args.begin(), c.args.end(), "--message") == c.args.end())
      args.insert(args.end(), {"--message", "m"});
    if (std::find(c.args.begin(), c.args.end(), "--mailbox") == c.args.end())
      args.insert(args.end(), {"--mailbox", "BOB00001"});
    const Outcome o = as("ALICE001", args);
    EXPECT_EQ(o.status, 2) << testing::PrintToString(args);
    EXPECT_TRUE(contains(o.err, c.reason)) << testing::PrintToString(args) << ": " << o.err;
  }
  EXPECT_EQ(sw_->connections_accepted(), 0);
}

// The inbox shows the kind the switch stored (the kind sent + 256, 139 as
// 262); a fetch gets the one byte the library reports for it.
TEST_F(QvcliTest, InboxShowsTheStoredKindAndJsonListsEveryDocument) {
  struct Case {
    const char* kind;
    long stored;
    unsigned fetched;
  };
  const Case cases[] = {{"5", 261, 5}, {"139", 262, 6}, {"300", 556, 44}, {"-300", 65492, 212}};
  for (const Case& c : cases) {
    const Outcome o = as("ALICE001", {"send", "--message", std::string("kind ") + c.kind, "--mailbox", "BOB00001", "--kind",
                                   c.kind, "--subject", std::string("s") + c.kind});
    ASSERT_EQ(o.status, 0) << o.err;
  }
  // A subject the switch lists is shown; a name needing JSON escapes stays whole.
  sw_->put_document("BOB00001", 0x105, "tab\there \"q\".txt", {'x'});

  const Outcome table = as("BOB00001", {"inbox"});
  ASSERT_EQ(table.status, 0) << table.err;
  const auto docs = sw_->documents("BOB00001");
  ASSERT_EQ(docs.size(), 5u);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string kind = std::to_string(cases[i].stored);
    const std::string row = std::to_string(docs[i].meta.reference) + "  " + std::string(5 - kind.size(), ' ') + kind + "  ";
    EXPECT_TRUE(contains(table.out, row)) << row << "\n" << table.out;
  }
  EXPECT_TRUE(contains(table.out, "5 documents waiting\n")) << table.out;
  // Control characters from the switch do not reach the terminal.
  EXPECT_TRUE(contains(table.out, "tab?here \"q\".txt")) << table.out;

  const Outcome json = as("BOB00001", {"inbox", "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  const json_lite::Value v = json_lite::Parser(json.out).parse();
  EXPECT_EQ(v["format"].i64(), 1);
  EXPECT_EQ(v["count"].i64(), 5);
  EXPECT_FALSE(v["update_waiting"].boolean);
  ASSERT_EQ(v["documents"].items.size(), 5u);
  for (std::size_t i = 0; i < docs.size(); ++i) {
    const json_lite::Value& d = v["documents"].items[i];
    EXPECT_EQ(d["reference"].u64(), docs[i].meta.reference);
    EXPECT_EQ(d["kind"].i64(), docs[i].meta.kind);
    EXPECT_EQ(d["file_name"].str(), docs[i].meta.file_name);
    EXPECT_TRUE(d.fields.count("subject"));
  }
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(v["documents"].items[i]["subject"].str(), std::string("s") + cases[i].kind);
  EXPECT_EQ(v["documents"].items[4]["file_name"].str(), "tab\there \"q\".txt");

  const Outcome fetch = as("BOB00001", {"-v", "fetch", "in"});
  ASSERT_EQ(fetch.status, 0) << fetch.err;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string line = "document " + std::to_string(docs[i].meta.reference) + ", kind " +
                             std::to_string(cases[i].fetched) + ",";
    EXPECT_TRUE(contains(fetch.out, line)) << line << "\n" << fetch.out;
  }

  // An update waiting is told apart from the documents.
  ASSERT_TRUE(sw_->put_update("BOB00001", {'1', '|', 'x', '\n'}));
  const json_lite::Value with_update = json_lite::Parser(as("BOB00001", {"inbox", "--json"}).out).parse();
  EXPECT_EQ(with_update["count"].i64(), 0);
  EXPECT_TRUE(with_update["update_waiting"].boolean);
}

// An inbox list larger than the first buffer qvcli reads into is read whole,
// and the switch's refusal of the list is told with its own text and status.
TEST_F(QvcliTest, InboxReadsAListOfAnySizeAndTellsTheSwitchsRefusal) {
  constexpr std::size_t kDocuments = 400;  // lines of about 260 bytes: some 100 KiB
  const auto name_of = [](std::size_t i) { return std::to_string(i) + "-" + std::string(250, 'n'); };
  for (std::size_t i = 0; i < kDocuments; ++i) ASSERT_NE(sw_->put_document("BOB00001", 0x105, name_of(i), {'x'}), 0u);
  const Outcome json = as("BOB00001", {"inbox", "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  const json_lite::Value v = json_lite::Parser(json.out).parse();
  EXPECT_EQ(v["count"].i64(), static_cast<long long>(kDocuments));
  ASSERT_EQ(v["documents"].items.size(), kDocuments);
  for (const std::size_t i : {std::size_t{0}, kDocuments - 1}) EXPECT_EQ(v["documents"].items[i]["file_name"].str(), name_of(i));

  sw_->set_fault(qvs::Fault{.error_status = 5, .error_text = "no such mailbox"});
  const Outcome refused = as("BOB00001", {"inbox"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(contains(refused.err, "qvcli: inbox: REMOTE ERROR : no such mailbox (switch status 5)\n")) << refused.err;
}

// An empty document is refused with its reason, before anything is sent.
TEST_F(QvcliTest, AnEmptyDocumentIsRefusedWithItsReason) {
  std::ofstream(scratch_.path() / "empty.txt", std::ios::binary).close();
  const Outcome file = as("ALICE001", {"send", "empty.txt", "--mailbox", "BOB00001"});
  EXPECT_EQ(file.status, 1);
  EXPECT_TRUE(contains(file.err, "empty.txt is empty and is not sent: a document needs at least one byte")) << file.err;
  const Outcome message = as("ALICE001", {"send", "--message", "", "--mailbox", "BOB00001"});
  EXPECT_EQ(message.status, 1);
  EXPECT_TRUE(contains(message.err, "an empty --message is not sent")) << message.err;
  EXPECT_EQ(sw_->connections_accepted(), 0);
}

// A failure once connected may still have left the document stored: the
// switch stores it and drops the line instead of answering.
TEST_F(QvcliTest, AFailedSendSaysTheDocumentMayBeStored) {
  sw_->set_fault(qvs::Fault{.close_after_bytes = 0});
  const Outcome o = as("ALICE001", {"send", "--message", "hello", "--mailbox", "BOB00001"});
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(contains(o.err, "may have been stored in mailbox BOB00001")) << o.err;
  EXPECT_TRUE(contains(o.err, "qvcli inbox")) << o.err;
  EXPECT_EQ(sw_->documents("BOB00001").size(), 1u);

  // The switch's own refusal is definite, and no connection at all is too.
  sw_->set_fault(qvs::Fault{.error_status = 3, .error_text = "mailbox full"});
  const Outcome refused = as("ALICE001", {"send", "--message", "x", "--mailbox", "BOB00001"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_FALSE(contains(refused.err, "may have been stored")) << refused.err;
  sw_->stop();
  const Outcome down = as("ALICE001", {"send", "--message", "x", "--mailbox", "BOB00001"});
  EXPECT_EQ(down.status, 1);
  EXPECT_FALSE(contains(down.err, "may have been stored")) << down.err;
}

// A fetched document never replaces a file: one whose name is taken is kept
// under the next free number, and the operator is told.
TEST_F(QvcliTest, FetchKeepsExistingFilesAndNumbersTheNewcomers) {
  const fs::path in = scratch_.path() / "in";
  fs::create_directories(in);
  std::ofstream(in / "report.txt", std::ios::binary) << "mine";
  const uint32_t first = sw_->put_document("BOB00001", 0x105, "report.txt", {'o', 'n', 'e'});
  const uint32_t second = sw_->put_document("BOB00001", 0x105, "report.txt", {'t', 'w', 'o'});
  ASSERT_NE(first, 0u);
  ASSERT_NE(second, 0u);

  const Outcome o = as("BOB00001", {"fetch", "in"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(read_text(in / "report.txt"), "mine");
  EXPECT_EQ(read_text(in / "report.txt.1"), "one");
  EXPECT_EQ(read_text(in / "report.txt.2"), "two");
  EXPECT_EQ(o.out, "in/report.txt.1\nin/report.txt.2\n");
  EXPECT_TRUE(contains(o.err, "document " + std::to_string(first) + " stored as report.txt.1")) << o.err;
  EXPECT_TRUE(contains(o.err, "document " + std::to_string(second) + " stored as report.txt.2")) << o.err;
  // Nothing of qvcli's own is left in the directory.
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(in)) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"report.txt", "report.txt.1", "report.txt.2"}));
  EXPECT_TRUE(sw_->documents("BOB00001").empty());
}

// Ctrl-C while a document comes in: exit status 130, no partial file, and
// the document stays with the switch. The reply announces more bytes than
// it carries, so the transfer is still running when the signal comes.
TEST_F(QvcliTest, AnInterruptedFetchLeavesNoPartialFile) {
  ASSERT_NE(sw_->put_document("BOB00001", 0x105, "big.bin", std::vector<uint8_t>(100, 'b')), 0u);
  qvs::ReplyFields reply;
  reply.text = "OK";
  reply.file_name = "big.bin";
  reply.kind = 0x105;
  reply.reference = 1;
  reply.data_size = 100000;
  reply.payload.assign(100000, 'b');
  std::vector<uint8_t> frame = qvs::build_reply(reply);
  frame.resize(frame.size() - 50000);
  sw_->set_fault(qvs::Fault{.raw_reply = frame});

  const fs::path in = scratch_.path() / "in";
  auto child = start_cli(scratch_.path(), {"--dir", dir_of("BOB00001"), "fetch", "in"});
  ASSERT_TRUE(child);
  // Waits for the library's partial file.
  const auto partial_exists = [&] {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(in, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      if (it->path().extension() == ".qvpart") return true;
    return false;
  };
  bool seen = false;
  for (int i = 0; i < 2000 && !seen; ++i) {
    seen = partial_exists();
    if (!seen) ::usleep(5000);
  }
  EXPECT_TRUE(seen);
  ::kill(child->pid, SIGINT);
  const Outcome o = finish_cli(*child);
  EXPECT_EQ(o.status, 130) << o.err;
  EXPECT_TRUE(contains(o.err, "qvcli: interrupted")) << o.err;
  EXPECT_FALSE(partial_exists());
  EXPECT_TRUE(fs::is_empty(in));
  EXPECT_EQ(sw_->documents("BOB00001").size(), 1u);
}

// A working directory left by a fetch that was killed outright holds nothing
// acknowledged: the next fetch into that directory removes it when it can
// prove qvcli made it (a directory whose name and marker file carry the same
// token) and its process has ended. Delivered documents whose names look like
// working directories, and anything else it cannot prove its own, stay.
TEST_F(QvcliTest, FetchSweepsOnlyWorkingDirectoriesItProvesItsOwn) {
  const pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ASSERT_GT(ended, 0);
  ::waitpid(ended, nullptr, 0);
  const std::string token = "0123456789abcdef", other = "fedcba9876543210";
  const std::string marker = "qvcli fetch working directory " + token + "\n";
  const fs::path in = scratch_.path() / "in";
  const std::string prefix = ".qvcli-fetch." + std::to_string(ended);
  const fs::path stale = in / (prefix + "." + token);
  const fs::path live = in / (".qvcli-fetch." + std::to_string(::getpid()) + "." + token);
  const fs::path wrong_marker = in / (prefix + "." + other);
  const fs::path no_marker = in / (prefix + ".00000000000000aa");
  const fs::path old_style = in / ".qvcli-fetch.999998";
  for (const fs::path& d : {stale, live, wrong_marker, no_marker, old_style}) {
    fs::create_directories(d);
    std::ofstream(d / "doc.bin.qvpart") << "partial";
  }
  for (const fs::path& d : {stale, live, wrong_marker}) std::ofstream(d / ".qvcli-scratch") << marker;

  // Documents a sender named like working directories, fetched and acknowledged.
  const std::vector<std::string> lookalikes = {prefix, prefix + "." + token + "0", prefix + ".0123456789abcdee"};
  for (const std::string& name : lookalikes) ASSERT_NE(sw_->put_document("BOB00001", 0x105, name, bytes_of(name)), 0u);
  const Outcome first = as("BOB00001", {"fetch", "out"});
  ASSERT_EQ(first.status, 0) << first.err;
  for (const std::string& name : lookalikes) {
    fs::rename(scratch_.path() / "out" / name, in / name);  // delivered into the directory fetched into next
  }

  ASSERT_NE(sw_->put_document("BOB00001", 0x105, "doc.bin", {'d'}), 0u);
  const Outcome o = as("BOB00001", {"fetch", "in"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_FALSE(fs::exists(stale));
  for (const fs::path& d : {live, wrong_marker, no_marker, old_style}) EXPECT_TRUE(fs::exists(d / "doc.bin.qvpart")) << d;
  for (const std::string& name : lookalikes) EXPECT_EQ(read_text(in / name), name);
  EXPECT_EQ(read_text(in / "doc.bin"), "d");

  // And a delivered document the sender named as an ended fetch's directory,
  // stored by one fetch, outlives the next fetch into the same directory.
  ASSERT_NE(sw_->put_document("BOB00001", 0x105, prefix + ".x", bytes_of("kept")), 0u);
  ASSERT_EQ(as("BOB00001", {"fetch", "in"}).status, 0);
  ASSERT_EQ(as("BOB00001", {"fetch", "in"}).status, 0);
  EXPECT_EQ(read_text(in / (prefix + ".x")), "kept");
}

namespace {

// A user's settings leading to a switch on port.
void init_user(const fs::path& where, const std::string& dir, uint16_t port) {
  const Outcome init = run_cli(where, {"init", "--dir", dir, "--source", "CAROL001", "--password", "carol3", "--port",
                                       std::to_string(port)});
  ASSERT_EQ(init.status, 0) << init.err;
}

qvs::ReplyFields scripted_document(uint32_t reference, const std::string& name, const std::string& content) {
  qvs::ReplyFields f;
  f.text = "OK";
  f.file_name = name;
  f.kind = 0x105;
  f.reference = reference;
  f.data_size = static_cast<uint32_t>(content.size());
  f.payload.assign(content.begin(), content.end());
  return f;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace

// A reference does not tell documents apart: a switch may serve different
// documents whose references a host sees as the same. Each is kept; only a
// document with the same reference and the same bytes is a repeat.
TEST_F(QvcliTest, FetchKeepsDistinctDocumentsThatShareAReference) {
  ScriptedSwitch fake({scripted_document(7, "same.txt", "first"), scripted_document(7, "same.txt", "first"),
                       scripted_document(7, "same.txt", "second"), scripted_document(7, "same.txt", "third")},
                      ScriptedSwitch::AfterScript::EmptyInbox);
  ASSERT_NE(fake.port(), 0);
  const std::string dir = (scratch_.path() / "carol").string();
  init_user(scratch_.path(), dir, fake.port());
  const Outcome o = run_cli_bounded(scratch_.path(), {"--dir", dir, "-v", "fetch", "in"}, 60);
  ASSERT_EQ(o.status, 0) << o.err;
  const fs::path in = scratch_.path() / "in";
  EXPECT_EQ(read_text(in / "same.txt"), "first");
  EXPECT_EQ(read_text(in / "same.txt.1"), "second");
  EXPECT_EQ(read_text(in / "same.txt.2"), "third");
  EXPECT_EQ(std::distance(fs::directory_iterator(in), fs::directory_iterator()), 3);
  EXPECT_TRUE(contains(o.out, "document 7 came again; the copy stored first, in/same.txt, is kept\n")) << o.out;
  const std::regex other("document 7 came again with other content: kept as a document of its own\n");
  EXPECT_EQ(std::distance(std::sregex_iterator(o.err.begin(), o.err.end(), other), std::sregex_iterator()), 2)
      << o.err;
  EXPECT_TRUE(contains(o.out, "3 documents fetched\n")) << o.out;
  EXPECT_TRUE(eventually([&] { return fake.acks() == 5; })) << fake.acks();  // the four documents and the empty answer
  EXPECT_EQ(fake.rejects(), 0);
}

// A switch that serves the same document however often it is acknowledged:
// the fetch stops once rounds bring nothing new, names the document and
// fails, instead of going round for ever.
TEST_F(QvcliTest, FetchStopsWhenTheSameDocumentComesBackRoundAfterRound) {
  ScriptedSwitch fake({scripted_document(9, "stuck.txt", "again")}, ScriptedSwitch::AfterScript::RepeatLast);
  ASSERT_NE(fake.port(), 0);
  const std::string dir = (scratch_.path() / "carol").string();
  init_user(scratch_.path(), dir, fake.port());
  const Outcome o = run_cli_bounded(scratch_.path(), {"--dir", dir, "fetch", "in"}, 60);
  EXPECT_EQ(o.status, 1) << o.err;
  EXPECT_TRUE(contains(o.err, "qvcli: fetch: stopped: document 9 (stuck.txt) is stuck: the switch delivered it again 2 "
                              "times in a row after it was stored and acknowledged; it stays on the switch\n"))
      << o.err;
  EXPECT_TRUE(contains(o.err, "qvcli: fetch: 1 document fetched\n")) << o.err;
  const fs::path in = scratch_.path() / "in";
  EXPECT_EQ(read_text(in / "stuck.txt"), "again");
  EXPECT_EQ(std::distance(fs::directory_iterator(in), fs::directory_iterator()), 1);
  EXPECT_EQ(fake.replies(), 3);
}

// Names a file cannot take here give way to a name made from the document
// (its reference and kind); names of up to 255 characters are kept whole.
// Nothing blocks the inbox.
TEST_F(QvcliTest, FetchStoresDocumentsWhoseNamesCannotBeUsedUnderAStandIn) {
  const std::string longest(255, 'n'), long_name(249, 'm');
  const uint32_t up = sw_->put_document("BOB00001", 0x105, "../up.txt", bytes_of("up"));
  const uint32_t dot = sw_->put_document("BOB00001", 0x105, "..", bytes_of("dot"));
  ASSERT_NE(sw_->put_document("BOB00001", 0x105, longest, bytes_of("longest")), 0u);
  ASSERT_NE(sw_->put_document("BOB00001", 0x105, long_name, bytes_of("long")), 0u);
  const Outcome o = as("BOB00001", {"fetch", "in"});
  ASSERT_EQ(o.status, 0) << o.err;
  const fs::path in = scratch_.path() / "in";
  char up_name[64], dot_name[64];
  std::snprintf(up_name, sizeof up_name, "document-%016x-261.dat", up);
  std::snprintf(dot_name, sizeof dot_name, "document-%016x-261.dat", dot);
  EXPECT_EQ(read_text(in / up_name), "up");
  EXPECT_EQ(read_text(in / dot_name), "dot");
  EXPECT_EQ(read_text(in / longest), "longest");
  EXPECT_EQ(read_text(in / long_name), "long");
  EXPECT_FALSE(fs::exists(scratch_.path() / "up.txt"));
  EXPECT_TRUE(contains(o.err, "The file name ../up.txt cannot be used here: the document is stored as " +
                                  std::string(up_name)))
      << o.err;
  EXPECT_EQ(lines_of(o.out).size(), 4u) << o.out;
  EXPECT_TRUE(sw_->documents("BOB00001").empty());
}

// A document whose kind reads as "no file" cannot be fetched as a file; the
// fetch says which and why, that documents still wait, and fails.
TEST_F(QvcliTest, FetchReportsADocumentItCannotTake) {
  ASSERT_NE(sw_->put_document("BOB00001", 0x105, "before.txt", bytes_of("before")), 0u);
  const uint32_t odd = sw_->put_document("BOB00001", 512, "kind512.bin", bytes_of("kind 256"));
  ASSERT_NE(sw_->put_document("BOB00001", 0x105, "after.txt", bytes_of("after")), 0u);
  const Outcome o = as("BOB00001", {"-v", "fetch", "in"});
  EXPECT_EQ(o.status, 1) << o.err;
  EXPECT_TRUE(contains(o.err, "qvcli: fetch: document " + std::to_string(odd) +
                                  " cannot be fetched as a file: its kind is a multiple of 256"))
      << o.err;
  EXPECT_TRUE(contains(o.err, "qvcli: fetch: 1 document fetched, documents still wait\n")) << o.err;
  EXPECT_FALSE(contains(o.out, "documents fetched")) << o.out;
  EXPECT_EQ(read_text(scratch_.path() / "in" / "before.txt"), "before");
  EXPECT_EQ(sw_->documents("BOB00001").size(), 2u);
}

// Where a directory cannot be flushed (fsync of a directory gives EINVAL, as
// on some file systems; here a preloaded fsync says so), the move counts as
// done, as it does in the library: the document is stored once, and the next
// fetch does not store it again.
TEST_F(QvcliTest, FetchStoresOnceWhereADirectoryCannotBeFlushed) {
  ASSERT_NE(sw_->put_document("BOB00001", 0x105, "flush.txt", bytes_of("flush")), 0u);
  const std::vector<std::string> env = {std::string("LD_PRELOAD=") + QV_NO_DIR_FLUSH,
                                        "ASAN_OPTIONS=verify_asan_link_order=0"};
  const std::vector<std::string> args = {"--dir", dir_of("BOB00001"), "fetch", "in"};
  const Outcome o = run_cli_bounded(scratch_.path(), args, 60, env);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "");
  const Outcome again = run_cli_bounded(scratch_.path(), args, 60, env);
  EXPECT_EQ(again.status, 0) << again.err;
  const fs::path in = scratch_.path() / "in";
  EXPECT_EQ(read_text(in / "flush.txt"), "flush");
  EXPECT_EQ(std::distance(fs::directory_iterator(in), fs::directory_iterator()), 1);
  EXPECT_TRUE(sw_->documents("BOB00001").empty());
}

// init writes each profile's keys, and only the owner may read the file.
TEST_F(QvcliTest, InitWritesEachProfilePrivately) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> lines;  // in the written file, in this order
  };
  const Case cases[] = {
      {{"--profile", "ip", "--address", "10.1.2.3", "--port", "9000"},
       {"connectiontype=IP\n", "[IP]\n", "address=10.1.2.3\n", "port=9000\n", "address2=10.1.2.3\n", "port2=9000\n"}},
      {{"--profile", "dialup", "--device", "/dev/ttyUSB0", "--number", "5551", "--number", "5552"},
       {"connectiontype=dialup\n", "[dialup]\n", "port=/dev/ttyUSB0\n", "number=5551\n", "number2=5552\n"}},
      {{"--profile", "RadioPad", "--device", "/dev/ttyS1", "--dte", "4711"},
       {"connectiontype=radiopad\n", "[radiopad]\n", "port=/dev/ttyS1\n", "DTE=4711\n", "DTE2=4711\n"}},
      {{"--profile", "x25", "--device", "/dev/ttyS2", "--number", "5551", "--nui", "NUI-42", "--dte", "4711"},
       {"connectiontype=x25\n", "[x25]\n", "port=/dev/ttyS2\n", "nui=NUI-42\n", "DTE=4711\n", "number=5551\n",
        "number2=5551\n"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    const fs::path dir = scratch_.path() / ("profile" + std::to_string(n++));
    std::vector<std::string> args{"init", "--dir", dir.string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Outcome o = run_cli(scratch_.path(), args);
    ASSERT_EQ(o.status, 0) << o.err;
    const std::string text = read_text(dir / "qvbroker.ini");
    std::size_t at = 0;
    for (const std::string& line : c.lines) {
      const std::size_t found = text.find(line, at);
      EXPECT_NE(found, std::string::npos) << line << " after " << at << " in\n" << text;
      if (found != std::string::npos) at = found + line.size();
    }
    struct stat st {};
    ASSERT_EQ(::stat((dir / "qvbroker.ini").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  // --force replaces an existing file and narrows its mode as well.
  const fs::path loose = scratch_.path() / "loose";
  fs::create_directories(loose);
  std::ofstream(loose / "qvbroker.ini") << "old";
  ::chmod((loose / "qvbroker.ini").c_str(), 0644);
  ASSERT_EQ(run_cli(scratch_.path(), {"init", "--dir", loose.string(), "--force"}).status, 0);
  struct stat st {};
  ASSERT_EQ(::stat((loose / "qvbroker.ini").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Options of another profile than the one written are refused.
  const std::vector<std::vector<std::string>> bad = {
      {"--profile", "dialup", "--nui", "N"}, {"--profile", "IP", "--device", "/dev/ttyS0"},
      {"--profile", "radiopad", "--number", "1"}, {"--device", "/dev/ttyS0"}, {"--profile", "modem"},
      {"--profile", "dialup", "--number", "1", "--number", "2", "--number", "3"}, {"--number", "1\n2", "--profile", "x25"}};
  for (const auto& extra : bad) {
    std::vector<std::string> args{"init", "--dir", (scratch_.path() / "bad").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    const Outcome o = run_cli(scratch_.path(), args);
    EXPECT_EQ(o.status, 2) << testing::PrintToString(extra);
    EXPECT_FALSE(fs::exists(scratch_.path() / "bad" / "qvbroker.ini")) << testing::PrintToString(extra);
  }
}

// A source id shorter than 8 characters gets transfer key 0, which the
// switch refuses: init writes it as asked and says so. status writes an IPv6
// address in brackets before its port.
TEST_F(QvcliTest, InitWarnsOfAShortSourceIdAndStatusBracketsIpv6) {
  const std::string dir = (scratch_.path() / "short").string();
  const Outcome init = run_cli(scratch_.path(), {"init", "--dir", dir, "--source", "SHORT1", "--address", "::1",
                                                 "--port", "7202"});
  EXPECT_EQ(init.status, 0) << init.err;
  EXPECT_TRUE(contains(init.err, "qvcli: init: warning: the source id SHORT1 is shorter than 8 characters: its "
                                 "requests carry transfer key 0, which qvswitch refuses as an unknown user"))
      << init.err;
  EXPECT_TRUE(contains(read_text(fs::path(dir) / "qvbroker.ini"), "sourceid=SHORT1\n"));
  const Outcome status = run_cli(scratch_.path(), {"--dir", dir, "status"});
  EXPECT_TRUE(contains(status.out, "switch       [::1]:7202\n")) << status.out;
  const Outcome json = run_cli(scratch_.path(), {"--dir", dir, "status", "--json"});
  EXPECT_EQ(json_lite::Parser(json.out).parse()["switch"].str(), "[::1]:7202") << json.out;
}

// status --json: the same facts as the table, and the catalogue the library
// reads: the current directory's first, then the settings directory's.
TEST_F(QvcliTest, StatusAsJsonNamesTheCatalogueInUse) {
  const Outcome o = as("BOB00001", {"status", "--json"});
  ASSERT_EQ(o.status, 0) << o.err;
  const json_lite::Value v = json_lite::Parser(o.out).parse();
  EXPECT_EQ(v["format"].i64(), 1);
  EXPECT_EQ(v["version"].str(), QV_VERSION_TEXT);
  EXPECT_EQ(v["settings"].str(), (fs::path(dir_of("BOB00001")) / "qvbroker.ini").string());
  EXPECT_EQ(v["profile"].str(), "IP");
  EXPECT_EQ(v["switch"].str(), "127.0.0.1:" + port_);
  EXPECT_TRUE(v["device"].is_null());
  EXPECT_EQ(v["source_id"].str(), "BOB00001");
  EXPECT_EQ(v["catalogue"].str(), (fs::path(dir_of("BOB00001")) / "message.cfg").string());
  EXPECT_EQ(v["connection"].str(), "open");
  EXPECT_EQ(v["waiting"].i64(), 0);
  EXPECT_EQ(v["library"]["result"].i64(), 0);
  EXPECT_EQ(v["library"]["text"].str(), "SUCCESS");

  fs::copy_file(fs::path(dir_of("BOB00001")) / "message.cfg", scratch_.path() / "message.cfg");
  const Outcome local = as("BOB00001", {"status"});
  EXPECT_TRUE(contains(local.out, "catalogue    ./message.cfg\n")) << local.out;

  // No switch: still one JSON object, saying so, and exit status 1.
  sw_->stop();
  const Outcome down = as("BOB00001", {"status", "--json"});
  EXPECT_EQ(down.status, 1);
  const json_lite::Value d = json_lite::Parser(down.out).parse();
  EXPECT_EQ(d["connection"].str(), "failed");
  EXPECT_TRUE(d["waiting"].is_null());
  EXPECT_LT(d["library"]["result"].i64(), 0);
  EXPECT_FALSE(d["library"]["text"].str().empty());
}

// status --json tells the error of the call that failed, whole: the system's
// reason and the path of a settings file that cannot be opened, the switch's
// status apart from the text when it refuses the inbox list.
TEST_F(QvcliTest, StatusAsJsonTellsWhatTheFailureConcerns) {
  const fs::path empty = scratch_.path() / "no_settings";
  fs::create_directories(empty);
  const Outcome none = run_cli(scratch_.path(), {"--dir", empty.string(), "status", "--json"});
  EXPECT_EQ(none.status, 1);
  const json_lite::Value n = json_lite::Parser(none.out).parse()["library"];
  EXPECT_EQ(n["result"].i64(), -4);  // the settings class
  EXPECT_EQ(n["error_code"].i64(), 7);
  EXPECT_EQ(n["os_error"].i64(), ENOENT);
  EXPECT_EQ(n["switch_status"].i64(), 0);
  EXPECT_TRUE(contains(n["concerns"].str(), (empty / "qvbroker.ini").string())) << none.out;
  EXPECT_TRUE(contains(n["text"].str(), n["concerns"].str())) << none.out;

  sw_->set_fault(qvs::Fault{.error_status = 11, .error_text = "unknown user"});
  const Outcome refused = as("BOB00001", {"status", "--json"});
  EXPECT_EQ(refused.status, 1);
  const json_lite::Value r = json_lite::Parser(refused.out).parse();
  EXPECT_EQ(r["connection"].str(), "open");
  EXPECT_TRUE(r["waiting"].is_null());
  EXPECT_EQ(r["library"]["result"].i64(), -11);
  EXPECT_EQ(r["library"]["switch_status"].i64(), 11);
  EXPECT_EQ(r["library"]["error_code"].i64(), 0);
  EXPECT_EQ(r["library"]["call_status"].i64(), 0);
  EXPECT_TRUE(contains(r["library"]["text"].str(), "REMOTE ERROR : unknown user")) << refused.out;
  EXPECT_TRUE(contains(refused.err, "qvcli: status: REMOTE ERROR : unknown user (switch status 11)\n")) << refused.err;
}

}  // namespace
