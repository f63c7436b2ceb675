/*
 * Carries work from other threads to the main loop. SendToMain puts a handler into a bounded
 * queue, the loop takes it out through GetC and passes it to Handle, and Handle runs it and
 * records a failure. The queue owns a handler while it waits there.
 */
#include "core/async_handler.h"

#include <cxxabi.h>

#include <typeinfo>

namespace zv {

std::string AsyncHandler::TypeName() const {
  const char* mangled = typeid(*this).name();
  int status = 0;
  // Returns a malloc'ed buffer that the caller must free, or null on failure; out copies the text
  // first, and freeing null does nothing.
  char* d = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string out = (status == 0 && d) ? d : mangled;
  std::free(d);
  return out;
}

AsyncHandlerMgr::AsyncHandlerMgr(ContextPtr ctx, Notifier* notifier, size_t capacity)
    : logger_(GetOrCreateLogger("AsyncHandlerMgr", Level::Info).WithCaller()),
      channel_(capacity),
      ctx_(std::move(ctx)) {
  channel_.SetNotifier(notifier);
  cdb_ = NewCCounterDb("Async Handler Mgr");
  cdb_->Add({CCounterRec{&counters_.sentToMain, "sentToMain", "Number of events sent to main", "num"},
             CCounterRec{&counters_.errHandling, "errHandling",
                         "Number of handlers whose handling on the main loop failed", "num", false, false, kScError}});
}

void AsyncHandlerMgr::SendToMain(std::unique_ptr<AsyncHandler> handler) {
  // Counts just the handlers the queue accepted; relaxed order is enough because no other data
  // depends on this counter.
  if (channel_.Send(std::move(handler), ctx_)) counters_.sentToMain.fetch_add(1, std::memory_order_relaxed);
}

Error AsyncHandlerMgr::Handle(CThreadCtx& tctx, AsyncHandler& handler) {
  Error err = handler.Handle(tctx);
  if (!err) return {};
  // A plain increment, so Handle must stay on one thread.
  ++counters_.errHandling;
  logger_.Error(err.Message(), {F("handler", handler.TypeName())});
  return err;
}

CCounterDbVecPtr AsyncHandlerMgr::GetCountersDbVec() {
  auto v = NewCCounterDbVec("Async Handler");
  v->Add(cdb_);
  return v;
}

}  // namespace zv
