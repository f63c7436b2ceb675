// The collection "device_metrics": the uptime GET, the five column walks of
// the CPU and memory tables, and the response.
#include "plugins/inventory_agent/collectors/snmp/device_metrics/device_metrics.h"

#include <fmt/format.h>

#include <mutex>
#include <string>
#include <vector>

#include "json/decode.h"
#include "plugins/inventory_agent/collectors/snmp/snmp_pdu.h"

namespace zv {

namespace {

// Reads the uptime and, on request, the CPU, memory and storage tables of a device, and reports
// them as JSON. RunDeviceMetrics decodes the parameters and hands RunSnmpCollection a callback;
// that callback runs Query, which fills one response record shared with the later answer step. The
// table columns write into maps of that record, and ToJson leaves out the tables that stayed
// empty. A failed request ends the run, and its stage text tells whether the uptime or the tables
// were being read.
constexpr std::string_view kSysUpTime = "1.3.6.1.2.1.1.3.0";

// Takes off one dot at most, so names with and without the leading dot compare equal while a
// doubled dot still fails to match.
std::string_view NoDot(std::string_view s) { return s.starts_with('.') ? s.substr(1) : s; }

std::string Key(uint32_t index) { return std::to_string(index); }
// The Juniper keys are a hash, reported as its signed 32-bit reading.
std::string SignedKey(uint32_t hash) { return std::to_string(static_cast<int32_t>(hash)); }

// Unsigned readings go into the signed fields bit for bit.
int64_t Bits(uint64_t v) { return static_cast<int64_t>(v); }

// Builds the row callback of a column. It holds a reference to the map, so the response must
// outlive the walks. The key function turns the numeric index into text; the Juniper columns pass
// SignedKey instead of the default.
template <typename T>
IndexFn Into(DeviceMetricsResponse::Rows<T>& rows, T (*read)(const SnmpPdu&), std::string (*key)(uint32_t) = Key) {
  return [&rows, read, key](uint32_t index, const SnmpPdu& p) { rows[key(index)] = read(p); };
}

int64_t ReadUint(const SnmpPdu& p) { return Bits(PduToUint(p)); }
// Keeps the sign: a reading of -1 is reported as -1.
int64_t ReadInt(const SnmpPdu& p) { return PduToInt64(p); }
std::string ReadText(const SnmpPdu& p) { return PduToString(p); }
// The value of this column is itself an OID, which is reduced to a small number before it is
// stored.
int64_t ReadStorageType(const SnmpPdu& p) { return StorageTypeCode(PduToString(p)); }

Error CpuMemTables(const ContextPtr& ctx, RunnerClient& client, DeviceMetricsResponse& r) {
  auto hashed = [](std::string root, auto& rows, auto read) {
    return ColumnHashed(std::move(root), -4, Into(rows, read, SignedKey));
  };
  // Each inner list is one BulkWalkColumns call. The order shows in failures, because the error
  // names the OID at which the batch started.
  const std::vector<std::vector<Column>> walks = {
      // entity
      {ColumnTable("1.3.6.1.2.1.47.1.1.1.1.2", Into(r.EntPhysicalDescr, ReadText))},
      // memory pool
      {ColumnTable("1.3.6.1.4.1.9.9.48.1.1.1.2", Into(r.SelvikMemoryPoolName, ReadText)),
       ColumnTable("1.3.6.1.4.1.9.9.48.1.1.1.5", Into(r.SelvikMemoryPoolUsed, ReadUint)),
       ColumnTable("1.3.6.1.4.1.9.9.48.1.1.1.6", Into(r.SelvikMemoryPoolFree, ReadUint))},
      // process
      {ColumnTable("1.3.6.1.4.1.9.9.109.1.1.1.1.2", Into(r.CpmCpuTotalPhysicalIndex, ReadUint)),
       ColumnTable("1.3.6.1.4.1.9.9.109.1.1.1.1.7", Into(r.CpmCpuTotal1MinRev, ReadUint)),
       ColumnTable("1.3.6.1.4.1.9.9.109.1.1.1.1.12", Into(r.CpmCpuMemoryUsed, ReadUint)),
       ColumnTable("1.3.6.1.4.1.9.9.109.1.1.1.1.13", Into(r.CpmCpuMemoryFree, ReadUint))},
      // host resources
      {ColumnTable("1.3.6.1.2.1.25.3.2.1.3", Into(r.HrDeviceDescr, ReadText)),
       ColumnTable("1.3.6.1.2.1.25.3.3.1.2", Into(r.HrProcessorLoad, ReadUint)),
       ColumnTable("1.3.6.1.2.1.25.2.3.1.2", Into(r.HrStorageType, ReadStorageType)),
       ColumnTable("1.3.6.1.2.1.25.2.3.1.3", Into(r.HrStorageDescr, ReadText)),
       ColumnTable("1.3.6.1.2.1.25.2.3.1.4", Into(r.HrStorageAllocationUnits, ReadUint)),
       ColumnTable("1.3.6.1.2.1.25.2.3.1.5", Into(r.HrStorageSize, ReadUint)),
       ColumnTable("1.3.6.1.2.1.25.2.3.1.6", Into(r.HrStorageUsed, ReadUint))},
      // Juniper
      {hashed("1.3.6.1.4.1.2636.3.1.13.1.5", r.JnxOperatingDescr, ReadText),
       hashed("1.3.6.1.4.1.2636.3.1.13.1.8", r.JnxOperatingCPU, ReadUint),
       hashed("1.3.6.1.4.1.2636.3.1.13.1.11", r.JnxOperatingBuffer, ReadUint),
       hashed("1.3.6.1.4.1.2636.3.1.13.1.15", r.JnxOperatingMemory, ReadInt)},
  };
  // The walks run one after another and the first error stops them. Rows read before it stay in r,
  // which the caller then doesn't turn into an answer.
  for (const auto& columns : walks)
    if (Error e = client.BulkWalkColumns(ctx, columns)) return e;
  return {};
}

// The uptime, then the tables when asked for; a failure names the request
// that failed.
SnmpQueryOutcome Query(const ContextPtr& ctx, RunnerClient& client, const DeviceMetricsConfig& cfg,
                       DeviceMetricsResponse& r) {
  SnmpQueryOutcome out;
  // Writes the error and the stage into the outcome and returns a copy of it, so a failing step
  // can leave Query in one statement.
  auto failed = [&](const char* what, const Error& e) {
    out.Err = e;
    out.Stage = std::string("query: ") + what;
    return out;
  };
  auto up = client.Get(ctx, {std::string(kSysUpTime)});
  if (!up.ok()) return failed("sysuptime", up.error());
  for (const SnmpPdu& p : up.value()) {
    // The name is checked because the value counts only if it belongs to this OID. Without a match
    // UptimeSeconds keeps its 0.
    if (NoDot(p.Name) == kSysUpTime) {
      // The device counts hundredths of a second, and the division drops the rest: 12345 becomes
      // 123.
      r.UptimeSeconds = Bits(PduToUint(p) / 100);
      break;
    }
  }
  if (cfg.FetchCpuMem)
    if (Error e = CpuMemTables(ctx, client, r)) return failed("cpu_mem_tables", e);
  return out;
}

// An absent table and an empty one look the same in the output: neither has a member. Rows whose
// value is 0 are kept.
template <typename T>
void PutRows(json::Value& o, const char* key, const DeviceMetricsResponse::Rows<T>& rows) {
  if (!rows.empty()) o.Set(key, json::Value::FromMap(rows));
}

}  // namespace

Error DeviceMetricsConfig::FromJson(const json::Value& v) {
  if (!v.IsObject())
    return Error::New(
        fmt::format("json: cannot unmarshal {} into Go value of type DeviceMetricsConfig", json::KindName(v)));
  return json::ObjectDecoder(v, "DeviceMetricsConfig").Field("fetchCpuMem", FetchCpuMem).Err();
}

int64_t StorageTypeCode(std::string_view oid) {
  static constexpr std::string_view kPrefix = "1.3.6.1.2.1.25.2.1.";
  oid = NoDot(oid);
  // Exactly one character may follow the prefix, so an OID ending in 1.10 or 1.4.1 gives 0 and is
  // not cut down to its first digit.
  if (!oid.starts_with(kPrefix) || oid.size() != kPrefix.size() + 1) return 0;
  const char c = oid.back();
  return c >= '1' && c <= '8' ? c - '0' : 0;
}

json::Value DeviceMetricsResponse::ToJson() const {
  json::Value o = json::Value::MakeObject();
  o.Set("target", Target).Set("port", Port).Set("sampleTimestampMs", SampleTimestampMs);
  // Zero stands for not read, so an uptime under one second is left out as well.
  if (UptimeSeconds != 0) o.Set("uptimeSeconds", UptimeSeconds);
  PutRows(o, "selvikMemoryPoolName", SelvikMemoryPoolName);
  PutRows(o, "selvikMemoryPoolUsed", SelvikMemoryPoolUsed);
  PutRows(o, "selvikMemoryPoolFree", SelvikMemoryPoolFree);
  PutRows(o, "cpmCpuTotalPhysicalIndex", CpmCpuTotalPhysicalIndex);
  PutRows(o, "cpmCpuTotal1MinRev", CpmCpuTotal1MinRev);
  PutRows(o, "cpmCpuMemoryUsed", CpmCpuMemoryUsed);
  PutRows(o, "cpmCpuMemoryFree", CpmCpuMemoryFree);
  PutRows(o, "entPhysicalDescr", EntPhysicalDescr);
  PutRows(o, "hrDeviceDescr", HrDeviceDescr);
  PutRows(o, "hrProcessorLoad", HrProcessorLoad);
  PutRows(o, "hrStorageType", HrStorageType);
  PutRows(o, "hrStorageDescr", HrStorageDescr);
  PutRows(o, "hrStorageAllocationUnits", HrStorageAllocationUnits);
  PutRows(o, "hrStorageSize", HrStorageSize);
  PutRows(o, "hrStorageUsed", HrStorageUsed);
  PutRows(o, "jnxOperatingDescr", JnxOperatingDescr);
  // The JSON name ends in Cpu while the field ends in CPU; readers depend on the JSON spelling.
  PutRows(o, "jnxOperatingCpu", JnxOperatingCPU);
  PutRows(o, "jnxOperatingBuffer", JnxOperatingBuffer);
  PutRows(o, "jnxOperatingMemory", JnxOperatingMemory);
  o.Set("snmpMeta", SnmpMeta.ToJson());
  return o;
}

CollectResult RunDeviceMetrics(const ContextPtr& ctx, const SnmpCollectParams& params) {
  DeviceMetricsConfig cfg;
  // Decoding comes before the collection run, so bad parameters are refused without a request to
  // the device and without touching the command counters.
  if (Error e = DecodeCollectionParams(params, cfg))
    return RefusedSnmpRun(params, Error::Wrap("device_metrics: params decode", e));

  // Declared outside the callback because two steps share it: the query fills it and the answer
  // step reads it after the query has returned.
  DeviceMetricsResponse r;
  const SnmpCollectionRun run{kDeviceMetricsType, &DeviceMetricsCmdStats, {F("fetch_cpu_mem", cfg.FetchCpuMem)}, {}};
  return RunSnmpCollection(params, run, [&](RunnerClient& client, const Logger& log) {
    r.Target = params.Target.Host;
    r.Port = ReportedPort(params.Target);
    r.SampleTimestampMs = UnixMilliNow();
    SnmpQueryOutcome out = Query(ctx, client, cfg, r);
    // Leaving before Answer is set means that a failed run reports none of the values read so far.
    if (out.Err) return out;
    // Called with the metadata of the finished query, which has to be in r before ToJson writes
    // it.
    out.Answer = [&](const QueryMetadata& meta) {
      r.SnmpMeta = meta;
      log.Debug("collection complete",
                {F("uptime_seconds", r.UptimeSeconds), F("n_cpu_rows", r.HrProcessorLoad.size()),
                 F("n_storage_rows", r.HrStorageDescr.size()), F("n_juniper_rows", r.JnxOperatingDescr.size()),
                 F("query_time_ms", r.SnmpMeta.QueryTimeMs)});
      return SnmpAnswer{r.ToJson(), {}};
    };
    return out;
  });
}

void RegisterDeviceMetrics() {
  // One flag for the whole process, so repeated calls, such as one per test fixture, register the
  // collection once.
  static std::once_flag once;
  std::call_once(once,
                 [] { RegisterSnmpCollection(kDeviceMetricsType, RunDeviceMetrics, &DeviceMetricsCmdStats); });
}

}  // namespace zv
