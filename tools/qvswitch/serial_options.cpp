/*
 * Parses serial-mode command-line arguments one at a time into SerialOptions and its DeviceConfig,
 * and holds their help text. The caller's loop calls take_serial_option at each argv position. It
 * returns 1 and advances i past any value when it takes the argument, 0 when the argument is not a
 * serial option so other parsers can try it, and -1 with a reason in error. Repeated --number and
 * --address append, repeated --dial-fault for the same WHO overwrites, and only --serial turns the
 * mode on.
 */
#include "serial_options.h"

#include <cstdlib>

namespace qvs {

// Lists the options of kWithValue plus the flags --echo, --init-error and --mute; an option added
// to the parser belongs here too.
const char kSerialHelp[] =
    "\n"
    "Serial mode: a dial-up device on a pseudo-terminal. Prints \"device PATH\"; the\n"
    "library opens PATH as its serial port (profile key port=PATH) and dials it.\n"
    "  --serial KIND         hayes (a Hayes modem), radiopad (a radio PAD) or x25 (an\n"
    "                        X.25 PAD reached through a Hayes modem, with a NUI login);\n"
    "                        --mailboxes is then optional (with it, TCP runs as well)\n"
    "  --serial-link PATH    also make PATH a symbolic link to the device (a name\n"
    "                        holding \"tty\" or \"cua\" outside /dev/ is rewritten by\n"
    "                        the library's settings: prefer e.g. /tmp/qvmodem)\n"
    "  --number N            a number the modem connects (repeatable; none: any)\n"
    "  --address A           a PAD address a call reaches (repeatable; none: any)\n"
    "  --nui TEXT            the NUI the X.25 PAD accepts\n"
    "  --echo                the modem echoes the commands it is sent\n"
    "  --init-error          the modem answers ERROR to commands other than ATZ, ATD\n"
    "  --dial-fault WHO=WHAT instead of connecting, the modem answers WHAT to WHO:\n"
    "                        WHO is a number, or #K for the K-th ATD since start;\n"
    "                        WHAT is busy, no-carrier, no-dial-tone, error or\n"
    "                        silence (repeatable)\n"
    "  --dtr-detect MS       DTR held low this long hangs the modem up (default 50;\n"
    "                        DTR is low while nobody holds the device)\n"
    "  --on-hook MS          after hanging up the modem ignores everything for this\n"
    "                        long (default 500)\n"
    "  --chatter TEXT        sends TEXT every 20 ms while not online: a device on a\n"
    "                        noisy line that never goes quiet\n"
    "  --mute                the device's answers are lost on the line: it hears\n"
    "                        commands but says nothing (with --chatter: only the\n"
    "                        noise gets through)\n"
    "The dialogue: the modem answers OK to ATZ and to any other AT command, and to\n"
    "ATD<number> \"CONNECT 9600\" then \"$$\" (an unknown number: NO CARRIER). The\n"
    "radio PAD answers a carriage return with \"*\", a call (address and carriage\n"
    "return) with \"COM\" then \"$$\", an unknown address with \"CLR\". The X.25 PAD,\n"
    "after the modem's \"CONNECT 9600\" and \"$$\", prompts \"NUI? \"; the right NUI\n"
    "and a carriage return let a call \"C<address>\" through: \"COM\", then \"$$\"\n"
    "twice; a wrong NUI drops the line (NO CARRIER). After \"$$\" the line belongs\n"
    "to the switch; the library's first byte on it is 0x27. With --mailboxes the\n"
    "switch's side of the link runs there (below); without, what arrives is\n"
    "logged to standard error. When the library closes the port and keeps it\n"
    "closed for the DTR detect time, the modem hangs up, spends its on-hook time\n"
    "ignoring what it is sent, and starts over.\n";

namespace {

// Splits at the first '='. WHAT goes to parse_dial_fault. A WHO starting with '#' is a dial
// attempt count, any other WHO a number. So "#3=busy" sets attempt_faults[3] and "5551=silence"
// sets number_faults["5551"].
bool split_fault(const std::string& v, DeviceConfig& d, std::string& error) {
  const auto eq = v.find('=');
  DialFault fault{};
  // eq of 0 refuses an empty WHO, which also keeps the who[0] read below in range.
  if (eq == std::string::npos || eq == 0 || !parse_dial_fault(v.substr(eq + 1), fault)) {
    error = "--dial-fault wants WHO=busy|no-carrier|no-dial-tone|error|silence, not " + v;
    return false;
  }
  const std::string who = v.substr(0, eq);
  if (who[0] == '#') {
    char* end = nullptr;
    const long k = std::strtol(who.c_str() + 1, &end, 10);
    // A bare "#" or trailing characters such as "#2x" fail the size or end checks. The upper bound
    // keeps the cast to int in range.
    if (who.size() < 2 || *end != '\0' || k < 1 || k > 1000000) {
      error = "--dial-fault: #K wants a dial attempt from 1, not " + who;
      return false;
    }
    d.attempt_faults[static_cast<int>(k)] = fault;
  } else {
    d.number_faults[who] = fault;
  }
  return true;
}

}  // namespace

int take_serial_option(int argc, char** argv, int& i, SerialOptions& options, std::string& error) {
  const std::string a = argv[i];
  // Exactly these options take the next argument as their value; every other option here is a
  // flag.
  static const char* const kWithValue[] = {"--serial",     "--serial-link", "--number",  "--address", "--nui",
                                           "--dial-fault", "--dtr-detect",  "--on-hook", "--chatter"};
  bool wants_value = false;
  // Only whole-argument matches count; a "--opt=value" form is not recognised.
  for (const char* w : kWithValue) wants_value = wants_value || a == w;
  std::string v;
  if (wants_value) {
    // The option is the last argument; i is left unchanged.
    if (i + 1 >= argc) {
      error = a + " needs a value";
      return -1;
    }
    // i now points at the value, so the caller's own increment moves past both.
    v = argv[++i];
  }
  DeviceConfig& d = options.device;
  if (a == "--serial") {
    if (!parse_device_kind(v, d.kind)) {
      error = "--serial wants hayes, radiopad or x25, not " + v;
      return -1;
    }
    // Other serial options are stored whether they come before or after --serial.
    options.enabled = true;
  } else if (a == "--serial-link") {
    options.link_path = v;
  } else if (a == "--number") {
    d.numbers.push_back(v);
  } else if (a == "--address") {
    d.addresses.push_back(v);
  } else if (a == "--nui") {
    d.nui = v;
  } else if (a == "--dial-fault") {
    if (!split_fault(v, d, error)) return -1;
  } else if (a == "--dtr-detect" || a == "--on-hook") {
    char* end = nullptr;
    const long ms = std::strtol(v.c_str(), &end, 10);
    // Rejects empty text, trailing characters ("50ms" stops at 'm') and values outside 0 to 60000.
    // The bound also keeps the cast to int in range.
    if (v.empty() || *end != '\0' || ms < 0 || ms > 60000) {
      error = a + " wants milliseconds from 0 to 60000, not " + v;
      return -1;
    }
    (a == "--dtr-detect" ? d.dtr_detect_ms : d.on_hook_ms) = static_cast<int>(ms);
  } else if (a == "--chatter") {
    // The device sends chatter only when the text is non-empty, so an empty value would silently
    // turn it off.
    if (v.empty()) {
      error = "--chatter wants a text";
      return -1;
    }
    d.chatter = v;
  } else if (a == "--mute") {
    d.mute = true;
  } else if (a == "--echo") {
    d.echo = true;
  } else if (a == "--init-error") {
    d.init_error = true;
  } else {
    // Every option in kWithValue has a branch above, so reaching here never consumed a value and i
    // is unchanged.
    return 0;
  }
  return 1;
}

}  // namespace qvs
