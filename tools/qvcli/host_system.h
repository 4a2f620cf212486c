// The few things qvcli asks of the operating system: whether standard error
// is a terminal, the environment (QVDIR), files that must not replace or be
// read by others, flushing a directory, and what an interrupt does. The rest
// of qvcli is portable.
#pragma once

#include <optional>
#include <string>

namespace qvcli {

// True when standard error shows on a terminal (a console on Windows), where
// a progress bar can redraw its line.
bool stderr_is_terminal();

// The value of an environment variable; empty when unset.
std::optional<std::string> environment_get(const char* name);

// The process's id, to give a working directory a name of its own.
long process_id();

// Whether a process of that id is running (or may be: one of another user
// counts as running).
bool process_running(long pid);

// Where an installed library keeps its data (message.cfg): the data
// directory of the install prefix; on Windows the folder of qvcli.exe,
// which is the DLL's.
std::string installed_data_dir();

enum class WriteOutcome { Written, Exists, Failed };
// Writes text into a file that only its owner may read or write (POSIX mode
// 0600 from its creation on; Windows: the folder's own permissions). An
// existing file is left alone (Exists) unless replace is set.
WriteOutcome write_private_file(const std::string& path, const std::string& text, bool replace);

enum class MoveOutcome { Moved, Exists, Failed };
// Renames a file to a name in the same file system that must not exist yet:
// an existing file of that name is never replaced, even by a race.
MoveOutcome move_without_replacing(const std::string& from, const std::string& to);

// Makes the directory's entries (a file just moved in) durable. A file system
// that cannot flush a directory counts as done.
bool flush_directory(const std::string& dir);

// From here on an interrupt (Ctrl-C; on POSIX also SIGTERM and SIGHUP) runs
// cleanup on a thread of its own and ends the process with 128 + the
// signal's number (130 for Ctrl-C, on Windows too). Called once, first.
void handle_interrupts(void (*cleanup)());

}  // namespace qvcli
