// Serial lines (communications ports), opaque to the layers above. This header
// is the whole contract: the POSIX back end (posix/serial_line.cpp, termios)
// and the Win32 back end (win32/serial_line.cpp, DCB and COMMTIMEOUTS)
// implement the same functions, and both
// take the line's switches and time-outs from the constant descriptions below,
// so the two systems set a port up the same way.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- What a port is set to -------------------------------------------------

// The Windows line-settings record (DCB) switches a port gets, in the DCB's own
// terms; the POSIX back end maps each onto termios (noted per member).
enum class DtrControl : uint8_t { Disable, Enable, Handshake };
enum class RtsControl : uint8_t { Disable, Enable, Handshake, Toggle };
enum class LineParity : uint8_t { None, Odd, Even };
enum class LineStopBits : uint8_t { One, OnePointFive, Two };

struct LineSwitches {
  bool binary;               // fBinary                        (always so on POSIX)
  bool parity_check;         // fParity                        INPCK
  bool cts_out_flow;         // fOutxCtsFlow                   CRTSCTS (with RTS handshake)
  bool dsr_out_flow;         // fOutxDsrFlow                   (no termios switch)
  DtrControl dtr;            // fDtrControl                    DTR raised (TIOCMBIS)
  bool dsr_sensitivity;      // fDsrSensitivity                (no termios switch)
  bool tx_continue_on_xoff;  // fTXContinueOnXoff              IXANY
  bool xon_xoff_out;         // fOutX                          IXON
  bool xon_xoff_in;          // fInX                           IXOFF
  RtsControl rts;            // fRtsControl                    CRTSCTS (with CTS flow)
  bool abort_on_error;       // fAbortOnError                  (no termios switch)
  uint8_t byte_size;         // ByteSize                       CS8
  LineParity parity;         // Parity                         PARENB off
  LineStopBits stop_bits;    // StopBits                       CSTOPB off
  // The error-character and null-discard switches and the XON/XOFF limits and
  // characters are left as found.
};

// 8N1 with RTS/CTS hardware flow control, DTR on, no software flow control.
inline constexpr LineSwitches kLineSwitches = {
    .binary = true,
    .parity_check = false,
    .cts_out_flow = true,
    .dsr_out_flow = false,
    .dtr = DtrControl::Enable,
    .dsr_sensitivity = false,
    .tx_continue_on_xoff = false,
    .xon_xoff_out = false,
    .xon_xoff_in = false,
    .rts = RtsControl::Handshake,
    .abort_on_error = true,
    .byte_size = 8,
    .parity = LineParity::None,
    .stop_bits = LineStopBits::One,
};

// The speeds a port is set to; any other rate keeps the port's own speed.
inline constexpr uint32_t kLineSpeeds[] = {1200, 2400, 4800, 9600, 14400, 19200, 38400, 57600, 115200};

// Driver queue sizes (SetupComm on Windows; nothing to set on POSIX).
inline constexpr uint32_t kLineQueueSize = 2048;

// The Windows time-out record (COMMTIMEOUTS), member for member. With the read
// interval and the read multiplier as below, a one-byte read returns as soon as
// a byte is there and waits at most read_total_constant milliseconds for one
// (0: only what is already there). The POSIX back end keeps the record and
// waits accordingly.
inline constexpr uint32_t kMaxDword = 0xFFFFFFFFu;
struct LineTimeouts {
  uint32_t read_interval;
  uint32_t read_total_multiplier;
  uint32_t read_total_constant;
  uint32_t write_total_multiplier;
  uint32_t write_total_constant;
};

// Writes wait at most this long for the line to take a byte (flow control may
// hold it); after it the byte counts as not written.
inline constexpr uint32_t kLineWriteWaitMs = 5000;

// Set when a port is opened: reads wait up to 5 s, writes up to 5 s.
inline constexpr LineTimeouts kOpenTimeouts = {kMaxDword, kMaxDword, 5000, 0, kLineWriteWaitMs};

// Set by a read with a new time-out of `ms` milliseconds. The write limit stays:
// a line that flow control holds never blocks a write without end.
constexpr LineTimeouts read_timeouts(uint32_t ms) { return {kMaxDword, 0, ms, 0, kLineWriteWaitMs}; }

// ---- The line ----------------------------------------------------------------

// Room for what the platform saves at open and puts back at close (termios on
// POSIX; DCB and COMMTIMEOUTS on Windows). Each back end checks it fits.
inline constexpr std::size_t kLineSavedSize = 128;

// One open port. Plain data, embedded in the serial port record of the
// transport; only the back end reads its members.
struct PlatLine {
  std::intptr_t handle;   // descriptor or HANDLE; kNoLineHandle when closed
  LineTimeouts timeouts;  // the time-outs the port has now
  alignas(8) unsigned char saved[kLineSavedSize];  // settings found at open
};
inline constexpr std::intptr_t kNoLineHandle = -1;

// Why a port could not be opened, as far as the system tells.
enum class LineOpenError : uint8_t {
  None,
  Missing,   // no such device
  InUse,     // another program holds it
  Denied,    // no permission
  NotAPort,  // it exists but is not a communications port
  Other,
};

// Opens the port by name (a device path on POSIX, "COM1" on Windows) for
// reading and writing, exclusively, without making it the controlling
// terminal; saves its settings and time-outs and discards input that was
// waiting from before the open (it cannot answer anything asked after it).
// False when it cannot be opened, with the reason in `why` when given.
bool plat_lineopen(PlatLine* line, const char* name, LineOpenError* why = nullptr);

// Raises or lowers DTR. A modem takes DTR held low as the order to hang up
// and go back to command mode.
void plat_linedtr(PlatLine* line, bool raised);

// A pause of the calling thread: the hang-up of a port is timed by it (and by
// the steady clock of clock.h).
void plat_linepause(uint32_t ms);

// Applies kLineSwitches, raw mode and the speed (`rate` when it is one of
// kLineSpeeds, else the port's own), then the queue sizes. False when the
// system refuses the settings.
bool plat_linesetup(PlatLine* line, uint32_t rate);

// Sets the time-outs of the port.
void plat_linetimeouts(PlatLine* line, const LineTimeouts& timeouts);

// Writes one byte; true when it was written within the write time-out.
bool plat_lineput(PlatLine* line, uint8_t byte);

// Reads one byte within the read time-out: 1 read, 0 none came, -1 failure.
int plat_lineget(PlatLine* line, uint8_t* byte);

// Puts back the time-outs, then the settings saved at open (results ignored).
void plat_linerestore(PlatLine* line);

// Closes the port.
void plat_lineclose(PlatLine* line);
