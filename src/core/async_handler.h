#pragma once
// The only way for another thread to get work done on the main loop: send
// an AsyncHandler; the loop calls Handle on the main thread.
#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "core/counters.h"
#include "base/error.h"
#include "log/logger.h"
#include "core/queue.h"

namespace zv {

class CThreadCtx;

class AsyncHandler {
 public:
  virtual ~AsyncHandler() = default;
  virtual Error Handle(CThreadCtx& tctx) = 0;
  // The name logged with a failed handler; the dynamic type by default.
  virtual std::string TypeName() const;
};

// A handler made of a function, for small hand-backs.
class FuncHandler : public AsyncHandler {
 public:
  FuncHandler(std::string name, std::function<Error(CThreadCtx&)> fn) : name_(std::move(name)), fn_(std::move(fn)) {}
  Error Handle(CThreadCtx& tctx) override { return fn_(tctx); }
  std::string TypeName() const override { return name_; }

 private:
  std::string name_;
  std::function<Error(CThreadCtx&)> fn_;
};

struct AsyncHandlerMgrCounters {
  // Written by every sending thread: kept off the line of errHandling.
  alignas(64) std::atomic<uint64_t> sentToMain{0};
  alignas(64) uint64_t errHandling = 0;
};

class AsyncHandlerMgr {
 public:
  static constexpr size_t kQueueSize = 40000;
  AsyncHandlerMgr(ContextPtr ctx, Notifier* notifier, size_t capacity = kQueueSize);

  // Any thread. Waits while the queue is full; a handler sent after the
  // context ended is dropped without a count or message. Never call it from
  // the main loop: with a full queue it would wait for itself.
  void SendToMain(std::unique_ptr<AsyncHandler> handler);
  // Main loop: runs one handler; a failure is counted and logged.
  Error Handle(CThreadCtx& tctx, AsyncHandler& handler);
  BoundedQueue<std::unique_ptr<AsyncHandler>>& GetC() { return channel_; }
  CCounterDbVecPtr GetCountersDbVec();
  const AsyncHandlerMgrCounters& Counters() const { return counters_; }

 private:
  AsyncHandlerMgrCounters counters_;
  Logger logger_;
  BoundedQueue<std::unique_ptr<AsyncHandler>> channel_;
  ContextPtr ctx_;
  CCounterDbPtr cdb_;
};

}  // namespace zv
