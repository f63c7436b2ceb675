/*
 * Keeps a fractional token balance that is brought up to date only when Wait runs, so no timer is
 * needed; a caller that comes up short takes its tokens at once, leaving the balance negative,
 * then sleeps off the debt.
 */
#include "plugins/inventory_agent/collectors/snmp/rate_limiter.h"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

namespace zv {

TokenBucket::TokenBucket(double rate, int64_t burst)
    : rate_(rate), burst_(burst), tokens_(double(burst)), last_(Clock::now()) {}

void TokenBucket::Refill(Clock::time_point now) {
  double secs = std::chrono::duration<double>(now - last_).count();
  if (secs > 0) tokens_ = std::min(double(burst_), tokens_ + secs * rate_);
  last_ = now;
}

Error TokenBucket::Wait(const ContextPtr& ctx, int64_t n) {
  if (n > burst_) return Error::New(fmt::format("rate: Wait(n={}) exceeds limiter's burst {}", n, burst_));
  if (ctx && ctx->IsDone()) return ctx->Err();
  auto now = Clock::now();
  Refill(now);
  if (tokens_ >= double(n)) {
    tokens_ -= double(n);
    return {};
  }
  // With rate 10, a balance of 2 and n of 5, the wait is 3 / 10 = 0.3 s, and the balance falls to
  // -3, so later callers queue behind this one.
  auto need = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>((double(n) - tokens_) / rate_));
  if (ctx && ctx->Deadline() && now + need > *ctx->Deadline())
    return Error::New(fmt::format("rate: Wait(n={}) would exceed context deadline", n));
  tokens_ -= double(n);  // reserved; given back when the wait is abandoned
  bool ended = ctx ? ctx->WaitFor(need) : false;
  if (!ctx) std::this_thread::sleep_for(need);
  if (ended) {
    tokens_ += double(n);
    return ctx->Err();
  }
  return {};
}

}  // namespace zv
