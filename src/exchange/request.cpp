// Putting one request on the wire: the checks, the staging of the payload (in
// memory or a file), the announcement of a large document, the fixed part and
// the write steps of the payload.
#include "exchange/request.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <span>
#include <utility>
#include <variant>

#include <zlib.h>

#include "diag/error_codes.h"
#include "diag/diagnostics.h"
#include "diag/error_state.h"
#include "diag/progress.h"
#include "exchange/cipher.h"
#include "exchange/connection.h"
#include "exchange/receive_loop.h"
#include "exchange/request_codes.h"
#include "exchange/zlib_memory.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/memory.h"
#include "settings/library_defaults.h"
#include "transport/transport_context.h"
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
void set_identity(char (&field)[kIdentitySize], const char* text) {
  if (text == nullptr || text == field) return;
  const std::size_t n = bounded_length(text, sizeof field - 1);
  std::memmove(field, text, n);
  field[n] = '\0';
}

void adopt_identity(Connection* conn, const char* source_id, const char* password) {
  set_identity(conn->choices.source_id, source_id);
  set_identity(conn->choices.password, password);
}

void fill_identity_defaults(Connection* conn) {
  const LibraryDefaults& defaults = conn->config().defaults;
  if (conn->choices.source_id[0] == '\0') set_identity(conn->choices.source_id, defaults.default_source_id);
  if (conn->choices.password[0] == '\0') set_identity(conn->choices.password, defaults.default_password);
}

uint16_t base_flags(const Connection* conn, uint8_t options) {
  uint16_t flags = 0;
  if (options & kOptionUnknownFormat) flags |= kFlagOption0;
  if (conn->choices.compress) flags |= kFlagCompressed;
  if (conn->choices.encrypt) flags |= kFlagEncrypted;
  if (conn->exchange.verdict == ReplyVerdict::Accepted) flags |= kFlagReplySeen;
  // Every request carries one item: the many-items flag is only the host's choice.
  if (options & kOptionExtendedKind) flags |= kFlagManyItems;
  if (options & kOptionFlag3) flags |= kFlagOption3;
  return flags;
}

// After a reply time-out the line may still carry that reply, whole or in
// part: the transport is opened afresh so that the next reply read is this
// request's own. A failed open leaves the connection without a transport and
// the next request tries again.
int16_t reopen_if_out_of_step(Connection* conn) {
  if (conn->exchange.phase != ExchangePhase::OutOfStep) return 0;
  if (conn->transport != nullptr) drv_close(conn->transport);
  conn->transport = nullptr;
  const ErrorPair r =
      drv_open(conn->table().transports, conn->config().profile_name, &conn->transport, conn->config().settings);
  if (r.failed()) {
    conn->transport = nullptr;
    return r.error_class;
  }
  xch_backinstep(*conn);
  return 0;
}

// The previous reply goes, with whatever of it has already arrived, before a
// new exchange starts.
int16_t begin_exchange(Connection* conn) {
  if (const int16_t r = reopen_if_out_of_step(conn); r != 0) return r;
  if (conn->exchange.reply != nullptr) {
    xch_freereply(conn);
    xch_drain(*conn);
  }
  conn->exchange.reader.header_bytes = 0;
  conn->exchange.reader.pending_bytes = 0;
  xch_requeststarted(*conn);
  return 0;
}

// Counts the frame and marks whether a reply was taken on this connection
// (reply_seen: the last reply was accepted when this request started).
uint16_t count_frame(Connection* conn, uint16_t flags, bool reply_seen) {
  if (conn->exchange.frame_count != 0 && reply_seen) flags |= kFlagReplySeen;
  conn->exchange.frame_count = static_cast<uint8_t>(conn->exchange.frame_count + 1);
  return flags;
}

// The payload of one request until its ownership passes to the connection:
// whatever is still held here when the send ends early is given back.
struct Staging {
  FileHolder file;
  HeapBytes copy;
  HeapBytes piece;
  HeapBytes buffer;  // the writer's staging of file data
};

// The header fields that come from the connection and the request; the caller
// adds the payload sizes and the file name.
RequestHeader request_header(const Connection* conn, uint16_t flags, const Request& request,
                             const RequestItem& item, uint32_t sent_time) {
  RequestHeader h{};
  h.source_id = conn->choices.source_id;
  h.password = conn->choices.password;
  h.cipher_variant = conn->config().cipher_variant;
  h.flags = flags;
  h.request_kind = request.kind;
  h.request_option = request.option;
  h.subject = request.subject;
  h.item_count = 1;
  h.items = &item;
  h.sent_time = sent_time;
  h.dial_mode = conn->config().dial_mode;
  h.package_code = request.package_code != nullptr ? request.package_code : conn->config().package_code;
  h.frame_number = conn->exchange.frame_count;
  h.client_code = conn->config().defaults.client_code;
  h.client_version = conn->config().defaults.client_version;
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
  HeapBytes held;
  uint32_t frame_size = 0;
  uint32_t k = 0;
  const auto room = static_cast<uint32_t>(payload.size());
  int16_t r = xch_buildheader(conn->diag(), conn->seams(), h, &held, &frame_size, &k, room);
  if (r != 0) {
    xch_requestdropped(*conn);
    return r;
  }
  if (key != nullptr) *key = k;
  uint8_t* const frame = held.get();
  if (room != 0) {
    if (conn->choices.encrypt) {
      crypt_setkey(&conn->exchange.send_key, conn->config().cipher_variant, k);
      crypt_encipher(&conn->exchange.send_key, conn->config().cipher_variant, payload.data(), room, frame + frame_size);
    } else {
      std::memcpy(frame + frame_size, payload.data(), room);
    }
  }
  err_report<Event::RequestSent>(conn->diag());
  if (send_turn) drv_control(conn->transport, DriverControlCode::RequestTurn);
  xch_renewdeadline(*conn);
  r = xch_writeall(*conn, frame, frame_size + room, conn->exchange.deadline).error_class;
  if (r != 0) xch_exchangefailed(*conn);
  return r;
}


// The window of the file compressor, in and out.
constexpr uint32_t kDeflateWindow = 230;

const char* base_name_of(const char* path) {
  const char* base = path;
  for (const char* p = path; *p; ++p)
    if (plat_isseparator(*p)) base = p + 1;
  return base;
}

// Size of an open file as a payload size; false when it cannot be told or does
// not fit the frame's 32-bit size field.
bool measure(std::FILE* f, uint32_t* size) {
  const long long n = plat_filesize(f);
  if (n < 0 || n > static_cast<long long>(UINT32_MAX)) return false;
  *size = static_cast<uint32_t>(n);
  return true;
}

// Deflates source into destination, through windows of kDeflateWindow bytes.
int16_t compress_file(Diagnostics& diag, PlatformSeams& seams, std::FILE* source, std::FILE* destination) {
  if (!source || !destination) return err_fail(diag, QV_ERR_RESOURCE, kErrDeflateStart);
  std::rewind(source);
  z_stream z;
  xch_zprepare(z, seams);
  if (deflateInit(&z, 6) != Z_OK) return err_fail(diag, QV_ERR_RESOURCE, kErrDeflateStart);

  uint8_t in[kDeflateWindow];
  uint8_t out[kDeflateWindow];
  for (;;) {
    int flush = Z_NO_FLUSH;
    if (z.avail_in == 0) {
      const std::size_t n = std::fread(in, 1, sizeof in, source);
      if (std::ferror(source)) {
        deflateEnd(&z);
        return err_fail(diag, QV_ERR_RESOURCE, kErrCompress);
      }
      z.next_in = in;
      z.avail_in = static_cast<uInt>(n);
      flush = n == 0 ? Z_FINISH : Z_NO_FLUSH;
    }
    z.next_out = out;
    z.avail_out = sizeof out;
    const int zr = deflate(&z, flush);
    if (zr < 0) {
      deflateEnd(&z);
      return err_fail(diag, QV_ERR_RESOURCE, kErrCompress);
    }
    const std::size_t produced = sizeof out - z.avail_out;
    // A full disk must not pass for a complete copy.
    if (produced != 0 && plat_writefile(seams, destination, out, produced) != 0) {
      deflateEnd(&z);
      return err_fail(diag, QV_ERR_RESOURCE, kErrCompress);
    }
    if (zr == Z_STREAM_END) {
      deflateEnd(&z);
      if (std::fflush(destination) != 0) return err_fail(diag, QV_ERR_RESOURCE, kErrCompress);
      return 0;
    }
  }
}

// Opens and measures a file to be sent, reports it, and when the connection
// compresses replaces it by a compressed temporary copy. On success *file is
// positioned at its start and *base points into path.
int16_t stage_file(Connection* conn, const char* path, FileHolder* file, uint32_t* data_size,
                   uint32_t* wire_size, const char** base) {
  file->reset();
  if (path == nullptr || path[0] == '\0') return err_fail(conn->diag(), QV_ERR_FILE, kErrSendFile, "no path given");
  int os_error = 0;
  FileHolder f(plat_fopen(path, "rb", &os_error));
  char detail[kErrorDetailSize];
  err_filedetail(detail, sizeof detail, path, os_error);
  // The system's reason goes with the call's error too.
  if (!f) return err_fail(conn->diag(), QV_ERR_FILE, kErrSendFile, detail, os_error);
  if (!measure(f.get(), data_size)) {
    std::snprintf(detail + std::strlen(detail), sizeof detail - std::strlen(detail), " (its size cannot be told, or is 4 GiB or more)");
    return err_fail(conn->diag(), QV_ERR_FILE, kErrSendFile, detail);
  }
  *base = base_name_of(path);
  err_report<Event::SendingFile>(conn->diag(), *base);

  if (conn->choices.compress) {
    FileHolder tmp(plat_tmpfile());
    if (!tmp) return err_fail(conn->diag(), QV_ERR_RESOURCE, kErrTempFile);
    const int16_t r = compress_file(conn->diag(), conn->seams(), f.get(), tmp.get());
    if (r != 0) return r;
    f = std::move(tmp);
  }
  if (!measure(f.get(), wire_size)) return err_fail(conn->diag(), QV_ERR_RESOURCE, kErrTempFile);
  *file = std::move(f);
  return 0;
}

// Sends the announcement of a large document: a fixed part without payload
// that carries the document's size, and waits for the switch's answer.
int16_t announce(Connection* conn, const Request& request, const RequestItem& item, uint32_t data_size) {
  const uint32_t sent_time = plat_wall_seconds(conn->seams());
  uint16_t flags = static_cast<uint16_t>(base_flags(conn, request.options) | kFlagAnnounce);
  const bool reply_seen = conn->exchange.verdict == ReplyVerdict::Accepted;
  if (const int16_t r = begin_exchange(conn); r != 0) return r;
  fill_identity_defaults(conn);
  flags = count_frame(conn, flags, reply_seen);

  RequestHeader h = request_header(conn, flags, request, item, sent_time);
  h.data_size = data_size;  // no payload follows; the transfer key is not kept
  const int16_t r = write_fixed_part(conn, h, false, nullptr);
  if (r != 0) return r;
  xch_requestwritten(*conn);
  xch_renewdeadline(*conn);

  const Received answer = xch_receive(conn->table(), conn, kAnnounceWait);
  if (answer.empty()) return err_fail(conn->diag(), QV_ERR_SEQUENCE, kErrAnnounceTimeout);
  // A refusal of the announcement (or a reply that could not be taken) is the
  // send's failure: recorded, so that the host's error text is this one.
  if (answer.failed() && !answer.reported)
    return err_fail(conn->diag(), answer.failure.error_class, answer.failure.error_code);
  return answer.failure.error_class;
}

}  // namespace

namespace {

// The host's progress callback stopped the send: nothing more is written, and
// the connection, whose frame may be cut off, is only fit to be closed. Bytes
// that went out may make a whole request all the same (a stop at 100%), so
// the switch may have stored it.
ErrorPair cancel_send(Connection* conn) {
  xch_releasesend(conn);
  xch_exchangefailed(*conn);
  return err_failpair(conn->diag(), QV_ERR_SEQUENCE, kErrCancelled);
}

// Tells the host's progress callback how far the payload on the wire is;
// true when it stops the send.
bool send_cancelled(Diagnostics& diag, const RequestWriter& w) {
  return err_progress(diag, TransferDirection::Send, w.send_total - w.send_remaining, w.send_total);
}

}  // namespace

int16_t xch_send(Connection* conn, const Request& request) {
  if (conn == nullptr) return QV_ERR_NOCONN;  // no connection: no diagnostics to tell either
  const uint32_t sent_time = plat_wall_seconds(conn->seams());
  if (!xch_canrequest(*conn)) return err_fail(conn->diag(), QV_ERR_SEQUENCE, kErrBusy);

  RequestItem item{};
  if (request.item_name) {
    const std::size_t n = bounded_length(request.item_name, sizeof item.name - 1);
    std::memcpy(item.name, request.item_name, n);
  }

  Staging staged;
  const auto* file = std::get_if<PayloadFile>(&request.payload);
  const uint8_t* payload = nullptr;
  const char* base_name = nullptr;
  uint32_t data_size = 0;
  uint32_t wire_size = 0;
  if (file != nullptr) {
    const int16_t r = stage_file(conn, file->path, &staged.file, &data_size, &wire_size, &base_name);
    if (r != 0) return r;
  } else {
    const auto& buffer = std::get<PayloadBuffer>(request.payload);
    if (buffer.data == nullptr && buffer.length != 0) return err_fail(conn->diag(), QV_ERR_FILE, kErrSendFile);
    payload = buffer.data;
    data_size = wire_size = buffer.length;
  }

  uint16_t flags = base_flags(conn, request.options);
  const auto threshold = static_cast<uint32_t>(conn->config().defaults.validate_size);
  if (!(request.options & kOptionAlwaysAnnounce) && data_size < threshold) {
    if (data_size == 0) {
      char detail[kErrorDetailSize] = "";
      if (file != nullptr) {
        err_filedetail(detail, sizeof detail, file->path, 0);
        std::snprintf(detail + std::strlen(detail), sizeof detail - std::strlen(detail), " (the file is empty)");
      }
      return err_fail(conn->diag(), QV_ERR_FILE, kErrSendFile, detail);
    }
  } else if (request.kind > kTypedKindOffset) {
    flags |= kFlagAnnounce;
  }

  if (file == nullptr && conn->choices.compress) {
    const uLong room = std::max<uLong>(compressBound(wire_size), static_cast<uLong>(wire_size) + 20);
    staged.copy = plat_allocbytes(conn->seams(), room);
    if (!staged.copy) return err_fail(conn->diag(), QV_ERR_RESOURCE, kErrCopyMemory);
    uLongf out = room;
    if (compress(staged.copy.get(), &out, payload ? payload : staged.copy.get(), wire_size) != Z_OK)
      return err_fail(conn->diag(), QV_ERR_COMM, kErrCompress);
    payload = staged.copy.get();
    wire_size = static_cast<uint32_t>(out);
  }
  if (file != nullptr && wire_size > 0) {
    staged.buffer = plat_allocbytes(conn->seams(), std::min(wire_size, kSendBufferSize));
    if (!staged.buffer) return err_fail(conn->diag(), QV_ERR_RESOURCE, kErrCopyMemory);
  }
  const bool inline_payload = file == nullptr && wire_size > 0 && wire_size <= kInlinePayload;
  if (file == nullptr && conn->choices.encrypt && wire_size > 0 && !inline_payload && staged.copy == nullptr) {
    // Enciphered piece by piece as it is written: the caller's buffer is left
    // as it was and never copied whole.
    staged.piece = plat_allocbytes(conn->seams(), std::min(wire_size, kCipherPiece));
    if (!staged.piece) return err_fail(conn->diag(), QV_ERR_RESOURCE, kErrCopyMemory);
  }

  adopt_identity(conn, request.source_id, request.password);

  if (flags & kFlagAnnounce) {
    if (const int16_t r = announce(conn, request, item, data_size); r != 0) return r;
    flags = static_cast<uint16_t>(flags & ~kFlagAnnounce);
  }

  const bool reply_seen = conn->exchange.verdict == ReplyVerdict::Accepted;
  if (const int16_t r = begin_exchange(conn); r != 0) return r;
  fill_identity_defaults(conn);
  flags = count_frame(conn, flags, reply_seen);

  RequestHeader h = request_header(conn, flags, request, item, sent_time);
  h.wire_length = wire_size;
  h.data_size = data_size;
  h.file_name = base_name;
  const std::span<const uint8_t> with_header =
      inline_payload ? std::span<const uint8_t>(payload, wire_size) : std::span<const uint8_t>();
  const int16_t r = write_fixed_part(conn, h, true, &conn->exchange.transfer_key, with_header);
  if (r != 0) return r;

  RequestWriter& w = conn->exchange.writer;
  w.send_remaining = w.send_total = wire_size;
  w.send_buffered = 0;
  if (inline_payload) {
    // Written with the fixed part: reported as one write step that took it all.
    w.send_remaining = 0;
    err_report<Event::SendingProgress>(conn->diag(), 100.0, wire_size, wire_size);
    xch_requestwritten(*conn);
    if (err_progress(conn->diag(), TransferDirection::Send, wire_size, wire_size))
      return cancel_send(conn).error_class;
    // The transport gets on with its own work, as between write steps (the
    // link puts what it holds on the line).
    return xch_poll(*conn, 0).error_class;
  }
  const uint8_t variant = conn->config().cipher_variant;
  if (file != nullptr) {
    w.send_file = std::move(staged.file);
    w.send_buffer = std::move(staged.buffer);
    if (conn->choices.encrypt) crypt_setkey(&conn->exchange.send_key, variant, conn->exchange.transfer_key);
    return xch_sendfilechunk(conn).error_class;
  }
  w.send_file = nullptr;
  w.send_copy = std::move(staged.copy);
  w.send_cursor = payload;
  if (conn->choices.encrypt && wire_size > 0) {
    crypt_setkey(&conn->exchange.send_key, variant, conn->exchange.transfer_key);
    if (w.send_copy != nullptr) {
      // The compressed copy is the library's own: enciphered in place, held once.
      crypt_encipher(&conn->exchange.send_key, variant, w.send_copy.get(), wire_size, w.send_copy.get());
    } else {
      w.send_plain = payload;
      w.send_piece = std::move(staged.piece);
      w.piece_left = 0;
    }
  }
  return xch_sendchunk(conn).error_class;
}

namespace {

// After a write step: a transport that took nothing (a full link window) gets
// on with its own work before the next step, and when it has taken nothing
// for the connection's time-out the send has failed.
ErrorPair after_step(Connection* conn, uint32_t put) {
  RequestWriter& w = conn->exchange.writer;
  if (put != 0 || w.send_remaining == 0) {
    w.stalled_since = 0;
    return {};
  }
  const uint64_t now = plat_steady_ms(conn->seams());
  if (w.stalled_since == 0) {
    w.stalled_since = now;
  } else if (now - w.stalled_since > xch_timeout_ms(conn->choices.timeout)) {
    w.stalled_since = 0;
    return err_failpair(conn->diag(), QV_ERR_COMM, kErrTransport);
  }
  return xch_poll(*conn, kTransportWriteWaitMs);
}

// A file's progress is reported once per kSendStep bytes of the file, with
// the bytes done before that step, however many steps one write carried or
// however few bytes it took: the host hears of a file the same way whatever
// the transport takes at a time.
void report_file_steps(Diagnostics& diag, uint32_t done, uint32_t put, uint32_t total) {
  const uint64_t end = static_cast<uint64_t>(done) + put;
  for (uint64_t at = (static_cast<uint64_t>(done) + kSendStep - 1) / kSendStep * kSendStep; at < end; at += kSendStep) {
    const double percent = total ? static_cast<double>(at) / total * 100.0 : 100.0;
    err_report<Event::SendingProgress>(diag, percent, static_cast<uint32_t>(at), total);
  }
}

}  // namespace

ErrorPair xch_sendchunk(Connection* conn) {
  if (conn == nullptr) return {QV_ERR_NOCONN, kErrNoConnection};  // no connection: no diagnostics to tell either
  RequestWriter& w = conn->exchange.writer;
  uint32_t put = 0;
  if (w.send_remaining > 0) {
    uint32_t offer = w.send_remaining;
    if (w.send_piece != nullptr) {
      // The next piece of the caller's payload is enciphered once, when the
      // previous one is out; the key runs on across the pieces.
      if (w.piece_left == 0) {
        const uint32_t n = std::min(w.send_remaining, kCipherPiece);
        crypt_encipher(&conn->exchange.send_key, conn->config().cipher_variant, w.send_plain, n, w.send_piece.get());
        w.send_plain += n;
        w.send_cursor = w.send_piece.get();
        w.piece_left = n;
      }
      offer = w.piece_left;
    }
    const ErrorPair written = xch_write(*conn, w.send_cursor, offer, &put);
    if (written.failed()) return written;
    if (put > offer) put = offer;
    if (w.send_piece != nullptr) w.piece_left -= put;
  }
  w.send_remaining -= put;
  if (w.send_cursor) w.send_cursor += put;
  if (put != 0) {
    const uint32_t done = w.send_total - w.send_remaining - w.send_buffered;
    const double percent = w.send_total ? static_cast<double>(done) / w.send_total * 100.0 : 100.0;
    err_report<Event::SendingProgress>(conn->diag(), percent, done, w.send_total);
    if (send_cancelled(conn->diag(), w)) return cancel_send(conn);
  }
  xch_renewdeadline(*conn);
  if (w.send_remaining == 0) {
    xch_releasesend(conn);
    xch_requestwritten(*conn);
  }
  return after_step(conn, put);
}

ErrorPair xch_flush(Connection* conn) {
  if (conn == nullptr) return {QV_ERR_NOCONN, kErrNoConnection};  // no connection: no diagnostics to tell either
  // A payload that was the caller's is gone (below).
  if (conn->exchange.phase == ExchangePhase::Failed) return err_failpair(conn->diag(), QV_ERR_COMM, kErrTransport);
  while (conn->exchange.phase == ExchangePhase::Sending) {
    const ErrorPair polled = xch_poll(*conn, 0);
    if (polled.failed()) return polled;
    const ErrorPair r = conn->exchange.writer.send_file ? xch_sendfilechunk(conn) : xch_sendchunk(conn);
    if (r.failed()) {
      // An uncompressed payload is written (or enciphered piece by piece)
      // from the caller's own buffer, which is the caller's again once this
      // failure is handed back: no later step may read it, so the
      // connection is done.
      if (conn->exchange.writer.send_file == nullptr && conn->exchange.writer.send_copy == nullptr) {
        xch_exchangefailed(*conn);
        xch_releasesend(conn);
      }
      return r;
    }
  }
  return {};
}

ErrorPair xch_sendfilechunk(Connection* conn) {
  if (conn == nullptr) return {QV_ERR_NOCONN, kErrNoConnection};  // no connection: no diagnostics to tell either
  RequestWriter& w = conn->exchange.writer;
  if (w.send_remaining == 0) {
    // Nothing (left) to write, e.g. an announced empty file.
    xch_releasesend(conn);
    xch_requestwritten(*conn);
    return {};
  }
  if (w.send_file == nullptr) {
    xch_releasesend(conn);
    xch_exchangefailed(*conn);
    return err_failpair(conn->diag(), QV_ERR_FILE, kErrSendFile);
  }
  if (w.send_buffered == 0) {
    const uint32_t want = std::min(w.send_remaining, kSendBufferSize);
    const std::size_t n = plat_readfile(conn->seams(), w.send_file.get(), w.send_buffer.get(), want);
    if (n == 0) {
      // The file gave out before the size it was announced with: the frame
      // can never be completed, so the send ends here.
      xch_releasesend(conn);
      xch_exchangefailed(*conn);
      return err_failpair(conn->diag(), QV_ERR_FILE, kErrSendFile);
    }
    w.send_buffered = static_cast<uint32_t>(n);
    w.send_cursor = w.send_buffer.get();
    if (conn->choices.encrypt)
      crypt_encipher(&conn->exchange.send_key, conn->config().cipher_variant, w.send_buffer.get(), w.send_buffered,
                     w.send_buffer.get());
  }

  const uint32_t offer = std::min({w.send_remaining, kSendBufferSize, w.send_buffered});
  uint32_t put = 0;
  const ErrorPair written = xch_write(*conn, w.send_cursor, offer, &put);
  if (written.failed()) return written;
  if (put > offer) put = offer;
  report_file_steps(conn->diag(), w.send_total - w.send_remaining, put, w.send_total);
  w.send_remaining -= put;
  w.send_buffered -= put;
  w.send_cursor += put;
  if (put != 0 && send_cancelled(conn->diag(), w)) return cancel_send(conn);
  xch_renewdeadline(*conn);
  if (w.send_remaining == 0) {
    w.send_file.reset();
    w.send_buffer.reset();
    w.send_cursor = nullptr;
    xch_requestwritten(*conn);
  }
  return after_step(conn, put);
}
