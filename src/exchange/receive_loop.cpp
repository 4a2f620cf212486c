// The waiting loop of the exchange (receive_loop.h).
#include "exchange/receive_loop.h"

#include "diag/diagnostics.h"
#include "diag/error_codes.h"
#include "diag/error_state.h"
#include "exchange/connection.h"
#include "exchange/request.h"
#include "platform/clock.h"

namespace {

Received visit(Connection* c) {
  // A reply already taken but not read (its reader's buffer was too small),
  // or refused, is handed back as it stands.
  if (xch_frametaken(*c)) return xch_takenreply(*c);

  if (c->exchange.phase == ExchangePhase::Sending) {
    const ErrorPair written = c->exchange.writer.send_file ? xch_sendfilechunk(c) : xch_sendchunk(c);
    if (written.failed()) {
      xch_exchangefailed(*c);
      // Not marked reported: the exports raise it once more, as they always have.
      return {.failure = written};
    }
    xch_renewdeadline(*c);
    return {};
  }
  return xch_readreply(c);
}

}  // namespace

Received xch_receive(Connections& all, Connection* conn, uint32_t seconds) {
  const uint64_t limit = xch_deadline(plat_steady_ms(all.seams), seconds);
  Connection* const slots = all.slots;
  Connection* first = conn ? conn : slots;
  Connection* last = conn ? conn + 1 : slots + kConnectionSlots;
  // A deadline that passed before this wait began (the host paused between
  // its calls) starts afresh here, once: renewed at every visit instead, a
  // tick of the clock between a visit and the read's look at it would
  // put the time-out off again and again.
  const uint64_t now = plat_steady_ms(all.seams);
  for (Connection* c = first; c != last; ++c) {
    if (c->in_use && xch_inexchange(*c) && now > c->exchange.deadline)
      c->exchange.deadline = xch_deadline(now, c->choices.timeout);
  }
  for (;;) {
    if (seconds != 0 && plat_steady_ms(all.seams) >= limit) return {};
    bool active = false;
    for (Connection* c = first; c != last; ++c) {
      if (!c->in_use || !xch_inexchange(*c)) continue;
      active = true;
      xch_poll(*c, 0);  // the transport's own work (the link's engine) goes on
      if (Received got = visit(c); !got.empty()) return got;
    }
    if (!active) {
      err_set(all.diag, QV_ERR_RESOURCE, kErrNoExchange);
      return {.failure = {QV_ERR_RESOURCE, kErrNoExchange}};
    }
  }
}
