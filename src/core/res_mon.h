#pragma once
// The process's own CPU and memory use, behind the `usage` control method,
// and the registry of modules that account for memory they hold.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>

#include "base/error.h"

namespace zv {

struct RelativeUsage {
  double cpuPercent = 0;
  int64_t rssBytes = 0;
};

struct TotalUsage {
  double cpuSeconds = 0;
  double wallSeconds = 0;
  int64_t rssBytes = 0;
};

class ResMonitor {
 public:
  virtual ~ResMonitor() = default;
  // CPU use since the previous call, in percent of one CPU.
  virtual Result<RelativeUsage> GetUsageRelative() = 0;
  // CPU and wall time since the monitor started.
  virtual Result<TotalUsage> GetUsageTotal() = 0;
};

class ResMonitorMock : public ResMonitor {
 public:
  ResMonitorMock() = default;
  ResMonitorMock(double cpuPerc, int64_t rss) : CpuPerc(cpuPerc), Rss(rss) {}

  Result<RelativeUsage> GetUsageRelative() override { return RelativeUsage{CpuPerc, Rss}; }
  Result<TotalUsage> GetUsageTotal() override { return TotalUsage{CpuPerc, 0, Rss}; }

  double CpuPerc = 0;
  int64_t Rss = 0;
};

// Size of a memory page, noted once.
int64_t PageSize();

class ResMonitorLinux : public ResMonitor {
 public:
  using Clock = std::chrono::steady_clock;
  using NowFn = std::function<Clock::time_point()>;

  // Reads /proc/<pid>/stat.
  ResMonitorLinux();
  // Reads the given stat file with the given clock and page size.
  ResMonitorLinux(std::string statFilename, NowFn now, int64_t pageSize);

  // Takes the first reading, the base of the totals.
  Error Init();
  Result<RelativeUsage> GetUsageRelative() override;
  Result<TotalUsage> GetUsageTotal() override;

  const std::string& StatFilename() const { return statFilename_; }

 private:
  struct Stat {
    int64_t cpuTicks = 0;
    int64_t rssBytes = 0;
  };
  Result<Stat> ReadStat() const;

  std::string statFilename_;
  NowFn now_;
  int64_t pageSize_;
  int64_t prevCpuTicks_ = 0;
  Clock::time_point prevTime_{};
  int64_t startCpuTicks_ = 0;
  Clock::time_point startTime_{};
};

// Creates and initialises a ResMonitorLinux.
Result<std::unique_ptr<ResMonitor>> ResMonitorLinuxCreator();

using ResMonitorCreator = Result<std::unique_ptr<ResMonitor>> (*)();
// The process-wide default factory.
inline ResMonitorCreator CreateResMonitor = ResMonitorLinuxCreator;

class IMemoryUser {
 public:
  virtual ~IMemoryUser() = default;
  virtual int64_t GetMemoryUsage() = 0;
};

// Not owning, and used from the main loop only.
class MemoryRegistry {
 public:
  void Register(IMemoryUser* user) { users_.insert(user); }
  void UnRegister(IMemoryUser* user) { users_.erase(user); }
  // Sum over all registered users; 0 when there are none.
  int64_t GetMemoryUsage() const;

 private:
  std::unordered_set<IMemoryUser*> users_;
};

}  // namespace zv
