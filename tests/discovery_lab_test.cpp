// Discovery against the namespace lab: five routers A-E with a routing cycle
// (B-C-D), D answering only a second community and E only SNMPv3. A crawl
// from A with three credentials finds and imports all five, reports each
// credential that worked and never contacts an address outside its
// whitelist (E's own SNMP counters prove it); without credentials the
// routers are listed with their engine ids and the names a resolver on
// loopback gives them; a deadline cuts the crawl; with followNeighbours and
// a whitelist of the routers' LLDP management addresses alone (none of them
// a route's next hop) the crawl reaches exactly the routers lldpcli's view
// of the neighbours leads to.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <set>

#include "json/json.h"
#include "lab/lab.h"
#include "lldpd_view.h"
#include "plugins/inventory_agent/collectors/snmp/device_discovery/discovery.h"
#include "plugins/inventory_agent/collectors/snmp/device_discovery/testing/fake_dns.h"
#include "plugins/inventory_agent/collectors/snmp/format/identifiers.h"

namespace zv {
namespace {

#define SKIP_WITHOUT_NET_LAB()                                                         \
  if (!lab::NetLabAvailable()) GTEST_SKIP() << "the namespace lab is not up: " << lab::NetLabUnavailableReason()

std::string Credentials() {
  const lab::Router& e = lab::RouterNamed("E");
  return R"([{"id":11,"auth":{"community":"public"}},{"id":12,"auth":{"version":"2c","community":"private"}},)"
         R"({"id":13,"auth":{"version":"3","v3":{"securityLevel":"authPriv","securityName":")" +
         std::string(e.agent.user.name) + R"(","authProtocol":"SHA256","authPass":")" +
         std::string(e.agent.user.authPass) + R"(","privProtocol":"AES128","privPass":")" +
         std::string(e.agent.user.privPass) + R"("}}}])";
}

CollectResult Discover(const std::string& typeParams) {
  SnmpCollectParams p;
  p.Ci.Id = "discovery";
  p.CollectionParams = typeParams;
  p.Params.ApplyDefaultsIfUnset();
  p.Params.TimeoutMs = 1000;
  p.Params.Retries = 1;
  return RunDeviceDiscovery(Context::Background(), p);
}

json::Value DataOf(const CollectResult& r) {
  EXPECT_EQ(r.Response.Status, "OK") << (r.Response.Error ? r.Response.Error->Message : "");
  auto d = json::Parse(r.Response.Data);
  EXPECT_TRUE(d.ok()) << r.Response.Data;
  return d.ok() ? d.value() : json::Value::MakeObject();
}

// snmpInPkts of a router, read over SNMPv3 as net-snmp's snmpget reads it.
uint64_t InPackets(const lab::Router& r) {
  const lab::V3User& u = r.agent.user;
  const std::string cmd = "MIBS= snmpget -v3 -l authPriv -u " + std::string(u.name) + " -a SHA-256 -A " +
                          std::string(u.authPass) + " -x AES -X " + std::string(u.privPass) + " -Oqv -t 2 -r 1 " +
                          std::string(r.agent.host) + " 1.3.6.1.2.1.11.1.0 2>/dev/null";
  std::string out;
  if (FILE* f = ::popen(cmd.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, f)) out += buf;
    ::pclose(f);
  }
  return out.empty() ? 0 : std::stoull(out);
}

TEST(DiscoveryLab, ACrawlFromAFindsEveryRouterWithTheCredentialThatWorks) {
  SKIP_WITHOUT_NET_LAB();
  const std::string params = R"({"targets":["198.18.0.2"],"credentials":)" + Credentials() +
                             R"(,"whitelist":["198.18.0.0/16"],"maxHops":4,"discoveryTimeoutMs":120000,)"
                             R"("import":{"device_query_interfaces":true,"topo_query_lldp":true}})";
  const json::Value d = DataOf(Discover(params));
  ASSERT_TRUE(d.Find("devices")) << json::Write(d);
  std::map<std::string, std::set<int64_t>> credentialOf;  // sysName -> credential ids it was imported with
  std::set<std::string> targets;
  for (const json::Value& dev : d.Find("devices")->AsArray()) {
    const std::string name = dev.Find("deviceInfo")->Find("sysName")->Text();
    const std::string target = dev.Find("target")->Text();
    EXPECT_TRUE(targets.insert(target).second) << target << " imported twice";
    EXPECT_EQ(json::Write(*dev.Find("port")), "161");
    credentialOf[name].insert(dev.Find("credentialId")->GetInt64().value());
    EXPECT_EQ(json::Write(*dev.Find("status")), R"({"device_query_interfaces":"pass","topo_query_lldp":"pass"})");
  }
  // Each router is reached at one or more of its addresses, each time with
  // the one credential it accepts.
  const std::map<std::string, std::set<int64_t>> want = {{"A.lab.test", {11}}, {"B.lab.test", {11}}, {"C.lab.test", {11}},
                                                         {"D.lab.test", {12}}, {"E.lab.test", {13}}};
  EXPECT_EQ(credentialOf, want);
  EXPECT_EQ(json::Write(*d.Find("credentialIdsUsed")), "[11,12,13]");
  for (const std::string& t : targets) EXPECT_EQ(t.rfind("198.18.", 0), 0u) << t;
  EXPECT_EQ(d.Find("snmpMeta")->Find("status")->Text(), "OK");
}

TEST(DiscoveryLab, NothingOutsideTheWhitelistIsContacted) {
  SKIP_WITHOUT_NET_LAB();
  const lab::Router& e = lab::RouterNamed("E");
  // What one reading of the counter costs E by itself.
  const uint64_t a = InPackets(e), b = InPackets(e);
  ASSERT_GT(b, a);
  const uint64_t perReading = b - a;
  // D names E (198.18.5.2) as a next hop; the whitelist leaves E's link out.
  const std::string params = R"({"targets":["198.18.0.2"],"credentials":)" + Credentials() +
                             R"(,"whitelist":["198.18.0.0/22","198.18.4.0/30","198.18.255.0/29"],"maxHops":4})";
  const json::Value d = DataOf(Discover(params));
  const uint64_t c = InPackets(e);
  EXPECT_EQ(c - b, perReading) << "E received " << (c - b - perReading) << " packets from the crawl";
  std::set<std::string> names;
  for (const json::Value& dev : d.Find("devices")->AsArray()) names.insert(dev.Find("deviceInfo")->Find("sysName")->Text());
  EXPECT_EQ(names, (std::set<std::string>{"A.lab.test", "B.lab.test", "C.lab.test", "D.lab.test"}));
  EXPECT_EQ(json::Write(*d.Find("credentialIdsUsed")), "[11,12]");
}

TEST(DiscoveryLab, SnmpPingWithoutCredentialsListsEngineIdsAndNames) {
  SKIP_WITHOUT_NET_LAB();
  // Reverse look-ups go to a responder of the test's own on loopback.
  std::map<std::string, std::string> names;
  testing::FakeDnsServer::Table table;
  for (const lab::Router& r : lab::kRouters) {
    names[std::string(r.agent.host)] = "router-" + std::string(r.agent.name) + ".lab.test";
    table.emplace_back(std::string(r.agent.host), names[std::string(r.agent.host)]);
  }
  auto dns = testing::FakeDnsServer::Start("127.0.0.53", 0, table);
  ASSERT_TRUE(dns.ok()) << dns.error().Message();
  ::setenv("ZV_RDNS_SERVERS", dns.value()->Server().c_str(), 1);
  std::string seeds;
  for (const lab::Router& r : lab::kRouters) seeds += std::string(seeds.empty() ? "" : ",") + "\"" + std::string(r.agent.host) + "\"";
  const json::Value d = DataOf(Discover(R"({"targets":[)" + seeds + R"(],"whitelist":["198.18.0.0/16"],"maxHops":4})"));
  ::unsetenv("ZV_RDNS_SERVERS");
  EXPECT_FALSE(d.Find("devices"));
  EXPECT_FALSE(d.Find("credentialIdsUsed"));
  ASSERT_TRUE(d.Find("credentiallessDevices")) << json::Write(d);
  std::map<std::string, std::pair<std::string, std::string>> got;
  for (const json::Value& c : d.Find("credentiallessDevices")->AsArray())
    got[c.Find("address")->Text()] = {c.Find("engineId") ? c.Find("engineId")->Text() : "",
                                       c.Find("rdns") ? c.Find("rdns")->Text() : ""};
  std::map<std::string, std::pair<std::string, std::string>> want;
  for (const lab::Router& r : lab::kRouters)
    want[std::string(r.agent.host)] = {HexEncode(r.agent.engineId), names[std::string(r.agent.host)]};
  EXPECT_EQ(got, want);
  EXPECT_GE(dns.value()->Queries(), lab::kRouters.size());
}

TEST(DiscoveryLab, ADeadlineCutsTheCrawl) {
  SKIP_WITHOUT_NET_LAB();
  const json::Value d = DataOf(Discover(R"({"targets":["198.18.0.2"],"credentials":)" + Credentials() +
                                        R"(,"whitelist":["198.18.0.0/16"],"maxHops":4,"discoveryTimeoutMs":1,)"
                                        R"("import":{"device_query_interfaces":true}})"));
  EXPECT_EQ(d.Find("snmpMeta")->Find("status")->Text(), "ERROR_INCOMPLETE");
  EXPECT_EQ(d.Find("snmpMeta")->Find("errorMessage")->Text(), "snmp: discovery deadline exceeded");
  const json::Value* devices = d.Find("devices");
  EXPECT_LE(devices ? devices->AsArray().size() : 0u, 1u);
}

// The management addresses lldpd heard from a router's neighbours (over
// LLDP, and from E over CDP), as lldpcli shows them.
std::set<std::string> ManagementAddressesHeardBy(const lab::Router& r) {
  const std::string out = testing::RunShell("ip netns exec " + std::string(r.netns) + " lldpcli -u " +
                                            lab::LldpdSocket(r.agent.name) + " show neighbors -f json0 2>/dev/null");
  std::set<std::string> addresses;
  auto doc = json::Parse(out);
  if (!doc.ok()) {
    ADD_FAILURE() << "lldpcli printed no JSON: " << out;
    return addresses;
  }
  const json::Value* lldp = doc->Find("lldp");
  if (!lldp || !lldp->IsArray() || lldp->AsArray().empty()) return addresses;
  const json::Value* ifs = lldp->AsArray().front().Find("interface");
  if (!ifs || !ifs->IsArray()) return addresses;
  for (const json::Value& i : ifs->AsArray()) {
    const json::Value* ch = i.Find("chassis");
    if (!ch || !ch->IsArray()) continue;
    for (const json::Value& c : ch->AsArray())
      if (const json::Value* m = c.Find("mgmt-ip"); m && m->IsArray())
        for (const json::Value& a : m->AsArray())
          if (const json::Value* v = a.Find("value"); v && v->IsString()) addresses.insert(v->Text());
  }
  return addresses;
}

const lab::Router* RouterWithId(const std::string& address) {
  for (const lab::Router& r : lab::kRouters)
    if (r.routerId == address) return &r;
  return nullptr;
}

TEST(DiscoveryLab, FollowingNeighboursReachesWhatLldpdHeard) {
  SKIP_WITHOUT_NET_LAB();
  // The routers' management addresses are their router ids on lo; the
  // routes name link addresses only. A whitelist of the router ids leaves
  // every route's next hop out, so only the neighbours can lead on.
  const lab::Router& a = lab::RouterNamed("A");
  std::map<std::string, std::set<std::string>> heard;  // router id -> the management addresses its lldpd heard
  for (const lab::Router& r : lab::kRouters) heard[std::string(r.routerId)] = ManagementAddressesHeardBy(r);
  ASSERT_FALSE(heard[std::string(a.routerId)].empty()) << "lldpd on A has heard no neighbour yet";
  // Where lldpcli's view leads from A's router id in `hops` steps.
  auto reach = [&](int64_t hops) {
    std::set<std::string> seen = {std::string(a.routerId)}, frontier = seen;
    for (int64_t h = 0; h < hops; ++h) {
      std::set<std::string> next;
      for (const std::string& id : frontier)
        for (const std::string& m : heard[id])
          if (RouterWithId(m) && seen.insert(m).second) next.insert(m);
      frontier = next;
    }
    return seen;
  };
  ASSERT_EQ(reach(4).size(), lab::kRouters.size()) << "lldpd has not heard every router yet";
  struct Case {
    bool follow;
    int64_t maxHops;
  };
  const Case cases[] = {{false, 4}, {true, 0}, {true, 1}, {true, 2}, {true, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.follow ? "neighbours" : "routes only") + ", maxHops " + std::to_string(c.maxHops));
    const std::string params = R"({"targets":[")" + std::string(a.routerId) + R"("],"credentials":)" + Credentials() +
                               R"(,"whitelist":["198.18.255.0/29"],"maxHops":)" + std::to_string(c.maxHops) +
                               R"(,"followNeighbours":)" + (c.follow ? "true" : "false") + "}";
    const json::Value d = DataOf(Discover(params));
    ASSERT_TRUE(d.Find("devices")) << json::Write(d);
    std::set<std::string> targets;
    for (const json::Value& dev : d.Find("devices")->AsArray()) {
      const std::string target = dev.Find("target")->Text();
      targets.insert(target);
      // Each reached at its router id, with the credential it accepts.
      const lab::Router* r = RouterWithId(target);
      ASSERT_TRUE(r) << target;
      EXPECT_EQ(dev.Find("deviceInfo")->Find("sysName")->Text(), std::string(r->agent.name) + ".lab.test");
      EXPECT_EQ(dev.Find("credentialId")->GetInt64().value(), r->community == "public" ? 11 : r->community == "private" ? 12 : 13)
          << target;
    }
    EXPECT_EQ(targets, c.follow ? reach(c.maxHops) : std::set<std::string>{std::string(a.routerId)});
    EXPECT_EQ(d.Find("snmpMeta")->Find("status")->Text(), "OK");
  }
}

}  // namespace
}  // namespace zv
