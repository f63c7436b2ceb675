// The task engine under load, on a real main loop with real side-job
// workers and a publisher posting to a local backend.
//
//  Cycle/*     Main-loop time of one scheduler cycle that launches 10000
//              periodic tasks (cadence 60, one layer, one item each) with a
//              collector that returns at once:
//                first   - the first cycle of a new engine: every task object
//                          is made by reconciliation;
//                steady  - a later cycle: objects kept, nothing to reconcile;
//                resent  - a later cycle after the backend delivered the same
//                          list again: reconciled, every object kept;
//                steady/quiet - as steady with the engine's loggers at warn;
//                steady-vs-quiet - steady cycles with and without the
//                          engine's info lines alternately: the share of a
//                          cycle those lines take (see BM_CycleShare).
//              The engine's scheduler entry point is called directly with the
//              clock on a new minute. Completions and publishing are drained
//              between cycles, outside the timed call. After the table, the
//              share of the info lines is printed for the cycle and for the
//              end-to-end runs (each against its "quiet" twin).
//  EndToEnd/*  Trigger tasks per second through side job, collector,
//              completion on the main loop and the publisher queue: N tasks
//              with distinct ids in one list update, timed until the main
//              loop (CThreadCtx::MainLoop, as in the agent) has handled the
//              last completion. The publisher queue holds all N, so nothing
//              is dropped for lack of room; what it sent (publishOk) and lost
//              (publishFailed) is counted, and the time until it sent the last
//              one is shown apart. Diagnostic runs: "quiet" (the engine's
//              loggers at warn level), "nop" (a collector without file I/O)
//              and "default-queue" (the publisher's default queue capacity,
//              which shows what a burst of N completions drops).
//
// Logs go to a file in a temporary directory, removed at exit unless
// TASKS_BENCH_KEEP is set. With TASKS_BENCH_MARKS set, every timed window is
// printed in CLOCK_MONOTONIC seconds, to cut a profile taken with
// `perf record -k CLOCK_MONOTONIC` down to it (`perf script --time A,B`).
//
// Never run by CI; nothing here asserts a timing.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <httplib.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/async_handler.h"
#include "log/logger.h"
#include "core/thread_ctx.h"
#include "json/json.h"
#include "plugins/inventory_agent/common/cloud_http_client.h"
#include "plugins/inventory_agent/tasks/collector.h"
#include "plugins/inventory_agent/tasks/tasks.h"

namespace zv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kCycleTasks = 10000;
constexpr int kE2ETasks = 20000;
constexpr double kTargetTasksPerSec = 20000;
// A whole hour, so that every minute boundary lands on a cadence-60 cycle.
constexpr int64_t kStartMilli = int64_t(1'700'000'000) / 3600 * 3600 * 1000;

std::filesystem::path gDir;         // scratch directory of this run
std::vector<std::string> gSummary;  // printed after the table
// Per run name, for the share of the engine's info lines: main-loop ms per
// cycle (wall and CPU), and main-thread and process CPU us per end-to-end
// task.
std::map<std::string, double> gCycleMs, gCycleCpuMs, gMainUsPerTask, gCpuUsPerTask;
const bool gMarks = std::getenv("TASKS_BENCH_MARKS") != nullptr;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void Mark(const std::string& what, Clock::time_point a, Clock::time_point b) {
  if (!gMarks) return;
  auto mono = [](Clock::time_point t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); };
  std::fprintf(stderr, "timed window %s: %.6f,%.6f\n", what.c_str(), mono(a), mono(b));
}

std::string LoadAvg() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

// Wall time, CPU time of the calling thread and its context switches
// (blocked, preempted) over a stretch of code.
struct Span {
  double wall = 0, cpu = 0;
  long blocked = 0, preempted = 0;

  Span& operator+=(const Span& o) {
    wall += o.wall;
    cpu += o.cpu;
    blocked += o.blocked;
    preempted += o.preempted;
    return *this;
  }
};

class SpanMeter {
 public:
  SpanMeter() : t0_(Clock::now()), cpu0_(ThreadCpu()), ru0_(ThreadUsage()) {}
  Span Stop() {
    end_ = Clock::now();
    rusage ru = ThreadUsage();
    return Span{Seconds(end_ - t0_), ThreadCpu() - cpu0_, ru.ru_nvcsw - ru0_.ru_nvcsw, ru.ru_nivcsw - ru0_.ru_nivcsw};
  }
  Clock::time_point Start() const { return t0_; }
  Clock::time_point End() const { return end_; }

 private:
  static double ThreadCpu() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
  }
  static rusage ThreadUsage() {
    rusage ru{};
    getrusage(RUSAGE_THREAD, &ru);
    return ru;
  }
  Clock::time_point t0_, end_;
  double cpu0_;
  rusage ru0_;
};

double ProcessCpu() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "tasks_bench: %s\n", why.c_str());
  std::exit(2);
}

// A collector that answers OK at once: the engine's own cost only.
class NopCollector : public Collector {
 public:
  explicit NopCollector(std::string id) : id_(std::move(id)) {}
  CollectResult Collect(const ContextPtr&) override {
    CollectResult r;
    r.Response.Id = id_;
    r.Response.Status = kStatusOK;
    return r;
  }

 private:
  std::string id_;
};

void RegisterBenchCollectors() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterSimpleCollectors();
    RegisterCollector("nop", [](const CollectFactoryParams& p) -> Result<std::unique_ptr<Collector>> {
      return std::unique_ptr<Collector>(std::make_unique<NopCollector>(p.Ci.Id));
    });
  });
}

TaskConfig OneItemTask(const std::string& id, const std::string& type, const std::string& params) {
  CollectionItem ci;
  ci.Name = "item-" + id;
  ci.Id = "c-" + id;
  ci.Type = type;
  ci.Params = params;
  TaskConfig t;
  t.Id = id;
  t.Name = "name-" + id;
  t.Target = Target{"10.20.30.40", 443, "https"};
  t.Auth.Type = "NONE";
  t.CollectionItems = std::vector<CollectionItem>{ci};
  return t;
}

std::vector<TaskConfig> PeriodicList(int n) {
  std::vector<TaskConfig> out;
  out.reserve(size_t(n));
  for (int i = 0; i < n; ++i) {
    TaskConfig t = OneItemTask(fmt::format("periodic-{:05}", i), "nop", "{}");
    t.TaskType = kTaskTypePeriodic;
    t.CadenceSec = 60;
    t.Layer = 0;
    out.push_back(std::move(t));
  }
  return out;
}

std::vector<TaskConfig> TriggerList(int n, const std::string& prefix, const std::string& type,
                                    const std::string& params) {
  std::vector<TaskConfig> out;
  out.reserve(size_t(n));
  for (int i = 0; i < n; ++i) {
    TaskConfig t = OneItemTask(fmt::format("{}-{:05}", prefix, i), type, params);
    t.TaskType = kTaskTypeTrigger;
    t.TimeoutSec = 600;  // never reached: the clock does not move
    out.push_back(std::move(t));
  }
  return out;
}

// Sets the engine's loggers to warn for its lifetime (LoggerCreate resets
// them to info when an engine is made, so this comes after).
class QuietEngineLogs {
 public:
  explicit QuietEngineLogs(bool on) {
    if (!on) return;
    log_ = GetLogger("tasks");
    if (log_) log_->SetLevel(Level::Warn);
  }
  ~QuietEngineLogs() {
    if (log_) log_->SetLevel(Level::Info);
  }

 private:
  std::optional<Logger> log_;
};

// A local backend answering 200 to every post. The server sets TCP_NODELAY:
// it writes an answer as two segments (head, then body), and with Nagle's
// algorithm on, the body waits for the client's delayed ACK of the head,
// some 25-40 ms per request on loopback. The backend would then be the
// bottleneck of every publishing figure. It also keeps a connection for
// more than the server library's default of 5 requests, as a real backend
// does, so that the publisher is not measured reconnecting.
class LocalBackend {
 public:
  LocalBackend() {
    server_.set_tcp_nodelay(true);
    server_.set_keep_alive_max_count(1'000'000);
    server_.Post(R"(/.*)", [this](const httplib::Request&, httplib::Response& res) {
      ++requests_;
      res.status = 200;
      res.set_content("{}", "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    for (int i = 0; i < 200 && !server_.is_running(); ++i) std::this_thread::sleep_for(5ms);
  }
  ~LocalBackend() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  int Port() const { return port_; }
  uint64_t Requests() const { return requests_; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<uint64_t> requests_{0};
};

// A thread context with a hand-fed clock, its side-job pool, a local backend
// and, once made, an engine publishing to it.
class Rig {
 public:
  Rig(int workers, int jobQueue) {
    backend_ = std::make_unique<LocalBackend>();
    CThreadCtxOptions o;
    o.rpcPort = 0;
    o.startTicking = false;
    o.sideJobs = SideJobMgrConf{jobQueue, workers};
    tctx_ = std::make_unique<CThreadCtx>(o);
    tctx_->GetTimerCtx().SetClockForTest(kStartMilli);
    client_ = std::make_shared<CloudHttpClient>();
    if (Error e = client_->Init("tcp")) Die("http client: " + e.Message());
  }
  ~Rig() {
    CloseEngine();
    tctx_->Delete();
  }

  // Returns the main-loop seconds NewTasks took.
  double NewEngine(std::optional<std::vector<TaskConfig>> tasks, size_t publisherQueue) {
    CloseEngine();
    TasksConfigUpdateMessage m;
    m.Common = CommonConfig{false, "jwt-bench"};
    TasksConfig tc;
    tc.SetDefault("42");
    tc.Publisher->TargetURL->Port = uint16_t(backend_->Port());
    m.Config = tc;
    m.Tasks = std::move(tasks);
    PublisherOptions popts;
    popts.queueCapacity = publisherQueue;
    auto t0 = Clock::now();
    auto e = Tasks::NewTasks(m, *tctx_, "42", client_, popts);
    double took = Seconds(Clock::now() - t0);
    if (!e.ok()) Die("NewTasks: " + e.error().Message());
    engine_ = e.value();
    engine_->Start();
    return took;
  }

  void CloseEngine() {
    if (!engine_) return;
    engine_->Close();
    engine_.reset();
  }

  // Serves the loop step by step until done() holds; false on time-out.
  bool ServeUntil(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
    auto end = Clock::now() + limit;
    for (;;) {
      while (tctx_->RunOnce()) {
      }
      if (done()) return true;
      if (Clock::now() > end) return false;
      std::this_thread::sleep_for(100us);
    }
  }

  // Waits (off the loop) until the publisher has sent or dropped `n`
  // payloads.
  void WaitPublished(uint64_t n, std::chrono::seconds limit = 60s) {
    auto end = Clock::now() + limit;
    const auto& pc = engine_->GetPublisher()->Counters();
    while (pc.publishOk + pc.publishFailed < n) {
      if (Clock::now() > end)
        Die(fmt::format("publisher did not drain: {} of {} sent, {} failed, {} attempts, backend saw {}",
                        pc.publishOk.load(), n, pc.publishFailed.load(), pc.publishAttempts.load(),
                        backend_->Requests()));
      std::this_thread::sleep_for(200us);
    }
  }

  void NextMinute() {
    auto& tw = tctx_->GetTimerCtx();
    tw.SetClockForTest(tw.GetUnixMilli() + 60000);
  }

  CThreadCtx& Ctx() { return *tctx_; }
  Tasks& Engine() { return *engine_; }
  LocalBackend& Backend() { return *backend_; }

 private:
  std::unique_ptr<LocalBackend> backend_;
  std::unique_ptr<CThreadCtx> tctx_;
  std::shared_ptr<CloudHttpClient> client_;
  std::shared_ptr<Tasks> engine_;
};

// ---------------------------------------------------------------------------
// One scheduler cycle

enum class CycleKind { first, steady, resent };

struct CycleConfig {
  std::string name;
  CycleKind kind;
  bool quiet;
};

std::unique_ptr<Rig> gCycleRig;

Rig& CycleRig() {
  if (!gCycleRig) gCycleRig = std::make_unique<Rig>(DefaultSideJobConf().NumWorkers, 2 * kCycleTasks);
  return *gCycleRig;
}

const std::vector<TaskConfig>& CycleList() {
  static const std::vector<TaskConfig> list = PeriodicList(kCycleTasks);
  return list;
}

// One cycle with the clock on a new minute; it must launch every task.
Span TimedCycle(Rig& rig, const std::string& name) {
  rig.NextMinute();
  const auto& c = rig.Engine().Counters();
  const uint64_t launched = c.periodicTaskLaunchAttempts, refused = c.periodicTaskLaunchFailed;
  SpanMeter m;
  rig.Engine().runPeriodicSchedulerCycle();
  Span s = m.Stop();
  Mark("cycle " + name, m.Start(), m.End());
  if (c.periodicTaskLaunchAttempts - launched != uint64_t(kCycleTasks))
    Die(fmt::format("cycle launched {} tasks, expected {}", c.periodicTaskLaunchAttempts - launched, kCycleTasks));
  if (c.periodicTaskLaunchFailed != refused) Die("side-job pool refused periodic launches");
  return s;
}

// Off the clock: every launched task completed, its run finished and its
// payload handled by the publisher.
double DrainCycle(Rig& rig) {
  auto t0 = Clock::now();
  const auto& c = rig.Engine().Counters();
  bool ok = rig.ServeUntil([&] {
    if (c.periodicTaskCompleted + c.periodicTaskStaleIgnored < c.periodicTaskLaunchAttempts) return false;
    for (const auto& cad : rig.Engine().Cadences())
      if (cad.runActive) return false;
    return true;
  });
  if (!ok) Die("periodic tasks did not complete");
  rig.WaitPublished(c.periodicTaskCompleted);
  return Seconds(Clock::now() - t0);
}

void BM_Cycle(benchmark::State& state, CycleConfig cfg) {
  Rig& rig = CycleRig();
  const auto& list = CycleList();
  std::optional<QuietEngineLogs> quiet;
  if (cfg.kind != CycleKind::first) {
    // One untimed cycle makes the objects the timed ones keep.
    rig.NewEngine(list, 2 * kCycleTasks);
    quiet.emplace(cfg.quiet);
    TimedCycle(rig, cfg.name + " (untimed)");
    DrainCycle(rig);
  }
  Span sum;
  double lo = 1e9, hi = 0, prep = 0, drain = 0;
  int n = 0;
  for (auto _ : state) {
    if (cfg.kind == CycleKind::first) {
      quiet.reset();
      prep += rig.NewEngine(list, 2 * kCycleTasks);
      quiet.emplace(cfg.quiet);
    } else if (cfg.kind == CycleKind::resent) {
      auto t0 = Clock::now();
      if (Error e = rig.Engine().UpdateTasks(list)) Die("UpdateTasks: " + e.Message());
      prep += Seconds(Clock::now() - t0);
    }
    Span s = TimedCycle(rig, cfg.name);
    state.SetIterationTime(s.wall);
    sum += s;
    lo = std::min(lo, s.wall);
    hi = std::max(hi, s.wall);
    ++n;
    drain += DrainCycle(rig);
  }
  quiet.reset();
  if (cfg.kind == CycleKind::first) rig.CloseEngine();

  const double mean = sum.wall / n;
  gCycleMs[cfg.name] = mean * 1e3;
  gCycleCpuMs[cfg.name] = sum.cpu / n * 1e3;
  state.counters["ms/cycle"] = mean * 1e3;
  state.counters["us/task"] = mean * 1e6 / kCycleTasks;
  state.counters["min_ms"] = lo * 1e3;
  state.counters["max_ms"] = hi * 1e3;
  state.counters["main_cpu_ms"] = sum.cpu / n * 1e3;
  state.counters["drain_ms"] = drain / n * 1e3;
  const char* prepName = cfg.kind == CycleKind::first    ? "NewTasks_ms"
                         : cfg.kind == CycleKind::resent ? "UpdateTasks_ms"
                                                         : nullptr;
  if (prepName) state.counters[prepName] = prep / n * 1e3;

  std::string line = fmt::format(
      "cycle {:<13}: {:7.1f} ms/cycle {:6.2f} us/task (min {:.1f}, max {:.1f} ms); main thread on CPU {:.1f} ms, "
      "blocked {} / preempted {} times per cycle",
      cfg.name, mean * 1e3, mean * 1e6 / kCycleTasks, lo * 1e3, hi * 1e3, sum.cpu / n * 1e3, sum.blocked / n,
      sum.preempted / n);
  if (prepName) line += fmt::format("; {} {:.1f}", prepName, prep / n * 1e3);
  gSummary.push_back(line);
}

// What the engine's info lines cost a steady cycle: cycles with them and
// without (the engine's loggers at warn) alternately, so that a change in
// the machine's load falls on both alike. Printed: the medians over the
// pairs, main-loop wall time and main-thread CPU.
std::string gShareLine;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void BM_CycleShare(benchmark::State& state) {
  Rig& rig = CycleRig();
  rig.NewEngine(CycleList(), 2 * kCycleTasks);
  TimedCycle(rig, "share (untimed)");
  DrainCycle(rig);
  std::vector<double> loudWall, quietWall, loudCpu, quietCpu, wallDiff, cpuDiff;
  for (auto _ : state) {
    const Span loud = TimedCycle(rig, "share with lines");
    DrainCycle(rig);
    Span quiet;
    {
      QuietEngineLogs q(true);
      quiet = TimedCycle(rig, "share without lines");
      DrainCycle(rig);
    }
    state.SetIterationTime(loud.wall + quiet.wall);
    loudWall.push_back(loud.wall * 1e3);
    quietWall.push_back(quiet.wall * 1e3);
    loudCpu.push_back(loud.cpu * 1e3);
    quietCpu.push_back(quiet.cpu * 1e3);
    wallDiff.push_back((loud.wall - quiet.wall) * 1e3);
    cpuDiff.push_back((loud.cpu - quiet.cpu) * 1e3);
  }
  const double lw = Median(loudWall), qw = Median(quietWall), dw = Median(wallDiff);
  const double lc = Median(loudCpu), qc = Median(quietCpu), dc = Median(cpuDiff);
  state.counters["share_wall_%"] = 100 * dw / lw;
  state.counters["share_cpu_%"] = 100 * dc / lc;
  gShareLine = fmt::format(
      "info lines in a steady cycle, {} alternating pairs (medians): wall {:.1f} ms with, {:.1f} without, {:.1f} "
      "more ({:.1f}% of it, {:.2f} us per line); main thread CPU {:.1f} ms with, {:.1f} without, {:.1f} more "
      "({:.1f}% of it, {:.2f} us per line)",
      loudWall.size(), lw, qw, dw, 100 * dw / lw, dw * 1e3 / kCycleTasks, lc, qc, dc, 100 * dc / lc,
      dc * 1e3 / kCycleTasks);
  rig.CloseEngine();
}

// ---------------------------------------------------------------------------
// End to end

struct E2EConfig {
  std::string name;
  int workers;
  bool nop = false;           // "nop" collector instead of "test"
  bool quiet = false;         // engine loggers at warn level
  size_t publisherQueue = 0;  // 0: room for every payload
};

struct E2EResult {
  Span main;           // the main thread, submission and completions
  double submit = 0;   // the UpdateTasks call alone
  double procCpu = 0;  // every thread, over the same window
  double published = 0;
  uint64_t failed = 0, publishOk = 0, publishFailed = 0, seen = 0;
};

// Stops the main loop from another thread once `n` trigger tasks completed,
// or after a minute.
class Stopper {
 public:
  Stopper(CThreadCtx& ctx, const TasksCounters& c, uint64_t n)
      : thread_([this, &ctx, &c, n] {
          auto end = Clock::now() + 60s;
          while (c.triggerTaskCompleted < n) {
            if (Clock::now() > end) {
              timedOut_ = true;
              break;
            }
            std::this_thread::sleep_for(200us);
          }
          ctx.GetAsyncHandlerMgr().SendToMain(
              std::make_unique<FuncHandler>("bench-stop", [](CThreadCtx& t) { return t.Shutdown(Duration::zero()); }));
        }) {}
  ~Stopper() { thread_.join(); }
  bool TimedOut() const { return timedOut_; }

 private:
  std::atomic<bool> timedOut_{false};
  std::thread thread_;
};

E2EResult RunE2E(const E2EConfig& cfg, int iteration) {
  Rig rig(cfg.workers, 2 * kE2ETasks);
  rig.NewEngine(std::nullopt, cfg.publisherQueue ? cfg.publisherQueue : size_t(kE2ETasks) + 1000);
  QuietEngineLogs quiet(cfg.quiet);

  const auto trace = gDir / fmt::format("trace-{}.jsonl", iteration);
  json::Value params = json::Value::MakeObject();
  params.Set("outputFile", trace.string());
  auto list = TriggerList(kE2ETasks, fmt::format("trig{}", iteration), cfg.nop ? "nop" : "test",
                          cfg.nop ? std::string("{}") : json::Write(params));

  E2EResult r;
  const auto& c = rig.Engine().Counters();
  {
    Stopper stop(rig.Ctx(), c, uint64_t(kE2ETasks));
    double pcpu0 = ProcessCpu();
    SpanMeter m;
    if (Error e = rig.Engine().UpdateTasks(list)) Die("UpdateTasks: " + e.Message());
    r.submit = Seconds(Clock::now() - m.Start());
    rig.Ctx().MainLoop();
    r.main = m.Stop();
    if (stop.TimedOut()) Die(fmt::format("{} of {} trigger tasks completed", c.triggerTaskCompleted.load(), kE2ETasks));
    r.procCpu = ProcessCpu() - pcpu0;
    Mark("e2e " + cfg.name, m.Start(), m.End());
    rig.WaitPublished(uint64_t(kE2ETasks));
    r.published = Seconds(Clock::now() - m.Start());
  }
  if (c.triggerTaskLaunchFailed) Die("side-job pool refused trigger launches");
  r.failed = c.triggerTaskCompleted - c.triggerTaskSuccess;
  const auto& pc = rig.Engine().GetPublisher()->Counters();
  r.publishOk = pc.publishOk;
  r.publishFailed = pc.publishFailed;
  r.seen = rig.Backend().Requests();
  rig.CloseEngine();
  std::filesystem::remove(trace);
  return r;
}

void BM_EndToEnd(benchmark::State& state, E2EConfig cfg) {
  E2EResult sum;
  int n = 0;
  for (auto _ : state) {
    E2EResult r = RunE2E(cfg, n);
    state.SetIterationTime(r.main.wall);
    sum.main += r.main;
    sum.submit += r.submit;
    sum.procCpu += r.procCpu;
    sum.published += r.published;
    sum.failed += r.failed;
    sum.publishOk += r.publishOk;
    sum.publishFailed += r.publishFailed;
    sum.seen += r.seen;
    ++n;
  }
  const double tasks = double(kE2ETasks) * n;
  const double rate = tasks / sum.main.wall;
  gMainUsPerTask[cfg.name] = sum.main.cpu * 1e6 / tasks;
  gCpuUsPerTask[cfg.name] = sum.procCpu * 1e6 / tasks;
  state.counters["tasks/s"] = rate;
  state.counters["submit_ms"] = sum.submit / n * 1e3;
  state.counters["main_busy_%"] = 100 * sum.main.cpu / sum.main.wall;
  state.counters["main_cpu_us/task"] = sum.main.cpu * 1e6 / tasks;
  state.counters["cpu_us/task"] = sum.procCpu * 1e6 / tasks;
  state.counters["published/s"] = double(sum.publishOk) / sum.published;
  state.counters["pub_ok"] = double(sum.publishOk);
  state.counters["pub_failed"] = double(sum.publishFailed);
  state.counters["task_failed"] = double(sum.failed);
  gSummary.push_back(fmt::format(
      "e2e {:<29}: {:6.0f} tasks/s = {:.2f} x {:.0f}; UpdateTasks {:.0f} ms of {:.0f}; main thread on CPU {:.0f}% "
      "({:.1f} us/task), blocked {:.2f} / preempted {:.2f} times per task; all threads {:.1f} us CPU/task; "
      "publisher {:.0f}/s: ok {}, failed {} of {} (backend saw {}); tasks failed {}",
      cfg.name, rate, rate / kTargetTasksPerSec, kTargetTasksPerSec, sum.submit / n * 1e3, sum.main.wall / n * 1e3,
      100 * sum.main.cpu / sum.main.wall, sum.main.cpu * 1e6 / tasks, double(sum.main.blocked) / tasks,
      double(sum.main.preempted) / tasks, sum.procCpu * 1e6 / tasks, double(sum.publishOk) / sum.published,
      sum.publishOk, sum.publishFailed, uint64_t(tasks), sum.seen, sum.failed));
}

}  // namespace
}  // namespace zv

int main(int argc, char** argv) {
  using namespace zv;
  char tmpl[] = "/tmp/zv-tasks-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) {
    std::perror("mkdtemp");
    return 2;
  }
  gDir = tmpl;
  // Before any logger exists: nothing of the engine reaches the terminal.
  // Size and backups as the agent's own log.
  SetLoggerOutput((gDir / "agent.log").string(), 10, 12);
  RegisterBenchCollectors();
  const std::string loadBefore = LoadAvg();

  const std::vector<std::pair<CycleConfig, int>> cycles = {
      {{"first", CycleKind::first, false}, 3},
      {{"steady", CycleKind::steady, false}, 4},
      {{"resent", CycleKind::resent, false}, 4},
      {{"steady/quiet", CycleKind::steady, true}, 2},
  };
  for (const auto& [cfg, iters] : cycles)
    benchmark::RegisterBenchmark(("Cycle/" + cfg.name).c_str(), BM_Cycle, cfg)
        ->UseManualTime()
        ->Iterations(iters)
        ->Unit(benchmark::kMillisecond);

  benchmark::RegisterBenchmark("Cycle/steady-vs-quiet", BM_CycleShare)
      ->UseManualTime()
      ->Iterations(6)
      ->Unit(benchmark::kMillisecond);

  const int w = DefaultSideJobConf().NumWorkers;
  const std::vector<std::pair<E2EConfig, int>> e2e = {
      {{fmt::format("test/workers:{}", w), w}, 2},
      {{"test/workers:4", 4}, 2},
      {{fmt::format("test/workers:{}/quiet", w), w, false, true}, 1},
      {{fmt::format("nop/workers:{}", w), w, true, false}, 1},
      {{fmt::format("nop/workers:{}/quiet", w), w, true, true}, 1},
      {{fmt::format("test/workers:{}/default-queue", w), w, false, false, PublisherOptions{}.queueCapacity}, 1},
  };
  for (const auto& [cfg, iters] : e2e)
    benchmark::RegisterBenchmark(("EndToEnd/" + cfg.name).c_str(), BM_EndToEnd, cfg)
        ->UseManualTime()
        ->Iterations(iters)
        ->Unit(benchmark::kMillisecond);

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  gCycleRig.reset();

  std::printf(
      "\n%d periodic tasks per cycle, %d trigger tasks per end-to-end run; %u CPUs, load average %s "
      "before, %s after\n",
      kCycleTasks, kE2ETasks, std::thread::hardware_concurrency(), loadBefore.c_str(), LoadAvg().c_str());
  for (const auto& line : gSummary) std::printf("%s\n", line.c_str());
  // What the engine's info lines cost: each run against its twin with the
  // engine's loggers at warn. A cycle writes one line per launch; an
  // end-to-end task writes three (launch and completion on the main loop,
  // the job's own on a worker).
  auto share = [](const char* what, double loud, double quiet, const char* unit, int linesPerTask) {
    std::printf("info lines in %-30s: %8.2f %s with, %8.2f without: %4.1f%% of it, %.2f us per line\n", what, loud,
                unit, quiet, 100 * (loud - quiet) / loud,
                (loud - quiet) * (std::string(unit) == "ms/cycle" ? 1e3 / kCycleTasks : 1.0) / linesPerTask);
  };
  if (gCycleMs.count("steady") && gCycleMs.count("steady/quiet")) {
    share("a steady cycle", gCycleMs["steady"], gCycleMs["steady/quiet"], "ms/cycle", 1);
    share("a steady cycle's main CPU", gCycleCpuMs["steady"], gCycleCpuMs["steady/quiet"], "ms/cycle", 1);
  }
  if (!gShareLine.empty()) std::printf("%s\n", gShareLine.c_str());
  for (const char* kind : {"test", "nop"}) {
    const std::string loud = fmt::format("{}/workers:{}", kind, w), quiet = loud + "/quiet";
    if (!gMainUsPerTask.count(loud) || !gMainUsPerTask.count(quiet)) continue;
    share(fmt::format("{} main CPU per task", loud).c_str(), gMainUsPerTask[loud], gMainUsPerTask[quiet], "us/task", 2);
    share(fmt::format("{} all CPU per task", loud).c_str(), gCpuUsPerTask[loud], gCpuUsPerTask[quiet], "us/task", 3);
  }
  benchmark::Shutdown();
  SyncLoggers();
  if (std::getenv("TASKS_BENCH_KEEP")) {
    std::printf("logs kept in %s\n", gDir.c_str());
  } else {
    std::error_code ec;
    std::filesystem::remove_all(gDir, ec);
  }
  return 0;
}
