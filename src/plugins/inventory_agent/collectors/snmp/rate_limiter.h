#pragma once
// Token bucket: `rate` tokens per second, capacity `burst`, full at start.
// A wait that cannot succeed fails at once; a wait ends early when its
// context ends.
#include <chrono>
#include <cstdint>

#include "base/context.h"
#include "base/error.h"

namespace zv {

class TokenBucket {
 public:
  using Clock = std::chrono::steady_clock;
  TokenBucket(double rate, int64_t burst);
  // Waits for n tokens. Errors: "rate: Wait(n=%d) exceeds limiter's burst
  // %d", "rate: Wait(n=%d) would exceed context deadline", or the context's
  // own error.
  Error Wait(const ContextPtr& ctx, int64_t n);

 private:
  void Refill(Clock::time_point now);
  double rate_;
  int64_t burst_;
  double tokens_;
  Clock::time_point last_;
};

}  // namespace zv
