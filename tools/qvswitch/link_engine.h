// The switch's end of the serial link: byte streams on up to ten channels,
// carried in link frames, acknowledged and retransmitted. No threads and no
// I/O: line bytes and the time go in, frames to send and channel events come
// out, so the whole protocol is tested with a fake line and a fake clock.
//
// The client is half-duplex: after each frame it sends, it waits for a data
// frame from us, and it goes back on a repeated acknowledgement or after a
// silence. So this end answers every frame that carries client bytes, and when
// an answer it expects does not come (a frame that fails its CRC or is cut off
// by a start flag, or a silence as long as the round trip allows) it sends its
// last frame again: a lost frame then costs a round trip or two. Every frame
// we send whose acknowledgement does not advance makes the client go back
// once; so repeats are bounded, and extra frames in flight are only sent while
// the client has nothing in flight. Frames are as large as the losses seen
// make worth it, and each is followed by a start flag, so that a frame cut
// short on the line is noticed at once.
//
// In strict mode the engine keeps only the rules of a switch that runs the
// same engine as the library was first written with: one frame per turn (a
// data frame received gives the turn), frames of 230 bytes, a spoiled frame
// dropped without a word, a go-back on a repeated acknowledgement and after
// 30 seconds of silence, nothing sent early and no flag behind a frame. The
// library is measured against it.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

#include "link_codec.h"

namespace qvs {

// A link control frame to send after the given number of frames.
struct LinkControlPlan {
  uint64_t after_frames = 0;
  uint8_t command = static_cast<uint8_t>(LinkCommand::SwitchDead);
  uint32_t parameter = 0;
};

struct LinkEngineOptions {
  int quiet_ms = 1000;          // silence after which the last frame goes again, at most (the
                                // measured round trip shortens it, never below floor_ms)
  int floor_ms = 200;           // the least such silence: on a paced line the runner sets the
                                // line time of an empty answer and a margin
  int client_floor_ms = 200;    // the least while the client sends and we only answer: on a
                                // paced line the line time of the longest frame and an answer
  bool strict = false;          // only the rules above (see the top of this file)
  int quiet_resends = 2;        // such repeats in a row without a frame from the client
  int slow_ms = 31000;          // then, while the client was sending, one this long after the
                                // last: a client that went back on its own (after 30 s)
                                // waits for a frame of ours before it sends again
  int grace_ms = 30;            // before speaking first, the line must have been quiet this long
  int probe_ms = 200;           // window closed: an empty frame asks for a fresh one this often
  std::size_t frames_ahead = 2; // our frames in flight while the client has nothing in flight
  long dead_after_frames = -1;  // >= 0: stop answering after this many frames (a dead line)
  int spoil_payload = -1;       // >= 0: frames from the client carrying exactly this many
  int spoil_count = 0;          // bytes are taken as spoiled, the first spoil_count of them
  std::vector<LinkControlPlan> controls;
};

struct LinkEvent {
  enum class Kind {
    Opened,  // the client started a channel (a session begins)
    Data,    // bytes of the client's stream, in order
    Closed,  // the channel ended on this side (the session's input ends)
  };
  Kind kind = Kind::Opened;
  uint16_t channel = 0;
  std::vector<uint8_t> bytes;
};

struct LinkStats {
  uint64_t frames_sent = 0;
  uint64_t frames_received = 0;  // with a correct CRC
  uint64_t bad_frames = 0;       // CRC, length, or cut off by a start flag
  uint64_t go_backs = 0;         // on a repeated acknowledgement
  uint64_t repeats = 0;          // our last frame again after silence or a bad frame
  uint64_t line_bytes_sent = 0;
  uint32_t round_trip_ms = 0;    // smoothed, as measured (0: never)
};

class LinkEngine {
 public:
  explicit LinkEngine(LinkEngineOptions options = {});

  // Bytes off the line at time now (milliseconds of any steady clock).
  void receive(std::span<const uint8_t> bytes, int64_t now_ms);
  // Runs the timers: repeats after silence, window probes, first words.
  void tick(int64_t now_ms);
  // When tick next has something to do (-1: nothing until bytes come).
  int64_t next_due(int64_t now_ms) const;

  // The session's bytes for the client on a channel.
  void send(uint16_t channel, std::span<const uint8_t> bytes, int64_t now_ms);
  // The session of a channel has ended: what it wrote still goes out, then
  // XFER_CMD_SWITCHDEAD tells the client nothing more will come.
  void finish(uint16_t channel, int64_t now_ms);
  // Stops answering for good (a line that died).
  void go_dead() { dead_ = true; }
  bool dead() const { return dead_; }

  // Frames to put on the line, each already encoded (start flag to CR).
  std::vector<std::vector<uint8_t>> take_frames();
  // The line finished carrying the next of our frames now: the waits for an
  // answer (the quiet moment, the repeat after silence) and the round trip
  // count from here.
  void line_sent(int64_t now_ms);
  // How long silence lasts before our last frame goes again.
  int resend_ms() const;
  // The payload our frames carry now.
  std::size_t frame_payload() const { return payload_; }
  std::vector<LinkEvent> take_events();
  const LinkStats& stats() const { return stats_; }
  // Bytes of a channel's stream not yet acknowledged by the client.
  std::size_t unacknowledged(uint16_t channel) const;

 private:
  struct Channel {
    enum class Phase { Unused, Open, Finishing, Ended };
    Phase phase = Phase::Unused;
    uint32_t rx_expected = 0;      // next byte of the client's stream
    uint32_t acked = 0;            // bytes of our stream the client holds
    uint32_t in_flight = 0;        // sent beyond `acked`
    uint32_t sent_end = 0;         // farthest position of our stream ever sent
    std::deque<uint8_t> tx;        // our stream from `acked` on, sent or not
    uint32_t peer_window = kLinkWindow;
    bool answer_due = false;       // the client's last frame wants a frame back
    bool client_sending = false;   // its last frame carried bytes: it has some in flight
    std::size_t outstanding = 0;   // our frames not yet answered
    std::size_t stale = 0;         // answers still due to frames sent before a go-back
    int64_t stale_until = -1;      // >= 0: after this those answers are taken as lost
    int64_t last_sent_ms = 0;
  };

  void on_frame(std::span<const uint8_t> frame, int64_t now_ms);
  void on_data(const LinkDataFrame& frame, int64_t now_ms);
  void on_bad_frame(std::span<const uint8_t> salvage);
  void claim(std::span<const uint8_t> salvage);
  int64_t repeat_due() const;
  int repeat_wait_ms() const;
  bool may_repeat(const Channel& ch) const;
  void open(uint16_t index);
  void close(uint16_t index);
  void go_back(Channel& ch);
  void pump(int64_t now_ms);
  bool may_speak_first(int64_t now_ms) const;
  bool receiving_frame() const;
  void send_data(uint16_t index, std::size_t n, int64_t now_ms);
  void send_control(uint16_t index, uint8_t command, uint32_t parameter, int64_t now_ms);
  void after_frame_sent(uint16_t index, int64_t now_ms);
  bool awaiting_answer(const Channel& ch) const;
  std::size_t sendable(const Channel& ch) const;
  void sample_round_trip(int64_t rtt_ms);
  void lost_frame();
  void carried(std::size_t line_bytes);
  void fit_payload();

  LinkEngineOptions options_;
  LinkDecoder decoder_;
  std::array<Channel, kLinkChannels> channels_{};
  std::vector<std::vector<uint8_t>> frames_;
  std::vector<LinkEvent> events_;
  LinkStats stats_;
  uint64_t data_frames_ = 0;  // counts for the control plans and the dead line
  int spoiled_ = 0;           // frames taken as spoiled on request
  std::size_t next_plan_ = 0;
  std::size_t rr_ = 0;
  bool dead_ = false;
  bool repeated_since_frame_ = false;  // one repeat per bad frame until a good one comes
  uint64_t repeat_frame_ = 0;          // that repeat's number among the frames made
  int64_t repeat_done_ms_ = -1;        // when the line finished carrying it (-1: not known)
  int64_t frame_start_ms_ = 0;         // when the last start flag came
  bool bad_since_flag_ = false;        // a bad piece came since that flag: the rest is its tail
  int quiet_repeats_ = 0;
  int64_t last_heard_ms_ = 0;
  int64_t last_sent_ms_ = 0;
  bool turn_ = true;  // strict mode: ours to send one frame

  // The round trip, from the last byte of a frame of ours with bytes never
  // sent before to the acknowledgement of them, smoothed as TCP does.
  uint64_t frames_made_ = 0;     // frames made so far
  uint64_t frames_carried_ = 0;  // frames the line finished carrying
  bool timing_ = false;
  uint16_t timed_channel_ = 0;
  uint32_t timed_end_ = 0;       // stream position after the timed frame's bytes
  uint64_t timed_frame_ = 0;     // its number among the frames made (1 = the first)
  int64_t timed_sent_ms_ = -1;   // when its last byte was on the line (-1: not yet)
  bool measured_ = false;
  double srtt_ms_ = 0;
  double rttvar_ms_ = 0;
  int backoff_ = 0;              // doublings since the last progress
  bool spoiled_since_repeat_ = false;  // a spoiled frame came since the last repeat

  // Losses per line byte, the line bytes a payload byte takes, and the frame
  // payload they make the cheapest (see fit_payload).
  double exposed_ = 16384;
  double losses_ = 0;
  double expansion_ = 1.64;
  std::size_t payload_ = kLinkMaxPayload;
};

}  // namespace qvs
