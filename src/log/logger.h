#pragma once
// Named structured loggers writing JSON lines to one shared output (standard
// output or a size-rotated file). Line keys, in order: level, ts, caller,
// msg, service, the call's fields, stacktrace.
//
// Lines for standard output or error are written by the calling thread. Lines
// for a file are collected in memory, in call order, and handed to the file
// by a writer thread at most a few milliseconds later (at once when much has
// gathered); a thread finding the collection full writes it out itself.
// SyncLoggers, FlushLoggers, Logger::Sync, a dpanic, panic or fatal line,
// normal process exit and the fatal-signal report (WritePendingLogLines)
// write out everything collected before them.
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/gofmt.h"

namespace zv {

namespace json {
class Value;
}

enum class Level : int8_t { Debug = -1, Info = 0, Warn = 1, Error = 2, DPanic = 3, Panic = 4, Fatal = 5 };

// "debug" ... "fatal"; other numbers print as "Level(%d)".
std::string LevelText(int level);
inline std::string LevelText(Level l) { return LevelText(static_cast<int>(l)); }
// Case-insensitive; "" is info; anything else: unrecognized level: "x".
Result<Level> ParseLevel(std::string_view text);

// The longest line written, newline included. A longer line keeps its
// longest values cut down: a string is cut at a character boundary and ends
// in "…[cut N bytes]" (N bytes of the value left out), any other value becomes
// such a string of the start of its JSON text. A field value is never made
// longer than the whole line may be.
inline constexpr size_t kMaxLogLineBytes = 256 * 1024;

// One key and its value already encoded as JSON.
struct Field {
  std::string key;
  std::string json;
};
Field F(std::string_view key, std::string_view v);
Field F(std::string_view key, const char* v);
Field F(std::string_view key, const std::string& v);
Field F(std::string_view key, bool v);
Field F(std::string_view key, double v);
Field F(std::string_view key, const Error& v);
Field F(std::string_view key, const json::Value& v);
// Durations are written as seconds.
Field F(std::string_view key, Duration v);
template <typename T>
  requires std::is_integral_v<T> && (!std::is_same_v<T, bool>)
Field F(std::string_view key, T v) {
  return Field{std::string(key), std::to_string(v)};
}

// A format string that remembers where it was written.
template <typename... Args>
struct FmtLoc {
  template <typename S>
  consteval FmtLoc(const S& s, std::source_location l = std::source_location::current()) : fmt(s), loc(l) {}
  fmt::format_string<Args...> fmt;
  std::source_location loc;
};

class LogSink;
struct LoggerCore;

class Logger {
 public:
  using Loc = std::source_location;
  using Fields = std::initializer_list<Field>;

  Logger() = default;
  explicit operator bool() const { return core_ != nullptr; }

  const std::string& ServiceName() const;
  Level GetLevel() const;
  // Shared by every logger derived from this one.
  void SetLevel(Level l) const;
  bool Enabled(Level l) const { return static_cast<int>(l) >= static_cast<int>(GetLevel()); }

  Logger WithCaller() const;
  Logger With(std::vector<Field> fields) const;

  void Debug(std::string_view msg, Fields f = {}, Loc loc = Loc::current()) const { Log(Level::Debug, msg, f, loc); }
  void Info(std::string_view msg, Fields f = {}, Loc loc = Loc::current()) const { Log(Level::Info, msg, f, loc); }
  void Warn(std::string_view msg, Fields f = {}, Loc loc = Loc::current()) const { Log(Level::Warn, msg, f, loc); }
  void Error(std::string_view msg, Fields f = {}, Loc loc = Loc::current()) const { Log(Level::Error, msg, f, loc); }
  void DPanic(std::string_view msg, Fields f = {}, Loc loc = Loc::current()) const { Log(Level::DPanic, msg, f, loc); }
  // Writes the entry, then throws Fault(msg).
  void Panic(std::string_view msg, Fields f = {}, Loc loc = Loc::current()) const { Log(Level::Panic, msg, f, loc); }
  // Writes the entry, flushes, then ends the process with exit code 1.
  void Fatal(std::string_view msg, Fields f = {}, Loc loc = Loc::current()) const { Log(Level::Fatal, msg, f, loc); }

// The message is formatted into a per-thread buffer, and not at all when the
// level is disabled.
#define ZV_LOGF(Name, Lvl)                                                          \
  template <typename... Args>                                                       \
  void Name(FmtLoc<std::type_identity_t<Args>...> f, Args&&... args) const {        \
    if (!Enabled(Lvl) && static_cast<int>(Lvl) < static_cast<int>(Level::Panic)) return; \
    LogFormatted(Lvl, fmt::string_view(f.fmt), fmt::make_format_args(args...), f.loc); \
  }
  ZV_LOGF(Debugf, Level::Debug)
  ZV_LOGF(Infof, Level::Info)
  ZV_LOGF(Warnf, Level::Warn)
  ZV_LOGF(Errorf, Level::Error)
  ZV_LOGF(Panicf, Level::Panic)
  ZV_LOGF(Fatalf, Level::Fatal)
#undef ZV_LOGF

  // The general entry point; `stack` adds "stacktrace".
  void Log(Level level, std::string_view msg, Fields fields, Loc loc, const std::string* stack = nullptr) const;
  // Log with the message formatted from `format` and `args`.
  void LogFormatted(Level level, fmt::string_view format, fmt::format_args args, const Loc& loc) const;
  // Writes out the lines collected so far and asks the system to put the
  // file on disk.
  void Sync() const;

 private:
  friend Logger GetOrCreateLogger(const std::string&, Level);
  // Log with `msgCut` bytes of the message already left out.
  void LogCut(Level level, std::string_view msg, size_t msgCut, Fields fields, const Loc& loc,
              const std::string* stack) const;
  std::shared_ptr<const LoggerCore> core_;
};

// The registered logger of that service, or a new one with `level`.
Logger GetOrCreateLogger(const std::string& service, Level level);
std::optional<Logger> GetLogger(const std::string& service);
// Chooses the shared output; must run before the first logger exists.
// "stdout" (any case) selects standard output. A file that cannot be opened
// is a fault carrying the system's error text.
void SetLoggerOutput(const std::string& fileName, int maxSizeMB, int maxBackups);
// SetLoggerOutput, returning the error of a file that cannot be opened
// instead of faulting: a start-up option the user got wrong.
Error TrySetLoggerOutput(const std::string& fileName, int maxSizeMB, int maxBackups);
void SyncLoggers();
// Hands every line logged so far to the output (no request to put it on
// disk): what a reader of the file in this process calls first.
void FlushLoggers();
struct ServiceLoggerInfo {
  std::string service;
  std::string level;
};
std::vector<ServiceLoggerInfo> GetLoggersInfo();
// Program entry: file name from the "logger" option (default
// zv-inventory-agent.log), directory from "log-path=" lines of the agent
// configuration file; 10 MiB, 12 backups. A file that cannot be opened is
// a fault.
void CreateLogger(const std::string& loggerOption, const std::optional<std::string>& agentConfig);
// CreateLogger, returning an error that names the file instead of faulting.
Error TryCreateLogger(const std::string& loggerOption, const std::optional<std::string>& agentConfig);
std::string LogFileFromAgentConfig(const std::string& loggerOption, const std::optional<std::string>& agentConfig);
// Path joining with "/" and cleaning of ".", ".." and duplicate separators.
std::string CleanPath(const std::string& path);

// The descriptor the crash path writes to (the log file, else stderr).
int CrashLogFd();

// Where log files go when a logger is created before any output was
// chosen: "/tmp/mirelo" unless a test points it elsewhere.
void SetDefaultLogDir(const std::string& dir);

// Tests only: forget every logger and the chosen output (and end a pause).
void ResetLoggersForTest();
// Tests only: while paused, lines are collected and written only by the
// other ways out above (or by a caller finding the collection full), not by
// a writer thread nor, in a forked child, by the caller of each line.
void PauseLogWritersForTest(bool paused);
// Local time in the line's "ts" form: "Jul  9 07:30:19.123456".
std::string FormatLogTime(std::chrono::system_clock::time_point t);
// The local zone's offset from UTC in seconds as of the last time text made
// (or now, before the first): what a fatal-signal handler, which must not
// touch the zone database, uses to write the same local time.
long LocalUtcOffsetSeconds();
// The descriptor a fatal-signal handler writes its report to besides
// stderr: the log file, published by the file sink that opened it.
void SetCrashLogFd(int fd);
int CrashReportFd();  // async-signal-safe; -1 when none was published
// Async-signal-safe: appends the lines the file output has collected and
// not yet written to its file, for a fatal-signal handler to call before its
// own report; they are not written again. Waits for a write in progress to
// end; gives up (writing nothing) when none ends within 100 ms, as when the
// signal interrupted that write.
void WritePendingLogLines();

}  // namespace zv
