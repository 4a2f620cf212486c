// Faults the switch injects into its replies on request, so that tests can
// see how a client copes. A fault set with set_fault applies to the next
// `times` replies (0: to every reply until cleared), on any connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qvs {

struct Fault {
  int delay_ms = 0;               // wait this long before replying
  long close_after_bytes = -1;    // write only this many reply bytes, then close the connection
  bool bad_checksum = false;      // reply checksum byte off by one
  uint8_t error_status = 0;       // non-zero: answer with this status and error_text instead
  std::string error_text = "injected error";
  bool no_answer = false;         // read the request, never reply
  uint32_t data_size_excess = 0;  // data_size promises this many bytes more than the frame carries
  bool short_frame_length = false;  // frame_length one below 54 + a + b (the bytes still follow)
  std::string reply_file_name{};  // non-empty: the reply names this file (e.g. "../evil.txt")
  std::size_t long_error_text = 0;  // non-zero: error reply (status 99 unless error_status) with a text this long
  std::vector<uint8_t> raw_reply{};  // non-empty: these bytes exactly are the reply (nothing is delivered);
                                     // the connection stays open
  int times = 1;

  bool any() const {
    return delay_ms > 0 || close_after_bytes >= 0 || bad_checksum || error_status != 0 || no_answer ||
           data_size_excess != 0 || short_frame_length || !reply_file_name.empty() || long_error_text != 0 ||
           !raw_reply.empty();
  }
};

class FaultPlan {
 public:
  void set(const Fault& fault);
  void clear();
  // The fault for the reply about to be written, counting it; none when idle.
  std::optional<Fault> take();
  // Replies that a fault has been applied to so far.
  int applied() const;

 private:
  mutable std::mutex mutex_;
  std::optional<Fault> fault_;
  int left_ = 0;
  int applied_ = 0;
};

}  // namespace qvs
