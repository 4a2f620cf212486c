// Pulling the payload of a reply: plain bytes straight into the caller's
// buffer, or deciphered and inflated through the 128-byte input buffer. Every
// length from the wire is held to the frame: a payload never yields more than
// its data_size, and a frame that ends before it is reported, not waited for.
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

// A read that brought nothing: past the deadline the payload is given up,
// since a peer that stopped sending would otherwise hold the caller forever.
int16_t idle_read(Connection* c) {
  if (plat_now() > c->deadline) {
    xch_exchangefailed(*c);
    return err_fail(QV_ERR_SEQUENCE, kErrTimeout);
  }
  return 0;
}

void arrived(Connection* c) { c->deadline = xch_deadline(plat_now(), c->timeout); }

}  // namespace

// Reads and drops the frame's bytes that follow the end of its payload (a
// compressed stream, or data_size plain bytes).
int16_t xch_discardrest(Connection* c) {
  uint8_t scratch[kDiscardPiece];
  while (c->reader.pending_bytes > 0) {
    uint32_t n = 0;
    const int16_t r = xch_read(c->transport, scratch, std::min<uint32_t>(c->reader.pending_bytes, sizeof scratch), &n);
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

namespace {

void end_stream(Connection* c) {
  if (c->reader.inflate_active) inflateEnd(&c->reader.inflate_stream);
  c->reader.inflate_active = false;
}

// The stream cannot give what data_size promised, or gives more: the reply
// fails. When the frame's bytes are all read the connection is still in step
// and the exchange is over.
int16_t bad_stream(Connection* c) {
  end_stream(c);
  xch_replyrefused(*c);
  if (c->reader.pending_bytes == 0) xch_replyread(*c);
  return err_fail(QV_ERR_COMM, kErrPayload);
}

int16_t read_plain(Connection* c, Reply* r, uint8_t* buffer, uint32_t capacity, uint32_t* delivered) {
  if (c->reader.pending_bytes == 0 && r->remaining > 0) {
    // data_size promised more than the frame carried.
    xch_replyrefused(*c);
    xch_replyread(*c);
    return err_fail(QV_ERR_COMM, kErrPayload);
  }
  // A payload never yields more than its data_size: bytes the frame carries
  // beyond it are read and dropped.
  while (*delivered < capacity && *delivered < r->remaining && c->reader.pending_bytes > 0) {
    const uint32_t want = std::min({capacity - *delivered, c->reader.pending_bytes, r->remaining - *delivered});
    uint32_t n = 0;
    const int16_t res = xch_read(c->transport, buffer + *delivered, want, &n);
    if (n != 0) err_report(8, 1009, {n, c->reader.pending_bytes});
    if (res < 0) return res;
    if (n == 0) {
      if (const int16_t t = idle_read(c)) return t;
      continue;
    }
    arrived(c);
    c->reader.pending_bytes -= n;
    *delivered += n;
  }
  if (*delivered == r->remaining && c->reader.pending_bytes > 0) return xch_discardrest(c);
  return 0;
}

int16_t read_compressed(Connection* c, Reply* r, uint8_t* buffer, uint32_t capacity, uint32_t* delivered) {
  z_stream& z = c->reader.inflate_stream;
  for (;;) {
    const uint32_t left = r->remaining - *delivered;
    if (!c->reader.inflate_active) {
      if (left > 0) {
        // The stream ended short of data_size: what this call got is handed
        // over first, the failure comes with the next call.
        if (*delivered > 0) return 0;
        return bad_stream(c);
      }
      return xch_discardrest(c);
    }
    // With all of data_size delivered the stream is still run to its end, so
    // that its trailer is read even when the caller's buffer is full.
    if (left > 0 && *delivered >= capacity) return 0;

    if (z.avail_in == 0 && c->reader.pending_bytes > 0) {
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
      if (r->enciphered) crypt_decipher(&c->cipher_key, r->cipher_variant, c->reader.inflate_input, n, c->reader.inflate_input);
      c->reader.pending_bytes -= n;
      z.next_in = c->reader.inflate_input;
      z.avail_in = n;
      continue;
    }

    uint8_t probe = 0;
    const uint32_t room = std::min(capacity - *delivered, left);
    const uint32_t offered = room != 0 ? room : 1;
    z.next_out = room != 0 ? buffer + *delivered : &probe;
    z.avail_out = offered;
    const int zr = inflate(&z, Z_NO_FLUSH);
    const uint32_t produced = offered - z.avail_out;
    if (room == 0 && produced != 0) return bad_stream(c);  // more than data_size
    if (zr == Z_OK || zr == Z_STREAM_END) {
      *delivered += produced;
      if (zr == Z_STREAM_END) end_stream(c);
      continue;
    }
    // Z_BUF_ERROR here means the input ran out before the stream ended.
    return bad_stream(c);
  }
}

}  // namespace

int16_t xch_readdata(Reply* reply, uint8_t* buffer, uint32_t capacity, uint32_t* count) {
  if (count) *count = 0;
  Connection* c = reply ? reply->connection : nullptr;
  if (c == nullptr || c->reply != reply) return err_fail(QV_ERR_RESOURCE, kErrNoExchange);
  if (reply->remaining == 0 && c->reader.pending_bytes == 0) {
    xch_replyread(*c);
    return err_fail(QV_ERR_RESOURCE, kErrNothingLeft);
  }
  if (c->phase != ExchangePhase::ReadingPayload) return err_fail(QV_ERR_RESOURCE, kErrNoExchange);
  if (buffer == nullptr) capacity = 0;

  // The caller is reading now: the time-out counts from here.
  arrived(c);
  uint32_t delivered = 0;
  int16_t result = 0;
  if (reply->compressed) {
    result = read_compressed(c, reply, buffer, capacity, &delivered);
  } else {
    result = read_plain(c, reply, buffer, capacity, &delivered);
    if (result == 0 && reply->enciphered && delivered != 0)
      crypt_decipher(&c->cipher_key, reply->cipher_variant, buffer, delivered, buffer);
  }
  if (count) *count = delivered;
  if (result != 0) return result;
  reply->remaining -= std::min(delivered, reply->remaining);
  if (reply->remaining == 0 && c->reader.pending_bytes == 0) xch_replyread(*c);
  return 0;
}
