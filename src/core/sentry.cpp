#include "core/sentry.h"

#include <execinfo.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>

#include "core/fault.h"
#include "core/logger.h"

namespace zv {

namespace {
std::mutex hooksMu;
ErrorReporterFn errorReporter;
PanicReporterFn panicReporter;
FatalReporterFn fatalReporter;
std::atomic<int> crashLogFd{-1};
}  // namespace

void SetErrorReporter(ErrorReporterFn fn) {
  std::lock_guard lk(hooksMu);
  errorReporter = std::move(fn);
}

void SetPanicReporter(PanicReporterFn fn) {
  std::lock_guard lk(hooksMu);
  panicReporter = std::move(fn);
}

void SetFatalReporter(FatalReporterFn fn) {
  std::lock_guard lk(hooksMu);
  fatalReporter = std::move(fn);
}

bool ReportFatal(const Error& err, const std::string& component) {
  FatalReporterFn fn;
  {
    std::lock_guard lk(hooksMu);
    fn = fatalReporter;
  }
  if (!fn) return false;
  fn(err, component);
  return true;
}

bool HasErrorReporter() {
  std::lock_guard lk(hooksMu);
  return static_cast<bool>(errorReporter);
}

bool ReportError(const Error& err, bool withStack, const std::string& component) {
  ErrorReporterFn fn;
  {
    std::lock_guard lk(hooksMu);
    fn = errorReporter;
  }
  return fn ? fn(err, withStack, component) : false;
}

void SentryRecover() {
  std::string what = "unknown fault";
  std::string stack;
  try {
    throw;
  } catch (const Fault& f) {
    what = f.what();
    stack = f.Stack();
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  if (stack.empty()) stack = CaptureStackTrace(1);
  auto log = GetOrCreateLogger("sentry", Level::Warn);
  PanicReporterFn reporter;
  {
    std::lock_guard lk(hooksMu);
    reporter = panicReporter;
  }
  if (reporter) {
    if (auto err = reporter(what, stack)) log.Warnf("Panic reporter send failed: {}", err.Message());
  }
  log.Log(Level::Panic, what, {}, std::source_location::current(), &stack);
  // The panic level throws; reaching here means the entry was not raised.
  throw Fault(what);
}

void RunGuarded(std::string_view where, const std::function<void()>& body) {
  try {
    try {
      body();
    } catch (...) {
      SentryRecover();
    }
  } catch (...) {
    SyncLoggers();
    std::string msg = "fatal: fault in " + std::string(where) + " thread\n";
    (void)!::write(2, msg.data(), msg.size());
    std::abort();
  }
}

void SetCrashLogFd(int fd) { crashLogFd.store(fd, std::memory_order_relaxed); }

namespace {

void WriteAll(int fd, const char* s, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, s, n);
    if (w <= 0) return;
    s += w;
    n -= size_t(w);
  }
}

[[maybe_unused]] void CrashSignalHandler(int sig) {
  // Async-signal-safe only: fixed text, backtrace_symbols_fd, write, raise.
  const char* name = sig == SIGSEGV ? "SIGSEGV" : sig == SIGBUS ? "SIGBUS" : sig == SIGFPE ? "SIGFPE" : "SIGILL";
  char line[160];
  size_t n = 0;
  auto add = [&](const char* s) {
    while (*s && n < sizeof line - 1) line[n++] = *s++;
  };
  add("{\"level\":\"panic\",\"msg\":\"fatal signal ");
  add(name);
  add("\",\"service\":\"sentry\"}\n");
  void* frames[64];
  int depth = ::backtrace(frames, 64);
  int fd = crashLogFd.load(std::memory_order_relaxed);
  WriteAll(2, line, n);
  ::backtrace_symbols_fd(frames, depth, 2);
  if (fd >= 0 && fd != 2) WriteAll(fd, line, n);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

}  // namespace

void InstallCrashSignalHandlers() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers' own handlers report more than ours could.
  return;
#else
  // backtrace() loads libgcc on first use, which is not signal-safe: warm it.
  void* warm[1];
  ::backtrace(warm, 1);
  struct sigaction sa {};
  sa.sa_handler = CrashSignalHandler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESETHAND;
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) ::sigaction(sig, &sa, nullptr);
#endif
}

}  // namespace zv
