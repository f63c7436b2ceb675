/*
 * Serves profiling pages over HTTP on the loopback address and gives free allocator memory back to
 * the system. Start builds a fresh state, registers the pages on it and binds the port on the
 * caller's thread; only then does it launch the thread that runs the accept loop, so a port that
 * cannot be had is reported by Start itself. Stop raises the state's stop flag first, which wakes
 * a CPU profile in progress, then ends the loop and joins. The state belongs to one run of one
 * server, while the CPU profile lock is shared by every server in the process.
 */
#include "core/pprof.h"

#include <fcntl.h>
#include <gperftools/profiler.h>
#include <malloc.h>
#include <httplib.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/env.h"
#include "core/sentry.h"

#if ZV_HAVE_TCMALLOC
#include <gperftools/malloc_extension.h>
#endif

namespace zv {

namespace {

constexpr const char* kHost = "127.0.0.1";
constexpr int kDefaultProfileSeconds = 30;
// A profile holds one worker thread and the process-wide profile lock for its whole run, so this
// bounds both.
constexpr int kMaxProfileSeconds = 300;
// httplib applies these to each socket read and write, not to a whole
// request, so a profile's own wait never counts against them.
constexpr auto kReadTimeout = std::chrono::seconds(30);
constexpr auto kWriteTimeout = std::chrono::seconds(30);
// httplib's default pool is at least 8 threads, many for pages used by hand.
constexpr size_t kWorkerThreads = 4;
constexpr size_t kMaxRequestBody = 64 * 1024;

// gperftools has one CPU profiler per process, whatever the server instance.
std::mutex cpuProfileMu;

std::string ErrnoText(int e) { return std::error_code(e, std::generic_category()).message(); }

void SetText(httplib::Response& res, int status, const std::string& body) {
  res.status = status;
  res.set_content(body, "text/plain; charset=utf-8");
}

// A file only this user can read (mkstemp makes it 0600), removed when done.
class PrivateTempFile {
 public:
  PrivateTempFile() = default;
  // A copy would unlink and close the same file a second time.
  PrivateTempFile(const PrivateTempFile&) = delete;
  PrivateTempFile& operator=(const PrivateTempFile&) = delete;
  ~PrivateTempFile() {
    // Still -1 when Create was not called or mkstemp failed, so there is nothing to remove.
    if (fd_ < 0) return;
    ::unlink(path_.c_str());
    ::close(fd_);
  }

  // To be called once per object: a second call would overwrite the path and descriptor that the
  // destructor needs to clean up the first file.
  Error Create(std::string_view prefix) {
    const char* dir = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset; otherwise the path would begin with "/" and the file would
    // land in the root directory.
    if (dir == nullptr || *dir == '\0') dir = "/tmp";
    path_ = fmt::format("{}/{}XXXXXX", dir, prefix);
    // mkstemp overwrites the six X's in place, so path_ holds the real name from here on.
    fd_ = ::mkstemp(path_.data());
    if (fd_ < 0) return Error::Format("create a temporary file in {}: {}", dir, ErrnoText(errno));
    ::fcntl(fd_, F_SETFD, FD_CLOEXEC);
    return {};
  }
  const std::string& Path() const { return path_; }

  // Read through the descriptor from mkstemp, so the bytes are those of the
  // file created here even if the name was replaced meanwhile.
  Result<std::string> ReadAll() const {
    std::string data;
    char buf[64 * 1024];
    // Reads at explicit offsets, starting from 0 whatever the descriptor's own position is. A file
    // of 100000 bytes may come as 65536, then 34464, then 0, which ends the loop.
    for (off_t at = 0;;) {
      ssize_t n = ::pread(fd_, buf, sizeof buf, at);
      // `at` has not moved, so the retry asks for the same bytes again.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Error::Format("read {}: {}", path_, ErrnoText(errno));
      if (n == 0) return data;
      data.append(buf, size_t(n));
      at += n;
    }
  }

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace

// What one run of the server needs. Start makes a new one each time, so `stopping` and `loopDone`
// never have to be reset. The server object and its thread share ownership.
struct PprofServerState {
  httplib::Server http;
  std::ostream* out = nullptr;
  uint16_t port = 0;
  // Set by the serving thread once the accept loop has returned, so that Stop does not wait for a
  // loop that is already over.
  std::atomic<bool> loopDone{false};

  std::mutex stopMu;
  std::condition_variable stopCv;
  // Guarded by stopMu; goes from false to true once and never back.
  bool stopping = false;

  bool Stopping() {
    std::lock_guard lk(stopMu);
    return stopping;
  }
  // True when the server began to stop before `d` passed.
  bool WaitUnlessStopped(std::chrono::seconds d) {
    std::unique_lock lk(stopMu);
    // wait_for returns the predicate's value: a stop requested before the wait gives true at once,
    // and a spurious wake-up just goes on waiting.
    return stopCv.wait_for(lk, d, [&] { return stopping; });
  }
  void BeginStop() {
    {
      // Setting the flag under the mutex keeps a waiter from missing the notification between its
      // check and its sleep.
      std::lock_guard lk(stopMu);
      stopping = true;
    }
    stopCv.notify_all();
  }
};

Result<int> ParseProfileSeconds(std::string_view text) {
  // httplib returns an empty string for a missing parameter, so "profile" and "profile?seconds="
  // both get the default.
  if (text.empty()) return kDefaultProfileSeconds;
  auto n = ParseInt64(text);
  if (!n.ok()) return n.error();
  // Clamps in 64 bits before narrowing, so a huge number cannot wrap in the cast: 86400 becomes
  // 300 and -5 becomes 1.
  return static_cast<int>(std::clamp<int64_t>(*n, 1, kMaxProfileSeconds));
}

namespace {

std::string IndexText() {
  std::string heap =
#if ZV_HAVE_TCMALLOC
      "tcmalloc heap sample, one every 524288 bytes on average unless\n"
      "                                   TCMALLOC_SAMPLE_PARAMETER chose another rate";
#else
      "not available: this build has no tcmalloc (501)";
#endif
  return fmt::format(
      "/debug/pprof/\n"
      "\n"
      "Profiles of this agent, served on 127.0.0.1 only.\n"
      "\n"
      "  /debug/pprof/profile?seconds=N   CPU profile over N seconds (default {}, 1..{}), gperftools format;\n"
      "                                   one at a time; the client's read time-out must exceed N\n"
      "  /debug/pprof/heap                {}\n"
      "  /debug/pprof/threads             the process's threads: id and name\n"
      "  /debug/pprof/cmdline             the process command line\n"
      "\n"
      "Read a profile with: google-pprof <agent binary> <profile file>\n",
      kDefaultProfileSeconds, kMaxProfileSeconds, heap);
}

void ServeIndex(PprofServerState&, const httplib::Request&, httplib::Response& res) { SetText(res, 200, IndexText()); }

// Checks the parameter, then takes the lock, the file and the profiler in that order, returning at
// the first failure. The file object is declared after the lock, so on every return the file is
// removed before another request can start a profile.
void ServeCpuProfile(PprofServerState& st, const httplib::Request& req, httplib::Response& res) {
  auto seconds = ParseProfileSeconds(req.get_param_value("seconds"));
  if (!seconds.ok()) {
    SetText(res, 400, fmt::format("bad seconds: {}\n", seconds.error().Message()));
    return;
  }
  // Does not wait: a second request gets its 409 at once instead of tying up another worker until
  // the first profile ends.
  std::unique_lock busy(cpuProfileMu, std::try_to_lock);
  if (!busy.owns_lock()) {
    SetText(res, 409, "a CPU profile is already being taken; only one can run at a time\n");
    return;
  }
  PrivateTempFile file;
  if (auto err = file.Create("zv-cpu-profile-")) {
    SetText(res, 500, fmt::format("could not take a CPU profile: {}\n", err.Message()));
    return;
  }
  // Opens the file by name, but since mkstemp has already created it, its 0600 mode stays.
  if (!ProfilerStart(file.Path().c_str())) {
    ProfilerState state{};
    ProfilerGetCurrentState(&state);
    // Enabled here means CPUPROFILE started the profiler with the process.
    if (state.enabled)
      SetText(res, 409, "the CPU profiler is already running (CPUPROFILE set at process start?)\n");
    else
      SetText(res, 500, "could not start the CPU profiler\n");
    return;
  }
  // This worker only sleeps here; the profiler samples the process meanwhile.
  bool stopped = st.WaitUnlessStopped(std::chrono::seconds(*seconds));
  // Has to run on both paths and before the read: it writes out the remaining samples, and without
  // it profiling would go on after the lock is released.
  ProfilerStop();
  if (stopped) {
    SetText(res, 503, "the profiling server is stopping\n");
    return;
  }
  auto bytes = file.ReadAll();
  if (!bytes.ok()) {
    SetText(res, 500, fmt::format("could not read the CPU profile: {}\n", bytes.error().Message()));
    return;
  }
  res.status = 200;
  res.set_header("Content-Disposition", "attachment; filename=\"profile\"");
  res.set_content(*bytes, "application/octet-stream");
}

void ServeHeap(PprofServerState&, const httplib::Request&, httplib::Response& res) {
#if ZV_HAVE_TCMALLOC
  // The agent starts itself with sampling on (see the program entry).
  std::string sample;
  MallocExtension::instance()->GetHeapSample(&sample);
  SetText(res, 200, sample);
#else
  SetText(res, 501, "heap profiles need tcmalloc; this build has none\n");
#endif
}

void ServeThreads(PprofServerState&, const httplib::Request&, httplib::Response& res) {
  std::vector<std::pair<long, std::string>> threads;
  std::error_code ec;
  // An error in opening or advancing ends the loop and stays in `ec`, so the one check after the
  // loop covers both.
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) {
    auto tid = ParseInt64(it->path().filename().string());
    if (!tid.ok()) continue;
    // A thread that ended since the listing has no comm any more.
    auto comm = ReadFileText(it->path().string() + "/comm");
    if (!comm.ok()) continue;
    std::string name = std::move(*comm);
    // The kernel ends comm with a newline, which would break the one line per thread: "pprof\n"
    // becomes "pprof".
    if (!name.empty() && name.back() == '\n') name.pop_back();
    threads.emplace_back(static_cast<long>(*tid), std::move(name));
  }
  if (ec) {
    SetText(res, 500, fmt::format("list /proc/self/task: {}\n", ec.message()));
    return;
  }
  // Pairs compare by id first, which gives a stable order whatever order the directory lists.
  std::sort(threads.begin(), threads.end());
  // Counts the threads listed below, without those skipped above.
  std::string body = fmt::format("threads: total {}\n", threads.size());
  for (const auto& [tid, name] : threads) body += fmt::format("{}\t{}\n", tid, name);
  SetText(res, 200, body);
}

void ServeCmdline(PprofServerState&, const httplib::Request&, httplib::Response& res) {
  auto text = ReadFileText("/proc/self/cmdline");
  if (!text.ok()) {
    SetText(res, 500, text.error().Message() + "\n");
    return;
  }
  std::string line = std::move(*text);
  // Each argument ends in a NUL. Dropping the last one first avoids a trailing blank: "a\0b\0"
  // becomes "a b".
  if (!line.empty() && line.back() == '\0') line.pop_back();
  std::replace(line.begin(), line.end(), '\0', ' ');
  SetText(res, 200, line + "\n");
}

// Must run before the port is bound, since the address family and the socket options take effect
// when httplib creates the socket.
void Configure(PprofServerState& st) {
  auto& http = st.http;
  using Page = void (*)(PprofServerState&, const httplib::Request&, httplib::Response&);
  auto get = [&](const char* path, Page page) {
    // httplib's worker threads are not ours; the guard reports a fault in a
    // page as it would on any thread of the agent.
    http.Get(path, [&st, page](const httplib::Request& req, httplib::Response& res) {
      RunGuarded("pprof", [&] { page(st, req, res); });
    });
  };
  get("/debug/pprof/", ServeIndex);
  get("/debug/pprof", ServeIndex);
  get("/debug/pprof/profile", ServeCpuProfile);
  get("/debug/pprof/heap", ServeHeap);
  get("/debug/pprof/threads", ServeThreads);
  get("/debug/pprof/cmdline", ServeCmdline);

  http.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
    // httplib calls this for the pages' own error statuses too. Only a 404 without a body is
    // filled in, so their 400, 409, 500 and 501 texts go out unchanged.
    if (res.status != 404 || !res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    SetText(res, 404, "404 page not found\n");
    return httplib::Server::HandlerResponse::Handled;
  }));
  http.set_address_family(AF_INET);
  // httplib's default sets SO_REUSEPORT, which lets a second listener of the
  // same user share the port silently instead of failing.
  http.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  http.set_read_timeout(kReadTimeout);
  http.set_write_timeout(kWriteTimeout);
  http.set_payload_max_length(kMaxRequestBody);
  // httplib owns the pool and deletes it when the accept loop ends.
  http.new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads); };
}

}  // namespace

PprofServer::PprofServer() = default;

// Destroying a std::thread that is still joinable would terminate the process.
PprofServer::~PprofServer() { Stop(); }

// The members change only after the bind has succeeded, so a failed Start leaves the object as it
// was and may be tried again.
Error PprofServer::Start(uint16_t port, std::ostream& out) {
  std::lock_guard lk(mu_);
  auto fail = [&](const Error& err) {
    out << err.Message() << '\n' << std::flush;
    return err;
  };
  // A thread whose accept loop has failed is still joinable, so Stop is needed before the next
  // Start in that case too.
  if (thread_.joinable()) return fail(Error::Format("pprof server: already serving on {}:{}", kHost, port_.load()));

  auto st = std::make_shared<PprofServerState>();
  st->out = &out;
  Configure(*st);
  // httplib returns only success or failure; errno still holds the reason
  // from bind or listen, as only close and freeaddrinfo run after them.
  errno = 0;
  // Folds the two calls' different results into one number: above 0 is the bound port, anything
  // else a failure.
  int bound = port == 0 ? st->http.bind_to_any_port(kHost) : (st->http.bind_to_port(kHost, port) ? port : -1);
  if (bound <= 0) {
    // Saved first, as building the message may change errno.
    int e = errno;
    std::string why = e != 0 ? ": " + ErrnoText(e) : "";
    return fail(Error::Format("pprof server: could not listen on {}:{}{}", kHost, port, why));
  }
  st->port = static_cast<uint16_t>(bound);

  // The captured pointer keeps the state alive for as long as the thread uses it.
  thread_ = std::thread([st] {
    RunGuarded("pprof", [&] {
      pthread_setname_np(pthread_self(), "pprof");
      st->http.listen_after_bind();
      st->loopDone = true;
      // A loop that ended without a stop request has failed; a requested stop prints nothing.
      if (!st->Stopping())
        *st->out << fmt::format("pprof server: serving {}:{} ended: accept failed", kHost, st->port) << '\n'
                 << std::flush;
    });
  });
  state_ = std::move(st);
  port_ = static_cast<uint16_t>(bound);
  return {};
}

void PprofServer::Stop() {
  std::lock_guard lk(mu_);
  if (!thread_.joinable()) return;
  // Comes before the HTTP stop, because the join waits for requests in progress and a profile
  // could otherwise hold it for up to 300 seconds.
  state_->BeginStop();
  // httplib's stop() does nothing until its accept loop has begun.
  while (!state_->http.is_running() && !state_->loopDone) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!state_->loopDone) state_->http.stop();
  thread_.join();
  state_.reset();
  port_ = 0;
}

PprofServer& ProcessPprofServer() {
  static auto* server = new PprofServer();
  return *server;
}

void StartPprof(int port, std::ostream& out) {
  if (port <= 0) return;
  out << fmt::format("Starting pprof server on port {}\n", port) << std::flush;
  // Checked before the cast to 16 bits, which would turn 70000 into 4464 and open the wrong port.
  if (port > 65535) {
    out << fmt::format("pprof server: could not listen on {}:{}: invalid port\n", kHost, port) << std::flush;
    return;
  }
  (void)ProcessPprofServer().Start(static_cast<uint16_t>(port), out);
}

void StartPprofFromEnv(std::ostream& out) { StartPprof(Env().PprofHttpPort, out); }

void ReleaseFreeMemoryOver(size_t bytes) {
#if ZV_HAVE_TCMALLOC
  size_t free = 0;
  // Without a figure from the allocator nothing is released.
  if (!MallocExtension::instance()->GetNumericProperty("tcmalloc.pageheap_free_bytes", &free)) return;
#else
  size_t free = ::mallinfo2().fordblks;
#endif
  // A threshold of 0 releases every time.
  if (free >= bytes) ReleaseFreeMemory();
}

void ReleaseFreeMemory() {
#if ZV_HAVE_TCMALLOC
  MallocExtension::instance()->ReleaseFreeMemory();
#else
  ::malloc_trim(0);
#endif
}

}  // namespace zv
