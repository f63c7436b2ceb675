/*
 * Runs the timer wheel on the main loop while a helper thread sleeps until the next tick that
 * matters. That thread queues a wall-clock stamp; the loop answers by running the ticks due by the
 * steady clock, then names the tick to be woken for next. With the thread running, stamps feed
 * only the skew histogram, so one message can stand for many ticks. The wheel and the context
 * clock belong to the loop's side.
 */
#include "core/timer_ctx.h"

#include <pthread.h>

#include <algorithm>

#include "base/fault.h"
#include "core/sentry.h"

namespace zv {

Result<std::unique_ptr<BufferedTimer>> BufferedTimer::New(Duration interval, int capacity) {
  if (capacity <= 0) return Error::New("invalid capacity parameter");
  std::unique_ptr<BufferedTimer> t(new BufferedTimer(interval, capacity));
  t->thread_ = std::thread([p = t.get()] { RunGuarded("tick", [p] { p->Run(); }); });
  return t;
}

BufferedTimer::BufferedTimer(Duration interval, int capacity)
    : ticksChan_(size_t(capacity)), interval_(interval), start_(SteadyClock::now()) {
  std::tie(stopCtx_, stopCancel_) = Context::WithCancel(Context::Background());
}

BufferedTimer::~BufferedTimer() { Stop(); }

uint64_t BufferedTimer::DueTicks() const {
  const auto elapsed = SteadyClock::now() - start_;
  return elapsed.count() <= 0 ? 0 : uint64_t(elapsed / interval_);
}

void BufferedTimer::WakeAt(uint64_t tick) {
  // Stored before sleepingFor_ is read, while Run publishes sleepingFor_ before it tests wakeTick_
  // again, so one side must notice the other. The lock keeps the notify from falling between Run's
  // test and its wait.
  wakeTick_.store(tick);
  if (tick < sleepingFor_.load()) {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  }
}

void BufferedTimer::Run() {
  pthread_setname_np(pthread_self(), "zv-tick");
  uint64_t sent = 0;
  for (;;) {
    {
      std::unique_lock lk(mu_);
      const uint64_t want = std::max(sent + 1, wakeTick_.load());
      sleepingFor_.store(want);
      // An earlier wake-up asked for meanwhile ends the sleep; the loop
      // then sleeps again for that one.
      const bool early = cv_.wait_until(lk, start_ + interval_ * int64_t(want), [&] {
        return stop_ || std::max(sent + 1, wakeTick_.load()) < want;
      });
      sleepingFor_.store(0);
      if (stop_) break;
      if (early) continue;
    }
    int64_t wall = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
    // After a stall this jumps: with 50 sent and 200 due, one message covers ticks 51 to 200,
    // since CatchUp counts by the clock, not by messages.
    sent = std::max(sent + 1, DueTicks());
    if (!ticksChan_.Send(wall, stopCtx_)) break;
  }
  ticksChan_.Close();
}

void BufferedTimer::Stop() {
  if (stopped_) return;
  stopped_ = true;
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  // Draining frees a thread blocked on a full queue; it closes the queue on
  // its way out.
  while (ticksChan_.Recv()) {
  }
  if (thread_.joinable()) thread_.join();
  stopCancel_();
}

TimerCtx::TimerCtx(bool startTicking) {
  using namespace std::chrono;
  int64_t now = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  unixMilli_ = now - now % (kTickLength / std::chrono::milliseconds(1));
  unixSec_ = unixMilli_ / 1000;
  if (startTicking) {
    auto t = BufferedTimer::New(kTickLength, 50);
    if (!t.ok()) Panic(t.error().Message());
    timer_ = std::move(t.value());
  }
  if (timerw_.InitTW(1024, 16, 3) != RC_HTW_OK) Panic("TimerCtx: the timer wheel refused its geometry (1024 slots, divider 16, 3 levels)");
  // Skew in milliseconds: entry n from 3 to 13 ends a bucket at 2^n - 1 (0 to 7, 8 to 15, up to
  // 8191), and all negative values share one.
  timeSkew_.InitWhiteList({-32, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13});

  // Function records: a counter clear must never reset the wheel's own
  // bookkeeping.
  using U64Fn = std::function<uint64_t()>;
  auto tw = NewCCounterDb("timerw");
  tw->Add({CCounterRec{U64Fn([this] { return timerw_.ActiveTimers(); }), "activeTimer", "active timers", "timers"},
           CCounterRec{U64Fn([this] { return timerw_.ProcessedEvents(); }), "processedEvents", "processed events", ""},
           CCounterRec{&ticks_, "ticks", "ticks", "ops", true}});
  cdbv_ = NewCCounterDbVec("timerw");
  cdbv_->Add(tw);
  cdbv_->Add(timeSkew_.GetCountersDb("timerw time skew"));
}

TimerCtx::~TimerCtx() { Close(); }

void TimerCtx::Close() {
  if (timer_) timer_->Stop();
}

BoundedQueue<int64_t>& TimerCtx::GetC() { return timer_ ? timer_->GetC() : manualTicks_; }

void TimerCtx::Start(CHTimerObj& timer, Duration delay) {
  if (delay < Duration::zero()) Panic("TimerCtx::Start: negative delay " + FormatDuration(delay));
  StartTicks(timer, uint32_t(TicksIn(delay)));
}

void TimerCtx::StartTicks(CHTimerObj& timer, uint32_t ticks) {
  timerw_.Start(timer, ticks);
  wheelChanged_ = true;
}

void TimerCtx::HandleTicks() {
  // Count and clock move before the wheel turns, so a callback reads the tick it fires on;
  // CHTimerAcc::OnEvent compares that count with its target.
  ticks_.fetch_add(1, std::memory_order_relaxed);
  unixMilli_ += kTickLength / std::chrono::milliseconds(1);
  unixSec_ = unixMilli_ / 1000;
  wheelChanged_ = true;
  timerw_.OnTick(32);
}

void TimerCtx::CatchUp() {
  if (!timer_) return;
  // Read once, so slow callbacks cannot keep extending the loop; ticks that come due meanwhile
  // wait for the next call.
  const uint64_t due = timer_->DueTicks();
  while (GetTicks() < due) HandleTicks();
}

void TimerCtx::ScheduleWake() {
  if (!timer_ || !wheelChanged_) return;
  wheelChanged_ = false;
  timer_->WakeAt(GetTicks() + timerw_.TicksToNextEvent(kMaxSleepTicks));
}

void TimerCtx::handleTicksMainLoop(int64_t tickUnixMilli) {
  if (timer_)
    CatchUp();
  else
    HandleTicks();
  // Positive when the context clock lags. A stamp queued before an earlier catch-up runs no ticks
  // and can give a negative value.
  timeSkew_.AddVal(static_cast<int32_t>(tickUnixMilli - unixMilli_));
}

void CHTimerAcc::SetCB(CHTimerOnEventAndTw* cbAndTw, void* arg) {
  cbAndTw_ = cbAndTw;
  arg_ = arg;
  // The callback captures this, so the object must stay at its address while the timer is armed.
  timer_.SetCB([this](void* a) { OnEvent(a); }, arg);
}

// Far timers fire on coarser wheel levels and may come late, so less is asked for: 30000 becomes
// 27187, while 1022 is within level 0 and passes unchanged.
uint32_t CHTimerAcc::getTicks(uint64_t n) const {
  auto& tw = cbAndTw_->GetTw();
  if (n < tw.TwMaxAccurateSchedule()) return uint32_t(n);
  return uint32_t(n * tw.NoExceedFactor() / 32);
}

void CHTimerAcc::StartTicks(uint32_t ticks) {
  if (ticks == 0) {
    cbAndTw_->OnEvent(arg_);
    return;
  }
  auto& tw = cbAndTw_->GetTw();
  targetTicks_ = tw.GetTicks() + ticks;
  tw.StartTicks(timer_, getTicks(ticks));
}

void CHTimerAcc::Start(Duration delay) {
  if (delay < Duration::zero()) Panic("CHTimerAcc::Start: negative delay " + FormatDuration(delay));
  StartTicks(uint32_t(TicksIn(delay)));
}

void CHTimerAcc::Stop() { cbAndTw_->GetTw().Stop(timer_); }

void CHTimerAcc::OnEvent(void* arg) {
  auto& tw = cbAndTw_->GetTw();
  uint64_t now = tw.GetTicks();
  if (now == targetTicks_) {
    cbAndTw_->OnEvent(arg);
    return;
  }
  // Unsigned: a target already passed by one tick would wrap to 2^64 - 1 and panic below instead
  // of firing late unnoticed.
  uint64_t remaining = targetTicks_ - now;
  if (remaining >= 0xFFFFFFFFULL)
    Panic("CHTimerAcc: " + std::to_string(remaining) + " ticks left to the target, more than one arming can hold");
  tw.StartTicks(timer_, getTicks(remaining));
}

}  // namespace zv
