#pragma once
// The SNMP collection "device_discovery": one run crawls a network from its
// seed targets. Each target is probed (SNMPv3 engine discovery), tried with
// the configured credentials, imported with the first one that works, and
// its routing table's IPv4 next hops are queued with one hop less (with
// followNeighbours, its LLDP and CDP neighbours' management addresses too).
// Targets that answer but accept no credential are listed as credentialless.
//
// Threads: the run's own thread (the task job's) owns the queue, the
// filters and the response; eight workers do the network work of one
// target each and hand results back through a channel. The network work
// goes through DiscoveryNetwork, so the crawl also runs against fakes.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "json/json.h"
#include "plugins/inventory_agent/collectors/snmp/device_discovery/targets.h"
#include "plugins/inventory_agent/collectors/snmp/device_import/runner.h"
#include "plugins/inventory_agent/collectors/snmp/framework/snmp_collector.h"

namespace zv {

inline constexpr int kDiscoveryWorkers = 8;
inline constexpr size_t kDiscoveryChannelSize = 16;
inline constexpr int64_t kDiscoveryPort = 161;
inline constexpr std::chrono::milliseconds kReverseDnsTimeout{2000};
// The devices one crawl may report, by the size of their documents: three
// quarters of what one payload to the backend may hold (64 MiB), the rest
// left for the envelope. Past it the crawl stops, incomplete.
inline constexpr size_t kDiscoveryResultBudget = size_t{48} << 20;

struct CredentiallessDevice {
  std::string Address;
  std::string EngineId;  // lower-case hex
  std::string Rdns;
  json::Value ToJson() const;
};

struct DeviceDiscoveryResponse {
  int64_t SampleTimestampMs = 0;
  std::vector<DeviceImportResponse> Devices;
  std::vector<CredentiallessDevice> CredentiallessDevices;
  std::vector<int64_t> CredentialIdsUsed;
  QueryMetadata SnmpMeta;
  json::Value ToJson() const;
};

// The next hops of one device's routing table, or its neighbours'
// management addresses.
struct NextHops {
  std::vector<std::string> Hops;  // canonical (dotted decimal, or IPv6), byte-wise ascending
  bool Truncated = false;         // the per-device cap was reached
};

// The network operations of a crawl.
class DiscoveryNetwork {
 public:
  virtual ~DiscoveryNetwork() = default;
  // The target's SNMPv3 engine id as lower-case hex.
  virtual Result<std::string> ProbeEngineId(const ContextPtr& ctx, const SnmpConnectParams& target) = 0;
  // Nothing when the credential reads the validation objects.
  virtual Error ValidateCredential(const ContextPtr& ctx, const SnmpConnectParams& target) = 0;
  virtual Result<DeviceImportResponse> RunEmbeddedImport(const ContextPtr& ctx, const SnmpCollectParams& params,
                                                         const DeviceImportConfig& cfg, int64_t credentialId) = 0;
  virtual Result<NextHops> CollectAllNextHops(const ContextPtr& ctx, const SnmpConnectParams& target, int64_t cap) = 0;
  // The management addresses the target's LLDP and CDP neighbours publish.
  virtual Result<NextHops> CollectNeighbourAddresses(const ContextPtr& ctx, const SnmpConnectParams& target,
                                                     int64_t cap) = 0;
  // The addresses a host name resolves to, canonical (ClassifyTarget), in
  // the resolver's order; an error when it resolves to none.
  virtual Result<std::vector<std::string>> ResolveHost(const ContextPtr& ctx, const std::string& name) = 0;
  // "" when the address has no name, is not an address, or the look-up
  // fails or takes longer than `timeout`.
  virtual std::string ResolveReverseDns(const std::string& address, std::chrono::milliseconds timeout) = 0;
};

// The real operations over SNMP (through `sessions` when given, else the
// engine's UDP sessions) and reverse DNS as ReverseDnsOptionsFromEnv says.
std::shared_ptr<DiscoveryNetwork> NewSnmpDiscoveryNetwork(std::shared_ptr<const SnmpSessionFactory> sessions);

// The operations themselves.
// The system resolver's addresses for a name (getaddrinfo), canonical and
// without repeats.
Result<std::vector<std::string>> resolveHost(const std::string& name);
Result<std::string> probeEngineId(const ContextPtr& ctx, const SnmpConnectParams& target,
                                  const SnmpSessionFactory* sessions);
Error validateCredential(const ContextPtr& ctx, const SnmpConnectParams& target, const SnmpSessionFactory* sessions);
// inetCidrRouteIfIndex (IPv4 rows), or ipCidrRouteNextHop when that table
// has no usable rows; 0.0.0.0 never counts as a next hop; at most `cap`
// (0: no cap).
Result<NextHops> collectAllNextHops(const ContextPtr& ctx, const SnmpConnectParams& target, int64_t cap,
                                    const SnmpSessionFactory* sessions);
// The IPv4 and IPv6 addresses in the index of lldpRemManAddrTable, then the
// IPv4 values of cdpCacheAddress (cdpCacheAddressType 1); unspecified
// addresses and rows whose length does not fit their type never count; at
// most `cap` (0: no cap). A device without one table or both has no
// neighbours there, not an error.
Result<NextHops> collectNeighbourAddresses(const ContextPtr& ctx, const SnmpConnectParams& target, int64_t cap,
                                           const SnmpSessionFactory* sessions);

// What one target came to.
struct TargetResult {
  DiscoveryTarget Target;
  // A host name that resolved to an address the filters refuse: nothing
  // was sent to it.
  bool Blocked = false;
  std::optional<DeviceImportResponse> Device;
  std::vector<int64_t> UsedCredentialIds;  // in trial order, 0 left out
  std::optional<CredentiallessDevice> Credentialless;
  std::vector<std::string> NextHops;  // the routes', then the neighbours' not among them
};

class DeviceDiscoveryRunner {
 public:
  // `cfg` decoded, defaulted and validated.
  DeviceDiscoveryRunner(SnmpCollectParams params, DeviceDiscoveryConfig cfg, std::shared_ptr<DiscoveryNetwork> net,
                        size_t resultBudget = kDiscoveryResultBudget);

  // The whole run: a response (status "OK" also for an incomplete crawl, or
  // "FAILED" when cancelled); never an error, no state.
  CollectResult Run(const ContextPtr& ctx);
  // The crawl without the response envelope: the response, or the
  // context's error when cancelled (the response's metadata then says so).
  Result<DeviceDiscoveryResponse> Collect(const ContextPtr& ctx);

  // The network work of one target; runs on a worker, shares nothing.
  TargetResult discoverOneTarget(const ContextPtr& ctx, const DiscoveryTarget& target) const;

 private:
  Error discoverAllTargets(const ContextPtr& ctx);
  void mergeOneResult(TargetResult r);
  void finishDiscovery();
  void setCancelledMeta(const Error& e);
  SnmpConnectParams TargetParams(const std::string& address, const SnmpAuthConfig& auth) const;
  // Adds the neighbours' management addresses not among `hops` (the routes').
  void CollectNeighbours(const ContextPtr& ctx, const std::string& address, const SnmpAuthConfig& auth,
                         std::vector<std::string>& hops) const;

  SnmpCollectParams p_;
  DeviceDiscoveryConfig cfg_;
  size_t resultBudget_;
  std::shared_ptr<DiscoveryNetwork> net_;
  Logger log_;
  std::optional<DiscoveryQueue> queue_;
  DiscoveryTargetFilters filters_;
  std::vector<int64_t> credentialsUsed_;
  std::vector<std::pair<std::string, CredentiallessDevice>> credentialless_;
  DeviceDiscoveryResponse response_;
  size_t resultBytes_ = 0;      // documents of the devices kept
  bool budgetReached_ = false;
  size_t blockedTotal_ = 0;   // targets the filters refused, next hops and names alike
  size_t refusedTexts_ = 0;   // next hops that were no address and no name
  std::chrono::steady_clock::time_point started_;
};

// The registered runner.
CollectResult RunDeviceDiscovery(const ContextPtr& ctx, const SnmpCollectParams& params);
// Registers "device_discovery" with the SNMP collector; idempotent.
void RegisterDeviceDiscovery();

}  // namespace zv
