#pragma once
// Sends the agent's counters to the backend at a fixed interval, aligned to
// multiples of the interval on the main loop's clock: the main loop flattens
// the counter vector into name/value pairs, and a side job posts them with
// up to three attempts.
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/counters.h"
#include "base/gofmt.h"
#include "core/sidejob.h"
#include "core/thread_ctx.h"
#include "core/timer_ctx.h"
#include "plugins/inventory_agent/common/http_client.h"
#include "plugins/inventory_agent/common/common_config.h"

namespace zv {

struct StatsPusherConfig {
  std::optional<TargetURLConfig> TargetURL;
  std::string Method;
  std::string PushInterval;  // "sendInterval"

  void SetDefault(const std::string& agentId);
  json::Value ToJson() const;
  Error FromJson(const json::Value& v);
};

struct StatsPusherConfigUpdateMessage {
  std::optional<CommonConfig> Common;
  std::optional<StatsPusherConfig> Pusher;
};

struct StatsPusherCounters : CounterList {
  Counter updateConfig{this, "updateConfig", "Stats: Number of times configuration was updated", kScInfo};
  Counter updateConfigFailed{this, "updateConfigFailed", "Stats: Number of times configuration update failed",
                             kScWarning};
  Counter updateConfigOk{this, "updateConfigOk", "Stats: Number of times configuration update succeeded", kScInfo};
  Counter pushRequests{this, "pushRequests", "Number of push requests initiated", kScInfo};
  Counter pushAttempts{this, "pushAttempts", "Number of push attempts (including retries)", kScInfo};
  Counter pushSuccesses{this, "pushSuccesses", "Number of successful pushes (HTTP 200)", kScInfo};
  Counter pushFail{this, "pushFail", "Number of failed pushes (non-200 HTTP responses or errors)", kScInfo};
  Counter pushFailEmptyJwt{this, "pushFailEmptyJwt", "Number of failed pushes due to empty JWT token", kScWarning};
  Counter pushAttemptFailInvalidJwt{this, "pushAttemptFailInvalidJwt",
                                    "Number of push attempts that failed due to invalid JWT (401 Unauthorized)",
                                    kScWarning};
};

// "inventory-agent" -> inventory_agent, "publishOk" -> publish_ok,
// "ifHCInOctets" -> if_hc_in_octets, "v2c" -> v_2_c.
std::string MetricNamePart(std::string_view s);
// The vector as a compact JSON list of {"name","value"}: zero counters left
// out unless shown when zero, observation-skipped ones always.
Result<std::string> gentMeticsJsonPayload(const CCounterDbVecPtr& vec);

class StatsPusher : public CHTimerOnEventAndTw, public std::enable_shared_from_this<StatsPusher> {
 public:
  using CountersFn = std::function<CCounterDbVecPtr()>;

  static Result<std::shared_ptr<StatsPusher>> NewStatsPusher(const std::optional<StatsPusherConfigUpdateMessage>& initial,
                                                             CThreadCtx& tctx, const std::string& agentId,
                                                             std::shared_ptr<HttpClient> client,
                                                             CountersFn getCounters);
  ~StatsPusher() override;

  void Start();
  void Close();
  // Main loop; applied at once, leniently.
  Error UpdateConfig(const std::optional<StatsPusherConfigUpdateMessage>& msg);
  StatsPusherConfig GetActiveConfig() const;
  CCounterDbVecPtr GetCountersDbVec() const { return cdbv_; }
  const StatsPusherCounters& Counters() const { return counters_; }
  Duration Interval() const { return interval_; }

  TimerCtx& GetTw() override { return *timerCtx_; }
  void OnEvent(void* arg) override;
  // Builds the payload and hands it to a side job.
  void collectAndSendStats();

  // Tests: the wait between attempts (1 s).
  void SetRetryIntervalForTest(Duration d) { retryInterval_ = d; }

 private:
  friend class StatsPusherSideJob;
  StatsPusher(CThreadCtx& tctx, std::string agentId, std::shared_ptr<HttpClient> client, CountersFn fn);
  Error onConfigChange(const std::optional<StatsPusherConfigUpdateMessage>& msg, bool strict);
  Error applyConfig(const std::optional<StatsPusherConfigUpdateMessage>& msg, bool strict);
  void startTimer();
  void SetVerbose(bool v);

  CThreadCtx& tctx_;
  std::string agentId_;
  std::shared_ptr<HttpClient> httpClient_;
  CountersFn getCounters_;
  Logger baseLogger_, logger_;
  bool verbose_ = false;
  std::string jwtToken_;
  TimerCtx* timerCtx_ = nullptr;
  CHTimerAcc timer_;
  Duration interval_ = std::chrono::minutes(5);
  Duration retryInterval_ = std::chrono::seconds(1);
  std::string url_, method_;
  bool alive_ = false;
  bool timerArmedOnce_ = false;
  std::optional<TargetURLConfig> configuredTargetURL_;
  std::string configuredMethod_, configuredPushInterval_;
  StatsPusherCounters counters_;
  CCounterDbPtr cdb_;
  CCounterDbVecPtr cdbv_;
};

}  // namespace zv
