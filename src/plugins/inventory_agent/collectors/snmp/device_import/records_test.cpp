// JSON of the identity, interface and address records, compared with the
// documents the backend expects written out by hand.
#include "plugins/inventory_agent/collectors/snmp/device_import/records.h"

#include <gtest/gtest.h>

namespace zv {
namespace {

// Compares the exact text, so member order, omitted members and escaping are all checked at once.
TEST(DeviceImportRecords, DeviceInfoJson) {
  DeviceInfo full;
  full.EntPhysicalSerialNum = "FOC123";
  full.EntPhysicalModelName = "WS-C3850";
  full.Dot1dBaseBridgeAddress = "00:1a:2b:3c:4d:5e";
  full.LldpXMedLocSerialNum = "X1";
  full.LldpXMedLocMfgName = "Acme";
  full.LldpXMedLocModelName = "M1";
  full.LldpLocChassis = {4, "00:1a:2b:3c:4d:5e"};
  full.LldpLocSysCapEnabled = std::vector<int64_t>{2, 4};
  full.CdpGlobalDevice = {"sw1", 1};
  full.EngineId = "80001f88";
  full.IfPhysAddress = "00:1a:2b:3c:4d:5f";
  full.SysName = "sw1";
  full.SysObjectId = ".1.3.6.1.4.1.9.1.1";
  full.SysServices = 6;
  full.SysDescr = "Acme <OS> & more";

  DeviceInfo partial;
  partial.SysName = "r\xff";  // not UTF-8
  // A nested record with one member set is written with that member alone, here {"idSubtype":7}.
  partial.LldpLocChassis.IdSubtype = 7;
  partial.CdpGlobalDevice.Format = 2;
  partial.LldpLocSysCapEnabled = std::vector<int64_t>{};  // an octet of 0

  struct {
    const char* name;
    DeviceInfo info;
    std::string want;
  } cases[] = {
      {"empty", DeviceInfo{}, R"({"lldpLocChassis":{},"cdpGlobalDevice":{}})"},
      {"full", full,
       R"({"entPhysicalSerialNum":"FOC123","entPhysicalModelName":"WS-C3850","dot1dBaseBridgeAddress":"00:1a:2b:3c:4d:5e",)"
       R"("lldpXMedLocSerialNum":"X1","lldpXMedLocMfgName":"Acme","lldpXMedLocModelName":"M1",)"
       R"("lldpLocChassis":{"idSubtype":4,"id":"00:1a:2b:3c:4d:5e"},"lldpLocSysCapEnabled":[2,4],)"
       R"("cdpGlobalDevice":{"id":"sw1","format":1},"engineId":"80001f88","ifPhysAddress":"00:1a:2b:3c:4d:5f",)"
       R"("sysName":"sw1","sysObjectId":".1.3.6.1.4.1.9.1.1","sysServices":6,"sysDescr":"Acme \u003cOS\u003e \u0026 more"})"},
      {"partial", partial, R"({"lldpLocChassis":{"idSubtype":7},"cdpGlobalDevice":{"format":2},"sysName":"r\ufffd"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::Write(c.info.ToJson()), c.want) << c.name;
}

// The maps iterate in numeric order, while the expected text has the keys in byte order.
TEST(DeviceImportRecords, InterfacesJsonOrdersKeysAsText) {
  DeviceInterfaces d;
  // Numeric order is 2, 9, 10, 100; the expected order is "10", "100", "2", "9".
  d.IfName = std::map<uint32_t, std::string>{{9, "Gi0/9"}, {10, "Gi0/10"}, {100, "Po1"}, {2, "Gi0/2"}};
  // 4294967295 is the largest uint32_t, so the key must be printed as unsigned.
  d.IfType = std::map<uint32_t, uint64_t>{{4294967295u, 6}, {1, 24}};
  d.IfAlias = std::map<uint32_t, std::string>{};  // present but empty: omitted
  // 0xc3 opens a two-byte UTF-8 sequence that never ends, so it is replaced. The empty text of key
  // 3 is kept: omission applies to record members, not to map entries.
  d.IfDescr = std::map<uint32_t, std::string>{{1, "bad\xc3"}, {3, ""}};
  // Ten billion does not fit in 32 bits, so a narrowed speed would show here.
  d.IfSpeedBps = std::map<uint32_t, uint64_t>{{1, 10'000'000'000ull}};
  // Zero layers are omitted inside each key: {0, 3} keeps the lower layer alone, and {0, 0}
  // becomes {} while its entry stays.
  d.IfStackTableKeys = std::map<uint32_t, IfStackTableKey>{{7, {5, 3}}, {8, {0, 3}}, {9, {0, 0}}};
  d.IfStackStatus = std::map<uint32_t, uint64_t>{{7, 1}};
  EXPECT_EQ(json::Write(d.ToJson()),
            R"({"ifType":{"1":24,"4294967295":6},"ifName":{"10":"Gi0/10","100":"Po1","2":"Gi0/2","9":"Gi0/9"},)"
            R"("ifDescr":{"1":"bad\ufffd","3":""},"ifSpeedBps":{"1":10000000000},)"
            R"("ifStackTableKeys":{"7":{"ifStackHigherLayer":5,"ifStackLowerLayer":3},"8":{"ifStackLowerLayer":3},"9":{}},)"
            R"("ifStackStatus":{"7":1}})");
  EXPECT_EQ(json::Write(DeviceInterfaces{}.ToJson()), "{}");

  DeviceIpAddresses a;
  a.IpAddress = {{10, "10.0.0.1"}, {9, "192.168.1.1"}};
  // The empty netmask of interface 9 is still written, as "9":"".
  a.Netmask = {{10, "255.0.0.0"}, {9, ""}};
  EXPECT_EQ(json::Write(a.ToJson()),
            R"({"ipAddress":{"10":"10.0.0.1","9":"192.168.1.1"},"netmask":{"10":"255.0.0.0","9":""}})");
  EXPECT_EQ(json::Write(DeviceIpAddresses{}.ToJson()), "{}");
}

// Writes a cache, reads it back and compares the tables, then covers the cache without a state and
// the stack tables, which the cached state here does not hold.
TEST(DeviceImportRecords, InterfacesCacheRoundTrip) {
  auto state = std::make_shared<DeviceInterfaces>();
  state->IfName = std::map<uint32_t, std::string>{{1, "lo"}, {2, "eth0"}};
  // This is 2^64 - 1; a detour through double would round it, so it shows that the number stays an
  // integer both ways.
  state->IfSpeedBps = std::map<uint32_t, uint64_t>{{2, 18446744073709551615ull}};
  state->IfAlias = std::map<uint32_t, std::string>{};
  InterfacesCache c{4242, state};
  const std::string text = json::Write(c.ToJson());
  EXPECT_EQ(text, R"({"lastChange":4242,"state":{"ifName":{"1":"lo","2":"eth0"},"ifSpeedBps":{"2":18446744073709551615}}})");

  auto parsed = json::Parse(text);
  ASSERT_TRUE(parsed.ok());
  InterfacesCache back;
  // FromJson returns an Error that tests true on failure, so ASSERT_FALSE means the decoding
  // succeeded.
  ASSERT_FALSE(back.FromJson(parsed.value()));
  EXPECT_EQ(back.LastChange, 4242u);
  ASSERT_TRUE(back.State);
  EXPECT_EQ(back.State->IfName, state->IfName);
  EXPECT_EQ(back.State->IfSpeedBps, state->IfSpeedBps);
  EXPECT_FALSE(back.State->IfAlias);  // an empty map is not written, so it comes back absent
  EXPECT_FALSE(back.State->IfStackTableKeys);

  // A default cache also drops its zero lastChange, which leaves the null state as the one member.
  EXPECT_EQ(json::Write(InterfacesCache{}.ToJson()), R"({"state":null})");

  // The key 3112129267 is above 2147483647, so it is read correctly only as an unsigned number.
  auto stack = json::Parse(R"({"ifStackTableKeys":{"3112129267":{"ifStackHigherLayer":5,"ifStackLowerLayer":3}},"ifStackStatus":{"3112129267":1}})");
  ASSERT_TRUE(stack.ok());
  DeviceInterfaces s;
  ASSERT_FALSE(s.FromJson(stack.value()));
  EXPECT_EQ(s.IfStackTableKeys, (std::map<uint32_t, IfStackTableKey>{{3112129267u, {5, 3}}}));
  EXPECT_EQ(s.IfStackStatus, (std::map<uint32_t, uint64_t>{{3112129267u, 1}}));
}

TEST(DeviceImportRecords, InterfacesFromJsonRefusesWhatDoesNotFit) {
  // The first five have keys that are not a uint32_t: a letter, a sign, 2^32, no text, a trailing
  // space. Then come values of the wrong type or range, where 2147483648 is one above the int32_t
  // maximum, and last an array in place of a table and of the whole record.
  const char* bad[] = {
      R"({"ifName":{"x":"a"}})",
      R"({"ifName":{"-1":"a"}})",
      R"({"ifName":{"4294967296":"a"}})",
      R"({"ifName":{"":"a"}})",
      R"({"ifName":{"1 ":"a"}})",
      R"({"ifName":{"1":7}})",
      R"({"ifType":{"1":-6}})",
      R"({"ifType":{"1":1.5}})",
      R"({"ifStackTableKeys":{"1":{"ifStackHigherLayer":2147483648}}})",
      R"({"ifSpeedBps":[]})",
      R"([])",
  };
  for (const char* text : bad) {
    auto v = json::Parse(text);
    // Each text must be valid JSON, so that the refusal below comes from FromJson and not from the
    // parser.
    ASSERT_TRUE(v.ok()) << text;
    DeviceInterfaces d;
    // Filled beforehand so that a decode that failed halfway but had already changed the record
    // would be noticed.
    d.IfName = std::map<uint32_t, std::string>{{1, "kept"}};
    EXPECT_TRUE(d.FromJson(v.value())) << text;
    EXPECT_EQ(d.IfName, (std::map<uint32_t, std::string>{{1, "kept"}})) << text;  // unchanged on error
  }
}

}  // namespace
}  // namespace zv
