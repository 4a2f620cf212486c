// Dialling for real: the library's serial port and dial scripts, with its own
// settings provider reading qvbroker.ini, against qvswitch's serial mode on a
// pseudo-terminal (in-process, and once as the program a host developer runs).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "api/client.h"
#include "api/state_exports.h"
#include "diag/catalogue.h"
#include "diag/error_codes.h"
#include "diag/error_state.h"
#include "exchange/connection.h"
#include "qvapi.h"
#include "serial_device.h"
#include "settings/settings_provider.h"
#include "transport/modem_dial.h"
#include "transport/serial_port.h"
#include "transport/transport_context.h"
#include "support/own_client.h"
#include "support/scratch_dir.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::pair<int, std::string>> g_chat;
void chat(int level, const char* text, int) { g_chat.emplace_back(level, text ? text : ""); }

struct DialResult {
  int16_t result = 0;
  int16_t error_class = 0;
  int16_t error_code = 0;
};

class DialEndToEnd : public testing::Test {
 protected:
  void SetUp() override {
    g_chat.clear();
    qvdir_ = scratch_.path() / "qvdir";
    fs::create_directories(qvdir_);
    fs::copy_file(fs::path(QV_SOURCE_DIR) / "data" / "message.cfg", qvdir_ / "message.cfg");
  }
  void TearDown() override {
    while (ports_.count > 0) ser_close(ports_, ports_.ports[ports_.count - 1]);
    device_.reset();
    qv_end();
    ::unsetenv("QVDIR");
  }

  // Starts the device and writes a settings file whose three profiles lead to it.
  void start(qvs::DeviceConfig config, const std::string& x25_extra = "nui=NUI-42\n") {
    device_ = std::make_unique<qvs::SerialDevice>(std::move(config));
    std::string error;
    ASSERT_TRUE(device_->start(&error)) << error;
    write_settings(device_->device_path(), x25_extra);
  }

  void write_settings(const std::string& port, const std::string& x25_extra) {
    std::ofstream(qvdir_ / "qvbroker.ini")
        << "[settings]\nconnectiontype=dialup\nVersion=qvbrok01\n\n"
        << "[user]\nsourceid=SRC00001\npassword=secret\npackagecode=PKG01\n\n"
        << "[dialup]\nport=" << port << "\nbaud=9600\nnumber=5551\nnumber2=5552\n\n"
        << "[radiopad]\nport=" << port << "\nbaud=9600\nDTE=4711\nDTE2=4712\n\n"
        << "[x25]\nport=" << port << "\nbaud=19200\nnumber=5551\nnumber2=5552\nDTE=4711\nDTE2=4712\n"
        << x25_extra;
    ::setenv("QVDIR", qvdir_.c_str(), 1);
    qv_setchat(chat);
    ASSERT_EQ(qv_init(), 0);
    // The catalogue is found beside the settings once a connection has loaded
    // the library defaults; the dial runs without a connection here.
    std::snprintf(library_.client().diag.catalogue.dir, sizeof library_.client().diag.catalogue.dir, "%s",
                  qvdir_.c_str());
  }

  // What the ASYNC driver's open does before the link: the port and the dial
  // mode word from the profile, the port opened at the profile's speed, and
  // the dial when the port is new.
  DialResult dial(const char* profile) {
    char port_name[kSettingAnswerSize] = "";
    char mode[kSettingAnswerSize] = "";
    char baud[kSettingAnswerSize] = "";
    EXPECT_EQ(
        cfg_getitem(library_.client().diag, library_.client().settings.source, profile, kItemSerialPort, port_name), 0);
    EXPECT_EQ(cfg_getitem(library_.client().diag, library_.client().settings.source, profile, kItemDialMode, mode), 0);
    EXPECT_EQ(cfg_getitem(library_.client().diag, library_.client().settings.source, profile, kItemBaud, baud), 0);
    void* port = nullptr;
    int16_t fresh = 0;
    DialResult r;
    r.result = ser_open(ports_, port_name, std::atoi(baud), &port, &fresh);
    EXPECT_EQ(r.result, 0) << "port " << port_name;
    if (r.result != 0) return r;
    EXPECT_EQ(fresh, 1);
    r.result = mdm_dial(DialLine{library_.client().diag, port}, profile, mode, api_settings(library_.client()));
    r.error_class = library_.client().diag.errors.error_class;
    r.error_code = library_.client().diag.errors.error_code;
    port_ = port;
    return r;
  }

  // After a successful dial the first byte the switch's side receives is 0x27.
  void expect_dialled() {
    ASSERT_TRUE(device_->wait_until([](const qvs::SerialDevice& d) { return !d.online_bytes().empty(); }, 5000));
    EXPECT_EQ(device_->online_bytes(), "\x27");
    EXPECT_EQ(device_->calls(), 1);
    ASSERT_FALSE(g_chat.empty());
    EXPECT_EQ(g_chat.back(), (std::pair<int, std::string>{2, "Connected"}));
  }

  std::vector<std::string> chat_at(int level) const {
    std::vector<std::string> out;
    for (const auto& e : g_chat)
      if (e.first == level) out.push_back(e.second);
    return out;
  }

  // Pseudo-terminal names are used again: a fresh library keeps no hang-up
  // of an earlier test's that would hold this one's.
  support::OwnClient library_;
  ScratchDir scratch_;
  fs::path qvdir_;
  std::unique_ptr<qvs::SerialDevice> device_;
  void* port_ = nullptr;
  SerialPorts ports_{library_.client().diag, library_.client().seams};  // the ports this test opens itself
};

qvs::DeviceConfig modem(qvs::DeviceKind kind = qvs::DeviceKind::Hayes) {
  qvs::DeviceConfig c;
  c.kind = kind;
  c.numbers = {"5551", "5552"};
  c.addresses = {"4711", "4712"};
  c.nui = "NUI-42";
  return c;
}

TEST_F(DialEndToEnd, DialUpInOneAttempt) {
  start(modem());
  const DialResult r = dial("dialup");
  ASSERT_EQ(r.result, 0) << qv_errormsg();
  expect_dialled();
  EXPECT_EQ(device_->heard(), (std::vector<std::string>{"ATZ", "ATD5551"}));
  EXPECT_EQ(chat_at(3), (std::vector<std::string>{"Dialling 5551"}));
}

TEST_F(DialEndToEnd, DialUpWithAnEchoingModem) {
  qvs::DeviceConfig c = modem();
  c.echo = true;
  start(c);
  ASSERT_EQ(dial("dialup").result, 0) << qv_errormsg();
  expect_dialled();
}

TEST_F(DialEndToEnd, BusyFirstNumberThenTheSecond) {
  qvs::DeviceConfig c = modem();
  c.number_faults["5551"] = qvs::DialFault::Busy;
  start(c);
  ASSERT_EQ(dial("dialup").result, 0) << qv_errormsg();
  expect_dialled();
  EXPECT_EQ(device_->heard(), (std::vector<std::string>{"ATZ", "ATD5551", "ATZ", "ATZ", "ATD5552"}));
  EXPECT_EQ(chat_at(3), (std::vector<std::string>{"Dialling 5551", "Dialling 5552"}));
}

TEST_F(DialEndToEnd, BothNumbersBusyFails) {
  qvs::DeviceConfig c = modem();
  c.number_faults["5551"] = qvs::DialFault::Busy;
  c.number_faults["5552"] = qvs::DialFault::Busy;
  start(c);
  const DialResult r = dial("dialup");
  EXPECT_EQ(r.result, QV_ERR_COMM);
  EXPECT_EQ(r.error_class, QV_ERR_COMM);
  EXPECT_EQ(r.error_code, kErrModemNoUsableAnswer);
  EXPECT_EQ(std::string(qv_errormsg()), "API ERROR The modem gave no usable answer: device " +
                                            device_->device_path() +
                                            "; dialled 5551: BUSY; dialled 5552: BUSY; reset ATZ: OK");
  EXPECT_EQ(device_->calls(), 0);
}

TEST_F(DialEndToEnd, RadioPadReachesTheSwitch) {
  start(modem(qvs::DeviceKind::RadioPad));
  ASSERT_EQ(dial("radiopad").result, 0) << qv_errormsg();
  expect_dialled();
  EXPECT_EQ(chat_at(3), (std::vector<std::string>{"Calling PAD address 4711"}));
}

TEST_F(DialEndToEnd, X25PadWithNuiReachesTheSwitch) {
  start(modem(qvs::DeviceKind::X25Pad));
  ASSERT_EQ(dial("x25").result, 0) << qv_errormsg();
  expect_dialled();
  EXPECT_EQ(device_->heard(), (std::vector<std::string>{"ATZ", "ATD5551", "NUI-42", "C4711"}));
}

TEST_F(DialEndToEnd, X25ProfileWithoutNuiFails) {
  start(modem(qvs::DeviceKind::X25Pad), "");
  const DialResult r = dial("x25");
  EXPECT_EQ(r.result, QV_ERR_CONFIG);
  EXPECT_EQ(r.error_code, kErrNoNui);
  EXPECT_EQ(std::string(qv_errormsg()), "API ERROR The network user identification is missing");
  EXPECT_TRUE(device_->heard().empty());
}

TEST_F(DialEndToEnd, ClosingThePortDropsTheLineAndTheNextOpenDialsAgain) {
  start(modem());
  ASSERT_EQ(dial("dialup").result, 0);
  expect_dialled();
  ser_close(ports_, port_);
  ASSERT_TRUE(device_->wait_until([](const qvs::SerialDevice& d) { return d.hang_ups() == 1; }, 5000));
  ASSERT_EQ(dial("dialup").result, 0) << qv_errormsg();
  ASSERT_TRUE(device_->wait_until([](const qvs::SerialDevice& d) { return d.online_bytes() == "\x27\x27"; }, 5000));
  EXPECT_EQ(device_->calls(), 2);
}

// Hanging up and dialling again at once: the modem must see DTR low for its
// detect time, and then takes its time going on-hook, deaf to the first reset.
TEST_F(DialEndToEnd, RedialAtOnceAgainstAModemWithARealisticOnHookTime) {
  qvs::DeviceConfig c = modem();
  c.dtr_detect_ms = 300;
  c.on_hook_ms = 1500;
  start(c);
  ASSERT_EQ(dial("dialup").result, 0) << qv_errormsg();
  expect_dialled();
  ser_close(ports_, port_);
  g_chat.clear();
  ASSERT_EQ(dial("dialup").result, 0) << qv_errormsg();
  ASSERT_TRUE(device_->wait_until([](const qvs::SerialDevice& d) { return d.online_bytes() == "\x27\x27"; }, 5000));
  EXPECT_EQ(device_->calls(), 2);
  EXPECT_EQ(device_->hang_ups(), 1);
  // The modem heard only the reset that came once it was on-hook again.
  EXPECT_EQ(device_->heard(), (std::vector<std::string>{"ATZ", "ATD5551", "ATZ", "ATD5551"}));
  const std::vector<std::string> milestones = chat_at(3);
  ASSERT_FALSE(milestones.empty());
  EXPECT_EQ(milestones[0].rfind("Hanging up " + device_->device_path(), 0), 0u) << milestones[0];
  EXPECT_NE(std::find(milestones.begin(), milestones.end(), "No answer to the modem reset: sent again (2)"),
            milestones.end());
}

// A PAD on a noisy channel that never goes quiet: only the noise gets
// through, the prompt never comes, and the wait for it ends all the same.
TEST_F(DialEndToEnd, RadioPadThatNeverGoesQuietFails) {
  qvs::DeviceConfig c = modem(qvs::DeviceKind::RadioPad);
  c.chatter = "#~ static ~#";
  c.mute = true;
  start(c);
  const DialResult r = dial("radiopad");
  EXPECT_EQ(r.result, QV_ERR_COMM);
  EXPECT_EQ(r.error_code, kErrNoPadPrompt);
  EXPECT_EQ(std::string(qv_errormsg()), "API ERROR Dialling failed: the prompt was not seen: device " +
                                            device_->device_path() + "; no prompt from the PAD");
  EXPECT_EQ(device_->calls(), 0);
}

// The program as a host developer runs it: "device PATH" on its standard
// output, here through a link of our naming.
TEST_F(DialEndToEnd, TheProgramPlaysTheModemAtALinkedPath) {
  const std::string link = (scratch_.path() / "qvmodem").string();
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    ::execl(QV_SWITCH_PROGRAM, QV_SWITCH_PROGRAM, "--serial", "hayes", "--number", "5552", "--serial-link",
            link.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string first_line;
  char c = 0;
  while (::read(out[0], &c, 1) == 1 && c != '\n') first_line.push_back(c);
  ::close(out[0]);

  EXPECT_EQ(first_line, "device " + link);
  write_settings(link, "");
  const DialResult r = dial("dialup");  // 5551 is unknown to it: NO CARRIER, then 5552
  EXPECT_EQ(r.result, 0) << qv_errormsg();
  EXPECT_EQ(chat_at(3), (std::vector<std::string>{"Dialling 5551", "Dialling 5552"}));

  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
}

}  // namespace
