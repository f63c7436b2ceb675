#pragma once
// Time as the agent's modules read it: the wall clock behind one interface
// owned by the thread context (tests hand it one that runs faster), and the
// main loop's 10 ms tick with the conversions between the two.
#include <chrono>
#include <cstdint>

#include "base/gofmt.h"

namespace zv {

constexpr Duration kTickLength = std::chrono::milliseconds(10);
constexpr int64_t kTicksPerSecond = std::chrono::seconds(1) / kTickLength;

// Whole ticks in d, rounded down.
constexpr int64_t TicksIn(Duration d) { return d / kTickLength; }
// Ticks from unixMilli to the next whole multiple of `period` since the
// epoch; a whole period when unixMilli is on one. Period of a tick or more.
constexpr int64_t TicksToNextMultiple(int64_t unixMilli, Duration period) {
  const int64_t t = TicksIn(period);
  return t - (unixMilli / (kTickLength / std::chrono::milliseconds(1))) % t;
}

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point Now() const { return std::chrono::system_clock::now(); }
  // How long to really wait for `d` of this clock's time to pass.
  virtual std::chrono::steady_clock::duration Real(std::chrono::system_clock::duration d) const { return d; }

  int64_t NowUnixMilli() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Now().time_since_epoch()).count();
  }
};

}  // namespace zv
