/*
 * Finds the CPU and memory limits that cgroups put on this process and turns them into
 * process-wide settings. FindHierarchy combines the mount table with the process's memberships to
 * get a directory, and the v1 or v2 readers parse the limit files there. FitProcessLimits computes
 * new values from these without touching global state; ApplyProcessLimits stores them in two
 * atomics that EffectiveCpuCount and MemoryLimitBytes read. Throughout, an error means a limit
 * could not be determined, while an empty optional means that none applies.
 */
#include "core/cgroup.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/env.h"
#include "base/gofmt.h"

namespace zv {

namespace {

constexpr std::string_view kDefaultRoot = "/sys/fs/cgroup";

struct Mount {
  std::string root;   // the directory of the mounted file system shown here
  std::string point;  // where it is mounted
  std::string fsType;
  std::vector<std::string> superOptions;
};

// One line of /proc/self/cgroup; controllers is empty for the v2 hierarchy.
struct Membership {
  std::string hierarchyId;
  std::vector<std::string> controllers;
  std::string path;
};

// Keeps empty pieces: "a,,b" gives three, and an empty input gives one empty string. Text that
// ends in a newline therefore yields an empty last line, which the callers must skip.
std::vector<std::string> SplitOn(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t end = s.find(sep, start);
    out.emplace_back(s.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

// Splits on runs of white space and drops empty pieces, unlike SplitOn, so a blank text gives no
// fields at all.
std::vector<std::string> Fields(std::string_view s) {
  std::istringstream in{std::string(s)};
  std::vector<std::string> out;
  for (std::string f; in >> f;) out.push_back(f);
  return out;
}

bool Contains(const std::vector<std::string>& v, std::string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// mountinfo writes blanks, tabs, newlines and backslashes in paths as \ooo.
std::string UnescapeOctal(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Needs three octal digits after the backslash; anything else is copied unchanged. For example
    // \040 gives 0 * 64 + 4 * 8 + 0 = 32, a blank.
    if (s[i] == '\\' && i + 3 < s.size() &&
        std::all_of(s.begin() + i + 1, s.begin() + i + 4, [](char c) { return c >= '0' && c <= '7'; })) {
      out.push_back(static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      // Skips the digits; the loop's own step then passes the backslash.
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

Result<std::vector<Mount>> ReadMounts(const std::string& path) {
  auto text = ReadFileText(path);
  if (!text.ok()) return text.error();
  std::vector<Mount> mounts;
  for (const auto& line : SplitOn(*text, '\n')) {
    // The line is split before any path is unescaped, otherwise a blank inside a path would shift
    // the fields after it.
    auto f = Fields(line);
    if (f.empty()) continue;
    // id parent major:minor root point options [optional...] - type source superoptions
    auto dash = std::find(f.begin(), f.end(), "-");
    // The number of optional fields varies, so the type and super options are found from the dash
    // and not by a fixed index. The checks guarantee six fields before it and three after it,
    // which makes the accesses below valid.
    if (f.size() < 6 || dash == f.end() || f.end() - dash < 4 || dash - f.begin() < 6)
      return Error::New(fmt::format("malformed line in {}: {}", path, line));
    mounts.push_back(Mount{UnescapeOctal(f[3]), UnescapeOctal(f[4]), dash[1], SplitOn(dash[3], ',')});
  }
  return mounts;
}

// Each line has the form id:controllers:path. Only the first two colons separate, so a path may
// itself contain colons.
Result<std::vector<Membership>> ReadMemberships(const std::string& path) {
  auto text = ReadFileText(path);
  if (!text.ok()) return text.error();
  std::vector<Membership> out;
  for (const auto& line : SplitOn(*text, '\n')) {
    if (line.empty()) continue;
    auto first = line.find(':');
    auto second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) return Error::New(fmt::format("malformed line in {}: {}", path, line));
    Membership m{line.substr(0, first), {}, line.substr(second + 1)};
    // For a v2 line such as "0::/app" the list must stay empty. SplitOn would return one empty
    // string for it, and FindHierarchy would no longer recognise the line.
    if (second > first + 1)
      m.controllers = SplitOn(std::string_view(line).substr(first + 1, second - first - 1), ',');
    out.push_back(std::move(m));
  }
  return out;
}

// Where the process's own cgroup of one hierarchy sits in this file system,
// and the root of that hierarchy's mount.
struct Hierarchy {
  bool v2 = false;
  // Equals mountDir when the process's own path cannot be placed below the mount.
  std::string dir;
  std::string mountDir;
};

// Moves a mount point from the default root to the given one: with root /tmp/t, /sys/fs/cgroup/cpu
// becomes /tmp/t/cpu. The check for a slash after the prefix keeps a sibling such as
// /sys/fs/cgroup2 unchanged.
std::string Rebase(const std::string& mountPoint, const std::string& root) {
  if (mountPoint == kDefaultRoot) return root;
  if (mountPoint.size() > kDefaultRoot.size() && mountPoint.starts_with(kDefaultRoot) &&
      mountPoint[kDefaultRoot.size()] == '/')
    return root + mountPoint.substr(kDefaultRoot.size());
  return mountPoint;
}

// Leading slashes of rel are dropped, so the path "/" gives dir itself and not dir with a trailing
// slash.
std::string JoinPath(const std::string& dir, std::string_view rel) {
  while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  if (rel.empty()) return dir;
  return dir + "/" + std::string(rel);
}

// A v1 hierarchy carrying the controller wins over the v2 one: in the hybrid
// layout the v2 hierarchy is mounted too but has no controllers.
Result<std::optional<Hierarchy>> FindHierarchy(const CgroupFiles& files, std::string_view controller) {
  auto mounts = ReadMounts(files.mountInfo);
  if (!mounts.ok()) return mounts.error();
  auto members = ReadMemberships(files.selfCgroup);
  if (!members.ok()) return members.error();

  const Mount* mount = nullptr;
  const Membership* member = nullptr;
  bool v2 = false;
  for (const auto& m : *mounts)
    if (m.fsType == "cgroup" && Contains(m.superOptions, controller)) {
      mount = &m;
      break;
    }
  if (mount != nullptr) {
    for (const auto& m : *members)
      if (Contains(m.controllers, controller)) member = &m;
  } else {
    for (const auto& m : *mounts)
      if (m.fsType == "cgroup2") {
        mount = &m;
        break;
      }
    // No hierarchy at all is a valid answer that callers treat as no limit, not an error.
    if (mount == nullptr) return std::optional<Hierarchy>();
    v2 = true;
    for (const auto& m : *members)
      if (m.hierarchyId == "0" && m.controllers.empty()) member = &m;
  }

  Hierarchy h{v2, {}, Rebase(mount->point, files.root)};
  // The fallback if no membership was found or its path lies outside the part of the hierarchy
  // that is mounted.
  h.dir = h.mountDir;
  if (member != nullptr) {
    const std::string& p = member->path;
    const std::string& r = mount->root;
    // Membership paths count from the hierarchy's root, but the mount may show only a subtree.
    // With mount root /a/b, the path /a/b/c maps to c below the mount point, and /a/bc is rejected
    // by the slash check. The root "/" needs its own branch because the character after it is not
    // a slash.
    if (r == "/")
      h.dir = JoinPath(h.mountDir, p);
    else if (p == r || (p.starts_with(r) && p.size() > r.size() && p[r.size()] == '/'))
      h.dir = JoinPath(h.mountDir, std::string_view(p).substr(r.size()));
  }
  return std::optional<Hierarchy>(std::move(h));
}

// The file in the process's own cgroup, or at the mount's root when the own
// cgroup is not visible: containers often mount just their own cgroup while
// /proc/self/cgroup still names the host's path. Empty when in neither.
std::string LocateFile(const Hierarchy& h, const std::string& name) {
  // With an error code, exists does not throw; a path that cannot be examined counts as absent and
  // the next directory is tried.
  std::error_code ec;
  for (const auto& dir : {h.dir, h.mountDir}) {
    std::string p = JoinPath(dir, name);
    if (std::filesystem::exists(p, ec)) return p;
  }
  return "";
}

// The file must hold exactly one field; an empty file or a second value is an error, not zero.
Result<int64_t> ReadNumberFile(const std::string& path) {
  auto text = ReadFileText(path);
  if (!text.ok()) return text.error();
  auto f = Fields(*text);
  if (f.size() != 1) return Error::New(fmt::format("unexpected content in {}: {}", path, Quote(*text)));
  auto n = ParseInt64(f[0]);
  if (!n.ok()) return Error::Wrap("bad value in " + path, n.error());
  return n;
}

Result<std::optional<int>> CpusFromQuota(int64_t quota, int64_t period, const std::string& path) {
  // Must come before the division below, which a zero period would break.
  if (period <= 0) return Error::New(fmt::format("invalid CPU period {} in {}", period, path));
  // The kernel accepts no quota below 1 ms; anything not positive means none.
  if (quota <= 0) return std::optional<int>();
  // Rounds up: 150000 over 100000 gives 1 + 1 = 2, and 50000 gives 0 + 1 = 1, so a positive quota
  // never yields zero CPUs. Testing the remainder avoids adding to the quota, which could
  // overflow.
  int64_t cpus = quota / period + (quota % period != 0 ? 1 : 0);
  return std::optional<int>(static_cast<int>(std::min<int64_t>(cpus, INT_MAX)));
}

Result<std::optional<int>> CpuLimitV1(const Hierarchy& h) {
  std::string quotaFile = LocateFile(h, "cpu.cfs_quota_us");
  // Unlike v2, a v1 file found in neither place does not mean no limit; the path is still read so
  // that the failure is reported with a name.
  if (quotaFile.empty()) quotaFile = JoinPath(h.dir, "cpu.cfs_quota_us");
  auto quota = ReadNumberFile(quotaFile);
  if (!quota.ok()) return quota.error();
  // The period is read beside the quota file that was found, since the two values only make sense
  // as a pair from one cgroup.
  auto dir = quotaFile.substr(0, quotaFile.rfind('/'));
  auto period = ReadNumberFile(JoinPath(dir, "cpu.cfs_period_us"));
  if (!period.ok()) return period.error();
  return CpusFromQuota(*quota, *period, dir);
}

Result<std::optional<int>> CpuLimitV2(const Hierarchy& h) {
  std::string file = LocateFile(h, "cpu.max");
  // The CPU controller is not enabled for this cgroup.
  if (file.empty()) return std::optional<int>();
  auto text = ReadFileText(file);
  if (!text.ok()) return text.error();
  // The file holds a quota and optionally a period: "150000 100000" means 2 CPUs after rounding,
  // and "max 100000" means no limit.
  auto f = Fields(*text);
  if (f.empty() || f.size() > 2) return Error::New(fmt::format("unexpected content in {}: {}", file, Quote(*text)));
  if (f[0] == "max") return std::optional<int>();
  auto quota = ParseInt64(f[0]);
  if (!quota.ok()) return Error::Wrap("bad quota in " + file, quota.error());
  // The kernel's default period in microseconds, used when the line has only the quota.
  int64_t period = 100000;
  if (f.size() == 2) {
    auto p = ParseInt64(f[1]);
    if (!p.ok()) return Error::Wrap("bad period in " + file, p.error());
    period = *p;
  }
  return CpusFromQuota(*quota, period, file);
}

// v1 shows "no limit" as the largest long rounded down to the page size, so
// the exact figure depends on the page size; no real limit comes near 4 EiB.
constexpr int64_t kV1Unlimited = int64_t{1} << 62;

Result<std::optional<int64_t>> MemoryLimitV1(const Hierarchy& h) {
  std::string file = LocateFile(h, "memory.limit_in_bytes");
  if (file.empty()) file = JoinPath(h.dir, "memory.limit_in_bytes");
  auto limit = ReadNumberFile(file);
  if (!limit.ok()) return limit.error();
  // With 4 KiB pages the unlimited figure is 9223372036854771712, well above this bound of
  // 4611686018427387904, and so reads as no limit.
  if (*limit >= kV1Unlimited) return std::optional<int64_t>();
  return std::optional<int64_t>(*limit);
}

Result<std::optional<int64_t>> MemoryLimitV2(const Hierarchy& h) {
  std::string file = LocateFile(h, "memory.max");
  // The memory controller is not enabled for this cgroup.
  if (file.empty()) return std::optional<int64_t>();
  auto text = ReadFileText(file);
  if (!text.ok()) return text.error();
  auto f = Fields(*text);
  if (f.size() != 1) return Error::New(fmt::format("unexpected content in {}: {}", file, Quote(*text)));
  // Has to be tested before parsing, because the word is a valid value but not a number.
  if (f[0] == "max") return std::optional<int64_t>();
  auto limit = ParseInt64(f[0]);
  if (!limit.ok()) return Error::Wrap("bad value in " + file, limit.error());
  return std::optional<int64_t>(*limit);
}

int AvailableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask counts the CPUs this process may use, not those of the machine. The call
  // fails where the kernel's mask does not fit the fixed-size set, hence the fallback;
  // hardware_concurrency may return 0, so at least 1 is enforced.
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

// Zero means not fitted yet and makes EffectiveCpuCount ask the system. The two values are stored
// separately, so a concurrent reader may see one new and one old.
std::atomic<int> gCpuCount{0};
std::atomic<int64_t> gMemoryLimit{0};

}  // namespace

Result<std::optional<int>> CgroupCpuLimit(const CgroupFiles& files) {
  auto h = FindHierarchy(files, "cpu");
  if (!h.ok()) return h.error();
  if (!h->has_value()) return std::optional<int>();
  // The outer layer of h carries the error and the inner one the absence of a hierarchy; both are
  // ruled out by now, so the double dereference is valid.
  return (*h)->v2 ? CpuLimitV2(**h) : CpuLimitV1(**h);
}

Result<std::optional<int64_t>> CgroupMemoryLimit(const CgroupFiles& files) {
  auto h = FindHierarchy(files, "memory");
  if (!h.ok()) return h.error();
  if (!h->has_value()) return std::optional<int64_t>();
  return (*h)->v2 ? MemoryLimitV2(**h) : MemoryLimitV1(**h);
}

Result<int64_t> SystemTotalMemory(const std::string& meminfo) {
  auto text = ReadFileText(meminfo);
  if (!text.ok()) return text.error();
  for (const auto& line : SplitOn(*text, '\n')) {
    if (!line.starts_with("MemTotal:")) continue;
    // Nine is the length of "MemTotal:".
    auto f = Fields(std::string_view(line).substr(9));
    if (f.size() != 2 || f[1] != "kB")
      return Error::New(fmt::format("unexpected MemTotal line in {}: {}", meminfo, Quote(line)));
    auto kb = ParseInt64(f[0]);
    if (!kb.ok()) return Error::Wrap("bad MemTotal in " + meminfo, kb.error());
    // Checking the range first keeps the multiplication from overflowing; 16384000 kB, for
    // instance, gives 16777216000 bytes.
    if (*kb <= 0 || *kb > INT64_MAX / 1024)
      return Error::New(fmt::format("implausible MemTotal in {}: {} kB", meminfo, *kb));
    return *kb * 1024;
  }
  return Error::New("no MemTotal in " + meminfo);
}

ProcessLimits FitProcessLimits(const ProcessLimits& current, const LimitSources& sources, std::ostream& out) {
  // Starting from the current values means that whatever is not overwritten below stays in force.
  ProcessLimits next = current;

  auto cpus = CgroupCpuLimit(sources.cgroup);
  if (!cpus.ok()) {
    // Without a quota nothing is printed and the count stays; a failure here does not stop the
    // memory part.
    out << "CPU limit error: " << cpus.error().Message() << "\n";
  } else if (cpus->has_value() && **cpus != current.cpuCount) {
    next.cpuCount = **cpus;
    out << fmt::format("CPU limit: using {} CPUs (was {})\n", next.cpuCount, current.cpuCount);
  }

  int64_t basis = 0;
  auto limit = CgroupMemoryLimit(sources.cgroup);
  if (limit.ok() && limit->has_value()) {
    basis = **limit;
  } else {
    // The system's memory still bounds us; say why the container's was not used.
    if (!limit.ok()) out << "Mem limit error: " << limit.error().Message() << "\n";
    auto total = SystemTotalMemory(sources.meminfo);
    if (!total.ok()) {
      out << "Mem limit error: " << total.error().Message() << "\n";
      // Gives up on memory only; a CPU count fitted above is still returned.
      return next;
    }
    basis = *total;
  }
  // The fraction is cut off: a limit of 1073741824 bytes gives 1020054732. The remaining 5 percent
  // is left as headroom below the limit.
  auto soft = static_cast<int64_t>(static_cast<double>(basis) * 0.95);
  if (soft != current.memoryLimitBytes) {
    next.memoryLimitBytes = soft;
    out << fmt::format("Memory limit: {} bytes (was {})\n", soft, current.memoryLimitBytes);
  }
  return next;
}

void ApplyProcessLimits(std::ostream& out) {
  // On the first call the current CPU count comes from the affinity mask. It is stored below even
  // when no quota applies, so later changes of the mask are no longer noticed. The empty sources
  // select the default system paths.
  auto next = FitProcessLimits({EffectiveCpuCount(), MemoryLimitBytes()}, {}, out);
  gCpuCount = next.cpuCount;
  gMemoryLimit = next.memoryLimitBytes;
}

void ApplyProcessLimits() {
  ApplyProcessLimits(std::cout);
  std::cout.flush();
}

int EffectiveCpuCount() {
  int n = gCpuCount.load();
  return n > 0 ? n : AvailableCpus();
}

int64_t MemoryLimitBytes() { return gMemoryLimit.load(); }

}  // namespace zv
