// The results publisher against a distant backend: a local HTTP server on
// 127.0.0.1 that holds every answer for DELAY_MS (a backend 50 ms away),
// and a burst of PAYLOADS results of a few KB each (an interface_metrics
// poll of 4 interfaces) put into the publisher's queue at once. The same
// burst goes out with each number of senders in turn, side by side in one
// run: 1 is one post at a time, the default keeps that many in flight.
//
// Per run: results delivered per second (from the first Enqueue until the
// last payload settled), the wall time, what the queue dropped (Enqueue
// refused) and what failed to send, the requests and the TCP connections
// the backend saw (kept-alive connections: at most one per sender).
//
//   publisher_bench [PAYLOADS [DELAY_MS [SENDERS...]]]
//       defaults: 4000 payloads, 50 ms, senders 1 and the default
//
// Never run by CI; nothing here asserts a timing.
#include <fmt/format.h>
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/thread_ctx.h"
#include "log/logger.h"
#include "plugins/inventory_agent/common/cloud_http_client.h"
#include "plugins/inventory_agent/tasks/publisher.h"

namespace zv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "publisher_bench: %s\n", what.c_str());
  std::exit(1);
}

// Answers 200 to every post after `delay`. One server thread per connection
// the publisher can hold open, TCP_NODELAY (otherwise Nagle's algorithm and
// the delayed ACK add 25-40 ms to each answer on loopback), and connections
// kept for as many requests as a real backend keeps them.
class DistantBackend {
 public:
  DistantBackend(std::chrono::milliseconds delay, size_t threads) {
    server_.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    server_.set_tcp_nodelay(true);
    server_.set_keep_alive_max_count(1'000'000);
    server_.Post(R"(/.*)", [this, delay](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lk(mu_);
        connections_.insert(req.remote_port);
      }
      std::this_thread::sleep_for(delay);
      ++requests_;
      res.status = 200;
      res.set_content("{}", "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) Die("cannot bind 127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    for (int i = 0; i < 200 && !server_.is_running(); ++i) std::this_thread::sleep_for(5ms);
  }
  ~DistantBackend() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  int Port() const { return port_; }
  uint64_t Requests() const { return requests_; }
  size_t Connections() {
    std::lock_guard lk(mu_);
    return connections_.size();
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<uint64_t> requests_{0};
  std::mutex mu_;
  std::set<int> connections_;
};

// One interface_metrics result: 4 interfaces with every counter group.
PublishMessage PollResult(int i) {
  std::string data = fmt::format(R"({{"target":"10.20.{}.{}","port":161,"sampleTimestampMs":{},)"
                                 R"("uptimeCentis":{},"interfaces":[)",
                                 i / 250 % 250, i % 250 + 1, 1700000000000 + i, 4200000 + i);
  for (int f = 1; f <= 4; ++f) {
    if (f > 1) data += ',';
    data += fmt::format(R"({{"ifIndex":{},"mtu":1500,"speedBps":1000000000,"adminStatus":1,"operStatus":1,)"
                        R"("duplexStatus":3,"connectorPresent":true,"lastChangeCentis":{},)",
                        f, 4200 + f);
    uint64_t base = uint64_t(i) * 1000 + uint64_t(f) * 17;
    for (const char* group : {"octets", "packets", "unicastPackets", "multicastPackets", "broadcastPackets", "errors",
                              "discards", "unknownProtos"}) {
      data += fmt::format(R"("{}":{{"inAbs":{},"outAbs":{},"inDelta":{},"outDelta":{}}},)", group, base * 7919,
                          base * 6007, base % 9973, base % 8191);
    }
    data.back() = '}';
  }
  data += R"(],"snmpMeta":{"version":"2c","requests":9,"varbinds":184,"durationMs":37}})";
  CollectionItemResponse item;
  item.Id = "ifmetrics";
  item.Time = 1700000000000 + i;
  item.Status = kStatusOK;
  item.Data = std::move(data);
  PublishMessage m;
  m.TaskId = fmt::format("poll-{:05}", i);
  m.Response.Id = m.TaskId;
  m.Response.CollectionItemResponses = std::vector<CollectionItemResponse>{std::move(item)};
  return m;
}

struct Figures {
  size_t senders = 0;
  double wall = 0;
  uint64_t enqueued = 0, dropped = 0, ok = 0, failed = 0, requests = 0;
  size_t connections = 0;
  double Rate() const { return wall > 0 ? double(ok) / wall : 0; }
};

Figures Measure(CThreadCtx& tctx, size_t senders, std::vector<PublishMessage> burst,
                std::chrono::milliseconds delay) {
  DistantBackend backend(delay, senders + 8);
  auto client = std::make_shared<CloudHttpClient>();
  if (Error e = client->Init("tcp")) Die("http client: " + e.Message());

  TasksPublisherConfig pc;
  pc.TargetURL = DefaultPublisherEndpoint("bench");
  pc.TargetURL->Port = uint16_t(backend.Port());
  pc.Method = "POST";
  PublisherConfigUpdateMessage cfg{CommonConfig{false, "jwt-bench"}, pc};
  PublisherOptions opts;
  opts.senders = senders;
  auto made = Publisher::NewPublisher(&tctx, "bench", client, cfg, opts);
  if (!made.ok()) Die("publisher: " + made.error().Message());
  auto pub = made.value();
  pub->Start();

  Figures f;
  f.senders = senders;
  const auto t0 = Clock::now();
  for (auto& m : burst) {
    if (pub->Enqueue(std::move(m))) {
      ++f.enqueued;
    } else {
      ++f.dropped;
    }
  }
  const auto& c = pub->Counters();
  // Enqueue counts a drop as failed too; the run ends when every accepted
  // payload has settled one way or the other.
  while (c.publishOk.load() + c.publishFailed.load() < f.enqueued + f.dropped) std::this_thread::sleep_for(1ms);
  f.wall = std::chrono::duration<double>(Clock::now() - t0).count();
  f.ok = c.publishOk.load();
  f.failed = c.publishFailed.load() - f.dropped;
  pub->Close();
  f.requests = backend.Requests();
  f.connections = backend.Connections();
  client->Close();
  return f;
}

}  // namespace
}  // namespace zv

int main(int argc, char** argv) {
  using namespace zv;
  const int payloads = argc > 1 ? std::atoi(argv[1]) : 4000;
  const auto delay = std::chrono::milliseconds(argc > 2 ? std::atoi(argv[2]) : 50);
  std::vector<size_t> senders;
  for (int i = 3; i < argc; ++i) senders.push_back(size_t(std::atoi(argv[i])));
  if (senders.empty()) senders = {1, PublisherOptions{}.senders};
  if (payloads <= 0 || delay.count() < 0 || std::any_of(senders.begin(), senders.end(), [](size_t s) { return !s; }))
    Die("usage: publisher_bench [PAYLOADS [DELAY_MS [SENDERS...]]]");

  // Only warnings would reach the log; keep them off the table.
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("publisher_bench.{}", ::getpid());
  std::filesystem::create_directories(dir);
  SetLoggerOutput((dir / "agent.log").string(), 10, 1);

  CThreadCtxOptions o;
  o.rpcPort = 0;
  o.startTicking = false;
  o.sideJobs = SideJobMgrConf{10, 1};
  CThreadCtx tctx(o);

  std::vector<PublishMessage> burst;
  burst.reserve(size_t(payloads));
  size_t bytes = 0;
  for (int i = 0; i < payloads; ++i) {
    burst.push_back(PollResult(i));
    bytes += burst.back().Response.Marshal().size();
  }
  std::printf("%d results of %zu bytes on average, backend on 127.0.0.1 answering after %lld ms, queue capacity %zu\n\n",
              payloads, bytes / size_t(payloads), static_cast<long long>(delay.count()),
              PublisherOptions{}.queueCapacity);

  std::vector<Figures> runs;
  for (size_t s : senders) runs.push_back(Measure(tctx, s, burst, delay));

  std::printf("%-9s %12s %10s %9s %8s %8s %10s %12s %9s\n", "senders", "results/s", "wall s", "enqueued", "dropped",
              "failed", "delivered", "requests", "conns");
  for (const auto& f : runs)
    std::printf("%-9zu %12.1f %10.2f %9llu %8llu %8llu %10llu %12llu %9zu\n", f.senders, f.Rate(), f.wall,
                static_cast<unsigned long long>(f.enqueued), static_cast<unsigned long long>(f.dropped),
                static_cast<unsigned long long>(f.failed), static_cast<unsigned long long>(f.ok),
                static_cast<unsigned long long>(f.requests), f.connections);
  for (size_t i = 1; i < runs.size(); ++i)
    if (runs[0].Rate() > 0)
      std::printf("%zu senders / %zu: %.1fx the rate\n", runs[i].senders, runs[0].senders,
                  runs[i].Rate() / runs[0].Rate());

  tctx.Delete();
  SyncLoggers();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
