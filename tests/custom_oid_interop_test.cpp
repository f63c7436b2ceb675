// The collection "custom_oid" against the lab's loopback snmpd (v2c), run as
// the task engine runs it: a "custom_oid" item through the "SNMP" collector
// over the engine's UDP session. Every result is compared with what
// net-snmp's snmpget and snmpbulkwalk print for the same objects.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "lab/lab.h"
#include "plugins/inventory_agent/collectors/snmp/custom_oid/custom_oid.h"
#include "plugins/inventory_agent/collectors/snmp/framework/snmp_collector.h"

namespace zv {
namespace {

// One varbind as net-snmp prints it with -On -Oe -Ox -Ot, turned into the
// result the collection should report for it.
struct Expected {
  std::string oid;    // without the leading dot
  std::string type;   // our type name; "" for an exception
  std::string value;  // octets as lower-case hex, numbers in decimal, OIDs with their dot
  std::string error;  // "NoSuchObject", "NoSuchInstance"
  std::string bytes;  // the octets of an octet string
};

std::string HexOfNetSnmp(const std::string& printed) {
  std::string out;
  for (char ch : printed)
    if (std::isxdigit(static_cast<unsigned char>(ch))) out.push_back(char(std::tolower(ch)));
  return out;
}

std::string BytesOfHex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(char(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

Expected FromNetSnmp(const std::string& oid, const std::string& printed) {
  Expected e{oid, "", "", "", ""};
  if (printed.rfind("No Such Instance", 0) == 0) {
    e.error = "NoSuchInstance";
    return e;
  }
  if (printed.rfind("No Such Object", 0) == 0) {
    e.error = "NoSuchObject";
    return e;
  }
  if (printed == "\"\"") {
    e.type = "OctetString";
    return e;
  }
  const auto colon = printed.find(": ");
  const std::string type = colon == std::string::npos ? printed : printed.substr(0, colon);
  const std::string value = colon == std::string::npos ? "" : printed.substr(colon + 2);
  if (type == "Hex-STRING") {
    e.type = "OctetString";
    e.value = HexOfNetSnmp(value);
    e.bytes = BytesOfHex(e.value);
    return e;
  }
  static const std::pair<const char*, const char*> kTypes[] = {
      {"INTEGER", "Integer"},     {"OID", "ObjectIdentifier"}, {"Timeticks", "TimeTicks"},
      {"Counter32", "Counter32"}, {"Gauge32", "Gauge32"},       {"Counter64", "Counter64"},
      {"IpAddress", "IPAddress"},
  };
  e.type = "unknown net-snmp type " + type;
  for (const auto& [ns, ours] : kTypes)
    if (type == ns) e.type = ours;
  e.value = value;
  return e;
}

// What a net-snmp tool prints, in its order; end-of-walk markers left out.
std::vector<Expected> NetSnmp(const std::string& tool, const std::string& oids) {
  const std::string cmd = "MIBS= " + tool + " -v2c -c public -t 5 -r 2 -On -Oe -Ox -Ot " +
                          (tool == "snmpbulkwalk" ? "-Cr25 " : "") + std::string(lab::kSnmpd[0].host) + ":" +
                          std::to_string(lab::kPort) + " " + oids + " 2>/dev/null";
  std::vector<std::pair<std::string, std::string>> printed;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return {};
  char line[8192];
  while (std::fgets(line, sizeof line, f)) {
    std::string l(line);
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r' || l.back() == ' ')) l.pop_back();
    const auto eq = l.find(" = ");
    if (l.rfind(".1.", 0) == 0 && eq != std::string::npos) {
      printed.emplace_back(l.substr(1, eq - 1), l.substr(eq + 3));
    } else if (!printed.empty()) {
      printed.back().second += " " + l;  // long hex goes on over several lines
    }
  }
  ::pclose(f);
  std::vector<Expected> out;
  for (const auto& [oid, text] : printed) {
    Expected e = FromNetSnmp(oid, text);
    if (tool == "snmpbulkwalk" && !e.error.empty()) continue;
    out.push_back(e);
  }
  return out;
}

CollectResult RunCustomOid(const std::string& typeParams) {
  RegisterCustomOid();
  RegisterSnmpCollector();
  CollectFactoryParams p;
  p.Ci = CollectionItem{"custom", "ci-lab", "SNMP",
                        R"({"type":"custom_oid","generalParams":{"timeoutMs":5000,"retries":2},"typeParams":)" +
                            typeParams + "}"};
  p.Target = Target{std::string(lab::kSnmpd[0].host), lab::kPort, "udp"};
  p.Auth = Auth{"SNMP", R"({"version":"2c","community":"public"})"};
  auto c = NewSnmpCollector(p);
  EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().Message());
  if (!c.ok()) return {};
  return c.value()->Collect(Context::Background());
}

std::string Member(const json::Value& o, const char* key) {
  const json::Value* v = o.Find(key);
  return v ? v->Text() : std::string();
}

// The results of a run against the expectations, one by one in order. The
// readable text is checked where the rule decides it from the bytes alone:
// plain ASCII text is shown, and octets with a control byte or a byte that
// cannot be UTF-8 are not.
void ExpectResults(const CollectResult& r, const std::vector<Expected>& want) {
  ASSERT_EQ(r.Response.Status, "OK") << (r.Response.Error ? r.Response.Error->Message : "");
  auto d = json::Parse(r.Response.Data);
  ASSERT_TRUE(d.ok()) << r.Response.Data;
  EXPECT_EQ(Member(*d->Find("snmpMeta"), "status"), "OK");
  const auto& got = d->Find("results")->AsArray();
  ASSERT_EQ(got.size(), want.size()) << r.Response.Data;
  for (size_t i = 0; i < want.size(); ++i) {
    const Expected& w = want[i];
    SCOPED_TRACE(w.oid);
    const json::Value& g = got[i];
    EXPECT_EQ(Member(g, "oid"), w.oid);
    EXPECT_EQ(Member(g, "type"), w.type);
    EXPECT_EQ(Member(g, "value"), w.value);
    EXPECT_EQ(Member(g, "error"), w.error);
    if (w.type != "OctetString") {
      EXPECT_FALSE(g.Find("textValue"));
      continue;
    }
    bool ascii = !w.bytes.empty(), binary = false;
    for (unsigned char c : w.bytes) {
      if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') binary = true;
      if (c == 0x7F || c == 0xC0 || c == 0xC1 || c >= 0xF5) binary = true;
      if (c < 0x20 ? (c != '\t' && c != '\n' && c != '\r') : c > 0x7E) ascii = false;
    }
    if (ascii) {
      EXPECT_EQ(Member(g, "textValue"), w.bytes);
    }
    if (binary || w.bytes.empty()) {
      EXPECT_FALSE(g.Find("textValue"));
    }
  }
}

constexpr const char* kSysDescr = "1.3.6.1.2.1.1.1.0";
constexpr const char* kSysObjectId = "1.3.6.1.2.1.1.2.0";
constexpr const char* kSysContact = "1.3.6.1.2.1.1.4.0";
constexpr const char* kSysName = "1.3.6.1.2.1.1.5.0";
constexpr const char* kSysLocation = "1.3.6.1.2.1.1.6.0";
constexpr const char* kSysServices = "1.3.6.1.2.1.1.7.0";
constexpr const char* kIfNumber = "1.3.6.1.2.1.2.1.0";
constexpr const char* kSysNameOne = "1.3.6.1.2.1.1.5.1";  // an instance that does not exist
constexpr const char* kNoObject = "1.3.6.1.2.1.1.99.0";   // an object that does not exist
constexpr const char* kIfDescr = "1.3.6.1.2.1.2.2.1.2";
constexpr const char* kIfType = "1.3.6.1.2.1.2.2.1.3";
constexpr const char* kIfPhysAddress = "1.3.6.1.2.1.2.2.1.6";
constexpr const char* kIpAdEntAddr = "1.3.6.1.2.1.4.20.1.1";
constexpr const char* kHrStorageType = "1.3.6.1.2.1.25.2.3.1.2";
constexpr const char* kHrStorageDescr = "1.3.6.1.2.1.25.2.3.1.3";
constexpr const char* kHrStorageAllocationUnits = "1.3.6.1.2.1.25.2.3.1.4";
constexpr const char* kMissingSubtree = "1.3.6.1.4.1.99999";

TEST(CustomOidInterop, GetsAgreeWithSnmpget) {
  const std::vector<const char*> oids = {kSysDescr, kSysObjectId, kSysContact, kSysName,  kSysLocation,
                                         kSysServices, kIfNumber,  kSysNameOne, kNoObject};
  std::string params = R"({"oids":[)", args;
  for (const char* o : oids) {
    params += std::string(params.back() == '[' ? "" : ",") + R"({"oid":")" + o + R"("})";
    args += std::string(" ") + o;
  }
  const auto want = NetSnmp("snmpget", args);
  ASSERT_EQ(want.size(), oids.size());
  EXPECT_EQ(want[3].bytes, lab::kSnmpd[0].sysName);
  EXPECT_EQ(want[7].error, "NoSuchInstance");
  EXPECT_EQ(want[8].error, "NoSuchObject");
  ExpectResults(RunCustomOid(params + "]}"), want);
}

TEST(CustomOidInterop, WalksAgreeWithSnmpbulkwalk) {
  const std::vector<const char*> roots = {kIfDescr,       kIfType,         kIfPhysAddress,
                                          kIpAdEntAddr,   kHrStorageType,  kHrStorageDescr,
                                          kHrStorageAllocationUnits, kMissingSubtree};
  // One get among the walks: it comes first.
  std::string params = R"({"oids":[)";
  std::vector<Expected> want = NetSnmp("snmpget", kSysName);
  for (const char* root : roots) {
    params += std::string(R"({"oid":")") + root + R"(","mode":"walk"},)";
    const auto rows = NetSnmp("snmpbulkwalk", root);
    // Each walk but the last has rows to compare.
    if (root != kMissingSubtree) {
      EXPECT_FALSE(rows.empty()) << root;
    } else {
      EXPECT_TRUE(rows.empty());
    }
    want.insert(want.end(), rows.begin(), rows.end());
  }
  params += std::string(R"({"oid":")") + kSysName + R"("}]})";
  ExpectResults(RunCustomOid(params), want);
}

}  // namespace
}  // namespace zv
