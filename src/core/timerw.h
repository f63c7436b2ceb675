#pragma once
// Hierarchical, non-accurate timer wheel: up to four levels of equal size.
// Level 0 advances one bucket per tick and fires exactly; a higher level
// advances once per 2^(L*level1Shift) ticks and fires within its bucket's
// granularity. Cascading out of a crowded higher bucket is spread over that
// bucket's period. Main loop only; nothing locks, nothing allocates after
// InitTW.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zv {

enum RCtw : int {
  RC_HTW_OK = 0,
  RC_HTW_ERR_NO_RESOURCES = -1,
  RC_HTW_ERR_TIMER_IS_ON = -2,
  RC_HTW_ERR_NO_LOG2 = -3,
  RC_HTW_ERR_MAX_WHEELS = -4,
  RC_HTW_ERR_NOT_ENOUGH_BITS = -5,
};
std::string RCtwString(int rc);

struct CHTimerWheelLink {
  CHTimerWheelLink* next = nullptr;
  CHTimerWheelLink* prev = nullptr;
};

struct CHTimerBucket {
  CHTimerWheelLink head;
  uint32_t count = 0;
};

using CHTimerOnEvent = std::function<void(void* arg)>;

class CHTimerObj : private CHTimerWheelLink {
 public:
  CHTimerObj() = default;
  CHTimerObj(const CHTimerObj&) = delete;
  CHTimerObj& operator=(const CHTimerObj&) = delete;

  void SetCB(CHTimerOnEvent cb, void* arg) {
    cb_ = std::move(cb);
    cbArg_ = arg;
  }
  bool IsRunning() const { return next != nullptr; }
  uint32_t TicksLeft() const { return ticksLeft_; }
  uint8_t Wheel() const { return wheel_; }

 private:
  friend class CNATimerWheel;
  CHTimerBucket* root_ = nullptr;
  uint32_t ticksLeft_ = 0;
  uint8_t wheel_ = 0;
  uint8_t typeFlags_ = 0;
  CHTimerOnEvent cb_;
  void* cbArg_ = nullptr;
};

class CNATimerWheel {
 public:
  static constexpr int kMaxLevels = 4;

  CNATimerWheel() = default;
  // Buckets point at themselves: the wheel never moves.
  CNATimerWheel(const CNATimerWheel&) = delete;
  CNATimerWheel& operator=(const CNATimerWheel&) = delete;

  RCtw InitTW(uint32_t wheelSize, uint32_t level1Div, uint8_t maxLevels);
  RCtw Start(CHTimerObj& timer, uint32_t ticks);
  RCtw Stop(CHTimerObj& timer);
  void OnTick(uint32_t minEventsPerTick);
  // How many ticks from now the first tick is that may fire or move a
  // timer (at most `limit`): the ones before it do nothing, so a caller may
  // sleep through them and run them later, in order.
  uint64_t TicksToNextEvent(uint64_t limit) const;
  [[noreturn]] void RefreshTimer(CHTimerObj& timer, uint32_t ticks);

  uint64_t ActiveTimers() const { return activeTimers_; }
  uint64_t ProcessedEvents() const { return processedEvents_; }
  // Live variables behind the "timerw" counters.
  const uint64_t* ActiveTimersPtr() const { return &activeTimers_; }
  const uint64_t* ProcessedEventsPtr() const { return &processedEvents_; }
  uint32_t WheelSize() const { return wheelSize_; }
  uint32_t NoExceedFactor() const { return noExceedFactor_; }
  uint32_t Level1Shift() const { return wheelLevel1Shift_; }
  uint32_t BucketIndex(int level) const { return timerw_[level].bucketIndex; }
  uint32_t Ticks(int level) const { return ticks_[level]; }

 private:
  struct CHTimerOneWheel {
    std::vector<CHTimerBucket> buckets;
    CHTimerBucket* activeBucket = nullptr;
    uint32_t bucketIndex = 0;
    uint32_t ticks = 0;
    uint32_t wheelSize = 0, wheelMask = 0;
    bool tickDone = false;
  };
  struct CNATimerExData {
    uint32_t cntState = 0;
    uint32_t cntPerIte = 0;
    uint32_t cntDiv = 0;
  };

  RCtw restart(CHTimerObj& timer, uint32_t ticks);
  void link(CHTimerObj& timer, CHTimerBucket& bucket);
  void unlink(CHTimerObj& timer);
  void fire(CHTimerObj& timer);
  void advance(int level);
  void onTickLevel(int level, uint32_t minEventsPerTick);

  uint32_t ticks_[kMaxLevels] = {};
  uint32_t wheelSize_ = 0, wheelMask_ = 0;
  uint32_t wheelShift_ = 0;
  uint32_t wheelLevel1Shift_ = 0;
  uint32_t wheelLevel1Err_ = 0;
  uint32_t noExceedFactor_ = 0;
  uint64_t activeTimers_ = 0;
  uint64_t processedEvents_ = 0;
  CHTimerOneWheel timerw_[kMaxLevels];
  uint16_t cntDiv_ = 0;
  uint8_t maxLevels_ = 0;
  CNATimerExData exData_[kMaxLevels];
};

}  // namespace zv
