// The state of the diagnostics: the error state, the event channel and the
// message catalogue. The library keeps one, held by its owner (the Client in
// api/); a test builds its own and passes it to the functions that take one.
#pragma once

#include "diag/catalogue.h"
#include "diag/error_state.h"
#include "diag/event_report.h"
#include "diag/progress.h"

struct Diagnostics {
  ErrorState errors;
  EventChannel events;
  MessageCatalogue catalogue;
  ProgressHook progress;
  CallError call;  // the error of the call under way (see err_clearcall)
  bool operator==(const Diagnostics&) const = default;
};
