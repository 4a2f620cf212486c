// Pulling the payload of a reply.
#pragma once

#include <cstdint>

struct Connection;
struct Reply;

// Delivers up to capacity payload bytes of the connection's current reply.
// Each piece of a plain payload read is reported (event 1009); a caller that
// reads in large pieces but promises its host smaller ones passes the size of
// those (event_piece), and a read is reported as its pieces of that size.
// 0: one report per read.
int16_t xch_readdata(Reply* reply, uint8_t* buffer, uint32_t capacity, uint32_t* count,
                     uint32_t event_piece = 0);

// True while the reply is its connection's current one and its payload has
// not come to an end: the caller reads on.
bool xch_payloadleft(const Reply* reply);

// Reads and drops what is left of the current reply frame on the wire.
int16_t xch_discardrest(Connection* conn);

// The host will not get the current reply whole: it is refused (the close
// rejects it), and what is left of it on the wire is read and dropped so that
// the next request finds the connection in step.
void xch_dropreply(Connection* conn);
// The host did not take this reply (its path or file was refused): as
// xch_dropreply, for a reply that is still its connection's current one.
void xch_refusereply(Reply* reply);
