// Pulling the payload of a reply.
#pragma once

#include <cstdint>

struct Connection;
struct Reply;

int16_t xch_readdata(Reply* reply, uint8_t* buffer, uint32_t capacity, uint32_t* count);

// Reads and drops what is left of the current reply frame on the wire.
int16_t xch_discardrest(Connection* conn);
