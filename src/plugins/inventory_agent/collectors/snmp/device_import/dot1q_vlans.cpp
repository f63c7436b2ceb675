// The 802.1Q VLAN feature (collection worker thread): Q-BRIDGE-MIB VLANs
// with their port bit maps turned into interfaces through the bridge port
// table, and each bridge port's PVID.
#include <string_view>

#include "plugins/inventory_agent/collectors/snmp/device_import/switching.h"
#include "plugins/inventory_agent/collectors/snmp/format/identifiers.h"

namespace zv {
namespace {

// Builds the VLAN state from two or three walks: the static VLAN table, the current table when the
// static one gave no rows, then the bridge ports' interfaces and PVIDs. VLAN rows are first
// gathered as raw octets in VlanRows, because their bits name bridge ports and can become
// interfaces only once the port table is read. An error in a walk ends the feature without partial
// state, while a device with no such tables gives an empty one.
constexpr std::string_view kDot1dBasePortIfIndex = "1.3.6.1.2.1.17.1.4.1.2";
constexpr std::string_view kDot1qVlanStaticName = "1.3.6.1.2.1.17.7.1.4.3.1.1";
constexpr std::string_view kDot1qVlanStaticEgressPorts = "1.3.6.1.2.1.17.7.1.4.3.1.2";
constexpr std::string_view kDot1qVlanStaticUntaggedPorts = "1.3.6.1.2.1.17.7.1.4.3.1.4";
// Indexed by time mark and VLAN index: rows are keyed by the last arc.
constexpr std::string_view kDot1qVlanCurrentEgressPorts = "1.3.6.1.2.1.17.7.1.4.2.1.4";
constexpr std::string_view kDot1qVlanCurrentUntaggedPorts = "1.3.6.1.2.1.17.7.1.4.2.1.5";
constexpr std::string_view kDot1qPvid = "1.3.6.1.2.1.17.7.1.4.5.1.1";

// The bit maps as raw octets, by VLAN id.
struct VlanRows {
  std::map<uint32_t, std::string> names, egress, untagged;
  // The ids met in any column, so a VLAN with only a name is still reported; only the keys matter.
  std::map<uint32_t, bool> seen;
};

// The handler keeps references to both arguments, so they must outlive the walk. A repeated id
// overwrites: time marks 0 and 77 for VLAN 1 leave the row read last.
Column VlanColumn(std::string_view root, VlanRows& rows, std::map<uint32_t, std::string>& into) {
  return ColumnTable(std::string(root), [&rows, &into](uint32_t vlan, const SnmpPdu& p) {
    rows.seen[vlan] = true;
    into[vlan] = PduToString(p);
  });
}

// Ports without an interface are skipped: ports 2, 8 and 9 give two entries when 8 is unmapped.
std::vector<int64_t> Interfaces(const std::string& bitMap, const std::map<uint32_t, uint64_t>& ifIndexByPort) {
  std::vector<int64_t> out;
  for (uint32_t port : portsInBitMap(bitMap))
    if (auto it = ifIndexByPort.find(port); it != ifIndexByPort.end()) out.push_back(int64_t(it->second));
  return out;
}

}  // namespace

// Ports count from 1 at each map's high bit: 41 80 gives 2 and 8 from the first octet, 9 from the
// second.
std::vector<uint32_t> portsInBitMap(std::string_view octets) {
  std::vector<uint32_t> ports;
  for (size_t i = 0; i < octets.size(); ++i) {
    const auto octet = static_cast<unsigned char>(octets[i]);
    for (int bit = 0; bit < 8; ++bit)
      if (octet & (0x80u >> bit)) ports.push_back(uint32_t(i * 8 + size_t(bit) + 1));
  }
  return ports;
}

Result<DeviceDot1qVlanState> collectDot1qVlans(const ContextPtr& ctx, RunnerClient& client) {
  VlanRows rows;
  if (Error e = client.BulkWalkColumns(ctx, {VlanColumn(kDot1qVlanStaticName, rows, rows.names),
                                             VlanColumn(kDot1qVlanStaticEgressPorts, rows, rows.egress),
                                             VlanColumn(kDot1qVlanStaticUntaggedPorts, rows, rows.untagged)}))
    return e;
  // A single static row of any column rules out the current table, which supplies no names.
  if (rows.seen.empty()) {
    if (Error e = client.BulkWalkColumns(ctx, {VlanColumn(kDot1qVlanCurrentEgressPorts, rows, rows.egress),
                                               VlanColumn(kDot1qVlanCurrentUntaggedPorts, rows, rows.untagged)}))
      return e;
  }

  DeviceDot1qVlanState out;
  if (Error e = client.BulkWalkColumns(
          ctx, {ColumnTable(std::string(kDot1dBasePortIfIndex),
                            [&](uint32_t port, const SnmpPdu& p) { out.Dot1dBasePortIfIndex[port] = PduToUint(p); }),
                ColumnTable(std::string(kDot1qPvid),
                            [&](uint32_t port, const SnmpPdu& p) { out.Dot1qPvid[port] = PduToUint(p); })}))
    return e;

  for (const auto& [vlan, _] : rows.seen) {
    Dot1qVlan& v = out.Dot1qVlans[vlan];
    if (auto it = rows.names.find(vlan); it != rows.names.end()) v.Name = it->second;
    // The hex keeps the full map, including ports that the interface list drops.
    if (auto it = rows.egress.find(vlan); it != rows.egress.end()) {
      v.EgressPorts = HexEncode(it->second);
      v.EgressIfIndex = Interfaces(it->second, out.Dot1dBasePortIfIndex);
    }
    if (auto it = rows.untagged.find(vlan); it != rows.untagged.end()) {
      v.UntaggedPorts = HexEncode(it->second);
      v.UntaggedIfIndex = Interfaces(it->second, out.Dot1dBasePortIfIndex);
    }
  }
  return out;
}

}  // namespace zv
