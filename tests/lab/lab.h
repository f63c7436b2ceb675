#pragma once
// What tests/lab/lab.sh starts: addresses, credentials and the facts the
// agents are known to answer. Keep in step with lab.sh.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

// lab.sh's state folder: ZV_LAB_DIR, as lab.sh reads it.
inline std::string LabDir() {
  const char* dir = std::getenv("ZV_LAB_DIR");
  std::string d = dir && *dir ? dir : "/tmp/zv-lab";
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  return d;
}

// The .snmprec file lab.sh generated and snmpsim serves for an agent ("sw1",
// "acc1", "rtr1").
inline std::string RecordingPath(std::string_view agent) {
  return LabDir() + "/" + std::string(agent) + "/data/public.snmprec";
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

// ---- Routers in network namespaces (lab.sh group "net") ----
// Five routers, A to E, each a network namespace with Debian's snmpd on udp 161
// and lldpd registered in that snmpd over AgentX, so LLDP-MIB is lldpd's own
// view (compare with `lab.sh lldpcli B show neighbors -f json`). The runner
// reaches 198.18.0.0/16 through one veth (kNetUplink) and one route; no router
// routes anything outside it, so a crawl that starts at a router stays in the
// lab. Never start one at kSnmpd: those serve the machine's own routing table.
//
//   runner ---- A ==== B ---- C     A and B are joined twice: a-b/b-a (routed)
//                      |    /       and kFlapLink, a-lldp/b-lldp (routed nothing).
//                      |   /        B-C-D is a cycle: C and D reach each other's
//                      D --         LAN over c-d, everything else through B.
//                      |
//                      E            CDP only, SNMPv3 only
//
// Router N has the router id 198.18.255.N on lo (lldpd's management address,
// reachable from the runner) and a stub LAN 198.18.(9+N).1/24 on lan0.
// Interface MACs are fixed, 02:7A:76:00:N:K for the K-th interface made on
// router N, so chassis ids (the MAC of the router's first link), port ids and
// ifIndexes are the same after every up; lldpRemIndex and time marks follow the
// order neighbours were heard in. lldpd sends every 2 s with a TTL of 8 s.
inline constexpr uint16_t kRouterPort = 161;
inline constexpr std::string_view kNetPrefix = "198.18.0.0/16";
inline constexpr std::string_view kNetUplink = "zv-r0";          // in the default namespace
inline constexpr std::string_view kNetUplinkAddress = "198.18.0.1";

inline constexpr std::string_view kLldpStatsRemTablesLastChangeTimeOid = "1.0.8802.1.1.2.1.2.1.0";
inline constexpr std::string_view kLldpRemTableOid = "1.0.8802.1.1.2.1.4.1";
inline constexpr std::string_view kLldpRemSysNameOid = "1.0.8802.1.1.2.1.4.1.1.9";
inline constexpr std::string_view kCdpCacheTableOid = "1.3.6.1.4.1.9.9.23.1.2.1";

struct Router {
  Agent agent;                 // agent.host is the address the runner polls
  std::string_view netns;      // for ip netns exec
  std::string_view routerId;   // on lo; also the LLDP/CDP management address
  std::string_view community;  // v2c read-only community; empty: SNMPv3 only
};

// engineID "zv-X" in snmpd.conf; every router also has the v3 user "userX".
inline constexpr std::array<Router, 5> kRouters{{
    {{"A", "198.18.0.2", kRouterPort, "A.lab.test", "\x80\x00\x1f\x88\x04" "zv-A"sv,
      {"userA", Auth::SHA256, Priv::AES128, kAuthPass, kPrivPass}},
     "zvA", "198.18.255.1", "public"},
    {{"B", "198.18.1.2", kRouterPort, "B.lab.test", "\x80\x00\x1f\x88\x04" "zv-B"sv,
      {"userB", Auth::SHA256, Priv::AES128, kAuthPass, kPrivPass}},
     "zvB", "198.18.255.2", "public"},
    // C also proxies sw1's BRIDGE-MIB, LAG-MIB and CDP subtrees to an snmpsim
    // inside its namespace (see kProxiedSubtrees).
    {{"C", "198.18.2.2", kRouterPort, "C.lab.test", "\x80\x00\x1f\x88\x04" "zv-C"sv,
      {"userC", Auth::SHA256, Priv::AES128, kAuthPass, kPrivPass}},
     "zvC", "198.18.255.3", "public"},
    {{"D", "198.18.3.2", kRouterPort, "D.lab.test", "\x80\x00\x1f\x88\x04" "zv-D"sv,
      {"userD", Auth::SHA256, Priv::AES128, kAuthPass, kPrivPass}},
     "zvD", "198.18.255.4", "private"},
    {{"E", "198.18.5.2", kRouterPort, "E.lab.test", "\x80\x00\x1f\x88\x04" "zv-E"sv,
      {"userE", Auth::SHA256, Priv::AES128, kAuthPass, kPrivPass}},
     "zvE", "198.18.255.5", ""},
}};

constexpr const Router& RouterNamed(std::string_view name) {
  for (const auto& r : kRouters)
    if (r.agent.name == name) return r;
  return kRouters[0];  // unreachable for the names above
}

// Served by C (through its snmpd's proxy) from sw1's recording: the BRIDGE-MIB
// (with Q-BRIDGE VLANs), IEEE8023-LAG-MIB and CISCO-CDP-MIB subtrees.
inline constexpr std::array<std::string_view, 3> kProxiedSubtrees{
    "1.3.6.1.2.1.17", "1.2.840.10006.300.43", "1.3.6.1.4.1.9.9.23"};

enum class Discovery { LLDP, CDP };

// Links between routers, each end with its address ("" for none). lldpd runs
// on every one of them (and on nothing else), so each end's router lists the
// other end's router as a neighbour on that interface.
struct RouterLink {
  std::string_view router, iface, address;
  std::string_view peer, peerIface, peerAddress;
  Discovery via;
};

inline constexpr std::array<RouterLink, 6> kRouterLinks{{
    {"A", "a-b", "198.18.1.1", "B", "b-a", "198.18.1.2", Discovery::LLDP},
    {"A", "a-lldp", "", "B", "b-lldp", "", Discovery::LLDP},
    {"B", "b-c", "198.18.2.1", "C", "c-b", "198.18.2.2", Discovery::LLDP},
    {"B", "b-d", "198.18.3.1", "D", "d-b", "198.18.3.2", Discovery::LLDP},
    {"C", "c-d", "198.18.4.1", "D", "d-c", "198.18.4.2", Discovery::LLDP},
    {"D", "d-e", "198.18.5.1", "E", "e-d", "198.18.5.2", Discovery::CDP},
}};

// The link for tests that take an interface down (`ip -n zvB link set b-lldp
// down`): nothing is routed over it, so only LLDP notices. Both ends drop the
// neighbour within a couple of seconds (B's end down, A's end loses carrier)
// and see it again about 2 s after it is back; bring it back before the test
// ends, or the next lab.sh up finds the lab unhealthy and rebuilds it.
inline constexpr const RouterLink& kFlapLink = kRouterLinks[1];

// lldpd's control socket for a router, for `ip netns exec <netns> lldpcli -u <it>`.
inline std::string LldpdSocket(std::string_view router) {
  return LabDir() + "/net/" + std::string(router) + "/lldpd.sock";
}

// Written by lab.sh up, holding the reason, when this machine cannot make
// network namespaces (an unprivileged container): the other groups still run.
inline std::string NetSkipMarker() { return LabDir() + "/net.skipped"; }

// Why the namespace lab cannot be used now; empty when it can. For GTEST_SKIP.
inline std::string NetLabUnavailableReason() {
  std::error_code ec;
  if (std::filesystem::exists(NetSkipMarker(), ec)) {
    std::ifstream in(NetSkipMarker());
    std::string why;
    std::getline(in, why);
    return "lab.sh skipped the namespace lab (cannot create network namespaces: " + why + ")";
  }
  // The namespaces are the machine's, the sockets this lab's: both, or another
  // ZV_LAB_DIR's lab is up and this one is not.
  for (const auto& r : kRouters) {
    if (!std::filesystem::exists("/run/netns/" + std::string(r.netns), ec))
      return "network namespace " + std::string(r.netns) + " is missing (lab.sh up without the net group?)";
    if (!std::filesystem::exists(LldpdSocket(r.agent.name), ec))
      return LldpdSocket(r.agent.name) + " is missing (the namespaces belong to another ZV_LAB_DIR?)";
  }
  return "";
}

inline bool NetLabAvailable() { return NetLabUnavailableReason().empty(); }

}  // namespace zv::lab
