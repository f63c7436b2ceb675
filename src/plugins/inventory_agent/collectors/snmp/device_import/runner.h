#pragma once
// The SNMP collection "device_import": one run takes the inventory of one
// device. The identity always runs first and its failure fails the import;
// the features the parameters ask for follow in a fixed order, each marked
// "pass" or "fail" without stopping the others. The interface cache (and,
// later, the LLDP and CDP caches) is carried from one run of a collection
// item to the next as the collector state.
//
// A run executes on the task job's worker thread; embedded imports run on
// discovery's workers. Cache records are shared between runs and never
// changed once built.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "json/json.h"
#include "plugins/inventory_agent/collectors/snmp/client.h"
#include "plugins/inventory_agent/collectors/snmp/device_import/neighbours.h"
#include "plugins/inventory_agent/collectors/snmp/device_import/records.h"
#include "plugins/inventory_agent/collectors/snmp/device_import/switching.h"
#include "plugins/inventory_agent/collectors/snmp/framework/snmp_collector.h"

namespace zv {

inline constexpr const char* kDeviceImportType = "device_import";

// The collection's parameters: which features to run. Absent keys are
// false; unknown keys are ignored.
struct DeviceImportConfig {
  bool QueryInterfaces = false;          // "device_query_interfaces"
  bool QueryAddresses = false;           // "device_query_addresses"
  bool QueryRoutes = false;              // "device_query_routes"
  bool QueryLldp = false;                // "topo_query_lldp"
  bool QueryCdp = false;                 // "topo_query_cdp"
  bool QueryVlans = false;               // "device_query_vlans"
  bool QueryDuplex = false;              // "device_query_duplex"
  bool QueryLags = false;                // "device_query_lags"
  bool QueryOidSupport = false;          // "device_query_oid_support"
  bool QueryExtendedInterface = false;   // "device_query_extended_interface"
  bool QueryDot1qVlans = false;          // "device_query_dot1q_vlans"
  bool QueryEntities = false;            // "device_query_entities"
  bool QueryIpAddressTable = false;      // "device_query_ip_address_table"
  bool QueryLldpManagementAddresses = false;  // "topo_query_lldp_management_addresses"

  Error FromJson(const json::Value& v);
  bool Any() const;
};

// "pass" or "fail" per requested feature; "" (omitted) when not requested.
struct DeviceImportStatus {
  std::string OidSupport, ExtendedInterface, Interfaces, Addresses, Routes, Duplex, Vlans, Lags, Lldp, Cdp;
  std::string Dot1qVlans, Entities, IpAddressTable, LldpManagementAddresses;
  json::Value ToJson() const;
};

struct DeviceImportResponse {
  std::string Target;
  int64_t Port = 161;
  int64_t SampleTimestampMs = 0;
  int64_t CredentialId = 0;
  std::vector<int64_t> AdditionalCredentialIds;
  DeviceInfo Info;
  std::optional<DeviceImportStatus> Status;
  std::optional<DeviceInterfaces> Interfaces;
  std::optional<DeviceIpAddresses> Addresses;
  // The records of the caches the run keeps (shared with them).
  std::shared_ptr<const DeviceLldpState> Lldp;
  std::shared_ptr<const DeviceCdpState> Cdp;
  std::optional<DeviceRoutingTable> Routes;
  std::optional<DevicePortDuplexStatus> DuplexStatus;
  std::optional<DeviceVlanState> Vlans;
  std::optional<DeviceLagState> Lags;
  std::optional<DeviceOidSupport> OidSupport;
  std::optional<DeviceDot1qVlanState> Dot1qVlans;
  std::optional<DeviceEntities> Entities;
  std::optional<DeviceIpAddressTable> IpAddressTable;
  std::optional<DeviceLldpManAddrs> LldpManagementAddresses;
  QueryMetadata SnmpMeta;

  json::Value ToJson() const;
};

// What a run keeps for the next run of the same collection item.
struct ImportState {
  std::shared_ptr<const CdpCache> Cdp;
  std::shared_ptr<const LldpCache> Lldp;
  std::shared_ptr<const InterfacesCache> Interfaces;
  json::Value ToJson() const;
};

// The registered runner: never an error, every failure is a "FAILED"
// response; the state is a shared_ptr<const ImportState>.
CollectResult RunDeviceImport(const ContextPtr& ctx, const SnmpCollectParams& params);

// An import for discovery: no state, no counters, no start or completion
// line.
Result<DeviceImportResponse> RunEmbeddedImport(const ContextPtr& ctx, const SnmpCollectParams& params,
                                               const DeviceImportConfig& cfg, int64_t credentialId);

// Registers "device_import" with the SNMP collector; idempotent.
void RegisterDeviceImport();

}  // namespace zv
