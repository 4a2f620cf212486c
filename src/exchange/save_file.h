// Writing the payload of a reply into a file.
#pragma once

#include <cstdint>

struct Reply;

enum SaveMode : int { kSaveAppend = 1, kSaveReplace = 2, kSaveNumbered = 3 };
// path: a writable text of at least kSavePathSize bytes (the file name may be
// appended to it in place), or null.
inline constexpr unsigned kSavePathSize = 1024;
int16_t xch_savefile(Reply* reply, char* path, int mode);

// True when name, which comes from the far end, can be put after a directory
// without leaving it: not empty, not "." or "..", and holding no path
// separator and no drive colon.
bool xch_safename(const char* name);
