/*
 * Flattens a vector of counter databases into a JSON list and posts it to the backend at
 * clock-aligned intervals. A timer event on the main loop collects the payload and wraps it in a
 * side job, which does the HTTP work and the retries on copies of the settings, so a later config
 * change does not alter a job already made. The timer is armed for one event at a time and
 * re-armed after each. Creation checks its config strictly, while later updates may leave sections
 * and fields out. The job and the pusher share the counters that record attempts and outcomes.
 */
#include "plugins/inventory_agent/stats_pusher/stats_pusher.h"

#include <fmt/format.h>

#include <cmath>
#include <variant>

#include "core/sentry.h"
#include "json/decode.h"
#include "plugins/inventory_agent/common/redact.h"

namespace zv {

namespace {

constexpr int kPushAttempts = 3;

// These helpers know ASCII only and ignore the locale. Bytes of a multi-byte character are neither
// letters nor digits to them.
bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLetter(char c) { return IsLower(c) || IsUpper(c); }
bool IsSeparator(char c) { return c == ' ' || c == '-' || c == '.' || c == '_'; }

}  // namespace

// Builds lower snake case in one pass over the trimmed input. Separators turn into underscores one
// for one, so "a__b" keeps both, and bytes outside ASCII are copied unchanged.
std::string MetricNamePart(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  std::string out;
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (IsSeparator(c)) {
      out += '_';
      continue;
    }
    if (i > 0) {
      // Neighbours are read from the input and not from the output, so they still have their case
      // and a separator before c never adds a second underscore.
      char p = s[i - 1];
      char n = i + 1 < s.size() ? s[i + 1] : '\0';
      bool split = (IsLower(p) && (IsUpper(c) || IsDigit(c))) || (IsDigit(p) && IsLetter(c)) ||
                   (IsUpper(p) && IsDigit(c)) || (IsUpper(p) && IsUpper(c) && IsLower(n));
      if (split) out += '_';
    }
    out += IsUpper(c) ? char(c - 'A' + 'a') : c;
  }
  return out;
}

// Each name is the vector, database and record name joined by underscores, each part converted on
// its own: "inventory-agent", "demo" and "sentTotal" give inventory_agent_demo_sent_total. A null
// vector is an error, while a vector with nothing to show gives an empty list.
Result<std::string> gentMeticsJsonPayload(const CCounterDbVecPtr& vec) {
  if (!vec) return Error::New("input CCounterDbVec cannot be nil");
  // All databases are refreshed in a pass of their own, so no record is read before the last
  // PreUpdate has run.
  for (auto& db : vec->Vec) db->PreUpdate();
  const std::string vecName = MetricNamePart(vec->BaseName);
  json::Value list = json::Value::MakeArray();
  for (auto& db : vec->Vec) {
    const std::string prefix = vecName + "_" + MetricNamePart(db->BaseName) + "_";
    for (const auto& rec : db->Vec) {
      // SkipObs is tested first and wins over DumpZero: such a record is left out whatever its
      // value.
      if (rec.SkipObs) continue;
      if (rec.IsZero() && !rec.DumpZero) continue;
      json::Value value;
      bool known = true;
      // The visitor cannot return from the enclosing function, so it leaves its outcome in known
      // and bad, which are checked after the visit.
      std::optional<Error> bad;
      std::visit(
          [&](const auto& ref) {
            using T = std::decay_t<decltype(ref)>;
            if constexpr (std::is_same_v<T, uint64_t*> || std::is_same_v<T, uint32_t*>) {
              value = json::Value(uint64_t(*ref));
            } else if constexpr (std::is_same_v<T, std::atomic<uint64_t>*>) {
              value = json::Value(uint64_t(ref->load(std::memory_order_relaxed)));
            } else if constexpr (std::is_same_v<T, std::function<uint64_t()>>) {
              // An empty function counts as 0 instead of being called, which would throw.
              value = json::Value(uint64_t(ref ? ref() : 0));
            } else if constexpr (std::is_same_v<T, double*> || std::is_same_v<T, float*>) {
              double d = double(*ref);
              // JSON has no form for NaN or infinity. One such value fails the whole payload, not
              // just its own record.
              if (!std::isfinite(d))
                bad = Error::New(std::string("json: unsupported value: ") +
                                 (std::isnan(d) ? "NaN" : d > 0 ? "+Inf" : "-Inf"));
              value = json::Value(d);
            } else if constexpr (std::is_same_v<T, std::string*>) {
              value = json::Value(*ref);
            } else if constexpr (std::is_same_v<T, CAtomicValue*>) {
              // Loads the cell once and sends text as it is. Other kinds go out in their printed
              // form, so a cell holding -4 appears as the string "-4" and not as a number.
              auto held = ref->Load();
              if (const auto* text = std::get_if<std::string>(&held)) {
                value = json::Value(*text);
              } else {
                value = json::Value(ref->String());
              }
            } else {
              known = false;
            }
          },
          rec.Counter);
      if (bad) return Error::Wrap("failed to marshal metrics to JSON", *bad);
      // A counter type without a branch above is left out of the list without an error.
      if (!known) continue;
      json::Value m = json::Value::MakeObject();
      m.Set("name", prefix + MetricNamePart(rec.Name)).Set("value", std::move(value));
      list.Push(std::move(m));
    }
  }
  return json::Write(list);
}

void StatsPusherConfig::SetDefault(const std::string& agentId) {
  TargetURL = DefaultStatsPusherEndpoint(agentId);
  Method = "POST";
  PushInterval = "5m";
}

json::Value StatsPusherConfig::ToJson() const {
  json::Value o = json::Value::MakeObject();
  // An unset target is written as null, so the key is present either way.
  o.Set("targetUrl", TargetURL ? TargetURL->ToJson() : json::Value());
  o.Set("method", Method).Set("sendInterval", PushInterval);
  return o;
}

Error StatsPusherConfig::FromJson(const json::Value& v) {
  // A JSON null is accepted and leaves the current settings as they are.
  if (v.IsNull()) return {};
  if (!v.IsObject()) return Error::New("json: cannot unmarshal " + std::string(json::KindName(v)) + " into StatsPusherConfig");
  // Decodes into a copy and assigns it only at the end, so an input that fails halfway leaves this
  // object unchanged.
  StatsPusherConfig c = *this;
  if (Error e = DecodeTargetURLMember(v, c.TargetURL)) return e;
  if (Error e = json::ObjectDecoder(v, "StatsPusherConfig").Field("method", c.Method).Field("sendInterval", c.PushInterval).Err())
    return e;
  *this = std::move(c);
  return {};
}

// One push: the payload and copies of what the request needs, taken on the
// main loop when the job is made.
class StatsPusherSideJob : public SideJob {
 public:
  // pusher_ is declared first and therefore initialised first. The other members read from it, not
  // from p, which has been moved from by then; keep that order when adding members.
  StatsPusherSideJob(std::shared_ptr<StatsPusher> p, std::string data)
      : pusher_(std::move(p)),
        statsData_(std::move(data)),
        httpClient_(pusher_->httpClient_),
        url_(pusher_->url_),
        method_(pusher_->method_),
        jwtToken_(pusher_->jwtToken_),
        retryInterval_(pusher_->retryInterval_),
        ctx_(pusher_->tctx_.GetCtx()),
        clock_(pusher_->tctx_.GetClock()),
        logger_(pusher_->logger_) {}

  // Runs one push with up to three attempts. Each run ends in exactly one of pushSuccesses or
  // pushFail, so together they equal pushRequests once the jobs are over. The context passed in is
  // ignored: waiting and sending use the one copied from the pusher's thread context.
  Error DoJob(const ContextPtr&) override {
    auto& c = pusher_->counters_;
    ++c.pushRequests;
    // Without a token no attempt is made or counted, and the job fails at once.
    if (jwtToken_.empty()) {
      logger_.Warn("Stats push failed: No JWT token available for this job. Skipping push.");
      ++c.pushFail;
      ++c.pushFailEmptyJwt;
      return Error::New("no JWT token available for stats push");
    }
    Error last;
    for (int i = 1; i <= kPushAttempts; ++i) {
      ++c.pushAttempts;
      logger_.Debugf("Stats push attempt {}/{}", i, kPushAttempts);
      last = attemptPush();
      if (!last) {
        ++c.pushSuccesses;
        return {};
      }
      // Once the context has ended, its error replaces that of the attempt and no further attempt
      // is made.
      if (ctx_->IsDone()) return fail(ctx_->Err());
      if (i < kPushAttempts) {
        logger_.Debugf("Retrying stats push (attempt {}/{})...", i, kPushAttempts);
        // The wait grows with the attempt number: with the default of 1 s it is 1 s after the
        // first failure and 2 s after the second. None follows the last. A true result means the
        // context ended during the wait.
        if (ctx_->WaitFor(std::chrono::duration_cast<Context::Clock::duration>(retryInterval_ * i))) {
          logger_.Debug("Stats pusher shutting down during retry sleep.");
          return fail(ctx_->Err());
        }
      }
    }
    if (!last) last = Error::New(fmt::format("stats push failed after {} attempts without specific error", kPushAttempts));
    return fail(last);
  }
  Error OnJobDone() override {
    logger_.Info("Stats push side job completed successfully");
    return {};
  }
  void OnError(const Error& err) override { logger_.Error("Stats push side job failed", {F("error", err)}); }
  void OnCancelled() override {}

 private:
  // Counts the failure of the job as a whole; failed attempts that are retried do not come through
  // here.
  Error fail(const Error& e) {
    ++pusher_->counters_.pushFail;
    return e;
  }

  // Returns an empty Error only for status 200. Any other status, other 2xx codes included, counts
  // as a failed attempt.
  Error attemptPush() {
    HttpRequest req;
    req.method = method_;
    req.url = url_;
    req.body = statsData_;
    // Built anew for each attempt, so a retry carries a fresh time stamp with the same body and
    // token.
    req.headers = {{"Authorization", "Bearer " + jwtToken_},
                   {"Content-Type", "application/json"},
                   {"X-Timestamp", FormatRFC3339Nano(clock_->Now())}};
    auto resp = httpClient_->Do(ctx_, req);
    if (!resp.ok()) {
      logger_.Errorf("Failed sending HTTP request for stats push: {}", RedactFreeText(resp.error().Message()));
      return resp.error();
    }
    const int status = resp->status;
    if (status == 200) {
      logger_.Debug("Stats push succeeded");
      return {};
    }
    // This redacted and shortened text is used for both the log lines and the error report below.
    std::string body = RedactBodyForLogWithLimit(resp->body, kBodyLogLimit);
    if (status == 401) {
      logger_.Warnf("Stats push received 401 Unauthorized with the provided JWT. Response: {}", body);
      ++pusher_->counters_.pushAttemptFailInvalidJwt;
      return Error::New("stats push unauthorized (JWT invalid)");
    }
    logger_.Warnf("Stats push failed with status {} ({}). Response: {}", status, StatusText(status), body);
    // Reports client errors except 429, with 401 already handled above. The flag belongs to the
    // job, so three 404 answers give one report, and the next push may report again. DoJob still
    // goes on with its remaining attempts.
    if (status >= 400 && status < 500 && status != 429 && !sentryFired_) {
      ReportError(Error::New(fmt::format("stats-pusher: non-retryable HTTP status {} ({}); response={}", status,
                                         StatusText(status), body)),
                  false, "stats-pusher");
      sentryFired_ = true;
    }
    return Error::New(fmt::format("stats push failed with status {}", status));
  }

  // Shared ownership keeps the pusher and its counters alive until the job is released.
  std::shared_ptr<StatsPusher> pusher_;
  std::string statsData_;
  std::shared_ptr<HttpClient> httpClient_;
  std::string url_, method_, jwtToken_;
  Duration retryInterval_;
  ContextPtr ctx_;
  std::shared_ptr<const Clock> clock_;
  Logger logger_;
  bool sentryFired_ = false;
};

StatsPusher::StatsPusher(CThreadCtx& tctx, std::string agentId, std::shared_ptr<HttpClient> client, CountersFn fn)
    : tctx_(tctx), agentId_(std::move(agentId)), httpClient_(std::move(client)), getCounters_(std::move(fn)) {}

StatsPusher::~StatsPusher() { Close(); }

Result<std::shared_ptr<StatsPusher>> StatsPusher::NewStatsPusher(const std::optional<StatsPusherConfigUpdateMessage>& initial,
                                                                 CThreadCtx& tctx, const std::string& agentId,
                                                                 std::shared_ptr<HttpClient> client,
                                                                 CountersFn getCounters) {
  // The constructor is private, so std::make_shared cannot be used. Shared ownership is needed
  // from the start because collectAndSendStats calls shared_from_this.
  std::shared_ptr<StatsPusher> p(new StatsPusher(tctx, agentId, std::move(client), std::move(getCounters)));
  bool verbose = initial && initial->Common && initial->Common->Verbose;
  auto loggers = LoggerCreate("stats pusher", verbose);
  p->baseLogger_ = loggers.base;
  p->logger_ = loggers.fmt;
  p->verbose_ = verbose;
  auto& c = p->counters_;
  p->cdb_ = NewCCounterDb("stats pusher");
  p->cdb_->Add(c.Records());
  p->cdbv_ = NewCCounterDbVec("stats pusher");
  p->cdbv_->Add(p->cdb_);
  // Runs while alive_ is still false, so applying the first config does not touch the timer, which
  // has no callback yet. On error the new object is destroyed, and Close returns early for the
  // same reason.
  if (Error e = p->onConfigChange(initial, true)) {
    p->logger_.Errorf("Failed to parse and validate initial StatsPusher config: {}", e.Message());
    return e;
  }
  p->timerCtx_ = &tctx.GetTimerCtx();
  // The timer gets a raw pointer, which holds because the destructor calls Close and that stops
  // the timer.
  p->timer_.SetCB(p.get(), nullptr);
  p->alive_ = true;
  return p;
}

void StatsPusher::SetVerbose(bool v) {
  if (v == verbose_) return;
  verbose_ = v;
  baseLogger_.SetLevel(v ? Level::Debug : Level::Info);
}

Error StatsPusher::onConfigChange(const std::optional<StatsPusherConfigUpdateMessage>& msg, bool strict) {
  ++counters_.updateConfig;
  Error e = applyConfig(msg, strict);
  ++(e ? counters_.updateConfigFailed : counters_.updateConfigOk);
  return e;
}

// With strict set, a missing section or field is an error; without it, the current value is kept.
// Values that are present are checked the same way in both modes.
Error StatsPusher::applyConfig(const std::optional<StatsPusherConfigUpdateMessage>& msg, bool strict) {
  if (!msg) return strict ? Error::New("configuration message is nil") : Error();
  if (!msg->Pusher && strict) return Error::New("StatsPusher configuration is missing");
  // The common section applies even without the pusher's own section.
  if (msg->Common) {
    SetVerbose(msg->Common->Verbose);
    // An empty token means no change, so an update cannot clear the token.
    if (!msg->Common->JwtToken.empty()) jwtToken_ = msg->Common->JwtToken;
  } else if (strict) {
    return Error::New("common configuration is missing");
  }
  if (!msg->Pusher) return {};
  const StatsPusherConfig& cfg = *msg->Pusher;
  if (cfg.TargetURL) {
    TargetURLConfig copy = *cfg.TargetURL;
    // The agent's own id replaces the one in the message, so the URL names this agent whatever the
    // sender filled in.
    copy.AgentId = agentId_;
    configuredTargetURL_ = copy;
    auto url = copy.ParseRequestUrl();
    if (!url.ok()) return Error::WithCause("failed to parse config URL: " + url.error().Message(), url.error());
    url_ = url.value();
  } else if (strict) {
    return Error::New("TargetURL configuration is missing");
  }
  if (!cfg.Method.empty()) {
    method_ = cfg.Method;
    configuredMethod_ = cfg.Method;
  } else if (strict) {
    return Error::New("HTTP method is missing");
  }
  if (!cfg.PushInterval.empty()) {
    configuredPushInterval_ = cfg.PushInterval;
    auto d = ParseDuration(cfg.PushInterval);
    if (!d.ok())
      return Error::WithCause(fmt::format("failed to parse push interval '{}': {}", cfg.PushInterval, d.error().Message()),
                              d.error());
    const Duration hour = std::chrono::hours(1);
    // The interval must divide one hour evenly: 90 s fits 40 times, while 7m leaves 240 s over and
    // is refused, as is anything above an hour. The 30 s minimum is tested first, which also keeps
    // zero away from the division.
    if (d.value() < std::chrono::seconds(30) || hour.count() % d.value().count() != 0)
      return Error::New(fmt::format("configured push interval ({}) is less than min allowed or can't be aligned ({})",
                                    FormatDuration(d.value()), FormatDuration(std::chrono::seconds(30))));
    // An unchanged interval leaves the running timer alone. A new one re-arms it only if it was
    // started before, so an update ahead of Start does not begin the pushes.
    if (d.value() != interval_) {
      if (alive_) timer_.Stop();
      interval_ = d.value();
      if (alive_ && timerArmedOnce_) startTimer();
    }
  } else if (strict) {
    return Error::New("PushInterval is missing");
  }
  return {};
}

Error StatsPusher::UpdateConfig(const std::optional<StatsPusherConfigUpdateMessage>& msg) {
  Error e = onConfigChange(msg, false);
  if (e) logger_.Errorf("Failed to update StatsPusher config: {}", e.Message());
  return e;
}

StatsPusherConfig StatsPusher::GetActiveConfig() const {
  StatsPusherConfig c;
  c.TargetURL = configuredTargetURL_;
  c.Method = configuredMethod_;
  c.PushInterval = configuredPushInterval_;
  return c;
}

void StatsPusher::startTimer() {
  // Counts the ticks to the next multiple of the interval: at 10:03:20 with 5m, those up to
  // 10:05:00. Working this out from the clock each time keeps delays from adding up.
  timer_.StartTicks(uint32_t(TicksToNextMultiple(timerCtx_->GetUnixMilli(), interval_)));
  timerArmedOnce_ = true;
}

void StatsPusher::Start() {
  startTimer();
  logger_.Info("Stats Pusher started.");
}

void StatsPusher::Close() {
  // Makes a second call harmless, such as the destructor's after an explicit Close.
  if (!alive_) return;
  alive_ = false;
  timer_.Stop();
  logger_.Info("Stats Pusher stopped gracefully.");
}

void StatsPusher::OnEvent(void*) {
  collectAndSendStats();
  // Checked after the collection, so a pusher closed in the meantime is not armed again.
  if (alive_) startTimer();
}

void StatsPusher::collectAndSendStats() {
  CCounterDbVecPtr vec = getCounters_ ? getCounters_() : nullptr;
  if (!vec) {
    logger_.Warn("No counters db vector available to collect stats from.");
    return;
  }
  auto payload = gentMeticsJsonPayload(vec);
  // A payload that cannot be built costs this push only; OnEvent still arms the timer for the next
  // one.
  if (!payload.ok()) {
    logger_.Errorf("Failed to generate stats JSON payload: {}", payload.error().Message());
    return;
  }
  auto job = std::make_shared<StatsPusherSideJob>(shared_from_this(), std::move(payload.value()));
  auto handle = tctx_.GetSideJobMgr().AddRemoteJob(job);
  if (!handle.ok()) logger_.Error("Error adding side job", {F("error", handle.error())});
}

}  // namespace zv
