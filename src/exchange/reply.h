// Taking a reply: the frame up to its checksum, the payload read into the
// caller's buffer, and the payload saved to a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>

#include "diag/error_state.h"
#include "platform/memory.h"

struct Connection;

// The reply frame as it was taken. What it failed with, if anything, comes
// beside it (Received), never in it.
struct Reply {
  uint8_t reference[8];
  char reply_text[256];
  char file_name[256];
  uint8_t status_byte;
  uint16_t compressed;
  uint16_t enciphered;
  uint8_t cipher_variant;
  uint16_t reply_kind;
  uint8_t reply_option;
  uint32_t data_size;
  uint32_t remaining;
  Connection* connection;
  uint16_t notice_flag;
  uint16_t update_flag;
  uint16_t result_flag;
};

// A reply taken from the line, in memory of plat_alloc (given back without a
// destructor: a Reply holds nothing of its own).
static_assert(std::is_trivially_destructible_v<Reply>);
using ReplyHolder = std::unique_ptr<Reply, PlatFree>;
// An empty reply; null without memory.
ReplyHolder xch_newreply(PlatformSeams& seams);

// The reference number handed to the host: bytes 4 to 7, big-endian.
uint32_t reply_reference(const Reply* reply);

// What a wait for a reply came to: a reply frame, with the failure it came
// with when it is one (the switch's refusal, a wrong checksum, a payload whose
// stream cannot start, a read that failed before its texts were in); a failure
// with no reply of its own; or neither, while more is needed or once the
// wait's own time has passed.
struct Received {
  Reply* reply = nullptr;
  ErrorPair failure{};
  // The failure was reported where it happened: the caller records it
  // without its event.
  bool reported = false;

  bool failed() const { return failure.failed(); }
  bool empty() const { return reply == nullptr && !failed(); }
  bool operator==(const Received&) const = default;
};

// The bytes of a reply frame up to its checksum, taken without any I/O: the
// receive loop reads what the intake wants and feeds it in, in any pieces.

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
// into conn.exchange.reader.reply_header; the texts go into reply (required once the fixed part
// is done) and are kept terminated. header_bytes counts what was taken.
IntakeStep xch_intake(Connection& conn, Reply* reply, const uint8_t* bytes, uint32_t n);

// True once the frame of conn.exchange.reply has been read up to its checksum.
bool xch_frametaken(const Connection& conn);

// Reading a reply frame up to its payload: the fixed part, the texts and the
// checksum as bytes arrive, and the taking of an accepted frame.

// One read of the reply frame on conn: the reply or the failure when the wait
// for this connection is over, empty when more is needed.
Received xch_readreply(Connection* conn);
// The reply already taken on conn (read up to its checksum), with the failure
// it came with, as a wait hands it back again.
Received xch_takenreply(Connection& conn);

// Pulling the payload of a reply.

// Delivers up to capacity payload bytes of the connection's current reply.
// Each piece of a plain payload read is reported (event 1009); a caller that
// reads in large pieces but promises its host smaller ones passes the size of
// those (event_piece), and a read is reported as its pieces of that size.
// 0: one report per read.
int16_t xch_readdata(Reply* reply, uint8_t* buffer, uint32_t capacity, uint32_t* count,
                     uint32_t event_piece = 0);

// True while the reply is its connection's current one and its payload has
// not come to an end: the caller reads on.
bool xch_payloadleft(const Reply* reply);

// The host will not get this reply whole (its path or file was refused, or its
// payload could not be read): when it is still its connection's current one,
// it is refused (the close rejects it), and what is left of it on the wire is
// read and dropped so that the next request finds the connection in step.
void xch_refusereply(Reply* reply);

// Writing the payload of a reply into a file.

enum SaveMode : int { kSaveAppend = 1, kSaveReplace = 2, kSaveNumbered = 3 };
// path: a writable text of at least kSavePathSize bytes, or null. An empty
// path, or one ending in a separator, names a directory: the reply's file name
// is appended in place, or the stand-in name when this system cannot use the
// reply's (event 1035; the Reply's file_name becomes the name used). The
// payload goes to a temporary file beside the target and takes the target's
// name once flushed.
inline constexpr unsigned kSavePathSize = 1024;
int16_t xch_savefile(Reply* reply, char* path, int mode);

// True when name, which comes from the far end, can be put after a directory
// without leaving it: not empty, not "." or "..", and holding no path
// separator and no drive colon.
bool xch_safename(const char* name);
// True when Windows cannot give a file this name: a device name (CON, PRN,
// AUX, NUL, COM0-9, LPT0-9, with any extension), a character it does not take
// in a name, a name ending in a dot or a space.
bool xch_windowsrefuses(const char* name);
// True when a file in a directory can take name on this system: a safe name
// of at most 255 characters that the system does not turn down.
bool xch_usablename(const char* name);
// The name a document is stored under when the name it came with cannot be
// used: made from its reference (all 8 bytes) and its kind on the wire,
// "document-0000000100000002-261.dat".
void xch_standinname(const Reply* reply, char* out, std::size_t size);
