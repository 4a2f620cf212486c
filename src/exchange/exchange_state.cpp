// The transitions of a connection's exchange phase and reply verdict.
#include "exchange/exchange_state.h"

namespace {

// A reply is attached and its reading has not come to an end.
bool reply_unfinished(const Connection& c) {
  // True only while a reply is attached and the phase is AwaitingReply or ReadingPayload. Once
  // xch_replyread has moved the phase to Idle, a later time-out or failure leaves that reply's
  // verdict alone.
  return c.reply != nullptr &&
         (c.phase == ExchangePhase::AwaitingReply || c.phase == ExchangePhase::ReadingPayload);
}

}  // namespace

bool xch_canrequest(const Connection& c) {
  return c.phase == ExchangePhase::Idle || c.phase == ExchangePhase::OutOfStep;
}

bool xch_inexchange(const Connection& c) {
  return c.phase == ExchangePhase::Sending || c.phase == ExchangePhase::AwaitingReply ||
         c.phase == ExchangePhase::ReadingPayload;
}

void xch_requeststarted(Connection& c) {
  c.phase = ExchangePhase::Sending;
  c.verdict = ReplyVerdict::None;  // the previous reply is released with it
}

void xch_requestdropped(Connection& c) {
  // Only a connection still in Sending goes back to Idle; any other phase is left as it stands.
  // The same guard keeps xch_requestwritten from moving a connection that has already left
  // Sending.
  if (c.phase == ExchangePhase::Sending) c.phase = ExchangePhase::Idle;
}

void xch_requestwritten(Connection& c) {
  if (c.phase == ExchangePhase::Sending) c.phase = ExchangePhase::AwaitingReply;
}

void xch_replyaccepted(Connection& c) {
  c.phase = ExchangePhase::ReadingPayload;
  c.verdict = ReplyVerdict::Accepted;
}

void xch_replydropped(Connection& c) {
  c.verdict = ReplyVerdict::Refused;
  // Unlike xch_replyrefused, this also changes the phase, because the untaken frame's bytes remain
  // on the line and the next request opens the transport afresh first.
  c.phase = ExchangePhase::OutOfStep;
}

void xch_replyrefused(Connection& c) { c.verdict = ReplyVerdict::Refused; }

void xch_replyread(Connection& c) {
  if (c.phase == ExchangePhase::ReadingPayload) c.phase = ExchangePhase::Idle;
}

void xch_replytimedout(Connection& c) {
  if (reply_unfinished(c)) c.verdict = ReplyVerdict::Refused;
  c.phase = ExchangePhase::OutOfStep;
}

void xch_backinstep(Connection& c) {
  if (c.phase == ExchangePhase::OutOfStep) c.phase = ExchangePhase::Idle;
}

void xch_exchangefailed(Connection& c) {
  if (reply_unfinished(c)) c.verdict = ReplyVerdict::Refused;
  c.phase = ExchangePhase::Failed;
}
