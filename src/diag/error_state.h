// The error state, event reporting and the message catalogue.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

// A class and code pair. A Reply is one, so err_text can take a reply without
// diagnostics knowing the reply record.
struct ErrorPair {
  int16_t error_class = 0;  // 0, or a negative result class
  int16_t error_code = 0;   // catalogue number; 0 for the switch's own error
};

// An event sink receives (level, text, context); the text is valid during the call.
using EventSink = void (*)(int level, const char* text, void* context);

// Where the events of one connection go. A Connection is an EventRoute, so
// diagnostics never need to know the connection record.
struct EventRoute {
  EventSink event_callback = nullptr;
  void* user_data = nullptr;
};

// One argument of an event, kept with its type so that a template from the
// catalogue can be checked against it before anything is formatted.
struct EventArg {
  enum class Kind { Int, Double, Text } kind;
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
inline constexpr std::size_t kCatalogueLineSize = 1024;

extern char error_text[1024];      // last text formatted by err_text
extern char catalogue_dir[1024];   // directory of message.cfg; empty: current directory
extern char remote_error_text[512];// payload of the switch's last error reply
extern EventSink event_sink;       // the library-wide sink (qv_init registers it)

// Reports one event: to the route's callback when a route is given, else to the
// library-wide sink. The catalogue template for `number` is checked against the
// arguments; a template that does not fit reads as "message %d not found in file".
void err_report_args(const EventRoute* route, int level, int number, std::span<const EventArg> args);
inline void err_report(const EventRoute* route, int level, int number,
                       std::initializer_list<EventArg> args = {}) {
  err_report_args(route, level, number, std::span<const EventArg>(args.begin(), args.size()));
}

// Formats the error state ("SUCCESS", "API ERROR %s", "API ERROR (%d %d) %s",
// "REMOTE ERROR : %s") into error_text; with a reply, takes its class and code first.
const char* err_text(const ErrorPair* reply);

// Looks a number up in message.cfg; 1 and the text in out (1024 bytes) when found.
int err_lookup(char* out, int number);

// Sets a route's callback, or the library-wide sink when route is null.
int err_setsink(EventRoute* route, EventSink sink);

// Records an error: sets the class and code, nothing more.
void err_set(int16_t error_class, int16_t error_code);

// The common failure step: record the error, report event 1006 at level 8 with
// the error text through the library-wide sink, and return the class.
int16_t err_fail(int16_t error_class, int16_t error_code);
// The same, reporting through a connection's route (null: library-wide sink).
int16_t err_fail(const EventRoute* route, int16_t error_class, int16_t error_code);

// Formats `tmpl` with `args` into out after checking every conversion against the
// argument of its position (%d-like: Int, %f-like: Double, %s: Text). Returns
// false, writing nothing, when they do not fit.
bool err_format_checked(char* out, std::size_t size, const char* tmpl, std::span<const EventArg> args);

// The argument kinds the library passes with each event number (empty for none).
std::span<const EventArg::Kind> err_event_signature(int number);

// Puts the diagnostic state (sink, catalogue directory, texts) back as at load
// (tests only).
void err_reset_for_tests();
