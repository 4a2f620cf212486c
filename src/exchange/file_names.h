// File names that come from the far end.
#pragma once

// True when name can be put after a directory without leaving it: not empty,
// not "." or "..", and holding no path separator and no drive colon.
bool xch_safename(const char* name);
