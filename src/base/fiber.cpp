/*
 * Switches between Run()'s loop and its fibres with swapcontext, each fibre on an mmapped stack of
 * its own. A wait takes a numbered Waiter, parks and swaps back into the loop; a wake, a
 * descriptor event or a due timer queues the fibre on ready_ again if it is still parked in that
 * same wait. Fibre and scheduler state belongs to the scheduler's thread. Other threads go through
 * remote_, starts_ and interrupted_, guarded by remoteMu_, and an eventfd that ends the epoll
 * sleep. Calls that must block run on a separate pool of detached threads.
 */
#include "base/fiber.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace zv::fiber {

// Prepare raises seq for a new wait, so a wake or timer that carries an older number no longer
// matches and is dropped. Other threads read only sched and hand the fibre back through remote_.
struct Fiber {
  ucontext_t uc{};
  Scheduler* sched = nullptr;
  Scheduler::Stack stack;
  std::function<void()> fn;
  uint64_t seq = 0;
  bool parked = false;
  bool finished = false;
  bool timedOut = false;
  // A wake of wait `seq` that came from this very fibre before it parked.
  uint64_t earlyWake = 0;
  std::optional<Scheduler::TimerKey> timer;
  void* asanFakeStack = nullptr;
  void* tsanFiber = nullptr;
};

namespace {

thread_local Scheduler* tlsScheduler = nullptr;
// Points at the scheduler's current_ while a fibre runs and is null in the loop itself, hooks
// included, so it also answers OnFiber().
thread_local std::shared_ptr<Fiber>* tlsFiber = nullptr;

constexpr size_t kGuardBytes = 4096;
constexpr size_t kPooledStacks = 16;

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "fiber: %s: %s\n", what, std::strerror(errno));
  std::abort();
}

uint32_t EpollEvents(short events) {
  uint32_t e = 0;
  if (events & POLLIN) e |= EPOLLIN;
  if (events & POLLOUT) e |= EPOLLOUT;
  if (events & POLLPRI) e |= EPOLLPRI;
  return e;
}

// One wait of a fibre on descriptors, as the epoll set knows it.
struct FdWait {
  // Lives on the waiting fibre's stack while the epoll set holds a raw pointer to it, so the
  // descriptors must leave the set before Poll returns.
  std::shared_ptr<Fiber> fiber;
  uint64_t seq;
};

// The number of threads has no cap: jobs may block for long, and one that had to queue behind them
// could stall its fibre. A thread ends after ten seconds without work.
class BlockingPool {
 public:
  static BlockingPool& Get() {
    static BlockingPool* p = new BlockingPool();  // threads are detached; lives until exit
    return *p;
  }
  void Submit(std::function<void()> fn) {
    std::unique_lock lk(mu_);
    queue_.push_back(std::move(fn));
    // An idle thread counts as idle until it has really woken, so the queue length is compared
    // rather than idle_ with zero. With one idle thread, the first job gives 1 > 1, false, and
    // notifies it; a second job arriving before it wakes gives 2 > 1 and starts a thread.
    if (queue_.size() > idle_) {
      const int n = next_++;
      lk.unlock();
      std::thread([this, n] { Loop(n); }).detach();
      return;
    }
    cv_.notify_one();
  }

 private:
  void Loop(int n) {
    char name[16];
    std::snprintf(name, sizeof name, "zv-blk-%d", n % 1000);
    pthread_setname_np(pthread_self(), name);
    std::unique_lock lk(mu_);
    for (;;) {
      while (queue_.empty()) {
        ++idle_;
        const bool got = cv_.wait_for(lk, std::chrono::seconds(10), [&] { return !queue_.empty(); });
        --idle_;
        if (!got) return;
      }
      auto fn = std::move(queue_.front());
      queue_.pop_front();
      lk.unlock();
      fn();
      // Destroys the job's captures while the mutex is free, so their destructors cannot hold up
      // or deadlock the pool.
      fn = nullptr;
      lk.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  size_t idle_ = 0;
  int next_ = 0;
};

}  // namespace

bool OnFiber() { return tlsFiber != nullptr; }

Scheduler* Scheduler::Current() { return tlsScheduler; }

// ---------------------------------------------------------------------------
// Waiter

struct Waiter::ThreadSide {
  std::mutex mu;
  std::condition_variable cv;
  bool woken = false;
};

Waiter Waiter::Prepare() {
  Waiter w;
  if (tlsFiber) {
    w.fiber_ = *tlsFiber;
    // From here on, wakes meant for the fibre's earlier waits no longer match.
    w.seq_ = ++w.fiber_->seq;
    w.fiber_->timedOut = false;
  } else {
    w.thread_ = std::make_shared<ThreadSide>();
  }
  return w;
}

bool Waiter::Park(std::optional<Clock::time_point> deadline) {
  if (thread_) {
    std::unique_lock lk(thread_->mu);
    if (!deadline) {
      thread_->cv.wait(lk, [&] { return thread_->woken; });
      return true;
    }
    return thread_->cv.wait_until(lk, *deadline, [&] { return thread_->woken; });
  }
  Fiber& f = *fiber_;
  // Either this fibre woke itself after Prepare, or it has since prepared a newer wait and no wake
  // could match this one; parking would risk sleeping forever.
  if (f.earlyWake == seq_ || f.seq != seq_) return true;
  if (deadline) {
    if (*deadline <= Clock::now()) return false;
    f.sched->ArmTimer(fiber_, *deadline);
  }
  // A wake from another thread that arrived since Prepare is still in remote_, since the loop
  // drains it only after this fibre has switched away. By then parked is set and MakeReady accepts
  // it.
  f.parked = true;
  f.sched->Suspend(f);
  return !f.timedOut;
}

void Waiter::Wake() const {
  if (thread_) {
    {
      std::lock_guard lk(thread_->mu);
      thread_->woken = true;
    }
    thread_->cv.notify_all();
    return;
  }
  if (!fiber_) return;
  Scheduler* s = fiber_->sched;
  if (tlsScheduler == s) {
    if (tlsFiber && tlsFiber->get() == fiber_.get()) {
      // The fibre is running, not parked, so MakeReady would drop this wake. Park finds the number
      // and returns at once.
      fiber_->earlyWake = seq_;
      return;
    }
    s->MakeReady(fiber_, seq_);
    return;
  }
  s->WakeFromAnyThread(fiber_, seq_);
}

// ---------------------------------------------------------------------------
// Poll

int Poll(pollfd* fds, nfds_t n, int timeoutMs) {
  if (!tlsFiber) return ::poll(fds, n, timeoutMs);
  // A probe that finds something ready, or fails, spares the epoll calls and the switch.
  int ready = ::poll(fds, n, 0);
  if (ready != 0 || timeoutMs == 0) return ready;
  Scheduler* s = tlsScheduler;
  Waiter w = Waiter::Prepare();
  FdWait rec{w.fiber_, w.seq_};
  nfds_t added = 0;
  for (; added < n; ++added) {
    epoll_event ev{};
    ev.events = EpollEvents(fds[added].events);
    ev.data.ptr = &rec;
    if (::epoll_ctl(s->epfd_, EPOLL_CTL_ADD, fds[added].fd, &ev) != 0) break;
  }
  if (added == n) {
    std::optional<Clock::time_point> deadline;
    // A negative timeout leaves the deadline empty, which waits without limit as in poll(2).
    if (timeoutMs > 0) deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    w.Park(deadline);
  }
  for (nfds_t i = 0; i < added; ++i) ::epoll_ctl(s->epfd_, EPOLL_CTL_DEL, fds[i].fd, nullptr);
  // A descriptor epoll cannot watch (a regular file, one already in the set)
  // is waited for the plain way.
  if (added != n) return ::poll(fds, n, timeoutMs);
  // Park's result isn't needed: this last probe fills in revents, and returns 0 if the deadline
  // passed with nothing ready.
  return ::poll(fds, n, 0);
}

// ---------------------------------------------------------------------------
// CondVar

bool CondVar::WaitUntil(std::unique_lock<std::mutex>& lk, std::optional<Clock::time_point> deadline) {
  if (!tlsFiber) {
    if (!deadline) {
      cv_.wait(lk);
      return true;
    }
    return cv_.wait_until(lk, *deadline) == std::cv_status::no_timeout;
  }
  // The waiter is registered before lk is released, so a notifier that changes the state under
  // that mutex afterwards is sure to find it.
  Waiter w = Waiter::Prepare();
  uint64_t id;
  {
    std::lock_guard g(mu_);
    id = nextId_++;
    fibres_.emplace(id, w);
  }
  lk.unlock();
  const bool woken = w.Park(deadline);
  lk.lock();
  {
    std::lock_guard g(mu_);
    // Needed after a timeout; after a notify the entry is already gone and this does nothing.
    fibres_.erase(id);
  }
  return woken;
}

void CondVar::notify_one() {
  std::optional<Waiter> w;
  {
    std::lock_guard g(mu_);
    // Ids only grow, so the first entry is the fibre that has waited longest. A blocked thread is
    // notified only when no fibre is registered.
    if (!fibres_.empty()) {
      w = std::move(fibres_.begin()->second);
      fibres_.erase(fibres_.begin());
    }
  }
  if (w)
    w->Wake();
  else
    cv_.notify_one();
}

void CondVar::notify_all() {
  std::map<uint64_t, Waiter> ws;
  {
    std::lock_guard g(mu_);
    // Taking the whole map lets the wakes run without mu_, and fibres that start waiting later are
    // not woken by this call.
    ws.swap(fibres_);
  }
  for (auto& [id, w] : ws) w.Wake();
  cv_.notify_all();
}

void detail::RunOnPool(std::function<void()> fn) { BlockingPool::Get().Submit(std::move(fn)); }

// ---------------------------------------------------------------------------
// Scheduler

Scheduler::Scheduler(size_t stackBytes) : stackBytes_(stackBytes) {
  epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epfd_ < 0) Die("epoll_create1");
  evfd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (evfd_ < 0) Die("eventfd");
  epoll_event ev{};
  ev.events = EPOLLIN;
  // A null pointer marks the eventfd; descriptor waits carry the address of their FdWait.
  ev.data.ptr = nullptr;
  if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, evfd_, &ev) != 0) Die("epoll_ctl");
  schedContext_ = new ucontext_t();
}

Scheduler::~Scheduler() {
  for (Stack& s : stacks_) ::munmap(static_cast<char*>(s.base) - kGuardBytes, s.size + kGuardBytes);
  ::close(evfd_);
  ::close(epfd_);
  delete static_cast<ucontext_t*>(schedContext_);
}

Scheduler::Stack Scheduler::TakeStack() {
  if (!stacks_.empty()) {
    Stack s = stacks_.back();
    stacks_.pop_back();
    return s;
  }
  const size_t total = stackBytes_ + kGuardBytes;
  void* p = ::mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK,
                   -1, 0);
  if (p == MAP_FAILED) Die("mmap of a fibre stack");
  // An overflow lands on this page instead of the next mapping.
  if (::mprotect(p, kGuardBytes, PROT_NONE) != 0) Die("mprotect of a stack guard");
  // Stacks grow downwards, so the guard lies at the low end and base starts just above it.
  // Unmapping must step back by kGuardBytes to cover both.
  return Stack{static_cast<char*>(p) + kGuardBytes, stackBytes_};
}

void Scheduler::GiveStack(Stack s) {
  if (stacks_.size() < kPooledStacks) {
    // Keep the mapping, not the pages a deep call touched once.
    ::madvise(s.base, s.size, MADV_DONTNEED);
    stacks_.push_back(s);
    return;
  }
  ::munmap(static_cast<char*>(s.base) - kGuardBytes, s.size + kGuardBytes);
}

void Scheduler::Start(std::function<void()> fn) {
  {
    std::lock_guard lk(remoteMu_);
    starts_.push_back(std::move(fn));
  }
  // On its own thread the scheduler looks at new starts before it sleeps.
  if (tlsScheduler != this) Interrupt();
}

void Scheduler::Interrupt() {
  {
    std::lock_guard lk(remoteMu_);
    // One write is enough until the next drain clears the flag: a hundred wakes in between cost
    // one system call. The eventfd stays readable until read, so a write that lands just before
    // epoll_wait still ends that sleep.
    if (interrupted_) return;
    interrupted_ = true;
  }
  uint64_t one = 1;
  (void)!::write(evfd_, &one, sizeof one);
}

void Scheduler::WakeFromAnyThread(const std::shared_ptr<Fiber>& f, uint64_t seq) {
  bool signal;
  {
    std::lock_guard lk(remoteMu_);
    remote_.push_back(Remote{f, seq});
    signal = !interrupted_;
    interrupted_ = true;
  }
  if (signal) {
    uint64_t one = 1;
    (void)!::write(evfd_, &one, sizeof one);
  }
}

void Scheduler::MakeReady(const std::shared_ptr<Fiber>& f, uint64_t seq) {
  // Clearing parked below makes the first wake win; a second one, or one from an older wait, stops
  // here, so a fibre is never queued twice for one wait.
  if (!f->parked || f->seq != seq) return;
  f->parked = false;
  DisarmTimer(*f);
  ready_.push_back(f);
}

void Scheduler::ArmTimer(const std::shared_ptr<Fiber>& f, Clock::time_point when) {
  // The running order number keeps equal deadlines apart as map keys and fires them in the order
  // they were armed.
  TimerKey k{when, timerOrder_++};
  timers_.emplace(k, std::make_pair(f, f->seq));
  f->timer = k;
}

void Scheduler::DisarmTimer(Fiber& f) {
  if (!f.timer) return;
  timers_.erase(*f.timer);
  f.timer.reset();
}

void Scheduler::Entry() {
  // makecontext passes no arguments here, so the fibre is found through the thread-locals that
  // SwitchTo sets before the swap.
  Scheduler* s = tlsScheduler;
  Fiber* f = tlsFiber->get();
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_finish_switch_fiber(nullptr, &s->threadStackBottom_, &s->threadStackSize_);
#endif
  try {
    f->fn();
  } catch (...) {
    // Fibre bodies catch what they can report; nothing may unwind past here.
    std::terminate();
  }
  // Releases the captures while still on the fibre's own stack, before it counts as finished.
  f->fn = nullptr;
  f->finished = true;
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_start_switch_fiber(nullptr, s->threadStackBottom_, s->threadStackSize_);
#endif
#if defined(__SANITIZE_THREAD__)
  __tsan_switch_to_fiber(s->tsanThreadFiber_, 0);
#endif
  ::setcontext(static_cast<ucontext_t*>(s->schedContext_));
  std::abort();
}

void Scheduler::SwitchTo(const std::shared_ptr<Fiber>& f) {
  // Holds a reference for as long as the fibre runs, and gives tlsFiber a stable address to point
  // at.
  current_ = f;
  tlsFiber = &current_;
#if defined(__SANITIZE_ADDRESS__)
  void* fake = nullptr;
  __sanitizer_start_switch_fiber(&fake, f->stack.base, f->stack.size);
#endif
#if defined(__SANITIZE_THREAD__)
  if (!f->tsanFiber) f->tsanFiber = __tsan_create_fiber(0);
  __tsan_switch_to_fiber(f->tsanFiber, 0);
#endif
  ::swapcontext(static_cast<ucontext_t*>(schedContext_), &f->uc);
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
#endif
  tlsFiber = nullptr;
  if (f->finished) {
#if defined(__SANITIZE_THREAD__)
    __tsan_destroy_fiber(f->tsanFiber);
    f->tsanFiber = nullptr;
#endif
    DisarmTimer(*f);
    // Only possible here, back on the thread's own stack: a fibre cannot give up the stack it is
    // running on.
    GiveStack(f->stack);
    f->stack = {};
    --live_;
  }
  current_.reset();
}

void Scheduler::Suspend(Fiber& f) {
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_start_switch_fiber(&f.asanFakeStack, threadStackBottom_, threadStackSize_);
#endif
#if defined(__SANITIZE_THREAD__)
  __tsan_switch_to_fiber(tsanThreadFiber_, 0);
#endif
  ::swapcontext(&f.uc, static_cast<ucontext_t*>(schedContext_));
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_finish_switch_fiber(f.asanFakeStack, &threadStackBottom_, &threadStackSize_);
#endif
}

void Scheduler::Run(const Hooks& hooks) {
  // Restored at the end, so a Run() nested inside another scheduler's leaves the outer one
  // current.
  Scheduler* outer = tlsScheduler;
  tlsScheduler = this;
#if defined(__SANITIZE_THREAD__)
  tsanThreadFiber_ = __tsan_get_current_fiber();
#endif
  std::vector<Remote> remote;
  std::vector<std::function<void()>> starts;
  auto drain = [&] {
    {
      std::lock_guard lk(remoteMu_);
      remote.swap(remote_);
      starts.swap(starts_);
      // Cleared under the same lock that takes the lists, so whatever is added later writes to the
      // eventfd again.
      interrupted_ = false;
    }
    for (Remote& r : remote) MakeReady(r.fiber, r.seq);
    remote.clear();
    for (auto& fn : starts) {
      auto f = std::make_shared<Fiber>();
      f->sched = this;
      f->fn = std::move(fn);
      f->stack = TakeStack();
      if (::getcontext(&f->uc) != 0) Die("getcontext");
      f->uc.uc_stack.ss_sp = f->stack.base;
      f->uc.uc_stack.ss_size = f->stack.size;
      // With no link, returning from Entry would end the thread; that is why it leaves through
      // setcontext.
      f->uc.uc_link = nullptr;
      ::makecontext(&f->uc, &Scheduler::Entry, 0);
      ++live_;
      ready_.push_back(std::move(f));
    }
    starts.clear();
  };
  epoll_event events[64];
  for (;;) {
    drain();
    // Includes fibres made ready during the loop. Remote wakes and due timers are looked at only
    // once this queue is empty, so a fibre that computes for long delays them all.
    while (!ready_.empty()) {
      auto f = std::move(ready_.front());
      ready_.pop_front();
      SwitchTo(f);
    }
    const auto now = Clock::now();
    while (!timers_.empty() && timers_.begin()->first.when <= now) {
      // Copies the pair, since the erase below destroys the map's own.
      auto [f, seq] = timers_.begin()->second;
      timers_.erase(timers_.begin());
      f->timer.reset();
      if (f->parked && f->seq == seq) {
        f->parked = false;
        f->timedOut = true;
        ready_.push_back(std::move(f));
      }
    }
    if (hooks.beforeWait) {
      hooks.beforeWait();
      // Start on this thread does not write to the eventfd, so without a second drain the hook's
      // new fibres would wait through the sleep.
      drain();
    }
    if (!ready_.empty()) continue;
    // live_ counts parked fibres too, so the loop cannot end while one is still waiting.
    if (live_ == 0 && hooks.shouldStop && hooks.shouldStop()) break;
    if (hooks.onSleep) hooks.onSleep();
    int timeoutMs = -1;
    if (!timers_.empty()) {
      // Rounded up, since 0.3 ms cut to 0 would spin until the deadline. The upper clamp keeps the
      // value within an int; waking too early only costs another round.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(timers_.begin()->first.when - Clock::now());
      timeoutMs = int(std::clamp<int64_t>(left.count(), 0, 1 << 30));
    } else if (live_ == 0 && hooks.idleWait) {
      timeoutMs = int(std::chrono::ceil<std::chrono::milliseconds>(*hooks.idleWait).count());
    }
    int n = ::epoll_wait(epfd_, events, 64, timeoutMs);
    if (n < 0 && errno != EINTR) Die("epoll_wait");
    for (int i = 0; i < n; ++i) {
      if (!events[i].data.ptr) {
        uint64_t v;
        (void)!::read(evfd_, &v, sizeof v);
        continue;
      }
      auto* w = static_cast<FdWait*>(events[i].data.ptr);
      // The FdWait is still valid, as its fibre cannot run and leave Poll before this batch is
      // done. If two of its descriptors are ready, the second call finds it no longer parked and
      // does nothing.
      MakeReady(w->fiber, w->seq);
    }
  }
  tlsScheduler = outer;
}

}  // namespace zv::fiber
