// The waiting loop of the exchange: it visits the connections, drives the
// request writer while a payload is still to be written and the reply reader
// until a reply frame is complete.
#pragma once

#include <cstdint>

#include "exchange/reply.h"

struct Connection;
struct Connections;

// Visits conn (or every slot when null) until a reply frame is complete or a
// failure ends the wait; seconds 0 waits without limit, otherwise the result
// is empty once they have passed.
Received xch_receive(Connections& all, Connection* conn, uint32_t seconds);
