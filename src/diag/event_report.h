// Events: a level, a message number and arguments, formatted from the
// catalogue's template and handed to the library-wide event sink.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <type_traits>

#include "diag/event_table.h"

// An event sink receives (level, number, text, user): the user data given
// with the sink; the text is valid during the call.
using EventSink = void (*)(int level, int number, const char* text, void* user);

// One argument of an event, kept with its type so that a template from the
// catalogue can be checked against it before anything is formatted.
struct EventArg {
  using Kind = EventArgKind;
  Kind kind;
  long long i = 0;
  double d = 0.0;
  const char* s = nullptr;
  EventArg(int v) : kind(Kind::Int), i(v) {}
  EventArg(unsigned v) : kind(Kind::Int), i(v) {}
  EventArg(long v) : kind(Kind::Int), i(v) {}
  EventArg(unsigned long v) : kind(Kind::Int), i(static_cast<long long>(v)) {}
  EventArg(double v) : kind(Kind::Double), d(v) {}
  EventArg(const char* v) : kind(Kind::Text), s(v ? v : "") {}
};

inline constexpr std::size_t kEventTextSize = 256;

// Whether a sink would show an event's text to anyone now; when it would
// not, the event is not formatted at all.
using EventWanted = bool (*)(void* user);

// Where events go: the sink, and the predicate given with it. The predicate
// judges only the sink it came with.
struct EventChannel {
  EventSink sink = nullptr;
  EventWanted wanted = nullptr;
  EventSink wanted_sink = nullptr;
  void* user = nullptr;  // handed to the sink and the predicate
  bool operator==(const EventChannel&) const = default;
};

struct Diagnostics;

// The kind an argument of type A is passed as: the kind EventArg(A) holds.
template <class A>
constexpr EventArg::Kind event_arg_kind() {
  using T = std::decay_t<A>;
  if constexpr (std::is_floating_point_v<T>) {
    return EventArg::Kind::Double;
  } else if constexpr (std::is_integral_v<T>) {
    return EventArg::Kind::Int;
  } else {
    static_assert(std::is_convertible_v<T, const char*>, "an event argument is a number or a text");
    return EventArg::Kind::Text;
  }
}

// Whether arguments of types A... are the ones the table gives event E.
template <Event E, class... A>
constexpr bool event_takes() {
  constexpr std::array<EventArg::Kind, sizeof...(A)> given{event_arg_kind<A>()...};
  const std::span<const EventArg::Kind> wanted = event_line(E).kinds.list();
  if (wanted.size() != given.size()) return false;
  for (std::size_t i = 0; i < given.size(); ++i)
    if (wanted[i] != given[i]) return false;
  return true;
}

// Reports one event to the diagnostics' sink, at its level and with its
// number from the table. The catalogue template is checked against the
// arguments; a template that does not fit reads as "message %d not found in
// file". Arguments must be those the table gives the event.
void err_report_args(Diagnostics& d, Event event, std::span<const EventArg> args);
template <Event E, class... A>
void err_report(Diagnostics& d, const A&... args) {
  static_assert(event_takes<E, A...>(), "the arguments are not the ones kEventTable gives this event");
  const std::array<EventArg, sizeof...(A)> list{EventArg(args)...};
  err_report_args(d, E, list);
}

// Sets the channel's sink (null removes it) and the user data it gets.
// `wanted`, when given, tells whether that sink shows events at the moment (a
// forwarding sink with no one to forward to does not); without it every event
// goes to the sink.
void err_setsink(EventChannel& channel, EventSink sink, EventWanted wanted = nullptr, void* user = nullptr);

// Formats `tmpl` with `args` into out after checking every conversion against the
// argument of its position (%d-like: Int, %f-like: Double, %s: Text). Integers
// are formatted at the 32 bits a host's int has. Returns false, writing
// nothing, when they do not fit.
bool err_format_checked(char* out, std::size_t size, const char* tmpl, std::span<const EventArg> args);
