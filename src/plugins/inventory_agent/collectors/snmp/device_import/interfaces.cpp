// The interface table feature (collection worker thread): speeds on every
// run, the descriptive columns only when the device says the table changed,
// and the merge of the interface and stack results.
#include <string_view>

#include "plugins/inventory_agent/collectors/snmp/device_import/features.h"

namespace zv {
namespace {

// A collection makes at most two bulk walks: the first reads the last-change value together with
// both speed columns, and that value decides whether the second, over the descriptive columns, is
// needed. The caller hands in the cache of an earlier run and gets back the one to pass next time,
// so the change value and the maps it vouches for travel together. Combining is a separate step on
// whole maps, where a map's presence, not its size, says that it was collected.
constexpr std::string_view kIfTableLastChange = "1.3.6.1.2.1.31.1.5.0";
constexpr std::string_view kIfHighSpeed = "1.3.6.1.2.1.31.1.1.1.15";
constexpr std::string_view kIfSpeed = "1.3.6.1.2.1.2.2.1.5";
constexpr std::string_view kIfPhysAddress = "1.3.6.1.2.1.2.2.1.6";
constexpr std::string_view kIfType = "1.3.6.1.2.1.2.2.1.3";
constexpr std::string_view kIfName = "1.3.6.1.2.1.31.1.1.1.1";
constexpr std::string_view kIfAlias = "1.3.6.1.2.1.31.1.1.1.18";
constexpr std::string_view kIfDescr = "1.3.6.1.2.1.2.2.1.2";

constexpr uint64_t kBitsPerMegabit = 1'000'000;

template <typename Map>
void ReplaceIfPresent(Map& into, const Map& from) {
  // Tests whether the map is present, so an empty one still overwrites.
  if (from) into = from;
}

}  // namespace

Result<std::shared_ptr<const InterfacesCache>> collectInterfaces(const ContextPtr& ctx, RunnerClient& client,
                                                                 std::shared_ptr<const InterfacesCache> previous) {
  // Stays 0 when the device returns no such object, which rules out a cache hit below.
  uint64_t lastChange = 0;
  std::map<uint32_t, uint64_t> ifSpeed, ifHighSpeed;
  Column lastChangeColumn{std::string(kIfTableLastChange),
                          [&](const SnmpPdu& p) {
                            lastChange = PduToUint(p);
                            return Error();
                          },
                          true};
  Error e = client.BulkWalkColumns(
      ctx, {lastChangeColumn,
            ColumnTable(std::string(kIfHighSpeed), [&](uint32_t i, const SnmpPdu& p) { ifHighSpeed[i] = PduToUint(p); }),
            ColumnTable(std::string(kIfSpeed), [&](uint32_t i, const SnmpPdu& p) { ifSpeed[i] = PduToUint(p); })});
  if (e) return e;

  // ifSpeed saturates at 4294967295 bit/s; a non-zero ifHighSpeed (Mbit/s)
  // is the real speed of faster interfaces.
  std::map<uint32_t, uint64_t> speed = ifSpeed;
  // Interface 10 with ifSpeed 4294967295 and ifHighSpeed 10000 ends at 10000000000 bit/s. A 0
  // leaves the ifSpeed value alone, and an index found only in ifHighSpeed gets a new entry.
  for (const auto& [index, mbps] : ifHighSpeed)
    if (mbps != 0) speed[index] = mbps * kBitsPerMegabit;

  if (previous && previous->State && lastChange != 0 && lastChange == previous->LastChange) {
    // The cached state is shared and const, so the fresh speeds go into a copy.
    auto state = std::make_shared<DeviceInterfaces>(*previous->State);
    state->IfSpeedBps = std::move(speed);
    return std::shared_ptr<const InterfacesCache>(
        std::make_shared<InterfacesCache>(InterfacesCache{lastChange, std::move(state)}));
  }

  auto state = std::make_shared<DeviceInterfaces>();
  // Each map is made present before the walk, so a column without rows still replaces an older map
  // when combined.
  auto& phys = state->IfPhysAddress.emplace();
  auto& type = state->IfType.emplace();
  auto& name = state->IfName.emplace();
  auto& alias = state->IfAlias.emplace();
  auto& descr = state->IfDescr.emplace();
  e = client.BulkWalkColumns(
      ctx, {ColumnTable(std::string(kIfPhysAddress),
                        [&](uint32_t i, const SnmpPdu& p) { phys[i] = PduToHexStringSeparated(p); }),
            ColumnTable(std::string(kIfType), [&](uint32_t i, const SnmpPdu& p) { type[i] = PduToUint(p); }),
            ColumnTable(std::string(kIfName), [&](uint32_t i, const SnmpPdu& p) { name[i] = PduToString(p); }),
            ColumnTable(std::string(kIfAlias), [&](uint32_t i, const SnmpPdu& p) { alias[i] = PduToString(p); }),
            ColumnTable(std::string(kIfDescr), [&](uint32_t i, const SnmpPdu& p) { descr[i] = PduToString(p); })});
  // The speeds already read are dropped with the error; no partial cache is returned.
  if (e) return e;
  state->IfSpeedBps = std::move(speed);
  return std::shared_ptr<const InterfacesCache>(
      std::make_shared<InterfacesCache>(InterfacesCache{lastChange, std::move(state)}));
}

DeviceInterfaces combineDeviceInterfaces(const DeviceInterfaces* existing, const DeviceInterfaces& addition) {
  // Replacement is by whole map: interfaces that only the existing map lists are gone once the
  // addition has that map.
  DeviceInterfaces out = existing ? *existing : DeviceInterfaces{};
  ReplaceIfPresent(out.IfPhysAddress, addition.IfPhysAddress);
  ReplaceIfPresent(out.IfType, addition.IfType);
  ReplaceIfPresent(out.IfName, addition.IfName);
  ReplaceIfPresent(out.IfAlias, addition.IfAlias);
  ReplaceIfPresent(out.IfDescr, addition.IfDescr);
  ReplaceIfPresent(out.IfSpeedBps, addition.IfSpeedBps);
  ReplaceIfPresent(out.IfStackTableKeys, addition.IfStackTableKeys);
  ReplaceIfPresent(out.IfStackStatus, addition.IfStackStatus);
  return out;
}

}  // namespace zv
