// Putting one request on the wire: the checks, the staging of the payload, the
// announcement of a large document, the fixed part and the first write step.
#include "exchange/send.h"

#include <algorithm>
#include <cstring>
#include <span>

#include <zlib.h>

#include "diag/error_codes.h"
#include "diag/error_state.h"
#include "exchange/cipher.h"
#include "exchange/connection.h"
#include "exchange/exchange_loop.h"
#include "exchange/exchange_state.h"
#include "exchange/reply.h"
#include "exchange/reply_reader.h"
#include "exchange/request_writer.h"
#include "exchange/send_file.h"
#include "exchange/transfer.h"
#include "platform/clock.h"
#include "platform/memory.h"
#include "settings/library_defaults.h"
#include "transport/link_turn.h"
#include "transport/transport.h"

namespace {

// Length of text, counting at most max characters.
std::size_t bounded_length(const char* text, std::size_t max) {
  std::size_t n = 0;
  while (n < max && text[n] != '\0') ++n;
  return n;
}

// Seconds the switch has to answer an announcement.
constexpr uint32_t kAnnounceWait = 60;

// Copies at most 8 characters of text into an identity field; the field may
// be handed in as its own source.
void set_identity(char (&field)[9], const char* text) {
  if (text == nullptr || text == field) return;
  const std::size_t n = bounded_length(text, sizeof field - 1);
  std::memmove(field, text, n);
  field[n] = '\0';
}

void adopt_identity(Connection* conn, const char* source_id, const char* password) {
  set_identity(conn->source_id, source_id);
  set_identity(conn->password, password);
}

void fill_identity_defaults(Connection* conn) {
  if (conn->source_id[0] == '\0') set_identity(conn->source_id, cfg_defaults().default_source_id);
  if (conn->password[0] == '\0') set_identity(conn->password, cfg_defaults().default_password);
}

uint16_t base_flags(const Connection* conn, uint8_t options, uint8_t item_count) {
  uint16_t flags = 0;
  if (options & 0x01) flags |= kFlagOption0;
  if (conn->compress) flags |= kFlagCompressed;
  if (conn->encrypt) flags |= kFlagEncrypted;
  if (conn->verdict == ReplyVerdict::Accepted) flags |= kFlagReplySeen;
  if (item_count > 1 || (options & 0x04)) flags |= kFlagManyItems;
  if (options & 0x08) flags |= kFlagOption3;
  return flags;
}

// After a reply time-out the line may still carry that reply, whole or in
// part: the transport is opened afresh so that the next reply read is this
// request's own. A failed open leaves the connection without a transport and
// the next request tries again.
int16_t reopen_if_out_of_step(Connection* conn) {
  if (conn->phase != ExchangePhase::OutOfStep) return 0;
  if (conn->transport != nullptr) drv_close(conn->transport);
  conn->transport = nullptr;
  const int16_t r = drv_open(conn->profile_name, &conn->transport, conn->settings);
  if (r != 0) {
    conn->transport = nullptr;
    return r;
  }
  xch_backinstep(*conn);
  return 0;
}

// The previous reply goes, with whatever of it has already arrived, before a
// new exchange starts.
int16_t begin_exchange(Connection* conn) {
  if (const int16_t r = reopen_if_out_of_step(conn); r != 0) return r;
  if (conn->reply != nullptr) {
    xch_freereply(conn);
    xch_drain(conn->transport);
  }
  conn->reader.header_bytes = 0;
  conn->reader.pending_bytes = 0;
  xch_requeststarted(*conn);
  return 0;
}

// Counts the frame and marks whether a reply was taken on this connection
// (reply_seen: the last reply was accepted when this request started).
uint16_t count_frame(Connection* conn, uint16_t flags, bool reply_seen) {
  if (conn->frame_count != 0 && reply_seen) flags |= kFlagReplySeen;
  conn->frame_count = static_cast<uint8_t>(conn->frame_count + 1);
  return flags;
}

// The payload of one request until its ownership passes to the connection:
// whatever is still held here when the send ends early is given back.
struct Staging {
  std::FILE* file = nullptr;
  uint8_t* copy = nullptr;
  uint8_t* piece = nullptr;
  ~Staging() {
    if (file) std::fclose(file);
    plat_free(copy);
    plat_free(piece);
  }
};

// The header fields that come from the connection and the request; the caller
// adds the payload sizes and the file name.
RequestHeader request_header(const Connection* conn, uint16_t flags, uint16_t request_kind,
                             uint8_t request_option, const char* subject, const char* alt_id,
                             uint8_t item_count, const RequestItem* items, uint32_t sent_time) {
  RequestHeader h{};
  h.source_id = conn->source_id;
  h.password = conn->password;
  h.cipher_variant = conn->cipher_variant;
  h.flags = flags;
  h.request_kind = request_kind;
  h.request_option = request_option;
  h.subject = subject;
  h.alt_id = alt_id;
  h.item_count = item_count;
  h.items = items;
  h.sent_time = sent_time;
  h.dial_mode = conn->dial_mode;
  h.package_code = conn->package_code;
  h.frame_number = conn->frame_count;
  return h;
}

// A payload in memory up to this size goes out in the same write as the
// fixed part: the peer is woken once per request, not twice.
constexpr uint32_t kInlinePayload = 8 * 1024;

// Builds the fixed part and writes it whole, with the payload behind it when
// one is given (enciphered on its way into the frame when the connection
// enciphers); the transfer key goes to *key when asked for. When building
// fails nothing reached the wire, so the connection is free for a request
// again; when writing fails part of a frame may be on the wire, and the
// connection is only fit to be closed.
int16_t write_fixed_part(Connection* conn, const RequestHeader& h, bool send_turn, uint32_t* key,
                         std::span<const uint8_t> payload = {}) {
  uint8_t* frame = nullptr;
  uint32_t frame_size = 0;
  uint32_t k = 0;
  const auto room = static_cast<uint32_t>(payload.size());
  int16_t r = xch_buildheader(h, &frame, &frame_size, &k, room);
  if (r != 0) {
    xch_requestdropped(*conn);
    return r;
  }
  if (key != nullptr) *key = k;
  if (room != 0) {
    if (conn->encrypt) {
      crypt_setkey(&conn->cipher_key, conn->cipher_variant, k);
      crypt_encipher(&conn->cipher_key, conn->cipher_variant, payload.data(), room, frame + frame_size);
    } else {
      std::memcpy(frame + frame_size, payload.data(), room);
    }
  }
  err_report(5, 1010);
  if (send_turn) lnk_sendturn();
  conn->deadline = xch_deadline(plat_now(), conn->timeout);
  r = xch_writeall(conn->transport, frame, frame_size + room, conn->deadline);
  plat_free(frame);
  if (r != 0) xch_exchangefailed(*conn);
  return r;
}

}  // namespace

int16_t xch_sendframe(Connection* conn, const void* data, uint32_t length, const char* source_id,
                      const char* password, uint8_t options, uint16_t request_kind,
                      uint8_t request_option, const char* subject, const char* alt_id,
                      uint16_t item_value, const char* item_name) {
  RequestItem item{};
  if (item_name) {
    const std::size_t n = bounded_length(item_name, sizeof item.name - 1);
    std::memcpy(item.name, item_name, n);
  }
  item.value = item_value;
  return xch_sendrequest(conn, data, length, source_id, password, options, request_kind, request_option,
                         subject, alt_id, 1, &item);
}

int16_t xch_sendrequest(Connection* conn, const void* data, uint32_t length, const char* source_id,
                        const char* password, uint8_t options, uint16_t request_kind,
                        uint8_t request_option, const char* subject, const char* alt_id,
                        uint8_t item_count, const RequestItem* items) {
  const uint32_t sent_time = plat_now();
  if (conn == nullptr) return err_fail(QV_ERR_NOCONN, kErrNoConnection);
  if (!xch_canrequest(*conn)) return err_fail(QV_ERR_SEQUENCE, kErrBusy);

  Staging staged;
  const char* path = static_cast<const char*>(data);
  const bool is_file = length == 0 && path != nullptr && path[0] != '\0';
  const uint8_t* payload = nullptr;
  const char* base_name = nullptr;
  uint32_t data_size = 0;
  uint32_t wire_size = 0;
  if (is_file) {
    const int16_t r = xch_stagefile(conn, path, &staged.file, &data_size, &wire_size, &base_name);
    if (r != 0) return r;
  } else {
    if (data == nullptr && length != 0) return err_fail(QV_ERR_FILE, kErrSendFile);
    payload = static_cast<const uint8_t*>(data);
    data_size = wire_size = length;
  }

  uint16_t flags = base_flags(conn, options, item_count);
  const auto threshold = static_cast<uint32_t>(cfg_defaults().validate_size);
  if (!(options & 0x02) && data_size < threshold) {
    if (data_size == 0) return err_fail(QV_ERR_FILE, kErrSendFile);
  } else if (request_kind > 256) {
    flags |= kFlagAnnounce;
  }

  if (!is_file && conn->compress) {
    const uLong room = std::max<uLong>(compressBound(wire_size), static_cast<uLong>(wire_size) + 20);
    staged.copy = static_cast<uint8_t*>(plat_alloc(room));
    if (!staged.copy) return err_fail(QV_ERR_RESOURCE, kErrCopyMemory);
    uLongf out = room;
    if (compress(staged.copy, &out, payload ? payload : staged.copy, wire_size) != Z_OK)
      return err_fail(QV_ERR_COMM, kErrCompress);
    payload = staged.copy;
    wire_size = static_cast<uint32_t>(out);
  }
  const bool inline_payload = !is_file && wire_size > 0 && wire_size <= kInlinePayload;
  if (!is_file && conn->encrypt && wire_size > 0 && !inline_payload && staged.copy == nullptr) {
    // Enciphered piece by piece as it is written: the caller's buffer is left
    // as it was and never copied whole.
    staged.piece = static_cast<uint8_t*>(plat_alloc(std::min(wire_size, kCipherPiece)));
    if (!staged.piece) return err_fail(QV_ERR_RESOURCE, kErrCopyMemory);
  }

  adopt_identity(conn, source_id, password);

  if (flags & kFlagAnnounce) {
    const int16_t r = xch_announce(conn, data_size, conn->source_id, conn->password, options, request_kind,
                                   request_option, subject, alt_id, item_count, items);
    if (r != 0) return r;
    flags = static_cast<uint16_t>(flags & ~kFlagAnnounce);
  }

  const bool reply_seen = conn->verdict == ReplyVerdict::Accepted;
  if (const int16_t r = begin_exchange(conn); r != 0) return r;
  fill_identity_defaults(conn);
  flags = count_frame(conn, flags, reply_seen);

  RequestHeader h = request_header(conn, flags, request_kind, request_option, subject, alt_id,
                                   item_count, items, sent_time);
  h.wire_length = wire_size;
  h.data_size = data_size;
  h.file_name = base_name;
  const std::span<const uint8_t> with_header =
      inline_payload ? std::span<const uint8_t>(payload, wire_size) : std::span<const uint8_t>();
  const int16_t r = write_fixed_part(conn, h, true, &conn->transfer_key, with_header);
  if (r != 0) return r;

  conn->writer.send_remaining = conn->writer.send_total = wire_size;
  conn->writer.send_buffered = 0;
  if (inline_payload) {
    // Written with the fixed part: reported as one write step that took it all.
    conn->writer.send_remaining = 0;
    err_report(8, 1008, {100.0, wire_size, wire_size});
    xch_requestwritten(*conn);
    // The transport gets on with its own work, as between write steps (the
    // link puts what it holds on the line).
    const int16_t polled = xch_poll(conn->transport, 0);
    return polled < 0 ? polled : 0;
  }
  if (is_file) {
    conn->writer.send_file = staged.file;
    staged.file = nullptr;
    if (conn->encrypt) crypt_setkey(&conn->cipher_key, conn->cipher_variant, conn->transfer_key);
    return xch_sendfilechunk(conn);
  }
  conn->writer.send_file = nullptr;
  conn->writer.send_copy = staged.copy;
  staged.copy = nullptr;
  conn->writer.send_cursor = payload;
  if (conn->encrypt && wire_size > 0) {
    crypt_setkey(&conn->cipher_key, conn->cipher_variant, conn->transfer_key);
    if (conn->writer.send_copy != nullptr) {
      // The compressed copy is the library's own: enciphered in place, held once.
      crypt_encipher(&conn->cipher_key, conn->cipher_variant, conn->writer.send_copy, wire_size,
                     conn->writer.send_copy);
    } else {
      conn->writer.send_plain = payload;
      conn->writer.send_piece = staged.piece;
      conn->writer.piece_left = 0;
      staged.piece = nullptr;
    }
  }
  return xch_sendchunk(conn);
}

int16_t xch_announce(Connection* conn, uint32_t data_size, const char* source_id, const char* password,
                     uint8_t options, uint16_t request_kind, uint8_t request_option,
                     const char* subject, const char* alt_id, uint8_t item_count,
                     const RequestItem* items) {
  const uint32_t sent_time = plat_now();
  if (conn == nullptr) return err_fail(QV_ERR_NOCONN, kErrNoConnection);
  if (!xch_canrequest(*conn)) return err_fail(QV_ERR_SEQUENCE, kErrBusy);

  uint16_t flags = static_cast<uint16_t>(base_flags(conn, options, item_count) | kFlagAnnounce);
  adopt_identity(conn, source_id, password);
  const bool reply_seen = conn->verdict == ReplyVerdict::Accepted;
  if (const int16_t r = begin_exchange(conn); r != 0) return r;
  fill_identity_defaults(conn);
  flags = count_frame(conn, flags, reply_seen);

  RequestHeader h = request_header(conn, flags, request_kind, request_option, subject, alt_id,
                                   item_count, items, sent_time);
  h.data_size = data_size;  // no payload follows; the transfer key is not kept
  const int16_t r = write_fixed_part(conn, h, false, nullptr);
  if (r != 0) return r;
  xch_requestwritten(*conn);
  conn->deadline = xch_deadline(plat_now(), conn->timeout);

  Reply* reply = xch_receive(conn, kAnnounceWait);
  if (reply == nullptr) return err_fail(QV_ERR_SEQUENCE, kErrAnnounceTimeout);
  if (reply->error_class != 0) return reply->error_class;
  return 0;
}

