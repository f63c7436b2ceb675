#include "plugins/inventory_agent/config_fetcher/config_fetcher.h"

#include <fmt/format.h>
#include <pthread.h>

#include "base/base64.h"
#include "base/gofmt.h"
#include "core/sentry.h"
#include "json/decode.h"
#include "plugins/inventory_agent/common/redact.h"

namespace zv {

namespace {


constexpr int kAttempts = 3;

}  // namespace

void ConfigFetcherConfig::SetDefault(const std::string& agentId) {
  TargetURL = DefaultConfigFetcherEndpoint(agentId);
  Method = "POST";
  PollInterval = "1m";
}

json::Value ConfigFetcherConfig::ToJson() const {
  json::Value o = json::Value::MakeObject();
  o.Set("targetUrl", TargetURL ? TargetURL->ToJson() : json::Value());
  o.Set("method", Method).Set("pollInterval", PollInterval);
  return o;
}

Error ConfigFetcherConfig::FromJson(const json::Value& v) {
  if (v.IsNull()) return {};
  if (!v.IsObject()) return Error::New("json: cannot unmarshal " + std::string(json::KindName(v)) + " into ConfigFetcherConfig");
  if (Error e = DecodeTargetURLMember(v, TargetURL)) return e;
  return json::ObjectDecoder(v, "ConfigFetcherConfig").Field("method", Method).Field("pollInterval", PollInterval).Err();
}

ConfigFetcher::ConfigFetcher(CThreadCtx& tctx, std::string agentId, std::string agentToken,
                             std::shared_ptr<HttpClient> client, ResultsCallback cb)
    : tctx_(tctx),
      agentId_(std::move(agentId)),
      agentToken_(std::move(agentToken)),
      client_(std::move(client)),
      cb_(std::move(cb)),
      clock_(tctx.GetClock()) {
  inboundConfigUpdateChan_.SetNotifier(&notifier_);
  inboundVersionChan_.SetNotifier(&notifier_);
}

ConfigFetcher::~ConfigFetcher() { Close(); }

Result<std::shared_ptr<ConfigFetcher>> ConfigFetcher::New(const ConfigUpdateMessage& initial, CThreadCtx& tctx,
                                                          const std::string& agentId, const std::string& agentToken,
                                                          std::shared_ptr<HttpClient> client, ResultsCallback cb) {
  std::shared_ptr<ConfigFetcher> f(new ConfigFetcher(tctx, agentId, agentToken, std::move(client), std::move(cb)));
  bool verbose = initial.Common && initial.Common->Verbose;
  auto loggers = LoggerCreate("config fetcher", verbose);
  f->baseLogger_ = loggers.base;
  f->logger_ = loggers.fmt;
  f->verbose_ = verbose;
  if (agentToken.empty()) {
    Error e = Error::New("AgentToken is empty");
    f->logger_.Errorf("Failed to create ConfigFetcher: {}", e.Message());
    return e;
  }
  if (Error e = f->onConfigChange(initial, true)) {
    f->logger_.Errorf("Failed to parse and validate initial ConfigFetcher config: {}", e.Message());
    return e;
  }
  auto& c = f->counters_;
  f->cdb_ = NewCCounterDb("config fetcher");
  f->cdb_->Add(c.Records());
  f->cdbv_ = NewCCounterDbVec("config fetcher");
  f->cdbv_->Add(f->cdb_);
  std::tie(f->ctx_, f->cancel_) = Context::WithCancel(tctx.GetCtx());
  Notifier* n = &f->notifier_;
  f->cancelCb_ = f->ctx_->OnDone([n] { n->Notify(); });
  return f;
}

void ConfigFetcher::SetVerbose(bool v) {
  if (v == verbose_) return;
  verbose_ = v;
  baseLogger_.SetLevel(v ? Level::Debug : Level::Info);
}

Result<Duration> ConfigFetcher::ValidatePollInterval(const std::string& text) {
  auto d = ParseDuration(text);
  if (!d.ok()) return Error::WithCause(fmt::format("failed to parse poll interval '{}': {}", text, d.error().Message()), d.error());
  const Duration hour = std::chrono::hours(1);
  if (d.value() < std::chrono::seconds(30) || hour.count() % d.value().count() != 0)
    return Error::New(fmt::format("configured fetch config ({}) is less than min allowed or can't be aligned ({})",
                                  FormatDuration(d.value()), FormatDuration(std::chrono::seconds(30))));
  return d.value();
}

Error ConfigFetcher::onConfigChange(const std::optional<ConfigUpdateMessage>& msg, bool strict) {
  ++counters_.updateConfig;
  Error e = applyConfig(msg, strict);
  if (e) {
    ++counters_.updateConfigFailed;
  } else {
    ++counters_.updateConfigOk;
  }
  return e;
}

Error ConfigFetcher::applyConfig(const std::optional<ConfigUpdateMessage>& msg, bool strict) {
  if (!msg) return strict ? Error::New("configuration message is nil") : Error();
  if (!msg->Fetcher && strict) return Error::New("ConfigFetcher configuration is missing");
  // The common section applies even when the fetcher's own section is
  // absent, so a rotated token reaches every module.
  if (msg->Common) {
    SetVerbose(msg->Common->Verbose);
    if (!msg->Common->JwtToken.empty()) jwtToken_ = msg->Common->JwtToken;
  } else if (strict) {
    return Error::New("common configuration is missing");
  }
  if (!msg->Fetcher) return {};
  const ConfigFetcherConfig& cfg = *msg->Fetcher;
  if (cfg.TargetURL) {
    TargetURLConfig copy = *cfg.TargetURL;
    copy.AgentId = agentId_;
    {
      std::lock_guard lk(snapMu_);
      configuredTargetURL_ = copy;
    }
    auto url = copy.ParseRequestUrl();
    if (!url.ok()) return Error::WithCause("failed to parse config URL: " + url.error().Message(), url.error());
    url_ = url.value();
  } else if (strict) {
    return Error::New("TargetURL configuration is missing");
  }
  if (!cfg.Method.empty()) {
    method_ = cfg.Method;
    std::lock_guard lk(snapMu_);
    configuredMethod_ = cfg.Method;
  } else if (strict) {
    return Error::New("HTTP method is missing");
  }
  if (!cfg.PollInterval.empty()) {
    {
      std::lock_guard lk(snapMu_);
      configuredPollInterval_ = cfg.PollInterval;
    }
    auto d = ValidatePollInterval(cfg.PollInterval);
    if (!d.ok()) return d.error();
    interval_ = d.value();
  } else if (strict) {
    return Error::New("PollInterval is missing");
  }
  return {};
}

ConfigFetcherConfig ConfigFetcher::GetActiveConfig() const {
  std::lock_guard lk(snapMu_);
  ConfigFetcherConfig c;
  c.TargetURL = configuredTargetURL_;
  c.Method = configuredMethod_;
  c.PollInterval = configuredPollInterval_;
  return c;
}

std::chrono::system_clock::time_point ConfigFetcher::NextPoll(std::chrono::system_clock::time_point now,
                                                              Duration interval) {
  auto since = std::chrono::duration_cast<Duration>(now.time_since_epoch());
  auto aligned = since - since % interval;
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(aligned + interval));
}

void ConfigFetcher::Start() {
  if (thread_.joinable()) return;
  auto self = shared_from_this();
  thread_ = std::thread([self] {
    pthread_setname_np(pthread_self(), "zv-fetch");
    RunGuarded("config fetcher", [self] { self->loop(); });
  });
}

void ConfigFetcher::Close() {
  if (cancel_) cancel_();
  if (thread_.joinable()) {
    thread_.join();
    logger_.Info("ConfigFetcher stopped");
  }
  if (ctx_ && cancelCb_) {
    ctx_->Unregister(cancelCb_);
    cancelCb_ = 0;
  }
}

void MergeConfigUpdate(ConfigUpdateMessage& pending, ConfigUpdateMessage newer) {
  MergeCommonSection(pending.Common, newer.Common);
  if (!newer.Fetcher) return;
  if (!pending.Fetcher) {
    pending.Fetcher = std::move(newer.Fetcher);
    return;
  }
  // What applying leaves unchanged when absent keeps the waiting value.
  ConfigFetcherConfig& p = *pending.Fetcher;
  if (newer.Fetcher->TargetURL) p.TargetURL = std::move(newer.Fetcher->TargetURL);
  if (!newer.Fetcher->Method.empty()) p.Method = std::move(newer.Fetcher->Method);
  if (!newer.Fetcher->PollInterval.empty()) p.PollInterval = std::move(newer.Fetcher->PollInterval);
}

void ConfigFetcher::UpdateConfig(const std::optional<ConfigUpdateMessage>& msg) {
  if (!msg) return;
  logger_.Debug("Sending new configuration for config fetcher.");
  // Each message carries only the sections of its document, so a full
  // queue folds this one into the waiting one rather than dropping either.
  if (!inboundConfigUpdateChan_.SendMerging(*msg, MergeConfigUpdate))
    logger_.Warn("ConfigFetcher inbound channel full, dropped config update message.");
}

void ConfigFetcher::UpdateVersions(const std::string& configVersion, const std::string& tasksVersion) {
  logger_.Debug("Sending version update to config fetcher.");
  // Both versions travel together, so the newer pair is all that matters.
  if (!inboundVersionChan_.SendReplacing({configVersion, tasksVersion}))
    logger_.Warn("ConfigFetcher version channel full, dropped version update.");
}

bool ConfigFetcher::SleepCancellable(std::chrono::system_clock::duration d) {
  return !ctx_->WaitFor(clock_->Real(d));
}

void ConfigFetcher::loop() {
  logger_.Info("ConfigFetcher thread started");
  auto next = NextPoll(clock_->Now(), interval_);
  for (;;) {
    uint64_t epoch = notifier_.Epoch();
    if (ctx_->IsDone()) {
      logger_.Debug("ConfigFetcher shutting down.");
      return;
    }
    if (auto v = inboundVersionChan_.TryRecv()) {
      ++counters_.versionUpdates;
      if (v->first != configVersion_) {
        configVersion_ = v->first;
        ++counters_.versionConfigChanged;
      }
      if (v->second != tasksVersion_) {
        tasksVersion_ = v->second;
        ++counters_.versionTasksChanged;
      }
      logger_.Debugf("Updated versions: config={} tasks={}", configVersion_, tasksVersion_);
      continue;
    }
    if (auto m = inboundConfigUpdateChan_.TryRecv()) {
      logger_.Debug("Received configuration update message from main.");
      Duration before = interval_;
      if (Error e = onConfigChange(*m, false)) logger_.Errorf("Failed to update ConfigFetcher config: {}", e.Message());
      if (interval_ != before) {
        logger_.Infof("ConfigFetcher interval changed from {} to {}, resetting timer.", FormatDuration(before),
                      FormatDuration(interval_));
        next = NextPoll(clock_->Now(), interval_);
      }
      continue;
    }
    auto now = clock_->Now();
    if (now >= next) {
      logger_.Debug("ConfigFetcher tick, attempting to fetch configuration.");
      fetchConfig();
      next = NextPoll(clock_->Now(), interval_);
      continue;
    }
    notifier_.WaitChangeUntil(epoch, std::chrono::steady_clock::now() + clock_->Real(next - now));
  }
}

void ConfigFetcher::fetchConfig() {
  ++counters_.fetchRequests;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    ++counters_.fetchAttempts;
    bool useJwt = !jwtToken_.empty();
    if (useJwt) {
      ++counters_.fetchAttemptsUsingJwt;
      logger_.Debugf("Config fetch attempt {}/{}: Trying with JWT token...", attempt, kAttempts);
    } else {
      ++counters_.fetchAttemptsUsingAgentToken;
      logger_.Debugf("Config fetch attempt {}/{}: No JWT available, trying with AgentToken...", attempt, kAttempts);
    }
    auto [status, body] = tryFetchConfig(useJwt);
    if (status == 200) {
      ++counters_.fetchSuccesses;
      sendToMain(body);
      return;
    }
    ++counters_.fetchAttemptsFailures;
    if (status == 401) {
      logger_.Warnf("Config fetch attempt {}/{}: Received 401 Unauthorized. Invalidating JWT.", attempt, kAttempts);
      ++counters_.fetchJwtInvalidated;
      jwtToken_.clear();
    } else if (status == 0) {
      logger_.Warnf("Config fetch attempt {}/{}: HTTP client/network error.", attempt, kAttempts);
    } else {
      logger_.Warnf("Config fetch attempt {}/{}: HTTP request failed with status {} ({}).", attempt, kAttempts, status,
                    StatusText(status));
    }
    if (attempt < kAttempts) {
      auto wait = std::chrono::seconds(attempt);
      logger_.Debugf("Retrying config fetch in {}...", FormatDuration(wait));
      if (!SleepCancellable(wait)) {
        logger_.Debug("ConfigFetcher shutting down during retry sleep.");
        return;
      }
    }
  }
  logger_.Error("All config fetch attempts failed after retries.");
  ++counters_.fetchFailures;
}

std::pair<int, std::string> ConfigFetcher::tryFetchConfig(bool useJwt) {
  json::Value body = json::Value::MakeObject();
  body.Set("configVersion", configVersion_).Set("tasksVersion", tasksVersion_);
  HttpRequest req;
  req.method = method_;
  req.url = url_;
  req.body = json::Write(body);
  req.headers.emplace_back("Content-Type", "application/json");
  req.headers.emplace_back("Authorization",
                           useJwt ? "Bearer " + jwtToken_ : "Basic " + Base64Encode(agentId_ + ":" + agentToken_));
  auto resp = client_->Do(ctx_, req);
  if (!resp.ok()) {
    logger_.Errorf("Failed sending HTTP request for config: {}", RedactFreeText(resp.error().Message()));
    return {0, ""};
  }
  if (resp->status == 200) {
    logger_.Debugf("Config fetch received OK status. Response body length: {}", resp->body.size());
  } else {
    logger_.Warnf("Config fetch received non-OK status: {} ({}). Response body: {}", resp->status,
                  StatusText(resp->status), RedactBodyForLogWithLimit(resp->body, 2048));
  }
  return {resp->status, std::move(resp->body)};
}

void ConfigFetcher::sendToMain(const std::string& bytes) {
  if (bytes == lastFetchedRawConfig_) {
    ++counters_.fetchNoChange;
    logger_.Debug("Fetched configuration is identical to the last one. Still notifying MainLoop.");
  } else {
    ++counters_.fetchCfgChanges;
    lastFetchedRawConfig_ = bytes;
  }
  std::weak_ptr<ConfigFetcher> weak = shared_from_this();
  tctx_.GetAsyncHandlerMgr().SendToMain(std::make_unique<FuncHandler>(
      "zv::ConfigUpdateAsyncMsg", [weak, bytes](CThreadCtx&) -> Error {
        auto f = weak.lock();
        if (!f) return Error::New("configFetcher is nil in ConfigUpdateAsyncMsg");
        return f->Deliver(bytes);
      }));
  logger_.Info("Send fetched configuration to MainLoop.");
}

}  // namespace zv
