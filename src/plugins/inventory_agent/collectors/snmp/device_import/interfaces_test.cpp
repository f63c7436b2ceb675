// The interface feature against recorded devices: the speed rule, the cache
// that spares the descriptive columns while ifTableLastChange stands still,
// devices that stop answering, and the merge with the stack result.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>

#include "plugins/inventory_agent/collectors/snmp/device_import/features.h"
#include "plugins/inventory_agent/collectors/snmp/device_import/test_device.h"

namespace zv {
namespace {

// Interfaces 1 (loopback), 2, 10 and 11; interface 2's name and speed and
// the table's last-change value vary between recordings.
std::string Switch(std::optional<uint64_t> lastChange, const std::string& name2, uint64_t speed2, uint64_t highSpeed2) {
  // The three placeholders are filled in row order: interface 2's ifSpeed, its ifName, then its
  // ifHighSpeed. Interface 11 has a single row, in ifHighSpeed, so it must show up in the speeds
  // and in no descriptive map.
  std::string rec = fmt::format(R"(
1.3.6.1.2.1.2.2.1.2.1|4|lo
1.3.6.1.2.1.2.2.1.2.2|4|GigabitEthernet0/1
1.3.6.1.2.1.2.2.1.2.10|4|TenGigabitEthernet1/1
1.3.6.1.2.1.2.2.1.3.1|2|24
1.3.6.1.2.1.2.2.1.3.2|2|6
1.3.6.1.2.1.2.2.1.3.10|2|6
1.3.6.1.2.1.2.2.1.5.1|66|10000000
1.3.6.1.2.1.2.2.1.5.2|66|{}
1.3.6.1.2.1.2.2.1.5.10|66|4294967295
1.3.6.1.2.1.2.2.1.6.1|4|
1.3.6.1.2.1.2.2.1.6.2|4x|001a2b3c4d01
1.3.6.1.2.1.2.2.1.6.10|4x|001a2b3c4d0a
1.3.6.1.2.1.31.1.1.1.1.1|4|lo
1.3.6.1.2.1.31.1.1.1.1.2|4|{}
1.3.6.1.2.1.31.1.1.1.1.10|4|Te1/1
1.3.6.1.2.1.31.1.1.1.15.1|66|0
1.3.6.1.2.1.31.1.1.1.15.2|66|{}
1.3.6.1.2.1.31.1.1.1.15.10|66|10000
1.3.6.1.2.1.31.1.1.1.15.11|66|1000
1.3.6.1.2.1.31.1.1.1.18.2|4|uplink
)",
                                speed2, name2, highSpeed2);
  // Without a value the row is left out altogether, so the collector's last-change value stays 0.
  // The row can go at the end because its OID sorts after all the others.
  if (lastChange) rec += fmt::format("1.3.6.1.2.1.31.1.5.0|67|{}\n", *lastChange);
  return rec;
}

// Interface 2 at 100 Mbit/s with ifHighSpeed 0; interface 10 with ifSpeed
// saturated and ifHighSpeed 10000; interface 11 with ifHighSpeed only.
const std::string kFirstState =
    R"({"ifPhysAddress":{"1":"","10":"00:1a:2b:3c:4d:0a","2":"00:1a:2b:3c:4d:01"},)"
    R"("ifType":{"1":24,"10":6,"2":6},"ifName":{"1":"lo","10":"Te1/1","2":"Gi0/1"},"ifAlias":{"2":"uplink"},)"
    R"("ifDescr":{"1":"lo","10":"TenGigabitEthernet1/1","2":"GigabitEthernet0/1"},)"
    R"("ifSpeedBps":{"1":10000000,"10":10000000000,"11":1000000000,"2":100000000}})";

// Returns null after recording a failure, since a fatal assertion cannot be used in a function
// that returns a value. Callers check the pointer themselves before they read it.
std::shared_ptr<const InterfacesCache> Collect(TestDevice& dev, std::shared_ptr<const InterfacesCache> previous) {
  auto got = collectInterfaces(dev.ctx, *dev.client, std::move(previous));
  EXPECT_TRUE(got.ok()) << got.error().Message();
  return got.ok() ? got.value() : nullptr;
}

// With no previous cache the last-change value cannot match anything, so the descriptive walk must
// follow the speed walk. The stack maps stay absent, which lets a later merge keep the ones it
// already has.
TEST(InterfacesFeature, FirstRunWalksBothPasses) {
  TestDevice dev(Switch(4242, "Gi0/1", 100000000, 0));
  auto cache = Collect(dev, nullptr);
  ASSERT_TRUE(cache && cache->State);
  EXPECT_EQ(cache->LastChange, 4242u);
  EXPECT_EQ(json::Write(cache->State->ToJson()), kFirstState);
  EXPECT_FALSE(cache->State->IfStackTableKeys);
  EXPECT_FALSE(cache->State->IfStackStatus);
  EXPECT_EQ(dev.Requests(), 2u);  // one round per pass at 25 repetitions
}

// Each case builds a cache from one recording and hands it to a run against another. The name
// shows whether the descriptive columns were read again, while the speeds must be fresh either
// way.
TEST(InterfacesFeature, SecondRun) {
  // The second recording renames interface 2 and makes it 1 Gbit/s.
  struct {
    const char* name;
    std::optional<uint64_t> firstChange, secondChange;
    // Whether the second run is expected to reuse the cached descriptive maps.
    bool hit;
  } cases[] = {
      {"unchanged", 4242, 4242, true},
      {"changed", 4242, 4243, false},
      {"absent", std::nullopt, std::nullopt, false},  // 0 never matches
      {"went absent", 4242, std::nullopt, false},
  };
  for (const auto& c : cases) {
    TestDevice first(Switch(c.firstChange, "Gi0/1", 100000000, 0));
    auto previous = Collect(first, nullptr);
    ASSERT_TRUE(previous) << c.name;
    // Taken before the second run, to show afterwards that the shared record was not written to.
    const std::string previousJson = json::Write(previous->ToJson());

    TestDevice second(Switch(c.secondChange, "Gi0/1-renamed", 1000000000, 1000));
    auto cache = Collect(second, previous);
    ASSERT_TRUE(cache && cache->State) << c.name;
    EXPECT_EQ(cache->LastChange, c.secondChange.value_or(0)) << c.name;
    // The same speeds are expected on a hit and on a miss. Interface 2 gets 1000 * 1000000 =
    // 1000000000, where the cached record still says 100000000.
    EXPECT_EQ(cache->State->IfSpeedBps,
              (std::map<uint32_t, uint64_t>{{1, 10000000}, {2, 1000000000}, {10, 10000000000}, {11, 1000000000}}))
        << c.name;
    // On a hit the old name remains although the device now reports another, because ifName was
    // not walked.
    EXPECT_EQ(cache->State->IfName->at(2), c.hit ? "Gi0/1" : "Gi0/1-renamed") << c.name;
    // A hit costs the speed round alone; a miss adds one descriptive round.
    EXPECT_EQ(second.Requests(), c.hit ? 1u : 2u) << c.name;
    // A new record every time; the previous one is shared and stays as built.
    EXPECT_NE(cache, previous) << c.name;
    EXPECT_NE(cache->State, previous->State) << c.name;
    EXPECT_EQ(json::Write(previous->ToJson()), previousJson) << c.name;
  }
}

// The speeds are the same in both recordings, so the whole JSON must equal the first state. A
// descriptive map lost in the copy, or the name "other" getting through, would change it.
TEST(InterfacesFeature, CacheHitKeepsEveryDescriptiveMap) {
  TestDevice first(Switch(7, "Gi0/1", 100000000, 0));
  auto previous = Collect(first, nullptr);
  TestDevice second(Switch(7, "other", 100000000, 0));
  auto cache = Collect(second, previous);
  ASSERT_TRUE(cache && cache->State);
  EXPECT_EQ(json::Write(cache->State->ToJson()), kFirstState);
}

TEST(InterfacesFeature, DeviceStopsAnswering) {
  // At two repetitions each pass takes several rounds; the device goes
  // silent after each possible number of answers, with and without a cache.
  const std::string device = Switch(4242, "Gi0/1", 100000000, 0);
  // A full run against a device that keeps answering gives the number of requests both passes
  // take, and also the cache used below.
  TestDevice whole(device, 2);
  auto built = Collect(whole, nullptr);
  ASSERT_TRUE(built);
  const uint64_t bothPasses = whole.Requests();
  // A cache hit ends after the speed pass, so its request count is the length of that pass.
  TestDevice hit(device, 2);
  ASSERT_TRUE(Collect(hit, built));
  const uint64_t firstPass = hit.Requests();
  // These two checks keep the loops meaningful: each pass must take at least two rounds, so that
  // the device can also fall silent in the middle of one.
  ASSERT_GT(firstPass, 1u);
  ASSERT_GT(bothPasses, firstPass + 1);

  const Error timeout = DeviceTimeout();
  // Stopping below the full count means that one request is always left unanswered, in the first
  // pass or the second. The device's own error must come back in both.
  for (uint64_t answered = 0; answered < bothPasses; ++answered) {
    TestDevice dev(device, 2, answered, timeout);
    auto got = collectInterfaces(dev.ctx, *dev.client, nullptr);
    ASSERT_FALSE(got.ok()) << "after " << answered;
    EXPECT_TRUE(got.error().Is(timeout)) << got.error().Message();
  }
  // Only the first pass counts here, since the matching cache makes the second unnecessary. A
  // valid cache must not hide the failure: the speeds could not be read, so no result is returned.
  for (uint64_t answered = 0; answered < firstPass; ++answered) {
    TestDevice dev(device, 2, answered, timeout);
    auto got = collectInterfaces(dev.ctx, *dev.client, built);
    ASSERT_FALSE(got.ok()) << "after " << answered << " with a cache";
  }
}

// The stack and interface records have no map in common, so merging them keeps everything. The
// older record shares names with the interface record and shows what gets replaced.
TEST(InterfacesFeature, Combine) {
  DeviceInterfaces stack;
  stack.IfStackTableKeys = std::map<uint32_t, IfStackTableKey>{{3112129267u, {5, 3}}};
  stack.IfStackStatus = std::map<uint32_t, uint64_t>{{3112129267u, 1}};
  DeviceInterfaces ifs;
  ifs.IfName = std::map<uint32_t, std::string>{{5, "Po1"}};
  // Present but empty: it has to wipe out the older alias map, which then disappears from the JSON
  // because empty maps are not written.
  ifs.IfAlias = std::map<uint32_t, std::string>{};
  ifs.IfSpeedBps = std::map<uint32_t, uint64_t>{{5, 2000000000}};
  DeviceInterfaces older;
  older.IfName = std::map<uint32_t, std::string>{{1, "old"}};
  older.IfAlias = std::map<uint32_t, std::string>{{1, "old alias"}};
  // The interface record has no ifDescr map, so this one must survive the merge.
  older.IfDescr = std::map<uint32_t, std::string>{{1, "old descr"}};

  struct {
    const char* name;
    const DeviceInterfaces* existing;
    const DeviceInterfaces* addition;
    std::string want;
  } cases[] = {
      {"stack alone", nullptr, &stack,
       R"({"ifStackTableKeys":{"3112129267":{"ifStackHigherLayer":5,"ifStackLowerLayer":3}},"ifStackStatus":{"3112129267":1}})"},
      {"interfaces alone", nullptr, &ifs, R"({"ifName":{"5":"Po1"},"ifSpeedBps":{"5":2000000000}})"},
      {"interfaces onto stack", &stack, &ifs,
       R"({"ifName":{"5":"Po1"},"ifSpeedBps":{"5":2000000000},)"
       R"("ifStackTableKeys":{"3112129267":{"ifStackHigherLayer":5,"ifStackLowerLayer":3}},"ifStackStatus":{"3112129267":1}})"},
      // Maps the addition has replace, even when empty; the others stay.
      {"interfaces onto older", &older, &ifs, R"({"ifName":{"5":"Po1"},"ifDescr":{"1":"old descr"},"ifSpeedBps":{"5":2000000000}})"},
  };
  for (const auto& c : cases) {
    // The existing record is passed by pointer, so its JSON is compared before and after to show
    // that the merge worked on a copy.
    const std::string existingBefore = c.existing ? json::Write(c.existing->ToJson()) : "";
    EXPECT_EQ(json::Write(combineDeviceInterfaces(c.existing, *c.addition).ToJson()), c.want) << c.name;
    if (c.existing) {
      EXPECT_EQ(json::Write(c.existing->ToJson()), existingBefore) << c.name;
    }
  }
}

}  // namespace
}  // namespace zv
