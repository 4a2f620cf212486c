// The exchange layer's calls of the transport, all of them: one read or
// write, all of n bytes, draining what has arrived, and the drivers' poll step.
#pragma once

#include <cstdint>

struct TransportHandle;

// How long one read waits for a first byte while the exchange waits for the switch.
inline constexpr uint32_t kTransportReadWaitMs = 1000;
// How long a write that took nothing waits on the transport's own work before
// it offers the bytes again.
inline constexpr uint32_t kTransportWriteWaitMs = 100;

int16_t xch_read(TransportHandle* transport, uint8_t* buffer, uint32_t capacity, uint32_t* count,
                 uint32_t wait_ms = kTransportReadWaitMs);
int16_t xch_write(TransportHandle* transport, const uint8_t* data, uint32_t length, uint32_t* count);
// All of n bytes. A write that takes nothing (a full link window) lets the
// transport do its own work in between; past the deadline the write fails.
int16_t xch_writeall(TransportHandle* transport, const uint8_t* data, uint32_t n, uint32_t deadline);
int16_t xch_drain(TransportHandle* transport);
// One step of the transport's own work, waiting at most wait_ms; 0 when its
// driver has none.
int16_t xch_poll(TransportHandle* transport, uint32_t wait_ms);

// The deadline (seconds since 1970) has passed. Every wait of the exchange on
// the transport is held to its connection's deadline here.
bool xch_overdue(uint32_t deadline);
