#pragma once
// Sends each finished task's results to the backend's data endpoint from a
// thread of its own: payloads wait in a bounded queue (by count and by
// bytes), are posted one at a time with a bearer token, and are retried
// twice on transient failures. Producers never wait: a full queue drops the
// payload and counts it.
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "core/counters.h"
#include "core/queue.h"
#include "core/thread_ctx.h"
#include "plugins/inventory_agent/common/http_client.h"
#include "plugins/inventory_agent/common/common_config.h"
#include "plugins/inventory_agent/tasks/task_config.h"

namespace zv {

struct PublisherConfigUpdateMessage {
  std::optional<CommonConfig> Common;
  std::optional<TasksPublisherConfig> Publisher;
};

// Folds `newer` into an update still waiting in the queue, so that applying
// the result equals applying both in turn: a section or field the newer one
// carries wins, anything it leaves out keeps the waiting value.
void MergePublisherConfigUpdate(PublisherConfigUpdateMessage& pending, PublisherConfigUpdateMessage newer);

struct PublisherOptions {
  size_t queueCapacity = 4000;
  // Queued payload bytes beyond which Enqueue drops, like a full queue.
  size_t queueMaxBytes = size_t{256} << 20;
  std::chrono::milliseconds initialBackoff{200};
};

struct PublisherCounters : CounterList {
  Counter updateConfig{this, "updateConfig", "Total number of config update attempts", kScInfo};
  Counter updateConfigOk{this, "updateConfigOk", "Number of successful config updates", kScInfo};
  Counter updateConfigFailed{this, "updateConfigFailed", "Number of failed config updates", kScWarning};
  Counter publishRequests{this, "publishRequests", "Total number of publish requests received", kScInfo};
  Counter publishOk{this, "publishOk", "Number of successfully published messages", kScInfo};
  Counter publishFailed{this, "publishFailed", "Number of failed publish attempts", kScWarning};
  Counter publishAttempts{this, "publishAttempts", "Total number of publish attempts (including retries)", kScInfo};
  Counter publishConnectErrors{this, "publishConnectErrors", "Number of times publisher failed to connect to server",
                               kScWarning};
  Counter publishHttpErrors{this, "publishHttpErrors", "Number of HTTP errors encountered during publishing",
                            kScWarning};
};

class Publisher : public std::enable_shared_from_this<Publisher> {
 public:
  static Result<std::shared_ptr<Publisher>> NewPublisher(CThreadCtx* tctx, const std::string& agentId,
                                                         std::shared_ptr<HttpClient> client,
                                                         const std::optional<PublisherConfigUpdateMessage>& initial,
                                                         PublisherOptions opts = {});
  ~Publisher();

  void Start();
  // Cancels a send in progress, waits for the thread; queued payloads are
  // dropped.
  void Close();
  // Never blocks; false when the payload was dropped.
  bool Enqueue(PublishMessage msg);
  // Never blocks; a full queue merges into the newest waiting update.
  void UpdateConfig(const PublisherConfigUpdateMessage& msg);
  CCounterDbVecPtr GetCountersDbVec() const { return cdbv_; }
  const PublisherCounters& Counters() const { return counters_; }

 private:
  Publisher(CThreadCtx* tctx, std::string agentId, std::shared_ptr<HttpClient> client, PublisherOptions opts);
  Error onConfigUpdate(const std::optional<PublisherConfigUpdateMessage>& msg, bool strict);
  void loop();
  bool sendWithRetries(const PublishMessage& msg);
  void SetVerbose(bool v);

  CThreadCtx* tctx_;
  std::string agentID_;
  std::shared_ptr<HttpClient> httpClient_;
  PublisherOptions opts_;
  ContextPtr ctx_;
  Context::CancelFunc cancel_;
  Logger baseLogger_, logger_;
  bool verbose_ = false;

  // Owned by the publisher thread after Start.
  std::string jwtToken_;
  std::string url_, method_;
  std::map<std::string, std::string> headers_;

  Notifier notifier_;
  BoundedQueue<PublishMessage> inboundPublishChan_;
  BoundedQueue<PublisherConfigUpdateMessage> inboundConfigChan_{2};
  std::atomic<size_t> queuedBytes_{0};
  PublisherCounters counters_;
  CCounterDbPtr cdb_;
  CCounterDbVecPtr cdbv_;
  std::thread thread_;
  uint64_t cancelCb_ = 0;
};

}  // namespace zv
