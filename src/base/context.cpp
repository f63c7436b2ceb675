/*
 * Implements a tree of cancellable contexts, where ending a parent ends its live descendants with
 * the same error. Parents hold weak links to children, so the tree keeps no context alive. Each
 * explicit cancel, expired deadline or ended parent leads to Cancel, whose first call fixes the
 * error and then wakes waiting threads, runs callbacks and descends. Threads wait on the condition
 * variable, while fibers register a callback that wakes them.
 */
#include "base/context.h"

#include <pthread.h>

#include <thread>
#include <vector>

#include "base/fiber.h"

namespace zv {

const Error& ErrCanceled() {
  static const Error e = Error::New("context canceled");
  return e;
}
const Error& ErrDeadlineExceeded() {
  static const Error e = Error::New("context deadline exceeded");
  return e;
}

namespace {

// One thread serves every deadline of the process; it sleeps until the
// nearest one, so contexts with deadlines cost no thread each.
class DeadlineReaper {
 public:
  static DeadlineReaper& Get() {
    static DeadlineReaper* r = new DeadlineReaper();  // lives until exit; its thread is detached
    return *r;
  }
  void Add(Context::Clock::time_point when, std::weak_ptr<Context> ctx) {
    std::lock_guard lk(mu_);
    items_.emplace(when, std::move(ctx));
    if (!started_) {
      started_ = true;
      std::thread([this] {
        pthread_setname_np(pthread_self(), "zv-deadline");
        Run();
      }).detach();
    }
    // The new entry may be due before the one being slept on, so the thread must wake and look at
    // the front again.
    cv_.notify_one();
  }

 private:
  void Run() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (items_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto it = items_.begin();
      if (Context::Clock::now() < it->first) {
        cv_.wait_until(lk, it->first);
        continue;
      }
      // The entry does not own its context: one already destroyed yields null here and is just
      // dropped.
      auto ctx = it->second.lock();
      items_.erase(it);
      // Cancel runs callbacks that may add another deadline, and Add takes this same mutex.
      lk.unlock();
      if (ctx) ctx->Cancel(ErrDeadlineExceeded());
      lk.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Context::Clock::time_point, std::weak_ptr<Context>> items_;
  bool started_ = false;
};

}  // namespace

std::shared_ptr<Context> Context::Background() {
  // Never cancelled; shared by all roots.
  static std::shared_ptr<Context> bg(new Context());
  return bg;
}

std::pair<std::shared_ptr<Context>, Context::CancelFunc> Context::WithCancel(const std::shared_ptr<Context>& parent) {
  std::shared_ptr<Context> c(new Context());
  if (parent) {
    c->deadline_ = parent->deadline_;
    parent->AddChild(c);
  }
  std::weak_ptr<Context> w = c;
  // Holding only a weak pointer, the cancel function does nothing once the context is gone.
  return {c, [w] {
            if (auto p = w.lock()) p->Cancel(ErrCanceled());
          }};
}

std::pair<std::shared_ptr<Context>, Context::CancelFunc> Context::WithDeadline(const std::shared_ptr<Context>& parent,
                                                                               Clock::time_point deadline) {
  auto [c, cancel] = WithCancel(parent);
  // A child can only shorten its deadline: with 5 s left on the parent, asking for 10 s keeps 5 s
  // and adds no reaper entry, since the parent's end reaches the child.
  if (!c->deadline_ || deadline < *c->deadline_) {
    c->deadline_ = deadline;
    if (deadline <= Clock::now()) {
      c->Cancel(ErrDeadlineExceeded());
    } else {
      DeadlineReaper::Get().Add(deadline, c);
    }
  }
  return {c, cancel};
}

Context::~Context() {
  if (auto p = parent_.lock()) p->RemoveChild(this);
}

void Context::AddChild(const std::shared_ptr<Context>& child) {
  Error err;
  {
    std::lock_guard lk(mu_);
    if (!done_) {
      children_[child.get()] = child;
      child->parent_ = weak_from_this();
      return;
    }
    err = err_;
  }
  // The parent has already ended, so the child is never linked and ends at once with the parent's
  // error.
  child->Cancel(err);
}

void Context::RemoveChild(Context* child) {
  std::lock_guard lk(mu_);
  children_.erase(child);
}

bool Context::IsDone() const {
  std::lock_guard lk(mu_);
  return done_;
}

Error Context::Err() const {
  std::lock_guard lk(mu_);
  return err_;
}

void Context::Wait() const {
  if (fiber::OnFiber()) {
    WaitOnFiber(std::nullopt);
    return;
  }
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return done_; });
}

// Returns true if the context has ended, false if the time ran out first.
bool Context::WaitFor(Clock::duration d) const {
  if (fiber::OnFiber()) return WaitOnFiber(Clock::now() + d);
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, d, [&] { return done_; });
}

bool Context::WaitOnFiber(std::optional<Clock::time_point> deadline) const {
  fiber::Waiter w = fiber::Waiter::Prepare();
  auto* self = const_cast<Context*>(this);
  const uint64_t id = self->OnDone([w] { w.Wake(); });
  if (id == 0) return true;  // had ended: the callback ran at once
  w.Park(deadline);
  self->Unregister(id);
  // Park may also return on the deadline, so the state itself decides the result.
  return IsDone();
}

// Returns an id for Unregister, or 0 when fn has already run in the caller; nextId_ must therefore
// never hand out 0.
uint64_t Context::OnDone(std::function<void()> fn) {
  {
    std::lock_guard lk(mu_);
    if (!done_) {
      uint64_t id = nextId_++;
      callbacks_.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void Context::Unregister(uint64_t id) {
  std::lock_guard lk(mu_);
  callbacks_.erase(id);
}

void Context::Cancel(const Error& err) {
  std::map<Context*, std::weak_ptr<Context>> children;
  std::map<uint64_t, std::function<void()>> callbacks;
  {
    std::lock_guard lk(mu_);
    if (done_) return;
    done_ = true;
    err_ = err;
    // Both maps are emptied under the lock but walked after its release, because a child's Cancel
    // calls back into RemoveChild, which locks this mutex.
    children.swap(children_);
    callbacks.swap(callbacks_);
  }
  cv_.notify_all();
  for (auto& [id, fn] : callbacks) fn();
  for (auto& [raw, w] : children)
    if (auto c = w.lock()) c->Cancel(err);
  if (auto p = parent_.lock()) p->RemoveChild(this);
}

}  // namespace zv
