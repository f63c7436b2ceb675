// The device import against real agents started by tests/lab: Debian snmpd
// (v2c and v3) and the snmpsim recordings sw1, acc1 and rtr1, run as the task
// engine runs it (a "device_import" item through the "SNMP" collector over
// the engine's UDP sessions). Every value the import reports is compared with
// what net-snmp's snmpget and snmpbulkwalk read from the same agent; the
// failures are run against agents that do not answer, refuse the
// credentials, cannot be resolved or answer garbage.
#include <gtest/gtest.h>

#include <algorithm>
#include <any>
#include <cstdio>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "lab/lab.h"
#include "plugins/inventory_agent/collectors/snmp/device_import/neighbours.h"
#include "plugins/inventory_agent/collectors/snmp/device_import/runner.h"
#include "plugins/inventory_agent/collectors/snmp/format/identifiers.h"
#include "plugins/inventory_agent/collectors/snmp/device_import/switching.h"
#include "plugins/inventory_agent/collectors/snmp/framework/snmp_collector.h"

namespace zv {
namespace {

// ---------------------------------------------------------------------------
// net-snmp's reading of an agent

// How net-snmp's tools authenticate to one agent.
struct NetSnmpCreds {
  std::string args;  // the tools' command-line options
  std::string json;  // the same credentials as the task's auth block
};

NetSnmpCreds V2c() { return {"-v2c -c public", R"({"version":"2c","community":"public"})"}; }

NetSnmpCreds Lo1V3(const std::string& authPass = std::string(lab::kAuthPass)) {
  const lab::V3User& u = lab::kSnmpd[0].user;
  return {"-v3 -l authPriv -u " + std::string(u.name) + " -a SHA-256 -A " + authPass + " -x AES -X " +
              std::string(u.privPass),
          R"({"version":"3","v3":{"securityLevel":"authPriv","securityName":")" + std::string(u.name) +
              R"(","authProtocol":"SHA256","authPass":")" + authPass +
              R"(","privProtocol":"AES128","privPass":")" + std::string(u.privPass) + R"("}})"};
}

// One value as the tools print it with -On -Oe -Ox -Ot. Octet strings are
// always printed as hex (-Ox), so `text` holds their exact bytes; OID values
// keep their leading dot.
struct NsValue {
  std::string type;  // "octets", "INTEGER", "Gauge32", "OID", "IpAddress", "Timeticks", ...; "" for an exception
  std::string text;
  bool operator==(const NsValue&) const = default;
};

using NsTable = std::map<std::string, NsValue>;  // OID without the leading dot -> value

std::string BytesOfHex(const std::string& s) {
  std::string out;
  int hi = -1;
  for (char ch : s) {
    int d = std::isdigit(static_cast<unsigned char>(ch)) ? ch - '0'
            : std::isxdigit(static_cast<unsigned char>(ch)) ? std::tolower(ch) - 'a' + 10
                                                            : -1;
    if (d < 0) continue;
    if (hi < 0) {
      hi = d;
    } else {
      out.push_back(char(hi * 16 + d));
      hi = -1;
    }
  }
  return out;
}

NsValue ParseNsValue(const std::string& printed) {
  if (printed.rfind("No Such ", 0) == 0 || printed.rfind("No more variables", 0) == 0) return {"", ""};
  if (printed == "\"\"") return {"octets", ""};
  const auto colon = printed.find(": ");
  if (colon == std::string::npos) return {"?", printed};
  std::string type = printed.substr(0, colon), value = printed.substr(colon + 2);
  if (type == "Hex-STRING") return {"octets", BytesOfHex(value)};
  return {type, value};
}

// Runs a net-snmp tool and reads its print; a value spread over several
// lines (long hex) is joined. Exceptions of a GET stay in the table with
// an empty type; the end-of-walk markers are left out.
NsTable NetSnmp(const std::string& tool, const NetSnmpCreds& creds, const std::string& host,
                const std::string& oids) {
  const std::string cmd = "MIBS= " + tool + " " + creds.args + " -t 5 -r 2 -On -Oe -Ox -Ot " +
                          (tool == "snmpbulkwalk" ? "-Cr25 " : "") + host + ":" + std::to_string(lab::kPort) +
                          " " + oids + " 2>/dev/null";
  NsTable out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return out;
  std::vector<std::pair<std::string, std::string>> printed;
  char line[8192];
  while (std::fgets(line, sizeof line, f)) {
    std::string l(line);
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    const auto eq = l.find(" = ");
    if (l.rfind(".1.", 0) == 0 && eq != std::string::npos) {
      printed.emplace_back(l.substr(1, eq - 1), l.substr(eq + 3));
    } else if (!printed.empty()) {
      printed.back().second += " " + l;
    }
  }
  ::pclose(f);
  for (const auto& [oid, text] : printed) {
    NsValue v = ParseNsValue(text);
    if (tool == "snmpbulkwalk" && v.type.empty()) continue;
    out[oid] = v;
  }
  return out;
}

// The rows of one column walked by snmpbulkwalk, in walk order: the index
// suffix after the column and the value.
std::vector<std::pair<std::string, NsValue>> Column(const NsTable& walk, const std::string& column) {
  std::vector<std::pair<std::string, NsValue>> rows;
  // The table is ordered as text; walk order is the numeric order of arcs.
  for (const auto& [oid, v] : walk)
    if (oid.rfind(column + ".", 0) == 0) rows.emplace_back(oid.substr(column.size() + 1), v);
  auto arcs = [](const std::string& s) {
    std::vector<uint64_t> a;
    size_t i = 0;
    while (i < s.size()) {
      size_t j = s.find('.', i);
      if (j == std::string::npos) j = s.size();
      a.push_back(std::stoull(s.substr(i, j - i)));
      i = j + 1;
    }
    return a;
  };
  std::sort(rows.begin(), rows.end(), [&](const auto& x, const auto& y) { return arcs(x.first) < arcs(y.first); });
  return rows;
}

uint32_t IfIndexOf(const std::string& suffix) { return uint32_t(std::stoul(suffix)); }

std::string LowerHex(const std::string& bytes) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

std::string ColonHex(const std::string& bytes) {
  std::string hex = LowerHex(bytes), out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    if (i) out.push_back(':');
    out.append(hex, i, 2);
  }
  return out;
}

// The bytes cut into well-formed UTF-8 sequences (true) and single bytes
// that start none (false).
std::vector<std::pair<std::string, bool>> Utf8Pieces(const std::string& b) {
  std::vector<std::pair<std::string, bool>> out;
  size_t i = 0;
  while (i < b.size()) {
    const unsigned char c = b[i];
    size_t len = c < 0x80 ? 1 : (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3 : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
    bool ok = len > 0 && i + len <= b.size();
    for (size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(b[i + k]) & 0xC0) == 0x80;
    if (ok && len >= 3) {
      const unsigned char d = b[i + 1];
      if (c == 0xE0 && d < 0xA0) ok = false;  // overlong
      if (c == 0xED && d > 0x9F) ok = false;  // surrogate
      if (c == 0xF0 && d < 0x90) ok = false;  // overlong
      if (c == 0xF4 && d > 0x8F) ok = false;  // beyond U+10FFFF
    }
    if (!ok) len = 1;
    out.emplace_back(b.substr(i, len), ok);
    i += len;
  }
  return out;
}

// What a JSON text holds for these bytes: each well-formed UTF-8 sequence
// kept, each byte that does not start one replaced by U+FFFD. Zero bytes
// are well-formed and kept.
std::string ValidUtf8(const std::string& b) {
  std::string out;
  for (const auto& [piece, ok] : Utf8Pieces(b)) out += ok ? piece : "\xEF\xBF\xBD";
  return out;
}

std::string TrimSpace(std::string s) {
  const char* ws = " \t\r\n\v\f";
  s.erase(s.find_last_not_of(ws) + 1);
  s.erase(0, s.find_first_not_of(ws));
  return s;
}

// ifStackTable keys: FNV-1a over the two arcs, each as four bytes, least
// significant first.
uint32_t StackKey(uint32_t higher, uint32_t lower) {
  uint32_t h = 2166136261u;
  for (uint32_t arc : {higher, lower})
    for (int i = 0; i < 4; ++i) {
      h ^= (arc >> (8 * i)) & 0xFF;
      h *= 16777619u;
    }
  return h;
}

// Everything the comparison needs, read once by net-snmp.
struct Reading {
  NsTable system;      // snmpget of the identity objects
  NsTable interfaces;  // ifTable and ifXTable columns
  NsTable stack;       // ifStackStatus
  NsTable addresses;   // ipAddrTable
  NsTable entity;      // entPhysicalClass
  NsTable chassis;     // serial and model of the chassis, when there is one
  std::optional<uint32_t> chassisIndex;
  bool operator==(const Reading&) const = default;
};

constexpr const char* kSysDescr = "1.3.6.1.2.1.1.1.0";
constexpr const char* kSysObjectId = "1.3.6.1.2.1.1.2.0";
constexpr const char* kSysName = "1.3.6.1.2.1.1.5.0";
constexpr const char* kSysServices = "1.3.6.1.2.1.1.7.0";
constexpr const char* kEngineId = "1.3.6.1.6.3.10.2.1.1.0";
constexpr const char* kIfTableLastChange = "1.3.6.1.2.1.31.1.5.0";
constexpr const char* kIfDescr = "1.3.6.1.2.1.2.2.1.2";
constexpr const char* kIfType = "1.3.6.1.2.1.2.2.1.3";
constexpr const char* kIfSpeed = "1.3.6.1.2.1.2.2.1.5";
constexpr const char* kIfPhysAddress = "1.3.6.1.2.1.2.2.1.6";
constexpr const char* kIfName = "1.3.6.1.2.1.31.1.1.1.1";
constexpr const char* kIfHighSpeed = "1.3.6.1.2.1.31.1.1.1.15";
constexpr const char* kIfAlias = "1.3.6.1.2.1.31.1.1.1.18";
constexpr const char* kIfStackStatus = "1.3.6.1.2.1.31.1.2.1.3";
constexpr const char* kIpAdEntAddr = "1.3.6.1.2.1.4.20.1.1";
constexpr const char* kIpAdEntIfIndex = "1.3.6.1.2.1.4.20.1.2";
constexpr const char* kIpAdEntNetMask = "1.3.6.1.2.1.4.20.1.3";
constexpr const char* kEntPhysicalClass = "1.3.6.1.2.1.47.1.1.1.1.5";
constexpr const char* kEntPhysicalSerialNum = "1.3.6.1.2.1.47.1.1.1.1.11";
constexpr const char* kEntPhysicalModelName = "1.3.6.1.2.1.47.1.1.1.1.13";
constexpr uint64_t kChassis = 3;
constexpr uint64_t kSoftwareLoopback = 24;

Reading Read(const NetSnmpCreds& creds, const std::string& host) {
  Reading r;
  r.system = NetSnmp("snmpget", creds, host,
                     std::string(kSysDescr) + " " + kSysObjectId + " " + kSysName + " " + kSysServices + " " +
                         kEngineId);
  for (const char* column : {kIfDescr, kIfType, kIfSpeed, kIfPhysAddress, kIfName, kIfHighSpeed, kIfAlias})
    r.interfaces.merge(NetSnmp("snmpbulkwalk", creds, host, column));
  r.stack = NetSnmp("snmpbulkwalk", creds, host, kIfStackStatus);
  for (const char* column : {kIpAdEntAddr, kIpAdEntIfIndex, kIpAdEntNetMask})
    r.addresses.merge(NetSnmp("snmpbulkwalk", creds, host, column));
  r.entity = NetSnmp("snmpbulkwalk", creds, host, kEntPhysicalClass);
  // The chassis: the smallest entPhysicalIndex of class 3.
  for (const auto& [suffix, v] : Column(r.entity, kEntPhysicalClass))
    if (std::stoull(v.text) == kChassis && (!r.chassisIndex || IfIndexOf(suffix) < *r.chassisIndex))
      r.chassisIndex = IfIndexOf(suffix);
  if (r.chassisIndex) {
    const std::string i = std::to_string(*r.chassisIndex);
    r.chassis = NetSnmp("snmpget", creds, host, std::string(kEntPhysicalSerialNum) + "." + i + " " + kEntPhysicalModelName + "." + i);
  }
  return r;
}

// ---------------------------------------------------------------------------
// The import as the task engine runs it

constexpr const char* kInterfaceFeatures =
    R"({"device_query_interfaces":true,"device_query_addresses":true,"device_query_extended_interface":true})";

CollectResult RunImport(const std::string& host, int64_t port, const NetSnmpCreds& creds,
                        const std::string& generalParams = R"({"timeoutMs":5000,"retries":2})",
                        CollectorState prev = {}, const std::string& features = kInterfaceFeatures) {
  RegisterDeviceImport();
  RegisterSnmpCollector();
  CollectFactoryParams p;
  p.Ci = CollectionItem{"import", "ci-lab", "SNMP",
                        R"({"type":"device_import","generalParams":)" + generalParams + R"(,"typeParams":)" +
                            features + "}"};
  p.Target = Target{host, port, "udp"};
  p.Auth = Auth{"SNMP", creds.json};
  p.PrevState = std::move(prev);
  auto c = NewSnmpCollector(p);
  EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().Message());
  if (!c.ok()) return {};
  return c.value()->Collect(Context::Background());
}

json::Value Data(const CollectResult& r) {
  auto v = json::Parse(r.Response.Data);
  EXPECT_TRUE(v.ok()) << r.Response.Data;
  return v.ok() ? v.value() : json::Value();
}

const json::Value* Path(const json::Value& v, std::initializer_list<std::string_view> keys) {
  const json::Value* at = &v;
  for (auto k : keys) {
    if (!at->IsObject()) return nullptr;
    at = at->Find(k);
    if (!at) return nullptr;
  }
  return at;
}

std::string TextAt(const json::Value& v, std::initializer_list<std::string_view> keys) {
  const json::Value* at = Path(v, keys);
  return at ? at->Text() : std::string();
}

// A map of the response by ifIndex; numbers as their decimal text.
std::map<uint32_t, std::string> MapAt(const json::Value& v, std::initializer_list<std::string_view> keys) {
  std::map<uint32_t, std::string> out;
  const json::Value* m = Path(v, keys);
  if (!m) return out;
  for (const auto& [k, x] : m->AsObject())
    out[uint32_t(std::stoul(k))] = x.Text();
  return out;
}

// ---------------------------------------------------------------------------
// The comparison, member by member

void ExpectIdentity(const json::Value& d, const Reading& ns) {
  const auto sys = [&](const char* oid) -> NsValue {
    auto it = ns.system.find(oid);
    return it == ns.system.end() ? NsValue{} : it->second;
  };
  ASSERT_FALSE(sys(kSysName).type.empty()) << "net-snmp read no sysName";
  EXPECT_EQ(TextAt(d, {"deviceInfo", "sysName"}), ValidUtf8(sys(kSysName).text));
  EXPECT_EQ(TextAt(d, {"deviceInfo", "sysDescr"}), ValidUtf8(sys(kSysDescr).text));
  // OID values keep their leading dot, as net-snmp's -On prints them.
  EXPECT_EQ(TextAt(d, {"deviceInfo", "sysObjectId"}), sys(kSysObjectId).text);
  EXPECT_EQ(sys(kSysObjectId).text.rfind(".1.3.6.1.4.1.", 0), 0u);
  // Absent or 0: the member is omitted.
  const std::string services = sys(kSysServices).text;
  EXPECT_EQ(TextAt(d, {"deviceInfo", "sysServices"}), services == "0" ? "" : services);
  EXPECT_EQ(TextAt(d, {"deviceInfo", "engineId"}), LowerHex(sys(kEngineId).text));
  EXPECT_EQ(sys(kEngineId).type.empty(), TextAt(d, {"deviceInfo", "engineId"}).empty());

  std::string serial, model;
  if (ns.chassisIndex) {
    const std::string i = "." + std::to_string(*ns.chassisIndex);
    auto at = [&](const char* column) {
      auto it = ns.chassis.find(column + i);
      return it == ns.chassis.end() ? std::string() : ValidUtf8(TrimSpace(it->second.text));
    };
    serial = at(kEntPhysicalSerialNum);
    model = at(kEntPhysicalModelName);
  }
  const uint32_t chassis = ns.chassisIndex.value_or(0);
  EXPECT_EQ(TextAt(d, {"deviceInfo", "entPhysicalSerialNum"}), serial) << "chassis " << chassis;
  EXPECT_EQ(TextAt(d, {"deviceInfo", "entPhysicalModelName"}), model) << "chassis " << chassis;
}

void ExpectInterfaces(const json::Value& d, const Reading& ns) {
  EXPECT_EQ(TextAt(d, {"status", "device_query_interfaces"}), "pass");
  EXPECT_EQ(TextAt(d, {"status", "device_query_extended_interface"}), "pass");
  ASSERT_FALSE(Column(ns.interfaces, kIfDescr).empty()) << "net-snmp read no interfaces";
  struct {
    const char* member;
    const char* column;
    std::string (*expected)(const NsValue&);
  } columns[] = {
      {"ifName", kIfName, [](const NsValue& v) { return ValidUtf8(v.text); }},
      {"ifDescr", kIfDescr, [](const NsValue& v) { return ValidUtf8(v.text); }},
      {"ifAlias", kIfAlias, [](const NsValue& v) { return ValidUtf8(v.text); }},
      {"ifType", kIfType, [](const NsValue& v) { return v.text; }},
      {"ifPhysAddress", kIfPhysAddress, [](const NsValue& v) { return ColonHex(v.text); }},
  };
  for (const auto& c : columns) {
    SCOPED_TRACE(c.member);
    std::map<uint32_t, std::string> want;
    for (const auto& [suffix, v] : Column(ns.interfaces, c.column)) want[IfIndexOf(suffix)] = c.expected(v);
    EXPECT_EQ(MapAt(d, {"interfaces", c.member}), want);
  }
  // ifHighSpeed in Mbit/s when not 0, else ifSpeed.
  std::map<uint32_t, std::string> speed;
  for (const auto& [suffix, v] : Column(ns.interfaces, kIfSpeed)) speed[IfIndexOf(suffix)] = v.text;
  for (const auto& [suffix, v] : Column(ns.interfaces, kIfHighSpeed))
    if (std::stoull(v.text) != 0) speed[IfIndexOf(suffix)] = std::to_string(std::stoull(v.text) * 1'000'000);
  EXPECT_EQ(MapAt(d, {"interfaces", "ifSpeedBps"}), speed);

  // The stack as a set of (higher, lower, status), each under its hash key.
  using Row = std::tuple<uint32_t, uint32_t, std::string>;
  std::set<Row> want, got;
  for (const auto& [suffix, v] : Column(ns.stack, kIfStackStatus)) {
    const auto dot = suffix.find('.');
    want.emplace(uint32_t(std::stoul(suffix.substr(0, dot))), uint32_t(std::stoul(suffix.substr(dot + 1))), v.text);
  }
  const json::Value* keys = Path(d, {"interfaces", "ifStackTableKeys"});
  const auto status = MapAt(d, {"interfaces", "ifStackStatus"});
  EXPECT_EQ(keys ? keys->AsObject().size() : 0u, status.size());
  if (keys) {
    for (const auto& [k, rec] : keys->AsObject()) {
      const std::string hi = TextAt(rec, {"ifStackHigherLayer"}), lo = TextAt(rec, {"ifStackLowerLayer"});
      const uint32_t higher = hi.empty() ? 0 : uint32_t(std::stoul(hi)), lower = lo.empty() ? 0 : uint32_t(std::stoul(lo));
      EXPECT_EQ(k, std::to_string(StackKey(higher, lower))) << higher << "." << lower;
      auto st = status.find(uint32_t(std::stoul(k)));
      got.emplace(higher, lower, st == status.end() ? "(no status)" : st->second);
    }
  }
  EXPECT_EQ(got, want);
}

// ipAddrTable rows by ifIndex, in walk order: (address, netmask).
std::map<uint32_t, std::vector<std::pair<std::string, std::string>>> AddressRows(const Reading& ns) {
  std::map<std::string, std::pair<std::string, std::string>> bySuffix;
  for (const auto& [suffix, v] : Column(ns.addresses, kIpAdEntAddr)) bySuffix[suffix].first = v.text;
  for (const auto& [suffix, v] : Column(ns.addresses, kIpAdEntNetMask)) bySuffix[suffix].second = v.text;
  std::map<uint32_t, std::vector<std::pair<std::string, std::string>>> out;
  for (const auto& [suffix, v] : Column(ns.addresses, kIpAdEntIfIndex)) {
    const uint32_t ifIndex = uint32_t(std::stoul(v.text));
    if (ifIndex != 0 && !bySuffix[suffix].first.empty()) out[ifIndex].push_back(bySuffix[suffix]);
  }
  return out;
}

void ExpectAddresses(const json::Value& d, const Reading& ns) {
  EXPECT_EQ(TextAt(d, {"status", "device_query_addresses"}), "pass");
  const auto rows = AddressRows(ns);
  ASSERT_FALSE(rows.empty()) << "net-snmp read no addresses";
  const auto address = MapAt(d, {"addresses", "ipAddress"});
  const auto netmask = MapAt(d, {"addresses", "netmask"});
  std::map<uint32_t, std::string> wantAddress, wantNetmask;
  for (const auto& [ifIndex, list] : rows) {
    // One of the interface's own rows, address and mask together; the last
    // one in walk order.
    const std::pair<std::string, std::string> reported{address.count(ifIndex) ? address.at(ifIndex) : "",
                                                       netmask.count(ifIndex) ? netmask.at(ifIndex) : ""};
    EXPECT_NE(std::find(list.begin(), list.end(), reported), list.end())
        << "ifIndex " << ifIndex << " reports " << reported.first << "/" << reported.second;
    wantAddress[ifIndex] = list.back().first;
    wantNetmask[ifIndex] = list.back().second;
  }
  EXPECT_EQ(address, wantAddress);
  EXPECT_EQ(netmask, wantNetmask);
}

// Imports a device and reads it with net-snmp before and after; a host
// agent's interfaces can change meanwhile (others share the machine), so
// the run is repeated until both readings agree.
std::pair<json::Value, Reading> ImportAndRead(const std::string& host, const NetSnmpCreds& creds) {
  for (int attempt = 0;; ++attempt) {
    Reading before = Read(creds, host);
    auto r = RunImport(host, lab::kPort, creds);
    Reading after = Read(creds, host);
    EXPECT_FALSE(r.Err);
    EXPECT_EQ(r.Response.Status, "OK") << (r.Response.Error ? r.Response.Error->Message : "");
    if (before == after || attempt == 3) {
      EXPECT_EQ(before, after) << "the agent kept changing while it was read";
      return {Data(r), before};
    }
  }
}

// ---------------------------------------------------------------------------

TEST(DeviceImportInterop, LoopbackSnmpdOverV2cAndV3) {
  const auto& lo1 = lab::kSnmpd[0];
  struct {
    const char* name;
    NetSnmpCreds creds;
  } cases[] = {{"v2c", V2c()}, {"v3 SHA-256/AES-128 authPriv", Lo1V3()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [d, ns] = ImportAndRead(std::string(lo1.host), c.creds);
    EXPECT_EQ(TextAt(d, {"target"}), lo1.host);
    EXPECT_EQ(TextAt(d, {"port"}), std::to_string(lab::kPort));
    EXPECT_EQ(TextAt(d, {"snmpMeta", "status"}), "OK");
    // snmpd serves snmpEngineID.0: the identity must carry it.
    EXPECT_FALSE(TextAt(d, {"deviceInfo", "engineId"}).empty());
    ExpectIdentity(d, ns);
    ExpectInterfaces(d, ns);
    ExpectAddresses(d, ns);
    // lo's own 127.x address, with its mask.
    std::optional<uint32_t> lo;
    for (const auto& [suffix, v] : Column(ns.interfaces, kIfType))
      if (std::stoull(v.text) == kSoftwareLoopback) lo = IfIndexOf(suffix);
    ASSERT_TRUE(lo) << "no softwareLoopback interface";
    const auto rows = AddressRows(ns);
    ASSERT_TRUE(rows.count(*lo));
    const std::string address = MapAt(d, {"addresses", "ipAddress"})[*lo];
    EXPECT_EQ(address.rfind("127.", 0), 0u) << address;
    EXPECT_EQ(MapAt(d, {"addresses", "netmask"})[*lo], rows.at(*lo).back().second);
  }
}

TEST(DeviceImportInterop, RecordedDevicesAgreeWithNetSnmp) {
  // What each recording holds, so that a comparison of two empty readings
  // cannot pass for one of the tables.
  struct {
    const lab::Agent* agent;
    bool stackAndChassis;
    bool severalAddressesOnOneInterface;
  } cases[] = {{&lab::kSw1, false, false}, {&lab::kAcc1, true, true}, {&lab::kRtr1, true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agent->name);
    auto [d, ns] = ImportAndRead(std::string(c.agent->host), V2c());
    EXPECT_EQ(TextAt(d, {"snmpMeta", "status"}), "OK");
    ExpectIdentity(d, ns);
    ExpectInterfaces(d, ns);
    ExpectAddresses(d, ns);
    EXPECT_EQ(!ns.stack.empty(), c.stackAndChassis);
    EXPECT_EQ(ns.chassisIndex.has_value(), c.stackAndChassis);
    bool several = false;
    for (const auto& [ifIndex, rows] : AddressRows(ns)) several |= rows.size() > 1;
    EXPECT_EQ(several, c.severalAddressesOnOneInterface);
  }
}

// How a JSON document writes these bytes as a string: invalid UTF-8 bytes
// as \ufffd, control characters as \n, \r, \t or \u00XX, and <, >, &
// escaped as well.
std::string JsonTextOf(const std::string& bytes) {
  std::string out = "\"";
  for (const auto& [piece, ok] : Utf8Pieces(bytes)) {
    const unsigned char c = piece[0];
    if (!ok) {
      out += "\\ufffd";
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
    } else if (piece == "\xE2\x80\xA8" || piece == "\xE2\x80\xA9") {
      out += piece == "\xE2\x80\xA8" ? "\\u2028" : "\\u2029";
    } else {
      out += piece;
    }
  }
  return out + "\"";
}

// rtr1's aliases, from the bytes snmpbulkwalk -Ox shows: UTF-8 kept, each
// byte that is not UTF-8 written as U+FFFD, and a zero byte kept as \u0000.
// The text is not cut at a zero byte: octet strings become text whole (only
// the LLDP identifier formatting stops at a zero octet).
TEST(DeviceImportInterop, AliasesThatAreNotPlainText) {
  const std::string host(lab::kRtr1.host);
  auto r = RunImport(host, lab::kPort, V2c());
  ASSERT_EQ(r.Response.Status, "OK");
  const auto aliases = MapAt(Data(r), {"interfaces", "ifAlias"});
  const std::string& doc = r.Response.Data;
  const size_t from = doc.find(R"("ifAlias":{)");
  ASSERT_NE(from, std::string::npos) << doc;
  const std::string written = doc.substr(from, doc.find('}', from) - from);
  NsTable ns = NetSnmp("snmpbulkwalk", V2c(), host, kIfAlias);
  bool sawUtf8 = false, sawInvalid = false, sawZero = false;
  for (const auto& [suffix, v] : Column(ns, kIfAlias)) {
    SCOPED_TRACE("ifAlias." + suffix + " = " + LowerHex(v.text));
    ASSERT_TRUE(aliases.count(IfIndexOf(suffix)));
    EXPECT_EQ(aliases.at(IfIndexOf(suffix)), ValidUtf8(v.text));
    EXPECT_NE(written.find("\"" + suffix + "\":" + JsonTextOf(v.text)), std::string::npos) << written;
    const bool valid = ValidUtf8(v.text) == v.text;
    sawInvalid |= !valid;
    sawZero |= v.text.find('\0') != std::string::npos;
    for (unsigned char c : v.text) sawUtf8 |= valid && c >= 0x80;
  }
  // The recording holds both kinds and a zero byte; without them the loop
  // above would prove nothing about them.
  EXPECT_TRUE(sawUtf8);
  EXPECT_TRUE(sawInvalid);
  EXPECT_TRUE(sawZero);
  EXPECT_EQ(aliases.at(2), lab::kRtr1UplinkAlias);
}

// Two runs of one item, the first's state handed to the second, as the task
// engine does. With a non-zero ifTableLastChange the second run walks only
// the speeds; without one it walks everything again.
TEST(DeviceImportInterop, TheSecondRunUsesTheInterfaceCache) {
  struct {
    const lab::Agent* agent;
    bool cacheHit;
  } cases[] = {{&lab::kAcc1, true}, {&lab::kRtr1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agent->name);
    const std::string host(c.agent->host);
    NsTable last = NetSnmp("snmpget", V2c(), host, kIfTableLastChange);
    const std::string lastChange = last[kIfTableLastChange].text;
    ASSERT_EQ(!lastChange.empty() && lastChange != "0", c.cacheHit) << lastChange;

    auto first = RunImport(host, lab::kPort, V2c());
    ASSERT_EQ(first.Response.Status, "OK");
    ASSERT_TRUE(first.State.has_value());
    auto second = RunImport(host, lab::kPort, V2c(), R"({"timeoutMs":5000,"retries":2})", first.State);
    ASSERT_EQ(second.Response.Status, "OK");
    const json::Value a = Data(first), b = Data(second);
    const uint64_t r0 = Path(a, {"snmpMeta", "requestCount"})->GetUint64().value();
    const uint64_t r1 = Path(b, {"snmpMeta", "requestCount"})->GetUint64().value();
    if (c.cacheHit) {
      EXPECT_LT(r1, r0);
    } else {
      EXPECT_GE(r1, r0);
    }
    ASSERT_TRUE(Path(a, {"interfaces"}));
    ASSERT_TRUE(Path(b, {"interfaces"}));
    EXPECT_EQ(json::Write(*Path(b, {"interfaces"})), json::Write(*Path(a, {"interfaces"})));
    EXPECT_EQ(json::Write(*Path(b, {"addresses"})), json::Write(*Path(a, {"addresses"})));
    // The state handed on is the cache the second run built or reused.
    auto state = std::any_cast<std::shared_ptr<const ImportState>>(second.State);
    ASSERT_TRUE(state && state->Interfaces);
    EXPECT_EQ(std::to_string(state->Interfaces->LastChange), lastChange.empty() ? "0" : lastChange);
  }
}

// Peers that fail the import: a FAILED response with code 594, the failure
// classified in snmpMeta, and a message that says what went wrong. A name
// that does not resolve fails when the client connects, before any request:
// that response carries no data, and its message classifies the same way.
TEST(DeviceImportInterop, FailuresOnRealPeers) {
  // Short waits where no answer comes; a refusal is an answer and must not
  // turn into a time-out on a busy machine.
  const std::string quick = R"({"timeoutMs":500,"retries":1})";
  const std::string patient = R"({"timeoutMs":10000,"retries":1})";
  struct {
    const char* name;
    std::string host;
    NetSnmpCreds creds;
    std::string generalParams;
    const char* status;   // "" when any ERROR_ classification is acceptable
    const char* message;  // a part of the message
    bool requested;       // the failure came from a request: snmpMeta is there
  } cases[] = {
      {"silent agent", std::string(lab::Bad(lab::Misbehaviour::Silent).host), V2c(), quick, "ERROR_TIMEOUT",
       "device_import: device_info: ", true},
      // Free in the lab (sw1's recorded neighbour): nothing listens there.
      {"nothing listens", "127.0.0.22", V2c(), quick, "ERROR_TIMEOUT", "device_import: device_info: ", true},
      {"wrong v3 password", std::string(lab::kSnmpd[0].host), Lo1V3("wrongpass123"), patient, "ERROR_CREDS",
       "device_import: device_info: ", true},
      // An empty label: the resolver refuses the name without asking a name
      // server, so no query leaves the machine.
      {"unresolvable name", "nowhere..invalid", V2c(), quick, "ERROR_TARGET", "lookup nowhere..invalid", false},
      {"garbage answers", std::string(lab::Bad(lab::Misbehaviour::Garbage).host), V2c(), quick, "",
       "device_import: device_info: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = RunImport(c.host, lab::kPort, c.creds, c.generalParams);
    EXPECT_FALSE(r.Err);
    EXPECT_EQ(r.Response.Status, "FAILED");
    EXPECT_EQ(r.Response.Id, "ci-lab");
    ASSERT_TRUE(r.Response.Error);
    EXPECT_EQ(r.Response.Error->Code, kCodeSnmpFailed);
    const std::string& message = r.Response.Error->Message;
    EXPECT_EQ(message.rfind("device_import: ", 0), 0u) << message;
    EXPECT_NE(message.find(c.message), std::string::npos) << message;
    std::string status = ClassifySnmpError(Error::New(message));
    if (c.requested) {
      ASSERT_FALSE(r.Response.Data.empty()) << message;
      const json::Value d = Data(r);
      EXPECT_EQ(TextAt(d, {"snmpMeta", "status"}), status) << message;
      status = TextAt(d, {"snmpMeta", "status"});
      // The failure envelope: nothing but the metadata.
      EXPECT_FALSE(Path(d, {"deviceInfo"})) << r.Response.Data;
    } else {
      EXPECT_EQ(r.Response.Data, "") << message;
    }
    if (*c.status) {
      EXPECT_EQ(status, c.status) << message;
    } else {
      EXPECT_EQ(status.rfind("ERROR_", 0), 0u) << status << ": " << message;
    }
  }
}


// ---------------------------------------------------------------------------
// The switching and routing features on recorded switches, each table
// rebuilt from snmpbulkwalk with the key rules written out here.

uint32_t Fnv1a(const std::vector<uint64_t>& arcs) {
  uint32_t h = 2166136261u;
  for (uint64_t a : arcs)
    for (int b = 0; b < 4; ++b) {
      h ^= uint32_t(a >> (8 * b)) & 0xFF;
      h *= 16777619u;
    }
  return h;
}

std::vector<uint64_t> ArcsOf(const std::string& dotted) {
  std::vector<uint64_t> a;
  for (size_t i = 0; i < dotted.size();) {
    size_t j = dotted.find('.', i);
    if (j == std::string::npos) j = dotted.size();
    a.push_back(std::stoull(dotted.substr(i, j - i)));
    i = j + 1;
  }
  return a;
}

enum class Kind { Unsigned, Signed, Text, Hex };
enum class KeyRule { LastArc, LastTwoArcs, Suffix };

json::Value ValueOf(const NsValue& v, Kind kind) {
  switch (kind) {
    case Kind::Unsigned: return json::Value(uint64_t(std::stoull(v.text)));
    case Kind::Signed: return json::Value(int64_t(std::stoll(v.text)));
    case Kind::Text: return json::Value(ValidUtf8(v.text));
    case Kind::Hex: return json::Value(LowerHex(v.text));
  }
  return {};
}

// One map of a record as net-snmp reads its column: keys as text, in byte
// order; nothing when the device has no row.
std::optional<json::Value> ColumnMap(const NsTable& walk, const std::string& column, Kind kind, KeyRule rule) {
  std::map<std::string, json::Value> rows;
  for (const auto& [suffix, v] : Column(walk, column)) {
    const auto arcs = ArcsOf(suffix);
    std::string key = rule == KeyRule::Suffix    ? suffix
                      : rule == KeyRule::LastArc ? std::to_string(arcs.back())
                                                 : std::to_string(Fnv1a({arcs[arcs.size() - 2], arcs.back()}));
    rows[key] = ValueOf(v, kind);
  }
  if (rows.empty()) return std::nullopt;
  json::Value o = json::Value::MakeObject();
  for (auto& [k, v] : rows) o.Set(k, std::move(v));
  return o;
}

// The two-arc index records of a column: {first: a, second: b}, zeros left out.
std::optional<json::Value> KeyMap(const NsTable& walk, const std::string& column, const char* first,
                                  const char* second) {
  std::map<std::string, json::Value> rows;
  for (const auto& [suffix, v] : Column(walk, column)) {
    const auto arcs = ArcsOf(suffix);
    json::Value k = json::Value::MakeObject();
    if (arcs[arcs.size() - 2]) k.Set(first, int64_t(arcs[arcs.size() - 2]));
    if (arcs.back()) k.Set(second, int64_t(arcs.back()));
    rows[std::to_string(Fnv1a({arcs[arcs.size() - 2], arcs.back()}))] = std::move(k);
  }
  if (rows.empty()) return std::nullopt;
  json::Value o = json::Value::MakeObject();
  for (auto& [k, v] : rows) o.Set(k, std::move(v));
  return o;
}

struct MapSpec {
  const char* member;
  const char* column;
  Kind kind;
  KeyRule rule;
};

json::Value Record(const NsTable& walk, std::initializer_list<MapSpec> maps) {
  json::Value o = json::Value::MakeObject();
  for (const auto& m : maps) {
    if (std::string(m.member) == "cviVlanInterfaceIndexTableKeys") {
      if (auto k = KeyMap(walk, m.column, "cviVlanId", "cviPhysicalIfIndex")) o.Set(m.member, std::move(*k));
    } else if (std::string(m.member) == "jnxExVlanPortGroupTableKeys") {
      if (auto k = KeyMap(walk, m.column, "jnxExVlanPortGroupIndex", "jnxExVlanPortVlanPort"))
        o.Set(m.member, std::move(*k));
    } else if (auto c = ColumnMap(walk, m.column, m.kind, m.rule)) {
      o.Set(m.member, std::move(*c));
    }
  }
  return o;
}

std::unique_ptr<Client> LabClient(const lab::Agent& a) {
  ClientConfig cfg;
  cfg.Target = std::string(a.host);
  cfg.Port = a.port;
  cfg.Community = "public";
  cfg.Timeout = std::chrono::seconds(5);
  cfg.Retries = 2;
  cfg.MaxOidsPerGetBatch = 40;
  cfg.MaxRepetitions = 10;
  cfg.MaxRepeatingOidsPerPdu = 1024;
  auto c = NewClient(cfg);
  EXPECT_TRUE(c.ok());
  EXPECT_FALSE(c.value()->Connect());
  return std::move(c.value());
}

TEST(DeviceImportInterop, SwitchingFeaturesAgreeWithNetSnmp) {
  for (const lab::Agent* a : {&lab::kDsw1, &lab::kEx1, &lab::kSw1}) {
    SCOPED_TRACE(std::string(a->name));
    const std::string host(a->host);
    const NsTable cisco = NetSnmp("snmpbulkwalk", V2c(), host, "1.3.6.1.4.1.9");
    const NsTable juniper = NetSnmp("snmpbulkwalk", V2c(), host, "1.3.6.1.4.1.2636.3.40.1.5.1");
    const NsTable lag = NetSnmp("snmpbulkwalk", V2c(), host, "1.2.840.10006.300.43");
    const NsTable routes = NetSnmp("snmpbulkwalk", V2c(), host, "1.3.6.1.2.1.4.24.7.1.7.1.4.0.0.0.0.0");
    auto client = LabClient(*a);
    const ContextPtr ctx = Context::Background();

    json::Value vlans = json::Value::MakeObject();
    const std::string vtp = "1.3.6.1.4.1.9.9.46.1.3.1.1", trunk = "1.3.6.1.4.1.9.9.46.1.6.1.1";
    vlans.Set("selvikVlanState",
              Record(cisco, {{"vlanNames", (vtp + ".4").c_str(), Kind::Text, KeyRule::LastArc},
                             {"vtpVlanState", (vtp + ".2").c_str(), Kind::Unsigned, KeyRule::LastArc},
                             {"vtpVlanIfIndex", (vtp + ".18").c_str(), Kind::Unsigned, KeyRule::LastArc},
                             {"vlanTrunkPortDynamicStatus", (trunk + ".14").c_str(), Kind::Unsigned, KeyRule::LastArc},
                             {"vlanTrunkPortNativeVlan", (trunk + ".5").c_str(), Kind::Unsigned, KeyRule::LastArc},
                             {"vlanTrunkPortVlansEnabled", (trunk + ".4").c_str(), Kind::Hex, KeyRule::LastArc},
                             {"vlanTrunkPortVlansEnabled2k", (trunk + ".17").c_str(), Kind::Hex, KeyRule::LastArc},
                             {"vlanTrunkPortVlansEnabled3k", (trunk + ".18").c_str(), Kind::Hex, KeyRule::LastArc},
                             {"vlanTrunkPortVlansEnabled4k", (trunk + ".19").c_str(), Kind::Hex, KeyRule::LastArc},
                             {"vmVlan", "1.3.6.1.4.1.9.9.68.1.2.2.1.2", Kind::Unsigned, KeyRule::LastArc},
                             {"cviVlanInterfaceIndexTableKeys", "1.3.6.1.4.1.9.9.128.1.1.1.1.3", Kind::Unsigned,
                              KeyRule::LastTwoArcs},
                             {"cviRoutedVlanIfIndex", "1.3.6.1.4.1.9.9.128.1.1.1.1.3", Kind::Unsigned,
                              KeyRule::LastTwoArcs}}));
    const std::string jnx = "1.3.6.1.4.1.2636.3.40.1.5.1";
    // Key records only for rows of the port status column.
    vlans.Set("juniperVlanState",
              Record(juniper, {{"jnxExVlanName", (jnx + ".5.1.2").c_str(), Kind::Text, KeyRule::LastArc},
                               {"jnxExVlanPortGroupInstance", (jnx + ".5.1.4").c_str(), Kind::Unsigned, KeyRule::LastArc},
                               {"jnxExVlanTag", (jnx + ".5.1.5").c_str(), Kind::Unsigned, KeyRule::LastArc},
                               {"jnxExVlanPortGroupTableKeys", (jnx + ".7.1.3").c_str(), Kind::Unsigned,
                                KeyRule::LastTwoArcs},
                               {"jnxExVlanPortVlanStatus", (jnx + ".7.1.3").c_str(), Kind::Unsigned, KeyRule::LastTwoArcs},
                               {"jnxExVlanPortAccessMode", (jnx + ".7.1.5").c_str(), Kind::Unsigned,
                                KeyRule::LastTwoArcs}}));
    auto gotVlans = collectVlans(ctx, *client);
    ASSERT_TRUE(gotVlans.ok()) << gotVlans.error().Message();
    EXPECT_EQ(json::Write(gotVlans->ToJson()), json::Write(vlans));

    json::Value lags = json::Value::MakeObject();
    if (auto it = lag.find("1.2.840.10006.300.43.1.3.0"); it != lag.end() && std::stoull(it->second.text) != 0)
      lags.Set("dot3adTablesLastChanged", uint64_t(std::stoull(it->second.text)));
    const json::Value members =
        Record(lag, {{"dot3adAggPortAttachedAggId", "1.2.840.10006.300.43.1.2.1.1.13", Kind::Unsigned, KeyRule::LastArc}});
    for (const auto& [k, v] : members.AsObject()) lags.Set(k, v);
    const json::Value keepAlive = Record(cisco, {{"cVpcPeerKeepAliveMsgSendInterface", "1.3.6.1.4.1.9.9.807.1.1.2.1.6",
                                                  Kind::Unsigned, KeyRule::LastArc}});
    for (const auto& [k, v] : keepAlive.AsObject()) lags.Set(k, v);
    auto gotLags = collectLags(ctx, *client);
    ASSERT_TRUE(gotLags.ok()) << gotLags.error().Message();
    EXPECT_EQ(json::Write(gotLags->ToJson()), json::Write(lags));

    auto gotDuplex = collectPortDuplexStatus(ctx, *client);
    ASSERT_TRUE(gotDuplex.ok()) << gotDuplex.error().Message();
    EXPECT_EQ(json::Write(gotDuplex->ToJson()),
              json::Write(Record(cisco, {{"portDuplex", "1.3.6.1.4.1.9.5.1.4.1.1.10", Kind::Unsigned, KeyRule::Suffix},
                                         {"portIfIndex", "1.3.6.1.4.1.9.5.1.4.1.1.11", Kind::Unsigned,
                                          KeyRule::Suffix}})));

    // Default routes: the key hashes the whole OID from arc 13 on; the
    // destination is arcs 13-16 and the next hop the last four arcs.
    std::map<std::string, std::tuple<std::string, std::string, int64_t>> want;
    for (const auto& [oid, v] : routes) {
      const auto arcs = ArcsOf(oid);
      if (arcs.size() < 25) continue;
      auto ip = [&](size_t at) {
        return fmt::format("{}.{}.{}.{}", arcs[at], arcs[at + 1], arcs[at + 2], arcs[at + 3]);
      };
      want[std::to_string(Fnv1a(std::vector<uint64_t>(arcs.begin() + 13, arcs.end())))] = {
          ip(13), ip(arcs.size() - 4), std::stoll(v.text)};
    }
    json::Value dests = json::Value::MakeObject(), hops = json::Value::MakeObject(), ifs = json::Value::MakeObject();
    for (const auto& [k, r] : want) {
      dests.Set(k, std::get<0>(r));
      hops.Set(k, std::get<1>(r));
      ifs.Set(k, std::get<2>(r));
    }
    json::Value table = json::Value::MakeObject();
    if (!want.empty()) table.Set("dests", dests).Set("nextHops", hops).Set("ifIndex", ifs);
    auto gotRoutes = CollectDefaultRoutes(ctx, *client);
    ASSERT_TRUE(gotRoutes.ok()) << gotRoutes.error().Message();
    EXPECT_EQ(json::Write(gotRoutes->ToJson()), json::Write(table));
    if (a == &lab::kDsw1) {
      EXPECT_EQ(want.size(), 2u) << "dsw1 has two default routes";
      EXPECT_TRUE(gotVlans->ToJson().Find("selvikVlanState")->Find("cviRoutedVlanIfIndex"));
      EXPECT_EQ(gotLags->Dot3adTablesLastChanged, 123456u);
    }
    if (a == &lab::kEx1) {
      EXPECT_EQ(gotVlans->Juniper.JnxExVlanPortGroupTableKeys.size(), 3u);
    }
    client->Close();
  }
}

// ---------------------------------------------------------------------------
// LLDP and CDP neighbours, rebuilt from net-snmp's reading of the tables

// The capability numbers of a bit map's first octet, most significant bit
// first; none without a first octet.
LldpCapabilities CapabilitiesOf(const std::string& bytes) {
  if (bytes.empty()) return std::nullopt;
  std::vector<int64_t> caps;
  const unsigned char first = bytes[0];
  for (int bit = 0; bit < 8; ++bit)
    if (first & (0x80 >> bit)) caps.push_back(bit);
  return caps;
}

// Each row of a column by the arc of its full OID at `arc` (arcs counted
// from 0; negative counts from the end), in walk order, so a later row of
// the same key replaces an earlier one.
template <typename F>
void EachByArc(const NsTable& walk, const std::string& column, int arc, F f) {
  const size_t columnArcs = ArcsOf(column).size();
  for (const auto& [suffix, v] : Column(walk, column)) {
    const auto index = ArcsOf(suffix);
    const int64_t full = int64_t(columnArcs + index.size());
    const int64_t at = arc < 0 ? full + arc : arc;
    f(uint32_t(index[size_t(at - int64_t(columnArcs))]), v);
  }
}

DeviceLldpState LldpFromNetSnmp(const NsTable& scalars, const NsTable& walk) {
  DeviceLldpState s;
  auto scalar = [&](const std::string& oid) -> const NsValue* {
    auto it = scalars.find(oid);
    return it == scalars.end() || it->second.type.empty() ? nullptr : &it->second;
  };
  const std::string loc = "1.0.8802.1.1.2.1.3", rem = "1.0.8802.1.1.2.1.4.1.1", med = "1.0.8802.1.1.2.1.5.4795.1";
  uint64_t subtype = 0;
  std::string chassis;
  if (auto* v = scalar(loc + ".1.0")) subtype = std::stoull(v->text);
  if (auto* v = scalar(loc + ".2.0")) chassis = v->text;
  if (subtype != 0 || !chassis.empty()) {
    s.LldpLocChassisIdSubtype = subtype;
    s.LldpLocChassisId = formatChassisId(int64_t(subtype), LowerHex(chassis));
  }
  if (auto* v = scalar(loc + ".3.0")) s.LldpLocSysName = v->text;
  if (auto* v = scalar(loc + ".4.0")) s.LldpLocSysDesc = v->text;
  if (auto* v = scalar(loc + ".5.0")) s.LldpLocSysCapSupported = CapabilitiesOf(v->text);
  if (auto* v = scalar(loc + ".6.0")) s.LldpLocSysCapEnabled = CapabilitiesOf(v->text);
  if (auto* v = scalar(med + ".2.5.0")) s.LldpXMedLocSerialNum = v->text;
  if (auto* v = scalar(med + ".2.6.0")) s.LldpXMedLocMfgName = v->text;
  if (auto* v = scalar(med + ".2.7.0")) s.LldpXMedLocModelName = v->text;
  if (auto* v = scalar(med + ".2.8.0")) s.LldpXMedLocAssetId = v->text;
  if (auto* v = scalar("1.0.8802.1.1.2.1.2.1.0")) s.LldpStatsRemTablesLastChangeTime = std::stoull(v->text);

  auto number = [](std::map<uint32_t, uint64_t>& m) {
    return [&m](uint32_t k, const NsValue& v) { m[k] = std::stoull(v.text); };
  };
  auto text = [](std::map<uint32_t, std::string>& m) { return [&m](uint32_t k, const NsValue& v) { m[k] = v.text; }; };
  auto caps = [](std::map<uint32_t, LldpCapabilities>& m) {
    return [&m](uint32_t k, const NsValue& v) { m[k] = CapabilitiesOf(v.text); };
  };
  std::map<uint32_t, std::string> locPort, remChassis, remPort;
  EachByArc(walk, loc + ".7.1.2", -1, number(s.LldpLocPortIdSubtype));
  EachByArc(walk, loc + ".7.1.3", -1, text(locPort));
  EachByArc(walk, loc + ".7.1.4", -1, text(s.LldpLocPortDesc));
  // Remote rows are keyed by their local port, arc 12; LLDP-MED inventory
  // rows by the same index part, arc 15.
  EachByArc(walk, rem + ".4", 12, number(s.LldpRemChassisIdSubtype));
  EachByArc(walk, rem + ".5", 12, text(remChassis));
  EachByArc(walk, rem + ".6", 12, number(s.LldpRemPortIdSubtype));
  EachByArc(walk, rem + ".7", 12, text(remPort));
  EachByArc(walk, rem + ".8", 12, text(s.LldpRemPortDesc));
  EachByArc(walk, rem + ".9", 12, text(s.LldpRemSysName));
  EachByArc(walk, rem + ".10", 12, text(s.LldpRemSysDesc));
  EachByArc(walk, rem + ".11", 12, caps(s.LldpRemSysCapSupported));
  EachByArc(walk, rem + ".12", 12, caps(s.LldpRemSysCapEnabled));
  EachByArc(walk, med + ".3.3.1.4", 15, text(s.LldpXMedRemSerialNum));
  EachByArc(walk, med + ".3.3.1.5", 15, text(s.LldpXMedRemMfgName));
  EachByArc(walk, med + ".3.3.1.6", 15, text(s.LldpXMedRemModelName));
  EachByArc(walk, med + ".3.3.1.7", 15, text(s.LldpXMedRemAssetId));
  // An identifier is only given a form when its key has a subtype row.
  for (const auto& [k, b] : locPort)
    if (s.LldpLocPortIdSubtype.contains(k)) s.LldpLocPortId[k] = formatPortId(int64_t(s.LldpLocPortIdSubtype[k]), LowerHex(b));
  for (const auto& [k, b] : remChassis)
    if (s.LldpRemChassisIdSubtype.contains(k))
      s.LldpRemChassisId[k] = formatChassisId(int64_t(s.LldpRemChassisIdSubtype[k]), LowerHex(b));
  for (const auto& [k, b] : remPort)
    if (s.LldpRemPortIdSubtype.contains(k)) s.LldpRemPortId[k] = formatPortId(int64_t(s.LldpRemPortIdSubtype[k]), LowerHex(b));
  return s;
}

DeviceCdpState CdpFromNetSnmp(const NsTable& globals, const NsTable& walk) {
  DeviceCdpState s;
  const std::string g = "1.3.6.1.4.1.9.9.23.1.3", ifs = "1.3.6.1.4.1.9.9.23.1.1.1.1.", cache = "1.3.6.1.4.1.9.9.23.1.2.1.1.";
  auto scalar = [&](const std::string& oid) -> const NsValue* {
    auto it = globals.find(oid);
    return it == globals.end() || it->second.type.empty() ? nullptr : &it->second;
  };
  if (auto* v = scalar(g + ".1.0")) s.CdpGlobalRun = v->text == "1";
  if (auto* v = scalar(g + ".4.0")) s.CdpGlobalDeviceId = v->text;
  if (auto* v = scalar(g + ".7.0")) s.CdpGlobalDeviceIdFormat = std::stoull(v->text);
  if (auto* v = scalar(g + ".5.0")) s.CdpGlobalLastChange = std::stoull(v->text);
  EachByArc(walk, ifs + "2", -1, [&](uint32_t k, const NsValue& v) { s.CdpInterfaceEnable[k] = v.text == "1"; });
  EachByArc(walk, ifs + "6", -1, [&](uint32_t k, const NsValue& v) { s.CdpInterfaceName[k] = v.text; });
  // Neighbours by the local ifIndex, the second-to-last arc.
  auto number = [&](const char* col, std::map<uint32_t, uint64_t>& m) {
    EachByArc(walk, cache + col, -2, [&m](uint32_t k, const NsValue& v) { m[k] = std::stoull(v.text); });
  };
  auto text = [&](const char* col, std::map<uint32_t, std::string>& m, std::string (*form)(const std::string&)) {
    EachByArc(walk, cache + col, -2, [&m, form](uint32_t k, const NsValue& v) { m[k] = form(v.text); });
  };
  auto asIs = [](const std::string& b) { return b; };
  auto printableOrColonHex = [](const std::string& b) {
    for (unsigned char c : b)
      if (c < 32 || c > 126) return ColonHex(b);
    return b;
  };
  number("3", s.CdpCacheAddressType);
  text("4", s.CdpCacheAddress, ColonHex);
  text("5", s.CdpCacheVersion, asIs);
  text("6", s.CdpCacheDeviceId, printableOrColonHex);
  text("7", s.CdpCacheDevicePort, asIs);
  text("8", s.CdpCachePlatform, asIs);
  text("9", s.CdpCacheCapabilities, LowerHex);
  text("10", s.CdpCacheVtpMgmtDomain, asIs);
  number("11", s.CdpCacheNativeVlan);
  number("12", s.CdpCacheDuplex);
  number("24", s.CdpCacheLastChange);
  return s;
}

TEST(DeviceImportInterop, NeighbourFeaturesAgreeWithNetSnmp) {
  const std::string lldpScalars =
      "1.0.8802.1.1.2.1.3.1.0 1.0.8802.1.1.2.1.3.2.0 1.0.8802.1.1.2.1.3.3.0 1.0.8802.1.1.2.1.3.4.0 "
      "1.0.8802.1.1.2.1.3.5.0 1.0.8802.1.1.2.1.3.6.0 1.0.8802.1.1.2.1.5.4795.1.2.5.0 "
      "1.0.8802.1.1.2.1.5.4795.1.2.6.0 1.0.8802.1.1.2.1.5.4795.1.2.7.0 1.0.8802.1.1.2.1.5.4795.1.2.8.0 "
      "1.0.8802.1.1.2.1.2.1.0";
  const std::string cdpGlobals =
      "1.3.6.1.4.1.9.9.23.1.3.1.0 1.3.6.1.4.1.9.9.23.1.3.4.0 1.3.6.1.4.1.9.9.23.1.3.7.0 1.3.6.1.4.1.9.9.23.1.3.5.0";
  for (const lab::Agent* a : {&lab::kDsw1, &lab::kSw1, &lab::kRtr1, &lab::kAcc1}) {
    SCOPED_TRACE(std::string(a->name));
    const std::string host(a->host);
    const DeviceLldpState wantLldp = LldpFromNetSnmp(NetSnmp("snmpget", V2c(), host, lldpScalars),
                                                     NetSnmp("snmpbulkwalk", V2c(), host, "1.0.8802.1.1.2.1"));
    const DeviceCdpState wantCdp = CdpFromNetSnmp(NetSnmp("snmpget", V2c(), host, cdpGlobals),
                                                  NetSnmp("snmpbulkwalk", V2c(), host, "1.3.6.1.4.1.9.9.23.1"));
    auto client = LabClient(*a);
    const ContextPtr ctx = Context::Background();
    auto lldp = collectLldp(ctx, *client, nullptr);
    ASSERT_TRUE(lldp.ok()) << lldp.error().Message();
    EXPECT_EQ(json::Write(lldp.value()->State->ToJson()), json::Write(wantLldp.ToJson()));
    EXPECT_EQ(lldp.value()->LastChange, wantLldp.LldpStatsRemTablesLastChangeTime);
    auto cdp = collectCdp(ctx, *client, nullptr);
    ASSERT_TRUE(cdp.ok()) << cdp.error().Message();
    EXPECT_EQ(json::Write(cdp.value()->State->ToJson()), json::Write(wantCdp.ToJson()));
    if (a == &lab::kDsw1) {
      // The recording covers every chassis and port id subtype, and the
      // LLDP-MED inventory of the phone that replaced an older neighbour on
      // port 8.
      std::set<uint64_t> chassis, ports;
      for (const auto& [k, v] : wantLldp.LldpRemChassisIdSubtype) chassis.insert(v);
      for (const auto& [k, v] : wantLldp.LldpRemPortIdSubtype) ports.insert(v);
      for (uint64_t st = 1; st <= 7; ++st) {
        EXPECT_TRUE(chassis.contains(st)) << "chassis id subtype " << st;
        EXPECT_TRUE(ports.contains(st)) << "port id subtype " << st;
      }
      EXPECT_EQ(lldp.value()->State->LldpXMedRemModelName.at(8), "IP Phone 8841");
      EXPECT_EQ(cdp.value()->State->CdpCacheDeviceId.at(5), "41:50:00:01:ff");
      EXPECT_FALSE(cdp.value()->State->CdpInterfaceEnable.at(6));
    }
    client->Close();
  }
}


// The probe of which objects a device answers, each probe read by snmpget
// (a scalar) or snmpgetnext (a column: found only inside the column).
TEST(DeviceImportInterop, OidSupportProbeAgreesWithNetSnmp) {
  struct ProbeSpec {
    const char* oid;
    const char* member;
    bool text;
  };
  const ProbeSpec probes[] = {
      {"1.3.6.1.2.1.1.1.0", "sysDescr", true},
      {"1.3.6.1.2.1.2.2.1.3", "ifType", false},
      {"1.3.6.1.2.1.31.1.2.1.3", "ifStackStatus", false},
      {"1.2.840.10006.300.43.1.2.1.1.13", "dot3adAggPortAttachedAggId", false},
      {"1.3.6.1.2.1.10.7.2.1.19", "duplex", false},
      {"1.0.8802.1.1.2.1.4.1.1.7", "lldpRemPortId", true},
      {"1.3.111.2.802.1.1.13.1.4.1.1.8", "lldpV2RemPortId", true},
      {"1.3.6.1.4.1.9.9.23.1.2.1.1.7", "cdpCacheDevicePort", true},
      {"1.3.6.1.4.1.9.9.128.1.1.1.1.3", "cviRoutedVlanIfIndex", false},
      {"1.3.6.1.4.1.9.9.807.1.1.2.1.6", "cVpcPeerKeepAliveMsgSendInterface", false},
      {"1.3.6.1.4.1.9.5.1.4.1.1.10", "selvikDuplex", false},
      {"1.3.6.1.4.1.9.9.46.1.3.1.1.18", "vtpVlanIfIndex", false},
      {"1.3.6.1.4.1.9.9.46.1.6.1.1.14", "vlanTrunkPortDynamicStatus", false},
      {"1.3.6.1.2.1.4.20.1.2", "ipAdEntIfIndex", false},
      {"1.3.6.1.2.1.4.24.4.1.5", "ipCidrRouteIfIndex", false},
      {"1.3.6.1.2.1.4.24.7.1.7", "inetCidrRouteIfIndex", false},
      {"1.3.6.1.2.1.4.21.1.2", "ipRouteIfIndex", false},
      {"1.3.6.1.2.1.17.7.1.4.2.1.6", "dot1qVlanStatus", false},
      {"1.3.6.1.2.1.17.7.1.4.3.1.5", "dot1qVlanStaticRowStatus", false},
      {"1.3.6.1.4.1.2636.3.40.1.5.1.3.1.3", "jnxVlanPortStatus", false},
      {"1.3.6.1.4.1.2636.3.40.1.5.1.7.1.3", "jnxExVlanPortStatus", false},
  };
  for (const lab::Agent* a : {&lab::kSnmpd[0], &lab::kSw1, &lab::kAcc1, &lab::kRtr1, &lab::kDsw1, &lab::kEx1}) {
    SCOPED_TRACE(std::string(a->name));
    const std::string host(a->host);
    json::Value want = json::Value::MakeObject();
    std::set<std::string> found;
    for (const ProbeSpec& p : probes) {
      const std::string oid = p.oid;
      const bool scalar = oid.ends_with(".0");
      const NsTable got = NetSnmp(scalar ? "snmpget" : "snmpgetnext", V2c(), host, oid);
      if (got.size() != 1) continue;
      const auto& [name, v] = *got.begin();
      if (v.type.empty()) continue;
      if (scalar ? name != oid : name.rfind(oid + ".", 0) != 0) continue;
      found.insert(p.member);
      // Zero numbers and empty text are left out of the record.
      if (p.text) {
        if (!v.text.empty()) want.Set(p.member, ValidUtf8(v.text));
      } else if (const uint64_t n = std::stoull(v.text); n != 0) {
        want.Set(p.member, n);
      }
    }
    auto client = LabClient(*a);
    auto probe = collectOidSupport(Context::Background(), *client);
    ASSERT_TRUE(probe.ok()) << probe.error().Message();
    EXPECT_EQ(json::Write(probe->ToJson()), json::Write(want));
    // The lab covers both outcomes for most probes; the recordings are
    // built so that each device answers a different set.
    EXPECT_TRUE(found.contains("sysDescr"));
    if (a == &lab::kDsw1) {
      for (const char* m : {"lldpRemPortId", "cdpCacheDevicePort", "cviRoutedVlanIfIndex", "selvikDuplex",
                            "vtpVlanIfIndex", "vlanTrunkPortDynamicStatus", "inetCidrRouteIfIndex"})
        EXPECT_TRUE(found.contains(m)) << m;
      EXPECT_FALSE(found.contains("jnxExVlanPortStatus"));
    }
    if (a == &lab::kEx1) {
      EXPECT_TRUE(found.contains("jnxExVlanPortStatus"));
    }
    client->Close();
  }
}

TEST(DeviceImportInterop, FullImportOfRecordedSwitches) {
  const std::string every =
      R"({"device_query_interfaces":true,"device_query_addresses":true,"device_query_routes":true,)"
      R"("topo_query_lldp":true,"topo_query_cdp":true,"device_query_vlans":true,"device_query_duplex":true,)"
      R"("device_query_lags":true,"device_query_oid_support":true,"device_query_extended_interface":true})";
  for (const lab::Agent* a : {&lab::kDsw1, &lab::kEx1, &lab::kSw1, &lab::kRtr1}) {
    SCOPED_TRACE(std::string(a->name));
    const std::string host(a->host);
    CollectResult r = RunImport(host, lab::kPort, V2c(), R"({"timeoutMs":5000,"retries":2})", {}, every);
    ASSERT_EQ(r.Response.Status, "OK") << r.Response.Data;
    const json::Value d = Data(r);
    const json::Value* status = d.Find("status");
    ASSERT_TRUE(status);
    for (const char* f : {"device_query_oid_support", "device_query_extended_interface", "device_query_interfaces",
                          "device_query_addresses", "device_query_routes", "device_query_duplex", "device_query_vlans",
                          "device_query_lags", "topo_query_lldp", "topo_query_cdp"})
      EXPECT_EQ(TextAt(d, {"status", f}), "pass") << f;
    // Each member as the feature alone reads it from the same device.
    auto client = LabClient(*a);
    const ContextPtr ctx = Context::Background();
    auto member = [&](const char* key) {
      const json::Value* m = d.Find(key);
      return m ? json::Write(*m) : std::string("absent");
    };
    EXPECT_EQ(member("routes"), json::Write(CollectDefaultRoutes(ctx, *client).value().ToJson()));
    EXPECT_EQ(member("duplexStatus"), json::Write(collectPortDuplexStatus(ctx, *client).value().ToJson()));
    EXPECT_EQ(member("vlans"), json::Write(collectVlans(ctx, *client).value().ToJson()));
    EXPECT_EQ(member("lags"), json::Write(collectLags(ctx, *client).value().ToJson()));
    EXPECT_EQ(member("oidSupport"), json::Write(collectOidSupport(ctx, *client).value().ToJson()));
    EXPECT_EQ(member("lldp"), json::Write(collectLldp(ctx, *client, nullptr).value()->State->ToJson()));
    EXPECT_EQ(member("cdp"), json::Write(collectCdp(ctx, *client, nullptr).value()->State->ToJson()));
    EXPECT_EQ(TextAt(d, {"oidSupport", "sysDescr"}), TextAt(d, {"deviceInfo", "sysDescr"}));
    client->Close();
  }
}

}  // namespace
}  // namespace zv
