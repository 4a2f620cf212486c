// The library-wide event sink that qv_init registers.
#pragma once

#include "qvapi.h"
#include "settings/setting_items.h"

// Forwards an event to the host's chat callback, when one is set.
void err_forward(int level, const char* text, void* context);
// Whether err_forward has anyone to forward to: without a chat callback no
// event text is made.
bool err_forward_wanted();

// The library's settings provider: answers from the settings file that
// qv_init found, and applies what an answer puts in force (the reply
// time-out, the format tag's option bit) to the library's state.
SettingsProvider api_settings();

// Before a connection is set up: the catalogue is looked for in the library
// directory from the first set-up that has a settings file on.
void api_placecatalogue();

// True while the host's chat callback runs. The library is then inside one of
// its own calls, and every export refuses: a call back in would change the
// state that call is working on (a disconnect would free the reply it reads).
bool api_incallback();
// What an export that returns a result gives a call from inside the chat
// callback. Nothing changes, the error state neither: recording the refusal
// would raise an event, calling the callback again, and would overwrite the
// failure the interrupted call may be about to report.
inline constexpr int kReentryRefused = QV_ERR_SEQUENCE;

// qv_getfile with the way an existing file is treated (a SaveMode of
// exchange/reply.h): the exports replace it, the handle API may keep it.
int api_getfile_saving(char* path, unsigned int* reference, unsigned char* kind, unsigned char* option,
                       int save_mode);
