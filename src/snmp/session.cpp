#include "snmp/session.h"

#include <fmt/format.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zv::snmp {

namespace {

// USM statistics reported by an agent, with what they mean to an operator.
struct ReportInfo {
  const char* oid;
  const char* name;
  const char* meaning;
};
const ReportInfo kReports[] = {
    {".1.3.6.1.6.3.15.1.1.1.0", "usmStatsUnsupportedSecLevels", "unsupported security level"},
    {".1.3.6.1.6.3.15.1.1.2.0", "usmStatsNotInTimeWindows", "not in time window"},
    {".1.3.6.1.6.3.15.1.1.3.0", "usmStatsUnknownUserNames", "unknown user name"},
    {".1.3.6.1.6.3.15.1.1.4.0", "usmStatsUnknownEngineIDs", "unknown engine id"},
    {".1.3.6.1.6.3.15.1.1.5.0", "usmStatsWrongDigests", "wrong digest"},
    {".1.3.6.1.6.3.15.1.1.6.0", "usmStatsDecryptionErrors", "decryption error"},
};
constexpr const char* kNotInTimeWindow = ".1.3.6.1.6.3.15.1.1.2.0";
constexpr const char* kUnknownEngineId = ".1.3.6.1.6.3.15.1.1.4.0";

Error ReportError(const Pdu& report) {
  std::string oid = report.varbinds.empty() ? "" : report.varbinds[0].name;
  for (const auto& r : kReports)
    if (oid == r.oid) return Error::New(fmt::format("snmp: authentication failure: {} ({})", r.meaning, r.name));
  return Error::New("snmp: report received: " + (oid.empty() ? std::string("(no varbind)") : oid));
}

}  // namespace

Session::Session(SessionConfig cfg) : cfg_(std::move(cfg)), rng_(std::random_device{}()) {
  nextRequestId_ = int32_t(rng_() & 0x3FFFFFFF) + 1;
  nextMsgId_ = int32_t(rng_() & 0x3FFFFFFF) + 1;
  salt_ = (uint64_t(rng_()) << 32) | rng_();
}

Session::~Session() { Close(); }

Error Session::Connect() {
  Close();
  if (cfg_.target.empty()) return Error::New("error establishing connection to host: empty target");
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  std::string port = std::to_string(cfg_.port);
  int rc = ::getaddrinfo(cfg_.target.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    std::string why = (rc == EAI_NONAME || rc == EAI_NODATA) ? "no such host" : ::gai_strerror(rc);
    return Error::Wrap("error establishing connection to host",
                       Error::New(fmt::format("dial udp: lookup {}: {}", cfg_.target, why)));
  }
  Error err;
  for (addrinfo* a = res; a; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      err = Error::New(std::string("socket: ") + std::strerror(errno));
      continue;
    }
    // A connected socket only hears from the agent's address.
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      err = Error::New(fmt::format("dial udp {}:{}: {}", cfg_.target, cfg_.port, std::strerror(errno)));
      ::close(fd);
      continue;
    }
    fd_ = fd;
    break;
  }
  ::freeaddrinfo(res);
  if (fd_ < 0) return Error::Wrap("error establishing connection to host", err);
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return {};
}

void Session::Close() {
  if (fd_ >= 0) ::close(fd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
  fd_ = wakeFd_ = -1;
}

Result<Pdu> Session::Get(const ContextPtr& ctx, const std::vector<std::string>& oids) {
  return Request(ctx, kGetRequest, oids, 0, 0);
}
Result<Pdu> Session::GetNext(const ContextPtr& ctx, const std::vector<std::string>& oids) {
  return Request(ctx, kGetNextRequest, oids, 0, 0);
}
Result<Pdu> Session::GetBulk(const ContextPtr& ctx, const std::vector<std::string>& oids, uint8_t nonRepeaters,
                             uint32_t maxRepetitions) {
  return Request(ctx, kGetBulkRequest, oids, nonRepeaters, int32_t(std::min<uint32_t>(maxRepetitions, 0x7FFFFFFF)));
}

Result<Pdu> Session::Request(const ContextPtr& ctx, uint8_t type, const std::vector<std::string>& oids, int32_t a,
                             int32_t b) {
  if (oids.size() > kMaxOids)
    return Error::New(fmt::format("oid count ({}) is greater than MaxOids ({})", oids.size(), kMaxOids));
  if (fd_ < 0) return Error::New("snmp: session is not connected");
  Pdu pdu;
  pdu.type = type;
  pdu.errorStatus = a;
  pdu.errorIndex = b;
  for (const auto& o : oids) {
    auto arcs = ParseOid(o);
    if (!arcs.ok()) return Error::Wrap("snmp: bad OID " + o, arcs.error());
    pdu.varbinds.push_back(VarBind{OidText(arcs.value()), kNull, {}});
  }
  pdu.requestId = nextRequestId_++;
  if (nextRequestId_ <= 0) nextRequestId_ = 1;
  return cfg_.version == 3 ? RequestV3(ctx, std::move(pdu)) : RequestV2c(ctx, std::move(pdu));
}

template <typename Accept>
Error Session::Exchange(const ContextPtr& ctx, const std::function<std::string()>& encode, Accept&& accept) {
  // The context's end wakes the poll at once.
  uint64_t cb = 0;
  if (ctx) {
    int wake = wakeFd_;
    cb = ctx->OnDone([wake] {
      uint64_t one = 1;
      (void)!::write(wake, &one, sizeof one);
    });
  }
  struct Unregister {
    const ContextPtr& ctx;
    uint64_t id;
    ~Unregister() {
      if (ctx && id) ctx->Unregister(id);
    }
  } unreg{ctx, cb};

  std::string buf(65536, '\0');
  for (int attempt = 0; attempt <= cfg_.retries; ++attempt) {
    if (ctx && ctx->IsDone()) return ctx->Err();
    std::string msg = encode();
    if (msg.empty()) return Error::New("snmp: could not encode the request");
    if (::send(fd_, msg.data(), msg.size(), 0) < 0) {
      // ICMP errors of an earlier datagram surface here; the next attempt
      // may still go through.
      if (errno != ECONNREFUSED) return Error::New(std::string("snmp: send: ") + std::strerror(errno));
    }
    ++stats_.sent;
    auto deadline = std::chrono::steady_clock::now() + cfg_.timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
      int n = ::poll(fds, 2, int(std::min<int64_t>(left.count() + 1, 1 << 30)));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Error::New(std::string("snmp: poll: ") + std::strerror(errno));
      if (ctx && ctx->IsDone()) return ctx->Err();
      if (n == 0 || !(fds[0].revents & (POLLIN | POLLERR))) continue;
      ssize_t got = ::recv(fd_, buf.data(), buf.size(), 0);
      if (got < 0) continue;  // e.g. ECONNREFUSED from ICMP: keep waiting for this attempt
      ++stats_.received;
      if (accept(std::string_view(buf.data(), size_t(got)))) return {};
      ++stats_.ignored;
    }
  }
  return Error::New(fmt::format("request timeout (after {} retries)", cfg_.retries));
}

Result<Pdu> Session::RequestV2c(const ContextPtr& ctx, Pdu pdu) {
  std::string msg = EncodeV2cMessage(cfg_.community, pdu);
  Pdu answer;
  Error e = Exchange(
      ctx, [&] { return msg; },
      [&](std::string_view bytes) {
        auto m = DecodeV2cMessage(bytes);
        if (!m.ok() || m->pdu.requestId != pdu.requestId || m->pdu.type != kResponse) return false;
        answer = std::move(m->pdu);
        return true;
      });
  if (e) return e;
  return answer;
}

int32_t Session::EngineTimeNow() const {
  auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - learntAt_).count();
  return int32_t(std::min<int64_t>(int64_t(timeAtLearn_) + elapsed, 0x7FFFFFFF));
}

void Session::LearnClock(int32_t boots, int32_t time) {
  boots_ = boots;
  timeAtLearn_ = time;
  learntAt_ = std::chrono::steady_clock::now();
}

Result<std::string> Session::EncodeV3(const Pdu& pdu, bool discovery, int32_t msgId) {
  V3Message m;
  m.msgId = msgId;
  m.maxSize = 65507;
  m.flags = kReportableFlag | (discovery ? 0 : cfg_.securityFlags);
  m.securityModel = 3;
  m.usm.engineId = discovery ? "" : engineId_;
  m.usm.engineBoots = discovery ? 0 : boots_;
  m.usm.engineTime = discovery ? 0 : EngineTimeNow();
  m.usm.userName = discovery ? "" : cfg_.userName;
  bool auth = !discovery && (cfg_.securityFlags & kAuthFlag);
  bool priv = !discovery && (cfg_.securityFlags & kPrivFlag);
  if (auth) m.usm.authParams = std::string(MacLength(cfg_.auth), '\0');
  ScopedPdu sp{discovery ? "" : engineId_, discovery ? "" : cfg_.contextName, pdu};
  if (priv) {
    std::string salt(8, '\0');
    uint64_t s = salt_++;
    for (int i = 0; i < 8; ++i) salt[size_t(i)] = char((s >> (56 - 8 * i)) & 0xFF);
    auto enc = AesEncrypt(cfg_.priv, privKey_, m.usm.engineBoots, m.usm.engineTime, salt, EncodeScopedPdu(sp));
    if (!enc.ok()) return enc.error();
    m.usm.privParams = salt;
    m.encrypted = std::move(enc.value());
  } else {
    m.scoped = std::move(sp);
  }
  EncodedV3 out = EncodeV3Message(m);
  if (auth) {
    auto mac = ComputeMac(cfg_.auth, authKey_, out.bytes);
    if (!mac.ok()) return mac.error();
    out.bytes.replace(out.authParamsOffset, mac->size(), mac.value());
  }
  return out.bytes;
}

Error Session::Discover(const ContextPtr& ctx) {
  Pdu probe;
  probe.type = kGetRequest;
  probe.requestId = nextRequestId_++;
  int32_t msgId = nextMsgId_++;
  Error e = Exchange(
      ctx,
      [&] {
        auto b = EncodeV3(probe, true, msgId);
        return b.ok() ? b.value() : std::string();
      },
      [&](std::string_view bytes) {
        auto d = DecodeV3Message(bytes);
        if (!d.ok() || d->msg.msgId != msgId || !d->msg.scoped) return false;
        if (d->msg.usm.engineId.empty()) return false;
        engineId_ = d->msg.usm.engineId;
        LearnClock(d->msg.usm.engineBoots, d->msg.usm.engineTime);
        return true;
      });
  if (e) return e;
  if (cfg_.securityFlags & kAuthFlag) {
    auto ku = PasswordToKey(cfg_.auth, cfg_.authPass);
    if (!ku.ok()) return Error::Wrap("snmp: authentication key", ku.error());
    auto kul = LocalizeKey(cfg_.auth, ku.value(), engineId_);
    if (!kul.ok()) return Error::Wrap("snmp: authentication key", kul.error());
    authKey_ = std::move(kul.value());
  }
  if (cfg_.securityFlags & kPrivFlag) {
    auto k = PrivKeyFromPassword(cfg_.auth, cfg_.priv, cfg_.privPass, engineId_);
    if (!k.ok()) return Error::Wrap("snmp: privacy key", k.error());
    privKey_ = std::move(k.value());
  }
  return {};
}

Result<Pdu> Session::RequestV3(const ContextPtr& ctx, Pdu pdu) {
  if (engineId_.empty())
    if (Error e = Discover(ctx)) return e;
  bool auth = cfg_.securityFlags & kAuthFlag;
  bool priv = cfg_.securityFlags & kPrivFlag;
  // One resynchronisation of the clock when the agent says we are out of
  // its time window.
  for (int round = 0; round < 2; ++round) {
    int32_t msgId = nextMsgId_++;
    Pdu answer;
    Error reportErr;
    bool resync = false;
    Error e = Exchange(
        ctx,
        [&] {
          auto b = EncodeV3(pdu, false, msgId);
          return b.ok() ? b.value() : std::string();
        },
        [&](std::string_view bytes) {
          auto d = DecodeV3Message(bytes);
          if (!d.ok() || d->msg.msgId != msgId) return false;
          const V3Message& m = d->msg;
          if (m.flags & kAuthFlag) {
            // A reply that claims authentication must carry our MAC.
            if (!auth || m.usm.engineId != engineId_) return false;
            std::string zeroed(bytes);
            if (d->authParamsOffset + m.usm.authParams.size() > zeroed.size()) return false;
            std::fill_n(zeroed.begin() + long(d->authParamsOffset), m.usm.authParams.size(), '\0');
            if (!VerifyMac(cfg_.auth, authKey_, zeroed, m.usm.authParams)) return false;
          }
          Pdu got;
          if (m.scoped) {
            got = m.scoped->pdu;
          } else {
            if (!(m.flags & kPrivFlag) || !priv) return false;
            auto plain = AesDecrypt(cfg_.priv, privKey_, m.usm.engineBoots, m.usm.engineTime, m.usm.privParams,
                                    m.encrypted);
            if (!plain.ok()) return false;
            auto sp = DecodeScopedPdu(plain.value());
            if (!sp.ok()) return false;
            got = std::move(sp->pdu);
          }
          if (got.type == kReport) {
            std::string oid = got.varbinds.empty() ? "" : got.varbinds[0].name;
            if (oid == kNotInTimeWindow && !m.usm.engineId.empty() && m.usm.engineId == engineId_) {
              LearnClock(m.usm.engineBoots, m.usm.engineTime);
              ++stats_.resyncs;
              resync = true;
              return true;
            }
            if (oid == kUnknownEngineId && !m.usm.engineId.empty()) {
              engineId_.clear();  // the agent changed: rediscover
              resync = true;
              return true;
            }
            reportErr = ReportError(got);
            return true;
          }
          if (got.type != kResponse || got.requestId != pdu.requestId) return false;
          if (m.flags & kAuthFlag) LearnClock(m.usm.engineBoots, m.usm.engineTime);
          answer = std::move(got);
          return true;
        });
    if (e) return e;
    if (reportErr) return reportErr;
    if (!resync) return answer;
    if (engineId_.empty())
      if (Error d = Discover(ctx)) return d;
  }
  return Error::New("snmp: authentication failure: not in time window (usmStatsNotInTimeWindows)");
}

}  // namespace zv::snmp
