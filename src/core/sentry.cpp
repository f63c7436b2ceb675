#include "core/sentry.h"

#include <execinfo.h>
#include <link.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <iterator>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>

#include "base/fault.h"
#include "log/logger.h"

namespace zv {

namespace {
std::mutex hooksMu;
ErrorReporterFn errorReporter;
PanicReporterFn panicReporter;
FatalReporterFn fatalReporter;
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


namespace {

void WriteAll(int fd, const char* s, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, s, n);
    if (w <= 0) return;
    s += w;
    n -= size_t(w);
  }
}

// The modules loaded at start, so a frame can be written as module+offset
// (what addr2line and pprof take) without asking the loader in the handler.
struct Module {
  uintptr_t base = 0, end = 0;
  char name[96] = {};
};
Module modules[48];
std::atomic<int> moduleCount{0};

int NoteModule(dl_phdr_info* info, size_t, void*) {
  int n = moduleCount.load(std::memory_order_relaxed);
  if (n >= int(std::size(modules))) return 1;
  Module& m = modules[n];
  m.base = info->dlpi_addr;
  m.end = 0;
  for (int i = 0; i < info->dlpi_phnum; ++i)
    if (info->dlpi_phdr[i].p_type == PT_LOAD)
      m.end = std::max<uintptr_t>(m.end, info->dlpi_addr + info->dlpi_phdr[i].p_vaddr + info->dlpi_phdr[i].p_memsz);
  // The main program is the one without a name.
  const char* name = info->dlpi_name && *info->dlpi_name ? info->dlpi_name : program_invocation_short_name;
  if (const char* slash = std::strrchr(name, '/')) name = slash + 1;
  size_t k = 0;
  // Only characters that need no escaping inside a JSON string.
  for (; *name && k < sizeof m.name - 1; ++name)
    if (*name != '"' && *name != '\\' && static_cast<unsigned char>(*name) >= 0x20) m.name[k++] = *name;
  m.name[k] = '\0';
  moduleCount.store(n + 1, std::memory_order_relaxed);
  return 0;
}

// A fixed buffer filled with async-signal-safe steps only.
struct SignalLine {
  char buf[8192];
  size_t n = 0;
  void Add(const char* s) {
    while (*s && n < sizeof buf - 3) buf[n++] = *s++;
  }
  void Dec(uint64_t v, int width = 0, char pad = '0') {
    char d[24];
    int k = 0;
    do {
      d[k++] = char('0' + v % 10);
      v /= 10;
    } while (v && k < 24);
    while (k < width && k < 24) d[k++] = pad;
    while (k > 0 && n < sizeof buf - 3) buf[n++] = d[--k];
  }
  void Hex(uintptr_t v) {
    Add("0x");
    char d[2 * sizeof v];
    int k = 0;
    do {
      d[k++] = "0123456789abcdef"[v & 15];
      v >>= 4;
    } while (v);
    while (k > 0 && n < sizeof buf - 3) buf[n++] = d[--k];
  }
};

// The log's "ts" text (local time, "Jul  9 07:30:19.123456") from the
// clock and the zone offset last seen by the logger: no zone database.
void AddLogTime(SignalLine& l) {
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // Set before the handlers were installed, so this only loads it.
  int64_t secs = int64_t(now.tv_sec) + LocalUtcOffsetSeconds();
  int64_t days = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
  int64_t rem = secs - days * 86400;
  // Days to a civil date (proleptic Gregorian), after H. Hinnant.
  int64_t z = days + 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t day = doy - (153 * mp + 2) / 5 + 1;
  int64_t month = mp < 10 ? mp + 3 : mp - 9;
  l.Add(months[month - 1]);
  l.Add(" ");
  l.Dec(uint64_t(day), 2, ' ');
  l.Add(" ");
  l.Dec(uint64_t(rem / 3600), 2);
  l.Add(":");
  l.Dec(uint64_t(rem / 60 % 60), 2);
  l.Add(":");
  l.Dec(uint64_t(rem % 60), 2);
  l.Add(".");
  l.Dec(uint64_t(now.tv_nsec / 1000), 6);
}

void AddFrame(SignalLine& l, uintptr_t pc) {
  int n = moduleCount.load(std::memory_order_relaxed);
  for (int i = 0; i < n; ++i) {
    if (pc >= modules[i].base && pc < modules[i].end) {
      l.Add(modules[i].name);
      l.Add("+");
      l.Hex(pc - modules[i].base);
      return;
    }
  }
  l.Hex(pc);
}

[[maybe_unused]] void CrashSignalHandler(int sig) {
  // Async-signal-safe only: fixed buffers, clock_gettime, backtrace (warmed
  // at install), write, raise, and the logger's own crash step (atomics,
  // nanosleep, write).
  const char* name = sig == SIGSEGV ? "SIGSEGV" : sig == SIGBUS ? "SIGBUS" : sig == SIGFPE ? "SIGFPE" : "SIGILL";
  static SignalLine line;
  line.n = 0;
  line.Add("{\"level\":\"panic\",\"ts\":\"");
  AddLogTime(line);
  line.Add("\",\"msg\":\"fatal signal ");
  line.Add(name);
  line.Add("\",\"service\":\"sentry\",\"stacktrace\":\"");
  void* frames[64];
  int depth = ::backtrace(frames, 64);
  for (int i = 0; i < depth; ++i) {
    if (i > 0) line.Add("\\n");
    AddFrame(line, reinterpret_cast<uintptr_t>(frames[i]));
  }
  line.Add("\"}\n");
  // The lines logged before the fault come first.
  WritePendingLogLines();
  int fd = CrashReportFd();
  if (fd >= 0 && fd != 2) WriteAll(fd, line.buf, line.n);
  WriteAll(2, line.buf, line.n);
  ::backtrace_symbols_fd(frames, depth, 2);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void InstallHandlers() {
  // backtrace() loads libgcc on first use, which is not signal-safe: warm it.
  void* warm[1];
  ::backtrace(warm, 1);
  (void)LocalUtcOffsetSeconds();
  if (moduleCount.load(std::memory_order_relaxed) == 0) ::dl_iterate_phdr(NoteModule, nullptr);
  struct sigaction sa {};
  sa.sa_handler = CrashSignalHandler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESETHAND;
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) ::sigaction(sig, &sa, nullptr);
}

}  // namespace

void InstallCrashSignalHandlers() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers' own handlers report more than ours could.
  return;
#else
  InstallHandlers();
#endif
}

void InstallCrashSignalHandlersForTest() { InstallHandlers(); }

}  // namespace zv
