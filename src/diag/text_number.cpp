/*
 * Parses decimal text as atoi does, clamping the result to the int32 range.
 */
#include "diag/text_number.h"

int32_t txt_decimal(const char* text) {
  if (!text) return 0;
  const char* s = text;
  while (*s == ' ' || (*s >= '\t' && *s <= '\r')) ++s;
  bool negative = false;
  if (*s == '+' || *s == '-') negative = *s++ == '-';
  long long v = 0;
  // Growth stops once v passes INT32_MAX, so it never overflows; the clamps below then saturate.
  for (; *s >= '0' && *s <= '9'; ++s)
    if (v <= INT32_MAX) v = v * 10 + (*s - '0');
  if (negative) v = -v;
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}
