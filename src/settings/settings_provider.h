// The library's own settings provider, answering items from qvbroker.ini.
#pragma once

#include "settings/setting_items.h"

int16_t cfg_getitem(const char* profile, int item, char* answer);
