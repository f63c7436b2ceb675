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
#include "plugins/inventory_agent/common/cloud_http_client.h"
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

struct sentryCounters {
  std::atomic<uint64_t> updateConfig{0}, updateConfigFailed{0}, updateConfigOk{0}, sendQueued{0},
      sendDroppedQueue{0}, sendDroppedNoJwt{0}, sendRequests{0}, sendAttempts{0}, sendSuccesses{0},
      sendFailures{0};
};

class Sentry : public std::enable_shared_from_this<Sentry> {
 public:
  static Result<std::shared_ptr<Sentry>> NewSentry(const std::optional<SentryConfigUpdateMessage>& initial,
                                                   CThreadCtx* tctx, const std::string& agentId,
                                                   std::shared_ptr<CloudHttpClient> client);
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
  const sentryCounters& Counters() const { return counters_; }

  Event buildEvent(const std::string& type, const std::string& message, const Error& err, const std::string& stack) const;

 private:
  // What a send uses, published whole so readers on other threads never
  // see half of a change.
  struct settings {
    bool enabled = true;
    std::string jwtToken, url, method;
    std::map<std::string, std::string> headers;
    std::chrono::milliseconds timeout{0};
  };
  Sentry(CThreadCtx* tctx, std::string agentId, std::shared_ptr<CloudHttpClient> client);
  Error onConfigChange(const std::optional<SentryConfigUpdateMessage>& msg, bool strict);
  Error applyConfig(const std::optional<SentryConfigUpdateMessage>& msg, bool strict, settings& next);
  std::shared_ptr<const settings> Settings() const;
  Error sendWithRetries(const ContextPtr& ctx, Event& ev, int attempts);
  Error sendOnce(const ContextPtr& ctx, Event& ev);
  void loop();

  CThreadCtx* tctx_;
  std::string agentId_;
  std::shared_ptr<CloudHttpClient> httpClient_;
  Logger baseLogger_, logger_;
  bool verbose_ = false;
  std::chrono::system_clock::time_point startTime_;
  mutable std::mutex mu_;
  std::shared_ptr<const settings> settings_ = std::make_shared<settings>();
  std::optional<TargetURLConfig> configuredTargetURL_;
  std::atomic<bool> alive_{false};
  ContextPtr ctx_;
  Context::CancelFunc cancel_;
  uint64_t cancelCb_ = 0;
  Notifier notifier_;
  BoundedQueue<Event> eventsCh_{256};
  std::thread worker_;
  sentryCounters counters_;
  CCounterDbPtr cdb_;
  CCounterDbVecPtr cdbv_;
};

}  // namespace zv
