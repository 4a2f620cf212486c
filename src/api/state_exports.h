// What the exports share: the sink that qv_init registers, the settings
// provider, the catalogue's place and the callback's guard.
#pragma once

#include "qvapi.h"
#include "settings/setting_items.h"

struct Client;

// Registers the Client's sink, which forwards its events to its chat
// callback when one is set (without one no event text is made).
void api_setforward(Client& c);

// The library's settings provider: answers from the settings file that
// qv_init found, and applies what an answer puts in force (the reply
// time-out, the format tag's option bit) to the library's state.
SettingsProvider api_settings(Client& c);

// Before a connection is set up: the catalogue is looked for in the library
// directory from the first set-up that has a settings file on.
void api_placecatalogue(Client& c);

// True while the host's chat callback runs. The library is then inside one of
// its own calls, and every export refuses: a call back in would change the
// state that call is working on (a disconnect would free the reply it reads).
bool api_incallback(const Client& c);

// Checks that the Client's settings file opens (qv_init and the handle API's open).
// os_error: the system's reason when a file did not open.
int api_probesettings(Client& c, int* os_error);
// What an export that returns a result gives a call from inside the chat
// callback. Nothing changes, the error state neither: recording the refusal
// would raise an event, calling the callback again, and would overwrite the
// failure the interrupted call may be about to report.
inline constexpr int kReentryRefused = QV_ERR_SEQUENCE;
