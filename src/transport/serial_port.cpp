// The serial port driver over the platform's serial line.
#include "transport/serial_port.h"

#include <cstring>

#include "diag/error_state.h"
#include "platform/memory.h"

OpenPorts open_ports;

const SerialLineOps serial_line_ops = {
    ser_open,
    ser_close,
    ser_putbyte,
    ser_getbyte,
};

const SerialLineOps* dial_line_ops = &serial_line_ops;
const SerialLineOps* link_line_ops = &serial_line_ops;

namespace {

constexpr int16_t kClassComm = -2;
constexpr int16_t kClassResource = -6;

// Index of the port in open_ports, or -1.
int find_open(const SerialPort* port) {
  for (uint16_t i = 0; i < open_ports.count; ++i)
    if (open_ports.ports[i] == port) return i;
  return -1;
}

void forget(const SerialPort* port) {
  const int at = find_open(port);
  if (at < 0) return;
  for (uint16_t i = static_cast<uint16_t>(at); i + 1 < open_ports.count; ++i)
    open_ports.ports[i] = open_ports.ports[i + 1];
  open_ports.ports[--open_ports.count] = nullptr;
}

}  // namespace

int16_t ser_open(const char* name, int32_t rate, void** port, int16_t* fresh) {
  if (fresh) *fresh = 0;
  if (port) *port = nullptr;
  if (!name || !port) return err_fail(kClassComm, kCodePortNotOpened);

  for (uint16_t i = 0; i < open_ports.count; ++i) {
    if (std::strcmp(open_ports.ports[i]->name, name) == 0) {
      *port = open_ports.ports[i];  // shared: the rate is not applied again
      return 0;
    }
  }
  // A name that does not fit is refused rather than cut: cut, it could name
  // another device. A full table refuses a 17th port.
  if (std::strlen(name) >= kSerialPortNameSize || open_ports.count >= kMaxOpenPorts)
    return err_fail(kClassComm, kCodePortNotOpened);

  auto* p = static_cast<SerialPort*>(plat_alloc(sizeof(SerialPort)));
  if (!p) return err_fail(kClassResource, kCodePortNoMemory);
  if (!plat_lineopen(&p->line, name)) {
    plat_free(p);
    return err_fail(kClassComm, kCodePortNotOpened);
  }
  open_ports.ports[open_ports.count++] = p;
  std::strcpy(p->name, name);

  if (ser_setline(p, rate) != 0) {
    forget(p);
    plat_lineclose(&p->line);
    plat_free(p);
    return -1;  // refused settings: no error state, no event
  }
  plat_linetimeouts(&p->line, kOpenTimeouts);
  // The field records the read wait the port has now, so that a first read
  // with another time-out (0 included) applies its own instead of waiting
  // the 5 s of the open.
  p->read_timeout = kOpenTimeouts.read_total_constant;
  *port = p;
  if (fresh) *fresh = 1;
  return 0;
}

int16_t ser_setline(SerialPort* port, int32_t rate) {
  if (!port) return 1;
  return plat_linesetup(&port->line, rate < 0 ? 0u : static_cast<uint32_t>(rate)) ? 0 : 1;
}

int16_t ser_close(void* handle) {
  auto* p = static_cast<SerialPort*>(handle);
  // Only a port of the table is closed: a second close of a shared port must
  // not free it twice.
  if (!p || find_open(p) < 0) return 0;
  forget(p);
  plat_linerestore(&p->line);
  plat_lineclose(&p->line);
  plat_free(p);
  return 0;
}

int16_t ser_putbyte(void* handle, uint8_t byte) {
  auto* p = static_cast<SerialPort*>(handle);
  if (!p) return -1;
  return plat_lineput(&p->line, byte) ? 0 : -1;
}

int16_t ser_getbyte(void* handle, uint8_t* byte, uint32_t timeout_ms) {
  auto* p = static_cast<SerialPort*>(handle);
  if (!p || !byte) return -1;
  // Consecutive reads with the same time-out do not set it again.
  if (timeout_ms != p->read_timeout) {
    p->read_timeout = timeout_ms;
    plat_linetimeouts(&p->line, read_timeouts(timeout_ms));
  }
  return static_cast<int16_t>(plat_lineget(&p->line, byte));
}
