#pragma once
// The switching and routing features of a device import, which copy
// tables of the device into the response with little interpretation: the
// vendor VLAN tables, link aggregation membership with the vPC peer
// keep-alive interface, the IPv4 default routes, the vendor per-port duplex
// table, and the probe of which MIB objects the device answers. None is
// cached. Each runs on the collection's worker thread with the run's
// context and the connected client; an error fails that feature only, and
// the runner drops whatever the feature had collected.
//
// JSON as in records.h: members in declaration order, text, zero numbers
// and empty maps omitted, nested records always written.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "json/json.h"
#include "plugins/inventory_agent/collectors/snmp/client.h"

namespace zv {

// The index of a routed VLAN interface row: VLAN id, physical ifIndex.
struct CviVlanInterfaceIndexTableKey {
  int32_t CviVlanId = 0;
  int32_t CviPhysicalIfIndex = 0;
  json::Value ToJson() const;
};

// VTP, trunk, access and routed VLAN tables, keyed by the row's last arc
// (the routed VLAN rows by the hash of their two index arcs).
struct SelvikVlanState {
  std::map<uint32_t, std::string> VlanNames;
  std::map<uint32_t, uint64_t> VtpVlanState;
  std::map<uint32_t, uint64_t> VtpVlanIfIndex;
  std::map<uint32_t, uint64_t> VlanTrunkPortDynamicStatus;
  std::map<uint32_t, uint64_t> VlanTrunkPortNativeVlan;
  std::map<uint32_t, std::string> VlanTrunkPortVlansEnabled;  // hex of the bit map
  std::map<uint32_t, std::string> VlanTrunkPortVlansEnabled2k;
  std::map<uint32_t, std::string> VlanTrunkPortVlansEnabled3k;
  std::map<uint32_t, std::string> VlanTrunkPortVlansEnabled4k;
  std::map<uint32_t, uint64_t> VmVlan;
  std::map<uint32_t, CviVlanInterfaceIndexTableKey> CviVlanInterfaceIndexTableKeys;
  std::map<uint32_t, uint64_t> CviRoutedVlanIfIndex;
  json::Value ToJson() const;
};

// The index of a Juniper EX VLAN port row: port group index, port.
struct JnxExVlanPortGroupTableKey {
  int32_t JnxExVlanPortGroupIndex = 0;
  int32_t JnxExVlanPortVlanPort = 0;
  json::Value ToJson() const;
};

struct JuniperVlanState {
  std::map<uint32_t, std::string> JnxExVlanName;
  std::map<uint32_t, uint64_t> JnxExVlanPortGroupInstance;
  std::map<uint32_t, uint64_t> JnxExVlanTag;
  std::map<uint32_t, JnxExVlanPortGroupTableKey> JnxExVlanPortGroupTableKeys;
  std::map<uint32_t, uint64_t> JnxExVlanPortVlanStatus;
  std::map<uint32_t, uint64_t> JnxExVlanPortAccessMode;
  json::Value ToJson() const;
};

struct DeviceVlanState {
  SelvikVlanState Selvik;
  JuniperVlanState Juniper;
  json::Value ToJson() const;
};

// One 802.1Q VLAN: its name, its egress and untagged port bit maps (hex;
// the first octet's most significant bit is bridge port 1) and the
// interfaces those bridge ports are, in bridge port order. A bridge port
// without a dot1dBasePortIfIndex row is left out of the interface lists.
struct Dot1qVlan {
  std::string Name;
  std::string EgressPorts;
  std::string UntaggedPorts;
  std::vector<int64_t> EgressIfIndex;
  std::vector<int64_t> UntaggedIfIndex;
  json::Value ToJson() const;
};

// Q-BRIDGE-MIB VLANs by VLAN id: the static table's rows, or the current
// table's (keyed by its VLAN index arc) when the device has no static rows;
// with each bridge port's ifIndex and PVID, keyed by bridge port.
struct DeviceDot1qVlanState {
  std::map<uint32_t, Dot1qVlan> Dot1qVlans;
  std::map<uint32_t, uint64_t> Dot1dBasePortIfIndex;
  std::map<uint32_t, uint64_t> Dot1qPvid;
  json::Value ToJson() const;
};

struct DeviceLagState {
  uint64_t Dot3adTablesLastChanged = 0;
  std::map<uint32_t, uint64_t> Dot3adAggPortAttachedAggId;
  std::map<uint32_t, uint64_t> CVpcPeerKeepAliveMsgSendInterface;
  json::Value ToJson() const;
};

// IPv4 default routes, keyed by the hash of the row's index from arc 13.
struct DeviceRoutingTable {
  std::map<uint32_t, std::string> Dests;
  std::map<uint32_t, std::string> NextHops;
  std::map<uint32_t, int64_t> IfIndex;
  json::Value ToJson() const;
};

// The vendor port table keyed by its index text ("module.port").
struct DevicePortDuplexStatus {
  std::map<std::string, uint64_t> PortDuplex;
  std::map<std::string, uint64_t> PortIfIndex;
  json::Value ToJson() const;
};

// A sample value of each probed object the device answers.
struct DeviceOidSupport {
  std::string SysDescr;
  uint64_t IfType = 0;
  uint64_t IfStackStatus = 0;
  uint64_t Dot3adAggPortAttachedAggId = 0;
  uint64_t Duplex = 0;
  std::string LldpRemPortId;
  std::string LldpV2RemPortId;
  std::string CdpCacheDevicePort;
  uint64_t CviRoutedVlanIfIndex = 0;
  uint64_t CVpcPeerKeepAliveMsgSendInterface = 0;
  uint64_t SelvikDuplex = 0;
  uint64_t VtpVlanIfIndex = 0;
  uint64_t VlanTrunkPortDynamicStatus = 0;
  uint64_t IpAdEntIfIndex = 0;
  uint64_t IpCidrRouteIfIndex = 0;
  uint64_t InetCidrRouteIfIndex = 0;
  uint64_t IpRouteIfIndex = 0;
  uint64_t Dot1qVlanStatus = 0;
  uint64_t Dot1qVlanStaticRowStatus = 0;
  uint64_t JnxVlanPortStatus = 0;
  uint64_t JnxExVlanPortStatus = 0;
  json::Value ToJson() const;
};

// Five walks on one record (VTP VLANs, trunk ports, access ports, routed
// VLAN interfaces, Juniper VLANs); the first walk error is returned.
Result<DeviceVlanState> collectVlans(const ContextPtr& ctx, RunnerClient& client);

// The static VLAN table, the current table when the static one has no rows,
// then the bridge port and PVID tables; the first walk error is returned.
Result<DeviceDot1qVlanState> collectDot1qVlans(const ContextPtr& ctx, RunnerClient& client);
// The bridge ports whose bits are set in a port bit map given as raw
// octets, in ascending order.
std::vector<uint32_t> portsInBitMap(std::string_view octets);

// One walk of dot3adTablesLastChanged.0 and the two membership columns.
Result<DeviceLagState> collectLags(const ContextPtr& ctx, RunnerClient& client);

// inetCidrRouteIfIndex rows of the IPv4 default route 0.0.0.0/0.
Result<DeviceRoutingTable> CollectDefaultRoutes(const ContextPtr& ctx, RunnerClient& client);
// The four arcs from `position` as dotted decimal; nothing when the
// position is negative or fewer than four arcs remain from it.
std::optional<std::string> extractIpFromOid(const std::vector<int64_t>& arcs, int position);

// portDuplex and portIfIndex by the row's index text.
Result<DevicePortDuplexStatus> collectPortDuplexStatus(const ContextPtr& ctx, RunnerClient& client);

// One request per probed object, in table order; the first error that is
// not the device's error-status ends the probe and is returned.
Result<DeviceOidSupport> collectOidSupport(const ContextPtr& ctx, RunnerClient& client);
// The binding that answers `oid` (a get for a ".0" scalar, else a get-next
// inside the subtree), or nothing when the device does not have it.
Result<std::optional<SnmpPdu>> fetchOidSupportPdu(const ContextPtr& ctx, RunnerClient& client, const std::string& oid);

}  // namespace zv
