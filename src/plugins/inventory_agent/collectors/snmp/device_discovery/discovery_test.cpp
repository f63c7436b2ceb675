// The crawl against a fake network (devices that answer the probe or not,
// accept some credentials, import or fail, and report next hops and
// neighbours), and the real route, neighbour and credential operations
// against recorded devices.
#include "plugins/inventory_agent/collectors/snmp/device_discovery/discovery.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "json/json.h"
#include "plugins/inventory_agent/collectors/snmp/testing/snmprec_agent.h"

namespace zv {
namespace {

using Strings = std::vector<std::string>;
using namespace std::chrono_literals;

// A device of the fake network, by address.
struct FakeDevice {
  // The default is a non-empty id, so a plain FakeDevice{} answers the probe. The value itself
  // shows up in the credentialless reports, where the expected JSON spells it out.
  std::string engineId = "80001f8804";  // "": does not answer SNMPv3
  // Empty by default: such a device answers the probe but validates no credential, which is what a
  // credentialless entry needs.
  std::set<std::string> communities = {};  // the credentials it accepts
  // Fails RunEmbeddedImport alone. Validation, routes and neighbours of the device go on working,
  // so a test can tell a failed import from a dead device.
  bool importFails = false;
  Strings nextHops = {};
  // Handed back as set beside nextHops, because the fake route walk ignores its cap. A test that
  // wants a truncated walk lists the shortened hops and sets this too.
  bool hopsTruncated = false;
  Strings neighbours = {};  // management addresses, in the order the device lists them
  // Slept in Find, so each probe, validation, import, route walk and neighbour walk pays it once.
  // Name lookups, forward and reverse, do not go through Find and take no time.
  std::chrono::milliseconds work{0};  // time each operation takes
};

// Answers the crawl's network operations from tables and records what was asked of whom. A test
// fills devices, names and hosts before the run and leaves them alone during it, since the workers
// read them without a lock; the records are kept under mu_ and can be read through the accessors
// at any time.
class FakeNetwork : public DiscoveryNetwork {
 public:
  // Keyed by the canonical text of the address. Another spelling such as "0xa.0.0.2" finds nothing
  // here and looks like a silent device, so the crawl has to normalise before it connects.
  std::map<std::string, FakeDevice> devices;
  std::map<std::string, std::string> names;  // reverse DNS
  std::map<std::string, Strings> hosts;       // forward DNS

  Result<std::string> ProbeEngineId(const ContextPtr&, const SnmpConnectParams& t) override {
    // Noted before the lookup, so an address with no device behind it, or one that stays silent,
    // still counts as contacted.
    Note("probe", t.Target.Host, t.Target.NumericOnly);
    const FakeDevice* d = Find(t.Target.Host);
    if (!d || d->engineId.empty()) return Error::New("request timeout (after 0 retries)");
    return d->engineId;
  }
  Error ValidateCredential(const ContextPtr&, const SnmpConnectParams& t) override {
    // The community is part of the recorded key, so a test asks for Count("validate public",
    // address) and can tell the credentials apart.
    Note("validate " + t.Auth.Community, t.Target.Host, t.Target.NumericOnly);
    const FakeDevice* d = Find(t.Target.Host);
    // A refused community looks like a timeout, as with a real v2c agent, which does not answer a
    // request whose community it rejects.
    if (!d || !d->communities.contains(t.Auth.Community)) return Error::New("request timeout (after 0 retries)");
    return {};
  }
  Result<DeviceImportResponse> RunEmbeddedImport(const ContextPtr&, const SnmpCollectParams& p,
                                                 const DeviceImportConfig&, int64_t credentialId) override {
    Note("import " + p.Auth.Community, p.Target.Host, p.Target.NumericOnly);
    const FakeDevice* d = Find(p.Target.Host);
    if (!d || d->importFails) return Error::New("device_info: request timeout (after 0 retries)");
    DeviceImportResponse r;
    // Target repeats the host the session was given. Addresses() reads it back, so the lists of
    // imported devices compared in the tests show the spelling the crawl connected with.
    r.Target = p.Target.Host;
    r.Port = p.Target.Port;
    r.CredentialId = credentialId;
    r.Info.SysName = "dev-" + p.Target.Host;
    return r;
  }
  Result<NextHops> CollectAllNextHops(const ContextPtr&, const SnmpConnectParams& t, int64_t) override {
    Note("routes", t.Target.Host, t.Target.NumericOnly);
    const FakeDevice* d = Find(t.Target.Host);
    if (!d) return Error::New("request timeout (after 0 retries)");
    // The cap parameter is unnamed and unused: the whole list goes back, with the truncation flag
    // the device was set up with.
    return NextHops{d->nextHops, d->hopsTruncated};
  }
  // Keeps at most `cap` of the device's neighbours, as the real walk does.
  Result<NextHops> CollectNeighbourAddresses(const ContextPtr&, const SnmpConnectParams& t, int64_t cap) override {
    Note("neighbours " + t.Auth.Community, t.Target.Host, t.Target.NumericOnly);
    {
      // Note has released mu_ by now, so it is taken again for the cap. The block ends before
      // Find, which may sleep; holding the lock there would make the workers wait for each other.
      std::lock_guard lk(mu_);
      neighbourCaps_[t.Target.Host] = cap;
    }
    const FakeDevice* d = Find(t.Target.Host);
    if (!d) return Error::New("request timeout (after 0 retries)");
    NextHops out{d->neighbours, false};
    // A cap of 0 or less means no limit. A list exactly as long as the cap is whole: three
    // neighbours with a cap of 3 are not truncated, with a cap of 2 they are cut to two and
    // flagged.
    if (cap > 0 && int64_t(out.Hops.size()) > cap) {
      out.Hops.resize(size_t(cap));
      out.Truncated = true;
    }
    return out;
  }
  Result<std::vector<std::string>> ResolveHost(const ContextPtr&, const std::string& name) override {
    std::lock_guard lk(mu_);
    // Counted directly and not through Note, which would put the name into contacted_ and break
    // the tests that compare that set with a list of addresses. The key has the same form, so
    // Count("resolve", name) works.
    ++calls_["resolve " + name];
    auto it = hosts.find(name);
    if (it == hosts.end()) return Error::New("lookup " + name + ": no such host");
    return it->second;
  }
  std::string ResolveReverseDns(const std::string& address, std::chrono::milliseconds) override {
    // Goes through Note, so a reverse lookup adds its address to Contacted() as well. The numeric
    // flag keeps its default, as no session parameters are involved.
    Note("rdns", address);
    auto it = names.find(address);
    // An unknown address gives "", and the report then carries no rdns member, as
    // TheResponseDocument checks for 10.0.0.9.
    return it == names.end() ? "" : it->second;
  }

  // How often `what` was done to `address`.
  int Count(const std::string& what, const std::string& address) {
    std::lock_guard lk(mu_);
    // The subscript adds a zero entry for something never done and returns 0. Contacted() is not
    // affected, because it reads its own set.
    return calls_[what + " " + address];
  }
  // Every address contacted at all.
  std::set<std::string> Contacted() {
    std::lock_guard lk(mu_);
    return contacted_;
  }
  // The cap the neighbour walk of `address` was given; -1: never walked.
  int64_t NeighbourCap(const std::string& address) {
    std::lock_guard lk(mu_);
    auto it = neighbourCaps_.find(address);
    return it == neighbourCaps_.end() ? -1 : it->second;
  }
  // Whether some SNMP operation was given a host it might resolve.
  bool SawNonNumeric() {
    std::lock_guard lk(mu_);
    return sawNonNumeric_;
  }

 private:
  // Looks a device up and spends its work time, outside mu_, so that operations on several devices
  // can overlap. The pointer stays valid because the map is not changed while a crawl runs.
  const FakeDevice* Find(const std::string& address) {
    auto it = devices.find(address);
    if (it == devices.end()) return nullptr;
    if (it->second.work.count()) std::this_thread::sleep_for(it->second.work);
    return &it->second;
  }
  // Records one operation under the lock. sawNonNumeric_ is sticky: a single session opened
  // without NumericOnly during the whole crawl is enough to set it.
  void Note(const std::string& what, const std::string& address, bool numericOnly = true) {
    std::lock_guard lk(mu_);
    ++calls_[what + " " + address];
    contacted_.insert(address);
    if (!numericOnly) sawNonNumeric_ = true;
  }
  // Guards the four records below, which the workers write concurrently. The public tables are not
  // covered by it.
  std::mutex mu_;
  bool sawNonNumeric_ = false;
  std::map<std::string, int> calls_;
  std::map<std::string, int64_t> neighbourCaps_;
  std::set<std::string> contacted_;
};

// A v2c credential with the given id. Id 0 is a legal argument with a meaning of its own: the
// credential is used but its id is not reported.
DeviceDiscoveryCredential Community(int64_t id, const std::string& c) {
  DeviceDiscoveryCredential cred;
  cred.Id = id;
  cred.Auth.Version = "2c";
  cred.Auth.Community = c;
  return cred;
}

// One crawl set up but not yet run. A test adjusts net, cfg and budget and then calls Run. Each
// instance owns a new FakeNetwork, so its counts start at zero.
struct Crawl {
  std::shared_ptr<FakeNetwork> net = std::make_shared<FakeNetwork>();
  DeviceDiscoveryConfig cfg;
  size_t budget = kDiscoveryResultBudget;
  Crawl() { cfg.Whitelist = {"10.0.0.0/8"}; }

  Result<DeviceDiscoveryResponse> Run(const ContextPtr& ctx = Context::Background()) {
    // Defaults go into a copy, so cfg keeps just what the test wrote. They are applied before
    // Validate, which is handed the completed configuration; an Error that converts to false means
    // it was accepted.
    DeviceDiscoveryConfig c = cfg;
    c.ApplyDefaultsIfUnset();
    EXPECT_FALSE(c.Validate());
    SnmpCollectParams p;
    p.Ci.Id = "disc-1";
    p.Params.ApplyDefaultsIfUnset();
    DeviceDiscoveryRunner runner(p, c, net, budget);
    // Collect gives the typed response, which suits tests of the crawl itself. Tests of the
    // status, the error text and the JSON document call the runner's Run instead.
    return runner.Collect(ctx);
  }
};

Strings Addresses(const DeviceDiscoveryResponse& r) {
  Strings out;
  for (const auto& d : r.Devices) out.push_back(d.Target);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(DiscoverOneTarget, CredentialStrategies) {
  struct Case {
    const char* what;
    const char* strategy;
    std::vector<DeviceDiscoveryCredential> creds;
    int64_t wantCredentialId;
    std::vector<int64_t> wantAdditional, wantUsed;
  };
  // The device accepts "public" and "private" but not "nope". With first_hit credential 2 is the
  // one reported and 3 does not appear; with all, 3 follows as additional and both are used. With
  // id 0 for "public" the device has credential 0, and only 3 is listed as used.
  const Case cases[] = {
      {"first_hit: the first that works", "first_hit", {Community(1, "nope"), Community(2, "public"), Community(3, "private")}, 2, {}, {2}},
      {"all: the rest are additional", "all", {Community(1, "nope"), Community(2, "public"), Community(3, "private")}, 2, {3}, {2, 3}},
      {"id 0 is never reported", "all", {Community(0, "public"), Community(3, "private")}, 0, {3}, {3}},
      {"id 0 alone", "first_hit", {Community(0, "public")}, 0, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Crawl crawl;
    crawl.net->devices["10.0.0.1"] = FakeDevice{.communities = {"public", "private"}, .nextHops = {"10.0.0.2"}};
    crawl.cfg.CredentialScan = c.strategy;
    crawl.cfg.Credentials = c.creds;
    crawl.cfg.Targets = {"10.0.0.1"};
    crawl.cfg.MaxHops = 1;
    auto r = crawl.Run();
    ASSERT_TRUE(r.ok()) << r.error().Message();
    // An ASSERT, because the lines below index the first device.
    ASSERT_EQ(r->Devices.size(), 1u);
    EXPECT_EQ(r->Devices[0].CredentialId, c.wantCredentialId);
    EXPECT_EQ(r->Devices[0].AdditionalCredentialIds, c.wantAdditional);
    EXPECT_EQ(r->CredentialIdsUsed, c.wantUsed);
    // The import and the route walk run once, with the first credential.
    EXPECT_EQ(crawl.net->Count("import public", "10.0.0.1"), 1);
    EXPECT_EQ(crawl.net->Count("routes", "10.0.0.1"), 1);
    EXPECT_EQ(crawl.net->Count("probe", "10.0.0.2"), 1);
  }
}

TEST(DiscoverOneTarget, ProbeAndCredentiallessDevices) {
  struct Case {
    const char* what;
    const char* scanMode;
    bool answersV3;
    bool credentialWorks;
    bool wantDevice;
    bool wantCredentialless;
  };
  // Two things decide the outcome: whether the probe is answered and whether the credential works.
  // Under snmp_ping a silent probe ends the target, and an answered one without a working
  // credential gives a credentialless entry. Under exhaustive the v2c-only device is imported, and
  // a device that accepts nothing leaves no trace in the report.
  const Case cases[] = {
      {"snmp_ping, works", "snmp_ping", true, true, true, false},
      {"snmp_ping, v2c only: skipped even with a working community", "snmp_ping", false, true, false, false},
      {"exhaustive, v2c only: imported", "exhaustive", false, true, true, false},
      {"snmp_ping, no credential works: credentialless", "snmp_ping", true, false, false, true},
      {"exhaustive, no credential works: nothing", "exhaustive", true, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Crawl crawl;
    FakeDevice d;
    // An empty engine id makes ProbeEngineId fail while the community goes on working: a device
    // that speaks v2c only.
    if (!c.answersV3) d.engineId = "";
    if (c.credentialWorks) d.communities = {"public"};
    crawl.net->devices["10.0.0.1"] = d;
    crawl.net->names["10.0.0.1"] = "sw1.example.net";
    crawl.cfg.ScanMode = c.scanMode;
    crawl.cfg.Credentials = {Community(7, "public")};
    crawl.cfg.Targets = {"10.0.0.1"};
    auto r = crawl.Run();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->Devices.size(), c.wantDevice ? 1u : 0u);
    // Id 7 counts as used only when it opened the device; having been configured or tried is not
    // enough.
    EXPECT_EQ(r->CredentialIdsUsed, c.wantDevice ? std::vector<int64_t>{7} : std::vector<int64_t>{});
    ASSERT_EQ(r->CredentiallessDevices.size(), c.wantCredentialless ? 1u : 0u);
    if (c.wantCredentialless) {
      // Compares the written text, so the member names and their order are fixed too. The rdns
      // value comes from the names table filled above.
      EXPECT_EQ(json::Write(r->CredentiallessDevices[0].ToJson()),
                R"({"address":"10.0.0.1","engineId":"80001f8804","rdns":"sw1.example.net"})");
    }
    // A target that fails the probe is never tried with a credential.
    if (!c.answersV3 && std::string(c.scanMode) == "snmp_ping") {
      EXPECT_EQ(crawl.net->Count("validate public", "10.0.0.1"), 0);
    }
  }
}

TEST(DiscoverOneTarget, AFailedImportStillCountsItsCredentialAndItsRoutes) {
  Crawl crawl;
  crawl.net->devices["10.0.0.1"] = FakeDevice{.communities = {"public"}, .importFails = true, .nextHops = {"10.0.0.2"}};
  crawl.net->devices["10.0.0.2"] = FakeDevice{.communities = {"public"}};
  crawl.cfg.Credentials = {Community(4, "public")};
  crawl.cfg.Targets = {"10.0.0.1"};
  crawl.cfg.MaxHops = 1;
  auto r = crawl.Run();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(Addresses(r.value()), (Strings{"10.0.0.2"}));
  EXPECT_EQ(r->CredentialIdsUsed, (std::vector<int64_t>{4}));
  EXPECT_TRUE(r->CredentiallessDevices.empty());
}

// A chain 10.0.0.1 -> .2 -> .3 -> .4, and .1 and .2 both name .5.
Crawl Chain() {
  Crawl c;
  c.net->devices["10.0.0.1"] = FakeDevice{.communities = {"public"}, .nextHops = {"10.0.0.2", "10.0.0.5", "0.0.0.0"}};
  c.net->devices["10.0.0.2"] = FakeDevice{.communities = {"public"}, .nextHops = {"10.0.0.3", "10.0.0.5"}};
  c.net->devices["10.0.0.3"] = FakeDevice{.communities = {"public"}, .nextHops = {"10.0.0.4", "192.168.1.1"}};
  c.net->devices["10.0.0.4"] = FakeDevice{.communities = {"public"}};
  c.net->devices["10.0.0.5"] = FakeDevice{.communities = {"public"}};
  c.cfg.Credentials = {Community(1, "public")};
  c.cfg.Targets = {"10.0.0.1"};
  return c;
}

TEST(DiscoveryCrawl, HopLimitsFiltersAndDuplicates) {
  struct Case {
    int64_t maxHops;
    Strings imported;
    Strings walked;  // devices whose routes were read
  };
  // With maxHops 2 the seed is at hop 0, .2 and .5 at hop 1 and .3 at hop 2. Devices below the
  // limit have their routes read, those at the limit are imported only: .3 is in the first list
  // and not in the second, and .4, which only .3 names, is not reached. With 0 not even the seed's
  // routes are read.
  const Case cases[] = {
      {0, {"10.0.0.1"}, {}},
      {1, {"10.0.0.1", "10.0.0.2", "10.0.0.5"}, {"10.0.0.1"}},
      {2, {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.5"}, {"10.0.0.1", "10.0.0.2", "10.0.0.5"}},
      {5, {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5"},
       {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.maxHops);
    Crawl crawl = Chain();
    crawl.cfg.MaxHops = c.maxHops;
    auto r = crawl.Run();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(Addresses(r.value()), c.imported);
    Strings walked;
    // The map iterates in text order, so walked comes out sorted and can be compared with the
    // expected list as it is.
    for (const auto& [a, d] : crawl.net->devices)
      if (crawl.net->Count("routes", a)) walked.push_back(a);
    EXPECT_EQ(walked, c.walked);
    // Every address is contacted once at most, and never outside the
    // whitelist (192.168.1.1) or the unroutable 0.0.0.0.
    for (const auto& a : crawl.net->Contacted()) {
      EXPECT_EQ(crawl.net->Count("probe", a), 1) << a;
      EXPECT_NE(a, "192.168.1.1");
      EXPECT_NE(a, "0.0.0.0");
    }
    EXPECT_EQ(r->SnmpMeta.Status, "OK");
  }
}

// A device offering next hops in every spelling and by name: each address
// is judged and queued as the address it is, names are resolved once and
// the sessions get the address, and nothing refused is ever contacted.
TEST(DiscoveryCrawl, NextHopsAreJudgedOnTheAddressContacted) {
  Crawl crawl;
  crawl.cfg.Whitelist = {"10.0.0.0/8", "good.example", "evil.example", "Mixed.Example"};
  crawl.cfg.Blacklist = {"10.9.0.0/16", "10.0.0.128/25"};
  crawl.net->devices["10.0.0.1"] = FakeDevice{
      .communities = {"public"},
      .nextHops = {"10.0.0.0100", "0xa.0.0.2", "10.2", "::ffff:10.0.0.2", "167772163", std::string("10.0.0.4\0N", 10),
                   "10.0.0.4 ", "evil.example", "good.example", "mixed.example", "0", "10.0.0.0200", "0xa.9.0.1",
                   "::ffff:a09:1", "unknown.example"}};
  for (const char* a : {"10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.7", "10.0.0.64", "10.0.0.128", "10.9.0.1"})
    crawl.net->devices[a] = FakeDevice{.communities = {"public"}};
  crawl.net->hosts["good.example"] = {"10.0.0.7"};
  crawl.net->hosts["evil.example"] = {"10.9.0.1"};
  crawl.net->hosts["mixed.example"] = {"10.0.0.7", "10.0.0.200"};  // one refused address refuses the name
  crawl.cfg.Credentials = {Community(1, "public")};
  crawl.cfg.Targets = {"10.0.0.1"};
  crawl.cfg.MaxHops = 1;
  auto r = crawl.Run();
  ASSERT_TRUE(r.ok());
  // Each allowed device imported once, reported under its canonical address.
  EXPECT_EQ(Addresses(r.value()), (Strings{"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.64", "10.0.0.7"}));
  EXPECT_EQ(crawl.net->Contacted(), (std::set<std::string>{"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.64", "10.0.0.7"}));
  for (const auto& a : crawl.net->Contacted()) EXPECT_EQ(crawl.net->Count("probe", a), 1) << a;
  EXPECT_FALSE(crawl.net->SawNonNumeric());
  // One lookup serves both the judgement and the connection. A second one could return a different
  // address from the one that was judged.
  EXPECT_EQ(crawl.net->Count("resolve", "good.example"), 1);
  EXPECT_EQ(crawl.net->Count("resolve", "unknown.example"), 0);  // not whitelisted: never looked up
  EXPECT_EQ(r->SnmpMeta.Status, "OK");
}

TEST(DiscoveryCrawl, ANameIsResolvedOnceAndItsAddressContacted) {
  Crawl crawl;
  // Clears the default set by Crawl. With an empty whitelist nothing has to be listed, so bare
  // names like "sw7" are accepted and only the blacklist refuses.
  crawl.cfg.Whitelist = {};
  crawl.cfg.Blacklist = {"192.0.2.0/24"};
  crawl.net->devices["10.0.0.7"] = FakeDevice{.communities = {"public"}};
  // This device would accept the credential, so contacting it would show in the imports as well as
  // in Contacted().
  crawl.net->devices["192.0.2.1"] = FakeDevice{.communities = {"public"}};
  crawl.net->hosts["sw7"] = {"10.0.0.7"};
  crawl.net->hosts["trap"] = {"192.0.2.1"};
  // "trap" resolves into the blacklisted range and "nowhere" does not resolve at all. Both are
  // dropped without failing the run, and "sw7" is still imported.
  crawl.cfg.Targets = {"sw7", "trap", "nowhere"};
  crawl.cfg.Credentials = {Community(1, "public")};
  auto r = crawl.Run();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(Addresses(r.value()), (Strings{"10.0.0.7"}));
  EXPECT_EQ(crawl.net->Contacted(), (std::set<std::string>{"10.0.0.7"}));
  EXPECT_FALSE(crawl.net->SawNonNumeric());
}

TEST(DiscoveryCrawl, TheCapAndTheDeadlineEndItIncomplete) {
  {
    Crawl crawl = Chain();
    crawl.cfg.MaxHops = 5;
    crawl.cfg.MaxDiscoveredTargets = 2;
    auto r = crawl.Run();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(Addresses(r.value()), (Strings{"10.0.0.1", "10.0.0.2"}));
    EXPECT_EQ(r->SnmpMeta.Status, "ERROR_INCOMPLETE");
    EXPECT_EQ(r->SnmpMeta.ErrorMessage, "snmp: discovery target cap reached");
  }
  {
    // Each device takes 300 ms and the deadline is 100 ms: the seeds in
    // flight finish and are reported, what they queue is never contacted.
    Crawl crawl = Chain();
    // The 300 ms are three operations of 100 ms each: probe, validation and import.
    for (auto& [a, d] : crawl.net->devices) d.work = 100ms;
    crawl.cfg.MaxHops = 5;
    crawl.cfg.DiscoveryTimeoutMs = 100;
    auto r = crawl.Run();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(Addresses(r.value()), (Strings{"10.0.0.1"}));
    EXPECT_EQ(crawl.net->Contacted(), (std::set<std::string>{"10.0.0.1"}));
    EXPECT_EQ(r->SnmpMeta.Status, "ERROR_INCOMPLETE");
    EXPECT_EQ(r->SnmpMeta.ErrorMessage, "snmp: discovery deadline exceeded");
  }
  {
    // Both: the cap's message.
    Crawl crawl = Chain();
    for (auto& [a, d] : crawl.net->devices) d.work = 100ms;
    // Three seeds against a cap of 2 reach the cap from the targets alone, and 100 ms of work per
    // operation runs past the 50 ms deadline, so both limits apply in the one run.
    crawl.cfg.Targets = {"10.0.0.1", "10.0.0.2", "10.0.0.3"};
    crawl.cfg.MaxDiscoveredTargets = 2;
    crawl.cfg.DiscoveryTimeoutMs = 50;
    auto r = crawl.Run();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->SnmpMeta.ErrorMessage, "snmp: discovery target cap reached");
  }
}

// A deadline past what a clock can add up to is a day away: the crawl
// contacts its seed and goes on to the end, as without one.
TEST(DiscoveryCrawl, ADeadlineBeyondADayIsADay) {
  // A day is 86'400'000 ms, so the first value is just above it. The second is 10^19 ns, more than
  // a signed 64-bit count of nanoseconds holds (about 9.2 * 10^18), and the third is the largest
  // the field can take. Adding either of these unclamped to the current time would overflow and
  // could put the deadline in the past.
  for (const int64_t ms : {int64_t{86'400'001}, int64_t{10'000'000'000'000}, std::numeric_limits<int64_t>::max()}) {
    SCOPED_TRACE(ms);
    Crawl crawl = Chain();
    crawl.cfg.MaxHops = 5;
    crawl.cfg.DiscoveryTimeoutMs = ms;
    auto r = crawl.Run();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(crawl.net->Count("probe", "10.0.0.1"), 1);
    EXPECT_EQ(Addresses(r.value()), (Strings{"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5"}));
    EXPECT_EQ(r->SnmpMeta.Status, "OK") << r->SnmpMeta.ErrorMessage;
  }
}

// The report is held to its budget as devices arrive: past it the crawl
// hands out no more targets and ends incomplete with what it kept.
TEST(DiscoveryCrawl, TheResultBudgetEndsItIncomplete) {
  // A first run with the normal budget measures how large one device is when written as JSON. The
  // addresses in the chain are equally long, so the first device can stand for the others.
  Crawl probe = Chain();
  auto all = probe.Run();
  ASSERT_TRUE(all.ok());
  const size_t one = json::Write(all->Devices.front().ToJson()).size();
  Crawl crawl = Chain();
  crawl.cfg.MaxHops = 5;
  // If a device took 200 bytes the budget would be 300: the first fits, and a second would bring
  // the total to 400.
  crawl.budget = one + one / 2;  // room for one device
  auto r = crawl.Run();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Devices.size(), 1u);
  EXPECT_EQ(r->SnmpMeta.Status, "ERROR_INCOMPLETE");
  EXPECT_EQ(r->SnmpMeta.ErrorMessage, "snmp: discovery result budget reached");
  // Nothing beyond the device that crossed it, and what it queued, was contacted.
  EXPECT_LE(crawl.net->Contacted().size(), 3u);
}

TEST(DiscoveryCrawl, CancellationFailsTheRunAndStopsTheWorkers) {
  SnmpCollectParams p;
  p.Ci.Id = "disc-9";
  p.Params.ApplyDefaultsIfUnset();
  DeviceDiscoveryConfig cfg;
  // The /24 is expanded into its hosts, .1 to .254, which the loop below backs with devices.
  cfg.Targets = {"10.0.0.0/24"};
  cfg.Credentials = {Community(1, "public")};
  cfg.ApplyDefaultsIfUnset();
  auto net = std::make_shared<FakeNetwork>();
  // At 20 ms per operation the probes alone add up to about 5 s of work, shared among the workers,
  // so that plenty is left when the cancellation comes after 100 ms.
  for (int i = 1; i < 255; ++i) net->devices["10.0.0." + std::to_string(i)] = FakeDevice{.work = 20ms};
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // The thread keeps its own copy of the cancel function and calls it while Run is blocking this
  // one.
  std::thread canceller([&, c = cancel] {
    std::this_thread::sleep_for(100ms);
    c();
  });
  DeviceDiscoveryRunner runner(p, cfg, net);
  // The counter is shared by all runs in the process, so the test compares against the value
  // before and not against a fixed number.
  const uint64_t failed = DeviceDiscoveryCmdStats.Failed;
  CollectResult res = runner.Run(ctx);
  // Joined before the first ASSERT: a failing ASSERT returns from the test, and destroying a
  // thread that is still joinable ends the process.
  canceller.join();
  EXPECT_EQ(res.Response.Status, "FAILED");
  ASSERT_TRUE(res.Response.Error);
  EXPECT_EQ(res.Response.Error->Message, "device_discovery: context canceled");
  // A failed run still delivers a document, whose snmpMeta carries a status of its own beside the
  // FAILED of the response.
  auto data = json::Parse(res.Response.Data);
  ASSERT_TRUE(data.ok()) << res.Response.Data;
  EXPECT_EQ(data->Find("snmpMeta")->Find("status")->Text(), "ERROR_OTHER");
  EXPECT_EQ(DeviceDiscoveryCmdStats.Failed, failed + 1);
  // The run returned: no worker still holds a target.
  EXPECT_LT(net->Contacted().size(), 254u);
}

TEST(DiscoveryCrawl, TheResponseDocument) {
  Crawl crawl = Chain();
  crawl.net->devices["10.0.0.9"] = FakeDevice{};  // answers, accepts nothing
  crawl.cfg.Targets = {"10.0.0.1", "10.0.0.9", "10.0.0.77"};
  // Credential 9 is tried first and fails everywhere, so it must not appear among the used ids,
  // which are [1] below.
  crawl.cfg.Credentials = {Community(9, "nope"), Community(1, "public")};
  SnmpCollectParams p;
  p.Ci.Id = "disc-2";
  p.Params.ApplyDefaultsIfUnset();
  // Crawl::Run is bypassed here, so the defaults it would fill in have to be applied by hand
  // before the runner gets the configuration.
  crawl.cfg.ApplyDefaultsIfUnset();
  DeviceDiscoveryRunner runner(p, crawl.cfg, crawl.net);
  const uint64_t ok = DeviceDiscoveryCmdStats.Success;
  CollectResult res = runner.Run(Context::Background());
  EXPECT_EQ(res.Response.Status, "OK");
  EXPECT_EQ(res.Response.Id, "disc-2");
  auto d = json::Parse(res.Response.Data);
  ASSERT_TRUE(d.ok());
  std::vector<std::string> keys;
  for (const auto& [k, v] : d->AsObject()) keys.push_back(k);
  // The list is compared in order, so a member that moves fails the test just like one that is
  // missing.
  EXPECT_EQ(keys, (Strings{"sampleTimestampMs", "devices", "credentiallessDevices", "credentialIdsUsed", "snmpMeta"}));
  EXPECT_EQ(json::Write(*d->Find("credentiallessDevices")), R"([{"address":"10.0.0.9","engineId":"80001f8804"}])");
  EXPECT_EQ(json::Write(*d->Find("credentialIdsUsed")), "[1]");
  const json::Value& meta = *d->Find("snmpMeta");
  EXPECT_EQ(meta.Find("status")->Text(), "OK");
  EXPECT_EQ(json::Write(*meta.Find("requestCount")), "0");
  EXPECT_EQ(DeviceDiscoveryCmdStats.Success, ok + 1);
}

// 10.0.0.1 routes to .2 and lists its neighbours' management addresses in
// every spelling a device might send; .3, a neighbour only, lists .7.
Crawl Neighbourhood() {
  Crawl c;
  c.cfg.Blacklist = {"10.0.0.128/25"};
  c.net->devices["10.0.0.1"] = FakeDevice{
      .communities = {"public"},
      .nextHops = {"10.0.0.2"},
      .neighbours = {"10.0.0.3", "10.0.0.2", "0xa.0.0.4", "::ffff:10.0.0.3", "192.168.1.1", "10.0.0.200", "0.0.0.0",
                     "10.0.0.5 ", std::string("10.0.0.6\0", 9), "::"}};
  c.net->devices["10.0.0.2"] = FakeDevice{.communities = {"public"}};
  c.net->devices["10.0.0.3"] = FakeDevice{.communities = {"public"}, .neighbours = {"10.0.0.7", "10.0.0.1"}};
  // The refused addresses have working devices too, so a filter that let one through would show up
  // as an extra import.
  for (const char* a : {"10.0.0.4", "10.0.0.5", "10.0.0.6", "10.0.0.7", "10.0.0.200", "192.168.1.1"})
    c.net->devices[a] = FakeDevice{.communities = {"public"}};
  // The failing credential comes first, which lets the test check that neighbours are not read
  // with it.
  c.cfg.Credentials = {Community(5, "nope"), Community(1, "public")};
  c.cfg.Targets = {"10.0.0.1"};
  return c;
}

TEST(DiscoveryCrawl, NeighboursAreNextHopsOnlyWhenAsked) {
  struct Case {
    const char* what;
    bool follow;
    int64_t maxHops;
    Strings imported;
    Strings neighboursRead;  // devices whose neighbours were read
  };
  // With one hop the seed's neighbours are imported but not asked for theirs. With two, .3 at hop
  // 1 is asked and yields .7, which at hop 2 is imported only. In the first case .3 stays unknown,
  // because no route leads to it.
  const Case cases[] = {
      {"off: the routes alone, neighbours never read", false, 2, {"10.0.0.1", "10.0.0.2"}, {}},
      {"on, no hops: nothing followed", true, 0, {"10.0.0.1"}, {}},
      {"on, one hop: the seed's neighbours", true, 1, {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"}, {"10.0.0.1"}},
      {"on, two hops: their neighbours too", true, 2, {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.7"},
       {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Crawl crawl = Neighbourhood();
    crawl.cfg.FollowNeighbours = c.follow;
    crawl.cfg.MaxHops = c.maxHops;
    auto r = crawl.Run();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(Addresses(r.value()), c.imported);
    Strings read;
    for (const auto& [a, d] : crawl.net->devices) {
      // Only ever with the credential that authenticated.
      EXPECT_EQ(crawl.net->Count("neighbours nope", a), 0) << a;
      if (crawl.net->Count("neighbours public", a)) read.push_back(a);
    }
    EXPECT_EQ(read, c.neighboursRead);
    // What the filters refuse (outside the whitelist, blacklisted, blanks,
    // NULs, unspecified) is never contacted; spellings are one target.
    std::set<std::string> contacted(c.imported.begin(), c.imported.end());
    EXPECT_EQ(crawl.net->Contacted(), contacted);
    for (const auto& a : crawl.net->Contacted()) EXPECT_EQ(crawl.net->Count("probe", a), 1) << a;
    EXPECT_FALSE(crawl.net->SawNonNumeric());
    EXPECT_EQ(r->SnmpMeta.Status, "OK");
  }
}

// Off, a network whose devices list neighbours crawls and reports as one
// whose devices list none.
TEST(DiscoveryCrawl, NeighboursOffReportsAsWithoutThem) {
  // Returns the report as text, without the parts that vary with time, together with the addresses
  // contacted. FollowNeighbours is left at its default, so the comparison also fails if following
  // neighbours became the default.
  auto document = [](bool withNeighbours) {
    Crawl crawl = Neighbourhood();
    if (!withNeighbours)
      for (auto& [a, d] : crawl.net->devices) d.neighbours.clear();
    crawl.cfg.MaxHops = 3;
    auto r = crawl.Run();
    EXPECT_TRUE(r.ok());
    // All but the times.
    const json::Value d = r->ToJson();
    std::string kept;
    for (const auto& [k, v] : d.AsObject())
      if (k != "sampleTimestampMs" && k != "snmpMeta") kept += k + "=" + json::Write(v) + "\n";
    // snmpMeta is left out as a whole above; its status does not depend on timing, so it is put
    // back here.
    kept += "status=" + d.Find("snmpMeta")->Find("status")->Text();
    return std::pair{kept, crawl.net->Contacted()};
  };
  EXPECT_EQ(document(true), document(false));
}

// maxNextHopsPerDevice bounds a device's routes and neighbours together:
// the neighbours get what the routes left.
TEST(DiscoveryCrawl, RoutesAndNeighboursShareTheCap) {
  struct Case {
    const char* what;
    int64_t cap;
    Strings routes;
    bool routesTruncated;
    int64_t wantNeighbourCap;  // -1: neighbours not read
    Strings imported;
  };
  // The neighbours get the cap less the routes: 4 - 1 = 3 takes all three, 2 - 1 = 1 takes only
  // 10.0.0.3. When the routes use up the whole cap the walk is skipped and not called with 0,
  // because a cap of 0 means no limit and would return every neighbour.
  const Case cases[] = {
      {"room left", 4, {"10.0.0.2"}, false, 3, {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5"}},
      {"room for one", 2, {"10.0.0.2"}, false, 1, {"10.0.0.1", "10.0.0.2", "10.0.0.3"}},
      {"the routes took it all", 2, {"10.0.0.2", "10.0.0.6"}, true, -1, {"10.0.0.1", "10.0.0.2", "10.0.0.6"}},
      {"no routes: the whole cap", 2, {}, false, 2, {"10.0.0.1", "10.0.0.3", "10.0.0.4"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Crawl crawl;
    crawl.net->devices["10.0.0.1"] = FakeDevice{.communities = {"public"}, .nextHops = c.routes,
                                                .hopsTruncated = c.routesTruncated,
                                                .neighbours = {"10.0.0.3", "10.0.0.4", "10.0.0.5"}};
    for (const char* a : {"10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5", "10.0.0.6"})
      crawl.net->devices[a] = FakeDevice{.communities = {"public"}};
    crawl.cfg.Credentials = {Community(1, "public")};
    crawl.cfg.Targets = {"10.0.0.1"};
    crawl.cfg.MaxHops = 1;
    crawl.cfg.FollowNeighbours = true;
    crawl.cfg.MaxNextHopsPerDevice = c.cap;
    auto r = crawl.Run();
    ASSERT_TRUE(r.ok());
    // Checks the cap that was passed and not only its effect: -1 means that no walk took place,
    // which an empty answer would not reveal.
    EXPECT_EQ(crawl.net->NeighbourCap("10.0.0.1"), c.wantNeighbourCap);
    EXPECT_EQ(Addresses(r.value()), c.imported);
  }
}

TEST(DiscoveryCrawl, RefusedConfigurations) {
  RegisterDeviceDiscovery();
  struct Case {
    const char* params;
    const char* error;
  };
  // The first four are well-formed but refused by validation, the last two fail while the JSON is
  // decoded. The prefix of the message tells the two stages apart; the error code is the same for
  // both.
  const Case cases[] = {
      {R"({"maxHops":-1})", "device_discovery: config validation: snmp: maxHops must be >= 0"},
      {R"({"scanMode":"fast"})", R"(device_discovery: config validation: snmp: unsupported scanMode "fast")"},
      {R"({"credentialScan":"any"})", R"(device_discovery: config validation: snmp: unsupported credentialScan "any")"},
      {R"({"credentials":[{"id":1,"auth":{"version":"2c"}}]})",
       "device_discovery: config validation: snmp: community is required for SNMPv2c"},
      {R"({"maxHops":"x"})",
       "device_discovery: params decode: json: field DeviceDiscoveryConfig.maxHops: cannot unmarshal string into int64"},
      {R"({"followNeighbours":"yes"})",
       "device_discovery: params decode: json: field DeviceDiscoveryConfig.followNeighbours: cannot unmarshal string into bool"},
  };
  for (const Case& c : cases) {
    SnmpCollectParams p;
    p.Ci.Id = "disc-3";
    p.CollectionParams = c.params;
    CollectResult r = RunDeviceDiscovery(Context::Background(), p);
    EXPECT_EQ(r.Response.Status, "FAILED") << c.params;
    ASSERT_TRUE(r.Response.Error) << c.params;
    EXPECT_EQ(r.Response.Error->Message, c.error) << c.params;
    EXPECT_EQ(r.Response.Error->Code, 594);
  }
}

// ---------------------------------------------------------------------------
// The real operations against recorded devices

std::shared_ptr<testing::SnmprecSessionFactory> Agent(const std::string& snmprec) {
  auto table = testing::SnmprecTable::Parse(snmprec);
  // An EXPECT, because a fatal ASSERT returns without a value and cannot be used in a function
  // that returns one.
  EXPECT_TRUE(table.ok()) << table.error().Message();
  return std::make_shared<testing::SnmprecSessionFactory>(
      std::make_shared<const testing::SnmprecTable>(std::move(table.value())));
}

SnmpConnectParams Target() {
  SnmpConnectParams t;
  // A documentation address: nothing is sent to it, as the tests pass in a session factory that
  // replays recorded rows.
  t.Target = SnmpTarget{"192.0.2.1", 161, "udp"};
  t.Auth.Version = "2c";
  t.Auth.Community = "public";
  t.Params.ApplyDefaultsIfUnset();
  // Set after the defaults, so that they cannot replace the 0. A simulated timeout is then
  // reported at once.
  t.Params.Retries = 0;
  return t;
}

// inetCidrRouteIfIndex rows: destination 10.N.0.0/16 via the next hop.
std::string InetRoute(int n, const std::string& hop) {
  // The index holds everything of interest: destination type 1 and length 4, the destination,
  // prefix length 16, a policy of two arcs (2.0.0), then next hop type 1, length 4 and the
  // address. The value is just an interface index, so the next hop has to be read out of the
  // index.
  return "1.3.6.1.2.1.4.24.7.1.7.1.4.10." + std::to_string(n) + ".0.0.16.2.0.0.1.4." + hop + "|2|1\n";
}

TEST(NextHops, RoutesOfTheNewerTableOrTheOlderOne) {
  struct Case {
    const char* what;
    std::string rows;
    int64_t cap;
    Strings want;
    bool truncated;
  };
  std::string three;
  // 300 distinct hops, more than the cap of 256 used below. The division carries into the third
  // octet: row 257 has the hop 10.255.1.1.
  for (int i = 0; i < 300; ++i) three += InetRoute(i, "10.255." + std::to_string(i / 256) + "." + std::to_string(i % 256));
  Strings first256;
  for (int i = 0; i < 256; ++i) first256.push_back("10.255." + std::to_string(i / 256) + "." + std::to_string(i % 256));
  std::sort(first256.begin(), first256.end());
  const Case cases[] = {
      {"byte-wise order, duplicates once", InetRoute(1, "10.0.0.2") + InetRoute(2, "10.0.0.10") + InetRoute(3, "10.0.0.2"),
       0, {"10.0.0.10", "10.0.0.2"}, false},
      {"the cap takes the first distinct ones in walk order", three, 256, first256, true},
      {"0.0.0.0 counts as a row: the older table is not read",
       InetRoute(1, "0.0.0.0") + "1.3.6.1.2.1.4.24.4.1.4.10.9.0.0.255.255.0.0.0.10.9.9.9|64x|0a090909\n", 0, {}, false},
      {"no newer rows: the older table",
       "1.3.6.1.2.1.4.24.4.1.4.10.9.0.0.255.255.0.0.0.10.9.9.9|64x|0a090909\n"
       "1.3.6.1.2.1.4.24.4.1.4.10.8.0.0.255.255.0.0.0.0.0.0.0|64x|00000000\n",
       0, {"10.9.9.9"}, false},
      {"IPv6 and short rows are not routes",
       "1.3.6.1.2.1.4.24.7.1.7.2.16.32.1.13.184.0.0.0.0.0.0.0.0.0.0.0.0.64.2.16.254.128.0.0.0.0.0.0.0.0.0.0.0.0.0.1|2|1\n"
       "1.3.6.1.2.1.4.24.7.1.7.1.4.10.0|2|1\n",
       0, {}, false},
      {"a next hop arc above 255 is skipped", "1.3.6.1.2.1.4.24.7.1.7.1.4.10.1.0.0.16.2.0.0.1.4.10.0.0.256|2|1\n" +
                                                  InetRoute(2, "10.0.0.3"),
       0, {"10.0.0.3"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto agent = Agent("1.3.6.1.2.1.1.5.0|4|r\n" + c.rows);
    auto got = collectAllNextHops(Context::Background(), Target(), c.cap, agent.get());
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got->Hops, c.want);
    EXPECT_EQ(got->Truncated, c.truncated);
  }
}

// An lldpRemManAddrTable row (its lldpRemManAddrIfSubtype column, ifIndex
// 2): the index is lldpRemTimeMark.lldpRemLocalPortNum.lldpRemIndex, then
// lldpRemManAddrSubtype, the address's length and its octets.
std::string LldpManAddr(int timeMark, int localPort, int remIndex, int subtype, const std::vector<int>& octets) {
  // For example LldpManAddr(0, 3, 1, 1, {10, 0, 0, 10}) ends in .0.3.1.1.4.10.0.0.10. The length
  // arc is taken from the octets given and the subtype is free, so a test can pair a subtype with
  // an address of the wrong size.
  std::string oid = "1.0.8802.1.1.2.1.4.2.1.3." + std::to_string(timeMark) + "." + std::to_string(localPort) + "." +
                    std::to_string(remIndex) + "." + std::to_string(subtype) + "." + std::to_string(octets.size());
  for (int o : octets) oid += "." + std::to_string(o);
  return oid + "|2|2\n";
}

// A cdpCacheTable entry (ifIndex.deviceIndex): cdpCacheAddressType, then
// cdpCacheAddress as hex octets. Written column by column, as walked.
std::string CdpAddress(int ifIndex, int device, int type, const std::string& hex) {
  // Both columns share this index, and that is how an address finds its type: type 1 is IPv4, and
  // the address follows as bare octets, 0a00000c for 10.0.0.12.
  const std::string index = std::to_string(ifIndex) + "." + std::to_string(device);
  return "1.3.6.1.4.1.9.9.23.1.2.1.1.3." + index + "|2|" + std::to_string(type) + "\n" +
         "1.3.6.1.4.1.9.9.23.1.2.1.1.4." + index + "|4x|" + hex + "\n";
}

// Sixteen octets: head, zeros, tail. V6({0x20, 0x01, 0x0d, 0xb8}, {1}) is 2001:db8::1 and V6({},
// {}) is the unspecified address. Head and tail together must not exceed 16, or the resize would
// cut into the head.
std::vector<int> V6(std::initializer_list<int> head, std::initializer_list<int> tail) {
  std::vector<int> out(head);
  out.resize(16 - tail.size(), 0);
  out.insert(out.end(), tail);
  return out;
}

TEST(NeighbourAddresses, LldpManagementAddressesAndCdpCacheAddresses) {
  struct Case {
    const char* what;
    std::string rows;
    int64_t cap;
    Strings want;
    bool truncated;
  };
  // Two neighbours on two ports, one of them listing two addresses.
  const std::string lldp = LldpManAddr(0, 3, 1, 1, {10, 0, 0, 10}) + LldpManAddr(0, 3, 1, 2, V6({0x20, 0x01, 0x0d, 0xb8}, {1})) +
                           LldpManAddr(500, 4, 2, 1, {10, 0, 0, 2});
  // CDP sorts its rows by ifIndex then device index, so the columns are
  // written each in that order.
  const std::string cdp = "1.3.6.1.4.1.9.9.23.1.2.1.1.3.1.2|2|1\n1.3.6.1.4.1.9.9.23.1.2.1.1.3.25.1|2|1\n"
                          "1.3.6.1.4.1.9.9.23.1.2.1.1.4.1.2|4x|0a000063\n1.3.6.1.4.1.9.9.23.1.2.1.1.4.25.1|4x|0a000016\n";
  const Case cases[] = {
      {"LLDP IPv4 and IPv6, byte-wise order", lldp, 0, {"10.0.0.10", "10.0.0.2", "2001:db8::1"}, false},
      {"CDP IPv4 addresses", cdp, 0, {"10.0.0.22", "10.0.0.99"}, false},
      {"both, one address heard twice counts once",
       lldp + LldpManAddr(7, 5, 3, 1, {10, 0, 0, 99}) + cdp, 0, {"10.0.0.10", "10.0.0.2", "10.0.0.22", "10.0.0.99", "2001:db8::1"},
       false},
      {"an IPv4-mapped IPv6 address is the IPv4 one", LldpManAddr(0, 3, 1, 2, V6({}, {0xff, 0xff, 10, 0, 0, 9})), 0,
       {"10.0.0.9"}, false},
      {"lengths that do not fit the type, other types, arcs above 255, unspecified",
       LldpManAddr(0, 1, 1, 1, V6({10}, {5})) + LldpManAddr(0, 1, 2, 2, {10, 0, 0, 5}) +
           LldpManAddr(0, 1, 3, 6, {2, 122, 118, 0, 1, 1}) + LldpManAddr(0, 1, 4, 1, {10, 0, 0, 256}) +
           LldpManAddr(0, 1, 5, 1, {0, 0, 0, 0}) + LldpManAddr(0, 1, 6, 2, V6({}, {})) +
           "1.0.8802.1.1.2.1.4.2.1.3.0.1.7.1.4.10.0|2|2\n" + LldpManAddr(0, 1, 8, 1, {10, 0, 0, 8}),
       0, {"10.0.0.8"}, false},
      {"CDP: only type 1 with four octets",
       CdpAddress(1, 1, 20, "20010db8000000000000000000000001") + CdpAddress(2, 1, 1, "0a00000b0c") +
           CdpAddress(3, 1, 1, "00000000") + CdpAddress(4, 1, 1, "0a00000c"),
       0, {"10.0.0.12"}, false},
      {"a CDP address without its type row is not taken",
       "1.3.6.1.4.1.9.9.23.1.2.1.1.3.1.1|2|1\n1.3.6.1.4.1.9.9.23.1.2.1.1.4.1.1|4x|0a00000d\n"
       "1.3.6.1.4.1.9.9.23.1.2.1.1.4.2.1|4x|0a00000e\n",
       0, {"10.0.0.13"}, false},
      {"the cap takes the first distinct ones, LLDP before CDP", lldp + cdp, 3, {"10.0.0.10", "10.0.0.2", "2001:db8::1"},
       true},
      {"the cap reached within CDP", lldp + cdp, 4, {"10.0.0.10", "10.0.0.2", "10.0.0.99", "2001:db8::1"}, true},
      {"neither table", "", 0, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The system name row is there so that the device has something recorded even when a case adds
    // no rows: an agent that answers but has neither table is an empty result, not an error.
    auto agent = Agent("1.3.6.1.2.1.1.5.0|4|r\n" + c.rows);
    auto got = collectNeighbourAddresses(Context::Background(), Target(), c.cap, agent.get());
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got->Hops, c.want);
    EXPECT_EQ(got->Truncated, c.truncated);
  }
}

TEST(NeighbourAddresses, ATimeOutIsAnError) {
  auto agent = Agent("1.3.6.1.2.1.1.5.0|4|r\n" + LldpManAddr(0, 3, 1, 1, {10, 0, 0, 10}));
  // Fails from the first request on. The recorded address is there but cannot be read, and the
  // caller must get the error and not an empty list, which would mean that the device has no
  // neighbours.
  agent->FailAfter(0, Error::New("request timeout (after 0 retries)"));
  auto got = collectNeighbourAddresses(Context::Background(), Target(), 0, agent.get());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "request timeout (after 0 retries)");
}

TEST(ValidateCredential, ExceptionsOnlyIsAFailure) {
  // The only object recorded is not one that the validation asks for, so the agent does reply, but
  // without a single value. A reply alone does not prove the credential.
  auto none = Agent("1.3.6.1.2.1.2.1.0|2|3\n");
  EXPECT_EQ(validateCredential(Context::Background(), Target(), none.get()).Message(),
            "snmp: credential validation returned only exception PDUs");
  // One real value, the uptime of 100 ticks, is enough; the other objects asked for may be
  // missing.
  auto some = Agent("1.3.6.1.2.1.1.3.0|67|100\n");
  EXPECT_FALSE(validateCredential(Context::Background(), Target(), some.get()));
  // The same agent now fails, and the transport's own message comes through unchanged, distinct
  // from the one for a reply without values.
  some->FailAfter(0, Error::New("request timeout (after 0 retries)"));
  EXPECT_EQ(validateCredential(Context::Background(), Target(), some.get()).Message(),
            "request timeout (after 0 retries)");
}

}  // namespace
}  // namespace zv
