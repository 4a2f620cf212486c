// Pulling the payload of a reply: plain bytes straight into the caller's
// buffer, or deciphered and inflated through the connection's input buffer. The
// frame's length decides what a reply carries: every byte it carries is
// delivered (a compressed payload: what its stream inflates to), whatever
// data_size said. A reply is read to its end only when every byte reached
// the caller; a frame that carries less than its data_size, more than the
// caller has room for, or a stream that does not inflate fails the reply.
#include "exchange/reply_payload.h"

#include <algorithm>

#include "diag/error_codes.h"
#include "diag/error_state.h"
#include "exchange/cipher.h"
#include "exchange/connection.h"
#include "exchange/exchange_state.h"
#include "exchange/reply.h"
#include "exchange/transfer.h"
#include "platform/clock.h"

namespace {

constexpr uint32_t kDiscardPiece = 256;

// A read that brought nothing: past the deadline the reply is given up, since
// a peer that stopped sending would otherwise hold the caller forever. The
// rest of the reply may still arrive, so the connection is out of step.
int16_t idle_read(Connection* c) {
  if (xch_overdue(c->deadline)) {
    xch_replytimedout(*c);
    return err_fail(QV_ERR_SEQUENCE, kErrTimeout);
  }
  return 0;
}

void arrived(Connection* c) { c->deadline = xch_deadline(plat_now(), c->timeout); }

void end_stream(Connection* c) {
  if (c->reader.inflate_active) inflateEnd(&c->reader.inflate_stream);
  c->reader.inflate_active = false;
}

// The frame has given all it carries (a compressed stream: to its end).
bool payload_ended(const Connection* c, const Reply* r) {
  return c->reader.pending_bytes == 0 && (!r->compressed || !c->reader.inflate_active);
}

// The reply cannot reach the caller whole: refused, its rest read and dropped
// so that the connection stays in step, and the failure recorded.
int16_t fail_payload(Connection* c) {
  const int16_t result = err_fail(QV_ERR_COMM, kErrPayload);
  xch_dropreply(c);
  return result;
}

// Reports n bytes read with `pending` bytes on the wire before them, in pieces
// of at most `piece` bytes (0: as one).
void report_read(uint32_t n, uint32_t pending, uint32_t piece) {
  if (piece == 0 || n <= piece) {
    err_report(8, 1009, {n, pending});
    return;
  }
  for (uint32_t done = 0; done < n; done += piece)
    err_report(8, 1009, {std::min(piece, n - done), pending - done});
}

int16_t read_plain(Connection* c, uint8_t* buffer, uint32_t capacity, uint32_t* delivered,
                   uint32_t event_piece) {
  while (*delivered < capacity && c->reader.pending_bytes > 0) {
    const uint32_t want = std::min(capacity - *delivered, c->reader.pending_bytes);
    uint32_t n = 0;
    const int16_t res = xch_read(c->transport, buffer + *delivered, want, &n);
    if (n != 0) report_read(n, c->reader.pending_bytes, event_piece);
    if (res < 0) {
      xch_exchangefailed(*c);
      return res;
    }
    if (n == 0) {
      if (const int16_t t = idle_read(c)) return t;
      continue;
    }
    arrived(c);
    c->reader.pending_bytes -= n;
    *delivered += n;
  }
  return 0;
}

int16_t read_compressed(Connection* c, const Reply* r, uint8_t* buffer, uint32_t capacity,
                        uint32_t* delivered) {
  z_stream& z = c->reader.inflate_stream;
  for (;;) {
    // The stream has ended: bytes the frame carries after it are not the reader's.
    if (!c->reader.inflate_active) return xch_discardrest(c);
    // The caller's buffer is full: it comes back for the rest.
    if (*delivered > 0 && *delivered >= capacity) return 0;

    if (z.avail_in == 0) {
      // The frame's bytes ran out before the stream ended.
      if (c->reader.pending_bytes == 0) return fail_payload(c);
      const uint32_t want = std::min({c->reader.pending_bytes, capacity == 0 ? 1u : capacity,
                                      static_cast<uint32_t>(sizeof c->reader.inflate_input)});
      uint32_t n = 0;
      const int16_t res = xch_read(c->transport, c->reader.inflate_input, want, &n);
      if (res < 0) {
        xch_exchangefailed(*c);
        return res;
      }
      if (n == 0) {
        if (const int16_t t = idle_read(c)) return t;
        continue;
      }
      arrived(c);
      // Progress of a compressed payload counts its bytes on the wire: how
      // much it inflates to is not known before its end.
      report_read(n, c->reader.pending_bytes, 0);
      if (r->enciphered)
        crypt_decipher(&c->cipher_key, r->cipher_variant, c->reader.inflate_input, n, c->reader.inflate_input);
      c->reader.pending_bytes -= n;
      z.next_in = c->reader.inflate_input;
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

// Reads and drops the frame's bytes that are still on the wire.
int16_t xch_discardrest(Connection* c) {
  uint8_t scratch[kDiscardPiece];
  while (c->reader.pending_bytes > 0) {
    uint32_t n = 0;
    const int16_t r =
        xch_read(c->transport, scratch, std::min<uint32_t>(c->reader.pending_bytes, sizeof scratch), &n);
    if (r < 0) {
      xch_exchangefailed(*c);
      return r;
    }
    if (n == 0) {
      if (const int16_t t = idle_read(c)) return t;
      continue;
    }
    arrived(c);
    c->reader.pending_bytes -= std::min(n, c->reader.pending_bytes);
  }
  return 0;
}

void xch_dropreply(Connection* c) {
  if (c == nullptr || c->phase != ExchangePhase::ReadingPayload) {
    if (c != nullptr && c->reply != nullptr) xch_replyrefused(*c);
    return;
  }
  xch_replyrefused(*c);
  end_stream(c);
  if (xch_discardrest(c) == 0) xch_replyread(*c);
}

void xch_refusereply(Reply* reply) {
  Connection* c = reply ? reply->connection : nullptr;
  if (c != nullptr && c->reply == reply) xch_dropreply(c);
}

bool xch_payloadleft(const Reply* reply) {
  const Connection* c = reply ? reply->connection : nullptr;
  return c != nullptr && c->reply == reply && c->phase == ExchangePhase::ReadingPayload;
}

int16_t xch_readdata(Reply* reply, uint8_t* buffer, uint32_t capacity, uint32_t* count,
                     uint32_t event_piece) {
  if (count) *count = 0;
  Connection* c = reply ? reply->connection : nullptr;
  if (c == nullptr || c->reply != reply) return err_fail(QV_ERR_RESOURCE, kErrNoExchange);
  if (c->phase == ExchangePhase::Idle) return err_fail(QV_ERR_RESOURCE, kErrNothingLeft);
  if (c->phase != ExchangePhase::ReadingPayload) return err_fail(QV_ERR_RESOURCE, kErrNoExchange);
  if (buffer == nullptr) capacity = 0;

  // The caller is reading now: the time-out counts from here.
  arrived(c);
  uint32_t delivered = 0;
  int16_t result = 0;
  if (reply->compressed) {
    result = read_compressed(c, reply, buffer, capacity, &delivered);
  } else {
    result = read_plain(c, buffer, capacity, &delivered, event_piece);
    if (reply->enciphered && delivered != 0)
      crypt_decipher(&c->cipher_key, reply->cipher_variant, buffer, delivered, buffer);
  }
  if (count) *count = delivered;
  reply->remaining -= std::min(delivered, reply->remaining);
  if (result != 0) return result;
  if (c->phase != ExchangePhase::ReadingPayload) return 0;  // dropped, or it could not go on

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
