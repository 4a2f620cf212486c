// The link engine: numbered byte streams to the switch on up to ten channels
// over the serial ports carrying the link, with cumulative acknowledgements, a
// receive window, go-back retransmission, a retry limit and the switch's
// control commands. There are no threads or timers: the engine moves one step
// at a time when the driver calls it, and compares its time-outs with the
// clock then. The turns are half-duplex and library-wide: after sending a
// frame the engine waits for a data frame from the switch (or a new request)
// before it sends again.
#pragma once

#include <cstdint>
#include <span>

#include "transport/link_frame.h"
#include "transport/link_ring.h"
#include "transport/link_turn.h"
#include "transport/transport.h"

inline constexpr uint16_t kLinkChannels = 10;
inline constexpr uint16_t kLinkPorts = 10;
// Unacknowledged bytes a channel accepts from its writer.
inline constexpr uint32_t kLinkSendLimit = kLinkRingSize;
// Seconds without a frame on a channel with bytes in flight before it goes back.
inline constexpr uint32_t kLinkSilenceLimit = 30;
// Go-backs without an advancing acknowledgement a channel survives.
inline constexpr uint16_t kLinkRetryLimit = 3;
// How long the decoder waits for each further byte once a frame has started.
inline constexpr uint32_t kLinkInFrameWaitMs = 3000;

enum class LinkChannelState : uint8_t {
  Open,
  Dead,  // the switch said so, or too many go-backs: no more reading or writing
};

// The ASYNC driver's handle: one channel of the link.
struct LinkChannel {
  LinkRing rx;             // received in order, not yet read
  bool ack_due;            // bytes were received or read since the last frame
  uint16_t index;          // channel number, also its entry in the channel table
  uint32_t last_activity;  // clock of the last frame sent or data frame received
  uint32_t acked;          // bytes of our stream the switch holds
  uint16_t peer_window;    // the switch's last announced window
  uint32_t send_seq;       // stream position of the next byte to send
  uint32_t queued;         // bytes accepted and not yet acknowledged
  uint32_t in_flight;      // bytes sent and not yet acknowledged
  LinkRing tx;             // accepted and not yet sent; sent bytes stay behind get
  uint32_t rx_expected;    // stream position of the next byte from the switch
  LinkPort* port;
  uint16_t retries;  // go-backs since the last advancing acknowledgement
  LinkChannelState state;
};

// The engine reaches the line through link_line_ops (serial_port.h).

// Called with every control frame for an open channel with a known command.
using LinkControlHook = int16_t (*)(LinkChannel* channel, uint8_t command, uint32_t parameter);

void lnk_register(LinkControlHook hook);
// Whether lnk_register has run since load.
bool lnk_registered();

LinkPort* lnk_addport(void* line);
void lnk_releaseport(LinkPort* port);
// A new channel on the line, or null with the error raised (result in *result).
LinkChannel* lnk_openchannel(void* line, int16_t* result);
int16_t lnk_closechannel(LinkChannel* channel);

// One engine step, serving the given channel or the next one in rotation.
// wait_ms: how long the receive step waits for a first byte (0: only what has
// arrived).
int16_t lnk_service(LinkChannel* channel, uint32_t wait_ms = 0);
int16_t lnk_sendframe(LinkChannel* channel);
int16_t lnk_receiveframe(uint32_t wait_ms = 0);
int16_t lnk_rewind(LinkChannel* channel);
int16_t lnk_controlhook(LinkChannel* channel, uint8_t command, uint32_t parameter);

// Open ports and channels (for tests and the driver).
uint16_t lnk_portcount();
LinkPort* lnk_port(uint16_t i);
LinkChannel* lnk_channel(uint16_t number);

// Closes every channel without a step and forgets all state (tests only).
void lnk_reset_for_tests();
