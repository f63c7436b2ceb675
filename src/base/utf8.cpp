#include "base/utf8.h"

namespace zv::utf8 {

Rune DecodeRune(std::string_view s, size_t i) {
  auto at = [&](size_t k) -> unsigned { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0; };
  unsigned b0 = at(i);
  if (b0 < 0x80) return {b0, 1};
  // The second byte's range rules out overlong forms, surrogates and values
  // past U+10FFFF (RFC 3629, table 3-7 of the Unicode standard).
  unsigned lo = 0x80, hi = 0xBF;
  size_t n;
  char32_t r;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, r = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, r = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {kRuneError, 1};
  }
  if (i + n > s.size()) return {kRuneError, 1};
  unsigned b1 = at(i + 1);
  if (b1 < lo || b1 > hi) return {kRuneError, 1};
  r = (r << 6) | (b1 & 0x3F);
  for (size_t k = 2; k < n; ++k) {
    unsigned b = at(i + k);
    if (!IsContinuation(static_cast<unsigned char>(b))) return {kRuneError, 1};
    r = (r << 6) | (b & 0x3F);
  }
  return {r, n};
}

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    const Rune d = DecodeRune(s, b);
    if (IsInvalid(d) || !IsSpace(d.r)) break;
    b += d.size;
  }
  size_t e = s.size();
  while (e > b) {
    // Back to the start of the last sequence.
    size_t start = e - 1;
    while (start > b && IsContinuation(static_cast<unsigned char>(s[start])) && e - start < 4) --start;
    const Rune d = DecodeRune(s, start);
    if (IsInvalid(d) || start + d.size != e || !IsSpace(d.r)) break;
    e = start;
  }
  return s.substr(b, e - b);
}

}  // namespace zv::utf8
