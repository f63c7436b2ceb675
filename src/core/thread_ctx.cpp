#include "core/thread_ctx.h"

#include <pthread.h>

#include "core/sentry.h"

namespace zv {

namespace {
ControlServerFactory& Factory() {
  static ControlServerFactory f;
  return f;
}
}  // namespace

void SetControlServerFactory(ControlServerFactory f) { Factory() = std::move(f); }

CThreadCtx::CThreadCtx(CThreadCtxOptions opts) : pluginCtx_(this) {
  std::tie(ctx_, ctxCancel_) = Context::WithCancel(Context::Background());
  logger_ = GetOrCreateLogger("ThreadCtx", Level::Info).WithCaller();
  timerctx_ = std::make_unique<TimerCtx>(opts.startTicking);
  timerctx_->GetC().SetNotifier(&notifier_);
  chRx2Main_.SetNotifier(&notifier_);
  if (Factory() && (opts.rpcPort != 0 || opts.rpcAnyPort)) rpc_ = Factory()(*this, opts.rpcPort);
  asyncHandlerMgr_ = std::make_unique<AsyncHandlerMgr>(ctx_, &notifier_);
  sideJobMgr_ = std::make_unique<SideJobMgr>(ctx_, *asyncHandlerMgr_, opts.sideJobs.value_or(DefaultSideJobConf()));
  shutdownTimer_.SetCB([this](void*) { markForShutdown_ = true; }, this);
  resMonitor_ = std::make_unique<ResMonitorMock>(0, 0);

  cdbv_ = NewCCounterDbVec("ctx");
  cdbv_->AddVec(*timerctx_->GetCdbv());
  cdbv_->AddVec(*asyncHandlerMgr_->GetCountersDbVec());
  auto release = NewCCounterDb("Release Error Tracker");
  release->Add({CCounterRec{.Counter = &last_, .Name = "last", .Info = kScWarning, .SkipObs = true},
                CCounterRec{.Counter = &notReleased_, .Name = "notReleased", .Info = kScWarning}});
  cdbv_->Add(release);
  auto self = NewCCounterDb("CThreadCtx");
  self->Add({CCounterRec{.Counter = &highMemoryTasks_, .Name = "highMemoryTasks", .Info = kScWarning}});
  cdbv_->Add(self);
}

CThreadCtx::~CThreadCtx() { Delete(); }

void CThreadCtx::SetTxRxVeth(std::unique_ptr<VethIF> veth) {
  veth_ = std::move(veth);
  veth_->GetC().SetNotifier(&notifier_);
  cdbv_->AddVec(*veth_->GetCdbv());
}

void CThreadCtx::StartRpcThread() {
  if (rpc_) rpc_->Start();
}

// Sources: 0 handlers, 1 interface hook, 2 ticks, 3 control requests.
void CThreadCtx::Serve(int source) {
  // Whatever woke the loop sees the clock and the timers of now.
  if (source != 2) timerctx_->CatchUp();
  switch (source) {
    case 0:
      // The manager counts and logs a handler's error; the loop goes on.
      if (auto h = asyncHandlerMgr_->GetC().TryRecv()) (void)asyncHandlerMgr_->Handle(*this, **h);
      break;
    case 1:
      if (auto item = veth_->GetC().TryRecv()) veth_->OnRxStream(std::move(*item));
      break;
    case 2:
      if (auto t = timerctx_->GetC().TryRecv()) timerctx_->handleTicksMainLoop(*t);
      break;
    case 3:
      if (auto req = chRx2Main_.TryRecv()) req->reply->set_value(rpcServe_ ? rpcServe_(*this, *req) : std::string());
      break;
  }
}

bool CThreadCtx::RunOnce() {
  int ready[4];
  int n = 0;
  if (!asyncHandlerMgr_->GetC().Empty()) ready[n++] = 0;
  if (veth_ && !veth_->GetC().Empty()) ready[n++] = 1;
  if (!timerctx_->GetC().Empty()) ready[n++] = 2;
  if (!chRx2Main_.Empty()) ready[n++] = 3;
  if (n == 0) return false;
  // No source has priority: one of the ready ones, with equal chances.
  Serve(ready[n == 1 ? 0 : std::uniform_int_distribution<int>(0, n - 1)(rng_)]);
  timerctx_->ScheduleWake();
  return true;
}

void CThreadCtx::MainLoop() {
  // A fault ends the process here, once reported: unwinding into the
  // owner would tear the agent down first (answering control requests as
  // if it were stopping, waiting for side jobs) and report it twice.
  RunGuarded("main loop", [this] {
    pthread_setname_np(pthread_self(), "zv-main");
    timerctx_->ScheduleWake();
    while (!markForShutdown_) {
      uint64_t epoch = notifier_.Epoch();
      if (!RunOnce()) notifier_.WaitChange(epoch);
    }
  });
  SyncLoggers();
}

Error CThreadCtx::Shutdown(Duration delay) {
  if (markForShutdown_) return {};
  if (delay < Duration::zero()) return Error::New("shutdown delay must not be negative");
  if (delay == Duration::zero()) {
    markForShutdown_ = true;
    return {};
  }
  auto ticks = uint64_t(TicksIn(delay));
  if (ticks > 0xFFFFFFFFULL) return Error::New("shutdown delay too long: " + FormatDuration(delay));
  timerctx_->Stop(shutdownTimer_);
  timerctx_->StartTicks(shutdownTimer_, uint32_t(ticks));
  return {};
}

void CThreadCtx::AddHighMemoryTask(uint32_t ticks) {
  // Timers whose callback already ran are freed here, never from inside
  // their own callback.
  std::erase_if(highMemoryTimers_, [](const CHTimerObj& t) { return !t.IsRunning(); });
  ++highMemoryTasks_;
  auto& t = highMemoryTimers_.emplace_back();
  t.SetCB([this](void*) { --highMemoryTasks_; }, nullptr);
  timerctx_->StartTicks(t, ticks);
}

void CThreadCtx::Delete() {
  if (deleted_) return;
  deleted_ = true;
  ctxCancel_();
  if (veth_) veth_->OnRemove();
  timerctx_->Stop(shutdownTimer_);
  if (rpc_) rpc_->Delete();
  // Requests that reached the hand-off but not the loop get an empty reply.
  while (auto req = chRx2Main_.TryRecv()) req->reply->set_value(std::string());
  pluginCtx_.OnRemove();
  sideJobMgr_->Close();
  timerctx_->Close();
}

}  // namespace zv
