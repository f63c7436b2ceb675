#include "core/sentry.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/fault.h"
#include "log/logger.h"
#include "core/testutil.h"
#include "core/thread_ctx.h"
#include "json/json.h"

namespace zv {
namespace {

using ::testing::ExitedWithCode;
using ::testing::KilledBySignal;

// A fault inside a handler on the main loop: the panic reporter gets the
// fault and its stack, the log gets a panic entry, and the process ends
// abnormally.
TEST(CrashGuard, FaultOnMainLoopIsReportedLoggedAndEndsTheProcess) {
  ::zv::testing::LogCapture logs;
  EXPECT_EXIT(
      {
        SetPanicReporter([](const std::string& fault, const std::string& stack) {
          fprintf(stderr, "reported[%s] stack=%s\n", fault.c_str(), stack.empty() ? "no" : "yes");
          return Error::New("backend unreachable");
        });
        CThreadCtx tctx(CThreadCtxOptions{.rpcPort = 0, .rpcAnyPort = false, .startTicking = false, .sideJobs = SideJobMgrConf{10, 1}});
        tctx.GetAsyncHandlerMgr().SendToMain(std::make_unique<FuncHandler>("bad", [](CThreadCtx&) -> Error {
          Panic("counter 'x' is added twice");
        }));
        RunGuarded("main", [&] { tctx.MainLoop(); });
      },
      KilledBySignal(SIGABRT), "reported\\[counter 'x' is added twice\\] stack=yes");
  std::string log = logs.Text();
  EXPECT_NE(log.find(R"("level":"panic")"), std::string::npos) << log;
  EXPECT_NE(log.find(R"("msg":"counter 'x' is added twice","service":"sentry")"), std::string::npos);
  EXPECT_NE(log.find(R"("stacktrace":")"), std::string::npos);
  EXPECT_NE(log.find("Panic reporter send failed: backend unreachable"), std::string::npos);
}

TEST(CrashGuard, FaultOnWorkerThreadEndsTheProcess) {
  ::zv::testing::LogCapture logs;
  EXPECT_EXIT(
      {
        std::thread t([] { RunGuarded("side job worker", [] { throw std::runtime_error("vector::at"); }); });
        t.join();
        std::_Exit(0);
      },
      KilledBySignal(SIGABRT), "fault in side job worker thread");
  EXPECT_NE(logs.Text().find(R"("level":"panic","ts")"), std::string::npos);
}

TEST(CrashGuard, NoFaultNoReport) {
  int ran = 0;
  RunGuarded("quiet", [&] { ++ran; });
  EXPECT_EQ(ran, 1);
}

TEST(ErrorReporterHook, SkippedWhileUnset) {
  SetErrorReporter(nullptr);
  EXPECT_FALSE(HasErrorReporter());
  EXPECT_FALSE(ReportError(Error::New("x"), false, "main"));
  std::string seen;
  SetErrorReporter([&](const Error& e, bool withStack, const std::string& component) {
    seen = e.Message() + "|" + (withStack ? "stack" : "nostack") + "|" + component;
    return true;
  });
  EXPECT_TRUE(ReportError(Error::New("lost config"), true, "config-fetcher"));
  EXPECT_EQ(seen, "lost config|stack|config-fetcher");
  SetErrorReporter(nullptr);
}

// ThreadSanitizer delivers signals late, at its own points, so the fatal
// path is proven in the other builds.
#if !defined(__SANITIZE_THREAD__)
// A fatal signal leaves one whole log line: the time in the log's own
// format, the signal and the stack as frames an operator can resolve
// (module+offset), and the process still dies of the signal.
TEST(CrashGuard, FatalSignalLeavesAWholeLogLineWithTimeAndStack) {
  char path[] = "/tmp/zv-crash-log-XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  const auto before = std::chrono::system_clock::now();
  EXPECT_EXIT(
      {
        SetCrashLogFd(fd);
        InstallCrashSignalHandlersForTest();
        ::raise(SIGSEGV);
      },
      KilledBySignal(SIGSEGV), "fatal signal SIGSEGV");
  const auto after = std::chrono::system_clock::now();
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::pread(fd, buf, sizeof buf, off_t(text.size()))) > 0) text.append(buf, size_t(n));
  ::close(fd);
  ::unlink(path);

  ASSERT_FALSE(text.empty());
  ASSERT_EQ(text.back(), '\n');
  ASSERT_EQ(text.find('\n'), text.size() - 1) << "one line: " << text;
  auto line = json::Parse(text);
  ASSERT_TRUE(line.ok()) << text;
  auto text_of = [&](std::string_view key) {
    const json::Value* v = line->Find(key);
    return v && v->IsString() ? v->Text() : std::string("<missing>");
  };
  EXPECT_EQ(text_of("level"), "panic");
  EXPECT_EQ(text_of("msg"), "fatal signal SIGSEGV");
  EXPECT_EQ(text_of("service"), "sentry");
  // The same text the logger writes for a moment between the two clocks
  // (to the second: the handler has microseconds of its own).
  const std::string ts = text_of("ts");
  ASSERT_EQ(ts.size(), FormatLogTime(before).size()) << ts;
  EXPECT_GE(ts.substr(0, 15), FormatLogTime(before).substr(0, 15)) << ts;
  EXPECT_LE(ts.substr(0, 15), FormatLogTime(after).substr(0, 15)) << ts;
  const std::string stack = text_of("stacktrace");
  size_t frames = 0, resolved = 0;
  for (size_t at = 0; at <= stack.size();) {
    size_t end = stack.find('\n', at);
    if (end == std::string::npos) end = stack.size();
    std::string frame = stack.substr(at, end - at);
    ++frames;
    if (frame.find("+0x") != std::string::npos) ++resolved;
    at = end + 1;
  }
  EXPECT_GE(frames, 3u) << stack;
  EXPECT_NE(stack.find(program_invocation_short_name), std::string::npos) << stack;
  EXPECT_GE(resolved, frames - 1) << stack;
}

// Lines logged but not yet written when the signal arrives are written to
// the log file before the report.
TEST(CrashGuard, FatalSignalWritesTheLinesLoggedBeforeItFirst) {
  ::zv::testing::LogCapture logs;
  auto log = GetOrCreateLogger("before", Level::Info);
  log.Info("written at once");
  FlushLoggers();
  // Only the crash path can write what the child logs now.
  PauseLogWritersForTest(true);
  EXPECT_EXIT(
      {
        log.Info("collected", {F("n", 1)});
        log.Warn("collected", {F("n", 2)});
        InstallCrashSignalHandlersForTest();
        ::raise(SIGSEGV);
      },
      KilledBySignal(SIGSEGV), "fatal signal SIGSEGV");
  PauseLogWritersForTest(false);
  std::istringstream lines(logs.Text());
  std::vector<std::string> seen;
  for (std::string l; std::getline(lines, l);) {
    auto doc = json::Parse(l);
    ASSERT_TRUE(doc.ok()) << l;
    seen.push_back(doc->Find("level")->Text() + " " + doc->Find("msg")->Text() +
                   (doc->Find("n") ? " " + doc->Find("n")->Text() : ""));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"info written at once", "info collected 1", "warn collected 2",
                                            "panic fatal signal SIGSEGV"}));
}
#endif

}  // namespace
}  // namespace zv
