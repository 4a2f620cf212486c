// The modem and PAD dialogue of the switch's serial mode.
#include "dial_device.h"

#include <cctype>

namespace qvs {

namespace {

// The ready signal the device sends as it hands the line to the switch; pad_call sends it twice
// over X.25.
constexpr const char* kReady = "$$\r\n";

// Casting to unsigned char keeps bytes above 127 from reaching std::toupper as negative values,
// which would be undefined behaviour.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Silence maps to an empty answer, so the dial gets no result at all; the final return is reached
// only by a value outside the enum.
std::string result_text(DialFault fault) {
  switch (fault) {
    case DialFault::Busy: return "\r\nBUSY\r\n";
    case DialFault::NoCarrier: return "\r\nNO CARRIER\r\n";
    case DialFault::NoDialTone: return "\r\nNO DIAL TONE\r\n";
    case DialFault::Error: return "\r\nERROR\r\n";
    case DialFault::Silence: return "";
  }
  return "";
}

}  // namespace

// On an unknown word `fault` is left untouched and false comes back.
bool parse_dial_fault(const std::string& word, DialFault& fault) {
  static const std::map<std::string, DialFault> kWords = {{"busy", DialFault::Busy},
                                                          {"no-carrier", DialFault::NoCarrier},
                                                          {"no-dial-tone", DialFault::NoDialTone},
                                                          {"error", DialFault::Error},
                                                          {"silence", DialFault::Silence}};
  const auto it = kWords.find(word);
  if (it == kWords.end()) return false;
  fault = it->second;
  return true;
}

// "hayes" and "dialup" both give Hayes; `kind` is untouched when the word is not known.
bool parse_device_kind(const std::string& word, DeviceKind& kind) {
  if (word == "hayes" || word == "dialup") kind = DeviceKind::Hayes;
  else if (word == "radiopad") kind = DeviceKind::RadioPad;
  else if (word == "x25") kind = DeviceKind::X25Pad;
  else return false;
  return true;
}

// first_phase reads config_, which works because config_ is declared, and so built, before phase_.
DialDevice::DialDevice(DeviceConfig config) : config_(std::move(config)), phase_(first_phase()) {}

DialDevice::Phase DialDevice::first_phase() const {
  return config_.kind == DeviceKind::RadioPad ? Phase::RadioPad : Phase::Command;
}

// attempts_ and heard_ are kept, so attempt faults keep counting across hang-ups.
void DialDevice::hang_up() {
  phase_ = first_phase();
  line_.clear();
}

// An empty list accepts anything.
bool DialDevice::knows(const std::vector<std::string>& list, const std::string& what) const {
  if (list.empty()) return true;
  for (const std::string& s : list)
    if (s == what) return true;
  return false;
}

// Once online every byte belongs to the switch and the device answers nothing. Echo happens only
// in command mode and includes CR and LF; kept bytes are cut to 7 bits and a line stops growing at
// 256 characters, dropping the rest.
std::string DialDevice::feed(uint8_t byte) {
  if (phase_ == Phase::Online) return "";
  std::string out;
  if (phase_ == Phase::Command && config_.echo) out.push_back(static_cast<char>(byte));
  if (byte == '\n' || byte == 0) return out;  // line feeds and zero bytes carry nothing here
  if (byte != '\r') {
    if (line_.size() < 256) line_.push_back(static_cast<char>(byte & 0x7F));
    return out;
  }
  const std::string line = line_;
  line_.clear();
  // Empty lines are recorded only for the radio PAD, where a bare carriage return is a request for
  // the prompt.
  if (!line.empty() || phase_ == Phase::RadioPad) heard_.push_back(line);
  switch (phase_) {
    case Phase::Command: return out + command(line);
    case Phase::Nui: return out + nui(line);
    case Phase::PadCall:
      if (line.empty()) return out;
      // The call must start with C or c, so "c1234" calls address "1234"; anything else gets ERR
      // and the phase stays.
      if (upper(line.substr(0, 1)) != "C") return out + "\r\nERR\r\n";
      return out + pad_call(line.substr(1), true);
    case Phase::RadioPad:
      if (line.empty()) return out + "\r\n*";  // the prompt
      return out + pad_call(line, false);
    case Phase::Online: break;
  }
  return out;
}

// Matching is case-insensitive, but a line that is not an AT command gets no answer, even with
// init_error.
std::string DialDevice::command(const std::string& line) {
  const std::string cmd = upper(line);
  if (cmd.rfind("AT", 0) != 0) return "";  // not a command: a modem ignores it
  if (cmd == "ATZ") {
    return "\r\nOK\r\n";
  }
  if (cmd.rfind("ATD", 0) == 0) {
    // The number comes from the original line, so "ATDT123" dials "123" with the case of any
    // letters kept.
    std::string number = line.substr(3);
    // Tone or pulse dialling letters are not part of the number.
    if (!number.empty() && (number[0] == 'T' || number[0] == 't' || number[0] == 'P' || number[0] == 'p'))
      number.erase(0, 1);
    return dial(number);
  }
  // Any other AT command, such as an initialisation string, gets OK, or ERROR when init_error is
  // set.
  return config_.init_error ? "\r\nERROR\r\n" : "\r\nOK\r\n";
}

std::string DialDevice::dial(const std::string& number) {
  // Every ATD counts, failed ones too; the first is attempt 1. Checks run attempt fault, then
  // number fault, then unknown number; on any of them the phase stays Command so the client can
  // dial again.
  ++attempts_;
  if (const auto a = config_.attempt_faults.find(attempts_); a != config_.attempt_faults.end())
    return result_text(a->second);
  if (const auto n = config_.number_faults.find(number); n != config_.number_faults.end())
    return result_text(n->second);
  if (!knows(config_.numbers, number)) return result_text(DialFault::NoCarrier);
  // The X.25 PAD asks for the NUI instead of going online.
  std::string out = "\r\n" + config_.connect_text + "\r\n" + kReady;
  if (config_.kind == DeviceKind::X25Pad) {
    phase_ = Phase::Nui;
    return out + "NUI? ";
  }
  phase_ = Phase::Online;
  return out;
}

std::string DialDevice::nui(const std::string& line) {
  // The NUI is compared exactly, case included.
  if (line == config_.nui) {
    phase_ = Phase::PadCall;
    return "\r\n";
  }
  // A wrong NUI ends the call, as the network would.
  phase_ = Phase::Command;
  return "\r\nNUI REJECTED\r\n\r\nNO CARRIER\r\n";
}

std::string DialDevice::pad_call(const std::string& address, bool x25) {
  // An unknown address is cleared and the phase is kept, so another call can follow.
  if (!knows(config_.addresses, address)) return "\r\nCLR\r\n";
  phase_ = Phase::Online;
  // Over X.25 the library waits for the switch's ready signal twice: once to
  // end the call, once after it. The PAD passes it on for each.
  return std::string("\r\nCOM\r\n") + kReady + (x25 ? kReady : "");
}

}  // namespace qvs
