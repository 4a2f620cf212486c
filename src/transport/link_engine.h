// The link engine of one serial port: numbered byte streams to the switch on
// the port's channels, with cumulative acknowledgements, a receive window,
// go-back retransmission, a retry limit and the switch's control commands.
// It does no I/O and reads no clock: the driver feeds it the line's bytes
// with the time they came, runs its timers with the time of the step, and
// writes the frames it hands out. Its turns are half-duplex: after a frame
// goes out the engine waits for a data frame from the switch (or a new
// request) before it sends again.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "diag/diagnostics.h"
#include "platform/memory.h"
#include "transport/link_frame.h"
#include "transport/link_ring.h"
#include "transport/link_timing.h"

inline constexpr uint16_t kLinkChannels = 10;  // on all ports together
inline constexpr uint16_t kLinkPorts = 10;
// Unacknowledged bytes a channel accepts from its writer.
inline constexpr uint32_t kLinkSendLimit = kLinkRingSize;
// How long the decoder waits for each further byte once a frame has started.
inline constexpr uint32_t kLinkInFrameWaitMs = 3000;

// The link's timers, all on the driver's steady clock (milliseconds). Each is
// well inside the reply time-out, so the link ends with its own verdict before
// the exchange gives up on the reply.
//
// Without any answer for the resend time after our last frame (and with no
// byte arriving since), bytes in flight go again, and a frame of the switch we
// know we lost is asked for again. The resend time follows the measured round
// trip (LinkRoundTrip): never below the line time of the longest frame and its
// answer at the line's rate, and never above this second plus the line time
// of two of the largest frames, which is also the time before the first
// measurement, so a slow line is not taken for a silent one.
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
// Payload of a frame: the size with the least line time per delivered byte at
// the losses seen (LinkLossMeter), never below this.
inline constexpr uint16_t kLinkLeastFramePayload = 32;
// Assumed for the resend timer when the profile gave no rate.
inline constexpr uint32_t kLinkAssumedBaud = 9600;

enum class LinkChannelState : uint8_t {
  Open,
  Dead,      // the switch said so, or the link gave up: no more reading or writing
  LineLost,  // the line under the channel failed (hung up, gone): no more reading or writing
};

// The engine sends one frame in the send turn and then waits in the receive
// turn until a data frame from the switch has been handled or the exchange
// layer hands it the send turn; it starts in the send turn.
enum class LinkTurn : uint8_t { Send, Receive };

// Why a channel goes back, as event 1023 names it.
enum class LinkGoBack : uint8_t {
  RepeatedAck,  // the switch lacks what followed its acknowledgement
  NoAnswer,     // nothing came back within the resend time
  LostAnswer,   // the switch's answer was spoiled and nothing new is left to send
};

struct LinkPort;  // the driver's record of the port (link_driver.h)

// The ASYNC driver's handle: one channel of the link.
struct LinkChannel {
  LinkRing rx;             // received in order, not yet read
  bool ack_due;            // bytes were received or read since the last frame
  uint16_t index;          // channel number, also its entry in the channel tables
  uint64_t last_sent_ms;   // when the last frame on this channel was sent
  uint64_t progress_ms;    // when the last advancing acknowledgement came, or the
                           // first frame sent when nothing was outstanding
  uint32_t acked;          // bytes of our stream the switch holds
  uint16_t peer_window;    // the switch's last announced window
  uint32_t send_seq;       // stream position of the next byte to send
  uint32_t sent_end;       // stream position after the farthest byte ever sent
  uint32_t queued;         // bytes accepted and not yet acknowledged
  uint32_t in_flight;      // bytes sent and not yet acknowledged
  LinkRing tx;             // accepted and not yet sent; sent bytes stay behind get
  uint32_t rx_expected;    // stream position of the next byte from the switch
  LinkPort* port;          // the port that carries the channel
  uint16_t retries;        // go-backs since the last advancing acknowledgement
  uint16_t frame_payload;  // payload bytes a frame may carry now
  uint16_t unanswered;     // frames with bytes sent and not yet answered by a data frame
  uint16_t stale_answers;  // answers still due to frames sent before the last go-back
  uint64_t stale_until_ms; // after this those answers are taken as lost
  uint32_t resent_from;    // where the last go-back sent the bytes from again
  uint64_t resent_answer_ms;  // the earliest its answer can come (UINT64_MAX: not sent yet)
  bool timing;             // a frame sent once is waiting for its answer to be timed
  uint32_t timed_end;      // the stream position after that frame's bytes
  uint64_t timed_sent_ms;  // when it went out
  bool frame_new;          // the frame take_frame gave carries only bytes never sent before
  bool lost_frame;         // a frame from the switch was spoiled since its last good one
  bool lost_answered;      // that loss was answered at once at the present positions
  bool answer_due;         // a frame goes out at the next send turn to ask for what was lost
  bool reader_waiting;     // the reader found nothing at its last read: the switch owes bytes
  LinkChannelState state;
};

// Channels are plain records on the platform's heap.
template <class T>
using LinkOwned = PlatOwned<T>;

// What a receive step made of the bytes it was given.
struct LinkIntake {
  std::size_t taken = 0;  // bytes consumed; the rest belong to the next step
  bool started = false;   // a start flag came: the rest of its frame is on its way
  bool ended = false;     // a frame was handled or thrown away: the step is over
  int16_t result = 0;     // 1 a data frame was handled, 0, or a raised negative class
};

class LinkEngine {
 public:
  // The engine reports its events and failures to diag.
  explicit LinkEngine(Diagnostics& diag) : diag_(diag) {}
  LinkEngine(const LinkEngine&) = delete;
  LinkEngine& operator=(const LinkEngine&) = delete;

  LinkTurn turn() const { return turn_; }
  void set_turn(LinkTurn turn) { turn_ = turn; }

  // The line's rate as the profile gave it (0: not known); the resend time
  // allows for the line time of the frames.
  uint32_t baud = 0;
  // How long (ms) the line may stay silent before the engine sends again or
  // asks again: from the measured round trip, doubled at each time it did so
  // without an answer since.
  uint32_t resend_ms() const { return rtt_.timeout_ms(resend_floor_ms(), resend_ceiling_ms()); }
  // The least resend time: the line time of the longest frame and its answer.
  uint32_t resend_floor_ms() const;
  // How long the step may wait for the switch's first byte before the
  // channel's timer is due (wait_ms when no timer runs): the timer acts on
  // time, not at the end of the caller's wait.
  uint32_t wait_before_timer_ms(const LinkChannel& ch, uint64_t now_ms, uint32_t wait_ms) const;
  // The most: a second and the line time of two of the longest frames.
  uint32_t resend_ceiling_ms() const;
  const LinkRoundTrip& round_trip() const { return rtt_; }
  const LinkLossMeter& losses() const { return losses_; }

  // The channel table, by channel number (a number is used on one port only).
  LinkChannel* channel(uint16_t number) const { return number < kLinkChannels ? channels_[number].get() : nullptr; }
  void adopt(LinkOwned<LinkChannel> channel);
  void forget(uint16_t number) { channels_[number].reset(); }
  // The first channel from the rotation's cursor to the end of the table,
  // the cursor moved past it (null: none, and the next call starts at 0).
  LinkChannel* rotate();

  // Line bytes that arrived by now_ms, up to the end of a frame.
  LinkIntake receive(std::span<const uint8_t> bytes, uint64_t now_ms);
  // The channel's timers at now_ms: a resend, asking again, the give-up.
  int16_t tick(LinkChannel& ch, uint64_t now_ms);
  // The frame the channel sends in this send turn, into out; its length, or
  // 0 when it has nothing to say. Sent or not, the turn is the switch's.
  uint32_t take_frame(LinkChannel& ch, uint64_t now_ms, std::span<uint8_t, kLinkMaxDataLength> out);
  // The frame take_frame gave is on the line (its last byte written at now_ms).
  void frame_sent(LinkChannel& ch, uint64_t now_ms);
  // The line failed: every channel on the port is lost with it. Raises the
  // failure and returns its class.
  int16_t line_failed();
  const LinkDecoder& decoder() const { return decoder_; }

 private:
  void frame_lost();
  void back_off();
  void go_back(LinkChannel& ch, LinkGoBack why, uint64_t now_ms);
  void take_ack(LinkChannel& ch, const LinkDataFrame& f, uint64_t now_ms);
  void fit_frame_payload(LinkChannel& ch);
  void set_frame_payload(LinkChannel& ch, uint32_t payload);
  int16_t handle_control(std::span<const uint8_t> bytes);
  int16_t handle_data(std::span<const uint8_t> bytes, uint64_t now_ms);

  Diagnostics& diag_;
  LinkDecoder decoder_{};
  uint64_t last_byte_ms_ = 0;  // when the last byte arrived: a frame may be on its way
  bool dropped_since_flag_ = false;  // a frame was dropped since the last start flag
  // A spoiled frame came since the timer last acted: the line is noisy, not
  // silent, and the next wait is not doubled.
  bool spoiled_since_timer_ = false;
  LinkRoundTrip rtt_;
  LinkLossMeter losses_;
  std::array<LinkOwned<LinkChannel>, kLinkChannels> channels_;
  uint16_t rr_cursor_ = 0;  // next channel entry a step looks at
  LinkTurn turn_ = LinkTurn::Send;
};
