#include "log/logger.h"

#include <pthread.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "base/fault.h"
#include "base/gofmt.h"
#include "base/utf8.h"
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

constexpr std::string_view kCutOpen = "\u2026[cut ";
constexpr std::string_view kCutClose = " bytes]";
// Room for the marker with the longest count.
constexpr size_t kCutMarkerRoom = kCutOpen.size() + 20 + kCutClose.size();

void AppendCutMarker(std::string& out, uint64_t cut) {
  out += kCutOpen;
  fmt::format_int n(cut);
  out.append(n.data(), n.size());
  out += kCutClose;
}

// The largest k <= n at which s splits without breaking a valid UTF-8
// sequence; the encoding of s[0, k) and of s[k, ...) is then the encoding of s.
size_t CharBoundary(std::string_view s, size_t n) {
  if (n >= s.size()) return s.size();
  for (size_t back = 0; back < 4 && back <= n; ++back) {
    const size_t at = n - back;
    if (utf8::IsContinuation(static_cast<unsigned char>(s[at]))) continue;
    return back > 0 && at + utf8::DecodeRune(s, at).size > n ? at : n;
  }
  return n;  // a run of stray continuation bytes: each stands alone
}

// s as a JSON string of at most maxOut bytes (at least the marker's): what
// does not fit is left out and counted, with `alreadyCut` bytes cut before,
// in the closing marker. Encodes hardly more of s than it writes.
void AppendStringBounded(std::string& out, std::string_view s, size_t maxOut, uint64_t alreadyCut = 0) {
  // Six bytes is the longest encoding of one input byte (\u00XX).
  if (alreadyCut == 0 && maxOut >= 2 && s.size() <= (maxOut - 2) / 6) {
    json::AppendString(out, s);
    return;
  }
  const size_t room = maxOut > kCutMarkerRoom + 2 ? maxOut - kCutMarkerRoom - 2 : 0;
  out.push_back('"');
  std::string chunk;
  size_t used = 0, pos = 0, step = 16 * 1024;
  while (pos < s.size()) {
    const std::string_view rest = s.substr(pos);
    size_t n = CharBoundary(rest, std::min(step, rest.size()));
    if (n == 0) n = utf8::DecodeRune(rest, 0).size;
    chunk.clear();
    json::AppendString(chunk, rest.substr(0, n));
    const size_t encoded = chunk.size() - 2;
    if (used + encoded <= room) {
      out.append(chunk, 1, encoded);
      used += encoded;
      pos += n;
      continue;
    }
    if (step <= 1) break;
    step = std::max<size_t>(n / 2, 1);
  }
  if (pos < s.size() || alreadyCut > 0) AppendCutMarker(out, alreadyCut + (s.size() - pos));
  out.push_back('"');
}

// Where the content of an encoded string ends before a marker a cut left,
// and the bytes that cut counted.
std::pair<size_t, uint64_t> SplitCutMarker(std::string_view content) {
  if (!content.ends_with(kCutClose)) return {content.size(), 0};
  const size_t open = content.rfind(kCutOpen);
  if (open == std::string_view::npos) return {content.size(), 0};
  const size_t from = open + kCutOpen.size(), to = content.size() - kCutClose.size();
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(content.data() + from, content.data() + to, n);
  if (from == to || ec != std::errc() || end != content.data() + to) return {content.size(), 0};
  return {open, n};
}

// The length of the text that the content of an encoded JSON string reads as.
uint64_t DecodedSize(std::string_view content) {
  uint64_t n = 0;
  for (size_t i = 0; i < content.size();) {
    if (content[i] != '\\') {
      ++n;
      ++i;
      continue;
    }
    if (i + 5 < content.size() && content[i + 1] == 'u') {
      unsigned r = 0;
      std::from_chars(content.data() + i + 2, content.data() + i + 6, r, 16);
      if (r < 0x80) {
        n += 1;
      } else if (r < 0x800) {
        n += 2;
      } else if (r >= 0xD800 && r < 0xE000) {
        n += 2;  // half of a surrogate pair's four bytes
      } else {
        n += 3;
      }
      i += 6;
    } else {
      ++n;
      i += 2;
    }
  }
  return n;
}

// An encoded JSON value cut to at most `cap` bytes (at least the marker's):
// a string is cut inside, anything else becomes a string of the start of its
// text. With `alreadyCut`, `value` is the start of a text that lost that
// many bytes at its end.
void AppendCutValue(std::string& out, std::string_view value, size_t cap, uint64_t alreadyCut = 0) {
  if (alreadyCut > 0 || value.size() < 2 || value.front() != '"' || value.back() != '"') {
    AppendStringBounded(out, value, cap, alreadyCut);
    return;
  }
  const std::string_view content = value.substr(1, value.size() - 2);
  const auto [end, before] = SplitCutMarker(content);
  const size_t limit = cap > kCutMarkerRoom + 2 ? cap - kCutMarkerRoom - 2 : 0;
  // Escapes and characters stay whole.
  size_t i = 0;
  while (i < end) {
    size_t len = utf8::DecodeRune(content, i).size;
    if (content[i] == '\\') len = i + 1 < end && content[i + 1] == 'u' ? 6 : 2;
    len = std::min(len, end - i);
    if (i + len > limit) break;
    i += len;
  }
  out.push_back('"');
  out.append(content.substr(0, i));
  AppendCutMarker(out, before + DecodedSize(content.substr(i, end - i)));
  out.push_back('"');
}

std::string JsonString(std::string_view s) {
  std::string out;
  AppendStringBounded(out, s, kMaxLogLineBytes);
  return out;
}

// No less than the length of v's compact JSON text, found without encoding;
// stops adding once past stopAbove.
size_t JsonSizeBound(const json::Value& v, size_t stopAbove) {
  switch (v.type()) {
    case json::Value::Type::Null: return 4;
    case json::Value::Type::Bool: return 5;
    case json::Value::Type::Number:
    case json::Value::Type::Raw: return v.Text().size();
    case json::Value::Type::String: return 6 * v.Text().size() + 2;
    case json::Value::Type::Array: {
      size_t n = 2;
      for (const auto& e : v.AsArray()) {
        n += 1 + JsonSizeBound(e, stopAbove);
        if (n > stopAbove) break;
      }
      return n;
    }
    case json::Value::Type::Object: {
      size_t n = 2;
      for (const auto& [k, e] : v.AsObject()) {
        n += 6 * k.size() + 4 + JsonSizeBound(e, stopAbove);
        if (n > stopAbove) break;
      }
      return n;
    }
  }
  return 0;
}

// Compact JSON, as json::Write writes it, kept up to `limit` bytes; the
// rest is only counted.
class BoundedJsonWriter {
 public:
  explicit BoundedJsonWriter(size_t limit) : limit_(limit) {}
  void Write(const json::Value& v) {
    switch (v.type()) {
      case json::Value::Type::Null: Put("null"); break;
      case json::Value::Type::Bool: Put(v.AsBool() ? "true" : "false"); break;
      case json::Value::Type::Number:
      case json::Value::Type::Raw: Put(v.Text()); break;
      case json::Value::Type::String: PutString(v.Text()); break;
      case json::Value::Type::Array: {
        Put("[");
        bool first = true;
        for (const auto& e : v.AsArray()) {
          if (!first) Put(",");
          first = false;
          Write(e);
        }
        Put("]");
        break;
      }
      case json::Value::Type::Object: {
        Put("{");
        bool first = true;
        for (const auto& [k, e] : v.AsObject()) {
          if (!first) Put(",");
          first = false;
          PutString(k);
          Put(":");
          Write(e);
        }
        Put("}");
        break;
      }
    }
  }
  const std::string& Kept() const { return out_; }
  uint64_t Total() const { return total_; }

 private:
  void Put(std::string_view t) {
    if (out_.size() < limit_) out_.append(t.substr(0, limit_ - out_.size()));
    total_ += t.size();
  }
  void PutString(std::string_view s) {
    Put("\"");
    for (size_t pos = 0; pos < s.size();) {
      const std::string_view rest = s.substr(pos);
      size_t n = CharBoundary(rest, 16 * 1024);
      if (n == 0) n = utf8::DecodeRune(rest, 0).size;
      chunk_.clear();
      json::AppendString(chunk_, rest.substr(0, n));
      Put(std::string_view(chunk_).substr(1, chunk_.size() - 2));
      pos += n;
    }
    Put("\"");
  }
  size_t limit_;
  std::string out_, chunk_;
  uint64_t total_ = 0;
};

}  // namespace

Field F(std::string_view key, std::string_view v) { return {std::string(key), JsonString(v)}; }
Field F(std::string_view key, const char* v) { return {std::string(key), JsonString(v)}; }
Field F(std::string_view key, const std::string& v) { return {std::string(key), JsonString(v)}; }
Field F(std::string_view key, bool v) { return {std::string(key), v ? "true" : "false"}; }
Field F(std::string_view key, double v) { return {std::string(key), json::FormatFloat(v)}; }
Field F(std::string_view key, const Error& v) { return {std::string(key), JsonString(v ? v.Message() : "<nil>")}; }
Field F(std::string_view key, const json::Value& v) {
  if (v.IsString()) return F(key, v.Text());
  if (JsonSizeBound(v, kMaxLogLineBytes) <= kMaxLogLineBytes) return {std::string(key), json::Write(v)};
  BoundedJsonWriter w(kMaxLogLineBytes);
  w.Write(v);
  if (w.Total() <= kMaxLogLineBytes) return {std::string(key), w.Kept()};
  std::string out;
  AppendCutValue(out, w.Kept(), kMaxLogLineBytes, w.Total() - w.Kept().size());
  return {std::string(key), std::move(out)};
}
Field F(std::string_view key, Duration v) {
  return {std::string(key), json::FormatFloat(static_cast<double>(v.count()) / 1e9)};
}

namespace {

// A lock that a fatal-signal handler may try as well: one word with the
// futex protocol (0 free, 1 held, 2 held and waited for).
class WordLock {
 public:
  void lock() {
    int c = 0;
    if (state_.compare_exchange_strong(c, 1, std::memory_order_acquire)) return;
    if (c != 2) c = state_.exchange(2, std::memory_order_acquire);
    while (c != 0) {
      state_.wait(2, std::memory_order_relaxed);
      c = state_.exchange(2, std::memory_order_acquire);
    }
  }
  bool try_lock() {
    int c = 0;
    return state_.compare_exchange_strong(c, 1, std::memory_order_acquire);
  }
  void unlock() {
    if (state_.exchange(0, std::memory_order_release) == 2) state_.notify_one();
  }

 private:
  std::atomic<int> state_{0};
};

// Lines on their way to a file: callers append whole lines to the active
// buffer; a drain makes the other one active and writes the retired one out.
// Only the holder of `drain` swaps buffers or writes, so the bytes of the
// active buffer up to `used` are whole lines that nobody has written yet,
// apart from the first `written` of them, which the crash path wrote.
struct PendingLines {
  static constexpr size_t kCapacity = 128 * 1024;
  std::unique_ptr<char[]> data[2] = {std::make_unique_for_overwrite<char[]>(kCapacity),
                                     std::make_unique_for_overwrite<char[]>(kCapacity)};
  std::atomic<size_t> used[2] = {0, 0};
  size_t written[2] = {0, 0};  // under drain
  std::atomic<int> active{0};
  // The file's descriptor as of the last drain: where the crash path writes.
  std::atomic<int> fd{-1};
  WordLock drain;
};

// The collection of the file output last opened, for the crash path.
std::atomic<PendingLines*> crashPending{nullptr};

// Tests: writer threads leave the lines to the other ways out.
std::atomic<bool> writersPaused{false};

// How long the writer lets a burst gather before writing it, unless this
// much has gathered first.
constexpr auto kGatherTime = std::chrono::milliseconds(5);
constexpr size_t kGatherBytes = 32 * 1024;

}  // namespace

// Where lines go: standard output or the shared rotating file.
class LogSink {
 public:
  // Without a file, lines go to the descriptor `fd` (standard output or error).
  explicit LogSink(std::shared_ptr<IndexRotatingLogger> file, int fd = 1);
  ~LogSink();
  LogSink(const LogSink&) = delete;
  LogSink& operator=(const LogSink&) = delete;

  void Write(std::string_view line);
  // Everything written before is handed to the output.
  void Flush();
  void Sync() {
    Flush();
    if (file_) (void)file_->Sync();  // best effort: a failed flush loses nothing already written
  }
  int Fd() { return file_ ? file_->Fd() : 2; }

  // Around fork(): the parent holds this sink's locks while it forks, so
  // that the child finds them free. The child has no writer thread (nor
  // anyone waiting) and starts none (threads started in the child of a
  // threaded process are not supported everywhere): it writes each line out
  // as it logs it.
  void ForkPrepare();
  void WakeWriter() {
    { std::lock_guard lk(mu_); }
    wake_.notify_all();
  }
  void ForkParent();
  void ForkChild();

 private:
  void StartLocked();
  void WriterLoop();
  void DrainLocked(PendingLines& p);  // `p.drain` held
  void WriteOut(std::string_view lines);

  std::shared_ptr<IndexRotatingLogger> file_;
  int fd_;
  std::mutex stdoutMu_;

  // File output only.
  std::mutex mu_;  // appends, the swap of buffers, the writer's state
  std::condition_variable wake_;
  const std::unique_ptr<PendingLines> pending_;
  std::thread writer_;
  bool writerRunning_ = false;
  bool noWriter_ = false;  // no thread could or may be started: every caller writes out
  bool stop_ = false;
};

namespace {

// File sinks with a writer, for the fork handlers.
struct LiveSinks {
  std::mutex mu;
  std::vector<LogSink*> sinks;
};
LiveSinks& Live() {
  static LiveSinks* l = new LiveSinks();  // fork and exit may come at any time
  return *l;
}

void InstallProcessHooks() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Lines collected when the program ends through exit() are not lost.
    std::atexit([] { FlushLoggers(); });
    pthread_atfork(
        [] {
          Live().mu.lock();
          for (LogSink* s : Live().sinks) s->ForkPrepare();
        },
        [] {
          for (LogSink* s : Live().sinks) s->ForkParent();
          Live().mu.unlock();
        },
        [] {
          for (LogSink* s : Live().sinks) s->ForkChild();
          Live().mu.unlock();
        });
  });
}

}  // namespace

LogSink::LogSink(std::shared_ptr<IndexRotatingLogger> file, int fd)
    : file_(std::move(file)), fd_(fd), pending_(file_ ? std::make_unique<PendingLines>() : nullptr) {
  if (!pending_) return;
  InstallProcessHooks();
  pending_->fd.store(file_->Fd(), std::memory_order_relaxed);
  crashPending.store(pending_.get(), std::memory_order_release);
  std::lock_guard lk(Live().mu);
  Live().sinks.push_back(this);
}

LogSink::~LogSink() {
  if (!pending_) return;
  {
    std::lock_guard lk(Live().mu);
    std::erase(Live().sinks, this);
  }
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  if (writer_.joinable()) writer_.join();  // the writer writes out what is left
  Flush();
  PendingLines* mine = pending_.get();
  crashPending.compare_exchange_strong(mine, nullptr);
}

void LogSink::StartLocked() {
  if (noWriter_ || stop_) return;
  try {
    writer_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "zv-log");
      WriterLoop();
    });
    writerRunning_ = true;
  } catch (const std::system_error&) {
    noWriter_ = true;
  }
}

void LogSink::ForkPrepare() {
  pending_->drain.lock();
  mu_.lock();
}

void LogSink::ForkParent() {
  mu_.unlock();
  pending_->drain.unlock();
}

void LogSink::ForkChild() {
  if (writerRunning_) {
    // The thread and its wait exist only in the parent: the handle is
    // dropped unjoined, the condition made anew (a waiter that will never
    // wake would hold up its next notify).
    new (&writer_) std::thread();
    new (&wake_) std::condition_variable();
    writerRunning_ = false;
  }
  noWriter_ = true;
  mu_.unlock();
  pending_->drain.unlock();
}

void LogSink::Write(std::string_view line) {
  if (!file_) {
    std::lock_guard lk(stdoutMu_);
    size_t done = 0;
    while (done < line.size()) {
      ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
      if (n <= 0) break;
      done += size_t(n);
    }
    return;
  }
  std::unique_lock lk(mu_);
  if (!writerRunning_) StartLocked();
  PendingLines& p = *pending_;
  if (line.size() > PendingLines::kCapacity) {
    // Too long to collect: written on its own, after everything before it.
    lk.unlock();
    std::lock_guard d(p.drain);
    DrainLocked(p);
    WriteOut(line);
    return;
  }
  for (;;) {
    const int i = p.active.load(std::memory_order_relaxed);
    const size_t before = p.used[i].load(std::memory_order_relaxed);
    if (before + line.size() <= PendingLines::kCapacity) {
      std::memcpy(p.data[i].get() + before, line.data(), line.size());
      const size_t after = before + line.size();
      p.used[i].store(after, std::memory_order_release);
      const bool writer = writerRunning_;
      lk.unlock();
      if (!writer) {
        if (!writersPaused) Flush();
      } else if (before == 0 || (before < kGatherBytes && after >= kGatherBytes)) {
        wake_.notify_one();
      }
      return;
    }
    // Full: the writer is behind. Write out here, as every caller did before
    // lines were collected, then append.
    lk.unlock();
    Flush();
    lk.lock();
  }
}

void LogSink::Flush() {
  if (!pending_) return;
  std::lock_guard d(pending_->drain);
  DrainLocked(*pending_);
}

void LogSink::DrainLocked(PendingLines& p) {
  int i;
  size_t n;
  {
    std::lock_guard lk(mu_);
    i = p.active.load(std::memory_order_relaxed);
    n = p.used[i].load(std::memory_order_relaxed);
    if (n == 0) return;
    p.active.store(1 - i, std::memory_order_relaxed);
  }
  WriteOut(std::string_view(p.data[i].get() + p.written[i], n - p.written[i]));
  p.written[i] = 0;
  p.used[i].store(0, std::memory_order_relaxed);
  p.fd.store(file_->Fd(), std::memory_order_relaxed);  // a new file after a rotation
}

void LogSink::WriteOut(std::string_view lines) {
  if (lines.empty()) return;
  auto r = file_->WriteLines(lines);
  if (!r.ok()) {
    std::string msg = fmt::format("{} write error: {}\n", FormatRFC3339Nano(std::chrono::system_clock::now()),
                                  r.error().Message());
    (void)!::write(2, msg.data(), msg.size());
  }
}

void LogSink::WriterLoop() {
  PendingLines& p = *pending_;
  auto used = [&] { return p.used[p.active.load(std::memory_order_relaxed)].load(std::memory_order_relaxed); };
  std::unique_lock lk(mu_);
  while (!stop_) {
    wake_.wait(lk, [&] { return stop_ || (used() > 0 && !writersPaused); });
    // A burst arrives line by line: one write for all of it.
    wake_.wait_for(lk, kGatherTime, [&] { return stop_ || used() >= kGatherBytes; });
    if (writersPaused && !stop_) continue;
    lk.unlock();
    Flush();
    lk.lock();
  }
  lk.unlock();
  Flush();
}

void WritePendingLogLines() {
  PendingLines* p = crashPending.load(std::memory_order_acquire);
  if (!p) return;
  bool locked = p->drain.try_lock();
  for (int ms = 0; !locked && ms < 100; ++ms) {
    timespec step{0, 1000000};
    ::nanosleep(&step, nullptr);
    locked = p->drain.try_lock();
  }
  if (!locked) return;
  // Appended to the file as it is, without rotation: the process is ending.
  const int fd = p->fd.load(std::memory_order_relaxed);
  const int i = p->active.load(std::memory_order_relaxed);
  const size_t n = p->used[i].load(std::memory_order_acquire);
  const char* at = p->data[i].get() + p->written[i];
  size_t left = n - p->written[i];
  while (fd >= 0 && left > 0) {
    ssize_t w = ::write(fd, at, left);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    at += w;
    left -= size_t(w);
  }
  p->written[i] = n;
  p->drain.unlock();
}

struct LoggerCore {
  std::string service;
  std::string serviceJson;  // ,"service":"..."
  std::shared_ptr<std::atomic<int>> level;
  std::shared_ptr<LogSink> sink;
  bool withCaller = false;
  // From With(): each ,"k": and its value, encoded.
  std::vector<std::pair<std::string, std::string>> contextFields;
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

// ,"caller":"dir/file.cpp:123" - the last two parts of the path.
void AppendCaller(std::string& line, const std::source_location& loc) {
  std::string_view file = loc.file_name();
  auto last = file.rfind('/');
  if (last != std::string_view::npos && last > 0) {
    auto prev = file.rfind('/', last - 1);
    file = file.substr(prev == std::string_view::npos ? 0 : prev + 1);
  }
  line += ",\"caller\":";
  json::AppendString(line, file);
  line.back() = ':';  // the closing quote: ':' and digits need no escaping
  fmt::format_int n(loc.line());
  line.append(n.data(), n.size());
  line += '"';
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

namespace {

// FormatLogTime into `out` (at least 32 bytes); returns the length.
size_t FormatLogTimeTo(char* out, std::chrono::system_clock::time_point t) {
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
  std::memcpy(out, prefix, prefixLen);
  char* p = out + prefixLen;
  *p++ = '.';
  for (int k = 5; k >= 0; --k) {
    p[k] = char('0' + frac % 10);
    frac /= 10;
  }
  return prefixLen + 7;
}

}  // namespace

std::string FormatLogTime(std::chrono::system_clock::time_point t) {
  char buf[48];
  return std::string(buf, FormatLogTimeTo(buf, t));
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
    std::string prefix = ",";
    json::AppendString(prefix, f.key);
    prefix += ':';
    c->contextFields.emplace_back(std::move(prefix), std::move(f.json));
  }
  Logger l;
  l.core_ = std::move(c);
  return l;
}

namespace {

// The line and the formatted message of each thread, reused from line to
// line. Once the thread's own objects are destroyed (a destructor that logs
// at thread exit), lines are built in locals instead.
struct Scratch {
  std::string line;
  fmt::memory_buffer msg;
  bool msgInUse = false;  // a formatter that logs: the inner call formats elsewhere
  ~Scratch();
};
thread_local bool scratchGone = false;
Scratch::~Scratch() { scratchGone = true; }
thread_local Scratch scratch;

// Beyond this, a thread gives back what one long line made it keep.
constexpr size_t kKeptScratch = 64 * 1024;

constexpr std::string_view kLineHead[] = {
    R"({"level":"debug","ts":")", R"({"level":"info","ts":")",   R"({"level":"warn","ts":")",
    R"({"level":"error","ts":")", R"({"level":"dpanic","ts":")", R"({"level":"panic","ts":")",
    R"({"level":"fatal","ts":")",
};

// The largest size every value may keep so that all of them fit in
// `budget`, cutting only the longest; SIZE_MAX when all fit as they are.
size_t FairShare(std::vector<size_t> sizes, size_t budget) {
  std::sort(sizes.begin(), sizes.end());
  size_t left = sizes.size();
  for (size_t s : sizes) {
    if (s > budget / left) return budget / left;
    budget -= s;
    --left;
  }
  return SIZE_MAX;
}

void BuildLine(std::string& line, const LoggerCore& core, Level level, std::string_view msg, size_t msgCut,
               std::initializer_list<Field> fields, const std::source_location& loc, const std::string* stack) {
  const int l = static_cast<int>(level);
  if (l >= -1 && l <= 5) {
    line += kLineHead[l + 1];
  } else {
    line += "{\"level\":";
    json::AppendString(line, LevelText(l));
    line += ",\"ts\":\"";
  }
  char ts[48];
  line.append(ts, FormatLogTimeTo(ts, std::chrono::system_clock::now()));
  line += '"';
  if (core.withCaller) AppendCaller(line, loc);

  constexpr std::string_view kMsgKey = ",\"msg\":", kStackKey = ",\"stacktrace\":";
  // Six bytes is the longest encoding of one byte of text.
  size_t longest = line.size() + kMsgKey.size() + 6 * msg.size() + 2 + core.serviceJson.size() + 2;
  for (const auto& [prefix, value] : core.contextFields) longest += prefix.size() + value.size();
  for (const auto& f : fields) longest += 6 * f.key.size() + 4 + f.json.size();
  if (stack) longest += kStackKey.size() + 6 * stack->size() + 2;
  if (msgCut == 0 && longest <= kMaxLogLineBytes) {
    line += kMsgKey;
    json::AppendString(line, msg);
    line += core.serviceJson;
    for (const auto& [prefix, value] : core.contextFields) {
      line += prefix;
      line += value;
    }
    for (const auto& f : fields) {
      line += ',';
      json::AppendString(line, f.key);
      line += ':';
      line += f.json;
    }
    if (stack) {
      line += kStackKey;
      json::AppendString(line, *stack);
    }
    line += "}\n";
    return;
  }

  // Too long, maybe: every value encoded (none longer than a whole line),
  // then the longest cut to a fair share of what the keys leave.
  std::string msgJson, stackJson;
  AppendStringBounded(msgJson, msg, kMaxLogLineBytes, msgCut);
  if (stack) AppendStringBounded(stackJson, *stack, kMaxLogLineBytes);
  std::vector<std::string> keys;
  keys.reserve(fields.size());
  size_t fixed = line.size() + kMsgKey.size() + core.serviceJson.size() + 2 + (stack ? kStackKey.size() : 0);
  std::vector<size_t> sizes{msgJson.size()};
  for (const auto& [prefix, value] : core.contextFields) {
    fixed += prefix.size();
    sizes.push_back(value.size());
  }
  for (const auto& f : fields) {
    std::string& k = keys.emplace_back(",");
    json::AppendString(k, f.key);
    k += ':';
    fixed += k.size();
    sizes.push_back(f.json.size());
  }
  if (stack) sizes.push_back(stackJson.size());
  const size_t cap = FairShare(std::move(sizes), fixed < kMaxLogLineBytes ? kMaxLogLineBytes - fixed : 0);
  auto put = [&](std::string_view value) {
    if (value.size() <= cap) {
      line += value;
    } else {
      AppendCutValue(line, value, cap);
    }
  };
  line += kMsgKey;
  put(msgJson);
  line += core.serviceJson;
  for (const auto& [prefix, value] : core.contextFields) {
    line += prefix;
    put(value);
  }
  size_t k = 0;
  for (const auto& f : fields) {
    line += keys[k++];
    put(f.json);
  }
  if (stack) {
    line += kStackKey;
    put(stackJson);
  }
  line += "}\n";
}

}  // namespace

void Logger::Log(Level level, std::string_view msg, Fields fields, Loc loc, const std::string* stack) const {
  LogCut(level, msg, 0, fields, loc, stack);
}

void Logger::LogCut(Level level, std::string_view msg, size_t msgCut, Fields fields, const Loc& loc,
                    const std::string* stack) const {
  if (!core_) return;
  if (Enabled(level)) {
    if (!scratchGone) {
      std::string& line = scratch.line;
      line.clear();
      BuildLine(line, *core_, level, msg, msgCut, fields, loc, stack);
      core_->sink->Write(line);
      if (line.capacity() > kKeptScratch) std::string().swap(line);
    } else {
      std::string line;
      BuildLine(line, *core_, level, msg, msgCut, fields, loc, stack);
      core_->sink->Write(line);
    }
    // What may end the program is in the file before it returns.
    if (level >= Level::DPanic) core_->sink->Flush();
  }
  if (level == Level::Panic) throw Fault(std::string(msg));
  if (level == Level::Fatal) {
    SyncLoggers();
    ::_exit(1);
  }
}

namespace {
// Formats at most a line's worth of the message; returns the bytes left out.
template <typename Buffer>
size_t FormatBounded(Buffer& msg, fmt::string_view format, fmt::format_args args) {
  auto r = fmt::vformat_to_n(std::back_inserter(msg), kMaxLogLineBytes, format, args);
  return r.size > kMaxLogLineBytes ? r.size - kMaxLogLineBytes : 0;
}
}  // namespace

void Logger::LogFormatted(Level level, fmt::string_view format, fmt::format_args args, const Loc& loc) const {
  if (scratchGone || scratch.msgInUse) {
    fmt::memory_buffer msg;
    const size_t cut = FormatBounded(msg, format, args);
    LogCut(level, std::string_view(msg.data(), msg.size()), cut, {}, loc, nullptr);
    return;
  }
  struct InUse {
    Scratch& s;
    explicit InUse(Scratch& sc) : s(sc) { s.msgInUse = true; }
    ~InUse() {
      s.msgInUse = false;
      if (s.msg.capacity() > kKeptScratch) s.msg = fmt::memory_buffer();
    }
  } inUse(scratch);
  fmt::memory_buffer& msg = scratch.msg;
  msg.clear();
  const size_t cut = FormatBounded(msg, format, args);
  LogCut(level, std::string_view(msg.data(), msg.size()), cut, {}, loc, nullptr);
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
  core->serviceJson = ",\"service\":";
  json::AppendString(core->serviceJson, service);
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

namespace {
std::shared_ptr<LogSink> CurrentSink() {
  auto& r = Reg();
  std::lock_guard lk(r.mu);
  return r.sink;
}
}  // namespace

void SyncLoggers() {
  if (auto sink = CurrentSink()) sink->Sync();
}

void FlushLoggers() {
  if (auto sink = CurrentSink()) sink->Flush();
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

void PauseLogWritersForTest(bool paused) {
  writersPaused = paused;
  std::lock_guard live(Live().mu);
  for (LogSink* s : Live().sinks) s->WakeWriter();
}

void ResetLoggersForTest() {
  PauseLogWritersForTest(false);
  auto& r = Reg();
  std::map<std::string, Logger> loggers;
  std::shared_ptr<LogSink> sink;
  {
    std::lock_guard lk(r.mu);
    loggers.swap(r.loggers);
    sink.swap(r.sink);
    r.useStdout = false;
    r.defaultDir = "/tmp/mirelo";
  }
  // A sink no logger holds any more writes out what it collected here,
  // outside the registry's lock.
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
