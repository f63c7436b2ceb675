/*
 * Measures this process's CPU and memory from its stat file under /proc and sums the memory that
 * registered users report. Init takes a first reading as the baseline and must succeed before
 * either usage call; each of those reads the file afresh. Totals compare with the fixed start,
 * while relative usage compares with the previous reading and then moves it forward.
 */
#include "core/res_mon.h"

#include <unistd.h>

#include <vector>

#include <fmt/format.h>

#include "core/env.h"

namespace zv {

namespace {

// /proc reports times in USER_HZ, which is 100 on every Linux ABI.
constexpr double kTicksPerSecond = 100;

double Seconds(ResMonitorLinux::Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// At most n parts split at single blanks, the last keeping the rest.
std::vector<std::string_view> SplitN(std::string_view s, size_t n) {
  std::vector<std::string_view> parts;
  // Stops one short of n, so the rest of the text becomes the last part: "a b c d" with n = 3
  // gives "a", "b" and "c d".
  while (parts.size() + 1 < n) {
    size_t blank = s.find(' ');
    if (blank == std::string_view::npos) break;
    parts.push_back(s.substr(0, blank));
    s.remove_prefix(blank + 1);
  }
  parts.push_back(s);
  return parts;
}

}  // namespace

int64_t PageSize() {
  static const int64_t size = [] {
    long n = sysconf(_SC_PAGESIZE);
    return n > 0 ? static_cast<int64_t>(n) : int64_t{4096};
  }();
  return size;
}

ResMonitorLinux::ResMonitorLinux() : ResMonitorLinux("", Clock::now, PageSize()) {}

ResMonitorLinux::ResMonitorLinux(std::string statFilename, NowFn now, int64_t pageSize)
    : statFilename_(std::move(statFilename)), now_(std::move(now)), pageSize_(pageSize) {}

Error ResMonitorLinux::Init() {
  if (statFilename_.empty()) statFilename_ = fmt::format("/proc/{}/stat", getpid());
  auto st = ReadStat();
  if (!st.ok()) return st.error();
  startTime_ = prevTime_ = now_();
  startCpuTicks_ = prevCpuTicks_ = st->cpuTicks;
  return {};
}

Result<ResMonitorLinux::Stat> ResMonitorLinux::ReadStat() const {
  auto text = ReadFileText(statFilename_);
  if (!text.ok())
    return Error::WithCause(fmt::format("could not read stats file {}, errort: {}", statFilename_, text.error()),
                            text.error());
  // With 25 parts the last index read, 23, is a single field; with 24 it would carry the rest of
  // the line.
  auto parts = SplitN(*text, 25);
  if (parts.size() < 25) return Error::Format("expected at least 25 parts in stat file, got: {}", parts.size());

  struct Field {
    size_t index;
    const char* name;
  };
  static constexpr Field kFields[] = {{13, "utime"}, {14, "ktime"}, {15, "cutime"}, {16, "cktime"}, {23, "rssPages"}};
  int64_t values[std::size(kFields)] = {};
  for (size_t i = 0; i < std::size(kFields); ++i) {
    auto v = ParseInt64(parts[kFields[i].index]);
    if (!v.ok()) return Error::Wrap(fmt::format("could not parse {}, error", kFields[i].name), v.error());
    values[i] = *v;
  }
  return Stat{values[0] + values[1] + values[2] + values[3], values[4] * pageSize_};
}

Result<TotalUsage> ResMonitorLinux::GetUsageTotal() {
  auto st = ReadStat();
  if (!st.ok()) return st.error();
  double cpuSeconds = static_cast<double>(st->cpuTicks - startCpuTicks_) / kTicksPerSecond;
  return TotalUsage{cpuSeconds, Seconds(now_() - startTime_), st->rssBytes};
}

Result<RelativeUsage> ResMonitorLinux::GetUsageRelative() {
  auto st = ReadStat();
  if (!st.ok()) return st.error();
  auto now = now_();
  double elapsed = Seconds(now - prevTime_);
  // Without time passed there is no rate to compute: the result is all zeros, rssBytes included,
  // and the base stays, so the next call covers these ticks too.
  if (elapsed <= 0) return RelativeUsage{};
  double cpuSeconds = static_cast<double>(st->cpuTicks - prevCpuTicks_) / kTicksPerSecond;
  prevCpuTicks_ = st->cpuTicks;
  prevTime_ = now;
  // 50 ticks over 2 s are 0.5 CPU seconds, so 25 percent; several busy threads can push it past
  // 100.
  return RelativeUsage{cpuSeconds * 100 / elapsed, st->rssBytes};
}

Result<std::unique_ptr<ResMonitor>> ResMonitorLinuxCreator() {
  auto mon = std::make_unique<ResMonitorLinux>();
  if (auto err = mon->Init()) return err;
  return std::unique_ptr<ResMonitor>(std::move(mon));
}

// users_ is a set of pointers, so a user registered twice counts once.
int64_t MemoryRegistry::GetMemoryUsage() const {
  int64_t sum = 0;
  for (auto* u : users_) sum += u->GetMemoryUsage();
  return sum;
}

}  // namespace zv
