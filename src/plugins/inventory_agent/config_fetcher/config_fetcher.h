#pragma once
// Keeps the agent's configuration current: on its own thread it asks the
// backend for the configuration document at every multiple of the poll
// interval since the epoch, telling it the versions the agent has applied,
// and hands every 200 answer to the main loop. Bearer token when one is
// held, the agent's own identity otherwise; a 401 discards the token.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/counters.h"
#include "core/queue.h"
#include "core/thread_ctx.h"
#include "plugins/inventory_agent/common/http_client.h"
#include "plugins/inventory_agent/common/common_config.h"

namespace zv {

struct ConfigFetcherConfig {
  std::optional<TargetURLConfig> TargetURL;
  std::string Method;
  std::string PollInterval;
  void SetDefault(const std::string& agentId);
  json::Value ToJson() const;
  Error FromJson(const json::Value& v);
};

struct ConfigUpdateMessage {
  std::optional<CommonConfig> Common;
  std::optional<ConfigFetcherConfig> Fetcher;
};

// Folds `newer` into a message still waiting in the queue, so that applying
// the result equals applying both in turn: a section or field the newer one
// carries wins, anything it leaves out keeps the waiting value.
void MergeConfigUpdate(ConfigUpdateMessage& pending, ConfigUpdateMessage newer);

struct ConfigFetcherCounters : CounterList {
  Counter updateConfig{this, "updateConfig", "Config: Number of times configuration was updated", kScInfo};
  Counter updateConfigFailed{this, "updateConfigFailed", "Config: Number of times configuration update failed",
                             kScWarning};
  Counter updateConfigOk{this, "updateConfigOk", "Config: Number of times configuration update succeeded", kScInfo};
  Counter fetchRequests{this, "fetchRequests", "Number of fetch requests initiated", kScInfo};
  Counter fetchSuccesses{this, "fetchSuccesses", "Number of successful fetches (HTTP 200)", kScInfo};
  Counter fetchFailures{this, "fetchFailures", "Number of fetch failures after all retries", kScWarning};
  Counter fetchAttempts{this, "fetchAttempts", "Number of fetch attempts (including retries)", kScInfo};
  Counter fetchAttemptsUsingJwt{this, "fetchAttemptsUsingJwt", "Number of fetch attempts using JWT token", kScInfo};
  Counter fetchAttemptsUsingAgentToken{this, "fetchAttemptsUsingAgentToken",
                                       "Number of fetch attempts using AgentToken", kScInfo};
  Counter fetchAttemptsFailures{this, "fetchAttemptsFailures",
                                "Number of failed fetches (non-200 HTTP responses or errors)", kScWarning};
  Counter fetchNoChange{this, "fetchNoChange", "Number of fetches where config did not change", kScInfo};
  Counter fetchCfgChanges{this, "fetchCfgChanges", "Number of fetches where config changed", kScInfo};
  Counter fetchJwtInvalidated{this, "fetchJwtInvalidated", "Number of times JWT was invalidated due to 401 response",
                              kScInfo};
  Counter versionUpdates{this, "versionUpdates", "Number of version update messages received", kScInfo};
  Counter versionConfigChanged{this, "versionConfigChanged",
                               "Number of version updates where configVersion actually changed", kScInfo};
  Counter versionTasksChanged{this, "versionTasksChanged",
                              "Number of version updates where tasksVersion actually changed", kScInfo};
};

class ConfigFetcher : public std::enable_shared_from_this<ConfigFetcher> {
 public:
  using ResultsCallback = std::function<Error(const std::string& bytes)>;

  static Result<std::shared_ptr<ConfigFetcher>> New(const ConfigUpdateMessage& initial, CThreadCtx& tctx,
                                                    const std::string& agentId, const std::string& agentToken,
                                                    std::shared_ptr<HttpClient> client, ResultsCallback cb);
  ~ConfigFetcher();

  void Start();
  void Close();
  // Main loop; never block: a full queue merges into the waiting message.
  void UpdateConfig(const std::optional<ConfigUpdateMessage>& msg);
  void UpdateVersions(const std::string& configVersion, const std::string& tasksVersion);
  ConfigFetcherConfig GetActiveConfig() const;
  CCounterDbVecPtr GetCountersDbVec() const { return cdbv_; }
  const ConfigFetcherCounters& Counters() const { return counters_; }
  // Runs the callback for fetched bytes (the main-loop handler's work).
  Error Deliver(const std::string& bytes) { return cb_ ? cb_(bytes) : Error(); }

  // The poll instant after `now`: now rounded down to a multiple of the
  // interval since the epoch, plus one interval.
  static std::chrono::system_clock::time_point NextPoll(std::chrono::system_clock::time_point now, Duration interval);
  // Refuses intervals under 30 s or that do not divide an hour.
  static Result<Duration> ValidatePollInterval(const std::string& text);

 private:
  ConfigFetcher(CThreadCtx& tctx, std::string agentId, std::string agentToken, std::shared_ptr<HttpClient> client,
                ResultsCallback cb);
  Error onConfigChange(const std::optional<ConfigUpdateMessage>& msg, bool strict);
  Error applyConfig(const std::optional<ConfigUpdateMessage>& msg, bool strict);
  void loop();
  void fetchConfig();
  // Status 0 means no answer.
  std::pair<int, std::string> tryFetchConfig(bool useJwt);
  void sendToMain(const std::string& bytes);
  bool SleepCancellable(std::chrono::system_clock::duration d);
  void SetVerbose(bool v);

  CThreadCtx& tctx_;
  std::string agentId_, agentToken_;
  std::shared_ptr<HttpClient> client_;
  ResultsCallback cb_;
  std::shared_ptr<const Clock> clock_;  // the thread context's
  ContextPtr ctx_;
  Context::CancelFunc cancel_;
  Logger baseLogger_, logger_;
  bool verbose_ = false;

  // Owned by the fetcher thread after Start.
  std::string jwtToken_;
  Duration interval_ = std::chrono::minutes(1);
  std::string url_, method_;
  std::string configVersion_ = "Boot", tasksVersion_ = "Boot";
  std::string lastFetchedRawConfig_;

  // What inspection shows, published as a snapshot.
  mutable std::mutex snapMu_;
  std::optional<TargetURLConfig> configuredTargetURL_;
  std::string configuredMethod_, configuredPollInterval_;

  Notifier notifier_;
  BoundedQueue<ConfigUpdateMessage> inboundConfigUpdateChan_{1};
  BoundedQueue<std::pair<std::string, std::string>> inboundVersionChan_{1};
  ConfigFetcherCounters counters_;
  CCounterDbPtr cdb_;
  CCounterDbVecPtr cdbv_;
  std::thread thread_;
  uint64_t cancelCb_ = 0;
};

}  // namespace zv
