#pragma once
// Facts about the deployment taken from environment variables once at
// process start, and the strict number and flag readers behind them.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zv {

// Looks a variable up: nullopt when it is not set at all, which differs from
// set-but-empty for the presence-only flags.
using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;

// The real process environment.
std::optional<std::string> LookupEnv(const std::string& name);

// The value as a signed decimal integer ("+8" and "-3" included); def when
// the variable is absent, empty, not a number or outside int.
int GetEnvInt(const std::string& name, int def, const EnvLookup& lookup = LookupEnv);

// true for 1 t T TRUE true True, false for 0 f F FALSE false False; def for
// anything else, absent or empty.
bool GetEnvBool(const std::string& name, bool def, const EnvLookup& lookup = LookupEnv);

struct EnvValues {
  bool IsK8sEnv = false;
  bool IsEcsEnv = false;
  bool IsCorvaneCloudEnv = false;
  std::string ZentrovaEnvironment;
  bool IsZentrovaEnv = false;
  std::string ZentrovaInstance;
  std::string ZentrovaPartition;
  std::string ZentrovaRegion;
  bool ZentrovaIsDR = false;
  std::string MemRequest;
  // Kept as given, negative included: the side-job manager decides what a
  // count below one means.
  int SideJobNumWorkers = 100;
  int PprofHttpPort = 0;
  // PROMETHEUS_LISTEN as given; empty: no metrics server.
  std::string PrometheusListen;

  bool operator==(const EnvValues&) const = default;
};

EnvValues ReadEnvValues(const EnvLookup& lookup);

// The process-wide values, read from the real environment on first use.
const EnvValues& Env();
// Reads them now, so that the read happens before any thread starts.
void InitEnv();

// A numeric listening address: "IPv4:PORT" or "[IPv6]:PORT", port 1-65535.
// Host names are refused, so the address bound is the one written.
struct ListenAddress {
  std::string host;  // without brackets
  uint16_t port = 0;
  bool ipv6 = false;
};
Result<ListenAddress> ParseListenAddress(std::string_view text);

// Signed decimal with an optional sign and nothing else around it; errors
// read `parsing "x": invalid syntax` or `parsing "x": value out of range`.
Result<int64_t> ParseInt64(std::string_view text);

// The whole file; the error reads "open <path>: <reason>".
Result<std::string> ReadFileText(const std::string& path);

// Largest document read from a file the agent is pointed at.
inline constexpr int64_t kMaxDocumentFile = int64_t{64} << 20;
// The whole of a regular file of at most maxBytes. Anything else (a FIFO,
// a device, a directory) is refused without waiting for it, so that a path
// given from outside can neither block the caller nor exhaust its memory.
Result<std::string> ReadRegularFile(const std::string& path, int64_t maxBytes = kMaxDocumentFile);

}  // namespace zv
