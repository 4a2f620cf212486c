// The "ASYNC" driver: opens the serial port, dials when the port is new, and
// gives the exchange layer a channel of the link as its transport. It is the
// thin loop around each port's link engine: it reads the line, feeds the
// engine the bytes with the time, and writes the frames the engine hands out.
#pragma once

#include <array>
#include <cstdint>

#include "platform/clock.h"
#include "platform/serial_line.h"
#include "settings/setting_items.h"
#include "transport/link_engine.h"
#include "transport/modem_dial.h"
#include "transport/serial_port.h"
#include "transport/transport.h"

extern const TransportDriver async_driver;

// Brings a freshly opened line to the switch (the dialling procedure).
using LinkDialer = int16_t (*)(const DialLine& line, const char* profile, const char* dial_mode,
                               SettingsProvider provider);
// A steady clock in milliseconds.
using LinkClock = uint64_t (*)();

class LinkPorts;

// One serial port carrying the link: its line and its engine.
struct LinkPort {
  LinkPorts* owner;
  SerialPorts* serial;         // the table the line was opened in
  void* line;                  // as the serial line's open gave it
  const SerialLineOps* ops;    // the operations that opened it
  uint16_t refs;               // open channels on this port
  LinkEngine engine;
};

// The ports carrying the link, in order of adding, and the channel numbers in
// use on them (one numbering for all ports, at most kLinkChannels channels).
// Its owner holds it for as long as channels may be open.
class LinkPorts {
 public:
  LinkPorts(Diagnostics& diagnostics, PlatformSeams& platform) : diag(diagnostics), seams(platform) {}
  LinkPorts(const LinkPorts&) = delete;
  LinkPorts& operator=(const LinkPorts&) = delete;
  // Lets go of every port and channel without a step; the lines stay with
  // the serial port table.
  ~LinkPorts() = default;

  Diagnostics& diag;     // where the link's failures and events go
  PlatformSeams& seams;  // ports and channels are taken through them
  // What the driver reaches the lines, the time and the switch through; the
  // defaults are the real ones, a test puts in its own.
  const SerialLineOps* line_ops = &serial_line_ops;
  LinkClock clock = plat_system_steady_ms;
  LinkDialer dialer = mdm_dial;

  uint16_t count() const { return count_; }
  LinkPort* port(uint16_t i) const { return i < count_ ? ports_[i].get() : nullptr; }
  LinkChannel* channel(uint16_t number) const;

  // The port of the line, added when new (null with the error raised).
  LinkPort* add(SerialPorts& serial, void* line);
  // One channel fewer on the port; the last one closes the line.
  void release(LinkPort* port);
  // A new channel on the line, or null with the error raised (result in *result).
  LinkChannel* open_channel(SerialPorts& serial, void* line, int16_t* result);

 private:
  struct Delete {
    void operator()(LinkPort* p) const;
  };
  std::array<std::unique_ptr<LinkPort, Delete>, kLinkPorts> ports_;
  uint16_t count_ = 0;
};

int16_t lnk_open(TransportContext& context, const char* profile, void** handle, SettingsProvider provider);
int16_t lnk_close(void* handle);
// One engine step serving the channel (its failure stays in the error state),
// then what the channel holds; the step waits at most wait_ms for the switch
// when the channel holds nothing.
ErrorPair lnk_read(void* handle, uint8_t* buffer, uint32_t capacity, uint32_t* count, uint32_t wait_ms);
DriverResult lnk_write(void* handle, const uint8_t* data, uint32_t length, uint32_t* count);
// One engine step serving the channel, waiting at most wait_ms for the switch.
DriverResult lnk_poll(void* handle, uint32_t wait_ms);
// RequestTurn gives the channel's port the send turn.
int16_t lnk_control(void* handle, DriverControlCode code);

// One engine step on the port, serving the given channel or the next one in
// rotation: receive in the receive turn (waiting at most wait_ms for a first
// byte), the channel's timers, send in the send turn.
int16_t lnk_service(LinkPort& port, LinkChannel* channel, uint32_t wait_ms = 0);
inline int16_t lnk_service(LinkChannel* channel, uint32_t wait_ms = 0) {
  return lnk_service(*channel->port, channel, wait_ms);
}
// Keeps the engine going until the switch has acknowledged everything queued
// (the channel may not end, the line may not fail, and kLinkCloseDrainMs
// bounds it), then releases the channel and its port. Always 0.
int16_t lnk_closechannel(LinkChannel* channel);
