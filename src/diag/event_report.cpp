// Events: a catalogue template formatted with the event's arguments, after
// every conversion of the template has been checked against its argument.
// The catalogue is a file anyone can edit, so a template is never handed to
// printf as it stands: each conversion is parsed, checked and rebuilt.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "diag/event_report.h"

#include "diag/catalogue.h"
#include "diag/diagnostics.h"

namespace {

using K = EventArg::Kind;

// Widths and precisions above this are refused; they only serve to overflow.
constexpr int kMaxFieldDigits = 3;

// One parsed conversion of a template, e.g. "%-8.2f".
struct Conversion {
  char flags[6] = {};  // each of "-+ #0" at most once
  int width = -1;
  int precision = -1;
  char conv = '\0';
  char length = '\0';  // 'h', 'H' (hh), or none
  K kind = K::Int;
  const char* end = nullptr;  // first character after the conversion
};

bool has_flag(const Conversion& c, char f) { return std::strchr(c.flags, f) != nullptr; }

// The flags each conversion defines; any other flag is refused rather than
// left to the C library's undefined behaviour.
const char* allowed_flags(char conv) {
  switch (conv) {
    case 'd': case 'i': return "-+ 0";
    case 'u': return "-0";
    case 'o': case 'x': case 'X': return "-#0";
    case 'c': case 's': return "-";
    default: return "-+ #0";  // floating conversions
  }
}

// Parses the conversion that starts after a '%' at p. False for anything this
// library does not pass or cannot check: '*', %n, %p, length modifiers other
// than h, hh, l and ll, over-long widths, a template cut off after the '%'.
bool parse_conversion(const char* p, Conversion& c) {
  std::size_t nflags = 0;
  while (*p != '\0' && std::strchr("-+ #0", *p) != nullptr) {
    if (!has_flag(c, *p)) {
      if (nflags >= sizeof c.flags - 1) return false;
      c.flags[nflags++] = *p;
    }
    ++p;
  }
  int digits = 0;
  if (*p >= '0' && *p <= '9') {
    c.width = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
      if (++digits > kMaxFieldDigits) return false;
      c.width = c.width * 10 + (*p - '0');
    }
  }
  if (*p == '.') {
    ++p;
    c.precision = 0;
    digits = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
      if (++digits > kMaxFieldDigits) return false;
      c.precision = c.precision * 10 + (*p - '0');
    }
  }
  // Every integer the library passes is a host's 32-bit int: l and ll are
  // accepted and formatted at 32 bits ("%ls" and "%lc" thereby lose their
  // wide meaning); h and hh cut the value as their cast does.
  if (*p == 'l') {
    ++p;
    if (*p == 'l') ++p;
  } else if (*p == 'h') {
    ++p;
    c.length = 'h';
    if (*p == 'h') {
      ++p;
      c.length = 'H';
    }
  }
  if (*p == '\0') return false;
  c.conv = *p;
  if (std::strchr("diuxXoc", c.conv) != nullptr)
    c.kind = K::Int;
  else if (std::strchr("fFeEgGaA", c.conv) != nullptr)
    c.kind = K::Double;
  else if (c.conv == 's')
    c.kind = K::Text;
  else
    return false;
  for (const char* f = c.flags; *f; ++f)
    if (std::strchr(allowed_flags(c.conv), *f) == nullptr) return false;
  if (c.conv == 'c' && c.precision >= 0) return false;
  c.end = p + 1;
  return true;
}

// Formats one argument with a format rebuilt from the parsed conversion, so the
// C library only ever sees a conversion that matches the argument's type.
void format_one(const Conversion& c, const EventArg& a, char* piece, std::size_t size) {
  char fmt[32];
  int n = std::snprintf(fmt, sizeof fmt, "%%%s", c.flags);
  if (c.width >= 0) n += std::snprintf(fmt + n, sizeof fmt - static_cast<std::size_t>(n), "%d", c.width);
  if (c.precision >= 0)
    n += std::snprintf(fmt + n, sizeof fmt - static_cast<std::size_t>(n), ".%d", c.precision);
  std::snprintf(fmt + n, sizeof fmt - static_cast<std::size_t>(n), "%c", c.conv);

  piece[0] = '\0';
  switch (c.kind) {
    case K::Int: {
      // The argument as the host's 32-bit int holds it, then the cast of h or hh.
      const auto bits = static_cast<uint32_t>(static_cast<unsigned long long>(a.i));
      if (c.conv == 'c') {
        std::snprintf(piece, size, fmt, static_cast<int>(static_cast<unsigned char>(bits)));
      } else if (c.conv == 'd' || c.conv == 'i') {
        int v = static_cast<int32_t>(bits);
        if (c.length == 'h') v = static_cast<short>(v);
        if (c.length == 'H') v = static_cast<signed char>(v);
        std::snprintf(piece, size, fmt, v);
      } else {
        unsigned v = bits;
        if (c.length == 'h') v = static_cast<unsigned short>(v);
        if (c.length == 'H') v = static_cast<unsigned char>(v);
        std::snprintf(piece, size, fmt, v);
      }
      break;
    }
    case K::Double:
      std::snprintf(piece, size, fmt, a.d);
      break;
    case K::Text:
      std::snprintf(piece, size, fmt, a.s ? a.s : "");
      break;
  }
}

// Copies n bytes of src to out+pos as far as they fit, keeping the text terminated.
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
  for (const char* p = tmpl; *p;) {
    if (*p != '%') {
      ++p;
      continue;
    }
    if (p[1] == '%') {
      p += 2;
      continue;
    }
    Conversion c;
    if (!parse_conversion(p + 1, c)) return false;
    if (next >= args.size() || args[next].kind != c.kind) return false;
    ++next;
    p = c.end;
  }

  // Second pass: literal text as it stands, each conversion rebuilt.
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
    Conversion c;
    parse_conversion(p + 1, c);  // checked above
    char piece[kEventTextSize];
    format_one(c, args[next++], piece, sizeof piece);
    append(out, size, pos, piece, std::strlen(piece));
    p = c.end;
  }
  return true;
}

void err_setsink(EventChannel& channel, EventSink sink, EventWanted wanted, void* user) {
  channel.sink = sink;
  channel.wanted = wanted;
  channel.wanted_sink = sink;
  channel.user = user;
}

void err_report_args(Diagnostics& d, Event event, std::span<const EventArg> args) {
  const EventLine& line = event_line(event);
  const int number = line.number;
  const EventChannel& channel = d.events;
  EventSink sink = channel.sink;
  if (!sink) return;
  // A predicate judges only the sink it was given with.
  if (channel.wanted != nullptr && channel.wanted_sink == sink && !channel.wanted(channel.user)) return;
  MessageCatalogue& catalogue = d.catalogue;
  char tmpl[kCatalogueLineSize];
  char text[kEventTextSize];
  bool formatted = false;
  // With no message.cfg anywhere the built-in copy answers; the host hears
  // once, before the first event it gives a text for, where the file was
  // looked for.
  const bool looked_up = err_lookup(catalogue, tmpl, number) != 0;
  if (catalogue.state == CatalogueState::Missing) {
    catalogue.state = CatalogueState::MissingReported;
    char missing[kCataloguePlacesSize];
    if (err_catalogue_places(catalogue, missing, sizeof missing)) {
      char said[kEventTextSize];
      std::snprintf(said, sizeof said,
                    "No message catalogue: message.cfg is in none of %s; the built-in catalogue is used", missing);
      sink(kCatalogueMissingLevel, 0, said, channel.user);  // a text of its own: no number
    }
  }
  if (looked_up) {
    tmpl[kEventTextSize - 1] = '\0';  // templates are taken to 255 characters
    formatted = err_format_checked(text, sizeof text, tmpl, args);
  }
  if (!formatted) std::snprintf(text, sizeof text, "message %d not found in file", number);
  sink(line.level, number, text, channel.user);
}

bool err_progress(Diagnostics& d, TransferDirection direction, uint64_t done, uint64_t total) {
  const ProgressHook hook = d.progress;
  return hook.sink != nullptr && hook.sink(static_cast<int>(direction), done, total, hook.user) != 0;
}
