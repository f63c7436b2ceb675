/*
 * Turns a collection's SNMP settings into a client and runs its GET, GETNEXT and batched GET
 * requests through a replaceable session. NewClientFromParams copies the settings into a
 * ClientConfig, NewClient checks them and has a factory build the session, and the client then
 * expects Connect, requests, Finalize and Close. Requests share counters, an optional rate limiter
 * and a running total of result bytes, so limits hold across calls, not per call. Error-status
 * answers and an exhausted byte budget become errors that carry a fixed sentinel as their cause.
 * Finalize turns the counters and the two time stamps into the metadata that ToJson writes.
 */
#include "plugins/inventory_agent/collectors/snmp/client.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>

#include "base/duration.h"
#include "snmp/session.h"

namespace zv {

// The code is the index into the table, so the order of the 19 names matters and the bound below
// must grow with it: 18 gives "InconsistentName", 19 gives "SNMPError(19)".
std::string SnmpErrorStatusName(int code) {
  static const char* names[] = {"NoError",      "TooBig",        "NoSuchName",         "BadValue",
                                "ReadOnly",     "GenErr",        "NoAccess",           "WrongType",
                                "WrongLength",  "WrongEncoding", "WrongValue",         "NoCreation",
                                "InconsistentValue", "ResourceUnavailable", "CommitFailed", "UndoFailed",
                                "AuthorizationError", "NotWritable", "InconsistentName"};
  if (code >= 0 && code <= 18) return names[code];
  return fmt::format("SNMPError({})", code);
}

// With Op "GET", Code 2 and Index 3 this reads "snmp: GET error NoSuchName (index 3)".
std::string ProtocolError::Message() const {
  return fmt::format("snmp: {} error {} (index {})", Op, SnmpErrorStatusName(Code), Index);
}

// One shared object, attached as the cause by ProtocolStatusError, while the message in front of
// it varies with the operation, code and index.
const Error& ErrProtocolStatus() {
  static const Error e = Error::New("snmp: error-status in response");
  return e;
}

Error ProtocolStatusError(const ProtocolError& pe) { return Error::WithCause(pe.Message(), ErrProtocolStatus()); }

const Error& ErrWalkTooBig() {
  static const Error e = Error::New("snmp: walk exceeded MaxOidsPerWalk");
  return e;
}

const Error& ErrResultTooLarge() {
  static const Error e = Error::New("snmp: result exceeds the collection's byte budget");
  return e;
}

// Stops at the first varbind that goes over the budget; those before it stay counted.
Error Client::Charge(const std::vector<snmp::VarBind>& vbs) {
  for (const auto& vb : vbs)
    if (Error e = Charge(vb)) return e;
  return {};
}

// Adds to a total kept for the client's whole life, so many small answers reach the limit just as
// one large answer does. A limit of zero or less turns the check off, and nothing is counted then.
Error Client::Charge(const snmp::VarBind& vb) {
  if (cfg_.MaxResultBytes <= 0) return {};
  resultBytes_ += vb.name.size() + sizeof(SnmpPdu);
  // Only string values add their length; for the other kinds the fixed sizeof(SnmpPdu) share
  // stands for the value.
  if (const auto* s = std::get_if<std::string>(&vb.value.v)) resultBytes_ += s->size();
  // Reaching the limit exactly is allowed: with a limit of 1000, a total of 1000 passes and 1001
  // fails.
  if (resultBytes_ <= uint64_t(cfg_.MaxResultBytes)) return {};
  return Fail(Error::WithCause(
      fmt::format("{} of {} bytes", ErrResultTooLarge().Message(), cfg_.MaxResultBytes), ErrResultTooLarge()));
}

std::string QueryStatusText(QueryStatus s) {
  switch (s) {
    case QueryStatus::OK: return "OK";
    case QueryStatus::ERROR_TIMEOUT: return "ERROR_TIMEOUT";
    case QueryStatus::ERROR_CREDS: return "ERROR_CREDS";
    case QueryStatus::ERROR_TARGET: return "ERROR_TARGET";
    case QueryStatus::ERROR_OTHER: return "ERROR_OTHER";
  }
  // Reached only for a value outside the enumerators. Keeping this out of a default label lets a
  // compiler warn when a new status has no case.
  return "ERROR_OTHER";
}

std::string FormatRFC3339Local(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t sec = ns / 1000000000, frac = ns % 1000000000;
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder. For ns =
  // -1, sec is 0 and frac is -1; the correction gives sec -1 and frac 999999999, the same instant
  // with a fraction that can be printed.
  if (frac < 0) {
    frac += 1000000000;
    --sec;
  }
  std::time_t tt = std::time_t(sec);
  std::tm tm{};
  localtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac) {
    // Padding to nine digits keeps the leading zeros, and trimming then drops the trailing ones:
    // 5000000 ns becomes "005000000", then ".005". The trimming loop ends because frac is not zero
    // here.
    std::string f = fmt::format("{:09}", frac);
    while (f.back() == '0') f.pop_back();
    out += "." + f;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  // The sign is taken first so that the divisions work on a positive number: -12600 seconds gives
  // '-', 3 hours and 1800 / 60 = 30 minutes, printed as "-03:30".
  off = std::labs(off);
  return out + fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
}

json::Value QueryMetadata::ToJson() const {
  json::Value o = json::Value::MakeObject();
  o.Set("requestCount", RequestCount)
      .Set("responseCount", ResponseCount)
      .Set("oidsRequested", OidsRequested)
      .Set("oidsReceived", OidsReceived)
      .Set("oidsBound", OidsBound)
      .Set("bytesSent", BytesSent)
      .Set("bytesReceived", BytesReceived)
      .Set("queryTimeMs", QueryTimeMs)
      .Set("status", Status);
  // A query without an error text has no errorMessage key at all, rather than an empty one.
  if (!ErrorMessage.empty()) o.Set("errorMessage", ErrorMessage);
  o.Set("startedAt", FormatRFC3339Local(StartedAt)).Set("completedAt", FormatRFC3339Local(CompletedAt));
  return o;
}

// The fallback for sessions without pipelining: it asks one list at a time and ignores the window.
// It stops at the first failed request or the first answer with an error status.
snmp::ManyGets SnmpSession::GetMany(const ContextPtr& ctx, std::span<const snmp::OidList> lists, size_t) {
  snmp::ManyGets out;
  for (const auto& l : lists) {
    // Counted before the request goes out, so a request that fails is in sent but has no entry in
    // answers.
    ++out.sent;
    auto r = Get(ctx, l);
    if (!r.ok()) {
      out.err = r.error();
      break;
    }
    // Must be read before the answer is moved away. The answer with the error status is still
    // stored, as the last one, so that the caller can report its code and index.
    const bool stop = r->errorStatus != 0;
    out.answers.push_back(std::move(r.value()));
    if (stop) break;
  }
  return out;
}

namespace {

// The client's view of the protocol engine.
class EngineSession : public SnmpSession {
 public:
  explicit EngineSession(snmp::SessionConfig cfg) : s_(std::move(cfg)) {}
  Error Connect() override { return s_.Connect(); }
  void Close() override { s_.Close(); }
  std::string EngineID() const override { return s_.EngineID(); }
  Result<snmp::Pdu> Get(const ContextPtr& ctx, snmp::OidList oids) override { return s_.Get(ctx, oids); }
  Result<snmp::Pdu> GetNext(const ContextPtr& ctx, snmp::OidList oids) override {
    return s_.GetNext(ctx, oids);
  }
  Result<snmp::Pdu> GetBulk(const ContextPtr& ctx, snmp::OidList oids, uint8_t nonRepeaters,
                            uint32_t maxRepetitions) override {
    return s_.GetBulk(ctx, oids, nonRepeaters, maxRepetitions);
  }
  // Replaces the one-at-a-time fallback of the base class, so the window reaches the engine.
  snmp::ManyGets GetMany(const ContextPtr& ctx, std::span<const snmp::OidList> lists, size_t window) override {
    return s_.GetMany(ctx, lists, window);
  }

 private:
  snmp::Session s_;
};

std::string Lower(std::string s) {
  // The unsigned char parameter matters: std::tolower is undefined for a negative value other than
  // EOF, which a plain char above 127 can be.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}
std::string Upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

// Expects a configuration that has passed NewClient: V3 is dereferenced without a check, and a
// version other than 3 is taken as v2c.
Result<std::unique_ptr<SnmpSession>> EngineSessionFor(const ClientConfig& c) {
  snmp::SessionConfig s;
  s.target = c.Target;
  s.numericHost = c.NumericHost;
  s.port = c.Port ? c.Port : 161;
  s.timeout = c.Timeout;
  s.retries = int(std::max<int64_t>(c.Retries, 0));
  std::string v = Lower(c.Version);
  if (v == "3" || v == "v3") {
    s.version = 3;
    const SnmpV3Config& v3 = *c.V3;
    std::string level = Lower(v3.SecurityLevel);
    if (level == "authpriv" || level == "auth_priv") {
      s.securityFlags = snmp::kAuthFlag | snmp::kPrivFlag;
    } else if (level == "authnopriv" || level == "auth_no_priv") {
      s.securityFlags = snmp::kAuthFlag;
    }
    s.contextName = v3.ContextName;
    s.userName = v3.SecurityName;
    std::string ap = Upper(v3.AuthProtocol);
    // The comparison is on the upper-case name. A name outside these three, the empty one
    // included, becomes None, which clears the security flags at the end of this branch.
    s.auth = ap == "SHA256"   ? snmp::AuthProto::SHA256
             : ap == "SHA384" ? snmp::AuthProto::SHA384
             : ap == "SHA512" ? snmp::AuthProto::SHA512
                              : snmp::AuthProto::None;
    s.authPass = v3.AuthPass;
    std::string pp = Upper(v3.PrivProtocol);
    s.priv = pp == "AES128"   ? snmp::PrivProto::AES128
             : pp == "AES192" ? snmp::PrivProto::AES192
             : pp == "AES256" ? snmp::PrivProto::AES256
                              : snmp::PrivProto::None;
    s.privPass = v3.PrivPass;
    // Without a protocol the level falls back to what is left.
    if (s.auth == snmp::AuthProto::None) s.securityFlags = 0;
    // Clears the privacy bit alone, so "authpriv" with SHA256 but no known privacy protocol keeps
    // authentication. The cast is there because ~ works on an int.
    if (s.priv == snmp::PrivProto::None) s.securityFlags &= uint8_t(~snmp::kPrivFlag);
  } else {
    s.version = 2;
    s.community = c.Community;
  }
  return std::unique_ptr<SnmpSession>(std::make_unique<EngineSession>(std::move(s)));
}

}  // namespace

class UdpSessionFactory final : public SnmpSessionFactory {
 public:
  Result<std::unique_ptr<SnmpSession>> NewSession(const ClientConfig& cfg) const override {
    return EngineSessionFor(cfg);
  }
};

const SnmpSessionFactory& EngineSessionFactory() {
  static const UdpSessionFactory factory;
  return factory;
}

Client::Client(ClientConfig cfg, std::unique_ptr<SnmpSession> session)
    : cfg_(std::move(cfg)), session_(std::move(session)) {
  // Reads cfg_, since the parameter has been moved from by now. Without a positive rate there is
  // no limiter, which makes Budget succeed at once and lets GetBatched have several requests in
  // flight.
  if (cfg_.RateLimitBps > 0) limiter_.emplace(double(cfg_.RateLimitBps), cfg_.RateLimitBps);
}

// Takes the configuration by value because it fills in the port. The checks come before the
// session is built, so a bad configuration never reaches the factory.
Result<std::unique_ptr<Client>> NewClient(ClientConfig cfg, const SnmpSessionFactory* sessions) {
  if (cfg.Target.empty()) return Error::New("snmp: target is required");
  if (cfg.Port == 0) cfg.Port = 161;
  if (cfg.MaxOidsPerGetBatch <= 0)
    return Error::New("snmp: maxOidsPerPdu must be > 0 (caller must run SnmpParams.ApplyDefaultsIfUnset upstream)");
  if (cfg.MaxRepeatingOidsPerPdu <= 0)
    return Error::New(
        "snmp: maxRepeatingOidsPerPdu must be > 0 (caller must run SnmpParams.ApplyDefaultsIfUnset upstream)");
  std::string v = cfg.Version;
  std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return std::tolower(c); });
  // An empty version means v2c; EngineSessionFor agrees, as it treats whatever is not 3 that way.
  if (v.empty() || v == "2c" || v == "v2c") {
    if (cfg.Community.empty()) return Error::New("snmp: community is required for SNMPv2c");
  } else if (v == "3" || v == "v3") {
    if (!cfg.V3) return Error::New("snmp: v3 credentials are required for SNMPv3");
  } else {
    return Error::New("snmp: unsupported version " + Quote(cfg.Version));
  }
  // The session has to be built before cfg is moved into the client below. A null factory pointer
  // selects the engine's own.
  auto session = (sessions ? *sessions : EngineSessionFactory()).NewSession(cfg);
  if (!session.ok()) return session.error();
  return std::make_unique<Client>(std::move(cfg), std::move(session.value()));
}

Result<std::unique_ptr<Client>> NewClientFromParams(const SnmpConnectParams& params,
                                                    const SnmpSessionFactory* sessions) {
  ClientConfig cfg;
  cfg.Target = params.Target.Host;
  cfg.NumericHost = params.Target.NumericOnly;
  // The range is checked before the narrowing cast: 70000 would otherwise wrap to port 4464
  // instead of falling back to 161.
  cfg.Port = params.Target.Port > 0 && params.Target.Port <= 65535 ? uint16_t(params.Target.Port) : 161;
  cfg.Version = params.Auth.Version;
  cfg.Community = params.Auth.Community;
  cfg.V3 = params.Auth.V3;
  cfg.Timeout = SaturatedMillis(params.Params.TimeoutMs);
  cfg.Retries = params.Params.Retries;
  cfg.MaxOidsPerGetBatch = params.Params.MaxOidsPerPdu;
  cfg.MaxRepetitions = params.Params.MaxRepetitions;
  cfg.MaxRepeatingOidsPerPdu = params.Params.MaxRepeatingOidsPerPdu;
  cfg.RateLimitBps = params.Params.RateLimitBps;
  // The byte budget is a constant of the program, not one of the collection's parameters.
  cfg.MaxResultBytes = kCollectionByteBudget;
  return NewClient(std::move(cfg), sessions);
}

Error Client::Connect() {
  // Set before anything can fail, so that Finalize has a start time for a failed connection too.
  startedAt_ = std::chrono::system_clock::now();
  if (!session_) return Fail(Error::New("snmp: no session"));
  if (Error e = session_->Connect()) return Fail(e);
  return {};
}

void Client::Close() {
  if (session_) session_->Close();
}

std::string Client::EngineID() const { return session_ ? session_->EngineID() : std::string(); }

// Without a limiter the empty Error means success and no waiting.
Error Client::Budget(const ContextPtr& ctx, int64_t bytes) { return limiter_ ? limiter_->Wait(ctx, bytes) : Error(); }

// The common path of Get, GetNext and the one-at-a-time form of GetBatched. It uses the session
// without a check, so a successful Connect must come first.
Result<std::vector<SnmpPdu>> Client::Plain(const ContextPtr& ctx, snmp::OidList oids, bool next) {
  // Sizes are estimated at 40 bytes per OID, not measured: 10 OIDs reserve 400 bytes and add 400
  // to bytesSent_. Received bytes are estimated the same way from the varbinds.
  int64_t estimate = 40 * int64_t(oids.size());
  // Comes before the counters, so a wait that fails leaves no trace of a request that was never
  // sent.
  if (Error e = Budget(ctx, estimate)) return e;
  ++requests_;
  oidsReq_ += oids.size();
  bytesSent_ += uint64_t(estimate);
  auto resp = next ? session_->GetNext(ctx, oids) : session_->Get(ctx, oids);
  if (!resp.ok()) return Fail(resp.error());
  ++responses_;
  oidsRecv_ += resp->varbinds.size();
  bytesRecv_ += 40 * resp->varbinds.size();
  if (resp->errorStatus != 0) {
    ProtocolError pe{next ? "GETNEXT" : "GET", uint8_t(resp->errorStatus), uint8_t(resp->errorIndex)};
    return Fail(ProtocolStatusError(pe));
  }
  // Must precede the conversion below, which moves the varbinds out and would leave nothing to
  // measure.
  if (Error e = Charge(resp->varbinds)) return e;
  std::vector<SnmpPdu> out;
  out.reserve(resp->varbinds.size());
  for (auto& vb : resp->varbinds) out.push_back(PduFromVarBind(std::move(vb)));
  return out;
}

Result<std::vector<SnmpPdu>> Client::Get(const ContextPtr& ctx, const std::vector<std::string>& oids) {
  return Plain(ctx, oids, false);
}

Result<std::vector<SnmpPdu>> Client::GetNext(const ContextPtr& ctx, const std::vector<std::string>& oids) {
  return Plain(ctx, oids, true);
}

// Splits the OIDs into requests of at most MaxOidsPerGetBatch and joins the answers in request
// order. On failure, partial, when given, receives what was collected before it.
Result<std::vector<SnmpPdu>> Client::GetBatched(const ContextPtr& ctx, const std::vector<std::string>& oids,
                                                std::vector<SnmpPdu>* partial) {
  std::vector<SnmpPdu> all;
  all.reserve(oids.size());
  const size_t per = size_t(std::max<int64_t>(cfg_.MaxOidsPerGetBatch, 1));
  // Rounds up: 250 OIDs at 100 per request give (250 + 99) / 100 = 3. An empty list gives 0 and
  // ends in an empty result.
  const size_t batches = (oids.size() + per - 1) / per;
  // A cap does not refuse the work up front. With 3 batches and MaxRequests 2, the first 200 OIDs
  // are fetched, and only then does the error at the end follow.
  const size_t allowed = cfg_.MaxRequests > 0 ? std::min(batches, size_t(cfg_.MaxRequests)) : batches;
  std::vector<snmp::OidList> lists;
  lists.reserve(allowed);
  for (size_t i = 0; i < allowed; ++i)
    lists.emplace_back(std::span<const std::string>(oids).subspan(i * per, std::min(per, oids.size() - i * per)));
  // Empties all when partial is given, so each use must return at once.
  auto fail = [&](Error e) -> Result<std::vector<SnmpPdu>> {
    if (partial) *partial = std::move(all);
    return e;
  };
  // The byte budget is spent before each request, so with one it goes one
  // request at a time.
  const size_t window = limiter_ ? 1 : size_t(std::max<int64_t>(cfg_.MaxGetsInFlight, 1));
  // Plain spends the rate budget, counts and charges by itself. The other branch repeats the
  // counting and charging for the answers of GetMany, and needs no rate budget because a limiter
  // forces the window to 1.
  if (window == 1) {
    for (const auto& l : lists) {
      auto r = Plain(ctx, l, false);
      if (!r.ok()) return fail(r.error());
      for (auto& p : r.value()) all.push_back(std::move(p));
    }
  } else {
    snmp::ManyGets got = session_->GetMany(ctx, lists, window);
    // A request the engine refused before a packet counts, as it does one
    // request at a time.
    const size_t counted = std::min(lists.size(), got.sent + (got.refused ? 1 : 0));
    for (size_t i = 0; i < counted; ++i) {
      ++requests_;
      oidsReq_ += lists[i].size();
      bytesSent_ += 40 * lists[i].size();
    }
    // Answers are handled before got.err is looked at, so those that arrived ahead of a failure
    // still reach partial. An answer with an error status ends the loop, and later ones are
    // neither counted nor charged.
    for (auto& resp : got.answers) {
      ++responses_;
      oidsRecv_ += resp.varbinds.size();
      bytesRecv_ += 40 * resp.varbinds.size();
      if (resp.errorStatus != 0) {
        ProtocolError pe{"GET", uint8_t(resp.errorStatus), uint8_t(resp.errorIndex)};
        return fail(Fail(ProtocolStatusError(pe)));
      }
      if (Error e = Charge(resp.varbinds)) return fail(e);
      for (auto& vb : resp.varbinds) all.push_back(PduFromVarBind(std::move(vb)));
    }
    if (got.err) return fail(Fail(got.err));
  }
  // BatchedGetCapError predicts this same text from the OID count alone, so the two must change
  // together.
  if (allowed < batches) return fail(Error::New(fmt::format("snmp: max requests exceeded ({})", cfg_.MaxRequests)));
  return all;
}

// Only reads the counters, but stamps the completion time anew on each call. The query time runs
// from Connect to this call, cut to whole milliseconds.
QueryMetadata Client::Finalize(QueryStatus status, const Error& err) {
  completedAt_ = std::chrono::system_clock::now();
  QueryMetadata m;
  m.RequestCount = requests_;
  m.ResponseCount = responses_;
  m.OidsRequested = oidsReq_;
  m.OidsReceived = oidsRecv_;
  // Takes the received count as well; no separate count of bound OIDs is kept here.
  m.OidsBound = oidsRecv_;
  m.BytesSent = bytesSent_;
  m.BytesReceived = bytesRecv_;
  m.QueryTimeMs = std::chrono::duration_cast<std::chrono::milliseconds>(completedAt_ - startedAt_).count();
  m.Status = QueryStatusText(status);
  if (err) m.ErrorMessage = err.Message();
  m.StartedAt = startedAt_;
  m.CompletedAt = completedAt_;
  return m;
}

}  // namespace zv
