// "debug_fault": makes one of the agent's guarded threads fail on demand,
// so the whole crash path (panic log line, crash event to the backend,
// abnormal end) can be driven against the real binary. Test builds only:
// CMake compiles this file and defines ZV_FAULT_TRIGGER solely when the
// option of the same name is on, and refuses the option in release builds.
#if ZV_FAULT_TRIGGER

#include <signal.h>

#include <chrono>
#include <memory>
#include <string>

#include "base/fault.h"
#include "core/sentry.h"
#include "core/thread_ctx.h"
#include "json/decode.h"
#include "jsonrpc/jsonrpc.h"

namespace zv {

namespace {

using jsonrpc::InvalidReqf;
using Params = std::optional<std::string>;

// Where the fault happens elsewhere, the reply is handed to the HTTP thread
// first; this leaves it ample time to leave before the process goes down.
constexpr auto kFaultDelay = std::chrono::seconds(1);

struct DebugFaultParams {
  std::string where, kind;
  Error FromJson(const json::Value& v) {
    if (!v.IsObject()) return Error::New("json: cannot unmarshal into debugFaultParams");
    return json::ObjectDecoder(v, "debugFaultParams").Field("where", where).Field("kind", kind).Err();
  }
};

// "where" as the fault message names it.
const char* PlaceName(const std::string& where) {
  if (where == "rpc") return "the control method handler";
  if (where == "timer") return "a timer callback";
  if (where == "sidejob") return "a side job";
  return nullptr;
}

void FaultNow(const std::string& kind, const char* place) {
  if (kind == "signal") {
    // To the calling thread, as a real SIGSEGV on it would be.
    ::raise(SIGSEGV);
    return;
  }
  Panic(std::string("debug_fault: exception in ") + place);
}

class FaultingJob : public SideJob {
 public:
  explicit FaultingJob(std::string kind) : kind_(std::move(kind)) {}
  Error DoJob(const ContextPtr& ctx) override {
    // An agent shutting down meanwhile is left to end normally.
    if (ctx->WaitFor(kFaultDelay)) return ctx->Err();
    FaultNow(kind_, "a side job");
    return {};
  }
  void OnCancelled() override {}
  void OnError(const Error&) override {}
  Error OnJobDone() override { return {}; }

 private:
  std::string kind_;
};

RpcResult DebugFault(CThreadCtx& tctx, const Params& params) {
  DebugFaultParams p;
  if (auto e = jsonrpc::Unmarshal(params, p)) return InvalidReqf("{}", jsonrpc::ErrorText(*e));
  const char* place = PlaceName(p.where);
  if (!place) return InvalidReqf("where must be \"rpc\", \"timer\" or \"sidejob\"");
  if (p.kind != "exception" && p.kind != "signal") return InvalidReqf("kind must be \"exception\" or \"signal\"");
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // Sanitizer builds keep the sanitizer's handlers for fatal signals; a
  // signal asked for here is meant to take the released agent's own path.
  if (p.kind == "signal") InstallCrashSignalHandlersForTest();
#endif
  if (p.where == "rpc") {
    // The request dies with the process: no reply.
    FaultNow(p.kind, place);
    return InvalidReqf("debug_fault: the fault did not end the process");
  }
  if (p.where == "timer") {
    // One per process is enough: the first one to fire ends it.
    static CHTimerObj timer;
    timer.SetCB([kind = p.kind](void*) { FaultNow(kind, "a timer callback"); }, nullptr);
    tctx.GetTimerCtx().Stop(timer);
    tctx.GetTimerCtx().Start(timer, kFaultDelay);
  } else {
    auto added = tctx.GetSideJobMgr().AddRemoteJob(std::make_shared<FaultingJob>(p.kind));
    if (!added.ok()) return jsonrpc::InternalErrorf("debug_fault: {}", added.error().Message());
  }
  json::Value out = json::Value::MakeObject();
  out.Set("where", p.where).Set("kind", p.kind).Set("inMs", int64_t(kFaultDelay / std::chrono::milliseconds(1)));
  return RpcResult::Ok(out);
}

}  // namespace

void RegisterFaultTriggerMethod() { jsonrpc::RegisterCB("debug_fault", DebugFault, {jsonrpc::RpcOptNoApi}); }

}  // namespace zv

#endif  // ZV_FAULT_TRIGGER
