// The transport driver interface: constant driver descriptors with operation
// slots, the handle of an open transport, and the serial line table. What the
// drivers keep between opens (the open serial ports, the link's ports) is a
// TransportContext (transport_context.h) that the caller of drv_open holds.
#pragma once

#include <cstdint>

#include "diag/error_state.h"
#include "settings/setting_items.h"

struct SerialPorts;
struct TransportContext;

// What a driver's write or poll step came to besides a failure of its own.
enum class DriverNote : uint8_t {
  None,
  // A write that failed without raising (a failed TCP send): the caller
  // raises it as the line's failure.
  WriteUnraised,
  // The poll step handled a frame of the far end.
  FrameHandled,
};

// The result of a driver's write or poll: the failure it raised (class and
// code, class 0 for none), or a note.
struct DriverResult {
  ErrorPair failure{};
  DriverNote note = DriverNote::None;
  constexpr DriverResult() = default;
  constexpr DriverResult(ErrorPair raised) : failure(raised) {}  // NOLINT: a raised failure is a result
  constexpr DriverResult(DriverNote what) : note(what) {}         // NOLINT: so is a note
  bool failed() const { return failure.failed(); }
  bool operator==(const DriverResult&) const = default;
};
inline constexpr DriverResult kWriteUnraised{DriverNote::WriteUnraised};
inline constexpr DriverResult kFrameHandled{DriverNote::FrameHandled};

// (handle, buffer, capacity, out count, wait): delivers what has arrived,
// waiting at most wait_ms for a first byte (0: only what is already there).
// A failure comes back with its class and code, as the driver raised it.
using DriverRead = ErrorPair (*)(void* handle, uint8_t* buffer, uint32_t capacity, uint32_t* count, uint32_t wait_ms);
// (handle, data, length, out count): takes between 0 and length bytes; a
// raised failure, or kWriteUnraised.
using DriverWrite = DriverResult (*)(void* handle, const uint8_t* data, uint32_t length, uint32_t* count);
using DriverOpen = int16_t (*)(TransportContext& context, const char* profile, void** handle, SettingsProvider provider);
using DriverClose = int16_t (*)(void* handle);
// (handle, wait): one step of the driver's own work for this handle (the
// link's engine), waiting at most wait_ms for the far end; a raised failure,
// else nothing, or kFrameHandled when the step handled a frame.
using DriverPoll = DriverResult (*)(void* handle, uint32_t wait_ms);

// What the exchange layer tells a transport about the exchange; a driver acts
// on what concerns it and takes the rest as done, so the exchange never
// reaches into one driver's internals.
enum class DriverControlCode : uint8_t {
  // A request (or the closing frame) is about to be written: a half-duplex
  // link takes the send turn, whatever it was waiting for.
  RequestTurn,
};
// (handle, control) -> 0, or a negative class.
using DriverControl = int16_t (*)(void* handle, DriverControlCode code);
// The control of a driver with nothing to do for any of them: 0.
int16_t drv_nocontrol(void* handle, DriverControlCode code);

struct TransportDriver {
  char name[16];
  DriverRead read;
  DriverWrite write;
  DriverOpen open;
  DriverClose close;
  DriverPoll poll;  // null: no work of its own between reads and writes
  DriverControl control = drv_nocontrol;
};

struct TransportHandle {
  const TransportDriver* driver;
  void* handle;  // the driver's own handle
};

// The serial port's byte operations (filled by the serial port driver).
struct SerialLineOps {
  int16_t (*open)(SerialPorts& ports, const char* port_name, int32_t baud, void** port, int16_t* fresh);
  int16_t (*close)(SerialPorts& ports, void* port);
  int16_t (*put_byte)(void* port, uint8_t byte);
  int16_t (*get_byte)(void* port, uint8_t* byte, uint32_t timeout_ms);
};

// The ordered driver list, ending in a null entry.
extern const TransportDriver* const driver_list[];

const TransportDriver* drv_find(const char* name);
ErrorPair drv_open(TransportContext& context, const char* profile, TransportHandle** out, SettingsProvider provider);
int16_t drv_close(TransportHandle* transport);
// Passes a control to the transport's driver (no transport: nothing to do, 0).
int16_t drv_control(TransportHandle* transport, DriverControlCode code);
