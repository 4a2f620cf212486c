// Lookup of message texts in message.cfg: lines of number|text.
//
// Events look texts up all the time, so the file is read once and kept in
// memory. The copy is read again when the catalogue's path changes (another
// directory), when the file's stamp differs or has not settled yet (someone
// wrote it), or when the library itself puts a fetched catalogue in place. Lookups in the copy read
// the same pieces fgets would read from the file, so every text is as before.
#include <cstdio>
#include <cstring>
#include <string>

#include "diag/catalogue.h"

#include "diag/builtin_catalogue.h"
#include "diag/diagnostics.h"
#include "diag/text_number.h"
#include "platform/environment.h"
#include "platform/files.h"

namespace {

// A larger catalogue is not kept: it is scanned from the file each time.
constexpr std::size_t kMaxKeptCatalogue = 4u << 20;


constexpr std::size_t kCataloguePathSize = 1100;
constexpr int kPlaces = 4;

// The directories message.cfg is looked for in, in order; an empty text is the
// current directory. Repeats and places that do not apply are left empty-
// handed (used false).
struct Place {
  bool used = false;
  char dir[1024] = "";
};

void places(const MessageCatalogue& c, Place (&out)[kPlaces]) {
  // Where the catalogue always was: the library directory once a connection
  // has been set up, the current directory before.
  out[0].used = true;
  std::snprintf(out[0].dir, sizeof out[0].dir, "%s", c.dir);
  out[1].used = true;  // the current directory
  if (c.library_dir != nullptr)
    out[2].used = std::snprintf(out[2].dir, sizeof out[2].dir, "%s", c.library_dir) > 0;
  else
    out[2].used = plat_getenv("QVDIR", out[2].dir, sizeof out[2].dir) && out[2].dir[0] != '\0';
  out[3].used = plat_installeddir(out[3].dir, sizeof out[3].dir) && out[3].dir[0] != '\0';
  for (int i = 1; i < kPlaces; ++i)
    for (int j = 0; j < i; ++j)
      if (out[i].used && out[j].used && std::strcmp(out[i].dir, out[j].dir) == 0) out[i].used = false;
}

void join(char (&path)[kCataloguePathSize], const char* dir) {
  if (dir[0] != '\0')
    std::snprintf(path, sizeof path, "%s\\message.cfg", dir);
  else
    std::snprintf(path, sizeof path, "message.cfg");
}

// The first place that holds a catalogue: its path and stamp. False when none does.
bool find_catalogue(const MessageCatalogue& c, char (&path)[kCataloguePathSize], FileStamp* stamp) {
  Place at[kPlaces];
  places(c, at);
  for (const Place& p : at) {
    if (!p.used) continue;
    join(path, p.dir);
    if (plat_filestamp(path, stamp)) return true;
  }
  return false;
}

void note_found(MessageCatalogue& c, bool found) {
  if (found)
    c.state = CatalogueState::InUse;
  else if (c.state != CatalogueState::MissingReported)
    c.state = CatalogueState::Missing;
}

// Looks number up in one line as fgets gives it; true with the text in out.
bool match_line(char* line, int number, char* out) {
  char* bar = std::strchr(line, '|');
  if (!bar) return false;
  *bar = '\0';
  if (txt_decimal(line) != number) return false;
  const char* text = bar + 1;
  std::size_t n = std::strlen(text);
  // Drop the line end and any trailing byte below 32 read as signed: control
  // characters and bytes 0x80..0xFF. A space stays.
  while (n > 0 && static_cast<signed char>(text[n - 1]) < 32) --n;
  std::memcpy(out, text, n);
  out[n] = '\0';
  return true;
}

int scan_file(std::FILE* f, char* out, int number) {
  char line[kCatalogueLineSize];
  while (std::fgets(line, sizeof line, f))
    if (match_line(line, number, out)) return 1;
  return 0;
}

// The same pieces as fgets with a kCatalogueLineSize buffer: up to and
// including a line end, at most kCatalogueLineSize - 1 bytes.
int scan_kept(std::string_view content, char* out, int number) {
  char line[kCatalogueLineSize];
  std::size_t at = 0;
  while (at < content.size()) {
    std::size_t n = 0;
    while (n < sizeof line - 1 && at + n < content.size()) {
      const char ch = content[at + n++];
      if (ch == '\n') break;
    }
    std::memcpy(line, content.data() + at, n);
    line[n] = '\0';
    at += n;
    if (match_line(line, number, out)) return 1;
  }
  return 0;
}

// Reads the whole file into kept; false (kept left invalid) when it is too
// large to keep or cannot be read.
bool keep(MessageCatalogue::Kept& kept, std::FILE* f, const char* path, const FileStamp& stamp) {
  kept.valid = false;
  if (stamp.size > kMaxKeptCatalogue) return false;
  std::string content;
  char piece[4096];
  std::size_t n = 0;
  while ((n = std::fread(piece, 1, sizeof piece, f)) > 0) {
    content.append(piece, n);
    if (content.size() > kMaxKeptCatalogue) return false;
  }
  if (std::ferror(f)) return false;
  kept.path = path;
  kept.stamp = stamp;
  kept.content = std::move(content);
  kept.valid = true;
  return true;
}

std::string_view builtin_catalogue() { return {kBuiltinCatalogue, kBuiltinCatalogueSize}; }

}  // namespace

void err_catalogue_changed(MessageCatalogue& c) {
  c.state = CatalogueState::Unknown;
  c.kept = MessageCatalogue::Kept{};
}

bool err_catalogue_places(MessageCatalogue& c, char* out, std::size_t size) {
  char path[kCataloguePathSize];
  FileStamp stamp;
  const bool found = find_catalogue(c, path, &stamp);
  note_found(c, found);
  if (found || !out || size == 0) return !found;
  Place at[kPlaces];
  places(c, at);
  std::size_t n = 0;
  out[0] = '\0';
  for (const Place& p : at) {
    if (!p.used || n >= size) continue;
    const int w = std::snprintf(out + n, size - n, "%s%s", n > 0 ? ", " : "",
                                p.dir[0] != '\0' ? p.dir : "the current directory");
    if (w > 0) n += static_cast<std::size_t>(w);
  }
  return true;
}

bool err_cataloguepath(MessageCatalogue& c, char* out, std::size_t size) {
  char path[kCataloguePathSize];
  FileStamp stamp;
  const bool found = find_catalogue(c, path, &stamp);
  if (found && out && size > 0) std::snprintf(out, size, "%s", path);
  return found;
}

int err_lookup(MessageCatalogue& c, char* out, int number) {
  char path[kCataloguePathSize];
  FileStamp stamp;
  const bool found = find_catalogue(c, path, &stamp);
  note_found(c, found);
  if (!found) return scan_kept(builtin_catalogue(), out, number);
  MessageCatalogue::Kept& kept = c.kept;
  // A file written moments ago may be written again without a new stamp: it is
  // read from the file until its stamp has settled.
  if (kept.valid && stamp.settled && kept.path == path && kept.stamp == stamp) return scan_kept(kept.content, out, number);

  std::FILE* f = plat_fopen(path, "r");
  if (!f) return 0;
  int matched = 0;
  if (keep(kept, f, path, stamp)) {
    matched = scan_kept(kept.content, out, number);
  } else {
    std::rewind(f);
    matched = scan_file(f, out, number);
  }
  std::fclose(f);
  return matched;
}

bool err_codetext(const MessageCatalogue& c, int code, char* out, std::size_t size) {
  if (out == nullptr || size == 0) return false;
  char text[kCatalogueLineSize];
  char path[kCataloguePathSize];
  FileStamp stamp;
  int matched = 0;
  if (find_catalogue(c, path, &stamp)) {
    // Read from the file, leaving the catalogue's kept copy as it is: the
    // catalogue is only read here.
    if (c.kept.valid && stamp.settled && c.kept.path == path && c.kept.stamp == stamp) {
      matched = scan_kept(c.kept.content, text, code);
    } else if (std::FILE* f = plat_fopen(path, "r")) {
      matched = scan_file(f, text, code);
      std::fclose(f);
    }
  } else {
    matched = scan_kept(builtin_catalogue(), text, code);
  }
  if (matched) std::snprintf(out, size, "%s", text);
  else std::snprintf(out, size, "message %d not found in file", code);
  return matched != 0;
}

std::string_view err_builtintext(int code) {
  const std::string_view all = builtin_catalogue();
  char text[kCatalogueLineSize];
  if (!scan_kept(all, text, code)) return {};
  // The same text, found again where it stands in the built-in copy.
  for (std::size_t at = all.find(text); at != std::string_view::npos; at = all.find(text, at + 1)) {
    const std::size_t n = std::strlen(text);
    if (at > 0 && all[at - 1] == '|') return all.substr(at, n);
  }
  return {};
}
