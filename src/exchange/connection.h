// The connection: its record and the table of ten slots, the set-up from a
// profile, the transitions of its exchange, the exchange's calls of the
// transport, and the close that tells the switch how the last reply was taken.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

#include <zlib.h>

#include "diag/diagnostics.h"
#include "exchange/cipher.h"
#include "exchange/reply.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/memory.h"
#include "settings/library_defaults.h"
#include "settings/setting_items.h"
#include "transport/transport_context.h"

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
// of the exchange below.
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
// only by the transitions of the exchange below.
enum class ReplyVerdict : uint8_t {
  None,      // no reply frame was taken on this connection
  Accepted,  // taken, and (once read) every byte it carried reached the host
  Refused,   // refused, or the host did not get all of it: the switch keeps it
};

// Compressed bytes of a reply are read through a buffer of this size.
inline constexpr uint32_t kInflateInput = 64 * 1024;

// The inflate stream of a compressed reply and the bytes it is fed from. It
// exists only from a compressed reply's acceptance to the end of its stream.
struct InflateState {
  z_stream stream;  // initialised; ended by InflateEnd
  uint8_t input[kInflateInput];
};
struct InflateEnd {
  void operator()(InflateState* s) const noexcept;
};
using InflatePtr = std::unique_ptr<InflateState, InflateEnd>;

// The request on the wire: where the next payload bytes come from.
struct RequestWriter {
  FileHolder send_file;               // the file being sent (or its compressed copy)
  HeapBytes send_buffer;              // staging of file data (up to kSendBufferSize), while a file is sent
  uint32_t send_buffered = 0;         // bytes of send_buffer not yet written
  uint32_t send_remaining = 0;        // payload bytes still to write
  uint32_t send_total = 0;            // payload bytes to write in all
  const uint8_t* send_cursor = nullptr;  // next byte to write
  HeapBytes send_copy;                // compressed copy of an in-memory payload
  const uint8_t* send_plain = nullptr;   // the caller's payload still to be enciphered
  HeapBytes send_piece;               // the enciphered piece being written (kCipherPiece)
  uint32_t piece_left = 0;            // bytes of send_piece not yet written
  uint64_t stalled_since = 0;         // steady clock (ms) of the first of the write steps in a row that took nothing; 0: none
};

// The reply being read: its frame before the payload, and the payload's state.
struct ReplyReader {
  uint8_t reply_header[kReplyFixedSize];  // the fixed part of the reply frame
  uint32_t header_bytes;                  // bytes of the frame read so far
  uint32_t pending_bytes;                 // payload bytes still unread on the wire
  uint32_t payload_wire;                  // payload bytes the frame carries on the wire, in all
  InflatePtr inflate;                     // a compressed reply's stream, until it ends
  // The failure the frame came with (the switch's refusal, a wrong checksum,
  // a stream that cannot start, a failed read): class 0 for none. It stays
  // with the reply, which a later wait hands back as it stands.
  ErrorPair failure;
  bool failure_reported;  // recorded and reported where it happened
};

// Identity fields: 8 characters and the terminator.
inline constexpr std::size_t kIdentitySize = 9;

// What the host may change from one request to the next. A connection starts
// with its profile's; the host's calls (the time-out, a request's compress and
// encrypt, a request's identity) change the connection's own copy.
struct RequestChoices {
  uint32_t timeout = 0;  // seconds, as the host and the settings give it
  uint8_t compress = 1;
  uint8_t encrypt = 0;
  char source_id[kIdentitySize] = "";
  char password[kIdentitySize] = "";
};

// What a connection is set up with from its profile. Fixed once it is open:
// a connection gets it when its slot is taken and has no way to change it.
struct ConnectionConfig {
  char profile_name[40] = "";
  char transport_name[40] = "";
  char package_code[40] = "";
  SettingsProvider settings;  // where the transport reads its own items when it is (re)opened
  uint8_t dial_mode = 0;      // 0: not dialled (IP); 1: dial-up; 2: radio PAD; 3: X.25
  uint8_t auto_update = 0;    // 1: the catalogue update pass may run at the close
  uint8_t cipher_variant = 0;
  RequestChoices choices;     // the profile's; the connection starts with them
  // The library's defaults as they stood when the connection opened: the
  // identity and the announcement threshold its requests fall back on, the
  // client code and version they carry.
  LibraryDefaults defaults{};
};

// The exchange on a connection: where it stands, the request being written,
// the reply being read, and their keys. Changed by the exchange alone, its
// phase and verdict only by the transitions below.
struct Exchange {
  ExchangePhase phase = ExchangePhase::Idle;
  ReplyVerdict verdict = ReplyVerdict::None;
  uint64_t deadline = 0;  // on the steady clock (ms)
  uint8_t frame_count = 0;
  uint32_t transfer_key = 0;
  // Each direction runs its own key: set from the transfer key when a request
  // starts writing, from the reply's seed when a reply is accepted.
  CipherKey send_key{};
  CipherKey receive_key{};
  RequestWriter writer{};
  ReplyHolder reply;  // the last reply taken, until the next request or the close
  ReplyReader reader{};
};

struct Connections;

// One slot of the table: free, or a connection with its configuration, the
// host's choices in force, its transport and its exchange.
struct Connection {
  Connection() = default;
  // A taken slot of `table`, with its configuration and the profile's choices.
  Connection(uint16_t slot, const ConnectionConfig& config, Connections& table)
      : slot_index(slot), in_use(true), choices(config.choices), table_(&table), config_(config) {}

  const ConnectionConfig& config() const { return config_; }
  // The table the connection was taken from, and its owner's diagnostics and
  // seams that the connection reports to, times by and allocates through.
  Connections& table() const { return *table_; }
  Diagnostics& diag() const;
  PlatformSeams& seams() const;

  uint16_t slot_index = 0;
  bool in_use = false;
  RequestChoices choices;
  TransportHandle* transport = nullptr;  // null while it is to be opened afresh
  Exchange exchange;

 private:
  Connections* table_ = nullptr;
  ConnectionConfig config_;
};

// A time-out in seconds as milliseconds of the steady clock.
inline uint64_t xch_timeout_ms(uint32_t timeout_s) { return uint64_t{timeout_s} * 1000u; }

// now_ms + the time-out, held at the clock's end rather than wrapping past it.
inline uint64_t xch_deadline(uint64_t now_ms, uint32_t timeout_s) {
  const uint64_t span = xch_timeout_ms(timeout_s);
  return span > UINT64_MAX - now_ms ? UINT64_MAX : now_ms + span;
}

// Every wait of the exchange on the switch counts its connection's time-out
// from the last sign of progress: a frame put out, bytes read or written.
void xch_renewdeadline(Connection& c);

// The library's connections: the ten slots and what the exchange keeps
// beside them from one connection to the next.
struct Connections {
  // The owner's library defaults, which the connection set-up loads and
  // every connection's configuration starts from.
  // The owner's diagnostics and seams, which the connections and their
  // transports report to, time by and allocate through.
  Connections(LibraryDefaults& owners_defaults, Diagnostics& owners_diag, PlatformSeams& owners_seams)
      : defaults(owners_defaults), diag(owners_diag), seams(owners_seams), transports(owners_diag, owners_seams) {}
  Connections(const Connections&) = delete;
  Connections& operator=(const Connections&) = delete;

  LibraryDefaults& defaults;
  Diagnostics& diag;
  PlatformSeams& seams;
  Connection slots[kConnectionSlots];
  // What the transport drivers keep between opens (the serial and link ports).
  TransportContext transports;
  // The defaults are loaded once, at the first set-up that has a settings
  // file to read them from.
  bool defaults_loaded = false;
};

inline Diagnostics& Connection::diag() const { return table_->diag; }
inline PlatformSeams& Connection::seams() const { return table_->seams; }

inline void xch_renewdeadline(Connection& c) {
  c.exchange.deadline = xch_deadline(plat_steady_ms(c.seams()), c.choices.timeout);
}

// Takes a free slot for a connection with this configuration; its transport
// is not opened (xch_open does).
ErrorPair xch_newconnection(Connections& all, const ConnectionConfig& config, Connection** out);
int16_t xch_freeconnection(Connection* conn);
// Reads the profile's configuration, takes a slot and opens its transport.
ErrorPair xch_open(Connections& all, const char* profile, Connection** out, SettingsProvider provider);

// The transitions of a connection's exchange phase and of its reply verdict.
// Nothing else writes either.
//
//   Idle ──request──> Sending ──payload out──> AwaitingReply ──frame accepted──> ReadingPayload
//    ^                                                                              │
//    └──────────────────────────── payload read ───────────────────────────────────┘
//   a time-out while reading anything of a reply: OutOfStep (the next request
//   opens the transport afresh, then goes on as from Idle);
//   a failed read or write: Failed (only the close is left).

// A request may be sent: the connection is idle, or out of step (the request
// opens the transport afresh first).
bool xch_canrequest(const Connection& c);
// The connection has an exchange that the receive loop serves.
bool xch_inexchange(const Connection& c);

// A new request starts: its fixed part goes out next. The previous reply is
// released with it (an unread reply of an announcement too), so its verdict goes.
void xch_requeststarted(Connection& c);
// Building the request failed before any byte reached the wire.
void xch_requestdropped(Connection& c);
// The last payload byte of the request is written.
void xch_requestwritten(Connection& c);
// The reply frame passed its checksum: accepted, its payload is read next.
void xch_replyaccepted(Connection& c);
// A reply frame could not be taken (no memory for it): refused, and the rest
// of it is still on the line.
void xch_replynoroom(Connection& c);
// The reply frame, or what the host got of it, is refused.
void xch_replyrefused(Connection& c);
// The reply's payload is read to its end.
void xch_replyread(Connection& c);
// Nothing arrived by the deadline while a reply was read: a reply not read to
// its end is refused.
void xch_replytimedout(Connection& c);
// The transport was opened afresh after a time-out.
void xch_backinstep(Connection& c);
// A read or write failed: a reply not read to its end is refused.
void xch_exchangefailed(Connection& c);

// The exchange layer's calls of the transport, all of them: one read or
// write, all of n bytes, draining what has arrived, and the drivers' poll step.

// How long one read waits for a first byte while the exchange waits for the switch.
inline constexpr uint32_t kTransportReadWaitMs = 1000;
// How long a write that took nothing waits on the transport's own work before
// it offers the bytes again.
inline constexpr uint32_t kTransportWriteWaitMs = 100;

// Each hands back what failed (class 0: nothing), recorded and reported where
// it happened.
ErrorPair xch_read(Connection& c, uint8_t* buffer, uint32_t capacity, uint32_t* count,
                   uint32_t wait_ms = kTransportReadWaitMs);
ErrorPair xch_write(Connection& c, const uint8_t* data, uint32_t length, uint32_t* count);
// All of n bytes. A write that takes nothing (a full link window) lets the
// transport do its own work in between; past the deadline the write fails.
ErrorPair xch_writeall(Connection& c, const uint8_t* data, uint32_t n, uint64_t deadline);
ErrorPair xch_drain(Connection& c);
// One step of the transport's own work, waiting at most wait_ms. A driver's
// step that handled a frame (1) is no failure.
ErrorPair xch_poll(Connection& c, uint32_t wait_ms);

// The deadline (steady clock, ms) has passed. Every wait of the exchange on
// the transport is held to its connection's deadline here.
bool xch_overdue(const PlatformSeams& seams, uint64_t deadline);

// Ending a connection: the control frame that tells the switch how the last
// reply was taken, the transport's close and the slot given back.

// How the close answers the last reply taken on a connection.
enum class CloseAnswer : uint8_t {
  None,     // no reply was taken: no control frame
  Confirm,  // the acknowledgement: the host has it whole, the switch may let it go
  Reject,   // the rejection: the switch keeps it
};
// The answer the last reply has earned: confirmed only when the host got every
// byte it carried (a file: on the disk) and nothing unread follows it on the
// line (a look without waiting).
CloseAnswer xch_closeanswer(Connection* conn);
// Replies carry no request number: input that waits unread after the last
// reply may be that reply repeated late, so nothing may be confirmed then. A
// transport that fails the look cannot carry a confirmation either.
bool xch_inputwaiting(Connection* conn);
// Gives back what the request's writer holds (its file, its copies) and
// clears its counters: a send that ends early or a connection that closes
// mid-send leaks nothing.
void xch_releasesend(Connection* conn);
// Releases a reply (and ends its inflate stream).
void xch_freereply(Connection* conn);
// Sends the answer's control frame, closes the transport, gives the slot back.
int16_t xch_close(Connection* conn, CloseAnswer answer);
int16_t xch_sendack(Connection* conn);
int16_t xch_sendreject(Connection* conn);
