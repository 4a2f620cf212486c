// The device the library dials, played byte for byte: a Hayes modem, a radio
// PAD, or an X.25 PAD reached by modem with a NUI login. No I/O: bytes from
// the line go in, the device's answer comes out, so it is tested without a
// line. The serial mode (serial_device.h) runs it on a pseudo-terminal.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace qvs {

enum class DeviceKind { Hayes, RadioPad, X25Pad };

// What the modem answers a dial instead of connecting.
enum class DialFault { Busy, NoCarrier, NoDialTone, Error, Silence };

struct DeviceConfig {
  DeviceKind kind = DeviceKind::Hayes;
  // Numbers the modem connects; empty: every number.
  std::vector<std::string> numbers;
  // PAD addresses a call reaches; empty: every address.
  std::vector<std::string> addresses;
  // The NUI the X.25 PAD accepts.
  std::string nui;
  // The modem echoes each command byte.
  bool echo = false;
  // The modem answers ERROR to commands other than ATZ and ATD (an
  // initialisation string it does not take).
  bool init_error = false;
  // Dial faults by number, and by dial attempt (1: the first "ATD" the device
  // hears since it started). An attempt's fault comes before a number's.
  std::map<std::string, DialFault> number_faults;
  std::map<int, DialFault> attempt_faults;
  std::string connect_text = "CONNECT 9600";
  // A modem takes DTR low for this long as the order to hang up (a shorter
  // drop is ignored), and then takes this long going on-hook, ignoring what
  // it is sent. On the pseudo-terminal DTR is low while nobody holds the device.
  int dtr_detect_ms = 50;
  int on_hook_ms = 500;
  // Sent again and again (every chatter_ms) while the device is not online: a
  // PAD on a noisy radio channel that never goes quiet.
  std::string chatter;
  int chatter_ms = 20;
  // The device's answers are lost on the line: it hears, but says nothing
  // (with chatter: a channel so noisy that only the noise gets through).
  bool mute = false;
};

// Reads "busy", "no-carrier", "no-dial-tone", "error", "silence".
bool parse_dial_fault(const std::string& word, DialFault& fault);
bool parse_device_kind(const std::string& word, DeviceKind& kind);

class DialDevice {
 public:
  enum class Phase {
    Command,    // Hayes command mode (also the modem in front of the X.25 PAD)
    Nui,        // X.25 PAD: awaiting the NUI
    PadCall,    // X.25 PAD: awaiting "C<address>"
    RadioPad,   // radio PAD: awaiting a carriage return or an address
    Online,     // "$$" was sent: the line belongs to the switch
  };

  explicit DialDevice(DeviceConfig config);

  // One byte from the line; returns what the device sends back.
  std::string feed(uint8_t byte);
  // The line was dropped: back to the first phase, half-heard commands forgotten.
  void hang_up();

  Phase phase() const { return phase_; }
  const DeviceConfig& config() const { return config_; }
  int dial_attempts() const { return attempts_; }
  // Commands and calls heard, one per line ended by a carriage return.
  const std::vector<std::string>& heard() const { return heard_; }

 private:
  std::string command(const std::string& line);
  std::string dial(const std::string& number);
  std::string nui(const std::string& line);
  std::string pad_call(const std::string& address, bool x25);
  Phase first_phase() const;
  bool knows(const std::vector<std::string>& list, const std::string& what) const;

  DeviceConfig config_;
  Phase phase_;
  std::string line_;  // the command being heard
  int attempts_ = 0;
  std::vector<std::string> heard_;
};

}  // namespace qvs
