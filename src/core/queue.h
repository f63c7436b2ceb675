#pragma once
// Bounded queues (the channels of the runtime) and the notifier through which
// the main loop waits on several of them at once.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "base/context.h"
#include "base/fiber.h"

namespace zv {

// Wakes one waiter whenever any attached source changes. The main loop reads
// the epoch, checks its sources and, when none is ready, waits for the epoch
// to move; a signal between check and wait is therefore never lost.
class Notifier {
 public:
  void Notify() {
    {
      std::lock_guard lk(mu_);
      ++epoch_;
    }
    cv_.notify_all();
  }
  uint64_t Epoch() const {
    std::lock_guard lk(mu_);
    return epoch_;
  }
  void WaitChange(uint64_t seen) const {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return epoch_ != seen; });
  }
  // False when the deadline came first.
  template <typename Clock, typename Dur>
  bool WaitChangeUntil(uint64_t seen, std::chrono::time_point<Clock, Dur> deadline) const {
    std::unique_lock lk(mu_);
    return cv_.wait_until(lk, deadline, [&] { return epoch_ != seen; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  uint64_t epoch_ = 0;
};

namespace detail {
// Registers a wake-up of `cv` for the life of a wait on `ctx`.
class CtxWake {
 public:
  CtxWake(const ContextPtr& ctx, std::shared_ptr<std::mutex> mu, std::shared_ptr<fiber::CondVar> cv)
      : ctx_(ctx) {
    if (ctx_) id_ = ctx_->OnDone([mu, cv] {
      std::lock_guard lk(*mu);
      cv->notify_all();
    });
  }
  ~CtxWake() {
    if (ctx_ && id_) ctx_->Unregister(id_);
  }
  CtxWake(const CtxWake&) = delete;
  CtxWake& operator=(const CtxWake&) = delete;

 private:
  ContextPtr ctx_;
  uint64_t id_ = 0;
};
}  // namespace detail

// A queue with room for `capacity` items. Send waits while full; TrySend
// never waits. Receivers wait with a context. Close wakes everybody; items
// already queued can still be received after Close. Senders and receivers
// wait on separate conditions and each change wakes one waiter, so a pool
// of idle consumers is not stampeded by every item.
template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity)
      : capacity_(capacity),
        mu_(std::make_shared<std::mutex>()),
        notEmpty_(std::make_shared<fiber::CondVar>()),
        notFull_(std::make_shared<fiber::CondVar>()) {}

  // May be set while a producer thread is already sending.
  void SetNotifier(Notifier* n) { notifier_.store(n, std::memory_order_release); }
  size_t Capacity() const { return capacity_; }

  // Waits for room. Returns false (and drops the item) when ctx ends first
  // or the queue is closed.
  bool Send(T v, const ContextPtr& ctx = nullptr) {
    {
      std::unique_lock lk(*mu_);
      if (items_.size() >= capacity_ && !closed_) {
        if (ctx && ctx->IsDone()) return false;
        lk.unlock();
        detail::CtxWake wake(ctx, mu_, notFull_);
        lk.lock();
        notFull_->wait(lk, [&] { return items_.size() < capacity_ || closed_ || (ctx && ctx->IsDone()); });
      }
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(v));
    }
    Pushed();
    return true;
  }

  // Moves from v only on success.
  bool TrySend(T& v) {
    {
      std::lock_guard lk(*mu_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(v));
    }
    Pushed();
    return true;
  }
  bool TrySend(T&& v) { return TrySend(v); }

  // Puts v in, dropping the oldest item when full ("latest wins"). Returns
  // false when an item was dropped to make room.
  bool SendReplacing(T v) {
    bool dropped = false;
    {
      std::lock_guard lk(*mu_);
      if (closed_) return false;
      if (items_.size() >= capacity_ && !items_.empty()) {
        items_.pop_front();
        dropped = true;
      }
      items_.push_back(std::move(v));
    }
    Pushed();
    return !dropped;
  }

  // Puts v in without waiting. When full, v is folded into the newest
  // pending item by merge(pending, std::move(v)) instead of displacing
  // anything, so what only an older item carried still arrives. Returns
  // false when it had to merge, or when the queue is closed (v is dropped).
  template <typename Merge>
  bool SendMerging(T v, Merge&& merge) {
    bool merged = false;
    {
      std::lock_guard lk(*mu_);
      if (closed_) return false;
      if (items_.size() >= capacity_ && !items_.empty()) {
        merge(items_.back(), std::move(v));
        merged = true;
      } else {
        items_.push_back(std::move(v));
      }
    }
    Pushed();
    return !merged;
  }

  std::optional<T> TryRecv() {
    std::optional<T> out;
    {
      std::lock_guard lk(*mu_);
      if (items_.empty()) return std::nullopt;
      out.emplace(std::move(items_.front()));
      items_.pop_front();
    }
    notFull_->notify_one();
    return out;
  }

  // Waits for an item; nullopt when ctx ends first, or the queue is closed
  // and empty.
  std::optional<T> Recv(const ContextPtr& ctx = nullptr) {
    std::optional<T> out;
    {
      std::unique_lock lk(*mu_);
      if (items_.empty() && !closed_) {
        if (ctx && ctx->IsDone()) return std::nullopt;
        lk.unlock();
        detail::CtxWake wake(ctx, mu_, notEmpty_);
        lk.lock();
        notEmpty_->wait(lk, [&] { return !items_.empty() || closed_ || (ctx && ctx->IsDone()); });
      }
      if (items_.empty()) return std::nullopt;
      // When both an item and cancellation are ready either may win; taking
      // the item keeps it from being lost.
      out.emplace(std::move(items_.front()));
      items_.pop_front();
    }
    notFull_->notify_one();
    return out;
  }

  // Waits at most `d` for an item; nullopt when none came, or the queue is
  // closed and empty.
  template <typename R, typename P>
  std::optional<T> RecvFor(std::chrono::duration<R, P> d) {
    std::optional<T> out;
    {
      std::unique_lock lk(*mu_);
      notEmpty_->wait_for(lk, d, [&] { return !items_.empty() || closed_; });
      if (items_.empty()) return std::nullopt;
      out.emplace(std::move(items_.front()));
      items_.pop_front();
    }
    notFull_->notify_one();
    return out;
  }

  void Close() {
    {
      std::lock_guard lk(*mu_);
      closed_ = true;
    }
    notEmpty_->notify_all();
    notFull_->notify_all();
    if (Notifier* n = notifier_.load(std::memory_order_acquire)) n->Notify();
  }
  bool Closed() const {
    std::lock_guard lk(*mu_);
    return closed_;
  }
  bool Empty() const {
    std::lock_guard lk(*mu_);
    return items_.empty();
  }
  size_t Size() const {
    std::lock_guard lk(*mu_);
    return items_.size();
  }

 private:
  void Pushed() {
    notEmpty_->notify_one();
    if (Notifier* n = notifier_.load(std::memory_order_acquire)) n->Notify();
  }

  const size_t capacity_;
  std::shared_ptr<std::mutex> mu_;
  std::shared_ptr<fiber::CondVar> notEmpty_;
  std::shared_ptr<fiber::CondVar> notFull_;
  std::deque<T> items_;
  bool closed_ = false;
  std::atomic<Notifier*> notifier_{nullptr};
};

// Unbuffered hand-off: Send returns only once a receiver has taken the item
// (true), or when ctx ended first and the item was withdrawn (false).
template <typename T>
class HandOff {
 public:
  HandOff() : mu_(std::make_shared<std::mutex>()), cv_(std::make_shared<fiber::CondVar>()) {}
  // May be set while a producer thread is already sending.
  void SetNotifier(Notifier* n) { notifier_.store(n, std::memory_order_release); }

  bool Send(T v, const ContextPtr& ctx) {
    uint64_t id;
    {
      std::lock_guard lk(*mu_);
      if (ctx && ctx->IsDone()) return false;
      id = nextId_++;
      pending_.emplace_back(id, std::move(v));
    }
    if (Notifier* n = notifier_.load(std::memory_order_acquire)) n->Notify();
    detail::CtxWake wake(ctx, mu_, cv_);
    std::unique_lock lk(*mu_);
    cv_->wait(lk, [&] { return taken_ >= id || (ctx && ctx->IsDone()); });
    if (taken_ >= id && !IsPending(id)) return true;
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      if (it->first == id) {
        pending_.erase(it);
        break;
      }
    }
    return false;
  }

  std::optional<T> TryRecv() {
    std::optional<T> out;
    {
      std::lock_guard lk(*mu_);
      if (pending_.empty()) return std::nullopt;
      out.emplace(std::move(pending_.front().second));
      taken_ = pending_.front().first;
      pending_.pop_front();
    }
    cv_->notify_all();
    return out;
  }
  bool Empty() const {
    std::lock_guard lk(*mu_);
    return pending_.empty();
  }

 private:
  bool IsPending(uint64_t id) const {
    for (auto& p : pending_)
      if (p.first == id) return true;
    return false;
  }
  std::shared_ptr<std::mutex> mu_;
  std::shared_ptr<fiber::CondVar> cv_;
  std::deque<std::pair<uint64_t, T>> pending_;
  uint64_t nextId_ = 1;
  uint64_t taken_ = 0;
  std::atomic<Notifier*> notifier_{nullptr};
};

}  // namespace zv
