#include "snmp/session.h"

#include <fmt/format.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "base/fiber.h"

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
// RFC 3414 2.2.3: an engine whose boots reached this value is latched and
// must be reconfigured; nothing it says is timely.
constexpr int32_t kLatchedBoots = 0x7FFFFFFF;
// RFC 3414 2.2.3: the time window.
constexpr int64_t kTimeWindow = 150;

Error ReportError(const Pdu& report) {
  std::string oid = report.varbinds.empty() ? "" : report.varbinds[0].name;
  for (const auto& r : kReports)
    if (oid == r.oid) return Error::New(fmt::format("snmp: authentication failure: {} ({})", r.meaning, r.name));
  return Error::New("snmp: report received: " + (oid.empty() ? std::string("(no varbind)") : oid));
}

// 256 bits from the kernel: with ids drawn from it, nothing a sender can
// see of one session (its probe included) tells the ids of the next message.
std::mt19937_64 SeededGenerator() {
  std::array<uint32_t, 8> words{};
  auto* p = reinterpret_cast<unsigned char*>(words.data());
  size_t got = 0;
  while (got < sizeof words) {
    ssize_t n = ::getrandom(p + got, sizeof words - got, 0);
    if (n > 0) {
      got += size_t(n);
    } else if (n < 0 && errno != EINTR) {
      // Kernels before 3.17: the device reads the same pool.
      std::random_device dev;
      for (auto& w : words) w ^= dev();
      break;
    }
  }
  std::seed_seq seq(words.begin(), words.end());
  return std::mt19937_64(seq);
}

}  // namespace

// Received datagrams land in one buffer per thread: a datagram is decoded
// into the answer before the wait can park, so the fibres of a thread never
// hold it at the same time, and a thousand waiting sessions cost no 64 KiB
// each.
static char* ReceiveBuffer() {
  thread_local std::unique_ptr<char[]> buf = std::make_unique_for_overwrite<char[]>(Session::kMaxDatagram);
  return buf.get();
}

// The context's end wakes the wait through this eventfd. A context runs its
// callbacks outside its lock, possibly just after the wait has stopped
// listening and the session has closed, so the callback holds a reference
// and the descriptor is closed only with the last one: a late wake-up can
// never land in a descriptor that was reused.
class Session::Waker {
 public:
  explicit Waker(int fd) : fd_(fd) {}
  ~Waker() { ::close(fd_); }
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  int fd() const { return fd_; }
  void Wake() const {
    uint64_t one = 1;
    (void)!::write(fd_, &one, sizeof one);
  }
  void Drain() const {
    uint64_t n = 0;
    (void)!::read(fd_, &n, sizeof n);
  }

 private:
  int fd_;
};

Session::Session(SessionConfig cfg) : cfg_(std::move(cfg)), rng_(SeededGenerator()) { salt_ = rng_(); }

Session::~Session() { Close(); }

Error Session::Connect() {
  Close();
  if (cfg_.target.empty()) return Error::New("error establishing connection to host: empty target");
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  if (cfg_.numericHost) hints.ai_flags = AI_NUMERICHOST;
  addrinfo* res = nullptr;
  std::string port = std::to_string(cfg_.port);
  // An address needs no resolver; a name may take it seconds, which is not
  // spent on a fibre's thread.
  addrinfo numeric = hints;
  numeric.ai_flags |= AI_NUMERICHOST;
  int rc = ::getaddrinfo(cfg_.target.c_str(), port.c_str(), &numeric, &res);
  if (rc == EAI_NONAME && !cfg_.numericHost)
    rc = fiber::RunBlocking([&] { return ::getaddrinfo(cfg_.target.c_str(), port.c_str(), &hints, &res); });
  if (rc != 0) {
    std::string why = cfg_.numericHost && rc == EAI_NONAME ? "not a numeric address"
                      : (rc == EAI_NONAME || rc == EAI_NODATA) ? "no such host"
                                                              : ::gai_strerror(rc);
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
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    err = Error::New(std::string("snmp: eventfd: ") + std::strerror(errno));
    Close();
    return err;
  }
  wake_ = std::make_shared<Waker>(wake);
  return {};
}

void Session::Close() {
  Unhook();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  wake_.reset();
}

void Session::Unhook() {
  if (auto c = hookedCtx_.lock(); c && hookId_) c->Unregister(hookId_);
  hookedCtx_.reset();
  hookId_ = 0;
}

bool Session::WakePendingForTest() const {
  if (!wake_) return false;
  pollfd p{wake_->fd(), POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

int32_t Session::NewId(int32_t& previous) {
  int32_t id = 0;
  while (id == 0 || id == previous) id = int32_t(rng_() & 0x7FFFFFFF);
  previous = id;
  return id;
}

Result<Pdu> Session::Get(const ContextPtr& ctx, OidList oids) {
  return Request(ctx, kGetRequest, oids, 0, 0);
}
Result<Pdu> Session::GetNext(const ContextPtr& ctx, OidList oids) {
  return Request(ctx, kGetNextRequest, oids, 0, 0);
}
Result<Pdu> Session::GetBulk(const ContextPtr& ctx, OidList oids, uint8_t nonRepeaters,
                             uint32_t maxRepetitions) {
  return Request(ctx, kGetBulkRequest, oids, nonRepeaters, int32_t(std::min<uint32_t>(maxRepetitions, 0x7FFFFFFF)));
}

Result<Pdu> Session::Request(const ContextPtr& ctx, uint8_t type, OidList oids, int32_t a,
                             int32_t b) {
  auto pdu = NewPdu(type, oids, a, b);
  if (!pdu.ok()) return pdu.error();
  return cfg_.version == 3 ? RequestV3(ctx, std::move(pdu.value())) : RequestV2c(ctx, std::move(pdu.value()));
}

Result<Pdu> Session::NewPdu(uint8_t type, OidList oids, int32_t a, int32_t b) {
  if (oids.size() > kMaxOids)
    return Error::New(fmt::format("oid count ({}) is greater than MaxOids ({})", oids.size(), kMaxOids));
  if (fd_ < 0) return Error::New("snmp: session is not connected");
  Pdu pdu;
  pdu.type = type;
  pdu.errorStatus = a;
  pdu.errorIndex = b;
  pdu.varbinds.reserve(oids.size());
  for (const auto& o : oids) {
    auto name = CanonicalOid(o);
    if (!name.ok()) return Error::Wrap("snmp: bad OID " + o, name.error());
    pdu.varbinds.push_back(VarBind{std::move(name.value()), kNull, {}});
  }
  pdu.requestId = NewId(lastRequestId_);
  return pdu;
}

ManyGets Session::GetMany(const ContextPtr& ctx, std::span<const OidList> lists, size_t window) {
  if (cfg_.version != 3 && window > 1) return GetManyV2c(ctx, lists, window);
  ManyGets out;
  for (const OidList& l : lists) {
    auto pdu = NewPdu(kGetRequest, l, 0, 0);
    if (!pdu.ok()) {
      out.err = pdu.error();
      out.refused = true;
      return out;
    }
    ++out.sent;
    auto r = cfg_.version == 3 ? RequestV3(ctx, std::move(pdu.value())) : RequestV2c(ctx, std::move(pdu.value()));
    if (!r.ok()) {
      out.err = r.error();
      return out;
    }
    const bool stop = r->errorStatus != 0;
    out.answers.push_back(std::move(r.value()));
    if (stop) break;
  }
  return out;
}

void Session::Hook(const ContextPtr& ctx) {
  if (!ctx || hookedCtx_.lock() == ctx) return;
  Unhook();
  hookedCtx_ = ctx;
  std::shared_ptr<Waker> wake = wake_;
  hookId_ = ctx->OnDone([wake] { wake->Wake(); });
}

ManyGets Session::GetManyV2c(const ContextPtr& ctx, std::span<const OidList> lists, size_t window) {
  using SteadyClock = std::chrono::steady_clock;
  struct Slot {
    int32_t id = 0;
    std::string msg;
    int attempts = 0;
    SteadyClock::time_point deadline;
    bool answered = false;
    // Timed out while an earlier request was still unanswered: it waits
    // for its turn instead of being retried beside it.
    bool waiting = false;
    Pdu answer;
  };
  ManyGets out;
  // A request that cannot be made ends the run once the ones before it have
  // been answered, as one request at a time would have.
  Error refusal;
  size_t limit = lists.size();
  if (!wake_) {
    out.err = Error::New("snmp: session is not connected");
    return out;
  }
  Hook(ctx);
  char* const rx = ReceiveBuffer();
  std::vector<Slot> slots(lists.size());
  size_t next = 0;  // the first list not sent yet
  size_t base = 0;  // the first list not answered yet
  auto send = [&](Slot& s) {
    ++s.attempts;
    s.deadline = SteadyClock::now() + cfg_.timeout;
    // ICMP errors of an earlier datagram surface here; the next attempt may
    // still go through.
    if (::send(fd_, s.msg.data(), s.msg.size(), 0) < 0 && errno != ECONNREFUSED)
      return Error::New(std::string("snmp: send: ") + std::strerror(errno));
    ++stats_.sent;
    return Error();
  };
  auto inFlight = [&](int32_t id) -> Slot* {
    for (size_t i = base; i < next; ++i)
      if (slots[i].id == id && !slots[i].answered) return &slots[i];
    return nullptr;
  };
  for (;;) {
    if (ctx && ctx->IsDone()) {
      out.err = ctx->Err();
      break;
    }
    // Hand over the answered ones in order; an answer with an error-status
    // ends the run.
    bool stop = false;
    while (base < next && slots[base].answered) {
      const bool failed = slots[base].answer.errorStatus != 0;
      out.answers.push_back(std::move(slots[base].answer));
      ++base;
      if (failed) {
        stop = true;
        break;
      }
    }
    if (stop || base == lists.size()) break;
    if (base == limit) {
      out.err = refusal;
      out.refused = true;
      break;
    }
    // Fill the window.
    while (next < limit && next - base < window) {
      auto pdu = NewPdu(kGetRequest, lists[next], 0, 0);
      if (!pdu.ok()) {
        refusal = pdu.error();
        limit = next;
        break;
      }
      // Ids stay unique among the requests in flight.
      while (inFlight(pdu->requestId)) pdu->requestId = NewId(lastRequestId_);
      Slot& s = slots[next];
      s.id = pdu->requestId;
      s.msg = EncodeV2cMessage(cfg_.community, *pdu);
      if (s.msg.empty()) {
        out.err = Error::New("snmp: could not encode the request");
        break;
      }
      ++next;
      ++out.sent;
      if (Error e = send(s)) {
        out.err = e;
        break;
      }
    }
    if (out.err) break;
    if (base == limit) continue;
    // Retry or give up the requests whose attempt timed out. Only the
    // earliest unanswered one is retried: once the device stops answering,
    // the run sends no more than one request at a time would.
    auto now = SteadyClock::now();
    SteadyClock::time_point earliest = SteadyClock::time_point::max();
    for (size_t i = base; i < next && !out.err; ++i) {
      Slot& s = slots[i];
      if (s.answered) continue;
      if (i != base) {
        if (s.waiting) continue;
        if (s.deadline <= now) {
          s.waiting = true;
          continue;
        }
      } else if (s.deadline <= now || s.waiting) {
        if (s.attempts > cfg_.retries) {
          out.err = Error::New(fmt::format("request timeout (after {} retries)", cfg_.retries));
          break;
        }
        s.waiting = false;
        if (Error e = send(s)) out.err = e;
      }
      earliest = std::min(earliest, s.deadline);
    }
    if (out.err) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(earliest - now);
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_->fd(), POLLIN, 0}};
    int n = fiber::Poll(fds, 2, int(std::clamp<int64_t>(left.count() + 1, 0, 1 << 30)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.err = Error::New(std::string("snmp: poll: ") + std::strerror(errno));
      break;
    }
    if (fds[1].revents & POLLIN) wake_->Drain();
    if (n == 0 || !(fds[0].revents & (POLLIN | POLLERR))) continue;
    // Take every datagram already waiting before sleeping again.
    for (;;) {
      ssize_t got = ::recv(fd_, rx, kMaxDatagram, MSG_DONTWAIT);
      if (got < 0) {
        if (errno == EINTR || errno == ECONNREFUSED) continue;
        break;
      }
      ++stats_.received;
      auto m = DecodeV2cMessage(std::string_view(rx, size_t(got)));
      Slot* s = m.ok() && m->pdu.type == kResponse ? inFlight(m->pdu.requestId) : nullptr;
      if (!s) {
        ++stats_.ignored;
        continue;
      }
      s->answered = true;
      s->answer = std::move(m->pdu);
    }
  }
  return out;
}

template <typename Accept>
Error Session::Exchange(const ContextPtr& ctx, const std::function<std::string()>& encode, Accept&& accept) {
  if (ctx && ctx->IsDone()) return ctx->Err();
  std::shared_ptr<Waker> wake = wake_;
  if (!wake) return Error::New("snmp: session is not connected");
  // The context's end wakes the poll at once. A collection sends all its
  // requests under one context, so the hook is set once for it and stays
  // until another context comes or the session closes.
  Hook(ctx);
  std::string_view buf(ReceiveBuffer(), kMaxDatagram);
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
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake->fd(), POLLIN, 0}};
      int n = fiber::Poll(fds, 2, int(std::min<int64_t>(left.count() + 1, 1 << 30)));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Error::New(std::string("snmp: poll: ") + std::strerror(errno));
      // A wake-up left by an earlier exchange's context would otherwise keep
      // the poll returning at once for the whole wait.
      if (fds[1].revents & POLLIN) wake->Drain();
      if (ctx && ctx->IsDone()) return ctx->Err();
      if (n == 0 || !(fds[0].revents & (POLLIN | POLLERR))) continue;
      ssize_t got = ::recv(fd_, const_cast<char*>(buf.data()), buf.size(), 0);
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
  latestTime_ = time;
  learntAt_ = std::chrono::steady_clock::now();
}

bool Session::CheckTimeliness(const UsmParams& usm) {
  if (usm.engineBoots == kLatchedBoots || boots_ == kLatchedBoots) return false;
  if (usm.engineBoots < boots_) return false;
  bool newer = usm.engineBoots > boots_ || usm.engineTime > latestTime_;
  // A newer message first becomes the notion it is checked against, so only
  // an older one can fall outside the window of the clock this session runs.
  if (!newer && int64_t(usm.engineTime) < int64_t(EngineTimeNow()) - kTimeWindow) return false;
  if (newer) LearnClock(usm.engineBoots, usm.engineTime);
  return true;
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
  probe.requestId = NewId(lastRequestId_);
  int32_t msgId = NewId(lastMsgId_);
  Error e = Exchange(
      ctx,
      [&] {
        auto b = EncodeV3(probe, true, msgId);
        return b.ok() ? b.value() : std::string();
      },
      [&](std::string_view bytes) { return AcceptDiscovery(bytes, msgId); });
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

bool Session::AcceptDiscovery(std::string_view datagram, int32_t msgId) {
  auto d = DecodeV3Message(datagram);
  if (!d.ok() || d->msg.msgId != msgId || !d->msg.scoped) return false;
  if (d->msg.usm.engineId.empty()) return false;
  engineId_ = d->msg.usm.engineId;
  LearnClock(d->msg.usm.engineBoots, d->msg.usm.engineTime);
  return true;
}

Session::V3Verdict Session::AcceptV3(std::string_view datagram, int32_t msgId, int32_t requestId) {
  const bool authSession = cfg_.securityFlags & kAuthFlag;
  const bool privSession = cfg_.securityFlags & kPrivFlag;
  auto d = DecodeV3Message(datagram);
  if (!d.ok() || d->msg.msgId != msgId) return {};
  const V3Message& m = d->msg;
  const bool authentic = m.flags & kAuthFlag;
  if (authentic) {
    // A reply that claims authentication must carry our MAC, made with the
    // key of the engine we learnt.
    if (!authSession || m.usm.engineId != engineId_) return {};
    std::string zeroed(datagram);
    if (d->authParamsOffset + m.usm.authParams.size() > zeroed.size()) return {};
    std::fill_n(zeroed.begin() + long(d->authParamsOffset), m.usm.authParams.size(), '\0');
    if (!VerifyMac(cfg_.auth, authKey_, zeroed, m.usm.authParams)) return {};
  }
  Pdu got;
  if (m.scoped) {
    got = m.scoped->pdu;
  } else {
    // The decoder lets privacy through only with authentication.
    if (!privSession) return {};
    auto plain =
        AesDecrypt(cfg_.priv, privKey_, m.usm.engineBoots, m.usm.engineTime, m.usm.privParams, m.encrypted);
    if (!plain.ok()) return {};
    auto sp = DecodeScopedPdu(plain.value());
    if (!sp.ok()) return {};
    got = std::move(sp->pdu);
  }
  if (got.type == kReport) return OnReport(m.usm, got, authentic);
  if (got.type != kResponse || got.requestId != requestId) return {};
  // Anyone can send a plaintext answer with the right ids: below the
  // session's level it is not the agent's.
  if (authSession && !authentic) return {};
  if (privSession && m.scoped) return {};
  if (authentic && !CheckTimeliness(m.usm)) return {};
  V3Verdict v;
  v.kind = V3Verdict::kAnswer;
  v.answer = std::move(got);
  return v;
}

Session::V3Verdict Session::OnReport(const UsmParams& usm, const Pdu& report, bool authentic) {
  const bool authSession = cfg_.securityFlags & kAuthFlag;
  const std::string oid = report.varbinds.empty() ? "" : report.varbinds[0].name;
  V3Verdict v;
  if (authSession && !authentic) {
    // Past discovery, anyone could have sent an unauthenticated clock.
    if (oid == kNotInTimeWindow) return v;
    // A real change of engine can never show our key: it ends in a time-out, not a re-keying.
    if (oid == kUnknownEngineId) return v;
    // The other USM errors are sent at noAuthNoPriv by design (the agent
    // could not check us); they can end this request early, no more.
    v.kind = V3Verdict::kReport;
    v.report = ReportError(report);
    return v;
  }
  if (authentic && oid == kNotInTimeWindow) {
    // The agent's authenticated answer to this very message: its clock is
    // taken even when older than ours, which is how a session whose clock
    // ran ahead gets back into the window. Boots still never go back.
    if (usm.engineBoots == kLatchedBoots || usm.engineBoots < boots_) return v;
    LearnClock(usm.engineBoots, usm.engineTime);
    ++stats_.resyncs;
    v.kind = V3Verdict::kResync;
    return v;
  }
  if (authentic && !CheckTimeliness(usm)) return v;
  // Authentic, or a noAuthNoPriv session, which has no key to check with.
  if (oid == kNotInTimeWindow && !usm.engineId.empty() && usm.engineId == engineId_) {
    LearnClock(usm.engineBoots, usm.engineTime);
    ++stats_.resyncs;
    v.kind = V3Verdict::kResync;
    return v;
  }
  if (oid == kUnknownEngineId && !usm.engineId.empty()) {
    engineId_.clear();  // the agent changed: rediscover
    v.kind = V3Verdict::kRediscover;
    return v;
  }
  v.kind = V3Verdict::kReport;
  v.report = ReportError(report);
  return v;
}

Result<Pdu> Session::RequestV3(const ContextPtr& ctx, Pdu pdu) {
  if (engineId_.empty())
    if (Error e = Discover(ctx)) return e;
  // One resynchronisation of the clock (or of the engine id) when the agent
  // says we are out of its time window.
  for (int round = 0; round < 2; ++round) {
    int32_t msgId = NewId(lastMsgId_);
    V3Verdict verdict;
    Error e = Exchange(
        ctx,
        [&] {
          auto b = EncodeV3(pdu, false, msgId);
          return b.ok() ? b.value() : std::string();
        },
        [&](std::string_view bytes) {
          verdict = AcceptV3(bytes, msgId, pdu.requestId);
          return verdict.kind != V3Verdict::kIgnore;
        });
    if (e) return e;
    switch (verdict.kind) {
      case V3Verdict::kAnswer: return std::move(verdict.answer);
      case V3Verdict::kReport: return verdict.report;
      case V3Verdict::kRediscover:
        if (Error d = Discover(ctx)) return d;
        break;
      default: break;
    }
  }
  return Error::New("snmp: authentication failure: not in time window (usmStatsNotInTimeWindows)");
}

}  // namespace zv::snmp
