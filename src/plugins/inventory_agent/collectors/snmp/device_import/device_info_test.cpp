// The identity feature against recorded devices: which objects end up in
// deviceInfo, how they are written, and which failures are ignored.
#include <gtest/gtest.h>

#include "plugins/inventory_agent/collectors/snmp/device_import/features.h"
#include "plugins/inventory_agent/collectors/snmp/device_import/test_device.h"

namespace zv {
namespace {

// Runs the identity collectors against a TestDevice fed with rows of the form OID|type|value,
// where an x after the type marks a value in hex, and compares the resulting JSON or single
// fields. These base rows are extended by the tests other than EveryObject, which brings a full
// device of its own; they end with a newline so that more rows can be appended directly. The
// table-driven tests build a new device for each case, so nothing carries over between cases. The
// last test cuts the device off after a set number of requests to see which failures reach the
// caller.
constexpr const char* kSystemGroup = R"(
1.3.6.1.2.1.1.1.0|4|Linux r1 6.1.0
1.3.6.1.2.1.1.2.0|6|1.3.6.1.4.1.8072.3.2.10
1.3.6.1.2.1.1.3.0|67|12345
1.3.6.1.2.1.1.5.0|4|r1
1.3.6.1.2.1.1.7.0|2|72
)";

// A failure is recorded without stopping the test, since a fatal assertion cannot be used in a
// function that returns a value; the "" returned then makes the caller's comparison fail as well.
std::string Identity(const std::string& rows) {
  TestDevice dev(kSystemGroup + rows);
  auto info = collectDeviceInfo(dev.ctx, *dev.client);
  EXPECT_TRUE(info.ok()) << info.error().Message();
  return info.ok() ? json::Write(info->ToJson()) : "";
}

// Also pins the shape of the JSON: the two identifier objects are written as {} when unset, while
// other unset fields are left out. The uptime row (….1.3.0) is not requested and must not show up.
TEST(DeviceInfoFeature, SystemGroupOnly) {
  // The engine id sorts after the interface table, so the ifPhysAddress
  // GetNext lands on it and must not take it for an interface.
  EXPECT_EQ(Identity("1.3.6.1.6.3.10.2.1.1.0|4x|80001f88807c0f9a\n"),
            R"({"lldpLocChassis":{},"cdpGlobalDevice":{},"engineId":"80001f88807c0f9a","sysName":"r1",)"
            R"("sysObjectId":".1.3.6.1.4.1.8072.3.2.10","sysServices":72,"sysDescr":"Linux r1 6.1.0"})");
  // Here nothing follows the system group, so the interface GetNext finds no later object at all;
  // the import must still succeed.
  EXPECT_EQ(Identity(""),
            R"({"lldpLocChassis":{},"cdpGlobalDevice":{},"sysName":"r1",)"
            R"("sysObjectId":".1.3.6.1.4.1.8072.3.2.10","sysServices":72,"sysDescr":"Linux r1 6.1.0"})");
}

// The rows hold decoys for each choice: a port with a serial before the first chassis, a second
// chassis, and a second interface. The capability octets 2800 become [2,4] because bits are
// counted from 0 at the high end: 0x28 is 00101000.
TEST(DeviceInfoFeature, EveryObject) {
  // The padded serial and model are given in hex because their padding includes line breaks, which
  // a one-line row could not hold.
  TestDevice dev(R"(
1.0.8802.1.1.2.1.3.1.0|2|4
1.0.8802.1.1.2.1.3.2.0|4x|001a2b3c4d5e
1.0.8802.1.1.2.1.3.6.0|4x|2800
1.0.8802.1.1.2.1.5.4795.1.2.5.0|4|XSN1
1.0.8802.1.1.2.1.5.4795.1.2.6.0|4|Acme
1.0.8802.1.1.2.1.5.4795.1.2.7.0|4|AX-48
1.3.6.1.2.1.1.1.0|4|Acme Switch OS 1.0
1.3.6.1.2.1.1.2.0|6|1.3.6.1.4.1.9.1.1
1.3.6.1.2.1.1.5.0|4|sw1
1.3.6.1.2.1.1.7.0|2|6
1.3.6.1.2.1.2.2.1.6.1|4x|001a2b3c4d60
1.3.6.1.2.1.2.2.1.6.2|4x|001a2b3c4d61
1.3.6.1.2.1.17.1.1.0|4x|001a2b3c4d5e
1.3.6.1.2.1.47.1.1.1.1.5.1|2|10
1.3.6.1.2.1.47.1.1.1.1.5.2|2|3
1.3.6.1.2.1.47.1.1.1.1.5.5|2|3
1.3.6.1.2.1.47.1.1.1.1.11.1|4|PORT1
1.3.6.1.2.1.47.1.1.1.1.11.2|4x|2020464f43323232320a20
1.3.6.1.2.1.47.1.1.1.1.11.5|4|FOC5555
1.3.6.1.2.1.47.1.1.1.1.13.2|4x|0957532d43333835300d
1.3.6.1.2.1.47.1.1.1.1.13.5|4|C5
1.3.6.1.4.1.9.9.23.1.3.4.0|4|sw1.example.net
1.3.6.1.4.1.9.9.23.1.3.7.0|2|1
1.3.6.1.6.3.10.2.1.1.0|4x|80001f8803001a2b3c4d5e
)");
  auto info = collectDeviceInfo(dev.ctx, *dev.client);
  // Fatal, because the comparison below reads the DeviceInfo, which a failed result does not have.
  ASSERT_TRUE(info.ok()) << info.error().Message();
  // Serial and model from the lowest chassis (2, not 5 nor the port 1), with
  // the white space around them removed.
  EXPECT_EQ(json::Write(info->ToJson()),
            R"({"entPhysicalSerialNum":"FOC2222","entPhysicalModelName":"WS-C3850",)"
            R"("dot1dBaseBridgeAddress":"00:1a:2b:3c:4d:5e","lldpXMedLocSerialNum":"XSN1","lldpXMedLocMfgName":"Acme",)"
            R"("lldpXMedLocModelName":"AX-48","lldpLocChassis":{"idSubtype":4,"id":"00:1a:2b:3c:4d:5e"},)"
            R"("lldpLocSysCapEnabled":[2,4],"cdpGlobalDevice":{"id":"sw1.example.net","format":1},)"
            R"("engineId":"80001f8803001a2b3c4d5e","ifPhysAddress":"00:1a:2b:3c:4d:60","sysName":"sw1",)"
            R"("sysObjectId":".1.3.6.1.4.1.9.1.1","sysServices":6,"sysDescr":"Acme Switch OS 1.0"})");
  // One Get for all 14 identity objects, one round of the entity walk, one
  // Get of the chassis, one GetNext of the interface addresses.
  EXPECT_EQ(dev.Requests(), 4u);
}

TEST(DeviceInfoFeature, LldpAndCdpIdentifiers) {
  struct {
    const char* name;
    std::string rows;
    // Expected JSON of each identifier; a half that the device lacks is left out, and {} means
    // that both are missing.
    std::string lldp, cdp;
  } cases[] = {
      {"mac", "1.0.8802.1.1.2.1.3.1.0|2|4\n1.0.8802.1.1.2.1.3.2.0|4x|001a2b3c4d5e\n",
       R"({"idSubtype":4,"id":"00:1a:2b:3c:4d:5e"})", "{}"},
      {"mac as text", "1.0.8802.1.1.2.1.3.1.0|2|4\n1.0.8802.1.1.2.1.3.2.0|4|aa:bb:cc:dd:ee:ff\n",
       R"({"idSubtype":4,"id":"aa:bb:cc:dd:ee:ff"})", "{}"},
      {"network address", "1.0.8802.1.1.2.1.3.1.0|2|5\n1.0.8802.1.1.2.1.3.2.0|4x|010a000001\n",
       R"({"idSubtype":5,"id":"10.0.0.1"})", "{}"},
      {"unknown family", "1.0.8802.1.1.2.1.3.1.0|2|5\n1.0.8802.1.1.2.1.3.2.0|4x|030a000001\n",
       R"({"idSubtype":5,"id":"030a000001"})", "{}"},
      {"local, not text", "1.0.8802.1.1.2.1.3.1.0|2|7\n1.0.8802.1.1.2.1.3.2.0|4x|ff01\n",
       R"({"idSubtype":7,"id":"ff01"})", "{}"},
      {"local text", "1.0.8802.1.1.2.1.3.1.0|2|7\n1.0.8802.1.1.2.1.3.2.0|4|router-1\n",
       R"({"idSubtype":7,"id":"router-1"})", "{}"},
      {"subtype only", "1.0.8802.1.1.2.1.3.1.0|2|4\n", R"({"idSubtype":4})", "{}"},
      {"id only", "1.0.8802.1.1.2.1.3.2.0|4|abc\n", R"({"id":"616263"})", "{}"},
      {"cdp id only", "1.3.6.1.4.1.9.9.23.1.3.4.0|4|sw9\n", "{}", R"({"id":"sw9"})"},
      {"cdp format only", "1.3.6.1.4.1.9.9.23.1.3.7.0|2|2\n", "{}", R"({"format":2})"},
  };
  for (const auto& c : cases) {
    TestDevice dev(kSystemGroup + c.rows);
    auto info = collectDeviceInfo(dev.ctx, *dev.client);
    ASSERT_TRUE(info.ok()) << c.name << ": " << info.error().Message();
    EXPECT_EQ(json::Write(info->LldpLocChassis.ToJson()), c.lldp) << c.name;
    EXPECT_EQ(json::Write(info->CdpGlobalDevice.ToJson()), c.cdp) << c.name;
  }
}

// The order must be numeric: as text, index 10 would sort before 9. In the last case GetNext lands
// in the next column (7), and its value must not be taken for an address.
TEST(DeviceInfoFeature, FirstInterfaceAddress) {
  struct {
    const char* name;
    std::string rows;
    std::string want;
  } cases[] = {
      {"lowest is a loopback", "1.3.6.1.2.1.2.2.1.6.1|4|\n1.3.6.1.2.1.2.2.1.6.2|4x|001a2b3c4d5e\n", ""},
      {"lowest has one", "1.3.6.1.2.1.2.2.1.6.3|4x|0050569a0001\n1.3.6.1.2.1.2.2.1.6.7|4x|0050569a0007\n",
       "00:50:56:9a:00:01"},
      {"numeric order", "1.3.6.1.2.1.2.2.1.6.9|4x|000000000009\n1.3.6.1.2.1.2.2.1.6.10|4x|00000000000a\n",
       "00:00:00:00:00:09"},
      {"no address column", "1.3.6.1.2.1.2.2.1.7.1|2|1\n", ""},
  };
  for (const auto& c : cases) {
    TestDevice dev(kSystemGroup + c.rows);
    auto info = collectDeviceInfo(dev.ctx, *dev.client);
    ASSERT_TRUE(info.ok()) << c.name << ": " << info.error().Message();
    EXPECT_EQ(info->IfPhysAddress, c.want) << c.name;
  }
}

// Calls the chassis step directly, so the identity Get plays no part. In the case without a
// chassis the entity does have a serial, which shows that there is no fallback to another class.
TEST(DeviceInfoFeature, EntityChassis) {
  struct {
    const char* name;
    std::string rows;
    std::string serial, model;
  } cases[] = {
      {"lowest chassis", R"(
1.3.6.1.2.1.47.1.1.1.1.5.2|2|3
1.3.6.1.2.1.47.1.1.1.1.5.5|2|3
1.3.6.1.2.1.47.1.1.1.1.11.2|4|S2
1.3.6.1.2.1.47.1.1.1.1.11.5|4|S5
1.3.6.1.2.1.47.1.1.1.1.13.2|4|M2
1.3.6.1.2.1.47.1.1.1.1.13.5|4|M5
)",
       "S2", "M2"},
      {"no chassis", R"(
1.3.6.1.2.1.47.1.1.1.1.5.1|2|9
1.3.6.1.2.1.47.1.1.1.1.11.1|4|S1
)",
       "", ""},
      {"chassis without serial", R"(
1.3.6.1.2.1.47.1.1.1.1.5.4|2|3
1.3.6.1.2.1.47.1.1.1.1.13.4|4|M4
)",
       "", "M4"},
      // Padding in any of Unicode's spaces (tab, U+00A0, U+3000, U+2007,
      // U+0085) goes; inner spaces and an invalid byte at the end stay.
      {"Unicode white space around the values", R"(
1.3.6.1.2.1.47.1.1.1.1.5.2|2|3
1.3.6.1.2.1.47.1.1.1.1.11.2|4x|09c2a0464f43203232e38080
1.3.6.1.2.1.47.1.1.1.1.13.2|4x|e2808757532dc285e2808720ff
)",
       "FOC 22", "WS-\xc2\x85\xe2\x80\x87 \xff"},
  };
  for (const auto& c : cases) {
    TestDevice dev(kSystemGroup + c.rows);
    DeviceInfo info;
    // A marker for the fields set before this step runs: it may change only the serial and the
    // model.
    info.SysName = "kept";
    collectEntityChassis(dev.ctx, *dev.client, info);
    EXPECT_EQ(info.EntPhysicalSerialNum, c.serial) << c.name;
    EXPECT_EQ(info.EntPhysicalModelName, c.model) << c.name;
    EXPECT_EQ(info.SysName, "kept") << c.name;
  }
}

TEST(DeviceInfoFeature, Failures) {
  // Holds a chassis serial and an interface address on purpose: when they are absent from the
  // result below, the failed look-ups are the reason, not missing data.
  const std::string device = std::string(kSystemGroup) + R"(
1.3.6.1.2.1.2.2.1.6.1|4x|001a2b3c4d5e
1.3.6.1.2.1.47.1.1.1.1.5.1|2|3
1.3.6.1.2.1.47.1.1.1.1.11.1|4|S1
)";
  // Given to the device as the error to fail with. The numbers before it are the max-repetitions
  // and how many requests are answered first: 0 fails the identity Get, 1 lets only that one
  // through.
  const Error timeout = DeviceTimeout();
  {
    // The identity Get itself: the import cannot go on.
    TestDevice dev(device, 25, 0, timeout);
    auto info = collectDeviceInfo(dev.ctx, *dev.client);
    ASSERT_FALSE(info.ok());
    EXPECT_TRUE(info.error().Is(timeout)) << info.error().Message();
  }
  {
    // Silent after the identity Get: the entity and interface look-ups fail
    // quietly and the identity stands.
    TestDevice dev(device, 25, 1, timeout);
    auto info = collectDeviceInfo(dev.ctx, *dev.client);
    ASSERT_TRUE(info.ok()) << info.error().Message();
    // The same JSON as for a device that has only the system group: a failed look-up leaves no
    // trace in the output.
    EXPECT_EQ(json::Write(info->ToJson()),
              R"({"lldpLocChassis":{},"cdpGlobalDevice":{},"sysName":"r1",)"
              R"("sysObjectId":".1.3.6.1.4.1.8072.3.2.10","sysServices":72,"sysDescr":"Linux r1 6.1.0"})");
  }
}

}  // namespace
}  // namespace zv
