#pragma once
// The collector "SNMP": it decodes a collection item's parameters (which
// SNMP collection, general tuning, the collection's own parameters), takes
// the credentials from the task's auth block, and dispatches to one of the
// registered SNMP collections. Also the pieces every collection shares: the
// per-type counters, the failure response, the classification of SNMP
// errors, the run logger and the request/response trace.
//
// Registration happens at process start; Collect runs on a side-job worker,
// several at once for different items.
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "core/counters.h"
#include "json/json.h"
#include "log/logger.h"
#include "plugins/inventory_agent/collectors/snmp/client.h"
#include "plugins/inventory_agent/collectors/snmp/snmp_config.h"
#include "plugins/inventory_agent/tasks/collector.h"

namespace zv {

inline constexpr const char* kSnmpCollectorType = "SNMP";
inline constexpr int kCodeSnmpNoRunner = 590;
inline constexpr int kCodeSnmpFailed = 594;

// The collection item's "params".
struct SnmpConfig {
  std::optional<SnmpParams> GeneralParams;
  std::string Type;
  std::string TypeParams;  // raw JSON, handed to the collection unparsed; "" when absent

  // Keys the record does not have are an error.
  Error FromJson(const json::Value& v);
  // Trims and lower-cases the type, applies the defaults and validates.
  Error Normalize();
};

json::Value SnmpParamsToJson(const SnmpParams& p);  // zero fields omitted
json::Value SnmpAuthToJson(const SnmpAuthConfig& a);
// Strict: keys the records do not have are an error.
Error DecodeSnmpAuth(const json::Value& v, SnmpAuthConfig& out);
Error ValidateSnmpAuth(const std::optional<SnmpAuthConfig>& a);
Error ValidateSnmpV3(const std::optional<SnmpV3Config>& v3);
// The credentials of an SNMP collection from the task's auth block:
// none for "device_discovery", which carries its own.
Result<SnmpAuthConfig> SnmpAuthFromTask(const std::string& collectionType, const Auth& auth);

// What one run of a collection receives.
struct SnmpCollectParams : SnmpConnectParams {
  CollectionItem Ci;
  std::string CollectionParams;  // the raw "typeParams"
  CollectorState PrevState;
  Logger Log;  // may be empty: then nothing is logged
  // How the run's client makes its session; the engine's UDP one when null.
  std::shared_ptr<const SnmpSessionFactory> Sessions;
};

// The run's client, made through the run's session factory.
Result<std::unique_ptr<RunnerClient>> NewRunnerClientFromParams(const SnmpCollectParams& p);

// Per collection type; process-wide.
struct CommandStats {
  std::atomic<uint64_t> Requests{0}, Success{0}, Failed{0}, FailedCancel{0};
};
extern CommandStats DeviceImportCmdStats;
extern CommandStats DeviceDiscoveryCmdStats;
extern CommandStats DeviceMetricsCmdStats;
extern CommandStats InterfaceMetricsCmdStats;
extern CommandStats CustomOidCmdStats;

// One run of a collection: its response, the state to keep for the next run
// of the same item (none when empty), and an error only for cancellation.
using SnmpCollectionRunner = std::function<CollectResult(const ContextPtr&, const SnmpCollectParams&)>;

// At process start. An empty type or runner, or a type already present, is
// a fault. Stats, when given, add "<type>.requests", ".success", ".failed"
// and ".failedCancel" to the "snmp collector" counter group.
void RegisterSnmpCollection(const std::string& type, SnmpCollectionRunner runner, CommandStats* stats);
// The "snmp collector" counter group (handed to the task engine's registry).
CCounterDbPtr SnmpCollectorCounterDb();
// Registers "SNMP" with the task engine's collector registry; idempotent.
void RegisterSnmpCollector();
// The factory registered for "SNMP".
Result<std::unique_ptr<Collector>> NewSnmpCollector(const CollectFactoryParams& p);

// The response every SNMP collection fails with: status "FAILED", the code
// and the error's text, and data {"snmpMeta": ...} when metadata is given.
CollectionItemResponse FailCollectionWithCode(const std::string& id, const Error& err,
                                              const std::optional<QueryMetadata>& meta, int code);
// "OK", "ERROR_TIMEOUT", "ERROR_CREDS", "ERROR_TARGET" or "ERROR_OTHER", by
// substrings of the lower-cased message in that order.
std::string ClassifySnmpError(const Error& err);
QueryStatus ClassifySnmpStatus(const Error& err);

// The run's logger with the collection's fields, or an empty one that
// discards everything.
Logger LoggerFromParams(const SnmpCollectParams& p, const std::string& type);

// The process-wide trace switch, on at start.
bool SnmpTraceEnabled();
void SetSnmpTrace(bool on);
// Logs "SNMP <label> trace" at debug level with the payload redacted (no
// community or passphrase ever shows), when there is a logger and the
// switch is on.
void TraceSnmp(const Logger& log, const std::string& label, const json::Value& payload, std::vector<Field> fields);

// Milliseconds since the Unix epoch.
int64_t UnixMilliNow();

}  // namespace zv
