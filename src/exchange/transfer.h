// The exchange layer's calls of the transport, all of them: one read or
// write, all of n bytes, draining what has arrived, and the drivers' poll step.
#pragma once

#include <cstdint>

struct TransportHandle;

int16_t xch_read(TransportHandle* transport, uint8_t* buffer, uint32_t capacity, uint32_t* count);
int16_t xch_write(TransportHandle* transport, const uint8_t* data, uint32_t length, uint32_t* count);
// All of n bytes; a transport that takes nothing past the deadline fails it.
int16_t xch_writeall(TransportHandle* transport, const uint8_t* data, uint32_t n, uint32_t deadline);
int16_t xch_drain(TransportHandle* transport);
int16_t xch_poll();

// The deadline (seconds since 1970) has passed. Every wait of the exchange on
// the transport is held to its connection's deadline here.
bool xch_overdue(uint32_t deadline);
