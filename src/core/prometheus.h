#pragma once
// The agent's counters for Prometheus, opt-in (PROMETHEUS_LISTEN): a
// read-only HTTP server of its own, apart from the control API, that
// answers GET (and HEAD) /metrics with every counter group in the text
// exposition format 0.0.4 and /healthz with "ok" once the main loop has
// answered. Nothing else is served: other paths are 404, other methods 405,
// so no control method, configuration or secret is reachable on the port.
//
// Threads: one event-driven libmicrohttpd thread reads and writes every
// connection (bounded in number, memory and idle time). Counters are read
// on the main loop only, so a request is parked (suspended), the main loop
// renders the page in a handler, and the connection is woken with it; a
// stuck main loop therefore fails the health check as well.
#include <microhttpd.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "core/counters.h"
#include "core/env.h"

namespace zv {

class CThreadCtx;

// What a Prometheus client reports as process_*, from /proc.
struct ProcessFigures {
  double cpuSeconds = 0;
  double startTimeSeconds = 0;  // since the epoch
  uint64_t residentBytes = 0;
  uint64_t virtualBytes = 0;
  uint64_t openFds = 0;
  uint64_t maxFds = 0;
  uint64_t threads = 0;
};
// procSelf is /proc/self (tests point it at a copy); bootTime is btime of
// /proc/stat, clockTicks sysconf(_SC_CLK_TCK).
Result<ProcessFigures> ReadProcessFigures(const std::string& procSelf, double bootTime, long clockTicks,
                                          long pageSize);
Result<ProcessFigures> ReadOwnProcessFigures();

// The exposition text of the counter vectors, then the process figures.
// Metric names: "zv_", the group's name and the counter's in snake case,
// "_total" for counts; gauges (current levels) without it; "Ms" timestamps
// as _timestamp_seconds. Per-type collection counters ("device_import.failed")
// become one family with collection and outcome labels; a group's labels
// become labels. Help texts are the declarations'. Text cells are left out.
std::string RenderPrometheus(const std::vector<CCounterDbVecPtr>& sources, const ProcessFigures* process);

// Runs on the main loop: the counter vectors to show.
using PrometheusSources = std::function<std::vector<CCounterDbVecPtr>()>;

inline constexpr unsigned kMetricsIdleTimeoutSec = 10;
inline constexpr unsigned kMetricsMaxConnections = 64;
inline constexpr size_t kMetricsConnMemory = 32u << 10;
// Requests waiting for the main loop at once; more are answered 503.
inline constexpr size_t kMetricsMaxParked = 16;

class CPrometheusServer {
 public:
  // Binds the address (SO_REUSEADDR, no SO_REUSEPORT) and starts serving.
  static Result<std::unique_ptr<CPrometheusServer>> Start(CThreadCtx& tctx, const ListenAddress& at,
                                                          PrometheusSources sources);
  ~CPrometheusServer();
  CPrometheusServer(const CPrometheusServer&) = delete;
  CPrometheusServer& operator=(const CPrometheusServer&) = delete;

  uint16_t Port() const { return port_; }
  // Answers parked requests with 503 and closes the port. Idempotent.
  void Stop();

  struct Shared;

 private:
  CPrometheusServer(CThreadCtx& tctx, PrometheusSources sources);
  static MHD_Result OnRequest(void* cls, MHD_Connection* conn, const char* url, const char* method,
                              const char* version, const char* data, size_t* size, void** state);
  static void OnCompleted(void* cls, MHD_Connection* conn, void** state, MHD_RequestTerminationCode why);

  CThreadCtx& tctx_;
  PrometheusSources sources_;
  std::shared_ptr<Shared> shared_;
  int listenFd_ = -1;
  uint16_t port_ = 0;
};

// The server PROMETHEUS_LISTEN asks for, or null when it is unset; an
// unusable value or address is an error naming the variable.
Result<std::unique_ptr<CPrometheusServer>> StartPrometheusFromEnv(CThreadCtx& tctx, PrometheusSources sources);

}  // namespace zv
