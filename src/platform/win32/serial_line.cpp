// Win32 back end of the serial line: a communications port, set up through
// its line-settings record (DCB) and its time-out record (COMMTIMEOUTS).
// Every call is synchronous (no overlapped I/O) and moves one byte.
#include "platform/serial_line.h"

#include <windows.h>

#include <cstring>

namespace {

// What the port had when it was opened, put back at the close.
struct SavedLine {
  DCB settings;
  COMMTIMEOUTS timeouts;
};
static_assert(sizeof(SavedLine) <= kLineSavedSize, "the saved settings must fit the line record");

HANDLE handle_of(const PlatLine* line) { return reinterpret_cast<HANDLE>(line->handle); }

COMMTIMEOUTS record_of(const LineTimeouts& t) {
  COMMTIMEOUTS c;
  c.ReadIntervalTimeout = t.read_interval;
  c.ReadTotalTimeoutMultiplier = t.read_total_multiplier;
  c.ReadTotalTimeoutConstant = t.read_total_constant;
  c.WriteTotalTimeoutMultiplier = t.write_total_multiplier;
  c.WriteTotalTimeoutConstant = t.write_total_constant;
  return c;
}

LineTimeouts timeouts_of(const COMMTIMEOUTS& c) {
  return {c.ReadIntervalTimeout, c.ReadTotalTimeoutMultiplier, c.ReadTotalTimeoutConstant,
          c.WriteTotalTimeoutMultiplier, c.WriteTotalTimeoutConstant};
}

bool listed_speed(uint32_t rate) {
  for (uint32_t s : kLineSpeeds)
    if (s == rate) return true;
  return false;
}

// The switches of kLineSwitches written into a DCB (the bit fields take
// constants, one case each).
void apply_switches(DCB& d) {
  constexpr LineSwitches s = kLineSwitches;
  d.fBinary = s.binary ? 1 : 0;
  d.fParity = s.parity_check ? 1 : 0;
  d.fOutxCtsFlow = s.cts_out_flow ? 1 : 0;
  d.fOutxDsrFlow = s.dsr_out_flow ? 1 : 0;
  switch (s.dtr) {
    case DtrControl::Disable: d.fDtrControl = DTR_CONTROL_DISABLE; break;
    case DtrControl::Enable: d.fDtrControl = DTR_CONTROL_ENABLE; break;
    case DtrControl::Handshake: d.fDtrControl = DTR_CONTROL_HANDSHAKE; break;
  }
  d.fDsrSensitivity = s.dsr_sensitivity ? 1 : 0;
  d.fTXContinueOnXoff = s.tx_continue_on_xoff ? 1 : 0;
  d.fOutX = s.xon_xoff_out ? 1 : 0;
  d.fInX = s.xon_xoff_in ? 1 : 0;
  switch (s.rts) {
    case RtsControl::Disable: d.fRtsControl = RTS_CONTROL_DISABLE; break;
    case RtsControl::Enable: d.fRtsControl = RTS_CONTROL_ENABLE; break;
    case RtsControl::Handshake: d.fRtsControl = RTS_CONTROL_HANDSHAKE; break;
    case RtsControl::Toggle: d.fRtsControl = RTS_CONTROL_TOGGLE; break;
  }
  d.fAbortOnError = s.abort_on_error ? 1 : 0;
  d.ByteSize = s.byte_size;
  switch (s.parity) {
    case LineParity::None: d.Parity = NOPARITY; break;
    case LineParity::Odd: d.Parity = ODDPARITY; break;
    case LineParity::Even: d.Parity = EVENPARITY; break;
  }
  switch (s.stop_bits) {
    case LineStopBits::One: d.StopBits = ONESTOPBIT; break;
    case LineStopBits::OnePointFive: d.StopBits = ONE5STOPBITS; break;
    case LineStopBits::Two: d.StopBits = TWOSTOPBITS; break;
  }
}

LineOpenError open_error(DWORD err) {
  switch (err) {
    case ERROR_FILE_NOT_FOUND: case ERROR_PATH_NOT_FOUND: case ERROR_INVALID_NAME: case ERROR_BAD_UNIT:
      return LineOpenError::Missing;
    // A port another program holds is refused as access denied: Windows
    // opens ports exclusively, so this is the usual reason.
    case ERROR_ACCESS_DENIED: case ERROR_SHARING_VIOLATION: return LineOpenError::InUse;
    default: return LineOpenError::Other;
  }
}

}  // namespace

bool plat_lineopen(PlatLine* line, const char* name, LineOpenError* why) {
  LineOpenError unused = LineOpenError::None;
  LineOpenError& reason = why ? *why : unused;
  reason = LineOpenError::None;
  if (!line || !name) {
    reason = LineOpenError::Other;
    return false;
  }
  std::memset(line, 0, sizeof *line);
  line->handle = kNoLineHandle;
  // The name unchanged, read and write, no sharing, an existing port only.
  HANDLE h = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_WRITE_THROUGH,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    reason = open_error(GetLastError());
    return false;
  }
  SavedLine saved;
  std::memset(&saved, 0, sizeof saved);
  saved.settings.DCBlength = sizeof(DCB);
  GetCommState(h, &saved.settings);
  PurgeComm(h, PURGE_RXCLEAR);
  GetCommTimeouts(h, &saved.timeouts);
  std::memcpy(line->saved, &saved, sizeof saved);
  line->handle = reinterpret_cast<std::intptr_t>(h);
  line->timeouts = timeouts_of(saved.timeouts);
  return true;
}

bool plat_linesetup(PlatLine* line, uint32_t rate) {
  if (!line || line->handle == kNoLineHandle) return false;
  HANDLE h = handle_of(line);
  DCB d;
  std::memset(&d, 0, sizeof d);
  d.DCBlength = sizeof(DCB);
  GetCommState(h, &d);  // what the port has now; the rest stays as found
  if (listed_speed(rate)) d.BaudRate = rate;
  apply_switches(d);
  if (!SetCommState(h, &d)) return false;
  SetupComm(h, kLineQueueSize, kLineQueueSize);
  return true;
}

void plat_linetimeouts(PlatLine* line, const LineTimeouts& timeouts) {
  if (!line || line->handle == kNoLineHandle) return;
  COMMTIMEOUTS c = record_of(timeouts);
  SetCommTimeouts(handle_of(line), &c);
  line->timeouts = timeouts;
}

namespace {

// With fAbortOnError set, a line error (a framing or parity error, an
// overrun) fails every later read and write of the port until it is
// cleared. Cleared here, a noisy byte costs that byte (the link protocol
// resends it) rather than the port. False when the port cannot be cleared
// (it is gone).
bool clear_line_error(PlatLine* line) {
  DWORD errors = 0;
  COMSTAT status;
  std::memset(&status, 0, sizeof status);
  return ClearCommError(handle_of(line), &errors, &status) != 0;
}

}  // namespace

bool plat_lineput(PlatLine* line, uint8_t value) {
  if (!line || line->handle == kNoLineHandle) return false;
  DWORD written = 0;
  // A write that ran out of time succeeds with nothing written: it is not tried again.
  if (WriteFile(handle_of(line), &value, 1, &written, nullptr)) return written == 1;
  // Once more after a line error, which fails the write without touching it.
  if (!clear_line_error(line)) return false;
  written = 0;
  return WriteFile(handle_of(line), &value, 1, &written, nullptr) && written == 1;
}

int plat_lineget(PlatLine* line, uint8_t* out) {
  if (!line || !out || line->handle == kNoLineHandle) return -1;
  DWORD n = 0;
  const BOOL ok = ReadFile(handle_of(line), out, 1, &n, nullptr);
  if (!ok && !clear_line_error(line)) return -1;
  if (n == 0) return 0;  // nothing within the time-out, or a byte lost to a line error
  return ok ? 1 : -1;
}

void plat_linerestore(PlatLine* line) {
  if (!line || line->handle == kNoLineHandle) return;
  SavedLine saved;
  std::memcpy(&saved, line->saved, sizeof saved);
  SetCommTimeouts(handle_of(line), &saved.timeouts);
  SetCommState(handle_of(line), &saved.settings);
}

void plat_linedtr(PlatLine* line, bool raised) {
  if (!line || line->handle == kNoLineHandle) return;
  EscapeCommFunction(handle_of(line), raised ? SETDTR : CLRDTR);
}


void plat_linepause(uint32_t ms) { Sleep(ms); }

void plat_lineclose(PlatLine* line) {
  if (!line || line->handle == kNoLineHandle) return;
  CloseHandle(handle_of(line));
  line->handle = kNoLineHandle;
}
