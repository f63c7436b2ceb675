// The LLDP feature (collection worker thread): the device's own LLDP data,
// its local ports, its neighbours and their LLDP-MED inventory.
#include <string_view>

#include "plugins/inventory_agent/collectors/snmp/device_import/neighbours.h"
#include "plugins/inventory_agent/collectors/snmp/format/identifiers.h"

namespace zv {
namespace {

// Scalar names end in the .0 instance because they go to Get as they stand, and collectLldpScalars
// compares the names that come back with them for equality.
constexpr std::string_view kLocChassisIdSubtype = "1.0.8802.1.1.2.1.3.1.0";
constexpr std::string_view kLocChassisId = "1.0.8802.1.1.2.1.3.2.0";
constexpr std::string_view kLocSysName = "1.0.8802.1.1.2.1.3.3.0";
constexpr std::string_view kLocSysDesc = "1.0.8802.1.1.2.1.3.4.0";
constexpr std::string_view kLocSysCapSupported = "1.0.8802.1.1.2.1.3.5.0";
constexpr std::string_view kLocSysCapEnabled = "1.0.8802.1.1.2.1.3.6.0";
constexpr std::string_view kXMedLocSerialNum = "1.0.8802.1.1.2.1.5.4795.1.2.5.0";
constexpr std::string_view kXMedLocMfgName = "1.0.8802.1.1.2.1.5.4795.1.2.6.0";
constexpr std::string_view kXMedLocModelName = "1.0.8802.1.1.2.1.5.4795.1.2.7.0";
constexpr std::string_view kXMedLocAssetId = "1.0.8802.1.1.2.1.5.4795.1.2.8.0";
constexpr std::string_view kStatsRemTablesLastChangeTime = "1.0.8802.1.1.2.1.2.1.0";

// Column roots carry no instance. A local port row adds one arc, the port number:
// 1.0.8802.1.1.2.1.3.7.1.2.3 is the port id subtype of port 3, so key -1 picks 3.
constexpr std::string_view kLocPortIdSubtype = "1.0.8802.1.1.2.1.3.7.1.2";
constexpr std::string_view kLocPortId = "1.0.8802.1.1.2.1.3.7.1.3";
constexpr std::string_view kLocPortDesc = "1.0.8802.1.1.2.1.3.7.1.4";

// Each of these roots has 11 arcs, numbered 0 to 10, so the row index starts at arc 11. A column
// of a different depth could not share kRemoteKey.
constexpr std::string_view kRemChassisIdSubtype = "1.0.8802.1.1.2.1.4.1.1.4";
constexpr std::string_view kRemChassisId = "1.0.8802.1.1.2.1.4.1.1.5";
constexpr std::string_view kRemPortIdSubtype = "1.0.8802.1.1.2.1.4.1.1.6";
constexpr std::string_view kRemPortId = "1.0.8802.1.1.2.1.4.1.1.7";
constexpr std::string_view kRemPortDesc = "1.0.8802.1.1.2.1.4.1.1.8";
constexpr std::string_view kRemSysName = "1.0.8802.1.1.2.1.4.1.1.9";
constexpr std::string_view kRemSysDesc = "1.0.8802.1.1.2.1.4.1.1.10";
constexpr std::string_view kRemSysCapSupported = "1.0.8802.1.1.2.1.4.1.1.11";
constexpr std::string_view kRemSysCapEnabled = "1.0.8802.1.1.2.1.4.1.1.12";

// These roots have 14 arcs, numbered 0 to 13, so the time mark is arc 14 and the local port arc
// 15.
constexpr std::string_view kXMedRemSerialNum = "1.0.8802.1.1.2.1.5.4795.1.3.3.1.4";
constexpr std::string_view kXMedRemMfgName = "1.0.8802.1.1.2.1.5.4795.1.3.3.1.5";
constexpr std::string_view kXMedRemModelName = "1.0.8802.1.1.2.1.5.4795.1.3.3.1.6";
constexpr std::string_view kXMedRemAssetId = "1.0.8802.1.1.2.1.5.4795.1.3.3.1.7";

// Key arcs: the local port number is the last arc of a local port row, arc
// 12 of a remote row (time mark, local port, remote index) and arc 15 of an
// LLDP-MED inventory row, whose columns are three arcs deeper.
constexpr int kLocalPortKey = -1;
constexpr int kRemoteKey = 12;
constexpr int kMedRemoteKey = 15;

// Lets a name compare equal to the constants with or without a leading dot. The result borrows the
// caller's characters, so it must not outlive them.
std::string_view WithoutDot(std::string_view name) {
  if (!name.empty() && name[0] == '.') name.remove_prefix(1);
  return name;
}

// Builds a column whose rows land in a map under the arc at `offset`. The map is captured by
// reference and must outlive the walk. Rows with the same key overwrite one another, which is how
// the last neighbour walked on a port wins.
template <typename V, typename Convert>
Column Keyed(std::string_view root, int offset, std::map<uint32_t, V>& into, Convert convert) {
  return ColumnOffsetKey(std::string(root), offset,
                         [&into, convert](uint32_t key, const SnmpPdu& p) { into[key] = convert(p); });
}

// Converters to pass to Keyed. Identifiers go through Hex and not Text, because their octets can
// only be read once the subtype is known.
std::string Text(const SnmpPdu& p) { return PduToString(p); }
std::string Hex(const SnmpPdu& p) { return PduToHexString(p); }
uint64_t Unsigned(const SnmpPdu& p) { return PduToUint(p); }
LldpCapabilities Capabilities(const SnmpPdu& p) { return parseSystemCapability(PduToHexString(p)); }

// Identifiers gathered as hex get their text form from the subtype of the
// same key; one without a subtype row is dropped, as its form is unknown.
template <typename Format>
std::map<uint32_t, std::string> FormatBySubtype(const std::map<uint32_t, std::string>& hex,
                                                const std::map<uint32_t, uint64_t>& subtypes, Format format) {
  // The loop runs over the identifiers, so a subtype without an identifier gives no entry either.
  // Subtype 3 and hex 94f128a3c403 under port 3 become 94:f1:28:a3:c4:03 through formatPortId.
  std::map<uint32_t, std::string> out;
  for (const auto& [key, h] : hex)
    if (auto s = subtypes.find(key); s != subtypes.end()) out[key] = format(int64_t(s->second), h);
  return out;
}

}  // namespace

// Answers are matched by name and not by position, so a scalar that does not come back leaves its
// field at the default. A failed Get returns before `state` is touched.
Error collectLldpScalars(const ContextPtr& ctx, RunnerClient& client, DeviceLldpState& state) {
  // Built once, on the first call, and read-only afterwards.
  static const std::vector<std::string> kScalars = {
      std::string(kLocChassisIdSubtype), std::string(kLocChassisId),       std::string(kLocSysName),
      std::string(kLocSysDesc),          std::string(kLocSysCapSupported), std::string(kLocSysCapEnabled),
      std::string(kXMedLocSerialNum),    std::string(kXMedLocMfgName),     std::string(kXMedLocModelName),
      std::string(kXMedLocAssetId),      std::string(kStatsRemTablesLastChangeTime),
  };
  auto got = client.Get(ctx, kScalars);
  if (!got.ok()) return got.error();
  // Subtype and id arrive as separate values, so both are held until the loop ends. Formatting
  // inside the loop would depend on the order of the answers.
  uint64_t subtype = 0;
  std::string chassisHex;
  // Exception values carry no value: every conversion gives the empty one.
  for (const SnmpPdu& p : got.value()) {
    const std::string_view name = WithoutDot(p.Name);
    if (name == kLocChassisIdSubtype) subtype = PduToUint(p);
    else if (name == kLocChassisId) chassisHex = PduToHexString(p);
    else if (name == kLocSysName) state.LldpLocSysName = PduToString(p);
    else if (name == kLocSysDesc) state.LldpLocSysDesc = PduToString(p);
    else if (name == kLocSysCapSupported) state.LldpLocSysCapSupported = Capabilities(p);
    else if (name == kLocSysCapEnabled) state.LldpLocSysCapEnabled = Capabilities(p);
    else if (name == kXMedLocSerialNum) state.LldpXMedLocSerialNum = PduToString(p);
    else if (name == kXMedLocMfgName) state.LldpXMedLocMfgName = PduToString(p);
    else if (name == kXMedLocModelName) state.LldpXMedLocModelName = PduToString(p);
    else if (name == kXMedLocAssetId) state.LldpXMedLocAssetId = PduToString(p);
    else if (name == kStatsRemTablesLastChangeTime) state.LldpStatsRemTablesLastChangeTime = PduToUint(p);
  }
  // With neither value present the formatter is not called and both fields keep their defaults, so
  // a device without LLDP data writes an empty object. Subtype 5 with 01c6336401 gives
  // 198.51.100.1.
  if (!chassisHex.empty() || subtype != 0) {
    state.LldpLocChassisIdSubtype = subtype;
    state.LldpLocChassisId = formatChassisId(int64_t(subtype), chassisHex);
  }
  return {};
}

// Subtypes and descriptions go straight into `state` as rows arrive, while port ids wait as hex in
// a local map. An error can therefore leave `state` partly filled, and collectLldp drops it in
// that case.
Error collectLldpLocalPortTable(const ContextPtr& ctx, RunnerClient& client, DeviceLldpState& state) {
  std::map<uint32_t, std::string> portIdHex;
  if (Error e = client.BulkWalkColumns(ctx, {Keyed(kLocPortIdSubtype, kLocalPortKey, state.LldpLocPortIdSubtype, Unsigned),
                                             Keyed(kLocPortId, kLocalPortKey, portIdHex, Hex),
                                             Keyed(kLocPortDesc, kLocalPortKey, state.LldpLocPortDesc, Text)}))
    return e;
  // Has to follow the walk: an id seen before its subtype would otherwise be dropped.
  state.LldpLocPortId = FormatBySubtype(portIdHex, state.LldpLocPortIdSubtype, formatPortId);
  return {};
}

// Nine columns share one key, the local port, and the two identifiers are formatted after the walk
// as in the local port table.
Error collectLldpRemoteTable(const ContextPtr& ctx, RunnerClient& client, DeviceLldpState& state) {
  std::map<uint32_t, std::string> chassisHex, portHex;
  if (Error e = client.BulkWalkColumns(
          ctx, {Keyed(kRemChassisIdSubtype, kRemoteKey, state.LldpRemChassisIdSubtype, Unsigned),
                Keyed(kRemChassisId, kRemoteKey, chassisHex, Hex),
                Keyed(kRemPortIdSubtype, kRemoteKey, state.LldpRemPortIdSubtype, Unsigned),
                Keyed(kRemPortId, kRemoteKey, portHex, Hex),
                Keyed(kRemPortDesc, kRemoteKey, state.LldpRemPortDesc, Text),
                Keyed(kRemSysName, kRemoteKey, state.LldpRemSysName, Text),
                Keyed(kRemSysDesc, kRemoteKey, state.LldpRemSysDesc, Text),
                Keyed(kRemSysCapSupported, kRemoteKey, state.LldpRemSysCapSupported, Capabilities),
                Keyed(kRemSysCapEnabled, kRemoteKey, state.LldpRemSysCapEnabled, Capabilities)}))
    return e;
  // Chassis and port ids number their subtypes differently, so each needs its own subtype map and
  // formatter. A MAC address is subtype 4 for a chassis but 3 for a port, where 4 is a network
  // address.
  state.LldpRemChassisId = FormatBySubtype(chassisHex, state.LldpRemChassisIdSubtype, formatChassisId);
  state.LldpRemPortId = FormatBySubtype(portHex, state.LldpRemPortIdSubtype, formatPortId);
  return {};
}

// The columns are plain text and need no second pass, so the walk's error is the result.
Error collectLldpMedRemoteTable(const ContextPtr& ctx, RunnerClient& client, DeviceLldpState& state) {
  return client.BulkWalkColumns(ctx, {Keyed(kXMedRemSerialNum, kMedRemoteKey, state.LldpXMedRemSerialNum, Text),
                                      Keyed(kXMedRemMfgName, kMedRemoteKey, state.LldpXMedRemMfgName, Text),
                                      Keyed(kXMedRemModelName, kMedRemoteKey, state.LldpXMedRemModelName, Text),
                                      Keyed(kXMedRemAssetId, kMedRemoteKey, state.LldpXMedRemAssetId, Text)});
}

// Reads the scalars, compares the last-change value with the previous cache, and walks the three
// tables only on a miss. The caller passes the returned cache as `previous` on the next run.
Result<std::shared_ptr<const LldpCache>> collectLldp(const ContextPtr& ctx, RunnerClient& client,
                                                     std::shared_ptr<const LldpCache> previous) {
  auto state = std::make_shared<DeviceLldpState>();
  if (Error e = collectLldpScalars(ctx, client, *state)) return e;
  // Read before the walks and stored with their result. If the value moves on while the tables are
  // being walked, the next run sees a difference and walks again. With 900 stored, reading 900
  // returns the previous cache, while 901 or 0 walks.
  const uint64_t lastChange = state->LldpStatsRemTablesLastChangeTime;
  // The cached record is reported whole, scalars included.
  if (previous && lastChange != 0 && lastChange == previous->LastChange) return previous;
  // An error in a walk returns before a new cache exists, so `previous` stays intact for the
  // caller.
  if (Error e = collectLldpLocalPortTable(ctx, client, *state)) return e;
  if (Error e = collectLldpRemoteTable(ctx, client, *state)) return e;
  if (Error e = collectLldpMedRemoteTable(ctx, client, *state)) return e;
  auto cache = std::make_shared<LldpCache>();
  cache->LastChange = lastChange;
  // From here the record is reachable only through a pointer to const, which keeps it unchanged
  // while several runs share it.
  cache->State = std::move(state);
  return std::shared_ptr<const LldpCache>(std::move(cache));
}

}  // namespace zv
