// The serial port driver: four byte operations on a named port, filling the
// SerialLineOps table, and the table of ports open in the library with the
// times they were hung up.
#pragma once

#include <cstddef>
#include <cstdint>

#include "diag/diagnostics.h"
#include "platform/seams.h"
#include "platform/serial_line.h"
#include "transport/transport.h"

inline constexpr std::size_t kSerialPortNameSize = 128;
inline constexpr std::size_t kMaxOpenPorts = 16;

// One open port, owned by the driver from ser_open to ser_close.
struct SerialPort {
  PlatLine line;                    // the platform's port, with its saved settings
  char name[kSerialPortNameSize];   // as given to ser_open; compared exactly
  uint32_t read_timeout;            // the read time-out (ms) the port has now
};

// When a recently closed port was hung up, by name.
struct SerialHangUp {
  char name[kSerialPortNameSize];
  uint64_t at_ms;  // on the platform's steady line clock
};

// The open ports in order of opening (closing one moves the later ones down),
// and when recently closed ones were hung up: DTR stays low from then until
// the next open of that name, which waits until kHangUpHoldMs have passed.
// The oldest hang-up gives way when its table is full. Its owner holds it for
// as long as ports may be open.
struct SerialPorts {
  SerialPorts(Diagnostics& diagnostics, PlatformSeams& platform) : diag(diagnostics), seams(platform) {}
  SerialPorts(const SerialPorts&) = delete;
  SerialPorts& operator=(const SerialPorts&) = delete;

  Diagnostics& diag;     // where the opens' failures and events go
  PlatformSeams& seams;  // the ports' records are taken through them
  SerialPort* ports[kMaxOpenPorts] = {};
  uint16_t count = 0;
  SerialHangUp hang_ups[kMaxOpenPorts] = {};
  uint16_t hang_up_count = 0;
};

// What the byte operations return besides 0 and a raised class: nothing is
// recorded for either, the caller decides what it means.
inline constexpr int16_t kLineSettingsRefused = -1;  // ser_open: the system refused the line settings
inline constexpr int16_t kLineFailed = -1;           // ser_putbyte, ser_getbyte: the line failed

// How long a port's DTR is held low when it is hung up. A modem needs DTR low
// for its detect time before it takes the drop as a hang-up, and then goes
// on-hook; a port opened again sooner would raise DTR before the modem has
// noticed, so ser_open waits out the rest of this time.
inline constexpr uint32_t kHangUpHoldMs = 1000;

// (name, rate in bits per second, out port, out fresh) -> 0,
// kLineSettingsRefused, or a raised class (kErrSerialPortOpen,
// kErrSerialPortMemory; the text names the device and why it cannot be opened). A name already open
// gives that port again with fresh 0. A port hung up less than kHangUpHoldMs
// ago is opened once that time has passed (event 1027 says so).
int16_t ser_open(SerialPorts& ports, const char* name, int32_t rate, void** port, int16_t* fresh);
// Hangs up: puts the settings found at open back, lowers DTR and closes; the
// time is remembered for the next open of the name. 0. A port that is not
// open is left alone.
int16_t ser_close(SerialPorts& ports, void* port);
// 0 when the byte was written, kLineFailed otherwise.
int16_t ser_putbyte(void* port, uint8_t byte);
// 1 a byte arrived, 0 none within timeout_ms (0: only what is there), kLineFailed.
int16_t ser_getbyte(void* port, uint8_t* byte, uint32_t timeout_ms);
// Speed, framing and flow control; 0, or 1 when the system refused them.
int16_t ser_setline(SerialPort* port, int32_t rate);

extern const SerialLineOps serial_line_ops;
