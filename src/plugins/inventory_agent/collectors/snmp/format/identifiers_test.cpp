// The identifier formatters against hand-written expectations: each row
// states the octets (as hex) and the text the backend must receive.
#include "plugins/inventory_agent/collectors/snmp/format/identifiers.h"

#include <gtest/gtest.h>

namespace zv {
namespace {

// "aa:bb:cc:dd:ee:ff" as the 17 octets of its text.
constexpr const char* kMacText = "61613a62623a63633a64643a65653a6666";

TEST(SnmpFormat, OctetsToHex) {
  struct {
    std::string octets, hex, colon;
  } cases[] = {
      {"", "", ""},
      {std::string("\x00\xab\x10", 3), "00ab10", "00:ab:10"},
      {"\x0f", "0f", "0f"},
      {std::string("\x00\x1a\x2b\x3c\x4d\x5e", 6), "001a2b3c4d5e", "00:1a:2b:3c:4d:5e"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HexEncode(c.octets), c.hex);
    EXPECT_EQ(ColonHex(c.octets), c.colon);
  }
}

TEST(SnmpFormat, MacAddress) {
  struct {
    const char* hex;
    const char* want;
  } cases[] = {
      {"", ""},
      {"001a2b3c4d5e", "00:1a:2b:3c:4d:5e"},
      {"0a1b", "0a:1b"},                  // any even length
      {"00112233445566778899", "00:11:22:33:44:55:66:77:88:99"},
      {"abc", "abc"},                     // odd: unchanged
      {"zzzz", "zz:zz"},                  // digits are not checked
  };
  for (const auto& c : cases) EXPECT_EQ(formatMacAddress(c.hex), c.want) << c.hex;
}

TEST(SnmpFormat, DecodeHexString) {
  struct {
    const char* hex;
    std::string want;
  } cases[] = {
      {"", ""},
      {"476930", "Gi0"},
      {"4769302f3100", "Gi0/1"},         // stops at the zero octet
      {"47693000ff", "Gi0"},             // what follows the zero octet is not looked at
      {"00", ""},
      {"0a0d09", "\n\r\t"},              // control characters are kept
      {"4A4b", "JK"},                    // either case of hex digit
      {"ff01", "ff01"},                  // an octet of 128 or above keeps the hex
      {"4780", "4780"},
      {"801", std::string("\x08\x01")},  // odd count: a leading 0 is added
      {"fff", "0fff"},                   // ... and kept when the hex is returned
      {"zz", "zz"},                      // not hex
      {"zzz", "0zzz"},
      {"47g9", "47g9"},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeHexString(c.hex), c.want) << c.hex;
}

TEST(SnmpFormat, NetworkAddress) {
  struct {
    const char* hex;
    const char* want;
  } cases[] = {
      {"010a000001", "10.0.0.1"},
      {"01c0a801fe", "192.168.1.254"},
      {"01ffffffff", "255.255.255.255"},
      {"02fe80000000000000021122fffe334455", "fe80:0000:0000:0000:0211:22ff:fe33:4455"},
      {"0220010db8000000000000000000000001", "2001:0db8:0000:0000:0000:0000:0000:0001"},
      {"030a000001", "030a000001"},      // unknown family
      {"010a0000", "010a0000"},          // too short for IPv4
      {"010a00000101", "010a00000101"},  // too long for IPv4
      {"020a000001", "020a000001"},      // IPv6 family with an IPv4 length
      {"010a0z0001", "010a0z0001"},      // undecodable digits
      {"zz0a000001", "zz0a000001"},
      {"01", "01"},
      {"0", "0"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(formatNetworkAddress(c.hex), c.want) << c.hex;

  EXPECT_EQ(formatNetworkAddressIPv4("01c0000201"), "192.0.2.1");
  EXPECT_EQ(formatNetworkAddressIPv4("01c00002"), "01c00002");
  EXPECT_EQ(formatNetworkAddressIPv6("0200000000000000000000000000000001"), "0000:0000:0000:0000:0000:0000:0000:0001");
  EXPECT_EQ(formatNetworkAddressIPv6("02000000"), "02000000");
}

TEST(SnmpFormat, ChassisId) {
  struct {
    int64_t subtype;
    std::string hex;
    std::string want;
  } cases[] = {
      {4, "001a2b3c4d5e", "00:1a:2b:3c:4d:5e"},
      {4, kMacText, "aa:bb:cc:dd:ee:ff"},  // a MAC address sent as its text
      {4, "0011223344", "00:11:22:33:44"},
      {4, "abc", "abc"},
      {4, "", ""},
      {1, "7377312d636861737369733100", "sw1-chassis1"},
      {2, "4769302f31", "Gi0/1"},
      {3, "706f727431", "port1"},
      {6, "657468300000", "eth0"},
      {7, "ff01", "ff01"},
      {7, "6c6f63616c", "local"},
      {5, "010a000001", "10.0.0.1"},
      {5, "030a000001", "030a000001"},
      {0, "001a2b3c4d5e", "001a2b3c4d5e"},  // subtypes without a form keep the hex
      {8, "4769302f31", "4769302f31"},
      {9, "4769302f31", "4769302f31"},
      {-1, "00", "00"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatChassisId(c.subtype, c.hex), c.want) << c.subtype << " " << c.hex;
}

TEST(SnmpFormat, PortId) {
  struct {
    int64_t subtype;
    std::string hex;
    std::string want;
  } cases[] = {
      {5, "4769302f3100", "Gi0/1"},
      {7, "ff01", "ff01"},
      {1, "75706c696e6b", "uplink"},
      {2, "3235", "25"},
      {6, "4769676162697445746865726e6574312f302f31", "GigabitEthernet1/0/1"},
      {3, "001a2b3c4d5e", "00:1a:2b:3c:4d:5e"},
      {3, kMacText, "61:61:3a:62:62:3a:63:63:3a:64:64:3a:65:65:3a:66:66"},  // only chassis ids get the text rule
      {4, "01c0a80001", "192.168.0.1"},
      {4, "04c0a80001", "04c0a80001"},
      {0, "4769302f31", "4769302f31"},
      {8, "4769302f31", "4769302f31"},
      {9, "4769302f31", "4769302f31"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatPortId(c.subtype, c.hex), c.want) << c.subtype << " " << c.hex;
}

TEST(SnmpFormat, SystemCapability) {
  using List = std::vector<int64_t>;
  struct {
    const char* hex;
    std::optional<List> want;
  } cases[] = {
      {"28", List{2, 4}},  // bridge and router
      {"2800", List{2, 4}},
      {"28ff", List{2, 4}},  // only the first octet counts
      {"28z", List{2, 4}},
      {"80", List{0}},
      {"01", List{7}},
      {"ff", List{0, 1, 2, 3, 4, 5, 6, 7}},
      {"00", List{}},
      {"", std::nullopt},
      {"2", std::nullopt},
      {"zz", std::nullopt},
      {"2z80", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseSystemCapability(c.hex), c.want) << c.hex;
}

}  // namespace
}  // namespace zv
