#include "core/sidejob.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "base/fiber.h"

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

namespace {

// A job thread that has not come round to the waiting jobs for this long is
// taken as busy, and another one is started.
constexpr auto kBusyAfter = std::chrono::milliseconds(20);
// Four job threads carry millions of varbinds a second; more only add the
// cost of sharing the allocator's lists and caches (measured with 100
// large polls at once: 0.71 µs a varbind on 4 threads, 0.84 on 16).
constexpr int kDefaultJobThreads = 4;

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

struct SideJobMgr::Worker {
  size_t index = 0;
  fiber::Scheduler sched;
  std::thread thread;
  // When the thread last looked at the waiting jobs; 0 while it sleeps.
  std::atomic<int64_t> lastLook{0};
  std::chrono::steady_clock::time_point idleSince = std::chrono::steady_clock::now();
  bool markedIdle = false;
};

SideJobMgr::SideJobMgr(ContextPtr tctxCtx, AsyncHandlerMgr& handlers, SideJobMgrConf conf)
    : conf_(conf),
      tctxCtx_(std::move(tctxCtx)),
      handlers_(handlers),
      logger_(GetOrCreateLogger("SideJobMgr", Level::Info).WithCaller()),
      jobsChannel_(size_t(std::max(conf.ChannelSize, 1))) {
  // A negative count starts no worker and is refused like 0: a queue that
  // nobody drains would hold every job forever.
  if (conf_.NumWorkers < 0 || conf_.Inline) conf_.NumWorkers = 0;
  if (conf_.MaxThreads <= 0) conf_.MaxThreads = kDefaultJobThreads;
  conf_.MaxThreads = std::min(conf_.MaxThreads, std::max(conf_.NumWorkers, 1));
  if (conf_.NumWorkers > 0)
    monitor_ = std::thread([this] { RunGuarded("side job monitor", [this] { MonitorLoop(); }); });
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
  Kick();
  return JobHandle(cancel);
}

void SideJobMgr::Kick() {
  std::lock_guard lk(mu_);
  if (closing_) return;
  if (workers_.empty()) {
    StartWorkerLocked();
  } else {
    auto it = workers_.begin();
    std::advance(it, kickNext_++ % workers_.size());
    (*it)->sched.Interrupt();
  }
  if (monitorWaiting_) monitorCv_.notify_one();
}

void SideJobMgr::StartWorkerLocked() {
  auto w = std::make_unique<Worker>();
  size_t i = 0;
  while (i < indexUsed_.size() && indexUsed_[i]) ++i;
  if (i == indexUsed_.size()) indexUsed_.push_back(false);
  indexUsed_[i] = true;
  w->index = i;
  w->lastLook = NowNs();
  Worker* raw = w.get();
  workers_.push_back(std::move(w));
  raw->thread = std::thread([this, raw] {
    char name[16];
    std::snprintf(name, sizeof name, "zv-job-%zu", raw->index % 100000);
    pthread_setname_np(pthread_self(), name);
    RunGuarded("side job worker", [this, raw] { RunWorker(*raw); });
  });
}

void SideJobMgr::RunWorker(Worker& w) {
  fiber::Scheduler::Hooks hooks;
  hooks.beforeWait = [this, &w] { Pull(w); };
  hooks.onSleep = [&w] { w.lastLook = 0; };
  hooks.idleWait = conf_.IdleThreadEnds;
  hooks.shouldStop = [this, &w] {
    if (!w.markedIdle) {
      w.markedIdle = true;
      MarkThreadIdle();
    }
    std::lock_guard lk(mu_);
    if (!closing_ && !tctxCtx_->IsDone()) {
      if (jobsChannel_.Size() > 0) return false;
      if (std::chrono::steady_clock::now() - w.idleSince < conf_.IdleThreadEnds) return false;
    }
    for (auto it = workers_.begin(); it != workers_.end(); ++it) {
      if (it->get() != &w) continue;
      indexUsed_[w.index] = false;
      retired_.push_back(std::move(*it));
      workers_.erase(it);
      break;
    }
    return true;
  };
  w.sched.Run(hooks);
}

void SideJobMgr::Pull(Worker& w) {
  w.lastLook = NowNs();
  if (w.sched.Live() > 0) w.idleSince = std::chrono::steady_clock::now();
  // One job a round: the threads that come round most often take the most,
  // and a thread busy computing leaves the rest to the others.
  int r = running_.load();
  while (r < conf_.NumWorkers && !running_.compare_exchange_weak(r, r + 1)) {
  }
  if (r >= conf_.NumWorkers) return;
  auto jc = jobsChannel_.TryRecv();
  if (!jc) {
    --running_;
    return;
  }
  // Teardown has begun: queued jobs never run and get no callback.
  if (tctxCtx_->IsDone()) {
    jc->cancel();
    --running_;
    return;
  }
  w.markedIdle = false;
  w.idleSince = std::chrono::steady_clock::now();
  w.sched.Start([this, jc = std::move(*jc)]() mutable { RunJob(jc); });
}

void SideJobMgr::RunJob(JobContext& jc) {
  RunGuarded("side job worker", [&] {
    Error err = jc.job->DoJob(jc.ctx);
    if (jc.ctx->IsDone()) err = errSideJobCancelled();
    jc.cancel();
    handlers_.SendToMain(std::make_unique<SideJobAsyncHandler>(std::move(jc.job), err));
  });
  jc = {};
  --running_;
}

void SideJobMgr::MonitorLoop() {
  pthread_setname_np(pthread_self(), "zv-job-mon");
  std::unique_lock lk(mu_);
  while (!closing_) {
    std::vector<std::unique_ptr<Worker>> ended;
    ended.swap(retired_);
    if (!ended.empty()) {
      lk.unlock();
      for (auto& w : ended) w->thread.join();
      ended.clear();
      lk.lock();
      continue;
    }
    const bool waiting = jobsChannel_.Size() > 0 && running_.load() < conf_.NumWorkers;
    if (!waiting) {
      // Nothing to watch: sleep until a job comes, or look again soon while
      // jobs run (one may end and leave room for a waiting one).
      monitorWaiting_ = true;
      if (running_.load() == 0)
        monitorCv_.wait(lk);
      else
        monitorCv_.wait_for(lk, kBusyAfter);
      monitorWaiting_ = false;
      continue;
    }
    const int64_t now = NowNs();
    bool someoneComing = false;
    for (auto& w : workers_) {
      const int64_t look = w->lastLook.load();
      if (look == 0) {
        w->sched.Interrupt();
        someoneComing = true;
      } else if (now - look < std::chrono::duration_cast<std::chrono::nanoseconds>(kBusyAfter).count()) {
        someoneComing = true;
      }
    }
    if (!someoneComing && workers_.size() < size_t(conf_.MaxThreads)) StartWorkerLocked();
    monitorWaiting_ = true;
    monitorCv_.wait_for(lk, kBusyAfter / 2);
    monitorWaiting_ = false;
  }
}

size_t SideJobMgr::ThreadsForTest() const {
  std::lock_guard lk(mu_);
  return workers_.size();
}

void SideJobMgr::Close() {
  if (closed_) return;
  closed_ = true;
  logger_.Debug("closing side job manager");
  std::vector<std::unique_ptr<Worker>> all;
  {
    std::lock_guard lk(mu_);
    closing_ = true;
    for (auto& w : workers_) w->sched.Interrupt();
    monitorCv_.notify_all();
  }
  if (monitor_.joinable()) monitor_.join();
  // Each thread ends once its running jobs have returned (the thread
  // context's end has cancelled them); it moves itself to the retired list.
  for (;;) {
    std::unique_lock lk(mu_);
    for (auto& w : retired_) all.push_back(std::move(w));
    retired_.clear();
    if (workers_.empty()) break;
    for (auto& w : workers_) w->sched.Interrupt();
    lk.unlock();
    for (auto& w : all)
      if (w->thread.joinable()) w->thread.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (auto& w : all)
    if (w->thread.joinable()) w->thread.join();
  jobsChannel_.Close();
  while (auto jc = jobsChannel_.TryRecv()) jc->cancel();
}

Error SideJobAsyncHandler::Handle(CThreadCtx&) {
  // Tested before the general case, since a cancelled job also carries a non-empty error and would
  // otherwise get OnError.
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
