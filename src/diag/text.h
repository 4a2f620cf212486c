// Small text helpers shared by every layer: fixed-size fields filled from
// texts, and the case-blind comparison of the words of settings and replies.
#pragma once

#include <cstddef>
#include <cstring>

// Copies text into field, cut to size - 1 characters and terminated. No text
// leaves the field empty.
inline void txt_copycut(char* field, std::size_t size, const char* text) {
  if (field == nullptr || size == 0) return;
  std::size_t n = text ? std::strlen(text) : 0;
  if (n >= size) n = size - 1;
  if (n > 0) std::memmove(field, text, n);
  field[n] = '\0';
}

// Equal but for the case of ASCII letters.
inline bool txt_equalnocase(const char* a, const char* b) {
  const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  for (; *a != '\0' && *b != '\0'; ++a, ++b)
    if (lower(*a) != lower(*b)) return false;
  return *a == *b;
}
