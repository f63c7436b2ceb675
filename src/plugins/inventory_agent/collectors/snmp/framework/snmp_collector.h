#pragma once
// The collector "SNMP": it decodes a collection item's parameters (which
// SNMP collection, general tuning, the collection's own parameters), takes
// the credentials from the task's auth block, and dispatches to one of the
// registered SNMP collections. Also the pieces every collection shares: the
// run itself (client, queries, metadata, response), the per-type counters,
// the failure response, the classification of SNMP errors, the run logger
// and the request/response trace.
//
// Registration happens at process start; Collect runs on a side-job worker,
// several at once for different items.
#include <any>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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
// A task's credentials refuse unknown keys; credentials inside a
// collection's own parameters ignore them, like the rest of those.
Error DecodeSnmpAuth(const json::Value& v, SnmpAuthConfig& out, bool refuseUnknownKeys = true);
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

// Closes a connected client on every way out of a run.
struct RunnerClientCloser {
  RunnerClient* client;
  ~RunnerClientCloser() {
    if (client) client->Close();
  }
};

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

// The port a response reports: the target's, 161 when it has none.
int64_t ReportedPort(const SnmpTarget& t);

// Decodes the run's raw collection parameters with cfg.FromJson; none
// leave `cfg` as it is.
template <typename Config>
Error DecodeCollectionParams(const SnmpCollectParams& p, Config& cfg) {
  if (p.CollectionParams.empty()) return {};
  auto doc = json::Parse(p.CollectionParams);
  return doc.ok() ? cfg.FromJson(doc.value()) : doc.error();
}

// A run refused before it starts (its parameters do not decode or
// validate): "FAILED" with kCodeSnmpFailed, no data, nothing counted.
CollectResult RefusedSnmpRun(const SnmpCollectParams& p, const Error& err);

// The state a collection kept as a shared_ptr<const T>, or null (none, or
// another collection's).
template <typename T>
std::shared_ptr<const T> PreviousStateAs(const CollectorState& s) {
  if (const auto* p = std::any_cast<std::shared_ptr<const T>>(&s)) return *p;
  return nullptr;
}

// What a collection answers once its queries succeeded and the run's
// metadata is final.
struct SnmpAnswer {
  json::Value Data;      // the response document
  CollectorState State;  // for the item's next run; empty: none
};

// What a collection's queries on the run's connected client came to.
struct SnmpQueryOutcome {
  // The failure. The run's metadata records it and takes its status from
  // it; the response's message is "<type>: <Stage>: <Err>".
  Error Err;
  std::string Stage = "query";
  CollectorState FailureState;  // for the item's next run after the failure; empty: none
  // On success: the answer, given the final metadata.
  std::function<SnmpAnswer(const QueryMetadata& meta)> Answer;
};
using SnmpQueries = std::function<SnmpQueryOutcome(RunnerClient& client, const Logger& log)>;

// The collection a run belongs to.
struct SnmpCollectionRun {
  std::string Type;               // the logger's "snmp_type" and the failures' prefix
  CommandStats* Stats = nullptr;  // never null
  std::vector<Field> StartFields;  // on the "starting collection" line
  // For the item's next run when the client cannot be built or connected;
  // empty: none.
  CollectorState StateBeforeQueries;
};

// One run of a collection whose parameters are decoded, as every collection
// runs: counts the request, logs "starting collection", builds the client
// through the run's session factory and connects it, hands it to `queries`
// and closes it on every way out (a client that never connected is not
// closed). The client's metadata is finalized with the status classified
// from the queries' error. The answer is status "OK" with its document and
// a success counted, or a "FAILED" response (kCodeSnmpFailed; the metadata
// as its data once the queries ran) and a failure counted. Never an error.
CollectResult RunSnmpCollection(const SnmpCollectParams& params, const SnmpCollectionRun& run,
                                const SnmpQueries& queries);

// The run's logger with the collection's fields, or an empty one that
// discards everything.
Logger LoggerFromParams(const SnmpCollectParams& p, const std::string& type);

// The process-wide trace switch, on at start.
bool SnmpTraceEnabled();
void SetSnmpTrace(bool on);
// Logs "SNMP <label> trace" at debug level with the payload redacted (no
// community or passphrase ever shows), when there is a logger and the
// switch is on. A payload over 64 KiB shows as its size, the element counts
// of its lists and its redacted start.
void TraceSnmp(const Logger& log, const std::string& label, const json::Value& payload, std::vector<Field> fields);

// Milliseconds since the Unix epoch.
int64_t UnixMilliNow();

}  // namespace zv
