// The bytes of a reply frame up to its checksum, taken without any I/O: the
// receive loop reads what the intake wants and feeds it in, in any pieces.
#pragma once

#include <cstdint>

struct Connection;
struct Reply;

enum class IntakeStep {
  More,       // the frame needs more bytes
  FixedDone,  // the 53-byte fixed part is complete: a Reply must be attached
  Accepted,   // texts and checksum read, the frame is sound
  Refused,    // checksum mismatch, or a frame_length too small for its own texts
};

// Bytes the frame still needs before its payload (0 when a Reply must be
// attached first, or when the frame is complete).
uint32_t xch_intakewanted(const Connection& conn);

// Takes n bytes (at most xch_intakewanted) of the frame. The fixed part goes
// into conn.reader.reply_header; the texts go into reply (required once the fixed part
// is done) and are kept terminated. header_bytes counts what was taken.
IntakeStep xch_intake(Connection& conn, Reply* reply, const uint8_t* bytes, uint32_t n);

// True once the frame of conn.reply has been read up to its checksum.
bool xch_frametaken(const Connection& conn);
