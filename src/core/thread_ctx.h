#pragma once
// The thread context: owner of the main loop and of everything that runs on
// it or feeds it. One per process.
#include <cstdint>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <random>
#include <string>

#include "core/async_handler.h"
#include "core/clock.h"
#include "base/context.h"
#include "core/counters.h"
#include "log/logger.h"
#include "core/plugin_ctx.h"
#include "core/queue.h"
#include "core/res_mon.h"
#include "core/sidejob.h"
#include "core/timer_ctx.h"
#include "core/veth.h"
#include "json/json.h"

namespace zv {

// A control request handed from an HTTP thread to the main loop. Each has
// its own reply slot, so a reply can never reach the wrong connection.
struct ControlRequest {
  std::string body;
  bool gzip = false;
  std::shared_ptr<std::promise<std::string>> reply = std::make_shared<std::promise<std::string>>();
};

// The control server as the core sees it.
class IControlServer {
 public:
  virtual ~IControlServer() = default;
  virtual uint16_t Port() const = 0;  // the port actually bound
  virtual void Start() = 0;           // the server thread
  virtual void Delete() = 0;          // graceful stop
  virtual void SetRpcParams(bool verbose, bool capture) = 0;
};
using ControlServerFactory = std::function<std::unique_ptr<IControlServer>(CThreadCtx&, uint16_t port)>;
// Installed once at process start by the control transport.
void SetControlServerFactory(ControlServerFactory f);
// Serves one request body on the main loop and returns the response bytes.
using ControlServeFn = std::function<std::string(CThreadCtx&, const ControlRequest&)>;

struct CThreadCtxOptions {
  // 0: no control server, unless rpcAnyPort asks for a system-chosen port.
  uint16_t rpcPort = 4620;
  bool rpcAnyPort = false;
  // Tests drive time by hand with the tick thread off.
  bool startTicking = true;
  std::optional<SideJobMgrConf> sideJobs;  // default: DefaultSideJobConf()
};

class CThreadCtx {
 public:
  explicit CThreadCtx(CThreadCtxOptions opts = {});
  ~CThreadCtx();
  CThreadCtx(const CThreadCtx&) = delete;
  CThreadCtx& operator=(const CThreadCtx&) = delete;

  // Runs until marked for shutdown; the mark is tested after each event.
  void MainLoop();
  // Serves at most one ready event without waiting; false when none was
  // ready. For tests that step the loop.
  bool RunOnce();
  // 0: now. Otherwise after delay (rounded down to ticks); a later delay
  // replaces a pending one. Delays of 2^32 ticks or more are refused.
  Error Shutdown(Duration delay);
  bool MarkedForShutdown() const { return markForShutdown_; }
  // Teardown, after MainLoop returned. Idempotent.
  void Delete();

  void AddHighMemoryTask(uint32_t ticks);
  bool HasHighMemoryTasks() const { return highMemoryTasks_ > 0; }

  const ContextPtr& GetCtx() const { return ctx_; }
  TimerCtx& GetTimerCtx() { return *timerctx_; }
  IControlServer* GetRpc() { return rpc_.get(); }
  uint16_t GetRpcPort() const { return rpc_ ? rpc_->Port() : 0; }
  void SetRpcServe(ControlServeFn fn) { rpcServe_ = std::move(fn); }
  HandOff<ControlRequest>& GetRpcHandOff() { return chRx2Main_; }
  void StartRpcThread();
  void SetRpcParams(bool verbose, bool capture) {
    if (rpc_) rpc_->SetRpcParams(verbose, capture);
  }
  const std::string& GetApiHandler() const { return apiHandler_; }
  void SetApiHandler(std::string h) { apiHandler_ = std::move(h); }
  AsyncHandlerMgr& GetAsyncHandlerMgr() { return *asyncHandlerMgr_; }
  SideJobMgr& GetSideJobMgr() { return *sideJobMgr_; }
  PluginCtx& GetPluginCtx() { return pluginCtx_; }
  CCounterDbVecPtr GetCounterDbVec() { return cdbv_; }
  ResMonitor& GetResMon() { return *resMonitor_; }
  void SetResMon(std::unique_ptr<ResMonitor> m) { resMonitor_ = std::move(m); }
  std::pair<uint64_t, std::string> GetNotReleased() const { return {notReleased_, last_}; }
  void AddMemoryUser(IMemoryUser* u) { memoryRegistry_.Register(u); }
  void DeleteMemoryUser(IMemoryUser* u) { memoryRegistry_.UnRegister(u); }
  int64_t GetMemoryUsage() const { return memoryRegistry_.GetMemoryUsage(); }
  void SetTxRxVeth(std::unique_ptr<VethIF> veth);
  void WithDummyVeth() { SetTxRxVeth(std::make_unique<DummyVeth>()); }
  const Logger& GetLogger() const { return logger_; }
  // The wall clock of every module on this context; tests set a faster one
  // before the modules are made. Any thread may read it.
  const std::shared_ptr<const Clock>& GetClock() const { return clock_; }
  void SetClock(std::shared_ptr<const Clock> c) { clock_ = c ? std::move(c) : std::make_shared<const Clock>(); }
  uint32_t Id = 0;

 private:
  void Serve(int source);

  ContextPtr ctx_;
  Context::CancelFunc ctxCancel_;
  Logger logger_;
  Notifier notifier_;
  std::unique_ptr<TimerCtx> timerctx_;
  std::unique_ptr<IControlServer> rpc_;
  ControlServeFn rpcServe_;
  HandOff<ControlRequest> chRx2Main_;
  PluginCtx pluginCtx_;
  std::string apiHandler_;
  std::unique_ptr<VethIF> veth_;
  CCounterDbVecPtr cdbv_;
  CHTimerObj shutdownTimer_;
  bool markForShutdown_ = false;
  uint64_t highMemoryTasks_ = 0;
  std::list<CHTimerObj> highMemoryTimers_;
  std::unique_ptr<AsyncHandlerMgr> asyncHandlerMgr_;
  std::unique_ptr<SideJobMgr> sideJobMgr_;
  MemoryRegistry memoryRegistry_;
  std::string last_;
  uint64_t notReleased_ = 0;
  std::unique_ptr<ResMonitor> resMonitor_;
  std::minstd_rand rng_{std::random_device{}()};
  std::shared_ptr<const Clock> clock_ = std::make_shared<const Clock>();
  bool deleted_ = false;
};

// Decodes params into a record, then validates it. A record provides
// `Error FromJson(const json::Value&)` and may provide `Error Validate() const`.
template <typename T>
Error UnmarshalValidate(std::string_view bytes, T& target) {
  auto v = json::Parse(bytes);
  if (!v.ok()) return v.error();
  if (Error e = target.FromJson(v.value())) return e;
  if constexpr (requires { target.Validate(); }) return target.Validate();
  return {};
}

// The same for a list of records: each element is decoded and validated.
template <typename T>
Error UnmarshalValidateDive(std::string_view bytes, std::vector<T>& target) {
  auto v = json::Parse(bytes);
  if (!v.ok()) return v.error();
  if (!v->IsArray()) return Error::New("json: cannot unmarshal non-array into a list");
  target.clear();
  for (const auto& elem : v->AsArray()) {
    T t{};
    if (Error e = t.FromJson(elem)) return e;
    if constexpr (requires { t.Validate(); })
      if (Error e = t.Validate()) return e;
    target.push_back(std::move(t));
  }
  return {};
}

}  // namespace zv
