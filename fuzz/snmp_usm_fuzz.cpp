// Build and run: fuzz/build.sh, fuzz/run.sh (target snmp_usm).
//
// The SNMPv3 receive path of a session that has learnt its agent: what one
// datagram does to a request waiting for its answer. Random bytes rarely get
// past a MAC, so most inputs are turned into messages that carry a valid MAC
// (and ciphertext) under the session's keys before they are handed over:
//   byte 0: bits 0-1 how the rest is used, bits 2-3 the session's level,
//           bits 4-5 its protocols;
//   mode 0: the rest is the datagram as received;
//   mode 1: the rest is a scoped PDU in clear, sent under our keys with the
//           flags, clock and salt taken from its first 17 bytes;
//   mode 2: the rest is a whole message, signed (and left as it is
//           otherwise) when it decodes and claims authentication;
//   mode 3: the rest is the answer to the discovery probe.
// Whatever arrives, the session must not crash, must take an answer only at
// its own security level, must never move its clock back or take a clock
// latched at 2^31-1, and changes its engine id only when told to rediscover.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "snmp/ber.h"
#include "snmp/session.h"
#include "snmp/usm.h"

namespace zv::snmp {

struct SessionPeer {
  static void Learn(Session& s, const std::string& engineId, const std::string& authKey, const std::string& privKey,
                    int32_t boots, int32_t time) {
    s.engineId_ = engineId;
    s.authKey_ = authKey;
    s.privKey_ = privKey;
    s.LearnClock(boots, time);
  }
  static int Accept(Session& s, std::string_view datagram, int32_t msgId, int32_t requestId) {
    return int(s.AcceptV3(datagram, msgId, requestId).kind);
  }
  static bool AcceptProbe(Session& s, std::string_view datagram, int32_t msgId) {
    return s.AcceptDiscovery(datagram, msgId);
  }
  static int Answer() { return int(Session::V3Verdict::kAnswer); }
  static int Rediscover() { return int(Session::V3Verdict::kRediscover); }
  static int Resync() { return int(Session::V3Verdict::kResync); }
  static int32_t Boots(const Session& s) { return s.boots_; }
  static int32_t Time(const Session& s) { return s.latestTime_; }
  static const std::string& EngineId(const Session& s) { return s.engineId_; }
};

}  // namespace zv::snmp

namespace {

using namespace zv::snmp;

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

constexpr int32_t kMsgId = 4242;
constexpr int32_t kRequestId = 777;
constexpr int32_t kBoots = 5;
constexpr int32_t kTime = 100000;
const std::string kEngineId("\x80\x00\x1f\x88\x04" "fuzz", 9);

struct Keys {
  AuthProto auth;
  PrivProto priv;
  std::string authKey, privKey;
};

// Key localisation hashes a megabyte: once per protocol pair.
const Keys& KeysFor(int which) {
  static Keys keys[4] = {{AuthProto::SHA256, PrivProto::AES128, {}, {}},
                         {AuthProto::SHA384, PrivProto::AES192, {}, {}},
                         {AuthProto::SHA512, PrivProto::AES256, {}, {}},
                         {AuthProto::SHA256, PrivProto::AES256, {}, {}}};
  static bool ready = [] {
    for (Keys& k : keys) {
      k.authKey = LocalizeKey(k.auth, PasswordToKey(k.auth, "authpass123").value(), kEngineId).value();
      k.privKey = PrivKeyFromPassword(k.auth, k.priv, "privpass123", kEngineId).value();
    }
    return true;
  }();
  (void)ready;
  return keys[which];
}

int32_t Int32(std::string_view b, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v = (v << 8) | (at + i < b.size() ? uint8_t(b[at + i]) : 0);
  return int32_t(v);
}

std::string Sign(const Keys& k, EncodedV3 enc) {
  auto mac = ComputeMac(k.auth, k.authKey, enc.bytes);
  if (mac.ok()) enc.bytes.replace(enc.authParamsOffset, mac->size(), mac.value());
  return enc.bytes;
}

// Mode 1: a scoped PDU sent the way an agent with our keys would send it.
std::string Wrap(const Keys& k, std::string_view rest) {
  V3Message m;
  m.msgId = kMsgId;
  m.flags = uint8_t(rest.empty() ? 0 : rest[0]) & (kAuthFlag | kPrivFlag | kReportableFlag);
  m.usm.engineId = kEngineId;
  m.usm.engineBoots = Int32(rest, 1);
  m.usm.engineTime = Int32(rest, 5);
  m.usm.userName = "fuzzer";
  std::string salt(rest.substr(std::min<size_t>(rest.size(), 9), 8));
  salt.resize(8, '\0');
  std::string_view plain = rest.size() > 17 ? rest.substr(17) : std::string_view();
  if (m.flags & kAuthFlag) m.usm.authParams = std::string(MacLength(k.auth), '\0');
  if ((m.flags & kPrivFlag) && (m.flags & kAuthFlag)) {
    auto enc = AesEncrypt(k.priv, k.privKey, m.usm.engineBoots, m.usm.engineTime, salt, plain);
    if (!enc.ok()) return std::string(plain);
    m.usm.privParams = salt;
    m.encrypted = enc.value();
  } else {
    auto sp = DecodeScopedPdu(plain);
    if (!sp.ok()) return std::string(plain);
    m.scoped = sp.value();
  }
  EncodedV3 enc = EncodeV3Message(m);
  return (m.flags & kAuthFlag) ? Sign(k, enc) : enc.bytes;
}

// Mode 2: a whole message, given a valid MAC when it claims one.
std::string Resign(const Keys& k, std::string_view rest) {
  auto d = DecodeV3Message(rest);
  if (!d.ok() || !(d->msg.flags & kAuthFlag)) return std::string(rest);
  V3Message m = d->msg;
  m.usm.authParams = std::string(MacLength(k.auth), '\0');
  return Sign(k, EncodeV3Message(m));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const uint8_t ctl = uint8_t(in[0]);
  const std::string_view rest = in.substr(1);
  const int mode = ctl & 3;
  const uint8_t levels[4] = {0, kAuthFlag, kAuthFlag | kPrivFlag, kAuthFlag | kPrivFlag};
  const uint8_t level = levels[(ctl >> 2) & 3];
  const Keys& k = KeysFor((ctl >> 4) & 3);

  SessionConfig cfg;
  cfg.target = "127.0.0.1";
  cfg.version = 3;
  cfg.securityFlags = level;
  cfg.userName = "fuzzer";
  cfg.auth = level & kAuthFlag ? k.auth : AuthProto::None;
  cfg.priv = level & kPrivFlag ? k.priv : PrivProto::None;
  Session s(cfg);

  if (mode == 3) {
    if (SessionPeer::AcceptProbe(s, rest, kMsgId)) Check(!SessionPeer::EngineId(s).empty());
    return 0;
  }
  SessionPeer::Learn(s, kEngineId, k.authKey, k.privKey, kBoots, kTime);

  std::string datagram = mode == 0 ? std::string(rest) : mode == 1 ? Wrap(k, rest) : Resign(k, rest);
  const int verdict = SessionPeer::Accept(s, datagram, kMsgId, kRequestId);

  // The engine id goes only with a request to rediscover.
  if (verdict != SessionPeer::Rediscover()) Check(SessionPeer::EngineId(s) == kEngineId);
  // A session without a key has nothing to protect: anyone can answer it.
  if (!(level & kAuthFlag)) return 0;
  // Boots never go back nor take the latched value; the time goes back only
  // when the agent's own authenticated report tells us so.
  const int32_t boots = SessionPeer::Boots(s);
  Check(boots >= kBoots && boots != 0x7FFFFFFF);
  if (boots == kBoots && verdict != SessionPeer::Resync()) Check(SessionPeer::Time(s) >= kTime);
  // An answer, a new clock or a new engine is taken only from a message under
  // our key, and an answer on a private session only encrypted.
  if (verdict == SessionPeer::Answer() || verdict == SessionPeer::Resync() || verdict == SessionPeer::Rediscover()) {
    auto d = DecodeV3Message(datagram);
    Check(d.ok() && (d->msg.flags & kAuthFlag) && d->msg.usm.engineId == kEngineId);
    if (verdict == SessionPeer::Answer() && (level & kPrivFlag)) Check(!d->msg.scoped.has_value());
  }
  return 0;
}
