// Raising a failure given as a value: the one step from a Failure to the
// error state, its event and the class a call returns.
#pragma once

#include "diag/error_codes.h"
#include "diag/error_state.h"

// Records the failure, reports it (event 1006 at level 8) and returns its
// class; with a detail, the text names what failed.
inline int16_t err_raise(Diagnostics& d, Failure failure, const char* detail = nullptr) {
  return err_fail(d, failure.result(), failure.code, detail);
}
