// The Win32 serial line under Wine: a COM port that Wine's registry maps to
// the pseudo-terminal of the machine's own qvswitch playing a Hayes modem
// (ctest fixture wine_modem). What the port is set to is read back through
// the system's own calls, and the library dials the modem through it.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "api/client.h"
#include "api/state_exports.h"
#include "diag/catalogue.h"
#include "diag/error_state.h"
#include "exchange/connection.h"
#include "qvapi.h"
#include "settings/settings_provider.h"
#include "support/own_client.h"
#include "support/test_env.h"
#include "transport/modem_dial.h"
#include "transport/serial_port.h"
#include "support/scratch_dir.h"

namespace {

namespace fs = std::filesystem;

std::string com_port() { return test_env::get("QV_WINE_COM_PORT").value_or(""); }

std::vector<std::pair<int, std::string>> g_chat;
void QV_CALL chat(int level, const char* text, int) { g_chat.emplace_back(level, text ? text : ""); }

HANDLE handle_of(void* port) { return reinterpret_cast<HANDLE>(static_cast<SerialPort*>(port)->line.handle); }

DCB line_settings(HANDLE h) {
  DCB d{};
  d.DCBlength = sizeof d;
  EXPECT_TRUE(GetCommState(h, &d));
  return d;
}

COMMTIMEOUTS line_timeouts(HANDLE h) {
  COMMTIMEOUTS t{};
  EXPECT_TRUE(GetCommTimeouts(h, &t));
  return t;
}

void expect_timeouts(const COMMTIMEOUTS& t, DWORD interval, DWORD multiplier, DWORD constant, DWORD write_constant) {
  EXPECT_EQ(t.ReadIntervalTimeout, interval);
  EXPECT_EQ(t.ReadTotalTimeoutMultiplier, multiplier);
  EXPECT_EQ(t.ReadTotalTimeoutConstant, constant);
  EXPECT_EQ(t.WriteTotalTimeoutMultiplier, 0u);
  EXPECT_EQ(t.WriteTotalTimeoutConstant, write_constant);
}

class WineSerial : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(com_port().empty()) << "no COM port: run through ctest (fixture wine_modem)";
    g_chat.clear();
    qvdir_ = scratch_.path() / "qvdir";
    fs::create_directories(qvdir_);
    fs::copy_file(fs::path(QV_SOURCE_DIR) / "data" / "message.cfg", qvdir_ / "message.cfg");
    std::ofstream(qvdir_ / "qvbroker.ini")
        << "[settings]\nconnectiontype=dialup\nVersion=qvbrok01\n\n"
        << "[user]\nsourceid=SRC00001\npassword=secret\npackagecode=PKG01\n\n"
        << "[dialup]\nport=" << com_port() << "\nbaud=9600\nnumber=5550\nnumber2=5551\n";
    test_env::set("QVDIR", qvdir_.string());
    qv_setchat(chat);
    ASSERT_EQ(qv_init(), 0);
    std::snprintf(library_.client().diag.catalogue.dir, sizeof library_.client().diag.catalogue.dir, "%s",
                  qvdir_.string().c_str());
  }
  void TearDown() override {
    while (ports_.count > 0) ser_close(ports_, ports_.ports[ports_.count - 1]);
    qv_end();
    test_env::unset("QVDIR");
  }

  void* open(int32_t rate, int16_t expect_fresh = 1) {
    void* port = nullptr;
    int16_t fresh = -1;
    EXPECT_EQ(ser_open(ports_, com_port().c_str(), rate, &port, &fresh), 0) << qv_errormsg();
    EXPECT_EQ(fresh, expect_fresh);
    return port;
  }

  support::OwnClient library_;
  ScratchDir scratch_;
  fs::path qvdir_;
  SerialPorts ports_{library_.client().diag, library_.client().seams};  // the ports this test opens itself
};

// The open sets 8N1 with RTS/CTS and the open's time-outs; a second open of
// the name shares the port; a read with a new time-out applies its own; the
// close puts back what the port had.
TEST_F(WineSerial, OpenSetsTheLineAndCloseRestoresIt) {
  // What the port has before: another speed.
  HANDLE raw = CreateFileA(com_port().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(raw, INVALID_HANDLE_VALUE);
  DCB before = line_settings(raw);
  before.BaudRate = 2400;
  ASSERT_TRUE(SetCommState(raw, &before));
  CloseHandle(raw);

  void* port = open(115200);
  ASSERT_NE(port, nullptr);
  const DCB d = line_settings(handle_of(port));
  EXPECT_EQ(d.BaudRate, 115200u);
  EXPECT_EQ(d.ByteSize, 8);
  EXPECT_EQ(d.Parity, NOPARITY);
  EXPECT_EQ(d.StopBits, ONESTOPBIT);
  // Wine keeps RTS/CTS as the one termios switch (CRTSCTS) and shows it
  // through fOutxCtsFlow; fRtsControl reads back as enabled whatever was set.
  EXPECT_EQ(d.fOutxCtsFlow, 1u);
  EXPECT_EQ(d.fOutX, 0u);
  EXPECT_EQ(d.fInX, 0u);
  expect_timeouts(line_timeouts(handle_of(port)), MAXDWORD, MAXDWORD, 5000, 5000);

  EXPECT_EQ(open(300, 0), port) << "shared, the second rate not applied";
  EXPECT_EQ(line_settings(handle_of(port)).BaudRate, 115200u);

  // What the modem said after an earlier case hung up is read first; then
  // the idle line gives nothing within the time-out.
  uint8_t byte = 0;
  int got = 1;
  for (int i = 0; i < 1000 && got == 1; ++i) got = ser_getbyte(port, &byte, 50);
  EXPECT_EQ(got, 0) << "an idle line: nothing within the time-out";
  expect_timeouts(line_timeouts(handle_of(port)), MAXDWORD, 0, 50, kLineWriteWaitMs);

  EXPECT_EQ(ser_close(ports_, port), 0);
  EXPECT_EQ(ports_.count, 0);
  raw = CreateFileA(com_port().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(raw, INVALID_HANDLE_VALUE) << "closed: the port opens again";
  EXPECT_EQ(line_settings(raw).BaudRate, 2400u);
  // (Wine keeps the time-outs with the handle, not with the port: a port
  // opened again starts from none, so their restoring cannot show here.)
  CloseHandle(raw);
}

// Bytes both ways through the port, one call each: the modem answers a command.
// (A case before, in another process, may have hung the modem up just now: it
// ignores commands while it goes on-hook, so the command is sent again.)
TEST_F(WineSerial, TheModemAnswersACommand) {
  void* port = open(9600);
  ASSERT_NE(port, nullptr);
  std::string heard;
  for (int tries = 0; tries < 5 && heard.find("OK") == std::string::npos; ++tries) {
    for (char c : std::string("ATZ\r")) ASSERT_EQ(ser_putbyte(port, static_cast<uint8_t>(c)), 0);
    uint8_t byte = 0;
    while (heard.find("OK") == std::string::npos && ser_getbyte(port, &byte, 1000) == 1)
      heard.push_back(static_cast<char>(byte));
  }
  EXPECT_NE(heard.find("OK"), std::string::npos) << heard;
}

// Closing hangs up: the modem sees DTR low (the port let go) and goes
// on-hook; the library opens the port again only after the hold, and the
// dial after it finds the modem answering.
TEST_F(WineSerial, RedialAtOnceAfterAHangUp) {
  char mode[kSettingAnswerSize] = "";
  ASSERT_EQ(cfg_getitem(library_.client().diag, library_.client().settings.source, "dialup", kItemDialMode, mode), 0);
  for (int call = 1; call <= 2; ++call) {
    SCOPED_TRACE(call);
    void* port = open(9600);
    ASSERT_NE(port, nullptr);
    ASSERT_EQ(mdm_dial(DialLine{library_.client().diag, port}, "dialup", mode, api_settings(library_.client())), 0)
        << qv_errormsg();
    EXPECT_EQ(ser_close(ports_, port), 0);
  }
}

// The library's dial script through the COM port: the first number is not
// the modem's (NO CARRIER), the second connects.
TEST_F(WineSerial, TheDialScriptReachesTheSwitchThroughTheComPort) {
  void* port = open(9600);
  ASSERT_NE(port, nullptr);
  char mode[kSettingAnswerSize] = "";
  ASSERT_EQ(cfg_getitem(library_.client().diag, library_.client().settings.source, "dialup", kItemDialMode, mode), 0);
  ASSERT_EQ(mdm_dial(DialLine{library_.client().diag, port}, "dialup", mode, api_settings(library_.client())), 0)
      << qv_errormsg();
  ASSERT_FALSE(g_chat.empty());
  EXPECT_EQ(g_chat.back(), (std::pair<int, std::string>{2, "Connected"}));
}

// A message over the ASYNC link: the dial-up profile dials qvswitch's modem
// through the COM port (the first number does not answer, the second does),
// and the exchange runs over the link to the switch behind the modem; a Fetch
// brings the message back.
TEST_F(WineSerial, AMessageTravelsOverTheAsyncLink) {
  const std::string text = "a message from Wine over the line";
  ASSERT_EQ(qv_send(text.data(), static_cast<unsigned>(text.size()), 1, 0, nullptr, nullptr, "SRC00001", 5, 0, "line"),
            0)
      << qv_errormsg();
  std::vector<char> reply(4096);
  unsigned received = 0, reference = 0;
  ASSERT_EQ(qv_get(reply.data(), static_cast<unsigned>(reply.size()), &received, &reference), 0) << qv_errormsg();
  ASSERT_EQ(qv_send(nullptr, 0, 1, 0, nullptr, nullptr, "FETCH", QV_KIND_FETCH, 0, nullptr), 0) << qv_errormsg();
  ASSERT_EQ(qv_get(reply.data(), static_cast<unsigned>(reply.size()), &received, &reference), 0) << qv_errormsg();
  EXPECT_EQ(std::string(reply.data(), received), text);
  EXPECT_EQ(qv_disconnect(), 0) << qv_errormsg();
}

}  // namespace
