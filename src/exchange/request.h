// Putting one request on the wire: the checks, the staging of the payload (in
// memory or a file), the announcement of a large document, the fixed part and
// the write steps of the payload.
#pragma once

#include <cstdint>
#include <cstdio>
#include <variant>

#include "diag/error_state.h"
#include "exchange/frames.h"

struct Connection;

// Bytes in memory; a missing buffer with a length is refused.
struct PayloadBuffer {
  const uint8_t* data = nullptr;
  uint32_t length = 0;
};
// The file at path (a non-empty text), read as it is written out.
struct PayloadFile {
  const char* path = nullptr;
};
using RequestPayload = std::variant<PayloadBuffer, PayloadFile>;

inline PayloadBuffer payload_bytes(const void* data, uint32_t length) {
  return {static_cast<const uint8_t*>(data), length};
}

// One request as the host asks for it. Absent texts are null; the source id
// and password fall back to the connection's, then to the library defaults.
struct Request {
  RequestPayload payload;
  const char* source_id = nullptr;
  const char* password = nullptr;
  uint8_t options = 0;               // bit 0: flag option 0; bit 1: announce a kind above 256
                                     // whatever its size; bit 2: many items; bit 3: flag option 3
  uint16_t kind = 0;
  uint8_t option = 0;
  const char* subject = nullptr;
  const char* item_name = nullptr;   // the one item, cut to 8 characters; its value is 0
  const char* package_code = nullptr;  // null: the connection's own
};

// Puts the request on the wire: its fixed part, with a small payload in
// memory in the same write, or the first write step of a larger one (the
// rest goes out through xch_flush or while the reply is awaited). A document
// at or above the announcement threshold is announced first.
int16_t xch_send(Connection* conn, const Request& request);

// The write steps of a request's payload: from memory or from a file, one
// transport write per step.

// Each hands back what failed (class 0: nothing), recorded and reported where
// it happened.

ErrorPair xch_sendchunk(Connection* conn);
ErrorPair xch_sendfilechunk(Connection* conn);
// Writes what is left of the payload (the poll step and one write step per turn).
ErrorPair xch_flush(Connection* conn);
