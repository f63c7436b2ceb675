// The VLAN feature (collection worker thread): the vendor VTP, trunk,
// access and routed VLAN tables and the Juniper EX VLAN tables, copied as
// they are.
#include <string_view>

#include "plugins/inventory_agent/collectors/snmp/device_import/switching.h"

namespace zv {
namespace {

// Reads a switch's VLAN tables in five bulk walks and returns them as one DeviceVlanState. A
// column pairs a root OID with a callback that writes its rows straight into a map of the result,
// keyed by the row index or, for rows with two index arcs, by a hash of them. Both vendors' tables
// are asked for on whatever device is there, and tables it lacks leave their maps empty. The first
// walk that fails ends the collection, and the rows read so far are dropped with the local record.
constexpr std::string_view kVtpVlanName = "1.3.6.1.4.1.9.9.46.1.3.1.1.4";
constexpr std::string_view kVtpVlanState = "1.3.6.1.4.1.9.9.46.1.3.1.1.2";
constexpr std::string_view kVtpVlanIfIndex = "1.3.6.1.4.1.9.9.46.1.3.1.1.18";
constexpr std::string_view kTrunkDynamicStatus = "1.3.6.1.4.1.9.9.46.1.6.1.1.14";
constexpr std::string_view kTrunkNativeVlan = "1.3.6.1.4.1.9.9.46.1.6.1.1.5";
// The VLANs enabled on a trunk are spread over four columns, this one and the three after it, and
// are kept as separate maps.
constexpr std::string_view kTrunkVlansEnabled = "1.3.6.1.4.1.9.9.46.1.6.1.1.4";
constexpr std::string_view kTrunkVlansEnabled2k = "1.3.6.1.4.1.9.9.46.1.6.1.1.17";
constexpr std::string_view kTrunkVlansEnabled3k = "1.3.6.1.4.1.9.9.46.1.6.1.1.18";
constexpr std::string_view kTrunkVlansEnabled4k = "1.3.6.1.4.1.9.9.46.1.6.1.1.19";
constexpr std::string_view kVmVlan = "1.3.6.1.4.1.9.9.68.1.2.2.1.2";
constexpr std::string_view kCviRoutedVlanIfIndex = "1.3.6.1.4.1.9.9.128.1.1.1.1.3";
constexpr std::string_view kJnxExVlanName = "1.3.6.1.4.1.2636.3.40.1.5.1.5.1.2";
constexpr std::string_view kJnxExVlanPortGroupInstance = "1.3.6.1.4.1.2636.3.40.1.5.1.5.1.4";
constexpr std::string_view kJnxExVlanTag = "1.3.6.1.4.1.2636.3.40.1.5.1.5.1.5";
constexpr std::string_view kJnxExVlanPortStatus = "1.3.6.1.4.1.2636.3.40.1.5.1.7.1.3";
constexpr std::string_view kJnxExVlanPortAccessMode = "1.3.6.1.4.1.2636.3.40.1.5.1.7.1.5";
// Two-arc rows are keyed by the hash of their last two arcs.
constexpr int kTwoArcKey = -2;

// V is deduced from both the map and the converter, so a converter of the wrong type for a map
// doesn't compile. The callback keeps a reference to the map, which must therefore outlive the
// walk. If an index comes twice, the later row replaces the earlier one.
template <typename V>
Column Table(std::string_view root, std::map<uint32_t, V>& into, V (*convert)(const SnmpPdu&)) {
  return ColumnTable(std::string(root), [&into, convert](uint32_t i, const SnmpPdu& p) { into[i] = convert(p); });
}

std::string Text(const SnmpPdu& p) { return PduToString(p); }
// Bit maps are raw bytes, so they are kept as hex digits: the four bytes of trunk port 10 become
// 7fff0000, and an empty value stays an empty string.
std::string HexText(const SnmpPdu& p) { return PduToHexString(p); }
uint64_t Unsigned(const SnmpPdu& p) { return PduToUint(p); }

// The last two arcs of a row's OID, when it has more than one.
std::optional<std::pair<int32_t, int32_t>> LastTwoArcs(const SnmpPdu& p) {
  // An OID that can't be parsed or has fewer than two arcs gives no pair. For a row ending in
  // 100.12 the result is 100 and 12.
  auto arcs = ParseOidInts(p.Name);
  if (!arcs || arcs->size() < 2) return std::nullopt;
  const size_t n = arcs->size();
  return std::pair{int32_t((*arcs)[n - 2]), int32_t((*arcs)[n - 1])};
}

}  // namespace

Result<DeviceVlanState> collectVlans(const ContextPtr& ctx, RunnerClient& client) {
  DeviceVlanState out;
  // A reference into out, so the callbacks below fill the record that is returned at the end.
  SelvikVlanState& s = out.Selvik;
  if (Error e = client.BulkWalkColumns(ctx, {Table(kVtpVlanName, s.VlanNames, Text),
                                             Table(kVtpVlanState, s.VtpVlanState, Unsigned),
                                             Table(kVtpVlanIfIndex, s.VtpVlanIfIndex, Unsigned)}))
    return e;
  if (Error e = client.BulkWalkColumns(ctx, {Table(kTrunkDynamicStatus, s.VlanTrunkPortDynamicStatus, Unsigned),
                                             Table(kTrunkNativeVlan, s.VlanTrunkPortNativeVlan, Unsigned),
                                             Table(kTrunkVlansEnabled, s.VlanTrunkPortVlansEnabled, HexText),
                                             Table(kTrunkVlansEnabled2k, s.VlanTrunkPortVlansEnabled2k, HexText),
                                             Table(kTrunkVlansEnabled3k, s.VlanTrunkPortVlansEnabled3k, HexText),
                                             Table(kTrunkVlansEnabled4k, s.VlanTrunkPortVlansEnabled4k, HexText)}))
    return e;
  if (Error e = client.BulkWalkColumns(ctx, {Table(kVmVlan, s.VmVlan, Unsigned)})) return e;
  if (Error e = client.BulkWalkColumns(
          ctx, {ColumnHashed(std::string(kCviRoutedVlanIfIndex), kTwoArcKey, [&](uint32_t key, const SnmpPdu& p) {
            // The hash can't be reversed, so the arcs are read from the row's name again to be
            // stored beside it.
            auto arcs = LastTwoArcs(p);
            // Leaving before either write keeps the two maps in step: a key is in both or in
            // neither.
            if (!arcs) return;
            s.CviRoutedVlanIfIndex[key] = PduToUint(p);
            s.CviVlanInterfaceIndexTableKeys[key] = CviVlanInterfaceIndexTableKey{arcs->first, arcs->second};
          })}))
    return e;

  JuniperVlanState& j = out.Juniper;
  if (Error e = client.BulkWalkColumns(
          ctx, {Table(kJnxExVlanName, j.JnxExVlanName, Text),
                Table(kJnxExVlanPortGroupInstance, j.JnxExVlanPortGroupInstance, Unsigned),
                Table(kJnxExVlanTag, j.JnxExVlanTag, Unsigned),
                ColumnHashed(std::string(kJnxExVlanPortStatus), kTwoArcKey,
                             [&](uint32_t key, const SnmpPdu& p) {
                               auto arcs = LastTwoArcs(p);
                               if (!arcs) return;
                               j.JnxExVlanPortVlanStatus[key] = PduToUint(p);
                               // Only the status column records the pair. A port with an access
                               // mode row alone, such as 5.502, has a value under its hash but no
                               // key record.
                               j.JnxExVlanPortGroupTableKeys[key] =
                                   JnxExVlanPortGroupTableKey{arcs->first, arcs->second};
                             }),
                ColumnHashed(std::string(kJnxExVlanPortAccessMode), kTwoArcKey,
                             [&](uint32_t key, const SnmpPdu& p) { j.JnxExVlanPortAccessMode[key] = PduToUint(p); })}))
    return e;
  return out;
}

}  // namespace zv
