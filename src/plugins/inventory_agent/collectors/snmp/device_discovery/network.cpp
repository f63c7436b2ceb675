// The network operations of a discovery crawl over SNMP, run on the
// discovery workers: each builds, uses and closes its own client.
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <set>

#include "plugins/inventory_agent/collectors/snmp/device_discovery/discovery.h"
#include "plugins/inventory_agent/collectors/snmp/device_discovery/reverse_dns.h"
#include "plugins/inventory_agent/collectors/snmp/format/identifiers.h"

namespace zv {
namespace {

constexpr const char* kSnmpEngineId = "1.3.6.1.6.3.10.2.1.1.0";
constexpr const char* kInetCidrRouteIfIndex = "1.3.6.1.2.1.4.24.7.1.7";
constexpr const char* kIpCidrRouteNextHop = "1.3.6.1.2.1.4.24.4.1.4";
// An IPv4 inetCidrRouteTable row has at least 25 arcs; arc 11 is the
// destination's address type (1: IPv4) and the last four the next hop.
constexpr size_t kMinRouteArcs = 25;
constexpr size_t kDestTypeArc = 11;
// lldpRemManAddrIfSubtype, the table's first readable column: its index is
// timeMark.localPort.remIndex.addrSubtype.addrLen and the address octets.
constexpr const char* kLldpRemManAddrIfSubtype = "1.0.8802.1.1.2.1.4.2.1.3";
constexpr size_t kManAddrSubtypeArc = 14;
constexpr size_t kManAddrLenArc = 15;
constexpr int64_t kAddrFamilyIPv4 = 1, kAddrFamilyIPv6 = 2;
// cdpCacheAddressType (1: ip) and cdpCacheAddress, indexed ifIndex.deviceIndex.
constexpr const char* kCdpCacheAddressType = "1.3.6.1.4.1.9.9.23.1.2.1.1.3";
constexpr const char* kCdpCacheAddress = "1.3.6.1.4.1.9.9.23.1.2.1.1.4";
constexpr int64_t kCdpAddressTypeIp = 1;
constexpr size_t kCdpColumnArcs = 14;

// Ends a route walk at the per-device cap; never leaves collectAllNextHops.
const Error& ErrPerDeviceHopCapReached() {
  static const Error e = Error::New("per-device next-hop cap reached");
  return e;
}

bool IsException(const SnmpPdu& p) {
  return p.Type == snmp::kNoSuchObject || p.Type == snmp::kNoSuchInstance || p.Type == snmp::kEndOfMibView;
}

// Callers get a client only once Connect has succeeded; when it fails, the client is destroyed
// here and the error is passed on.
Result<std::unique_ptr<Client>> Connected(const SnmpConnectParams& target, const SnmpSessionFactory* sessions) {
  auto c = NewClientFromParams(target, sessions);
  if (!c.ok()) return c.error();
  if (Error e = c.value()->Connect()) return e;
  return std::move(c.value());
}

class SnmpDiscoveryNetwork : public DiscoveryNetwork {
 public:
  // The environment is read once, here; a later change of ZV_RDNS_SERVERS does not reach an
  // existing object.
  explicit SnmpDiscoveryNetwork(std::shared_ptr<const SnmpSessionFactory> sessions)
      : sessions_(std::move(sessions)), dns_(ReverseDnsOptionsFromEnv()) {}

  Result<std::string> ProbeEngineId(const ContextPtr& ctx, const SnmpConnectParams& target) override {
    return probeEngineId(ctx, target, sessions_.get());
  }
  Error ValidateCredential(const ContextPtr& ctx, const SnmpConnectParams& target) override {
    return validateCredential(ctx, target, sessions_.get());
  }
  Result<DeviceImportResponse> RunEmbeddedImport(const ContextPtr& ctx, const SnmpCollectParams& params,
                                                 const DeviceImportConfig& cfg, int64_t credentialId) override {
    return zv::RunEmbeddedImport(ctx, params, cfg, credentialId);
  }
  Result<NextHops> CollectAllNextHops(const ContextPtr& ctx, const SnmpConnectParams& target, int64_t cap) override {
    return collectAllNextHops(ctx, target, cap, sessions_.get());
  }
  Result<NextHops> CollectNeighbourAddresses(const ContextPtr& ctx, const SnmpConnectParams& target,
                                             int64_t cap) override {
    return collectNeighbourAddresses(ctx, target, cap, sessions_.get());
  }
  Result<std::vector<std::string>> ResolveHost(const ContextPtr&, const std::string& name) override {
    return resolveHost(name);
  }
  std::string ResolveReverseDns(const std::string& address, std::chrono::milliseconds timeout) override {
    return resolveReverseDns(address, timeout, dns_);
  }

 private:
  std::shared_ptr<const SnmpSessionFactory> sessions_;
  ReverseDnsOptions dns_;
};

}  // namespace

std::shared_ptr<DiscoveryNetwork> NewSnmpDiscoveryNetwork(std::shared_ptr<const SnmpSessionFactory> sessions) {
  return std::make_shared<SnmpDiscoveryNetwork>(std::move(sessions));
}

Result<std::vector<std::string>> resolveHost(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    const std::string why = (rc == EAI_NONAME || rc == EAI_NODATA) ? "no such host" : ::gai_strerror(rc);
    return Error::New("lookup " + name + ": " + why);
  }
  std::vector<std::string> out;
  for (const addrinfo* a = res; a; a = a->ai_next) {
    auto c = AddressFromSockaddr(a->ai_addr);
    if (c && std::find(out.begin(), out.end(), c->Text) == out.end()) out.push_back(c->Text);
  }
  ::freeaddrinfo(res);
  if (out.empty()) return Error::New("lookup " + name + ": no such host");
  return out;
}

Result<std::string> probeEngineId(const ContextPtr& ctx, const SnmpConnectParams& target,
                                  const SnmpSessionFactory* sessions) {
  if (ctx->IsDone()) return ctx->Err();
  SnmpConnectParams probe = target;
  // Replaces the target's own credentials in the copy. SNMPv3 engine discovery comes before
  // authentication, so a user without keys is enough to learn the id.
  probe.Auth = SnmpAuthConfig{"3", "", SnmpV3Config{"noAuthNoPriv", "initial", "", "", "", "", ""}};
  auto client = Connected(probe, sessions);
  if (!client.ok()) return client.error();
  RunnerClientCloser closer{client.value().get()};
  // The answer does not matter: the request only carries the engine
  // discovery exchange, after which the client knows the engine id.
  (void)client.value()->Get(ctx, {kSnmpEngineId});
  const std::string id = client.value()->EngineID();
  if (id.empty())
    return Error::New("snmp: v3 engine discovery did not capture an engine ID for " + target.Target.Host);
  return HexEncode(id);
}

// One real value among the three is enough, so a device that lacks some of these objects still
// passes. A wrong credential usually shows as a failed Get; an answer made up of exceptions alone,
// or an empty one, is an error too.
Error validateCredential(const ContextPtr& ctx, const SnmpConnectParams& target, const SnmpSessionFactory* sessions) {
  static const std::vector<std::string> kValidation = {"1.3.6.1.2.1.1.2.0", "1.3.6.1.2.1.1.1.0", "1.3.6.1.2.1.1.3.0"};
  auto client = Connected(target, sessions);
  if (!client.ok()) return client.error();
  RunnerClientCloser closer{client.value().get()};
  auto got = client.value()->Get(ctx, kValidation);
  if (!got.ok()) return got.error();
  for (const SnmpPdu& p : got.value())
    if (!IsException(p)) return {};
  return Error::New("snmp: credential validation returned only exception PDUs");
}

Result<NextHops> collectAllNextHops(const ContextPtr& ctx, const SnmpConnectParams& target, int64_t cap,
                                    const SnmpSessionFactory* sessions) {
  auto client = Connected(target, sessions);
  if (!client.ok()) return client.error();
  RunnerClientCloser closer{client.value().get()};
  std::set<std::string> hops;  // byte-wise order: 10.0.0.10 before 10.0.0.2
  NextHops out;
  size_t rows = 0;
  // Counts a usable row; adds its next hop; stops the walk at the cap.
  auto take = [&](const std::string& hop) -> Error {
    ++rows;
    if (hop != "0.0.0.0") hops.insert(hop);
    if (cap > 0 && int64_t(hops.size()) >= cap) {
      out.Truncated = true;
      return ErrPerDeviceHopCapReached();
    }
    return {};
  };
  Error walk = client.value()->BulkWalk(ctx, kInetCidrRouteIfIndex, [&](const SnmpPdu& p) -> Error {
    auto arcs = ParseOidInts(p.Name);
    if (!arcs || arcs->size() < kMinRouteArcs || (*arcs)[kDestTypeArc] != 1) return {};
    const size_t n = arcs->size();
    for (size_t i = n - 4; i < n; ++i)
      if ((*arcs)[i] < 0 || (*arcs)[i] > 255) return {};
    return take(std::to_string((*arcs)[n - 4]) + "." + std::to_string((*arcs)[n - 3]) + "." +
                std::to_string((*arcs)[n - 2]) + "." + std::to_string((*arcs)[n - 1]));
  });
  // Reaching the cap is a normal end, so the hops found so far are kept; another error discards
  // them.
  if (walk && !walk.Is(ErrPerDeviceHopCapReached())) return walk;
  // Devices without the newer table keep their routes in the older one.
  if (rows == 0 && !out.Truncated) {
    walk = client.value()->BulkWalk(ctx, kIpCidrRouteNextHop, [&](const SnmpPdu& p) -> Error {
      // Here the next hop is the column's value, not a part of the row's index.
      const std::string hop = PduToString(p);
      if (hop.empty()) return {};
      return take(hop);
    });
    if (walk && !walk.Is(ErrPerDeviceHopCapReached())) return walk;
  }
  out.Hops.assign(hops.begin(), hops.end());
  return out;
}

Result<NextHops> collectNeighbourAddresses(const ContextPtr& ctx, const SnmpConnectParams& target, int64_t cap,
                                           const SnmpSessionFactory* sessions) {
  auto client = Connected(target, sessions);
  if (!client.ok()) return client.error();
  RunnerClientCloser closer{client.value().get()};
  std::set<std::string> addresses;
  NextHops out;
  auto take = [&](const uint8_t* octets, size_t n) -> Error {
    char buf[INET6_ADDRSTRLEN];
    if (std::all_of(octets, octets + n, [](uint8_t b) { return b == 0; })) return {};
    if (!inet_ntop(n == 4 ? AF_INET : AF_INET6, octets, buf, sizeof buf)) return {};
    // An IPv4-mapped IPv6 address is the IPv4 one: one spelling per target.
    const ClassifiedTarget c = ClassifyTarget(buf);
    if (c.Kind != TargetKind::Address) return {};
    addresses.insert(c.Text);
    if (cap > 0 && int64_t(addresses.size()) >= cap) {
      out.Truncated = true;
      return ErrPerDeviceHopCapReached();
    }
    return {};
  };
  Error walk = client.value()->BulkWalk(ctx, kLldpRemManAddrIfSubtype, [&](const SnmpPdu& p) -> Error {
    auto arcs = ParseOidInts(p.Name);
    if (!arcs || arcs->size() <= kManAddrLenArc) return {};
    const int64_t family = (*arcs)[kManAddrSubtypeArc], len = (*arcs)[kManAddrLenArc];
    const bool fits = (family == kAddrFamilyIPv4 && len == 4) || (family == kAddrFamilyIPv6 && len == 16);
    if (!fits || arcs->size() != kManAddrLenArc + 1 + size_t(len)) return {};
    uint8_t octets[16];
    for (int64_t i = 0; i < len; ++i) {
      const int64_t b = (*arcs)[kManAddrLenArc + 1 + size_t(i)];
      if (b < 0 || b > 255) return {};
      octets[i] = uint8_t(b);
    }
    return take(octets, size_t(len));
  });
  if (walk && !walk.Is(ErrPerDeviceHopCapReached())) return walk;
  if (!out.Truncated) {
    std::set<std::vector<int64_t>> ipRows;  // indexes whose address is IPv4
    auto indexOf = [](const SnmpPdu& p) -> std::optional<std::vector<int64_t>> {
      auto arcs = ParseOidInts(p.Name);
      if (!arcs || arcs->size() <= kCdpColumnArcs) return std::nullopt;
      return std::vector<int64_t>(arcs->begin() + kCdpColumnArcs, arcs->end());
    };
    walk = client.value()->BulkWalk(ctx, kCdpCacheAddressType, [&](const SnmpPdu& p) -> Error {
      auto index = indexOf(p);
      if (index && PduToInt64(p) == kCdpAddressTypeIp) ipRows.insert(std::move(*index));
      return {};
    });
    if (walk) return walk;
    if (!ipRows.empty()) {
      walk = client.value()->BulkWalk(ctx, kCdpCacheAddress, [&](const SnmpPdu& p) -> Error {
        auto index = indexOf(p);
        const auto* octets = std::get_if<Octets>(&p.Value);
        if (!index || !ipRows.contains(*index) || !octets || octets->bytes.size() != 4) return {};
        return take(reinterpret_cast<const uint8_t*>(octets->bytes.data()), 4);
      });
      if (walk && !walk.Is(ErrPerDeviceHopCapReached())) return walk;
    }
  }
  out.Hops.assign(addresses.begin(), addresses.end());
  return out;
}

}  // namespace zv
