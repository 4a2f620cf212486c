// The transitions of a connection's exchange phase and of its reply verdict.
// Nothing else writes either.
//
//   Idle ──request──> Sending ──payload out──> AwaitingReply ──frame accepted──> ReadingPayload
//    ^                                                                              │
//    └──────────────────────────── payload read ───────────────────────────────────┘
//   a time-out while reading anything of a reply: OutOfStep (the next request
//   opens the transport afresh, then goes on as from Idle);
//   a failed read or write: Failed (only the close is left).
#pragma once

#include "exchange/connection.h"

// A request may be sent: the connection is idle, or out of step (the request
// opens the transport afresh first).
bool xch_canrequest(const Connection& c);
// The connection has an exchange that the receive loop serves.
bool xch_inexchange(const Connection& c);

// A new request starts: its fixed part goes out next. The previous reply is
// released with it (an unread reply of an announcement too), so its verdict goes.
void xch_requeststarted(Connection& c);
// Building the request failed before any byte reached the wire.
void xch_requestdropped(Connection& c);
// The last payload byte of the request is written.
void xch_requestwritten(Connection& c);
// The reply frame passed its checksum: accepted, its payload is read next.
void xch_replyaccepted(Connection& c);
// A reply frame could not be taken (no memory for it): refused, and the rest
// of it is still on the line.
void xch_replydropped(Connection& c);
// The reply frame, or what the host got of it, is refused.
void xch_replyrefused(Connection& c);
// The reply's payload is read to its end.
void xch_replyread(Connection& c);
// Nothing arrived by the deadline while a reply was read: a reply not read to
// its end is refused.
void xch_replytimedout(Connection& c);
// The transport was opened afresh after a time-out.
void xch_backinstep(Connection& c);
// A read or write failed: a reply not read to its end is refused.
void xch_exchangefailed(Connection& c);
