// The LLDP and CDP import features against the lab's routers in network
// namespaces, where lldpd runs the protocols over veth links and serves
// LLDP-MIB to each router's snmpd over AgentX: the neighbours an import
// reports are lldpd's own view (lldpcli), a second run while nothing changed
// costs one request, and a link going down makes the next run walk again
// and drop that neighbour. A full import of a router passes every feature.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "lab/lab.h"
#include "lldpd_view.h"
#include "plugins/inventory_agent/collectors/snmp/device_import/neighbours.h"
#include "plugins/inventory_agent/collectors/snmp/device_import/runner.h"
#include "plugins/inventory_agent/collectors/snmp/framework/snmp_collector.h"

namespace zv {
namespace {

using namespace std::chrono_literals;
using testing::LldpdView;
using testing::NeighboursOfRecord;
using testing::ReadLldpd;

#define SKIP_WITHOUT_NET_LAB()                                                         \
  if (!lab::NetLabAvailable()) GTEST_SKIP() << "the namespace lab is not up: " << lab::NetLabUnavailableReason()

// The router's credentials as the task's auth block and as client settings.
std::string AuthJson(const lab::Router& r) {
  if (!r.community.empty()) return R"({"version":"2c","community":")" + std::string(r.community) + R"("})";
  const lab::V3User& u = r.agent.user;
  return R"({"version":"3","v3":{"securityLevel":"authPriv","securityName":")" + std::string(u.name) +
         R"(","authProtocol":"SHA256","authPass":")" + std::string(u.authPass) +
         R"(","privProtocol":"AES128","privPass":")" + std::string(u.privPass) + R"("}})";
}

std::unique_ptr<Client> RouterClient(const lab::Router& r) {
  ClientConfig cfg;
  cfg.Target = std::string(r.agent.host);
  cfg.Port = r.agent.port;
  if (!r.community.empty()) {
    cfg.Version = "2c";
    cfg.Community = std::string(r.community);
  } else {
    cfg.Version = "3";
    SnmpV3Config v3;
    v3.SecurityLevel = "authPriv";
    v3.SecurityName = std::string(r.agent.user.name);
    v3.AuthProtocol = "SHA256";
    v3.AuthPass = std::string(r.agent.user.authPass);
    v3.PrivProtocol = "AES128";
    v3.PrivPass = std::string(r.agent.user.privPass);
    cfg.V3 = v3;
  }
  cfg.Timeout = 3s;
  cfg.Retries = 2;
  cfg.MaxOidsPerGetBatch = 40;
  cfg.MaxRepetitions = 10;
  cfg.MaxRepeatingOidsPerPdu = 1024;
  auto c = NewClient(cfg);
  EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().Message());
  if (!c.ok()) return nullptr;
  EXPECT_FALSE(c.value()->Connect());
  return std::move(c.value());
}

struct Reading {
  std::shared_ptr<const LldpCache> cache;
  uint64_t requests = 0;
};

Reading Collect(const lab::Router& r, std::shared_ptr<const LldpCache> previous) {
  auto client = RouterClient(r);
  if (!client) return {};
  auto got = collectLldp(Context::Background(), *client, std::move(previous));
  EXPECT_TRUE(got.ok()) << (got.ok() ? "" : got.error().Message());
  Reading out;
  out.requests = client->Finalize(QueryStatus::OK, Error()).RequestCount;
  client->Close();
  if (got.ok()) out.cache = got.value();
  return out;
}

// Polls until `done` holds, for at most a minute.
template <typename F>
bool Eventually(F done) {
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(200ms);
  }
  return done();
}

TEST(NeighboursLab, EveryRoutersNeighboursAreLldpdsOwnView) {
  SKIP_WITHOUT_NET_LAB();
  for (const lab::Router& r : lab::kRouters) {
    SCOPED_TRACE(std::string(r.agent.name));
    // lldpd may learn or age out a neighbour between the two readings: the
    // comparison counts when lldpd's view was the same before and after.
    LldpdView before, after, imported;
    std::shared_ptr<const LldpCache> cache;
    const bool settled = Eventually([&] {
      before = ReadLldpd(r);
      cache = Collect(r, nullptr).cache;
      after = ReadLldpd(r);
      if (!cache || before != after) return false;
      imported = NeighboursOfRecord(cache->State->ToJson());
      return imported == after;
    });
    EXPECT_TRUE(settled);
    EXPECT_EQ(imported, after);
    // Every router has neighbours in the lab, on every link lldpd runs on.
    EXPECT_FALSE(after.empty());
    ASSERT_TRUE(cache);
    EXPECT_EQ(cache->State->LldpLocSysName, std::string(r.agent.sysName));
  }
}

TEST(NeighboursLab, TheCacheHoldsUntilALinkGoesDownOrUp) {
  SKIP_WITHOUT_NET_LAB();
  const lab::Router& b = lab::RouterNamed("B");
  const lab::Router& a = lab::RouterNamed("A");
  const std::string flap(lab::kFlapLink.peerIface);  // B's end of the extra A-B link
  ASSERT_EQ(lab::kFlapLink.peer, "B");
  const std::string link = "ip -n " + std::string(b.netns) + " link set " + flap;

  const Reading start = Collect(b, nullptr);
  ASSERT_TRUE(start.cache);
  auto portOf = [](const LldpCache& c, const std::string& name) -> std::optional<uint32_t> {
    for (const auto& [port, desc] : c.State->LldpLocPortDesc)
      if (desc == name) return port;
    return std::nullopt;
  };
  const auto flapPort = portOf(*start.cache, flap);
  ASSERT_TRUE(flapPort) << flap << " is not a local port of B";
  // lldpd counts the last change in whole seconds since it started: one
  // learnt in its first second reads 0, which never counts as unchanged.
  if (start.cache->LastChange == 0) {
    const Reading again = Collect(b, start.cache);
    EXPECT_NE(again.cache, start.cache);
    EXPECT_GT(again.requests, 1u);
  }

  // Whatever happens below, the link comes back up.
  struct Restore {
    std::string cmd;
    ~Restore() { testing::RunShell(cmd); }
  } restore{link + " up"};

  // A change walks again; the next run, with nothing changed, is a hit: the
  // previous record itself for one Get.
  auto changesThenHolds = [&](std::shared_ptr<const LldpCache> before, bool neighbourThere) {
    Reading changed;
    EXPECT_TRUE(Eventually([&] {
      changed = Collect(b, before);
      return changed.cache && changed.cache != before &&
             changed.cache->State->LldpRemSysName.contains(*flapPort) == neighbourThere;
    })) << "B's neighbour on " << flap << " never " << (neighbourThere ? "came back" : "went away");
    if (!changed.cache) return changed;
    EXPECT_GT(changed.requests, 1u);
    EXPECT_NE(changed.cache->LastChange, 0u);
    if (neighbourThere) {
      EXPECT_EQ(changed.cache->State->LldpRemSysName.at(*flapPort), std::string(a.agent.sysName));
    }
    EXPECT_EQ(NeighboursOfRecord(changed.cache->State->ToJson()), ReadLldpd(b));
    // lldpd may still be settling (A's end notices a little later): the
    // first run that finds nothing changed must be a hit.
    Reading held;
    EXPECT_TRUE(Eventually([&] {
      held = Collect(b, changed.cache);
      if (held.cache == changed.cache) return true;
      changed = held;
      return false;
    })) << "no cache hit on B within a minute";
    EXPECT_EQ(held.requests, 1u);
    return changed;
  };
  testing::RunShell(link + " down");
  const Reading down = changesThenHolds(start.cache, false);
  ASSERT_TRUE(down.cache);
  testing::RunShell(restore.cmd);
  changesThenHolds(down.cache, true);
}

CollectResult FullImport(const lab::Router& r) {
  CollectFactoryParams p;
  p.Ci = CollectionItem{
      "import", "ci-" + std::string(r.agent.name), "SNMP",
      R"({"type":"device_import","generalParams":{"timeoutMs":3000,"retries":2},"typeParams":{)"
      R"("device_query_interfaces":true,"device_query_addresses":true,"device_query_routes":true,)"
      R"("topo_query_lldp":true,"topo_query_cdp":true,"device_query_vlans":true,"device_query_duplex":true,)"
      R"("device_query_lags":true,"device_query_oid_support":true,"device_query_extended_interface":true}})"};
  p.Target = Target{std::string(r.agent.host), r.agent.port, "udp"};
  p.Auth = Auth{"SNMP", AuthJson(r)};
  auto c = NewSnmpCollector(p);
  EXPECT_TRUE(c.ok());
  if (!c.ok()) return {};
  return c.value()->Collect(Context::Background());
}

TEST(NeighboursLab, AFullImportOfEveryRouterPassesEveryFeature) {
  SKIP_WITHOUT_NET_LAB();
  RegisterSnmpCollector();
  RegisterDeviceImport();
  for (const lab::Router& r : lab::kRouters) {
    SCOPED_TRACE(std::string(r.agent.name));
    CollectResult res = FullImport(r);
    ASSERT_EQ(res.Response.Status, "OK") << res.Response.Data;
    auto doc = json::Parse(res.Response.Data);
    ASSERT_TRUE(doc.ok());
    const json::Value* status = doc->Find("status");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->AsObject().size(), 10u) << json::Write(*status);
    for (const auto& [feature, outcome] : status->AsObject()) EXPECT_EQ(outcome.Text(), "pass") << feature;
    EXPECT_EQ(doc->Find("deviceInfo")->Find("sysName")->Text(), std::string(r.agent.sysName));
    // C serves the CDP table of the recorded switch through its snmpd.
    if (r.agent.name == "C") {
      const json::Value* cdp = doc->Find("cdp");
      ASSERT_TRUE(cdp && cdp->Find("cdpCacheDeviceId")) << json::Write(*doc);
    }
  }
}

}  // namespace
}  // namespace zv
