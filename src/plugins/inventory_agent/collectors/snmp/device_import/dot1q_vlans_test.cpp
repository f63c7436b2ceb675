// The 802.1Q VLAN feature against recorded devices: port bit maps read as
// Q-BRIDGE-MIB defines them (octet 1's most significant bit is bridge port
// 1), bridge ports turned into interfaces through dot1dBasePortIfIndex, the
// current table used only when the static one has no rows; and the device
// corpus, whose VLAN ids must be LibreNMS's.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "plugins/inventory_agent/collectors/snmp/device_import/switching.h"
#include "plugins/inventory_agent/collectors/snmp/device_import/test_device.h"
#include "plugins/inventory_agent/collectors/snmp/format/identifiers.h"

namespace zv {
namespace {

namespace fs = std::filesystem;

TEST(Dot1qPortBitMap, BitsAreBridgePortsFromTheFirstOctetsHighBit) {
  struct Case {
    std::string octets;
    std::vector<uint32_t> ports;
  } cases[] = {
      {"", {}},
      {std::string(1, '\0'), {}},
      {"\x80", {1}},
      {"\x01", {8}},
      {"\xff", {1, 2, 3, 4, 5, 6, 7, 8}},
      {std::string("\x00\x01", 2), {16}},
      {"\x40\x80", {2, 9}},
      {std::string("\x00\x00\x00\x01", 4), {32}},
  };
  for (const auto& c : cases) EXPECT_EQ(portsInBitMap(c.octets), c.ports) << HexEncode(c.octets);
}

// Bridge ports 1, 2 and 9 are interfaces 101, 102 and 109; port 8 has no
// interface. VLAN 1 egress ports 1 and 2 (c0), untagged 1 (80); VLAN 10
// egress 2, 8 and 9 (4180), untagged 8 and 9 (0180); VLAN 20 has a name
// only. The current table says otherwise and must not be read.
constexpr const char* kStatic = R"(
1.3.6.1.2.1.1.5.0|4|sw
1.3.6.1.2.1.17.1.4.1.2.1|2|101
1.3.6.1.2.1.17.1.4.1.2.2|2|102
1.3.6.1.2.1.17.1.4.1.2.9|2|109
1.3.6.1.2.1.17.7.1.4.2.1.4.0.1|4x|ff
1.3.6.1.2.1.17.7.1.4.2.1.4.0.30|4x|ff
1.3.6.1.2.1.17.7.1.4.3.1.1.1|4|default
1.3.6.1.2.1.17.7.1.4.3.1.1.10|4|users
1.3.6.1.2.1.17.7.1.4.3.1.1.20|4|spare
1.3.6.1.2.1.17.7.1.4.3.1.2.1|4x|c0
1.3.6.1.2.1.17.7.1.4.3.1.2.10|4x|4180
1.3.6.1.2.1.17.7.1.4.3.1.4.1|4x|80
1.3.6.1.2.1.17.7.1.4.3.1.4.10|4x|0180
1.3.6.1.2.1.17.7.1.4.5.1.1.1|66|1
1.3.6.1.2.1.17.7.1.4.5.1.1.2|66|10
1.3.6.1.2.1.17.7.1.4.5.1.1.9|66|10
)";

// No static rows: VLANs 1 and 300 from the current table, whose index is
// time mark then VLAN id (VLAN 1 seen at two time marks, the later row
// read last).
constexpr const char* kCurrent = R"(
1.3.6.1.2.1.1.5.0|4|sw
1.3.6.1.2.1.17.1.4.1.2.1|2|5
1.3.6.1.2.1.17.1.4.1.2.3|2|7
1.3.6.1.2.1.17.7.1.4.2.1.4.0.1|4x|80
1.3.6.1.2.1.17.7.1.4.2.1.4.0.300|4x|20
1.3.6.1.2.1.17.7.1.4.2.1.4.77.1|4x|a0
1.3.6.1.2.1.17.7.1.4.2.1.5.0.1|4x|80
1.3.6.1.2.1.17.7.1.4.2.1.5.0.300|4x|00
1.3.6.1.2.1.17.7.1.4.2.1.5.77.1|4x|a0
1.3.6.1.2.1.17.7.1.4.5.1.1.1|66|1
)";

TEST(Dot1qVlansFeature, VlansPortsAndPvids) {
  struct Case {
    const char* name;
    const char* device;
    const char* want;
  } cases[] = {
      {"static table", kStatic,
       R"({"dot1qVlans":{)"
       R"("1":{"name":"default","egressPorts":"c0","untaggedPorts":"80","egressIfIndex":[101,102],"untaggedIfIndex":[101]},)"
       R"("10":{"name":"users","egressPorts":"4180","untaggedPorts":"0180","egressIfIndex":[102,109],"untaggedIfIndex":[109]},)"
       R"("20":{"name":"spare"}},)"
       R"("dot1dBasePortIfIndex":{"1":101,"2":102,"9":109},"dot1qPvid":{"1":1,"2":10,"9":10}})"},
      {"current table only", kCurrent,
       R"({"dot1qVlans":{)"
       R"("1":{"egressPorts":"a0","untaggedPorts":"a0","egressIfIndex":[5,7],"untaggedIfIndex":[5,7]},)"
       R"("300":{"egressPorts":"20","untaggedPorts":"00","egressIfIndex":[7]}},)"
       R"("dot1dBasePortIfIndex":{"1":5,"3":7},"dot1qPvid":{"1":1}})"},
      {"no bridge", "1.3.6.1.2.1.1.5.0|4|r1\n", "{}"},
  };
  for (const auto& c : cases) {
    for (int64_t reps : {1, 2, 25}) {
      SCOPED_TRACE(std::string(c.name) + ", max-repetitions " + std::to_string(reps));
      TestDevice dev(c.device, reps);
      auto got = collectDot1qVlans(dev.ctx, *dev.client);
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(json::Write(got->ToJson()), c.want);
    }
  }
}

TEST(Dot1qVlansFeature, AWalkThatFailsFailsTheFeature) {
  // At 25 repetitions the VLAN walk and the bridge port walk take one
  // request each.
  const Error timeout = DeviceTimeout();
  for (uint64_t after : {0, 1}) {
    TestDevice dev(kStatic, 25, after, timeout);
    auto got = collectDot1qVlans(dev.ctx, *dev.client);
    ASSERT_FALSE(got.ok()) << "after " << after;
    EXPECT_TRUE(got.error().Is(timeout)) << got.error().Message();
  }
}

// Q-BRIDGE VLAN indices present anywhere in the recording's VLAN tables
// (static or current, whatever column), read from the text itself.
std::set<uint32_t> RecordedVlanIndices(const std::string& snmprec) {
  std::set<uint32_t> ids;
  std::istringstream in(snmprec);
  for (std::string line; std::getline(in, line);) {
    for (const char* table : {"1.3.6.1.2.1.17.7.1.4.3.1.", "1.3.6.1.2.1.17.7.1.4.2.1."}) {
      if (line.rfind(table, 0) != 0) continue;
      const std::string oid = line.substr(0, line.find('|'));
      ids.insert(uint32_t(std::stoul(oid.substr(oid.rfind('.') + 1))));
    }
  }
  return ids;
}

TEST(Dot1qVlansFeature, CorpusVlanIdsAreLibreNmsVlans) {
  const fs::path dir = ZV_DEVICE_CORPUS_DIR;
  if (!fs::exists(dir)) GTEST_SKIP() << "no device corpus at " << dir;
  int compared = 0;
  for (const auto& [name, rec] : CorpusRecordings(dir)) {
    if (rec.find("\n1.3.6.1.2.1.17.7.1.4.") == std::string::npos) continue;
    SCOPED_TRACE(name);
    auto doc = json::Parse(ReadTestFile(dir / (name + ".librenms.json")));
    ASSERT_TRUE(doc.ok()) << doc.error().Message();
    const json::Value* vlans = doc->Find("vlans");
    TestDevice dev(rec);
    ASSERT_TRUE(dev.client);
    auto got = collectDot1qVlans(dev.ctx, *dev.client);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    if (!vlans || !vlans->IsArray() || vlans->AsArray().empty()) continue;  // LibreNMS did not report VLANs
    ++compared;
    const std::set<uint32_t> recorded = RecordedVlanIndices(rec);
    std::set<uint32_t> librenms;
    for (const json::Value& v : vlans->AsArray()) {
      const uint32_t id = uint32_t(v.Find("vlan")->GetUint64().value());
      librenms.insert(id);
      auto mine = got->Dot1qVlans.find(id);
      if (mine == got->Dot1qVlans.end()) {
        // Missing here is the agent's fault only when the recording has it.
        EXPECT_FALSE(recorded.count(id)) << "VLAN " << id << " is in the Q-BRIDGE tables but was not reported";
        if (!recorded.count(id))
          std::cout << name << ": LibreNMS VLAN " << id << " is not in the Q-BRIDGE tables (read from a vendor MIB)\n";
        continue;
      }
      const json::Value* lname = v.Find("name");
      if (lname && lname->IsString() && lname->Text() != mine->second.Name)
        std::cout << name << ": VLAN " << id << " named \"" << mine->second.Name << "\" here, \"" << lname->Text()
                  << "\" by LibreNMS" << (mine->second.Name.empty() ? " (the recording has no name; LibreNMS makes one up)" : "")
                  << "\n";
    }
    for (const auto& [id, _] : got->Dot1qVlans)
      EXPECT_TRUE(librenms.count(id)) << "VLAN " << id << " reported but not in LibreNMS's list";
  }
  EXPECT_GT(compared, 15);
}

}  // namespace
}  // namespace zv
