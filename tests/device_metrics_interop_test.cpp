// The collection "device_metrics" against the lab's loopback snmpd (v2c), run
// as the task engine runs it over the engine's UDP session: the uptime lies
// between two readings of sysUpTime by snmpget, and the host resources
// storage and device tables agree with what snmpbulkwalk prints.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>

#include "lab/lab.h"
#include "plugins/inventory_agent/collectors/snmp/device_metrics/device_metrics.h"
#include "plugins/inventory_agent/collectors/snmp/framework/snmp_collector.h"

namespace zv {
namespace {

// What a net-snmp tool prints with -On -Oe -Ot: OID without the leading dot
// -> the value after its type, a quoted string without its quotes.
// Exceptions and end-of-walk markers are left out.
std::map<std::string, std::string> NetSnmp(const std::string& tool, const std::string& oid) {
  const std::string cmd = "MIBS= " + tool + " -v2c -c public -t 5 -r 2 -On -Oe -Ot " +
                          (tool == "snmpbulkwalk" ? "-Cr25 " : "") + std::string(lab::kSnmpd[0].host) + ":" +
                          std::to_string(lab::kPort) + " " + oid + " 2>/dev/null";
  std::map<std::string, std::string> out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return out;
  char line[8192];
  while (std::fgets(line, sizeof line, f)) {
    std::string l(line);
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    const auto eq = l.find(" = ");
    if (l.rfind(".1.", 0) != 0 || eq == std::string::npos) continue;
    std::string value = l.substr(eq + 3);
    if (value.rfind("No ", 0) == 0) continue;  // exceptions and end markers
    // -Ot prints TimeTicks as a bare number; everything else has its type.
    const auto colon = value.find(": ");
    if (colon != std::string::npos) value = value.substr(colon + 2);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    out[l.substr(1, eq - 1)] = value;
  }
  ::pclose(f);
  return out;
}

// A walked column by row index, as the JSON object of the response holds it
// (numbers and texts both as their text).
std::map<std::string, std::string> Rows(const std::map<std::string, std::string>& walk, const std::string& column) {
  std::map<std::string, std::string> rows;
  for (const auto& [oid, v] : walk)
    if (oid.rfind(column + ".", 0) == 0) rows[oid.substr(column.size() + 1)] = v;
  return rows;
}

std::map<std::string, std::string> RowsAt(const json::Value& d, const char* key) {
  std::map<std::string, std::string> rows;
  const json::Value* o = d.Find(key);
  if (!o) return rows;
  for (const auto& [k, v] : o->AsObject()) rows[k] = v.Text();
  return rows;
}

json::Value RunMetrics(const std::string& typeParams) {
  RegisterDeviceMetrics();
  RegisterSnmpCollector();
  CollectFactoryParams p;
  p.Ci = CollectionItem{"metrics", "ci-lab", "SNMP",
                        R"({"type":"device_metrics","generalParams":{"timeoutMs":5000,"retries":2},"typeParams":)" +
                            typeParams + "}"};
  p.Target = Target{std::string(lab::kSnmpd[0].host), lab::kPort, "udp"};
  p.Auth = Auth{"SNMP", R"({"version":"2c","community":"public"})"};
  auto c = NewSnmpCollector(p);
  EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().Message());
  if (!c.ok()) return {};
  CollectResult r = c.value()->Collect(Context::Background());
  EXPECT_EQ(r.Response.Status, "OK") << (r.Response.Error ? r.Response.Error->Message : "");
  auto d = json::Parse(r.Response.Data);
  EXPECT_TRUE(d.ok()) << r.Response.Data;
  return d.ok() ? d.value() : json::Value();
}

int64_t UptimeTicks() {
  auto v = NetSnmp("snmpget", "1.3.6.1.2.1.1.3.0");
  auto it = v.find("1.3.6.1.2.1.1.3.0");
  return it == v.end() ? -1 : std::stoll(it->second);
}

TEST(DeviceMetricsInterop, UptimeBetweenTwoReadings) {
  const int64_t before = UptimeTicks();
  const json::Value d = RunMetrics("{}");
  const int64_t after = UptimeTicks();
  ASSERT_GT(before, 0);
  ASSERT_TRUE(d.IsObject());
  ASSERT_TRUE(d.Find("uptimeSeconds"));
  const int64_t up = d.Find("uptimeSeconds")->GetInt64().value();
  EXPECT_GE(up, before / 100);
  EXPECT_LE(up, after / 100);
  // No table without "fetchCpuMem".
  EXPECT_FALSE(d.Find("hrStorageDescr"));
}

TEST(DeviceMetricsInterop, HostResourcesAgreeWithSnmpbulkwalk) {
  constexpr const char* kStorage = "1.3.6.1.2.1.25.2.3.1";
  constexpr const char* kDeviceDescr = "1.3.6.1.2.1.25.3.2.1.3";
  const auto storage = NetSnmp("snmpbulkwalk", kStorage);
  const auto devices = NetSnmp("snmpbulkwalk", kDeviceDescr);
  const json::Value d = RunMetrics(R"({"fetchCpuMem":true})");
  ASSERT_TRUE(d.IsObject());
  EXPECT_EQ(d.Find("snmpMeta")->Find("status")->Text(), "OK");

  const auto descr = Rows(storage, std::string(kStorage) + ".3");
  ASSERT_FALSE(descr.empty());
  EXPECT_EQ(RowsAt(d, "hrStorageDescr"), descr);
  EXPECT_EQ(RowsAt(d, "hrStorageAllocationUnits"), Rows(storage, std::string(kStorage) + ".4"));
  // The type's code is the last arc of hrStorageTypes' 1 to 8; net-snmp
  // prints the OID.
  std::map<std::string, std::string> codes;
  for (const auto& [row, oid] : Rows(storage, std::string(kStorage) + ".2")) {
    const std::string prefix = ".1.3.6.1.2.1.25.2.1.";
    std::string code = "0";
    if (oid.rfind(prefix, 0) == 0 && oid.size() == prefix.size() + 1 && oid.back() >= '1' && oid.back() <= '8')
      code = oid.substr(prefix.size());
    codes[row] = code;
  }
  EXPECT_EQ(RowsAt(d, "hrStorageType"), codes);
  // Sizes and usage move as the host works: the same rows.
  for (const char* key : {"hrStorageSize", "hrStorageUsed"}) {
    std::map<std::string, std::string> got = RowsAt(d, key), rows = descr;
    for (auto& [_, v] : got) v.clear();
    for (auto& [_, v] : rows) v.clear();
    EXPECT_EQ(got, rows) << key;
  }
  EXPECT_EQ(RowsAt(d, "hrDeviceDescr"), Rows(devices, kDeviceDescr));
  // A Linux snmpd has none of the vendor tables.
  for (const char* key : {"selvikMemoryPoolName", "cpmCpuTotal1MinRev", "jnxOperatingDescr"}) EXPECT_FALSE(d.Find(key));
}

}  // namespace
}  // namespace zv
