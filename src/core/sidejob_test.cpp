/*
 * Drives the side job manager through a whole CThreadCtx, with the test thread standing in for the
 * main loop. Jobs run on job threads, but their outcomes sit in the handler queue until the test
 * calls RunOnce, directly or through Pump, so each test decides when the callbacks happen. Probe
 * records what ran, and its work function lets a test hold a job at a chosen point through flags,
 * contexts or a promise. The cases cover outcomes, cancellation, refusal, teardown, the limit on
 * running jobs, and how threads are started and ended.
 */
#include "core/sidejob.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/testutil.h"
#include "core/thread_ctx.h"

namespace zv {
namespace {

using namespace std::chrono_literals;

// Records which callbacks ran, and on which thread.
struct Probe : SideJob {
  std::function<Error(const ContextPtr&)> work = [](const ContextPtr&) { return Error(); };
  Error doneErr;
  // Atomic because job threads raise it. The two fields below need no lock: callbacks run on the
  // test thread, either while it pumps or inside AddRemoteJob when the job is refused.
  std::atomic<int> ran{0};
  std::vector<std::string> calls;
  std::thread::id callbackThread;
  Error DoJob(const ContextPtr& ctx) override {
    ++ran;
    return work(ctx);
  }
  void OnCancelled() override { Note("cancelled"); }
  void OnError(const Error& e) override { Note("error:" + e.Message()); }
  Error OnJobDone() override {
    Note("done");
    // A set doneErr makes the handler call OnError next, so calls then holds "done" followed by
    // the error.
    return doneErr;
  }
  void Note(std::string s) {
    calls.push_back(std::move(s));
    callbackThread = std::this_thread::get_id();
  }
};

// The log capture is a fixture member, so it exists before a test body creates its CThreadCtx and
// outlives it.
class SideJobTest : public ::testing::Test {
 protected:
  // No control server is created and ticking is not started, which leaves job outcomes as the work
  // RunOnce finds. Pump depends on this, since it counts every successful pass as one handler.
  std::unique_ptr<CThreadCtx> Make(int workers, int queue = 20000) {
    return std::make_unique<CThreadCtx>(
        CThreadCtxOptions{.rpcPort = 0, .rpcAnyPort = false, .startTicking = false, .sideJobs = SideJobMgrConf{queue, workers}});
  }
  // Runs the loop until n handlers have been handled.
  static void Pump(CThreadCtx& t, uint64_t n) {
    // A lost outcome ends as a failed count after ten seconds instead of a hang.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    uint64_t handled = 0;
    while (handled < n && std::chrono::steady_clock::now() < deadline) {
      if (t.RunOnce()) {
        ++handled;
      } else {
        std::this_thread::sleep_for(1ms);
      }
    }
    ASSERT_EQ(handled, n);
  }
  ::zv::testing::LogCapture logs;
};

TEST_F(SideJobTest, OutcomesReachTheMainLoop) {
  auto t = Make(4);
  struct Case {
    const char* name;
    std::function<Error(const ContextPtr&)> work;
    Error doneErr;
    std::vector<std::string> want;
    bool logged;
  } cases[] = {
      {"done", [](const ContextPtr&) { return Error(); }, {}, {"done"}, false},
      {"error", [](const ContextPtr&) { return Error::New("snmp: timeout"); }, {}, {"error:snmp: timeout"}, true},
      {"done fails", [](const ContextPtr&) { return Error(); }, Error::New("state rejected"),
       {"done", "error:state rejected"}, true},
  };
  std::vector<std::shared_ptr<Probe>> probes;
  for (auto& c : cases) {
    auto p = std::make_shared<Probe>();
    p->work = c.work;
    p->doneErr = c.doneErr;
    ASSERT_TRUE(t->GetSideJobMgr().AddRemoteJob(p).ok());
    probes.push_back(p);
  }
  Pump(*t, std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(probes[i]->calls, cases[i].want) << cases[i].name;
    EXPECT_EQ(probes[i]->callbackThread, std::this_thread::get_id()) << cases[i].name;
  }
  // Handle returns an error for the second and third cases and none for the first, hence 2 of 3.
  EXPECT_EQ(t->GetAsyncHandlerMgr().Counters().errHandling, 2u);
  EXPECT_TRUE(logs.Contains(R"("msg":"snmp: timeout","service":"AsyncHandlerMgr","handler":"zv::SideJobAsyncHandler")"));
}

TEST_F(SideJobTest, InlineJobsRunAtSubmissionAndReportOnTheNextPass) {
  auto t = std::make_unique<CThreadCtx>(CThreadCtxOptions{
      .rpcPort = 0, .rpcAnyPort = false, .startTicking = false, .sideJobs = SideJobMgrConf{.Inline = true}});
  auto p = std::make_shared<Probe>();
  std::thread::id ranOn;
  p->work = [&](const ContextPtr& ctx) {
    ranOn = std::this_thread::get_id();
    EXPECT_FALSE(ctx->IsDone());
    return Error::New("device said no");
  };
  ASSERT_TRUE(t->GetSideJobMgr().AddRemoteJob(p).ok());
  EXPECT_EQ(p->ran, 1);
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  EXPECT_TRUE(p->calls.empty());  // nothing runs inside the submission
  EXPECT_TRUE(t->RunOnce());
  EXPECT_EQ(p->calls, std::vector<std::string>{"error:device said no"});
  // The job left exactly one handler behind.
  EXPECT_FALSE(t->RunOnce());
}

TEST_F(SideJobTest, CancelDuringDoJobGivesOnCancelledEvenOnSuccess) {
  auto t = Make(2);
  auto p = std::make_shared<Probe>();
  std::atomic<bool> started{false};
  p->work = [&](const ContextPtr& ctx) {
    started = true;
    ctx->Wait();  // a job that watches its context
    // Success is reported, yet RunJob checks the context after DoJob returns and replaces the
    // result with the cancelled error.
    return Error();
  };
  auto h = t->GetSideJobMgr().AddRemoteJob(p);
  ASSERT_TRUE(h.ok());
  while (!started) std::this_thread::yield();
  h->Cancel();
  Pump(*t, 1);
  EXPECT_EQ(p->calls, std::vector<std::string>{"cancelled"});
  EXPECT_TRUE(logs.Contains(R"("msg":"side job was cancelled")"));
}

TEST_F(SideJobTest, FullQueueRefusesAtOnceWithOnErrorFirst) {
  // One worker and room for two: once the blocker has started it has left the queue, so the next
  // two jobs fill it and the fourth is refused.
  auto t = Make(1, 2);
  std::atomic<bool> release{false};
  auto blocker = std::make_shared<Probe>();
  std::atomic<bool> started{false};
  blocker->work = [&](const ContextPtr&) {
    started = true;
    while (!release) std::this_thread::sleep_for(1ms);
    return Error();
  };
  ASSERT_TRUE(t->GetSideJobMgr().AddRemoteJob(blocker).ok());
  while (!started) std::this_thread::yield();
  std::vector<std::shared_ptr<Probe>> queued{std::make_shared<Probe>(), std::make_shared<Probe>()};
  for (auto& q : queued) ASSERT_TRUE(t->GetSideJobMgr().AddRemoteJob(q).ok());
  auto refused = std::make_shared<Probe>();
  auto h = t->GetSideJobMgr().AddRemoteJob(refused);
  ASSERT_FALSE(h.ok());
  EXPECT_TRUE(h.error().Is(errSideJobChannelFull()));
  EXPECT_EQ(refused->calls, std::vector<std::string>{"error:channel from main to side job is full"});
  release = true;
  // Three outcomes: the blocker and the two queued jobs. The refused one sends no handler, as its
  // OnError already ran inside AddRemoteJob.
  Pump(*t, 3);
  EXPECT_EQ(refused->ran, 0);
}

TEST_F(SideJobTest, NoWorkersFailsEveryJobAtOnce) {
  // The constructor turns a negative count into 0, so both values take the same path.
  for (int workers : {0, -3}) {
    auto t = Make(workers);
    auto p = std::make_shared<Probe>();
    auto h = t->GetSideJobMgr().AddRemoteJob(p);
    ASSERT_FALSE(h.ok());
    EXPECT_TRUE(h.error().Is(errSideJobNoWorkers())) << workers;
    EXPECT_EQ(p->calls, std::vector<std::string>{"error:adding side job when no workers"});
  }
}

TEST_F(SideJobTest, QueuedJobsNeverRunAfterTeardownStarts) {
  auto t = Make(1);
  std::atomic<bool> started{false};
  auto blocker = std::make_shared<Probe>();
  blocker->work = [&](const ContextPtr& ctx) {
    started = true;
    // The job's context derives from the thread context, so Delete wakes this wait and Close can
    // join the worker.
    ctx->Wait();
    return Error();
  };
  ASSERT_TRUE(t->GetSideJobMgr().AddRemoteJob(blocker).ok());
  while (!started) std::this_thread::yield();
  std::vector<std::shared_ptr<Probe>> queued;
  for (int i = 0; i < 50; ++i) {
    queued.push_back(std::make_shared<Probe>());
    ASSERT_TRUE(t->GetSideJobMgr().AddRemoteJob(queued.back()).ok());
  }
  // Cancelling comes before Close here. When the blocker frees the only slot, Pull sees the ended
  // context and drops what it takes from the queue instead of running it.
  t->Delete();
  for (auto& q : queued) {
    EXPECT_EQ(q->ran, 0);
    EXPECT_TRUE(q->calls.empty());
  }
}

TEST_F(SideJobTest, ManyJobsFromFourWorkersAllComeBack) {
  auto t = Make(4);
  std::vector<std::shared_ptr<Probe>> ps;
  for (int i = 0; i < 2000; ++i) {
    ps.push_back(std::make_shared<Probe>());
    ASSERT_TRUE(t->GetSideJobMgr().AddRemoteJob(ps.back()).ok());
  }
  Pump(*t, 2000);
  for (auto& p : ps) EXPECT_EQ(p->calls, std::vector<std::string>{"done"});
}

// Jobs that wait (for a device, a queue, their context) park a fibre, not a
// thread: hundreds wait at once on a thread or two.
TEST_F(SideJobTest, WaitingJobsShareAFewThreads) {
  auto t = Make(1000);
  // Separate from the jobs' own contexts: opening the gate wakes the jobs without cancelling them,
  // so they end as "done".
  auto [gate, open] = Context::WithCancel(Context::Background());
  std::atomic<int> waiting{0};
  std::vector<std::shared_ptr<Probe>> ps;
  for (int i = 0; i < 500; ++i) {
    auto p = std::make_shared<Probe>();
    p->work = [&, gate = gate](const ContextPtr&) {
      ++waiting;
      gate->WaitFor(std::chrono::minutes(10));
      return Error();
    };
    ps.push_back(p);
    ASSERT_TRUE(t->GetSideJobMgr().AddRemoteJob(p).ok());
  }
  auto until = std::chrono::steady_clock::now() + 60s;
  while (waiting.load() < 500 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(waiting.load(), 500);
  // With MaxThreads left at 0 the limit is min(4, 1000) = 4, although 500 jobs are waiting.
  EXPECT_LE(t->GetSideJobMgr().ThreadsForTest(), 4u);
  open();
  Pump(*t, 500);
  for (auto& p : ps) EXPECT_EQ(p->calls, std::vector<std::string>{"done"});
}

TEST_F(SideJobTest, NoMoreThanTheWorkerCountRunAtOnce) {
  for (int workers : {1, 5, 32}) {
    auto t = Make(workers);
    std::atomic<int> now{0}, most{0};
    std::vector<std::shared_ptr<Probe>> ps;
    // More jobs than slots, so the limit is really tested: 7, 23 and 131 jobs for 1, 5 and 32
    // workers.
    for (int i = 0; i < 4 * workers + 3; ++i) {
      auto p = std::make_shared<Probe>();
      p->work = [&](const ContextPtr& ctx) {
        int n = ++now;
        int m = most.load();
        // Raises the maximum without a lock. With n = 5 and m = 3, a failed exchange reloads m: if
        // another job stored 4 the loop tries again, if it stored 6 the loop ends.
        while (n > m && !most.compare_exchange_weak(m, n)) {
        }
        ctx->WaitFor(15ms);
        // Counted out before DoJob returns, and so before RunJob frees the slot; otherwise the
        // next job could overlap this one in the count.
        --now;
        return Error();
      };
      ps.push_back(p);
      ASSERT_TRUE(t->GetSideJobMgr().AddRemoteJob(p).ok());
    }
    Pump(*t, ps.size());
    // Equality checks both sides: the limit is never passed, and it is reached.
    EXPECT_EQ(most.load(), workers);
  }
}

// A job blocked where no fibre can park (a plain condition variable) keeps
// its thread; the jobs after it get another one.
TEST_F(SideJobTest, AJobBlockedOutsideTheSchedulerHoldsBackNoOther) {
  auto t = Make(10);
  std::promise<void> released;
  auto first = std::make_shared<Probe>();
  // A shared future can be copied, which std::function demands of what it holds; a plain future
  // cannot.
  first->work = [f = released.get_future().share()](const ContextPtr&) {
    // Blocks the whole thread. If the second job is still queued, it runs only because the monitor
    // finds no thread looking for work for 20 ms and starts another.
    f.wait();
    return Error();
  };
  auto second = std::make_shared<Probe>();
  second->work = [&](const ContextPtr&) {
    released.set_value();
    return Error();
  };
  ASSERT_TRUE(t->GetSideJobMgr().AddRemoteJob(first).ok());
  ASSERT_TRUE(t->GetSideJobMgr().AddRemoteJob(second).ok());
  Pump(*t, 2);
  EXPECT_EQ(first->calls, std::vector<std::string>{"done"});
  EXPECT_EQ(second->calls, std::vector<std::string>{"done"});
}

TEST_F(SideJobTest, JobThreadsEndWhenIdleAndComeBackForNewJobs) {
  auto t = std::make_unique<CThreadCtx>(CThreadCtxOptions{
      .rpcPort = 0,
      .rpcAnyPort = false,
      .startTicking = false,
      .sideJobs = SideJobMgrConf{.ChannelSize = 100, .NumWorkers = 8, .IdleThreadEnds = 50ms}});
  auto& mgr = t->GetSideJobMgr();
  // The second round begins with no job threads, so it covers Kick starting one from nothing.
  for (int round = 0; round < 2; ++round) {
    std::vector<std::shared_ptr<Probe>> ps;
    for (int i = 0; i < 20; ++i) {
      ps.push_back(std::make_shared<Probe>());
      ASSERT_TRUE(mgr.AddRemoteJob(ps.back()).ok());
    }
    Pump(*t, ps.size());
    for (auto& p : ps) EXPECT_EQ(p->calls, std::vector<std::string>{"done"}) << round;
    auto until = std::chrono::steady_clock::now() + 60s;
    while (mgr.ThreadsForTest() > 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(mgr.ThreadsForTest(), 0u) << round;
  }
}

}  // namespace
}  // namespace zv
