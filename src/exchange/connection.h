// The connection record, the fixed table of ten slots and the set-up.
#pragma once

#include <cstdint>
#include <cstdio>

#include <zlib.h>

#include "exchange/cipher.h"
#include "settings/setting_items.h"

struct Reply;
struct TransportHandle;

inline constexpr int kConnectionSlots = 10;
inline constexpr uint32_t kReplyFixedSize = 53;
// A file is read, enciphered and offered to the transport through a buffer
// of this size; its progress is still reported per step of kSendStep bytes.
inline constexpr uint32_t kSendBufferSize = 64 * 1024;
inline constexpr uint32_t kSendStep = 4096;
// An enciphered in-memory payload that is not compressed is enciphered piece
// by piece as it is written, through a buffer of this size.
inline constexpr uint32_t kCipherPiece = 64 * 1024;

// Where the exchange of a connection stands. Changed only by the transitions
// of exchange_state.h.
enum class ExchangePhase : uint8_t {
  Idle,            // free for a request
  Sending,         // the request's fixed part is out, its payload still being written
  AwaitingReply,   // the request is out; the reply frame is read up to its checksum
  ReadingPayload,  // the reply frame was accepted; its payload is being read
  OutOfStep,       // a reply timed out and may still arrive: the transport is
                   // opened afresh before the next request
  Failed,          // a read or write failed: the connection is only fit to be closed
};

// How the last reply frame was taken; the close tells the switch. Changed
// only by the transitions of exchange_state.h.
enum class ReplyVerdict : uint8_t {
  None,      // no reply frame was taken on this connection
  Accepted,  // taken, and (once read) every byte it carried reached the host
  Refused,   // refused, or the host did not get all of it: the switch keeps it
};

// The request on the wire: where the next payload bytes come from.
struct RequestWriter {
  std::FILE* send_file;               // the file being sent (or its compressed copy)
  // Staging buffer of file data; aligned to a cache line, as the system's
  // copies in and out of it run faster from an aligned address.
  alignas(64) uint8_t send_buffer[kSendBufferSize];
  uint32_t send_buffered;             // bytes of send_buffer not yet written
  uint32_t send_remaining;            // payload bytes still to write
  uint32_t send_total;                // payload bytes to write in all
  const uint8_t* send_cursor;         // next byte to write
  uint8_t* send_copy;                 // compressed copy of an in-memory payload (owned)
  const uint8_t* send_plain;          // the caller's payload still to be enciphered
  uint8_t* send_piece;                // the enciphered piece being written (owned, kCipherPiece)
  uint32_t piece_left;                // bytes of send_piece not yet written
  uint32_t stalled_since;             // clock of the first of the write steps in a row that took nothing; 0: none
};

// The reply being read: its frame before the payload, and the payload's state.
struct ReplyReader {
  uint8_t reply_header[kReplyFixedSize];  // the fixed part of the reply frame
  uint32_t header_bytes;                  // bytes of the frame read so far
  uint32_t pending_bytes;                 // payload bytes still unread on the wire
  z_stream inflate_stream;
  bool inflate_active;                    // inflate_stream holds an initialised stream
  alignas(64) uint8_t inflate_input[64 * 1024];  // compressed bytes read from the transport (aligned: see send_buffer)
};

struct Connection {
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
  uint8_t dial_mode;
  ExchangePhase phase;
  ReplyVerdict verdict;
  ReplyReader reader;
  RequestWriter writer;
  uint32_t transfer_key;
  uint8_t auto_update;
  CipherKey cipher_key;
};

// now + timeout, held at the last second rather than wrapping past it.
inline uint32_t xch_deadline(uint32_t now, uint32_t timeout) {
  return timeout > UINT32_MAX - now ? UINT32_MAX : now + timeout;
}

extern Connection connection_table[kConnectionSlots];

int16_t xch_newconnection(Connection** out);
int16_t xch_freeconnection(Connection* conn);
int16_t xch_open(const char* profile, Connection** out, SettingsProvider provider);

// Puts the table and the "defaults loaded" mark back as at load (tests only).
void xch_reset_for_tests();
