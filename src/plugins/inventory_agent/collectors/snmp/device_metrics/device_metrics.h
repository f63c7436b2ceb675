#pragma once
// The SNMP collection "device_metrics": the device's uptime on every run and,
// when asked for, the raw CPU, memory and storage tables of the MIB families
// devices use for them (entity, Cisco memory pool and process MIBs, host
// resources, Juniper operating table). Values are reported as read, keyed by
// row; the backend does the arithmetic.
//
// A run executes on the task job's worker thread and keeps no state between
// runs.
#include <cstdint>
#include <map>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "json/json.h"
#include "plugins/inventory_agent/collectors/snmp/client.h"
#include "plugins/inventory_agent/collectors/snmp/framework/snmp_collector.h"

namespace zv {

inline constexpr const char* kDeviceMetricsType = "device_metrics";

// The collection's parameters. Unknown keys are ignored.
struct DeviceMetricsConfig {
  bool FetchCpuMem = false;  // "fetchCpuMem"

  Error FromJson(const json::Value& v);
};

// hrStorageType to its code: hrStorageOther 1 ... hrStorageRamDisk 8, any
// other OID 0. A leading dot is ignored.
int64_t StorageTypeCode(std::string_view oid);

struct DeviceMetricsResponse {
  // Row key in decimal text; maps keep the keys sorted as text.
  template <typename T>
  using Rows = std::map<std::string, T>;

  std::string Target;
  int64_t Port = 161;
  int64_t SampleTimestampMs = 0;
  int64_t UptimeSeconds = 0;
  Rows<std::string> SelvikMemoryPoolName;
  Rows<int64_t> SelvikMemoryPoolUsed, SelvikMemoryPoolFree;
  Rows<int64_t> CpmCpuTotalPhysicalIndex, CpmCpuTotal1MinRev, CpmCpuMemoryUsed, CpmCpuMemoryFree;
  Rows<std::string> EntPhysicalDescr;
  Rows<std::string> HrDeviceDescr;
  Rows<int64_t> HrProcessorLoad;
  Rows<int64_t> HrStorageType;
  Rows<std::string> HrStorageDescr;
  Rows<int64_t> HrStorageAllocationUnits, HrStorageSize, HrStorageUsed;
  Rows<std::string> JnxOperatingDescr;
  Rows<int64_t> JnxOperatingCPU, JnxOperatingBuffer, JnxOperatingMemory;
  QueryMetadata SnmpMeta;

  json::Value ToJson() const;
};

// The registered runner: never an error, every failure is a "FAILED"
// response; no state.
CollectResult RunDeviceMetrics(const ContextPtr& ctx, const SnmpCollectParams& params);

// Registers "device_metrics" with the SNMP collector; idempotent.
void RegisterDeviceMetrics();

}  // namespace zv
