// The reply record's reference number as the host sees it.
#include "exchange/reply.h"

uint32_t reply_reference(const Reply* reply) {
  if (reply == nullptr) return 0;
  const uint8_t* r = reply->reference;
  return static_cast<uint32_t>(r[4]) << 24 | static_cast<uint32_t>(r[5]) << 16 |
         static_cast<uint32_t>(r[6]) << 8 | static_cast<uint32_t>(r[7]);
}

Reply error_reply;

Reply* xch_errorreply(int16_t error_class, int16_t error_code, Connection* conn) {
  error_reply = Reply{};
  error_reply.error_class = error_class;
  error_reply.error_code = error_code;
  error_reply.connection = conn;
  return &error_reply;
}
