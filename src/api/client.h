// The owner of the library's state. The exports take no handle, so the
// library keeps one Client; it is the only mutable object at namespace scope.
// The layers below api/ get what they need passed in (the settings provider,
// the connection), act on the Client's diagnostics through diag/'s functions
// and reach its connections through xch_connections().
#pragma once

#include <cstdint>

#include "diag/diagnostics.h"
#include "exchange/connection.h"
#include "platform/seams.h"
#include "qvapi.h"
#include "settings/library_defaults.h"

// What qv_init and the settings file put in force for the whole library.
struct LibrarySettings {
  char settings_path[1024] = "";  // full path of qvbroker.ini, built by qv_init
  char library_dir[1024] = "";    // value of QVDIR when has_library_dir
  bool has_library_dir = false;   // QVDIR was set at qv_init
  bool catalogue_placed = false;  // the catalogue's directory is decided (see api_placecatalogue)
  int32_t reply_timeout = 0;      // put in force by setting items 4 and 109
  uint8_t send_options = 0;       // bit 0: unexpected format tag; bit 2: extended kind
  bool operator==(const LibrarySettings&) const = default;
};

// What the exports, the settings and the diagnostics hold: all of it is put
// back as at load by the resets below.
struct ClientState {
  LibrarySettings settings;
  LibraryDefaults defaults{};  // loaded at the first connection set-up
  Diagnostics diag;
  PlatformSeams seams;
  int connected = 0;                // 1 between qv_connect and qv_disconnect
  Connection* connection = nullptr; // the current connection (may point at a closed slot)
  int32_t call_status = 1;          // reported by qv_getstatus
  char status_text[128] = "";
  int typed_request = 0;
  int notice_pending = 0;
  int result_pending = 0;
  qv_chat_callback chat_callback = nullptr;
  bool callback_running = false;    // the host's chat callback runs (see api_incallback)
  char stage_buffer[1024] = "";
  bool operator==(const ClientState&) const = default;
};

struct Client : ClientState {
  // The ten slots, the transports' ports, the error reply. Their state goes
  // with the connections' own set-up and close, so the resets leave them.
  Connections connections;

  // Everything as the library is loaded, the library defaults included, but
  // the platform seams a test or benchmark has set and the connections
  // (tests and benchmarks start afresh with it).
  void reset();
};

// The library's one Client.
Client& lib_client();

// Puts the exports' state, the settings and the error pair back as at load,
// leaving the event channel, the catalogue, the defaults and the seams
// (tests only).
void state_reset_for_tests();
// Puts the diagnostics but the error pair back as at load: no sink, the
// catalogue in the current directory and not kept, empty texts (tests only).
void err_reset_for_tests();
