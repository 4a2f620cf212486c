// The library's version at run time, for hosts that load it and want to know
// which one they got.
#pragma once

// QV_VERSION_STRING of qvapi.h as the library was built ("0.2.0"); the text
// lives as long as the process.
const char* lib_versiontext();
