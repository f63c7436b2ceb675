// The entity inventory feature against recorded devices: one record per
// entity with its columns, texts trimmed of Unicode white space, the
// TruthValue of entPhysicalIsFRU (1 true, 2 false, anything else unknown);
// and every recording of the device corpus with an entity table.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "plugins/inventory_agent/collectors/snmp/device_import/features.h"
#include "plugins/inventory_agent/collectors/snmp/device_import/test_device.h"

namespace zv {
namespace {

namespace fs = std::filesystem;

// A chassis (1) holding a module (2) holding a port (3); row 4 has a name
// but no class. Padding: blanks, a tab, a no-break space (c2a0) and an
// ideographic space (e38080).
constexpr const char* kEntities = R"(
1.3.6.1.2.1.1.5.0|4|sw
1.3.6.1.2.1.47.1.1.1.1.2.1|4|  Switch chassis 
1.3.6.1.2.1.47.1.1.1.1.2.2|4|Line card
1.3.6.1.2.1.47.1.1.1.1.2.3|4|Port 1
1.3.6.1.2.1.47.1.1.1.1.4.1|2|0
1.3.6.1.2.1.47.1.1.1.1.4.2|2|1
1.3.6.1.2.1.47.1.1.1.1.4.3|2|2
1.3.6.1.2.1.47.1.1.1.1.5.1|2|3
1.3.6.1.2.1.47.1.1.1.1.5.2|2|9
1.3.6.1.2.1.47.1.1.1.1.5.3|2|10
1.3.6.1.2.1.47.1.1.1.1.7.1|4|Chassis
1.3.6.1.2.1.47.1.1.1.1.7.3|4|ge-0/0/1
1.3.6.1.2.1.47.1.1.1.1.7.4|4|orphan
1.3.6.1.2.1.47.1.1.1.1.8.2|4|	rev B
1.3.6.1.2.1.47.1.1.1.1.9.2|4|1.2.3
1.3.6.1.2.1.47.1.1.1.1.10.1|4|OS 9.1
1.3.6.1.2.1.47.1.1.1.1.11.1|4x|20414243313233c2a0
1.3.6.1.2.1.47.1.1.1.1.11.2|4x|e38080534e32e38080
1.3.6.1.2.1.47.1.1.1.1.12.1|4|Acme
1.3.6.1.2.1.47.1.1.1.1.13.1|4|SW-48
1.3.6.1.2.1.47.1.1.1.1.13.2|4|LC-8
1.3.6.1.2.1.47.1.1.1.1.16.1|2|2
1.3.6.1.2.1.47.1.1.1.1.16.2|2|1
1.3.6.1.2.1.47.1.1.1.1.16.3|2|0
)";

TEST(EntitiesFeature, EveryEntityWithItsColumns) {
  struct Case {
    const char* name;
    const char* device;
    const char* want;
  } cases[] = {
      {"chassis, module, port", kEntities,
       R"({"entPhysical":{)"
       R"("1":{"entPhysicalDescr":"Switch chassis","entPhysicalClass":3,"entPhysicalName":"Chassis",)"
       R"("entPhysicalSoftwareRev":"OS 9.1","entPhysicalSerialNum":"ABC123","entPhysicalMfgName":"Acme",)"
       R"("entPhysicalModelName":"SW-48","entPhysicalIsFRU":false},)"
       R"("2":{"entPhysicalDescr":"Line card","entPhysicalContainedIn":1,"entPhysicalClass":9,)"
       R"("entPhysicalHardwareRev":"rev B","entPhysicalFirmwareRev":"1.2.3","entPhysicalSerialNum":"SN2",)"
       R"("entPhysicalModelName":"LC-8","entPhysicalIsFRU":true},)"
       R"("3":{"entPhysicalDescr":"Port 1","entPhysicalContainedIn":2,"entPhysicalClass":10,)"
       R"("entPhysicalName":"ge-0/0/1"}}})"},
      {"no entity table", "1.3.6.1.2.1.1.5.0|4|r1\n", "{}"},
  };
  for (const auto& c : cases) {
    for (int64_t reps : {1, 2, 25}) {
      SCOPED_TRACE(std::string(c.name) + ", max-repetitions " + std::to_string(reps));
      TestDevice dev(c.device, reps);
      auto got = collectEntities(dev.ctx, *dev.client);
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(json::Write(got->ToJson()), c.want);
    }
  }
}

TEST(EntitiesFeature, AWalkThatFailsFailsTheFeature) {
  const Error timeout = DeviceTimeout();
  for (uint64_t after : {0, 1}) {
    TestDevice dev(kEntities, 2, after, timeout);
    auto got = collectEntities(dev.ctx, *dev.client);
    ASSERT_FALSE(got.ok()) << "after " << after;
    EXPECT_TRUE(got.error().Is(timeout)) << got.error().Message();
  }
}

TEST(EntitiesFeature, CorpusEntitiesAreTheRowsWithAClass) {
  const fs::path dir = ZV_DEVICE_CORPUS_DIR;
  if (!fs::exists(dir)) GTEST_SKIP() << "no device corpus at " << dir;
  constexpr std::string_view kTable = "1.3.6.1.2.1.47.1.1.1.1.";
  constexpr std::string_view kClass = "1.3.6.1.2.1.47.1.1.1.1.5.";
  int imported = 0;
  for (const auto& [name, rec] : CorpusRecordings(dir)) {
    // Distinct indices of the class column, read from the text itself.
    std::set<std::string> classRows;
    bool hasTable = false;
    std::istringstream in(rec);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind(kTable, 0) != 0) continue;
      hasTable = true;
      if (line.rfind(kClass, 0) == 0) classRows.insert(line.substr(kClass.size(), line.find('|') - kClass.size()));
    }
    if (!hasTable) continue;
    SCOPED_TRACE(name);
    TestDevice dev(rec);
    ASSERT_TRUE(dev.client);
    auto got = collectEntities(dev.ctx, *dev.client);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    ++imported;
    EXPECT_EQ(got->EntPhysical.size(), classRows.size());
    if (classRows.empty()) std::cout << name << ": entity rows without entPhysicalClass, none reported\n";
  }
  EXPECT_GT(imported, 25);
}

}  // namespace
}  // namespace zv
