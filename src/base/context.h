#pragma once
// Cancellable context: a tree of contexts where cancelling a parent cancels
// its children. Other threads wait on Done() or register a callback that runs
// once when the context ends (used by queues to wake their waiters).
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "base/error.h"

namespace zv {

const Error& ErrCanceled();          // "context canceled"
const Error& ErrDeadlineExceeded();  // "context deadline exceeded"

class Context : public std::enable_shared_from_this<Context> {
 public:
  using Clock = std::chrono::steady_clock;
  using CancelFunc = std::function<void()>;

  static std::shared_ptr<Context> Background();
  static std::pair<std::shared_ptr<Context>, CancelFunc> WithCancel(const std::shared_ptr<Context>& parent);
  static std::pair<std::shared_ptr<Context>, CancelFunc> WithDeadline(const std::shared_ptr<Context>& parent,
                                                                      Clock::time_point deadline);
  static std::pair<std::shared_ptr<Context>, CancelFunc> WithTimeout(const std::shared_ptr<Context>& parent,
                                                                     Clock::duration d) {
    return WithDeadline(parent, Clock::now() + d);
  }

  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  bool IsDone() const;
  Error Err() const;  // no error while running
  void Wait() const;
  // True when the context ended before the timeout.
  bool WaitFor(Clock::duration d) const;
  std::optional<Clock::time_point> Deadline() const { return deadline_; }

  // Runs fn once when the context ends (at once, on this thread, if it has
  // already ended). The returned id unregisters it; Unregister waits for
  // nothing and is safe after the callback ran.
  uint64_t OnDone(std::function<void()> fn);
  void Unregister(uint64_t id);

  void Cancel(const Error& err);

 private:
  bool WaitOnFiber(std::optional<Clock::time_point> deadline) const;
  Context() = default;
  void AddChild(const std::shared_ptr<Context>& child);
  void RemoveChild(Context* child);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Error err_;
  bool done_ = false;
  std::weak_ptr<Context> parent_;
  std::map<Context*, std::weak_ptr<Context>> children_;
  std::map<uint64_t, std::function<void()>> callbacks_;
  uint64_t nextId_ = 1;
  std::optional<Clock::time_point> deadline_;
};

using ContextPtr = std::shared_ptr<Context>;

}  // namespace zv
