// Polling capacity of one agent against the lab (tests/lab/lab.sh up first;
// bench/run.sh does):
//
//  1. N interface_metrics polls of every interface of the snmpsim switch
//     (sw1, 29 interfaces, 958 OIDs a poll), then N device_metrics polls of
//     the three loopback snmpd (with the CPU/memory tables), each as N
//     trigger tasks through the real task engine with 100 side-job
//     workers, results handed to the publisher (posted to the scripted HTTP
//     client: the HTTP send itself is not in the figure). Reported: agent
//     process CPU, varbinds received per agent CPU-second, and polls per
//     minute that one core sustains.
//  2. The reference: the same OIDs of one interface poll fetched by net-snmp's
//     snmpget in the same batches of 40, child CPU per varbind with the cost
//     of starting a process (an snmpget of one OID) subtracted.
//  3. Memory of the delta state per polled interface.
//
// Prints its figures; never run by CI; asserts nothing.
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "core/thread_ctx.h"
#include "json/json.h"
#include "log/logger.h"
#include "plugins/inventory_agent/collectors/snmp/client.h"
#include "plugins/inventory_agent/collectors/snmp/device_metrics/device_metrics.h"
#include "plugins/inventory_agent/collectors/snmp/framework/snmp_collector.h"
#include "plugins/inventory_agent/collectors/snmp/interface_metrics/interface_metrics.h"
#include "plugins/inventory_agent/common/testing/fake_http_client.h"
#include "plugins/inventory_agent/tasks/tasks.h"

namespace zv {
namespace {

using Clock = std::chrono::steady_clock;

double CpuSec(int who) {
  rusage ru{};
  getrusage(who, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

std::vector<uint32_t> Sw1Interfaces() {
  std::vector<uint32_t> out;
  for (uint32_t i = 1; i <= 26; ++i) out.push_back(i);
  for (uint32_t i : {49u, 100u, 200u}) out.push_back(i);
  return out;
}

struct Figures {
  double wallSec = 0, cpuSec = 0;
  uint64_t varbinds = 0, ok = 0, polls = 0;
};

// N trigger tasks, one item each, through the engine; the published
// results give the varbinds received.
Figures Poll(int n, const std::function<std::string(int)>& target, const std::string& snmpParams) {
  CThreadCtxOptions o;
  o.rpcPort = 0;
  o.sideJobs = SideJobMgrConf{20000, 100};
  CThreadCtx tctx(o);
  auto http = std::make_shared<testing::FakeHttpClient>();
  TasksConfigUpdateMessage m;
  m.Common = CommonConfig{false, "jwt-bench"};
  m.Config.emplace();
  m.Config->SetDefault("42");
  std::string list = "[";
  for (int i = 0; i < n; ++i) {
    if (i) list += ",";
    list += fmt::format(
        R"({{"taskId":"t{}","taskType":"trigger","timeoutSec":300,"target":{{"host":"{}","port":1161}},)"
        R"("auth":{{"type":"SNMP","credentials":{{"community":"public"}}}},)"
        R"("collectionTaskList":[{{"id":"c","type":"SNMP","params":{}}}]}})",
        i, target(i), snmpParams);
  }
  list += "]";
  auto doc = json::Parse(list, json::kMaxDepth, true);
  m.Tasks = DecodeTaskList(doc.value()).value();
  Figures f;
  f.polls = uint64_t(n);
  const double cpu0 = CpuSec(RUSAGE_SELF);
  auto wall0 = Clock::now();
  auto engine = Tasks::NewTasks(m, tctx, "42", http).value();
  engine->Start();
  // The agent's own loop, as in production; a timer checks each tick
  // whether every task has completed.
  const auto& c = engine->Counters();
  CHTimerObj done;
  done.SetCB(
      [&](void*) {
        if (c.triggerTaskCompleted >= uint64_t(n)) {
          (void)tctx.Shutdown(Duration::zero());
        } else {
          tctx.GetTimerCtx().StartTicks(done, 1);
        }
      },
      nullptr);
  tctx.GetTimerCtx().StartTicks(done, 1);
  tctx.MainLoop();
  // Every result handed to the publisher, and sent.
  http->WaitForRequests(size_t(n), std::chrono::minutes(5));
  f.wallSec = std::chrono::duration<double>(Clock::now() - wall0).count();
  f.cpuSec = CpuSec(RUSAGE_SELF) - cpu0;
  for (const auto& req : http->Requests()) {
    auto body = json::Parse(req.body);
    if (!body.ok() || !body->Find("data") || !body->Find("data")->IsArray()) continue;
    for (const auto& item : body->Find("data")->AsArray()) {
      if (item.Find("status")->Text() != "OK") continue;
      ++f.ok;
      auto data = json::Parse(item.Find("data")->Text());
      if (!data.ok()) continue;
      auto got = data->Find("snmpMeta")->Find("oidsReceived")->GetUint64();
      if (got.ok()) f.varbinds += got.value();
    }
  }
  engine->Close();
  tctx.Delete();
  return f;
}

void Report(const char* name, const Figures& f) {
  std::printf("%-18s %6llu polls (%llu OK) in %6.2f s wall, agent CPU %6.2f s: %9.0f varbinds per CPU-second, "
              "%8.0f polls per minute per core\n",
              name, (unsigned long long)f.polls, (unsigned long long)f.ok, f.wallSec, f.cpuSec,
              double(f.varbinds) / f.cpuSec, double(f.ok) / f.cpuSec * 60);
}

// One interface poll's OIDs fetched by snmpget in batches of 40.
void SnmpgetReference(int polls) {
  std::vector<std::string> oids{"1.3.6.1.2.1.1.3.0"};
  for (uint32_t i : Sw1Interfaces())
    for (const auto& o : InterfaceMetricsOids({i}))
      if (o != "1.3.6.1.2.1.1.3.0") oids.push_back(o);
  size_t calls = 0;
  const double c0 = CpuSec(RUSAGE_CHILDREN);
  for (int p = 0; p < polls; ++p) {
    for (size_t at = 0; at < oids.size(); at += 40) {
      std::string cmd = "MIBS= snmpget -v2c -c public -On 127.0.0.21:1161";
      for (size_t k = at; k < std::min(oids.size(), at + 40); ++k) cmd += " " + oids[k];
      if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) {
      }
      ++calls;
    }
  }
  const double withWork = CpuSec(RUSAGE_CHILDREN) - c0;
  const double c1 = CpuSec(RUSAGE_CHILDREN);
  for (size_t k = 0; k < calls; ++k)
    if (std::system("MIBS= snmpget -v2c -c public -On 127.0.0.21:1161 1.3.6.1.2.1.1.3.0 >/dev/null 2>&1") != 0) {
    }
  const double startup = CpuSec(RUSAGE_CHILDREN) - c1;
  const double varbinds = double(oids.size()) * polls;
  std::printf("snmpget reference  %zu OIDs a poll in %zu processes a poll: %.2f µs CPU per varbind raw, "
              "%.2f µs net of process start-up (%.2f ms per process)\n",
              oids.size(), calls / size_t(polls), withWork / varbinds * 1e6, (withWork - startup) / varbinds * 1e6,
              startup / double(calls) * 1e3);
}

// One thread polling one snmpd with the client alone, one poll after the
// other, at several GET windows: CPU and wall time per poll, like for like
// (no engine, no other worker competing for the peer).
void ClientWindows(const char* name, const char* host, int polls) {
  std::vector<std::string> oids = InterfaceMetricsOids(Sw1Interfaces());
  for (int64_t window : {1, 2, 4, 8}) {
    const double c0 = CpuSec(RUSAGE_THREAD);
    auto w0 = Clock::now();
    uint64_t varbinds = 0;
    int ok = 0;
    for (int p = 0; p < polls; ++p) {
      ClientConfig cfg;
      cfg.Target = host;
      cfg.Port = 1161;
      cfg.Community = "public";
      cfg.Timeout = std::chrono::seconds(5);
      cfg.MaxOidsPerGetBatch = 40;
      cfg.MaxRepeatingOidsPerPdu = 1024;
      cfg.MaxGetsInFlight = window;
      auto made = NewClient(cfg);
      if (!made.ok()) continue;
      auto c = std::move(made.value());
      if (c->Connect()) continue;
      auto got = c->GetBatched(Context::Background(), oids);
      if (got.ok()) {
        varbinds += got->size();
        ++ok;
      }
      c->Close();
    }
    const double cpu = CpuSec(RUSAGE_THREAD) - c0;
    const double wall = std::chrono::duration<double>(Clock::now() - w0).count();
    std::printf("client alone, %s, window %lld: %d of %d polls OK, %.0f µs CPU and %.2f ms wall per poll of %zu "
                "OIDs, %.0f varbinds per CPU-second\n",
                name, (long long)window, ok, polls, cpu / polls * 1e6, wall / polls * 1e3, oids.size(),
                double(varbinds) / cpu);
  }
}

void StateMemory() {
  constexpr uint32_t kIfs = 100000;
  const size_t before = mallinfo2().uordblks;
  auto st = std::make_shared<InterfaceMetricsState>();
  for (uint32_t i = 1; i <= kIfs; ++i) st->Interfaces[i] = InterfaceMetricsIfState{};
  const size_t after = mallinfo2().uordblks;
  std::printf("delta state: %.1f bytes per polled interface (%u interfaces, glibc malloc)\n",
              double(after - before) / kIfs, kIfs);
}

}  // namespace
}  // namespace zv

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 1000;
  const std::string log = "/tmp/zv-polling-bench-" + std::to_string(::getpid()) + ".log";
  zv::SetLoggerOutput(log, 100, 1);
  zv::RegisterSnmpCollector();
  zv::RegisterInterfaceMetrics();
  zv::RegisterDeviceMetrics();
  std::string ifs;
  for (uint32_t i : zv::Sw1Interfaces()) ifs += (ifs.empty() ? "" : ",") + std::to_string(i);
  const std::string ifParams = R"({"type":"interface_metrics","typeParams":{"ifIndices":[)" + ifs + "]}}";
  // An optional second argument runs one part only: interface,
  // interface-snmpd, device, client, snmpget or state.
  const std::string only = argc > 2 ? argv[2] : "";
  auto want = [&](const char* part) { return only.empty() || only == part; };
  if (want("interface"))
    zv::Report("interface_metrics", zv::Poll(n, [](int) { return std::string("127.0.0.21"); }, ifParams));
  const char* hosts[] = {"127.0.0.11", "127.0.0.12", "127.0.0.13"};
  // The same 958-OID poll against the loopback snmpd, a peer fast enough
  // that the figure is the agent's alone (the switch's simulator answers
  // slower than 100 workers ask, so some of its polls time out and retry).
  if (want("interface-snmpd"))
    zv::Report("interface (snmpd)", zv::Poll(n, [&](int i) { return std::string(hosts[i % 3]); }, ifParams));
  if (want("device"))
    zv::Report("device_metrics",
               zv::Poll(n, [&](int i) { return std::string(hosts[i % 3]); },
                        R"({"type":"device_metrics","typeParams":{"fetchCpuMem":true}})"));
  if (want("client")) {
    zv::ClientWindows("snmpd", "127.0.0.11", 300);
    zv::ClientWindows("snmpsim sw1", "127.0.0.21", 30);
  }
  if (want("snmpget")) zv::SnmpgetReference(5);
  if (want("state")) zv::StateMemory();
  std::remove(log.c_str());
  return 0;
}
