// The switching and routing features against recorded devices: the vendor
// VLAN tables, link aggregation, default routes and port duplex, each with
// its key rule, and their failures.
#include <gtest/gtest.h>

#include <initializer_list>

#include "plugins/inventory_agent/collectors/snmp/device_import/switching.h"
#include "plugins/inventory_agent/collectors/snmp/device_import/test_device.h"

namespace zv {
namespace {

// 32-bit FNV-1a over the given arcs, each fed as four bytes, least
// significant first.
uint32_t Fnv(std::initializer_list<uint32_t> arcs) {
  uint32_t h = 2166136261u;
  for (uint32_t a : arcs)
    for (int b = 0; b < 4; ++b) {
      // Arc 501 is 0x1F5, so it feeds the bytes F5, 01, 00, 00. The zero bytes leave h as it is
      // here but still count, because the multiplication below runs for them too.
      h ^= (a >> (8 * b)) & 0xFF;
      // The product wraps modulo 2^32, which the hash relies on; the unsigned type makes that well
      // defined. Multiplying before the XOR would give different keys.
      h *= 16777619u;
    }
  return h;
}

// The key as it stands in the JSON: unsigned decimal text. The device metrics collection writes
// its Juniper keys as signed numbers instead, so the two forms can't be swapped.
std::string Key(std::initializer_list<uint32_t> arcs) { return std::to_string(Fnv(arcs)); }

// VTP VLANs 1 and 100 (with a routed interface), trunk port 10 with its
// bit maps, access ports 11 and 12, routed VLAN rows 100.12 and 200.13.
constexpr const char* kSelvik = R"(
1.3.6.1.2.1.1.5.0|4|sw
1.3.6.1.4.1.9.9.46.1.3.1.1.2.1.1|2|1
1.3.6.1.4.1.9.9.46.1.3.1.1.2.1.100|2|1
1.3.6.1.4.1.9.9.46.1.3.1.1.4.1.1|4|default
1.3.6.1.4.1.9.9.46.1.3.1.1.4.1.100|4|users
1.3.6.1.4.1.9.9.46.1.3.1.1.18.1.100|2|57
1.3.6.1.4.1.9.9.46.1.6.1.1.4.10|4x|7fff0000
1.3.6.1.4.1.9.9.46.1.6.1.1.5.10|2|1
1.3.6.1.4.1.9.9.46.1.6.1.1.14.10|2|1
1.3.6.1.4.1.9.9.46.1.6.1.1.17.10|4x|00
1.3.6.1.4.1.9.9.46.1.6.1.1.18.10|4x|
1.3.6.1.4.1.9.9.46.1.6.1.1.19.10|4x|8001
1.3.6.1.4.1.9.9.68.1.2.2.1.2.11|2|100
1.3.6.1.4.1.9.9.68.1.2.2.1.2.12|2|1
1.3.6.1.4.1.9.9.128.1.1.1.1.3.100.12|2|57
1.3.6.1.4.1.9.9.128.1.1.1.1.3.200.13|2|58
)";

// Juniper EX: VLAN 5 "mgmt" tag 10; port rows 5.501 (status and access
// mode) and 5.502 (access mode only, so no key record).
constexpr const char* kJuniper = R"(
1.3.6.1.2.1.1.5.0|4|ex
1.3.6.1.4.1.2636.3.40.1.5.1.5.1.2.5|4|mgmt
1.3.6.1.4.1.2636.3.40.1.5.1.5.1.4.5|2|3
1.3.6.1.4.1.2636.3.40.1.5.1.5.1.5.5|2|10
1.3.6.1.4.1.2636.3.40.1.5.1.7.1.3.5.501|2|1
1.3.6.1.4.1.2636.3.40.1.5.1.7.1.5.5.501|2|2
1.3.6.1.4.1.2636.3.40.1.5.1.7.1.5.5.502|2|1
)";

// Compares the complete JSON text for a device of each vendor and for one with neither set of
// tables. The expected text is put together at run time because the hashed keys, and so their
// order, are computed by Key.
TEST(VlansFeature, VendorTablesAsTheyAre) {
  const std::string selvik =
      R"({"selvikVlanState":{"vlanNames":{"1":"default","100":"users"},"vtpVlanState":{"1":1,"100":1},)"
      R"("vtpVlanIfIndex":{"100":57},"vlanTrunkPortDynamicStatus":{"10":1},"vlanTrunkPortNativeVlan":{"10":1},)"
      R"("vlanTrunkPortVlansEnabled":{"10":"7fff0000"},"vlanTrunkPortVlansEnabled2k":{"10":"00"},)"
      R"("vlanTrunkPortVlansEnabled3k":{"10":""},"vlanTrunkPortVlansEnabled4k":{"10":"8001"},)"
      R"("vmVlan":{"11":100,"12":1},"cviVlanInterfaceIndexTableKeys":{)";
  // Map members in byte order of their key text.
  std::map<std::string, std::string> keys = {{Key({100, 12}), R"({"cviVlanId":100,"cviPhysicalIfIndex":12})"},
                                             {Key({200, 13}), R"({"cviVlanId":200,"cviPhysicalIfIndex":13})"}};
  // The same two keys as above, now with the interface index that the row holds: 100.12 has 57 and
  // 200.13 has 58.
  std::map<std::string, std::string> routed = {{Key({100, 12}), "57"}, {Key({200, 13}), "58"}};
  // Joins the members without the outer braces, which the callers supply. An empty s marks the
  // first member, so the comma goes between members only.
  auto object = [](const std::map<std::string, std::string>& m) {
    std::string s;
    for (const auto& [k, v] : m) s += (s.empty() ? "" : ",") + ("\"" + k + "\":" + v);
    return s;
  };
  const std::string wantSelvik =
      selvik + object(keys) + R"(},"cviRoutedVlanIfIndex":{)" + object(routed) + R"(}},"juniperVlanState":{}})";
  // Access mode has two rows, 5.501 and 5.502, while the key records and the status have 5.501
  // alone. The two go through object so that the map settles which hash comes first.
  const std::string wantJuniper =
      R"({"selvikVlanState":{},"juniperVlanState":{"jnxExVlanName":{"5":"mgmt"},"jnxExVlanPortGroupInstance":{"5":3},)"
      R"("jnxExVlanTag":{"5":10},"jnxExVlanPortGroupTableKeys":{")" +
      Key({5, 501}) + R"(":{"jnxExVlanPortGroupIndex":5,"jnxExVlanPortVlanPort":501}},"jnxExVlanPortVlanStatus":{")" +
      Key({5, 501}) + R"(":1},"jnxExVlanPortAccessMode":{)" +
      object({{Key({5, 501}), "2"}, {Key({5, 502}), "1"}}) + "}}}";
  struct Case {
    const char* name;
    const char* device;
    std::string want;
  } cases[] = {
      {"vendor switch", kSelvik, wantSelvik},
      {"juniper switch", kJuniper, wantJuniper},
      {"neither", "1.3.6.1.2.1.1.5.0|4|r1\n", R"({"selvikVlanState":{},"juniperVlanState":{}})"},
  };
  for (const auto& c : cases) {
    // The repetition count changes how the rows are spread over responses, down to one row per
    // column at 1, and must not change the result.
    for (int64_t reps : {1, 3, 25}) {
      SCOPED_TRACE(std::string(c.name) + ", max-repetitions " + std::to_string(reps));
      TestDevice dev(c.device, reps);
      auto got = collectVlans(dev.ctx, *dev.client);
      // A failed ASSERT leaves the test, which keeps the line below from reading a result that
      // isn't there.
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(json::Write(got->ToJson()), c.want);
    }
  }
}

TEST(VlansFeature, AWalkThatFailsFailsTheFeature) {
  // The VTP walk needs one request at 25 repetitions; the trunk walk fails.
  const Error timeout = DeviceTimeout();
  // One request is answered and the next one fails, so the VTP rows are already in the record when
  // the error comes. The feature must still return the error and no partial record.
  TestDevice dev(kSelvik, 25, 1, timeout);
  auto got = collectVlans(dev.ctx, *dev.client);
  ASSERT_FALSE(got.ok());
  // The walk may put its own text in front of the error, so the cause is asked for with Is and not
  // by comparing messages.
  EXPECT_TRUE(got.error().Is(timeout)) << got.error().Message();
}

// Covers the attached aggregate per port, the last-change scalar and the keep-alive interface, and
// that a device may lack some or all of them without an error.
TEST(LagsFeature, MembershipAndKeepAlive) {
  // Port 10 has aggregate 0, and the row is still expected in the output as a value. The ports
  // come out in text order: 1, 10, 2.
  constexpr const char* kLags = R"(
1.2.840.10006.300.43.1.2.1.1.13.1|2|100
1.2.840.10006.300.43.1.2.1.1.13.2|2|100
1.2.840.10006.300.43.1.2.1.1.13.10|2|0
1.2.840.10006.300.43.1.3.0|67|4242
1.3.6.1.4.1.9.9.807.1.1.2.1.6.1|2|7
)";
  // Without the scalar, dot3adTablesLastChanged must be left out and not reported as 0.
  constexpr const char* kNoLastChange = R"(
1.2.840.10006.300.43.1.2.1.1.13.3|2|101
)";
  struct Case {
    const char* name;
    const char* device;
    const char* want;
  } cases[] = {
      {"aggregation and vPC", kLags,
       R"({"dot3adTablesLastChanged":4242,"dot3adAggPortAttachedAggId":{"1":100,"10":0,"2":100},)"
       R"("cVpcPeerKeepAliveMsgSendInterface":{"1":7}})"},
      {"no last-change scalar", kNoLastChange, R"({"dot3adAggPortAttachedAggId":{"3":101}})"},
      {"no tables", "1.3.6.1.2.1.1.5.0|4|r1\n", "{}"},
  };
  for (const auto& c : cases) {
    for (int64_t reps : {1, 25}) {
      SCOPED_TRACE(std::string(c.name) + ", max-repetitions " + std::to_string(reps));
      TestDevice dev(c.device, reps);
      auto got = collectLags(dev.ctx, *dev.client);
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(json::Write(got->ToJson()), c.want);
    }
  }
}

// Two default routes (next hops 10.0.0.1 via 3, 10.0.0.2 via 4), a route
// to 10.0.0.0/8 that is not a default, and an IPv6 default.
constexpr const char* kRoutes = R"(
1.3.6.1.2.1.4.24.7.1.7.1.4.0.0.0.0.0.2.0.0.1.4.10.0.0.1|2|3
1.3.6.1.2.1.4.24.7.1.7.1.4.0.0.0.0.0.2.0.0.1.4.10.0.0.2|2|4
1.3.6.1.2.1.4.24.7.1.7.1.4.10.0.0.0.8.2.0.0.1.4.10.0.0.9|2|5
1.3.6.1.2.1.4.24.7.1.7.2.16.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.2.0.0.2.16.254.128.0.0.0.0.0.0.0.0.0.0.0.0.0.1|2|6
)";

TEST(RoutesFeature, DefaultRoutesOnly) {
  // The key hashes the arcs from 13 (the destination) to the end.
  auto key = [](uint32_t hop) { return Key({0, 0, 0, 0, 0, 2, 0, 0, 1, 4, 10, 0, 0, hop}); };
  // Sorting by the hash text gives the order in which the JSON lists the rows. The pair is the
  // next hop, taken from the last four arcs, and the interface index, which is the row's value.
  std::map<std::string, std::pair<std::string, std::string>> rows = {{key(1), {"10.0.0.1", "3"}},
                                                                      {key(2), {"10.0.0.2", "4"}}};
  std::string dests, hops, ifs;
  for (const auto& [k, v] : rows) {
    // Chosen before dests grows. The three strings gain one member per pass, so testing one of
    // them is enough for all three.
    auto sep = dests.empty() ? "" : ",";
    dests += sep + ("\"" + k + "\":\"0.0.0.0\"");
    hops += sep + ("\"" + k + "\":\"" + v.first + "\"");
    ifs += sep + ("\"" + k + "\":" + v.second);
  }
  const std::string want = R"({"dests":{)" + dests + R"(},"nextHops":{)" + hops + R"(},"ifIndex":{)" + ifs + "}}";
  for (int64_t reps : {1, 25}) {
    TestDevice dev(kRoutes, reps);
    auto got = CollectDefaultRoutes(dev.ctx, *dev.client);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(json::Write(got->ToJson()), want) << reps;
  }
  // A device without route rows is a normal case: the call succeeds and the object is empty.
  TestDevice none("1.3.6.1.2.1.1.5.0|4|r1\n");
  auto got = CollectDefaultRoutes(none.ctx, *none.client);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(json::Write(got->ToJson()), "{}");

  const Error timeout = DeviceTimeout();
  // With 0 requests answered, the first request of the walk already fails.
  TestDevice failing(kRoutes, 25, 0, timeout);
  auto failed = CollectDefaultRoutes(failing.ctx, *failing.client);
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().Is(timeout)) << failed.error().Message();
}

// The function reads four arcs starting at the position and doesn't ask whether they were meant as
// an address, as position 0 shows.
TEST(RoutesFeature, AddressFromArcs) {
  // Seven arcs make 3 the last usable position, since 3 + 4 = 7. Position 4 would need an eighth
  // arc, and a negative position is refused as well.
  const std::vector<int64_t> arcs = {1, 3, 192, 168, 1, 20, 7};
  struct Case {
    int position;
    std::optional<std::string> want;
  } cases[] = {{2, "192.168.1.20"}, {3, "168.1.20.7"}, {4, std::nullopt}, {-1, std::nullopt}, {0, "1.3.192.168"}};
  for (const auto& c : cases) EXPECT_EQ(extractIpFromOid(arcs, c.position), c.want) << c.position;
  EXPECT_EQ(extractIpFromOid({}, 0), std::nullopt);
}

// Rows are keyed by module and port as plain text such as 1.24, not by a hash. Text order puts
// 1.24 before 1.3.
TEST(DuplexFeature, PortTableByModuleAndPort) {
  // Port 10.1 has a duplex row but no interface index row, so it must show up in portDuplex alone.
  constexpr const char* kPorts = R"(
1.3.6.1.4.1.9.5.1.4.1.1.10.1.24|2|2
1.3.6.1.4.1.9.5.1.4.1.1.10.1.3|2|1
1.3.6.1.4.1.9.5.1.4.1.1.10.10.1|2|4
1.3.6.1.4.1.9.5.1.4.1.1.11.1.24|2|24
1.3.6.1.4.1.9.5.1.4.1.1.11.1.3|2|3
)";
  for (int64_t reps : {1, 25}) {
    TestDevice dev(kPorts, reps);
    auto got = collectPortDuplexStatus(dev.ctx, *dev.client);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(json::Write(got->ToJson()),
              R"({"portDuplex":{"1.24":2,"1.3":1,"10.1":4},"portIfIndex":{"1.24":24,"1.3":3}})")
        << reps;
  }
  TestDevice none("1.3.6.1.2.1.1.5.0|4|r1\n");
  auto got = collectPortDuplexStatus(none.ctx, *none.client);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(json::Write(got->ToJson()), "{}");
}

}  // namespace
}  // namespace zv
