#include "plugins/inventory_agent/tasks/publisher.h"

#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <utility>
#include <vector>

#include "base/gofmt.h"
#include "core/sentry.h"
#include "core/thread_cache.h"
#include "plugins/inventory_agent/common/redact.h"

namespace zv {

namespace {

constexpr int kMaxAttempts = 3;
// What is read of a rejected answer before it is redacted and cut for the log.
constexpr size_t kMaxErrorBodyRead = 65536;
constexpr const char* kComponent = "tasks-publisher";

// HTTP method names are tokens (RFC 9110); anything else cannot make a request.
bool IsTokenText(std::string_view s) {
  static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') ||
           kExtra.find(c) != std::string_view::npos;
  });
}

// Sets a header by canonical name, replacing an earlier value of that name.
void SetHeader(std::vector<std::pair<std::string, std::string>>& headers, std::string key, std::string value) {
  for (auto& h : headers) {
    if (h.first == key) {
      h.second = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(key), std::move(value));
}

}  // namespace

Publisher::Publisher(CThreadCtx* tctx, std::string agentId, std::shared_ptr<HttpClient> client,
                     PublisherOptions opts)
    : tctx_(tctx),
      agentID_(std::move(agentId)),
      httpClient_(std::move(client)),
      opts_(opts),
      inboundPublishChan_(opts.queueCapacity),
      handoff_(std::max<size_t>(1, opts.senders)) {
  opts_.senders = std::max<size_t>(1, opts_.senders);
  inboundPublishChan_.SetNotifier(&notifier_);
  inboundConfigChan_.SetNotifier(&notifier_);
}

Publisher::~Publisher() { Close(); }

Result<std::shared_ptr<Publisher>> Publisher::NewPublisher(CThreadCtx* tctx, const std::string& agentId,
                                                           std::shared_ptr<HttpClient> client,
                                                           const std::optional<PublisherConfigUpdateMessage>& initial,
                                                           PublisherOptions opts) {
  std::shared_ptr<Publisher> p(new Publisher(tctx, agentId, std::move(client), opts));
  bool verbose = initial && initial->Common && initial->Common->Verbose;
  auto loggers = LoggerCreate("tasks publisher", verbose);
  p->baseLogger_ = loggers.base;
  p->logger_ = loggers.fmt;
  p->verbose_ = verbose;

  if (!tctx) return Error::New("publisher: tctx is nil");
  if (!p->httpClient_) return Error::New("publisher: http client is nil");
  if (agentId.empty()) return Error::New("publisher: agentID is empty");

  auto& c = p->counters_;
  p->cdb_ = NewCCounterDb("tasks publisher");
  p->cdb_->Add(c.Records());
  p->cdbv_ = NewCCounterDbVec("tasks publisher");
  p->cdbv_->Add(p->cdb_);

  if (Error e = p->onConfigUpdate(initial, true)) return Error::Wrap("publisher: invalid initial config", e);

  std::tie(p->ctx_, p->cancel_) = Context::WithCancel(tctx->GetCtx());
  Notifier* n = &p->notifier_;
  p->cancelCb_ = p->ctx_->OnDone([n] { n->Notify(); });
  return p;
}

void Publisher::SetVerbose(bool v) {
  if (v == verbose_) return;
  verbose_ = v;
  baseLogger_.SetLevel(v ? Level::Debug : Level::Info);
}

Error Publisher::onConfigUpdate(const std::optional<PublisherConfigUpdateMessage>& msg, bool strict) {
  if (!msg) return strict ? Error::New("configuration message is nil") : Error();
  if (msg->Common) {
    SetVerbose(msg->Common->Verbose);
    // A section without a token leaves the one already held.
    if (!msg->Common->JwtToken.empty()) jwtToken_ = msg->Common->JwtToken;
  }
  if (!msg->Publisher) return strict ? Error::New("publisher: static config is missing") : Error();
  const TasksPublisherConfig& cfg = *msg->Publisher;
  if (cfg.TargetURL) {
    TargetURLConfig copy = *cfg.TargetURL;
    copy.AgentId = agentID_;
    auto url = copy.ParseRequestUrl();
    if (!url.ok()) return Error::Wrap("publisher: failed to parse TargetURL", url.error());
    url_ = url.value();
    headers_ = copy.HTTPHeaders;
  } else if (strict) {
    return Error::New("publisher: TargetURL is missing");
  }
  if (!cfg.Method.empty()) {
    method_ = cfg.Method;
  } else if (strict) {
    return Error::New("publisher: HTTP method is missing");
  }
  return {};
}

void Publisher::Start() {
  if (thread_.joinable() || !ctx_) return;
  auto self = shared_from_this();
  thread_ = std::thread([self] {
    pthread_setname_np(pthread_self(), "zv-pub");
    RunGuarded("tasks publisher", [self] { self->loop(); });
  });
  logger_.Info("Publisher started.");
}

void Publisher::Close() {
  {
    std::lock_guard lk(*roomMu_);
    closed_ = true;
  }
  roomCv_->notify_all();
  if (!ctx_) return;  // creation failed: nothing was started
  if (cancel_) cancel_();
  if (thread_.joinable()) {
    // The thread itself may drop the last reference once its loop ended.
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
  // Senders finish what they were handed (cancelled, so at once) and leave.
  handoff_.Close();
  std::vector<std::unique_ptr<Sender>> senders;
  {
    std::lock_guard lk(sendersMu_);
    senders.swap(senders_);
  }
  for (auto& s : senders) s->thread.join();
  if (cancelCb_) {
    ctx_->Unregister(cancelCb_);
    cancelCb_ = 0;
    logger_.Info("Publisher stopped.");
  }
}

PublishReservation& PublishReservation::operator=(PublishReservation&& o) noexcept {
  if (this != &o) {
    Release();
    pub_ = std::move(o.pub_);
    bytes_ = o.bytes_;
    o.pub_.reset();
  }
  return *this;
}

void PublishReservation::Release() {
  if (pub_) pub_->GiveBackRoom(bytes_);
  pub_.reset();
}

bool Publisher::TryTakeRoom(size_t bytes) {
  std::lock_guard lk(*roomMu_);
  if (roomUsed_ >= inboundPublishChan_.Capacity() || roomBytes_ + bytes > opts_.queueMaxBytes) return false;
  ++roomUsed_;
  roomBytes_ += bytes;
  return true;
}

void Publisher::GiveBackRoom(size_t bytes) {
  {
    std::lock_guard lk(*roomMu_);
    --roomUsed_;
    roomBytes_ -= std::min(bytes, roomBytes_);
  }
  roomCv_->notify_all();
}

bool Publisher::DropPayload(const std::string& taskId) {
  ++counters_.publishFailed;
  logger_.Warnf("Publisher: inbound publish channel full, dropped payload for task {}.", Quote(taskId));
  return false;
}

Result<PublishReservation> Publisher::Reserve(const ContextPtr& ctx, size_t bytes) {
  if (bytes > opts_.maxPayloadBytes)
    return Error::New(fmt::format("publisher: a payload of {} bytes exceeds the limit of {} bytes", bytes,
                                  opts_.maxPayloadBytes));
  std::unique_lock lk(*roomMu_);
  auto fits = [&] {
    return roomUsed_ < inboundPublishChan_.Capacity() && roomBytes_ + bytes <= opts_.queueMaxBytes;
  };
  if (!fits() && !closed_) {
    if (ctx && ctx->IsDone()) return ctx->Err();
    lk.unlock();
    detail::CtxWake wake(ctx, roomMu_, roomCv_);
    lk.lock();
    roomCv_->wait(lk, [&] { return fits() || closed_ || (ctx && ctx->IsDone()); });
  }
  if (closed_) return Error::New("publisher: closed");
  if (!fits()) return ctx->Err();
  ++roomUsed_;
  roomBytes_ += bytes;
  PublishReservation r;
  r.pub_ = shared_from_this();
  r.bytes_ = bytes;
  return r;
}

bool Publisher::Enqueue(PublishMessage msg) { return Enqueue(std::move(msg), PublishReservation()); }

bool Publisher::Enqueue(PublishMessage msg, PublishReservation room) {
  const size_t size = msg.Size();
  if (size > opts_.maxPayloadBytes) {
    ++counters_.publishFailed;
    logger_.Warnf("Publisher: payload of {} bytes for task {} exceeds the limit of {} bytes, dropped.", size,
                  Quote(msg.TaskId), opts_.maxPayloadBytes);
    return false;
  }
  if (room) {
    // The payload keeps the reserved place; its bytes are what it really holds.
    std::lock_guard lk(*roomMu_);
    roomBytes_ = roomBytes_ - std::min(room.bytes_, roomBytes_) + size;
    room.pub_.reset();
  } else if (!TryTakeRoom(size)) {
    return DropPayload(msg.TaskId);
  }
  const std::string taskId = msg.TaskId;
  if (!inboundPublishChan_.TrySend(msg)) {
    // Closed: nothing will ever send it.
    GiveBackRoom(size);
    return DropPayload(taskId);
  }
  ++counters_.publishRequests;
  return true;
}

void MergePublisherConfigUpdate(PublisherConfigUpdateMessage& pending, PublisherConfigUpdateMessage newer) {
  MergeCommonSection(pending.Common, newer.Common);
  if (!newer.Publisher) return;
  if (!pending.Publisher) {
    pending.Publisher = std::move(newer.Publisher);
    return;
  }
  // What applying leaves unchanged when absent keeps the waiting value.
  if (newer.Publisher->TargetURL) pending.Publisher->TargetURL = std::move(newer.Publisher->TargetURL);
  if (!newer.Publisher->Method.empty()) pending.Publisher->Method = std::move(newer.Publisher->Method);
}

void Publisher::UpdateConfig(const PublisherConfigUpdateMessage& msg) {
  // Each update carries only the sections of its document, so a full queue
  // folds this one into the newest waiting one rather than dropping either.
  if (inboundConfigChan_.SendMerging(msg, MergePublisherConfigUpdate)) {
    ++counters_.updateConfig;
    logger_.Debug("Publisher: enqueued config update.");
  } else {
    ++counters_.updateConfigFailed;
    logger_.Warn("Publisher: inbound config channel full, dropped update.");
  }
}

void Publisher::loop() {
  logger_.Debug("Publisher thread started.");
  for (;;) {
    uint64_t epoch = notifier_.Epoch();
    if (ctx_->IsDone()) {
      logger_.Debug("Publisher thread shutting down.");
      handoff_.Close();
      return;
    }
    // With every sender busy nothing is taken, updates included: they wait
    // (merging when many arrive) and the next payload sees all of them, as
    // when one thread sent everything itself.
    if (inFlight_.load() >= opts_.senders) {
      notifier_.WaitChange(epoch);
      continue;
    }
    // Configuration first, so that a payload queued after a new token or
    // endpoint goes out with it.
    if (auto m = inboundConfigChan_.TryRecv()) {
      Error e = onConfigUpdate(*m, false);
      // Even a refused update may have changed the token before failing.
      endpoint_.reset();
      if (e) {
        ++counters_.updateConfigFailed;
        logger_.Errorf("Publisher: config update failed: {}", e.Message());
      } else {
        ++counters_.updateConfigOk;
        logger_.Info("Publisher: config updated successfully.");
      }
      continue;
    }
    if (auto p = inboundPublishChan_.TryRecv()) {
      GiveBackRoom(p->Size());
      bool ready = true;
      if (url_.empty() || method_.empty()) {
        logger_.Warn("Publisher: missing URL/method; cannot send payloads.");
        ready = false;
      }
      if (jwtToken_.empty()) {
        logger_.Warn("Publisher: missing JWT token; cannot send payloads.");
        ready = false;
      }
      if (!ready) {
        ++counters_.publishFailed;
        logger_.Warnf("Publisher: pre-send verification failed for task {}, dropping.", Quote(p->TaskId));
        continue;
      }
      const size_t inFlight = inFlight_.fetch_add(1) + 1;
      std::lock_guard lk(sendersMu_);
      // Never full: it holds at most the senders' number of jobs.
      handoff_.TrySend(SendJob{std::move(*p), currentEndpoint()});
      if (sendersAlive_ < inFlight && sendersAlive_ < opts_.senders) StartSenderLocked();
      continue;
    }
    notifier_.WaitChange(epoch);
  }
}

void Publisher::StartSenderLocked() {
  // Senders that ended are joined here, so their number stays bounded.
  std::erase_if(senders_, [](const std::unique_ptr<Sender>& s) {
    if (!s->ended.load()) return false;
    s->thread.join();
    return true;
  });
  auto s = std::make_unique<Sender>();
  Sender* raw = s.get();
  const size_t n = sendersStarted_++;
  ++sendersAlive_;
  // Senders hold no reference: Close, which the destructor runs, joins them.
  raw->thread = std::thread([this, raw, n] {
    char name[16];
    std::snprintf(name, sizeof name, "zv-pub-%zu", n % 1000);
    pthread_setname_np(pthread_self(), name);
    RunGuarded("tasks publisher sender", [this, raw] { senderLoop(*raw); });
    raw->ended = true;
  });
  senders_.push_back(std::move(s));
}

void Publisher::senderLoop(Sender&) {
  // Ends once the hand-off is closed and empty, so a job handed over before
  // Close is still settled and counted; or after a while without work, when
  // nothing waits in the hand-off.
  for (;;) {
    auto job = handoff_.RecvFor(opts_.senderIdle);
    if (!job) {
      std::lock_guard lk(sendersMu_);
      if (handoff_.Size() > 0) continue;
      --sendersAlive_;
      return;
    }
    if (sendWithRetries(job->msg, *job->endpoint)) {
      ++counters_.publishOk;
    } else {
      ++counters_.publishFailed;
    }
    job.reset();
    inFlight_.fetch_sub(1);
    notifier_.Notify();
    if (handoff_.Size() == 0) MarkThreadIdle();
  }
}

std::shared_ptr<const Publisher::Endpoint> Publisher::currentEndpoint() {
  if (endpoint_) return endpoint_;
  auto ep = std::make_shared<Endpoint>();
  ep->url = url_;
  ep->method = method_;
  for (const auto& [name, value] : headers_) SetHeader(ep->headers, CanonicalHeaderKey(name), value);
  SetHeader(ep->headers, "Authorization", "Bearer " + jwtToken_);
  if (std::none_of(ep->headers.begin(), ep->headers.end(), [](const auto& h) { return h.first == "Content-Type"; }))
    ep->headers.emplace_back("Content-Type", "application/json");
  endpoint_ = std::move(ep);
  return endpoint_;
}

bool Publisher::sendWithRetries(const PublishMessage& msg, const Endpoint& ep) {
  const std::string task = Quote(msg.TaskId);
  std::string body;
  try {
    body = msg.Response.Marshal();
  } catch (const std::exception& ex) {
    Error e = Error::New(ex.what());
    logger_.Errorf("Publisher: marshal failed for task {}: {}", task, e.Message());
    ReportError(Error::WithCause(
                    fmt::format("tasks-publisher: marshal task response payload failed for task {}: {}", task,
                                e.Message()),
                    e),
                true, kComponent);
    return false;
  }

  // Waits out the back-off; false when the publisher was closed meanwhile.
  auto backoff = opts_.initialBackoff;
  auto waitBackoff = [&] {
    if (ctx_->WaitFor(backoff)) {
      logger_.Debugf("Publisher: cancelled during backoff for task {}.", task);
      return false;
    }
    backoff *= 2;
    return true;
  };

  for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
    ++counters_.publishAttempts;
    if (ctx_->IsDone()) {
      logger_.Debugf("Publisher: cancelled while sending task {}.", task);
      return false;
    }

    Error sendErr;
    std::optional<HttpResponse> resp;
    if (!IsTokenText(ep.method)) {
      sendErr = Error::New("net/http: invalid method " + Quote(ep.method));
      logger_.Errorf("Publisher: request build failed for task {}: {}", task, sendErr.Message());
    } else {
      HttpRequest req;
      req.method = ep.method;
      req.url = ep.url;
      req.body = body;
      req.headers = ep.headers;
      auto r = httpClient_->Do(ctx_, req);
      if (r.ok()) {
        resp = std::move(r.value());
      } else {
        ++counters_.publishConnectErrors;
        sendErr = r.error();
      }
    }

    if (sendErr) {
      if (sendErr.Is(ErrCanceled()) || sendErr.Is(ErrDeadlineExceeded())) {
        logger_.Debugf("Publisher: cancelled during HTTP send for task {}.", task);
        return false;
      }
      if (attempt == kMaxAttempts) {
        logger_.Errorf("Publisher: transport error for task {}, exhausted retries: {}", task, sendErr.Message());
        return false;
      }
      if (!waitBackoff()) return false;
      continue;
    }

    const int status = resp->status;
    if (status >= 200 && status <= 299) return true;

    ++counters_.publishHttpErrors;
    const std::string reason = resp->StatusText();
    if (status == 429 || (status >= 500 && status <= 599)) {
      if (attempt == kMaxAttempts) {
        logger_.Errorf("Publisher: exhausted retries on status {} ({}) for task {}.", status, reason, task);
        return false;
      }
      logger_.Warnf("Publisher: retryable status {} ({}) for task {}.", status, reason, task);
      if (!waitBackoff()) return false;
      continue;
    }

    std::string_view raw = resp->body;
    const std::string shown = RedactBodyForLogWithLimit(raw.substr(0, kMaxErrorBodyRead), kBodyLogLimit);
    logger_.Warnf("Publisher: non-retryable status {} ({}) for task {}. Response: {}", status, reason, task, shown);
    ReportError(Error::New(fmt::format("tasks-publisher: non-retryable HTTP status {} ({}) for task {}; response={}",
                                       status, reason, task, shown)),
                false, kComponent);
    return false;
  }
  logger_.Errorf("Publisher: exhausted retries for task {}.", task);
  return false;
}

}  // namespace zv
