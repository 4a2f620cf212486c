// qvcli as a user runs it: the program started with its arguments, its output
// read from pipes or from a pseudo-terminal, against the switch on a free port
// of 127.0.0.1 (in this process).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "switch_server.h"
#include "unit/scratch_dir.h"

namespace {

namespace fs = std::filesystem;

struct Outcome {
  int status = -1;  // exit status; -1 when it did not exit normally
  std::string out;  // standard output (on a terminal: both streams)
  std::string err;
};

enum class Terminal { No, Yes };

// Starts qvcli in dir with args and waits for it. With a terminal both its
// output streams are the same pseudo-terminal.
Outcome run_cli(const fs::path& dir, const std::vector<std::string>& args, Terminal terminal = Terminal::No) {
  std::vector<std::string> argv_text{QV_CLI_PROGRAM};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  int master = -1;
  std::string slave_name;
  if (terminal == Terminal::Yes) {
    master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return {};
    slave_name = ::ptsname(master);
  } else if (::pipe(out_pipe) != 0 || ::pipe(err_pipe) != 0) {
    return {};
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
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
    ::unsetenv("QVDIR");
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  Outcome outcome;
  std::vector<std::pair<int, std::string*>> sources;
  if (terminal == Terminal::Yes) {
    sources = {{master, &outcome.out}};
  } else {
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    sources = {{out_pipe[0], &outcome.out}, {err_pipe[0], &outcome.err}};
  }
  // Read until every source ends (a terminal ends with EIO once the child's
  // side is closed).
  while (!sources.empty()) {
    std::vector<pollfd> fds;
    for (auto& s : sources) fds.push_back({s.first, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), 10000) <= 0) break;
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
  ::waitpid(pid, &status, 0);
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return outcome;
}

std::string random_bytes(std::size_t n) {
  std::mt19937 rng(42);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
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
    config_.users = {{"ALICE", "alice1"}, {"BOB", "bob2"}};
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
  const fs::path dir = dir_of("ALICE");
  const std::string settings = read_text(dir / "qvbroker.ini");
  for (const char* line : {"sourceid=ALICE\n", "password=alice1\n", "connectiontype=IP\n", "address=127.0.0.1\n"})
    EXPECT_TRUE(contains(settings, line)) << line;
  EXPECT_TRUE(contains(settings, "\nport=" + port_ + "\n"));
  EXPECT_TRUE(contains(settings, "\nport2=" + port_ + "\n"));
  EXPECT_EQ(read_text(dir / "message.cfg"), read_text(fs::path(QV_SOURCE_DIR) / "data" / "message.cfg"));

  const Outcome again = as("ALICE", {"init"});
  EXPECT_EQ(again.status, 1);
  EXPECT_TRUE(contains(again.err, "exists")) << again.err;
  EXPECT_EQ(read_text(dir / "qvbroker.ini"), settings);

  EXPECT_EQ(as("ALICE", {"init", "--force", "--port", "7"}).status, 0);
  EXPECT_TRUE(contains(read_text(dir / "qvbroker.ini"), "\nport=7\n"));
}

TEST_F(QvcliTest, MessageAndFileTravelFromOneUserToAnother) {
  const std::string file_bytes = random_bytes(20000);
  std::ofstream(scratch_.path() / "report.bin", std::ios::binary) << file_bytes;

  // Quiet on success.
  const Outcome message = as("ALICE", {"send", "--message", "hello bob", "--mailbox", "BOB", "--subject", "hi"});
  EXPECT_EQ(message.status, 0) << message.err;
  EXPECT_EQ(message.out + message.err, "");
  const Outcome file = as("ALICE", {"send", "report.bin", "--mailbox", "BOB", "--encrypt", "--kind", "7"});
  EXPECT_EQ(file.status, 0) << file.err;
  EXPECT_EQ(file.out + file.err, "");
  ASSERT_EQ(sw_->documents("BOB").size(), 2u);

  const Outcome inbox = as("BOB", {"inbox"});
  EXPECT_EQ(inbox.status, 0) << inbox.err;
  EXPECT_TRUE(contains(inbox.out, "report.bin")) << inbox.out;
  EXPECT_TRUE(contains(inbox.out, "2 documents waiting")) << inbox.out;

  const Outcome status = as("BOB", {"status"});
  EXPECT_EQ(status.status, 0) << status.err;
  for (const std::string& line : std::vector<std::string>{"profile      IP\n", "switch       127.0.0.1:" + port_ + "\n", "source id    BOB\n",
                                 "connection   open\n", "waiting      2 documents\n"})
    EXPECT_TRUE(contains(status.out, line)) << status.out;
  // A settings file holding every key leaves no error behind a set-up.
  EXPECT_TRUE(contains(status.out, "library      SUCCESS (error code 0")) << status.out;

  const Outcome fetch = as("BOB", {"fetch", "received"});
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
  EXPECT_TRUE(sw_->documents("BOB").empty());
  const Outcome none = as("BOB", {"fetch", "received"});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out + none.err, "");
  EXPECT_TRUE(contains(as("BOB", {"inbox"}).out, "0 documents waiting"));
}

TEST_F(QvcliTest, FailuresExitNonZeroWithTheLibrarysText) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string expected;  // in standard error
  };
  const Case cases[] = {
      {"missing file", {"--dir", dir_of("ALICE"), "send", "no_such_file"}, "API ERROR The file to be sent cannot be opened"},
      {"no settings", {"--dir", (scratch_.path() / "empty").string(), "status"}, "qvbroker.ini cannot be opened"},
  };
  for (const Case& c : cases) {
    const Outcome o = run_cli(scratch_.path(), c.args);
    EXPECT_EQ(o.status, 1) << c.what;
    EXPECT_TRUE(contains(o.err, c.expected)) << c.what << ": " << o.err;
  }

  // The switch's own error.
  sw_->set_fault(qvs::Fault{.error_status = 3, .error_text = "mailbox full"});
  const Outcome remote = as("ALICE", {"send", "--message", "x", "--mailbox", "BOB"});
  EXPECT_EQ(remote.status, 1);
  EXPECT_TRUE(contains(remote.err, "qvcli: send: REMOTE ERROR : mailbox full")) << remote.err;

  // No switch at all.
  sw_->stop();
  const Outcome down = as("BOB", {"status"});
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

  const std::vector<std::vector<std::string>> bad = {
      {}, {"frobnicate"}, {"send"}, {"send", "a", "--message", "b"}, {"send", "--kind", "x", "f"}, {"send", "--kind", "0", "--message", "m"}, {"fetch", "--bogus"},
      {"init", "--port", "70000"}};
  for (const auto& args : bad) {
    const Outcome o = as("ALICE", args);
    EXPECT_EQ(o.status, 2) << testing::PrintToString(args);
    EXPECT_FALSE(o.err.empty());
  }
}

// Progress: a bar on a terminal, plain lines elsewhere, every event with -v,
// nothing with -q.
TEST_F(QvcliTest, ProgressOnATerminalAndWithoutOne) {
  std::ofstream(scratch_.path() / "big.bin", std::ios::binary) << random_bytes(300000);

  const Outcome plain = as("ALICE", {"send", "big.bin", "--mailbox", "BOB"});
  EXPECT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.out, "");
  EXPECT_TRUE(contains(plain.err, "qvcli: sending ")) << plain.err;
  EXPECT_TRUE(contains(plain.err, "qvcli: sending 100% (")) << plain.err;
  EXPECT_FALSE(contains(plain.err, "\r"));

  const Outcome bar = as("ALICE", {"send", "big.bin", "--mailbox", "BOB"}, Terminal::Yes);
  EXPECT_EQ(bar.status, 0) << bar.out;
  EXPECT_TRUE(contains(bar.out, "\rsending   [")) << bar.out;
  EXPECT_TRUE(contains(bar.out, "[##############################] 100%")) << bar.out;
  EXPECT_FALSE(contains(bar.out, "qvcli: sending"));

  // The switch compresses its replies: their progress counts the bytes on the wire.
  const Outcome fetched = as("BOB", {"fetch", "in"});
  EXPECT_EQ(fetched.status, 0) << fetched.err;
  EXPECT_TRUE(contains(fetched.err, "qvcli: receiving 100% (")) << fetched.err;

  const Outcome quiet = as("ALICE", {"-q", "send", "big.bin", "--mailbox", "BOB"}, Terminal::Yes);
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.out, "");

  const Outcome verbose = as("ALICE", {"send", "--message", "m", "--mailbox", "BOB", "-v"});
  EXPECT_EQ(verbose.status, 0);
  EXPECT_TRUE(contains(verbose.err, "qvcli: [1] Connecting with profile IP\n")) << verbose.err;
  EXPECT_TRUE(contains(verbose.err, "qvcli: [5] Request sent\n")) << verbose.err;
  EXPECT_TRUE(contains(verbose.out, "stored as document ")) << verbose.out;
  EXPECT_EQ(sw_->documents("BOB").size(), 2u);
}

}  // namespace
