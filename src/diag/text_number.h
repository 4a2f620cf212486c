// The one reading of decimal numbers in texts that come from outside: setting
// answers, catalogue lines, address texts.
#pragma once

#include <cstdint>

// Reads as the C library's atoi does (leading blanks, one sign, digits up to
// the first other character, none giving 0), but saturates at the int32 range
// instead of overflowing. A null text gives 0.
int32_t txt_decimal(const char* text);
