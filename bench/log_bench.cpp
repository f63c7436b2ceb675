// The cost of one log line through the agent's logger to a real file (the
// agent's own size and backups: 10 MiB, 12), as the task engine writes them.
//
//   info+fields     Info("task completed", {taskId, collections, took}) on a
//                   logger without caller;
//   task line       the engine's completion line: Infof with a quoted id,
//                   name and count on a logger with caller (as LoggerCreate
//                   makes them);
//   task line xN    the same from N threads at once, lines split between them;
//   debugf off      a Debugf of the same shape on a logger at info: the price
//                   of a disabled line.
//
// For each: wall time per line on the calling threads (the sum of each
// thread's time in its loop, over the lines), CPU per line of those threads,
// and CPU per line of the whole process from the first line until
// SyncLoggers returned (so work handed to any other thread is counted), and
// the bytes written per line. The log directory is removed at exit unless
// LOG_BENCH_KEEP is set.
//
//   log_bench [LINES]      (default 300000 per case)
//
// Never run by CI; nothing here asserts a timing.
#include <fmt/format.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/gofmt.h"
#include "log/logger.h"

namespace zv {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double CpuNow(clockid_t id) {
  timespec ts{};
  ::clock_gettime(id, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

uint64_t LogBytes(const fs::path& dir) {
  uint64_t n = 0;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.is_regular_file()) n += e.file_size();
  return n;
}

struct Case {
  std::string name;
  int threads;
  // Writes line `i` of thread `t`.
  std::function<void(int t, int i)> line;
  bool writes = true;
};

struct Figures {
  double callerWallNs = 0, callerCpuNs = 0, processCpuNs = 0, bytesPerLine = 0;
};

Figures Run(const Case& c, int lines, const fs::path& dir) {
  const int each = lines / c.threads;
  // Only the live file is kept, so that no line of this case is rotated
  // away before it is counted (a case stays well under 12 x 10 MiB).
  SyncLoggers();
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename() != "zv-inventory-agent.log") fs::remove(e.path());
  const uint64_t bytes0 = LogBytes(dir);
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<double> wall(size_t(c.threads)), cpu(size_t(c.threads));
  const double proc0 = CpuNow(CLOCK_PROCESS_CPUTIME_ID);
  std::vector<std::thread> ts;
  for (int t = 0; t < c.threads; ++t)
    ts.emplace_back([&, t] {
      ++ready;
      while (!go) std::this_thread::yield();
      const double cpu0 = CpuNow(CLOCK_THREAD_CPUTIME_ID);
      const auto t0 = Clock::now();
      for (int i = 0; i < each; ++i) c.line(t, i);
      wall[size_t(t)] = std::chrono::duration<double>(Clock::now() - t0).count();
      cpu[size_t(t)] = CpuNow(CLOCK_THREAD_CPUTIME_ID) - cpu0;
    });
  while (ready < c.threads) std::this_thread::yield();
  go = true;
  for (auto& t : ts) t.join();
  SyncLoggers();
  const double proc = CpuNow(CLOCK_PROCESS_CPUTIME_ID) - proc0;
  const double n = double(each) * c.threads;
  Figures f;
  for (int t = 0; t < c.threads; ++t) {
    f.callerWallNs += wall[size_t(t)] * 1e9 / n;
    f.callerCpuNs += cpu[size_t(t)] * 1e9 / n;
  }
  f.processCpuNs = proc * 1e9 / n;
  f.bytesPerLine = double(LogBytes(dir) - bytes0) / n;
  return f;
}

}  // namespace
}  // namespace zv

int main(int argc, char** argv) {
  using namespace zv;
  const int lines = argc > 1 ? std::max(1000, std::atoi(argv[1])) : 300000;
  char tmpl[] = "/tmp/zv-log-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) {
    std::perror("mkdtemp");
    return 2;
  }
  const fs::path dir = tmpl;
  SetLoggerOutput((dir / "zv-inventory-agent.log").string(), 10, 12);
  Logger plain = GetOrCreateLogger("tasks", Level::Info);
  Logger withCaller = plain.WithCaller();
  Logger quiet = GetOrCreateLogger("quiet", Level::Info).WithCaller();

  std::vector<std::string> ids, names;
  for (int i = 0; i < 1000; ++i) {
    ids.push_back(fmt::format("periodic-{:05}", i));
    names.push_back(fmt::format("name-periodic-{:05}", i));
  }
  auto taskLine = [&](int t, int i) {
    const size_t k = size_t(t * 7919 + i) % ids.size();
    withCaller.Infof("Task {} ({}) completed successfully with {} collections", Quote(ids[k]), names[k], 1);
  };
  std::vector<Case> cases = {
      {"info+fields", 1,
       [&](int, int i) {
         const size_t k = size_t(i) % ids.size();
         plain.Info("task completed", {F("taskId", ids[k]), F("collections", 3),
                                       F("took", Duration(std::chrono::microseconds(1500 + i % 1000)))});
       }},
      {"task line", 1, taskLine},
      {"task line x2", 2, taskLine},
      {"task line x4", 4, taskLine},
      {"debugf off", 1,
       [&](int, int i) {
         const size_t k = size_t(i) % ids.size();
         quiet.Debugf("Task {} ({}) DoJob started with {} collections", ids[k], names[k], 1);
       },
       false},
  };

  // One untimed round warms the file, the caches and the allocator.
  Run(cases[1], std::min(lines, 20000), dir);
  std::printf("%d lines per case to %s (10 MiB, 12 backups); %u CPUs\n", lines, dir.c_str(),
              std::thread::hardware_concurrency());
  std::printf("%-14s %14s %14s %14s %10s\n", "case", "ns/line wall", "ns/line CPU", "process CPU", "bytes/line");
  for (const auto& c : cases) {
    Figures f = Run(c, lines, dir);
    std::printf("%-14s %14.0f %14.0f %14.0f %10.0f\n", c.name.c_str(), f.callerWallNs, f.callerCpuNs, f.processCpuNs,
                c.writes ? f.bytesPerLine : 0.0);
  }
  if (std::getenv("LOG_BENCH_KEEP")) {
    std::printf("logs kept in %s\n", dir.c_str());
  } else {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  return 0;
}
