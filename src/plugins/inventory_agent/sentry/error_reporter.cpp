#include "plugins/inventory_agent/sentry/error_reporter.h"

#include <pthread.h>
#include <fmt/format.h>
#include <pthread.h>
#include <unistd.h>

#include "core/build_info.h"
#include "core/env.h"
#include "base/duration.h"
#include "base/fault.h"
#include "base/gofmt.h"
#include "core/sentry.h"
#include "json/decode.h"
#include "plugins/inventory_agent/common/redact.h"

namespace zv {

namespace {

constexpr size_t kMaxErrorBodyRead = 65536;
// Pause between attempts of a direct send. The worker makes one attempt per event, so it never
// waits this long.
constexpr auto kCrashRetryWait = std::chrono::milliseconds(200);

std::string HostName() {
  char buf[256] = {};
  // Passing one byte less than the zeroed buffer keeps a terminator in place even if the name is
  // cut.
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

}  // namespace

// Walks the text line by line and skips what doesn't fit, so a damaged dump gives fewer frames,
// not an error. For example, "/opt/agent(main+0x1d) [0x4011]" gives File "/opt/agent", Function
// "main" and Offset "+0x1d"; the bracketed address is not kept.
std::vector<StackFrame> parseStacktrace(std::string_view text) {
  std::vector<StackFrame> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // The last line may have no newline; the text then becomes empty, which ends the loop.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.empty()) continue;
    // binary(function+0xoff) [0xaddr]
    size_t open = line.find('(');
    size_t close = line.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) continue;
    StackFrame f;
    f.File = std::string(line.substr(0, open));
    std::string_view inner = line.substr(open + 1, close - open - 1);
    // Searching from the right splits at the final plus, so an earlier one stays in the function
    // name. "(+0x1234)" leaves Function empty and still fills Offset.
    size_t plus = inner.rfind('+');
    if (plus != std::string_view::npos) {
      f.Function = std::string(inner.substr(0, plus));
      f.Offset = std::string(inner.substr(plus));
    } else {
      f.Function = std::string(inner);
    }
    if (f.File.empty() && f.Function.empty()) continue;
    out.push_back(std::move(f));
  }
  return out;
}

json::Value Event::ToJson() const {
  json::Value o = json::Value::MakeObject();
  o.Set("agentId", AgentID).Set("timestamp", FormatRFC3339Nano(Timestamp)).Set("eventType", EventType);
  // Empty strings are left out of the object, unlike the three members above, which are written
  // even when empty.
  auto opt = [&](const char* k, const std::string& v) {
    if (!v.empty()) o.Set(k, v);
  };
  opt("severity", Severity);
  opt("message", Message);
  opt("stacktrace", Stacktrace);
  if (!StackFrames.empty()) {
    json::Value frames = json::Value::MakeArray();
    for (const auto& f : StackFrames) {
      json::Value j = json::Value::MakeObject();
      if (!f.Function.empty()) j.Set("function", f.Function);
      if (!f.File.empty()) j.Set("file", f.File);
      if (f.Line) j.Set("line", f.Line);
      if (!f.Offset.empty()) j.Set("offset", f.Offset);
      frames.Push(std::move(j));
    }
    o.Set("stackFrames", std::move(frames));
  }
  opt("os", OS);
  opt("arch", Arch);
  opt("hostname", Hostname);
  // Zero counts as unset here, so an event from the first second of uptime carries no uptimeSec.
  if (PID) o.Set("pid", PID);
  if (UptimeSec) o.Set("uptimeSec", UptimeSec);
  opt("environment", Environment);
  opt("release", Release);
  opt("component", Component);
  opt("buildGitSha", BuildGitSHA);
  if (!Tags.empty()) o.Set("tags", json::Value::FromMap(Tags));
  return o;
}

void SentryConfig::SetDefault(const std::string& agentId) {
  Enabled = true;
  TargetURL = DefaultErrorReporterEndpoint(agentId);
  Method = "POST";
  TimeoutMs = 10000;
}

json::Value SentryConfig::ToJson() const {
  json::Value o = json::Value::MakeObject();
  o.Set("enabled", Enabled);
  o.Set("targetUrl", TargetURL ? TargetURL->ToJson() : json::Value());
  o.Set("method", Method);
  if (TimeoutMs) o.Set("timeoutMs", TimeoutMs);
  return o;
}

Error SentryConfig::FromJson(const json::Value& v) {
  if (v.IsNull()) return {};
  if (!v.IsObject()) return Error::New("json: cannot unmarshal " + std::string(json::KindName(v)) + " into SentryConfig");
  // Decoding goes into a copy that is assigned only after both steps succeed, so an error leaves
  // this object unchanged.
  SentryConfig c = *this;
  if (Error e = DecodeTargetURLMember(v, c.TargetURL)) return e;
  if (Error e = json::ObjectDecoder(v, "SentryConfig")
                    .Field("enabled", c.Enabled)
                    .Field("method", c.Method)
                    .Field("timeoutMs", c.TimeoutMs)
                    .Err())
    return e;
  *this = std::move(c);
  return {};
}

Sentry::Sentry(CThreadCtx* tctx, std::string agentId, std::shared_ptr<HttpClient> client)
    : tctx_(tctx), agentId_(std::move(agentId)), httpClient_(std::move(client)) {
  // The queue and the context callback set in NewSentry signal the same notifier, so the worker
  // has one thing to wait on for both new events and shutdown.
  eventsCh_.SetNotifier(&notifier_);
}

// Close returns at once if the instance never became alive or was closed before, so cancelling and
// joining are repeated here. The callback must be unregistered because it holds a raw pointer to
// notifier_, a member about to be destroyed.
Sentry::~Sentry() {
  Close();
  if (cancel_) cancel_();
  if (worker_.joinable()) worker_.join();
  if (ctx_ && cancelCb_) ctx_->Unregister(cancelCb_);
}

Result<std::shared_ptr<Sentry>> Sentry::NewSentry(const std::optional<SentryConfigUpdateMessage>& initial,
                                                  CThreadCtx* tctx, const std::string& agentId,
                                                  std::shared_ptr<HttpClient> client) {
  if (!tctx) return Error::New("sentry create args are nil");
  if (!client) return Error::New("sentry http client is missing");
  // The constructor is private, which rules out make_shared. Shared ownership is required because
  // Start calls shared_from_this.
  std::shared_ptr<Sentry> s(new Sentry(tctx, agentId, std::move(client)));
  s->startTime_ = std::chrono::system_clock::now();
  auto loggers = LoggerCreate("sentry", false);
  s->baseLogger_ = loggers.base;
  s->logger_ = loggers.fmt;
  auto& c = s->counters_;
  s->cdb_ = NewCCounterDb("sentry");
  s->cdb_->Add(c.Records());
  s->cdbv_ = NewCCounterDbVec("sentry");
  s->cdbv_->Add(s->cdb_);
  // The first config is applied strictly: a missing section, URL, method or timeout makes creation
  // fail before any context exists.
  if (Error e = s->onConfigChange(initial, true)) {
    s->logger_.Errorf("Failed to parse and validate initial Sentry config: {}", e.Message());
    return e;
  }
  std::tie(s->ctx_, s->cancel_) = Context::WithCancel(tctx->GetCtx());
  // The callback takes a plain pointer to the notifier; capturing the shared pointer would let the
  // context keep its own owner alive.
  Notifier* n = &s->notifier_;
  s->cancelCb_ = s->ctx_->OnDone([n] { n->Notify(); });
  s->alive_ = true;
  return s;
}

// The lock covers only the copy of the pointer. A caller can go on using its snapshot after an
// update has published a newer one.
std::shared_ptr<const Sentry::ActiveSettings> Sentry::Settings() const {
  std::lock_guard lk(mu_);
  return settings_;
}

Error Sentry::onConfigChange(const std::optional<SentryConfigUpdateMessage>& msg, bool strict) {
  ++counters_.updateConfig;
  // Starting from the current settings lets a partial update keep what it doesn't mention.
  // applyConfig locks mu_ itself, and the mutex isn't recursive, so it must not be held across
  // that call.
  ActiveSettings next = *Settings();
  Error e = applyConfig(msg, strict, next);
  {
    // What was applied before an error stays, as with the other modules.
    std::lock_guard lk(mu_);
    settings_ = std::make_shared<const ActiveSettings>(std::move(next));
  }
  ++(e ? counters_.updateConfigFailed : counters_.updateConfigOk);
  return e;
}

// Applies fields in order and stops at the first error. If an update brings a new token,
// enabled=false and a bad URL, the token and the flag take effect while URL, headers, method and
// timeout keep their old values. With strict off, missing parts are skipped instead of failing.
Error Sentry::applyConfig(const std::optional<SentryConfigUpdateMessage>& msg, bool strict, ActiveSettings& next) {
  if (!msg) return strict ? Error::New("configuration message is nil") : Error();
  if (msg->Common) {
    if (msg->Common->Verbose != verbose_) {
      verbose_ = msg->Common->Verbose;
      baseLogger_.SetLevel(verbose_ ? Level::Debug : Level::Info);
    }
    if (!msg->Common->JwtToken.empty()) next.jwtToken = msg->Common->JwtToken;
  } else if (strict) {
    return Error::New("common configuration is missing");
  }
  if (!msg->Sentry) return strict ? Error::New("Sentry configuration is missing") : Error();
  const SentryConfig& cfg = *msg->Sentry;
  // The flag has no unset state, so whenever a Sentry section is present it overwrites the current
  // one.
  next.enabled = cfg.Enabled;
  if (cfg.TargetURL) {
    TargetURLConfig copy = *cfg.TargetURL;
    // The instance's own agent id replaces whatever the message carried, before the URL is built.
    copy.AgentId = agentId_;
    {
      std::lock_guard lk(mu_);
      // Stored ahead of parsing, so GetActiveConfig returns the latest configured target even if
      // its URL was rejected and sends still use the previous one.
      configuredTargetURL_ = copy;
    }
    auto url = copy.ParseRequestUrl();
    if (!url.ok()) return Error::WithCause("failed to parse sentry URL: " + url.error().Message(), url.error());
    next.url = url.value();
    next.headers = copy.HTTPHeaders;
  } else if (strict) {
    return Error::New("TargetURL configuration is missing");
  }
  if (!cfg.Method.empty()) {
    next.method = cfg.Method;
  } else if (strict) {
    return Error::New("HTTP method is missing");
  }
  if (cfg.TimeoutMs > 0) {
    next.timeout = std::chrono::milliseconds(cfg.TimeoutMs);
  } else if (strict) {
    return Error::New("timeout is missing or invalid");
  }
  return {};
}

Error Sentry::UpdateConfig(const std::optional<SentryConfigUpdateMessage>& msg) {
  Error e = onConfigChange(msg, false);
  if (e) logger_.Errorf("Failed to update Sentry config: {}", e.Message());
  return e;
}

SentryConfig Sentry::GetActiveConfig() const {
  auto s = Settings();
  SentryConfig c;
  c.Enabled = s->enabled;
  {
    std::lock_guard lk(mu_);
    c.TargetURL = configuredTargetURL_;
  }
  c.Method = s->method;
  c.TimeoutMs = s->timeout.count();
  return c;
}

void Sentry::Start() {
  if (!alive_ || worker_.joinable()) return;
  auto self = shared_from_this();
  worker_ = std::thread([self] {
    pthread_setname_np(pthread_self(), "zv-sentry");
    RunGuarded("sentry", [self] { self->loop(); });
  });
  logger_.Info("Sentry module started.");
}

void Sentry::Close() {
  // The exchange lets just one caller run the shutdown, even if several threads close at once.
  if (!alive_.exchange(false)) return;
  logger_.Info("Sentry module stopped gracefully.");
  // The worker ends with the thread context; a module closed before that
  // (tests) ends its own.
  if (cancel_) cancel_();
  // A thread can't join itself, so a call made from the worker skips the join.
  if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
}

Event Sentry::buildEvent(const std::string& type, const std::string& message, const Error& err,
                         const std::string& stack) const {
  Event ev;
  ev.EventType = type;
  ev.Timestamp = std::chrono::system_clock::now();
  ev.Severity = type == "panic" ? "fatal" : "error";
  // An explicit message wins; the error's text is used only when the message is empty.
  ev.Message = message.empty() && err ? err.Message() : message;
  if (!stack.empty()) {
    ev.Stacktrace = stack;
    ev.StackFrames = parseStacktrace(stack);
  }
  ev.AgentID = agentId_;
  ev.OS = "linux";
  ev.Arch = "amd64";
  ev.PID = ::getpid();
  // Counted from creation of this instance and cut to whole seconds: 59.9 s becomes 59.
  ev.UptimeSec = std::chrono::duration_cast<std::chrono::seconds>(ev.Timestamp - startTime_).count();
  ev.Hostname = HostName();
  ev.Environment = Env().ZentrovaEnvironment;
  const auto& b = GetBuildInfo();
  ev.Release = b.version;
  ev.BuildGitSHA = b.commit;
  ev.Tags = {{"runtime.name", "c++"}, {"runtime.version", std::string("g++ ") + __VERSION__}, {"os.name", "linux"}};
  if (!ev.Severity.empty()) ev.Tags["level"] = ev.Severity;
  auto tag = [&](const char* k, const std::string& v) {
    if (!v.empty()) ev.Tags[k] = v;
  };
  tag("build.version", b.version);
  tag("build.commit", b.commit);
  tag("build.date", b.date);
  tag("build.time", b.time);
  tag("build.user", b.user);
  return ev;
}

bool Sentry::ReportError(const Error& err, bool withStack, const std::string& component) {
  if (!err) return false;
  // The stack is captured only on request, and here on the caller's thread, since the worker's
  // stack would say nothing about the error.
  Event ev = buildEvent("error", err.Message(), err, withStack ? CaptureStackTrace(2) : "");
  ev.Component = component;
  return EnqueueEvent(std::move(ev));
}

bool Sentry::EnqueueEvent(std::optional<Event> ev) {
  if (!ev) {
    logger_.Warn("Sentry enqueue dropped: event is nil");
    return false;
  }
  if (!Settings()->enabled) {
    logger_.Debug("Sentry enqueue skipped: module disabled");
    return false;
  }
  // Copied first because the event is moved into the queue and the type is still needed for the
  // log line.
  std::string type = ev->EventType;
  // A full queue, 256 events, refuses the new event and keeps those already waiting.
  if (!eventsCh_.TrySend(std::move(*ev))) {
    ++counters_.sendDroppedQueue;
    logger_.Warn("Sentry queue is full, dropping event");
    return false;
  }
  ++counters_.sendQueued;
  logger_.Debugf("Sentry event queued: type={}", type);
  return true;
}

Error Sentry::ReportPanic(const std::string& value, const std::string& stack) {
  return SendPanicEvent(buildEvent("panic", value, {}, stack));
}

Error Sentry::ReportFatal(const Error& err, const std::string& component) {
  Event ev = buildEvent("error", err.Message(), err, CaptureStackTrace(2));
  ev.Component = component;
  return SendPanicEvent(std::move(ev));
}

Error Sentry::SendPanicEvent(std::optional<Event> ev) {
  if (!ev) {
    logger_.Warn("Sentry panic send skipped: event is nil");
    return Error::New("event is nil");
  }
  if (!Settings()->enabled) {
    logger_.Debug("Sentry panic send skipped: module disabled");
    // A disabled module reports success here, whereas EnqueueEvent returns false in the same case.
    return {};
  }
  logger_.Warnf("Sentry panic send started: type={}", ev->EventType);
  // The background context keeps an agent shutdown from cutting off the report. With a timeout of
  // 10000 ms, three attempts and two 200 ms pauses can hold the caller for about 30.4 s.
  return sendWithRetries(Context::Background(), *ev, 3);
}

void Sentry::loop() {
  for (;;) {
    // The epoch must be read before the two checks. An event or cancellation arriving between them
    // and the wait then changes the epoch and the wait ends; read later, that signal would be
    // missed.
    uint64_t epoch = notifier_.Epoch();
    // Checked ahead of the queue, so events still waiting at shutdown are not sent.
    if (ctx_->IsDone()) return;
    if (auto ev = eventsCh_.TryRecv()) {
      (void)sendWithRetries(ctx_, *ev, 1);
      continue;
    }
    notifier_.WaitChange(epoch);
  }
}

// Counts one request per call and one attempt per try. Any error from sendOnce is retried,
// whatever its cause, and the last one is returned. A send ended by its context counts as neither
// success nor failure.
Error Sentry::sendWithRetries(const ContextPtr& ctx, Event& ev, int attempts) {
  ++counters_.sendRequests;
  Error last;
  for (int i = 1; i <= attempts; ++i) {
    ++counters_.sendAttempts;
    last = sendOnce(ctx, ev);
    if (!last) {
      ++counters_.sendSuccesses;
      return {};
    }
    if (ctx->IsDone()) return ctx->Err();
    // No pause follows the final attempt, so three attempts have two waits. Cancellation during a
    // wait ends the send.
    if (i < attempts && ctx->WaitFor(kCrashRetryWait)) return ctx->Err();
  }
  ++counters_.sendFailures;
  return last;
}

Error Sentry::sendOnce(const ContextPtr& ctx, Event& ev) {
  if (ev.AgentID.empty()) ev.AgentID = agentId_;
  auto s = Settings();
  if (ev.AgentID.empty()) return Error::New("agent_id is required");
  if (ev.EventType.empty()) return Error::New("event_type is required");
  if (ev.Timestamp == std::chrono::system_clock::time_point{}) return Error::New("timestamp is required");
  if (s->jwtToken.empty()) {
    ++counters_.sendDroppedNoJwt;
    return Error::New("missing JWT token for sentry send");
  }
  if (s->url.empty()) return Error::New("sentry URL is not configured");
  if (s->method.empty()) return Error::New("sentry method is not configured");
  HttpRequest req;
  req.method = s->method;
  req.url = s->url;
  req.body = json::Write(ev.ToJson());
  std::vector<std::pair<std::string, std::string>> headers = {
      {"Authorization", "Bearer " + s->jwtToken},
      {"Content-Type", "application/json"},
      {"X-Timestamp", FormatRFC3339Nano(std::chrono::system_clock::now())}};
  for (const auto& [k, v] : s->headers) {
    std::string name = CanonicalHeaderKey(k);
    bool replaced = false;
    for (auto& h : headers)
      if (h.first == name) {
        h.second = v;
        replaced = true;
      }
    if (!replaced) headers.emplace_back(name, v);
  }
  req.headers = std::move(headers);
  ContextPtr attemptCtx = ctx;
  Context::CancelFunc cancel;
  if (s->timeout.count() > 0)
    std::tie(attemptCtx, cancel) = Context::WithTimeout(ctx, SaturatedMillis(s->timeout.count()));
  auto resp = httpClient_->Do(attemptCtx, req);
  if (cancel) cancel();
  if (!resp.ok()) {
    logger_.Warnf("Sentry send failed: {}", RedactFreeText(resp.error().Message()));
    return Error::Wrap("send request", resp.error());
  }
  if (resp->status >= 200 && resp->status <= 299) return {};
  std::string body = resp->body.substr(0, kMaxErrorBodyRead);
  std::string shown = RedactBodyForLogWithLimit(body, kBodyLogLimit);
  if (resp->status == 401) {
    logger_.Warnf("Sentry send unauthorized (JWT invalid). Response: {}", shown);
    return Error::New("sentry send unauthorized (JWT invalid): " + shown);
  }
  logger_.Warnf("Sentry send failed with status {} ({}). Response: {}", resp->status, StatusText(resp->status), shown);
  return Error::New(fmt::format("sentry send failed with status {}: {}", resp->status, shown));
}

}  // namespace zv
