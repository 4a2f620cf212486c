// Taking a reply: the frame up to its checksum, the payload read into the
// caller's buffer, and the payload saved to a file.
#include "exchange/reply.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "diag/diagnostics.h"
#include "diag/error_codes.h"
#include "diag/error_state.h"
#include "diag/progress.h"
#include "exchange/cipher.h"
#include "exchange/connection.h"
#include "exchange/frames.h"
#include "exchange/zlib_memory.h"
#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/memory.h"

uint32_t reply_reference(const Reply* reply) {
  if (reply == nullptr) return 0;
  const uint8_t* r = reply->reference;
  return static_cast<uint32_t>(r[4]) << 24 | static_cast<uint32_t>(r[5]) << 16 |
         static_cast<uint32_t>(r[6]) << 8 | static_cast<uint32_t>(r[7]);
}

ReplyHolder xch_newreply(PlatformSeams& seams) {
  void* mem = plat_alloc(seams, sizeof(Reply));
  return ReplyHolder(mem != nullptr ? new (mem) Reply{} : nullptr);
}

void InflateEnd::operator()(InflateState* s) const noexcept {
  inflateEnd(&s->stream);
  plat_free(s);
}

namespace {

uint32_t text_bytes(const Connection& c) {
  return static_cast<uint32_t>(c.exchange.reader.reply_header[50]) + c.exchange.reader.reply_header[51];
}

// Fixed part, texts and checksum byte.
uint32_t front_size(const Connection& c) { return kReplyFixedSize + text_bytes(c) + 1; }

}  // namespace

uint32_t xch_intakewanted(const Connection& c) {
  if (c.exchange.reader.header_bytes < kReplyFixedSize) return kReplyFixedSize - c.exchange.reader.header_bytes;
  if (c.exchange.reply == nullptr) return 0;
  const uint32_t front = front_size(c);
  return c.exchange.reader.header_bytes < front ? front - c.exchange.reader.header_bytes : 0;
}

bool xch_frametaken(const Connection& c) {
  const uint32_t taken = c.exchange.reader.header_bytes;
  return c.exchange.reply != nullptr && taken >= kReplyFixedSize && taken >= front_size(c);
}

IntakeStep xch_intake(Connection& c, Reply* reply, const uint8_t* bytes, uint32_t n) {
  while (n > 0) {
    if (c.exchange.reader.header_bytes < kReplyFixedSize) {
      const uint32_t take = std::min(n, kReplyFixedSize - c.exchange.reader.header_bytes);
      std::memcpy(c.exchange.reader.reply_header + c.exchange.reader.header_bytes, bytes, take);
      c.exchange.reader.header_bytes += take;
      bytes += take;
      n -= take;
      if (c.exchange.reader.header_bytes == kReplyFixedSize) return IntakeStep::FixedDone;
      continue;
    }
    if (reply == nullptr) return IntakeStep::FixedDone;

    const uint32_t a = c.exchange.reader.reply_header[50];
    const uint32_t b = c.exchange.reader.reply_header[51];
    const uint32_t at = c.exchange.reader.header_bytes - kReplyFixedSize;  // position after the fixed part
    if (at < a) {
      const uint32_t take = std::min(n, a - at);
      std::memcpy(reply->reply_text + at, bytes, take);
      reply->reply_text[at + take] = '\0';
      c.exchange.reader.header_bytes += take;
      bytes += take;
      n -= take;
      continue;
    }
    if (at < a + b) {
      const uint32_t take = std::min(n, a + b - at);
      std::memcpy(reply->file_name + (at - a), bytes, take);
      reply->file_name[at - a + take] = '\0';
      c.exchange.reader.header_bytes += take;
      bytes += take;
      n -= take;
      continue;
    }
    if (at > a + b) return IntakeStep::Accepted;  // complete already; nothing more is taken

    // The checksum byte.
    const uint8_t checksum = *bytes;
    c.exchange.reader.header_bytes += 1;
    reply->reply_text[a] = '\0';
    reply->file_name[b] = '\0';
    uint8_t sum = xch_checksumadd(c.exchange.reader.reply_header, kReplyFixedSize, kChecksumStart);
    sum = xch_checksumadd(reinterpret_cast<const uint8_t*>(reply->reply_text), a, sum);
    sum = xch_checksumadd(reinterpret_cast<const uint8_t*>(reply->file_name), b, sum);
    const uint32_t frame_length = xch_get32(c.exchange.reader.reply_header, 0);
    // A frame shorter than its own texts would turn into a payload of nearly
    // 4 GiB: it is refused like a wrong checksum.
    if (frame_length < c.exchange.reader.header_bytes) return IntakeStep::Refused;
#ifndef QV_FUZZ_NO_CHECKS
    if (sum != checksum) return IntakeStep::Refused;
#else
    (void)sum;
    (void)checksum;
#endif
    return IntakeStep::Accepted;
  }
  return IntakeStep::More;
}

namespace {

// Room for one read of the frame before its payload: the fixed part, or the
// longest text.
constexpr uint32_t kIntakePiece = 256;

// The text of an error reply goes to the error state's remote text, cut to fit; whatever
// does not fit is read and dropped so that the next frame starts in step.
void take_error_text(Connection& c, Reply* r) {
  char (&remote_text)[sizeof ErrorState::remote_text] = c.diag().errors.remote_text;
  uint32_t got = 0;
  if (xch_payloadleft(r)) xch_readdata(r, reinterpret_cast<uint8_t*>(remote_text), sizeof remote_text - 1, &got);
  remote_text[got] = '\0';
  uint8_t scratch[kIntakePiece];
  while (xch_payloadleft(r)) {
    uint32_t n = 0;
    if (xch_readdata(r, scratch, sizeof scratch, &n) != 0) break;
  }
}

// A compressed reply's stream with the room it reads into; null when either
// cannot be had.
InflatePtr start_inflate(PlatformSeams& seams) {
  void* mem = plat_alloc(seams, sizeof(InflateState));
  if (mem == nullptr) return nullptr;
  auto* state = new (mem) InflateState;
  xch_zprepare(state->stream, seams);
  if (inflateInit(&state->stream) != Z_OK) {
    plat_free(mem);
    return nullptr;
  }
  return InflatePtr(state);
}

// The frame's failure stays with its reply.
Received frame_failed(Connection& c, ErrorPair failure, bool reported) {
  c.exchange.reader.failure = failure;
  c.exchange.reader.failure_reported = reported;
  return xch_takenreply(c);
}

// Fills the Reply of an accepted frame and readies its payload.
Received take_frame(Connection* c) {
  Reply* r = c->exchange.reply.get();
  const ReplyFixed f = xch_parsereplyfixed(c->exchange.reader.reply_header);
  xch_replyaccepted(*c);
  std::memcpy(r->reference, f.reference, sizeof r->reference);
  r->status_byte = f.status;
  r->reply_kind = f.reply_kind;
  r->reply_option = f.reply_option;
  r->data_size = f.data_size;
  r->remaining = f.data_size;
  r->notice_flag = static_cast<uint16_t>(f.reply_flags & kReplyNotice);
  r->update_flag = static_cast<uint16_t>(f.reply_flags & kReplyUpdate);
  r->result_flag = static_cast<uint16_t>(f.reply_flags & kReplyResult);
  r->connection = c;
  c->exchange.reader.pending_bytes = f.frame_length - c->exchange.reader.header_bytes;
  c->exchange.reader.payload_wire = c->exchange.reader.pending_bytes;

  if (f.reply_flags & kReplyCompressed) {
    r->compressed = 1;
    c->exchange.reader.inflate.reset();
    c->exchange.reader.inflate = start_inflate(c->seams());
    if (!c->exchange.reader.inflate) {
      // Not marked reported: the exports raise it once more, as they always have.
      c->exchange.reader.failure = err_failpair(c->diag(), QV_ERR_COMM, kErrPayload);
      xch_refusereply(c->exchange.reply.get());
    }
  }
  if (f.reply_flags & kReplyEnciphered) {
    r->enciphered = 1;
    r->cipher_variant = f.cipher_variant;
    crypt_setkey(&c->exchange.receive_key, f.cipher_variant, f.key_seed);
  }

  if (c->exchange.phase != ExchangePhase::ReadingPayload) {
    // Dropped already (the stream could not start).
  } else if (f.status != 0) {
    c->exchange.reader.failure = {static_cast<int16_t>(-static_cast<int16_t>(f.status)), kErrRemote};
    take_error_text(*c, r);
  } else if (c->exchange.reader.pending_bytes == 0 && r->data_size == 0) {
    // The frame carries no payload and promises none: the exchange ends here.
    c->exchange.reader.inflate.reset();
    xch_replyread(*c);
  }
  err_report<Event::ReplyReceived>(c->diag(), f.frame_length, f.data_size);
  return xch_takenreply(*c);
}

}  // namespace

Received xch_takenreply(Connection& c) {
  return {c.exchange.reply.get(), c.exchange.reader.failure, c.exchange.reader.failure_reported};
}

Received xch_readreply(Connection* c) {
  for (;;) {
    if (c->exchange.reader.header_bytes >= kReplyFixedSize && c->exchange.reply == nullptr) {
      c->exchange.reply = xch_newreply(c->seams());
      if (c->exchange.reply == nullptr) {
        xch_replynoroom(*c);
        return {.failure = {QV_ERR_RESOURCE, kErrReplyMemory}};
      }
      c->exchange.reader.failure = {};
      c->exchange.reader.failure_reported = false;
    }
    const uint32_t want = xch_intakewanted(*c);
    if (want == 0) return take_frame(c);
    uint8_t piece[kIntakePiece];
    uint32_t got = 0;
    const ErrorPair read = xch_read(*c, piece, want < sizeof piece ? want : sizeof piece, &got);
    if (read.failed()) {
      xch_exchangefailed(*c);
      // The transport has recorded and reported its read failure.
      if (c->exchange.reply) return frame_failed(*c, read, true);
      return {.failure = read, .reported = true};
    }
    if (got == 0) {
      if (xch_overdue(c->seams(), c->exchange.deadline)) {
        // A frame cut off before its checksum is not kept.
        xch_freereply(c);
        xch_replytimedout(*c);
        return {.failure = {QV_ERR_SEQUENCE, kErrTimeout}};
      }
      return {};
    }
    xch_renewdeadline(*c);
    switch (xch_intake(*c, c->exchange.reply.get(), piece, got)) {
      case IntakeStep::More:
        return {};
      case IntakeStep::FixedDone:
        continue;  // attach the Reply and go on with the texts
      case IntakeStep::Accepted:
        return take_frame(c);
      case IntakeStep::Refused:
        xch_replyrefused(*c);
        err_setcode(c->diag(), kErrChecksum);
        return frame_failed(*c, {QV_ERR_COMM, kErrChecksum}, false);
    }
  }
}

namespace {

constexpr uint32_t kDiscardPiece = 256;

// One read of the reply's bytes on the wire, held to the connection's
// deadline: bytes renew it; a read that brings nothing past it gives the reply
// up, since a peer that stopped sending would otherwise hold the caller
// forever (the rest may still arrive, so the connection is out of step); a
// failed read fails the exchange. 0 with *got bytes (none yet: read again),
// or the failure; *got counts what arrived even then.
int16_t read_reply_bytes(Connection* c, uint8_t* buffer, uint32_t want, uint32_t* got) {
  const ErrorPair read = xch_read(*c, buffer, want, got);
  if (read.failed()) {
    xch_exchangefailed(*c);
    return read.error_class;
  }
  if (*got == 0) {
    if (!xch_overdue(c->seams(), c->exchange.deadline)) return 0;
    xch_replytimedout(*c);
    return err_fail(c->diag(), QV_ERR_SEQUENCE, kErrTimeout);
  }
  xch_renewdeadline(*c);
  return 0;
}

void end_stream(Connection* c) { c->exchange.reader.inflate.reset(); }

// Reads and drops the frame's bytes that are still on the wire.
int16_t discard_rest(Connection* c) {
  uint8_t scratch[kDiscardPiece];
  while (c->exchange.reader.pending_bytes > 0) {
    uint32_t n = 0;
    const uint32_t want = std::min<uint32_t>(c->exchange.reader.pending_bytes, sizeof scratch);
    const int16_t r = read_reply_bytes(c, scratch, want, &n);
    if (r != 0) return r;
    c->exchange.reader.pending_bytes -= std::min(n, c->exchange.reader.pending_bytes);
  }
  return 0;
}

// The frame has given all it carries (a compressed stream: to its end).
bool payload_ended(const Connection* c, const Reply* r) {
  return c->exchange.reader.pending_bytes == 0 && (!r->compressed || !c->exchange.reader.inflate);
}

// The reply cannot reach the caller whole: refused, its rest read and dropped
// so that the connection stays in step, and the failure recorded.
int16_t fail_payload(Connection* c) {
  const int16_t result = err_fail(c->diag(), QV_ERR_COMM, kErrPayload);
  xch_refusereply(c->exchange.reply.get());
  return result;
}

// The host's progress callback stopped the reply: refused, so the switch
// keeps it, and not read on (its rest may be large): the connection is only
// fit to be closed.
int16_t cancel_reply(Connection* c) {
  end_stream(c);
  xch_exchangefailed(*c);
  xch_replyrefused(*c);
  return err_fail(c->diag(), QV_ERR_SEQUENCE, kErrCancelled);
}

// Tells the host's progress callback (when there is one) how much of the
// reply's bytes on the wire have come in; true when it stops the reply.
bool reply_cancelled(const Connection* c) {
  const ReplyReader& r = c->exchange.reader;
  return err_progress(c->diag(), TransferDirection::Receive, r.payload_wire - r.pending_bytes, r.payload_wire);
}

// Reports n bytes read with `pending` bytes on the wire before them, in pieces
// of at most `piece` bytes (0: as one).
void report_read(Diagnostics& diag, uint32_t n, uint32_t pending, uint32_t piece) {
  if (piece == 0 || n <= piece) {
    err_report<Event::ReplyDataRead>(diag, n, pending);
    return;
  }
  for (uint32_t done = 0; done < n; done += piece)
    err_report<Event::ReplyDataRead>(diag, std::min(piece, n - done), pending - done);
}

int16_t read_plain(Connection* c, uint8_t* buffer, uint32_t capacity, uint32_t* delivered,
                   uint32_t event_piece) {
  while (*delivered < capacity && c->exchange.reader.pending_bytes > 0) {
    const uint32_t want = std::min(capacity - *delivered, c->exchange.reader.pending_bytes);
    uint32_t n = 0;
    const int16_t res = read_reply_bytes(c, buffer + *delivered, want, &n);
    if (n != 0) report_read(c->diag(), n, c->exchange.reader.pending_bytes, event_piece);
    if (res != 0) return res;
    if (n == 0) continue;
    c->exchange.reader.pending_bytes -= n;
    *delivered += n;
    if (reply_cancelled(c)) return cancel_reply(c);
  }
  return 0;
}

int16_t read_compressed(Connection* c, const Reply* r, uint8_t* buffer, uint32_t capacity,
                        uint32_t* delivered) {
  for (;;) {
    // The stream has ended: bytes the frame carries after it are not the reader's.
    if (!c->exchange.reader.inflate) return discard_rest(c);
    InflateState& state = *c->exchange.reader.inflate;
    z_stream& z = state.stream;
    // The caller's buffer is full: it comes back for the rest.
    if (*delivered > 0 && *delivered >= capacity) return 0;

    if (z.avail_in == 0) {
      // The frame's bytes ran out before the stream ended.
      if (c->exchange.reader.pending_bytes == 0) return fail_payload(c);
      const uint32_t want = std::min({c->exchange.reader.pending_bytes, capacity == 0 ? 1u : capacity,
                                      kInflateInput});
      uint32_t n = 0;
      const int16_t res = read_reply_bytes(c, state.input, want, &n);
      if (res != 0) return res;
      if (n == 0) continue;
      // Progress of a compressed payload counts its bytes on the wire: how
      // much it inflates to is not known before its end.
      report_read(c->diag(), n, c->exchange.reader.pending_bytes, 0);
      if (r->enciphered)
        crypt_decipher(&c->exchange.receive_key, r->cipher_variant, state.input, n, state.input);
      c->exchange.reader.pending_bytes -= n;
      if (reply_cancelled(c)) return cancel_reply(c);
      z.next_in = state.input;
      z.avail_in = n;
      continue;
    }

    // With no room left a byte of room is offered all the same: a stream that
    // still produces carries more than the caller can take; one that only
    // reads its trailer comes to its end.
    uint8_t probe = 0;
    const uint32_t room = capacity - *delivered;
    z.next_out = room != 0 ? buffer + *delivered : &probe;
    z.avail_out = room != 0 ? room : 1;
    const uInt offered = z.avail_out;
    const int zr = inflate(&z, Z_NO_FLUSH);
    const uint32_t produced = offered - z.avail_out;
    if (zr != Z_OK && zr != Z_STREAM_END) return fail_payload(c);
    if (room == 0 && produced != 0) return fail_payload(c);
    *delivered += produced;
    if (zr == Z_STREAM_END) end_stream(c);
  }
}

}  // namespace

void xch_refusereply(Reply* reply) {
  Connection* c = reply ? reply->connection : nullptr;
  if (c == nullptr || c->exchange.reply.get() != reply) return;
  xch_replyrefused(*c);
  if (c->exchange.phase != ExchangePhase::ReadingPayload) return;
  end_stream(c);
  if (discard_rest(c) == 0) xch_replyread(*c);
}

bool xch_payloadleft(const Reply* reply) {
  const Connection* c = reply ? reply->connection : nullptr;
  return c != nullptr && c->exchange.reply.get() == reply && c->exchange.phase == ExchangePhase::ReadingPayload;
}

int16_t xch_readdata(Reply* reply, uint8_t* buffer, uint32_t capacity, uint32_t* count,
                     uint32_t event_piece) {
  if (count) *count = 0;
  Connection* c = reply ? reply->connection : nullptr;
  if (c == nullptr) return QV_ERR_RESOURCE;  // a reply of no connection: no diagnostics to tell either
  if (c->exchange.reply.get() != reply) return err_fail(c->diag(), QV_ERR_RESOURCE, kErrNoExchange);
  if (c->exchange.phase == ExchangePhase::Idle) return err_fail(c->diag(), QV_ERR_RESOURCE, kErrNothingLeft);
  if (c->exchange.phase != ExchangePhase::ReadingPayload) return err_fail(c->diag(), QV_ERR_RESOURCE, kErrNoExchange);
  if (buffer == nullptr) capacity = 0;

  // The caller is reading now: the time-out counts from here.
  xch_renewdeadline(*c);
  uint32_t delivered = 0;
  int16_t result = 0;
  if (reply->compressed) {
    result = read_compressed(c, reply, buffer, capacity, &delivered);
  } else {
    result = read_plain(c, buffer, capacity, &delivered, event_piece);
    if (reply->enciphered && delivered != 0)
      crypt_decipher(&c->exchange.receive_key, reply->cipher_variant, buffer, delivered, buffer);
  }
  if (count) *count = delivered;
  reply->remaining -= std::min(delivered, reply->remaining);
  if (result != 0) return result;
  if (c->exchange.phase != ExchangePhase::ReadingPayload) return 0;  // dropped, or it could not go on

  if (payload_ended(c, reply)) {
    // The frame carried less than its data_size promised. What this call got
    // is handed over first; the failure comes with the next call.
    if (reply->remaining > 0) {
      if (delivered > 0) return 0;
      return fail_payload(c);
    }
    xch_replyread(*c);
    return 0;
  }
  // Bytes are left and the caller has no room for them.
  if (delivered == 0 && capacity == 0) return fail_payload(c);
  return 0;
}

namespace {

constexpr std::size_t kMaxPath = kSavePathSize - 1;
constexpr int kLastNumber = 999;
// The longest name a file can have on the systems the library runs on.
constexpr std::size_t kNameMax = 255;
// The file is read and written in large pieces; the host is told of the
// payload in 1 KiB pieces.
constexpr uint32_t kSavePiece = 64 * 1024;
constexpr uint32_t kReportedPiece = 1024;
constexpr std::size_t kNoName = static_cast<std::size_t>(-1);

// What became of giving the written file a name that replaces nothing.
enum class Placed { Done, NoRoomForNumber, AllTaken, Failed };

// Gives part the name in path, or, where a file has it, the first of
// path.1 .. path.999 that is free, written into path. Each name is taken by
// a rename that never replaces, so a file that another program made while
// the payload came in keeps its name too. *os_error: the system's reason
// when Failed.
Placed place_numbered(PlatformSeams& seams, const char* part, char* path, std::size_t len, int* os_error) {
  int e = plat_renamenew(seams, part, path);
  if (e == 0) return Placed::Done;
  if (!plat_existserror(e)) {
    *os_error = e;
    return Placed::Failed;
  }
  if (len + 4 > kMaxPath) return Placed::NoRoomForNumber;
  for (int k = 1; k <= kLastNumber; ++k) {
    std::snprintf(path + len, kSavePathSize - len, ".%d", k);
    e = plat_renamenew(seams, part, path);
    if (e == 0) return Placed::Done;
    if (!plat_existserror(e)) {
      *os_error = e;
      return Placed::Failed;
    }
  }
  path[len] = '\0';
  return Placed::AllTaken;
}

// The reply will not be stored: it is refused (the close rejects it, so the
// switch keeps it) and the failure recorded.
int16_t not_stored(Reply* reply, const char* detail = nullptr) {
  xch_refusereply(reply);
  return err_fail(reply->connection->diag(), QV_ERR_FILE, kErrNotStored, detail);
}

// The same for a failed system call on path: the text names it and the reason.
int16_t not_stored(Reply* reply, const char* path, int os_error) {
  char detail[kErrorDetailSize];
  err_filedetail(detail, sizeof detail, path, os_error);
  return not_stored(reply, detail);
}

// The file could not be written to the disk in full (a full disk, a failed
// flush): refused as a file that cannot be stored, with its own text, which
// names the file and the system's reason.
int16_t not_on_disk(Reply* reply, const char* path, int os_error) {
  xch_refusereply(reply);
  char detail[kErrorDetailSize];
  err_filedetail(detail, sizeof detail, path, os_error);
  return err_fail(reply->connection->diag(), QV_ERR_FILE, kErrNotOnDisk, detail);
}

// Where the directory part of path ends (after its last separator).
std::size_t directory_length(const char* path, std::size_t len) {
  while (len > 0 && !plat_isseparator(path[len - 1])) --len;
  return len;
}

// The temporary file the payload is written to, beside the target: a name of
// fixed length, whatever the target's, that names no existing file (the
// process id keeps two processes writing into one directory apart). False
// when none fits or is free.
bool temporary_name(const char* target, std::size_t len, char* part, std::size_t size) {
  const std::size_t dir = directory_length(target, len);
  if (dir >= size) return false;
  std::memcpy(part, target, dir);
  for (int k = 0; k <= kLastNumber; ++k) {
    const int n = std::snprintf(part + dir, size - dir, ".qv-%lx-%d.qvpart", plat_processid(), k);
    if (n < 0 || dir + static_cast<std::size_t>(n) > kMaxPath) return false;
    if (!plat_exists(part)) return true;
  }
  return false;
}

// Puts the stand-in name at path + name_at and tells the host; false when the
// path cannot hold it.
bool use_standin(Reply* reply, char* path, std::size_t name_at) {
  char standin[64];
  xch_standinname(reply, standin, sizeof standin);
  const std::size_t n = std::strlen(standin);
  if (name_at + n > kMaxPath) return false;
  err_report<Event::FileNameReplaced>(reply->connection->diag(), reply->file_name, standin);
  std::memcpy(path + name_at, standin, n + 1);
  std::memcpy(reply->file_name, standin, n + 1);
  return true;
}

}  // namespace

bool xch_safename(const char* name) {
  if (name == nullptr || name[0] == '\0') return false;
  if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
  for (const char* p = name; *p; ++p)
    if (*p == '\\' || *p == '/' || *p == ':' || plat_isseparator(*p)) return false;
  return true;
}

bool xch_windowsrefuses(const char* name) {
  if (name == nullptr || name[0] == '\0') return true;
  for (const char* p = name; *p; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x20 || std::strchr("<>:\"/\\|?*", c) != nullptr) return true;
  }
  const std::size_t len = std::strlen(name);
  if (name[len - 1] == '.' || name[len - 1] == ' ') return true;
  // A device name stays a device with any extension ("NUL.txt") and with
  // spaces before the dot.
  std::size_t stem = 0;
  while (stem < len && name[stem] != '.') ++stem;
  while (stem > 0 && name[stem - 1] == ' ') --stem;
  char upper[8] = "";
  if (stem < 3 || stem > 4) return false;
  for (std::size_t i = 0; i < stem; ++i) upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[i])));
  upper[stem] = '\0';
  for (const char* device : {"CON", "PRN", "AUX", "NUL"})
    if (std::strcmp(upper, device) == 0) return true;
  if (stem == 4 && (std::strncmp(upper, "COM", 3) == 0 || std::strncmp(upper, "LPT", 3) == 0))
    return upper[3] >= '0' && upper[3] <= '9';
  return false;
}

bool xch_usablename(const char* name) {
  if (!xch_safename(name) || std::strlen(name) > kNameMax) return false;
#ifdef _WIN32
  if (xch_windowsrefuses(name)) return false;
#endif
  return true;
}

void xch_standinname(const Reply* reply, char* out, std::size_t size) {
  const uint8_t* r = reply->reference;
  std::snprintf(out, size, "document-%02x%02x%02x%02x%02x%02x%02x%02x-%u.dat", r[0], r[1], r[2], r[3], r[4], r[5],
                r[6], r[7], static_cast<unsigned>(reply->reply_kind));
}

int16_t xch_savefile(Reply* reply, char* path, int mode) {
  char local[kSavePathSize] = "";
  char* target = path ? path : local;
  if (reply == nullptr) return QV_ERR_FILE;  // no reply: no diagnostics to tell either
  Connection* c = reply->connection;
  if (c == nullptr) return QV_ERR_RESOURCE;  // a reply of no connection: no diagnostics to tell either
  if (c->exchange.reply.get() != reply) return err_fail(c->diag(), QV_ERR_RESOURCE, kErrNoExchange);

  std::size_t len = 0;
  while (len < kSavePathSize && target[len] != '\0') ++len;
  if (len > kMaxPath) return not_stored(reply, "the path is too long");
  // Where the name sent by the far end begins in target, when it is there.
  std::size_t name_at = kNoName;
  if (len == 0 || plat_isseparator(target[len - 1])) {
    // The name comes from the far end: it may only name a file in that
    // directory, and one this system can give a file; any other is replaced
    // by a name made from the document.
    const std::size_t n = std::strlen(reply->file_name);
    if (xch_usablename(reply->file_name) && len + n <= kMaxPath) {
      std::memcpy(target + len, reply->file_name, n + 1);
    } else if (!use_standin(reply, target, len)) {
      return not_stored(reply, "the path is too long for the file's name");
    }
    name_at = len;
    len = std::strlen(target);
  }
  if (len == 0) return not_stored(reply, "no path given");

  if (mode != kSaveReplace && mode != kSaveNumbered) return not_stored(reply);

  // The room the payload passes through on its way to the file; without it
  // the reply is refused like one that cannot be stored.
  const HeapBytes buffer = plat_allocbytes(c->seams(), kSavePiece);
  if (!buffer) {
    xch_refusereply(reply);
    return err_fail(c->diag(), QV_ERR_RESOURCE, kErrReplyMemory);
  }

  char part[kSavePathSize];
  if (!temporary_name(target, len, part, sizeof part))
    return not_stored(reply, "no temporary file name is free beside the file");
  int open_error = 0;
  FileHolder file(plat_fopen(part, "wb", &open_error));
  std::FILE* const f = file.get();
  if (!f) return not_stored(reply, target, open_error);

  int16_t result = 0;
  while (xch_payloadleft(reply)) {
    uint32_t n = 0;
    const int16_t r = xch_readdata(reply, buffer.get(), kSavePiece, &n, kReportedPiece);
    // A short write (a full disk) must not pass for a stored file.
    if (const int e = plat_writefile(c->seams(), f, buffer.get(), n); e != 0) {
      result = not_on_disk(reply, target, e);
      break;
    }
    if (r != 0) {
      result = r;  // the reply was refused where its reading failed
      break;
    }
  }
  // The file's data reaches the disk before it takes its name, and the name
  // before the caller may confirm the delivery: a power cut at any point
  // leaves the previous file or the whole new one, never a part under the name.
  if (const int e = result == 0 ? plat_syncfile(c->seams(), f) : 0; e != 0) result = not_on_disk(reply, target, e);
  if (const int e = plat_closefile(file.release()); e != 0 && result == 0) result = not_on_disk(reply, target, e);
  // The name: over an existing file (kSaveReplace), or never over one.
  Placed placed = Placed::Done;
  int rename_error = 0;
  bool numbered = false;  // a number was put after the name
  const auto place = [&](char* name, std::size_t name_len) {
    if (mode == kSaveReplace) {
      rename_error = plat_renameerror(c->seams(), part, name);
      placed = rename_error == 0 ? Placed::Done : Placed::Failed;
    } else {
      placed = place_numbered(c->seams(), part, name, name_len, &rename_error);
      numbered = placed == Placed::Done && name[name_len] != '\0';
    }
  };
  if (result == 0) place(target, len);
  if (result == 0 && placed == Placed::Failed) {
    // A name the file system turns down (too long for it, a character it
    // does not take) gives way to the stand-in; the name is the sender's, so
    // nothing the host chose is changed.
    const int first_error = rename_error;
    char standin[64];
    xch_standinname(reply, standin, sizeof standin);
    if (name_at != kNoName && std::strcmp(target + name_at, standin) != 0 && use_standin(reply, target, name_at))
      place(target, std::strlen(target));
    if (placed == Placed::Failed) result = not_stored(reply, target, first_error);
  }
  // Replacing the file is just what a numbered save promises never to do.
  if (result == 0 && placed == Placed::NoRoomForNumber)
    result = not_stored(reply, "no room in the path for a number after the file's name");
  if (result == 0 && placed == Placed::AllTaken)
    result = not_stored(reply, "the names .1 to .999 after the file's are all taken");
  if (result == 0 && numbered)
    std::snprintf(reply->file_name, sizeof reply->file_name, "%s", target + (name_at == kNoName ? 0 : name_at));
  if (result != 0) {
    plat_remove(part);
    return result;
  }
  if (const int e = plat_syncdir(c->seams(), target); e != 0) return not_on_disk(reply, target, e);
  return 0;
}
