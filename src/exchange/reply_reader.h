// Reading a reply frame up to its payload: the fixed part, the texts and the
// checksum as bytes arrive, and the taking of an accepted frame.
#pragma once

struct Connection;
struct Reply;

// One read of the reply frame on conn. A Reply (its own, or the static error
// reply) when the wait for this connection is over, null when more is needed.
Reply* xch_readreply(Connection* conn);

// Releases a reply (and ends its inflate stream).
void xch_freereply(Connection* conn);
