#include "log/logger.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <map>
#include <mutex>

#include "base/fault.h"
#include "base/gofmt.h"
#include "log/rotating_file.h"
#include "json/json.h"

namespace zv {

std::string LevelText(int level) {
  switch (level) {
    case -1: return "debug";
    case 0: return "info";
    case 1: return "warn";
    case 2: return "error";
    case 3: return "dpanic";
    case 4: return "panic";
    case 5: return "fatal";
    default: return fmt::format("Level({})", level);
  }
}

Result<Level> ParseLevel(std::string_view text) {
  std::string t(text);
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::tolower(c); });
  if (t.empty() || t == "info") return Level::Info;
  if (t == "debug") return Level::Debug;
  if (t == "warn") return Level::Warn;
  if (t == "error") return Level::Error;
  if (t == "dpanic") return Level::DPanic;
  if (t == "panic") return Level::Panic;
  if (t == "fatal") return Level::Fatal;
  return Error::New("unrecognized level: " + Quote(text));
}

namespace {
std::string JsonString(std::string_view s) {
  std::string out;
  json::AppendString(out, s);
  return out;
}
}  // namespace

Field F(std::string_view key, std::string_view v) { return {std::string(key), JsonString(v)}; }
Field F(std::string_view key, const char* v) { return {std::string(key), JsonString(v)}; }
Field F(std::string_view key, const std::string& v) { return {std::string(key), JsonString(v)}; }
Field F(std::string_view key, bool v) { return {std::string(key), v ? "true" : "false"}; }
Field F(std::string_view key, double v) { return {std::string(key), json::FormatFloat(v)}; }
Field F(std::string_view key, const Error& v) { return {std::string(key), JsonString(v ? v.Message() : "<nil>")}; }
Field F(std::string_view key, const json::Value& v) { return {std::string(key), json::Write(v)}; }
Field F(std::string_view key, Duration v) {
  return {std::string(key), json::FormatFloat(static_cast<double>(v.count()) / 1e9)};
}

// Where lines go: standard output or the shared rotating file.
class LogSink {
 public:
  // Without a file, lines go to the descriptor `fd` (standard output or error).
  explicit LogSink(std::shared_ptr<IndexRotatingLogger> file, int fd = 1) : file_(std::move(file)), fd_(fd) {}
  void Write(std::string_view line) {
    if (file_) {
      auto r = file_->Write(line);
      if (!r.ok()) {
        std::string msg = fmt::format("{} write error: {}\n", FormatRFC3339Nano(std::chrono::system_clock::now()),
                                      r.error().Message());
        (void)!::write(2, msg.data(), msg.size());
      }
      return;
    }
    std::lock_guard lk(stdoutMu_);
    size_t done = 0;
    while (done < line.size()) {
      ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
      if (n <= 0) break;
      done += size_t(n);
    }
  }
  void Sync() {
    if (file_) (void)file_->Sync();  // best effort: a failed flush loses nothing already written
  }
  int Fd() { return file_ ? file_->Fd() : 2; }

 private:
  std::shared_ptr<IndexRotatingLogger> file_;
  int fd_;
  std::mutex stdoutMu_;
};

struct LoggerCore {
  std::string service;
  std::shared_ptr<std::atomic<int>> level;
  std::shared_ptr<LogSink> sink;
  bool withCaller = false;
  std::string contextFields;  // pre-encoded ,"k":v pairs from With()
};

namespace {

struct Registry {
  std::mutex mu;
  std::map<std::string, Logger> loggers;
  bool useStdout = false;
  std::shared_ptr<LogSink> sink;
  std::string defaultDir = "/tmp/mirelo";
};

Registry& Reg() {
  static Registry* r = new Registry();  // used until the very end, by every thread
  return *r;
}

std::string DefaultLogFile(const std::string& dir) {
  auto now = std::chrono::system_clock::now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::time_t tt = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return fmt::format("{}/{:04}-{:02}-{:02}T{:02}-{:02}-{:02}.{:03}.log", dir, tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
}

Result<std::shared_ptr<LogSink>> OpenFileSink(const std::string& name, int maxMB, int backups) {
  auto f = std::make_shared<IndexRotatingLogger>(name, maxMB, backups);
  f->PublishFdForCrashReports();
  if (auto e = f->Open()) return e;
  return std::make_shared<LogSink>(f);
}

// Why the shared directory cannot hold our logs, or "" when it can. Anyone
// may create it first in /tmp or plant links in it while the agent often
// runs as root, so only a private directory of our own is trusted.
std::string UntrustedLogDir(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fmt::format("mkdir {}: {}", dir, SysErrText(errno));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return fmt::format("lstat {}: {}", dir, SysErrText(errno));
  if (S_ISLNK(st.st_mode)) return dir + " is a symbolic link";
  if (!S_ISDIR(st.st_mode)) return dir + " is not a directory";
  if (st.st_uid != ::geteuid()) return fmt::format("{} is owned by uid {}, not {}", dir, st.st_uid, ::geteuid());
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return fmt::format("{} is writable by group or others (mode {:04o})", dir, st.st_mode & 07777);
  return "";
}

std::shared_ptr<LogSink> OpenDefaultSink(const std::string& dir) {
  std::string problem = UntrustedLogDir(dir);
  if (problem.empty()) {
    auto f = std::make_shared<IndexRotatingLogger>(DefaultLogFile(dir), 10, 5);
    f->RefuseSymlinks();
    f->PublishFdForCrashReports();
    Error e = f->Open();
    if (!e) return std::make_shared<LogSink>(f);
    problem = e.Message();
  }
  std::string warning = fmt::format("{} warning: not logging to {}: {}; logging to standard error\n",
                                    FormatRFC3339Nano(std::chrono::system_clock::now()), dir, problem);
  (void)!::write(2, warning.data(), warning.size());
  return std::make_shared<LogSink>(nullptr, 2);
}

std::string CallerText(const std::source_location& loc) {
  std::string_view file = loc.file_name();
  auto last = file.rfind('/');
  if (last != std::string_view::npos && last > 0) {
    auto prev = file.rfind('/', last - 1);
    file = file.substr(prev == std::string_view::npos ? 0 : prev + 1);
  }
  return fmt::format("{}:{}", file, loc.line());
}

}  // namespace

namespace {
constexpr long kNoOffset = std::numeric_limits<long>::min();
std::atomic<long> lastUtcOffset{kNoOffset};
}  // namespace

namespace {
std::atomic<int> crashLogFd{-1};
}  // namespace

void SetCrashLogFd(int fd) { crashLogFd.store(fd, std::memory_order_relaxed); }
int CrashReportFd() { return crashLogFd.load(std::memory_order_relaxed); }

long LocalUtcOffsetSeconds() {
  long off = lastUtcOffset.load(std::memory_order_relaxed);
  if (off != kNoOffset) return off;
  std::time_t tt = std::time(nullptr);
  std::tm tm{};
  localtime_r(&tt, &tm);
  lastUtcOffset.store(tm.tm_gmtoff, std::memory_order_relaxed);
  return tm.tm_gmtoff;
}

std::string FormatLogTime(std::chrono::system_clock::time_point t) {
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  // Offsets change only at whole seconds: each thread converts a second
  // once and reuses the text for every line within it.
  thread_local std::time_t cachedSec = -1;
  thread_local char prefix[32];
  thread_local size_t prefixLen = 0;
  std::time_t tt = static_cast<std::time_t>(us / 1000000);
  int64_t frac = us % 1000000;
  if (frac < 0) {
    frac += 1000000;
    --tt;
  }
  if (tt != cachedSec) {
    std::tm tm{};
    localtime_r(&tt, &tm);
    lastUtcOffset.store(tm.tm_gmtoff, std::memory_order_relaxed);
    auto r = fmt::format_to_n(prefix, sizeof prefix, "{} {:>2} {:02}:{:02}:{:02}", months[tm.tm_mon], tm.tm_mday,
                              tm.tm_hour, tm.tm_min, tm.tm_sec);
    prefixLen = std::min(r.size, sizeof prefix);
    cachedSec = tt;
  }
  char buf[48];
  std::memcpy(buf, prefix, prefixLen);
  auto end = fmt::format_to(buf + prefixLen, ".{:06}", frac);
  return std::string(buf, size_t(end - buf));
}

// An empty Logger discards everything: no level is enabled below a panic,
// and copies with more fields stay empty.
const std::string& Logger::ServiceName() const {
  static const std::string kNone;
  return core_ ? core_->service : kNone;
}
Level Logger::GetLevel() const {
  return core_ ? static_cast<Level>(core_->level->load(std::memory_order_relaxed)) : Level::Fatal;
}
void Logger::SetLevel(Level l) const {
  if (core_) core_->level->store(static_cast<int>(l), std::memory_order_relaxed);
}

Logger Logger::WithCaller() const {
  if (!core_) return {};
  auto c = std::make_shared<LoggerCore>(*core_);
  c->withCaller = true;
  Logger l;
  l.core_ = std::move(c);
  return l;
}

Logger Logger::With(std::vector<Field> fields) const {
  if (!core_) return {};
  auto c = std::make_shared<LoggerCore>(*core_);
  for (auto& f : fields) {
    c->contextFields += ",";
    json::AppendString(c->contextFields, f.key);
    c->contextFields += ":" + f.json;
  }
  Logger l;
  l.core_ = std::move(c);
  return l;
}

void Logger::Log(Level level, std::string_view msg, Fields fields, Loc loc, const std::string* stack) const {
  if (!core_) return;
  if (Enabled(level)) {
    std::string line;
    line.reserve(128 + msg.size());
    line += "{\"level\":";
    json::AppendString(line, LevelText(level));
    line += ",\"ts\":";
    json::AppendString(line, FormatLogTime(std::chrono::system_clock::now()));
    if (core_->withCaller) {
      line += ",\"caller\":";
      json::AppendString(line, CallerText(loc));
    }
    line += ",\"msg\":";
    json::AppendString(line, msg);
    line += ",\"service\":";
    json::AppendString(line, core_->service);
    line += core_->contextFields;
    for (const auto& f : fields) {
      line += ",";
      json::AppendString(line, f.key);
      line += ":" + f.json;
    }
    if (stack) {
      line += ",\"stacktrace\":";
      json::AppendString(line, *stack);
    }
    line += "}\n";
    core_->sink->Write(line);
  }
  if (level == Level::Panic) throw Fault(std::string(msg));
  if (level == Level::Fatal) {
    SyncLoggers();
    ::_exit(1);
  }
}

void Logger::Sync() const {
  if (core_) core_->sink->Sync();
}

Logger GetOrCreateLogger(const std::string& service, Level level) {
  auto& r = Reg();
  std::lock_guard lk(r.mu);
  if (auto it = r.loggers.find(service); it != r.loggers.end()) return it->second;
  if (!r.sink) {
    r.sink = r.useStdout ? std::make_shared<LogSink>(nullptr) : OpenDefaultSink(r.defaultDir);
  }
  auto core = std::make_shared<LoggerCore>();
  core->service = service;
  core->level = std::make_shared<std::atomic<int>>(static_cast<int>(level));
  core->sink = r.sink;
  Logger l;
  l.core_ = std::move(core);
  r.loggers.emplace(service, l);
  return l;
}

std::optional<Logger> GetLogger(const std::string& service) {
  auto& r = Reg();
  std::lock_guard lk(r.mu);
  if (auto it = r.loggers.find(service); it != r.loggers.end()) return it->second;
  return std::nullopt;
}

void SetLoggerOutput(const std::string& fileName, int maxSizeMB, int maxBackups) {
  if (Error e = TrySetLoggerOutput(fileName, maxSizeMB, maxBackups)) Panic(e.Message());
}

Error TrySetLoggerOutput(const std::string& fileName, int maxSizeMB, int maxBackups) {
  if (fileName.empty()) return {};
  auto& r = Reg();
  std::lock_guard lk(r.mu);
  if (!r.loggers.empty()) Panic("Logger created before setting output");
  std::string lower = fileName;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "stdout") {
    r.useStdout = true;
    r.sink = std::make_shared<LogSink>(nullptr);
    return {};
  }
  auto sink = OpenFileSink(fileName, maxSizeMB, maxBackups);
  if (!sink.ok()) return sink.error();
  r.useStdout = false;
  r.sink = sink.value();
  return {};
}

void SetDefaultLogDir(const std::string& dir) {
  auto& r = Reg();
  std::lock_guard lk(r.mu);
  r.defaultDir = dir;
}

void SyncLoggers() {
  auto& r = Reg();
  std::lock_guard lk(r.mu);
  if (r.sink) r.sink->Sync();
}

std::vector<ServiceLoggerInfo> GetLoggersInfo() {
  auto& r = Reg();
  std::lock_guard lk(r.mu);
  std::vector<ServiceLoggerInfo> out;
  for (auto& [name, l] : r.loggers) out.push_back({name, LevelText(l.GetLevel())});
  return out;
}

int CrashLogFd() {
  auto& r = Reg();
  std::unique_lock lk(r.mu, std::try_to_lock);
  if (!lk.owns_lock() || !r.sink) return 2;
  int fd = r.sink->Fd();
  return fd >= 0 ? fd : 2;
}

void ResetLoggersForTest() {
  auto& r = Reg();
  std::lock_guard lk(r.mu);
  r.loggers.clear();
  r.sink.reset();
  r.useStdout = false;
  r.defaultDir = "/tmp/mirelo";
}

std::string CleanPath(const std::string& path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string part = path.substr(i, j - i);
    if (part.empty() || part == ".") {
      // skip
    } else if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back("..");
      }
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += "/";
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

std::string LogFileFromAgentConfig(const std::string& loggerOption, const std::optional<std::string>& agentConfig) {
  std::string file = loggerOption.empty() ? "zv-inventory-agent.log" : loggerOption;
  if (!agentConfig) return file;
  size_t i = 0;
  const std::string& text = *agentConfig;
  while (i <= text.size()) {
    size_t j = text.find('\n', i);
    if (j == std::string::npos) j = text.size();
    std::string line = text.substr(i, j - i);
    auto eq = line.find('=');
    if (eq != std::string::npos && line.substr(0, eq) == "log-path") {
      std::string dir = line.substr(eq + 1);
      file = CleanPath(dir.empty() ? file : dir + "/" + file);
    }
    i = j + 1;
  }
  return file;
}

void CreateLogger(const std::string& loggerOption, const std::optional<std::string>& agentConfig) {
  if (Error e = TryCreateLogger(loggerOption, agentConfig)) Panic(e.Message());
}

Error TryCreateLogger(const std::string& loggerOption, const std::optional<std::string>& agentConfig) {
  const std::string file = LogFileFromAgentConfig(loggerOption, agentConfig);
  if (Error e = TrySetLoggerOutput(file, 10, 12))
    return Error::WithCause(fmt::format("Error opening log file {}: {}", file, e.Message()), e);
  return {};
}

}  // namespace zv
