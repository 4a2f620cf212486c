// The library-wide error state and its text forms.
#pragma once

#include <cstddef>
#include <cstdint>

#include "diag/error_codes.h"
#include "diag/event_report.h"

// A class and code pair: what failed, as a value. The class is 0 for no
// failure, or the negative class a call returns (the switch's own error: -N
// for its status N, with the code 0).
struct ErrorPair {
  int16_t error_class = 0;  // 0, or a negative result class
  int16_t error_code = 0;   // catalogue number; 0 for the switch's own error
  bool failed() const { return error_class != 0; }
  bool operator==(const ErrorPair&) const = default;
};

inline constexpr std::size_t kErrorDetailSize = 512;

// What the last recorded error concerns (the key and section that are missing,
// the addresses tried), kept with the pair it was recorded with: err_text adds
// it only while the error state still holds that pair.
struct ErrorDetail {
  ErrorPair pair;
  char text[kErrorDetailSize];
  bool operator==(const ErrorDetail&) const = default;
};

// The last error recorded anywhere in the library, and its texts.
struct ErrorState {
  int16_t error_class = 0;  // 0, or the negative class of the last error; never reset
  int16_t error_code = 0;
  char text[1024] = "";        // last text formatted by err_text
  char remote_text[512] = "";  // payload of the switch's last error reply
  ErrorDetail detail{};
  bool operator==(const ErrorState&) const = default;
};

// The error of the last call that failed, as one value: what the handle API
// hands its host. Every failure recorded in an ErrorState is recorded here
// too; unlike the ErrorState it is cleared (err_clearcall) when a call starts.
struct CallError {
  int16_t error_class = 0;    // 0 or a negative class
  int16_t error_code = 0;     // catalogue number, 0 for the switch's own error
  int32_t switch_status = 0;  // the switch's status N when it refused (the exports return -N)
  int32_t os_error = 0;       // errno / GetLastError() of the failing system call, 0 if none
  char concerns[512] = "";    // what it concerns: path, key+section+file, address:port, device, number
  char text[1024] = "";       // the whole text as qv_errormsg would format it
  bool operator==(const CallError&) const = default;
};

struct Diagnostics;

// Success: the call's error is cleared (the never-reset ErrorState is not).
void err_clearcall(Diagnostics& d);

// Formats the error state ("SUCCESS", "API ERROR %s", "API ERROR (%d %d) %s",
// "REMOTE ERROR : %s") into the error state's text; given a failure, takes its class and code first.
const char* err_text(Diagnostics& d, const ErrorPair* failure);

// Records an error: sets the class and code, nothing more. The detail stays
// only when the pair is the one it was recorded with.
void err_set(ErrorState& e, int16_t error_class, int16_t error_code);
// The same on a client's diagnostics, recorded as the call's error too.
void err_set(Diagnostics& d, int16_t error_class, int16_t error_code);
// Sets the code alone, the class staying as it was (a buffer too small for a
// reply, a refused reply frame).
void err_setcode(Diagnostics& d, int16_t error_code);

// The common failure step: record the error, report event 1006 at level 8 with
// the error text, and return the class. With a detail that names what failed,
// the error text and the event read "<catalogue text>: <detail>". os_error:
// the system's error number of the call that failed, when one did.
int16_t err_fail(Diagnostics& d, int16_t error_class, int16_t error_code, const char* detail = nullptr,
                 int32_t os_error = 0);

// err_fail, handing the failure back as a value.
inline ErrorPair err_failpair(Diagnostics& d, int16_t error_class, int16_t error_code, const char* detail = nullptr) {
  return {err_fail(d, error_class, error_code, detail), error_code};
}

// The detail of a failed file operation: "<path as the system names it>
// (<the system's reason>)", or the path alone when os_error is 0.
void err_filedetail(char* out, std::size_t size, const char* path, int os_error);
