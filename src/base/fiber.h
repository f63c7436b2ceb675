#pragma once
// Fibres: straight-line code that waits without holding a thread.
//
// A Scheduler runs any number of fibres on the one thread that calls Run().
// A fibre runs until it waits (Poll, a Waiter, a CondVar, a context's
// WaitFor); the thread then runs the next ready fibre or sleeps in one
// epoll_wait for all of them. A fibre never moves to another thread, so
// thread-local state stays valid across its waits, and code running on a
// fibre needs no locks against the other fibres of its thread beyond what it
// already needs against other threads.
//
// Every wait here works the same off a fibre (it blocks the thread as
// before), so code below doesn't need to know where it runs. Code that
// blocks in a way this header does not know (a foreign library's own poll)
// should run through RunBlocking, which hands it to a pool thread while the
// fibre waits.
#include <poll.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace zv::fiber {

using Clock = std::chrono::steady_clock;

class Scheduler;
struct Fiber;

// True while running on a fibre.
bool OnFiber();

// The wake-up of one wait of the current fibre. Prepare() before publishing
// the Waiter where a waker finds it, then Park(); a Wake() between the two is
// not lost. Any thread may Wake(); only the first wake of a wait counts, and
// a wake of an earlier wait is ignored.
class Waiter {
 public:
  Waiter() = default;
  // Off a fibre: a Waiter on a condition variable of its own.
  static Waiter Prepare();
  // False when the deadline came first.
  bool Park(std::optional<Clock::time_point> deadline = std::nullopt);
  void Wake() const;

 private:
  friend int Poll(pollfd*, nfds_t, int);
  struct ThreadSide;
  std::shared_ptr<Fiber> fiber_;
  uint64_t seq_ = 0;
  std::shared_ptr<ThreadSide> thread_;
};

// poll(2), parking the fibre instead of the thread. Same result and revents.
int Poll(pollfd* fds, nfds_t n, int timeoutMs);

// A condition variable for a std::mutex that parks fibres and blocks
// threads, and wakes both.
class CondVar {
 public:
  void wait(std::unique_lock<std::mutex>& lk) { WaitUntil(lk, std::nullopt); }
  template <typename Pred>
  void wait(std::unique_lock<std::mutex>& lk, Pred pred) {
    while (!pred()) WaitUntil(lk, std::nullopt);
  }
  template <typename C, typename D, typename Pred>
  bool wait_until(std::unique_lock<std::mutex>& lk, std::chrono::time_point<C, D> tp, Pred pred) {
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(tp - C::now());
    while (!pred())
      if (!WaitUntil(lk, deadline)) return pred();
    return true;
  }
  template <typename R, typename P, typename Pred>
  bool wait_for(std::unique_lock<std::mutex>& lk, std::chrono::duration<R, P> d, Pred pred) {
    return wait_until(lk, Clock::now() + std::chrono::duration_cast<Clock::duration>(d), pred);
  }
  void notify_one();
  void notify_all();

 private:
  // False when the deadline came first.
  bool WaitUntil(std::unique_lock<std::mutex>& lk, std::optional<Clock::time_point> deadline);

  std::condition_variable cv_;
  std::mutex mu_;
  std::map<uint64_t, Waiter> fibres_;
  uint64_t nextId_ = 0;
};

namespace detail {
// Runs `fn` on a pool thread (started on demand, ended after a while idle).
void RunOnPool(std::function<void()> fn);
}  // namespace detail

// Runs fn where blocking costs no fibre: on a pool thread while the calling
// fibre waits, or right here off a fibre. Exceptions reach the caller.
template <typename F>
auto RunBlocking(F&& fn) -> decltype(fn()) {
  if (!OnFiber()) return fn();
  using R = decltype(fn());
  std::exception_ptr ex;
  Waiter w = Waiter::Prepare();
  if constexpr (std::is_void_v<R>) {
    detail::RunOnPool([&] {
      try {
        fn();
      } catch (...) {
        ex = std::current_exception();
      }
      w.Wake();
    });
    w.Park();
    if (ex) std::rethrow_exception(ex);
  } else {
    std::optional<R> r;
    detail::RunOnPool([&] {
      try {
        r.emplace(fn());
      } catch (...) {
        ex = std::current_exception();
      }
      w.Wake();
    });
    w.Park();
    if (ex) std::rethrow_exception(ex);
    return std::move(*r);
  }
}

// Runs fibres on the calling thread. Start() may be called from any thread;
// everything else from the scheduler's own thread.
class Scheduler {
 public:
  struct Hooks {
    // Called once a round, after the ready fibres ran; may Start fibres.
    std::function<void()> beforeWait;
    // Called with no fibre left, before sleeping; true ends Run().
    std::function<bool()> shouldStop;
    // Called right before the thread sleeps.
    std::function<void()> onSleep;
    // The longest sleep when no fibre is left (none: until woken).
    std::optional<Clock::duration> idleWait;
  };

  explicit Scheduler(size_t stackBytes = kDefaultStackBytes);
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  void Start(std::function<void()> fn);
  void Run(const Hooks& hooks);
  // Any thread: ends the current or next sleep of Run() at once.
  void Interrupt();
  size_t Live() const { return live_; }
  // The scheduler whose fibre is running on this thread, if any.
  static Scheduler* Current();

#if defined(__SANITIZE_ADDRESS__)
  static constexpr size_t kDefaultStackBytes = 4u << 20;
#else
  static constexpr size_t kDefaultStackBytes = 1u << 20;
#endif

 private:
  friend struct Fiber;
  friend class Waiter;
  friend int Poll(pollfd*, nfds_t, int);

  struct Stack {
    void* base = nullptr;
    size_t size = 0;
  };
  struct Remote {
    std::shared_ptr<Fiber> fiber;
    uint64_t seq;
  };
  struct TimerKey {
    Clock::time_point when;
    uint64_t order;
    bool operator<(const TimerKey& o) const { return when < o.when || (when == o.when && order < o.order); }
  };

  void SwitchTo(const std::shared_ptr<Fiber>& f);
  // On the fibre: back to the scheduler until made ready again.
  void Suspend(Fiber& f);
  void MakeReady(const std::shared_ptr<Fiber>& f, uint64_t seq);
  void WakeFromAnyThread(const std::shared_ptr<Fiber>& f, uint64_t seq);
  void ArmTimer(const std::shared_ptr<Fiber>& f, Clock::time_point when);
  void DisarmTimer(Fiber& f);
  Stack TakeStack();
  void GiveStack(Stack s);
  static void Entry();

  size_t stackBytes_;
  int epfd_ = -1;
  int evfd_ = -1;
  std::deque<std::shared_ptr<Fiber>> ready_;
  std::map<TimerKey, std::pair<std::shared_ptr<Fiber>, uint64_t>> timers_;
  uint64_t timerOrder_ = 0;
  std::mutex remoteMu_;
  std::vector<Remote> remote_;
  std::vector<std::function<void()>> starts_;
  bool interrupted_ = false;  // guarded by remoteMu_
  std::vector<Stack> stacks_;
  size_t live_ = 0;
  std::shared_ptr<Fiber> current_;
  void* schedContext_ = nullptr;  // ucontext_t of Run()
  // Sanitizers' view of the thread's own stack and fibre.
  const void* threadStackBottom_ = nullptr;
  size_t threadStackSize_ = 0;
  void* tsanThreadFiber_ = nullptr;
};

}  // namespace zv::fiber
