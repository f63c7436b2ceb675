#pragma once
// The agent plugin: owns the configuration document and the agent's
// modules, builds the document from defaults and the configuration file,
// and applies every fetched document section by section, each part gated
// by its own version text.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "core/counters.h"
#include "core/plugin_ctx.h"
#include "core/thread_ctx.h"
#include "json/json.h"
#include "plugins/inventory_agent/common/cloud_http_client.h"
#include "plugins/inventory_agent/common/common_config.h"
#include "plugins/inventory_agent/config_fetcher/config_fetcher.h"
#include "plugins/inventory_agent/sentry/error_reporter.h"
#include "plugins/inventory_agent/stats_pusher/stats_pusher.h"
#include "plugins/inventory_agent/tasks/tasks.h"

namespace zv {

inline constexpr const char* kInventoryAgentPlugin = "inventory-agent";

// The document with every default section (agent id filled in).
json::Value DefaultInventoryAgentConfig(const std::string& agentId);
// `over` decoded onto `base`: objects merge key by key, null removes the
// key, anything else replaces.
json::Value MergeOnto(const json::Value& base, const json::Value& over);

// Configuration documents past this size are refused like unparsable ones;
// from this size on, the memory their parsing took is handed back after.
inline constexpr size_t kMaxConfigDocumentBytes = size_t{64} << 20;
inline constexpr size_t kLargeConfigDocumentBytes = size_t{1} << 20;
// Free memory past this is handed back to the system, looked at this often.
inline constexpr size_t kReleaseFreeMemoryOverBytes = size_t{8} << 20;
inline constexpr std::chrono::seconds kReleaseFreeMemoryEvery{15};

struct InventoryAgentCounters {
  uint64_t gotConfig = 0, getConfigParsingFailed = 0, configVersionChange = 0, configVersionNoChange = 0,
           configVersionChangedMissing = 0, tasksVersionChange = 0, tasksVersionNoChange = 0,
           tasksVersionChangedMissing = 0, tasksVersionChangedRejected = 0;
};

class InventoryAgent : public PluginBase, public IAgentPluginIf {
 public:
  Result<json::Value> OnCreate(CThreadCtx& tctx, int64_t agentId, const std::string& agentToken,
                               const std::optional<std::string>& configBytes) override;
  void OnRemove(PluginCtx& pctx) override;

  Error onConfigFetcherResults(const std::string& bytes);
  void publishConfig(const std::string& bytes, bool fromLocalFile = false);
  // A document read from a local file by the control method: applied like
  // a fetched one, but a parse failure never echoes the file's bytes.
  void onLocalConfigFile(const std::string& bytes);
  json::Value getActiveConfig() const;
  CCounterDbVecPtr GetCountersDbVec() const { return cdbv_; }
  const InventoryAgentCounters& Counters() const { return counters_; }
  std::shared_ptr<ConfigFetcher> Fetcher() const { return configFetcher_; }
  std::shared_ptr<Tasks> TaskEngine() const { return tasks_; }
  std::shared_ptr<StatsPusher> Pusher() const { return statsPusher_; }
  std::shared_ptr<Sentry> ErrorReporter() const { return sentry_; }
  // Tests run the fetcher on a faster clock.
  void SetPublisherOptions(PublisherOptions o) { publisherOpts_ = o; }

 private:
  bool applyStaticConfigUpdate(const json::Value& doc, const std::string& version);
  bool applyDynamicTasksUpdate(const json::Value& doc, const std::string& version);
  void reportConfigParseFailure(const Error& err, const std::string& bytes, bool fromLocalFile);
  void SetVerbose(bool v);

  CThreadCtx* tctx_ = nullptr;
  std::string agentId_, agentToken_;
  std::string configVersion_, tasksVersion_;
  Logger baseLogger_, logger_;
  bool verbose_ = false;
  std::string jwtToken_;
  InventoryAgentCounters counters_;
  CCounterDbPtr cdb_;
  CCounterDbVecPtr cdbv_;
  std::shared_ptr<CloudHttpClient> commonHttpClient_;
  std::shared_ptr<ConfigFetcher> configFetcher_;
  std::shared_ptr<Sentry> sentry_;
  std::shared_ptr<StatsPusher> statsPusher_;
  std::shared_ptr<Tasks> tasks_;
  PublisherOptions publisherOpts_;
  CHTimerObj memoryTimer_;
};

// Registers the creator under "inventory-agent", the collector types and
// the agent's control methods; idempotent.
void RegisterInventoryAgentPlugin();
void RegisterAgentMethods();

}  // namespace zv
