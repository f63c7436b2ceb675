// The collection "device_metrics" as the task engine runs it: an "SNMP" item
// made by the collector's factory and recorded devices behind the in-memory
// agent. The uptime comes on every run; the tables only when asked for, as
// read, keyed by row.
#include "plugins/inventory_agent/collectors/snmp/device_metrics/device_metrics.h"

#include <gtest/gtest.h>

#include <initializer_list>

#include "plugins/inventory_agent/collectors/snmp/testing/collection_fixture.h"

namespace zv {
namespace {

using ::zv::testing::FailureCase;

// A server that has only the host resources MIB.
constexpr std::string_view kServer = R"(
1.3.6.1.2.1.1.3.0|67|12345
1.3.6.1.2.1.1.5.0|4|srv
1.3.6.1.2.1.25.2.3.1.2.1|6|1.3.6.1.2.1.25.2.1.2
1.3.6.1.2.1.25.2.3.1.2.9|6|1.3.6.1.2.1.25.2.1.4
1.3.6.1.2.1.25.2.3.1.2.10|6|1.3.6.1.2.1.25.2.1.9
1.3.6.1.2.1.25.2.3.1.3.1|4|Physical memory
1.3.6.1.2.1.25.2.3.1.3.9|4|/
1.3.6.1.2.1.25.2.3.1.3.10|4|/flash
1.3.6.1.2.1.25.2.3.1.4.1|2|1024
1.3.6.1.2.1.25.2.3.1.4.9|2|4096
1.3.6.1.2.1.25.2.3.1.4.10|2|512
1.3.6.1.2.1.25.2.3.1.5.1|2|2048000
1.3.6.1.2.1.25.2.3.1.5.9|2|2147483647
1.3.6.1.2.1.25.2.3.1.5.10|2|100
1.3.6.1.2.1.25.2.3.1.6.1|2|1024000
1.3.6.1.2.1.25.2.3.1.6.9|2|7
1.3.6.1.2.1.25.2.3.1.6.10|2|0
1.3.6.1.2.1.25.3.2.1.3.196608|4|CPU 0
1.3.6.1.2.1.25.3.2.1.3.196609|4|CPU 1
1.3.6.1.2.1.25.3.3.1.2.196608|2|12
1.3.6.1.2.1.25.3.3.1.2.196609|2|3
)";

// A router with the entity, memory pool, process and Juniper tables.
constexpr std::string_view kRouter = R"(
1.3.6.1.2.1.1.3.0|67|4294967295
1.3.6.1.2.1.47.1.1.1.1.2.1|4|Chassis
1.3.6.1.2.1.47.1.1.1.1.2.22|4|Route processor
1.3.6.1.4.1.9.9.48.1.1.1.2.1|4|Processor
1.3.6.1.4.1.9.9.48.1.1.1.2.2|4|I/O
1.3.6.1.4.1.9.9.48.1.1.1.5.1|66|4000000000
1.3.6.1.4.1.9.9.48.1.1.1.5.2|66|300
1.3.6.1.4.1.9.9.48.1.1.1.6.1|66|100
1.3.6.1.4.1.9.9.48.1.1.1.6.2|66|200
1.3.6.1.4.1.9.9.109.1.1.1.1.2.7|2|22
1.3.6.1.4.1.9.9.109.1.1.1.1.7.7|66|5
1.3.6.1.4.1.9.9.109.1.1.1.1.12.7|66|123456
1.3.6.1.4.1.9.9.109.1.1.1.1.13.7|66|654321
1.3.6.1.4.1.2636.3.1.13.1.5.9.1.0.0|4|Routing Engine 0
1.3.6.1.4.1.2636.3.1.13.1.5.9.2.0.0|4|Routing Engine 1
1.3.6.1.4.1.2636.3.1.13.1.8.9.1.0.0|66|4
1.3.6.1.4.1.2636.3.1.13.1.8.9.2.0.0|66|0
1.3.6.1.4.1.2636.3.1.13.1.11.9.1.0.0|66|30
1.3.6.1.4.1.2636.3.1.13.1.11.9.2.0.0|66|31
1.3.6.1.4.1.2636.3.1.13.1.15.9.1.0.0|2|-1
1.3.6.1.4.1.2636.3.1.13.1.15.9.2.0.0|2|2048
)";

// The Juniper row key: 32-bit FNV-1a over the four index arcs, each as four
// bytes least significant first, read as a signed number.
std::string JnxKey(std::initializer_list<uint32_t> arcs) {
  uint32_t h = 2166136261u;
  for (uint32_t a : arcs)
    for (int i = 0; i < 4; ++i) {
      // An arc of 0 still goes through four rounds, so {9, 1, 0, 0} hashes differently from {9,
      // 1}.
      h ^= (a >> (8 * i)) & 0xFF;
      h *= 16777619u;
    }
  // Values from 2^31 up turn negative: 2876643581 is printed as -1418323715, while 2130872622
  // stays as it is.
  return std::to_string(static_cast<int32_t>(h));
}

// Sets up a run of the collection for each test. The constructor registers the collection, which
// may happen any number of times, and loads the server recording; a test for another device calls
// Load again.
class DeviceMetricsTest : public ::zv::testing::SnmpCollectionTest {
 protected:
  DeviceMetricsTest() : SnmpCollectionTest({"device_metrics", "ci-3", "192.0.2.3"}) {
    RegisterDeviceMetrics();
    Load(kServer);
  }
  // Returns a member as JSON text, or a marker when it is missing, so that a missing member shows
  // up as a readable difference and not as a null pointer.
  static std::string At(const json::Value& o, const char* key) {
    const json::Value* v = o.IsObject() ? o.Find(key) : nullptr;
    return v ? json::Write(*v) : "<absent>";
  }
};

// No parameters, an empty object, and an explicit false beside an unknown key must all lead to the
// same short run.
TEST_F(DeviceMetricsTest, UptimeAloneWithOneGet) {
  for (const std::string params : {"", "{}", R"({"fetchCpuMem":false,"other":1})"}) {
    SCOPED_TRACE(params);
    // Loaded again in each pass so that the request count below belongs to this run alone.
    Load(kServer);
    // The counters are shared by the whole process, so the check further down compares with the
    // value from before the run.
    const uint64_t ok = DeviceMetricsCmdStats.Success;
    auto r = Run(params);
    ASSERT_FALSE(r.Err);
    ASSERT_EQ(r.Response.Status, "OK");
    EXPECT_EQ(r.Response.Id, "ci-3");
    EXPECT_FALSE(r.State.has_value());
    // The uptime GET is the only request; a table walk would add to this number.
    EXPECT_EQ(agent->Requests(), 1u);
    const json::Value d = Data(r);
    // Checks names and order together. No table name may appear when the tables weren't asked for.
    EXPECT_EQ(Keys(d), (std::vector<std::string>{"target", "port", "sampleTimestampMs", "uptimeSeconds", "snmpMeta"}));
    EXPECT_EQ(At(d, "target"), R"("192.0.2.3")");
    EXPECT_EQ(At(d, "port"), "161");
    // 12345 hundredths of a second.
    EXPECT_EQ(At(d, "uptimeSeconds"), "123");
    EXPECT_EQ(d.Find("snmpMeta")->Find("status")->Text(), "OK");
    EXPECT_EQ(DeviceMetricsCmdStats.Success, ok + 1);
  }
  EXPECT_TRUE(logs.Contains(R"("fetch_cpu_mem":false)"));
  // Matched as one piece of text, so the order of the fields in the log call matters too. The row
  // counts are 0 because no table was read.
  EXPECT_TRUE(logs.Contains(R"("uptime_seconds":123,"n_cpu_rows":0,"n_storage_rows":0,"n_juniper_rows":0)"));
}

// The walks of the entity, memory pool, process and Juniper tables find nothing here. That is no
// failure, and their members are simply absent.
TEST_F(DeviceMetricsTest, HostResourcesOnly) {
  auto r = Run(R"({"fetchCpuMem":true})");
  ASSERT_EQ(r.Response.Status, "OK");
  const json::Value d = Data(r);
  EXPECT_EQ(Keys(d), (std::vector<std::string>{"target", "port", "sampleTimestampMs", "uptimeSeconds", "hrDeviceDescr",
                                               "hrProcessorLoad", "hrStorageType", "hrStorageDescr",
                                               "hrStorageAllocationUnits", "hrStorageSize", "hrStorageUsed",
                                               "snmpMeta"}));
  // Description and load use the same index, 196608 for CPU 0, which is how a reader matches them.
  EXPECT_EQ(At(d, "hrDeviceDescr"), R"({"196608":"CPU 0","196609":"CPU 1"})");
  EXPECT_EQ(At(d, "hrProcessorLoad"), R"({"196608":12,"196609":3})");
  // Keys sorted as text; hrStorageRam 2, hrStorageFixedDisk 4, and the
  // flash memory type that has no code: 0.
  EXPECT_EQ(At(d, "hrStorageType"), R"({"1":2,"10":0,"9":4})");
  EXPECT_EQ(At(d, "hrStorageDescr"), R"({"1":"Physical memory","10":"/flash","9":"/"})");
  // Size and use are reported in allocation units, unmultiplied: row 1 has 2048000 units of 1024.
  EXPECT_EQ(At(d, "hrStorageAllocationUnits"), R"({"1":1024,"10":512,"9":4096})");
  EXPECT_EQ(At(d, "hrStorageSize"), R"({"1":2048000,"10":100,"9":2147483647})");
  // Row 10 has a use of 0 and stays in the map, because only whole tables are left out when empty.
  EXPECT_EQ(At(d, "hrStorageUsed"), R"({"1":1024000,"10":0,"9":7})");
  EXPECT_TRUE(logs.Contains(R"("uptime_seconds":123,"n_cpu_rows":2,"n_storage_rows":3,"n_juniper_rows":0)"));
}

// Covers the table families that the server recording lacks, among them the Juniper rows with
// their hashed keys.
TEST_F(DeviceMetricsTest, RouterFamilies) {
  // Replaces the server recording that the constructor loaded.
  Load(kRouter);
  auto r = Run(R"({"fetchCpuMem":true})");
  ASSERT_EQ(r.Response.Status, "OK");
  const json::Value d = Data(r);
  EXPECT_EQ(Keys(d), (std::vector<std::string>{"target", "port", "sampleTimestampMs", "uptimeSeconds",
                                               "selvikMemoryPoolName", "selvikMemoryPoolUsed", "selvikMemoryPoolFree",
                                               "cpmCpuTotalPhysicalIndex", "cpmCpuTotal1MinRev", "cpmCpuMemoryUsed",
                                               "cpmCpuMemoryFree", "entPhysicalDescr", "jnxOperatingDescr",
                                               "jnxOperatingCpu", "jnxOperatingBuffer", "jnxOperatingMemory",
                                               "snmpMeta"}));
  // The recorded count is 4294967295, the largest 32-bit value; divided by 100 it gives 42949672
  // whole seconds.
  EXPECT_EQ(At(d, "uptimeSeconds"), "42949672");
  EXPECT_EQ(At(d, "entPhysicalDescr"), R"({"1":"Chassis","22":"Route processor"})");
  EXPECT_EQ(At(d, "selvikMemoryPoolName"), R"({"1":"Processor","2":"I/O"})");
  // 4000000000 doesn't fit a signed 32-bit number, so this also shows that the readings are kept
  // in a wider type.
  EXPECT_EQ(At(d, "selvikMemoryPoolUsed"), R"({"1":4000000000,"2":300})");
  EXPECT_EQ(At(d, "selvikMemoryPoolFree"), R"({"1":100,"2":200})");
  // CPU row 7 points to entity 22, which the entity table above describes as the route processor.
  EXPECT_EQ(At(d, "cpmCpuTotalPhysicalIndex"), R"({"7":22})");
  EXPECT_EQ(At(d, "cpmCpuTotal1MinRev"), R"({"7":5})");
  EXPECT_EQ(At(d, "cpmCpuMemoryUsed"), R"({"7":123456})");
  EXPECT_EQ(At(d, "cpmCpuMemoryFree"), R"({"7":654321})");
  // The four columns of one Juniper row share its key; a key may be
  // negative. Keys sort as text.
  const std::string re0 = JnxKey({9, 1, 0, 0}), re1 = JnxKey({9, 2, 0, 0});
  // The hashes as Python computes them; the negative one sorts first.
  ASSERT_EQ(re0, "-1418323715");
  // The expected texts below are built from both keys, so a wrong hash ends the test here.
  ASSERT_EQ(re1, "2130872622");
  // Puts the first engine in front, which is right only because its key is negative and the minus
  // sign sorts before digits. The values are passed as finished JSON, so texts bring their own
  // quotes.
  auto two = [&](const std::string& v0, const std::string& v1) {
    return "{\"" + re0 + "\":" + v0 + ",\"" + re1 + "\":" + v1 + "}";
  };
  EXPECT_EQ(At(d, "jnxOperatingDescr"), two(R"("Routing Engine 0")", R"("Routing Engine 1")"));
  EXPECT_EQ(At(d, "jnxOperatingCpu"), two("4", "0"));
  EXPECT_EQ(At(d, "jnxOperatingBuffer"), two("30", "31"));
  // The -1 has to survive with its sign, which is why this column is read with ReadInt and the
  // others with ReadUint.
  EXPECT_EQ(At(d, "jnxOperatingMemory"), two("-1", "2048"));
}

// A device that answers without an uptime value still gives an OK run. The member is left out, so
// a reader can't take it for an uptime of 0.
TEST_F(DeviceMetricsTest, NoUptimeOnTheDevice) {
  Load("1.3.6.1.2.1.1.5.0|4|no clock\n");
  auto r = Run("");
  ASSERT_EQ(r.Response.Status, "OK");
  EXPECT_EQ(Keys(Data(r)), (std::vector<std::string>{"target", "port", "sampleTimestampMs", "snmpMeta"}));
}

TEST_F(DeviceMetricsTest, Failures) {
  // The number in each case is how many requests succeed before the error starts: 0 hits the
  // uptime GET, 1 lets it through and hits the first table walk. The last case has no device
  // error, since its parameters are refused first.
  const FailureCase cases[] = {
      {"a silent device", "", 0, Error::New("request timeout (after 1 retries)"),
       "device_metrics: query: sysuptime: request timeout (after 1 retries)", "ERROR_TIMEOUT", true},
      {"a device that stops answering after the uptime", R"({"fetchCpuMem":true})", 1,
       Error::New("request timeout (after 1 retries)"),
       "device_metrics: query: cpu_mem_tables: snmp: BulkWalkColumns: batch starting at 1.3.6.1.2.1.47.1.1.1.1.2: "
       "request timeout (after 1 retries)", "ERROR_TIMEOUT", true},
      {"a refused password", R"({"fetchCpuMem":true})", 0, Error::New("snmpv3: authentication failure (wrong digest)"),
       "device_metrics: query: sysuptime: snmpv3: authentication failure (wrong digest)", "ERROR_CREDS", true},
      {"parameters of the wrong type", R"({"fetchCpuMem":"yes"})", 0, Error(),
       "device_metrics: params decode: json: field DeviceMetricsConfig.fetchCpuMem: cannot unmarshal string into bool",
       "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    agent->FailAfter(c.failAfter, c.failWith);
    // Taken before each run because the earlier cases have already raised the counters.
    const uint64_t failed = DeviceMetricsCmdStats.Failed, requests = DeviceMetricsCmdStats.Requests;
    auto r = Run(c.params);
    // The message grows from the outside in: the collection, the stage set by Query, the text of
    // the walk if there was one, then the error itself.
    EXPECT_EQ(Outcome(r), "FAILED 594: " + c.message);
    // True when the expected status has at least one character. The empty text marks the run that
    // was refused before it began.
    if (*c.metaStatus) {
      // Only the envelope: values read before the failure are dropped.
      EXPECT_EQ(Keys(Data(r)), std::vector<std::string>{"snmpMeta"});
      EXPECT_EQ(Data(r).Find("snmpMeta")->Find("status")->Text(), c.metaStatus);
    } else {
      // A refused run has no query to describe, so not even the snmpMeta envelope is sent.
      EXPECT_TRUE(r.Response.Data.empty());
    }
    // A refused run raises neither counter, while a run that reached the device raises both.
    EXPECT_EQ(DeviceMetricsCmdStats.Failed, failed + (c.counted ? 1 : 0));
    EXPECT_EQ(DeviceMetricsCmdStats.Requests, requests + (c.counted ? 1 : 0));
  }
}

// Goes through the eight codes and the edges around them: 0 and 9 just outside the range, a
// two-digit last arc, an extra arc, the prefix without a last arc, and empty text. One leading dot
// is accepted and two are not.
TEST(StorageTypeCode, ByOid) {
  const struct {
    const char* oid;
    int64_t code;
  } cases[] = {
      {"1.3.6.1.2.1.25.2.1.1", 1},  {".1.3.6.1.2.1.25.2.1.2", 2}, {"1.3.6.1.2.1.25.2.1.3", 3},
      {"1.3.6.1.2.1.25.2.1.4", 4},  {"1.3.6.1.2.1.25.2.1.5", 5},  {"1.3.6.1.2.1.25.2.1.6", 6},
      {"1.3.6.1.2.1.25.2.1.7", 7},  {"1.3.6.1.2.1.25.2.1.8", 8},  {"1.3.6.1.2.1.25.2.1.9", 0},
      {"1.3.6.1.2.1.25.2.1.10", 0}, {"1.3.6.1.2.1.25.2.1.0", 0},  {"1.3.6.1.2.1.25.2.1.4.1", 0},
      {"1.3.6.1.2.1.25.2.1", 0},    {"", 0},                      {"..1.3.6.1.2.1.25.2.1.4", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(StorageTypeCode(c.oid), c.code) << c.oid;
}

}  // namespace
}  // namespace zv
