// The address table feature against recorded devices: the index read as
// IP-MIB writes it (InetAddressType, then the InetAddress with its length:
// 1 ipv4 of 4 octets, 2 ipv6 of 16, 3 ipv4z and 4 ipv6z with four more
// octets of zone index), addresses as text (IPv6 in RFC 5952 form), the
// prefix length from the end of ipAddressPrefix; and the device corpus.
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

std::vector<int64_t> Arcs(const std::string& dotted) { return ParseOidInts(dotted).value(); }

TEST(IpAddressIndex, FamilyAndTextOfTheIndex) {
  struct Case {
    const char* index;
    std::optional<IpAddressIndex> want;
  } cases[] = {
      {"1.4.192.0.2.1", IpAddressIndex{"ipv4", "192.0.2.1"}},
      {"2.16.32.1.13.184.0.0.0.0.0.0.0.0.0.0.0.1", IpAddressIndex{"ipv6", "2001:db8::1"}},
      {"2.16.254.128.0.0.0.0.0.0.2.26.43.255.254.60.77.94", IpAddressIndex{"ipv6", "fe80::21a:2bff:fe3c:4d5e"}},
      {"2.16.0.0.0.0.0.0.0.0.0.0.255.255.192.0.2.1", IpAddressIndex{"ipv6", "::ffff:192.0.2.1"}},
      {"2.16.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.1", IpAddressIndex{"ipv6", "::1"}},
      {"3.8.10.0.0.1.0.0.0.7", IpAddressIndex{"ipv4z", "10.0.0.1%7"}},
      {"4.20.254.128.0.0.0.0.0.0.0.0.0.0.0.0.0.1.0.1.134.160", IpAddressIndex{"ipv6z", "fe80::1%100000"}},
      // Without the length arc, as some agents write it.
      {"1.192.0.2.9", IpAddressIndex{"ipv4", "192.0.2.9"}},
      {"2.253.0.0.0.0.0.0.1.0.0.0.0.0.0.0.1", IpAddressIndex{"ipv6", "fd00:0:0:1::1"}},
      // An ipv6 address followed by a zone without the length arc: zone 0
      // is the default zone, any other makes it a zoned address.
      {"2.254.128.0.0.0.0.0.0.0.0.0.0.0.0.0.5.0.0.0.0", IpAddressIndex{"ipv6", "fe80::5"}},
      {"2.254.128.0.0.0.0.0.0.0.0.0.0.0.0.0.5.0.0.0.3", IpAddressIndex{"ipv6z", "fe80::5%3"}},
      // Not addresses.
      {"1", std::nullopt},
      {"1.5.10.0.0.1", std::nullopt},
      {"1.3.10.0.0", std::nullopt},
      {"1.4.10.0.0.256", std::nullopt},
      {"2.4.10.0.0.1", std::nullopt},
      {"16.4.10.0.0.1", std::nullopt},
      {"0.0", std::nullopt},
      {"4.16.254.128.0.0.0.0.0.0.0.0.0.0.0.0.0.1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseIpAddressIndex(Arcs(c.index)), c.want) << c.index;
}

// An IPv4 address with its prefix row, a global and a link-local IPv6
// address (prefix unknown: zeroDotZero), a zoned one, and a row whose index
// is no address.
constexpr const char* kTable = R"(
1.3.6.1.2.1.1.5.0|4|r1
1.3.6.1.2.1.4.34.1.3.1.4.192.0.2.1|2|3
1.3.6.1.2.1.4.34.1.3.2.16.32.1.13.184.0.0.0.0.0.0.0.0.0.0.0.1|2|3
1.3.6.1.2.1.4.34.1.3.2.16.254.128.0.0.0.0.0.0.0.0.0.0.0.0.0.1|2|3
1.3.6.1.2.1.4.34.1.3.4.20.254.128.0.0.0.0.0.0.0.0.0.0.0.0.0.2.0.0.0.9|2|9
1.3.6.1.2.1.4.34.1.3.9.1.1|2|4
1.3.6.1.2.1.4.34.1.4.1.4.192.0.2.1|2|1
1.3.6.1.2.1.4.34.1.4.2.16.32.1.13.184.0.0.0.0.0.0.0.0.0.0.0.1|2|2
1.3.6.1.2.1.4.34.1.5.1.4.192.0.2.1|6|1.3.6.1.2.1.4.32.1.5.3.1.4.192.0.2.0.24
1.3.6.1.2.1.4.34.1.5.2.16.32.1.13.184.0.0.0.0.0.0.0.0.0.0.0.1|6|1.3.6.1.2.1.4.32.1.5.3.2.16.32.1.13.184.0.0.0.0.0.0.0.0.0.0.0.0.64
1.3.6.1.2.1.4.34.1.5.2.16.254.128.0.0.0.0.0.0.0.0.0.0.0.0.0.1|6|0.0
1.3.6.1.2.1.4.34.1.6.1.4.192.0.2.1|2|2
1.3.6.1.2.1.4.34.1.6.2.16.32.1.13.184.0.0.0.0.0.0.0.0.0.0.0.1|2|4
1.3.6.1.2.1.4.34.1.6.2.16.254.128.0.0.0.0.0.0.0.0.0.0.0.0.0.1|2|5
)";

TEST(IpAddressTableFeature, EveryFamily) {
  struct Case {
    const char* name;
    const char* device;
    const char* want;
  } cases[] = {
      {"four families", kTable,
       R"({"ipAddresses":{)"
       R"("192.0.2.1":{"ipAddressAddrType":"ipv4","ipAddressIfIndex":3,"prefixLength":24,"ipAddressType":1,"ipAddressOrigin":2},)"
       R"("2001:db8::1":{"ipAddressAddrType":"ipv6","ipAddressIfIndex":3,"prefixLength":64,"ipAddressType":2,"ipAddressOrigin":4},)"
       R"("fe80::1":{"ipAddressAddrType":"ipv6","ipAddressIfIndex":3,"ipAddressOrigin":5},)"
       R"("fe80::2%9":{"ipAddressAddrType":"ipv6z","ipAddressIfIndex":9}}})"},
      {"no address table", "1.3.6.1.2.1.1.5.0|4|r1\n", "{}"},
  };
  for (const auto& c : cases) {
    for (int64_t reps : {1, 2, 25}) {
      SCOPED_TRACE(std::string(c.name) + ", max-repetitions " + std::to_string(reps));
      TestDevice dev(c.device, reps);
      auto got = collectIpAddressTable(dev.ctx, *dev.client);
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(json::Write(got->ToJson()), c.want);
    }
  }
}

TEST(IpAddressTableFeature, AWalkThatFailsFailsTheFeature) {
  const Error timeout = DeviceTimeout();
  for (uint64_t after : {0, 1}) {
    TestDevice dev(kTable, 2, after, timeout);
    auto got = collectIpAddressTable(dev.ctx, *dev.client);
    ASSERT_FALSE(got.ok()) << "after " << after;
    EXPECT_TRUE(got.error().Is(timeout)) << got.error().Message();
  }
}

TEST(IpAddressTableFeature, CorpusRowsAreReported) {
  const fs::path dir = ZV_DEVICE_CORPUS_DIR;
  if (!fs::exists(dir)) GTEST_SKIP() << "no device corpus at " << dir;
  constexpr std::string_view kTableRoot = "1.3.6.1.2.1.4.34.1.";
  int imported = 0;
  for (const auto& [name, rec] : CorpusRecordings(dir)) {
    // Distinct row indices over the columns: the name past the column arc.
    std::set<std::string> rows;
    std::istringstream in(rec);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind(kTableRoot, 0) != 0) continue;
      const std::string oid = line.substr(0, line.find('|'));
      rows.insert(oid.substr(oid.find('.', kTableRoot.size()) + 1));
    }
    if (rows.empty()) continue;
    SCOPED_TRACE(name);
    TestDevice dev(rec);
    ASSERT_TRUE(dev.client);
    auto got = collectIpAddressTable(dev.ctx, *dev.client);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    ++imported;
    EXPECT_EQ(got->IpAddresses.size(), rows.size());
  }
  EXPECT_GE(imported, 3);
}

}  // namespace
}  // namespace zv
