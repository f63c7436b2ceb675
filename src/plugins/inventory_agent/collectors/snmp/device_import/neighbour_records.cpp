// JSON of the neighbour records and their caches.
#include "plugins/inventory_agent/collectors/snmp/device_import/json_maps.h"
#include "plugins/inventory_agent/collectors/snmp/device_import/neighbours.h"

namespace zv {

using import_json::SetMap;
using import_json::SetNumber;
using import_json::SetText;

namespace {

// A local capability list is left out when the device sent none or no bit
// is set; the remote maps write those as null and [].
void SetCapabilities(json::Value& o, const char* key, const LldpCapabilities& caps) {
  // The presence test runs first because dereferencing an absent optional is undefined. Passing
  // the dereferenced vector picks the array overload, so bits 2 and 4 come out as [2,4].
  if (caps && !caps->empty()) o.Set(key, import_json::ToJsonValue(*caps));
}

}  // namespace

// Members appear in the order of these calls, so a new field belongs at the place where the struct
// declares it. A default-built record gives {}.
json::Value DeviceLldpState::ToJson() const {
  json::Value o = json::Value::MakeObject();
  SetNumber(o, "lldpLocChassisIdSubtype", LldpLocChassisIdSubtype);
  SetText(o, "lldpLocChassisId", LldpLocChassisId);
  SetText(o, "lldpLocSysName", LldpLocSysName);
  SetText(o, "lldpLocSysDesc", LldpLocSysDesc);
  SetCapabilities(o, "lldpLocSysCapSupported", LldpLocSysCapSupported);
  SetCapabilities(o, "lldpLocSysCapEnabled", LldpLocSysCapEnabled);
  SetText(o, "lldpXMedLocSerialNum", LldpXMedLocSerialNum);
  SetText(o, "lldpXMedLocMfgName", LldpXMedLocMfgName);
  SetText(o, "lldpXMedLocModelName", LldpXMedLocModelName);
  SetText(o, "lldpXMedLocAssetId", LldpXMedLocAssetId);
  SetNumber(o, "lldpStatsRemTablesLastChangeTime", LldpStatsRemTablesLastChangeTime);
  SetMap(o, "lldpLocPortIdSubtype", LldpLocPortIdSubtype);
  SetMap(o, "lldpLocPortId", LldpLocPortId);
  SetMap(o, "lldpLocPortDesc", LldpLocPortDesc);
  // Each remote map stands alone and is joined with the others by its port key. Keys sort as text,
  // so ports 5, 7 and 10 are written "10", "5", "7".
  SetMap(o, "lldpRemChassisIdSubtype", LldpRemChassisIdSubtype);
  SetMap(o, "lldpRemChassisId", LldpRemChassisId);
  SetMap(o, "lldpRemPortIdSubtype", LldpRemPortIdSubtype);
  SetMap(o, "lldpRemPortId", LldpRemPortId);
  SetMap(o, "lldpRemPortDesc", LldpRemPortDesc);
  SetMap(o, "lldpRemSysName", LldpRemSysName);
  SetMap(o, "lldpRemSysDesc", LldpRemSysDesc);
  // SetMap tests only whether the whole map is empty, so a port with an absent list keeps its key,
  // as "7":null.
  SetMap(o, "lldpRemSysCapSupported", LldpRemSysCapSupported);
  SetMap(o, "lldpRemSysCapEnabled", LldpRemSysCapEnabled);
  SetMap(o, "lldpXMedRemSerialNum", LldpXMedRemSerialNum);
  SetMap(o, "lldpXMedRemMfgName", LldpXMedRemMfgName);
  SetMap(o, "lldpXMedRemModelName", LldpXMedRemModelName);
  SetMap(o, "lldpXMedRemAssetId", LldpXMedRemAssetId);
  return o;
}

json::Value LldpRemManAddr::ToJson() const {
  json::Value o = json::Value::MakeObject();
  SetNumber(o, "lldpRemManAddrSubtype", Subtype);
  // Family is empty unless the address was decoded as IPv4 or IPv6; without this member, the
  // address is hex octets.
  SetText(o, "family", Family);
  SetText(o, "address", Address);
  SetNumber(o, "lldpRemManAddrIfSubtype", IfSubtype);
  // An interface id of 0 is dropped, so readers must take a missing member as 0.
  SetNumber(o, "lldpRemManAddrIfId", IfId);
  return o;
}

json::Value LldpRemManAddrs::ToJson() const {
  json::Value a = json::Value::MakeArray();
  // Walk order is kept, and an empty list still gives [] rather than nothing.
  for (const LldpRemManAddr& m : Addrs) a.Push(m.ToJson());
  return a;
}

json::Value DeviceLldpManAddrs::ToJson() const {
  json::Value o = json::Value::MakeObject();
  // Inside this struct the name means the map member, which hides the type of the same name.
  SetMap(o, "lldpRemManAddr", LldpRemManAddr);
  return o;
}

json::Value DeviceCdpState::ToJson() const {
  json::Value o = json::Value::MakeObject();
  if (CdpGlobalRun) o.Set("cdpGlobalRun", true);
  SetText(o, "cdpGlobalDeviceId", CdpGlobalDeviceId);
  SetNumber(o, "cdpGlobalDeviceIdFormat", CdpGlobalDeviceIdFormat);
  SetNumber(o, "cdpGlobalLastChange", CdpGlobalLastChange);
  // Unlike the global flag above, a false here is kept, as "3":false, because only an empty map is
  // left out.
  SetMap(o, "cdpInterfaceEnable", CdpInterfaceEnable);
  SetMap(o, "cdpInterfaceName", CdpInterfaceName);
  SetMap(o, "cdpCacheAddressType", CdpCacheAddressType);
  SetMap(o, "cdpCacheAddress", CdpCacheAddress);
  SetMap(o, "cdpCacheVersion", CdpCacheVersion);
  SetMap(o, "cdpCacheDeviceId", CdpCacheDeviceId);
  SetMap(o, "cdpCacheDevicePort", CdpCacheDevicePort);
  SetMap(o, "cdpCachePlatform", CdpCachePlatform);
  SetMap(o, "cdpCacheCapabilities", CdpCacheCapabilities);
  SetMap(o, "cdpCacheVtpMgmtDomain", CdpCacheVtpMgmtDomain);
  SetMap(o, "cdpCacheNativeVlan", CdpCacheNativeVlan);
  SetMap(o, "cdpCacheDuplex", CdpCacheDuplex);
  SetMap(o, "cdpCacheLastChange", CdpCacheLastChange);
  return o;
}

template <typename Record>
json::Value NeighbourCache<Record>::ToJson() const {
  json::Value o = json::Value::MakeObject();
  SetNumber(o, "lastChange", LastChange);
  // The state member is written even without a record, as null, whereas a zero lastChange is
  // omitted.
  o.Set("state", State ? State->ToJson() : json::Value());
  return o;
}

// The template's ToJson body is visible only in this source file, so each record type used
// elsewhere needs its instantiation here, after that definition, or linking fails.
template struct NeighbourCache<DeviceLldpState>;
template struct NeighbourCache<DeviceCdpState>;

}  // namespace zv
