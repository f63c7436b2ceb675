// Results delivered against produced, for the task engine as the agent runs
// it: 100 side-job workers, the real publisher and HTTP client, and a local
// backend on 127.0.0.1 that answers each post after DELAY_MS.
//
// Two runs per delay:
//   - a burst of TRIGGERS trigger tasks accepted at once (one item each);
//   - PERIODIC periodic tasks on a one-minute cadence, for MINUTES minutes
//     of real time.
// Each prints what the collections produced (tasks completed), what the
// backend received, what the publisher dropped (queue full) and what failed
// to send, and whether posted + dropped + failed = produced.
//
//   delivery_bench [TRIGGERS [PERIODIC [MINUTES [DELAY_MS...]]]]
//       defaults: 10000 10000 4, delays 5 and 50
//
// Never run by CI; nothing here asserts a timing.
#include <fmt/format.h>
#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/thread_ctx.h"
#include "json/json.h"
#include "log/logger.h"
#include "plugins/inventory_agent/common/cloud_http_client.h"
#include "plugins/inventory_agent/tasks/tasks.h"

namespace zv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "delivery_bench: %s\n", what.c_str());
  std::exit(1);
}

// Answers 200 to every post after `delay`, counting the results it got.
class Backend {
 public:
  explicit Backend(std::chrono::milliseconds delay) {
    server_.new_task_queue = [] { return new httplib::ThreadPool(24); };
    server_.set_tcp_nodelay(true);
    server_.set_keep_alive_max_count(1'000'000);
    server_.set_payload_max_length(size_t{128} << 20);
    server_.Post(R"(/.*)", [this, delay](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(delay);
      ++posts_;
      res.status = 200;
      res.set_content("{}", "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) Die("cannot bind 127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    for (int i = 0; i < 200 && !server_.is_running(); ++i) std::this_thread::sleep_for(5ms);
  }
  ~Backend() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  int Port() const { return port_; }
  uint64_t Posts() const { return posts_; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<uint64_t> posts_{0};
};

std::vector<TaskConfig> TaskList(const std::string& kind, int n) {
  std::string list = "[";
  for (int i = 0; i < n; ++i) {
    if (i) list += ',';
    const std::string head = fmt::format(R"({{"taskId":"{}-{}","taskName":"n","taskType":"{}",)", kind, i, kind);
    list += head + (kind == "trigger" ? R"("timeoutSec":600,)" : R"("cadenceSec":60,)") +
            R"("collectionTaskList":[{"id":"p","type":"panorama","params":{}}]})";
  }
  list += "]";
  auto v = json::Parse(list, json::kMaxDepth, true);
  if (!v.ok()) Die("task list: " + v.error().Message());
  auto l = DecodeTaskList(*v);
  if (!l.ok()) Die("task list: " + l.error().Message());
  return l.value();
}

struct Figures {
  std::string what;
  uint64_t produced = 0, posted = 0, dropped = 0, failed = 0;
  double wall = 0;
};

Figures Run(const std::string& kind, int n, int minutes, std::chrono::milliseconds delay) {
  Backend backend(delay);
  auto client = std::make_shared<CloudHttpClient>();
  if (Error e = client->Init("tcp")) Die("http client: " + e.Message());
  CThreadCtxOptions o;
  o.rpcPort = 0;
  o.sideJobs = SideJobMgrConf{20000, 100};
  CThreadCtx tctx(o);

  TasksConfigUpdateMessage m;
  m.Common = CommonConfig{false, "jwt-bench"};
  m.Config.emplace();
  m.Config->SetDefault("bench");
  m.Config->Publisher->TargetURL->Port = uint16_t(backend.Port());
  m.Tasks = std::vector<TaskConfig>{};
  auto made = Tasks::NewTasks(m, tctx, "bench", client);
  if (!made.ok()) Die("tasks: " + made.error().Message());
  auto engine = made.value();
  engine->Start();
  if (Error e = engine->UpdateTasks(TaskList(kind, n))) Die("tasks: " + e.Message());

  const auto& c = engine->Counters();
  const auto& pc = engine->GetPublisher()->Counters();
  const auto t0 = Clock::now();
  auto completed = [&] { return uint64_t(c.triggerTaskCompleted + c.periodicTaskCompleted); };
  auto settled = [&] { return pc.publishOk.load() + pc.publishFailed.load(); };
  if (kind == "trigger") {
    while (completed() < uint64_t(n) || settled() < completed()) {
      tctx.RunOnce();
      std::this_thread::sleep_for(100us);
    }
  } else {
    // The cadence runs at each whole minute; stop taking new ones after
    // `minutes` of them have started, then let the last ones settle.
    while (c.cadenceRunsStarted < uint64_t(minutes)) {
      tctx.RunOnce();
      std::this_thread::sleep_for(100us);
    }
    const auto stopAt = Clock::now() + 58s;
    while (Clock::now() < stopAt && (completed() < uint64_t(n) * uint64_t(minutes) || settled() < completed())) {
      tctx.RunOnce();
      std::this_thread::sleep_for(100us);
    }
    (void)engine->UpdateTasks(std::vector<TaskConfig>{});
    const auto drainUntil = Clock::now() + 120s;
    while (Clock::now() < drainUntil && settled() < completed()) {
      tctx.RunOnce();
      std::this_thread::sleep_for(100us);
    }
  }
  Figures f;
  f.what = fmt::format("{} {} x{} ms", kind == "trigger" ? "burst of" : "periodic", n, delay.count());
  if (kind != "trigger") f.what += fmt::format(" over {} min", minutes);
  f.wall = std::chrono::duration<double>(Clock::now() - t0).count();
  f.produced = completed();
  f.posted = backend.Posts();
  // The queue's drops are counted as failed publishes, with a log line each.
  f.failed = pc.publishFailed.load();
  const uint64_t queued = pc.publishRequests.load();
  f.dropped = f.produced > queued ? f.produced - queued : 0;
  engine->Close();
  tctx.Delete();
  client->Close();
  return f;
}

}  // namespace
}  // namespace zv

int main(int argc, char** argv) {
  using namespace zv;
  const int triggers = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int periodic = argc > 2 ? std::atoi(argv[2]) : 10000;
  const int minutes = argc > 3 ? std::atoi(argv[3]) : 4;
  std::vector<int> delays;
  for (int i = 4; i < argc; ++i) delays.push_back(std::atoi(argv[i]));
  if (delays.empty()) delays = {5, 50};
  if (triggers < 0 || periodic < 0 || minutes < 1) Die("usage: delivery_bench [TRIGGERS [PERIODIC [MINUTES [DELAY_MS...]]]]");

  const auto dir = std::filesystem::temp_directory_path() / fmt::format("delivery_bench.{}", ::getpid());
  std::filesystem::create_directories(dir);
  SetLoggerOutput((dir / "agent.log").string(), 10, 1);
  RegisterSimpleCollectors();

  std::vector<Figures> runs;
  for (int d : delays) {
    if (triggers > 0) runs.push_back(Run("trigger", triggers, 1, std::chrono::milliseconds(d)));
    if (periodic > 0) runs.push_back(Run("periodic", periodic, minutes, std::chrono::milliseconds(d)));
  }
  std::printf("%-34s %10s %10s %10s %10s %9s  %s\n", "run", "produced", "posted", "not queued", "failed", "wall s",
              "posted + failed = produced");
  for (const auto& f : runs)
    std::printf("%-34s %10llu %10llu %10llu %10llu %9.1f  %s\n", f.what.c_str(),
                static_cast<unsigned long long>(f.produced), static_cast<unsigned long long>(f.posted),
                static_cast<unsigned long long>(f.dropped), static_cast<unsigned long long>(f.failed), f.wall,
                f.posted + f.failed == f.produced ? "yes" : "NO");
  SyncLoggers();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
