// The serial port driver over the platform's serial line.
#include "transport/serial_port.h"

#include <cstdio>
#include <cstring>

#include "diag/error_state.h"
#include "diag/failure.h"
#include "platform/clock.h"
#include "platform/memory.h"

const SerialLineOps serial_line_ops = {
    ser_open,
    ser_close,
    ser_putbyte,
    ser_getbyte,
};


namespace {

constexpr Failure kNotOpened{ErrorClass::Comm, kErrSerialPortOpen};  // also: table full, name too long
constexpr Failure kNoMemory{ErrorClass::Resource, kErrSerialPortMemory};

// Index of the port in the table, or -1.
int find_open(const SerialPorts& ports, const SerialPort* port) {
  for (uint16_t i = 0; i < ports.count; ++i)
    if (ports.ports[i] == port) return i;
  return -1;
}

SerialHangUp* find_hang_up(SerialPorts& ports, const char* name) {
  for (uint16_t i = 0; i < ports.hang_up_count; ++i)
    if (std::strcmp(ports.hang_ups[i].name, name) == 0) return &ports.hang_ups[i];
  return nullptr;
}

void remember_hang_up(SerialPorts& ports, const char* name, uint64_t at_ms) {
  SerialHangUp* h = find_hang_up(ports, name);
  if (!h) {
    if (ports.hang_up_count == kMaxOpenPorts) {
      uint16_t oldest = 0;
      for (uint16_t i = 1; i < ports.hang_up_count; ++i)
        if (ports.hang_ups[i].at_ms < ports.hang_ups[oldest].at_ms) oldest = i;
      h = &ports.hang_ups[oldest];
    } else {
      h = &ports.hang_ups[ports.hang_up_count++];
    }
    std::strcpy(h->name, name);
  }
  h->at_ms = at_ms;
}

// Waits until the port's DTR has been low for kHangUpHoldMs since its last
// hang-up, then forgets the hang-up.
void wait_out_hang_up(SerialPorts& ports, const char* name) {
  SerialHangUp* h = find_hang_up(ports, name);
  if (!h) return;
  const uint64_t now = plat_system_steady_ms();
  const uint64_t since = now >= h->at_ms ? now - h->at_ms : 0;
  if (since < kHangUpHoldMs) {
    const auto rest = static_cast<uint32_t>(kHangUpHoldMs - since);
    err_report<Event::PortHangingUp>(ports.diag, name, rest);
    plat_linepause(rest);
  }
  *h = ports.hang_ups[--ports.hang_up_count];
}

const char* open_error_text(LineOpenError why) {
  switch (why) {
    case LineOpenError::Missing: return "no such device";
    case LineOpenError::InUse: return "in use by another program";
    case LineOpenError::Denied: return "permission denied";
    case LineOpenError::NotAPort: return "not a serial port";
    case LineOpenError::None: case LineOpenError::Other: break;
  }
  return "the system refused it";
}

// Fails as not opened, naming the device and why.
int16_t fail_open(Diagnostics& diag, const char* name, const char* why) {
  char cause[kSerialPortNameSize + 64];
  std::snprintf(cause, sizeof cause, "%.*s (%s)", static_cast<int>(kSerialPortNameSize), name, why);
  return err_raise(diag, kNotOpened, cause);
}

void forget(SerialPorts& ports, const SerialPort* port) {
  const int at = find_open(ports, port);
  if (at < 0) return;
  for (uint16_t i = static_cast<uint16_t>(at); i + 1 < ports.count; ++i)
    ports.ports[i] = ports.ports[i + 1];
  ports.ports[--ports.count] = nullptr;
}

}  // namespace

int16_t ser_open(SerialPorts& ports, const char* name, int32_t rate, void** port, int16_t* fresh) {
  if (fresh) *fresh = 0;
  if (port) *port = nullptr;
  if (!name || !port) return err_raise(ports.diag, kNotOpened, "no device named");

  for (uint16_t i = 0; i < ports.count; ++i) {
    if (std::strcmp(ports.ports[i]->name, name) == 0) {
      *port = ports.ports[i];  // shared: the rate is not applied again
      return 0;
    }
  }
  // A name that does not fit is refused rather than cut: cut, it could name
  // another device. A full table refuses a 17th port.
  if (std::strlen(name) >= kSerialPortNameSize) return fail_open(ports.diag, name, "the name is too long");
  if (ports.count >= kMaxOpenPorts) return fail_open(ports.diag, name, "16 ports are open already");

  PlatOwned<SerialPort> p = plat_allocrecord<SerialPort>(ports.seams);
  if (!p) return err_raise(ports.diag, kNoMemory);
  wait_out_hang_up(ports, name);
  LineOpenError why = LineOpenError::None;
  if (!plat_lineopen(&p->line, name, &why)) return fail_open(ports.diag, name, open_error_text(why));
  ports.ports[ports.count++] = p.get();
  std::strcpy(p->name, name);

  if (ser_setline(p.get(), rate) != 0) {
    forget(ports, p.get());
    plat_lineclose(&p->line);
    return kLineSettingsRefused;  // no error state, no event
  }
  plat_linetimeouts(&p->line, kOpenTimeouts);
  // The field records the read wait the port has now, so that a first read
  // with another time-out (0 included) applies its own instead of waiting
  // the 5 s of the open.
  p->read_timeout = kOpenTimeouts.read_total_constant;
  *port = p.release();
  if (fresh) *fresh = 1;
  return 0;
}

int16_t ser_setline(SerialPort* port, int32_t rate) {
  if (!port) return 1;
  return plat_linesetup(&port->line, rate < 0 ? 0u : static_cast<uint32_t>(rate)) ? 0 : 1;
}

int16_t ser_close(SerialPorts& ports, void* handle) {
  auto* p = static_cast<SerialPort*>(handle);
  // Only a port of the table is closed: a second close of a shared port must
  // not free it twice.
  if (!p || find_open(ports, p) < 0) return 0;
  forget(ports, p);
  plat_linerestore(&p->line);
  // Restoring the settings may raise DTR again (Windows does): lower it last.
  plat_linedtr(&p->line, false);
  plat_lineclose(&p->line);
  remember_hang_up(ports, p->name, plat_system_steady_ms());
  plat_free(p);
  return 0;
}

int16_t ser_putbyte(void* handle, uint8_t byte) {
  auto* p = static_cast<SerialPort*>(handle);
  if (!p) return kLineFailed;
  return plat_lineput(&p->line, byte) ? 0 : kLineFailed;
}

int16_t ser_getbyte(void* handle, uint8_t* byte, uint32_t timeout_ms) {
  auto* p = static_cast<SerialPort*>(handle);
  if (!p || !byte) return kLineFailed;
  // Consecutive reads with the same time-out do not set it again.
  if (timeout_ms != p->read_timeout) {
    p->read_timeout = timeout_ms;
    plat_linetimeouts(&p->line, read_timeouts(timeout_ms));
  }
  return static_cast<int16_t>(plat_lineget(&p->line, byte));
}
