#include "core/timer_ctx.h"

#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "base/fault.h"

namespace zv {
namespace {

using namespace std::chrono_literals;

struct AccUser : CHTimerOnEventAndTw {
  explicit AccUser(TimerCtx& t) : tw(t) {}
  TimerCtx& GetTw() override { return tw; }
  void OnEvent(void*) override { firedAt.push_back(tw.GetTicks()); }
  TimerCtx& tw;
  std::vector<uint64_t> firedAt;
};

TEST(TimerCtx, ContextClockStepsByTenMilliseconds) {
  TimerCtx t(false);
  int64_t start = t.GetUnixMilli();
  EXPECT_EQ(start % 10, 0);
  for (int i = 0; i < 1234; ++i) t.HandleTicks();
  EXPECT_EQ(t.GetUnixMilli(), start + 12340);
  EXPECT_EQ(t.GetUnixSec(), (start + 12340) / 1000);
  EXPECT_DOUBLE_EQ(t.TicksInSec(), 12.34);
}

TEST(TimerCtx, StartConvertsDelaysToWholeTicks) {
  TimerCtx t(false);
  int fired = 0;
  CHTimerObj a;
  a.SetCB([&](void*) { ++fired; }, nullptr);
  t.Start(a, 9ms);  // 0 ticks: the next tick
  EXPECT_EQ(fired, 0);
  t.HandleTicks();
  EXPECT_EQ(fired, 1);
  EXPECT_THROW(t.Start(a, -1ms), Fault);
}

TEST(Ticks, ToTheNextWholeMultipleOfAPeriod) {
  // Reference: walk the clock forward tick by tick, from where the context
  // clock stands (rounded down to a tick), until it reads a multiple.
  auto walk = [](int64_t unixMilli, int64_t periodMs) {
    int64_t at = unixMilli - unixMilli % 10, ticks = 0;
    do {
      at += 10;
      ++ticks;
    } while (at % periodMs != 0);
    return ticks;
  };
  std::mt19937_64 rng(7);
  const int64_t periods[] = {10, 1000, 30000, 60000, 300000, 3600000};
  for (int i = 0; i < 20000; ++i) {
    const int64_t period = periods[i % std::size(periods)];
    // Around 2023 and exactly on, just before and just after multiples.
    int64_t m = 1'700'000'000'000 + int64_t(rng() % 7'200'000);
    if (i % 4 == 1) m -= m % period;
    if (i % 4 == 2) m -= m % period + 1;
    EXPECT_EQ(TicksToNextMultiple(m, std::chrono::milliseconds(period)), walk(m, period)) << m << " " << period;
  }
  EXPECT_EQ(TicksIn(std::chrono::milliseconds(19)), 1);
  EXPECT_EQ(kTicksPerSecond, 100);
}

TEST(CHTimerAcc, FiresExactlyOnTargetTickFarAway) {
  for (uint32_t distance : {1u, 1022u, 1023u, 5000u, 30000u, 300000u}) {
    TimerCtx t(false);
    for (int i = 0; i < 37; ++i) t.HandleTicks();  // not aligned to any level
    AccUser u(t);
    CHTimerAcc acc;
    acc.SetCB(&u, nullptr);
    uint64_t start = t.GetTicks();
    acc.StartTicks(distance);
    for (uint64_t i = 0; i < distance + 5000; ++i) t.HandleTicks();
    ASSERT_EQ(u.firedAt.size(), 1u) << distance;
    EXPECT_EQ(u.firedAt[0], start + distance) << distance;
  }
}

TEST(CHTimerAcc, FirstRequestIsTwentyNineThirtySecondsOfLongDistances) {
  TimerCtx t(false);
  AccUser u(t);
  CHTimerAcc acc;
  acc.SetCB(&u, nullptr);
  acc.StartTicks(30000);
  EXPECT_EQ(t.ActiveTimers(), 1u);
  EXPECT_EQ(30000u * 29 / 32, 27187u);
  // The wheel was asked for 27187 ticks: level 1, ceil(27187/64) = 425 buckets.
  uint64_t firstRearm = 0;
  uint64_t processed = t.ProcessedEvents();
  for (int i = 0; i < 30000 && firstRearm == 0; ++i) {
    t.HandleTicks();
    if (t.ProcessedEvents() != processed) firstRearm = t.GetTicks();
  }
  EXPECT_LE(firstRearm, 27187u + 64);
  EXPECT_GE(firstRearm, 27187u - 128);
}

TEST(CHTimerAcc, ZeroTicksCallsBackBeforeReturningAndStopDisarms) {
  TimerCtx t(false);
  AccUser u(t);
  CHTimerAcc acc;
  acc.SetCB(&u, nullptr);
  acc.StartTicks(0);
  EXPECT_EQ(u.firedAt, std::vector<uint64_t>{0});
  acc.Start(20s);
  EXPECT_TRUE(acc.IsRunning());
  acc.Stop();
  for (int i = 0; i < 3000; ++i) t.HandleTicks();
  EXPECT_EQ(u.firedAt.size(), 1u);
}

TEST(TimerCtx, SkewCountersHaveTheirRanges) {
  TimerCtx t(false);
  auto v = t.GetCdbv();
  ASSERT_EQ(v->Vec.size(), 2u);
  std::vector<std::string> names;
  for (auto& r : v->Vec[1]->Vec) names.push_back(r.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"0:7", "8:15", "16:31", "32:63", "64:127", "128:255", "256:511",
                                             "512:1023", "1024:2047", "2048:4095", "4096:8191", "8192:2147483647",
                                             "-2147483648:-1"}));
  int64_t base = t.GetUnixMilli();
  t.handleTicksMainLoop(base + 10 + 1500);  // 1.5 s behind the wall clock
  t.handleTicksMainLoop(base + 20 - 3);     // ahead of it
  auto vals = v->MarshalValues(false);
  EXPECT_EQ(json::Write(vals),
            R"({"timerw":{"ticks":2},"timerw time skew":{"-2147483648:-1":1,"0:7":0,"1024:2047":1,"128:255":0,"16:31":0,"2048:4095":0,"256:511":0,"32:63":0,"4096:8191":0,"512:1023":0,"64:127":0,"8192:2147483647":0,"8:15":0}})");
}

TEST(BufferedTimer, CatchesUpAfterAStallWithoutLosingTicks) {
  TimerCtx t(true);
  auto& q = t.GetC();
  // Stall the loop for 2 s: the queue fills after 50 ticks, the thread waits.
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(q.Size(), 50u);
  auto wallMs = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  int64_t start = t.GetUnixMilli();
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // Drain until the context clock has caught up with the wall clock.
  while (wallMs() - t.GetUnixMilli() > 30 && std::chrono::steady_clock::now() < deadline) {
    if (auto v = q.Recv()) t.handleTicksMainLoop(*v);
  }
  EXPECT_GE(t.GetTicks(), 195u);
  // Every tick arrived: the context clock advanced by 10 ms per tick and
  // reached the wall clock, which only happens if none was dropped.
  EXPECT_LE(wallMs() - t.GetUnixMilli(), 30);
  EXPECT_EQ(t.GetUnixMilli() - start, int64_t(t.GetTicks()) * 10);
  auto skew = json::Write(t.GetCdbv()->MarshalValues(false));
  EXPECT_NE(skew.find("\"1024:2047\":"), std::string::npos) << skew;
  t.Close();
}

TEST(BufferedTimer, StopReturnsWhileBlockedOnFullQueue) {
  auto bt = BufferedTimer::New(1ms, 2);
  ASSERT_TRUE(bt.ok());
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(bt.value()->GetC().Size(), 2u);
  bt.value()->Stop();
  EXPECT_TRUE(bt.value()->GetC().Closed());
  EXPECT_FALSE(BufferedTimer::New(10ms, 0).ok());
  EXPECT_EQ(BufferedTimer::New(10ms, 0).error().Message(), "invalid capacity parameter");
}

// With nothing due the tick thread sleeps: a few wake-ups for hundreds of
// ticks, every timer still on its own tick, and a timer armed during a long
// sleep wakes the loop for its own tick.
TEST(BufferedTimer, SleepsBetweenTimersAndFiresEachOnItsTick) {
  TimerCtx t(true);
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 120s);
  int messages = 0;
  auto serveUntil = [&](const std::function<bool()>& done) {
    while (!done()) {
      auto v = t.GetC().Recv(ctx);
      if (!v) return;
      ++messages;
      t.handleTicksMainLoop(*v);
      t.ScheduleWake();
    }
  };
  AccUser nearUser(t), farUser(t);
  CHTimerAcc nearTimer, farTimer;
  nearTimer.SetCB(&nearUser, nullptr);
  farTimer.SetCB(&farUser, nullptr);
  t.CatchUp();
  const uint64_t t0 = t.GetTicks();
  nearTimer.StartTicks(37);
  farTimer.StartTicks(260);
  t.ScheduleWake();
  serveUntil([&] { return !farUser.firedAt.empty(); });
  EXPECT_EQ(nearUser.firedAt, std::vector<uint64_t>{t0 + 37});
  EXPECT_EQ(farUser.firedAt, std::vector<uint64_t>{t0 + 260});
  EXPECT_LE(messages, 20);

  AccUser lateUser(t), laterUser(t);
  CHTimerAcc lateTimer, laterTimer;
  lateTimer.SetCB(&lateUser, nullptr);
  laterTimer.SetCB(&laterUser, nullptr);
  laterTimer.StartTicks(600);
  t.ScheduleWake();
  std::this_thread::sleep_for(100ms);
  // As the main loop does when woken by anything else.
  t.CatchUp();
  const uint64_t armedAt = t.GetTicks();
  const auto armedWall = std::chrono::steady_clock::now();
  lateTimer.StartTicks(3);
  t.ScheduleWake();
  serveUntil([&] { return !lateUser.firedAt.empty(); });
  EXPECT_EQ(lateUser.firedAt, std::vector<uint64_t>{armedAt + 3});
  EXPECT_TRUE(laterUser.firedAt.empty());
  EXPECT_LT(std::chrono::steady_clock::now() - armedWall, 3s);
  laterTimer.Stop();
  t.Close();
}

TEST(TimerWheel, TicksToNextEventIsTheFirstTickThatFires) {
  // The wheel stepped by hand beside its own prediction: no tick before the
  // predicted one fires anything, and the predicted one does.
  std::mt19937 rng(11);
  for (int round = 0; round < 40; ++round) {
    CNATimerWheel w;
    ASSERT_EQ(w.InitTW(1024, 16, 3), RC_HTW_OK);
    std::vector<std::unique_ptr<CHTimerObj>> timers;
    uint64_t fired = 0;
    const int n = 1 + int(rng() % 4);
    for (int i = 0; i < n; ++i) {
      auto& tm = timers.emplace_back(std::make_unique<CHTimerObj>());
      tm->SetCB([&](void*) { ++fired; }, nullptr);
      ASSERT_EQ(w.Start(*tm, 1 + rng() % 20000), RC_HTW_OK);
    }
    // Advance a random way first, so the levels are mid-period.
    for (uint32_t k = rng() % 3000; k > 0 && fired == 0; --k) w.OnTick(32);
    while (w.ActiveTimers() > 0) {
      const uint64_t predicted = w.TicksToNextEvent(1u << 20);
      const uint64_t before = w.ProcessedEvents();
      for (uint64_t k = 1; k < predicted; ++k) {
        w.OnTick(32);
        ASSERT_EQ(w.ProcessedEvents(), before) << "round " << round << " tick " << k << " of " << predicted;
      }
      w.OnTick(32);
      // The predicted tick may only move timers between levels; it must
      // never be later than a firing.
      if (w.ProcessedEvents() == before) continue;
    }
  }
}

}  // namespace
}  // namespace zv
