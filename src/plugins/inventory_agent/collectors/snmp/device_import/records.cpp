// JSON forms of the device import's identity, interface and address records
// (collection worker thread).
#include "plugins/inventory_agent/collectors/snmp/device_import/records.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include "json/decode.h"
#include "plugins/inventory_agent/collectors/snmp/device_import/json_maps.h"

namespace zv {
namespace {

using import_json::SetMap;
using import_json::SetNumber;
using import_json::SetText;

// Takes the optional tables of DeviceInterfaces; an absent map writes no member. The inner call
// does not recurse: a plain std::map cannot be deduced as an optional, so it resolves to the
// import_json overload named above.
template <typename V>
void SetMap(json::Value& o, const char* key, const std::optional<std::map<uint32_t, V>>& m) {
  if (m) SetMap(o, key, *m);
}

// One overload per value type of the DeviceInterfaces tables. DecodeMap picks one by its V, so a
// table with a new value type needs its overload here, ahead of the template, where the template
// body can see it.
Error DecodeValue(const json::Value& v, std::string& out) { return json::ObjectDecoder::DecodeInto(v, out); }
Error DecodeValue(const json::Value& v, uint64_t& out) { return json::ObjectDecoder::DecodeInto(v, out); }
Error DecodeValue(const json::Value& v, IfStackTableKey& out) { return out.FromJson(v); }

// An absent or null member leaves the map absent.
template <typename V>
Error DecodeMap(const json::Value& parent, const char* record, const char* key,
                std::optional<std::map<uint32_t, V>>& out) {
  // Absent and null both return success with the target untouched, whereas {} goes through the
  // loop zero times and leaves a map that is present and empty.
  const json::Value* v = parent.Find(key);
  if (!v || v->IsNull()) return {};
  auto where = [&] { return std::string("json: ") + record + "." + key + ": "; };
  if (!v->IsObject()) return Error::New(where() + "cannot decode " + json::KindName(*v) + " into a map");
  std::map<uint32_t, V> m;
  // Keys are matched by number, not by text: "7" and "07" both give index 7, and the one visited
  // later replaces the other.
  for (const auto& [k, item] : v->AsObject()) {
    uint32_t index = 0;
    // The whole key has to be consumed as decimal digits. "12a" stops at the 'a', "-1" does not
    // parse as unsigned, and 4294967296 is out of range for uint32_t, so each of them fails the
    // decode.
    auto [end, ec] = std::from_chars(k.data(), k.data() + k.size(), index);
    if (k.empty() || ec != std::errc() || end != k.data() + k.size())
      return Error::New(where() + "map key " + k + " is not an unsigned 32-bit number");
    // A null entry keeps its key with a default value (empty text, 0, or a zero key pair) instead
    // of being dropped.
    V value{};
    if (!item.IsNull())
      if (Error e = DecodeValue(item, value)) return Error::New(where() + "key " + k + ": " + e.Message());
    m[index] = std::move(value);
  }
  // Assigned only after every entry decoded, so an error leaves the caller's map as it was.
  out = std::move(m);
  return {};
}

}  // namespace

json::Value LldpChassisId::ToJson() const {
  json::Value o = json::Value::MakeObject();
  SetNumber(o, "idSubtype", IdSubtype);
  SetText(o, "id", Id);
  return o;
}

json::Value CdpDeviceId::ToJson() const {
  json::Value o = json::Value::MakeObject();
  SetText(o, "id", Id);
  SetNumber(o, "format", Format);
  return o;
}

json::Value DeviceInfo::ToJson() const {
  json::Value o = json::Value::MakeObject();
  SetText(o, "entPhysicalSerialNum", EntPhysicalSerialNum);
  SetText(o, "entPhysicalModelName", EntPhysicalModelName);
  SetText(o, "dot1dBaseBridgeAddress", Dot1dBaseBridgeAddress);
  SetText(o, "lldpXMedLocSerialNum", LldpXMedLocSerialNum);
  SetText(o, "lldpXMedLocMfgName", LldpXMedLocMfgName);
  SetText(o, "lldpXMedLocModelName", LldpXMedLocModelName);
  o.Set("lldpLocChassis", LldpLocChassis.ToJson());
  // Absent and empty capability lists are both left out, so a reader of the JSON cannot tell a
  // device that sent no bit map from one that sent a map with no bits set.
  if (LldpLocSysCapEnabled && !LldpLocSysCapEnabled->empty()) {
    json::Value caps = json::Value::MakeArray();
    for (int64_t c : *LldpLocSysCapEnabled) caps.Push(c);
    o.Set("lldpLocSysCapEnabled", std::move(caps));
  }
  o.Set("cdpGlobalDevice", CdpGlobalDevice.ToJson());
  SetText(o, "engineId", EngineId);
  SetText(o, "ifPhysAddress", IfPhysAddress);
  SetText(o, "sysName", SysName);
  SetText(o, "sysObjectId", SysObjectId);
  SetNumber(o, "sysServices", SysServices);
  SetText(o, "sysDescr", SysDescr);
  return o;
}

// A zero layer is omitted like other zero numbers, so a key of 0 and 0 becomes {}. FromJson starts
// from zeros and therefore reads it back unchanged.
json::Value IfStackTableKey::ToJson() const {
  json::Value o = json::Value::MakeObject();
  SetNumber(o, "ifStackHigherLayer", IfStackHigherLayer);
  SetNumber(o, "ifStackLowerLayer", IfStackLowerLayer);
  return o;
}

Error IfStackTableKey::FromJson(const json::Value& v) {
  if (!v.IsObject()) return Error::New(std::string("json: cannot decode ") + json::KindName(v) + " into IfStackTableKey");
  // Decoded into a local and copied over at the end, so a failed decode does not leave this key
  // half replaced.
  IfStackTableKey k;
  json::ObjectDecoder d(v, "IfStackTableKey");
  d.Field("ifStackHigherLayer", k.IfStackHigherLayer).Field("ifStackLowerLayer", k.IfStackLowerLayer);
  if (Error e = d.Err()) return e;
  *this = k;
  return {};
}

// A map that is present but empty is written like an absent one. A record with such a map
// therefore comes back from FromJson with the map absent and no longer compares equal to the
// original.
json::Value DeviceInterfaces::ToJson() const {
  json::Value o = json::Value::MakeObject();
  SetMap(o, "ifPhysAddress", IfPhysAddress);
  SetMap(o, "ifType", IfType);
  SetMap(o, "ifName", IfName);
  SetMap(o, "ifAlias", IfAlias);
  SetMap(o, "ifDescr", IfDescr);
  SetMap(o, "ifSpeedBps", IfSpeedBps);
  SetMap(o, "ifStackTableKeys", IfStackTableKeys);
  SetMap(o, "ifStackStatus", IfStackStatus);
  return o;
}

Error DeviceInterfaces::FromJson(const json::Value& v) {
  if (!v.IsObject()) return Error::New(std::string("json: cannot decode ") + json::KindName(v) + " into DeviceInterfaces");
  // The tables gather in a local that replaces this record only when all of them decoded; the
  // first bad table ends the decode and the old contents stay. Tables missing from the JSON end up
  // absent, even if this record held them before.
  DeviceInterfaces d;
  // Names the record in DecodeMap's messages, as in "json: DeviceInterfaces.ifType: cannot decode
  // string into a map".
  const char* r = "DeviceInterfaces";
  if (Error e = DecodeMap(v, r, "ifPhysAddress", d.IfPhysAddress)) return e;
  if (Error e = DecodeMap(v, r, "ifType", d.IfType)) return e;
  if (Error e = DecodeMap(v, r, "ifName", d.IfName)) return e;
  if (Error e = DecodeMap(v, r, "ifAlias", d.IfAlias)) return e;
  if (Error e = DecodeMap(v, r, "ifDescr", d.IfDescr)) return e;
  if (Error e = DecodeMap(v, r, "ifSpeedBps", d.IfSpeedBps)) return e;
  if (Error e = DecodeMap(v, r, "ifStackTableKeys", d.IfStackTableKeys)) return e;
  if (Error e = DecodeMap(v, r, "ifStackStatus", d.IfStackStatus)) return e;
  *this = std::move(d);
  return {};
}

json::Value DeviceIpAddresses::ToJson() const {
  json::Value o = json::Value::MakeObject();
  SetMap(o, "ipAddress", IpAddress);
  SetMap(o, "netmask", Netmask);
  return o;
}

json::Value IpAddressRow::ToJson() const {
  json::Value o = json::Value::MakeObject();
  SetText(o, "ipAddressAddrType", AddrType);
  SetNumber(o, "ipAddressIfIndex", IfIndex);
  // Set directly and not through SetNumber, because a prefix length of 0 is a real value that must
  // be written; only an unknown one is left out.
  if (PrefixLength) o.Set("prefixLength", *PrefixLength);
  SetNumber(o, "ipAddressType", Type);
  SetNumber(o, "ipAddressOrigin", Origin);
  return o;
}

json::Value DeviceIpAddressTable::ToJson() const {
  json::Value o = json::Value::MakeObject();
  SetMap(o, "ipAddresses", IpAddresses);
  return o;
}

json::Value PhysicalEntity::ToJson() const {
  json::Value o = json::Value::MakeObject();
  SetText(o, "entPhysicalDescr", Descr);
  SetNumber(o, "entPhysicalContainedIn", ContainedIn);
  SetNumber(o, "entPhysicalClass", Class);
  SetText(o, "entPhysicalName", Name);
  SetText(o, "entPhysicalHardwareRev", HardwareRev);
  SetText(o, "entPhysicalFirmwareRev", FirmwareRev);
  SetText(o, "entPhysicalSoftwareRev", SoftwareRev);
  SetText(o, "entPhysicalSerialNum", SerialNum);
  SetText(o, "entPhysicalMfgName", MfgName);
  SetText(o, "entPhysicalModelName", ModelName);
  // An answered false is written as false; the member is missing only when the device gave no
  // usable answer.
  if (IsFru) o.Set("entPhysicalIsFRU", *IsFru);
  return o;
}

json::Value DeviceEntities::ToJson() const {
  json::Value o = json::Value::MakeObject();
  SetMap(o, "entPhysical", EntPhysical);
  return o;
}

json::Value InterfacesCache::ToJson() const {
  json::Value o = json::Value::MakeObject();
  SetNumber(o, "lastChange", LastChange);
  // Unlike the optional members of other records, a missing state is written as an explicit null,
  // which FromJson accepts as no state.
  o.Set("state", State ? State->ToJson() : json::Value());
  return o;
}

Error InterfacesCache::FromJson(const json::Value& v) {
  if (!v.IsObject()) return Error::New(std::string("json: cannot decode ") + json::KindName(v) + " into InterfacesCache");
  // Same pattern as the records above: this cache is replaced only after both members decoded.
  InterfacesCache c;
  if (Error e = json::ObjectDecoder(v, "InterfacesCache").Field("lastChange", c.LastChange).Err()) return e;
  if (const json::Value* s = v.Find("state"); s && !s->IsNull()) {
    // Filled through a non-const pointer while nobody else holds it, then stored as pointer to
    // const; from there on the record may be shared and must not change.
    auto state = std::make_shared<DeviceInterfaces>();
    // The inner message keeps its own prefix, giving for example "json: InterfacesCache.state:
    // json: DeviceInterfaces.ifType: ...", which shows the path to the bad table.
    if (Error e = state->FromJson(*s)) return Error::New("json: InterfacesCache.state: " + e.Message());
    c.State = std::move(state);
  }
  *this = std::move(c);
  return {};
}

}  // namespace zv
