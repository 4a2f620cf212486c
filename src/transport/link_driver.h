// The "ASYNC" driver: opens the serial port, dials when the port is new, and
// gives the exchange layer a channel of the link as its transport.
#pragma once

#include <cstdint>

#include "settings/setting_items.h"
#include "transport/transport.h"

extern const TransportDriver async_driver;

// Brings a freshly opened line to the switch (the dialling procedure).
using LinkDialer = int16_t (*)(void* line, const char* profile, const char* dial_mode, SettingsProvider provider);
// Test seam: the dialling procedure lnk_open runs (null restores the real one).
void lnk_setdialer(LinkDialer dialer);

int16_t lnk_open(const char* profile, void** handle, SettingsProvider provider);
int16_t lnk_close(void* handle);
// One engine step serving the channel (its failure stays in the error state),
// then what the channel holds; the step waits at most wait_ms for the switch
// when the channel holds nothing.
int16_t lnk_read(void* handle, uint8_t* buffer, uint32_t capacity, uint32_t* count, uint32_t wait_ms);
int16_t lnk_write(void* handle, const uint8_t* data, uint32_t length, uint32_t* count);
// One engine step serving the channel (null: the next one in rotation),
// waiting at most wait_ms for the switch.
int16_t lnk_poll(void* handle, uint32_t wait_ms);
