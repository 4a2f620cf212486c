// The dial scripts and their two primitives, over the dial line table.
#include "transport/modem_dial.h"

#include <cctype>
#include <cstring>

#include "diag/error_state.h"
#include "transport/serial_port.h"

namespace {

constexpr int16_t kClassComm = -2;
constexpr int16_t kClassConfig = -4;

// Error codes of the scripts (catalogue numbers).
constexpr int16_t kCodeNoPrompt = 30;        // radio PAD gave no "*"
constexpr int16_t kCodeNoResetOk = 32;       // no "OK" to "ATZ"; 33..37: answer to the last reset
constexpr int16_t kCodeInitError = 36;       // "ERROR" to the initialisation string
constexpr int16_t kCodeNuiMissing = 48;
constexpr int16_t kCodeNoReady = 49;         // no "$$" after "CONNECT" or after the NUI call
constexpr int16_t kCodeNoNuiPrompt = 50;
constexpr int16_t kCodeNoPadCall = 51;       // neither PAD address led to "$$"
constexpr int16_t kCodeNotWritten = 52;
constexpr int16_t kCodeNoScript = 53;
constexpr int16_t kCodeNoUsableAnswer = 59;  // last reset answered "OK" or nothing

constexpr uint32_t kResetWaitMs = 5000;
constexpr uint32_t kDialWaitMs = 40000;
constexpr uint32_t kReadyWaitMs = 5000;
constexpr uint32_t kReadyRetryWaitMs = 20000;
constexpr uint32_t kFinalWaitMs = 10000;
constexpr uint32_t kPromptWaitMs = 5000;
constexpr uint32_t kCallWaitMs = 30000;
constexpr uint32_t kPadReadyWaitMs = 10000;

constexpr int kAnswerOk = 0;          // in the reset and final answers
constexpr int kResetError = 1;        // "ERROR" in the reset answers
constexpr int kDialConnect = 0;       // "CONNECT" in the dial answers

constexpr std::size_t kDialFieldSize = 128;  // numbers, addresses, initialisation string
constexpr std::size_t kNuiFieldSize = 56;

// The character that ends every successful dial.
constexpr char kDialDone[] = "\x27";

bool equal_nocase(const char* a, const char* b) {
  for (; *a != '\0' && *b != '\0'; ++a, ++b)
    if (std::tolower(static_cast<unsigned char>(*a)) != std::tolower(static_cast<unsigned char>(*b))) return false;
  return *a == *b;
}

// Asks an item into a field; empty when the provider does not answer.
bool ask(SettingsProvider provider, const char* profile, int item, char* field, std::size_t size) {
  field[0] = '\0';
  char answer[kSettingAnswerSize] = "";
  if (!provider || provider(profile, item, answer) != 0) return false;
  answer[kSettingAnswerSize - 1] = '\0';
  cfg_copyanswer(field, size, answer);
  return true;
}

}  // namespace

int16_t mdm_send(void* port, const char* text) {
  if (!text) return 0;
  for (const char* c = text; *c != '\0'; ++c)
    if (dial_line_ops->put_byte(port, static_cast<uint8_t>(*c)) != 0)
      return err_fail(kClassComm, kCodeNotWritten);
  return 0;
}

int mdm_waitfor(void* port, AnswerList answers, uint32_t timeout_ms, uint8_t mask) {
  for (const char* answer : answers) {
    if (!answer || answer[0] == '\0') break;
    err_report(9, 1013, {answer});
  }
  ReceivedText received;
  for (;;) {
    uint8_t byte = 0;
    if (dial_line_ops->get_byte(port, &byte, timeout_ms) <= 0) {
      err_report(9, 1015, {"timeout"});
      return -1;
    }
    const int seen = received.add(static_cast<uint8_t>(byte & mask), answers);
    if (seen >= 0) {
      err_report(9, 1015, {answers[static_cast<std::size_t>(seen)]});
      return seen;
    }
  }
}

int16_t mdm_dialup(void* port, const char* profile, SettingsProvider provider) {
  char numbers[2][kDialFieldSize];
  char init[kDialFieldSize];
  ask(provider, profile, kItemNumber, numbers[0], sizeof numbers[0]);
  ask(provider, profile, kItemNumber2, numbers[1], sizeof numbers[1]);
  ask(provider, profile, kItemModemInit, init, sizeof init);

  int last_reset = -1;  // the answer to the reset after a failed attempt
  for (const char* number : numbers) {
    mdm_send(port, "ATZ\r");
    if (mdm_waitfor(port, kResetAnswers, kResetWaitMs, kMaskNone) != kAnswerOk)
      return err_fail(kClassComm, kCodeNoResetOk);
    if (init[0] != '\0') {
      mdm_send(port, init);
      mdm_send(port, "\r");
      if (mdm_waitfor(port, kResetAnswers, kResetWaitMs, kMaskNone) == kResetError)
        return err_fail(kClassComm, kCodeInitError);
    }
    err_report(3, 1004, {number});
    // All three are sent; any that failed (and raised) ends the dial.
    const int16_t prefix_sent = mdm_send(port, "ATD");
    const int16_t number_sent = mdm_send(port, number);
    const int16_t end_sent = mdm_send(port, "\r");
    if (prefix_sent != 0 || number_sent != 0 || end_sent != 0) return kClassComm;

    if (mdm_waitfor(port, kDialAnswers, kDialWaitMs, kMaskParity) == kDialConnect) {
      if (mdm_waitfor(port, kReadyAnswers, kReadyWaitMs, kMaskParity) == 0) return 0;
      if (mdm_waitfor(port, kReadyAnswers, kReadyRetryWaitMs, kMaskParity) == 0) return 0;
      return err_fail(kClassComm, kCodeNoReady);
    }
    mdm_send(port, "ATZ\r");
    last_reset = mdm_waitfor(port, kFinalAnswers, kFinalWaitMs, kMaskParity);
  }
  if (last_reset > kAnswerOk) return err_fail(kClassComm, static_cast<int16_t>(kCodeNoResetOk + last_reset));
  return err_fail(kClassComm, kCodeNoUsableAnswer);
}

int16_t mdm_padcall(void* port, const char* profile, const char* prefix, const char* suffix,
                    SettingsProvider provider, bool wake) {
  char addresses[2][kDialFieldSize];
  ask(provider, profile, kItemDte, addresses[0], sizeof addresses[0]);
  ask(provider, profile, kItemDte2, addresses[1], sizeof addresses[1]);
  for (const char* address : addresses) {
    if (wake) {
      mdm_send(port, "\r");
      mdm_waitfor(port, kPromptAnswers, kPromptWaitMs, kMaskParity);
    }
    err_report(3, 1005, {address});
    mdm_send(port, prefix);
    mdm_send(port, address);
    mdm_send(port, suffix);
    // Whatever the call answers, the ready signal decides ("CLR" lets it run out).
    mdm_waitfor(port, kCallAnswers, kCallWaitMs, kMaskParity);
    if (mdm_waitfor(port, kReadyAnswers, kPadReadyWaitMs, kMaskParity) == 0) return 0;
  }
  return err_fail(kClassComm, kCodeNoPadCall);
}

int16_t mdm_radiopad(void* port, const char* profile, SettingsProvider provider) {
  if (mdm_send(port, "\r") != 0) return kClassComm;
  if (mdm_waitfor(port, kPromptAnswers, kPromptWaitMs, kMaskParity) != 0)
    return err_fail(kClassComm, kCodeNoPrompt);
  return mdm_padcall(port, profile, "", "\r", provider, true);
}

int16_t mdm_nuilogin(void* port, const char* profile, SettingsProvider provider) {
  char nui[kNuiFieldSize];
  if (!ask(provider, profile, kItemNui, nui, sizeof nui)) return err_fail(kClassConfig, kCodeNuiMissing);
  if (const int16_t result = mdm_dialup(port, profile, provider); result != 0) return result;
  if (mdm_waitfor(port, kNuiPromptAnswers, kPromptWaitMs, kMaskParity) != 0)
    return err_fail(kClassComm, kCodeNoNuiPrompt);
  const bool sent = (mdm_send(port, nui) == 0) && (mdm_send(port, "\r") == 0);
  if (!sent) return err_fail(kClassComm, kCodeNotWritten);
  if (const int16_t result = mdm_padcall(port, profile, "C", "\r", provider, false); result != 0) return result;
  if (mdm_waitfor(port, kReadyAnswers, kPadReadyWaitMs, kMaskParity) == 0) return 0;
  return err_fail(kClassComm, kCodeNoReady);
}

int16_t mdm_dial(void* port, const char* profile, const char* mode, SettingsProvider provider) {
  using Script = int16_t (*)(void*, const char*, SettingsProvider);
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
    if (mode && equal_nocase(mode, w.word)) script = w.script;
  if (!script) return err_fail(kClassConfig, kCodeNoScript);

  if (const int16_t result = script(port, profile, provider); result != 0) return result;
  mdm_send(port, kDialDone);
  err_report(2, 1003);
  return 0;
}
