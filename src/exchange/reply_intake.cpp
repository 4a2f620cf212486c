// Intake of a reply frame's fixed part, texts and checksum, byte by byte.
#include "exchange/reply_intake.h"

#include <algorithm>
#include <cstring>

#include "exchange/connection.h"
#include "exchange/frames.h"
#include "exchange/reply.h"

namespace {

uint32_t text_bytes(const Connection& c) {
  return static_cast<uint32_t>(c.reader.reply_header[50]) + c.reader.reply_header[51];
}

// Fixed part, texts and checksum byte.
uint32_t front_size(const Connection& c) { return kReplyFixedSize + text_bytes(c) + 1; }

// Adds bytes to a running sum. Not xch_checksum with a seed: a running sum of
// exactly 0 would read there as a fresh start.
uint8_t add_bytes(uint8_t sum, const void* bytes, std::size_t n) {
  const auto* p = static_cast<const uint8_t*>(bytes);
  for (std::size_t i = 0; i < n; ++i) sum = static_cast<uint8_t>(sum + p[i]);
  return sum;
}

}  // namespace

uint32_t xch_intakewanted(const Connection& c) {
  if (c.reader.header_bytes < kReplyFixedSize) return kReplyFixedSize - c.reader.header_bytes;
  if (c.reply == nullptr) return 0;
  const uint32_t front = front_size(c);
  return c.reader.header_bytes < front ? front - c.reader.header_bytes : 0;
}

bool xch_frametaken(const Connection& c) {
  return c.reply != nullptr && c.reader.header_bytes >= kReplyFixedSize && c.reader.header_bytes >= front_size(c);
}

IntakeStep xch_intake(Connection& c, Reply* reply, const uint8_t* bytes, uint32_t n) {
  while (n > 0) {
    if (c.reader.header_bytes < kReplyFixedSize) {
      const uint32_t take = std::min(n, kReplyFixedSize - c.reader.header_bytes);
      std::memcpy(c.reader.reply_header + c.reader.header_bytes, bytes, take);
      c.reader.header_bytes += take;
      bytes += take;
      n -= take;
      if (c.reader.header_bytes == kReplyFixedSize) return IntakeStep::FixedDone;
      continue;
    }
    if (reply == nullptr) return IntakeStep::FixedDone;

    const uint32_t a = c.reader.reply_header[50];
    const uint32_t b = c.reader.reply_header[51];
    const uint32_t at = c.reader.header_bytes - kReplyFixedSize;  // position after the fixed part
    if (at < a) {
      const uint32_t take = std::min(n, a - at);
      std::memcpy(reply->reply_text + at, bytes, take);
      reply->reply_text[at + take] = '\0';
      c.reader.header_bytes += take;
      bytes += take;
      n -= take;
      continue;
    }
    if (at < a + b) {
      const uint32_t take = std::min(n, a + b - at);
      std::memcpy(reply->file_name + (at - a), bytes, take);
      reply->file_name[at - a + take] = '\0';
      c.reader.header_bytes += take;
      bytes += take;
      n -= take;
      continue;
    }
    if (at > a + b) return IntakeStep::Accepted;  // complete already; nothing more is taken

    // The checksum byte.
    const uint8_t checksum = *bytes;
    c.reader.header_bytes += 1;
    reply->reply_text[a] = '\0';
    reply->file_name[b] = '\0';
    uint8_t sum = add_bytes(kChecksumStart, c.reader.reply_header, kReplyFixedSize);
    sum = add_bytes(sum, reply->reply_text, a);
    sum = add_bytes(sum, reply->file_name, b);
    const uint32_t frame_length = xch_get32(c.reader.reply_header, 0);
    // A frame shorter than its own texts would turn into a payload of nearly
    // 4 GiB: it is refused like a wrong checksum.
    if (frame_length < c.reader.header_bytes) return IntakeStep::Refused;
#ifndef QV_FUZZ_NO_CHECKS
    if (sum != checksum) return IntakeStep::Refused;
#else
    (void)sum;
    (void)checksum;
#endif
    return IntakeStep::Accepted;
  }
  return IntakeStep::More;
}
