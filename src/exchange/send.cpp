// Putting one request on the wire: the checks, the staging of the payload, the
// announcement of a large document, the fixed part and the first write step.
#include "exchange/send.h"

#include <algorithm>
#include <cstring>

#include <zlib.h>

#include "diag/error_state.h"
#include "exchange/cipher.h"
#include "exchange/connection.h"
#include "exchange/receive.h"
#include "exchange/reply.h"
#include "exchange/send_state.h"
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
  if (conn->source_id[0] == '\0') set_identity(conn->source_id, library_defaults.default_source_id);
  if (conn->password[0] == '\0') set_identity(conn->password, library_defaults.default_password);
}

uint16_t base_flags(const Connection* conn, uint8_t options, uint8_t item_count) {
  uint16_t flags = 0;
  if (options & 0x01) flags |= kFlagOption0;
  if (conn->compress) flags |= kFlagCompressed;
  if (conn->encrypt) flags |= kFlagEncrypted;
  if (conn->reply_seen && conn->pending_bytes == 0) flags |= kFlagReplySeen;
  if (item_count > 1 || (options & 0x04)) flags |= kFlagManyItems;
  if (options & 0x08) flags |= kFlagOption3;
  return flags;
}

// After a reply time-out the line may still carry that reply, whole or in
// part: the transport is opened afresh so that the next reply read is this
// request's own. A failed open leaves the connection without a transport and
// the next request tries again.
int16_t reopen_if_out_of_step(Connection* conn) {
  if (!conn->out_of_step) return 0;
  if (conn->transport != nullptr) drv_close(conn->transport);
  conn->transport = nullptr;
  const int16_t r = drv_open(conn->profile_name, &conn->transport, conn->settings);
  if (r != 0) {
    conn->transport = nullptr;
    return r;
  }
  conn->out_of_step = 0;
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
  conn->header_bytes = 0;
  conn->exchange_idle = 0;
  return 0;
}

// Counts the frame and marks whether a reply was taken on this connection.
uint16_t count_frame(Connection* conn, uint16_t flags) {
  if (conn->frame_count != 0 && conn->reply_seen) flags |= kFlagReplySeen;
  conn->frame_count = static_cast<uint8_t>(conn->frame_count + 1);
  return flags;
}

// The payload of one request until its ownership passes to the connection:
// whatever is still held here when the send ends early is given back.
struct Staging {
  std::FILE* file = nullptr;
  uint8_t* copy = nullptr;
  ~Staging() {
    if (file) std::fclose(file);
    plat_free(copy);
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

// Builds the fixed part and writes it whole; the transfer key goes to *key
// when asked for. When building fails nothing reached the wire, so the
// connection is free for a request again.
int16_t write_fixed_part(Connection* conn, const RequestHeader& h, bool send_turn, uint32_t* key) {
  uint8_t* frame = nullptr;
  uint32_t frame_size = 0;
  uint32_t k = 0;
  int16_t r = xch_buildheader(h, &frame, &frame_size, &k);
  if (r != 0) {
    conn->exchange_idle = 1;
    return r;
  }
  if (key != nullptr) *key = k;
  err_report(nullptr, 5, 1010);
  if (send_turn) lnk_sendturn();
  r = xch_writeall(conn->transport, frame, frame_size, conn->timeout);
  plat_free(frame);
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
  if (conn == nullptr) return err_fail(-11, 54);
  if (conn->exchange_idle == 0) return err_fail(-3, 45);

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
    if (data == nullptr && length != 0) return err_fail(-7, 9);
    payload = static_cast<const uint8_t*>(data);
    data_size = wire_size = length;
  }

  uint16_t flags = base_flags(conn, options, item_count);
  const auto threshold = static_cast<uint32_t>(library_defaults.validate_size);
  if (!(options & 0x02) && data_size < threshold) {
    if (data_size == 0) return err_fail(-7, 9);
  } else if (request_kind > 256) {
    flags |= kFlagAnnounce;
  }

  if (!is_file && conn->compress) {
    const uLong room = std::max<uLong>(compressBound(wire_size), static_cast<uLong>(wire_size) + 20);
    staged.copy = static_cast<uint8_t*>(plat_alloc(room));
    if (!staged.copy) return err_fail(-6, 23);
    uLongf out = room;
    if (compress(staged.copy, &out, payload ? payload : staged.copy, wire_size) != Z_OK)
      return err_fail(-2, 11);
    payload = staged.copy;
    wire_size = static_cast<uint32_t>(out);
  } else if (!is_file && conn->encrypt && wire_size > 0) {
    // Enciphered in a copy of its own: the caller's buffer is left as it was.
    staged.copy = static_cast<uint8_t*>(plat_alloc(wire_size));
    if (!staged.copy) return err_fail(-6, 23);
    std::memcpy(staged.copy, payload, wire_size);
    payload = staged.copy;
  }

  adopt_identity(conn, source_id, password);

  if (flags & kFlagAnnounce) {
    const int16_t r = xch_announce(conn, data_size, conn->source_id, conn->password, options, request_kind,
                                   request_option, subject, alt_id, item_count, items);
    if (r != 0) return r;
    flags = static_cast<uint16_t>(flags & ~kFlagAnnounce);
  }

  if (const int16_t r = begin_exchange(conn); r != 0) return r;
  fill_identity_defaults(conn);
  flags = count_frame(conn, flags);

  RequestHeader h = request_header(conn, flags, request_kind, request_option, subject, alt_id,
                                   item_count, items, sent_time);
  h.wire_length = wire_size;
  h.data_size = data_size;
  h.file_name = base_name;
  const int16_t r = write_fixed_part(conn, h, true, &conn->transfer_key);
  if (r != 0) return r;

  conn->send_remaining = conn->send_total = wire_size;
  conn->send_buffered = 0;
  if (is_file) {
    conn->send_file = staged.file;
    staged.file = nullptr;
    if (conn->encrypt) crypt_setkey(&conn->cipher_key, conn->cipher_variant, conn->transfer_key);
    return xch_sendfilechunk(conn);
  }
  conn->send_file = nullptr;
  conn->send_copy = staged.copy;
  staged.copy = nullptr;
  conn->send_cursor = payload;
  if (conn->encrypt && wire_size > 0) {
    crypt_setkey(&conn->cipher_key, conn->cipher_variant, conn->transfer_key);
    crypt_encipher(&conn->cipher_key, conn->cipher_variant, conn->send_copy, wire_size, conn->send_copy);
  }
  return xch_sendchunk(conn);
}

int16_t xch_announce(Connection* conn, uint32_t data_size, const char* source_id, const char* password,
                     uint8_t options, uint16_t request_kind, uint8_t request_option,
                     const char* subject, const char* alt_id, uint8_t item_count,
                     const RequestItem* items) {
  const uint32_t sent_time = plat_now();
  if (conn == nullptr) return err_fail(-11, 54);
  if (conn->exchange_idle == 0) return err_fail(-3, 45);

  uint16_t flags = static_cast<uint16_t>(base_flags(conn, options, item_count) | kFlagAnnounce);
  adopt_identity(conn, source_id, password);
  if (const int16_t r = begin_exchange(conn); r != 0) return r;
  fill_identity_defaults(conn);
  flags = count_frame(conn, flags);

  RequestHeader h = request_header(conn, flags, request_kind, request_option, subject, alt_id,
                                   item_count, items, sent_time);
  h.data_size = data_size;  // no payload follows; the transfer key is not kept
  const int16_t r = write_fixed_part(conn, h, false, nullptr);
  if (r != 0) return r;
  conn->deadline = xch_deadline(plat_now(), conn->timeout);

  Reply* reply = xch_receive(conn, kAnnounceWait);
  if (reply == nullptr) return err_fail(-3, 61);
  if (reply->error_class != 0) return reply->error_class;
  return 0;
}

int16_t xch_sendchunk(Connection* conn) {
  if (conn == nullptr) return err_fail(-11, 54);
  uint32_t put = 0;
  if (conn->send_remaining > 0) {
    const int16_t r = xch_write(conn->transport, conn->send_cursor, conn->send_remaining, &put);
    if (r < 0) return r;
    if (put > conn->send_remaining) put = conn->send_remaining;
  }
  conn->send_remaining -= put;
  if (conn->send_cursor) conn->send_cursor += put;
  if (put != 0) {
    const uint32_t done = conn->send_total - conn->send_remaining - conn->send_buffered;
    const double percent = conn->send_total ? static_cast<double>(done) / conn->send_total * 100.0 : 100.0;
    err_report(nullptr, 8, 1008, {percent, done, conn->send_total});
  }
  conn->deadline = xch_deadline(plat_now(), conn->timeout);
  if (conn->send_remaining == 0) {
    plat_free(conn->send_copy);
    conn->send_copy = nullptr;
    conn->send_cursor = nullptr;
  }
  return 0;
}

int16_t xch_flush(Connection* conn) {
  if (conn == nullptr) return err_fail(-11, 54);
  if (conn->failed && conn->send_cursor == nullptr && conn->send_file == nullptr && conn->send_remaining != 0)
    return err_fail(-2, 16);  // the payload was the caller's and is gone (below)
  uint32_t deadline = xch_deadline(plat_now(), conn->timeout);
  while (conn->send_remaining != 0) {
    const uint32_t before = conn->send_remaining;
    int16_t r = xch_poll(conn->transport, 0);
    if (r < 0) return r;
    r = conn->send_file ? xch_sendfilechunk(conn) : xch_sendchunk(conn);
    if (r < 0) {
      // An uncompressed, unenciphered payload is written from the caller's
      // own buffer, which is the caller's again once this failure is handed
      // back: no later step may write from it, so the connection is done.
      if (conn->send_file == nullptr && conn->send_copy == nullptr) {
        conn->failed = 1;
        conn->send_cursor = nullptr;
      }
      return r;
    }
    if (conn->send_remaining != before) {
      deadline = xch_deadline(plat_now(), conn->timeout);
      continue;
    }
    // Nothing taken (a full link window): the transport gets on with its own
    // work, and gives up when no byte was taken for the time-out.
    r = xch_poll(conn->transport, kTransportWriteWaitMs);
    if (r < 0) return r;
    if (plat_now() > deadline) return err_fail(-3, 57);
  }
  return 0;
}

void xch_releasesend(Connection* conn) {
  if (conn == nullptr) return;
  if (conn->send_file) std::fclose(conn->send_file);
  conn->send_file = nullptr;
  plat_free(conn->send_copy);
  conn->send_copy = nullptr;
  conn->send_cursor = nullptr;
  conn->send_remaining = 0;
  conn->send_buffered = 0;
}
