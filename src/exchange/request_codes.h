// The numbers a request carries besides its texts: the request kinds a host
// gives and the kinds they travel as, the reply kinds a host is told under
// another number, and the bits of a request's options.
#pragma once

#include <cstdint>

#include "qvapi.h"

// Host request kinds with a meaning of their own. Every other kind k is a
// document the switch stores, and travels as k + kTypedKindOffset.
inline constexpr int16_t kKindFetch = QV_KIND_FETCH;  // the text "Fetch": the next document waiting
inline constexpr int16_t kKindCommand121 = 121;  // the text "121|" and the host's command
inline constexpr int16_t kKindCommand122 = 122;  // the text "122|" and the host's command
inline constexpr int16_t kKindService127 = 127;  // travels unchanged, for the switch's own services
inline constexpr int16_t kKindService253 = 253;  // the same
inline constexpr int16_t kKindStoredAsSix = 139;  // a document stored as kind 6 is (see kWireKindStoredAsSix)
// A document kind above this one is an extended kind (kOptionExtendedKind).
inline constexpr int16_t kLastPlainKind = 127;

// Kinds on the wire: the commands travel as kind 0, a document of kind k as
// k + 256 kept to 16 bits; what travels above 256 is a document the switch stores.
inline constexpr uint16_t kWireKindCommand = 0;
inline constexpr uint16_t kTypedKindOffset = 256;
inline constexpr uint16_t kWireKindStoredAsSix = kTypedKindOffset + 6;  // 262, for host kind 139
// The library's own request for the list of documents waiting (subject "InboxList").
inline constexpr uint16_t kWireKindInboxList = 30;

// Reply kinds a host is told under another number: the low byte of the kind
// on the wire as it arrives, and the kind the host gets.
struct RenamedReplyKind {
  uint8_t arrived;
  uint8_t told;
};
inline constexpr RenamedReplyKind kRenamedReplyKinds[] = {{249, 134}, {254, 251}};
// A reply whose kind's low byte is this one leaves the kind the host holds as it was.
inline constexpr uint8_t kReplyKindUntold = 127;

// Bits of a request's options (the host's send options). Bits 0, 2 and 3
// set flags of the request's flag word (frames.h).
inline constexpr uint8_t kOptionUnknownFormat = 0x01;   // the settings file's format tag is not ours: kFlagOption0
inline constexpr uint8_t kOptionAlwaysAnnounce = 0x02;  // announce a kind above 256 whatever its size
inline constexpr uint8_t kOptionExtendedKind = 0x04;    // an extended kind was staged: kFlagManyItems
inline constexpr uint8_t kOptionFlag3 = 0x08;           // kFlagOption3
