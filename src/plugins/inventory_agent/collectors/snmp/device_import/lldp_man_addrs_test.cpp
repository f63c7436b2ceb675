// The LLDP management address feature against recorded devices: the index
// read as LLDP-MIB writes it (time mark, local port, remote index, address
// subtype, then the address with its length), IANA families 1 (IPv4) and 2
// (IPv6) as text and the others as hex, the addresses keyed and chosen as
// the remote record's neighbour is; and the device corpus.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "plugins/inventory_agent/collectors/snmp/device_import/neighbours.h"
#include "plugins/inventory_agent/collectors/snmp/device_import/test_device.h"

namespace zv {
namespace {

namespace fs = std::filesystem;

// Port 5: one neighbour with an IPv4 and an IPv6 address. Port 7: two
// neighbours, (time mark 0, remote 3) and (100, 2); the remote record keeps
// the second, walked last. Port 9: an all-802 (6) address. Port 11: a row
// whose length arc does not count its octets.
constexpr const char* kNeighbours = R"(
1.0.8802.1.1.2.1.4.1.1.9.0.5.1|4|core-1
1.0.8802.1.1.2.1.4.1.1.9.0.7.3|4|old-sw
1.0.8802.1.1.2.1.4.1.1.9.0.9.1|4|ap-3
1.0.8802.1.1.2.1.4.1.1.9.100.7.2|4|new-sw
1.0.8802.1.1.2.1.4.2.1.3.0.5.1.1.4.10.0.0.2|2|2
1.0.8802.1.1.2.1.4.2.1.3.0.5.1.2.16.32.1.13.184.0.0.0.0.0.0.0.0.0.0.0.2|2|3
1.0.8802.1.1.2.1.4.2.1.3.0.7.3.1.4.192.0.2.99|2|2
1.0.8802.1.1.2.1.4.2.1.3.0.9.1.6.6.0.26.43.60.77.94|2|1
1.0.8802.1.1.2.1.4.2.1.3.0.11.1.1.5.10.0.0.9|2|2
1.0.8802.1.1.2.1.4.2.1.3.100.7.2.1.4.192.0.2.7|2|2
1.0.8802.1.1.2.1.4.2.1.4.0.5.1.1.4.10.0.0.2|2|12
1.0.8802.1.1.2.1.4.2.1.4.0.5.1.2.16.32.1.13.184.0.0.0.0.0.0.0.0.0.0.0.2|2|7
1.0.8802.1.1.2.1.4.2.1.4.0.7.3.1.4.192.0.2.99|2|40
1.0.8802.1.1.2.1.4.2.1.4.0.9.1.6.6.0.26.43.60.77.94|2|0
1.0.8802.1.1.2.1.4.2.1.4.100.7.2.1.4.192.0.2.7|2|3
)";

TEST(LldpManAddrsFeature, AddressesOfEachPortsNeighbour) {
  struct Case {
    const char* name;
    const char* device;
    const char* want;
  } cases[] = {
      {"three ports", kNeighbours,
       R"({"lldpRemManAddr":{)"
       R"("5":[{"lldpRemManAddrSubtype":1,"family":"ipv4","address":"10.0.0.2","lldpRemManAddrIfSubtype":2,"lldpRemManAddrIfId":12},)"
       R"({"lldpRemManAddrSubtype":2,"family":"ipv6","address":"2001:db8::2","lldpRemManAddrIfSubtype":3,"lldpRemManAddrIfId":7}],)"
       R"("7":[{"lldpRemManAddrSubtype":1,"family":"ipv4","address":"192.0.2.7","lldpRemManAddrIfSubtype":2,"lldpRemManAddrIfId":3}],)"
       R"("9":[{"lldpRemManAddrSubtype":6,"address":"001a2b3c4d5e","lldpRemManAddrIfSubtype":1}]}})"},
      {"no neighbours", "1.3.6.1.2.1.1.5.0|4|r1\n", "{}"},
  };
  for (const auto& c : cases) {
    for (int64_t reps : {1, 2, 25}) {
      SCOPED_TRACE(std::string(c.name) + ", max-repetitions " + std::to_string(reps));
      TestDevice dev(c.device, reps);
      auto got = collectLldpManAddrs(dev.ctx, *dev.client);
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(json::Write(got->ToJson()), c.want);
    }
  }
}

TEST(LldpManAddrsFeature, KeyedAsTheRemoteRecord) {
  TestDevice dev(kNeighbours);
  DeviceLldpState remote;
  ASSERT_FALSE(collectLldpRemoteTable(dev.ctx, *dev.client, remote));
  auto got = collectLldpManAddrs(dev.ctx, *dev.client);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(remote.LldpRemSysName.at(7), "new-sw");
  for (const auto& [port, _] : got->LldpRemManAddr) EXPECT_TRUE(remote.LldpRemSysName.count(port)) << port;
}

TEST(LldpManAddrsFeature, AWalkThatFailsFailsTheFeature) {
  const Error timeout = DeviceTimeout();
  for (uint64_t after : {0, 1}) {
    TestDevice dev(kNeighbours, 2, after, timeout);
    auto got = collectLldpManAddrs(dev.ctx, *dev.client);
    ASSERT_FALSE(got.ok()) << "after " << after;
    EXPECT_TRUE(got.error().Is(timeout)) << got.error().Message();
  }
}

// Every recording with management address rows: each local port of the
// rows is reported, each IPv4 address reported is one the recording has on
// that port (its index's last four arcs), and no port is reported that the
// remote table, where the recording has one, does not have.
TEST(LldpManAddrsFeature, CorpusAddressesAreTheRecordings) {
  const fs::path dir = ZV_DEVICE_CORPUS_DIR;
  if (!fs::exists(dir)) GTEST_SKIP() << "no device corpus at " << dir;
  constexpr std::string_view kTable = "1.0.8802.1.1.2.1.4.2.1.";
  int imported = 0;
  for (const auto& [name, rec] : CorpusRecordings(dir)) {
    std::set<uint32_t> ports;
    std::set<std::pair<uint32_t, std::string>> ipv4;
    std::istringstream in(rec);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind(kTable, 0) != 0) continue;
      std::vector<int64_t> a = ParseOidInts(line.substr(0, line.find('|'))).value();
      ASSERT_GE(a.size(), 17u) << line;  // 11 arcs of the column, then the index
      ports.insert(uint32_t(a[12]));
      if (a[14] == 1 && a[15] == 4 && a.size() == 20)
        ipv4.emplace(uint32_t(a[12]), fmt::format("{}.{}.{}.{}", a[16], a[17], a[18], a[19]));
    }
    if (ports.empty()) continue;
    SCOPED_TRACE(name);
    TestDevice dev(rec);
    ASSERT_TRUE(dev.client);
    auto got = collectLldpManAddrs(dev.ctx, *dev.client);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    ++imported;
    DeviceLldpState remote;
    ASSERT_FALSE(collectLldpRemoteTable(dev.ctx, *dev.client, remote));
    std::set<uint32_t> reported;
    for (const auto& [port, addrs] : got->LldpRemManAddr) {
      reported.insert(port);
      EXPECT_FALSE(addrs.Addrs.empty()) << port;
      if (!remote.LldpRemChassisIdSubtype.empty() && !remote.LldpRemChassisIdSubtype.count(port))
        ADD_FAILURE() << "port " << port << " has addresses but no neighbour in the remote table";
      for (const LldpRemManAddr& m : addrs.Addrs) {
        if (m.Family == "ipv4") {
          EXPECT_TRUE(ipv4.count({port, m.Address})) << port << " " << m.Address;
        }
      }
    }
    EXPECT_EQ(reported, ports);
  }
  EXPECT_GE(imported, 10);
}

}  // namespace
}  // namespace zv
