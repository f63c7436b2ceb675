// The inputs of a crawl: the configuration's defaults and validation, seed
// expansion, the filters, the queue, and seeding (whose lazy walk of large
// blocks must admit exactly what a full expansion would).
#include "plugins/inventory_agent/collectors/snmp/device_discovery/targets.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <set>

#include "json/json.h"

namespace zv {
namespace {

using Strings = std::vector<std::string>;

// Each range or mode row that carries two bad fields expects the message of the one checked first,
// so together they pin the order maxHops, discoveryTimeoutMs, maxNextHopsPerDevice,
// maxDiscoveredTargets, scanMode, credentialScan. Swapping two checks in Validate breaks a row
// even though both values are still rejected.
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
  // Every row has to decode cleanly, so an expected message can come only from Validate. Defaults
  // go in between the two steps: the "{}" row names no scan mode and must still come out valid.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto doc = json::Parse(c.json);
    ASSERT_TRUE(doc.ok());
    DeviceDiscoveryConfig cfg;
    ASSERT_FALSE(cfg.FromJson(doc.value()));
    cfg.ApplyDefaultsIfUnset();
    EXPECT_EQ(cfg.Validate().Message(), c.err);
  }
  // The two caps start at 0 in the struct, so 256 and 4096 can only come from
  // ApplyDefaultsIfUnset. MaxHops and DiscoveryTimeoutMs must stay 0, which for the timeout means
  // no deadline.
  DeviceDiscoveryConfig d;
  d.ApplyDefaultsIfUnset();
  EXPECT_EQ(d.ScanMode, "snmp_ping");
  EXPECT_EQ(d.CredentialScan, "first_hit");
  EXPECT_EQ(d.MaxNextHopsPerDevice, 256);
  EXPECT_EQ(d.MaxDiscoveredTargets, 4096);
  EXPECT_EQ(d.MaxHops, 0);
  EXPECT_EQ(d.DiscoveryTimeoutMs, 0);
  EXPECT_FALSE(d.FollowNeighbours);
  DeviceDiscoveryConfig follow;
  ASSERT_FALSE(follow.FromJson(json::Parse(R"({"followNeighbours":true})").value()));
  EXPECT_TRUE(follow.FollowNeighbours);

  // A value of the wrong JSON type fails while decoding, before defaults or validation run.
  // Nothing is coerced: "2" is no number, 1 is no boolean, a lone string is no list, and the top
  // level must be an object.
  for (const char* bad : {R"({"maxHops":"2"})", R"({"targets":"10.0.0.1"})", R"({"credentials":[{"id":"x"}]})",
                          R"({"followNeighbours":1})", R"([])"}) {
    DeviceDiscoveryConfig cfg;
    EXPECT_TRUE(cfg.FromJson(json::Parse(bad).value())) << bad;
  }
  // Unknown keys inside a credential are ignored, like everywhere else in a
  // collection's own parameters.
  DeviceDiscoveryConfig labelled;
  // Unknown keys sit at three depths here: beside auth, inside auth and inside v3. The known keys
  // next to them must still be read, which the checks below confirm.
  ASSERT_FALSE(labelled.FromJson(json::Parse(R"({"credentials":[{"id":3,"label":"core","auth":{"community":"c","label":"x",)"
                                             R"("v3":{"securityName":"u","note":"y"}}}]})")
                                     .value()));
  ASSERT_EQ(labelled.Credentials.size(), 1u);
  EXPECT_EQ(labelled.Credentials[0].Auth.Community, "c");
  ASSERT_TRUE(labelled.Credentials[0].Auth.V3);
  EXPECT_EQ(labelled.Credentials[0].Auth.V3->SecurityName, "u");
}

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
      // Prefix lengths as Go's CIDR parser reads them: leading zeros allowed.
      {{"10.0.0.0/030"}, {"10.0.0.1", "10.0.0.2"}},
      {{"10.0.0.0/0031"}, {}},
      // A block written inside ::ffff:0:0/96 is the IPv4 block it spells.
      {{"::ffff:10.0.0.0/126"}, {"10.0.0.1", "10.0.0.2"}},
      {{"::ffff:10.0.0.0/95"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.entries));
    // Comparing whole vectors also pins the order and the duplicates, which expansion keeps;
    // removing repeats is left to the queue.
    EXPECT_EQ(expandTargets(c.entries), c.want);
  }
}

// A non-empty whitelist must match in its own kind: networks alone shut out names, and names alone
// shut out addresses. The blacklist wins over the whitelist, even where the whitelist gives the
// exact address and the blacklist only a network around it. "SW-*" is no pattern; it matches just
// the literal text, ignoring case.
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

// Every spelling of an address that the resolver accepts is that address;
// texts no resolver would take as they read are refused.
TEST(DiscoveryTargets, TargetTextsAreClassifiedAsTheAddressTheySpell) {
  struct Case {
    // A std::string rather than a C string, because some rows hold a NUL. The explicit length 12
    // counts the ten characters of the address, the NUL and the N after it; without it the text
    // would end at the NUL and read as a valid address.
    std::string text;
    TargetKind kind;
    const char* canonical;
  };
  const Case cases[] = {
      {"127.0.4.98", TargetKind::Address, "127.0.4.98"},
      {"127.0.4.0142", TargetKind::Address, "127.0.4.98"},  // octal
      {"0x7f.0.4.99", TargetKind::Address, "127.0.4.99"},
      {"0X7F.0.4.0X63", TargetKind::Address, "127.0.4.99"},
      {"2130707556", TargetKind::Address, "127.0.4.100"},  // one part
      {"127.0.1125", TargetKind::Address, "127.0.4.101"},  // three parts
      {"127.263269", TargetKind::Address, "127.4.4.101"},  // two parts
      {"127.000.004.110", TargetKind::Address, "127.0.4.110"},
      {"::ffff:127.0.4.102", TargetKind::Address, "127.0.4.102"},
      {"::FFFF:7f00:466", TargetKind::Address, "127.0.4.102"},
      {"0", TargetKind::Address, "0.0.0.0"},
      {"2001:DB8:0::1", TargetKind::Address, "2001:db8::1"},
      {"::127.0.0.1", TargetKind::Address, "::127.0.0.1"},  // IPv4-compatible is IPv6
      {"fe80::1%1", TargetKind::Address, "fe80::1%1"},
      {std::string("127.0.4.83\0N", 12), TargetKind::Refused, ""},
      {std::string("\0", 1), TargetKind::Refused, ""},
      {"127.0.4.83 ", TargetKind::Refused, ""},
      {" 127.0.4.83", TargetKind::Refused, ""},
      {"core\tsw1", TargetKind::Refused, ""},
      {"core\x7f", TargetKind::Refused, ""},
      {"sw1\n", TargetKind::Refused, ""},
      {"", TargetKind::Refused, ""},
      {"08.1.1.1", TargetKind::Name, "08.1.1.1"},  // 8 is no octal digit
      {"4294967296", TargetKind::Name, "4294967296"},
      {"127.0.0.1.", TargetKind::Name, "127.0.0.1."},
      {"Core-SW1", TargetKind::Name, "Core-SW1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    const ClassifiedTarget got = ClassifyTarget(c.text);
    EXPECT_EQ(int(got.Kind), int(c.kind));
    // For a refused text the only promise tested is its kind; the contents of Text are left open.
    if (c.kind != TargetKind::Refused) {
      EXPECT_EQ(got.Text, c.canonical);
    }
  }
}

TEST(DiscoveryTargets, FiltersJudgeTheAddressATextSpells) {
  const Strings spellings = {"127.0.4.0142", "0x7f.0.4.99", "2130707556", "127.0.1125", "127.000.004.110",
                         "::ffff:127.0.4.102"};
  for (const std::string& t : spellings) {
    SCOPED_TRACE(t);
    // Both directions are needed. If a spelling were taken for a host name, the blacklist of
    // networks would let it through and the whitelist of networks would turn it away, so each line
    // would fail.
    EXPECT_FALSE(DiscoveryTargetFilters({}, {"127.0.4.96/28"}).isAllowedTarget(t));
    EXPECT_TRUE(DiscoveryTargetFilters({"127.0.4.96/28"}, {}).isAllowedTarget(t));
  }
  struct Case {
    Strings whitelist, blacklist;
    std::string target;
    bool allowed;
  };
  const Case cases[] = {
      {{}, {"127.0.4.96/28"}, "127.0.4.95", true},
      {{}, {"127.0.3.0/28"}, "::ffff:127.0.3.8", false},
      {{"127.0.3.0/24", "::/0"}, {}, "::ffff:10.1.1.1", false},
      {{"127.0.3.0/24", "::/0"}, {}, "2001:db8::1", true},
      {{"127.0.3.0/24"}, {}, "::ffff:127.0.3.9", true},
      {{}, {"::/0"}, "10.1.1.1", true},  // IPv4 is never inside an IPv6 network
      {{}, {"127.0.3.0/028"}, "127.0.3.5", false},
      {{}, {"127.0.3.0/028"}, "127.0.3.16", true},
      {{}, {"::ffff:127.0.3.0/124"}, "127.0.3.7", false},
      {{}, {"::ffff:127.0.3.0/124"}, "127.0.3.16", true},
      // An address entry matches every spelling of its address.
      {{}, {"::ffff:127.0.3.8"}, "127.0.3.8", false},
      {{}, {"127.0.3.010"}, "0x7f.0.3.8", false},
      {{"127.0.3.010"}, {}, "127.0.3.8", true},
      {{"127.0.4.0/24"}, {}, std::string("127.0.4.83\0N", 12), false},
      {{}, {}, std::string("127.0.4.83\0N", 12), false},
      {{}, {}, "127.0.4.83 ", false},
      // The unspecified addresses reach this host.
      {{}, {}, "0", false},
      {{}, {}, "0.0.0.0", false},
      {{}, {}, "::", false},
      {{"core-sw1"}, {}, "CORE-SW1", true},
      {{}, {"core-sw1"}, "Core-SW1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.target) + " w=" + ::testing::PrintToString(c.whitelist) +
                 " b=" + ::testing::PrintToString(c.blacklist));
    EXPECT_EQ(DiscoveryTargetFilters(c.whitelist, c.blacklist).isAllowedTarget(c.target), c.allowed);
  }
}

// inet_aton's rule, written out: one to four parts, the last filling the
// remaining octets; each part decimal, octal after a leading 0, or
// hexadecimal after 0x or 0X. Or the address mapped into IPv6.
std::string RandomSpelling(uint32_t a, std::mt19937& rng) {
  // Draws come from the caller's generator, so a spelling depends on the draws made before it. The
  // result lies in 0 to n - 1, and n must not be 0.
  auto pick = [&](uint32_t n) { return uint32_t(rng() % n); };
  auto part = [&](uint32_t v) -> std::string {
    switch (pick(3)) {
      case 0:
        return std::to_string(v);
      case 1: {
        char buf[16];
        std::snprintf(buf, sizeof buf, "%o", v);
        // One to three zeros mark the part as octal: 98 may become "0142", "00142" or "000142".
        // For zero the digit from the buffer is dropped, since the zeros alone already spell it.
        return std::string(1 + pick(3), '0') + (v == 0 ? "" : buf);
      }
      default: {
        char buf[16];
        std::snprintf(buf, sizeof buf, pick(2) ? "%x" : "%X", v);
        // Up to two extra zeros follow the prefix, so 99 may read "0x63" or "0X0063". Zero prints
        // as "0", so the prefix is never left without a digit.
        return std::string(pick(2) ? "0x" : "0X") + std::string(pick(3), '0') + buf;
      }
    }
  };
  const uint32_t o0 = a >> 24, o1 = (a >> 16) & 255, o2 = (a >> 8) & 255, o3 = a & 255;
  switch (pick(6)) {
    case 0: return part(a);
    case 1: return part(o0) + "." + part(a & 0xFFFFFF);
    case 2: return part(o0) + "." + part(o1) + "." + part(a & 0xFFFF);
    case 3: return "::ffff:" + FormatIPv4(a);
    case 4: {
      char buf[32];
      std::snprintf(buf, sizeof buf, "::ffff:%x:%x", a >> 16, a & 0xFFFF);
      return buf;
    }
    default: return part(o0) + "." + part(o1) + "." + part(o2) + "." + part(o3);
  }
}

TEST(DiscoveryTargets, EverySpellingOfAnAddressGetsTheVerdictOfItsDottedForm) {
  // The seed is fixed, so a failing round comes back on the next run.
  std::mt19937 rng(20270102);
  auto pick = [&](uint32_t n) { return uint32_t(rng() % n); };
  // Addresses and networks in a small space, so that verdicts vary.
  auto address = [&] { return 0x0A000000u | pick(4) << 8 | pick(256); };
  auto filter = [&]() -> std::string {
    if (pick(3) == 0) return RandomSpelling(address(), rng);  // an address entry
    return FormatIPv4(address()) + "/" + std::to_string(22 + pick(11));
  };
  for (int round = 0; round < 2000; ++round) {
    Strings white, black;
    // Zero to two entries, so rounds with an empty whitelist, an empty blacklist or both also
    // occur.
    for (uint32_t i = pick(3); i > 0; --i) white.push_back(filter());
    for (uint32_t i = pick(3); i > 0; --i) black.push_back(filter());
    const DiscoveryTargetFilters f(white, black);
    const uint32_t a = address();
    const std::string spelled = RandomSpelling(a, rng);
    SCOPED_TRACE(spelled + " for " + FormatIPv4(a) + " w=" + ::testing::PrintToString(white) +
                 " b=" + ::testing::PrintToString(black));
    // The canonical text is checked first, so that a wrong reading of the spelling is told apart
    // from a wrong verdict. The next check compares two verdicts with each other and not with a
    // known answer; the tables above pin the answers.
    ASSERT_EQ(ClassifyTarget(spelled).Text, FormatIPv4(a));
    ASSERT_EQ(f.isAllowedTarget(spelled), f.isAllowedTarget(FormatIPv4(a)));
  }
}

// A host name passes on its name; the addresses it resolves to pass only
// where the blacklist leaves them.
TEST(DiscoveryTargets, ResolvedAddressesPassTheAddressRules) {
  const DiscoveryTargetFilters listed({"core-sw1", "10.0.0.0/8"}, {"10.9.0.0/16"});
  EXPECT_TRUE(listed.isAllowedResolved(ClassifyTarget("10.1.1.1")));
  EXPECT_TRUE(listed.isAllowedResolved(ClassifyTarget("192.0.2.1")));  // the operator named the host
  EXPECT_FALSE(listed.isAllowedResolved(ClassifyTarget("10.9.0.1")));
  EXPECT_FALSE(listed.isAllowedResolved(ClassifyTarget("0.0.0.0")));
  EXPECT_FALSE(listed.isAllowedResolved(ClassifyTarget("core-sw1")));  // not an address
  const DiscoveryTargetFilters open({}, {"127.0.0.0/8"});
  EXPECT_FALSE(open.isAllowedResolved(ClassifyTarget("127.0.0.1")));
  EXPECT_TRUE(open.isAllowedResolved(ClassifyTarget("192.0.2.1")));
}

// A repeat is recognised before the cap is looked at: with the queue full, "SW1" is still a
// Duplicate, while the new text "sw1" is Capped and sets the truncation flag. An empty address is
// reported as a Duplicate and uses up no place, so "SW1" still gets the second one.
TEST(DiscoveryQueue, AdmitsOnceCapsAndHandsOutInOrder) {
  DiscoveryQueue q(2, std::nullopt);
  EXPECT_EQ(q.Admit("10.0.0.1", 2), Admission::Admitted);
  EXPECT_EQ(q.Admit("10.0.0.1", 1), Admission::Duplicate);
  EXPECT_EQ(q.Admit("", 1), Admission::Duplicate);
  EXPECT_FALSE(q.Truncated());
  EXPECT_EQ(q.Admit("SW1", 1), Admission::Admitted);
  EXPECT_EQ(q.Admit("sw1", 1), Admission::Capped);  // the exact text counts
  EXPECT_TRUE(q.Truncated());
  EXPECT_EQ(q.Admit("SW1", 1), Admission::Duplicate);
  auto a = q.Next(), b = q.Next(), c = q.Next();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->Address, "10.0.0.1");
  // The first admission fixes the hop count; the later attempt with 1 hop does not change it.
  EXPECT_EQ(a->Hops, 2);
  EXPECT_EQ(b->Address, "SW1");
  EXPECT_FALSE(c);
  EXPECT_FALSE(q.expired());
  // A cap of 0 means no limit here, so these two queues differ only in their deadline, one just
  // passed and one an hour ahead.
  EXPECT_TRUE(DiscoveryQueue(0, DiscoveryQueue::Clock::now() - std::chrono::milliseconds(1)).expired());
  EXPECT_FALSE(DiscoveryQueue(0, DiscoveryQueue::Clock::now() + std::chrono::hours(1)).expired());
}

TEST(DiscoveryQueue, SeedsAreQueuedUnderTheirCanonicalForm) {
  DiscoveryQueue q(0, std::nullopt);
  SeedDiscoveryQueue(q, DiscoveryTargetFilters({"10.0.0.0/8"}, {}),
                     {"10.0.0.010", "0xa.0.0.8", "::ffff:10.0.0.8", "10.8", "10.0.0.9"}, 1);
  Strings got;
  while (auto t = q.Next()) got.push_back(t->Address);
  EXPECT_EQ(got, (Strings{"10.0.0.8", "10.0.0.9"}));
}

// What seeding must do, written as the plain rule: expand everything,
// filter, admit in order.
struct Seeded {
  // Kept in queue order, so the defaulted comparison also fails when the right targets come out in
  // the wrong order.
  Strings items;
  bool truncated = false;
  bool operator==(const Seeded&) const = default;
};

// The slow but obvious model that the lazy seeding is measured against. It makes a string for
// every address, so it suits only the small blocks and ranges of the randomized test.
Seeded Reference(const Strings& entries, const Strings& whitelist, const Strings& blacklist, int64_t cap) {
  Seeded s;
  std::set<std::string> seen;
  const DiscoveryTargetFilters f(whitelist, blacklist);
  for (const std::string& text : expandTargets(entries)) {
    const std::string t = ClassifyTarget(text).Text;
    if (!f.isAllowedTarget(t) || t.empty() || seen.contains(t)) continue;
    if (cap > 0 && int64_t(s.items.size()) >= cap) {
      s.truncated = true;
      continue;
    }
    seen.insert(t);
    s.items.push_back(t);
  }
  return s;
}

// Runs the real seeding and drains the queue into the model's shape. The hop count of 3 is an
// arbitrary value that must arrive unchanged on each target.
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

TEST(DiscoveryQueue, SeedingAdmitsWhatAFullExpansionWould) {
  std::mt19937 rng(20261216);
  auto pick = [&](int n) { return int(rng() % uint32_t(n)); };
  // Three neighbouring /24 blocks keep entries and filters overlapping, which is where repeats,
  // split intervals and partly filtered ranges come from.
  auto addr = [&] { return "10.0." + std::to_string(pick(3)) + "." + std::to_string(pick(256)); };
  auto entry = [&]() -> std::string {
    switch (pick(6)) {
      case 0: return addr() + "/" + std::to_string(22 + pick(11));
      case 1: return addr() + "-" + addr();
      case 2: return addr();
      // Both letter cases appear because the filters ignore case while the queue does not:
      // "core-sw1" and "Core-SW1" share a verdict but take two places.
      case 3: return pick(2) ? "core-sw" + std::to_string(pick(3)) : "Core-SW" + std::to_string(pick(3));
      case 4: return "10.0.0.0/31";
      default: return addr() + " - " + addr();
    }
  };
  auto filter = [&]() -> std::string {
    switch (pick(4)) {
      case 0: return addr() + "/" + std::to_string(24 + pick(9));
      case 1: return addr();
      case 2: return "core-sw" + std::to_string(pick(3));
      default: return "10.0." + std::to_string(pick(3)) + ".0/24";
    }
  };
  for (int round = 0; round < 400; ++round) {
    Strings entries, white, black;
    for (int i = pick(5) + 1; i > 0; --i) entries.push_back(entry());
    for (int i = pick(3); i > 0; --i) white.push_back(filter());
    for (int i = pick(3); i > 0; --i) black.push_back(filter());
    const int64_t cap = std::vector<int64_t>{1, 2, 5, 50, 300, 4096}[size_t(pick(6))];
    SCOPED_TRACE("entries " + ::testing::PrintToString(entries) + " whitelist " + ::testing::PrintToString(white) +
                 " blacklist " + ::testing::PrintToString(black) + " cap " + std::to_string(cap));
    ASSERT_EQ(Seed(entries, white, black, cap), Reference(entries, white, black, cap));
  }
}

TEST(DiscoveryQueue, TheWholeAddressSpaceSeedsOnlyWhatTheCapAndFiltersAllow) {
  // A full expansion would make four billion strings.
  Seeded all = Seed({"0.0.0.0/0"}, {}, {}, 4096);
  EXPECT_EQ(all.items.size(), 4096u);
  EXPECT_TRUE(all.truncated);
  EXPECT_EQ(all.items.front(), "0.0.0.1");
  Seeded lab = Seed({"0.0.0.0/0", "1.0.0.0-255.255.255.254"}, {"198.18.0.0/24", "10.9.8.7"}, {"198.18.0.128/25"}, 4096);
  EXPECT_FALSE(lab.truncated);
  // 10.9.8.7 and 198.18.0.0-127: a block keeps addresses ending in .0
  // (only its own network address goes), the range adds nothing new.
  ASSERT_EQ(lab.items.size(), 129u);
  EXPECT_EQ(lab.items.front(), "10.9.8.7");
  EXPECT_EQ(lab.items.back(), "198.18.0.127");
  // The whitelist allows 65536 addresses, so ten are admitted and the flag must tell that others
  // were left out.
  Seeded capped = Seed({"0.0.0.0/0"}, {"198.18.0.0/16"}, {}, 10);
  EXPECT_TRUE(capped.truncated);
  EXPECT_EQ(capped.items.size(), 10u);
}

}  // namespace
}  // namespace zv
