// The message catalogue, message.cfg: lines of number|text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/files.h"

inline constexpr std::size_t kCatalogueLineSize = 1024;

// Looks a number up in the catalogue's message.cfg; 1 and the text in out (1024 bytes) when found.
// The file is looked for first where it always was (the catalogue's dir, or the
// current directory while that is empty); when it is not there, in the
// current directory, the QVDIR directory and the installed data directory.
// When it is in none of them, the copy built into the library answers (and
// the state says Missing until the host has been told). Declared below.

// Whether any catalogue was found by the last lookup, and whether the host has
// been told that none was: one event says so per spell without a catalogue.
enum class CatalogueState {
  Unknown,         // not looked for yet
  InUse,           // the last lookup found a catalogue
  Missing,         // the last lookup found none, and nobody has been told
  MissingReported  // found none, and the event saying so went out
};

// Where the catalogue is looked for, and the copy kept in memory. Events look
// texts up all the time, so the file is read once and kept.
struct MessageCatalogue {
  char dir[1024] = "";  // where it always was; empty: the current directory
  // The library directory qv_init found (its owner's text); null when none,
  // and QVDIR is read at each lookup instead.
  const char* library_dir = nullptr;
  CatalogueState state = CatalogueState::Unknown;
  struct Kept {
    bool valid = false;
    std::string path;
    FileStamp stamp;
    std::string content;  // as read through the C library (text mode)
    bool operator==(const Kept&) const = default;
  } kept;
  bool operator==(const MessageCatalogue&) const = default;
};

int err_lookup(MessageCatalogue& c, char* out, int number);
// When no catalogue is found in any place: true, with the places looked in
// (directories, comma-separated) in out. False when there is a catalogue.
bool err_catalogue_places(MessageCatalogue& c, char* out, std::size_t size);

inline constexpr std::size_t kCataloguePlacesSize = 2400;

// The path of the catalogue a lookup would read now; false when there is none.
bool err_cataloguepath(MessageCatalogue& c, char* out, std::size_t size);

// Forgets the catalogue kept in memory: the next lookup reads the file again.
// Called when the library replaces the file.
void err_catalogue_changed(MessageCatalogue& c);

// The text of a code (an error code or an event number) without a failure
// having happened: from the catalogue the client would read now, else the
// built-in copy. True and the text in out when the number has a text; false
// and "message N not found in file" otherwise. Reads, changes nothing.
bool err_codetext(const MessageCatalogue& c, int code, char* out, std::size_t size);

// The text of a code in the catalogue built into the library (read-only, for
// the life of the process); empty when it has none.
std::string_view err_builtintext(int code);
