#pragma once
// What tests/lab/lab.sh starts: addresses, credentials and the facts the
// agents are known to answer. Keep in step with lab.sh.
#include <array>
#include <cstdint>
#include <string_view>

namespace zv::lab {

using namespace std::string_view_literals;

inline constexpr uint16_t kPort = 1161;
inline constexpr std::string_view kCommunity = "public";
inline constexpr std::string_view kAuthPass = "authpass123";
inline constexpr std::string_view kPrivPass = "privpass123";

inline constexpr std::string_view kSysNameOid = "1.3.6.1.2.1.1.5.0";
inline constexpr std::string_view kIfNumberOid = "1.3.6.1.2.1.2.1.0";
inline constexpr std::string_view kIfDescrOid = "1.3.6.1.2.1.2.2.1.2";
inline constexpr std::string_view kIpCidrRouteNextHopOid = "1.3.6.1.2.1.4.24.4.1.4";

enum class Auth { None, SHA1, SHA224, SHA256, SHA384, SHA512 };
// AES192 and AES256 are net-snmp's "AES-192"/"AES-256": the Blumenthal key
// extension (its "-C" variants, Reeder's, are not in the lab).
enum class Priv { None, AES128, AES192, AES256 };

struct V3User {
  std::string_view name;
  Auth auth;
  Priv priv;
  std::string_view authPass;  // empty when auth is None
  std::string_view privPass;  // empty when priv is None
};

struct Agent {
  std::string_view name;
  std::string_view host;
  uint16_t port;
  std::string_view sysName;
  // snmpEngineID as carried in msgAuthoritativeEngineID. A text engineID in
  // snmpd.conf becomes 80 00 1F 88 04 followed by the text.
  std::string_view engineId;
  V3User user;  // the agent's own authPriv user
};

// Debian's net-snmp snmpd serving the host's own MIBs (never crawl from them:
// they hold the host's routing table). engineBoots is 1 after a fresh up.
inline constexpr std::array<Agent, 3> kSnmpd{{
    {"lo1", "127.0.0.11", kPort, "lo1.lab.test", "\x80\x00\x1f\x88\x04" "tb-lo1"sv,
     {"lo1user", Auth::SHA256, Priv::AES128, kAuthPass, kPrivPass}},
    {"lo2", "127.0.0.12", kPort, "lo2.lab.test", "\x80\x00\x1f\x88\x04" "tb-lo2"sv,
     {"lo2user", Auth::SHA256, Priv::AES128, kAuthPass, kPrivPass}},
    {"lo3", "127.0.0.13", kPort, "lo3.lab.test", "\x80\x00\x1f\x88\x04" "tb-lo3"sv,
     {"lo3user", Auth::SHA256, Priv::AES128, kAuthPass, kPrivPass}},
}};

// On every kSnmpd agent, read-only on the whole tree at the level shown.
// A user asked for at a lower level than its own gets authorizationError; a
// wrong priv protocol or password gets no answer at all (a time-out).
inline constexpr std::array<V3User, 13> kSnmpdUsers{{
    {"u_sha256_aes128", Auth::SHA256, Priv::AES128, kAuthPass, kPrivPass},
    {"u_sha256_aes192", Auth::SHA256, Priv::AES192, kAuthPass, kPrivPass},
    {"u_sha256_aes256", Auth::SHA256, Priv::AES256, kAuthPass, kPrivPass},
    {"u_sha384_aes128", Auth::SHA384, Priv::AES128, kAuthPass, kPrivPass},
    {"u_sha384_aes192", Auth::SHA384, Priv::AES192, kAuthPass, kPrivPass},
    {"u_sha384_aes256", Auth::SHA384, Priv::AES256, kAuthPass, kPrivPass},
    {"u_sha512_aes128", Auth::SHA512, Priv::AES128, kAuthPass, kPrivPass},
    {"u_sha512_aes192", Auth::SHA512, Priv::AES192, kAuthPass, kPrivPass},
    {"u_sha512_aes256", Auth::SHA512, Priv::AES256, kAuthPass, kPrivPass},
    // The localized key is shorter than the AES key only for these two, so
    // only they exercise the key extension.
    {"u_sha1_aes256", Auth::SHA1, Priv::AES256, kAuthPass, kPrivPass},
    {"u_sha224_aes256", Auth::SHA224, Priv::AES256, kAuthPass, kPrivPass},
    {"u_sha256_noPriv", Auth::SHA256, Priv::None, kAuthPass, ""},
    {"u_noauth", Auth::None, Priv::None, "", ""},
}};

// snmpsim: a generated access switch (tests/lab/gen_switch.py). v3 is served
// with the empty context only. It does not serve snmpEngineID.0.
inline constexpr Agent kSw1{"sw1", "127.0.0.21", kPort, "sw1.lab.test", "\x80\x00\x1f\x88\x04" "sw1"sv,
                            {"simuser", Auth::SHA256, Priv::AES128, kAuthPass, kPrivPass}};
inline constexpr int kSw1IfNumber = 29;    // 24 + 2 uplinks, Po1, 2 VLAN interfaces
inline constexpr int kSw1RouteCount = 300; // rows of ipCidrRouteTable and of inetCidrRouteTable

// v2c agents (community public) that misbehave on purpose (tests/lab/badagent.py),
// each on its own address. They ignore SNMPv3. All of them are one process,
// one thread per agent, so a slow agent delays only its own answers, one
// request after the other.
enum class Misbehaviour {
  Silent,     // never answers
  Slow,       // answers correctly after kSlowSeconds
  Loop,       // GETNEXT/GETBULK return the requested OID again
  Backwards,  // GETNEXT returns sysDescr.0, smaller than asked
  Cycle,      // ifDescr walk goes .1 .2 .3 .1 ... forever
  Endless,    // GETNEXT of x returns x.1 forever
  TooBig,     // GET answers, GETBULK gets tooBig(1)
  GenErr,     // every request gets genErr(5), error-index 1
  Garbage,    // answers bytes that are not BER
  BadId,      // answers with request-id + 1
};
inline constexpr int kSlowSeconds = 3;
inline constexpr std::string_view kBadSysName = "bad.lab.test";  // whatever answers GET sysName.0

struct BadAgent {
  Misbehaviour mode;
  std::string_view host;
  uint16_t port;
};

inline constexpr std::array<BadAgent, 10> kBadAgents{{
    {Misbehaviour::Silent, "127.0.0.31", kPort},
    {Misbehaviour::Slow, "127.0.0.32", kPort},
    {Misbehaviour::Loop, "127.0.0.33", kPort},
    {Misbehaviour::Backwards, "127.0.0.34", kPort},
    {Misbehaviour::Cycle, "127.0.0.35", kPort},
    {Misbehaviour::Endless, "127.0.0.36", kPort},
    {Misbehaviour::TooBig, "127.0.0.37", kPort},
    {Misbehaviour::GenErr, "127.0.0.38", kPort},
    {Misbehaviour::Garbage, "127.0.0.39", kPort},
    {Misbehaviour::BadId, "127.0.0.40", kPort},
}};

constexpr const BadAgent& Bad(Misbehaviour m) {
  for (const auto& a : kBadAgents)
    if (a.mode == m) return a;
  return kBadAgents[0];  // unreachable: every mode is listed
}

}  // namespace zv::lab
