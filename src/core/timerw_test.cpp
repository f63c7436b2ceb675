/*
 * Drives a timer wheel by hand, one tick at a time, and compares the tick each callback runs on
 * with the delay asked for. The fixture owns the wheel, a tick counter and a pool of timers;
 * callbacks copy the counter into test variables, which are checked once enough ticks have passed.
 * Delays under 1024 must hit their tick exactly, while longer ones get a tolerance that grows with
 * the level they land on. Further tests start and stop timers from inside callbacks, check the
 * active count, and pin the fault texts and return codes.
 */
#include "core/timerw.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>

#include "base/fault.h"

namespace zv {
namespace {

// A wheel with the agent's parameters and a tick counter, so tests can ask
// "on which tick did this fire".
class WheelTest : public ::testing::Test {
 protected:
  // A size of 1024 and a divisor of 16 give a level-1 shift of 10 - 4 = 6. One level-1 bucket thus
  // spans 64 ticks and one level-2 bucket 64 * 64 = 4096, the numbers the limits below are built
  // from.
  void SetUp() override { ASSERT_EQ(w.InitTW(1024, 16, 3), RC_HTW_OK); }
  void Tick(uint64_t n = 1) {
    for (uint64_t i = 0; i < n; ++i) {
      // Counted before the wheel runs, so a callback served by the nth OnTick reads n.
      ++now;
      w.OnTick(32);
    }
  }
  // Starts a timer that records the tick it fired on.
  CHTimerObj& Arm(uint32_t ticks, uint64_t* firedAt) {
    // Held by pointer because a CHTimerObj can be neither copied nor moved, and a running one is
    // linked into its bucket by address; growth of the vector leaves it in place.
    timers.push_back(std::make_unique<CHTimerObj>());
    auto& t = *timers.back();
    t.SetCB([this, firedAt](void*) { *firedAt = now; }, nullptr);
    EXPECT_EQ(w.Start(t, ticks), RC_HTW_OK);
    return t;
  }
  CNATimerWheel w;
  uint64_t now = 0;
  std::vector<std::unique_ptr<CHTimerObj>> timers;
};

TEST_F(WheelTest, Level0IsExactAndZeroMeansNextTick) {
  struct {
    uint32_t ticks;
    uint64_t want;
  } cases[] = {{0, 1}, {1, 1}, {2, 2}, {500, 500}, {1023, 1023}};
  // Sized once up front: the callbacks keep pointers to its elements, which a reallocation would
  // leave dangling.
  std::vector<uint64_t> fired(std::size(cases), 0);
  for (size_t i = 0; i < std::size(cases); ++i) Arm(cases[i].ticks, &fired[i]);
  EXPECT_EQ(w.ActiveTimers(), std::size(cases));
  Tick(1100);
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(fired[i], cases[i].want) << cases[i].ticks;
  EXPECT_EQ(w.ActiveTimers(), 0u);
  EXPECT_EQ(w.ProcessedEvents(), std::size(cases));
}

TEST_F(WheelTest, ZeroTicksStartedFromCallbackFiresOnNextTick) {
  uint64_t second = 0;
  CHTimerObj first, next;
  next.SetCB([&](void*) { second = now; }, nullptr);
  first.SetCB([&](void*) { w.Start(next, 0); }, nullptr);
  w.Start(first, 3);
  Tick(10);
  // The first timer runs on tick 3. A result of 4 shows that a zero delay neither joins the tick
  // being served nor waits for a full turn of the wheel.
  EXPECT_EQ(second, 4u);
}

TEST_F(WheelTest, Tick1024GoesToLevel1FifteenBucketsAhead) {
  Tick(100);  // level-1 period partly run
  uint64_t fired = 0;
  // 1024 is the smallest delay that no longer fits on level 0.
  auto& t = Arm(1024, &fired);
  EXPECT_EQ(t.Wheel(), 1);
  uint32_t active = w.BucketIndex(1);
  Tick(5000);
  ASSERT_NE(fired, 0u);
  // Due when bucket active+15 turns active: between 14 and 15 periods of 64.
  uint64_t elapsed = fired - 100;
  // Here 1025 - 100 = 925 ticks pass, between 896 and 961. The timer is 99 ticks early against an
  // exact 1124, because its bucket had already run for part of its period.
  EXPECT_GE(elapsed, 14u * 64);
  EXPECT_LE(elapsed, 15u * 64 + 1);
  // Bucket 1+15 turns active after the level-1 advance at tick 1024 and is
  // served on the next tick.
  EXPECT_EQ(active, 1u);
  EXPECT_EQ(fired, 1025u);
}

TEST_F(WheelTest, StopFromAnotherCallbackInSameBucket) {
  uint64_t a = 0, b = 0;
  auto& ta = Arm(5, &a);
  (void)ta;
  CHTimerObj tb;
  tb.SetCB([&](void*) { b = now; }, nullptr);
  // Replace a's callback: it stops b, which sits behind it in the bucket.
  ta.SetCB([&](void*) { w.Stop(tb); a = now; }, nullptr);
  // Started after ta so that it is still waiting when ta's callback runs. A loop that had fetched
  // its successor before the callback would fire tb all the same.
  w.Start(tb, 5);
  Tick(10);
  EXPECT_EQ(a, 5u);
  EXPECT_EQ(b, 0u);
  EXPECT_EQ(w.ActiveTimers(), 0u);
}

TEST_F(WheelTest, RestartFromOwnCallback) {
  std::vector<uint64_t> fires;
  CHTimerObj t;
  t.SetCB([&](void*) {
    fires.push_back(now);
    // Start faults on a running timer, so the wheel must have unlinked t before it calls back. The
    // run of 50 ticks leaves room for an unwanted fourth firing at 28.
    if (fires.size() < 3) w.Start(t, 7);
  }, nullptr);
  w.Start(t, 7);
  Tick(50);
  EXPECT_EQ(fires, (std::vector<uint64_t>{7, 14, 21}));
}

TEST_F(WheelTest, CrowdedLevel1BucketSpreadsOverItsPeriod) {
  constexpr int kN = 10000;
  std::map<uint64_t, int> perTick;
  std::vector<std::unique_ptr<CHTimerObj>> ts;
  for (int i = 0; i < kN; ++i) {
    ts.push_back(std::make_unique<CHTimerObj>());
    ts.back()->SetCB([&](void*) { ++perTick[now]; }, nullptr);
    // The same delay from the same tick puts all the timers into one level-1 bucket.
    w.Start(*ts.back(), 2000);
  }
  Tick(3000);
  int total = 0, most = 0;
  for (auto& [tick, n] : perTick) {
    total += n;
    most = std::max(most, n);
  }
  EXPECT_EQ(total, kN);
  // At 157 a tick, 63 ticks take 9891 timers and the 64th takes the remaining 109.
  EXPECT_EQ(most, 157);  // ceil(10000 / 64)
  EXPECT_EQ(perTick.size(), 64u);
  // 64 distinct ticks with 63 between first and last leave no gap in the run.
  EXPECT_EQ(perTick.rbegin()->first - perTick.begin()->first, 63u);
}

TEST_F(WheelTest, TimersBeyondTopLevelCarryTheirRest) {
  // The top level reaches 1023 buckets of 4096 ticks, 4190208 in all. The other 5000 stay in
  // TicksLeft and have to be waited out after that.
  const uint32_t ticks = 4096u * 1023u + 5000u;
  uint64_t fired = 0;
  auto& t = Arm(ticks, &fired);
  EXPECT_EQ(t.Wheel(), 2);
  EXPECT_EQ(t.TicksLeft(), 5000u);
  Tick(ticks + 10000);
  ASSERT_NE(fired, 0u);
  // Never more than a level-2 period early, never more than one late.
  EXPECT_GE(int64_t(fired), int64_t(ticks) - 2 * 4096);
  EXPECT_LE(fired, ticks + 4096u);
  EXPECT_EQ(w.ActiveTimers(), 0u);
}

TEST_F(WheelTest, RandomTimersFireWithinTheirLevelGranularity) {
  // A fixed seed makes a failing run repeatable.
  std::mt19937 rng(42);
  std::uniform_int_distribution<uint32_t> dist(0, 100000);
  struct Rec {
    uint32_t ticks;
    uint64_t start;
    uint64_t fired = 0;
  };
  std::vector<Rec> recs(2000);
  std::vector<std::unique_ptr<CHTimerObj>> ts;
  for (size_t i = 0; i < recs.size(); ++i) {
    // Moves on by 0 to 96 ticks before each hundred timers, so that they start at different points
    // of the 64-tick and 4096-tick periods.
    if (i % 100 == 0) Tick(dist(rng) % 97);
    recs[i].ticks = dist(rng);
    recs[i].start = now;
    ts.push_back(std::make_unique<CHTimerObj>());
    ts.back()->SetCB([&, i](void*) { recs[i].fired = now; }, nullptr);
    w.Start(*ts.back(), recs[i].ticks);
  }
  // Outlasts the longest delay, 100000, plus the 4096 ticks it may be late.
  Tick(120000);
  for (auto& r : recs) {
    ASSERT_NE(r.fired, 0u);
    // Signed, since a timer on a higher level may fire early. A delay of 0 counts as 1, the next
    // tick.
    int64_t err = int64_t(r.fired - r.start) - int64_t(std::max<uint32_t>(r.ticks, 1));
    if (r.ticks < 1024) {
      EXPECT_EQ(err, 0) << r.ticks;
    } else if (r.ticks < 64u * 1023) {
      EXPECT_GE(err, -128) << r.ticks;
      EXPECT_LE(err, 64) << r.ticks;
    } else {
      EXPECT_GE(err, -2 * 4096) << r.ticks;
      EXPECT_LE(err, 4096) << r.ticks;
    }
  }
}

TEST_F(WheelTest, StopOfIdleTimerIsHarmless) {
  CHTimerObj t;
  t.SetCB([](void*) {}, nullptr);
  EXPECT_EQ(w.Stop(t), RC_HTW_OK);
  // The count is unsigned: a Stop that lowered it for an idle timer would wrap it to a huge value.
  EXPECT_EQ(w.ActiveTimers(), 0u);
  w.Start(t, 2000);
  EXPECT_EQ(w.Stop(t), RC_HTW_OK);
  EXPECT_EQ(w.ActiveTimers(), 0u);
  EXPECT_FALSE(t.IsRunning());
}

TEST_F(WheelTest, MisuseIsAFault) {
  CHTimerObj t;
  // The inner handler checks the text and rethrows, so that EXPECT_THROW still sees the type.
  EXPECT_THROW(
      try { w.Start(t, 1); } catch (const Fault& f) {
        EXPECT_STREQ(f.what(), "timer wheel: starting a timer without a callback");
        throw;
      },
      Fault);
  t.SetCB([](void*) {}, nullptr);
  w.Start(t, 1);
  try {
    w.Start(t, 1);
    FAIL();
  } catch (const Fault& f) {
    EXPECT_STREQ(f.what(), "timer wheel: starting a timer that is already running");
  }
  try {
    // RefreshTimer is declared [[noreturn]], so a FAIL after it could not be reached.
    w.RefreshTimer(t, 1);
  } catch (const Fault& f) {
    EXPECT_STREQ(f.what(), "timer wheel: RefreshTimer is not implemented");
  }
}

TEST(TimerWheel, InitAndCodes) {
  struct {
    uint32_t size, div;
    uint8_t levels;
    RCtw want;
  } cases[] = {{1024, 16, 3, RC_HTW_OK},          {1000, 16, 3, RC_HTW_ERR_NO_LOG2},
               {1024, 12, 3, RC_HTW_ERR_NO_LOG2},  {0, 16, 3, RC_HTW_ERR_NO_LOG2},
               {1024, 16, 5, RC_HTW_ERR_MAX_WHEELS}, {16, 1024, 3, RC_HTW_ERR_NOT_ENOUGH_BITS}};
  // 1000, 12 and 0 are not powers of two. In the last case the divisor needs 10 bits and the size
  // has only 4, which leaves no shift for level 1.
  for (auto& c : cases) {
    CNATimerWheel w;
    EXPECT_EQ(w.InitTW(c.size, c.div, c.levels), c.want) << c.size << "/" << c.div << "/" << int(c.levels);
  }
  CNATimerWheel w;
  w.InitTW(1024, 16, 3);
  EXPECT_EQ(w.NoExceedFactor(), 29u);
  EXPECT_EQ(w.Level1Shift(), 6u);
  EXPECT_EQ(RCtwString(-2), "RC_HTW_ERR_TIMER_IS_ON");
  EXPECT_EQ(RCtwString(7), "Unknown RC_HTW_ERR");
  EXPECT_EQ(RCtwString(0), "RC_HTW_OK");
}

}  // namespace
}  // namespace zv
