// The default route feature (collection worker thread): the rows of
// inetCidrRouteTable for the IPv4 default route 0.0.0.0/0, with the next
// hop and interface of each.
#include <string_view>

#include "plugins/inventory_agent/collectors/snmp/device_import/switching.h"

namespace zv {
namespace {

// inetCidrRouteIfIndex . destination type ipv4(1) . length 4 . 0.0.0.0 .
// prefix length 0: the column restricted to the IPv4 default routes.
constexpr std::string_view kDefaultRouteIfIndex = "1.3.6.1.2.1.4.24.7.1.7.1.4.0.0.0.0.0";
// Arcs 13 to 16 are the destination address; the key hashes the arcs from
// there to the end, so every route to the default has its own.
constexpr int kIndexFrom = 13;
// A default route row carries the destination, the prefix length, the
// policy and the next hop's type, length and four address arcs.
constexpr size_t kMinArcs = 25;

}  // namespace

std::optional<std::string> extractIpFromOid(const std::vector<int64_t>& arcs, int position) {
  if (position < 0 || size_t(position) + 4 > arcs.size()) return std::nullopt;
  std::string out;
  for (size_t i = size_t(position); i < size_t(position) + 4; ++i) {
    if (!out.empty()) out.push_back('.');
    out += std::to_string(arcs[i]);
  }
  return out;
}

Result<DeviceRoutingTable> CollectDefaultRoutes(const ContextPtr& ctx, RunnerClient& client) {
  DeviceRoutingTable out;
  Error e = client.BulkWalkColumns(
      ctx, {ColumnHashed(std::string(kDefaultRouteIfIndex), kIndexFrom, [&](uint32_t key, const SnmpPdu& p) {
        auto arcs = ParseOidInts(p.Name);
        if (!arcs || arcs->size() < kMinArcs) return;
        auto dest = extractIpFromOid(*arcs, kIndexFrom);
        auto hop = extractIpFromOid(*arcs, int(arcs->size()) - 4);
        if (!dest || !hop) return;
        out.Dests[key] = *dest;
        out.NextHops[key] = *hop;
        out.IfIndex[key] = PduToInt64(p);
      })});
  if (e) return e;
  return out;
}

}  // namespace zv
