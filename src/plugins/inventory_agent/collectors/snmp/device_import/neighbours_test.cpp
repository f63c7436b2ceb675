// The LLDP and CDP features against recorded devices: identifier formats by
// subtype, capability bit maps, the key arcs of each table, the cache rule
// on the last-change values, and failures.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "json/json.h"
#include "plugins/inventory_agent/collectors/snmp/device_import/neighbours.h"
#include "plugins/inventory_agent/collectors/snmp/device_import/test_device.h"

namespace zv {
namespace {

// The table entry without its column number, which RemoteCell appends.
constexpr const char* kRemote = "1.0.8802.1.1.2.1.4.1.1";

// One remote table row (time mark 0, remote index 1) on a local port.
std::string RemoteCell(int column, int localPort, const std::string& tag, const std::string& value) {
  // Writes one recording line of the form name|tag|value. Column 5 on port 3 with tag 4x and value
  // 0102 gives 1.0.8802.1.1.2.1.4.1.1.5.0.3.1|4x|0102. Tag 4x takes the value as hex, and the
  // newline lets calls be joined.
  return std::string(kRemote) + "." + std::to_string(column) + ".0." + std::to_string(localPort) + ".1|" + tag + "|" +
         value + "\n";
}

// Comparing the written text checks the order of members and which ones are left out, as well as
// the values.
std::string Json(const json::Value& v) { return json::Write(v); }

// Puts each case on a local port of its own, walks the remote table once and checks all ports, so
// one recording covers every format.
TEST(Lldp, NeighbourIdentifiersAreFormattedByTheirSubtype) {
  struct Case {
    const char* what;
    int chassisSubtype;
    const char* chassisHex;
    const char* wantChassis;
    int portSubtype;  // 0: the row has no port id subtype
    const char* portHex;
    const char* wantPort;  // nullptr: no port id entry
  };
  // In a network address the first octet is the family: 01 c0 00 02 01 is IPv4 and 192.0.2.1. With
  // an octet missing, or with family 03, the hex is kept. In 6368617373697300706164 the text stops
  // at the zero octet and leaves "chassis". The octets 61 61 3a and so on are already the
  // characters "aa:", so that address is passed on as text.
  const Case cases[] = {
      {"MAC address and MAC address", 4, "001a2b3c4d5e", "00:1a:2b:3c:4d:5e", 3, "001a2b3c4d5f", "00:1a:2b:3c:4d:5f"},
      {"MAC address sent as its text; interface name", 4, "61613a62623a63633a64643a65653a6666", "aa:bb:cc:dd:ee:ff", 5,
       "4769312f302f31", "Gi1/0/1"},
      {"IPv4 network address; IPv6 network address", 5, "01c0000201", "192.0.2.1", 4,
       "02fe80000000000000021122fffe334455", "fe80:0000:0000:0000:0211:22ff:fe33:4455"},
      {"network address of the wrong length; unknown family", 5, "01c00002", "01c00002", 4, "03c0000201",
       "03c0000201"},
      {"locally assigned text; locally assigned text", 7, "53572d434f5245", "SW-CORE", 7, "67652d302f302f31",
       "ge-0/0/1"},
      {"chassis component cut at a zero octet; interface alias", 1, "6368617373697300706164", "chassis", 1,
       "75706c696e6b", "uplink"},
      {"binary interface alias; port component", 2, "ff00aa", "ff00aa", 2, "536c6f742032", "Slot 2"},
      {"port component with a control character; agent circuit id", 3, "61096230", "a\tb0", 6, "63697263756974", "circuit"},
      {"interface name; MAC address of five octets", 6, "6d676d7430", "mgmt0", 3, "001a2b3c4d", "00:1a:2b:3c:4d"},
      {"unknown subtypes keep the hex", 9, "0102", "0102", 8, "7a", "7a"},
      {"no port id subtype: no port id", 4, "001a2b3c4d60", "00:1a:2b:3c:4d:60", 0, "6574683031", nullptr},
  };
  std::string rec = "1.3.6.1.2.1.1.5.0|4|sw\n";
  // Ports count from 1 in case order. The checking loop below counts the same way, which ties a
  // case to its port.
  int port = 0;
  for (const Case& c : cases) {
    ++port;
    rec += RemoteCell(4, port, "2", std::to_string(c.chassisSubtype));
    rec += RemoteCell(5, port, "4x", c.chassisHex);
    // Leaving the row out, instead of sending a subtype of 0, is what makes FormatBySubtype drop
    // the port id.
    if (c.portSubtype) rec += RemoteCell(6, port, "2", std::to_string(c.portSubtype));
    rec += RemoteCell(7, port, "4x", c.portHex);
  }
  TestDevice dev(rec);
  DeviceLldpState s;
  // An Error converts to true when it holds a failure, so ASSERT_FALSE means the walk succeeded.
  ASSERT_FALSE(collectLldpRemoteTable(dev.ctx, *dev.client, s));
  port = 0;
  for (const Case& c : cases) {
    ++port;
    SCOPED_TRACE(c.what);
    // operator[] on a missing port inserts an empty value, which then fails the comparison, so a
    // lost row is still noticed.
    EXPECT_EQ(s.LldpRemChassisIdSubtype[port], uint64_t(c.chassisSubtype));
    EXPECT_EQ(s.LldpRemChassisId[port], c.wantChassis);
    if (c.wantPort) {
      EXPECT_EQ(s.LldpRemPortId[port], c.wantPort);
    } else {
      // Uses contains because operator[] would create the very entry that must be absent.
      EXPECT_FALSE(s.LldpRemPortId.contains(port));
      EXPECT_FALSE(s.LldpRemPortIdSubtype.contains(port));
    }
  }
}

// Traces the bit numbering: hex 28 is 20 plus 08, and counted from the most significant bit these
// are bits 2 and 4. Hex 0080 gives an empty list since its set bit lies in the second octet. An
// empty value has no first octet and gives null.
TEST(Lldp, CapabilityBitMapsBecomeCapabilityNumbers) {
  struct Case {
    const char* hex;
    const char* want;  // the remote map's entry
  };
  // Bit 0 is the octet's most significant bit; only the first octet counts.
  const Case cases[] = {
      {"28", "[2,4]"}, {"80", "[0]"}, {"01", "[7]"}, {"ffff", "[0,1,2,3,4,5,6,7]"}, {"0080", "[]"}, {"00", "[]"}, {"", "null"},
  };
  std::string rec = "1.3.6.1.2.1.1.5.0|4|sw\n";
  for (size_t i = 0; i < std::size(cases); ++i) {
    // The same bit map goes into the supported and the enabled column, so each case checks both
    // maps.
    rec += RemoteCell(11, int(i + 1), "4x", cases[i].hex);
    rec += RemoteCell(12, int(i + 1), "4x", cases[i].hex);
  }
  TestDevice dev(rec);
  DeviceLldpState s;
  ASSERT_FALSE(collectLldpRemoteTable(dev.ctx, *dev.client, s));
  // Checked through JSON because the difference between null and [] matters in the written form.
  const json::Value j = s.ToJson();
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].hex);
    const std::string key = std::to_string(i + 1);
    for (const char* map : {"lldpRemSysCapSupported", "lldpRemSysCapEnabled"}) {
      // The entry has to exist even when its value is null. The asserts also guard the pointers
      // that the next line follows.
      ASSERT_TRUE(j.Find(map) && j.Find(map)->Find(key)) << map;
      EXPECT_EQ(Json(*j.Find(map)->Find(key)), cases[i].want) << map;
    }
  }

  // The local scalars leave out both a missing and an all-zero first octet.
  for (const char* hex : {"", "00"}) {
    // Holds nothing but the two capability scalars, so the expected {} also shows that the missing
    // chassis id and names write nothing.
    TestDevice local(std::string("1.0.8802.1.1.2.1.3.5.0|4x|") + hex + "\n1.0.8802.1.1.2.1.3.6.0|4x|" + hex + "\n");
    DeviceLldpState l;
    ASSERT_FALSE(collectLldpScalars(local.ctx, *local.client, l));
    EXPECT_EQ(Json(l.ToJson()), "{}") << hex;
  }
}

// A switch with its own LLDP data, three local ports, neighbours on ports 1
// and 3 (port 3 has two: the one walked last is reported) and the LLDP-MED
// inventory of the neighbour on port 1.
constexpr const char* kLldpSwitch = R"(
1.0.8802.1.1.2.1.2.1.0|67|4711
1.0.8802.1.1.2.1.3.1.0|2|4
1.0.8802.1.1.2.1.3.2.0|4x|94f128a3c400
1.0.8802.1.1.2.1.3.3.0|4|acc1.lab.test
1.0.8802.1.1.2.1.3.4.0|4|Aruba JL253A
1.0.8802.1.1.2.1.3.5.0|4x|2800
1.0.8802.1.1.2.1.3.6.0|4x|20
1.0.8802.1.1.2.1.3.7.1.2.1|2|7
1.0.8802.1.1.2.1.3.7.1.2.2|2|5
1.0.8802.1.1.2.1.3.7.1.2.3|2|3
1.0.8802.1.1.2.1.3.7.1.3.1|4|1
1.0.8802.1.1.2.1.3.7.1.3.2|4|2
1.0.8802.1.1.2.1.3.7.1.3.3|4x|94f128a3c403
1.0.8802.1.1.2.1.3.7.1.3.4|4|orphan
1.0.8802.1.1.2.1.3.7.1.4.1|4|uplink
1.0.8802.1.1.2.1.3.7.1.4.3|4|phone port
1.0.8802.1.1.2.1.4.1.1.4.100.1.1|2|4
1.0.8802.1.1.2.1.4.1.1.4.100.3.7|2|7
1.0.8802.1.1.2.1.4.1.1.4.200.3.8|2|4
1.0.8802.1.1.2.1.4.1.1.5.100.1.1|4x|00005e005301
1.0.8802.1.1.2.1.4.1.1.5.100.3.7|4|old-phone
1.0.8802.1.1.2.1.4.1.1.5.200.3.8|4x|0004f2aabbcc
1.0.8802.1.1.2.1.4.1.1.6.100.1.1|2|5
1.0.8802.1.1.2.1.4.1.1.6.100.3.7|2|7
1.0.8802.1.1.2.1.4.1.1.6.200.3.8|2|3
1.0.8802.1.1.2.1.4.1.1.7.100.1.1|4|Te1/1/2
1.0.8802.1.1.2.1.4.1.1.7.100.3.7|4|1
1.0.8802.1.1.2.1.4.1.1.7.200.3.8|4x|0004f2aabbcc
1.0.8802.1.1.2.1.4.1.1.8.100.1.1|4|to acc1
1.0.8802.1.1.2.1.4.1.1.9.100.1.1|4|core1.lab.test
1.0.8802.1.1.2.1.4.1.1.9.200.3.8|4x|5365702dff
1.0.8802.1.1.2.1.4.1.1.10.100.1.1|4|Cisco IOS XE
1.0.8802.1.1.2.1.4.1.1.11.100.1.1|4x|28
1.0.8802.1.1.2.1.4.1.1.12.100.1.1|4x|20
1.0.8802.1.1.2.1.4.1.1.12.200.3.8|4x|
1.0.8802.1.1.2.1.5.4795.1.3.3.1.4.100.1.1|4|FOC1234X0AB
1.0.8802.1.1.2.1.5.4795.1.3.3.1.5.100.1.1|4|Cisco
1.0.8802.1.1.2.1.5.4795.1.3.3.1.6.100.1.1|4|C9300-24T
1.0.8802.1.1.2.1.5.4795.1.3.3.1.7.100.1.1|4|asset-17
)";

// Runs the whole feature on the recording above: the scalars, then three walks with different key
// arcs. Port 1 must come out as key 1 from arc 12 of a remote row, arc 15 of an inventory row and
// the last arc of a local port row.
TEST(Lldp, AFullRecordKeysEachTableByItsLocalPortArc) {
  // The walk must give the same record whatever the GETBULK size.
  for (int64_t reps : {1, 3, 25}) {
    SCOPED_TRACE(reps);
    TestDevice dev(kLldpSwitch, reps);
    // Without a previous cache the tables are walked whatever the last-change value is.
    auto got = collectLldp(dev.ctx, *dev.client, nullptr);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    ASSERT_TRUE(got.value() && got.value()->State);
    // The cache's copy of the scalar must agree with the one in the record, as the next run
    // compares against the copy.
    EXPECT_EQ(got.value()->LastChange, 4711u);
    // Port 4's id has no subtype row: dropped. Port 3's neighbours: the row
    // 200.3.8 is walked after 100.3.7 in every column, so it wins, and
    // columns it lacks keep the earlier row's values. The non-UTF-8 system
    // name is replaced character by character when written.
    EXPECT_EQ(Json(got.value()->State->ToJson()),
              R"({"lldpLocChassisIdSubtype":4,"lldpLocChassisId":"94:f1:28:a3:c4:00","lldpLocSysName":"acc1.lab.test",)"
              R"("lldpLocSysDesc":"Aruba JL253A","lldpLocSysCapSupported":[2,4],"lldpLocSysCapEnabled":[2],)"
              R"("lldpStatsRemTablesLastChangeTime":4711,)"
              R"("lldpLocPortIdSubtype":{"1":7,"2":5,"3":3},"lldpLocPortId":{"1":"1","2":"2","3":"94:f1:28:a3:c4:03"},)"
              R"("lldpLocPortDesc":{"1":"uplink","3":"phone port"},)"
              R"("lldpRemChassisIdSubtype":{"1":4,"3":4},"lldpRemChassisId":{"1":"00:00:5e:00:53:01","3":"00:04:f2:aa:bb:cc"},)"
              R"("lldpRemPortIdSubtype":{"1":5,"3":3},"lldpRemPortId":{"1":"Te1/1/2","3":"00:04:f2:aa:bb:cc"},)"
              R"("lldpRemPortDesc":{"1":"to acc1"},"lldpRemSysName":{"1":"core1.lab.test","3":"Sep-\ufffd"},)"
              R"("lldpRemSysDesc":{"1":"Cisco IOS XE"},"lldpRemSysCapSupported":{"1":[2,4]},)"
              R"("lldpRemSysCapEnabled":{"1":[2],"3":null},)"
              R"("lldpXMedRemSerialNum":{"1":"FOC1234X0AB"},"lldpXMedRemMfgName":{"1":"Cisco"},)"
              R"("lldpXMedRemModelName":{"1":"C9300-24T"},"lldpXMedRemAssetId":{"1":"asset-17"}})");
  }
}

// The LLDP-MED local inventory and a device without any LLDP data.
TEST(Lldp, ScalarsOfADeviceWithAndWithoutLldp) {
  // The chassis id is a network address: 01 is the family, and c6 33 64 01 are 198, 51, 100 and 1.
  // The recording has no system name, capabilities or last-change value, so those members are
  // missing from the expected text.
  TestDevice med(R"(
1.0.8802.1.1.2.1.3.1.0|2|5
1.0.8802.1.1.2.1.3.2.0|4x|01c6336401
1.0.8802.1.1.2.1.5.4795.1.2.5.0|4|SN-42
1.0.8802.1.1.2.1.5.4795.1.2.6.0|4|Polycom
1.0.8802.1.1.2.1.5.4795.1.2.7.0|4|VVX 450
1.0.8802.1.1.2.1.5.4795.1.2.8.0|4|desk 12
)");
  DeviceLldpState s;
  ASSERT_FALSE(collectLldpScalars(med.ctx, *med.client, s));
  EXPECT_EQ(Json(s.ToJson()),
            R"({"lldpLocChassisIdSubtype":5,"lldpLocChassisId":"198.51.100.1","lldpXMedLocSerialNum":"SN-42",)"
            R"("lldpXMedLocMfgName":"Polycom","lldpXMedLocModelName":"VVX 450","lldpXMedLocAssetId":"desk 12"})");
  EXPECT_EQ(med.Requests(), 1u);  // the eleven scalars in one Get

  // A device with no LLDP rows is not an error. The last-change value stays 0, the walks find
  // nothing, and the result is a cache with an empty but present record.
  TestDevice none("1.3.6.1.2.1.1.5.0|4|host\n");
  auto got = collectLldp(none.ctx, *none.client, nullptr);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(Json(got.value()->State->ToJson()), "{}");
}

// A CDP device: the globals, interfaces 1-3 (CDP off on 3), and neighbours
// on ifIndex 1 and 2 (two on 2: the last walked is reported), one of them
// with a binary device id.
constexpr const char* kCdpSwitch = R"(
1.3.6.1.4.1.9.9.23.1.1.1.1.2.1|2|1
1.3.6.1.4.1.9.9.23.1.1.1.1.2.2|2|1
1.3.6.1.4.1.9.9.23.1.1.1.1.2.3|2|2
1.3.6.1.4.1.9.9.23.1.1.1.1.6.1|4|GigabitEthernet1/0/1
1.3.6.1.4.1.9.9.23.1.1.1.1.6.2|4|GigabitEthernet1/0/2
1.3.6.1.4.1.9.9.23.1.2.1.1.3.1.5|2|1
1.3.6.1.4.1.9.9.23.1.2.1.1.3.2.8|2|1
1.3.6.1.4.1.9.9.23.1.2.1.1.3.2.9|2|1
1.3.6.1.4.1.9.9.23.1.2.1.1.4.1.5|4x|c0000216
1.3.6.1.4.1.9.9.23.1.2.1.1.4.2.8|4x|c0000217
1.3.6.1.4.1.9.9.23.1.2.1.1.4.2.9|4x|c0000218
1.3.6.1.4.1.9.9.23.1.2.1.1.5.1.5|4|Cisco IOS Software 16.12
1.3.6.1.4.1.9.9.23.1.2.1.1.6.1.5|4|SW1
1.3.6.1.4.1.9.9.23.1.2.1.1.6.2.8|4|ap-old
1.3.6.1.4.1.9.9.23.1.2.1.1.6.2.9|4x|534200570a
1.3.6.1.4.1.9.9.23.1.2.1.1.7.1.5|4|TenGigabitEthernet1/1/1
1.3.6.1.4.1.9.9.23.1.2.1.1.7.2.9|4|eth0
1.3.6.1.4.1.9.9.23.1.2.1.1.8.1.5|4|cisco WS-C3850-24T
1.3.6.1.4.1.9.9.23.1.2.1.1.9.1.5|4x|00000029
1.3.6.1.4.1.9.9.23.1.2.1.1.10.1.5|4|CAMPUS
1.3.6.1.4.1.9.9.23.1.2.1.1.11.1.5|2|100
1.3.6.1.4.1.9.9.23.1.2.1.1.12.1.5|2|3
1.3.6.1.4.1.9.9.23.1.2.1.1.24.1.5|67|5500
1.3.6.1.4.1.9.9.23.1.3.1.0|2|1
1.3.6.1.4.1.9.9.23.1.3.4.0|4|dsw1.lab.test
1.3.6.1.4.1.9.9.23.1.3.5.0|67|6000
1.3.6.1.4.1.9.9.23.1.3.7.0|2|3
)";

// A cache row ends in the local ifIndex and a second index, so ...6.2.9 belongs to interface 2.
// Interface 2 has rows 2.8 and 2.9, and the later one supplies address c0:00:02:18 and the device
// id. Interface 3 has an enable value of 2, which becomes false, and no name row, so it is missing
// from the name map.
TEST(Cdp, AFullRecordKeysNeighboursByTheLocalIfIndex) {
  for (int64_t reps : {1, 4, 25}) {
    SCOPED_TRACE(reps);
    TestDevice dev(kCdpSwitch, reps);
    auto got = collectCdp(dev.ctx, *dev.client, nullptr);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    // Taken from the same scalar that appears below as cdpGlobalLastChange.
    EXPECT_EQ(got.value()->LastChange, 6000u);
    // SW1 is text; octets with a zero or a control character are colon hex.
    EXPECT_EQ(Json(got.value()->State->ToJson()),
              R"({"cdpGlobalRun":true,"cdpGlobalDeviceId":"dsw1.lab.test","cdpGlobalDeviceIdFormat":3,)"
              R"("cdpGlobalLastChange":6000,"cdpInterfaceEnable":{"1":true,"2":true,"3":false},)"
              R"("cdpInterfaceName":{"1":"GigabitEthernet1/0/1","2":"GigabitEthernet1/0/2"},)"
              R"("cdpCacheAddressType":{"1":1,"2":1},"cdpCacheAddress":{"1":"c0:00:02:16","2":"c0:00:02:18"},)"
              R"("cdpCacheVersion":{"1":"Cisco IOS Software 16.12"},"cdpCacheDeviceId":{"1":"SW1","2":"53:42:00:57:0a"},)"
              R"("cdpCacheDevicePort":{"1":"TenGigabitEthernet1/1/1","2":"eth0"},)"
              R"("cdpCachePlatform":{"1":"cisco WS-C3850-24T"},"cdpCacheCapabilities":{"1":"00000029"},)"
              R"("cdpCacheVtpMgmtDomain":{"1":"CAMPUS"},"cdpCacheNativeVlan":{"1":100},"cdpCacheDuplex":{"1":3},)"
              R"("cdpCacheLastChange":{"1":5500}})");
  }
}

// The values 2 and 0 count as off, and so does a 1 sent as text (tag 4), because it does not
// convert to a number. In these cases the member is omitted and the object is empty.
TEST(Cdp, GlobalRunIsTrueOnlyForOne) {
  for (const auto& [value, want] : std::vector<std::pair<std::string, std::string>>{
           {"1.3.6.1.4.1.9.9.23.1.3.1.0|2|1", R"({"cdpGlobalRun":true})"},
           {"1.3.6.1.4.1.9.9.23.1.3.1.0|2|2", "{}"},
           {"1.3.6.1.4.1.9.9.23.1.3.1.0|2|0", "{}"},
           {"1.3.6.1.4.1.9.9.23.1.3.1.0|4|1", "{}"},
       }) {
    TestDevice dev(value + "\n");
    DeviceCdpState s;
    ASSERT_FALSE(collectCdpGlobals(dev.ctx, *dev.client, s));
    EXPECT_EQ(Json(s.ToJson()), want) << value;
  }
}

// The full recording with another last-change value, so a run on it differs from other runs in
// that one row.
std::string LldpRecording(uint64_t lastChange) {
  std::string rec(kLldpSwitch);
  const std::string from = "1.0.8802.1.1.2.1.2.1.0|67|4711";
  // The searched row must match the recording to the letter. If it is edited there and not here,
  // find returns npos and replace throws std::out_of_range.
  rec.replace(rec.find(from), from.size(), "1.0.8802.1.1.2.1.2.1.0|67|" + std::to_string(lastChange));
  return rec;
}

// The CDP counterpart, with the same dependence on the exact text of its row.
std::string CdpRecording(uint64_t lastChange) {
  std::string rec(kCdpSwitch);
  const std::string from = "1.3.6.1.4.1.9.9.23.1.3.5.0|67|6000";
  rec.replace(rec.find(from), from.size(), "1.3.6.1.4.1.9.9.23.1.3.5.0|67|" + std::to_string(lastChange));
  return rec;
}

// Runs the same five cases on either feature. Record appears in no parameter, so the caller names
// it, while Collect is deduced from the function passed in.
template <typename Record, typename Collect>
void CheckCacheRule(const char* feature, const std::function<std::string(uint64_t)>& recording, Collect collect) {
  struct Case {
    const char* what;
    // When false, the collector gets a null pointer and previousLastChange plays no part.
    bool previous;
    uint64_t previousLastChange;
    uint64_t deviceLastChange;
    bool hit;
  };
  const Case cases[] = {
      {"no previous cache", false, 0, 900, false},
      {"unchanged", true, 900, 900, true},
      {"changed", true, 900, 901, false},
      {"0 on both runs: never a hit", true, 0, 0, false},
      {"the device went to 0", true, 900, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(feature) + ": " + c.what);
    // The previous record is recognisably not what the device has now.
    auto previous = std::make_shared<NeighbourCache<Record>>();
    previous->LastChange = c.previousLastChange;
    // An empty record can be told from a fresh walk, since both recordings fill many fields.
    previous->State = std::make_shared<Record>();
    // Stays null for the case without a previous cache. Its type, a pointer to const, is the one
    // the collectors take and return.
    std::shared_ptr<const NeighbourCache<Record>> prev;
    if (c.previous) prev = previous;
    TestDevice dev(recording(c.deviceLastChange));
    auto got = collect(dev.ctx, *dev.client, prev);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    ASSERT_TRUE(got.value());
    if (c.hit) {
      // Compares pointers: a hit must hand back the same cache object and not an equal copy.
      EXPECT_EQ(got.value(), prev);
      EXPECT_EQ(dev.Requests(), 1u);  // the one Get of the scalars
    } else {
      // On a miss three things must hold: a new cache object, the value the device has now, and a
      // record that is no longer the empty one. More than one request shows that tables were
      // walked after the Get.
      EXPECT_NE(got.value(), prev);
      EXPECT_EQ(got.value()->LastChange, c.deviceLastChange);
      EXPECT_NE(*got.value()->State, Record{});
      EXPECT_GT(dev.Requests(), 1u);
    }
  }
}

// Both features are held to one rule, so a change to the comparison in one collector alone shows
// up here.
TEST(NeighbourCache, TheTablesAreWalkedUnlessTheLastChangeValueHolds) {
  CheckCacheRule<DeviceLldpState>("lldp", LldpRecording, collectLldp);
  CheckCacheRule<DeviceCdpState>("cdp", CdpRecording, collectCdp);
}

TEST(NeighbourCache, AFailureAnywhereFailsTheFeature) {
  // The device stops answering after n requests: the failure names the
  // walk it cut (at max-repetitions 25 each walk is one request).
  const std::string walk = "snmp: BulkWalkColumns: batch starting at ";
  const std::string timeout = DeviceTimeout().Message();
  struct Case {
    // The number of requests answered before the device goes silent, so n = 1 lets the Get through
    // and cuts the first walk.
    uint64_t n;
    std::string lldp, cdp;  // "": the feature needs fewer requests
  };
  // At n = 0 the Get itself fails, and its error is passed on without the walk prefix. After that
  // the message names the first column of the batch that was cut, which pins the order of the
  // walks: local ports, remote table, inventory. LLDP needs four requests and CDP three.
  const Case cases[] = {
      {0, timeout, timeout},
      {1, walk + "1.0.8802.1.1.2.1.3.7.1.2: " + timeout, walk + "1.3.6.1.4.1.9.9.23.1.1.1.1.2: " + timeout},
      {2, walk + "1.0.8802.1.1.2.1.4.1.1.4: " + timeout, walk + "1.3.6.1.4.1.9.9.23.1.2.1.1.3: " + timeout},
      {3, walk + "1.0.8802.1.1.2.1.5.4795.1.3.3.1.4: " + timeout, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    // A fresh device for each feature, so that the count of answered requests starts again.
    TestDevice lldp(kLldpSwitch, 25, c.n, DeviceTimeout());
    auto l = collectLldp(lldp.ctx, *lldp.client, nullptr);
    ASSERT_FALSE(l.ok());
    EXPECT_EQ(l.error().Message(), c.lldp);
    // With three requests answered CDP completes, so there is no failure to check.
    if (c.cdp.empty()) continue;
    TestDevice cdp(kCdpSwitch, 25, c.n, DeviceTimeout());
    auto r = collectCdp(cdp.ctx, *cdp.client, nullptr);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), c.cdp);
  }
  // Values of the wrong type convert to the empty value and never fail.
  TestDevice garbage(R"(
1.0.8802.1.1.2.1.3.1.0|4|four
1.0.8802.1.1.2.1.3.2.0|2|17
1.0.8802.1.1.2.1.4.1.1.4.0.1.1|4x|ff
1.0.8802.1.1.2.1.4.1.1.5.0.1.1|6|1.3.6.1
1.0.8802.1.1.2.1.4.1.1.11.0.1.1|2|40
1.3.6.1.4.1.9.9.23.1.2.1.1.6.1.1|2|7
)");
  // One recording serves both collectors, as each asks for its own names. It has no last-change
  // row for either, and there is no previous cache, so all the tables are walked and the odd rows
  // do reach the converters.
  auto l = collectLldp(garbage.ctx, *garbage.client, nullptr);
  ASSERT_TRUE(l.ok()) << l.error().Message();
  auto c = collectCdp(garbage.ctx, *garbage.client, nullptr);
  ASSERT_TRUE(c.ok()) << c.error().Message();
}

}  // namespace
}  // namespace zv
