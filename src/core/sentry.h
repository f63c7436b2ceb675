#pragma once
// The crash guard and the two process-wide reporting hooks. A fault (any
// exception) that leaves a guarded body is handed to the panic reporter when
// one is installed, logged at panic level with its stack, and ends the
// process abnormally. Fatal signals get a best-effort report written with
// async-signal-safe calls only, then the signal is raised again.
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zv {

using ErrorReporterFn = std::function<bool(const Error& err, bool withStack, const std::string& component)>;
using PanicReporterFn = std::function<Error(const std::string& faultValue, const std::string& stack)>;
// Sends at once (the process is about to end); the error reporter's
// queue would never be sent.
using FatalReporterFn = std::function<void(const Error& err, const std::string& component)>;

void SetErrorReporter(ErrorReporterFn fn);
void SetPanicReporter(PanicReporterFn fn);
void SetFatalReporter(FatalReporterFn fn);
// False when no fatal reporter is installed.
bool ReportFatal(const Error& err, const std::string& component);
// False when no reporter is installed or it refused the report.
bool ReportError(const Error& err, bool withStack, const std::string& component);
bool HasErrorReporter();

// Reports the exception in flight (call from a catch block): panic
// reporter, then a panic-level entry of the "sentry" logger, which throws
// the fault again. Outer guards of the same thread report again.
[[noreturn]] void SentryRecover();

// Runs body on this thread under the guard; a fault ends the process.
void RunGuarded(std::string_view where, const std::function<void()>& body);

// Installs the handlers for fatal signals (SIGSEGV, SIGBUS, SIGFPE, SIGILL).
void InstallCrashSignalHandlers();
// The same, also in sanitizer builds (whose own handlers are kept there).
void InstallCrashSignalHandlersForTest();

}  // namespace zv
