// What the transport drivers keep from one open to the next: the serial ports
// open in the library and the ports carrying the link; and their owner's
// diagnostics and seams, which every open transport reports to and allocates through. One instance serves
// all connections; its owner passes it to drv_open.
#pragma once

#include "transport/link_driver.h"
#include "transport/serial_port.h"

struct TransportContext {
  TransportContext(Diagnostics& diagnostics, PlatformSeams& platform)
      : diag(diagnostics), seams(platform), serial(diagnostics, platform), link(diagnostics, platform) {}

  Diagnostics& diag;     // where the drivers' failures and events go
  PlatformSeams& seams;  // the drivers' records are taken through them
  SerialPorts serial;
  LinkPorts link;
  // When set, drv_open uses this driver whatever item 104 names (tests).
  const TransportDriver* driver_override = nullptr;
};
