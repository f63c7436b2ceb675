// The inputs of a crawl: the configuration's defaults and validation, seed
// expansion, the filters, the queue, and seeding (whose lazy walk of large
// blocks must admit exactly what a full expansion would).
#include "plugins/inventory_agent/collectors/snmp/device_discovery/targets.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "json/json.h"

namespace zv {
namespace {

using Strings = std::vector<std::string>;

// Several cases break two rules at once, so that the expected message shows which check comes
// first.
TEST(DiscoveryConfig, DefaultsAndValidationInOrder) {
  struct Case {
    const char* json;
    const char* err;  // "" valid
  };
  const Case cases[] = {
      {"{}", ""},
      {R"({"targets":["10.0.0.1"],"credentials":[]})", ""},
      {R"({"maxHops":-1,"discoveryTimeoutMs":-1})", "snmp: maxHops must be >= 0"},
      {R"({"discoveryTimeoutMs":-5,"maxNextHopsPerDevice":-1})", "snmp: discoveryTimeoutMs must be >= 0"},
      {R"({"maxNextHopsPerDevice":-1,"maxDiscoveredTargets":-1})", "snmp: maxNextHopsPerDevice must be >= 0"},
      {R"({"maxDiscoveredTargets":-1,"scanMode":"fast"})", "snmp: maxDiscoveredTargets must be >= 0"},
      {R"({"scanMode":"fast","credentialScan":"some"})", R"(snmp: unsupported scanMode "fast")"},
      {R"({"scanMode":"SNMP_PING"})", R"(snmp: unsupported scanMode "SNMP_PING")"},
      {R"({"credentialScan":"some\"one"})", R"(snmp: unsupported credentialScan "some\"one")"},
      // A community alone is a v2c credential; then each credential's own rule.
      {R"({"credentials":[{"id":1,"auth":{"community":"public"}}]})", ""},
      {R"({"credentials":[{"id":1,"auth":{"community":"public"}},{"id":2,"auth":{"version":"2c"}}]})",
       "snmp: community is required for SNMPv2c"},
      {R"({"credentials":[{"id":3,"auth":{"version":"3","v3":{"securityName":"u"}}}]})", ""},
      {R"({"credentials":[{"id":3,"auth":{"version":"3","v3":{"securityLevel":"authPriv","securityName":"u","authProtocol":"MD5","authPass":"a","privProtocol":"AES128","privPass":"p"}}}]})",
       R"(snmp: unsupported authProtocol "MD5" (use SHA256/SHA384/SHA512; MD5/SHA1 are insecure and not accepted))"},
      {R"({"credentials":[{"auth":{"version":"1","community":"c"}}]})", R"(snmp: unsupported version "1")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto doc = json::Parse(c.json);
    ASSERT_TRUE(doc.ok());
    DeviceDiscoveryConfig cfg;
    // An Error tests true on failure, so decoding must succeed here even for values like a maxHops
    // of -1; refusing those is left to Validate.
    ASSERT_FALSE(cfg.FromJson(doc.value()));
    // Without this step even "{}" would fail, on its empty scanMode.
    cfg.ApplyDefaultsIfUnset();
    EXPECT_EQ(cfg.Validate().Message(), c.err);
  }
  // Starts from an object that was never decoded and also pins the two fields that keep their
  // zero.
  DeviceDiscoveryConfig d;
  d.ApplyDefaultsIfUnset();
  EXPECT_EQ(d.ScanMode, "snmp_ping");
  EXPECT_EQ(d.CredentialScan, "first_hit");
  EXPECT_EQ(d.MaxNextHopsPerDevice, 256);
  EXPECT_EQ(d.MaxDiscoveredTargets, 4096);
  EXPECT_EQ(d.MaxHops, 0);
  EXPECT_EQ(d.DiscoveryTimeoutMs, 0);

  // These fail while decoding, before any validation: wrong types, an unknown key inside auth, and
  // a document that is not an object.
  for (const char* bad : {R"({"maxHops":"2"})", R"({"targets":"10.0.0.1"})", R"({"credentials":[{"id":"x"}]})",
                          R"({"credentials":[{"auth":{"community":"c","extra":1}}]})", R"([])"}) {
    DeviceDiscoveryConfig cfg;
    EXPECT_TRUE(cfg.FromJson(json::Parse(bad).value())) << bad;
  }
}

// Comparing whole vectors pins the order and the kept duplicates as well as the addresses
// themselves.
TEST(DiscoveryTargets, SeedEntriesExpand) {
  struct Case {
    Strings entries;
    Strings want;
  };
  const Case cases[] = {
      {{"10.0.0.0/30"}, {"10.0.0.1", "10.0.0.2"}},
      {{"10.0.0.7/32"}, {"10.0.0.7"}},
      {{"10.0.0.0/31"}, {}},
      {{"10.0.0.5/30"}, {"10.0.0.5", "10.0.0.6"}},  // the block of the address given
      {{"2001:db8::/126"}, {}},
      {{"10.0.0.0/33", "10.0.0.0/x", "/24"}, {}},
      {{"10.0.0.250-10.0.1.2"}, {"10.0.0.250", "10.0.0.251", "10.0.0.252", "10.0.0.253", "10.0.0.254", "10.0.1.1", "10.0.1.2"}},
      {{"10.0.1.2 - 10.0.0.250"}, {"10.0.0.250", "10.0.0.251", "10.0.0.252", "10.0.0.253", "10.0.0.254", "10.0.1.1", "10.0.1.2"}},
      {{"10.0.0.255-10.0.0.255"}, {}},
      {{"core-sw1", "10.0.0.1-abc", "a-b-c", "10.0.0.1-10.0.0.2-10.0.0.3"}, {"core-sw1", "10.0.0.1-abc", "a-b-c", "10.0.0.1-10.0.0.2-10.0.0.3"}},
      {{"", "10.0.0.9", "Core-Switch", "10.0.0.9"}, {"10.0.0.9", "Core-Switch", "10.0.0.9"}},
      {{"010.0.0.1-10.0.0.2"}, {"010.0.0.1-10.0.0.2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.entries));
    EXPECT_EQ(expandTargets(c.entries), c.want);
  }
}

// Each case builds its own filters, so no list carries over from one to the next.
TEST(DiscoveryTargets, FiltersJudgeAddressesByNetworkAndNamesByText) {
  struct Case {
    Strings whitelist, blacklist;
    const char* target;
    bool allowed;
  };
  const Case cases[] = {
      {{}, {}, "10.1.2.3", true},
      {{}, {}, "Core-Switch", true},
      {{}, {}, "", false},
      {{"10.0.0.0/8"}, {}, "10.1.2.3", true},
      {{"10.0.0.0/8"}, {}, "11.0.0.1", false},
      {{"10.0.0.0/8"}, {}, "Core-Switch", false},
      {{"10.0.0.0/8", "core-switch"}, {}, "Core-Switch", true},
      {{"core-switch"}, {}, "10.1.2.3", false},
      {{}, {"10.0.0.5"}, "10.0.0.5", false},
      {{}, {"10.0.0.5"}, "10.0.0.6", true},
      {{"10.0.0.0/8"}, {"10.9.0.0/16"}, "10.9.1.1", false},
      {{"10.0.0.5"}, {"10.0.0.0/24"}, "10.0.0.5", false},
      {{"2001:db8::/32"}, {}, "2001:db8::1", true},
      {{"2001:db8::/32"}, {}, "10.0.0.1", false},
      {{}, {"SW-*"}, "sw-*", false},
      {{"198.18.0.0/16"}, {}, "198.18.5.2", true},
      {{"198.18.0.0/16"}, {}, "198.19.0.1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " w=" + ::testing::PrintToString(c.whitelist) +
                 " b=" + ::testing::PrintToString(c.blacklist));
    EXPECT_EQ(DiscoveryTargetFilters(c.whitelist, c.blacklist).isAllowedTarget(c.target), c.allowed);
  }
}

// With a cap of 2, the third new text is the first to be refused, and that refusal alone sets the
// truncation flag.
TEST(DiscoveryQueue, AdmitsOnceCapsAndHandsOutInOrder) {
  DiscoveryQueue q(2, std::nullopt);
  EXPECT_EQ(q.Admit("10.0.0.1", 2), Admission::Admitted);
  EXPECT_EQ(q.Admit("10.0.0.1", 1), Admission::Duplicate);
  // An empty address is reported as a duplicate and takes up no place under the cap.
  EXPECT_EQ(q.Admit("", 1), Admission::Duplicate);
  EXPECT_FALSE(q.Truncated());
  EXPECT_EQ(q.Admit("SW1", 1), Admission::Admitted);
  EXPECT_EQ(q.Admit("sw1", 1), Admission::Capped);  // the exact text counts
  EXPECT_TRUE(q.Truncated());
  // The queue is full by now, yet a known text is still a Duplicate and not Capped.
  EXPECT_EQ(q.Admit("SW1", 1), Admission::Duplicate);
  // Declarators in one declaration are initialized left to right, so a, b and c receive successive
  // results.
  auto a = q.Next(), b = q.Next(), c = q.Next();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->Address, "10.0.0.1");
  EXPECT_EQ(a->Hops, 2);
  EXPECT_EQ(b->Address, "SW1");
  EXPECT_FALSE(c);
  EXPECT_FALSE(q.expired());
  // A cap of 0 is no cap; only the deadline matters in these two checks.
  EXPECT_TRUE(DiscoveryQueue(0, DiscoveryQueue::Clock::now() - std::chrono::milliseconds(1)).expired());
  EXPECT_FALSE(DiscoveryQueue(0, DiscoveryQueue::Clock::now() + std::chrono::hours(1)).expired());
}

// What seeding must do, written as the plain rule: expand everything,
// filter, admit in order.
struct Seeded {
  Strings items;
  bool truncated = false;
  // Compares the items in order and the flag, which is what the randomized test asserts on.
  bool operator==(const Seeded&) const = default;
};

// Serves as the yardstick for Seed. It shares expandTargets and isAllowedTarget with the real path
// but uses neither the queue nor the intervals, so an error in either shows up as a difference.
Seeded Reference(const Strings& entries, const Strings& whitelist, const Strings& blacklist, int64_t cap) {
  Seeded s;
  std::set<std::string> seen;
  const DiscoveryTargetFilters f(whitelist, blacklist);
  for (const std::string& t : expandTargets(entries)) {
    // Repeats are dropped before the cap is looked at, the same order as in Admit; otherwise a
    // repeat at a full list would set truncated.
    if (!f.isAllowedTarget(t) || t.empty() || seen.contains(t)) continue;
    if (cap > 0 && int64_t(s.items.size()) >= cap) {
      s.truncated = true;
      // Goes on where SeedDiscoveryQueue stops early, which tests the claim that nothing after the
      // first capped target changes the result.
      continue;
    }
    seen.insert(t);
    s.items.push_back(t);
  }
  return s;
}

// Runs the real seeding and drains the queue into the same form as Reference. The hop count of 3
// is arbitrary and only checked for being passed through.
Seeded Seed(const Strings& entries, const Strings& whitelist, const Strings& blacklist, int64_t cap) {
  DiscoveryQueue q(cap, std::nullopt);
  SeedDiscoveryQueue(q, DiscoveryTargetFilters(whitelist, blacklist), entries, 3);
  Seeded s;
  while (auto t = q.Next()) {
    EXPECT_EQ(t->Hops, 3);
    s.items.push_back(t->Address);
  }
  s.truncated = q.Truncated();
  return s;
}

// Compares both paths over 400 random mixes of entries, filters and caps.
TEST(DiscoveryQueue, SeedingAdmitsWhatAFullExpansionWould) {
  // The fixed seed gives the same number sequence on each run, so a failing round can be repeated.
  std::mt19937 rng(20261216);
  // Gives a value from 0 to n - 1, so n must be positive.
  auto pick = [&](int n) { return int(rng() % uint32_t(n)); };
  // Only 3 * 256 = 768 addresses are possible, which makes entries and filters overlap often.
  auto addr = [&] { return "10.0." + std::to_string(pick(3)) + "." + std::to_string(pick(256)); };
  auto entry = [&]() -> std::string {
    switch (pick(6)) {
      // Prefixes run from /22 to /32, which includes the /31 that yields nothing and the /32 that
      // yields one address.
      case 0: return addr() + "/" + std::to_string(22 + pick(11));
      case 1: return addr() + "-" + addr();
      case 2: return addr();
      // The two spellings are one name to the filters but two separate targets to the queue.
      case 3: return pick(2) ? "core-sw" + std::to_string(pick(3)) : "Core-SW" + std::to_string(pick(3));
      case 4: return "10.0.0.0/31";
      default: return addr() + " - " + addr();
    }
  };
  auto filter = [&]() -> std::string {
    switch (pick(4)) {
      // Prefixes from /24 to /32, so a filter can cut out anything from a whole third octet to a
      // single address.
      case 0: return addr() + "/" + std::to_string(24 + pick(9));
      case 1: return addr();
      case 2: return "core-sw" + std::to_string(pick(3));
      default: return "10.0." + std::to_string(pick(3)) + ".0/24";
    }
  };
  for (int round = 0; round < 400; ++round) {
    Strings entries, white, black;
    // One to five entries, but zero to two filters per list, so that empty lists are covered too.
    for (int i = pick(5) + 1; i > 0; --i) entries.push_back(entry());
    for (int i = pick(3); i > 0; --i) white.push_back(filter());
    for (int i = pick(3); i > 0; --i) black.push_back(filter());
    const int64_t cap = std::vector<int64_t>{1, 2, 5, 50, 300, 4096}[size_t(pick(6))];
    SCOPED_TRACE("entries " + ::testing::PrintToString(entries) + " whitelist " + ::testing::PrintToString(white) +
                 " blacklist " + ::testing::PrintToString(black) + " cap " + std::to_string(cap));
    ASSERT_EQ(Seed(entries, white, black, cap), Reference(entries, white, black, cap));
  }
}

// Relies on both shortcuts of the lazy walk: stopping at the cap, and visiting only allowed
// intervals when the cap is not reached.
TEST(DiscoveryQueue, TheWholeAddressSpaceSeedsOnlyWhatTheCapAndFiltersAllow) {
  // A full expansion would make four billion strings.
  Seeded all = Seed({"0.0.0.0/0"}, {}, {}, 4096);
  EXPECT_EQ(all.items.size(), 4096u);
  EXPECT_TRUE(all.truncated);
  EXPECT_EQ(all.items.front(), "0.0.0.1");
  // The cap of 4096 is not reached here, so the walk runs to its end and stays short only because
  // of the intervals.
  Seeded lab = Seed({"0.0.0.0/0", "1.0.0.0-255.255.255.254"}, {"198.18.0.0/24", "10.9.8.7"}, {"198.18.0.128/25"}, 4096);
  EXPECT_FALSE(lab.truncated);
  // 10.9.8.7 and 198.18.0.0-127: a block keeps addresses ending in .0
  // (only its own network address goes), the range adds nothing new.
  ASSERT_EQ(lab.items.size(), 129u);
  // Comes first although the whitelist lists it second, since intervals are walked in ascending
  // order.
  EXPECT_EQ(lab.items.front(), "10.9.8.7");
  EXPECT_EQ(lab.items.back(), "198.18.0.127");
  // The whitelist leaves 65536 addresses; the walk ends at the eleventh, the first one the cap
  // refuses.
  Seeded capped = Seed({"0.0.0.0/0"}, {"198.18.0.0/16"}, {}, 10);
  EXPECT_TRUE(capped.truncated);
  EXPECT_EQ(capped.items.size(), 10u);
}

}  // namespace
}  // namespace zv
