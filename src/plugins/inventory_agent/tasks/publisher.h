#pragma once
// Sends each finished task's results to the backend's data endpoint:
// payloads wait in a bounded queue (by count and by bytes), are posted with
// a bearer token, and are retried twice on transient failures. A producer
// that can wait reserves its room first (Reserve, bounded by its own
// context), so that a burst slows down to what the backend takes instead of
// being dropped; Enqueue without a reservation never waits, and a full
// queue drops the payload and counts it. No payload is ever larger than
// maxPayloadBytes.
//
// The publisher thread owns the configuration. Whenever one of a fixed pool
// of sender threads is free, it applies waiting configuration updates first,
// then takes the next payload and hands it to a sender together with the
// endpoint and token as they stand at that moment. Nothing is taken while
// every sender is busy, so the queue stays the only buffer; with one sender
// payloads go out one at a time.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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

// The most one payload (one task's results) may hold: what a collection
// may build is derived from it, so nothing larger is ever made.
inline constexpr size_t kMaxPublishPayloadBytes = size_t{64} << 20;

struct PublisherOptions {
  size_t queueCapacity = 4000;
  // Queued payload bytes beyond which Enqueue drops, like a full queue.
  size_t queueMaxBytes = size_t{256} << 20;
  // A larger payload is refused whatever the queue holds.
  size_t maxPayloadBytes = kMaxPublishPayloadBytes;
  std::chrono::milliseconds initialBackoff{200};
  // Posts in flight at once: against a distant backend the rate is about
  // this many payloads per round trip. Zero counts as one. A sender thread
  // starts when a payload would wait for one and ends after senderIdle
  // without work.
  size_t senders = 8;
  std::chrono::milliseconds senderIdle{30000};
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

class Publisher;

// Room held in the publisher's queue for one payload; given back unused
// when it is dropped.
class PublishReservation {
 public:
  PublishReservation() = default;
  PublishReservation(PublishReservation&& o) noexcept { *this = std::move(o); }
  PublishReservation& operator=(PublishReservation&& o) noexcept;
  ~PublishReservation() { Release(); }
  explicit operator bool() const { return pub_ != nullptr; }
  void Release();

 private:
  friend class Publisher;
  std::shared_ptr<Publisher> pub_;
  size_t bytes_ = 0;
};

class Publisher : public std::enable_shared_from_this<Publisher> {
 public:
  static Result<std::shared_ptr<Publisher>> NewPublisher(CThreadCtx* tctx, const std::string& agentId,
                                                         std::shared_ptr<HttpClient> client,
                                                         const std::optional<PublisherConfigUpdateMessage>& initial,
                                                         PublisherOptions opts = {});
  ~Publisher();

  void Start();
  // Cancels the sends in progress, waits for the publisher and sender
  // threads; queued payloads are dropped.
  void Close();
  // Never blocks; false when the payload was dropped.
  bool Enqueue(PublishMessage msg);
  // Waits for room for a payload of about `bytes` until ctx ends or the
  // publisher closes; an error then, or at once for a payload over
  // maxPayloadBytes.
  Result<PublishReservation> Reserve(const ContextPtr& ctx, size_t bytes);
  // Queues into reserved room (never drops for lack of it); an empty
  // reservation is Enqueue's.
  bool Enqueue(PublishMessage msg, PublishReservation room);
  size_t MaxPayloadBytes() const { return opts_.maxPayloadBytes; }
  // Never blocks; a full queue merges into the newest waiting update.
  void UpdateConfig(const PublisherConfigUpdateMessage& msg);
  CCounterDbVecPtr GetCountersDbVec() const { return cdbv_; }
  // Tests: sender threads running now.
  size_t SendersForTest() {
    std::lock_guard lk(sendersMu_);
    return sendersAlive_;
  }
  const PublisherCounters& Counters() const { return counters_; }

 private:
  Publisher(CThreadCtx* tctx, std::string agentId, std::shared_ptr<HttpClient> client, PublisherOptions opts);
  // Where and how a payload goes, fixed when it is handed to a sender.
  struct Endpoint {
    std::string url, method;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  struct SendJob {
    PublishMessage msg;
    std::shared_ptr<const Endpoint> endpoint;
  };

  Error onConfigUpdate(const std::optional<PublisherConfigUpdateMessage>& msg, bool strict);
  void loop();
  struct Sender {
    std::thread thread;
    std::atomic<bool> ended{false};
  };
  void senderLoop(Sender& me);
  std::shared_ptr<const Endpoint> currentEndpoint();
  bool sendWithRetries(const PublishMessage& msg, const Endpoint& ep);
  friend class PublishReservation;
  // Room for a payload of `bytes`, without waiting.
  bool TryTakeRoom(size_t bytes);
  void GiveBackRoom(size_t bytes);
  bool DropPayload(const std::string& taskId);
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
  // What senders get; rebuilt after a configuration update.
  std::shared_ptr<const Endpoint> endpoint_;

  Notifier notifier_;
  BoundedQueue<PublishMessage> inboundPublishChan_;
  BoundedQueue<PublisherConfigUpdateMessage> inboundConfigChan_{2};
  // Payloads queued or reserved, and their bytes; the queue never holds
  // more than the count, so a reservation always finds its place.
  // Shared with the wake-ups registered on producers' contexts, which may
  // still run just after a wait ended.
  std::shared_ptr<std::mutex> roomMu_ = std::make_shared<std::mutex>();
  std::shared_ptr<fiber::CondVar> roomCv_ = std::make_shared<fiber::CondVar>();
  size_t roomUsed_ = 0, roomBytes_ = 0;
  bool closed_ = false;
  // Filled by the publisher thread only while fewer than opts_.senders
  // payloads are in flight, so it never holds more than that.
  BoundedQueue<SendJob> handoff_;
  std::atomic<size_t> inFlight_{0};
  PublisherCounters counters_;
  CCounterDbPtr cdb_;
  CCounterDbVecPtr cdbv_;
  std::thread thread_;
  // Guards the senders and the hand-off's fill against a sender's decision
  // to end, so a payload handed over never finds none left.
  std::mutex sendersMu_;
  std::vector<std::unique_ptr<Sender>> senders_;
  size_t sendersAlive_ = 0;
  size_t sendersStarted_ = 0;
  void StartSenderLocked();
  uint64_t cancelCb_ = 0;
};

}  // namespace zv
