// The library-wide state shared by the exports and written by the settings
// provider and the diagnostics. It lives here, low in the tree, so that every
// layer may include it without reaching up.
#pragma once

#include <cstdint>

#include "qvapi.h"

struct Connection;

struct LibraryState {
  char settings_path[1024];     // full path of qvbroker.ini, built by qv_init
  char library_dir[1024];       // value of QVDIR when has_library_dir
  bool has_library_dir;         // QVDIR was set at qv_init
  bool catalogue_placed;        // the catalogue's directory is decided (see api_placecatalogue)
  int connected;                // 1 between qv_connect and qv_disconnect
  Connection* connection;       // the current connection (may point at a closed slot)
  int16_t error_class;          // last error recorded anywhere; never reset
  int16_t error_code;
  int32_t call_status;          // reported by qv_getstatus
  char status_text[128];
  int32_t reply_timeout;        // set by setting items 4 and 109
  uint8_t send_options;         // bit 0: unexpected format tag; bit 2: extended kind
  int typed_request;
  int notice_pending;
  int result_pending;
  qv_chat_callback chat_callback;
  char stage_buffer[1024];
};

extern LibraryState library_state;

// Puts the state back as the library is loaded (tests only; the library never
// clears it itself).
void state_reset_for_tests();
