// The OID support probe against recorded devices: a get for the scalar, a
// get-next inside each column's subtree, exceptions and empty values left
// out, and the first real error ending the probe.
#include <gtest/gtest.h>

#include "plugins/inventory_agent/collectors/snmp/device_import/switching.h"
#include "plugins/inventory_agent/collectors/snmp/device_import/test_device.h"

namespace zv {
namespace {

constexpr int kProbes = 21;

TEST(OidSupportFeature, SampleValuePerAnsweredObject) {
  struct Case {
    const char* name;
    const char* device;
    const char* want;
  } cases[] = {
      // get-next of every column lands outside its subtree or at the end.
      {"only the system group", "1.3.6.1.2.1.1.1.0|4|Linux r1\n1.3.6.1.2.1.1.5.0|4|r1\n",
       R"({"sysDescr":"Linux r1"})"},
      {"first rows of some columns",
       R"(
1.3.6.1.2.1.1.1.0|4|switch
1.3.6.1.2.1.2.2.1.3.1|2|6
1.3.6.1.2.1.2.2.1.3.2|2|24
1.3.6.1.2.1.10.7.2.1.19.5|2|3
1.0.8802.1.1.2.1.4.1.1.7.0.5.1|4|Gi0/1
1.3.6.1.4.1.9.9.23.1.2.1.1.7.3.1|4|
1.3.6.1.2.1.4.20.1.2.10.0.0.1|2|2
1.3.6.1.2.1.4.24.7.1.7.1.4.0.0.0.0.0.2.0.0.1.4.10.0.0.1|2|3
1.3.6.1.2.1.17.7.1.4.3.1.5.1|2|1
)",
       R"({"sysDescr":"switch","ifType":6,"duplex":3,"lldpRemPortId":"Gi0/1","ipAdEntIfIndex":2,)"
       R"("inetCidrRouteIfIndex":3,"dot1qVlanStaticRowStatus":1})"},
      // The scalar is missing: the get answers noSuchObject, found but empty.
      {"no sysDescr", "1.3.6.1.2.1.1.5.0|4|r1\n1.3.6.1.2.1.2.2.1.3.1|2|6\n", R"({"ifType":6})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestDevice dev(c.device);
    auto got = collectOidSupport(dev.ctx, *dev.client);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(json::Write(got->ToJson()), c.want);
    EXPECT_EQ(dev.Requests(), uint64_t(kProbes)) << "one request per probe";
  }
}

TEST(OidSupportFeature, FetchRule) {
  TestDevice dev(R"(
1.3.6.1.2.1.1.1.0|4|d
1.3.6.1.2.1.2.2.1.3.7|2|6
1.3.6.1.2.1.2.2.1.30.1|2|1
)");
  struct Case {
    const char* oid;
    const char* want;  // the binding's name, or "" for none
  } cases[] = {
      {"1.3.6.1.2.1.1.1.0", ".1.3.6.1.2.1.1.1.0"},    // get
      {".1.3.6.1.2.1.1.1.0", ".1.3.6.1.2.1.1.1.0"},   // get, leading dot
      {"1.3.6.1.2.1.2.2.1.3", ".1.3.6.1.2.1.2.2.1.3.7"},  // get-next inside the column
      {"1.3.6.1.2.1.2.2.1.2", ""},                    // next object is another column
      {"1.3.6.1.2.1.2.2.1.30.1", ""},                 // next is past the end of the view
      {"1.3.6.1.2.1.2.2.1.30", ".1.3.6.1.2.1.2.2.1.30.1"},  // "30" is not "3" followed by "0"
  };
  for (const auto& c : cases) {
    auto got = fetchOidSupportPdu(dev.ctx, *dev.client, c.oid);
    ASSERT_TRUE(got.ok()) << c.oid << ": " << got.error().Message();
    EXPECT_EQ(got.value() ? got.value()->Name : "", c.want) << c.oid;
  }
}

TEST(OidSupportFeature, TheFirstRealErrorEndsTheProbe) {
  const Error timeout = DeviceTimeout();
  // Probes 1 to 4 answered, probe 5 times out, nothing after it is sent.
  TestDevice dev("1.3.6.1.2.1.1.1.0|4|d\n1.3.6.1.2.1.2.2.1.3.1|2|6\n", 25, 4, timeout);
  auto got = collectOidSupport(dev.ctx, *dev.client);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Is(timeout)) << got.error().Message();
  EXPECT_EQ(dev.Requests(), 4u);
  EXPECT_EQ(dev.client->Finalize(QueryStatus::ERROR_TIMEOUT, got.error()).RequestCount, 5u) << "sent after the error";
}

}  // namespace
}  // namespace zv
