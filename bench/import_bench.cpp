// The device import against the lab's real agents (tests/lab/lab.sh up
// first; bench/run.sh does):
//
//  1. One import of a recorded switch (sw1, acc1) through the "SNMP"
//     collector over UDP, first run and cached run (the previous run's
//     state handed over), with the interface, stack and address features:
//     wall time and requests from snmpMeta. Next to it, snmpbulkwalk of the
//     same tables (system group, ifTable, ifXTable, ifStackTable,
//     ipAddrTable, entPhysicalClass), one process per table, with the cost
//     of starting a net-snmp process (an snmpget of sysUpTime, measured
//     the same way) subtracted, so both sides count only the protocol work.
//  2. 200 imports of the three loopback snmpd through the task engine (200
//     trigger tasks in one list, real side-job workers, results published
//     to the scripted HTTP client): CPU of the main loop and of the rest of
//     the process per import.
//
// Prints its figures; never run by CI; asserts nothing.
#include <sys/resource.h>
#include <unistd.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "core/thread_ctx.h"
#include "lab/lab.h"
#include "json/json.h"
#include "log/logger.h"
#include "plugins/inventory_agent/collectors/snmp/device_import/runner.h"
#include "plugins/inventory_agent/collectors/snmp/framework/snmp_collector.h"
#include "plugins/inventory_agent/common/testing/fake_http_client.h"
#include "plugins/inventory_agent/tasks/tasks.h"

namespace zv {
namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double ThreadCpuSec() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}
double ProcessCpuSec() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

constexpr const char* kFeatures =
    R"({"device_query_interfaces":true,"device_query_addresses":true,"device_query_extended_interface":true})";

CollectResult Import(const std::string& host, CollectorState prev) {
  CollectFactoryParams p;
  p.Ci = CollectionItem{"import", "ci", "SNMP",
                        std::string(R"({"type":"device_import","generalParams":{"timeoutMs":3000,"retries":1},"typeParams":)") +
                            kFeatures + "}"};
  p.Target = Target{host, 1161, "udp"};
  p.Auth = Auth{"SNMP", R"({"version":"2c","community":"public"})"};
  p.PrevState = std::move(prev);
  auto c = NewSnmpCollector(p);
  if (!c.ok()) {
    std::fprintf(stderr, "collector: %s\n", c.error().Message().c_str());
    std::exit(1);
  }
  return c.value()->Collect(Context::Background());
}

uint64_t Requests(const CollectResult& r) {
  auto v = json::Parse(r.Response.Data);
  if (!v.ok() || !v->Find("snmpMeta")) return 0;
  auto n = v->Find("snmpMeta")->Find("requestCount")->GetUint64();
  return n.ok() ? n.value() : 0;
}

// Wall time of a shell command, and the lines it printed.
std::pair<double, size_t> Timed(const std::string& cmd) {
  auto t0 = Clock::now();
  size_t lines = 0;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[8192];
    while (size_t n = fread(buf, 1, sizeof buf, p))
      for (size_t i = 0; i < n; ++i) lines += buf[i] == '\n';
    ::pclose(p);
  }
  return {Ms(Clock::now() - t0), lines};
}

void CompareWithBulkwalk(const std::string& name, const std::string& host, int rounds) {
  const std::vector<std::string> tables{"1.3.6.1.2.1.1",       "1.3.6.1.2.1.2.2",  "1.3.6.1.2.1.31.1.1",
                                        "1.3.6.1.2.1.31.1.2",  "1.3.6.1.2.1.4.20", "1.3.6.1.2.1.47.1.1.1.1.5"};
  double first = 0, cached = 0, walk = 0, startup = 0;
  uint64_t reqFirst = 0, reqCached = 0;
  size_t varbinds = 0;
  Import(host, {});  // warm-up: snmpsim builds its index on first use
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    CollectResult a = Import(host, {});
    auto t1 = Clock::now();
    CollectResult b = Import(host, a.State);
    auto t2 = Clock::now();
    if (a.Response.Status != "OK" || b.Response.Status != "OK") {
      std::fprintf(stderr, "%s: import failed: %s\n", name.c_str(), a.Response.Data.c_str());
      std::exit(1);
    }
    first += Ms(t1 - t0);
    cached += Ms(t2 - t1);
    reqFirst += Requests(a);
    reqCached += Requests(b);
    varbinds = 0;
    for (const auto& t : tables) {
      auto [ms, lines] = Timed("MIBS= snmpbulkwalk -v2c -c public -Cr25 -On " + host + ":1161 " + t + " 2>/dev/null");
      walk += ms;
      varbinds += lines;
      startup += Timed("MIBS= snmpget -v2c -c public -On " + host + ":1161 1.3.6.1.2.1.1.3.0 >/dev/null 2>&1").first;
    }
  }
  const double n = rounds;
  // One snmpget is one process start-up and one round trip: what is left
  // after subtracting it is the walk's protocol work beyond one request.
  const double walkNet = (walk - startup) / n;
  std::printf("%-5s import first   %8.2f ms  %6.1f requests\n", name.c_str(), first / n, double(reqFirst) / n);
  std::printf("%-5s import cached  %8.2f ms  %6.1f requests\n", name.c_str(), cached / n, double(reqCached) / n);
  std::printf("%-5s snmpbulkwalk   %8.2f ms  (%zu varbinds in %zu walks; %.2f ms raw, %.2f ms start-up + 1 request each)\n",
              name.c_str(), walkNet, varbinds, tables.size(), walk / n, startup / n);
  std::printf("%-5s ratio import first / bulkwalk net %.2f, cached / first %.2f\n", name.c_str(), first / n / walkNet,
              cached / first);
}

// A full import (every feature): requests and wall time of the first and
// the cached run, next to the round trips the tables' sizes make
// unavoidable: for each walk of the import, the rows of its longest column
// divided by max-repetitions (at least one request even for an absent
// table), plus the single requests (identity, chassis parts, OID probe, the
// LLDP scalars and the CDP globals). A cached run skips the walks of the
// interface descriptions and of the LLDP and CDP tables when the device's
// last-change values hold.
constexpr const char* kEveryFeature =
    R"({"device_query_interfaces":true,"device_query_addresses":true,"device_query_routes":true,)"
    R"("topo_query_lldp":true,"topo_query_cdp":true,"device_query_vlans":true,"device_query_duplex":true,)"
    R"("device_query_lags":true,"device_query_oid_support":true,"device_query_extended_interface":true})";

// Where a device is and how to read it.
struct BenchDevice {
  std::string name, host;
  int port;
  std::string community;
};

CollectResult FullImport(const BenchDevice& d, CollectorState prev) {
  CollectFactoryParams p;
  p.Ci = CollectionItem{"import", "ci", "SNMP",
                        std::string(R"({"type":"device_import","generalParams":{"timeoutMs":3000,"retries":1,)"
                                    R"("maxRepetitions":25},"typeParams":)") +
                            kEveryFeature + "}"};
  p.Target = Target{d.host, d.port, "udp"};
  p.Auth = Auth{"SNMP", R"({"version":"2c","community":")" + d.community + R"("})"};
  p.PrevState = std::move(prev);
  auto c = NewSnmpCollector(p);
  if (!c.ok()) std::exit(1);
  return c.value()->Collect(Context::Background());
}

// Rows of one column, as snmpbulkwalk prints them.
size_t Rows(const BenchDevice& d, const std::string& column) {
  size_t rows = 0;
  const std::string cmd = "MIBS= snmpbulkwalk -v2c -c " + d.community + " -Cr25 -On " + d.host + ":" +
                          std::to_string(d.port) + " " + column + " 2>/dev/null";
  if (FILE* f = ::popen(cmd.c_str(), "r")) {
    const std::string prefix = "." + column + ".";
    char line[8192];
    while (std::fgets(line, sizeof line, f)) rows += std::string_view(line).starts_with(prefix);
    ::pclose(f);
  }
  return rows;
}

void FullImports(const BenchDevice& d, int rounds) {
  // The walks of a full import, each a list of the columns walked together.
  const std::vector<std::vector<std::string>> walks = {
      {"1.3.6.1.2.1.47.1.1.1.1.5"},                                                  // chassis
      {"1.3.6.1.2.1.31.1.2.1.3"},                                                    // stack
      {"1.3.6.1.2.1.31.1.1.1.15", "1.3.6.1.2.1.2.2.1.5"},                            // speeds
      {"1.3.6.1.2.1.2.2.1.6", "1.3.6.1.2.1.2.2.1.3", "1.3.6.1.2.1.31.1.1.1.1",       // interfaces (miss)
       "1.3.6.1.2.1.31.1.1.1.18", "1.3.6.1.2.1.2.2.1.2"},
      {"1.3.6.1.2.1.4.20.1.2", "1.3.6.1.2.1.4.20.1.1", "1.3.6.1.2.1.4.20.1.3"},      // addresses
      {"1.3.6.1.2.1.4.24.7.1.7.1.4.0.0.0.0.0"},                                      // default routes
      {"1.3.6.1.4.1.9.5.1.4.1.1.10", "1.3.6.1.4.1.9.5.1.4.1.1.11"},                  // duplex
      {"1.3.6.1.4.1.9.9.46.1.3.1.1.4", "1.3.6.1.4.1.9.9.46.1.3.1.1.2", "1.3.6.1.4.1.9.9.46.1.3.1.1.18"},
      {"1.3.6.1.4.1.9.9.46.1.6.1.1.14", "1.3.6.1.4.1.9.9.46.1.6.1.1.5", "1.3.6.1.4.1.9.9.46.1.6.1.1.4",
       "1.3.6.1.4.1.9.9.46.1.6.1.1.17", "1.3.6.1.4.1.9.9.46.1.6.1.1.18", "1.3.6.1.4.1.9.9.46.1.6.1.1.19"},
      {"1.3.6.1.4.1.9.9.68.1.2.2.1.2"},
      {"1.3.6.1.4.1.9.9.128.1.1.1.1.3"},
      {"1.3.6.1.4.1.2636.3.40.1.5.1.5.1.2", "1.3.6.1.4.1.2636.3.40.1.5.1.5.1.4", "1.3.6.1.4.1.2636.3.40.1.5.1.5.1.5",
       "1.3.6.1.4.1.2636.3.40.1.5.1.7.1.3", "1.3.6.1.4.1.2636.3.40.1.5.1.7.1.5"},
      {"1.2.840.10006.300.43.1.2.1.1.13", "1.3.6.1.4.1.9.9.807.1.1.2.1.6"},          // lags
      {"1.0.8802.1.1.2.1.3.7.1.2", "1.0.8802.1.1.2.1.3.7.1.3", "1.0.8802.1.1.2.1.3.7.1.4"},  // LLDP local ports
      {"1.0.8802.1.1.2.1.4.1.1.4", "1.0.8802.1.1.2.1.4.1.1.5", "1.0.8802.1.1.2.1.4.1.1.6",   // LLDP neighbours
       "1.0.8802.1.1.2.1.4.1.1.7", "1.0.8802.1.1.2.1.4.1.1.8", "1.0.8802.1.1.2.1.4.1.1.9",
       "1.0.8802.1.1.2.1.4.1.1.10", "1.0.8802.1.1.2.1.4.1.1.11", "1.0.8802.1.1.2.1.4.1.1.12"},
      {"1.0.8802.1.1.2.1.5.4795.1.3.3.1.4", "1.0.8802.1.1.2.1.5.4795.1.3.3.1.5",             // LLDP-MED inventory
       "1.0.8802.1.1.2.1.5.4795.1.3.3.1.6", "1.0.8802.1.1.2.1.5.4795.1.3.3.1.7"},
      {"1.3.6.1.4.1.9.9.23.1.1.1.1.2", "1.3.6.1.4.1.9.9.23.1.1.1.1.6"},                      // CDP interfaces
      {"1.3.6.1.4.1.9.9.23.1.2.1.1.3", "1.3.6.1.4.1.9.9.23.1.2.1.1.4", "1.3.6.1.4.1.9.9.23.1.2.1.1.5",  // CDP cache
       "1.3.6.1.4.1.9.9.23.1.2.1.1.6", "1.3.6.1.4.1.9.9.23.1.2.1.1.7", "1.3.6.1.4.1.9.9.23.1.2.1.1.8",
       "1.3.6.1.4.1.9.9.23.1.2.1.1.9", "1.3.6.1.4.1.9.9.23.1.2.1.1.10", "1.3.6.1.4.1.9.9.23.1.2.1.1.11",
       "1.3.6.1.4.1.9.9.23.1.2.1.1.12", "1.3.6.1.4.1.9.9.23.1.2.1.1.24"},
  };
  // Identity Get, first ifPhysAddress, chassis serial and model, 21 probes,
  // LLDP scalars, CDP globals.
  const size_t singles = 1 + 1 + 1 + 21 + 1 + 1;
  size_t unavoidable = singles, rows = 0;
  for (const auto& w : walks) {
    size_t longest = 0;
    for (const auto& c : w) longest = std::max(longest, Rows(d, c));
    rows += longest;
    unavoidable += std::max<size_t>(1, (longest + 24) / 25);
  }
  double first = 0, cached = 0;
  uint64_t reqFirst = 0, reqCached = 0;
  FullImport(d, {});  // warm-up
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    CollectResult a = FullImport(d, {});
    auto t1 = Clock::now();
    CollectResult b = FullImport(d, a.State);
    if (a.Response.Status != "OK" || b.Response.Status != "OK" ||
        a.Response.Data.find(R"("fail")") != std::string::npos) {
      std::fprintf(stderr, "%s: full import failed: %s\n", d.name.c_str(), a.Response.Data.c_str());
      std::exit(1);
    }
    auto t2 = Clock::now();
    first += Ms(t1 - t0);
    cached += Ms(t2 - t1);
    reqFirst += Requests(a);
    reqCached += Requests(b);
  }
  std::printf("%-6s full import first %7.2f ms %6.1f requests, cached %7.2f ms %6.1f requests; unavoidable at "
              "max-repetitions 25: %zu requests (%zu rows in %zu walks, %zu single requests)\n",
              d.name.c_str(), first / rounds, double(reqFirst) / rounds, cached / rounds, double(reqCached) / rounds,
              unavoidable, rows, walks.size(), singles);
}

void TaskEngineImports(int n) {
  CThreadCtxOptions o;
  o.rpcPort = 0;
  o.sideJobs = SideJobMgrConf{1000, 8};
  CThreadCtx tctx(o);
  auto http = std::make_shared<testing::FakeHttpClient>();
  TasksConfigUpdateMessage m;
  m.Common = CommonConfig{false, "jwt-bench"};
  m.Config.emplace();
  m.Config->SetDefault("42");
  std::string list = "[";
  const char* hosts[] = {"127.0.0.11", "127.0.0.12", "127.0.0.13"};
  for (int i = 0; i < n; ++i) {
    if (i) list += ",";
    list += fmt::format(
        R"({{"taskId":"t{}","taskType":"trigger","timeoutSec":120,"target":{{"host":"{}","port":1161}},)"
        R"("auth":{{"type":"SNMP","credentials":{{"community":"public"}}}},)"
        R"("collectionTaskList":[{{"id":"c","type":"SNMP","params":{{"type":"device_import","typeParams":{}}}}}]}})",
        i, hosts[i % 3], kFeatures);
  }
  list += "]";
  auto doc = json::Parse(list, json::kMaxDepth, true);
  auto tasks = DecodeTaskList(doc.value());
  if (!tasks.ok()) {
    std::fprintf(stderr, "tasks: %s\n", tasks.error().Message().c_str());
    std::exit(1);
  }
  m.Tasks = tasks.value();
  const double cpu0 = ProcessCpuSec();
  double mainCpu = 0;
  auto wall0 = Clock::now();
  auto engine = Tasks::NewTasks(m, tctx, "42", http).value();
  double t = ThreadCpuSec();
  engine->Start();
  mainCpu += ThreadCpuSec() - t;
  const auto& c = engine->Counters();
  while (c.triggerTaskCompleted < uint64_t(n)) {
    t = ThreadCpuSec();
    bool served = tctx.RunOnce();
    mainCpu += ThreadCpuSec() - t;
    if (!served) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  const double wall = Ms(Clock::now() - wall0);
  const double total = ProcessCpuSec() - cpu0;
  std::printf("task engine: %d imports in %.0f ms; successes %llu; per import: main loop %.3f ms CPU, "
              "rest of the process (workers, publisher, tick) %.3f ms CPU\n",
              n, wall, (unsigned long long)DeviceImportCmdStats.Success.load(), mainCpu * 1e3 / n,
              (total - mainCpu) * 1e3 / n);
  engine->Close();
  tctx.Delete();
}

}  // namespace
}  // namespace zv

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 10;
  const std::string log = "/tmp/zv-import-bench-" + std::to_string(::getpid()) + ".log";
  zv::SetLoggerOutput(log, 100, 1);
  zv::RegisterSnmpCollector();
  zv::RegisterDeviceImport();
  zv::CompareWithBulkwalk("sw1", "127.0.0.21", rounds);
  zv::CompareWithBulkwalk("acc1", "127.0.0.24", rounds);
  zv::FullImports({"sw1", "127.0.0.21", 1161, "public"}, rounds);
  zv::FullImports({"dsw1", "127.0.0.26", 1161, "public"}, rounds);
  zv::FullImports({"rtr1", "127.0.0.25", 1161, "public"}, rounds);
  // Routers of the namespace lab: real snmpd with lldpd's LLDP-MIB.
  for (const char* name : {"B", "C"}) {
    const zv::lab::Router& r = zv::lab::RouterNamed(name);
    if (zv::lab::NetLabAvailable()) {
      zv::FullImports({std::string("lab ") + name, std::string(r.agent.host), r.agent.port, std::string(r.community)},
                      rounds);
    } else {
      std::printf("lab %s: skipped, %s\n", name, zv::lab::NetLabUnavailableReason().c_str());
    }
  }
  zv::TaskEngineImports(200);
  std::remove(log.c_str());
  return 0;
}
