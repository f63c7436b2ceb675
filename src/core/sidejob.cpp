#include "core/sidejob.h"

#include "core/env.h"
#include "core/sentry.h"
#include "core/thread_cache.h"

namespace zv {

const Error& errSideJobChannelFull() {
  static const Error e = Error::New("channel from main to side job is full");
  return e;
}
const Error& errSideJobNoWorkers() {
  static const Error e = Error::New("adding side job when no workers");
  return e;
}
const Error& errSideJobCancelled() {
  static const Error e = Error::New("side job was cancelled");
  return e;
}

SideJobMgrConf DefaultSideJobConf() { return SideJobMgrConf{20000, Env().SideJobNumWorkers}; }

SideJobMgr::SideJobMgr(ContextPtr tctxCtx, AsyncHandlerMgr& handlers, SideJobMgrConf conf)
    : conf_(conf),
      tctxCtx_(std::move(tctxCtx)),
      handlers_(handlers),
      logger_(GetOrCreateLogger("SideJobMgr", Level::Info).WithCaller()),
      jobsChannel_(size_t(std::max(conf.ChannelSize, 1))) {
  // A negative count starts no worker and is refused like 0: a queue that
  // nobody drains would hold every job forever.
  if (conf_.NumWorkers < 0 || conf_.Inline) conf_.NumWorkers = 0;
  for (int i = 0; i < conf_.NumWorkers; ++i)
    workers_.emplace_back([this] { RunGuarded("side job worker", [this] { workerLoop(); }); });
}

SideJobMgr::~SideJobMgr() { Close(); }

Result<JobHandle> SideJobMgr::AddRemoteJob(std::shared_ptr<SideJob> job) {
  if (conf_.Inline) {
    auto [ctx, cancel] = Context::WithCancel(tctxCtx_);
    Error err = job->DoJob(ctx);
    if (ctx->IsDone()) err = errSideJobCancelled();
    cancel();
    handlers_.SendToMain(std::make_unique<SideJobAsyncHandler>(std::move(job), err));
    return JobHandle(cancel);
  }
  if (conf_.NumWorkers == 0) {
    job->OnError(errSideJobNoWorkers());
    return errSideJobNoWorkers();
  }
  auto [ctx, cancel] = Context::WithCancel(tctxCtx_);
  JobContext jc{job, ctx, cancel};
  if (!jobsChannel_.TrySend(jc)) {
    cancel();
    job->OnError(errSideJobChannelFull());
    return errSideJobChannelFull();
  }
  return JobHandle(cancel);
}

void SideJobMgr::workerLoop() {
  for (;;) {
    auto jc = jobsChannel_.Recv(tctxCtx_);
    if (!jc) return;
    // Teardown has begun: queued jobs never run and get no callback.
    if (tctxCtx_->IsDone()) {
      jc->cancel();
      return;
    }
    Error err = jc->job->DoJob(jc->ctx);
    if (jc->ctx->IsDone()) err = errSideJobCancelled();
    jc->cancel();
    handlers_.SendToMain(std::make_unique<SideJobAsyncHandler>(std::move(jc->job), err));
    if (jobsChannel_.Size() == 0) MarkThreadIdle();
  }
}

void SideJobMgr::Close() {
  if (closed_) return;
  closed_ = true;
  logger_.Debug("closing side job manager");
  for (auto& w : workers_)
    if (w.joinable()) w.join();
  jobsChannel_.Close();
  while (auto jc = jobsChannel_.TryRecv()) jc->cancel();
}

Error SideJobAsyncHandler::Handle(CThreadCtx&) {
  if (err_.Is(errSideJobCancelled())) {
    job_->OnCancelled();
    return err_;
  }
  if (err_) {
    job_->OnError(err_);
    return err_;
  }
  if (Error e = job_->OnJobDone()) {
    job_->OnError(e);
    return e;
  }
  return {};
}

}  // namespace zv
