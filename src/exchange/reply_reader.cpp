// Reading a reply frame up to its payload and taking an accepted one.
#include "exchange/reply_reader.h"

#include <cstring>
#include <new>

#include "diag/error_codes.h"
#include "diag/error_state.h"
#include "exchange/cipher.h"
#include "exchange/connection.h"
#include "exchange/frames.h"
#include "exchange/reply.h"
#include "exchange/reply_intake.h"
#include "exchange/exchange_state.h"
#include "exchange/reply_payload.h"
#include "exchange/transfer.h"
#include "exchange/zlib_memory.h"
#include "platform/clock.h"
#include "platform/memory.h"

namespace {

// Room for one read of the frame before its payload: the fixed part, or the
// longest text.
constexpr uint32_t kIntakePiece = 256;

// The text of an error reply goes to the error state's remote text, cut to
// fit; whatever does not fit is read and dropped so that the next frame
// starts in step.
void take_error_text(Reply* r) {
  char* const text = err_state().remote_text;
  uint32_t got = 0;
  if (xch_payloadleft(r))
    xch_readdata(r, reinterpret_cast<uint8_t*>(text), sizeof ErrorState::remote_text - 1, &got);
  text[got] = '\0';
  uint8_t scratch[kIntakePiece];
  while (xch_payloadleft(r)) {
    uint32_t n = 0;
    if (xch_readdata(r, scratch, sizeof scratch, &n) != 0) break;
  }
}

// Fills the Reply of an accepted frame and readies its payload.
Reply* take_frame(Connection* c) {
  Reply* r = c->reply;
  const ReplyFixed f = xch_parsereplyfixed(c->reader.reply_header);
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
  c->reader.pending_bytes = f.frame_length - c->reader.header_bytes;

  if (f.reply_flags & kReplyCompressed) {
    r->compressed = 1;
    if (c->reader.inflate_active) inflateEnd(&c->reader.inflate_stream);
    xch_zprepare(c->reader.inflate_stream);
    c->reader.inflate_active = inflateInit(&c->reader.inflate_stream) == Z_OK;
    if (!c->reader.inflate_active) {
      r->error_class = err_fail(QV_ERR_COMM, kErrPayload);
      r->error_code = kErrPayload;
      xch_dropreply(c);
    }
  }
  if (f.reply_flags & kReplyEnciphered) {
    r->enciphered = 1;
    r->cipher_variant = f.cipher_variant;
    crypt_setkey(&c->cipher_key, f.cipher_variant, f.key_seed);
  }

  if (c->phase != ExchangePhase::ReadingPayload) {
    // Dropped already (the stream could not start).
  } else if (f.status != 0) {
    r->error_class = static_cast<int16_t>(-static_cast<int16_t>(f.status));
    r->error_code = kErrRemote;
    take_error_text(r);
  } else if (c->reader.pending_bytes == 0 && r->data_size == 0) {
    // The frame carries no payload and promises none: the exchange ends here.
    if (c->reader.inflate_active) inflateEnd(&c->reader.inflate_stream);
    c->reader.inflate_active = false;
    xch_replyread(*c);
  }
  err_report(5, 1007, {f.frame_length, f.data_size});
  return r;
}

}  // namespace

Reply* xch_readreply(Connection* c) {
  for (;;) {
    if (c->reader.header_bytes >= kReplyFixedSize && c->reply == nullptr) {
      void* mem = plat_alloc(sizeof(Reply));
      if (!mem) {
        xch_replydropped(*c);
        return xch_errorreply(QV_ERR_RESOURCE, kErrReplyMemory, c);
      }
      c->reply = new (mem) Reply{};
    }
    const uint32_t want = xch_intakewanted(*c);
    if (want == 0) return take_frame(c);
    uint8_t piece[kIntakePiece];
    uint32_t got = 0;
    const int16_t r = xch_read(c->transport, piece, want < sizeof piece ? want : sizeof piece, &got);
    if (r < 0) {
      xch_exchangefailed(*c);
      // The driver has recorded and reported its read failure.
      if (c->reply) {
        c->reply->error_class = r;
        c->reply->error_code = err_state().error_code;
        c->reply->reported = 1;
        return c->reply;
      }
      Reply* failed = xch_errorreply(r, err_state().error_code, nullptr);
      failed->reported = 1;
      return failed;
    }
    if (got == 0) {
      if (xch_overdue(c->deadline)) {
        // A frame cut off before its checksum is not kept.
        xch_freereply(c);
        xch_replytimedout(*c);
        return xch_errorreply(QV_ERR_SEQUENCE, kErrTimeout, c);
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
        xch_replyrefused(*c);
        c->reply->error_class = QV_ERR_COMM;
        c->reply->error_code = kErrChecksum;
        err_setcode(kErrChecksum);
        return c->reply;
    }
  }
}

void xch_freereply(Connection* conn) {
  if (conn == nullptr || conn->reply == nullptr) return;
  if (conn->reader.inflate_active) {
    inflateEnd(&conn->reader.inflate_stream);
    conn->reader.inflate_active = false;
  }
  plat_free(conn->reply);
  conn->reply = nullptr;
}
