// The owner of the library's state. The fifteen exports act on the library's
// own Client (api_default_client), the handle API on one Client per handle;
// the library's own Client is the only mutable object at namespace scope.
// The layers below api/ get what they need passed down: the connections (and
// through each connection the Client's diagnostics and seams), the
// diagnostics, the seams, the settings provider.
#pragma once

#include <cstdint>

#include "diag/diagnostics.h"
#include "exchange/connection.h"
#include "platform/seams.h"
#include "qvapi.h"
#include "settings/library_defaults.h"
#include "settings/settings_source.h"

// What qv_init and the settings file put in force for the whole library.
struct LibrarySettings {
  SettingsSource source;          // qvbroker.ini's full path, built by qv_init; or settings given in code
  char library_dir[1024] = "";    // value of QVDIR when has_library_dir
  bool has_library_dir = false;   // QVDIR was set at qv_init
  bool catalogue_placed = false;  // the catalogue's directory is decided (see api_placecatalogue)
  int32_t reply_timeout = 0;      // put in force by setting items 4 and 109
  uint8_t send_options = 0;       // bit 0: unexpected format tag; bit 2: extended kind
  bool operator==(const LibrarySettings&) const = default;
};

// What the exports, the settings and the diagnostics hold.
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
  // The handle API's reply in hand: looked at (qvc_replyinfo) or being read
  // in pieces, and not yet taken whole. Calls on it use it rather than wait
  // for another; a new request, a connect or a disconnect lets go of it.
  Received reply_in_hand{};
  qv_chat_callback chat_callback = nullptr;
  bool callback_running = false;    // the host's chat callback runs (see api_incallback)
  char stage_buffer[1024] = "";
  bool operator==(const ClientState&) const = default;
};

struct Client : ClientState {
  // The ten slots and the transports' ports. Their state goes
  // with the connections' own set-up and close. They report to this Client's
  // diagnostics and time by and allocate through its seams.
  Connections connections{defaults, diag, seams};

  Client() = default;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  // A Client that dies with connections open closes them, without an answer
  // (the switch keeps a reply nobody confirmed) and without telling anyone
  // (its sink and callback are dropped first), so that no socket, line or
  // buffer outlives it. At unload the library's own Client leaves its open
  // connections to the system, as it always has.
  ~Client();
};
