// Waiting for a reply frame: the visits of the connections, the write steps
// still due, the intake of the frame and the taking of an accepted one.
#include "exchange/receive.h"

#include <cstring>
#include <new>

#include "diag/error_state.h"
#include "diag/library_state.h"
#include "exchange/cipher.h"
#include "exchange/connection.h"
#include "exchange/frames.h"
#include "exchange/reply.h"
#include "exchange/reply_intake.h"
#include "exchange/send.h"
#include "exchange/transfer.h"
#include "exchange/zlib_memory.h"
#include "platform/clock.h"
#include "platform/memory.h"

Reply error_reply;

namespace {

// Room for one read of the frame before its payload: the fixed part, or the
// longest text.
constexpr uint32_t kIntakePiece = 256;

Reply* fail_reply(int16_t error_class, int16_t error_code, Connection* conn) {
  error_reply = Reply{};
  error_reply.error_class = error_class;
  error_reply.error_code = error_code;
  error_reply.connection = conn;
  return &error_reply;
}

// The text of an error reply goes to remote_error_text, cut to fit; whatever
// does not fit is read and dropped so that the next frame starts in step.
void take_error_text(Connection* c, Reply* r) {
  uint32_t got = 0;
  if (r->remaining != 0 || c->pending_bytes != 0)
    xch_readdata(r, reinterpret_cast<uint8_t*>(remote_error_text), sizeof remote_error_text - 1, &got);
  remote_error_text[got] = '\0';
  uint8_t scratch[kIntakePiece];
  int idle_rounds = 0;
  while ((r->remaining != 0 || c->pending_bytes != 0) && !c->failed && c->exchange_idle == 0 &&
         idle_rounds < 2) {
    uint32_t n = 0;
    if (xch_readdata(r, scratch, sizeof scratch, &n) != 0) break;
    idle_rounds = n == 0 ? idle_rounds + 1 : 0;
  }
  if (r->remaining == 0 && c->pending_bytes == 0) c->exchange_idle = 1;
}

// Fills the Reply of an accepted frame and readies its payload.
Reply* take_frame(Connection* c) {
  Reply* r = c->reply;
  const ReplyFixed f = xch_parsereplyfixed(c->reply_header);
  c->reply_seen = 1;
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
  c->pending_bytes = f.frame_length - c->header_bytes;

  if (f.reply_flags & kReplyCompressed) {
    r->compressed = 1;
    if (c->inflate_active) inflateEnd(&c->inflate_stream);
    xch_zprepare(c->inflate_stream);
    c->inflate_active = inflateInit(&c->inflate_stream) == Z_OK;
    if (!c->inflate_active) {
      r->error_class = err_fail(-2, 26);
      r->error_code = 26;
    }
  }
  if (f.reply_flags & kReplyEnciphered) {
    r->enciphered = 1;
    r->cipher_variant = f.cipher_variant;
    crypt_setkey(&c->cipher_key, f.cipher_variant, f.key_seed);
  }

  if (f.status != 0) {
    r->error_class = static_cast<int16_t>(-static_cast<int16_t>(f.status));
    r->error_code = 0;
    take_error_text(c, r);
  } else if (r->remaining == 0) {
    // A reply without payload ends its exchange here: no read will follow.
    // Bytes the frame carries all the same are not the reader's.
    if (c->inflate_active) inflateEnd(&c->inflate_stream);
    c->inflate_active = false;
    if (c->pending_bytes > 0 && xch_discardrest(c) != 0) {
      r->error_class = library_state.error_class;
      r->error_code = library_state.error_code;
    } else {
      c->exchange_idle = 1;
    }
  }
  err_report(nullptr, 5, 1007, {f.frame_length, f.data_size});
  return r;
}

// The frame's bytes up to its checksum; a Reply is returned when the wait for
// this connection is over.
Reply* intake(Connection* c) {
  for (;;) {
    if (c->header_bytes >= kReplyFixedSize && c->reply == nullptr) {
      void* mem = plat_alloc(sizeof(Reply));
      if (!mem) {
        c->exchange_idle = 1;
        c->reply_rejected = 1;
        return fail_reply(-6, 21, c);
      }
      c->reply = new (mem) Reply{};
    }
    const uint32_t want = xch_intakewanted(*c);
    if (want == 0) return take_frame(c);
    uint8_t piece[kIntakePiece];
    uint32_t got = 0;
    const int16_t r = xch_read(c->transport, piece, want < sizeof piece ? want : sizeof piece, &got);
    if (r < 0) {
      c->failed = 1;
      // The driver has recorded and reported its read failure.
      if (c->reply) {
        c->reply->error_class = r;
        c->reply->error_code = library_state.error_code;
        c->reply->reported = 1;
        return c->reply;
      }
      Reply* failed = fail_reply(r, library_state.error_code, nullptr);
      failed->reported = 1;
      return failed;
    }
    if (got == 0) {
      if (plat_now() > c->deadline) {
        c->exchange_idle = 1;
        c->out_of_step = 1;
        // A frame cut off before its checksum is not kept.
        xch_freereply(c);
        return fail_reply(-3, 57, c);
      }
      return nullptr;
    }
    c->deadline = xch_deadline(plat_now(), c->timeout);
    switch (xch_intake(*c, c->reply, piece, got)) {
      case IntakeStep::More:
        return nullptr;
      case IntakeStep::FixedDone:
        continue;  // attach the Reply and go on with the texts
      case IntakeStep::Accepted:
        return take_frame(c);
      case IntakeStep::Refused:
        c->reply_rejected = 1;
        c->reply->error_class = -2;
        c->reply->error_code = 22;
        library_state.error_code = 22;
        return c->reply;
    }
  }
}

Reply* visit(Connection* c) {
  // A reply already taken but not read (its reader's buffer was too small)
  // is handed back as it stands.
  if (xch_frametaken(*c)) return c->reply;

  const uint32_t now = plat_now();
  if (now > c->deadline) c->deadline = xch_deadline(now, c->timeout);

  if (c->send_remaining != 0) {
    const int16_t r = c->send_file ? xch_sendfilechunk(c) : xch_sendchunk(c);
    if (r < 0) {
      c->failed = 1;
      return fail_reply(r, library_state.error_code, nullptr);
    }
    c->deadline = xch_deadline(plat_now(), c->timeout);
    return nullptr;
  }
  return intake(c);
}

}  // namespace

Reply* xch_receive(Connection* conn, uint32_t seconds) {
  const uint32_t limit = plat_now() + seconds;
  Connection* first = conn ? conn : &connection_table[0];
  Connection* last = conn ? conn + 1 : &connection_table[kConnectionSlots];
  for (;;) {
    if (seconds != 0 && plat_now() >= limit) return nullptr;
    bool active = false;
    for (Connection* c = first; c != last; ++c) {
      if (c->in_use == 0 || c->exchange_idle != 0 || c->failed != 0) continue;
      active = true;
      xch_poll(c->transport, 0);
      if (Reply* r = visit(c)) return r;
    }
    if (!active) {
      err_set(-6, 25);
      return fail_reply(-6, 25, nullptr);
    }
  }
}

void xch_freereply(Connection* conn) {
  if (conn == nullptr || conn->reply == nullptr) return;
  if (conn->inflate_active) {
    inflateEnd(&conn->inflate_stream);
    conn->inflate_active = false;
  }
  // The host's view of the last reply must not outlive it.
  if (library_state.reply == conn->reply) library_state.reply = nullptr;
  plat_free(conn->reply);
  conn->reply = nullptr;
}
