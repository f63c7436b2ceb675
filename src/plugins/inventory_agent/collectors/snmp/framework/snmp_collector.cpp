/*
 * Turns a collection item's JSON settings and the task's credentials into a collector, and runs
 * the SNMP collection registered for its type. NewSnmpCollector decodes, normalizes and validates;
 * Collect then looks up the runner, and RunSnmpCollection gives runners a common frame of connect,
 * query, finalize and answer. The registry of runners and the trace switch are process-wide, and
 * the registry has no lock, so types are to be registered before collectors are created. Bad
 * settings or credentials surface when the collector is built, while a failed poll comes back as a
 * failed response.
 */
#include "plugins/inventory_agent/collectors/snmp/framework/snmp_collector.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string_view>

#include "base/fault.h"
#include "base/gofmt.h"
#include "base/utf8.h"
#include "json/decode.h"
#include "plugins/inventory_agent/common/redact.h"

namespace zv {

// Counters at namespace scope, so their addresses stay valid for the whole process; the registry
// and the counter records keep plain pointers to the stats they are given.
CommandStats DeviceImportCmdStats;
CommandStats DeviceDiscoveryCmdStats;
CommandStats DeviceMetricsCmdStats;
CommandStats InterfaceMetricsCmdStats;
CommandStats CustomOidCmdStats;

namespace {

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char of 128 or above can be.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}
std::string Upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::toupper(c)); });
  return s;
}
// Text that is empty or all white space gives an empty string, which callers treat the same as a
// missing value.
std::string Trim(std::string_view s) {
  const char* ws = " \t\n\r\f\v";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// Keys of `v` outside `known` are an error, as a strict decoder reports it.
Error RefuseUnknownKeys(const json::Value& v, std::initializer_list<std::string_view> known) {
  // A value that is not an object passes here; the decoders call ObjectOrMismatch first, so that
  // case already has its own error.
  if (!v.IsObject()) return {};
  for (const auto& [key, _] : v.AsObject()) {
    if (std::find(known.begin(), known.end(), key) == known.end())
      return Error::New("json: unknown field " + Quote(key));
  }
  return {};
}

Error ObjectOrMismatch(const json::Value& v, const char* record) {
  if (v.IsObject()) return {};
  return Error::New(fmt::format("json: cannot unmarshal {} into Go value of type {}", json::KindName(v), record));
}

// Strict for its whole record: the keys are checked before a field is read, so a misspelt setting
// is refused and not silently ignored.
Error DecodeSnmpParams(const json::Value& v, SnmpParams& p) {
  if (Error e = ObjectOrMismatch(v, "SnmpParams")) return e;
  if (Error e = RefuseUnknownKeys(v, {"timeoutMs", "retries", "maxOidsPerPdu", "maxRepetitions",
                                      "maxRepeatingOidsPerPdu", "rateLimitBps"}))
    return e;
  return json::ObjectDecoder(v, "SnmpParams")
      .Field("timeoutMs", p.TimeoutMs)
      .Field("retries", p.Retries)
      .Field("maxOidsPerPdu", p.MaxOidsPerPdu)
      .Field("maxRepetitions", p.MaxRepetitions)
      .Field("maxRepeatingOidsPerPdu", p.MaxRepeatingOidsPerPdu)
      .Field("rateLimitBps", p.RateLimitBps)
      .Err();
}

// Unlike DecodeSnmpParams, the refusal of unknown keys is the caller's choice; DecodeSnmpAuth
// passes its own flag on, so both levels of the credentials follow the same rule.
Error DecodeSnmpV3(const json::Value& v, SnmpV3Config& c, bool refuseUnknownKeys) {
  if (Error e = ObjectOrMismatch(v, "SnmpV3Config")) return e;
  if (refuseUnknownKeys)
    if (Error e = RefuseUnknownKeys(v, {"securityLevel", "securityName", "contextName", "authProtocol", "authPass",
                                        "privProtocol", "privPass"}))
      return e;
  return json::ObjectDecoder(v, "SnmpV3Config")
      .Field("securityLevel", c.SecurityLevel)
      .Field("securityName", c.SecurityName)
      .Field("contextName", c.ContextName)
      .Field("authProtocol", c.AuthProtocol)
      .Field("authPass", c.AuthPass)
      .Field("privProtocol", c.PrivProtocol)
      .Field("privPass", c.PrivPass)
      .Err();
}

// The types a configuration may name, in lower case because Normalize lowers the type before
// looking it up. Being listed here does not mean a runner is registered; Collect checks that
// separately.
const std::set<std::string>& SupportedTypes() {
  static const std::set<std::string> k{"custom_oid", "device_import", "device_metrics", "device_discovery",
                                       "interface_metrics"};
  return k;
}

struct SnmpCollectionEntry {
  SnmpCollectionRunner runner;
  // Null when the collection was registered without counters, so users must test it.
  CommandStats* stats = nullptr;
};

// Built on the first call, so a registration that runs during static initialization finds the map
// ready whatever the order of the source files.
std::map<std::string, SnmpCollectionEntry>& Collections() {
  static std::map<std::string, SnmpCollectionEntry> m;
  return m;
}

// Tracing starts switched on; lines still appear only when the logger is enabled for Debug.
// Atomic, so it can be flipped while collections run on other threads.
std::atomic<bool>& TraceSwitch() {
  static std::atomic<bool> on{true};
  return on;
}

// TraceSnmp of a payload already written as JSON.
void TraceSnmpText(const Logger& log, const std::string& label, std::string_view text, std::vector<Field> fields);

json::Value TargetToJson(const SnmpTarget& t) {
  json::Value o = json::Value::MakeObject();
  o.Set("host", t.Host).Set("port", t.Port).Set("protocol", t.Protocol);
  return o;
}

// Empty text is not valid JSON and could not be embedded raw, so an absent document is shown as
// null.
json::Value RawOrNull(const std::string& raw) { return raw.empty() ? json::Value() : json::Value::Raw(raw); }

class SnmpCollectorImpl final : public Collector {
 public:
  SnmpCollectorImpl(std::string type, SnmpCollectParams params, CommandStats* stats)
      : collectionType_(std::move(type)), runParams_(std::move(params)), stats_(stats) {}

  // Traces the request, refuses what cannot be run, then hands over to the runner. A missing
  // runner or a bad port gives a failed response with Err left unset; Err is for a run that broke
  // off or was cancelled.
  CollectResult Collect(const ContextPtr& ctx) override {
    const Logger& log = runParams_.Log;
    json::Value req = json::Value::MakeObject();
    req.Set("target", TargetToJson(runParams_.Target))
        .Set("auth", SnmpAuthToJson(runParams_.Auth))
        .Set("snmpGeneralParams", SnmpParamsToJson(runParams_.Params))
        .Set("snmpCollectionParams", RawOrNull(runParams_.CollectionParams))
        .Set("hasPrevState", runParams_.PrevState.has_value());
    TraceSnmp(log, "request", req,
              {F("ci_id", runParams_.Ci.Id), F("ci_name", runParams_.Ci.Name), F("snmp_type", collectionType_)});

    // Looked up again at each run, because NewSnmpCollector builds a collector even when its type
    // has no runner yet.
    auto it = Collections().find(collectionType_);
    if (it == Collections().end()) {
      CollectResult r;
      r.Response = FailCollectionWithCode(
          runParams_.Ci.Id,
          Error::New(fmt::format("snmp: no runner registered for type {} (build/import bug)", Quote(collectionType_))),
          std::nullopt, kCodeSnmpNoRunner);
      traceResponse(r, Error());
      return r;
    }
    // A port that does not fit UDP would be polled somewhere else than the
    // document says; refuse it before any collection (discovery included).
    if (runParams_.Target.Port > 65535) {
      CollectResult r = RefusedSnmpRun(
          runParams_, Error::New(fmt::format("snmp: target port {} is out of range (1-65535)", runParams_.Target.Port)));
      traceResponse(r, Error());
      return r;
    }
    CollectResult r = it->second.runner(ctx, runParams_);
    // Traced before the cancellation check, so the log shows what the runner produced even when
    // the caller then gets only the cancellation error.
    traceResponse(r, r.Err);
    if (r.Err) return r;
    // A context that ended during the run discards the result, even a complete one, and with it
    // the new state. The runner may already have counted a success, so FailedCancel can rise for
    // the same request.
    if (ctx->IsDone()) {
      if (stats_) ++stats_->FailedCancel;
      CollectResult cancelled;
      cancelled.Err = ctx->Err();
      return cancelled;
    }
    return r;
  }

 private:
  void traceResponse(const CollectResult& r, const Error& runErr) const {
    // The same switch is tested again in TraceSnmpText; testing it here avoids building the field
    // list for a line that will not be written.
    if (!runParams_.Log || !SnmpTraceEnabled()) return;
    std::vector<Field> fields{F("ci_id", r.Response.Id), F("snmp_type", collectionType_), F("status", r.Response.Status),
                              F("time", r.Response.Time)};
    if (r.Response.Error) {
      fields.push_back(F("resp_code", r.Response.Error->Code));
      fields.push_back(F("resp_message", r.Response.Error->Message));
    }
    if (runErr) fields.push_back(F("run_error", runErr.Message()));
    // A response without data is passed as the text null, because TraceSnmpText takes empty text
    // for a payload that failed to encode and would log a warning.
    TraceSnmpText(runParams_.Log, "response", r.Response.Data.empty() ? std::string_view("null") : r.Response.Data,
                  std::move(fields));
  }

  std::string collectionType_;
  SnmpCollectParams runParams_;
  CommandStats* stats_;
};

}  // namespace

int64_t UnixMilliNow() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// ---------------------------------------------------------------------------
// Parameters and credentials

Error SnmpConfig::FromJson(const json::Value& v) {
  if (Error e = ObjectOrMismatch(v, "SnmpConfig")) return e;
  if (Error e = RefuseUnknownKeys(v, {"generalParams", "type", "typeParams"})) return e;
  // An absent or null generalParams leaves the member unset, and Normalize fills it. Decoding goes
  // into a local first, so a failed decode does not leave half-read parameters in the
  // configuration.
  if (const auto* g = v.Find("generalParams"); g && !g->IsNull()) {
    SnmpParams p;
    if (Error e = DecodeSnmpParams(*g, p)) return Error::New("json: field SnmpConfig.generalParams: " + e.Message());
    GeneralParams = p;
  }
  if (Error e = json::ObjectDecoder(v, "SnmpConfig").Field("type", Type).Err()) return e;
  // Kept as JSON text and not checked here, since its shape depends on the type; it reaches the
  // runner as CollectionParams.
  if (const auto* t = v.Find("typeParams"); t && !t->IsNull()) TypeParams = json::Write(*t);
  return {};
}

// Must follow FromJson and precede any use of Type or GeneralParams: afterwards Type is a
// supported name in lower case and GeneralParams is set. For example, " Device_Import " becomes
// "device_import", the spelling the registry is searched with.
Error SnmpConfig::Normalize() {
  if (!GeneralParams) GeneralParams = SnmpParams{};
  Type = Lower(Trim(Type));
  if (Type.empty()) return Error::New("snmp: type is required");
  if (!SupportedTypes().count(Type)) return Error::New("snmp: unsupported type " + Quote(Type));
  SnmpParams& p = *GeneralParams;
  // Defaults go in before the range checks, so the checks see the values the run will use.
  p.ApplyDefaultsIfUnset();
  if (p.TimeoutMs < 0) return Error::New("snmp: timeoutMs must be >= 0");
  if (p.Retries < 0) return Error::New("snmp: retries must be >= 0");
  if (p.MaxOidsPerPdu < 0 || p.MaxRepetitions < 0 || p.MaxRepeatingOidsPerPdu < 0)
    return Error::New("snmp: max OID/repetition values must be >= 0");
  if (p.RateLimitBps < 0) return Error::New("snmp: rateLimitBps must be >= 0");
  return {};
}

// Zero values are left out, so a missing key in the trace means the parameter was 0.
json::Value SnmpParamsToJson(const SnmpParams& p) {
  json::Value o = json::Value::MakeObject();
  auto put = [&](const char* k, int64_t v) {
    if (v != 0) o.Set(k, v);
  };
  put("timeoutMs", p.TimeoutMs);
  put("retries", p.Retries);
  put("maxOidsPerPdu", p.MaxOidsPerPdu);
  put("maxRepetitions", p.MaxRepetitions);
  put("maxRepeatingOidsPerPdu", p.MaxRepeatingOidsPerPdu);
  put("rateLimitBps", p.RateLimitBps);
  return o;
}

// Community and pass phrases are written as they are. Collect uses the result only for the request
// trace, where TraceSnmpText puts it through RedactJSON before logging; any other use needs its
// own redaction.
json::Value SnmpAuthToJson(const SnmpAuthConfig& a) {
  json::Value o = json::Value::MakeObject();
  o.Set("version", a.Version);
  if (!a.Community.empty()) o.Set("community", a.Community);
  if (a.V3) {
    json::Value v = json::Value::MakeObject();
    v.Set("securityLevel", a.V3->SecurityLevel).Set("securityName", a.V3->SecurityName);
    if (!a.V3->ContextName.empty()) v.Set("contextName", a.V3->ContextName);
    v.Set("authProtocol", a.V3->AuthProtocol)
        .Set("authPass", a.V3->AuthPass)
        .Set("privProtocol", a.V3->PrivProtocol)
        .Set("privPass", a.V3->PrivPass);
    o.Set("v3", std::move(v));
  }
  return o;
}

// On an error, out may already hold the version and community, so callers should drop it. V3 is
// set only after its whole record decodes, and a null v3 counts as absent.
Error DecodeSnmpAuth(const json::Value& v, SnmpAuthConfig& out, bool refuseUnknownKeys) {
  if (Error e = ObjectOrMismatch(v, "SnmpAuthConfig")) return e;
  if (refuseUnknownKeys)
    if (Error e = RefuseUnknownKeys(v, {"version", "community", "v3"})) return e;
  if (Error e = json::ObjectDecoder(v, "SnmpAuthConfig").Field("version", out.Version).Field("community", out.Community).Err())
    return e;
  if (const auto* v3 = v.Find("v3"); v3 && !v3->IsNull()) {
    SnmpV3Config c;
    if (Error e = DecodeSnmpV3(*v3, c, refuseUnknownKeys))
      return Error::New("json: field SnmpAuthConfig.v3: " + e.Message());
    out.V3 = c;
  }
  return {};
}

// Protocol and level names are compared without regard to case, but the configuration is not
// rewritten: "sha256" passes and stays in lower case for whoever uses it next. Fields that do not
// belong to the chosen level are refused, so contradictory credentials fail here and are not
// quietly downgraded.
Error ValidateSnmpV3(const std::optional<SnmpV3Config>& v3) {
  if (!v3) return Error::New("snmp: v3 credentials are required for SNMPv3");
  if (Trim(v3->SecurityName).empty()) return Error::New("snmp: securityName is required for SNMPv3");
  auto authOk = [&]() -> Error {
    const std::string a = Upper(v3->AuthProtocol);
    if (a == "SHA256" || a == "SHA384" || a == "SHA512") return {};
    return Error::New("snmp: unsupported authProtocol " + Quote(v3->AuthProtocol) +
                      " (use SHA256/SHA384/SHA512; MD5/SHA1 are insecure and not accepted)");
  };
  auto privOk = [&]() -> Error {
    const std::string p = Upper(v3->PrivProtocol);
    if (p == "AES128" || p == "AES192" || p == "AES256") return {};
    return Error::New("snmp: unsupported privProtocol " + Quote(v3->PrivProtocol) +
                      " (use AES128/AES192/AES256; DES/3DES are insecure and not accepted)");
  };
  // Each level has two accepted spellings, for example "authPriv" and "auth_priv".
  const std::string level = Lower(v3->SecurityLevel);
  if (level == "authpriv" || level == "auth_priv") {
    if (Error e = authOk()) return e;
    if (Error e = privOk()) return e;
    if (v3->AuthPass.empty() || v3->PrivPass.empty())
      return Error::New("snmp: authPass and privPass are required for authPriv");
    return {};
  }
  if (level == "authnopriv" || level == "auth_no_priv") {
    if (Error e = authOk()) return e;
    if (v3->AuthPass.empty()) return Error::New("snmp: authPass is required for authNoPriv");
    if (!v3->PrivProtocol.empty() || !v3->PrivPass.empty())
      return Error::New("snmp: priv fields must be empty for authNoPriv");
    return {};
  }
  // An empty level means no authentication and no privacy, so a level forgotten beside a filled
  // authPass is an error.
  if (level == "noauthnopriv" || level == "noauth_no_priv" || level.empty()) {
    if (!v3->AuthProtocol.empty() || !v3->PrivProtocol.empty() || !v3->AuthPass.empty() || !v3->PrivPass.empty())
      return Error::New("snmp: auth/priv fields must be empty for noAuthNoPriv");
    return {};
  }
  return Error::New("snmp: unsupported securityLevel " + Quote(v3->SecurityLevel));
}

// Community and v3 exclude each other: version 2c needs the first and refuses the second, version
// 3 the reverse. As in ValidateSnmpV3, the version text itself is left as written.
Error ValidateSnmpAuth(const std::optional<SnmpAuthConfig>& a) {
  if (!a) return Error::New("snmp: auth config is required");
  const std::string v = Lower(a->Version);
  if (v == "2c" || v == "v2c") {
    if (a->Community.empty()) return Error::New("snmp: community is required for SNMPv2c");
    if (a->V3) return Error::New("snmp: v3 must be empty for SNMPv2c");
    return {};
  }
  if (v == "3" || v == "v3") {
    if (!a->V3) return Error::New("snmp: v3 credentials are required for SNMPv3");
    if (!a->Community.empty()) return Error::New("snmp: community must be empty for SNMPv3");
    return ValidateSnmpV3(a->V3);
  }
  return Error::New("snmp: unsupported version " + Quote(a->Version));
}

Result<SnmpAuthConfig> SnmpAuthFromTask(const std::string& collectionType, const Auth& auth) {
  // Discovery does not take its credentials from the task, so it gets an empty configuration and
  // the task's auth is not even looked at.
  if (collectionType == "device_discovery") return SnmpAuthConfig{};
  const std::string type = Trim(auth.Type);
  if (Upper(type) != "SNMP")
    return Error::New(fmt::format("snmp: task auth.type must be {} for this collection, got {}", Quote("SNMP"),
                                  Quote(auth.Type)));
  const std::string creds = Trim(auth.Credentials);
  // The literal text null counts as missing, so both forms give the same message and not a type
  // mismatch from the decoder.
  if (creds.empty() || creds == "null") return Error::New("snmp: task auth.credentials is required for SNMP collections");
  auto doc = json::Parse(creds);
  SnmpAuthConfig a;
  if (!doc.ok()) return Error::New("snmp: task auth.credentials: " + doc.error().Message());
  if (Error e = DecodeSnmpAuth(doc.value(), a)) return Error::New("snmp: task auth.credentials: " + e.Message());
  // Defaults are filled in before validation, which judges the completed credentials. A document
  // with a v3 record but no version therefore becomes 2c and is refused, because 2c allows no v3.
  if (a.Version.empty()) a.Version = "2c";
  if (a.V3 && a.V3->SecurityLevel.empty()) a.V3->SecurityLevel = "noAuthNoPriv";
  if (Error e = ValidateSnmpAuth(a)) return e;
  return a;
}

// ---------------------------------------------------------------------------
// Registry

CCounterDbPtr SnmpCollectorCounterDb() {
  static CCounterDbPtr db = NewCCounterDb("snmp collector");
  return db;
}

// An empty type, an empty runner or a second registration of the same type is a programming error
// and panics. The stats pointer is kept and not owned: it must outlive the registry, or be null
// for a collection without counters.
void RegisterSnmpCollection(const std::string& type, SnmpCollectionRunner runner, CommandStats* stats) {
  if (type.empty() || !runner) Panic("RegisterSnmpCollection: invalid arguments");
  if (!Collections().emplace(type, SnmpCollectionEntry{std::move(runner), stats}).second)
    Panic("RegisterSnmpCollection: duplicate type " + type);
  if (!stats) return;
  // Counter names are the type and a suffix, so type "device_import" gives
  // "device_import.failedCancel". The records point at the live atomics, so counting needs no
  // further call.
  auto rec = [&](std::atomic<uint64_t>* c, const char* suffix, const char* help, ScType info) {
    return CCounterRec{c, type + "." + suffix, help, "num", false, false, info};
  };
  SnmpCollectorCounterDb()->Add({rec(&stats->Requests, "requests", "Total SNMP collection requests", kScInfo),
                                 rec(&stats->Success, "success", "Successful SNMP collections", kScInfo),
                                 rec(&stats->Failed, "failed", "Failed SNMP collections", kScWarning),
                                 rec(&stats->FailedCancel, "failedCancel", "SNMP collections cancelled", kScInfo)});
}

void RegisterSnmpCollector() {
  static std::once_flag once;
  // Repeated calls do nothing, so several callers can ask for the registration without registering
  // the collector twice.
  std::call_once(once, [] { RegisterCollector(kSnmpCollectorType, NewSnmpCollector, SnmpCollectorCounterDb()); });
}

Result<std::unique_ptr<Collector>> NewSnmpCollector(const CollectFactoryParams& p) {
  SnmpConfig cfg;
  // Empty settings are parsed as null, so they give "config is required" and not a syntax error.
  auto doc = json::Parse(p.Ci.Params.empty() ? std::string("null") : p.Ci.Params);
  if (!doc.ok()) return Error::New("snmp: params decode failed: " + doc.error().Message());
  if (doc->IsNull()) return Error::New("snmp: config is required");
  if (Error e = cfg.FromJson(doc.value())) return Error::New("snmp: params decode failed: " + e.Message());
  if (Error e = cfg.Normalize()) return e;
  // Comes after Normalize because the cleaned type decides whether credentials are needed at all.
  auto auth = SnmpAuthFromTask(cfg.Type, p.Auth);
  if (!auth.ok()) return auth.error();
  SnmpCollectParams run;
  run.Ci = p.Ci;
  run.Target = SnmpTarget{p.Target.Host, p.Target.Port, p.Target.Protocol};
  run.Auth = auth.value();
  run.Params = *cfg.GeneralParams;
  run.CollectionParams = cfg.TypeParams;
  run.PrevState = p.PrevState;
  run.Log = p.Logger;
  run.Sessions = p.Services.SnmpSessions;
  CommandStats* stats = nullptr;
  // An unregistered type leaves stats null and is not an error here; Collect answers it with
  // kCodeSnmpNoRunner.
  if (auto it = Collections().find(cfg.Type); it != Collections().end()) stats = it->second.stats;
  return std::unique_ptr<Collector>(std::make_unique<SnmpCollectorImpl>(cfg.Type, std::move(run), stats));
}

// ---------------------------------------------------------------------------
// Shared by the collections

Result<std::unique_ptr<RunnerClient>> NewRunnerClientFromParams(const SnmpCollectParams& p) {
  auto c = NewClientFromParams(p, p.Sessions.get());
  if (!c.ok()) return c.error();
  return std::unique_ptr<RunnerClient>(std::move(c.value()));
}

// 161 is the standard SNMP port, reported when the target names none.
int64_t ReportedPort(const SnmpTarget& t) { return t.Port > 0 ? t.Port : 161; }

// For a run turned down before it starts: no counter moves and no state or query metadata is
// attached.
CollectResult RefusedSnmpRun(const SnmpCollectParams& p, const Error& err) {
  CollectResult res;
  res.Response = FailCollectionWithCode(p.Ci.Id, err, std::nullopt, kCodeSnmpFailed);
  return res;
}

// The frame for one collection: connect, run the queries, finalize, then build the answer. A
// failure at any step becomes a failed response with a state to keep, not an Err. run.Stats must
// not be null here, although the registry allows it.
CollectResult RunSnmpCollection(const SnmpCollectParams& params, const SnmpCollectionRun& run,
                                const SnmpQueries& queries) {
  CollectResult res;
  const Logger log = LoggerFromParams(params, run.Type);
  CommandStats& stats = *run.Stats;
  ++stats.Requests;
  // The collection's fields follow the run's, as on its other lines.
  if (log && log.Enabled(Level::Debug)) log.With(run.StartFields).Debug("starting collection");
  // Counts the failure and fills both response and state, so each early return leaves a complete
  // result.
  auto fail = [&](const Error& e, const std::optional<QueryMetadata>& meta, const CollectorState& state) {
    ++stats.Failed;
    res.Response = FailCollectionWithCode(params.Ci.Id, e, meta, kCodeSnmpFailed);
    res.State = state;
    return res;
  };

  auto client = NewRunnerClientFromParams(params);
  if (!client.ok())
    return fail(Error::Wrap(run.Type + ": build client", client.error()), std::nullopt, run.StateBeforeQueries);
  if (Error e = client.value()->Connect())
    return fail(Error::Wrap(run.Type + ": connect", e), std::nullopt, run.StateBeforeQueries);
  // Made only once Connect has succeeded, and declared after client, so it is destroyed first and
  // still finds the client alive on each return below.
  RunnerClientCloser closer{client.value().get()};

  SnmpQueryOutcome out = queries(*client.value(), log);
  // Finalize runs for failed queries too, so the failed response can carry the metadata of what
  // was done up to then.
  const QueryMetadata meta = client.value()->Finalize(ClassifySnmpStatus(out.Err), out.Err);
  // From here on a failure keeps the state the queries chose, whereas failures before the first
  // query keep StateBeforeQueries.
  if (out.Err) return fail(Error::Wrap(run.Type + ": " + out.Stage, out.Err), meta, out.FailureState);

  SnmpAnswer answer = out.Answer(meta);
  const std::string data = json::Write(answer.Data);
  ++stats.Success;
  res.Response.Id = params.Ci.Id;
  res.Response.Time = UnixMilliNow();
  res.Response.Status = kStatusOK;
  res.Response.Data = data;
  res.State = std::move(answer.State);
  return res;
}

// With metadata, the data becomes an object whose one member is snmpMeta; without it, when no
// query was made, the data is left unset.
CollectionItemResponse FailCollectionWithCode(const std::string& id, const Error& err,
                                              const std::optional<QueryMetadata>& meta, int code) {
  CollectionItemResponse r;
  r.Id = id;
  r.Time = UnixMilliNow();
  r.Status = kStatusFailed;
  if (meta) {
    json::Value env = json::Value::MakeObject();
    env.Set("snmpMeta", meta->ToJson());
    r.Data = json::Write(env);
  }
  r.Error = ErrorResponse{code, err.Message()};
  return r;
}

std::string ClassifySnmpError(const Error& err) { return QueryStatusText(ClassifySnmpStatus(err)); }

// Judges by words in the lower-cased message, so rewording an error can change its status. The
// order matters: "authentication timeout" contains both words and counts as a timeout, because
// that test comes first.
QueryStatus ClassifySnmpStatus(const Error& err) {
  if (!err) return QueryStatus::OK;
  const std::string m = Lower(err.Message());
  if (m.find("timeout") != std::string::npos) return QueryStatus::ERROR_TIMEOUT;
  if (m.find("auth") != std::string::npos) return QueryStatus::ERROR_CREDS;
  if (m.find("unknown host") != std::string::npos || m.find("no such host") != std::string::npos)
    return QueryStatus::ERROR_TARGET;
  return QueryStatus::ERROR_OTHER;
}

Logger LoggerFromParams(const SnmpCollectParams& p, const std::string& type) {
  if (!p.Log) return Logger();
  return p.Log.With({F("collector", "snmp"), F("snmp_type", type), F("ci_id", p.Ci.Id), F("target", p.Target.Host)});
}

bool SnmpTraceEnabled() { return TraceSwitch().load(); }
void SetSnmpTrace(bool on) { TraceSwitch().store(on); }

namespace {

// A payload larger than this is traced as its size, its shape and its
// start: a device's whole answer in one line made lines of hundreds of MB.
constexpr size_t kTraceWholePayload = 64 * 1024;
// Must stay below the whole-payload limit, since the cut reads the octet at this position.
constexpr size_t kTracePayloadStart = 4 * 1024;

// The element count of a top-level array, or of each array that is a member
// of a top-level object, read from the text without building its values.
std::optional<json::Value> PayloadItems(std::string_view t) {
  // A single pass that tracks only nesting depth and strings. In {"a":[1,2],"b":3} the array opens
  // at depth 2 and one comma is seen there, so the result is {"a":2}; "b" is no array and is left
  // out.
  size_t i = t.find_first_not_of(" \t\r\n");
  if (i == std::string_view::npos || (t[i] != '[' && t[i] != '{')) return std::nullopt;
  const bool topArray = t[i] == '[';
  // Arrays are counted at this depth only; deeper ones are part of an element.
  const int countDepth = topArray ? 1 : 2;
  json::Value members = json::Value::MakeObject();
  int depth = 0;
  bool inString = false, expectKey = false, counting = false, empty = true;
  size_t keyStart = std::string_view::npos;
  std::string key;
  uint64_t commas = 0;
  for (; i < t.size(); ++i) {
    const char c = t[i];
    if (inString) {
      // Skips the escaped character, so an escaped quote does not end the string. Keys are kept as
      // written, escapes included.
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
        if (keyStart != std::string_view::npos) key = t.substr(keyStart, i - keyStart);
        keyStart = std::string_view::npos;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    // Any token at the array's own depth proves it has an element, which the commas alone cannot
    // tell: [] and [1] both have none.
    if (counting && depth == countDepth && c != ']' && c != ',') empty = false;
    switch (c) {
      case '"':
        inString = true;
        if (!topArray && depth == 1 && expectKey) {
          keyStart = i + 1;
          expectKey = false;
        }
        break;
      case '{':
      case '[':
        ++depth;
        if (depth == 1) expectKey = !topArray;
        if (depth == countDepth && c == '[') {
          counting = true;
          commas = 0;
          empty = true;
        }
        break;
      case '}':
      case ']':
        if (counting && depth == countDepth) {
          // Elements are one more than the commas between them: [1,[2,3]] has one comma at its own
          // depth, hence 2.
          const uint64_t n = empty ? 0 : commas + 1;
          // The top-level array has just closed, so nothing after it needs scanning.
          if (topArray) return json::Value(n);
          members.Set(key, n);
          counting = false;
        }
        --depth;
        break;
      case ',':
        if (counting && depth == countDepth) ++commas;
        if (!topArray && depth == 1) expectKey = true;
        break;
      default:
        break;
    }
  }
  // An object without array members has no counts to show, and the caller then omits the field.
  if (members.AsObject().empty()) return std::nullopt;
  return members;
}

void TraceSnmpText(const Logger& log, const std::string& label, std::string_view text, std::vector<Field> fields) {
  // Redacting costs a parse and a re-encode: only for a line that shows.
  if (!log || !SnmpTraceEnabled() || !log.Enabled(Level::Debug)) return;
  fields.push_back(F("label", label));
  if (text.empty()) {
    fields.push_back(F("error", "payload could not be encoded"));
    log.With(std::move(fields)).Warn("failed to marshal SNMP trace payload");
    return;
  }
  // The label field is for the failure line only; the lines below name the label in their message.
  fields.pop_back();
  if (text.size() > kTraceWholePayload) {
    // The text is longer than this, so the octet at the cut exists. Stepping back over
    // continuation octets keeps a character whole: if one starts at 4094 and runs past 4096, the
    // cut moves to 4094.
    size_t cut = kTracePayloadStart;
    while (cut > 0 && utf8::IsContinuation(static_cast<unsigned char>(text[cut]))) --cut;
    fields.push_back(F("payload_bytes", text.size()));
    // Counted on the full, unredacted text, but only member names and numbers come out of it.
    if (auto items = PayloadItems(text)) fields.push_back(F("payload_items", *items));
    // Not JSON once cut: redacted as free text, or not shown at all.
    fields.push_back(F("payload_start", RedactJSON(text.substr(0, cut))));
    log.With(std::move(fields)).Debug("SNMP " + label + " trace");
    return;
  }
  // Embedded as JSON when the redacted form is JSON; a placeholder such as
  // "<unredactable: N bytes>" goes in as text.
  const std::string shown = RedactJSON(text);
  auto parsed = json::Parse(shown);
  fields.push_back(F("payload", parsed.ok() ? parsed.value() : json::Value(shown)));
  log.With(std::move(fields)).Debug("SNMP " + label + " trace");
}

}  // namespace

void TraceSnmp(const Logger& log, const std::string& label, const json::Value& payload, std::vector<Field> fields) {
  // Tested before json::Write, so a payload is not encoded for a line that will not show.
  if (!log || !SnmpTraceEnabled() || !log.Enabled(Level::Debug)) return;
  TraceSnmpText(log, label, json::Write(payload), std::move(fields));
}

}  // namespace zv
