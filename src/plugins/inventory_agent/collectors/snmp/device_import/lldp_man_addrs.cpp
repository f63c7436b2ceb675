// The LLDP management address feature (collection worker thread): the
// addresses each neighbour advertises, from lldpRemManAddrTable.
#include <arpa/inet.h>

#include <string_view>
#include <tuple>
#include <unordered_map>

#include "plugins/inventory_agent/collectors/snmp/device_import/neighbours.h"
#include "plugins/inventory_agent/collectors/snmp/format/identifiers.h"

namespace zv {
namespace {

constexpr std::string_view kRemManAddrIfSubtype = "1.0.8802.1.1.2.1.4.2.1.3";
constexpr std::string_view kRemManAddrIfId = "1.0.8802.1.1.2.1.4.2.1.4";

constexpr uint64_t kFamilyIpv4 = 1;
constexpr uint64_t kFamilyIpv6 = 2;

// A row's index: time mark, local port, remote index, address subtype,
// then the address octets after their length.
struct ManAddrIndex {
  int64_t timeMark = 0;
  uint32_t localPort = 0;
  int64_t remIndex = 0;
  LldpRemManAddr addr;
};

std::optional<ManAddrIndex> ParseIndex(const std::string& suffix) {
  auto arcs = ParseOidInts(suffix);
  if (!arcs || arcs->size() < 5) return std::nullopt;
  const std::vector<int64_t>& a = *arcs;
  ManAddrIndex out;
  out.timeMark = a[0];
  out.localPort = uint32_t(a[1]);
  out.remIndex = a[2];
  if (a[3] < 0) return std::nullopt;
  out.addr.Subtype = uint64_t(a[3]);
  if (a[4] < 0 || size_t(a[4]) != a.size() - 5) return std::nullopt;
  std::string octets;
  for (size_t i = 5; i < a.size(); ++i) {
    if (a[i] < 0 || a[i] > 255) return std::nullopt;
    octets.push_back(char(a[i]));
  }
  char text[INET6_ADDRSTRLEN] = {};
  if (out.addr.Subtype == kFamilyIpv4 && octets.size() == 4 && inet_ntop(AF_INET, octets.data(), text, sizeof text)) {
    out.addr.Family = "ipv4";
    out.addr.Address = text;
  } else if (out.addr.Subtype == kFamilyIpv6 && octets.size() == 16 &&
             inet_ntop(AF_INET6, octets.data(), text, sizeof text)) {
    out.addr.Family = "ipv6";
    out.addr.Address = text;
  } else {
    out.addr.Address = HexEncode(octets);
  }
  return out;
}

}  // namespace

Result<DeviceLldpManAddrs> collectLldpManAddrs(const ContextPtr& ctx, RunnerClient& client) {
  // Rows in walk order of their first column, by index suffix.
  std::vector<ManAddrIndex> rows;
  std::unordered_map<std::string, size_t> bySuffix;
  auto row = [&](const std::string& suffix) -> ManAddrIndex* {
    if (auto it = bySuffix.find(suffix); it != bySuffix.end()) return &rows[it->second];
    auto index = ParseIndex(suffix);
    if (!index) return nullptr;
    bySuffix.emplace(suffix, rows.size());
    rows.push_back(std::move(*index));
    return &rows.back();
  };
  Error e = client.BulkWalkColumns(
      ctx, {ColumnSuffix(std::string(kRemManAddrIfSubtype),
                         [&](const std::string& s, const SnmpPdu& p) {
                           if (ManAddrIndex* r = row(s)) r->addr.IfSubtype = PduToUint(p);
                         }),
            ColumnSuffix(std::string(kRemManAddrIfId), [&](const std::string& s, const SnmpPdu& p) {
              if (ManAddrIndex* r = row(s)) r->addr.IfId = PduToUint(p);
            })});
  if (e) return e;

  // Per local port, the neighbour that sorts last (time mark, then remote
  // index), which is the remote table's last row walked for that port.
  std::map<uint32_t, std::pair<int64_t, int64_t>> neighbour;
  for (const ManAddrIndex& r : rows) {
    auto [it, added] = neighbour.try_emplace(r.localPort, r.timeMark, r.remIndex);
    if (!added && std::pair(r.timeMark, r.remIndex) > it->second) it->second = {r.timeMark, r.remIndex};
  }
  DeviceLldpManAddrs out;
  for (const ManAddrIndex& r : rows)
    if (neighbour[r.localPort] == std::pair(r.timeMark, r.remIndex))
      out.LldpRemManAddr[r.localPort].Addrs.push_back(r.addr);
  return out;
}

}  // namespace zv
