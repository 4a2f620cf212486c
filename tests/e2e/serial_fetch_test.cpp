// qvcli, run as an operator runs it, over a dialled serial line: the modem and
// the switch's side of the link are qvswitch's serial mode, in-process, on a
// pseudo-terminal. Every document fetch is a call of its own (dial, fetch,
// hang up), so fetching several documents in a row redials at once each time.
#include <gtest/gtest.h>

#ifdef QV_CLI_PROGRAM

#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "serial_device.h"
#include "support/child_process.h"

namespace e2e {
namespace {

struct CliRun {
  bool exited = false;
  int status = -1;
  std::string out, err;
};

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class SerialFetch : public SwitchFixture {
 protected:
  void TearDown() override {
    if (device_) device_->stop();
    device_.reset();
    SwitchFixture::TearDown();
  }

  // The switch and the modem in front of it; the settings file's dial-up
  // profile leads to `port` (the modem's device when empty).
  void start_serial(qvs::DeviceConfig dc, const std::string& port = "") {
    sw_ = std::make_unique<qvs::QvSwitch>(config_);
    std::string error;
    ASSERT_TRUE(sw_->start(&error)) << error;
    device_ = std::make_unique<qvs::SerialDevice>(std::move(dc));
    device_->set_line_handler(
        [this](int fd, const std::atomic<bool>& stop) { sw_->serve_link(fd, qvs::LinkOptions{}, stop); });
    ASSERT_TRUE(device_->start(&error)) << error;
    std::ofstream(qvdir_ / "qvbroker.ini")
        << "[settings]\nconnectiontype=dialup\nVersion=qvbrok01\n\n"
        << "[user]\nsourceid=" << kSource << "\npassword=" << kPassword << "\npackagecode=PKG01\n\n"
        << "[dialup]\nport=" << (port.empty() ? device_->device_path() : port)
        << "\nbaud=115200\nnumber=5551\nnumber2=5552\ndefaulttimeout=30\n";
  }

  static qvs::DeviceConfig modem() {
    qvs::DeviceConfig dc;
    dc.numbers = {"5551", "5552"};
    return dc;
  }

  // Runs qvcli with QVDIR pointing at the settings; killed when it has not
  // ended within two minutes (a hang is a failure, not a figure).
  CliRun run_cli(const std::vector<std::string>& args) {
    const fs::path out = scratch_->path() / "cli.out";
    const fs::path err = scratch_->path() / "cli.err";
    std::vector<std::string> argv_text{QV_CLI_PROGRAM};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text{"QVDIR=" + qvdir_.string()};
    for (char** e = environ; *e != nullptr; ++e)
      if (std::string(*e).rfind("QVDIR=", 0) != 0) env_text.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    CliRun run;
    if (rc != 0) return run;
    const auto outcome = child::wait_all({pid}, std::chrono::steady_clock::now() + std::chrono::minutes(2));
    run.exited = outcome[0].exited;
    run.status = outcome[0].status;
    run.out = read_text(out);
    run.err = read_text(err);
    return run;
  }

  std::unique_ptr<qvs::SerialDevice> device_;
};

// Six documents wait; one fetch takes them all, each on a call of its own,
// every redial right after the hang-up before it. The modem takes the time a
// real one takes to notice DTR low and to go on-hook.
TEST_F(SerialFetch, FetchesSixWaitingDocumentsRediallingAtOnce) {
  qvs::DeviceConfig dc = modem();
  dc.dtr_detect_ms = 100;
  dc.on_hook_ms = 1500;  // longer than the library holds DTR low: the first reset goes unheard
  start_serial(dc);
  std::set<std::string> sent;
  for (int i = 0; i < 6; ++i) {
    const std::string name = "doc" + std::to_string(i) + ".txt";
    ASSERT_NE(sw_->put_document(kSource, 5, name, bytes_of("document " + std::to_string(i))), 0u);
    sent.insert(name);
  }
  const fs::path into = scratch_->path() / "fetched";
  const CliRun run = run_cli({"fetch", into.string()});
  ASSERT_TRUE(run.exited) << run.err;
  EXPECT_EQ(run.status, 0) << run.err;
  std::set<std::string> got;
  for (const fs::path& p : files_in(into)) got.insert(p.filename().string());
  EXPECT_EQ(got, sent) << run.err;
  EXPECT_TRUE(mailbox().empty());
  // A call per document, and one more that found the mailbox empty; every
  // call ended with the modem hanging up on the DTR drop.
  EXPECT_EQ(device_->calls(), 7);
  EXPECT_TRUE(device_->wait_until([](const qvs::SerialDevice& d) { return d.hang_ups() == 7; }, 10000));
}

// What an operator reads when the call cannot be made: the device, the
// numbers dialled and what the modem answered to each.
TEST_F(SerialFetch, AFailedCallNamesItsCause) {
  struct Case {
    const char* name;
    std::string port;                   // empty: the modem's device
    std::vector<std::string> busy;      // numbers the modem answers BUSY
    std::vector<std::string> expected;  // in qvcli's message
  };
  const Case cases[] = {
      {"busy number", "", {"5551", "5552"}, {"dialled 5551: BUSY", "dialled 5552: BUSY", "device /dev/"}},
      {"missing device", "/dev/qv-no-such-modem", {}, {"The serial port cannot be opened: /dev/qv-no-such-modem (no such device)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qvs::DeviceConfig dc = modem();
    for (const std::string& n : c.busy) dc.number_faults[n] = qvs::DialFault::Busy;
    start_serial(dc, c.port);
    const CliRun run = run_cli({"fetch", (scratch_->path() / "fetched").string()});
    ASSERT_TRUE(run.exited);
    EXPECT_NE(run.status, 0);
    for (const std::string& text : c.expected) EXPECT_NE(run.err.find(text), std::string::npos) << run.err;
    EXPECT_EQ(device_->calls(), 0);
    device_->stop();
    device_.reset();
    sw_.reset();
  }
}

}  // namespace
}  // namespace e2e

#endif  // QV_CLI_PROGRAM
