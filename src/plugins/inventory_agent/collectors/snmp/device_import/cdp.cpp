// The CDP feature (collection worker thread): the device's CDP globals, its
// CDP interfaces and its neighbour cache table.
#include <string_view>

#include "plugins/inventory_agent/collectors/snmp/device_import/neighbours.h"

namespace zv {
namespace {

// These carry the .0 instance because Get asks for exact instances and the returned names are
// compared with the same constants. The table constants below are bare columns to walk.
constexpr std::string_view kGlobalRun = "1.3.6.1.4.1.9.9.23.1.3.1.0";
constexpr std::string_view kGlobalDeviceId = "1.3.6.1.4.1.9.9.23.1.3.4.0";
constexpr std::string_view kGlobalDeviceIdFormat = "1.3.6.1.4.1.9.9.23.1.3.7.0";
constexpr std::string_view kGlobalLastChange = "1.3.6.1.4.1.9.9.23.1.3.5.0";

// Columns of cdpInterfaceEntry (cdpInterfaceTable.1): without the entry arc
// the walk would find nothing on any device.
constexpr std::string_view kInterfaceEnable = "1.3.6.1.4.1.9.9.23.1.1.1.1.2";
constexpr std::string_view kInterfaceName = "1.3.6.1.4.1.9.9.23.1.1.1.1.6";

constexpr std::string_view kCacheAddressType = "1.3.6.1.4.1.9.9.23.1.2.1.1.3";
constexpr std::string_view kCacheAddress = "1.3.6.1.4.1.9.9.23.1.2.1.1.4";
constexpr std::string_view kCacheVersion = "1.3.6.1.4.1.9.9.23.1.2.1.1.5";
constexpr std::string_view kCacheDeviceId = "1.3.6.1.4.1.9.9.23.1.2.1.1.6";
constexpr std::string_view kCacheDevicePort = "1.3.6.1.4.1.9.9.23.1.2.1.1.7";
constexpr std::string_view kCachePlatform = "1.3.6.1.4.1.9.9.23.1.2.1.1.8";
constexpr std::string_view kCacheCapabilities = "1.3.6.1.4.1.9.9.23.1.2.1.1.9";
constexpr std::string_view kCacheVtpMgmtDomain = "1.3.6.1.4.1.9.9.23.1.2.1.1.10";
constexpr std::string_view kCacheNativeVlan = "1.3.6.1.4.1.9.9.23.1.2.1.1.11";
constexpr std::string_view kCacheDuplex = "1.3.6.1.4.1.9.9.23.1.2.1.1.12";
constexpr std::string_view kCacheLastChange = "1.3.6.1.4.1.9.9.23.1.2.1.1.24";

// The cache table's index is ifIndex.deviceIndex: rows are keyed by the
// local ifIndex.
constexpr int kLocalIfIndexKey = -2;

// TruthValue: 1 is true, anything else (2, or no value) false.
bool Truth(const SnmpPdu& p) { return PduToUint(p) == 1; }

// Lets names with or without a leading dot match the constants: ".1.3.6" becomes "1.3.6". The
// result points into the argument's text and must not outlive it.
std::string_view WithoutDot(std::string_view name) {
  if (!name.empty() && name[0] == '.') name.remove_prefix(1);
  return name;
}

// Makes one cache column whose values go through convert into the given map. The map is captured
// by reference and must outlive the walk. A later row with the same key replaces the earlier one,
// so each map holds one value per local ifIndex.
template <typename V, typename Convert>
Column Cached(std::string_view root, std::map<uint32_t, V>& into, Convert convert) {
  return ColumnOffsetKey(std::string(root), kLocalIfIndexKey,
                         [&into, convert](uint32_t key, const SnmpPdu& p) { into[key] = convert(p); });
}

std::string Text(const SnmpPdu& p) { return PduToString(p); }
uint64_t Unsigned(const SnmpPdu& p) { return PduToUint(p); }

}  // namespace

// Fills the scalar fields from a single Get. Values are matched by name, not by position, so the
// order of the reply does not matter and an object left out of it leaves its field as it was.
Error collectCdpGlobals(const ContextPtr& ctx, RunnerClient& client, DeviceCdpState& state) {
  static const std::vector<std::string> kGlobals = {std::string(kGlobalRun), std::string(kGlobalDeviceId),
                                                    std::string(kGlobalDeviceIdFormat),
                                                    std::string(kGlobalLastChange)};
  auto got = client.Get(ctx, kGlobals);
  // A failed Get is handed back before any field is touched.
  if (!got.ok()) return got.error();
  for (const SnmpPdu& p : got.value()) {
    const std::string_view name = WithoutDot(p.Name);
    if (name == kGlobalRun) state.CdpGlobalRun = Truth(p);
    else if (name == kGlobalDeviceId) state.CdpGlobalDeviceId = PduToString(p);
    else if (name == kGlobalDeviceIdFormat) state.CdpGlobalDeviceIdFormat = PduToUint(p);
    else if (name == kGlobalLastChange) state.CdpGlobalLastChange = PduToUint(p);
  }
  return {};
}

// The callbacks write straight into state, so a failed walk may leave part of the table there.
// collectCdp drops the whole state in that case.
Error collectCdpInterfaceTable(const ContextPtr& ctx, RunnerClient& client, DeviceCdpState& state) {
  return client.BulkWalkColumns(
      ctx, {ColumnTable(std::string(kInterfaceEnable),
                        [&](uint32_t i, const SnmpPdu& p) { state.CdpInterfaceEnable[i] = Truth(p); }),
            ColumnTable(std::string(kInterfaceName),
                        [&](uint32_t i, const SnmpPdu& p) { state.CdpInterfaceName[i] = PduToString(p); })});
}

// All eleven columns share one walk, and the converter sets how each is stored: numbers as
// integers, the address and the capabilities as hex, the address with separators. The device id
// has a converter of its own that gives text or separated hex.
Error collectCdpCacheTable(const ContextPtr& ctx, RunnerClient& client, DeviceCdpState& state) {
  return client.BulkWalkColumns(ctx, {Cached(kCacheAddressType, state.CdpCacheAddressType, Unsigned),
                                      Cached(kCacheAddress, state.CdpCacheAddress, PduToHexStringSeparated),
                                      Cached(kCacheVersion, state.CdpCacheVersion, Text),
                                      Cached(kCacheDeviceId, state.CdpCacheDeviceId, PduToStringOrHexSeparated),
                                      Cached(kCacheDevicePort, state.CdpCacheDevicePort, Text),
                                      Cached(kCachePlatform, state.CdpCachePlatform, Text),
                                      Cached(kCacheCapabilities, state.CdpCacheCapabilities, PduToHexString),
                                      Cached(kCacheVtpMgmtDomain, state.CdpCacheVtpMgmtDomain, Text),
                                      Cached(kCacheNativeVlan, state.CdpCacheNativeVlan, Unsigned),
                                      Cached(kCacheDuplex, state.CdpCacheDuplex, Unsigned),
                                      Cached(kCacheLastChange, state.CdpCacheLastChange, Unsigned)});
}

Result<std::shared_ptr<const CdpCache>> collectCdp(const ContextPtr& ctx, RunnerClient& client,
                                                   std::shared_ptr<const CdpCache> previous) {
  // A fresh state for each call: the previous cache is shared and const, and is never updated in
  // place.
  auto state = std::make_shared<DeviceCdpState>();
  // The globals come first because their last-change value decides whether the two tables are
  // walked at all.
  if (Error e = collectCdpGlobals(ctx, client, *state)) return e;
  const uint64_t lastChange = state->CdpGlobalLastChange;
  // If the previous cache holds 5000 and the device reports 5000 again, the same object is
  // returned and both walks are saved; the globals just read are dropped with state. Zero is no
  // evidence of an unchanged table, so 0 against 0 still walks.
  if (previous && lastChange != 0 && lastChange == previous->LastChange) return previous;
  if (Error e = collectCdpInterfaceTable(ctx, client, *state)) return e;
  if (Error e = collectCdpCacheTable(ctx, client, *state)) return e;
  // Built only once both walks have succeeded, so a partial read cannot be returned and later be
  // taken for an up-to-date cache.
  auto cache = std::make_shared<CdpCache>();
  cache->LastChange = lastChange;
  cache->State = std::move(state);
  return std::shared_ptr<const CdpCache>(std::move(cache));
}

}  // namespace zv
