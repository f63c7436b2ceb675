// Interface metrics as the task engine runs them: a collection item of type
// "SNMP" made by the collector's factory, a recorded device behind the
// in-memory agent, the rows of the response, the deltas between runs and
// the state carried from one run to the next.
#include "plugins/inventory_agent/collectors/snmp/interface_metrics/interface_metrics.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "plugins/inventory_agent/collectors/snmp/testing/collection_fixture.h"

namespace zv {
namespace {

using ::zv::testing::FailureCase;

// Interface 1 has the high-capacity objects and 32-bit counters that
// disagree with them; interface 2 has the 32-bit ifTable only, its
// ifInOctets close to 2^32.
const std::map<std::string, std::string> kDevice = {
    {"1.3.6.1.2.1.1.3.0", "67|100000"},
    {"1.3.6.1.2.1.2.2.1.4.1", "2|1500"},
    {"1.3.6.1.2.1.2.2.1.5.1", "66|1000000000"},
    {"1.3.6.1.2.1.2.2.1.7.1", "2|1"},
    {"1.3.6.1.2.1.2.2.1.8.1", "2|1"},
    {"1.3.6.1.2.1.2.2.1.9.1", "67|4200"},
    {"1.3.6.1.2.1.2.2.1.10.1", "65|705032704"},
    {"1.3.6.1.2.1.2.2.1.11.1", "65|999"},
    {"1.3.6.1.2.1.2.2.1.12.1", "65|77"},
    {"1.3.6.1.2.1.2.2.1.13.1", "65|5"},
    {"1.3.6.1.2.1.2.2.1.14.1", "65|3"},
    {"1.3.6.1.2.1.2.2.1.15.1", "65|7"},
    {"1.3.6.1.2.1.2.2.1.16.1", "65|1705032704"},
    {"1.3.6.1.2.1.2.2.1.17.1", "65|888"},
    {"1.3.6.1.2.1.2.2.1.18.1", "65|66"},
    {"1.3.6.1.2.1.2.2.1.19.1", "65|6"},
    {"1.3.6.1.2.1.2.2.1.20.1", "65|4"},
    {"1.3.6.1.2.1.2.2.1.21.1", "66|0"},
    {"1.3.6.1.2.1.10.7.2.1.19.1", "2|3"},
    {"1.3.6.1.2.1.31.1.1.1.6.1", "70|5000000000"},
    {"1.3.6.1.2.1.31.1.1.1.7.1", "70|1000"},
    {"1.3.6.1.2.1.31.1.1.1.8.1", "70|10"},
    {"1.3.6.1.2.1.31.1.1.1.9.1", "70|1"},
    {"1.3.6.1.2.1.31.1.1.1.10.1", "70|6000000000"},
    {"1.3.6.1.2.1.31.1.1.1.11.1", "70|2000"},
    {"1.3.6.1.2.1.31.1.1.1.12.1", "70|20"},
    {"1.3.6.1.2.1.31.1.1.1.13.1", "70|2"},
    {"1.3.6.1.2.1.31.1.1.1.15.1", "66|1000"},
    {"1.3.6.1.2.1.31.1.1.1.17.1", "2|1"},
    {"1.3.6.1.2.1.31.1.1.1.19.1", "67|0"},
    {"1.3.6.1.2.1.31.1.1.1.2.1", "65|9"},
    {"1.3.6.1.2.1.31.1.1.1.3.1", "65|9"},
    {"1.3.6.1.2.1.31.1.1.1.4.1", "65|9"},
    {"1.3.6.1.2.1.31.1.1.1.5.1", "65|9"},
    {"1.3.6.1.2.1.2.2.1.4.2", "2|1500"},
    {"1.3.6.1.2.1.2.2.1.5.2", "66|100000000"},
    {"1.3.6.1.2.1.2.2.1.7.2", "2|1"},
    {"1.3.6.1.2.1.2.2.1.8.2", "2|2"},
    {"1.3.6.1.2.1.2.2.1.9.2", "67|0"},
    {"1.3.6.1.2.1.2.2.1.10.2", "65|4294967000"},
    {"1.3.6.1.2.1.2.2.1.11.2", "65|50"},
    {"1.3.6.1.2.1.2.2.1.12.2", "65|5"},
    {"1.3.6.1.2.1.2.2.1.13.2", "65|0"},
    {"1.3.6.1.2.1.2.2.1.14.2", "65|0"},
    {"1.3.6.1.2.1.2.2.1.15.2", "65|0"},
    {"1.3.6.1.2.1.2.2.1.16.2", "65|300"},
    {"1.3.6.1.2.1.2.2.1.17.2", "65|60"},
    {"1.3.6.1.2.1.2.2.1.18.2", "65|6"},
    {"1.3.6.1.2.1.2.2.1.19.2", "65|0"},
    {"1.3.6.1.2.1.2.2.1.20.2", "65|0"},
};

// Changes to kDevice: a value "" removes the record.
using Changes = std::map<std::string, std::string>;

class InterfaceMetricsTest : public ::zv::testing::SnmpCollectionTest {
 protected:
  InterfaceMetricsTest() : SnmpCollectionTest({"interface_metrics", "ci-9", "192.0.2.9"}) {
    RegisterInterfaceMetrics();
    Load({});
  }
  void Load(const Changes& changes) {
    std::map<std::string, std::string> recs = kDevice;
    for (const auto& [oid, v] : changes) {
      if (v.empty()) recs.erase(oid);
      else recs[oid] = v;
    }
    std::string text;
    for (const auto& [oid, v] : recs) text += oid + "|" + v + "\n";
    SnmpCollectionTest::Load(text);
  }
  static std::shared_ptr<const InterfaceMetricsState> StateOf(const CollectResult& r) {
    const auto* s = std::any_cast<std::shared_ptr<const InterfaceMetricsState>>(&r.State);
    return s ? *s : nullptr;
  }
  // The row of one ifIndex, or null.
  static const json::Value* Row(const json::Value& data, uint32_t ifIndex) {
    for (const auto& row : data.Find("interfaces")->AsArray())
      if (row.Find("ifIndex")->GetUint64().value() == ifIndex) return &row;
    return nullptr;
  }
};

constexpr const char* kGroups[] = {"octets", "packets", "unicastPackets", "multicastPackets",
                                   "broadcastPackets", "errors", "discards", "unknownProtos"};

// A row's deltas as "in/out" per group in document order, "-" for an absent
// one; "none" when the row has no delta key at all.
std::string Deltas(const json::Value& row) {
  std::ostringstream out;
  bool any = false;
  for (const char* g : kGroups) {
    const json::Value& c = *row.Find(g);
    const json::Value* in = c.Find("inDelta");
    const json::Value* outD = c.Find("outDelta");
    any = any || in || outD;
    out << (out.tellp() > 0 ? " " : "") << (in ? in->Text() : "-") << "/" << (outD ? outD->Text() : "-");
  }
  return any ? out.str() : "none";
}

TEST_F(InterfaceMetricsTest, RowsFromTheDevice) {
  const uint64_t ok = InterfaceMetricsCmdStats.Success;
  auto r = Run(R"({"ifIndices":[2,1],"unknown":true})");
  ASSERT_FALSE(r.Err);
  ASSERT_EQ(r.Response.Status, "OK") << (r.Response.Error ? r.Response.Error->Message : "");
  EXPECT_EQ(r.Response.Id, "ci-9");
  json::Value d = Data(r);
  EXPECT_EQ(d.Find("target")->Text(), "192.0.2.9");
  EXPECT_EQ(json::Write(*d.Find("port")), "161");
  EXPECT_EQ(json::Write(*d.Find("uptimeCentis")), "100000");
  EXPECT_GT(d.Find("sampleTimestampMs")->GetInt64().value(), 1700000000000);
  // Interface 1: the 64-bit counters, not the 32-bit ones; packets are
  // unicast + multicast + broadcast; speed from ifHighSpeed in Mb/s.
  // Interface 2: the 32-bit counters, packets = unicast + ifInNUcastPkts
  // since it has no multicast/broadcast split; its ifConnectorPresent is
  // an exception varbind, which reads as false.
  EXPECT_EQ(json::Write(*d.Find("interfaces")),
            R"([{"ifIndex":1,"mtu":1500,"speedBps":1000000000,"adminStatus":1,"operStatus":1,"duplexStatus":3,)"
            R"("connectorPresent":true,"lastChangeCentis":4200,)"
            R"("octets":{"inAbs":5000000000,"outAbs":6000000000},"packets":{"inAbs":1011,"outAbs":2022},)"
            R"("unicastPackets":{"inAbs":1000,"outAbs":2000},"multicastPackets":{"inAbs":10,"outAbs":20},)"
            R"("broadcastPackets":{"inAbs":1,"outAbs":2},"errors":{"inAbs":3,"outAbs":4},)"
            R"("discards":{"inAbs":5,"outAbs":6},"unknownProtos":{"inAbs":7}},)"
            R"({"ifIndex":2,"mtu":1500,"speedBps":100000000,"adminStatus":1,"operStatus":2,"connectorPresent":false,)"
            R"("octets":{"inAbs":4294967000,"outAbs":300},"packets":{"inAbs":55,"outAbs":66},)"
            R"("unicastPackets":{"inAbs":50,"outAbs":60},"multicastPackets":{},"broadcastPackets":{},)"
            R"("errors":{},"discards":{},"unknownProtos":{}}])");
  // 1 + 2 × 33 OIDs, 40 a request.
  const json::Value& meta = *d.Find("snmpMeta");
  EXPECT_EQ(meta.Find("status")->Text(), "OK");
  EXPECT_EQ(json::Write(*meta.Find("oidsRequested")), "67");
  EXPECT_EQ(json::Write(*meta.Find("requestCount")), "2");
  EXPECT_EQ(InterfaceMetricsCmdStats.Success, ok + 1);
  EXPECT_TRUE(logs.Contains(R"("msg":"starting collection")"));
  EXPECT_TRUE(logs.Contains(R"("n_indices":2)"));
  EXPECT_TRUE(logs.Contains(R"("n_rows":2)"));
}

TEST_F(InterfaceMetricsTest, HighCapacityCounterWhereTheDeviceHasOne) {
  const std::string hcInOctets = "1.3.6.1.2.1.31.1.1.1.6.1", inOctets = "1.3.6.1.2.1.2.2.1.10.1";
  struct {
    const char* name;
    Changes changes;
    const char* key;
    const char* want;  // the member of interface 1's row, as JSON; "" when omitted
  } cases[] = {
      {"64-bit counter present", {}, "octets", R"({"inAbs":5000000000,"outAbs":6000000000})"},
      {"64-bit counter answered as 0", {{hcInOctets, "70|0"}}, "octets", R"({"inAbs":705032704,"outAbs":6000000000})"},
      {"64-bit counter missing", {{hcInOctets, ""}}, "octets", R"({"inAbs":705032704,"outAbs":6000000000})"},
      // A value of the wrong kind reads as 0, so the 32-bit counter stands in.
      {"64-bit counter of the wrong type", {{hcInOctets, "4|fast"}}, "octets",
       R"({"inAbs":705032704,"outAbs":6000000000})"},
      {"32-bit counter of the wrong type", {{hcInOctets, ""}, {inOctets, "4|fast"}}, "octets",
       R"({"outAbs":6000000000})"},
      {"both counters missing", {{hcInOctets, ""}, {inOctets, ""}}, "octets", R"({"outAbs":6000000000})"},
      {"no multicast or broadcast counters: the non-unicast sum",
       {{"1.3.6.1.2.1.31.1.1.1.8.1", ""},
        {"1.3.6.1.2.1.31.1.1.1.9.1", ""},
        {"1.3.6.1.2.1.31.1.1.1.2.1", ""},
        {"1.3.6.1.2.1.31.1.1.1.3.1", ""}},
       "packets", R"({"inAbs":1077,"outAbs":2022})"},
      {"64-bit multicast 0: the 32-bit one", {{"1.3.6.1.2.1.31.1.1.1.12.1", "70|0"}}, "multicastPackets",
       R"({"inAbs":10,"outAbs":9})"},
      {"ifHighSpeed 10000", {{"1.3.6.1.2.1.31.1.1.1.15.1", "66|10000"}}, "speedBps", "10000000000"},
      {"ifHighSpeed 0 keeps ifSpeed", {{"1.3.6.1.2.1.31.1.1.1.15.1", "66|0"}}, "speedBps", "1000000000"},
      {"connector absent (2)", {{"1.3.6.1.2.1.31.1.1.1.17.1", "2|2"}}, "connectorPresent", "false"},
      {"connector answered with an exception", {{"1.3.6.1.2.1.31.1.1.1.17.1", ""}}, "connectorPresent", "false"},
      // With the column present on another interface the agent answers
      // noSuchInstance rather than noSuchObject.
      {"connector answered noSuchInstance", {{"1.3.6.1.2.1.31.1.1.1.17.1", ""}, {"1.3.6.1.2.1.31.1.1.1.17.2", "2|1"}},
       "connectorPresent", "false"},
      {"discontinuity time", {{"1.3.6.1.2.1.31.1.1.1.19.1", "67|31337"}}, "counterDiscontinuityCentis", "31337"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Load(c.changes);
    auto r = Run(R"({"ifIndices":[1]})");
    ASSERT_EQ(r.Response.Status, "OK");
    const json::Value d = Data(r);
    const json::Value* row = Row(d, 1);
    ASSERT_TRUE(row);
    const json::Value* v = row->Find(c.key);
    EXPECT_EQ(v ? json::Write(*v) : "", c.want);
  }
}

// ifConnectorPresent from the varbinds of a run: 1 is true, any other
// answer false, an exception too (the device said "not 1"); a device whose
// answer has no varbind for it leaves the member out.
TEST(InterfaceRows, ConnectorPresentIsAbsentOnlyWithoutAVarbind) {
  const std::string connector = ".1.3.6.1.2.1.31.1.1.1.17.3";
  auto varbind = [&](uint8_t type, SnmpPdu::ValueKind value) {
    SnmpPdu p;
    p.Name = connector;
    p.Type = type;
    p.Value = std::move(value);
    return std::vector<SnmpPdu>{p};
  };
  const struct {
    const char* name;
    std::vector<SnmpPdu> answer;  // the connector's varbind, if any
    const char* want;             // the member as JSON; "" when absent
  } cases[] = {
      {"true(1)", varbind(snmp::kInteger, int64_t(1)), "true"},
      {"false(2)", varbind(snmp::kInteger, int64_t(2)), "false"},
      {"noSuchInstance", varbind(snmp::kNoSuchInstance, std::monostate()), "false"},
      {"noSuchObject", varbind(snmp::kNoSuchObject, std::monostate()), "false"},
      {"no varbind", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rest of the row's answer, so that only the connector differs.
    std::vector<SnmpPdu> pdus = c.answer;
    SnmpPdu mtu;
    mtu.Name = ".1.3.6.1.2.1.2.2.1.4.3";
    mtu.Type = snmp::kInteger;
    mtu.Value = int64_t(1500);
    pdus.push_back(mtu);
    const auto rows = BuildInterfaceRows({3}, pdus);
    ASSERT_EQ(rows.size(), 1u);
    const json::Value row = rows[0].ToJson();
    EXPECT_EQ(json::Write(*row.Find("mtu")), "1500");
    const json::Value* v = row.Find("connectorPresent");
    EXPECT_EQ(v ? json::Write(*v) : "", c.want);
  }
}

TEST_F(InterfaceMetricsTest, RepeatedIndicesGiveOneRowEachAndAreRequestedAgain) {
  auto r = Run(R"({"ifIndices":[3,1,3]})");
  ASSERT_EQ(r.Response.Status, "OK");
  json::Value d = Data(r);
  std::vector<std::string> order;
  for (const auto& row : d.Find("interfaces")->AsArray()) order.push_back(json::Write(*row.Find("ifIndex")));
  EXPECT_EQ(order, (std::vector<std::string>{"1", "3"}));
  // 1 + 3 × 33 = 100 OIDs in requests of 40, 40 and 20.
  EXPECT_EQ(json::Write(*d.Find("snmpMeta")->Find("oidsRequested")), "100");
  EXPECT_EQ(json::Write(*d.Find("snmpMeta")->Find("requestCount")), "3");
  EXPECT_EQ(agent->Requests(), 3u);
  EXPECT_EQ(StateOf(r)->Interfaces.size(), 2u);
}

// Every delta rule, each case a series of runs of one collection item with
// the device changed before each run; the deltas checked are the last
// run's. Groups in order: octets packets unicast multicast broadcast errors
// discards unknownProtos, each "in/out".
TEST_F(InterfaceMetricsTest, DeltasAgainstThePreviousRun) {
  const std::string uptime = "1.3.6.1.2.1.1.3.0", hcIn1 = "1.3.6.1.2.1.31.1.1.1.6.1",
                    hcOut1 = "1.3.6.1.2.1.31.1.1.1.10.1", hcInUcast1 = "1.3.6.1.2.1.31.1.1.1.7.1",
                    inErrors1 = "1.3.6.1.2.1.2.2.1.14.1", disc1 = "1.3.6.1.2.1.31.1.1.1.19.1",
                    in2 = "1.3.6.1.2.1.2.2.1.10.2", out2 = "1.3.6.1.2.1.2.2.1.16.2";
  const std::string both = R"({"ifIndices":[1,2]})";
  const std::string zeros = "0/0 0/0 0/0 0/0 0/0 0/0 0/0 0/0";
  struct RunSpec {
    std::string typeParams;
    Changes changes;
  };
  struct {
    const char* name;
    std::vector<RunSpec> runs;
    std::string want1, want2;  // deltas of ifIndex 1 and 2; "" when the row is not in the response
  } cases[] = {
      {"first run: no deltas", {{both, {}}}, "none", "none"},
      // Each delta is the new absolute value minus the old one; packets
      // follow unicast; out of unknownProtos is always 0.
      {"second run: the differences, 0 where nothing moved",
       {{both, {}},
        {both,
         {{uptime, "67|130000"},
          {hcIn1, "70|5000001000"},
          {hcOut1, "70|6000000500"},
          {hcInUcast1, "70|1100"},
          {inErrors1, "65|4"},
          {out2, "65|1300"}}}},
       "1000/500 100/0 100/0 0/0 0/0 1/0 0/0 0/0", "0/1000 0/0 0/0 0/0 0/0 0/0 0/0 0/0"},
      {"a counter that went down has no delta, the others have theirs",
       {{both, {}}, {both, {{hcIn1, "70|4000000000"}, {hcOut1, "70|6000000700"}}}},
       "-/700 0/0 0/0 0/0 0/0 0/0 0/0 0/0", zeros},
      {"restart: sysUpTime went down, no deltas on any row",
       {{both, {}}, {both, {{uptime, "67|500"}, {hcIn1, "70|5000001000"}}}}, "none", "none"},
      // The pair below differs in the uptime alone, one tick either side of
      // the previous run's: only the restart takes the deltas away.
      {"uptime one tick on, nothing else moved: deltas of 0", {{both, {}}, {both, {{uptime, "67|100001"}}}}, zeros,
       zeros},
      {"uptime one tick back, nothing else moved: no deltas on any row",
       {{both, {}}, {both, {{uptime, "67|99999"}}}}, "none", "none"},
      {"32-bit sysUpTime wrapped: no deltas on any row",
       {{both, {{uptime, "67|4294967000"}}}, {both, {{uptime, "67|200"}}}}, "none", "none"},
      {"the run after a restart has deltas again",
       {{both, {}}, {both, {{uptime, "67|500"}}}, {both, {{uptime, "67|600"}, {hcIn1, "70|5000000001"}}}},
       "1/0 0/0 0/0 0/0 0/0 0/0 0/0 0/0", zeros},
      {"uptime unknown before: deltas still apply",
       {{both, {{uptime, ""}}}, {both, {{hcIn1, "70|5000000002"}}}}, "2/0 0/0 0/0 0/0 0/0 0/0 0/0 0/0", zeros},
      {"uptime unknown now: deltas still apply",
       {{both, {}}, {both, {{uptime, ""}, {hcIn1, "70|5000000003"}}}}, "3/0 0/0 0/0 0/0 0/0 0/0 0/0 0/0", zeros},
      {"changed discontinuity time: no deltas on that row only",
       {{both, {}}, {both, {{disc1, "67|90000"}, {hcIn1, "70|5000001000"}}}}, "none", zeros},
      {"interface that left the list is forgotten",
       {{both, {}}, {R"({"ifIndices":[1]})", {{out2, "65|999"}}}, {both, {{out2, "65|1000"}}}}, zeros, "none"},
      {"interface that left the list is not in the response",
       {{both, {}}, {R"({"ifIndices":[1]})", {}}}, zeros, ""},
      // No wrap correction: 200 after 4294967000 is a counter that went down.
      {"32-bit counter wrap: no delta", {{both, {}}, {both, {{in2, "65|200"}, {out2, "65|400"}}}}, zeros,
       "-/100 0/0 0/0 0/0 0/0 0/0 0/0 0/0"},
      {"32-bit then 32-bit: the difference", {{both, {}}, {both, {{in2, "65|4294967100"}}}}, zeros,
       "100/0 0/0 0/0 0/0 0/0 0/0 0/0 0/0"},
      // A change of width is a discontinuity of that counter alone; ifInOctets.1
      // is 705032704.
      {"64-bit then 64-bit: the difference", {{both, {}}, {both, {{hcIn1, "70|5000000100"}}}},
       "100/0 0/0 0/0 0/0 0/0 0/0 0/0 0/0", zeros},
      {"32-bit then 64-bit: no delta", {{both, {{hcIn1, "70|0"}}}, {both, {{hcIn1, "70|5000000000"}}}},
       "-/0 0/0 0/0 0/0 0/0 0/0 0/0 0/0", zeros},
      {"64-bit then 32-bit: no delta", {{both, {{hcIn1, "70|1000"}}}, {both, {{hcIn1, "70|0"}}}},
       "-/0 0/0 0/0 0/0 0/0 0/0 0/0 0/0", zeros},
      // Packets are unicast + multicast + broadcast: a part that changes
      // width takes the sum's delta too.
      {"unicast 32-bit then 64-bit: no delta for it nor for packets",
       {{both, {{hcInUcast1, "70|0"}}}, {both, {}}}, "0/0 -/0 -/0 0/0 0/0 0/0 0/0 0/0", zeros},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CollectorState state;
    std::shared_ptr<const InterfaceMetricsState> before;
    InterfaceMetricsState snapshot;
    CollectResult r;
    for (const auto& run : c.runs) {
      Load(run.changes);
      r = Run(run.typeParams, state);
      ASSERT_EQ(r.Response.Status, "OK");
      // The state handed in is never changed; the new one is another object.
      if (before) {
        EXPECT_EQ(*before, snapshot);
      }
      auto next = StateOf(r);
      ASSERT_TRUE(next);
      EXPECT_NE(next, before);
      before = next;
      snapshot = *next;
      state = r.State;
    }
    json::Value d = Data(r);
    const json::Value* row1 = Row(d, 1);
    const json::Value* row2 = Row(d, 2);
    EXPECT_EQ(row1 ? Deltas(*row1) : "", c.want1);
    EXPECT_EQ(row2 ? Deltas(*row2) : "", c.want2);
  }
}

TEST_F(InterfaceMetricsTest, TheNewStateHoldsThisRunOnly) {
  Load({{"1.3.6.1.2.1.31.1.1.1.19.1", "67|777"}});
  auto first = Run(R"({"ifIndices":[1,2]})");
  auto second = Run(R"({"ifIndices":[2]})", first.State);
  ASSERT_EQ(second.Response.Status, "OK");
  auto s1 = StateOf(first);
  auto s2 = StateOf(second);
  ASSERT_TRUE(s1 && s2);
  EXPECT_EQ(s1->UptimeCentis, 100000u);
  ASSERT_EQ(s1->Interfaces.count(1), 1u);
  EXPECT_EQ(s1->Interfaces.at(1).CounterDiscontinuityCentis, 777u);
  // Octets of interface 1: the 64-bit values.
  EXPECT_EQ(s1->Interfaces.at(1).Counters[0], (MetricCounterState{5000000000, 6000000000, kWidth64, kWidth64}));
  // Packets of interface 2: 50 + 5 and 60 + 6, all 32-bit.
  EXPECT_EQ(s1->Interfaces.at(2).Counters[1], (MetricCounterState{55, 66, kWidth32, kWidth32}));
  // Packets of interface 1: 64-bit unicast, multicast and broadcast.
  EXPECT_EQ(s1->Interfaces.at(1).Counters[1], (MetricCounterState{1011, 2022, kWidth64, kWidth64}));
  EXPECT_EQ(s2->Interfaces.size(), 1u);
  EXPECT_EQ(s2->Interfaces.count(2), 1u);
  EXPECT_EQ(s2->SampleTimestampMs, Data(second).Find("sampleTimestampMs")->GetInt64().value());
  // A state of another collection is no previous state.
  auto foreign = Run(R"({"ifIndices":[1]})", std::make_shared<const int>(5));
  EXPECT_EQ(Deltas(*Row(Data(foreign), 1)), "none");
  // A state that recorded no widths compares with counters of any width.
  auto unrecorded = std::make_shared<InterfaceMetricsState>(*s1);
  for (auto& [idx, st] : unrecorded->Interfaces)
    for (auto& c : st.Counters) c.InWidth = c.OutWidth = kWidthUnrecorded;
  unrecorded->Interfaces.at(1).Counters[0].InAbs = 705032704 - 4;
  Load({{"1.3.6.1.2.1.31.1.1.1.19.1", "67|777"}, {"1.3.6.1.2.1.31.1.1.1.6.1", "70|0"}});
  auto old = Run(R"({"ifIndices":[1]})", std::shared_ptr<const InterfaceMetricsState>(unrecorded));
  EXPECT_EQ(Deltas(*Row(Data(old), 1)), "4/0 0/0 0/0 0/0 0/0 0/0 0/0 0/0");
}

TEST_F(InterfaceMetricsTest, FailuresKeepThePreviousState) {
  auto first = Run(R"({"ifIndices":[1,2]})");
  ASSERT_EQ(first.Response.Status, "OK");
  const auto prev = StateOf(first);
  const InterfaceMetricsState snapshot = *prev;

  std::string overCap = R"({"ifIndices":[)";
  // 1 + 33 × 1213 OIDs need 1001 requests of 40; the client stops at 1000.
  for (int i = 1; i <= 1213; ++i) overCap += (i > 1 ? "," : "") + std::to_string(i);
  overCap += "]}";
  const Error timeout = Error::New("request timeout (after 1 retries)");
  const FailureCase cases[] = {
      {"no parameters", "", 0, Error(), "snmp: ifIndices is required", "", false},
      {"no list", "{}", 0, Error(), "snmp: ifIndices is required", "", false},
      {"empty list", R"({"ifIndices":[]})", 0, Error(), "snmp: ifIndices is required", "", false},
      {"null list", R"({"ifIndices":null})", 0, Error(), "snmp: ifIndices is required", "", false},
      {"list of the wrong type", R"({"ifIndices":"1"})", 0, Error(),
       "json: field InterfaceMetricsConfig.ifIndices: cannot unmarshal string into list", "", false},
      {"negative index", R"({"ifIndices":[1,-1]})", 0, Error(),
       "json: field InterfaceMetricsConfig.ifIndices: cannot unmarshal number -1 into uint32", "", false},
      {"index over 32 bits", R"({"ifIndices":[4294967296]})", 0, Error(),
       "json: field InterfaceMetricsConfig.ifIndices: cannot unmarshal number 4294967296 into uint32", "", false},
      {"parameters that are not an object", R"([1])", 0, Error(),
       "json: cannot unmarshal array into Go value of type InterfaceMetricsConfig", "", false},
      {"more interfaces than the request cap allows", overCap, 0, Error(),
       "interface_metrics: query: snmp: max requests exceeded (1000)", "ERROR_OTHER", true},
      {"device that stops answering halfway", R"({"ifIndices":[1,2]})", 1, timeout,
       "interface_metrics: query: request timeout (after 1 retries)", "ERROR_TIMEOUT", true},
      {"refused credentials", R"({"ifIndices":[1]})", 0, Error::New("snmpv3: authentication failure (wrong digest)"),
       "interface_metrics: query: snmpv3: authentication failure (wrong digest)", "ERROR_CREDS", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    agent->FailAfter(c.failAfter, c.failWith);
    const uint64_t failed = InterfaceMetricsCmdStats.Failed, requests = InterfaceMetricsCmdStats.Requests;
    auto r = Run(c.params, first.State);
    EXPECT_EQ(Outcome(r), "FAILED 594: " + c.message);
    if (*c.metaStatus) {
      json::Value d = Data(r);
      EXPECT_EQ(d.Find("snmpMeta")->Find("status")->Text(), c.metaStatus);
      EXPECT_EQ(d.Find("snmpMeta")->Find("errorMessage")->Text(),
                c.message.substr(std::string("interface_metrics: query: ").size()));
      EXPECT_FALSE(d.Find("interfaces"));
    } else {
      EXPECT_TRUE(r.Response.Data.empty());
    }
    // No state: the task engine keeps the one it has.
    EXPECT_FALSE(r.State.has_value());
    EXPECT_EQ(*prev, snapshot);
    EXPECT_EQ(InterfaceMetricsCmdStats.Failed, failed + (c.counted ? 1 : 0));
    EXPECT_EQ(InterfaceMetricsCmdStats.Requests, requests + (c.counted ? 1 : 0));
  }
  // The cap is checked on the count, before the list is made: nothing is
  // sent, for one interface too many as for a million.
  agent->FailAfter(0, Error());
  std::string million = R"({"ifIndices":[)";
  for (int i = 1; i <= 1000000; ++i) million += (i > 1 ? "," : "") + std::to_string(i);
  million += "]}";
  for (const std::string* params : {&overCap, &million}) {
    const uint64_t sent = agent->Requests();
    auto capped = Run(*params, first.State);
    EXPECT_EQ(Outcome(capped), "FAILED 594: interface_metrics: query: snmp: max requests exceeded (1000)");
    EXPECT_EQ(json::Write(*Data(capped).Find("snmpMeta")->Find("requestCount")), "0");
    EXPECT_EQ(agent->Requests(), sent);
  }

  // The next run still compares with the state of the last good run.
  Load({{"1.3.6.1.2.1.31.1.1.1.6.1", "70|5000000042"}});
  auto next = Run(R"({"ifIndices":[1,2]})", first.State);
  ASSERT_EQ(next.Response.Status, "OK");
  EXPECT_EQ(Deltas(*Row(Data(next), 1)), "42/0 0/0 0/0 0/0 0/0 0/0 0/0 0/0");
}

TEST_F(InterfaceMetricsTest, TheLongestListWithinTheCapRuns) {
  // 1 + 33 × 1212 = 39997 OIDs: exactly 1000 requests.
  std::string params = R"({"ifIndices":[)";
  for (int i = 1; i <= 1212; ++i) params += (i > 1 ? "," : "") + std::to_string(i);
  params += "]}";
  auto r = Run(params);
  ASSERT_EQ(r.Response.Status, "OK") << (r.Response.Error ? r.Response.Error->Message : "");
  json::Value d = Data(r);
  EXPECT_EQ(d.Find("interfaces")->AsArray().size(), 1212u);
  EXPECT_EQ(json::Write(*d.Find("snmpMeta")->Find("requestCount")), "1000");
}

}  // namespace
}  // namespace zv
