// JSON forms of the switching and routing records (collection worker
// thread).
#include "plugins/inventory_agent/collectors/snmp/device_import/json_maps.h"
#include "plugins/inventory_agent/collectors/snmp/device_import/switching.h"

namespace zv {

using import_json::SetMap;
using import_json::SetNumber;
using import_json::SetText;

// Turns the records filled by the switching and routing features into JSON objects with fixed
// member names. A ToJson here starts from an empty object and adds its fields in source order, and
// that order reaches the output, which the feature tests compare as whole text. A map without rows
// leaves no member, so a device that has none of the tables gives an almost empty object.
json::Value CviVlanInterfaceIndexTableKey::ToJson() const {
  json::Value o = json::Value::MakeObject();
  SetNumber(o, "cviVlanId", CviVlanId);
  SetNumber(o, "cviPhysicalIfIndex", CviPhysicalIfIndex);
  return o;
}

// cviVlanInterfaceIndexTableKeys and cviRoutedVlanIfIndex use the same hashed row key, so a reader
// joins them by member name to learn which VLAN and port an interface index belongs to.
json::Value SelvikVlanState::ToJson() const {
  json::Value o = json::Value::MakeObject();
  SetMap(o, "vlanNames", VlanNames);
  SetMap(o, "vtpVlanState", VtpVlanState);
  SetMap(o, "vtpVlanIfIndex", VtpVlanIfIndex);
  SetMap(o, "vlanTrunkPortDynamicStatus", VlanTrunkPortDynamicStatus);
  SetMap(o, "vlanTrunkPortNativeVlan", VlanTrunkPortNativeVlan);
  SetMap(o, "vlanTrunkPortVlansEnabled", VlanTrunkPortVlansEnabled);
  SetMap(o, "vlanTrunkPortVlansEnabled2k", VlanTrunkPortVlansEnabled2k);
  SetMap(o, "vlanTrunkPortVlansEnabled3k", VlanTrunkPortVlansEnabled3k);
  SetMap(o, "vlanTrunkPortVlansEnabled4k", VlanTrunkPortVlansEnabled4k);
  SetMap(o, "vmVlan", VmVlan);
  SetMap(o, "cviVlanInterfaceIndexTableKeys", CviVlanInterfaceIndexTableKeys);
  SetMap(o, "cviRoutedVlanIfIndex", CviRoutedVlanIfIndex);
  return o;
}

// The row key is a hash that can't be turned back, so the pair it was made from is written out:
// port row 5.501 gives 5 and 501.
json::Value JnxExVlanPortGroupTableKey::ToJson() const {
  json::Value o = json::Value::MakeObject();
  SetNumber(o, "jnxExVlanPortGroupIndex", JnxExVlanPortGroupIndex);
  SetNumber(o, "jnxExVlanPortVlanPort", JnxExVlanPortVlanPort);
  return o;
}

// A row may appear in jnxExVlanPortAccessMode without a partner in jnxExVlanPortGroupTableKeys,
// because the walk records the pair for status rows alone.
json::Value JuniperVlanState::ToJson() const {
  json::Value o = json::Value::MakeObject();
  SetMap(o, "jnxExVlanName", JnxExVlanName);
  SetMap(o, "jnxExVlanPortGroupInstance", JnxExVlanPortGroupInstance);
  SetMap(o, "jnxExVlanTag", JnxExVlanTag);
  SetMap(o, "jnxExVlanPortGroupTableKeys", JnxExVlanPortGroupTableKeys);
  SetMap(o, "jnxExVlanPortVlanStatus", JnxExVlanPortVlanStatus);
  SetMap(o, "jnxExVlanPortAccessMode", JnxExVlanPortAccessMode);
  return o;
}

json::Value DeviceVlanState::ToJson() const {
  json::Value o = json::Value::MakeObject();
  // Set is called directly here, so both members are present even when a vendor's tables are empty
  // and its object is {}.
  o.Set("selvikVlanState", Selvik.ToJson());
  o.Set("juniperVlanState", Juniper.ToJson());
  return o;
}

json::Value Dot1qVlan::ToJson() const {
  json::Value o = json::Value::MakeObject();
  SetText(o, "name", Name);
  SetText(o, "egressPorts", EgressPorts);
  SetText(o, "untaggedPorts", UntaggedPorts);
  if (!EgressIfIndex.empty()) o.Set("egressIfIndex", import_json::ToJsonValue(EgressIfIndex));
  if (!UntaggedIfIndex.empty()) o.Set("untaggedIfIndex", import_json::ToJsonValue(UntaggedIfIndex));
  return o;
}

json::Value DeviceDot1qVlanState::ToJson() const {
  json::Value o = json::Value::MakeObject();
  SetMap(o, "dot1qVlans", Dot1qVlans);
  SetMap(o, "dot1dBasePortIfIndex", Dot1dBasePortIfIndex);
  SetMap(o, "dot1qPvid", Dot1qPvid);
  return o;
}

json::Value DeviceLagState::ToJson() const {
  json::Value o = json::Value::MakeObject();
  SetNumber(o, "dot3adTablesLastChanged", Dot3adTablesLastChanged);
  SetMap(o, "dot3adAggPortAttachedAggId", Dot3adAggPortAttachedAggId);
  SetMap(o, "cVpcPeerKeepAliveMsgSendInterface", CVpcPeerKeepAliveMsgSendInterface);
  return o;
}

// The three maps share one row key, so a route is read by looking up the same key in each.
json::Value DeviceRoutingTable::ToJson() const {
  json::Value o = json::Value::MakeObject();
  SetMap(o, "dests", Dests);
  SetMap(o, "nextHops", NextHops);
  SetMap(o, "ifIndex", IfIndex);
  return o;
}

json::Value DevicePortDuplexStatus::ToJson() const {
  json::Value o = json::Value::MakeObject();
  SetMap(o, "portDuplex", PortDuplex);
  SetMap(o, "portIfIndex", PortIfIndex);
  return o;
}

// Several names match tables in other records but hold one value instead of a map: vtpVlanIfIndex
// is a number here and an object in SelvikVlanState.
json::Value DeviceOidSupport::ToJson() const {
  json::Value o = json::Value::MakeObject();
  SetText(o, "sysDescr", SysDescr);
  SetNumber(o, "ifType", IfType);
  SetNumber(o, "ifStackStatus", IfStackStatus);
  SetNumber(o, "dot3adAggPortAttachedAggId", Dot3adAggPortAttachedAggId);
  SetNumber(o, "duplex", Duplex);
  SetText(o, "lldpRemPortId", LldpRemPortId);
  SetText(o, "lldpV2RemPortId", LldpV2RemPortId);
  SetText(o, "cdpCacheDevicePort", CdpCacheDevicePort);
  SetNumber(o, "cviRoutedVlanIfIndex", CviRoutedVlanIfIndex);
  SetNumber(o, "cVpcPeerKeepAliveMsgSendInterface", CVpcPeerKeepAliveMsgSendInterface);
  SetNumber(o, "selvikDuplex", SelvikDuplex);
  SetNumber(o, "vtpVlanIfIndex", VtpVlanIfIndex);
  SetNumber(o, "vlanTrunkPortDynamicStatus", VlanTrunkPortDynamicStatus);
  SetNumber(o, "ipAdEntIfIndex", IpAdEntIfIndex);
  SetNumber(o, "ipCidrRouteIfIndex", IpCidrRouteIfIndex);
  SetNumber(o, "inetCidrRouteIfIndex", InetCidrRouteIfIndex);
  SetNumber(o, "ipRouteIfIndex", IpRouteIfIndex);
  SetNumber(o, "dot1qVlanStatus", Dot1qVlanStatus);
  SetNumber(o, "dot1qVlanStaticRowStatus", Dot1qVlanStaticRowStatus);
  SetNumber(o, "jnxVlanPortStatus", JnxVlanPortStatus);
  SetNumber(o, "jnxExVlanPortStatus", JnxExVlanPortStatus);
  return o;
}

}  // namespace zv
