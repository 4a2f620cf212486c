// Every event the library reports, named once: its number in the catalogue,
// the level it is reported at and the kinds of the arguments its template
// takes. A report names the event; the number and the level come from here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

// What an argument of an event is: an integer (a host's 32-bit int), a
// floating value or a text.
enum class EventArgKind : uint8_t { Int, Double, Text };

enum class Event : uint8_t {
  ConnectingWithProfile,
  OpeningTransport,
  Connected,
  Dialling,
  CallingPadAddress,
  Failure,
  ReplyReceived,
  SendingProgress,
  ReplyDataRead,
  RequestSent,
  ReplyAccepted,
  ReplyRefused,
  ModemWaitingFor,
  ModemSeen,
  LinkFrameForClosedChannel,
  LinkCommand,
  LinkControlFrame,
  LinkGaveUp,
  SendingFile,
  CatalogueUpdating,
  ConnectionAttempt,
  LinkGoBack,
  LinkFrameSize,
  LinkFrameLost,
  LinkClosedUnacknowledged,
  PortHangingUp,
  ModemResetRepeated,
  DialWaitEnded,
  ConnectionTrying,
  TlsUnverified,
  TlsSession,
  FileNameReplaced,  // the last: event_table_check counts the table against it
};

// The argument kinds of one event, in order, written as the letters of their
// conversions: 'd' an integer, 'f' a floating value, 's' a text ("fdd").
class EventKinds {
 public:
  constexpr EventKinds(const char* letters) {
    for (; *letters != '\0'; ++letters) {
      if (count_ == kinds_.size()) throw "an event takes at most three arguments";
      switch (*letters) {
        case 'd': kinds_[count_++] = EventArgKind::Int; break;
        case 'f': kinds_[count_++] = EventArgKind::Double; break;
        case 's': kinds_[count_++] = EventArgKind::Text; break;
        default: throw "an argument kind is 'd', 'f' or 's'";
      }
    }
  }
  constexpr std::span<const EventArgKind> list() const { return {kinds_.data(), count_}; }

 private:
  std::array<EventArgKind, 3> kinds_{};
  std::size_t count_ = 0;
};

struct EventLine {
  Event event;
  int number;  // in message.cfg
  int level;
  EventKinds kinds;
};

// In the order of Event: name, number in message.cfg, level, argument kinds.
// Each template in message.cfg takes exactly these arguments, in this order.
inline constexpr EventLine kEventTable[] = {
    // clang-format off
    {Event::ConnectingWithProfile,      1001, 1, "s"},     // the profile
    {Event::OpeningTransport,           1002, 2, ""},
    {Event::Connected,                  1003, 2, ""},
    {Event::Dialling,                   1004, 3, "s"},     // the number
    {Event::CallingPadAddress,          1005, 3, "s"},     // the PAD address
    {Event::Failure,                    1006, 8, "s"},     // the error text (err_fail)
    {Event::ReplyReceived,              1007, 5, "dd"},    // frame length, data size
    {Event::SendingProgress,            1008, 8, "fdd"},   // percent, bytes sent, bytes in all
    {Event::ReplyDataRead,              1009, 8, "dd"},    // bytes read, bytes still to come
    {Event::RequestSent,                1010, 5, ""},
    {Event::ReplyAccepted,              1011, 5, ""},
    {Event::ReplyRefused,               1012, 5, ""},
    {Event::ModemWaitingFor,            1013, 9, "s"},     // the answer waited for
    {Event::ModemSeen,                  1015, 9, "s"},     // the answer seen, or "timeout"
    {Event::LinkFrameForClosedChannel,  1016, 0, "d"},     // channel
    {Event::LinkCommand,                1017, 5, "sdd"},   // command name, parameter, channel
    {Event::LinkControlFrame,           1018, 0, ""},
    {Event::LinkGaveUp,                 1019, 5, ""},
    {Event::SendingFile,                1020, 8, "s"},     // the file
    {Event::CatalogueUpdating,          1021, 5, ""},
    {Event::ConnectionAttempt,          1022, 2, "ds"},    // attempt, address
    {Event::LinkGoBack,                 1023, 0, "dds"},   // channel, byte, why
    {Event::LinkFrameSize,              1024, 0, "dd"},    // channel, largest frame
    {Event::LinkFrameLost,              1025, 0, "dd"},    // channel, byte asked again from
    {Event::LinkClosedUnacknowledged,   1026, 5, "dd"},    // channel, bytes not acknowledged
    {Event::PortHangingUp,              1027, 3, "sd"},    // port, milliseconds waited
    {Event::ModemResetRepeated,         1028, 3, "d"},     // times sent
    {Event::DialWaitEnded,              1029, 9, "d"},     // milliseconds
    {Event::ConnectionTrying,           1031, 2, "ds"},    // attempt, address
    {Event::TlsUnverified,              1032, 3, "s"},     // the switch's address
    {Event::TlsSession,                 1033, 2, "ss"},    // address, what the session is
    {Event::FileNameReplaced,           1035, 5, "ss"},    // name given, name used
    // clang-format on
};

constexpr const EventLine& event_line(Event e) { return kEventTable[static_cast<std::size_t>(e)]; }

namespace event_table_check {
constexpr bool in_order() {
  for (std::size_t i = 0; i < std::size(kEventTable); ++i)
    if (static_cast<std::size_t>(kEventTable[i].event) != i) return false;
  return true;
}
constexpr bool numbers_distinct() {
  for (std::size_t i = 0; i < std::size(kEventTable); ++i)
    for (std::size_t j = i + 1; j < std::size(kEventTable); ++j)
      if (kEventTable[i].number == kEventTable[j].number) return false;
  return true;
}
static_assert(in_order(), "kEventTable lists the events in the order of Event");
static_assert(std::size(kEventTable) == static_cast<std::size_t>(Event::FileNameReplaced) + 1,
              "every event has its entry");
static_assert(numbers_distinct(), "no two events share a number");
}  // namespace event_table_check

// The notice that no message.cfg was found has no number (the sink gets 0)
// and no template: its text is the library's own. It goes at this level.
inline constexpr int kCatalogueMissingLevel = 8;
