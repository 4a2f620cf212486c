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

#include "transport/link_engine_clock.h"
#include "transport/link_frame.h"
#include "transport/link_ring.h"
#include "transport/link_turn.h"
#include "transport/transport.h"

inline constexpr uint16_t kLinkChannels = 10;
inline constexpr uint16_t kLinkPorts = 10;
// Unacknowledged bytes a channel accepts from its writer.
inline constexpr uint32_t kLinkSendLimit = kLinkRingSize;
// How long the decoder waits for each further byte once a frame has started.
inline constexpr uint32_t kLinkInFrameWaitMs = 3000;

// The link's timers, all on the link clock (milliseconds). Each is well inside
// the reply time-out, so the link ends with its own verdict before the
// exchange gives up on the reply.
//
// Without any answer this long after our last frame (and with no byte arriving
// since), bytes in flight go again, and a frame of the switch we know we lost
// is asked for again. The line time of two of the largest frames at the line's
// rate is added, so a slow line is not taken for a silent one.
inline constexpr uint32_t kLinkResendMs = 1000;
// With bytes sent and none of them acknowledged for this long, the link gives
// up (event 1019, -2 code 60). A noisy line that still lets some frames
// through never reaches it; a dead one does.
inline constexpr uint32_t kLinkGiveUpMs = 20000;
// The close waits at most this long for the switch to acknowledge what is
// queued (the reply's acknowledgement above all) before it lets go of the line.
inline constexpr uint32_t kLinkCloseDrainMs = 10000;
// Each step of that wait waits this long for the switch's first byte.
inline constexpr uint32_t kLinkCloseStepWaitMs = 100;
// Steps the close takes at most, whatever the clock says: a clock that stands
// still must not hold the close for ever.
inline constexpr uint32_t kLinkCloseMaxSteps = 2000;
// Payload of a frame: halved at every go-back, down to the least, and grown
// back by a step at every advancing acknowledgement, up to the most. Smaller
// frames are spoiled less often on a noisy line.
inline constexpr uint16_t kLinkLeastFramePayload = 32;
inline constexpr uint16_t kLinkFrameGrowth = 16;
// Assumed for the resend timer when the profile gave no rate.
inline constexpr uint32_t kLinkAssumedBaud = 9600;

enum class LinkChannelState : uint8_t {
  Open,
  Dead,      // the switch said so, or the link gave up: no more reading or writing
  LineLost,  // the line under the channel failed (hung up, gone): no more reading or writing
};

// The ASYNC driver's handle: one channel of the link.
struct LinkChannel {
  LinkRing rx;             // received in order, not yet read
  bool ack_due;            // bytes were received or read since the last frame
  uint16_t index;          // channel number, also its entry in the channel table
  uint64_t last_sent_ms;   // link clock of the last frame sent on this channel
  uint64_t progress_ms;    // link clock of the last advancing acknowledgement, or of the
                           // first frame sent when nothing was outstanding
  uint32_t acked;          // bytes of our stream the switch holds
  uint16_t peer_window;    // the switch's last announced window
  uint32_t send_seq;       // stream position of the next byte to send
  uint32_t sent_end;       // stream position after the farthest byte ever sent
  uint32_t queued;         // bytes accepted and not yet acknowledged
  uint32_t in_flight;      // bytes sent and not yet acknowledged
  LinkRing tx;             // accepted and not yet sent; sent bytes stay behind get
  uint32_t rx_expected;    // stream position of the next byte from the switch
  LinkPort* port;
  uint16_t retries;        // go-backs since the last advancing acknowledgement
  uint16_t frame_payload;  // payload bytes a frame may carry now
  uint16_t unanswered;     // frames with bytes sent and not yet answered by a data frame
  uint16_t stale_answers;  // answers still due to frames sent before the last go-back
  bool lost_frame;         // a frame from the switch was spoiled since its last good one
  bool lost_answered;      // that loss was answered at once at the present positions
  bool answer_due;         // a frame goes out at the next send turn to ask for what was lost
  bool reader_waiting;     // the reader found nothing at its last read: the switch owes bytes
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
// Keeps the engine going until the switch has acknowledged everything queued
// (the channel may not end, the line may not fail, and kLinkCloseDrainMs
// bounds it), then releases the channel and its port. Always 0.
int16_t lnk_closechannel(LinkChannel* channel);

// One engine step, serving the given channel or the next one in rotation.
// wait_ms: how long the receive step waits for a first byte (0: only what has
// arrived).
int16_t lnk_service(LinkChannel* channel, uint32_t wait_ms = 0);
int16_t lnk_sendframe(LinkChannel* channel);
int16_t lnk_receiveframe(uint32_t wait_ms = 0);
// Goes back: the bytes in flight will be sent again (always 0: the link
// gives up on time, not on a count of go-backs).
int16_t lnk_rewind(LinkChannel* channel);
int16_t lnk_controlhook(LinkChannel* channel, uint8_t command, uint32_t parameter);

// Open ports and channels (for tests and the driver).
uint16_t lnk_portcount();
LinkPort* lnk_port(uint16_t i);
LinkChannel* lnk_channel(uint16_t number);

// How long (ms) a frame on this port waits for the switch to answer before
// the engine asks again.
uint32_t lnk_resendms(const LinkPort& port);

// Closes every channel without a step and forgets all state (tests only).
void lnk_reset_for_tests();
