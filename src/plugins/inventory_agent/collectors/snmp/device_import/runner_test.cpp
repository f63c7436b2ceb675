// The device import as the task engine runs it: a collection item of type
// "SNMP" made by the collector's factory, a recorded device behind the
// in-memory agent, the response document, the counters and the state
// carried from one run to the next.
#include "plugins/inventory_agent/collectors/snmp/device_import/runner.h"

#include <gtest/gtest.h>

#include "plugins/inventory_agent/collectors/snmp/testing/collection_fixture.h"

namespace zv {
namespace {

using ::zv::testing::FailureCase;

std::string Json(const json::Value& v) { return json::Write(v); }

// Two ports and a VLAN interface; ifTableLastChange set so that the second
// run can hit the interface cache.
constexpr std::string_view kSwitch = R"(
1.3.6.1.2.1.1.1.0|4|Test switch OS 1.0
1.3.6.1.2.1.1.2.0|6|1.3.6.1.4.1.99999.1
1.3.6.1.2.1.1.5.0|4|sw-test
1.3.6.1.2.1.1.7.0|2|6
1.3.6.1.2.1.2.2.1.2.1|4|port 1
1.3.6.1.2.1.2.2.1.2.2|4|port 2
1.3.6.1.2.1.2.2.1.2.10|4|vlan 10
1.3.6.1.2.1.2.2.1.3.1|2|6
1.3.6.1.2.1.2.2.1.3.2|2|6
1.3.6.1.2.1.2.2.1.3.10|2|136
1.3.6.1.2.1.2.2.1.5.1|66|1000000000
1.3.6.1.2.1.2.2.1.5.2|66|4294967295
1.3.6.1.2.1.2.2.1.5.10|66|0
1.3.6.1.2.1.2.2.1.6.1|4x|001a2b3c4d01
1.3.6.1.2.1.2.2.1.6.2|4x|001a2b3c4d02
1.3.6.1.2.1.2.2.1.6.10|4x|001a2b3c4d00
1.3.6.1.2.1.4.20.1.1.10.0.0.1|64x|0a000001
1.3.6.1.2.1.4.20.1.2.10.0.0.1|2|10
1.3.6.1.2.1.4.20.1.3.10.0.0.1|64x|ffffff00
1.3.6.1.2.1.31.1.1.1.1.1|4|Gi1
1.3.6.1.2.1.31.1.1.1.1.2|4|Te2
1.3.6.1.2.1.31.1.1.1.1.10|4|Vlan10
1.3.6.1.2.1.31.1.1.1.15.1|66|1000
1.3.6.1.2.1.31.1.1.1.15.2|66|10000
1.3.6.1.2.1.31.1.1.1.15.10|66|0
1.3.6.1.2.1.31.1.1.1.18.1|4|uplink
1.3.6.1.2.1.31.1.2.1.3.10.1|2|1
1.3.6.1.2.1.31.1.2.1.3.10.2|2|1
1.3.6.1.2.1.31.1.5.0|67|12345
)";

// Asks for ten features. The four with their own test further down are left out, since their
// members would follow "oidSupport" and change the key list expected here.
constexpr const char* kAll =
    R"({"device_query_interfaces":true,"device_query_addresses":true,"device_query_routes":true,"topo_query_lldp":true,"topo_query_cdp":true,"device_query_vlans":true,"device_query_duplex":true,"device_query_lags":true,"device_query_oid_support":true,"device_query_extended_interface":true})";

class DeviceImportTest : public ::zv::testing::SnmpCollectionTest {
 protected:
  // The three texts are the collection type, the item's id, which comes back as Response.Id, and
  // the target host. Registering in every test is harmless because RegisterDeviceImport acts only
  // once per process.
  DeviceImportTest() : SnmpCollectionTest({"device_import", "ci-7", "192.0.2.7"}) {
    RegisterDeviceImport();
    Load(kSwitch);
  }
};

TEST_F(DeviceImportTest, IdentityAloneWithoutParameters) {
  // The counters are global and other tests move them too, so the tests compare differences and
  // not absolute values.
  const uint64_t ok = DeviceImportCmdStats.Success;
  for (const std::string params : {"", "{}"}) {
    auto r = Run(params);
    ASSERT_FALSE(r.Err);
    EXPECT_EQ(r.Response.Status, "OK");
    EXPECT_EQ(r.Response.Id, "ci-7");
    json::Value d = Data(r);
    // No "status", because no feature was requested, and no "credentialId", because a registered
    // run has the id 0.
    EXPECT_EQ(Keys(d), (std::vector<std::string>{"target", "port", "sampleTimestampMs", "deviceInfo", "snmpMeta"}));
    EXPECT_EQ(d.Find("target")->Text(), "192.0.2.7");
    EXPECT_EQ(json::Write(*d.Find("port")), "161");  // the target gave 0
    EXPECT_EQ(d.Find("deviceInfo")->Find("sysName")->Text(), "sw-test");
    // The address of the interface with the lowest index: row 1 holds the bytes 001a2b3c4d01,
    // written here with colons.
    EXPECT_EQ(d.Find("deviceInfo")->Find("ifPhysAddress")->Text(), "00:1a:2b:3c:4d:01");
    EXPECT_EQ(d.Find("snmpMeta")->Find("status")->Text(), "OK");
  }
  // One success for each of the two parameter texts.
  EXPECT_EQ(DeviceImportCmdStats.Success, ok + 2);
}

TEST_F(DeviceImportTest, EveryFeatureRequestedEachPassesOrFailsAlone) {
  auto r = Run(kAll);
  ASSERT_FALSE(r.Err);
  EXPECT_EQ(r.Response.Status, "OK");
  json::Value d = Data(r);
  // The order is that of DeviceImportStatus::ToJson, not that of the keys in kAll.
  EXPECT_EQ(json::Write(*d.Find("status")),
            R"({"device_query_oid_support":"pass","device_query_extended_interface":"pass","device_query_interfaces":"pass","device_query_addresses":"pass","device_query_routes":"pass","device_query_duplex":"pass","device_query_vlans":"pass","device_query_lags":"pass","topo_query_lldp":"pass","topo_query_cdp":"pass"})");
  // Members only for features that passed, in the response's order; the
  // stack and the interface maps merged into one record.
  EXPECT_EQ(Keys(d), (std::vector<std::string>{"target", "port", "sampleTimestampMs", "deviceInfo", "status", "interfaces",
                                               "addresses", "lldp", "cdp", "routes", "duplexStatus", "vlans", "lags",
                                               "oidSupport", "snmpMeta"}));
  // A device without the tables: the members are there, empty.
  for (const char* empty : {"lldp", "cdp", "routes", "duplexStatus", "lags"}) EXPECT_EQ(json::Write(*d.Find(empty)), "{}") << empty;
  // Not {}, because the two nested records are written even when they hold nothing.
  EXPECT_EQ(json::Write(*d.Find("vlans")), R"({"selvikVlanState":{},"juniperVlanState":{}})");
  // The table values are those of the first row of each column: ifType 6 from interface 1,
  // ifStackStatus 1 from row 10.1 and the interface index 10 of address 10.0.0.1.
  EXPECT_EQ(json::Write(*d.Find("oidSupport")),
            R"({"sysDescr":"Test switch OS 1.0","ifType":6,"ifStackStatus":1,"ipAdEntIfIndex":10})");
  const json::Value& ifs = *d.Find("interfaces");
  // Keys sort as text, so "10" stands between "1" and "2".
  EXPECT_EQ(json::Write(*ifs.Find("ifName")), R"({"1":"Gi1","10":"Vlan10","2":"Te2"})");
  // The speeds follow the high-speed column, which counts in millions of bits per second: 1000
  // gives 1000000000 and 10000 gives 10000000000. For port 2 the 32-bit column could only show its
  // maximum, 4294967295. Interface 10 reports 0 in both and is still listed.
  EXPECT_EQ(json::Write(*ifs.Find("ifSpeedBps")), R"({"1":1000000000,"10":0,"2":10000000000})");
  ASSERT_TRUE(ifs.Find("ifStackStatus"));
  // One entry each for the rows 10.1 and 10.2. Only the number is checked, since the keys are
  // hashes of the index arcs.
  EXPECT_EQ(ifs.Find("ifStackStatus")->AsObject().size(), 2u);
  // Both maps are keyed by the interface index 10 that the address row names, not by the address.
  // The mask bytes ffffff00 become 255.255.255.0.
  EXPECT_EQ(json::Write(*d.Find("addresses")), R"({"ipAddress":{"10":"10.0.0.1"},"netmask":{"10":"255.255.255.0"}})");
  EXPECT_FALSE(logs.Contains(R"("msg":"optional import sub-feature failed")"));
}

TEST_F(DeviceImportTest, TheSecondRunHitsTheInterfaceCacheWithFreshSpeeds) {
  auto first = Run(R"({"device_query_interfaces":true})");
  ASSERT_EQ(first.Response.Status, "OK");
  ASSERT_TRUE(first.State.has_value());
  // Read before the device is loaded again, because the count starts afresh with Load; the check
  // further down that it equals the second run's own count depends on that.
  const uint64_t firstRequests = agent->Requests();
  // The device changes a speed but not ifTableLastChange: names come from
  // the cache, the speed is read again.
  std::string changed(kSwitch);
  // The line break belongs to the search text, so the match is the complete row of interface 1 and
  // nothing longer.
  const std::string speed = "1.3.6.1.2.1.31.1.1.1.15.1|66|1000\n";
  changed.replace(changed.find(speed), speed.size(), "1.3.6.1.2.1.31.1.1.1.15.1|66|2500\n");
  Load(changed);
  auto second = Run(R"({"device_query_interfaces":true})", first.State);
  ASSERT_EQ(second.Response.Status, "OK");
  const json::Value a = Data(first), b = Data(second);
  EXPECT_EQ(json::Write(*b.Find("interfaces")->Find("ifName")), json::Write(*a.Find("interfaces")->Find("ifName")));
  // Only interface 1 moves, from 1000 to 2500 million bits per second. The other two speeds are
  // read again with the same result.
  EXPECT_EQ(json::Write(*b.Find("interfaces")->Find("ifSpeedBps")), R"({"1":2500000000,"10":0,"2":10000000000})");
  // The saving shows in the accounting of the run.
  const uint64_t r1 = b.Find("snmpMeta")->Find("requestCount")->GetUint64().value();
  // The second run must need fewer requests: with the last-change value still 12345 it takes the
  // names and other cached columns from the first run's state.
  const uint64_t r0 = a.Find("snmpMeta")->Find("requestCount")->GetUint64().value();
  EXPECT_LT(r1, r0);
  EXPECT_EQ(agent->Requests(), r1);
  EXPECT_GT(firstRequests, 0u);
}

TEST_F(DeviceImportTest, AFailedInterfaceFeatureKeepsThePreviousCache) {
  auto first = Run(R"({"device_query_interfaces":true})");
  // The state travels as std::any, and the cast has to name exactly the type the runner stores, a
  // shared_ptr to const ImportState; any other type throws.
  auto prev = std::any_cast<std::shared_ptr<const ImportState>>(first.State);
  ASSERT_TRUE(prev && prev->Interfaces);
  // The device stops answering after the identity (one Get, the entity walk
  // and the first-interface GetNext).
  agent->FailAfter(3, Error::New("request timeout (after 1 retries)"));
  auto second = Run(R"({"device_query_interfaces":true})", first.State);
  // A failed feature does not fail the run: the response stays OK, and the failure shows in the
  // status member and in the missing "interfaces".
  ASSERT_EQ(second.Response.Status, "OK");
  EXPECT_EQ(json::Write(*Data(second).Find("status")), R"({"device_query_interfaces":"fail"})");
  EXPECT_FALSE(Data(second).Find("interfaces"));
  auto kept = std::any_cast<std::shared_ptr<const ImportState>>(second.State);
  // Compares pointers, so the state must carry the same cache object and not merely an equal one.
  EXPECT_EQ(kept->Interfaces, prev->Interfaces);
}

// The switch with LLDP and CDP neighbours whose tables last changed at 500
// and 700.
std::string WithNeighbours() {
  return std::string(kSwitch) + R"(
1.0.8802.1.1.2.1.2.1.0|67|500
1.0.8802.1.1.2.1.3.3.0|4|sw-test
1.0.8802.1.1.2.1.4.1.1.9.0.1.1|4|core1
1.3.6.1.4.1.9.9.23.1.2.1.1.6.2.1|4|SW1
1.3.6.1.4.1.9.9.23.1.3.5.0|67|700
)";
}

TEST_F(DeviceImportTest, NeighbourCachesAreReusedCarriedAndKeptOnFailure) {
  Load(WithNeighbours());
  // Both features keep a cache of their own, and one parameter text is used for three of the four
  // runs so that only the device and the state differ.
  const char* neighbours = R"({"topo_query_lldp":true,"topo_query_cdp":true})";
  auto first = Run(neighbours);
  ASSERT_EQ(first.Response.Status, "OK");
  const json::Value a = Data(first);
  EXPECT_EQ(Json(*a.Find("lldp")->Find("lldpRemSysName")), R"({"1":"core1"})");
  // The key is the first index arc of the row 2.1, the local interface 2.
  EXPECT_EQ(Json(*a.Find("cdp")->Find("cdpCacheDeviceId")), R"({"2":"SW1"})");
  auto kept = std::any_cast<std::shared_ptr<const ImportState>>(first.State);
  ASSERT_TRUE(kept->Lldp && kept->Cdp);
  // These are the last-change values of the loaded device. The next run compares against them to
  // decide whether the tables need walking again.
  EXPECT_EQ(kept->Lldp->LastChange, 500u);
  EXPECT_EQ(kept->Cdp->LastChange, 700u);

  // Unchanged last-change values: one Get each after the identity's three
  // requests, and exactly the first run's records.
  auto second = Run(neighbours, first.State);
  const json::Value b = Data(second);
  EXPECT_EQ(b.Find("snmpMeta")->Find("requestCount")->GetUint64().value(), 3u + 2u);
  EXPECT_EQ(Json(*b.Find("lldp")), Json(*a.Find("lldp")));
  EXPECT_EQ(Json(*b.Find("cdp")), Json(*a.Find("cdp")));
  auto reused = std::any_cast<std::shared_ptr<const ImportState>>(second.State);
  // Pointer equality again: a hit returns the old cache itself, without building a copy.
  EXPECT_EQ(reused->Lldp, kept->Lldp);
  EXPECT_EQ(reused->Cdp, kept->Cdp);

  // Not requested: carried unchanged.
  auto third = Run(R"({"device_query_addresses":true})", second.State);
  auto carried = std::any_cast<std::shared_ptr<const ImportState>>(third.State);
  EXPECT_EQ(carried->Lldp, kept->Lldp);
  EXPECT_EQ(carried->Cdp, kept->Cdp);

  // The tables changed but the device stops answering after the identity:
  // both fail, neither member is written, the caches stay.
  std::string changed = WithNeighbours();
  // Replaces the seven characters "|67|500". Only the LLDP value changes, to 501, so its cache no
  // longer matches; CDP still reads 700 but fails as well, because the device is silent by the
  // time it is asked.
  changed.replace(changed.find("|67|500"), 7, "|67|501");
  Load(changed);
  agent->FailAfter(3, Error::New("request timeout (after 1 retries)"));
  auto fourth = Run(neighbours, third.State);
  ASSERT_EQ(fourth.Response.Status, "OK");
  const json::Value d = Data(fourth);
  EXPECT_EQ(Json(*d.Find("status")), R"({"topo_query_lldp":"fail","topo_query_cdp":"fail"})");
  EXPECT_FALSE(d.Find("lldp"));
  EXPECT_FALSE(d.Find("cdp"));
  auto after = std::any_cast<std::shared_ptr<const ImportState>>(fourth.State);
  // The old caches survive with their old last-change values, so the next successful run sees 501
  // against 500 and walks the LLDP tables again.
  EXPECT_EQ(after->Lldp, kept->Lldp);
  EXPECT_EQ(after->Cdp, kept->Cdp);
  // The warning carries the feature's short name "lldp", not the parameter name used in the
  // status.
  EXPECT_TRUE(logs.Contains(R"x("feature":"lldp","err":"request timeout (after 1 retries)")x"));
}

TEST_F(DeviceImportTest, FailuresAreFailedResponsesWithTheirCause) {
  // The first two cases fail from the very first request, so the identity cannot be read; the
  // message then chains the collection type, the stage and the cause. The last two are refused
  // while decoding the parameters, before any request, and name the field or the kind of value
  // that was wrong.
  const FailureCase cases[] = {
      {"silent device", "", 0, Error::New("request timeout (after 1 retries)"),
       "device_import: device_info: request timeout (after 1 retries)", "ERROR_TIMEOUT", true},
      {"wrong password", "", 0, Error::New("snmpv3: authentication failure (wrong digest)"),
       "device_import: device_info: snmpv3: authentication failure (wrong digest)", "ERROR_CREDS", true},
      {"parameters of the wrong type", R"({"device_query_interfaces":"yes"})", 0, Error(),
       "device_import: params decode: json: field DeviceImportConfig.device_query_interfaces: cannot unmarshal string into bool",
       "", false},
      {"parameters that are not an object", R"([true])", 0, Error(),
       "device_import: params decode: json: cannot unmarshal array into Go value of type DeviceImportConfig", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set anew for every case, so a failure armed by an earlier case does not reach the ones that
    // should fail on their parameters alone.
    agent->FailAfter(c.failAfter, c.failWith);
    const uint64_t failed = DeviceImportCmdStats.Failed;
    auto r = Run(c.params);
    EXPECT_EQ(Outcome(r), "FAILED 594: " + c.message);
    // A run that reached the querying stage still answers with a document whose metadata
    // classifies the error; a refused run has no document at all.
    if (*c.metaStatus) {
      EXPECT_EQ(Data(r).Find("snmpMeta")->Find("status")->Text(), c.metaStatus);
    } else {
      EXPECT_TRUE(r.Response.Data.empty());
    }
    // Refused parameters do not count as a failed collection, so the counter moves only in the
    // first two cases.
    EXPECT_EQ(DeviceImportCmdStats.Failed, failed + (c.counted ? 1 : 0));
  }
}

// The inventory behind flags of its own (802.1Q VLANs, entities, address
// table, LLDP management addresses): off unless asked for; asked for, a
// status and a member of their own after every other feature's, and on a
// failure the status alone.
TEST_F(DeviceImportTest, AddedInventoryOnlyWhenRequested) {
  // The flag is the parameter and status key, the feature is the name in the log, and the member
  // is the key in the response.
  struct Case {
    const char* flag;
    const char* feature;
    const char* member;
  } cases[] = {
      {"device_query_dot1q_vlans", "dot1q_vlans", "dot1qVlans"},
      {"device_query_entities", "entities", "entities"},
      {"device_query_ip_address_table", "ip_address_table", "ipAddressTable"},
      {"topo_query_lldp_management_addresses", "lldp_management_addresses", "lldpManagementAddresses"},
  };
  // The identity alone, to know after how many requests the features start.
  const uint64_t before = agent->Requests();
  ASSERT_FALSE(Run("{}").Err);
  // Measured instead of written as a number, so the failure below still lands on the first feature
  // request if the identity comes to need more or fewer requests.
  const uint64_t identity = agent->Requests() - before;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flag);
    // The quoted key with its colon, for instance "device_query_entities":, from which both the
    // parameters and the expected status texts are put together.
    const std::string flag = std::string("\"") + c.flag + "\":";
    // Clears the timeout that the end of the previous pass left armed; otherwise the runs with the
    // flag off and on would fail too.
    agent->FailAfter(0, Error());
    // The addresses are requested alongside so that there is a status member in which the
    // switched-off feature can be seen to be missing.
    auto off = Run("{" + flag + R"(false,"device_query_addresses":true})");
    ASSERT_FALSE(off.Err);
    EXPECT_EQ(json::Write(*Data(off).Find("status")), R"({"device_query_addresses":"pass"})");
    EXPECT_FALSE(Data(off).Find(c.member));

    // Paired with a feature that runs earlier, which lets the checks below pin the order of the
    // statuses and of the members.
    auto on = Run("{" + flag + R"(true,"device_query_oid_support":true})");
    ASSERT_FALSE(on.Err);
    json::Value d = Data(on);
    EXPECT_EQ(json::Write(*d.Find("status")),
              std::string(R"({"device_query_oid_support":"pass",)") + flag + R"("pass"})");
    EXPECT_EQ(Keys(d), (std::vector<std::string>{"target", "port", "sampleTimestampMs", "deviceInfo", "status",
                                                 "oidSupport", c.member, "snmpMeta"}));
    // A device without the table is a pass with an empty record, unlike the failure below, which
    // writes no member.
    EXPECT_EQ(json::Write(*d.Find(c.member)), "{}");  // the device has none of the tables

    // Lets exactly the identity's requests through, so the run succeeds and the feature's first
    // request times out.
    agent->FailAfter(identity, Error::New("request timeout (after 1 retries)"));
    auto failed = Run("{" + flag + "true}");
    ASSERT_FALSE(failed.Err);
    EXPECT_EQ(json::Write(*Data(failed).Find("status")), "{" + flag + R"("fail"})");
    EXPECT_FALSE(Data(failed).Find(c.member));
    EXPECT_TRUE(logs.Contains(std::string(R"("feature":")") + c.feature + "\""));
  }
}

TEST_F(DeviceImportTest, EmbeddedImportReportsTheCredentialAndKeepsNoState) {
  SnmpCollectParams p;
  // A port other than the default, so that the check below shows the target's own port being
  // reported.
  p.Target = SnmpTarget{"192.0.2.7", 1161, "udp"};
  p.Auth.Version = "2c";
  p.Auth.Community = "public";
  p.Params.ApplyDefaultsIfUnset();
  p.Sessions = agent;
  DeviceImportConfig cfg;
  cfg.QueryAddresses = true;
  // Taken before the import because an embedded run must leave the collection's global counters
  // alone, even though it sends requests.
  const uint64_t requests = DeviceImportCmdStats.Requests;
  auto r = RunEmbeddedImport(Context::Background(), p, cfg, 42);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  const std::string text = json::Write(r->ToJson());
  EXPECT_NE(text.find(R"("port":1161,)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("credentialId":42,)"), std::string::npos) << text;
  // The chosen feature runs as it does in a registered collection, although the flags come from a
  // config built in code and not from JSON.
  EXPECT_NE(text.find(R"("addresses":{"ipAddress":{"10":"10.0.0.1"})"), std::string::npos) << text;
  EXPECT_EQ(DeviceImportCmdStats.Requests, requests);
  // The context is cancelled before the call, so the import returns the context's own error at its
  // first check, and that error must still be recognisable as a cancellation.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  auto cancelled = RunEmbeddedImport(ctx, p, cfg, 42);
  ASSERT_FALSE(cancelled.ok());
  EXPECT_TRUE(cancelled.error().Is(ErrCanceled()));
}

}  // namespace
}  // namespace zv
