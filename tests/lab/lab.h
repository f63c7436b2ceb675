#pragma once
// What tests/lab/lab.sh starts: addresses, credentials and the facts the
// agents are known to answer. Keep in step with lab.sh.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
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

// snmpsim: recorded devices (tests/lab/gen_devices.py), credentials as sw1's.
// acc1: Aruba-style stacked access switch. 20 copper ports (ifIndex 1-20,
// 17-20 down at 10 Mbit/s), 4 SFP+ (21-24: ifSpeed 4294967295, ifHighSpeed
// 10000), Trk1 (289) over 21 and 22, VLAN interfaces 1001/1010/1020 with
// ifHighSpeed 0 and ifSpeed set; two chassis in ENTITY-MIB, index 2 (the
// first) and 5; seven IPv4 addresses, one of them on ifIndex 0; LLDP chassis
// id a MAC (subtype 4). Its MIB ends inside mib-2: a walk of 1.3.6.1.2.1
// ends with endOfMibView.
inline constexpr Agent kAcc1{"acc1", "127.0.0.24", kPort, "acc1.lab.test", "\x80\x00\x1f\x88\x04" "acc1"sv,
                             {"simuser", Auth::SHA256, Priv::AES128, kAuthPass, kPrivPass}};
inline constexpr int kAcc1IfNumber = 28;
inline constexpr std::string_view kAcc1Serial = "SG9ZKMX0QZ";  // entPhysicalSerialNum.2
inline constexpr std::string_view kAcc1Model = "JL253A";       // entPhysicalModelName.2
inline constexpr std::string_view kAcc1BridgeAddress = "\x94\xf1\x28\xa3\xc4\x00"sv;  // also its LLDP chassis id
inline constexpr uint32_t kAcc1IfTableLastChange = 4321;
// rtr1: Cisco-style branch router. Loopback0 is ifIndex 1 with an empty
// ifPhysAddress; Gi0/0 (2) carries sub-interfaces Gi0/0.100 (6) and
// Gi0/0.200 (7); Gi0/0's ifAlias is UTF-8, Gi0/1's is the bytes FF FE 00 41;
// sysDescr spans four lines (CR LF); no ifTableLastChange.0; one chassis;
// LLDP chassis id a network address (subtype 5, 01 0A 00 00 01); CDP global
// device id.
inline constexpr Agent kRtr1{"rtr1", "127.0.0.25", kPort, "rtr1.lab.test", "\x80\x00\x1f\x88\x04" "rtr1"sv,
                             {"simuser", Auth::SHA256, Priv::AES128, kAuthPass, kPrivPass}};
inline constexpr int kRtr1IfNumber = 8;
inline constexpr std::string_view kRtr1Serial = "FDO21520TGH";  // entPhysicalSerialNum.1
inline constexpr std::string_view kRtr1Model = "ISR4331/K9";    // entPhysicalModelName.1
inline constexpr std::string_view kRtr1UplinkAlias = "Z\u00fcrich\u2013Gen\u00e8ve uplink";  // ifAlias.2, UTF-8
// dsw1: Cisco-style distribution switch with the vendor VLAN tables (VTP,
// trunk ports 1, 2 and 300, access ports 3-6, routed VLAN interfaces
// 100.1 and 200.2), the port table's duplex column, Eth1/7-8 attached to
// aggregator 300, the vPC keep-alive over ifIndex 400 and two IPv4 default
// routes (via 10.9.0.1 and 10.9.0.2).
inline constexpr Agent kDsw1{"dsw1", "127.0.0.26", kPort, "dsw1.lab.test", "\x80\x00\x1f\x88\x04" "dsw1"sv,
                             {"simuser", Auth::SHA256, Priv::AES128, kAuthPass, kPrivPass}};
// ex1: Juniper EX access switch with the EX VLAN and VLAN port tables.
inline constexpr Agent kEx1{"ex1", "127.0.0.27", kPort, "ex1.lab.test", "\x80\x00\x1f\x88\x04" "ex1"sv,
                            {"simuser", Auth::SHA256, Priv::AES128, kAuthPass, kPrivPass}};

// The .snmprec file lab.sh generated and snmpsim serves for an agent ("sw1",
// "acc1", "rtr1"), under ZV_LAB_DIR as lab.sh uses it.
inline std::string RecordingPath(std::string_view agent) {
  const char* dir = std::getenv("ZV_LAB_DIR");
  std::string d = dir && *dir ? dir : "/tmp/zv-lab";
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  return d + "/" + std::string(agent) + "/data/public.snmprec";
}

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
