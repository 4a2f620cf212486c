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
#include "diag/text_number.h"
#include "platform/files.h"

char catalogue_dir[1024];

namespace {

// A larger catalogue is not kept: it is scanned from the file each time.
constexpr std::size_t kMaxKeptCatalogue = 4u << 20;

struct KeptCatalogue {
  bool valid = false;
  std::string path;
  FileStamp stamp;
  std::string content;  // as read through the C library (text mode)
};

KeptCatalogue kept;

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
int scan_kept(const std::string& content, char* out, int number) {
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
bool keep(std::FILE* f, const char* path, const FileStamp& stamp) {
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

}  // namespace

void err_catalogue_changed() {
  kept.valid = false;
  kept.path.clear();
  kept.content.clear();
}

int err_lookup(char* out, int number) {
  char path[1100];
  if (catalogue_dir[0] != '\0')
    std::snprintf(path, sizeof path, "%s\\message.cfg", catalogue_dir);
  else
    std::snprintf(path, sizeof path, "message.cfg");

  FileStamp stamp;
  if (!plat_filestamp(path, &stamp)) return 0;  // no catalogue there
  // A file written moments ago may be written again without a new stamp: it is
  // read from the file until its stamp has settled.
  if (kept.valid && stamp.settled && kept.path == path && kept.stamp == stamp) return scan_kept(kept.content, out, number);

  std::FILE* f = plat_fopen(path, "r");
  if (!f) return 0;
  int found = 0;
  if (keep(f, path, stamp)) {
    found = scan_kept(kept.content, out, number);
  } else {
    std::rewind(f);
    found = scan_file(f, out, number);
  }
  std::fclose(f);
  return found;
}
