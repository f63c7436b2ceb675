#pragma once
// Time on the main loop. Ticks are 10 ms apart; the main loop steps the
// timer wheel once per tick and advances the context clock by exactly 10 ms,
// by arithmetic, so callbacks see even, monotonic time; how far it lags the
// wall clock goes into the time-skew histogram.
//
// A tick thread wakes the main loop through a queue of 50 wall-clock values,
// but only for a tick on which the wheel has something to do: it sleeps
// through the ticks in between, and the main loop runs every tick that has
// come due, in order, when it wakes (for a tick or for anything else), so
// each timer still fires on its own tick and an idle agent does not wake.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "core/clock.h"
#include "core/counters.h"
#include "base/gofmt.h"
#include "core/queue.h"
#include "core/timerw.h"

namespace zv {

// The tick thread. Tick n is due `n` intervals after the start, whenever it
// is sent, so after a stall (a full queue, a sleep) the ticks due are caught
// up: no tick is ever dropped.
class BufferedTimer {
 public:
  using SteadyClock = std::chrono::steady_clock;
  static Result<std::unique_ptr<BufferedTimer>> New(Duration interval, int capacity);
  ~BufferedTimer();
  BoundedQueue<int64_t>& GetC() { return ticksChan_; }
  // Stops the thread; returns even when it was blocked on a full queue.
  void Stop();
  // The ticks due by now, counted from the start.
  uint64_t DueTicks() const;
  // The next tick the main loop must be woken for (any thread).
  void WakeAt(uint64_t tick);

 private:
  BufferedTimer(Duration interval, int capacity);
  void Run();

  BoundedQueue<int64_t> ticksChan_;
  Duration interval_;
  SteadyClock::time_point start_;
  std::atomic<uint64_t> wakeTick_{1};
  // The tick the thread sleeps for; a WakeAt before it wakes the thread.
  std::atomic<uint64_t> sleepingFor_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  ContextPtr stopCtx_;
  Context::CancelFunc stopCancel_;
  std::thread thread_;
  bool stopped_ = false;
};

class TimerCtx {
 public:
  // Starts the tick thread at once unless startTicking is false: then the
  // tick queue is fed by hand (tests driving time).
  explicit TimerCtx(bool startTicking = true);
  ~TimerCtx();
  TimerCtx(const TimerCtx&) = delete;
  TimerCtx& operator=(const TimerCtx&) = delete;

  // A negative delay is a fault carrying the delay.
  void Start(CHTimerObj& timer, Duration delay);
  void StartTicks(CHTimerObj& timer, uint32_t ticks);
  void Stop(CHTimerObj& timer) {
    timerw_.Stop(timer);
    wheelChanged_ = true;
  }
  bool IsRunning(const CHTimerObj& timer) const { return timer.IsRunning(); }

  // The tick queue read by the main loop.
  BoundedQueue<int64_t>& GetC();
  // One message of the tick queue: with the tick thread, every tick due by
  // now; with a queue fed by hand, one tick.
  void handleTicksMainLoop(int64_t tickUnixMilli);
  void HandleTicks();
  // Runs the ticks that have come due (tick thread only; nothing by hand).
  void CatchUp();
  // Tells the tick thread which tick to wake the main loop for next; cheap
  // when no timer and no tick changed since the last call.
  void ScheduleWake();

  int64_t GetUnixMilli() const { return unixMilli_; }
  // Tests with a hand-fed tick queue set where the context clock stands
  // (rounded down to the tick); timers keep their tick counts.
  void SetClockForTest(int64_t unixMilli) {
    unixMilli_ = unixMilli - unixMilli % (kTickLength / std::chrono::milliseconds(1));
    unixSec_ = unixMilli_ / 1000;
  }
  int64_t GetUnixSec() const { return unixSec_; }
  uint64_t GetTicks() const { return ticks_.load(std::memory_order_relaxed); }
  double TicksInSec() const { return double(GetTicks()) / double(kTicksPerSecond); }
  uint64_t ActiveTimers() const { return timerw_.ActiveTimers(); }
  uint64_t ProcessedEvents() const { return timerw_.ProcessedEvents(); }
  uint32_t TwMaxAccurateSchedule() const { return timerw_.WheelSize() - 1; }
  uint32_t NoExceedFactor() const { return timerw_.NoExceedFactor(); }
  std::shared_ptr<CCounterDbVec> GetCdbv() const { return cdbv_; }
  Int32Log2Histogram& TimeSkew() { return timeSkew_; }

  void Close();

 private:
  // The longest sleep between ticks, in ticks.
  static constexpr uint64_t kMaxSleepTicks = 1000;

  std::unique_ptr<BufferedTimer> timer_;
  bool wheelChanged_ = true;
  BoundedQueue<int64_t> manualTicks_{50};
  CNATimerWheel timerw_;
  std::atomic<uint64_t> ticks_{0};
  std::shared_ptr<CCounterDbVec> cdbv_;
  int64_t unixMilli_ = 0;
  int64_t unixSec_ = 0;
  Int32Log2Histogram timeSkew_;
};

// What a CHTimerAcc user provides: its timer context and its callback.
class CHTimerOnEventAndTw {
 public:
  virtual ~CHTimerOnEventAndTw() = default;
  virtual TimerCtx& GetTw() = 0;
  virtual void OnEvent(void* arg) = 0;
};

// A timer that fires exactly on its target tick however far away: it asks
// the wheel for a little less than the distance (29/32 of it beyond the
// level-0 horizon) and re-arms for the rest until the target tick.
class CHTimerAcc {
 public:
  void SetCB(CHTimerOnEventAndTw* cbAndTw, void* arg);
  void StartTicks(uint32_t ticks);
  void Start(Duration delay);
  void Stop();
  bool IsRunning() const { return timer_.IsRunning(); }
  uint64_t TargetTicks() const { return targetTicks_; }

 private:
  uint32_t getTicks(uint64_t n) const;
  void OnEvent(void* arg);

  CHTimerOnEventAndTw* cbAndTw_ = nullptr;
  void* arg_ = nullptr;
  uint64_t targetTicks_ = 0;
  CHTimerObj timer_;
};

}  // namespace zv
