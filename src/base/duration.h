#pragma once
// Durations that documents give as whole milliseconds.
#include <chrono>
#include <cstdint>

#include "base/gofmt.h"

namespace zv {

// The longest wait a document can ask for.
inline constexpr Duration kMaxDocumentDuration = std::chrono::hours(24);

// `ms` milliseconds, at most a day (more would overflow once in nanoseconds
// or added to a clock's time); a negative count is no time.
constexpr Duration SaturatedMillis(int64_t ms) {
  constexpr int64_t kMaxMs = std::chrono::duration_cast<std::chrono::milliseconds>(kMaxDocumentDuration).count();
  if (ms <= 0) return Duration::zero();
  if (ms >= kMaxMs) return kMaxDocumentDuration;
  return std::chrono::milliseconds(ms);
}

}  // namespace zv
