// Staging of the host's request kind into the kind carried on the wire, and the
// mapping of a reply's kind back for the host.
#include "api/request_staging.h"

#include <cstring>

#include "api/client.h"
#include "exchange/request_codes.h"

namespace {

constexpr std::size_t kCommandPrefixSize = 4;  // "121|" and "122|"
constexpr std::size_t kItemNameMax = 8;         // characters of an item name a request carries
// What of the host's text fits stage_buffer behind the prefix and a terminator.
constexpr std::size_t kCommandDataMax = sizeof(Client::stage_buffer) - kCommandPrefixSize - 1;

// Puts "<prefix><text>" into stage_buffer, reading the host's text up to its
// terminator and never more than fits.
void stage_command(char* out, const char* prefix, const void* data) {
  std::memcpy(out, prefix, kCommandPrefixSize);
  std::size_t n = 0;
  if (data != nullptr) {
    const char* text = static_cast<const char*>(data);
    // Bounded scan: an unterminated host text is read no further than what fits.
    while (n < kCommandDataMax && text[n] != '\0') ++n;
    std::memcpy(out + kCommandPrefixSize, text, n);
  }
  out[kCommandPrefixSize + n] = '\0';
}

}  // namespace

bool req_commandfits(int16_t kind, const void* data) {
  if ((kind != kKindCommand121 && kind != kKindCommand122) || data == nullptr) return true;
  // Bounded scan: an unterminated host text is read no further than one
  // character past what fits.
  const char* text = static_cast<const char*>(data);
  std::size_t n = 0;
  while (n <= kCommandDataMax && text[n] != '\0') ++n;
  return n <= kCommandDataMax;
}

bool req_mailboxfits(int16_t kind, const char* item_name) {
  if (item_name == nullptr) return true;
  bool document = false;
  switch (kind) {
    case kKindFetch: case kKindCommand121: case kKindCommand122: case kKindService127: case kKindService253: break;
    case kKindStoredAsSix: document = true; break;
    // The switch stores what arrives with a kind above 256.
    default: document = static_cast<uint16_t>(kind + kTypedKindOffset) > kTypedKindOffset; break;
  }
  if (!document) return true;
  std::size_t n = 0;
  while (n < kItemNameMax && item_name[n] != '\0') ++n;
  // A host that fills fixed-width fields pads the name with spaces: cut to
  // its first 8 characters it is still the same mailbox.
  for (const char* rest = item_name + n; *rest != '\0'; ++rest)
    if (*rest != ' ') return false;
  return true;
}

StagedRequest req_stage(Client& s, int16_t kind, const void* data, uint32_t length) {
  StagedRequest staged{static_cast<uint16_t>(kind), data, length};
  switch (kind) {
    case kKindFetch:
      std::memcpy(s.stage_buffer, "Fetch", 6);
      staged.data = s.stage_buffer;
      staged.length = 5;
      break;
    case kKindCommand121:
    case kKindCommand122: {
      stage_command(s.stage_buffer, kind == kKindCommand121 ? "121|" : "122|", data);
      staged.request_kind = kWireKindCommand;
      staged.data = s.stage_buffer;
      // The host's length counts bytes of the staged text; it is kept, but never
      // allowed to make the send read beyond the text and its terminator.
      const uint32_t room = static_cast<uint32_t>(std::strlen(s.stage_buffer)) + 1;
      if (staged.length > room) staged.length = room;
      break;
    }
    case kKindService127:
    case kKindService253:
      break;
    case kKindStoredAsSix:
      staged.request_kind = kWireKindStoredAsSix;
      s.settings.send_options = static_cast<uint8_t>(s.settings.send_options | kOptionExtendedKind);
      break;
    default:
      staged.request_kind = static_cast<uint16_t>(kind + kTypedKindOffset);
      s.typed_request = 1;
      if (kind > kLastPlainKind)
        s.settings.send_options = static_cast<uint8_t>(s.settings.send_options | kOptionExtendedKind);
      break;
  }
  return staged;
}

void req_replykind(uint8_t v, uint8_t* out) {
  if (v == kReplyKindUntold) return;  // the output keeps what it held
  uint8_t mapped = v;
  for (const RenamedReplyKind& renamed : kRenamedReplyKinds)
    if (v == renamed.arrived) mapped = renamed.told;
  if (out != nullptr) *out = mapped;
}
