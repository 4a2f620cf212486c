// The waiting loop: it visits the connections, gives a request still being
// written its next write step, and reads reply frames until one is complete.
#include "exchange/exchange_loop.h"

#include "diag/error_codes.h"
#include "diag/error_state.h"
#include "exchange/connection.h"
#include "exchange/exchange_state.h"
#include "exchange/reply.h"
#include "exchange/reply_intake.h"
#include "exchange/reply_reader.h"
#include "exchange/request_writer.h"
#include "exchange/transfer.h"
#include "platform/clock.h"

namespace {

Reply* visit(Connection* c) {
  // A reply already taken but not read (its reader's buffer was too small),
  // or refused, is handed back as it stands.
  if (xch_frametaken(*c)) return c->reply;

  if (c->phase == ExchangePhase::Sending) {
    const int16_t r = c->writer.send_file ? xch_sendfilechunk(c) : xch_sendchunk(c);
    if (r < 0) {
      xch_exchangefailed(*c);
      return xch_errorreply(r, err_state().error_code, nullptr);
    }
    c->deadline = xch_deadline(plat_now(), c->timeout);
    return nullptr;
  }
  return xch_readreply(c);
}

}  // namespace

Reply* xch_receive(Connection* conn, uint32_t seconds) {
  const uint32_t limit = plat_now() + seconds;
  Connection* first = conn ? conn : &connection_table[0];
  Connection* last = conn ? conn + 1 : &connection_table[kConnectionSlots];
  // A deadline that passed before this wait began (the host paused between
  // its calls) starts afresh here, once: renewed at every visit instead, a
  // second that ticks between a visit and the read's look at the clock would
  // put the time-out off again and again.
  const uint32_t now = plat_now();
  for (Connection* c = first; c != last; ++c) {
    if (c->in_use != 0 && xch_inexchange(*c) && now > c->deadline) c->deadline = xch_deadline(now, c->timeout);
  }
  for (;;) {
    if (seconds != 0 && plat_now() >= limit) return nullptr;
    bool active = false;
    for (Connection* c = first; c != last; ++c) {
      if (c->in_use == 0 || !xch_inexchange(*c)) continue;
      active = true;
      xch_poll(c->transport, 0);  // the transport's own work (the link's engine) goes on
      if (Reply* r = visit(c)) return r;
    }
    if (!active) {
      err_set(QV_ERR_RESOURCE, kErrNoExchange);
      return xch_errorreply(QV_ERR_RESOURCE, kErrNoExchange, nullptr);
    }
  }
}
