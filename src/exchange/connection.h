// The connection record, the fixed table of ten slots and the set-up.
#pragma once

#include <cstdint>
#include <cstdio>

#include <zlib.h>

#include "diag/error_state.h"
#include "exchange/cipher.h"
#include "settings/setting_items.h"

struct Reply;
struct TransportHandle;

inline constexpr int kConnectionSlots = 10;
inline constexpr uint32_t kReplyFixedSize = 53;
inline constexpr uint32_t kSendBufferSize = 4096;

// A Connection is an EventRoute: event_callback and user_data route its events.
struct Connection : EventRoute {
  uint16_t slot_index;
  char transport_name[40];
  char profile_name[40];
  char package_code[40];
  char source_id[9];
  char password[9];
  SettingsProvider settings;
  Reply* reply;
  TransportHandle* transport;
  uint32_t deadline;
  uint32_t timeout;
  uint8_t frame_count;
  uint8_t compress;
  uint8_t encrypt;
  uint8_t cipher_variant;
  uint8_t in_use;
  uint8_t reply_seen;
  uint8_t reply_rejected;
  uint8_t exchange_idle;
  uint8_t dial_mode;
  uint8_t reply_header[kReplyFixedSize];
  uint32_t header_bytes;
  uint32_t pending_bytes;
  uint8_t failed;
  z_stream inflate_stream;
  bool inflate_active;         // inflate_stream holds an initialised stream
  uint8_t inflate_input[128];
  std::FILE* send_file;
  uint8_t send_buffer[kSendBufferSize];
  uint32_t send_buffered;
  uint32_t send_remaining;
  uint32_t send_total;
  const uint8_t* send_cursor;
  uint8_t* send_copy;
  uint32_t transfer_key;
  uint8_t auto_update;
  CipherKey cipher_key;
  // A reply timed out and may still arrive: the transport is opened afresh
  // before the next request (nothing in a reply ties it to its request).
  uint8_t out_of_step;
};

// now + timeout, held at the last second rather than wrapping past it.
inline uint32_t xch_deadline(uint32_t now, uint32_t timeout) {
  return timeout > UINT32_MAX - now ? UINT32_MAX : now + timeout;
}

extern Connection connection_table[kConnectionSlots];

int16_t xch_newconnection(Connection** out);
int16_t xch_freeconnection(Connection* conn);
int16_t xch_open(const char* profile, Connection** out, void* user_data,
                 SettingsProvider provider, const char* directory);

// Puts the table and the "defaults loaded" mark back as at load (tests only).
void xch_reset_for_tests();
