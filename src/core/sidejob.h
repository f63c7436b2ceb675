#pragma once
// Blocking work off the main loop. DoJob runs on a fibre of one of a few
// job threads; its outcome comes back to the main loop as a handler, where
// OnJobDone, OnError or OnCancelled run.
//
// At most NumWorkers jobs run at once. A job waiting for a device, a queue
// or its context parks its fibre, not a thread, so the threads are only as
// many as the work that really runs at the same moment: a thread is started
// when jobs are waiting and no job thread has come round to them for a
// while (all of them are computing, or blocked in code that does not
// park), up to MaxThreads; a thread with nothing to do for a while ends.
// Threads are named zv-job-N.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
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
  // A job thread with nothing to do for this long ends.
  std::chrono::milliseconds IdleThreadEnds = std::chrono::seconds(10);
  // Job threads at most (never more than NumWorkers); 0: four. More only
  // help jobs blocked where no fibre parks.
  int MaxThreads = 0;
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

  // Tests: job threads running now.
  size_t ThreadsForTest() const;

 private:
  struct JobContext {
    std::shared_ptr<SideJob> job;
    ContextPtr ctx;
    Context::CancelFunc cancel;
  };
  struct Worker;
  void RunWorker(Worker& w);
  // On a job thread: starts the next waiting job if one may run.
  void Pull(Worker& w);
  void RunJob(JobContext& jc);
  // Makes sure some job thread will come round to waiting jobs.
  void Kick();
  void StartWorkerLocked();
  void MonitorLoop();

  SideJobMgrConf conf_;
  ContextPtr tctxCtx_;
  AsyncHandlerMgr& handlers_;
  Logger logger_;
  BoundedQueue<JobContext> jobsChannel_;
  std::atomic<int> running_{0};
  mutable std::mutex mu_;  // guards what follows
  std::condition_variable monitorCv_;
  std::list<std::unique_ptr<Worker>> workers_;
  std::vector<std::unique_ptr<Worker>> retired_;
  std::vector<bool> indexUsed_;
  size_t kickNext_ = 0;
  bool monitorWaiting_ = false;
  bool closing_ = false;
  std::thread monitor_;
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
