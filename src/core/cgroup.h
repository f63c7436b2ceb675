#pragma once
// The CPU and memory limits of the container the process runs in, read from
// cgroup v1 or v2, and the process-wide limits fitted to them at start.
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>

#include "base/error.h"

namespace zv {

// Where the cgroup facts come from. Mount points that mountinfo lists under
// /sys/fs/cgroup are looked up under root instead, so a prepared tree can
// stand in for the real one.
struct CgroupFiles {
  std::string root = "/sys/fs/cgroup";
  std::string selfCgroup = "/proc/self/cgroup";
  std::string mountInfo = "/proc/self/mountinfo";
};

// CPUs allowed by the quota, a fractional quota rounded up; nullopt when no
// quota applies or the process is under no cgroup CPU controller.
Result<std::optional<int>> CgroupCpuLimit(const CgroupFiles& files = {});

// Memory limit in bytes; nullopt when none is set or the process is under no
// cgroup memory controller.
Result<std::optional<int64_t>> CgroupMemoryLimit(const CgroupFiles& files = {});

// MemTotal of a /proc/meminfo file, in bytes.
Result<int64_t> SystemTotalMemory(const std::string& meminfo = "/proc/meminfo");

struct ProcessLimits {
  int cpuCount = 0;
  // 0 means no limit.
  int64_t memoryLimitBytes = 0;
};

struct LimitSources {
  CgroupFiles cgroup;
  std::string meminfo = "/proc/meminfo";
};

// The limits to use from now on given the current ones: the CPU count from
// the quota, and 0.95 of the container's memory limit (of the system's total
// memory when the container sets none). Writes one line to out for each value
// that changed or could not be determined; a value that could not be
// determined stays as it was.
ProcessLimits FitProcessLimits(const ProcessLimits& current, const LimitSources& sources, std::ostream& out);

// Fits the process-wide limits to the real container, reporting on out.
void ApplyProcessLimits(std::ostream& out);
void ApplyProcessLimits();  // reports on standard output

// CPUs to size thread pools by: the quota's count once ApplyProcessLimits has
// run, the CPUs this process may run on before.
int EffectiveCpuCount();
// The soft cap for the process's own memory use; 0 until ApplyProcessLimits
// has set one.
int64_t MemoryLimitBytes();

}  // namespace zv
