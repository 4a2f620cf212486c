// Bringing a serial line to the switch before the link runs on it: through a
// Hayes modem, a radio PAD, or an X.25 PAD reached by modem with a network user
// identification.
#pragma once

#include <cstdint>

#include "diag/diagnostics.h"
#include "platform/clock.h"
#include "settings/setting_items.h"
#include "transport/answer_matcher.h"
#include "transport/serial_port.h"

// A steady clock in milliseconds.
using DialClock = uint64_t (*)();

// What a dial works on: the diagnostics it reports to, the port, the
// operations that reach it, and the
// clock its waits are timed by. The defaults are the real ones; a test gives
// its own.
struct DialLine {
  Diagnostics& diag;  // where the dial's failures and events go
  void* port = nullptr;
  const SerialLineOps* ops = &serial_line_ops;
  DialClock clock = plat_system_steady_ms;
};

// The answer lists of the scripts.
inline constexpr const char* kPromptAnswers[] = {"*"};
inline constexpr const char* kReadyAnswers[] = {"$$"};
inline constexpr const char* kNuiPromptAnswers[] = {"NUI"};
inline constexpr const char* kResetAnswers[] = {"OK", "ERROR", "NO DIAL TONE", "NO CARRIER"};
inline constexpr const char* kDialAnswers[] = {"CONNECT", "NO DIAL TONE", "NO CARRIER", "ERROR", "BUSY"};
inline constexpr const char* kFinalAnswers[] = {"OK", "CONNECT", "NO DIAL TONE", "NO CARRIER", "ERROR", "BUSY"};
inline constexpr const char* kCallAnswers[] = {"CONNECT", "COM", "CLR", "*"};

// Masks of the received bytes: 0x7F drops a parity bit, 0xFF keeps the byte.
inline constexpr uint8_t kMaskParity = 0x7F;
inline constexpr uint8_t kMaskNone = 0xFF;

// Runs the script named by the dial mode word (without regard to case):
// "dialup", "radiopad", "x25" (or its older name "vuvozevuri": the NUI script).
// After a successful dial sends 0x27 and reports event 1003. 0 or a raised class.
int16_t mdm_dial(const DialLine& line, const char* profile, const char* mode, SettingsProvider provider);

// Writes the text byte by byte; the first byte not written fails (kErrDialWrite).
int16_t mdm_send(const DialLine& line, const char* text);

// Reads bytes, each waited for up to timeout_ms, masks them and looks for the
// answers (events 1013 before, 1015 after). The position of the answer seen,
// or kNoAnswer when a byte did not come in time (or the line failed). A line that
// keeps talking without an awaited answer ends the wait as well, once
// timeout_ms + kWaitGraceMs have passed since its start (event 1029).
int mdm_waitfor(const DialLine& line, AnswerList answers, uint32_t timeout_ms, uint8_t mask);

// What a wait allows beyond its time-out for an answer that has begun to
// arrive: at the slowest line speed an answer takes well under a second.
inline constexpr uint32_t kWaitGraceMs = 5000;
// The modem reset: "ATZ" is sent again when no answer has come within this
// time, up to kResetTries times (the reset's 5 s in all). A modem still going
// on-hook after a hang-up ignores commands.
inline constexpr uint32_t kResetRepeatMs = 1000;
inline constexpr int kResetTries = 5;

int16_t mdm_dialup(const DialLine& line, const char* profile, SettingsProvider provider);
int16_t mdm_radiopad(const DialLine& line, const char* profile, SettingsProvider provider);
int16_t mdm_nuilogin(const DialLine& line, const char* profile, SettingsProvider provider);
// Calls the first, then the second PAD address (items 102, 103) as prefix,
// address, suffix; with wake, a carriage return first wakes the PAD.
int16_t mdm_padcall(const DialLine& line, const char* profile, const char* prefix, const char* suffix,
                    SettingsProvider provider, bool wake);
