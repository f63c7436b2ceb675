// Control API round trips: the real agent answers JSON-RPC "ping" to 1 and
// then 4 client threads, each on one keep-alive connection, for a fixed time.
//
//   rpc_bench [AGENT_BINARY [SECONDS [OTHER_AGENT_BINARY...]]]
//
// AGENT_BINARY defaults to build/release/src/main/zv-inventory-agent, SECONDS
// (per run) to 10. Prints calls/s and the p50/p99/max latency of each run;
// with other binaries, each is measured in turn for each thread count, so
// two builds compare side by side within one run.
#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <fstream>
#include <memory>
#include <vector>

#include "json/json.h"
#include "loopback.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kHost = "127.0.0.1";

using ::zv::testing::Accepts;
using ::zv::testing::FreePort;

// The agent process; killed on the way out unless it ended by itself.
class Agent {
 public:
  ~Agent() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // Starts the binary on a free port and waits until it listens. A port
  // taken between FreePort and the agent's bind makes it exit 1: try again.
  bool Start(const std::string& bin, const fs::path& dir) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = FreePort();
      std::ofstream(dir / "id.json") << R"({"agent_id": 42, "agent_token": "bench-token"})";
      std::vector<std::string> args{bin, "-rpc-port", std::to_string(port_), "-logger", (dir / "agent.log").string(),
                                    "-zv-identity-file", (dir / "id.json").string()};
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      // The start-up header would mix with the figures.
      std::string out = (dir / "agent.out").string();
      posix_spawn_file_actions_t fa;
      posix_spawn_file_actions_init(&fa);
      posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      posix_spawn_file_actions_adddup2(&fa, 1, 2);
      int rc = posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv.data(), environ);
      posix_spawn_file_actions_destroy(&fa);
      if (rc != 0) {
        std::fprintf(stderr, "rpc_bench: cannot run %s: %s\n", bin.c_str(), std::strerror(rc));
        pid_ = -1;
        return false;
      }
      auto deadline = Clock::now() + 15s;
      int status = 0;
      while (Clock::now() < deadline) {
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
          pid_ = -1;
          break;
        }
        if (Accepts(port_)) return true;
        std::this_thread::sleep_for(10ms);
      }
      if (pid_ > 0) {
        std::fprintf(stderr, "rpc_bench: the agent did not listen on %d within 15 s\n", port_);
        return false;
      }
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 1) break;
    }
    std::fprintf(stderr, "rpc_bench: the agent did not start (see %s)\n", (dir / "agent.out").c_str());
    return false;
  }

  // The exit code, or -1 when it did not end within the timeout.
  int WaitExit(std::chrono::seconds timeout) {
    auto deadline = Clock::now() + timeout;
    int status = 0;
    while (Clock::now() < deadline) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }

  int Port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

std::string Request(const std::string& method, zv::json::Value params, int id) {
  zv::json::Value req = zv::json::Value::MakeObject();
  req.Set("jsonrpc", "2.0").Set("method", method).Set("params", std::move(params)).Set("id", id);
  return zv::json::Write(req);
}

void KeepAliveClient(httplib::Client& cli) {
  cli.set_keep_alive(true);
  // The client writes headers and body separately; with Nagle the body then
  // waits for the delayed ACK (~40 ms a call).
  cli.set_tcp_nodelay(true);
  cli.set_connection_timeout(5s);
  cli.set_read_timeout(5s);
  cli.set_write_timeout(5s);
}

// The result member of a successful call, or null.
zv::json::Value CallResult(int port, const std::string& body) {
  httplib::Client cli(kHost, port);
  KeepAliveClient(cli);
  auto res = cli.Post("/rpc", body, "application/json");
  if (!res || res->status != 200) return {};
  auto doc = zv::json::Parse(res->body);
  const zv::json::Value* r = doc.ok() ? doc->Find("result") : nullptr;
  return r ? *r : zv::json::Value();
}

struct RunFigures {
  int threads = 0;
  size_t calls = 0, errors = 0;
  double seconds = 0;
  std::vector<int64_t> latencyNs;  // sorted
};

RunFigures RunPings(int port, const std::string& handle, int threads, std::chrono::duration<double> duration) {
  RunFigures f;
  f.threads = threads;
  std::vector<std::vector<int64_t>> lat(static_cast<size_t>(threads));
  std::atomic<size_t> errors{0};
  const auto begin = Clock::now();
  const auto end = begin + std::chrono::duration_cast<Clock::duration>(duration);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      zv::json::Value params = zv::json::Value::MakeObject();
      params.Set("api_h", handle);
      const std::string body = Request("ping", std::move(params), t + 1);
      httplib::Client cli(kHost, port);
      KeepAliveClient(cli);
      auto& mine = lat[size_t(t)];
      mine.reserve(1 << 20);
      for (auto now = Clock::now(); now < end;) {
        auto res = cli.Post("/rpc", body, "application/json");
        auto done = Clock::now();
        // A reply without a result counts as an error; the body is small,
        // so the search costs little against the round trip.
        if (res && res->status == 200 && res->body.find("\"result\"") != std::string::npos) {
          mine.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(done - now).count());
        } else {
          errors.fetch_add(1, std::memory_order_relaxed);
          // A dead connection fails at once; do not spin on it.
          if (!res) {
            std::this_thread::sleep_for(10ms);
            done = Clock::now();
          }
        }
        now = done;
      }
    });
  }
  for (auto& w : workers) w.join();
  f.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  for (auto& l : lat) f.latencyNs.insert(f.latencyNs.end(), l.begin(), l.end());
  std::sort(f.latencyNs.begin(), f.latencyNs.end());
  f.calls = f.latencyNs.size();
  f.errors = errors.load();
  return f;
}

double PercentileUs(const std::vector<int64_t>& sorted, double q) {
  if (sorted.empty()) return 0;
  size_t i = std::min(sorted.size() - 1, size_t(q * double(sorted.size())));
  return double(sorted[i]) / 1e3;
}

void Print(const RunFigures& f) {
  std::printf("%7d %10zu %10.0f %9.1f %9.1f %9.1f %7zu\n", f.threads, f.calls, double(f.calls) / f.seconds,
              PercentileUs(f.latencyNs, 0.50), PercentileUs(f.latencyNs, 0.99),
              f.latencyNs.empty() ? 0.0 : double(f.latencyNs.back()) / 1e3, f.errors);
}

}  // namespace

// One agent under test: its process, its handle, its label in the table.
struct Subject {
  std::string bin;
  fs::path dir;
  Agent agent;
  std::string handle;
};

int main(int argc, char** argv) {
  std::string bin = argc > 1 ? argv[1] : "build/release/src/main/zv-inventory-agent";
  double seconds = 10;
  if (argc > 2) {
    char* end = nullptr;
    seconds = std::strtod(argv[2], &end);
    if (*end != '\0' || !(seconds > 0 && seconds <= 3600)) {
      std::fprintf(stderr, "rpc_bench: SECONDS must be in (0, 3600], got '%s'\n", argv[2]);
      return 2;
    }
  }
  // Further binaries (an older build, say) are measured in the same run,
  // their runs interleaved with the first's, so that the machine's load
  // falls on all of them alike.
  std::vector<std::string> bins{bin};
  for (int i = 3; i < argc; ++i) bins.push_back(argv[i]);
  ::signal(SIGPIPE, SIG_IGN);

  char tmpl[] = "/tmp/zv-rpc-bench.XXXXXX";
  if (!::mkdtemp(tmpl)) {
    std::perror("rpc_bench: mkdtemp");
    return 1;
  }
  const fs::path dir = tmpl;
  int rc = 1;
  {
    std::vector<std::unique_ptr<Subject>> subjects;
    bool ready = true;
    for (size_t i = 0; i < bins.size() && ready; ++i) {
      auto s = std::make_unique<Subject>();
      s->bin = bins[i];
      s->dir = dir / std::to_string(i);
      fs::create_directories(s->dir);
      ready = s->agent.Start(s->bin, s->dir);
      if (!ready) break;
      zv::json::Value hello = zv::json::Value::MakeObject();
      hello.Set("name", "Mirelo").Set("major", 1).Set("minor", 1);
      zv::json::Value synced = CallResult(s->agent.Port(), Request("api_sync_v2", std::move(hello), 1));
      const zv::json::Value* h = synced.IsObject() ? synced.Find("api_h") : nullptr;
      if (!h || !h->IsString()) {
        std::fprintf(stderr, "rpc_bench: the api_sync_v2 handshake with %s failed\n", s->bin.c_str());
        ready = false;
        break;
      }
      s->handle = h->Text();
      subjects.push_back(std::move(s));
    }
    if (ready) {
      std::printf("rpc_bench: \"ping\" for %g s per run, one keep-alive connection per thread\n", seconds);
      for (size_t i = 0; i < subjects.size(); ++i)
        std::printf("  agent %zu: %s on %s:%d\n", i, subjects[i]->bin.c_str(), kHost, subjects[i]->agent.Port());
      std::printf("%5s %7s %10s %10s %9s %9s %9s %7s\n", "agent", "threads", "calls", "calls/s", "p50 us", "p99 us",
                  "max us", "errors");
      size_t errors = 0;
      for (int threads : {1, 4}) {
        for (size_t i = 0; i < subjects.size(); ++i) {
          RunFigures f = RunPings(subjects[i]->agent.Port(), subjects[i]->handle, threads,
                                  std::chrono::duration<double>(seconds));
          std::printf("%5zu ", i);
          Print(f);
          errors += f.errors;
        }
      }
      bool exited = true;
      for (size_t i = 0; i < subjects.size(); ++i) {
        zv::json::Value bye = zv::json::Value::MakeObject();
        bye.Set("time", 0).Set("api_h", subjects[i]->handle);
        bool asked = CallResult(subjects[i]->agent.Port(), Request("shutdown", std::move(bye), 2)).IsBool();
        int code = asked ? subjects[i]->agent.WaitExit(20s) : -1;
        std::printf("agent %zu exit code after shutdown: %d\n", i, code);
        exited = exited && code == 0;
      }
      rc = (errors == 0 && exited) ? 0 : 1;
    }
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return rc;
}
