#pragma once
// Sends notable errors and crashes of the agent to the backend as JSON
// events. Errors wait in a small queue for a worker thread that sends each
// once, so reporting never slows the code that reports; a crash, or a fatal
// error at start, is sent at once with up to three attempts before the
// process goes down.
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/counters.h"
#include "core/queue.h"
#include "core/thread_ctx.h"
#include "plugins/inventory_agent/common/http_client.h"
#include "plugins/inventory_agent/common/common_config.h"

namespace zv {

struct SentryConfig {
  bool Enabled = true;
  std::optional<TargetURLConfig> TargetURL;
  std::string Method;
  int64_t TimeoutMs = 0;

  void SetDefault(const std::string& agentId);
  json::Value ToJson() const;
  Error FromJson(const json::Value& v);
};

struct SentryConfigUpdateMessage {
  std::optional<CommonConfig> Common;
  std::optional<SentryConfig> Sentry;
};

struct StackFrame {
  std::string Function, File;
  int64_t Line = 0;
  std::string Offset;
};
// Frames of a dump as this agent writes them, one "binary(function+0xoff)
// [0xaddr]" line per frame.
std::vector<StackFrame> parseStacktrace(std::string_view text);

struct Event {
  std::string AgentID;
  std::chrono::system_clock::time_point Timestamp{};
  std::string EventType, Severity, Message, Stacktrace;
  std::vector<StackFrame> StackFrames;
  std::string OS, Arch, Hostname;
  int64_t PID = 0, UptimeSec = 0;
  std::string Environment, Release, Component, BuildGitSHA;
  std::map<std::string, std::string> Tags;
  json::Value ToJson() const;
};

struct SentryCounters : CounterList {
  Counter updateConfig{this, "updateConfig", "Sentry: Number of times configuration was updated", kScInfo};
  Counter updateConfigFailed{this, "updateConfigFailed", "Sentry: Number of times configuration update failed",
                             kScWarning};
  Counter updateConfigOk{this, "updateConfigOk", "Sentry: Number of times configuration update succeeded", kScInfo};
  Counter sendQueued{this, "sendQueued", "Sentry: Number of events queued for sending", kScInfo};
  Counter sendDroppedQueue{this, "sendDroppedQueue", "Sentry: Number of events dropped due to full queue", kScWarning};
  Counter sendDroppedNoJwt{this, "sendDroppedNoJwt", "Sentry: Number of events dropped due to missing JWT", kScWarning};
  Counter sendRequests{this, "sendRequests", "Sentry: Number of send requests initiated", kScInfo};
  Counter sendAttempts{this, "sendAttempts", "Sentry: Number of send attempts (including retries)", kScInfo};
  Counter sendSuccesses{this, "sendSuccesses", "Sentry: Number of successful event sends", kScInfo};
  Counter sendFailures{this, "sendFailures", "Sentry: Number of failed event sends", kScWarning};
};

class Sentry : public std::enable_shared_from_this<Sentry> {
 public:
  static Result<std::shared_ptr<Sentry>> NewSentry(const std::optional<SentryConfigUpdateMessage>& initial,
                                                   CThreadCtx* tctx, const std::string& agentId,
                                                   std::shared_ptr<HttpClient> client);
  ~Sentry();

  // Any thread; never blocks.
  bool ReportError(const Error& err, bool withStack, const std::string& component);
  // The crash path: sends at once, three attempts.
  Error ReportPanic(const std::string& value, const std::string& stack);
  // The fatal path at start: an error event sent at once, three attempts.
  Error ReportFatal(const Error& err, const std::string& component);
  bool EnqueueEvent(std::optional<Event> ev);
  Error SendPanicEvent(std::optional<Event> ev);

  void Start();
  void Close();
  Error UpdateConfig(const std::optional<SentryConfigUpdateMessage>& msg);
  SentryConfig GetActiveConfig() const;
  CCounterDbVecPtr GetCountersDbVec() const { return cdbv_; }
  const SentryCounters& Counters() const { return counters_; }

  Event buildEvent(const std::string& type, const std::string& message, const Error& err, const std::string& stack) const;

 private:
  // What a send uses, published whole so readers on other threads never
  // see half of a change.
  struct ActiveSettings {
    bool enabled = true;
    std::string jwtToken, url, method;
    std::map<std::string, std::string> headers;
    std::chrono::milliseconds timeout{0};
  };
  Sentry(CThreadCtx* tctx, std::string agentId, std::shared_ptr<HttpClient> client);
  Error onConfigChange(const std::optional<SentryConfigUpdateMessage>& msg, bool strict);
  Error applyConfig(const std::optional<SentryConfigUpdateMessage>& msg, bool strict, ActiveSettings& next);
  std::shared_ptr<const ActiveSettings> Settings() const;
  Error sendWithRetries(const ContextPtr& ctx, Event& ev, int attempts);
  Error sendOnce(const ContextPtr& ctx, Event& ev);
  void loop();

  CThreadCtx* tctx_;
  std::string agentId_;
  std::shared_ptr<HttpClient> httpClient_;
  Logger baseLogger_, logger_;
  bool verbose_ = false;
  std::chrono::system_clock::time_point startTime_;
  mutable std::mutex mu_;
  std::shared_ptr<const ActiveSettings> settings_ = std::make_shared<ActiveSettings>();
  std::optional<TargetURLConfig> configuredTargetURL_;
  std::atomic<bool> alive_{false};
  ContextPtr ctx_;
  Context::CancelFunc cancel_;
  uint64_t cancelCb_ = 0;
  Notifier notifier_;
  BoundedQueue<Event> eventsCh_{256};
  std::thread worker_;
  SentryCounters counters_;
  CCounterDbPtr cdb_;
  CCounterDbVecPtr cdbv_;
};

}  // namespace zv
