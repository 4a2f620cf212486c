// The reply record's reference number as the host sees it.
#include "exchange/reply.h"

uint32_t reply_reference(const Reply* reply) {
  if (reply == nullptr) return 0;
  const uint8_t* r = reply->reference;
  return static_cast<uint32_t>(r[4]) << 24 | static_cast<uint32_t>(r[5]) << 16 |
         static_cast<uint32_t>(r[6]) << 8 | static_cast<uint32_t>(r[7]);
}
