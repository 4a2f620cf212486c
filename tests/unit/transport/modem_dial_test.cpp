// The dial scripts over a scripted fake line: what they send, what they wait
// for and how long, the events in order, and every failure code. No test
// waits: a read that finds nothing counts its time-out as passed.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "api/client.h"
#include "diag/catalogue.h"
#include "diag/error_codes.h"
#include "diag/error_state.h"
#include "support/fake_line.h"
#include "support/own_client.h"
#include "transport/modem_dial.h"
#include "support/scratch_dir.h"

namespace {

using fake::FakeLine;
using Steps = std::deque<FakeLine::Step>;
constexpr const char* kOnTimeout = FakeLine::kOnTimeout;

std::vector<std::string> g_events;
std::map<int, std::string> g_items;

// The dial's clock: still, unless a line moves it.
uint64_t g_now_ms = 0;
uint64_t test_clock() { return g_now_ms; }

// A line that never goes quiet: a byte of noise every 10 ms, and no answer.
int16_t chatter_get(void*, uint8_t* byte, uint32_t) {
  g_now_ms += 10;
  *byte = '~';
  return 1;
}
int16_t chatter_put(void*, uint8_t) { return 0; }
int16_t chatter_open(SerialPorts&, const char*, int32_t, void**, int16_t*) { return kLineSettingsRefused; }
int16_t chatter_close(SerialPorts&, void*) { return 0; }
constexpr SerialLineOps kChatterLine = {chatter_open, chatter_close, chatter_put, chatter_get};

void record_event(int level, int, const char* text, void*) {
  g_events.push_back(std::to_string(level) + " " + text);
}

int16_t provider(const char*, int item, char* answer) {
  const auto it = g_items.find(item);
  if (it == g_items.end()) return QV_ERR_CONFIG;
  std::snprintf(answer, kSettingAnswerSize, "%s", it->second.c_str());
  return 0;
}

class ModemDial : public testing::Test {
 protected:
  void SetUp() override {
    g_events.clear();
    g_items = {{kItemNumber, "5551"}, {kItemNumber2, "5552"}, {kItemDte, "4711"}, {kItemDte2, "4712"}};
    std::ofstream(dir_.file("message.cfg")) << "1003|connected\n1004|dial %s\n1005|call %s\n"
                                               "1006|%s\n1013|wait %s\n1015|seen %s\n"
                                               "1028|reset again %d\n1029|talked for %d ms\n";
    std::snprintf(library_.client().diag.catalogue.dir, sizeof library_.client().diag.catalogue.dir, "%s",
                  dir_.str().c_str());
    library_.client().diag.events.sink = record_event;
    g_now_ms = 1000000;
  }

  // The fake line as the dial sees it, on the test's clock.
  DialLine on(FakeLine& line) { return line.dial_line(library_.client().diag, test_clock); }
  int16_t dial(FakeLine& line, const char* mode) { return dial_on(on(line), mode); }
  int16_t dial_on(const DialLine& line, const char* mode) { return mdm_dial(line, "Profile", mode, provider); }

  void expect_failure(int16_t result, int16_t error_class, int16_t code) {
    EXPECT_EQ(result, error_class);
    EXPECT_EQ(library_.client().diag.errors.error_class, error_class);
    EXPECT_EQ(library_.client().diag.errors.error_code, code);
    ASSERT_FALSE(g_events.empty());
    EXPECT_EQ(g_events.back().rfind("8 API ERROR (", 0), 0u) << g_events.back();
  }

  // The events without the level-9 detail of the waits.
  std::vector<std::string> milestones() const {
    std::vector<std::string> out;
    for (const std::string& e : g_events)
      if (e[0] != '9') out.push_back(e);
    return out;
  }
  // The answers seen (or "timeout"), one per wait.
  std::vector<std::string> seen() const {
    std::vector<std::string> out;
    for (const std::string& e : g_events)
      if (e.rfind("9 seen ", 0) == 0) out.push_back(e.substr(7));
    return out;
  }

  support::OwnClient library_;
  ScratchDir dir_;
};

// ---- the two primitives ------------------------------------------------------

TEST_F(ModemDial, WaitReportsEveryAwaitedAnswerThenWhatWasSeen) {
  FakeLine line(Steps{{"", "\r\nBUSY\r\n"}});
  EXPECT_EQ(mdm_waitfor(on(line), kDialAnswers, 40000, kMaskParity), 4);
  EXPECT_EQ(g_events, (std::vector<std::string>{"9 wait CONNECT", "9 wait NO DIAL TONE", "9 wait NO CARRIER",
                                                "9 wait ERROR", "9 wait BUSY", "9 seen BUSY"}));
  // The wait stops at the answer's last byte: the rest stays on the line.
  EXPECT_EQ(line.incoming, "\r\n");
  EXPECT_EQ(line.read_timeouts, std::vector<uint32_t>(6, 40000));
}

TEST_F(ModemDial, WaitTimesOutPerByte) {
  // Bytes keep the wait going; the first byte that does not come ends it.
  FakeLine line(Steps{{"", "CONNEC"}});
  EXPECT_EQ(mdm_waitfor(on(line), kDialAnswers, 5000, kMaskParity), kNoAnswer);
  EXPECT_EQ(g_events.back(), "9 seen timeout");
  EXPECT_EQ(line.timeouts_passed, (std::vector<uint32_t>{5000}));

  FakeLine failing;
  failing.fail_gets = true;
  EXPECT_EQ(mdm_waitfor(on(failing), kReadyAnswers, 5000, kMaskParity), kNoAnswer);
  EXPECT_EQ(g_events.back(), "9 seen timeout");
}

TEST_F(ModemDial, WaitEndsWhenTheLineNeverGoesQuiet) {
  // Bytes that never hold an answer no longer keep the wait going for ever:
  // it ends once its time-out and the grace have passed since its start.
  const DialLine chatter{library_.client().diag, nullptr, &kChatterLine, test_clock};
  for (const uint32_t timeout : {5000u, 40000u}) {
    SCOPED_TRACE(timeout);
    g_events.clear();
    const uint64_t start = g_now_ms;
    EXPECT_EQ(mdm_waitfor(chatter, kDialAnswers, timeout, kMaskParity), kNoAnswer);
    EXPECT_EQ(g_now_ms - start, timeout + kWaitGraceMs);
    ASSERT_GE(g_events.size(), 2u);
    EXPECT_EQ(g_events[g_events.size() - 2], "9 talked for " + std::to_string(timeout + kWaitGraceMs) + " ms");
    EXPECT_EQ(g_events.back(), "9 seen timeout");
  }
  // A whole dial over such a line ends too: the resets go unanswered.
  g_items[kItemSerialPort] = "/dev/ttyS1";
  expect_failure(dial_on(chatter, "dialup"), QV_ERR_COMM, kErrModemReset);
}

TEST_F(ModemDial, WaitMasksEveryByte) {
  const std::string parity = {'\xCF', 'K'};  // "OK" with a parity bit on the O
  FakeLine seven(Steps{{"", parity}});
  EXPECT_EQ(mdm_waitfor(on(seven), kResetAnswers, 5000, kMaskParity), 0);
  FakeLine eight(Steps{{"", parity}});
  EXPECT_EQ(mdm_waitfor(on(eight), kResetAnswers, 5000, kMaskNone), kNoAnswer);
  // A byte that the mask makes zero ends the text like a zero byte.
  FakeLine zero(Steps{{"", std::string("CON\x80NECT", 8)}});
  EXPECT_EQ(mdm_waitfor(on(zero), kDialAnswers, 5000, kMaskParity), kNoAnswer);
}

TEST_F(ModemDial, WaitAfterAZeroByteEndsByTimeOut) {
  FakeLine line(Steps{{"", std::string("\r\nCON\0NECT\r\nOK\r\n", 16)}});
  EXPECT_EQ(mdm_waitfor(on(line), kFinalAnswers, 10000, kMaskParity), kNoAnswer);
  EXPECT_TRUE(line.incoming.empty());  // everything was read, none of it matched
}

TEST_F(ModemDial, WaitSeesAnAnswerAfterALongBanner) {
  FakeLine line(Steps{{"", std::string(5000, '=') + "\r\nCONNECT 9600"}});
  EXPECT_EQ(mdm_waitfor(on(line), kDialAnswers, 40000, kMaskParity), 0);
}

TEST_F(ModemDial, SendStopsAtTheFirstByteNotWritten) {
  FakeLine line;
  EXPECT_EQ(mdm_send(on(line), ""), 0);
  EXPECT_EQ(mdm_send(on(line), "ATZ\r"), 0);
  line.fail_put_at = 2;
  expect_failure(mdm_send(on(line), "ATD"), QV_ERR_COMM, kErrDialWrite);
  EXPECT_EQ(line.written, "ATZ\rA");
}

// ---- dial-up -------------------------------------------------------------------

TEST_F(ModemDial, DialUpInOneAttempt) {
  FakeLine line({{"ATZ\r", "\r\nOK\r\n"}, {"ATD5551\r", "\r\nCONNECT 9600\r\n$$"}});
  EXPECT_EQ(dial(line, "DIALUP"), 0);
  EXPECT_EQ(line.written, "ATZ\rATD5551\r\x27");
  EXPECT_EQ(milestones(), (std::vector<std::string>{"3 dial 5551", "2 connected"}));
  EXPECT_EQ(seen(), (std::vector<std::string>{"OK", "CONNECT", "$$"}));
  EXPECT_EQ(library_.client().diag.errors.error_class, 0);
  // The reset is waited for 1 s at a time, the dial 40 s, the ready signal 5 s.
  EXPECT_EQ(line.read_timeouts.front(), kResetRepeatMs);
  EXPECT_EQ(line.read_timeouts[6], 40000u);
  EXPECT_EQ(line.read_timeouts.back(), 5000u);
}

TEST_F(ModemDial, DialUpWithAnInitialisationString) {
  struct Case {
    std::string init_answer;  // empty: the modem says nothing
    int16_t result;
  };
  for (const Case& c :
       {Case{"\r\nOK\r\n", 0}, Case{"", 0}, Case{"\r\nNO CARRIER\r\n", 0}, Case{"\r\nERROR\r\n", QV_ERR_COMM}}) {
    SCOPED_TRACE(c.init_answer);
    g_events.clear();
    g_items[kItemModemInit] = "AT&F E0";
    FakeLine line({{"ATZ\r", "OK"}, {"AT&F E0\r", c.init_answer}, {"ATD5551\r", "CONNECT\r\n$$"}});
    const int16_t result = dial(line, "dialup");
    if (c.result == 0) {
      EXPECT_EQ(result, 0);
      EXPECT_EQ(line.written, "ATZ\rAT&F E0\rATD5551\r\x27");
    } else {
      expect_failure(result, QV_ERR_COMM, kErrModemError);
      EXPECT_EQ(line.written, "ATZ\rAT&F E0\r");
    }
  }
}

TEST_F(ModemDial, DialUpWithoutOkToTheResetFails) {
  // An answer other than OK fails at once; silence is met with the reset
  // again, each waited for 1 s, the 5 s of the reset in all.
  struct Case {
    std::string answer;
    std::string written;
    std::vector<uint32_t> timeouts_passed;
  };
  const Case cases[] = {
      {"", "ATZ\rATZ\rATZ\rATZ\rATZ\r", std::vector<uint32_t>(kResetTries, kResetRepeatMs)},
      {"ERROR", "ATZ\r", {}},
      {"NO DIAL TONE", "ATZ\r", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    g_events.clear();
    FakeLine line({{"ATZ\r", c.answer}});
    expect_failure(dial(line, "dialup"), QV_ERR_COMM, kErrModemReset);
    EXPECT_EQ(line.written, c.written);
    EXPECT_EQ(line.timeouts_passed, c.timeouts_passed);
  }
}

TEST_F(ModemDial, ResetIsSentAgainToAModemGoingOnHook) {
  // Ignored twice (the modem was still hanging up), answered the third time.
  FakeLine line({{"ATZ\r", ""}, {"ATZ\r", ""}, {"ATZ\r", "\r\nOK\r\n"}, {"ATD5551\r", "CONNECT\r\n$$"}});
  EXPECT_EQ(dial(line, "dialup"), 0);
  EXPECT_EQ(line.written, "ATZ\rATZ\rATZ\rATD5551\r\x27");
  EXPECT_EQ(milestones(),
            (std::vector<std::string>{"3 reset again 2", "3 reset again 3", "3 dial 5551", "2 connected"}));
}

TEST_F(ModemDial, LateAnswerToAnEarlierResetIsNotTakenForTheNextCommand) {
  // The first reset is answered late, together with the second: its OK must
  // not be read as the answer to the initialisation string, which is ERROR.
  g_items[kItemModemInit] = "AT&F";
  FakeLine line({{"ATZ\r", ""}, {"ATZ\r", "\r\nOK\r\n\r\nOK\r\n"}, {"AT&F\r", "\r\nERROR\r\n"}});
  expect_failure(dial(line, "dialup"), QV_ERR_COMM, kErrModemError);
  EXPECT_EQ(line.written, "ATZ\rATZ\rAT&F\r");
}

TEST_F(ModemDial, DialUpSecondNumberAfterAFailedFirst) {
  FakeLine line({{"ATZ\r", "OK"},
                 {"ATD5551\r", "\r\nNO CARRIER\r\n"},
                 {"ATZ\r", "OK"},
                 {"ATZ\r", "OK"},
                 {"ATD5552\r", "\r\nCONNECT 9600\r\n$$\r\n"}});
  EXPECT_EQ(dial(line, "dialup"), 0);
  EXPECT_EQ(line.written, "ATZ\rATD5551\rATZ\rATZ\rATD5552\r\x27");
  EXPECT_EQ(milestones(), (std::vector<std::string>{"3 dial 5551", "3 dial 5552", "2 connected"}));
  EXPECT_EQ(seen(), (std::vector<std::string>{"OK", "NO CARRIER", "OK", "OK", "CONNECT", "$$"}));
}

TEST_F(ModemDial, DialUpBothNumbersFailedTellsTheLastResetAnswer) {
  struct Case {
    std::string reset_answer;  // answer to the reset after the second attempt
    int16_t code;
  };
  const Case cases[] = {{"OK", kErrModemNoUsableAnswer},   {"", kErrModemNoUsableAnswer},
                        {"CONNECT", kErrModemConnect},      {"NO DIAL TONE", kErrModemNoDialTone},
                        {"NO CARRIER", kErrModemNoCarrier}, {"ERROR", kErrModemError},
                        {"BUSY", kErrModemBusy}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reset_answer);
    g_events.clear();
    FakeLine line({{"ATZ\r", "OK"},
                   {"ATD5551\r", "BUSY"},
                   {"ATZ\r", "OK"},
                   {"ATZ\r", "OK"},
                   {"ATD5552\r", "BUSY"},
                   {"ATZ\r", c.reset_answer}});
    expect_failure(dial(line, "dialup"), QV_ERR_COMM, c.code);
    EXPECT_EQ(line.written, "ATZ\rATD5551\rATZ\rATZ\rATD5552\rATZ\r");
    // The reset after a failed dial is waited for 10 s.
    EXPECT_EQ(line.read_timeouts.back(), 10000u);
  }
}

TEST_F(ModemDial, DialUpSilenceAfterTheDialWaitsFortySeconds) {
  FakeLine line({{"ATZ\r", "OK"}, {"ATD5551\r", ""}, {"ATZ\r", "OK"}, {"ATZ\r", "OK"}, {"ATD5552\r", ""},
                 {"ATZ\r", "OK"}});
  expect_failure(dial(line, "dialup"), QV_ERR_COMM, kErrModemNoUsableAnswer);
  EXPECT_EQ(line.timeouts_passed, (std::vector<uint32_t>{40000, 40000}));
}

TEST_F(ModemDial, DialUpReadyAfterConnect) {
  // "$$" in the second, longer wait still counts; in neither: code 49.
  FakeLine late({{"ATZ\r", "OK"}, {"ATD5551\r", "CONNECT"}, {kOnTimeout, "$$"}});
  EXPECT_EQ(dial(late, "dialup"), 0);
  EXPECT_EQ(late.timeouts_passed, (std::vector<uint32_t>{5000}));

  FakeLine never({{"ATZ\r", "OK"}, {"ATD5551\r", "CONNECT"}});
  expect_failure(dial(never, "dialup"), QV_ERR_COMM, kErrNoReady);
  EXPECT_EQ(never.timeouts_passed, (std::vector<uint32_t>{5000, 20000}));
  EXPECT_EQ(never.written, "ATZ\rATD5551\r");  // no second number after CONNECT
}

TEST_F(ModemDial, DialUpByteNotWrittenFails) {
  FakeLine line(Steps{{"ATZ\r", "OK"}});
  line.fail_put_at = 6;  // the "T" of "ATD"
  const int16_t result = dial(line, "dialup");
  EXPECT_EQ(result, QV_ERR_COMM);
  EXPECT_EQ(library_.client().diag.errors.error_code, kErrDialWrite);
  EXPECT_EQ(line.written, "ATZ\rA5551\r");  // the rest of the command was still offered
}

// ---- radio PAD -------------------------------------------------------------------

TEST_F(ModemDial, RadioPadCallsTheFirstAddress) {
  FakeLine line({{"\r", "*"}, {"\r", "\r\n*"}, {"4711\r", "\r\nCOM\r\n$$"}});
  EXPECT_EQ(dial(line, "RadioPad"), 0);
  EXPECT_EQ(line.written, "\r\r4711\r\x27");
  EXPECT_EQ(milestones(), (std::vector<std::string>{"3 call 4711", "2 connected"}));
  EXPECT_EQ(seen(), (std::vector<std::string>{"*", "*", "COM", "$$"}));
}

TEST_F(ModemDial, RadioPadSecondAddressAfterAClearedCall) {
  FakeLine line({{"\r", "*"}, {"\r", "*"}, {"4711\r", "CLR"}, {"\r", "*"}, {"4712\r", "COM\r\n$$"}});
  EXPECT_EQ(dial(line, "radiopad"), 0);
  EXPECT_EQ(line.written, "\r\r4711\r\r4712\r\x27");
  // "CLR" lets the ready wait of 10 s run out.
  EXPECT_EQ(line.timeouts_passed, (std::vector<uint32_t>{10000}));
  EXPECT_EQ(milestones(), (std::vector<std::string>{"3 call 4711", "3 call 4712", "2 connected"}));
}

TEST_F(ModemDial, RadioPadFailures) {
  FakeLine silent;
  expect_failure(dial(silent, "radiopad"), QV_ERR_COMM, kErrNoPadPrompt);
  EXPECT_EQ(silent.written, "\r");

  FakeLine cleared({{"\r", "*"}, {"\r", "*"}, {"4711\r", "CLR"}, {"\r", "*"}, {"4712\r", "CLR"}});
  expect_failure(dial(cleared, "radiopad"), QV_ERR_COMM, kErrNoPadCall);

  FakeLine unwritable;
  unwritable.fail_put_at = 1;
  EXPECT_EQ(dial(unwritable, "radiopad"), QV_ERR_COMM);
  EXPECT_EQ(library_.client().diag.errors.error_code, kErrDialWrite);
  EXPECT_TRUE(unwritable.written.empty());
}

// ---- X.25 PAD with a NUI login -------------------------------------------------

Steps nui_steps() {
  return {{"ATZ\r", "OK"},
          {"ATD5551\r", "CONNECT 9600\r\n$$\r\nNUI? "},
          {"NUI-42\r", "\r\n"},
          {"C4711\r", "COM\r\n$$\r\n"},
          {"", "$$\r\n"}};
}

TEST_F(ModemDial, NuiLoginReachesTheSwitch) {
  g_items[kItemNui] = "NUI-42";
  for (const char* word : {"x25", "X25", "vuvozevuri"}) {
    SCOPED_TRACE(word);
    g_events.clear();
    FakeLine line(nui_steps());
    EXPECT_EQ(dial(line, word), 0);
    EXPECT_EQ(line.written, "ATZ\rATD5551\rNUI-42\rC4711\r\x27");
    EXPECT_EQ(milestones(), (std::vector<std::string>{"3 dial 5551", "3 call 4711", "2 connected"}));
  }
}

TEST_F(ModemDial, NuiLoginFailures) {
  // No NUI: nothing is sent at all.
  {
    FakeLine line(nui_steps());
    expect_failure(dial(line, "x25"), QV_ERR_CONFIG, kErrNoNui);
    EXPECT_TRUE(line.written.empty());
  }
  g_items[kItemNui] = "NUI-42";
  {  // the modem part fails: its own code
    FakeLine line(Steps{{"ATZ\r", ""}});
    expect_failure(dial(line, "x25"), QV_ERR_COMM, kErrModemReset);
  }
  {  // no NUI prompt
    FakeLine line({{"ATZ\r", "OK"}, {"ATD5551\r", "CONNECT\r\n$$"}});
    expect_failure(dial(line, "x25"), QV_ERR_COMM, kErrNoNuiPrompt);
  }
  {  // the NUI cannot be written
    FakeLine line(nui_steps());
    line.fail_put_at = 13;  // the first byte of the NUI
    expect_failure(dial(line, "x25"), QV_ERR_COMM, kErrDialWrite);
  }
  {  // neither PAD call gets through
    FakeLine line({{"ATZ\r", "OK"}, {"ATD5551\r", "CONNECT\r\n$$NUI"}, {"C4711\r", "CLR"}, {"C4712\r", "CLR"}});
    expect_failure(dial(line, "x25"), QV_ERR_COMM, kErrNoPadCall);
    EXPECT_EQ(line.written, "ATZ\rATD5551\rNUI-42\rC4711\rC4712\r");
  }
  {  // the call is established but the switch's ready never follows
    FakeLine line({{"ATZ\r", "OK"}, {"ATD5551\r", "CONNECT\r\n$$NUI"}, {"C4711\r", "COM\r\n$$"}});
    expect_failure(dial(line, "x25"), QV_ERR_COMM, kErrNoReady);
  }
}

// ---- what a failure says ---------------------------------------------------------

TEST_F(ModemDial, FailureTextNamesTheDeviceWhatWasTriedAndTheAnswers) {
  std::ofstream(dir_.file("message.cfg"), std::ios::app)
      << "32|No OK\n37|BUSY\n49|No ready\n51|No call\n59|No usable answer\n";
  err_catalogue_changed(library_.client().diag.catalogue);
  g_items[kItemSerialPort] = "/dev/ttyS1";
  g_items[kItemNui] = "NUI-42";
  struct Case {
    const char* name;
    const char* mode;
    Steps steps;
    std::string text;
  };
  const Case cases[] = {
      {"both numbers busy", "dialup",
       Steps{{"ATZ\r", "OK"}, {"ATD5551\r", "BUSY"}, {"ATZ\r", "OK"}, {"ATZ\r", "OK"}, {"ATD5552\r", "BUSY"},
             {"ATZ\r", "OK"}},
       "API ERROR No usable answer: device /dev/ttyS1; dialled 5551: BUSY; dialled 5552: BUSY; reset ATZ: OK"},
      {"busy, then busy again to the reset", "dialup",
       Steps{{"ATZ\r", "OK"}, {"ATD5551\r", "NO CARRIER"}, {"ATZ\r", "OK"}, {"ATZ\r", "OK"}, {"ATD5552\r", ""},
             {"ATZ\r", "BUSY"}},
       "API ERROR BUSY: device /dev/ttyS1; dialled 5551: NO CARRIER; dialled 5552: no answer; reset ATZ: BUSY"},
      {"a silent modem", "dialup", Steps{}, "API ERROR No OK: device /dev/ttyS1; reset ATZ: no answer"},
      {"no ready signal", "dialup", Steps{{"ATZ\r", "OK"}, {"ATD5551\r", "CONNECT 9600"}},
       "API ERROR No ready: device /dev/ttyS1; dialled 5551: CONNECT; no ready signal after CONNECT"},
      {"both calls cleared", "radiopad",
       Steps{{"\r", "*"}, {"\r", "*"}, {"4711\r", "CLR"}, {"\r", "*"}, {"4712\r", "CLR"}},
       "API ERROR No call: device /dev/ttyS1; called 4711: CLR; called 4712: CLR; no ready signal"},
      {"the modem in front of the X.25 PAD", "x25",
       Steps{{"ATZ\r", "OK"}, {"ATD5551\r", "NO DIAL TONE"}, {"ATZ\r", "OK"}, {"ATZ\r", "OK"}},
       "API ERROR No usable answer: device /dev/ttyS1; dialled 5551: NO DIAL TONE; dialled 5552: no answer; "
       "reset ATZ: no answer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_events.clear();
    FakeLine line(c.steps);
    EXPECT_LT(dial(line, c.mode), 0);
    EXPECT_EQ(std::string(err_text(library_.client().diag, nullptr)), c.text);
    // The failure's event carries the same text.
    EXPECT_EQ(g_events.back(), "8 " + c.text);
  }
  // Without the device known, the text names what was tried all the same;
  // and the next error leaves the names behind.
  g_items.erase(kItemSerialPort);
  FakeLine silent;
  dial(silent, "dialup");
  EXPECT_EQ(std::string(err_text(library_.client().diag, nullptr)), "API ERROR No OK: reset ATZ: no answer");
  err_fail(library_.client().diag, QV_ERR_COMM, kErrModemNoUsableAnswer);
  EXPECT_EQ(std::string(err_text(library_.client().diag, nullptr)), "API ERROR No usable answer");
}

// ---- the dial mode word ----------------------------------------------------------

TEST_F(ModemDial, DialModeWordChoosesTheScript) {
  struct Case {
    const char* word;
    std::string first_sent;  // what the chosen script sends first
    int16_t error_class;
    int16_t code;
  };
  const Case cases[] = {
      {"Dialup", "ATZ\rATZ\rATZ\rATZ\rATZ\r", QV_ERR_COMM, kErrModemReset},
      {"RADIOPAD", "\r", QV_ERR_COMM, kErrNoPadPrompt},
      {"x25", "", QV_ERR_CONFIG, kErrNoNui},
      {"VuVoZeVuRi", "", QV_ERR_CONFIG, kErrNoNui},
      {"IP", "", QV_ERR_CONFIG, kErrNoDialScript},
      {"dial-up", "", QV_ERR_CONFIG, kErrNoDialScript},
      {"", "", QV_ERR_CONFIG, kErrNoDialScript},
      {nullptr, "", QV_ERR_CONFIG, kErrNoDialScript},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word ? c.word : "(null)");
    FakeLine silent;
    expect_failure(dial(silent, c.word), c.error_class, c.code);
    EXPECT_EQ(silent.written, c.first_sent);
  }
}

}  // namespace
