// Staging of the host's request kind into the kind carried on the wire, and the
// mapping of a reply's kind back for the host.
#pragma once

#include <cstdint>

struct Client;

struct StagedRequest {
  uint16_t request_kind;
  const void* data;
  uint32_t length;
};

// Stages `kind`; may point data at the Client's stage_buffer and set bits of
// its send_options and typed_request.
StagedRequest req_stage(Client& c, int16_t kind, const void* data, uint32_t length);
// False when `kind` stages a command (121, 122) whose text in data is longer
// than stage_buffer holds behind its prefix (1019 characters).
bool req_commandfits(int16_t kind, const void* data);
// False when `kind` is carried as a document (the switch stores it in the
// mailbox that item_name names) and item_name is longer than the 8
// characters a request carries: the document would go to another mailbox.
// Characters past the eighth that are all spaces (a name padded to a fixed
// width) are no change: the name goes out as its first 8.
bool req_mailboxfits(int16_t kind, const char* item_name);
// Maps v, the low byte of a reply's kind, into *out: 249 gives 134, 254
// gives 251, 127 leaves *out as it was, any other kind stays itself.
void req_replykind(uint8_t v, uint8_t* out);
