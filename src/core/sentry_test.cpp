#include "core/sentry.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <thread>

#include "core/fault.h"
#include "core/testutil.h"
#include "core/thread_ctx.h"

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
        CThreadCtx tctx(CThreadCtxOptions{.rpcPort = 0, .rpcAnyPort = false, .startTicking = false, .sideJobs = sideJobMgrConf{10, 1}});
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

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
TEST(CrashGuard, FatalSignalGetsABestEffortReport) {
  EXPECT_EXIT(
      {
        InstallCrashSignalHandlers();
        ::raise(SIGSEGV);
      },
      KilledBySignal(SIGSEGV), "fatal signal SIGSEGV");
}
#endif

}  // namespace
}  // namespace zv
