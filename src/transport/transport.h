// The transport driver interface: constant driver descriptors with operation
// slots, the handle of an open transport, and the serial line table.
#pragma once

#include <cstdint>

#include "settings/setting_items.h"

using DriverRead = int16_t (*)(void* handle, uint8_t* buffer, uint32_t capacity, uint32_t* count);
using DriverWrite = int16_t (*)(void* handle, const uint8_t* data, uint32_t length, uint32_t* count);
using DriverSpare = int16_t (*)();
using DriverOpen = int16_t (*)(const char* profile, void** handle, SettingsProvider provider);
using DriverClose = int16_t (*)(void* handle);
using DriverPoll = int16_t (*)();

struct TransportDriver {
  char name[16];
  DriverRead read;
  DriverWrite write;
  DriverSpare spare1;  // never called
  DriverOpen open;
  DriverClose close;
  DriverSpare spare2;  // never called
  DriverPoll poll;     // null: no background work
  // Delivers only bytes that have already arrived, never waiting (0 with count 0
  // when none). Draining stale input before a request uses it, so that it costs
  // no read wait.
  DriverRead read_now;
};

struct TransportHandle {
  const TransportDriver* driver;
  void* handle;  // the driver's own handle
};

// The serial port's byte operations (filled by the serial port driver).
struct SerialLineOps {
  int16_t (*open)(const char* port_name, int32_t baud, void** port, int16_t* fresh);
  int16_t (*close)(void* port);
  int16_t (*put_byte)(void* port, uint8_t byte);
  int16_t (*get_byte)(void* port, uint8_t* byte, uint32_t timeout_ms);
};

// The ordered driver list, ending in a null entry.
extern const TransportDriver* const driver_list[];

const TransportDriver* drv_find(const char* name);
int16_t drv_open(const char* profile, TransportHandle** out, SettingsProvider provider);
int16_t drv_close(TransportHandle* transport);

// Fills the spare slots of every driver: does nothing, returns 0, never called.
int16_t drv_spare();

// Test seam: when set, drv_open uses this driver whatever item 104 names.
void drv_setoverride(const TransportDriver* driver);
