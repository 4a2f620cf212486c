// The serial port driver: four byte operations on a named port, filling the
// SerialLineOps table, and the table of ports open in the library.
#pragma once

#include <cstddef>
#include <cstdint>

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

// The open ports in order of opening; closing one moves the later ones down.
struct OpenPorts {
  SerialPort* ports[kMaxOpenPorts];
  uint16_t count;
};
extern OpenPorts open_ports;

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
int16_t ser_open(const char* name, int32_t rate, void** port, int16_t* fresh);
// Hangs up: puts the settings found at open back, lowers DTR and closes; the
// time is remembered for the next open of the name. 0. A port that is not
// open is left alone.
int16_t ser_close(void* port);
// 0 when the byte was written, kLineFailed otherwise.
int16_t ser_putbyte(void* port, uint8_t byte);
// 1 a byte arrived, 0 none within timeout_ms (0: only what is there), kLineFailed.
int16_t ser_getbyte(void* port, uint8_t* byte, uint32_t timeout_ms);
// Speed, framing and flow control; 0, or 1 when the system refused them.
int16_t ser_setline(SerialPort* port, int32_t rate);

// Forgets when ports were hung up (tests only).
void ser_reset_for_tests();

extern const SerialLineOps serial_line_ops;

// The two library-wide references to the line table: one for the ASYNC
// driver's open and the dial scripts, one for the link engine. The library
// never changes them; unit tests point them at a fake line.
extern const SerialLineOps* dial_line_ops;
extern const SerialLineOps* link_line_ops;
