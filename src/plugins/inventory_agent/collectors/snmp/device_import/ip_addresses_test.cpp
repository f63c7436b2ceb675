// The IPv4 address feature against recorded devices: rows folded by ifIndex,
// the ones without an interface or an address dropped, the last row of an
// interface in walk order winning.
#include <gtest/gtest.h>

#include "plugins/inventory_agent/collectors/snmp/device_import/features.h"
#include "plugins/inventory_agent/collectors/snmp/device_import/test_device.h"

namespace zv {
namespace {

// 10.0.0.5 has ifIndex 0; 172.16.0.1 has no ipAdEntAddr; 127.0.0.1 has no
// mask; 192.168.1.1 and 192.168.1.2 both belong to interface 3.
constexpr const char* kAddresses = R"(
1.3.6.1.2.1.1.5.0|4|r1
1.3.6.1.2.1.4.20.1.1.10.0.0.1|64|10.0.0.1
1.3.6.1.2.1.4.20.1.1.10.0.0.5|64|10.0.0.5
1.3.6.1.2.1.4.20.1.1.127.0.0.1|64|127.0.0.1
1.3.6.1.2.1.4.20.1.1.192.168.1.1|64|192.168.1.1
1.3.6.1.2.1.4.20.1.1.192.168.1.2|64|192.168.1.2
1.3.6.1.2.1.4.20.1.2.10.0.0.1|2|2
1.3.6.1.2.1.4.20.1.2.10.0.0.5|2|0
1.3.6.1.2.1.4.20.1.2.127.0.0.1|2|1
1.3.6.1.2.1.4.20.1.2.172.16.0.1|2|4
1.3.6.1.2.1.4.20.1.2.192.168.1.1|2|3
1.3.6.1.2.1.4.20.1.2.192.168.1.2|2|3
1.3.6.1.2.1.4.20.1.3.10.0.0.1|64|255.255.255.0
1.3.6.1.2.1.4.20.1.3.10.0.0.5|64|255.255.255.0
1.3.6.1.2.1.4.20.1.3.172.16.0.1|64|255.255.0.0
1.3.6.1.2.1.4.20.1.3.192.168.1.1|64|255.255.255.0
1.3.6.1.2.1.4.20.1.3.192.168.1.2|64|255.255.255.128
1.3.6.1.2.1.4.20.1.4.10.0.0.1|2|1
)";

TEST(IpAddressesFeature, RowsByInterface) {
  for (int64_t reps : {1, 2, 3, 25}) {
    TestDevice dev(kAddresses, reps);
    auto got = collectIpAddresses(dev.ctx, *dev.client);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(json::Write(got->ToJson()),
              R"({"ipAddress":{"1":"127.0.0.1","2":"10.0.0.1","3":"192.168.1.2"},)"
              R"("netmask":{"1":"","2":"255.255.255.0","3":"255.255.255.128"}})")
        << reps << " repetitions";
  }
}

TEST(IpAddressesFeature, Failures) {
  {
    TestDevice dev("1.3.6.1.2.1.1.5.0|4|r1\n");
    auto got = collectIpAddresses(dev.ctx, *dev.client);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(json::Write(got->ToJson()), "{}");
  }
  {
    const Error timeout = DeviceTimeout();
    TestDevice dev(kAddresses, 1, 2, timeout);
    auto got = collectIpAddresses(dev.ctx, *dev.client);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().Is(timeout)) << got.error().Message();
  }
}

}  // namespace
}  // namespace zv
