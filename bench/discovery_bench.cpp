// Discovery: a synthetic crawl of 2000 fake devices, each taking 20 ms of
// simulated network work, next to the ideal of 2000 x 20 ms / 8 workers;
// then the namespace lab's crawl from router A (five routers, three
// credentials, every import feature), when the lab is up.
//
//   discovery_bench [rounds]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "json/json.h"
#include "lab/lab.h"
#include "log/logger.h"
#include "plugins/inventory_agent/collectors/snmp/device_discovery/discovery.h"

namespace zv {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Fractional milliseconds, so a duration shorter than 1 ms isn't cut to 0 and the ratio in
// Synthetic keeps its decimals.
double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Every address answers, accepts the credential after `work` and has no
// routes: the crawl's own overhead is all that is added to the work.
class SlowNetwork : public DiscoveryNetwork {
 public:
  explicit SlowNetwork(std::chrono::milliseconds work) : work_(work) {}
  Result<std::string> ProbeEngineId(const ContextPtr&, const SnmpConnectParams&) override { return std::string("80001f88"); }
  Error ValidateCredential(const ContextPtr&, const SnmpConnectParams&) override {
    std::this_thread::sleep_for(work_);
    return {};
  }
  Result<DeviceImportResponse> RunEmbeddedImport(const ContextPtr&, const SnmpCollectParams& p, const DeviceImportConfig&,
                                                 int64_t id) override {
    DeviceImportResponse r;
    r.Target = p.Target.Host;
    r.CredentialId = id;
    return r;
  }
  Result<NextHops> CollectAllNextHops(const ContextPtr&, const SnmpConnectParams&, int64_t) override { return NextHops{}; }
  Result<NextHops> CollectNeighbourAddresses(const ContextPtr&, const SnmpConnectParams&, int64_t) override {
    return NextHops{};
  }
  Result<std::vector<std::string>> ResolveHost(const ContextPtr&, const std::string& name) override {
    return Error::New("lookup " + name + ": no such host");
  }
  std::string ResolveReverseDns(const std::string&, std::chrono::milliseconds) override { return ""; }

 private:
  std::chrono::milliseconds work_;
};

// Times whole crawls over SlowNetwork and compares each with perfect parallelism. A failed crawl
// or a wrong device count ends the process with status 1, because a ratio over fewer devices would
// look better than it is.
void Synthetic(int rounds) {
  constexpr int kDevices = 2000;
  constexpr auto kWork = 20ms;
  SnmpCollectParams p;
  p.Ci.Id = "bench";
  p.Params.ApplyDefaultsIfUnset();
  DeviceDiscoveryConfig cfg;
  // Must expand to exactly kDevices addresses: change both together, or the size check below
  // fails.
  cfg.Targets = {"10.0.0.1-10.0.7.222"};  // 7 x 254 + 222 = 2000 addresses (no .0 or .255)
  DeviceDiscoveryCredential c;
  c.Id = 1;
  c.Auth.Version = "2c";
  c.Auth.Community = "public";
  // A single credential keeps the work at one validation per device, as `ideal` assumes.
  cfg.Credentials = {c};
  cfg.ApplyDefaultsIfUnset();
  // Perfect split of the sleeping time: 2000 x 20 ms = 40000 ms, which 8 workers share in 5000 ms.
  const double ideal = kDevices * Ms(kWork) / kDiscoveryWorkers;
  for (int i = 0; i < rounds; ++i) {
    // A new runner and network each round, built before the clock starts, so only Collect is
    // timed.
    DeviceDiscoveryRunner runner(p, cfg, std::make_shared<SlowNetwork>(kWork));
    const auto t0 = Clock::now();
    auto r = runner.Collect(Context::Background());
    const double took = Ms(Clock::now() - t0);
    if (!r.ok() || r->Devices.size() != size_t(kDevices)) {
      std::fprintf(stderr, "synthetic crawl: %zu devices\n", r.ok() ? r->Devices.size() : 0);
      std::exit(1);
    }
    // A ratio of 1.000 is the ideal; 5100 ms against 5000 ms prints 1.020, that is 2% spent
    // outside the simulated work.
    std::printf("synthetic crawl: %d devices x %.0f ms on %d workers: %.0f ms, ideal %.0f ms, ratio %.3f\n", kDevices,
                Ms(kWork), kDiscoveryWorkers, took, ideal, took / ideal);
  }
}

// Runs the real discovery through its JSON parameters and reads the figures back from the JSON
// response. Without the lab it prints the reason and returns, so the synthetic result still
// stands.
void Lab(int rounds) {
  if (!lab::NetLabAvailable()) {
    std::printf("lab crawl: skipped, %s\n", lab::NetLabUnavailableReason().c_str());
    return;
  }
  const lab::V3User& e = lab::RouterNamed("E").agent.user;
  // The v3 user's name and passwords are pasted in unescaped, so they must hold no quote or
  // backslash.
  const std::string params =
      R"({"targets":["198.18.0.2"],"whitelist":["198.18.0.0/16"],"maxHops":4,"credentials":[)"
      R"({"id":1,"auth":{"community":"public"}},{"id":2,"auth":{"community":"private"}},)"
      R"({"id":3,"auth":{"version":"3","v3":{"securityLevel":"authPriv","securityName":")" +
      std::string(e.name) + R"(","authProtocol":"SHA256","authPass":")" + std::string(e.authPass) +
      R"(","privProtocol":"AES128","privPass":")" + std::string(e.privPass) +
      R"("}}}],"import":{"device_query_interfaces":true,"device_query_addresses":true,"device_query_routes":true,)"
      R"("topo_query_lldp":true,"topo_query_cdp":true,"device_query_vlans":true,"device_query_duplex":true,)"
      R"("device_query_lags":true,"device_query_oid_support":true,"device_query_extended_interface":true}})";
  for (int i = 0; i < rounds; ++i) {
    SnmpCollectParams p;
    p.Ci.Id = "bench";
    p.CollectionParams = params;
    p.Params.ApplyDefaultsIfUnset();
    p.Params.TimeoutMs = 2000;
    const auto t0 = Clock::now();
    CollectResult r = RunDeviceDiscovery(Context::Background(), p);
    const double took = Ms(Clock::now() - t0);
    // Parsed after the clock stops. If the response doesn't parse or has no devices, both counts
    // stay 0 and the line is still printed, unlike Synthetic, which exits.
    auto doc = json::Parse(r.Response.Data);
    size_t devices = 0, requests = 0;
    if (doc.ok() && doc->Find("devices"))
      for (const auto& d : doc->Find("devices")->AsArray()) {
        ++devices;
        requests += size_t(d.Find("snmpMeta")->Find("requestCount")->GetUint64().value());
      }
    // Agents drop a request with a community they do not accept: every
    // refused credential costs the whole time-out with its retries.
    std::printf("lab crawl: %zu devices (five routers at their addresses), %zu requests in the imports, %.0f ms "
                "(time-out %lld ms, %lld retries per refused credential)\n",
                devices, requests, took, (long long)p.Params.TimeoutMs, (long long)p.Params.Retries);
  }
}

}  // namespace
}  // namespace zv

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  // The process ID keeps the logs of simultaneous runs apart.
  const std::string log = "/tmp/zv-discovery-bench-" + std::to_string(::getpid()) + ".log";
  // Set before the crawls, so that what they log goes to this file.
  zv::SetLoggerOutput(log, 100, 1);
  zv::RegisterDeviceDiscovery();
  zv::Synthetic(rounds);
  zv::Lab(rounds);
  std::remove(log.c_str());
  return 0;
}
