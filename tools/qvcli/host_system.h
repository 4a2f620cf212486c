// The few things qvcli asks of the operating system: whether standard error
// is a terminal, and the environment (QVDIR). The rest of qvcli is portable.
#pragma once

#include <optional>
#include <string>

namespace qvcli {

// True when standard error shows on a terminal (a console on Windows), where
// a progress bar can redraw its line.
bool stderr_is_terminal();

// The value of an environment variable; empty when unset.
std::optional<std::string> environment_get(const char* name);
// Sets a variable of qvcli's own environment, where the library reads it
// (on Windows the process's environment block, not the C runtime's copy).
void environment_set(const char* name, const std::string& value);

}  // namespace qvcli
