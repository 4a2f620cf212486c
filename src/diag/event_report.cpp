// Events: a catalogue template formatted with the event's arguments, after
// every conversion of the template has been checked against its argument.
#include <array>
#include <cstdio>
#include <cstring>

#include "diag/error_state.h"

EventSink event_sink = nullptr;

namespace {

using K = EventArg::Kind;

// Copies at most size-1 bytes of src to out+pos, keeping the text terminated.
void append(char* out, std::size_t size, std::size_t& pos, const char* src, std::size_t n) {
  if (pos + 1 >= size) return;
  if (n > size - 1 - pos) n = size - 1 - pos;
  std::memcpy(out + pos, src, n);
  pos += n;
  out[pos] = '\0';
}

}  // namespace

bool err_format_checked(char* out, std::size_t size, const char* tmpl, std::span<const EventArg> args) {
  if (!out || size == 0 || !tmpl) return false;
  // First pass: check. Nothing is written unless the whole template fits.
  std::size_t next = 0;
  for (const char* p = tmpl; *p; ++p) {
    if (*p != '%') continue;
    ++p;
    if (*p == '%') continue;
    while (*p && std::strchr("-+ #0", *p)) ++p;
    for (int digits = 0; *p >= '0' && *p <= '9'; ++p)
      if (++digits > 3) return false;
    if (*p == '.') {
      ++p;
      for (int digits = 0; *p >= '0' && *p <= '9'; ++p)
        if (++digits > 3) return false;
    }
    if (*p == 'l') {
      ++p;
      if (*p == 'l') ++p;
    }
    K want;
    if (*p && std::strchr("diuxXoc", *p))
      want = K::Int;
    else if (*p && std::strchr("fFeEgGaA", *p))
      want = K::Double;
    else if (*p == 's')
      want = K::Text;
    else
      return false;  // %n, %p, '*', an unknown or a cut-off conversion
    if (next >= args.size() || args[next].kind != want) return false;
    ++next;
  }

  // Second pass: format one conversion at a time with a rebuilt, known-good spec.
  std::size_t pos = 0;
  out[0] = '\0';
  next = 0;
  for (const char* p = tmpl; *p;) {
    if (*p != '%') {
      const char* q = std::strchr(p, '%');
      std::size_t n = q ? static_cast<std::size_t>(q - p) : std::strlen(p);
      append(out, size, pos, p, n);
      p += n;
      continue;
    }
    if (p[1] == '%') {
      append(out, size, pos, "%", 1);
      p += 2;
      continue;
    }
    const char* start = p++;
    while (std::strchr("-+ #0", *p)) ++p;
    while (*p >= '0' && *p <= '9') ++p;
    if (*p == '.') {
      ++p;
      while (*p >= '0' && *p <= '9') ++p;
    }
    const char* mods = p;
    while (*p == 'l') ++p;
    char conv = *p++;
    char spec[32];
    std::size_t head = static_cast<std::size_t>(mods - start);
    std::memcpy(spec, start, head);
    char piece[kEventTextSize];
    const EventArg& a = args[next++];
    int n = 0;
    switch (a.kind) {
      case K::Int:
        spec[head] = 'l';
        spec[head + 1] = 'l';
        spec[head + 2] = conv;
        spec[head + 3] = '\0';
        n = std::snprintf(piece, sizeof piece, spec, a.i);
        break;
      case K::Double:
        spec[head] = conv;
        spec[head + 1] = '\0';
        n = std::snprintf(piece, sizeof piece, spec, a.d);
        break;
      case K::Text:
        spec[head] = conv;
        spec[head + 1] = '\0';
        n = std::snprintf(piece, sizeof piece, spec, a.s);
        break;
    }
    if (n > 0) append(out, size, pos, piece, std::strlen(piece));
  }
  return true;
}

std::span<const EventArg::Kind> err_event_signature(int number) {
  static constexpr std::array<K, 1> text{K::Text};
  static constexpr std::array<K, 1> one_int{K::Int};
  static constexpr std::array<K, 2> two_ints{K::Int, K::Int};
  static constexpr std::array<K, 3> progress{K::Double, K::Int, K::Int};
  static constexpr std::array<K, 3> link_command{K::Text, K::Int, K::Int};
  static constexpr std::array<K, 2> attempt{K::Int, K::Text};
  switch (number) {
    case 1001: case 1004: case 1005: case 1006: case 1013: case 1015: case 1020:
      return text;
    case 1007: case 1009:
      return two_ints;
    case 1008:
      return progress;
    case 1016:
      return one_int;
    case 1017:
      return link_command;
    case 1022:
      return attempt;
    default:
      return {};
  }
}

void err_report_args(const EventRoute* route, int level, int number, std::span<const EventArg> args) {
  EventSink sink = route ? route->event_callback : event_sink;
  if (!sink) return;
  char tmpl[kCatalogueLineSize];
  char text[kEventTextSize];
  bool formatted = false;
  if (err_lookup(tmpl, number)) {
    tmpl[kEventTextSize - 1] = '\0';  // templates are taken to 255 characters
    formatted = err_format_checked(text, sizeof text, tmpl, args);
  }
  if (!formatted) std::snprintf(text, sizeof text, "message %d not found in file", number);
  sink(level, text, route ? route->user_data : nullptr);
}
