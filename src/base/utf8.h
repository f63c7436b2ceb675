#pragma once
// UTF-8 decoding, the one way every text form of the agent reads it: as Go
// does, so that a byte that is not part of a valid sequence stands alone.
#include <cstddef>
#include <string_view>

namespace zv::utf8 {

inline constexpr char32_t kRuneError = 0xFFFD;

struct Rune {
  char32_t r;
  size_t size;
};

// The sequence at s[i]: {kRuneError, 1} for a byte that does not start a
// valid, complete, shortest sequence of a scalar value (surrogates and
// values past U+10FFFF are invalid). An encoded U+FFFD itself has size 3.
Rune DecodeRune(std::string_view s, size_t i);

inline bool IsInvalid(Rune d) { return d.r == kRuneError && d.size == 1; }

// Unicode's white space (Go's unicode.IsSpace: the ASCII blanks, U+0085,
// U+00A0 and the space separators such as U+2000..U+200A and U+3000).
bool IsSpace(char32_t r);
// s without the white space at both ends; a byte of no valid sequence is
// never white space.
std::string_view TrimSpace(std::string_view s);
inline bool IsContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace zv::utf8
