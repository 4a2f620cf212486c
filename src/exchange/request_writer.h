// The write steps of a request's payload: from memory or from a file, one
// transport write per step.
#pragma once

#include <cstdint>

struct Connection;

int16_t xch_sendchunk(Connection* conn);
int16_t xch_sendfilechunk(Connection* conn);
// Writes what is left of the payload (the poll step and one write step per turn).
int16_t xch_flush(Connection* conn);
// Closes send_file, frees send_copy and clears the write counters, so that a
// send that ends early or a connection that closes mid-send leaks nothing.
void xch_releasesend(Connection* conn);
