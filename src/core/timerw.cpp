/*
 * Keeps timers in linked rings, one per wheel bucket, and runs their callbacks as OnTick advances.
 * Start puts a delay shorter than the wheel in level 0 and hands longer ones to restart, which
 * picks a higher level. A tick first drains the new level-0 bucket, then does a share of the
 * active bucket of each higher level. Delays beyond the top level are parked with a remainder and
 * placed again later. link and unlink keep ring, count and root_ in step; activeTimers_ is
 * adjusted by Start, Stop and fire. InitTW must succeed before the first Start.
 */
#include "core/timerw.h"

#include <algorithm>

#include "base/fault.h"

namespace zv {

std::string RCtwString(int rc) {
  switch (rc) {
    case RC_HTW_OK: return "RC_HTW_OK";
    case RC_HTW_ERR_NO_RESOURCES: return "RC_HTW_ERR_NO_RESOURCES";
    case RC_HTW_ERR_TIMER_IS_ON: return "RC_HTW_ERR_TIMER_IS_ON";
    case RC_HTW_ERR_NO_LOG2: return "RC_HTW_ERR_NO_LOG2";
    case RC_HTW_ERR_MAX_WHEELS: return "RC_HTW_ERR_MAX_WHEELS";
    case RC_HTW_ERR_NOT_ENOUGH_BITS: return "RC_HTW_ERR_NOT_ENOUGH_BITS";
    default: return "Unknown RC_HTW_ERR";
  }
}

namespace {
bool IsPow2UpTo30(uint32_t v) { return v != 0 && (v & (v - 1)) == 0 && v <= (1u << 30); }
uint32_t Log2(uint32_t v) {
  uint32_t r = 0;
  while (v > 1) {
    v >>= 1;
    ++r;
  }
  return r;
}
uint64_t Pow2(uint64_t exp) { return exp >= 64 ? 0 : (uint64_t(1) << exp); }
}  // namespace

RCtw CNATimerWheel::InitTW(uint32_t wheelSize, uint32_t level1Div, uint8_t maxLevels) {
  for (auto& w : timerw_) {
    w.buckets.assign(IsPow2UpTo30(wheelSize) ? wheelSize : 0, CHTimerBucket{});
    // An empty ring is a head that points at itself. This comes after assign because the head
    // addresses must be final by then.
    for (auto& b : w.buckets) b.head.next = b.head.prev = &b.head;
    w.bucketIndex = 0;
    w.ticks = 0;
    w.tickDone = false;
    w.wheelSize = wheelSize;
    w.wheelMask = wheelSize - 1;
    w.activeBucket = w.buckets.empty() ? nullptr : &w.buckets[0];
  }
  for (auto& t : ticks_) t = 0;
  if (!IsPow2UpTo30(wheelSize) || !IsPow2UpTo30(level1Div)) return RC_HTW_ERR_NO_LOG2;
  // A level-1 bucket must last at least one tick.
  if (level1Div > wheelSize) return RC_HTW_ERR_NOT_ENOUGH_BITS;
  wheelShift_ = Log2(wheelSize);
  wheelMask_ = wheelSize - 1;
  wheelSize_ = wheelSize;
  // With wheelSize 1024 and level1Div 16 the shift is 10 - 4 = 6: a level-1 bucket lasts 64 ticks,
  // a level-2 bucket 4096.
  wheelLevel1Shift_ = wheelShift_ - Log2(level1Div);
  wheelLevel1Err_ = wheelLevel1Shift_ >= 32 ? 0 : uint32_t(Pow2(wheelLevel1Shift_) - 1);
  noExceedFactor_ = 31 - 32 / level1Div;
  if (maxLevels > kMaxLevels || maxLevels == 0) return RC_HTW_ERR_MAX_WHEELS;
  maxLevels_ = maxLevels;
  cntDiv_ = uint16_t(Pow2(wheelLevel1Shift_));
  for (int l = 1; l < kMaxLevels; ++l) {
    uint64_t exp = uint64_t(l) * wheelLevel1Shift_;
    exData_[l] = {0, 0, exp >= 32 ? 0 : uint32_t(Pow2(exp))};
  }
  return RC_HTW_OK;
}

// Timers join at the tail, so a bucket is worked in the order of linking.
void CNATimerWheel::link(CHTimerObj& t, CHTimerBucket& b) {
  CHTimerWheelLink* l = &t;
  l->prev = b.head.prev;
  l->next = &b.head;
  b.head.prev->next = l;
  b.head.prev = l;
  t.root_ = &b;
  ++b.count;
}

void CNATimerWheel::unlink(CHTimerObj& t) {
  CHTimerWheelLink* l = &t;
  if (t.root_->count == 0) Panic("timer wheel: unlinking a timer from an empty bucket");
  if (l->next == nullptr) Panic("timer wheel: unlinking a timer that is in no bucket");
  --t.root_->count;
  l->prev->next = l->next;
  l->next->prev = l->prev;
  l->next = l->prev = nullptr;
  t.root_ = nullptr;
}

RCtw CNATimerWheel::Start(CHTimerObj& timer, uint32_t ticks) {
  if (timer.IsRunning()) Panic("timer wheel: starting a timer that is already running");
  if (!timer.cb_) Panic("timer wheel: starting a timer without a callback");
  ++activeTimers_;
  if (ticks >= wheelSize_) return restart(timer, ticks);
  timer.ticksLeft_ = 0;
  timer.wheel_ = 0;
  auto& w = timerw_[0];
  // OnTick advances before it fires, so a delay of 0 is raised to 1 or it would wait a whole turn.
  // From bucketIndex 5, a delay of 3 lands in bucket 8.
  link(timer, w.buckets[(std::max<uint32_t>(ticks, 1) + w.bucketIndex) & wheelMask_]);
  return RC_HTW_OK;
}

RCtw CNATimerWheel::restart(CHTimerObj& timer, uint32_t ticks) {
  if (timer.IsRunning()) return RC_HTW_ERR_TIMER_IS_ON;
  uint64_t shift = wheelLevel1Shift_;
  uint64_t unit = uint64_t(wheelLevel1Err_) + 1;
  int level = 1;
  while (level < maxLevels_) {
    // Rounds up to whole buckets of this level: 2000 ticks in 64-tick buckets give 32. The active
    // bucket counts as the first, so the timer goes e - 1 ahead, and the minimum of 2 keeps it out
    // of the bucket being worked now.
    uint64_t d = (uint64_t(ticks) + unit - 1) >> shift;
    uint64_t e = std::max<uint64_t>(d, 2);
    if (d < wheelSize_) {
      timer.ticksLeft_ = 0;
      timer.wheel_ = uint8_t(level);
      auto& w = timerw_[level];
      link(timer, w.buckets[(e + w.bucketIndex - 1) & wheelMask_]);
      return RC_HTW_OK;
    }
    unit <<= wheelLevel1Shift_;
    shift += wheelLevel1Shift_;
    ++level;
  }
  int top = maxLevels_ - 1;
  // The delay exceeds every level, so the timer waits in the farthest bucket with the rest noted.
  // With 1024 buckets and two levels at shift 6, 100000 ticks leave 100000 - 1023 * 64 = 34528.
  // The rest is at least 1, which tells onTickLevel to place the timer again instead of firing it.
  timer.ticksLeft_ = uint32_t(uint64_t(ticks) - uint64_t(wheelSize_ - 1) * Pow2(shift - wheelLevel1Shift_));
  timer.wheel_ = uint8_t(top);
  auto& w = timerw_[top];
  link(timer, w.buckets[(wheelSize_ + w.bucketIndex - 1) & wheelMask_]);
  return RC_HTW_OK;
}

RCtw CNATimerWheel::Stop(CHTimerObj& timer) {
  if (!timer.IsRunning()) return RC_HTW_OK;
  unlink(timer);
  --activeTimers_;
  return RC_HTW_OK;
}

void CNATimerWheel::RefreshTimer(CHTimerObj&, uint32_t) { Panic("timer wheel: RefreshTimer is not implemented"); }

void CNATimerWheel::fire(CHTimerObj& t) {
  // Unlinked and uncounted before the callback runs, so the callback may Start the same timer
  // again; Start panics on a running one.
  unlink(t);
  --activeTimers_;
  t.cb_(t.cbArg_);
  ++processedEvents_;
}

void CNATimerWheel::advance(int level) {
  auto& w = timerw_[level];
  ++w.ticks;
  ++w.bucketIndex;
  w.tickDone = false;
  if (w.bucketIndex == w.wheelSize) {
    w.bucketIndex = 0;
    w.tickDone = true;
  }
  w.activeBucket = &w.buckets[w.bucketIndex];
  ++ticks_[level];
}

void CNATimerWheel::onTickLevel(int level, uint32_t minEventsPerTick) {
  auto& w = timerw_[level];
  auto& ex = exData_[level];
  CHTimerBucket* b = w.activeBucket;
  if (b->count > 0) {
    if (ex.cntState == 0) {
      // The share is fixed at the start of the bucket's period: 200 timers over 64 ticks give (200
      // + 63) / 64 = 4 a tick, enough to empty the bucket before the wheel moves on.
      uint32_t perTick = ex.cntDiv ? (b->count + ex.cntDiv - 1) / ex.cntDiv : b->count;
      ex.cntPerIte = std::max(minEventsPerTick, perTick);
    }
    uint32_t handled = 0;
    while (b->head.next != &b->head) {
      auto* t = static_cast<CHTimerObj*>(b->head.next);
      if (t->ticksLeft_ > 0) {
        uint32_t left = t->ticksLeft_;
        // restart refuses a timer that is still linked, so it must leave its bucket first.
        unlink(*t);
        restart(*t, left);
      } else {
        fire(*t);
      }
      if (++handled >= ex.cntPerIte) break;
    }
  }
  if (++ex.cntState >= ex.cntDiv) {
    advance(level);
    ex.cntState = 0;
  }
}

uint64_t CNATimerWheel::TicksToNextEvent(uint64_t limit) const {
  if (maxLevels_ == 0) return limit;
  uint64_t best = limit;
  // Level 0 advances first on a tick, then fires its bucket.
  const auto& w0 = timerw_[0];
  for (uint64_t k = 1; k < wheelSize_ && k < best; ++k)
    if (w0.buckets[(w0.bucketIndex + k) & wheelMask_].count) {
      best = k;
      break;
    }
  // A higher level works on its active bucket every tick, and moves to the
  // next bucket once every cntDiv ticks, after that tick's work.
  for (int l = 1; l < maxLevels_; ++l) {
    const auto& w = timerw_[l];
    const auto& ex = exData_[l];
    if (w.activeBucket->count) return 1;
    const uint64_t div = std::max<uint32_t>(ex.cntDiv, 1);
    // With cntDiv 64 and cntState 10 the wheel moves after 54 ticks, so the next bucket is worked
    // at tick 55 and the one after it at 119.
    const uint64_t untilAdvance = div - std::min<uint64_t>(ex.cntState, div - 1);
    for (uint64_t m = 1; m < wheelSize_; ++m) {
      const uint64_t at = untilAdvance + (m - 1) * div + 1;
      if (at >= best) break;
      if (w.buckets[(w.bucketIndex + m) & wheelMask_].count) {
        best = at;
        break;
      }
    }
  }
  return std::max<uint64_t>(best, 1);
}

void CNATimerWheel::OnTick(uint32_t minEventsPerTick) {
  advance(0);
  // The ring is read afresh after each callback, because a callback may stop or start other
  // timers.
  CHTimerBucket* b = timerw_[0].activeBucket;
  while (b->head.next != &b->head) fire(*static_cast<CHTimerObj*>(b->head.next));
  for (int l = 1; l < maxLevels_; ++l) onTickLevel(l, minEventsPerTick);
}

}  // namespace zv
