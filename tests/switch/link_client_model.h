// A model of the client's end of the serial link, written from its documented
// behaviour (not the library's code): half-duplex turns, one frame per turn,
// at most 230 bytes and the switch's window per frame, window taken only from
// an advancing acknowledgement, go-back on a repeated acknowledgement or after
// 30 seconds, and dead at the fourth go-back without progress. The switch's
// engine is run against it to see that the two ends agree.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <vector>

#include "link_codec.h"

namespace switch_test {

struct ModelClient {
  std::vector<uint8_t> to_send;   // what the host writes, in order
  std::vector<uint8_t> received;  // what the host read
  uint16_t channel = 0;

  std::size_t written = 0;
  uint32_t acked = 0, send_seq = 0, in_flight = 0, queued = 0, rx_expected = 0;
  uint16_t peer_window = 4096;
  std::size_t rx_held = 0;
  bool ack_due = false, send_turn = true, dead = false, acked_unsent = false;
  int retries = 0;
  int64_t last_activity = 0;
  uint64_t go_backs = 0, frames_sent = 0;
  std::vector<qvs::LinkControlFrame> controls;
  qvs::LinkDecoder decoder;
  std::deque<uint8_t> line_in;
  std::vector<uint8_t> line_out;

  void step(int64_t now) {
    if (dead) return;
    const std::size_t take = std::min<std::size_t>(4096 - queued, to_send.size() - written);
    queued += static_cast<uint32_t>(take);
    written += take;
    if (!send_turn && receive_one(now)) send_turn = true;
    if (dead) return;
    if (send_turn) {
      send_frame(now);
      send_turn = false;
    }
    if (in_flight > 0 && now - last_activity > 30000) rewind();
    if (rx_held > 0) {  // the exchange reads what came: the window grows again
      rx_held = 0;
      ack_due = true;
    }
  }

  // Before a new request the exchange hands the engine the send turn.
  void give_send_turn() { send_turn = true; }

  bool receive_one(int64_t now) {
    while (!line_in.empty()) {
      const uint8_t b = line_in.front();
      line_in.pop_front();
      switch (decoder.feed(b)) {
        case qvs::LinkDecoder::Result::Frame: return handle(decoder.frame(), now);
        case qvs::LinkDecoder::Result::BadChecksum:
        case qvs::LinkDecoder::Result::BadLength: return false;
        default: break;
      }
    }
    return false;
  }

  bool handle(std::span<const uint8_t> frame, int64_t now) {
    if (frame.size() == qvs::kLinkControlLength) {
      qvs::LinkControlFrame c;
      qvs::link_parse_control(frame, c);
      controls.push_back(c);
      if (c.channel == channel && c.command == static_cast<uint8_t>(qvs::LinkCommand::SwitchDead)) dead = true;
      return false;
    }
    qvs::LinkDataFrame f;
    if (!qvs::link_parse_data(frame, f) || f.channel != channel) return false;
    last_activity = now;
    if (f.ack > acked) {
      const uint32_t d = f.ack - acked;
      if (d > in_flight) acked_unsent = true;  // the switch acknowledged bytes never sent
      peer_window = f.window;
      acked = f.ack;
      queued -= std::min(d, queued);
      in_flight -= std::min(d, in_flight);
      retries = 0;
    } else if (f.ack == acked && in_flight > 0) {
      rewind();
    }
    const std::size_t n = f.payload.size();
    if (f.seq == rx_expected) {
      const std::size_t kept = std::min(n, 4096 - rx_held);
      received.insert(received.end(), f.payload.begin(), f.payload.begin() + static_cast<std::ptrdiff_t>(kept));
      rx_held += kept;
      rx_expected += static_cast<uint32_t>(kept);
    }
    if (n > 0) ack_due = true;
    return true;
  }

  void rewind() {
    ++go_backs;
    if (++retries > 3) {
      dead = true;
      return;
    }
    send_seq -= in_flight;
    in_flight = 0;
  }

  void send_frame(int64_t now) {
    std::size_t n = std::min<std::size_t>({queued - in_flight, qvs::kLinkMaxPayload, peer_window});
    if (n == 0 && !ack_due) return;
    qvs::LinkDataFrame f;
    f.seq = send_seq;
    f.ack = rx_expected;
    f.window = static_cast<uint16_t>(4096 - rx_held);
    f.channel = channel;
    f.payload.assign(to_send.begin() + send_seq, to_send.begin() + send_seq + static_cast<std::ptrdiff_t>(n));
    in_flight += static_cast<uint32_t>(n);
    send_seq += static_cast<uint32_t>(n);
    ack_due = false;
    last_activity = now;
    ++frames_sent;
    qvs::link_line_encode(qvs::link_frame_bytes(f), line_out);
  }
};

}  // namespace switch_test
