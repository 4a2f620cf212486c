// The library-wide error state and its text forms.
#pragma once

#include <cstdint>

#include "diag/error_codes.h"
#include "diag/event_report.h"

// A class and code pair. A Reply is one, so err_text can take a reply without
// diagnostics knowing the reply record.
struct ErrorPair {
  int16_t error_class = 0;  // 0, or a negative result class
  int16_t error_code = 0;   // catalogue number; 0 for the switch's own error
};

extern char error_text[1024];       // last text formatted by err_text
extern char remote_error_text[512]; // payload of the switch's last error reply

// Formats the error state ("SUCCESS", "API ERROR %s", "API ERROR (%d %d) %s",
// "REMOTE ERROR : %s") into error_text; with a reply, takes its class and code first.
const char* err_text(const ErrorPair* reply);

// Records an error: sets the class and code, nothing more.
void err_set(int16_t error_class, int16_t error_code);
// Sets the code alone, the class staying as it was (a buffer too small for a
// reply, a refused reply frame).
void err_setcode(int16_t error_code);

// The common failure step: record the error, report event 1006 at level 8 with
// the error text, and return the class.
int16_t err_fail(int16_t error_class, int16_t error_code);
// The same with a detail that names what failed (a device, the numbers dialled
// and what the modem answered); the error text and the event read
// "<catalogue text>: <detail>" until the error state is set again.
int16_t err_fail(int16_t error_class, int16_t error_code, const char* detail);

// Puts the diagnostic state (sink, catalogue directory, texts) back as at load
// (tests only).
void err_reset_for_tests();
