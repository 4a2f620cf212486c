// The command-line options of qvswitch's serial mode.
#pragma once

#include <string>

#include "dial_device.h"

namespace qvs {

struct SerialOptions {
  bool enabled = false;   // --serial was given
  DeviceConfig device;
  std::string link_path;  // --serial-link
};

// When argv[i] is an option of the serial mode, takes it (and its value,
// advancing i) into `options`: 1. Not one of them: 0. A bad value: -1 with
// the reason in `error`.
int take_serial_option(int argc, char** argv, int& i, SerialOptions& options, std::string& error);

// The --help text of the serial mode.
extern const char kSerialHelp[];

}  // namespace qvs
