// The interface stack feature against recorded devices. The expected keys
// are the 32-bit FNV-1a hash of the row's two index arcs, each as four
// bytes least significant first, worked out by hand:
//   5.3 -> bytes 05 00 00 00 03 00 00 00 -> 3112129267
//   0.3 -> bytes 00 00 00 00 03 00 00 00 -> 3960320118
//   1.2 -> bytes 01 00 00 00 02 00 00 00 -> 3738734694
//   2.1 -> bytes 02 00 00 00 01 00 00 00 -> 108523670
#include <gtest/gtest.h>

#include "plugins/inventory_agent/collectors/snmp/device_import/features.h"
#include "plugins/inventory_agent/collectors/snmp/device_import/test_device.h"

namespace zv {
namespace {

constexpr const char* kStack = R"(
1.3.6.1.2.1.1.5.0|4|sw1
1.3.6.1.2.1.31.1.2.1.3.0.3|2|1
1.3.6.1.2.1.31.1.2.1.3.1.2|2|1
1.3.6.1.2.1.31.1.2.1.3.2.1|2|2
1.3.6.1.2.1.31.1.2.1.3.5.3|2|1
1.3.6.1.2.1.31.1.5.0|67|99
)";

TEST(ExtendedInterfacesFeature, StackRows) {
  for (int64_t reps : {1, 3, 25}) {
    TestDevice dev(kStack, reps);
    auto got = collectExtendedInterfaces(dev.ctx, *dev.client);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(json::Write(got->ToJson()),
              R"({"ifStackTableKeys":{"108523670":{"ifStackHigherLayer":2,"ifStackLowerLayer":1},)"
              R"("3112129267":{"ifStackHigherLayer":5,"ifStackLowerLayer":3},)"
              R"("3738734694":{"ifStackHigherLayer":1,"ifStackLowerLayer":2},"3960320118":{"ifStackLowerLayer":3}},)"
              R"("ifStackStatus":{"108523670":2,"3112129267":1,"3738734694":1,"3960320118":1}})")
        << reps << " repetitions";
    EXPECT_FALSE(got->IfName);
    EXPECT_FALSE(got->IfSpeedBps);
  }
}

TEST(ExtendedInterfacesFeature, NoStackTable) {
  TestDevice dev("1.3.6.1.2.1.1.5.0|4|sw1\n");
  auto got = collectExtendedInterfaces(dev.ctx, *dev.client);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  // Present and empty, so that the merge still replaces older stack maps.
  ASSERT_TRUE(got->IfStackTableKeys && got->IfStackStatus);
  EXPECT_TRUE(got->IfStackTableKeys->empty());
  EXPECT_EQ(json::Write(got->ToJson()), "{}");
}

TEST(ExtendedInterfacesFeature, DeviceStopsAnswering) {
  const Error timeout = DeviceTimeout();
  TestDevice dev(kStack, 1, 2, timeout);
  DeviceInterfaces partial;
  auto got = collectExtendedInterfaces(dev.ctx, *dev.client, &partial);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Is(timeout)) << got.error().Message();
  // One row a round at one repetition: the rows 0.3 and 1.2 came before.
  ASSERT_TRUE(partial.IfStackStatus);
  EXPECT_EQ(*partial.IfStackStatus, (std::map<uint32_t, uint64_t>{{3960320118u, 1}, {3738734694u, 1}}));
}

}  // namespace
}  // namespace zv
