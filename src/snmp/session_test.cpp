// The session against a fake SNMPv3 agent on loopback that answers
// discovery and the first request truthfully, then forges: answers below the
// session's security level, reports that would move its clock or engine id,
// and authenticated answers out of the time window. Also the randomness of
// ids and the wake-up of a wait by its context.
#include "snmp/session.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

namespace zv::snmp {
namespace {

using namespace std::chrono_literals;

// How long a test waits for an outcome that normally comes at once.
constexpr auto kBound = 60s;

// The length is given because the second byte is a NUL, where a constructor taking a plain C
// string would stop. Five bytes of prefix and 13 of text make 18, so a changed text needs a
// changed length.
const std::string kEngineId("\x80\x00\x1f\x88\x80zv-fake-agent", 18);
const std::string kOtherEngineId("\x80\x00\x1f\x88\x80someone-else", 17);
constexpr int32_t kBoots = 7;
// Large enough that the tests can take 1000 off it and still have a positive engine time.
constexpr int32_t kTime = 100000;
// The highest value engine boots can take. In USM an engine that has reached it treats
// authenticated messages as outside the time window, even when both sides agree on the number.
constexpr int32_t kLatched = 0x7FFFFFFF;
const std::string kUser = "fakeuser";
const std::string kAuthPass = "fake-auth-pass";
const std::string kPrivPass = "fake-priv-pass";
const std::string kSysName = ".1.3.6.1.2.1.1.5.0";
// The OID in a report's varbind is what tells one USM error from another; this and the next three
// are counters of the usmStats group.
const std::string kNotInTimeWindow = ".1.3.6.1.6.3.15.1.1.2.0";
const std::string kUnknownEngineId = ".1.3.6.1.6.3.15.1.1.4.0";
const std::string kUnknownUser = ".1.3.6.1.6.3.15.1.1.3.0";
const std::string kWrongDigest = ".1.3.6.1.6.3.15.1.1.5.0";
constexpr uint8_t kAuthNoPriv = kAuthFlag;
constexpr uint8_t kAuthPriv = kAuthFlag | kPrivFlag;

// A UDP socket on 127.0.0.1 with a port of the kernel's choosing.
class Udp {
 public:
  // The checks here are EXPECT rather than ASSERT, because ASSERT returns from the function and
  // gtest does not allow that in a constructor.
  Udp() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // The port was left at 0 for bind, so the number in use has to be read back from the socket.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Udp() { ::close(fd_); }
  Udp(const Udp&) = delete;
  Udp& operator=(const Udp&) = delete;
  uint16_t port() const { return port_; }

  // Waits up to the bound for one datagram and stores its sender in from. A timeout and a failed
  // call both give nullopt, while an empty datagram gives an empty string.
  std::optional<std::string> Receive(std::chrono::milliseconds bound, sockaddr_in* from) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, int(bound.count())) != 1) return std::nullopt;
    // Larger than any UDP payload, so no datagram is cut short.
    std::string buf(65536, '\0');
    socklen_t len = sizeof *from;
    ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(from), &len);
    if (n < 0) return std::nullopt;
    buf.resize(size_t(n));
    return buf;
  }
  void SendTo(const std::string& bytes, const sockaddr_in& to) {
    ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

struct Keys {
  std::string auth, priv;
};

// Only the authentication key follows the argument. The privacy key comes from kPrivPass, and both
// are localized to kEngineId, so a reply that claims another engine id or uses another MAC
// password still differs from a real one in just that respect.
Keys KeysFor(const std::string& authPass) {
  auto ku = PasswordToKey(AuthProto::SHA256, authPass);
  auto auth = LocalizeKey(AuthProto::SHA256, ku.value(), kEngineId);
  auto priv = PrivKeyFromPassword(AuthProto::SHA256, PrivProto::AES128, kPrivPass, kEngineId);
  return {auth.value(), priv.value()};
}

// One answer of the agent, as it goes on the wire.
struct Reply {
  // The defaults describe a truthful authPriv answer, so a test changes just the fields its case
  // is about.
  uint8_t flags = kAuthPriv;  // what the message claims and carries
  std::string engineId = kEngineId;
  int32_t boots = kBoots;
  int32_t time = kTime;
  std::string authPass = kAuthPass;  // the MAC's key
  uint8_t pduType = kResponse;
  // Has to be copied from the request; left at 0 the answer would match none by its id.
  int32_t requestId = 0;
  VarBind varbind{kSysName, kOctetString, Value{std::string("real")}};
};

// The flags stay at the authPriv default and the request id at 0, so callers set both for the
// report they want to send.
Reply Report(const std::string& oid) {
  Reply r;
  r.pduType = kReport;
  r.varbind = VarBind{oid, kCounter32, Value{uint64_t(1)}};
  return r;
}

// Builds the message from the inside out: the scoped PDU is encrypted first if the flags ask for
// it, then the whole message is encoded, and the MAC over those bytes comes last. Nothing is
// checked for consistency, which is what lets a test send a contradictory message.
std::string Encode(const Reply& r, int32_t msgId) {
  Keys keys = KeysFor(r.authPass);
  V3Message m;
  m.msgId = msgId;
  m.flags = r.flags;
  m.usm.engineId = r.engineId;
  m.usm.engineBoots = r.boots;
  m.usm.engineTime = r.time;
  m.usm.userName = r.flags & kAuthFlag ? kUser : "";
  // Zeros hold the place of the MAC. USM computes the MAC over the message with this field zeroed,
  // and a placeholder of the final length keeps the encoded lengths right when the MAC is put in.
  if (r.flags & kAuthFlag) m.usm.authParams = std::string(MacLength(AuthProto::SHA256), '\0');
  Pdu pdu;
  pdu.type = r.pduType;
  pdu.requestId = r.requestId;
  pdu.varbinds.push_back(r.varbind);
  ScopedPdu sp{r.engineId, "", pdu};
  if (r.flags & kPrivFlag) {
    // Eight octets, the salt size of USM's AES. Boots and time supply the rest of the
    // initialization vector, so the receiver can decrypt only with the same boots and time that
    // stand in the header.
    m.usm.privParams = std::string("saltsalt");
    m.encrypted = AesEncrypt(PrivProto::AES128, keys.priv, r.boots, r.time, m.usm.privParams, EncodeScopedPdu(sp)).value();
  } else {
    m.scoped = sp;
  }
  EncodedV3 out = EncodeV3Message(m);
  if (r.flags & kAuthFlag) {
    // Taken over the bytes while the field is still zero, then written over it in place. Replacing
    // first would change the input of the MAC.
    std::string mac = ComputeMac(AuthProto::SHA256, keys.auth, out.bytes).value();
    out.bytes.replace(out.authParamsOffset, mac.size(), mac);
  }
  return out.bytes;
}

// A request as the agent decoded it.
struct Seen {
  // True when the request names no engine id, as a session does before it has discovered one.
  bool probe = false;
  int32_t msgId = 0;
  int32_t requestId = 0;
  int32_t boots = 0;
  int32_t time = 0;
};

// The agent: answers discovery probes itself and hands every other request
// (numbered from 0 over its life) to the test's script.
class FakeAgent {
 public:
  using Script = std::function<std::vector<std::string>(const Seen&, int index)>;
  // The script runs on the agent's thread, so whatever it captures by reference has to outlive the
  // agent.
  explicit FakeAgent(Script script) : script_(std::move(script)), thread_([this] { Run(); }) {}
  // Run looks at the flag at least every 50 ms while idle, so the join is short. It has to come
  // before the socket and the mutex, which the thread uses, are destroyed.
  ~FakeAgent() {
    stop_ = true;
    thread_.join();
  }
  uint16_t port() const { return udp_.port(); }
  // Returns a copy made under the lock, since the agent's thread may append at any time.
  std::vector<Seen> Requests() const {
    std::lock_guard lk(mu_);
    return seen_;
  }
  int Probes() const {
    int n = 0;
    // Adds 1 for a probe and 0 for any other request.
    for (const auto& s : Requests()) n += s.probe;
    return n;
  }

 private:
  void Run() {
    const Keys keys = KeysFor(kAuthPass);
    int index = 0;
    while (!stop_) {
      sockaddr_in from{};
      // The short bound is what lets the loop notice stop_ when no traffic arrives.
      auto bytes = udp_.Receive(50ms, &from);
      if (!bytes) continue;
      auto d = DecodeV3Message(*bytes);
      if (!d.ok()) continue;
      const V3Message& m = d->msg;
      Seen s{m.usm.engineId.empty(), m.msgId, 0, m.usm.engineBoots, m.usm.engineTime};
      if (m.scoped) {
        s.requestId = m.scoped->pdu.requestId;
      } else {
        // Uses the boots and time of the message, not the agent's constants: the session encrypts
        // with its own idea of the clock, and that changes in the resynchronisation tests.
        auto plain = AesDecrypt(PrivProto::AES128, keys.priv, m.usm.engineBoots, m.usm.engineTime, m.usm.privParams,
                                m.encrypted);
        if (!plain.ok()) continue;
        auto sp = DecodeScopedPdu(plain.value());
        if (!sp.ok()) continue;
        s.requestId = sp->pdu.requestId;
      }
      {
        // Recorded before the answer goes out, so once a session has its answer, Requests()
        // already holds the request that led to it.
        std::lock_guard lk(mu_);
        seen_.push_back(s);
      }
      if (s.probe) {
        // Goes out without authentication, because a session that does not know the engine id yet
        // has no localized key to check it with. The report carries kEngineId and the default
        // clock.
        Reply r = Report(kUnknownEngineId);
        r.flags = 0;
        r.requestId = s.requestId;
        udp_.SendTo(Encode(r, s.msgId), from);
        continue;
      }
      // Probes do not advance the index, so index 0 is the first request after discovery. The
      // answers leave in the order of the script's vector, which the tests use to put a forgery
      // ahead of the real one.
      for (const auto& out : script_(s, index++)) udp_.SendTo(out, from);
    }
  }

  Udp udp_;
  Script script_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
  std::thread thread_;  // last: starts once the rest exists
};

// Matches the session's level and the request's id; engine id, clock and key keep the truthful
// defaults.
Reply RealAnswer(uint8_t level, const Seen& s) {
  Reply r;
  r.flags = level;
  r.requestId = s.requestId;
  return r;
}

// The number of retries stays at its default, and the expected text "after 0 retries" below
// depends on that being zero.
SessionConfig V3Config(uint16_t port, uint8_t level, Duration timeout) {
  SessionConfig c;
  c.target = "127.0.0.1";
  c.port = port;
  c.version = 3;
  c.timeout = timeout;
  c.securityFlags = level;
  c.userName = kUser;
  c.auth = AuthProto::SHA256;
  c.authPass = kAuthPass;
  // At authNoPriv the protocol is None although the privacy password is still filled in.
  c.priv = level & kPrivFlag ? PrivProto::AES128 : PrivProto::None;
  c.privPass = kPrivPass;
  return c;
}

// Turns every outcome into one string, so a single comparison covers the value, the error text and
// a wrong number or type of varbinds, and a failed check prints what came instead.
std::string ValueOf(const Result<Pdu>& r) {
  if (!r.ok()) return "error: " + r.error().Message();
  if (r.value().varbinds.size() != 1) return "varbinds: " + std::to_string(r.value().varbinds.size());
  const auto* s = std::get_if<std::string>(&r.value().varbinds[0].value.v);
  return s ? *s : "not a string";
}

// The background context is never canceled, so such a request ends by an answer, an error or the
// session's timeout.
Result<Pdu> GetSysName(Session& s) { return s.Get(Context::Background(), {kSysName}); }

// Forged answers to the second request: never taken, never moving the
// session's engine id or clock, and the real answer after them still is.
TEST(SessionV3, ForgedAnswersAreIgnoredAndMoveNothing) {
  // Each case starts from the answer the session would accept and spoils one thing or swaps in a
  // report. The cases with no real answer show that the forgery does not end the wait early
  // either.
  struct {
    const char* name;
    uint8_t level;
    std::function<Reply(Reply)> forge;  // from the real answer
    bool realFollows;
  } cases[] = {
      {"plaintext response on authNoPriv", kAuthNoPriv, [](Reply r) { r.flags = 0; return r; }, true},
      {"plaintext response on authPriv", kAuthPriv, [](Reply r) { r.flags = 0; return r; }, true},
      {"plaintext response, no real answer", kAuthPriv, [](Reply r) { r.flags = 0; return r; }, false},
      {"authenticated but unencrypted response on authPriv", kAuthPriv,
       [](Reply r) { r.flags = kAuthFlag; return r; }, true},
      {"response under another key", kAuthNoPriv, [](Reply r) { r.authPass = "not-the-key"; return r; }, true},
      {"response claiming another engine id", kAuthNoPriv, [](Reply r) { r.engineId = kOtherEngineId; return r; },
       true},
      {"unauthenticated notInTimeWindow, far-off clock", kAuthNoPriv,
       [](Reply r) {
         // The request id is copied so that a wrong id cannot be the reason why the report is
         // ignored. The boots are far ahead of the session's, a clock that would count as newer if
         // it were authenticated.
         Reply f = Report(kNotInTimeWindow);
         f.flags = 0;
         f.requestId = r.requestId;
         f.boots = kBoots + 1000;
         f.time = 5;
         return f;
       },
       true},
      {"unauthenticated notInTimeWindow, no real answer", kAuthPriv,
       [](Reply r) {
         Reply f = Report(kNotInTimeWindow);
         f.flags = 0;
         f.requestId = r.requestId;
         f.time = kTime + 100000;
         return f;
       },
       false},
      {"unauthenticated unknownEngineID from another engine", kAuthPriv,
       [](Reply r) {
         // The same kind of report that answers discovery, but naming another engine. If it were
         // taken, EngineID() would change or a second probe would show up.
         Reply f = Report(kUnknownEngineId);
         f.flags = 0;
         f.requestId = r.requestId;
         f.engineId = kOtherEngineId;
         f.boots = 1;
         f.time = 1;
         return f;
       },
       true},
      {"unauthenticated unknownEngineID, no real answer", kAuthNoPriv,
       [](Reply r) {
         Reply f = Report(kUnknownEngineId);
         f.flags = 0;
         f.requestId = r.requestId;
         f.engineId = kOtherEngineId;
         return f;
       },
       false},
      {"authenticated response, boots - 1", kAuthPriv, [](Reply r) { r.boots = kBoots - 1; return r; },
       true},
      {"authenticated response, boots - 1, no real answer", kAuthNoPriv,
       [](Reply r) { r.boots = kBoots - 1; return r; }, false},
      {"authenticated response, time - 1000", kAuthPriv, [](Reply r) { r.time = kTime - 1000; return r; }, true},
      {"authenticated response, time - 1000, no real answer", kAuthNoPriv,
       [](Reply r) { r.time = kTime - 1000; return r; }, false},
      {"authenticated response, latched boots", kAuthPriv, [](Reply r) { r.boots = kLatched; return r; }, true},
      {"authenticated response, latched boots, no real answer", kAuthNoPriv,
       [](Reply r) { r.boots = kLatched; return r; }, false},
      {"authenticated notInTimeWindow, latched boots", kAuthPriv,
       [](Reply r) {
         // Carries the right key and the level at which the resynchronisation tests send their
         // report, so the latched boots are all that is left to refuse it for.
         Reply f = Report(kNotInTimeWindow);
         f.flags = kAuthFlag;
         f.requestId = r.requestId;
         f.boots = kLatched;
         return f;
       },
       true},
      {"authenticated notInTimeWindow, boots - 1", kAuthNoPriv,
       [](Reply r) {
         // The time is 10 ahead while the boots are one behind: a later time must not make up for
         // earlier boots.
         Reply f = Report(kNotInTimeWindow);
         f.flags = kAuthFlag;
         f.requestId = r.requestId;
         f.boots = kBoots - 1;
         f.time = kTime + 10;
         return f;
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAgent agent([&](const Seen& s, int index) {
      Reply real = RealAnswer(c.level, s);
      // The first answer is truthful, so the session holds an authenticated clock of kBoots and
      // kTime before the forgery arrives.
      if (index == 0) return std::vector<std::string>{Encode(real, s.msgId)};
      Reply forged = c.forge(real);
      // Marks the value, so that a forged response that was taken would show up as something other
      // than "real".
      forged.varbind.value.v = std::string("forged");
      std::vector<std::string> out{Encode(forged, s.msgId)};
      if (c.realFollows) out.push_back(Encode(real, s.msgId));
      return out;
    });
    // Without a real answer the wait must end by itself, so keep it short.
    Session s(V3Config(agent.port(), c.level, c.realFollows ? Duration(kBound) : Duration(3s)));
    ASSERT_FALSE(s.Connect());
    ASSERT_EQ(ValueOf(GetSysName(s)), "real");
    // Taken after the first exchange, so the checks below count just what the second request
    // caused.
    const SessionStats before = s.Stats();

    // The forgery arrives first, so getting "real" means that the session went on waiting after
    // it. With no real answer the 3 s timeout has to end the wait.
    EXPECT_EQ(ValueOf(GetSysName(s)), c.realFollows ? "real" : "error: request timeout (after 0 retries)");
    EXPECT_EQ(s.EngineID(), kEngineId);
    EXPECT_EQ(s.EngineBootsForTest(), kBoots);
    // Equality still holds after a 3 s wait only because this is the time last taken from the
    // agent, not one that runs on with the seconds.
    EXPECT_EQ(s.EngineTimeForTest(), kTime);
    // Exactly one more: the forgery was counted and the real answer was not.
    EXPECT_EQ(s.Stats().ignored, before.ignored + 1);
    EXPECT_EQ(s.Stats().resyncs, 0u);
    EXPECT_EQ(agent.Probes(), 1);  // no rediscovery
    EXPECT_EQ(agent.Requests().size(), 3u);  // probe and two requests: nothing was sent again
  }
}

// Authenticated answers in the time window are taken; only newer ones move
// the clock.
TEST(SessionV3, AuthenticatedClockOnlyMovesForward) {
  // Boots outrank time, so boots 8 with time 3 is newer than boots 7 with time 100000. A time 100
  // s back is inside USM's window of 150 s: that answer is taken, but the stored clock stays at
  // kTime.
  struct {
    const char* name;
    int32_t boots, time;
    int32_t wantBoots, wantTime;
  } cases[] = {
      {"same clock", kBoots, kTime, kBoots, kTime},
      {"later time", kBoots, kTime + 50, kBoots, kTime + 50},
      {"later boots", kBoots + 1, 3, kBoots + 1, 3},
      {"earlier time inside the window", kBoots, kTime - 100, kBoots, kTime},
  };
  for (uint8_t level : {kAuthNoPriv, kAuthPriv}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (level == kAuthPriv ? " (authPriv)" : " (authNoPriv)"));
      FakeAgent agent([&](const Seen& s, int index) {
        Reply r = RealAnswer(level, s);
        // The first answer keeps the default clock, which is the starting point the second one is
        // compared with.
        if (index > 0) {
          r.boots = c.boots;
          r.time = c.time;
        }
        return std::vector<std::string>{Encode(r, s.msgId)};
      });
      Session s(V3Config(agent.port(), level, kBound));
      ASSERT_FALSE(s.Connect());
      ASSERT_EQ(ValueOf(GetSysName(s)), "real");
      EXPECT_EQ(ValueOf(GetSysName(s)), "real");
      EXPECT_EQ(s.EngineBootsForTest(), c.wantBoots);
      EXPECT_EQ(s.EngineTimeForTest(), c.wantTime);
      EXPECT_EQ(s.Stats().ignored, 0u);
    }
  }
}

// The agent's authenticated notInTimeWindow report to our message sets the
// clock, earlier or later, and the request is sent again with it.
TEST(SessionV3, AuthenticatedNotInTimeWindowResynchronises) {
  // A clock 1000 s back is one that the forgery test above sees refused in a plain response. Here
  // it is taken because it comes in an authenticated notInTimeWindow report.
  struct {
    const char* name;
    int32_t boots, time;
  } cases[] = {
      {"our clock ran ahead", kBoots, kTime - 1000},
      {"the agent rebooted", kBoots + 1, 20},
  };
  for (uint8_t level : {kAuthNoPriv, kAuthPriv}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      FakeAgent agent([&](const Seen& s, int index) {
        Reply r = RealAnswer(level, s);
        // Index 0 is the first request, 1 the one that gets the report, and 2 the same request
        // sent again.
        if (index == 1) {
          r = Report(kNotInTimeWindow);
          r.flags = kAuthFlag;  // reports go at authNoPriv
          r.requestId = s.requestId;
        }
        // The answer to the resent request has to carry the new clock too. With the old one it
        // would count as boots 7 against 8 after the reboot, or move the time forward again in the
        // other case.
        if (index >= 1) {
          r.boots = c.boots;
          r.time = c.time;
        }
        return std::vector<std::string>{Encode(r, s.msgId)};
      });
      Session s(V3Config(agent.port(), level, kBound));
      ASSERT_FALSE(s.Connect());
      ASSERT_EQ(ValueOf(GetSysName(s)), "real");
      EXPECT_EQ(ValueOf(GetSysName(s)), "real");
      EXPECT_EQ(s.EngineBootsForTest(), c.boots);
      EXPECT_EQ(s.EngineTimeForTest(), c.time);
      EXPECT_EQ(s.Stats().resyncs, 1u);
      auto seen = agent.Requests();
      // The probe, the first request, the one that was reported and its repetition.
      ASSERT_EQ(seen.size(), 4u);
      // The repetition keeps its request id but is a new message with its own msgId.
      EXPECT_EQ(seen[3].requestId, seen[2].requestId);
      EXPECT_NE(seen[3].msgId, seen[2].msgId);
      EXPECT_EQ(seen[3].boots, c.boots);
      // The session adds the seconds since it took the clock, so the time may be somewhat later
      // than the report's, but it has to stay within the 150 s window.
      EXPECT_GE(seen[3].time, c.time);
      EXPECT_LT(seen[3].time, c.time + 150);
    }
  }
}

// The USM errors an agent sends without authentication (it could not check
// us) end the request with a clear error and change nothing else.
TEST(SessionV3, UnauthenticatedErrorReportsFailTheRequest) {
  struct {
    std::string oid;
    const char* want;
  } cases[] = {
      {kWrongDigest, "snmp: authentication failure: wrong digest (usmStatsWrongDigests)"},
      {kUnknownUser, "snmp: authentication failure: unknown user name (usmStatsUnknownUserNames)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.oid);
    FakeAgent agent([&](const Seen& s, int index) {
      Reply r = RealAnswer(kAuthPriv, s);
      // Only the second request gets the report. Its clock of 1 and 1 differs from the session's,
      // so a session that took it from an unauthenticated message would fail the checks below.
      if (index == 1) {
        r = Report(c.oid);
        r.flags = 0;
        r.requestId = s.requestId;
        r.boots = 1;
        r.time = 1;
      }
      return std::vector<std::string>{Encode(r, s.msgId)};
    });
    Session s(V3Config(agent.port(), kAuthPriv, kBound));
    ASSERT_FALSE(s.Connect());
    ASSERT_EQ(ValueOf(GetSysName(s)), "real");
    EXPECT_EQ(ValueOf(GetSysName(s)), std::string("error: ") + c.want);
    EXPECT_EQ(s.EngineBootsForTest(), kBoots);
    EXPECT_EQ(s.EngineTimeForTest(), kTime);
    // A third request shows that the error ended that one request and left the session usable.
    EXPECT_EQ(ValueOf(GetSysName(s)), "real");
  }
}

// Nothing a sender sees of a session (its probe, its last request) gives
// away the ids of its next message.
TEST(SessionV3, IdsAreNotPredictable) {
  FakeAgent agent([](const Seen& s, int) { return std::vector<std::string>{Encode(RealAnswer(kAuthPriv, s), s.msgId)}; });
  // Each session sends a probe and two requests, so four of them give the 12 messages expected
  // below, with the probes at 0, 3, 6 and 9.
  for (int i = 0; i < 4; ++i) {
    Session s(V3Config(agent.port(), kAuthPriv, kBound));
    ASSERT_FALSE(s.Connect());
    ASSERT_EQ(ValueOf(GetSysName(s)), "real");
    ASSERT_EQ(ValueOf(GetSysName(s)), "real");
  }
  auto seen = agent.Requests();
  ASSERT_EQ(seen.size(), 12u);
  std::set<int32_t> requestIds, msgIds;
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].probe, i % 3 == 0) << i;
    requestIds.insert(seen[i].requestId);
    msgIds.insert(seen[i].msgId);
    if (i == 0) continue;
    // Rules out counters that run up or down, both inside a session and from the last message of
    // one to the probe of the next.
    for (int32_t step : {1, -1}) {
      EXPECT_NE(seen[i].requestId, seen[i - 1].requestId + step) << i;
      EXPECT_NE(seen[i].msgId, seen[i - 1].msgId + step) << i;
    }
    // For example, message 4 is the first request of the second session and is compared with
    // message 1, the first request of the first. Ids that start one higher for each session would
    // be caught here.
    if (i >= 3) {  // the same step of the previous session
      EXPECT_NE(seen[i].requestId, seen[i - 3].requestId + 1) << i;
    }
  }
  EXPECT_EQ(requestIds.size(), seen.size());
  EXPECT_EQ(msgIds.size(), seen.size());
}

// v2c against a peer that the test drives by hand.
SessionConfig V2cConfig(uint16_t port) {
  SessionConfig c;
  c.target = "127.0.0.1";
  c.port = port;
  c.version = 2;
  c.community = "public";
  c.timeout = 90s;  // longer than kBound: only the context can end these waits in time
  return c;
}

// A failed ASSERT returns from this helper only and the calling test goes on, so the caller still
// has to check that its request finished.
void AnswerV2c(Udp& peer) {
  sockaddr_in from{};
  auto bytes = peer.Receive(kBound, &from);
  ASSERT_TRUE(bytes);
  auto m = DecodeV2cMessage(*bytes);
  ASSERT_TRUE(m.ok());
  // Copying the request keeps its id, which the session needs to match the answer.
  Pdu pdu = m->pdu;
  pdu.type = kResponse;
  pdu.varbinds[0] = VarBind{kSysName, kOctetString, Value{std::string("real")}};
  peer.SendTo(EncodeV2cMessage("public", pdu), from);
}

// A session that may only send to a numeric address never resolves a name,
// and takes every numeric spelling the resolver knows.
TEST(SessionConnect, NumericOnlyRefusesNames) {
  struct Case {
    const char* target;
    bool numericOnly;
    bool connects;
  };
  // The plain "localhost" row shows that the name resolves when it may, so the refusal in the next
  // row comes from numericHost. In "0x7f.1" the last part fills the remaining three bytes, which
  // makes it 127.0.0.1.
  const Case cases[] = {
      {"localhost", false, true}, {"localhost", true, false},   {"127.0.0.1", true, true},
      {"0x7f.1", true, true},     {"::ffff:127.0.0.1", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    // The test opens no peer on this port: Connect for v2c has no discovery to do and succeeds
    // without an answer.
    SessionConfig cfg = V2cConfig(1161);
    cfg.target = c.target;
    cfg.numericHost = c.numericOnly;
    Session s(cfg);
    Error e = s.Connect();
    EXPECT_EQ(!e, c.connects) << e.Message();
    if (!c.connects) {
      EXPECT_NE(e.Message().find("not a numeric address"), std::string::npos) << e.Message();
    }
  }
}

TEST(SessionWake, ContextEndsTheWait) {
  struct {
    const char* name;
    bool beforeTheRequest;
  } cases[] = {{"canceled while waiting", false}, {"canceled before the request", true}};
  Udp peer;
  Session s(V2cConfig(peer.port()));
  ASSERT_FALSE(s.Connect());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    if (c.beforeTheRequest) cancel();
    // A structured binding cannot be captured by name before C++20, so ctx is copied into a
    // capture of its own.
    auto got = std::async(std::launch::async, [&, ctx = ctx] { return s.Get(ctx, {kSysName}); });
    sockaddr_in from{};
    // A request whose context is already canceled is not expected to reach the peer, so waiting
    // for its datagram would use up the whole bound.
    if (!c.beforeTheRequest) {
      ASSERT_TRUE(peer.Receive(kBound, &from));  // the session is waiting now
      cancel();
    }
    // The session's timeout is longer than this bound, so being ready in time means the cancel
    // ended the wait. If the check fails, the future's destructor still waits for Get to return.
    ASSERT_EQ(got.wait_for(kBound), std::future_status::ready);
    EXPECT_EQ(ValueOf(got.get()), "error: context canceled");
    EXPECT_FALSE(s.WakePendingForTest());
  }
  // The session still waits for, and takes, an answer under a live context.
  auto got = std::async(std::launch::async, [&] { return GetSysName(s); });
  // Answers the oldest datagram in the queue. That is the right one only because the first case's
  // request was already read and the second case sent none.
  AnswerV2c(peer);
  ASSERT_EQ(got.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(ValueOf(got.get()), "real");
}

// A context runs its callbacks outside its lock, so the session's wake-up
// can run after the wait ended. A callback registered before the request
// holds the context's callbacks up until the test releases it; a stray
// datagram ends the wait meanwhile.
class LateWakeUp {
 public:
  LateWakeUp(Udp& peer, Session& s) {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    // Shared, because a plain future cannot be copied and the lambda would then not be copyable
    // either. The callback blocks until Release sets the promise.
    ctx->OnDone([held = released_.get_future().share()] { held.wait(); });
    auto got = std::async(std::launch::async, [&s, ctx = ctx] { return s.Get(ctx, {kSysName}); });
    sockaddr_in from{};
    EXPECT_TRUE(peer.Receive(kBound, &from));
    // Needs a thread of its own, as cancel runs the callbacks and therefore blocks in the one held
    // above.
    canceller_ = std::thread(cancel);
    // The context is done although its callbacks are still held up. The datagram has to wait for
    // this, or the session would wake, find a live context and go on waiting.
    EXPECT_TRUE(ctx->WaitFor(kBound));
    peer.SendTo("stray", from);
    EXPECT_EQ(got.wait_for(kBound), std::future_status::ready);
    EXPECT_EQ(ValueOf(got.get()), "error: context canceled");
  }
  // Lets the session's callback run, and waits until it has.
  void Release() {
    // Has to be called exactly once before the object goes away: a second set_value throws, and
    // destroying a thread that was not joined ends the program.
    released_.set_value();
    canceller_.join();
  }

 private:
  std::promise<void> released_;
  std::thread canceller_;
};

TEST(SessionWake, LateWakeUpIsConsumedByTheNextWait) {
  Udp peer;
  Session s(V2cConfig(peer.port()));
  ASSERT_FALSE(s.Connect());
  // From the second round on, each wait starts with the wake-up left over from the round before.
  // It has to swallow that and still wait for its own context.
  for (int i = 0; i < 5; ++i) {
    LateWakeUp late(peer, s);
    late.Release();
  }
  auto got = std::async(std::launch::async, [&] { return GetSysName(s); });
  // Each round read its own request from the peer's socket, so the datagram answered here is the
  // new one.
  AnswerV2c(peer);
  ASSERT_EQ(got.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(ValueOf(got.get()), "real");
  EXPECT_FALSE(s.WakePendingForTest());
}

TEST(SessionWake, LateWakeUpAfterCloseHitsNoReusedDescriptor) {
  Udp peer;
  Session s(V2cConfig(peer.port()));
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    ASSERT_FALSE(s.Connect());
    LateWakeUp late(peer, s);
    // Closes while the callback is still held up, so the wake-up released below runs after the
    // session's descriptors are gone.
    s.Close();
    // The lowest free numbers: those the session has just given back.
    std::vector<std::array<int, 2>> pipes(4);
    // Nonblocking, so that reading an empty pipe returns -1 at once instead of hanging the test.
    for (auto& p : pipes) ASSERT_EQ(::pipe2(p.data(), O_CLOEXEC | O_NONBLOCK), 0);
    late.Release();
    // An empty pipe is the good result. A byte that can be read was written to p[1] by a wake-up
    // that still used the old number.
    for (auto& p : pipes) {
      char b[16];
      EXPECT_EQ(::read(p[0], b, sizeof b), -1) << "a write landed in descriptor " << p[1];
      ::close(p[0]);
      ::close(p[1]);
    }
  }
}


std::string Bytes(std::string_view hex) {
  std::string out;
  // Steps over two digits and one separator: "30 40" has size 5, so i is 0 and then 3, and 6 ends
  // the loop. A single digit left at the end is dropped.
  for (size_t i = 0; i + 1 < hex.size(); i += 3)
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

const std::string kSysUpTime = ".1.3.6.1.2.1.1.3.0";
// What no TimeTicks can hold: 2^32, in five octets.
const std::string kTicks2To32 = Bytes("01 00 00 00 00");

// sysName.0 = "real", then sysUpTime.0 = TimeTicks 2^32, byte by byte
// around the request's id.
std::string AnswerWithOneBadValue(int32_t requestId) {
  // Four octets with the highest first, whatever the id, because the lengths written below count
  // on that size. The cast makes the shift work on an unsigned value.
  std::string id;
  for (int shift = 24; shift >= 0; shift -= 8)
    id.push_back(static_cast<char>(static_cast<uint32_t>(requestId) >> shift));
  // The length octets suit exactly this content: an id of four octets, a community of six letters,
  // a good value of four and a bad one of five. A change to any of them means changing the lengths
  // around it as well.
  return Bytes("30 40 02 01 01 04 06") + "public" + Bytes("A2 33 02 04") + id +
         Bytes("02 01 00 02 01 00 30 25 30 10 06 08 2B 06 01 02 01 01 05 00 04 04") + "real" +
         Bytes("30 11 06 08 2B 06 01 02 01 01 03 00 43 05") + kTicks2To32;
}

// One value that cannot be read costs only its varbind: the request gets
// its answer at the first attempt instead of timing out after every retry.
TEST(SessionUndecodable, V2cAnswerWithOneBadValueIsTaken) {
  Udp peer;
  SessionConfig cfg = V2cConfig(peer.port());
  // Shorter than kBound, so a session that dropped the answer would report its timeout and not
  // hang the test.
  cfg.timeout = 5s;
  Session s(cfg);
  ASSERT_FALSE(s.Connect());
  auto got = std::async(std::launch::async, [&] { return s.Get(Context::Background(), {kSysName, kSysUpTime}); });
  sockaddr_in from{};
  auto request = peer.Receive(kBound, &from);
  ASSERT_TRUE(request);
  auto m = DecodeV2cMessage(*request);
  ASSERT_TRUE(m.ok()) << m.error().Message();
  peer.SendTo(AnswerWithOneBadValue(m->pdu.requestId), from);
  ASSERT_EQ(got.wait_for(kBound), std::future_status::ready);
  auto r = got.get();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_EQ(r->varbinds.size(), 2u);
  EXPECT_EQ(r->varbinds[0].type, kOctetString);
  EXPECT_EQ(std::get<std::string>(r->varbinds[0].value.v), "real");
  EXPECT_EQ(r->varbinds[1].name, kSysUpTime);
  EXPECT_EQ(r->varbinds[1].type, kUndecodable);
  // The original tag and the raw octets are kept, so a caller can still see what the agent sent.
  EXPECT_EQ(r->varbinds[1].rawTag, kTimeTicks);
  EXPECT_EQ(std::get<std::string>(r->varbinds[1].value.v), kTicks2To32);
  // One datagram sent means the first answer was taken, with no retry behind it.
  EXPECT_EQ(s.Stats().sent, 1u);
  EXPECT_EQ(s.Stats().ignored, 0u);
}

TEST(SessionUndecodable, V3EncryptedAnswerWithOneBadValueIsTaken) {
  FakeAgent agent([&](const Seen& seen, int) {
    Reply r = RealAnswer(kAuthPriv, seen);
    // The encoder writes the raw octets under the tag given last, so the bad value travels inside
    // the encrypted part and the session meets it only after decrypting.
    r.varbind = VarBind{kSysName, kUndecodable, Value{kTicks2To32}, kTimeTicks};
    return std::vector<std::string>{Encode(r, seen.msgId)};
  });
  Session s(V3Config(agent.port(), kAuthPriv, 5s));
  ASSERT_FALSE(s.Connect());
  auto r = GetSysName(s);
  // An undecodable value is held as a string of its raw octets, which is why ValueOf can return
  // it.
  EXPECT_EQ(ValueOf(r), kTicks2To32);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->varbinds[0].type, kUndecodable);
  EXPECT_EQ(r->varbinds[0].rawTag, kTimeTicks);
  EXPECT_EQ(s.Stats().ignored, 0u);
}

// A v2c peer on its own thread: every request goes to the test's script,
// which may answer it, earlier ones, or nothing. Records what it saw.
class V2cPeer {
 public:
  using Send = std::function<void(const Pdu& answer)>;
  using Script = std::function<void(const Pdu& request, const Send& send)>;
  // As with FakeAgent, the script runs on the peer's thread and its captures have to outlive the
  // peer.
  explicit V2cPeer(Script script) : script_(std::move(script)), thread_([this] { Run(); }) {}
  ~V2cPeer() {
    stop_ = true;
    thread_.join();
  }
  uint16_t port() const { return udp_.port(); }
  std::vector<Pdu> Requests() const {
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  void Run() {
    while (!stop_) {
      sockaddr_in from{};
      auto bytes = udp_.Receive(50ms, &from);
      if (!bytes) continue;
      auto m = DecodeV2cMessage(*bytes);
      if (!m.ok()) continue;
      {
        // The lock is released before the script runs, so a slow script does not hold up
        // Requests().
        std::lock_guard lk(mu_);
        seen_.push_back(m->pdu);
      }
      // Sends to the source of the current request. Held-back requests can be answered through it
      // as well, since they came from the same session's socket. It refers to locals of this loop,
      // so a script must not keep it after it returns.
      script_(m->pdu, [&](const Pdu& answer) { udp_.SendTo(EncodeV2cMessage("public", answer), from); });
    }
  }

  Udp udp_;
  Script script_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<Pdu> seen_;
  std::thread thread_;  // last: starts once the rest exists
};

std::string ListOid(int i) { return ".1.3.6.1.2.1.1.9.1.3." + std::to_string(i); }

// The inverse of ListOid. ListOid(0) without its final digit is the common prefix, so the rest of
// the name is the number, however many digits it has. It throws if there are no varbinds.
int ListOf(const Pdu& p) { return std::stoi(p.varbinds.at(0).name.substr(ListOid(0).size() - 1)); }

// Keeps the request id and the name, and gives list i the value "v" plus i, so a test can see
// which list an answer belongs to. With an error status the index names the first varbind, the one
// each list has.
Pdu AnswerTo(const Pdu& request, int32_t errorStatus = 0) {
  Pdu a = request;
  a.type = kResponse;
  a.errorStatus = errorStatus;
  a.errorIndex = errorStatus ? 1 : 0;
  a.varbinds[0] = VarBind{request.varbinds[0].name, kOctetString, Value{"v" + std::to_string(ListOf(request))}};
  return a;
}

struct PipelineCase {
  const char* name;
  int lists;
  size_t window;
  int retries;
  // The peer's behaviour, given the request, how often that list was seen
  // before, and the requests it holds back (answered later by the script).
  std::function<void(const Pdu&, int seenBefore, std::vector<Pdu>& held, const V2cPeer::Send&)> peer;
  // Counts the answer with an error status too, since GetMany returns it as the last one.
  int wantAnswers;
  std::string wantError;  // empty: none
  int wantLastErrorStatus = 0;
};

TEST(SessionPipeline, AnswersComeBackInListOrderWithinTheWindow) {
  const std::vector<PipelineCase> cases = {
      {"peer answers each at once", 10, 4, 0,
       [](const Pdu& r, int, std::vector<Pdu>&, const V2cPeer::Send& send) { send(AnswerTo(r)); }, 10, ""},
      {"peer answers the full window newest first", 10, 4, 0,
       [](const Pdu& r, int, std::vector<Pdu>& held, const V2cPeer::Send& send) {
         // With 10 lists and a window of 4 the batches are 0 to 3, 4 to 7, and then 8 and 9. The
         // last never reaches four, hence the check for list 9.
         held.push_back(r);
         // The last list comes alone once the others are answered.
         if (held.size() == 4 || ListOf(r) == 9) {
           for (auto it = held.rbegin(); it != held.rend(); ++it) send(AnswerTo(*it));
           held.clear();
         }
       },
       10, ""},
      {"stray, duplicate and wrong-type datagrams are ignored", 6, 3, 0,
       [](const Pdu& r, int, std::vector<Pdu>&, const V2cPeer::Send& send) {
         Pdu stray = AnswerTo(r);
         // Flipping bits guarantees an id different from the request's own.
         stray.requestId = r.requestId ^ 0x5A5A;
         send(stray);
         Pdu notAnswer = AnswerTo(r);
         notAnswer.type = kGetRequest;
         notAnswer.varbinds[0].value = Value{std::string("wrong")};
         send(notAnswer);
         send(AnswerTo(r));
         // The second copy arrives when its request has already been answered.
         send(AnswerTo(r));
       },
       6, ""},
      {"a lost first attempt is sent again", 8, 4, 1,
       [](const Pdu& r, int seenBefore, std::vector<Pdu>&, const V2cPeer::Send& send) {
         // Drops list 2 once; the retry arrives with seenBefore at 1 and is answered.
         if (ListOf(r) == 2 && seenBefore == 0) return;
         send(AnswerTo(r));
       },
       8, ""},
      {"an error-status ends the run with that answer", 10, 4, 0,
       [](const Pdu& r, int, std::vector<Pdu>&, const V2cPeer::Send& send) {
         // Lists 0 to 2 succeed and list 3 brings error status 2, so four answers come back.
         // Answers to later lists in the window are not returned.
         send(AnswerTo(r, ListOf(r) == 3 ? 2 : 0));
       },
       4, "", 2},
      {"a list never answered times out after its retries", 10, 4, 1,
       [](const Pdu& r, int, std::vector<Pdu>&, const V2cPeer::Send& send) {
         // The answers 0 to 4 are returned and the run ends at list 5, even though lists after it
         // were answered.
         if (ListOf(r) != 5) send(AnswerTo(r));
       },
       5, "request timeout (after 1 retries)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Guards the state below, which the peer's thread changes and the test reads. All of it is
    // declared before the peer, so it is still there until the peer's thread has been joined.
    std::mutex mu;
    std::vector<Pdu> held;
    std::map<int, int> seen;
    size_t maxInFlight = 0;
    std::set<int> open;
    V2cPeer peer([&](const Pdu& r, const V2cPeer::Send& send) {
      std::lock_guard lk(mu);
      const int list = ListOf(r);
      open.insert(list);
      maxInFlight = std::max(maxInFlight, open.size());
      // A list counts as open from its arrival until a response without an error goes out for it.
      // Sets hold a list once, so a retry does not count twice towards the window.
      auto counting = [&](const Pdu& a) {
        if (a.type == kResponse && a.errorStatus == 0) open.erase(ListOf(a));
        send(a);
      };
      // The increment comes after the read, so the peer gets 0 the first time it sees a list.
      c.peer(r, seen[list]++, held, counting);
    });
    SessionConfig cfg = V2cConfig(peer.port());
    cfg.timeout = 300ms;
    cfg.retries = c.retries;
    Session s(cfg);
    ASSERT_FALSE(s.Connect());
    std::vector<std::vector<std::string>> oids;
    for (int i = 0; i < c.lists; ++i) oids.push_back({ListOid(i)});
    std::vector<OidList> lists(oids.begin(), oids.end());
    ManyGets got = s.GetMany(Context::Background(), lists, c.window);

    EXPECT_EQ(got.err ? got.err.Message() : "", c.wantError);
    ASSERT_EQ(int(got.answers.size()), c.wantAnswers);
    // Answer i has to belong to list i, whatever order the peer answered in.
    for (int i = 0; i < c.wantAnswers; ++i) {
      ASSERT_EQ(got.answers[size_t(i)].varbinds.size(), 1u);
      EXPECT_EQ(got.answers[size_t(i)].varbinds[0].name, ListOid(i)) << i;
      EXPECT_EQ(ValueOf(got.answers[size_t(i)]), "v" + std::to_string(i)) << i;
    }
    EXPECT_EQ(got.answers.back().errorStatus, c.wantLastErrorStatus);
    // Requests sent just before the run ended may still be on their way.
    auto distinctSeen = [&] {
      // Polls under the lock because the peer's thread is still adding to the map.
      std::lock_guard lk(mu);
      return seen.size();
    };
    for (auto until = std::chrono::steady_clock::now() + kBound;
         distinctSeen() < got.sent && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(10ms);
    std::lock_guard lk(mu);
    EXPECT_LE(maxInFlight, c.window) << "more requests in flight than the window";
    // Nothing beyond the window after the list that ended the run.
    EXPECT_LE(got.sent, size_t(c.wantAnswers) + c.window);
    // A run that timed out has sent at least the list it failed on. With 5 answers and a window of
    // 4, sent lies between 6 and 9.
    EXPECT_GE(got.sent, size_t(c.wantAnswers) + (c.wantError.empty() ? 0 : 1));
    for (const auto& [list, times] : seen) EXPECT_LE(times, c.retries + 1) << "list " << list;
    // Retries are not part of sent: it counts lists, so it equals the number of different lists
    // the peer saw.
    EXPECT_EQ(seen.size(), got.sent);
  }
}

// Once a device stops answering, a window sends no more than one request at
// a time would: only the earliest unanswered request is retried.
TEST(SessionPipeline, ASilentDeviceGetsOnlyTheFirstRequestRetried) {
  V2cPeer silent([](const Pdu&, const V2cPeer::Send&) {});
  SessionConfig cfg = V2cConfig(silent.port());
  cfg.timeout = 200ms;
  cfg.retries = 1;
  Session s(cfg);
  ASSERT_FALSE(s.Connect());
  std::vector<std::vector<std::string>> oids = {{ListOid(0)}, {ListOid(1)}, {ListOid(2)}};
  std::vector<OidList> lists(oids.begin(), oids.end());
  // The window is larger than the three lists, so they all go out at once.
  ManyGets got = s.GetMany(Context::Background(), lists, 4);
  EXPECT_EQ(got.err.Message(), "request timeout (after 1 retries)");
  EXPECT_EQ(got.sent, 3u);
  std::this_thread::sleep_for(100ms);  // the last datagram may still be on its way
  std::map<int, int> perList;
  for (const Pdu& r : silent.Requests()) ++perList[ListOf(r)];
  // List 0 is sent, times out and is sent once more before the run fails. The other two go out a
  // single time, which makes four datagrams although sent is 3.
  EXPECT_EQ(perList, (std::map<int, int>{{0, 2}, {1, 1}, {2, 1}}));
}

// A request the engine cannot make (too many OIDs) ends the run only after
// the requests before it were answered, and says it was refused.
TEST(SessionPipeline, ARefusedRequestEndsTheRunAfterTheAnswersBeforeIt) {
  V2cPeer peer([](const Pdu& r, const V2cPeer::Send& send) { send(AnswerTo(r)); });
  Session s(V2cConfig(peer.port()));
  ASSERT_FALSE(s.Connect());
  std::vector<std::string> tooMany;
  // Numbers from 100 up keep these OIDs apart from those of the short lists.
  for (int i = 0; i < 61; ++i) tooMany.push_back(ListOid(100 + i));
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> oids;
    size_t answers, sent;
  };
  // In the first case list 0 is sent and answered, and list 2 is not sent although the window has
  // room for it. In the second nothing is sent at all.
  const Case cases[] = {
      {"refused in the middle", {{ListOid(0)}, tooMany, {ListOid(2)}}, 1, 1},
      {"refused first", {tooMany, {ListOid(1)}}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<OidList> lists(c.oids.begin(), c.oids.end());
    ManyGets got = s.GetMany(Context::Background(), lists, 4);
    EXPECT_TRUE(got.refused);
    // The message gives the number of OIDs that was asked for.
    EXPECT_NE(got.err.Message().find("61"), std::string::npos) << got.err.Message();
    EXPECT_EQ(got.answers.size(), c.answers);
    EXPECT_EQ(got.sent, c.sent);
  }
}

TEST(SessionPipeline, ContextEndsTheWaitOfAWindow) {
  V2cPeer silent([](const Pdu&, const V2cPeer::Send&) {});
  Session s(V2cConfig(silent.port()));
  ASSERT_FALSE(s.Connect());
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::vector<std::vector<std::string>> oids = {{ListOid(0)}, {ListOid(1)}, {ListOid(2)}};
  std::vector<OidList> lists(oids.begin(), oids.end());
  auto got = std::async(std::launch::async, [&, ctx = ctx] { return s.GetMany(ctx, lists, 4); });
  // Waits up to 60 s for the three requests to arrive, so that the cancel meets a wait with the
  // whole window in flight.
  for (int i = 0; i < 6000 && silent.Requests().size() < 3; ++i) std::this_thread::sleep_for(10ms);
  cancel();
  ASSERT_EQ(got.wait_for(kBound), std::future_status::ready);
  ManyGets r = got.get();
  EXPECT_TRUE(r.err.Is(ErrCanceled())) << r.err.Message();
  EXPECT_TRUE(r.answers.empty());
  EXPECT_EQ(r.sent, 3u);
}

}  // namespace
}  // namespace zv::snmp
