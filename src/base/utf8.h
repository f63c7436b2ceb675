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
inline bool IsContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace zv::utf8
