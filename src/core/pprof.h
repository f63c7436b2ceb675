#pragma once
// The optional profiling pages: a small HTTP server on 127.0.0.1 only that
// serves gperftools CPU profiles, tcmalloc heap samples, the thread list and
// the command line under /debug/pprof/. Started at process start when
// PPROF_HTTP_PORT is a positive number.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "base/error.h"

namespace zv {

struct PprofServerState;  // pprof.cpp

class PprofServer {
 public:
  PprofServer();
  ~PprofServer();  // stops
  PprofServer(const PprofServer&) = delete;
  PprofServer& operator=(const PprofServer&) = delete;

  // Binds 127.0.0.1:port (0: the system chooses) and serves on a thread of
  // its own under the crash guard. A failure to listen, now or later, is
  // printed to `out` as one line; `out` must outlive the serving.
  Error Start(uint16_t port, std::ostream& out = std::cout);
  // Closes the listener, cuts a running CPU profile short (503) and joins.
  void Stop();
  // The bound port while serving, else 0.
  uint16_t Port() const { return port_.load(); }


 private:
  std::mutex mu_;  // serialises Start and Stop
  std::shared_ptr<PprofServerState> state_;
  std::thread thread_;
  std::atomic<uint16_t> port_{0};
};

// The "seconds" of the CPU profile page: empty means 30, other numbers are
// clamped to 1..300, anything else is an error.
Result<int> ParseProfileSeconds(std::string_view text);

// The process-wide server; never destroyed, so exit does not wait on it.
PprofServer& ProcessPprofServer();
// When port > 0: prints "Starting pprof server on port <port>" to `out` and
// starts the process-wide server (errors are printed, the caller goes on).
void StartPprof(int port, std::ostream& out = std::cout);
// StartPprof with Env().PprofHttpPort.
void StartPprofFromEnv(std::ostream& out = std::cout);

// Hands the allocator's free memory back to the system (tcmalloc's free
// lists, or glibc's arenas): after a burst such as a large document, the
// process would otherwise keep its peak size for good.
void ReleaseFreeMemory();
// The same when the allocator holds at least `bytes` free; cheap otherwise.
void ReleaseFreeMemoryOver(size_t bytes);

}  // namespace zv
