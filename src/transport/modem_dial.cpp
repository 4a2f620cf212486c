// The dial scripts and their two primitives, over the line they are given.
#include "transport/modem_dial.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "diag/error_state.h"
#include "diag/failure.h"
#include "diag/text.h"
#include "platform/clock.h"
#include "platform/serial_line.h"
#include "transport/serial_port.h"

namespace {

// How the scripts fail.
constexpr Failure kNoPadPrompt{ErrorClass::Comm, kErrNoPadPrompt};
constexpr Failure kResetNotOk{ErrorClass::Comm, kErrModemReset};      // no "OK" to "ATZ"
constexpr Failure kInitRefused{ErrorClass::Comm, kErrModemError};     // "ERROR" to the initialisation string
constexpr Failure kNuiMissing{ErrorClass::Config, kErrNoNui};
constexpr Failure kNoReady{ErrorClass::Comm, kErrNoReady};            // no "$$" after "CONNECT" or the NUI call
constexpr Failure kNoNuiPrompt{ErrorClass::Comm, kErrNoNuiPrompt};
constexpr Failure kNoPadCall{ErrorClass::Comm, kErrNoPadCall};        // neither PAD address led to "$$"
constexpr Failure kNotWritten{ErrorClass::Comm, kErrDialWrite};
constexpr Failure kNoScript{ErrorClass::Config, kErrNoDialScript};

// When both numbers failed, the answer to the last reset tells the modem's
// state: each answer of kFinalAnswers has its code. "OK", or no answer at
// all, tells nothing usable.
struct AnswerCode {
  const char* answer;
  ErrorCode code;
};
constexpr AnswerCode kFinalAnswerCodes[] = {
    {"OK", kErrModemNoUsableAnswer},    {"CONNECT", kErrModemConnect}, {"NO DIAL TONE", kErrModemNoDialTone},
    {"NO CARRIER", kErrModemNoCarrier}, {"ERROR", kErrModemError},     {"BUSY", kErrModemBusy},
};

// The code of a dial whose last reset was answered `seen` (a position in
// kFinalAnswers, or kNoAnswer).
ErrorCode final_answer_code(int seen) {
  const auto at = static_cast<std::size_t>(seen);
  if (seen < 0 || at >= std::size(kFinalAnswers)) return kErrModemNoUsableAnswer;
  for (const AnswerCode& a : kFinalAnswerCodes)
    if (std::strcmp(a.answer, kFinalAnswers[at]) == 0) return a.code;
  return kErrModemNoUsableAnswer;
}

constexpr uint32_t kResetWaitMs = 5000;   // the initialisation string's answer
constexpr uint32_t kDialWaitMs = 40000;
constexpr uint32_t kReadyWaitMs = 5000;
constexpr uint32_t kReadyRetryWaitMs = 20000;
constexpr uint32_t kFinalWaitMs = 10000;
constexpr uint32_t kPromptWaitMs = 5000;
constexpr uint32_t kCallWaitMs = 30000;
constexpr uint32_t kPadReadyWaitMs = 10000;

constexpr int kAnswerOk = 0;          // "OK" in the reset answers
constexpr int kResetError = 1;        // "ERROR" in the reset answers
constexpr int kDialConnect = 0;       // "CONNECT" in the dial answers

constexpr std::size_t kDialFieldSize = 128;  // numbers, addresses, initialisation string
constexpr std::size_t kNuiFieldSize = 56;

// The character that ends every successful dial.
constexpr char kDialDone[] = "\x27";

// What a dial tried, for the text of its failure: the device, then each step
// with what the device answered ("dialled 5551: BUSY"). Cut, never overrun.
class DialTrail {
 public:
  DialTrail(const char* profile, SettingsProvider provider) {
    char device[kDialFieldSize] = "";
    if (cfg_ask(provider, profile, kItemSerialPort, device, sizeof device) && device[0] != '\0')
      add("device %s", device);
  }
  // One step and the answer of its wait (kNoAnswer: none came).
  void step(const char* what, const char* target, AnswerList answers, int seen) {
    add("%s %s: %s", what, target[0] != '\0' ? target : "(empty)", answer_text(answers, seen));
  }
  void note(const char* text) { add("%s", text); }
  int16_t fail(Diagnostics& diag, Failure failure) const {
    return err_raise(diag, failure, text_[0] != '\0' ? text_ : nullptr);
  }

 private:
  static const char* answer_text(AnswerList answers, int seen) {
    return seen >= 0 && static_cast<std::size_t>(seen) < answers.size() ? answers[static_cast<std::size_t>(seen)]
                                                                          : "no answer";
  }
  template <typename... Args>
  void add(const char* format, Args... args) {
    if (used_ > 0 && used_ + 2 < sizeof text_) {
      std::memcpy(text_ + used_, "; ", 3);
      used_ += 2;
    }
    if (used_ + 1 >= sizeof text_) return;
    const int n = std::snprintf(text_ + used_, sizeof text_ - used_, format, args...);
    if (n > 0) used_ = std::min(sizeof text_ - 1, used_ + static_cast<std::size_t>(n));
  }

  char text_[400] = "";
  std::size_t used_ = 0;
};

// The wait of mdm_waitfor, with its whole length given: at most byte_ms
// between bytes and whole_ms in all.
int wait_answer(const DialLine& line, AnswerList answers, uint32_t byte_ms, uint32_t whole_ms, uint8_t mask) {
  for (const char* answer : answers) {
    if (!answer || answer[0] == '\0') break;
    err_report<Event::ModemWaitingFor>(line.diag, answer);
  }
  ReceivedText received;
  const uint64_t start = line.clock();
  for (;;) {
    const uint64_t now = line.clock();
    const uint64_t spent = now >= start ? now - start : 0;
    const uint32_t left = spent >= whole_ms ? 0 : static_cast<uint32_t>(whole_ms - spent);
    const uint32_t wait = std::min(byte_ms, left);
    uint8_t byte = 0;
    if (wait == 0 || line.ops->get_byte(line.port, &byte, wait) <= 0) {
      if (wait < byte_ms) err_report<Event::DialWaitEnded>(line.diag, static_cast<unsigned>(whole_ms));
      err_report<Event::ModemSeen>(line.diag, "timeout");
      return kNoAnswer;
    }
    const int seen = received.add(static_cast<uint8_t>(byte & mask), answers);
    if (seen >= 0) {
      err_report<Event::ModemSeen>(line.diag, answers[static_cast<std::size_t>(seen)]);
      return seen;
    }
  }
}

// Discards what the line delivers until it has been quiet for kQuietMs (at
// most kResetRepeatMs in all).
void drain(const DialLine& line) {
  constexpr uint32_t kQuietMs = 200;
  const uint64_t start = line.clock();
  uint8_t byte = 0;
  while (line.clock() - start < kResetRepeatMs && line.ops->get_byte(line.port, &byte, kQuietMs) > 0) {
  }
}

// Resets the modem: "ATZ", and again while no answer comes (a modem going
// on-hook ignores it). The answer to the last one, or kNoAnswer.
int reset_modem(const DialLine& line) {
  for (int sent = 1;; ++sent) {
    mdm_send(line, "ATZ\r");
    const int seen = wait_answer(line, kResetAnswers, kResetRepeatMs, kResetRepeatMs, kMaskNone);
    if (seen == kNoAnswer && sent < kResetTries) {
      err_report<Event::ModemResetRepeated>(line.diag, sent + 1);
      continue;
    }
    // A slow modem may answer an earlier "ATZ" as well: its late answer must
    // not be taken for the answer to the next command.
    if (sent > 1 && seen != kNoAnswer) drain(line);
    return seen;
  }
}


}  // namespace

int16_t mdm_send(const DialLine& line, const char* text) {
  if (!text) return 0;
  for (const char* c = text; *c != '\0'; ++c)
    if (line.ops->put_byte(line.port, static_cast<uint8_t>(*c)) != 0)
      return err_raise(line.diag, kNotWritten);
  return 0;
}

int mdm_waitfor(const DialLine& line, AnswerList answers, uint32_t timeout_ms, uint8_t mask) {
  const uint64_t whole = static_cast<uint64_t>(timeout_ms) + kWaitGraceMs;
  return wait_answer(line, answers, timeout_ms, whole > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(whole), mask);
}

namespace {

int16_t dialup(const DialLine& line, const char* profile, SettingsProvider provider, DialTrail& trail) {
  char numbers[2][kDialFieldSize] = {};
  char init[kDialFieldSize] = "";
  cfg_ask(provider, profile, kItemNumber, numbers[0], sizeof numbers[0]);
  cfg_ask(provider, profile, kItemNumber2, numbers[1], sizeof numbers[1]);
  cfg_ask(provider, profile, kItemModemInit, init, sizeof init);

  int last_reset = kNoAnswer;  // the answer to the reset after a failed attempt
  for (const char* number : numbers) {
    if (const int reset = reset_modem(line); reset != kAnswerOk) {
      trail.step("reset", "ATZ", kResetAnswers, reset);
      return trail.fail(line.diag, kResetNotOk);
    }
    if (init[0] != '\0') {
      mdm_send(line, init);
      mdm_send(line, "\r");
      if (const int seen = mdm_waitfor(line, kResetAnswers, kResetWaitMs, kMaskNone); seen == kResetError) {
        trail.step("initialisation", init, kResetAnswers, seen);
        return trail.fail(line.diag, kInitRefused);
      }
    }
    err_report<Event::Dialling>(line.diag, number);
    // All three are sent; any that failed (and raised) ends the dial.
    const int16_t prefix_sent = mdm_send(line, "ATD");
    const int16_t number_sent = mdm_send(line, number);
    const int16_t end_sent = mdm_send(line, "\r");
    if (prefix_sent != 0 || number_sent != 0 || end_sent != 0) return kNotWritten.result();

    const int dialled = mdm_waitfor(line, kDialAnswers, kDialWaitMs, kMaskParity);
    trail.step("dialled", number, kDialAnswers, dialled);
    if (dialled == kDialConnect) {
      if (mdm_waitfor(line, kReadyAnswers, kReadyWaitMs, kMaskParity) == 0) return 0;
      if (mdm_waitfor(line, kReadyAnswers, kReadyRetryWaitMs, kMaskParity) == 0) return 0;
      trail.note("no ready signal after CONNECT");
      return trail.fail(line.diag, kNoReady);
    }
    mdm_send(line, "ATZ\r");
    last_reset = mdm_waitfor(line, kFinalAnswers, kFinalWaitMs, kMaskParity);
  }
  trail.step("reset", "ATZ", kFinalAnswers, last_reset);
  return trail.fail(line.diag, {ErrorClass::Comm, final_answer_code(last_reset)});
}

int16_t padcall(const DialLine& line, const char* profile, const char* prefix, const char* suffix,
                SettingsProvider provider, bool wake, DialTrail& trail) {
  char addresses[2][kDialFieldSize] = {};
  cfg_ask(provider, profile, kItemDte, addresses[0], sizeof addresses[0]);
  cfg_ask(provider, profile, kItemDte2, addresses[1], sizeof addresses[1]);
  for (const char* address : addresses) {
    if (wake) {
      mdm_send(line, "\r");
      mdm_waitfor(line, kPromptAnswers, kPromptWaitMs, kMaskParity);
    }
    err_report<Event::CallingPadAddress>(line.diag, address);
    mdm_send(line, prefix);
    mdm_send(line, address);
    mdm_send(line, suffix);
    // Whatever the call answers, the ready signal decides ("CLR" lets it run out).
    trail.step("called", address, kCallAnswers, mdm_waitfor(line, kCallAnswers, kCallWaitMs, kMaskParity));
    if (mdm_waitfor(line, kReadyAnswers, kPadReadyWaitMs, kMaskParity) == 0) return 0;
  }
  trail.note("no ready signal");
  return trail.fail(line.diag, kNoPadCall);
}

int16_t radiopad(const DialLine& line, const char* profile, SettingsProvider provider, DialTrail& trail) {
  if (const int16_t sent = mdm_send(line, "\r"); sent != 0) return sent;
  if (mdm_waitfor(line, kPromptAnswers, kPromptWaitMs, kMaskParity) != 0) {
    trail.note("no prompt from the PAD");
    return trail.fail(line.diag, kNoPadPrompt);
  }
  return padcall(line, profile, "", "\r", provider, true, trail);
}

int16_t nuilogin(const DialLine& line, const char* profile, SettingsProvider provider, DialTrail& trail) {
  char nui[kNuiFieldSize] = "";
  if (!cfg_ask(provider, profile, kItemNui, nui, sizeof nui)) return err_raise(line.diag, kNuiMissing);
  if (const int16_t result = dialup(line, profile, provider, trail); result != 0) return result;
  if (mdm_waitfor(line, kNuiPromptAnswers, kPromptWaitMs, kMaskParity) != 0) {
    trail.note("no NUI prompt from the PAD");
    return trail.fail(line.diag, kNoNuiPrompt);
  }
  const bool sent = (mdm_send(line, nui) == 0) && (mdm_send(line, "\r") == 0);
  if (!sent) return err_raise(line.diag, kNotWritten);
  if (const int16_t result = padcall(line, profile, "C", "\r", provider, false, trail); result != 0) return result;
  if (mdm_waitfor(line, kReadyAnswers, kPadReadyWaitMs, kMaskParity) == 0) return 0;
  trail.note("no ready signal after the call");
  return trail.fail(line.diag, kNoReady);
}

}  // namespace

int16_t mdm_dialup(const DialLine& line, const char* profile, SettingsProvider provider) {
  DialTrail trail(profile, provider);
  return dialup(line, profile, provider, trail);
}

int16_t mdm_padcall(const DialLine& line, const char* profile, const char* prefix, const char* suffix,
                    SettingsProvider provider, bool wake) {
  DialTrail trail(profile, provider);
  return padcall(line, profile, prefix, suffix, provider, wake, trail);
}

int16_t mdm_radiopad(const DialLine& line, const char* profile, SettingsProvider provider) {
  DialTrail trail(profile, provider);
  return radiopad(line, profile, provider, trail);
}

int16_t mdm_nuilogin(const DialLine& line, const char* profile, SettingsProvider provider) {
  DialTrail trail(profile, provider);
  return nuilogin(line, profile, provider, trail);
}

int16_t mdm_dial(const DialLine& line, const char* profile, const char* mode, SettingsProvider provider) {
  using Script = int16_t (*)(const DialLine&, const char*, SettingsProvider);
  // "x25" is the word the connection set-up accepts for the NUI script;
  // "vuvozevuri" is its older name.
  struct Word {
    const char* word;
    Script script;
  };
  static constexpr Word kScripts[] = {
      {"radiopad", mdm_radiopad},
      {"dialup", mdm_dialup},
      {"x25", mdm_nuilogin},
      {"vuvozevuri", mdm_nuilogin},
  };
  Script script = nullptr;
  for (const Word& w : kScripts)
    if (mode && txt_equalnocase(mode, w.word)) script = w.script;
  if (!script) return err_raise(line.diag, kNoScript);

  if (const int16_t result = script(line, profile, provider); result != 0) return result;
  mdm_send(line, kDialDone);
  err_report<Event::Connected>(line.diag);
  return 0;
}
