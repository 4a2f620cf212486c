/*
 * Returns the QV_VERSION_STRING the library was compiled with, for hosts to read at run time.
 */
#include "api/version.h"

#include "qvapi.h"

const char* lib_versiontext() { return QV_VERSION_STRING; }
