#pragma once
// The neighbour features of a device import: what the device learnt about
// its link-layer neighbours through LLDP (with the LLDP-MED inventory) and
// CDP. Both are cached between runs of one collection item: a few scalars
// are read first, and when the neighbour tables' last-change value is the
// one the previous run saw (and is not 0, which devices report when they do
// not track it) the previous record is reported again without a walk.
//
// Runs on the collection's worker thread with the run's context and the
// connected client. A cache and the record it points to are never changed
// once built: the response of the run that built it and later runs share
// them. JSON as in records.h: members in declaration order, text, zero
// numbers, false and empty maps omitted.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "json/json.h"
#include "plugins/inventory_agent/collectors/snmp/client.h"

namespace zv {

// Capability numbers of an LLDP capability bit map; none when the device
// sent no decodable first octet (written as null in the remote maps).
using LldpCapabilities = std::optional<std::vector<int64_t>>;

// The device's own LLDP identity, its ports, and its neighbours keyed by the
// local port number they were seen on (of several neighbours on one port,
// the last row walked).
struct DeviceLldpState {
  uint64_t LldpLocChassisIdSubtype = 0;
  std::string LldpLocChassisId;
  std::string LldpLocSysName;
  std::string LldpLocSysDesc;
  LldpCapabilities LldpLocSysCapSupported;
  LldpCapabilities LldpLocSysCapEnabled;
  std::string LldpXMedLocSerialNum;
  std::string LldpXMedLocMfgName;
  std::string LldpXMedLocModelName;
  std::string LldpXMedLocAssetId;
  uint64_t LldpStatsRemTablesLastChangeTime = 0;
  std::map<uint32_t, uint64_t> LldpLocPortIdSubtype;
  std::map<uint32_t, std::string> LldpLocPortId;
  std::map<uint32_t, std::string> LldpLocPortDesc;
  std::map<uint32_t, uint64_t> LldpRemChassisIdSubtype;
  std::map<uint32_t, std::string> LldpRemChassisId;
  std::map<uint32_t, uint64_t> LldpRemPortIdSubtype;
  std::map<uint32_t, std::string> LldpRemPortId;
  std::map<uint32_t, std::string> LldpRemPortDesc;
  std::map<uint32_t, std::string> LldpRemSysName;
  std::map<uint32_t, std::string> LldpRemSysDesc;
  std::map<uint32_t, LldpCapabilities> LldpRemSysCapSupported;
  std::map<uint32_t, LldpCapabilities> LldpRemSysCapEnabled;
  std::map<uint32_t, std::string> LldpXMedRemSerialNum;
  std::map<uint32_t, std::string> LldpXMedRemMfgName;
  std::map<uint32_t, std::string> LldpXMedRemModelName;
  std::map<uint32_t, std::string> LldpXMedRemAssetId;

  bool operator==(const DeviceLldpState&) const = default;
  json::Value ToJson() const;
};

// A management address a neighbour advertises: the IANA address family
// number (1 ipv4, 2 ipv6, ...) with its name when it is one of those two,
// the address (dotted IPv4, IPv6 as inet_ntop writes it, hex octets
// otherwise) and the interface numbering the neighbour gave for it
// (lldpRemManAddrIfSubtype: 1 unknown, 2 ifIndex, 3 system port number).
struct LldpRemManAddr {
  uint64_t Subtype = 0;
  std::string Family;
  std::string Address;
  uint64_t IfSubtype = 0;
  uint64_t IfId = 0;

  bool operator==(const LldpRemManAddr&) const = default;
  json::Value ToJson() const;
};

struct LldpRemManAddrs {
  std::vector<LldpRemManAddr> Addrs;  // in walk order

  bool operator==(const LldpRemManAddrs&) const = default;
  json::Value ToJson() const;  // an array
};

// The neighbours' management addresses keyed as the remote maps of
// DeviceLldpState are (by local port number), each port's from the same
// neighbour as those maps: the one of the last row walked.
struct DeviceLldpManAddrs {
  std::map<uint32_t, LldpRemManAddrs> LldpRemManAddr;

  json::Value ToJson() const;
};

// The device's CDP identity, its CDP interfaces by ifIndex, and its
// neighbours keyed by the local ifIndex (one per interface, the last row
// walked).
struct DeviceCdpState {
  bool CdpGlobalRun = false;
  std::string CdpGlobalDeviceId;
  uint64_t CdpGlobalDeviceIdFormat = 0;
  uint64_t CdpGlobalLastChange = 0;
  std::map<uint32_t, bool> CdpInterfaceEnable;
  std::map<uint32_t, std::string> CdpInterfaceName;
  std::map<uint32_t, uint64_t> CdpCacheAddressType;
  std::map<uint32_t, std::string> CdpCacheAddress;  // colon hex of the raw octets
  std::map<uint32_t, std::string> CdpCacheVersion;
  std::map<uint32_t, std::string> CdpCacheDeviceId;
  std::map<uint32_t, std::string> CdpCacheDevicePort;
  std::map<uint32_t, std::string> CdpCachePlatform;
  std::map<uint32_t, std::string> CdpCacheCapabilities;  // hex
  std::map<uint32_t, std::string> CdpCacheVtpMgmtDomain;
  std::map<uint32_t, uint64_t> CdpCacheNativeVlan;
  std::map<uint32_t, uint64_t> CdpCacheDuplex;
  std::map<uint32_t, uint64_t> CdpCacheLastChange;

  bool operator==(const DeviceCdpState&) const = default;
  json::Value ToJson() const;
};

// A neighbour record as last walked, with the last-change value read when
// it was walked (0 is kept too, and never matches).
template <typename Record>
struct NeighbourCache {
  uint64_t LastChange = 0;
  std::shared_ptr<const Record> State;

  json::Value ToJson() const;
};
using LldpCache = NeighbourCache<DeviceLldpState>;
using CdpCache = NeighbourCache<DeviceCdpState>;

// The scalars, then the local port, remote and LLDP-MED inventory tables
// unless the previous cache still holds. Returns the cache to keep (the
// previous one itself on a hit); an error of the Get or of any walk is
// returned and nothing of the run is kept.
Result<std::shared_ptr<const LldpCache>> collectLldp(const ContextPtr& ctx, RunnerClient& client,
                                                     std::shared_ptr<const LldpCache> previous);
// One Get of the eleven scalars into `state`.
Error collectLldpScalars(const ContextPtr& ctx, RunnerClient& client, DeviceLldpState& state);
Error collectLldpLocalPortTable(const ContextPtr& ctx, RunnerClient& client, DeviceLldpState& state);
Error collectLldpRemoteTable(const ContextPtr& ctx, RunnerClient& client, DeviceLldpState& state);
Error collectLldpMedRemoteTable(const ContextPtr& ctx, RunnerClient& client, DeviceLldpState& state);

// One walk of lldpRemManAddrTable; rows whose index holds no address are
// dropped. Not cached. A walk error is returned.
Result<DeviceLldpManAddrs> collectLldpManAddrs(const ContextPtr& ctx, RunnerClient& client);

// The globals, then the interface and cache tables unless the previous
// cache still holds; as collectLldp.
Result<std::shared_ptr<const CdpCache>> collectCdp(const ContextPtr& ctx, RunnerClient& client,
                                                   std::shared_ptr<const CdpCache> previous);
Error collectCdpGlobals(const ContextPtr& ctx, RunnerClient& client, DeviceCdpState& state);
Error collectCdpInterfaceTable(const ContextPtr& ctx, RunnerClient& client, DeviceCdpState& state);
Error collectCdpCacheTable(const ContextPtr& ctx, RunnerClient& client, DeviceCdpState& state);

}  // namespace zv
