#include "plugins/inventory_agent/inventory_agent.h"

#include <fmt/format.h>

#include <mutex>

#include "core/pprof.h"
#include "core/sentry.h"
#include "json/decode.h"
#include "plugins/inventory_agent/collectors/snmp/custom_oid/custom_oid.h"
#include "plugins/inventory_agent/collectors/snmp/device_discovery/discovery.h"
#include "plugins/inventory_agent/collectors/url/url_collector.h"
#include "plugins/inventory_agent/collectors/snmp/device_import/runner.h"
#include "plugins/inventory_agent/collectors/snmp/device_metrics/device_metrics.h"
#include "plugins/inventory_agent/collectors/snmp/framework/snmp_collector.h"
#include "plugins/inventory_agent/collectors/snmp/interface_metrics/interface_metrics.h"
#include "plugins/inventory_agent/common/redact.h"

namespace zv {

// Walks the keys of base first, then those that over adds. With base
// {"a":1,"b":{"x":1},"c":{"y":2}} and over {"a":null,"b":{"x":5,"z":3},"c":null} the result is
// {"a":1,"b":{"x":5,"z":3}}: null keeps the plain a but drops the object c.
json::Value MergeOnto(const json::Value& base, const json::Value& over) {
  // Unless both sides are objects, over wins whole, so a list in over replaces the base list
  // instead of extending it.
  if (!base.IsObject() || !over.IsObject()) return over;
  json::Value out = json::Value::MakeObject();
  for (const auto& [k, v] : base.AsObject()) {
    const json::Value* o = over.Find(k);
    if (!o) {
      out.Set(k, v);
    } else if (!o->IsNull()) {
      out.Set(k, MergeOnto(v, *o));
    } else if (!v.IsObject()) {
      out.Set(k, v);  // null leaves a plain value as it was
    }
  }
  // Keys new to base are copied as they stand: a null directly at this level is left out, but one
  // nested inside a new object survives. A key that out already holds is not set again.
  for (const auto& [k, v] : over.AsObject())
    if (!base.Find(k) && !v.IsNull() && !out.Find(k)) out.Set(k, v);
  return out;
}

// Supplies the base that OnCreate merges the start-up file onto; publishConfig decodes later
// documents without it. There is no tasks key here, so without a file the task engine is created
// with an unset list, not an empty one.
json::Value DefaultInventoryAgentConfig(const std::string& agentId) {
  auto endpoint = [](TargetURLConfig t, bool withHeaders) {
    json::Value v = t.ToJson();
    // An empty object is added only where the endpoint has no headers yet, so headers that come
    // with a default endpoint are kept.
    if (withHeaders && !v.Find("httpHeaders")) v.Set("httpHeaders", json::Value::MakeObject());
    return v;
  };
  json::Value common = json::Value::MakeObject();
  common.Set("verbose", false).Set("jwtToken", "");
  json::Value fetcher = json::Value::MakeObject();
  fetcher.Set("targetUrl", endpoint(DefaultConfigFetcherEndpoint(agentId), true))
      .Set("method", "POST")
      .Set("pollInterval", "1m");
  json::Value stats = json::Value::MakeObject();
  stats.Set("targetUrl", endpoint(DefaultStatsPusherEndpoint(agentId), false))
      .Set("method", "POST")
      .Set("sendInterval", "5m");
  json::Value sentry = json::Value::MakeObject();
  sentry.Set("enabled", true)
      .Set("targetUrl", endpoint(DefaultErrorReporterEndpoint(agentId), true))
      .Set("method", "POST")
      .Set("timeoutMs", 10000);
  json::Value publisher = json::Value::MakeObject();
  publisher.Set("targetUrl", endpoint(DefaultPublisherEndpoint(agentId), true)).Set("method", "POST");
  json::Value tasksConfig = json::Value::MakeObject();
  tasksConfig.Set("publisher", publisher);
  json::Value features = json::Value::MakeObject();
  features.Set("tasksConfig", tasksConfig);
  json::Value agent = json::Value::MakeObject();
  agent.Set("common", common).Set("configFetcher", fetcher).Set("statsPusher", stats).Set("sentry", sentry).Set(
      "featuresConfig", features);
  json::Value doc = json::Value::MakeObject();
  // Empty versions differ from any non-empty text, so the first fetched document that carries a
  // version counts as changed.
  doc.Set("configVersion", "").Set("tasksVersion", "").Set("agentConfig", agent);
  return doc;
}

namespace {

// The typed view of one document, decoded strictly.
struct Document {
  std::string configVersion, tasksVersion;
  // The raw section is kept beside the decoded ones; the callers test it for presence, which tells
  // a document without agentConfig from one whose agentConfig is merely empty.
  std::optional<json::Value> agentConfig;
  // Unset means the document had no list or a null one; an empty vector is a real list that asks
  // for no tasks. applyDynamicTasksUpdate depends on the difference.
  std::optional<std::vector<TaskConfig>> tasks;
  std::optional<CommonConfig> common;
  std::optional<ConfigFetcherConfig> fetcher;
  std::optional<TasksConfig> tasksConfig;
  std::optional<StatsPusherConfig> statsPusher;
  std::optional<SentryConfig> sentry;
};

// Turns the JSON tree into typed sections. An absent or null section stays unset, while a section
// of the wrong shape fails the whole document at the first error, so a caller never gets a
// half-decoded result.
Result<Document> DecodeDocument(const json::Value& v) {
  if (!v.IsObject()) return Error::New("json: cannot unmarshal " + std::string(json::KindName(v)) + " into InventoryAgentConfig");
  Document d;
  json::ObjectDecoder dec(v, "InventoryAgentConfig");
  dec.Field("configVersion", d.configVersion).Field("tasksVersion", d.tasksVersion);
  if (Error e = dec.Err()) return e;
  if (const auto* t = v.Find("tasks"); t && !t->IsNull()) {
    if (!t->IsArray()) return Error::New("json: field InventoryAgentConfig.tasks: cannot unmarshal " + std::string(json::KindName(*t)) + " into list");
    auto list = DecodeTaskList(*t);
    if (!list.ok()) return list.error();
    d.tasks = std::move(list.value());
  }
  const auto* a = v.Find("agentConfig");
  // Without agentConfig this is still a valid result: the tasks decoded above are kept, and each
  // caller decides whether the missing section matters.
  if (!a || a->IsNull()) return d;
  if (!a->IsObject()) return Error::New("json: field InventoryAgentConfig.agentConfig: cannot unmarshal " + std::string(json::KindName(*a)) + " into AgentConfig");
  d.agentConfig = *a;
  if (const auto* c = a->Find("common"); c && !c->IsNull()) {
    CommonConfig cc;
    if (Error e = cc.FromJson(*c)) return e;
    d.common = cc;
  }
  if (const auto* f = a->Find("configFetcher"); f && !f->IsNull()) {
    ConfigFetcherConfig fc;
    if (Error e = fc.FromJson(*f)) return e;
    d.fetcher = fc;
  }
  if (const auto* se = a->Find("sentry"); se && !se->IsNull()) {
    SentryConfig sc;
    if (Error e = sc.FromJson(*se)) return e;
    d.sentry = std::move(sc);
  }
  if (const auto* sp = a->Find("statsPusher"); sp && !sp->IsNull()) {
    StatsPusherConfig sc;
    if (Error e = sc.FromJson(*sp)) return e;
    d.statsPusher = std::move(sc);
  }
  // Both levels are optional: featuresConfig may be there without tasksConfig. Its other keys are
  // not looked at.
  if (const auto* f = a->Find("featuresConfig"); f && !f->IsNull()) {
    if (!f->IsObject()) return Error::New("json: field AgentConfig.featuresConfig: cannot unmarshal " + std::string(json::KindName(*f)) + " into FeaturesConfig");
    if (const auto* tc = f->Find("tasksConfig"); tc && !tc->IsNull()) {
      TasksConfig cfg;
      if (Error e = cfg.FromJson(*tc)) return e;
      d.tasksConfig = std::move(cfg);
    }
  }
  return d;
}

ConfigUpdateMessage MessageOf(const Document& d) { return ConfigUpdateMessage{d.common, d.fetcher}; }

// Documents keep the bytes of every value: task credentials and item
// parameters travel on exactly as the backend wrote them.
Result<json::Value> ParseDocument(std::string_view bytes) { return json::Parse(bytes, json::kMaxDepth, true); }

}  // namespace

// Since verbose_ starts out false, a first call with false returns early and leaves the level that
// LoggerCreate set.
void InventoryAgent::SetVerbose(bool v) {
  if (v == verbose_) return;
  verbose_ = v;
  baseLogger_.SetLevel(v ? Level::Debug : Level::Info);
}

Result<json::Value> InventoryAgent::OnCreate(CThreadCtx& tctx, int64_t agentId, const std::string& agentToken,
                                             const std::optional<std::string>& configBytes) {
  tctx_ = &tctx;
  agentId_ = std::to_string(agentId);
  agentToken_ = agentToken;
  auto loggers = LoggerCreate("inventory-agent", false);
  baseLogger_ = loggers.base;
  logger_ = loggers.fmt;

  json::Value docJson = DefaultInventoryAgentConfig(agentId_);
  if (configBytes) {
    auto parsed = ParseDocument(*configBytes);
    if (!parsed.ok()) {
      logger_.Errorf("Failed to parse Inventory Agent config: {}", parsed.error().Message());
      return parsed.error();
    }
    if (!parsed->IsObject()) {
      Error e = Error::New("json: cannot unmarshal " + std::string(json::KindName(*parsed)) + " into InventoryAgentConfig");
      logger_.Errorf("Failed to parse Inventory Agent config: {}", e.Message());
      return e;
    }
    docJson = MergeOnto(docJson, *parsed);
  }
  auto doc = DecodeDocument(docJson);
  if (!doc.ok()) {
    logger_.Errorf("Failed to parse Inventory Agent config: {}", doc.error().Message());
    return doc.error();
  }
  if (!doc->agentConfig) return Error::New("initial agent config is missing");
  configVersion_ = doc->configVersion;
  tasksVersion_ = doc->tasksVersion;
  if (doc->common) {
    jwtToken_ = doc->common->JwtToken;
    SetVerbose(doc->common->Verbose);
  }
  logger_.Infof("Inventory Agent Plugin created, config: {{ConfigVersion:{} TasksVersion:{}}}", configVersion_,
                tasksVersion_);

  cdb_ = NewCCounterDb("inventory agent");
  auto rec = [](uint64_t* v, const char* name, const char* help, ScType info) {
    return CCounterRec{v, name, help, "num", false, false, info};
  };
  auto& c = counters_;
  cdb_->Add({rec(&c.gotConfig, "gotConfig", "Number of times configuration has been fetched", kScInfo),
             rec(&c.getConfigParsingFailed, "getConfigParsingFailed",
                 "Number of times configuration fetch succeeded but parsing failed", kScWarning),
             rec(&c.configVersionChange, "configVersionChange", "Number of payloads where configVersion changed", kScInfo),
             rec(&c.configVersionNoChange, "configVersionNoChange", "Number of payloads where configVersion did not change",
                 kScInfo),
             rec(&c.configVersionChangedMissing, "configVersionChangedMissing",
                 "Number of payloads with changed configVersion but missing agentConfig section", kScWarning),
             rec(&c.tasksVersionChange, "tasksVersionChange", "Number of payloads where tasksVersion changed", kScInfo),
             rec(&c.tasksVersionNoChange, "tasksVersionNoChange", "Number of payloads where tasksVersion did not change",
                 kScInfo),
             rec(&c.tasksVersionChangedMissing, "tasksVersionChangedMissing",
                 "Number of payloads with changed tasksVersion but missing tasks section", kScWarning),
             rec(&c.tasksVersionChangedRejected, "tasksVersionChangedRejected",
                 "Number of payloads where tasksVersion changed but the tasks module rejected the payload (version not "
                 "advanced)",
                 kScWarning)});
  cdbv_ = NewCCounterDbVec("inventory-agent");
  cdbv_->Add(cdb_);

  commonHttpClient_ = std::make_shared<CloudHttpClient>();
  if (Error e = commonHttpClient_->Init("tcp")) {
    logger_.Error("Error creating common HTTP client", {F("error", e)});
    return e;
  }
  logger_.Info("Common HTTP client created");

  auto sentry = Sentry::NewSentry(SentryConfigUpdateMessage{doc->common, doc->sentry}, &tctx, agentId_, commonHttpClient_);
  if (!sentry.ok()) {
    logger_.Errorf("Failed to create Sentry module: {}", sentry.error().Message());
    return sentry.error();
  }
  sentry_ = sentry.value();
  cdbv_->AddVec(*sentry_->GetCountersDbVec());
  {
    std::weak_ptr<Sentry> weak = sentry_;
    SetPanicReporter([weak](const std::string& value, const std::string& stack) -> Error {
      auto s = weak.lock();
      return s ? s->ReportPanic(value, stack) : Error();
    });
    SetErrorReporter([weak](const Error& err, bool withStack, const std::string& component) {
      auto s = weak.lock();
      return s ? s->ReportError(err, withStack, component) : false;
    });
    SetFatalReporter([weak](const Error& err, const std::string& component) {
      if (auto s = weak.lock()) (void)s->ReportFatal(err, component);
    });
  }

  auto fetcher = ConfigFetcher::New(
      MessageOf(doc.value()), tctx, agentId_, agentToken_, commonHttpClient_,
      [this](const std::string& bytes) { return onConfigFetcherResults(bytes); });
  if (!fetcher.ok()) {
    logger_.Errorf("Failed to create ConfigFetcher: {}", fetcher.error().Message());
    return fetcher.error();
  }
  configFetcher_ = fetcher.value();
  cdbv_->AddVec(*configFetcher_->GetCountersDbVec());

  auto pusher = StatsPusher::NewStatsPusher(StatsPusherConfigUpdateMessage{doc->common, doc->statsPusher}, tctx, agentId_,
                                            commonHttpClient_, [this] { return cdbv_; });
  if (!pusher.ok()) {
    logger_.Errorf("Failed to create StatsPusher: {}", pusher.error().Message());
    return pusher.error();
  }
  statsPusher_ = pusher.value();
  cdbv_->AddVec(*statsPusher_->GetCountersDbVec());


  auto tasks = Tasks::NewTasks(TasksConfigUpdateMessage{doc->common, doc->tasksConfig, doc->tasks}, tctx, agentId_,
                               commonHttpClient_, publisherOpts_);
  if (!tasks.ok()) {
    logger_.Errorf("Failed to create Tasks: {}", tasks.error().Message());
    return tasks.error();
  }
  tasks_ = tasks.value();
  cdbv_->AddVec(*tasks_->GetCountersDbVec());

  sentry_->Start();
  configFetcher_->Start();
  // The fetcher starts from "Boot"; tell it what the start-up file applied.
  configFetcher_->UpdateVersions(configVersion_, tasksVersion_);
  statsPusher_->Start();
  tasks_->Start();
  // Memory freed by finished collections, retired tasks and replaced
  // documents goes back to the system within a minute of a burst instead of
  // staying with the process for good.
  memoryTimer_.SetCB(
      [this](void*) {
        ReleaseFreeMemoryOver(kReleaseFreeMemoryOverBytes);
        tctx_->GetTimerCtx().Start(memoryTimer_, kReleaseFreeMemoryEvery);
      },
      nullptr);
  tctx_->GetTimerCtx().Start(memoryTimer_, kReleaseFreeMemoryEvery);
  logger_.Infof("Inventory Agent Plugin started, config: {{ConfigVersion:{} TasksVersion:{}}}", configVersion_,
                tasksVersion_);
  return getActiveConfig();
}

// Returns no error even for a document that cannot be used: publishConfig counts and reports that
// itself, and the fetcher learns the outcome from the versions passed to UpdateVersions.
Error InventoryAgent::onConfigFetcherResults(const std::string& bytes) {
  ++counters_.gotConfig;
  publishConfig(bytes);
  return {};
}

void InventoryAgent::onLocalConfigFile(const std::string& bytes) {
  ++counters_.gotConfig;
  publishConfig(bytes, true);
}

// Logs, counts and reports one unusable document, whether it was too large, did not parse or did
// not decode. The versions are left alone, so the configuration in use stays.
void InventoryAgent::reportConfigParseFailure(const Error& err, const std::string& bytes, bool fromLocalFile) {
  if (fromLocalFile) {
    logger_.Errorf("Config fetcher: failed to parse configuration data: {}. Payload: (local file, not shown)", err.Message());
    ++counters_.getConfigParsingFailed;
    ReportError(Error::WithCause(fmt::format("agent-config: failed to parse configuration payload from local file: {}",
                                             err.Message()),
                                 err),
                false, "agent-config");
    // Returning here keeps the local branch away from the code below, which puts the payload into
    // the log line and the report.
    return;
  }
  // The payload is redacted and cut before either use, and the log line and the report share the
  // same text.
  std::string payload = RedactBodyForLogWithLimit(bytes, 2048);
  logger_.Errorf("Config fetcher: failed to parse configuration data: {}. Payload: {}", err.Message(), payload);
  ++counters_.getConfigParsingFailed;
  ReportError(Error::WithCause(fmt::format("agent-config: failed to parse configuration payload from backend: {}; payload={}",
                                           err.Message(), payload),
                               err),
              false, "agent-config");
}

// Takes a document through size check, parsing, decoding and version comparison, and only then
// applies it. With c1 and t1 in effect, a document with c2 and t1 reaches the static part alone,
// even if it carries a different task list.
void InventoryAgent::publishConfig(const std::string& bytes, bool fromLocalFile) {
  // A document is a few kilobytes to a few megabytes; one far beyond that
  // would hold the main loop and memory for nothing an agent can use.
  if (bytes.size() > kMaxConfigDocumentBytes) {
    reportConfigParseFailure(Error::New(fmt::format("configuration document of {} bytes exceeds the limit of {} bytes",
                                                    bytes.size(), kMaxConfigDocumentBytes)),
                             bytes, fromLocalFile);
    return;
  }
  // Parsing a large document takes many times its size; without this the
  // process keeps that peak for good.
  struct GiveBack {
    // The guard is declared before parsed and doc, and locals are destroyed in reverse order, so
    // the release runs after both trees are freed. Declared below them, it would run while they
    // still held their memory. It covers every return from here on.
    bool large;
    ~GiveBack() {
      if (large) ReleaseFreeMemory();
    }
  } giveBack{bytes.size() >= kLargeConfigDocumentBytes};
  auto parsed = ParseDocument(bytes);
  if (!parsed.ok()) {
    reportConfigParseFailure(parsed.error(), bytes, fromLocalFile);
    return;
  }
  // The whole document must decode before any part is applied, so a malformed task list also holds
  // back a correct agentConfig next to it.
  auto doc = DecodeDocument(*parsed);
  if (!doc.ok()) {
    reportConfigParseFailure(doc.error(), bytes, fromLocalFile);
    return;
  }
  // Versions are compared as text for inequality, with no notion of newer: going from c2 back to
  // c1 is a change like any other.
  bool configChanged = doc->configVersion != configVersion_;
  bool tasksChanged = doc->tasksVersion != tasksVersion_;
  ++(configChanged ? counters_.configVersionChange : counters_.configVersionNoChange);
  ++(tasksChanged ? counters_.tasksVersionChange : counters_.tasksVersionNoChange);
  if (!configChanged && !tasksChanged) return;
  // The version moves only after the part was applied. Otherwise the old text stays, and the same
  // document counts as changed when it comes again. The static part goes first, so the task engine
  // has its new settings before its new list.
  if (configChanged && applyStaticConfigUpdate(*parsed, doc->configVersion)) configVersion_ = doc->configVersion;
  if (tasksChanged && applyDynamicTasksUpdate(*parsed, doc->tasksVersion)) tasksVersion_ = doc->tasksVersion;
  // Runs even if a part was held back, so the fetcher is told what is in effect and not what the
  // document claimed.
  if (configFetcher_) configFetcher_->UpdateVersions(configVersion_, tasksVersion_);
}

// Hands each static section to its module. False means the document had no agentConfig. A module
// refusing its section does not change the result: the version still advances, and that section is
// not offered again until the version changes.
bool InventoryAgent::applyStaticConfigUpdate(const json::Value& docJson, const std::string& version) {
  auto doc = DecodeDocument(docJson);
  if (!doc.ok() || !doc->agentConfig) {
    ++counters_.configVersionChangedMissing;
    logger_.Error("Config version changed but agentConfig section is missing; version will not advance");
    ReportError(Error::New(fmt::format("agent-config: configVersion changed to {} but agentConfig section is missing; "
                                       "version will not advance",
                                       Quote(version))),
                false, "agent-config");
    return false;
  }
  // Without a common section both the log level and the token stay as they are.
  if (doc->common) {
    // An empty token never clears the one in use: every module keeps its own.
    if (!doc->common->JwtToken.empty()) jwtToken_ = doc->common->JwtToken;
    SetVerbose(doc->common->Verbose);
  }
  // Each module logs and counts a section it refuses and keeps what it had.
  if (configFetcher_) configFetcher_->UpdateConfig(MessageOf(doc.value()));
  if (statsPusher_) (void)statsPusher_->UpdateConfig(StatsPusherConfigUpdateMessage{doc->common, doc->statsPusher});
  if (sentry_) (void)sentry_->UpdateConfig(SentryConfigUpdateMessage{doc->common, doc->sentry});
  // The list is left unset on purpose: it has a version of its own and goes through
  // applyDynamicTasksUpdate.
  if (tasks_) (void)tasks_->UpdateConfig(TasksConfigUpdateMessage{doc->common, doc->tasksConfig, std::nullopt});
  return true;
}

// Passes the list to the task engine. Unlike the static part, a refusal here keeps the version
// back, so the list is offered again with the next document that carries it.
bool InventoryAgent::applyDynamicTasksUpdate(const json::Value& docJson, const std::string& version) {
  auto doc = DecodeDocument(docJson);
  if (!doc.ok() || !doc->tasks) {
    ++counters_.tasksVersionChangedMissing;
    logger_.Error("Tasks version changed but tasks section is missing; version will not advance");
    ReportError(Error::New(fmt::format("agent-config: tasksVersion changed to {} but tasks section is missing; version "
                                       "will not advance",
                                       Quote(version))),
                false, "agent-config");
    return false;
  }
  // With no engine there is nothing to refuse the list, so its version advances.
  if (!tasks_) return true;
  if (Error e = tasks_->UpdateTasks(doc->tasks)) {
    ++counters_.tasksVersionChangedRejected;
    logger_.Errorf("Tasks version changed but tasks module rejected the payload; version will not advance: {}",
                   e.Message());
    return false;
  }
  return true;
}

// Asks each module for the settings it holds, so a section that was refused shows its previous
// values. A module not yet created shows as null. The token is included as it stands, so the
// result has to be redacted before it is shown or logged.
json::Value InventoryAgent::getActiveConfig() const {
  json::Value doc = json::Value::MakeObject();
  doc.Set("configVersion", configVersion_).Set("tasksVersion", tasksVersion_);
  json::Value agent = json::Value::MakeObject();
  CommonConfig common;
  common.Verbose = verbose_;
  common.JwtToken = jwtToken_;
  agent.Set("common", common.ToJson());
  agent.Set("configFetcher", configFetcher_ ? configFetcher_->GetActiveConfig().ToJson() : json::Value());
  agent.Set("statsPusher", statsPusher_ ? statsPusher_->GetActiveConfig().ToJson() : json::Value());
  agent.Set("sentry", sentry_ ? sentry_->GetActiveConfig().ToJson() : json::Value());
  // Stays an array even without tasks or an engine, so a reader finds [] and not null.
  json::Value list = json::Value::MakeArray();
  json::Value features = json::Value::MakeObject();
  if (tasks_) {
    auto [cfg, defs] = tasks_->GetActiveConfig();
    features.Set("tasksConfig", cfg ? cfg->ToJson() : json::Value());
    for (const auto& d : defs) list.Push(d.ToJson());
  } else {
    features.Set("tasksConfig", json::Value());
  }
  agent.Set("featuresConfig", features);
  doc.Set("agentConfig", agent);
  doc.Set("tasks", list);
  return doc;
}

// Takes the agent down, also after an OnCreate that failed partway or never ran, which is why each
// member is tested first. The timer goes first because its callback uses this object.
void InventoryAgent::OnRemove(PluginCtx&) {
  logger_.Info("Inventory Agent Plugin is being removed");
  if (tctx_) tctx_->GetTimerCtx().Stop(memoryTimer_);
  if (configFetcher_) configFetcher_->Close();
  if (statsPusher_) statsPusher_->Close();
  if (sentry_) sentry_->Close();
  if (tasks_) tasks_->Close();
  // Closed after the modules, since they share it.
  if (commonHttpClient_) commonHttpClient_->Close();
  // sentry_ is set just before the hooks are installed, so an agent that never got that far does
  // not clear hooks it did not set.
  if (sentry_) {
    SetErrorReporter(nullptr);
    SetPanicReporter(nullptr);
    SetFatalReporter(nullptr);
  }
  logger_.Info("Inventory Agent Plugin removed");
}

// The once_flag makes repeated calls harmless. The collector types are registered before the
// creator, so they are known by the time an agent can be created and given a task list.
void RegisterInventoryAgentPlugin() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterSimpleCollectors();
    RegisterUrlCollector();
    RegisterSnmpCollector();
    RegisterDeviceImport();
    RegisterDeviceDiscovery();
    RegisterDeviceMetrics();
    RegisterInterfaceMetrics();
    RegisterCustomOid();
    RegisterAgentMethods();
    PluginRegister(kInventoryAgentPlugin, [](PluginCtx& pctx) -> Result<std::shared_ptr<IPluginIf>> {
      // The creator only constructs the agent and sets up its base; there are no modules until
      // OnCreate runs.
      auto p = std::make_shared<InventoryAgent>();
      p->InitPluginBase(pctx);
      return std::shared_ptr<IPluginIf>(p);
    });
  });
}

}  // namespace zv
