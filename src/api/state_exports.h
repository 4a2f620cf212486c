// The library-wide event sink that qv_init registers.
#pragma once

#include "qvapi.h"

// Forwards an event to the host's chat callback, when one is set.
void err_forward(int level, const char* text, void* context);
// Whether err_forward has anyone to forward to: without a chat callback no
// event text is made.
bool err_forward_wanted();

// True while the host's chat callback runs. The library is then inside one of
// its own calls, and every export refuses: a call back in would change the
// state that call is working on (a disconnect would free the reply it reads).
bool api_incallback();
// What an export that returns a result gives a call from inside the chat
// callback. Nothing changes, the error state neither: recording the refusal
// would raise an event, calling the callback again, and would overwrite the
// failure the interrupted call may be about to report.
inline constexpr int kReentryRefused = QV_ERR_SEQUENCE;
