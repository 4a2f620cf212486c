// Request, reply and control frames: layout, big-endian fields, checksum.
#include "exchange/frames.h"

#include <cstring>

#include "diag/error_codes.h"
#include "diag/error_state.h"
#include "exchange/cipher.h"
#include "platform/memory.h"

namespace {

// Width of the source id, package, alt id and item name fields; a text that fills it is copied
// without a terminating NUL.
constexpr std::size_t kFixedWidth = 8;

// Request frame offsets.
constexpr std::size_t kOffLength = 0;
constexpr std::size_t kOffType = 4;
constexpr std::size_t kOffVersion = 6;
constexpr std::size_t kOffVariant = 7;
constexpr std::size_t kOffSentTime = 8;
// xch_buildheader never writes byte 12 or bytes 18 to 20, so they stay zero from its memset.
constexpr std::size_t kOffDataSize = 13;
constexpr std::size_t kOffDialMode = 17;
constexpr std::size_t kOffSourceId = 21;
constexpr std::size_t kOffTransferKey = 29;
constexpr std::size_t kOffPackage = 33;
constexpr std::size_t kOffAltId = 41;
constexpr std::size_t kOffItemCount = 49;
constexpr std::size_t kOffFlags = 50;
constexpr std::size_t kOffFrameNumber = 52;
constexpr std::size_t kOffKind = 53;
constexpr std::size_t kOffOption = 55;
constexpr std::size_t kOffClient = 56;
constexpr std::size_t kOffSubjectLength = 64;
constexpr std::size_t kOffFileLength = 65;
// Item values (2 bytes each) start here, followed by item names (8 bytes each), the subject, the
// file name, and the checksum as the frame's last byte.
constexpr std::size_t kOffItems = 66;

constexpr uint8_t kRequestType[2] = {0xAF, 0xD3};
constexpr uint8_t kHeaderVersion = 2;

// Used while the request carries no client code of its own.
constexpr char kClientCode[] = "w3cor";
constexpr uint8_t kClientVersion[2] = {2, 11};

// A variable text carries at most 255 characters: a longer one is cut to its
// length modulo 256, the same in the length byte and in the bytes copied.
uint8_t variable_length(const char* text) {
  return text == nullptr ? 0 : static_cast<uint8_t>(std::strlen(text) & 0xFFu);
}

void put_client(uint8_t* frame, const RequestHeader& h) {
  // Code and version are taken together: an empty code, or a code without a version, falls back to
  // both built-in values, never to a mix of the two.
  const bool loaded = h.client_code != nullptr && h.client_code[0] != '\0' && h.client_version != nullptr;
  const char* code = loaded ? h.client_code : kClientCode;
  const uint8_t* version = loaded ? h.client_version : kClientVersion;
  char five[5] = {};
  // At most five characters are used, and a shorter code leaves the remaining positions zero; for
  // example "ab" puts 0, 0, 'b', 'a' in bytes 56 to 59 and 0 in byte 63.
  for (std::size_t i = 0; i < sizeof five && code[i] != '\0'; ++i) five[i] = code[i];
  frame[kOffClient + 0] = static_cast<uint8_t>(five[3]);
  frame[kOffClient + 1] = static_cast<uint8_t>(five[2]);
  frame[kOffClient + 2] = static_cast<uint8_t>(five[1]);
  frame[kOffClient + 3] = static_cast<uint8_t>(five[0]);
  frame[kOffClient + 4] = version[1];
  frame[kOffClient + 5] = version[0];
  frame[kOffClient + 6] = 0;
  frame[kOffClient + 7] = static_cast<uint8_t>(five[4]);
}

}  // namespace

uint8_t xch_checksum(const uint8_t* bytes, std::size_t count, uint8_t seed) {
  // A seed of 0 stands for kChecksumStart; for example the bytes 1 and 2 with seed 0 give 0xAB + 3
  // = 0xAE, and any sum wraps modulo 256.
  return xch_checksumadd(bytes, count, seed == 0 ? kChecksumStart : seed);
}

uint8_t xch_checksumadd(const uint8_t* bytes, std::size_t count, uint8_t running) {
  unsigned sum = running;
  if (bytes != nullptr) {
    for (std::size_t i = 0; i < count; ++i) sum += bytes[i];
  }
  return static_cast<uint8_t>(sum & 0xFFu);
}

void xch_put32(uint8_t* frame, std::size_t offset, uint32_t value) {
  frame[offset] = static_cast<uint8_t>(value >> 24);
  frame[offset + 1] = static_cast<uint8_t>(value >> 16);
  frame[offset + 2] = static_cast<uint8_t>(value >> 8);
  frame[offset + 3] = static_cast<uint8_t>(value);
}

void xch_put16(uint8_t* frame, std::size_t offset, uint16_t value) {
  frame[offset] = static_cast<uint8_t>(value >> 8);
  frame[offset + 1] = static_cast<uint8_t>(value);
}

uint32_t xch_get32(const uint8_t* frame, std::size_t offset) {
  return static_cast<uint32_t>(frame[offset]) << 24 | static_cast<uint32_t>(frame[offset + 1]) << 16 |
         static_cast<uint32_t>(frame[offset + 2]) << 8 | static_cast<uint32_t>(frame[offset + 3]);
}

uint16_t xch_get16(const uint8_t* frame, std::size_t offset) {
  return static_cast<uint16_t>(frame[offset] << 8 | frame[offset + 1]);
}

std::size_t xch_copyfixed(uint8_t* dst, const char* text, std::size_t width) {
  if (dst == nullptr || text == nullptr) return 0;
  std::size_t n = 0;
  while (n < width && text[n] != '\0') ++n;
  std::memcpy(dst, text, n);
  return n;
}

int16_t xch_buildheader(Diagnostics& diag, PlatformSeams& seams, const RequestHeader& h, HeapBytes* frame,
                        uint32_t* length, uint32_t* transfer_key, uint32_t room_after) {
  const uint8_t s = variable_length(h.subject);
  const uint8_t f = variable_length(h.file_name);
  const uint32_t n = h.item_count;
  // For example, two items with subject "ab" and file name "x.txt" give 67 + 20 + 2 + 5 = 94
  // bytes, with the checksum at byte 93.
  const uint32_t size = kRequestFixedBase + 10 * n + s + f;
  if (frame == nullptr) return QV_ERR_ARGUMENT;

  // Rejects a size plus room_after that would wrap past UINT32_MAX, before any memory is taken.
  if (room_after > UINT32_MAX - size) return err_fail(diag, QV_ERR_RESOURCE, kErrNoFrameMemory);
  HeapBytes held = plat_allocbytes(seams, size + room_after);
  if (held == nullptr) return err_fail(diag, QV_ERR_RESOURCE, kErrNoFrameMemory);
  uint8_t* const buf = held.get();
  // Only the fixed part is zeroed; the room_after bytes behind it are left for the caller's
  // payload.
  std::memset(buf, 0, size);

  const bool announce = (h.flags & kFlagAnnounce) != 0;
  // An announcement's length field counts the fixed part only; any other request also counts the
  // wire_length payload bytes that follow it.
  xch_put32(buf, kOffLength, announce ? size : size + h.wire_length);
  buf[kOffType] = kRequestType[0];
  buf[kOffType + 1] = kRequestType[1];
  buf[kOffVersion] = kHeaderVersion;
  buf[kOffVariant] = h.cipher_variant;
  xch_put32(buf, kOffSentTime, h.sent_time);
  xch_put32(buf, kOffDataSize, h.data_size);
  buf[kOffDialMode] = h.dial_mode;

  xch_copyfixed(buf + kOffSourceId, h.source_id, kFixedWidth);
  // Without a usable source id there is no key: the frame carries 0 and the
  // payload cipher starts from 0, rather than from whatever was left over.
  uint32_t key = 0;
  if (crypt_transferkey(h.source_id, h.password, &key) != 0) key = 0;
  xch_put32(buf, kOffTransferKey, key);

  xch_copyfixed(buf + kOffPackage, h.package_code, kFixedWidth);
  xch_copyfixed(buf + kOffAltId, h.alt_id, kFixedWidth);

  buf[kOffItemCount] = static_cast<uint8_t>(n);
  xch_put16(buf, kOffFlags, h.flags);
  buf[kOffFrameNumber] = h.frame_number;
  xch_put16(buf, kOffKind, h.request_kind);
  buf[kOffOption] = h.request_option;
  put_client(buf, h);
  buf[kOffSubjectLength] = s;
  buf[kOffFileLength] = f;

  std::size_t at = kOffItems;
  // Without items the slots stay zero, but at still advances by each item's width, so the subject
  // and file name land at the same offsets either way.
  for (uint32_t i = 0; i < n; ++i, at += 2) {
    if (h.items != nullptr) xch_put16(buf, at, h.items[i].value);
  }
  for (uint32_t i = 0; i < n; ++i, at += kFixedWidth) {
    if (h.items != nullptr) xch_copyfixed(buf + at, h.items[i].name, kFixedWidth);
  }
  if (s != 0) std::memcpy(buf + at, h.subject, s);
  at += s;
  if (f != 0) std::memcpy(buf + at, h.file_name, f);

  buf[size - 1] = xch_checksum(buf, size - 1, 0);

  *frame = std::move(held);
  // Both outputs are optional; the key is the value written at offset 29, which is 0 when
  // crypt_transferkey failed.
  if (length != nullptr) *length = size;
  if (transfer_key != nullptr) *transfer_key = key;
  return 0;
}

void xch_controlframe(const uint8_t type[2], uint8_t out[7]) {
  // A control frame is seven bytes: the length 7 in big-endian (00 00 00 07), the two type bytes,
  // and the checksum over the first six.
  xch_put32(out, 0, 7);
  out[4] = type[0];
  out[5] = type[1];
  out[6] = xch_checksum(out, 6, 0);
}

// Reads fields at fixed offsets; bytes 4 to 6, 8 to 11, 16 to 24, 29 to 36 and 38 are not taken.
ReplyFixed xch_parsereplyfixed(const uint8_t fixed[53]) {
  ReplyFixed r{};
  r.frame_length = xch_get32(fixed, 0);
  r.cipher_variant = fixed[7];
  r.data_size = xch_get32(fixed, 12);
  r.key_seed = xch_get32(fixed, 25);
  r.reply_flags = fixed[37];
  r.reply_kind = xch_get16(fixed, 39);
  r.reply_option = fixed[41];
  std::memcpy(r.reference, fixed + 42, sizeof r.reference);
  r.name_length = fixed[50];
  r.file_name_length = fixed[51];
  r.status = fixed[52];
  return r;
}
