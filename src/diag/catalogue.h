// The message catalogue, message.cfg: lines of number|text.
#pragma once

#include <cstddef>

inline constexpr std::size_t kCatalogueLineSize = 1024;

extern char catalogue_dir[1024];  // directory of message.cfg; empty: current directory

// Looks a number up in message.cfg; 1 and the text in out (1024 bytes) when found.
// The file is looked for first where it always was (catalogue_dir, or the
// current directory while that is empty); when it is not there, in the
// current directory, the QVDIR directory and the installed data directory.
int err_lookup(char* out, int number);

// Whether any catalogue was found by the last lookup, and whether the host has
// been told that none was: one event says so per spell without a catalogue.
enum class CatalogueState {
  Unknown,         // not looked for yet
  InUse,           // the last lookup found a catalogue
  Missing,         // the last lookup found none, and nobody has been told
  MissingReported  // found none, and the event saying so went out
};
CatalogueState err_cataloguestate();
// Missing -> MissingReported; false in any other state.
bool err_cataloguemissing_report();

inline constexpr std::size_t kCataloguePlacesSize = 2400;
// When no catalogue is found in any place: true, with the places looked in
// (directories, comma-separated) in out. False when there is a catalogue.
bool err_catalogue_places(char* out, std::size_t size);

// The path of the catalogue a lookup would read now; false when there is none.
bool err_cataloguepath(char* out, std::size_t size);

// Forgets the catalogue kept in memory: the next lookup reads the file again.
// Called when the library replaces the file.
void err_catalogue_changed();
