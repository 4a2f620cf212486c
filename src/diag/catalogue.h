// The message catalogue, message.cfg: lines of number|text.
#pragma once

#include <cstddef>

inline constexpr std::size_t kCatalogueLineSize = 1024;

extern char catalogue_dir[1024];  // directory of message.cfg; empty: current directory

// Looks a number up in message.cfg; 1 and the text in out (1024 bytes) when found.
int err_lookup(char* out, int number);

// Forgets the catalogue kept in memory: the next lookup reads the file again.
// Called when the library replaces the file.
void err_catalogue_changed();
