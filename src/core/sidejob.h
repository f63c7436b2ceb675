#pragma once
// Blocking work off the main loop. DoJob runs on one of a fixed pool of
// worker threads; its outcome comes back to the main loop as a handler,
// where OnJobDone, OnError or OnCancelled run.
#include <memory>
#include <thread>
#include <vector>

#include "core/async_handler.h"
#include "base/context.h"
#include "base/error.h"
#include "log/logger.h"
#include "core/queue.h"

namespace zv {

class CThreadCtx;

class SideJob {
 public:
  virtual ~SideJob() = default;
  // A worker thread; should return early once ctx ends.
  virtual Error DoJob(const ContextPtr& ctx) = 0;
  // Main loop.
  virtual void OnCancelled() = 0;
  // Main loop, or the submitting thread when the queue refused the job.
  virtual void OnError(const Error& err) = 0;
  // Main loop; an error returned here is handed to OnError.
  virtual Error OnJobDone() = 0;
};

const Error& errSideJobChannelFull();  // "channel from main to side job is full"
const Error& errSideJobNoWorkers();    // "adding side job when no workers"
const Error& errSideJobCancelled();    // "side job was cancelled"

struct SideJobMgrConf {
  int ChannelSize = 20000;
  int NumWorkers = 100;
  // Tests: no workers; DoJob runs on the submitting thread inside
  // AddRemoteJob, and its outcome still reaches the main loop as a handler,
  // so one pass of the loop applies it and no callback runs inside the
  // submission. Jobs that wait for something else to happen need workers.
  bool Inline = false;
};
// 20000 jobs; workers from SIDE_JOB_NUM_WORKERS (absent or not a number: 100).
SideJobMgrConf DefaultSideJobConf();

class JobHandle {
 public:
  JobHandle() = default;
  explicit JobHandle(Context::CancelFunc cancel) : cancel_(std::move(cancel)) {}
  void Cancel() const {
    if (cancel_) cancel_();
  }
  explicit operator bool() const { return static_cast<bool>(cancel_); }

 private:
  Context::CancelFunc cancel_;
};

class SideJobMgr {
 public:
  SideJobMgr(ContextPtr tctxCtx, AsyncHandlerMgr& handlers, SideJobMgrConf conf);
  ~SideJobMgr();
  SideJobMgr(const SideJobMgr&) = delete;
  SideJobMgr& operator=(const SideJobMgr&) = delete;

  // Never waits. With no workers or a full queue, job->OnError has run on
  // this thread before the error is returned.
  Result<JobHandle> AddRemoteJob(std::shared_ptr<SideJob> job);
  // After the thread context's context was cancelled: joins the workers;
  // jobs still queued are dropped without a callback.
  void Close();
  const SideJobMgrConf& Conf() const { return conf_; }

 private:
  struct JobContext {
    std::shared_ptr<SideJob> job;
    ContextPtr ctx;
    Context::CancelFunc cancel;
  };
  void workerLoop();

  SideJobMgrConf conf_;
  ContextPtr tctxCtx_;
  AsyncHandlerMgr& handlers_;
  Logger logger_;
  BoundedQueue<JobContext> jobsChannel_;
  std::vector<std::thread> workers_;
  bool closed_ = false;
};

// The outcome of one job, handed to the main loop.
class SideJobAsyncHandler : public AsyncHandler {
 public:
  SideJobAsyncHandler(std::shared_ptr<SideJob> job, Error err) : job_(std::move(job)), err_(std::move(err)) {}
  Error Handle(CThreadCtx& tctx) override;

 private:
  std::shared_ptr<SideJob> job_;
  Error err_;
};

}  // namespace zv
