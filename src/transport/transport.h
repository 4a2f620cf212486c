// The transport driver interface: constant driver descriptors with operation
// slots, the handle of an open transport, and the serial line table.
#pragma once

#include <cstdint>

#include "settings/setting_items.h"

// (handle, buffer, capacity, out count, wait): delivers what has arrived,
// waiting at most wait_ms for a first byte (0: only what is already there).
using DriverRead = int16_t (*)(void* handle, uint8_t* buffer, uint32_t capacity, uint32_t* count, uint32_t wait_ms);
// (handle, data, length, out count): takes between 0 and length bytes.
// A write that failed without raising returns kWriteUnraised (the caller
// raises).
using DriverWrite = int16_t (*)(void* handle, const uint8_t* data, uint32_t length, uint32_t* count);
inline constexpr int16_t kWriteUnraised = -1;
using DriverOpen = int16_t (*)(const char* profile, void** handle, SettingsProvider provider);
using DriverClose = int16_t (*)(void* handle);
// (handle, wait): one step of the driver's own work for this handle (the
// link's engine), waiting at most wait_ms for the far end; a negative class
// on failure, else 0, or 1 when the step handled a frame.
using DriverPoll = int16_t (*)(void* handle, uint32_t wait_ms);

struct TransportDriver {
  char name[16];
  DriverRead read;
  DriverWrite write;
  DriverOpen open;
  DriverClose close;
  DriverPoll poll;  // null: no work of its own between reads and writes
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

// Test seam: when set, drv_open uses this driver whatever item 104 names.
void drv_setoverride(const TransportDriver* driver);
