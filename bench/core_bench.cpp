#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "core/async_handler.h"
#include "log/logger.h"
#include "core/sidejob.h"
#include "core/thread_ctx.h"
#include "core/timerw.h"

namespace zv {
namespace {

CThreadCtxOptions BenchCtxOptions(int workers) {
  return CThreadCtxOptions{.rpcPort = 0, .rpcAnyPort = false, .startTicking = false, .sideJobs = SideJobMgrConf{20000, workers}};
}

// Steps the loop until `done` says so. Yielding when idle leaves the CPU to
// producers and workers: the machine may have fewer cores than threads.
template <typename Pred>
void PumpUntil(CThreadCtx& tctx, Pred done) {
  while (!done())
    if (!tctx.RunOnce()) std::this_thread::yield();
}

// Args: producer threads, handlers sent by each per iteration.
void BM_HandlerThroughput(benchmark::State& state) {
  const int producers = int(state.range(0));
  const int64_t perProducer = state.range(1);
  const uint64_t perIteration = uint64_t(producers) * uint64_t(perProducer);
  CThreadCtx tctx(BenchCtxOptions(1));
  auto& mgr = tctx.GetAsyncHandlerMgr();
  uint64_t handled = 0;
  for (auto _ : state) {
    const uint64_t target = handled + perIteration;
    std::vector<std::thread> threads;
    threads.reserve(size_t(producers));
    for (int p = 0; p < producers; ++p)
      threads.emplace_back([&] {
        for (int64_t i = 0; i < perProducer; ++i)
          mgr.SendToMain(std::make_unique<FuncHandler>("bench", [&handled](CThreadCtx&) {
            ++handled;
            return Error();
          }));
      });
    PumpUntil(tctx, [&] { return handled >= target; });
    for (auto& t : threads) t.join();
  }
  state.SetItemsProcessed(int64_t(handled));
  tctx.Delete();
}
BENCHMARK(BM_HandlerThroughput)->ArgNames({"producers", "each"})->Args({1, 10000})->Args({4, 10000})->UseRealTime();

// Args: other timers kept armed in the wheel while one timer is started for
// 1 tick and the wheel ticked until it fires.
void BM_TimerStartFire(benchmark::State& state) {
  CNATimerWheel w;
  if (w.InitTW(1024, 16, 3) != RC_HTW_OK) {
    state.SkipWithError("InitTW failed");
    return;
  }
  // The others sit on levels 1 and 2 and re-arm themselves on firing, so
  // their count stays constant however far the wheel turns; their share of
  // the tick work is part of the measured cost.
  std::minstd_rand rng(1);
  std::uniform_int_distribution<uint32_t> far(2000, 200000);
  std::vector<std::unique_ptr<CHTimerObj>> others;
  for (int64_t i = 0; i < state.range(0); ++i) {
    auto& t = *others.emplace_back(std::make_unique<CHTimerObj>());
    t.SetCB([&w, &t, &rng, &far](void*) { w.Start(t, far(rng)); }, nullptr);
    w.Start(t, far(rng));
  }
  bool fired = false;
  CHTimerObj timer;
  timer.SetCB([&fired](void*) { fired = true; }, nullptr);
  for (auto _ : state) {
    fired = false;
    w.Start(timer, 1);
    while (!fired) w.OnTick(32);
  }
  if (w.ActiveTimers() != uint64_t(state.range(0))) state.SkipWithError("armed timer count drifted");
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_TimerStartFire)->ArgName("others")->Arg(0)->Arg(10000);

void BM_TimerLevel1StartStop(benchmark::State& state) {
  CNATimerWheel w;
  if (w.InitTW(1024, 16, 3) != RC_HTW_OK) {
    state.SkipWithError("InitTW failed");
    return;
  }
  CHTimerObj timer;
  timer.SetCB([](void*) {}, nullptr);
  for (auto _ : state) {
    w.Start(timer, 2000);
    w.Stop(timer);
  }
  if (timer.IsRunning()) state.SkipWithError("timer left running");
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_TimerLevel1StartStop);

class EmptyJob : public SideJob {
 public:
  Error DoJob(const ContextPtr&) override { return {}; }
  void OnCancelled() override { ++failed; }
  void OnError(const Error&) override { ++failed; }
  Error OnJobDone() override {
    ++done;
    return {};
  }
  uint64_t done = 0;
  uint64_t failed = 0;
};

// Arg: side-job workers. One job in flight: a round trip is queue to a
// worker, empty DoJob, handler back, OnJobDone on the loop.
void BM_SideJobRoundTrip(benchmark::State& state) {
  CThreadCtx tctx(BenchCtxOptions(int(state.range(0))));
  auto& jobs = tctx.GetSideJobMgr();
  auto job = std::make_shared<EmptyJob>();
  for (auto _ : state) {
    const uint64_t target = job->done + 1;
    if (!jobs.AddRemoteJob(job).ok()) {
      state.SkipWithError("AddRemoteJob refused the job");
      break;
    }
    PumpUntil(tctx, [&] { return job->done >= target || job->failed > 0; });
    if (job->failed > 0) {
      state.SkipWithError("side job failed");
      break;
    }
  }
  state.SetItemsProcessed(int64_t(job->done));
  tctx.Delete();
}
BENCHMARK(BM_SideJobRoundTrip)->ArgName("workers")->Arg(1)->Arg(10)->Arg(100)->UseRealTime();

// The log line's timestamp: each thread converts a second once. The
// reference converts every call, as a plain localtime_r + format does.
void BM_LogTime(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(FormatLogTime(std::chrono::system_clock::now()));
}
BENCHMARK(BM_LogTime);

void BM_LogTimeReference(benchmark::State& state) {
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (auto _ : state) {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    std::time_t tt = static_cast<std::time_t>(us / 1000000);
    std::tm tm{};
    localtime_r(&tt, &tm);
    benchmark::DoNotOptimize(fmt::format("{} {:>2} {:02}:{:02}:{:02}.{:06}", months[tm.tm_mon], tm.tm_mday, tm.tm_hour,
                                         tm.tm_min, tm.tm_sec, us % 1000000));
  }
}
BENCHMARK(BM_LogTimeReference);

// One whole line as a module writes it (caller, a formatted message) into
// the rotating log file, from 1 or 4 threads.
void BM_LogLine(benchmark::State& state) {
  static Logger log = GetOrCreateLogger("bench", Level::Info).WithCaller();
  int i = 0;
  for (auto _ : state) log.Infof("Launching task {} ({}) in layer {} with {} collections", "\"t-12345\"", "name", 0, ++i);
}
BENCHMARK(BM_LogLine)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace
}  // namespace zv

int main(int argc, char** argv) {
  // Must precede the first logger, which the first thread context creates.
  zv::SetLoggerOutput("/tmp/zv-bench.log", 10, 1);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
