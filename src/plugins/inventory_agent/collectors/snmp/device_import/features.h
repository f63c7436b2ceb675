#pragma once
// The import features that describe the device itself: identity, interface
// table (with its cache), interface stack, IPv4 addresses, the address
// table of every family and the entity inventory. The import runner calls
// them in its feature order on the collection's worker thread, each with
// the run's context and the connected client; a feature's error fails that
// feature only, except the identity's, which fails the import.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "plugins/inventory_agent/collectors/snmp/client.h"
#include "plugins/inventory_agent/collectors/snmp/device_import/records.h"

namespace zv {

// One Get of the system, bridge, LLDP and CDP identity objects, then the
// entity chassis and the first interface's hardware address, whose errors
// are ignored. An error of the Get is returned.
Result<DeviceInfo> collectDeviceInfo(const ContextPtr& ctx, RunnerClient& client);

// Serial number and model name of the lowest-numbered chassis of the entity
// table; leaves `info` as it was when there is none or the device fails.
void collectEntityChassis(const ContextPtr& ctx, RunnerClient& client, DeviceInfo& info);

// The interface tables. Speeds are read on every run; the descriptive
// columns only when ifTableLastChange is 0 or differs from the previous
// cache's. Returns the cache to keep: on a hit a new record holding the
// previous maps and the fresh speeds (`previous` is never changed), else a
// new one. A walk error is returned.
Result<std::shared_ptr<const InterfacesCache>> collectInterfaces(const ContextPtr& ctx, RunnerClient& client,
                                                                 std::shared_ptr<const InterfacesCache> previous);

// The interface stack table: only the two stack maps are present. On a walk
// error the rows collected so far go to `partial` when given.
Result<DeviceInterfaces> collectExtendedInterfaces(const ContextPtr& ctx, RunnerClient& client,
                                                   DeviceInterfaces* partial = nullptr);

// A copy of `existing` (nothing when null) in which every map that
// `addition` has replaces the map of the same name.
DeviceInterfaces combineDeviceInterfaces(const DeviceInterfaces* existing, const DeviceInterfaces& addition);

// The IPv4 address table by ifIndex; rows without an ifIndex or address are
// dropped, and of several rows of one interface the last in walk order wins.
Result<DeviceIpAddresses> collectIpAddresses(const ContextPtr& ctx, RunnerClient& client);

// The family and text of an ipAddressTable index (address type, length,
// address octets), or none when it is not one. Agents that leave the
// length arc out are read too, and the four zone octets some of them append
// to an ipv4 or ipv6 address make it a zoned one (zone 0, the default zone,
// is dropped).
struct IpAddressIndex {
  std::string AddrType;
  std::string Text;
  bool operator==(const IpAddressIndex&) const = default;
};
std::optional<IpAddressIndex> parseIpAddressIndex(const std::vector<int64_t>& arcs);

// One walk of ipAddressTable's columns; rows whose index is not an address
// are dropped. A walk error is returned.
Result<DeviceIpAddressTable> collectIpAddressTable(const ContextPtr& ctx, RunnerClient& client);

// One walk of the entity table's columns; a walk error is returned.
Result<DeviceEntities> collectEntities(const ContextPtr& ctx, RunnerClient& client);

}  // namespace zv
