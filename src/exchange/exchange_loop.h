// The waiting loop of the exchange: it visits the connections, drives the
// request writer while a payload is still to be written and the reply reader
// until a reply frame is complete.
#pragma once

#include <cstdint>

struct Connection;
struct Reply;

// Visits conn (or every slot when null) until a reply frame is complete; seconds
// 0 waits without limit, otherwise null is returned once they have passed.
Reply* xch_receive(Connection* conn, uint32_t seconds);
