// The command-line options of the switch's side of the serial link (pacing,
// noise, control frames, a dead line).
#pragma once

#include <string>

#include "link_runner.h"

namespace qvs {

// When argv[i] is a link option, takes it (and its value, advancing i) into
// `options`: 1. Not one of them: 0. A bad value: -1 with the reason in `error`.
int take_link_option(int argc, char** argv, int& i, LinkOptions& options, std::string& error);

// The --help text of the link options.
extern const char kLinkHelp[];

}  // namespace qvs
