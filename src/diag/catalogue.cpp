// Lookup of message texts in message.cfg: lines of number|text.
#include <cstdio>
#include <cstring>

#include "diag/catalogue.h"
#include "diag/text_number.h"
#include "platform/files.h"

char catalogue_dir[1024];

int err_lookup(char* out, int number) {
  char path[1100];
  if (catalogue_dir[0] != '\0')
    std::snprintf(path, sizeof path, "%s\\message.cfg", catalogue_dir);
  else
    std::snprintf(path, sizeof path, "message.cfg");

  std::FILE* f = plat_fopen(path, "r");
  if (!f) return 0;

  char line[kCatalogueLineSize];
  int found = 0;
  while (std::fgets(line, sizeof line, f)) {
    char* bar = std::strchr(line, '|');
    if (!bar) continue;
    *bar = '\0';
    if (txt_decimal(line) != number) continue;
    const char* text = bar + 1;
    std::size_t n = std::strlen(text);
    // Drop the line end and any trailing byte below 32 read as signed: control
    // characters and bytes 0x80..0xFF. A space stays.
    while (n > 0 && static_cast<signed char>(text[n - 1]) < 32) --n;
    std::memcpy(out, text, n);
    out[n] = '\0';
    found = 1;
    break;
  }
  std::fclose(f);
  return found;
}
