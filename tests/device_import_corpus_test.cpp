// Every device recording of the corpus (LibreNMS's recordings of real
// switches, routers, firewalls and servers, ../shared/corpus) imported with
// every feature, as the task engine runs a "device_import" item through the
// "SNMP" collector over UDP, from one snmpsim that answers for each recording
// under its own community (tests/lab/corpus_sim.sh). Each member of the
// import is rebuilt from what net-snmp's snmpbulkwalk, snmpget and
// snmpgetnext read from the same snmpsim, with the import's rules written out
// here. LibreNMS's own view of each recording is compared too, and printed as
// information only: LibreNMS rewrites values (names filled from ifDescr,
// trimmed descriptions, addresses taken from the index) and reads MIBs the
// import does not.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "json/json.h"
#include "plugins/inventory_agent/collectors/snmp/device_import/runner.h"
#include "plugins/inventory_agent/collectors/snmp/framework/snmp_collector.h"
#include "plugins/inventory_agent/tasks/collector.h"

namespace zv {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Where tests/lab/corpus_sim.sh serves the recordings.
std::string Endpoint() {
  // The variable's value has the form host:port. One that is set but empty counts as unset, so
  // both lead to the default.
  const char* e = std::getenv("ZV_CORPUS_SIM_ENDPOINT");
  return e && *e ? e : "127.0.0.50:1161";
}

// Inside the quotes ZV_CORPUS_DIR is the environment variable; in the last expression it is a
// macro that the build has to define as a path. The variable wins when it is set and not empty, so
// another corpus can be used without a rebuild.
fs::path CorpusDir() {
  const char* e = std::getenv("ZV_CORPUS_DIR");
  return e && *e ? fs::path(e) : fs::path(ZV_CORPUS_DIR);
}

// ---------------------------------------------------------------------------
// net-snmp's reading of one recording

// One value as the tools print it with -On -Oe -Ox -Ot: octet strings as
// hex, so `text` holds their exact bytes; OID values with their leading
// dot; TimeTicks as a bare number.
struct NsValue {
  // This type decides how Text, Unsigned and Hex treat the value. ParseNsValue also gives "?" to a
  // line it finds no type in, and passes on a type name it does not know as printed. The
  // conversions to numbers yield 0 for both.
  std::string type;  // "octets", "INTEGER", "Counter32", "Gauge32", "Counter64", "Timeticks", "OID",
                     // "IpAddress", "NULL"; "" for an exception
  std::string text;
};

// The OID is kept twice: as text for the prefix matches in Column and Scalar, and as numbers for
// the row keys, which pick or hash single arcs.
struct Var {
  std::string oid;  // without the leading dot
  std::vector<uint64_t> arcs;
  NsValue v;
};
using Walk = std::vector<Var>;  // in the order the walk received them

// Reads hex digits in pairs and skips everything else, so blanks, colons and joined lines do not
// matter: "00 1A 2B" gives three octets. A half-read octet is carried over a skipped character,
// and a last digit without a partner is dropped.
std::string BytesOfHex(const std::string& s) {
  std::string out;
  int hi = -1;
  for (char ch : s) {
    const int d = std::isdigit(static_cast<unsigned char>(ch))    ? ch - '0'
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

// Turns the text after " = " into a typed value. The exceptions, the empty string and NULL are
// recognised first because they carry no "TYPE: " prefix. With -Ot a TimeTicks value has no prefix
// either, so a bare run of digits is taken as one: "4711" becomes Timeticks, while "INTEGER: 4711"
// is split at the colon.
NsValue ParseNsValue(const std::string& printed) {
  if (printed.rfind("No Such ", 0) == 0 || printed.rfind("No more variables", 0) == 0) return {"", ""};
  if (printed == "\"\"") return {"octets", ""};
  if (printed == "NULL") return {"NULL", ""};
  const auto colon = printed.find(": ");
  if (colon == std::string::npos) {
    if (!printed.empty() && std::all_of(printed.begin(), printed.end(), ::isdigit)) return {"Timeticks", printed};
    return {"?", printed};
  }
  std::string type = printed.substr(0, colon), value = printed.substr(colon + 2);
  if (type == "Hex-STRING") return {"octets", BytesOfHex(value)};
  // The length test keeps a lone quote character from counting as both the opening and the closing
  // one. What stands between the quotes is taken as it is.
  if (type == "STRING" && value.size() >= 2 && value.front() == '"' && value.back() == '"')
    return {"octets", value.substr(1, value.size() - 2)};
  return {type, value};
}

// Expects no leading dot, which NetSnmp has already cut off: an empty or non-numeric arc makes
// std::stoull throw. "1.3.6" gives {1, 3, 6}, and an empty text gives no arcs.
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

// Runs a net-snmp tool and returns its lines as (OID, printed value), in
// the order printed; a value spread over several lines (long hex) is
// joined. `ok` is false when the tool failed (no answer, a bad request).
struct ToolRun {
  std::vector<std::pair<std::string, std::string>> lines;
  // Stays false when the tool could not be started, so callers need no separate check for that.
  bool ok = false;
};

// An empty MIBS keeps net-snmp from loading MIB files, so names and enumerations stay numeric
// whatever is installed on the machine. The walk asks for 50 rows per request, and -Cc turns off
// the check for increasing OIDs, so that a recording with rows out of order is still read to its
// end.
ToolRun NetSnmp(const std::string& tool, const std::string& community, const std::string& args) {
  const std::string cmd = "MIBS= " + tool + " -v2c -c '" + community + "' -t 5 -r 2 -On -Oe -Ox -Ot " +
                          (tool == "snmpbulkwalk" ? "-Cr50 -Cc " : "") + Endpoint() + " " + args + " 2>/dev/null";
  ToolRun out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return out;
  char line[16384];
  // A line longer than the buffer arrives in pieces. The later pieces do not look like the start
  // of a varbind, so they are appended below like any continuation line, and BytesOfHex skips the
  // blank put between them, even in the middle of an octet.
  while (std::fgets(line, sizeof line, f)) {
    std::string l(line);
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    // For ".1.3.6.1.2.1.1.7.0 = INTEGER: 72" the separator is at position 18, so the OID is the 17
    // characters after the leading dot and the value starts at position 21. Lines before the first
    // varbind are dropped.
    const auto eq = l.find(" = ");
    if (l.rfind(".", 0) == 0 && eq != std::string::npos) {
      out.lines.emplace_back(l.substr(1, eq - 1), l.substr(eq + 3));
    } else if (!out.lines.empty()) {
      out.lines.back().second += " " + l;
    }
  }
  // pclose gives the shell's wait status, which is 0 only if the tool itself ended with exit code
  // 0. The lines read so far are returned in either case.
  out.ok = ::pclose(f) == 0;
  return out;
}

// Everything the comparison needs, read once per recording.
struct Reading {
  // Exceptions are left out here, so a row that is missing from the walk is a row the recording
  // does not have.
  Walk walk;                                            // snmpbulkwalk of the whole recording
  // Unlike the walk, this map keeps exceptions, as values with an empty type. They convert to ""
  // and 0 just as kAbsent does.
  std::map<std::string, NsValue> identity;              // snmpget of the identity's objects
  // Holds one entry per element of kProbes, at the same position, and one more at the end for
  // ifPhysAddress. ExpectedOidSupport relies on the positions and ExpectedDeviceInfo on the last
  // entry.
  std::vector<std::pair<std::string, NsValue>> probes;  // snmpgetnext of each probed column, in order
  std::optional<uint64_t> chassis;                      // smallest entPhysicalIndex of class chassis
  std::map<std::string, NsValue> chassisGet;            // snmpget of its serial number and model name
  // Several failures are strung together here, since Read goes on after each of them. The test
  // demands an empty text.
  std::string error;                                    // what went wrong reading it
};

// Scalars with their instance, asked for in one snmpget. The answers are stored by OID, so the
// order here is free, but Read compares the number of answers with the size of this list.
constexpr const char* kIdentity[] = {
    "1.3.6.1.2.1.1.5.0",
    "1.3.6.1.2.1.1.2.0",
    "1.3.6.1.2.1.1.7.0",
    "1.3.6.1.2.1.1.1.0",
    "1.3.6.1.6.3.10.2.1.1.0",
    "1.3.6.1.2.1.17.1.1.0",
    "1.0.8802.1.1.2.1.3.1.0",
    "1.0.8802.1.1.2.1.3.2.0",
    "1.0.8802.1.1.2.1.3.6.0",
    "1.0.8802.1.1.2.1.5.4795.1.2.5.0",
    "1.0.8802.1.1.2.1.5.4795.1.2.6.0",
    "1.0.8802.1.1.2.1.5.4795.1.2.7.0",
    "1.3.6.1.4.1.9.9.23.1.3.4.0",
    "1.3.6.1.4.1.9.9.23.1.3.7.0",
};

// The probes of the OID support feature (sysDescr.0 is read by the
// identity's snmpget), then the first ifPhysAddress row of the identity.
struct Probe {
  // The column without an instance, so that snmpgetnext answers with its first row, or with
  // whatever follows when the column is empty.
  const char* oid;
  // The name under which "oidSupport" reports the value.
  const char* member;
  // Selects how the value is written: as text, left out when empty, or as an unsigned number, left
  // out when 0.
  bool text;
};
// The order is the order of the request, and the answers are matched to these entries by position
// alone. An entry may be added anywhere, as Read and ExpectedOidSupport both take their counts
// from this array.
constexpr Probe kProbes[] = {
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
// Asked for after the last entry of kProbes; its answer must stay the last one, because
// ExpectedDeviceInfo takes it from the back of the list.
constexpr const char* kIfPhysAddress = "1.3.6.1.2.1.2.2.1.6";

std::vector<std::pair<std::string, NsValue>> Values(const ToolRun& r) {
  std::vector<std::pair<std::string, NsValue>> out;
  for (const auto& [oid, printed] : r.lines) out.emplace_back(oid, ParseNsValue(printed));
  return out;
}

// The rows of a column (or subtree) in walk order.
std::vector<const Var*> Column(const Walk& w, const std::string& root) {
  std::vector<const Var*> out;
  // The closing dot keeps a column apart from those whose number begins with the same digits:
  // without it, column 1 of a table would also match columns 10 to 19. The result points into the
  // walk, so the walk must outlive it and must not be changed meanwhile.
  const std::string prefix = root + ".";
  for (const Var& v : w)
    if (v.oid.compare(0, prefix.size(), prefix) == 0) out.push_back(&v);
  return out;
}

// Null means that the walk has no such object, since exceptions are not kept in it. The pointer is
// into the walk and lives as long as it does.
const NsValue* Scalar(const Walk& w, const std::string& oid) {
  for (const Var& v : w)
    if (v.oid == oid) return &v.v;
  return nullptr;
}

// Declared ahead because Read needs it to recognise the chassis class, while its definition stands
// with the other conversion rules.
uint64_t Unsigned(const NsValue& v);

// Reads everything from net-snmp in one go: first the walk, from which the chassis index is
// chosen, then the single requests. A failure is noted in the error text and the reading goes on,
// so the caller must look at that text before it trusts an empty member.
Reading Read(const std::string& community) {
  Reading r;
  // Starts at arc 1, because a walk without a root would cover mib-2 alone, and the rules also
  // need columns under 1.0.8802, 1.2.840, 1.3.111 and the enterprises.
  const ToolRun walk = NetSnmp("snmpbulkwalk", community, ".1");
  if (!walk.ok) r.error = "snmpbulkwalk failed";
  // The empty type drops the end-of-walk marker as well as the exceptions, so that neither is
  // taken for a row.
  for (const auto& [oid, v] : Values(walk))
    if (!v.type.empty()) r.walk.push_back({oid, ArcsOf(oid), v});
  std::string oids;
  for (const char* o : kIdentity) oids += std::string(" ") + o;
  const ToolRun get = NetSnmp("snmpget", community, oids);
  // Under v2c an object that does not exist still gets a line of its own with an exception, and
  // continuation lines are joined, so the number of lines must equal the number of objects asked
  // for.
  if (!get.ok || get.lines.size() != std::size(kIdentity)) r.error += " snmpget of the identity failed";
  for (const auto& [oid, v] : Values(get)) r.identity[oid] = v;
  oids.clear();
  for (const Probe& p : kProbes) oids += std::string(" ") + p.oid;
  oids += std::string(" ") + kIfPhysAddress;
  const ToolRun next = NetSnmp("snmpgetnext", community, oids);
  r.probes = Values(next);
  if (!next.ok || r.probes.size() != std::size(kProbes) + 1) r.error += " snmpgetnext of the probes failed";
  // The class column of the entity table. Class 3 is a chassis, and the row's last arc is its
  // entPhysicalIndex. With chassis rows 1001 and 1 the index 1 is kept, whichever was walked
  // first.
  const std::string entClass = "1.3.6.1.2.1.47.1.1.1.1.5";
  for (const Var* v : Column(r.walk, entClass))
    if (Unsigned(v->v) == 3 && (!r.chassis || v->arcs.back() < *r.chassis)) r.chassis = v->arcs.back();
  if (r.chassis) {
    const std::string i = std::to_string(*r.chassis);
    // A request of its own, since the instance is known only once the walk has been searched.
    // Without a chassis nothing is asked and ExpectedDeviceInfo leaves both members out.
    const ToolRun c =
        NetSnmp("snmpget", community, "1.3.6.1.2.1.47.1.1.1.1.11." + i + " 1.3.6.1.2.1.47.1.1.1.1.13." + i);
    if (!c.ok) r.error += " snmpget of the chassis failed";
    for (const auto& [oid, v] : Values(c)) r.chassisGet[oid] = v;
  }
  return r;
}

// ---------------------------------------------------------------------------
// The import's rules, written out

// Conversions of one value: text (octets byte for byte, numbers in decimal,
// OIDs dotted with their leading dot), unsigned (the magnitude of an
// integer; a text read as a decimal number; 0 for octets and exceptions),
// hex of the octets (of the decimal text for anything else).
std::string Text(const NsValue& v) { return v.type == "NULL" ? "" : v.text; }

// Accepts a whole text of digits with one optional sign and nothing else: "+5" gives 5, while "-",
// "12a" and a dotted OID give no number. The digits are checked first because std::stoll would
// stop quietly at the first other character.
std::optional<int64_t> DecimalOf(const std::string& s) {
  if (s.empty()) return std::nullopt;
  size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
  if (i == s.size() || !std::all_of(s.begin() + long(i), s.end(), ::isdigit)) return std::nullopt;
  // Digits alone may still be too large for 64 bits, in which case std::stoll throws and the text
  // counts as no number.
  try {
    return std::stoll(s);
  } catch (...) {
    return std::nullopt;
  }
}

// The counter types are read directly, as the full unsigned 64-bit range would not fit DecimalOf.
// An OID or an IP address holds dots, so DecimalOf refuses it and the result is 0.
uint64_t Unsigned(const NsValue& v) {
  if (v.type == "Counter32" || v.type == "Gauge32" || v.type == "Counter64" || v.type == "Timeticks")
    return std::stoull(v.text);
  if (v.type == "INTEGER" || v.type == "OID" || v.type == "IpAddress") {
    const auto n = DecimalOf(v.text);
    // The magnitude is formed in unsigned arithmetic, which also holds for the smallest 64-bit
    // integer, whose negation does not fit int64_t. INTEGER -1 gives 1.
    return n ? (*n < 0 ? 0 - uint64_t(*n) : uint64_t(*n)) : 0;
  }
  return 0;
}

// The counterpart of Unsigned that keeps the sign: INTEGER -1 stays -1 here. ExpectedRoutes uses
// it for the interface index of a route.
int64_t Signed(const NsValue& v) {
  if (v.type == "Counter32" || v.type == "Gauge32" || v.type == "Counter64" || v.type == "Timeticks")
    return int64_t(std::stoull(v.text));
  if (v.type == "INTEGER" || v.type == "OID" || v.type == "IpAddress") return DecimalOf(v.text).value_or(0);
  return 0;
}

// Reads each octet as unsigned, because a plain char from 0x80 up may be negative and would index
// outside the digits. Octet 0x0A becomes "0a", so the result is twice as long as the input.
std::string LowerHex(const std::string& bytes) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// For a value that is not an octet string this is the hex of its printed digits: INTEGER 5 gives
// "35".
std::string Hex(const NsValue& v) { return LowerHex(Text(v)); }

// "001a2b" becomes "00:1a:2b". An odd last digit stands alone after its colon, and an empty text
// stays empty.
std::string PairsJoined(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    if (i) out.push_back(':');
    out.append(hex, i, 2);
  }
  return out;
}

std::string ColonHex(const NsValue& v) { return PairsJoined(Hex(v)); }

// What a JSON text holds for these bytes: each well-formed UTF-8 sequence
// kept, each byte that starts none replaced by U+FFFD.
std::string ValidUtf8(const std::string& b) {
  std::string out;
  size_t i = 0;
  while (i < b.size()) {
    const unsigned char c = b[i];
    // The length is told from the first octet alone. 0xC0, 0xC1, 0xF5 and above, and a
    // continuation octet in first place get length 0 and so count as malformed.
    size_t len = c < 0x80                   ? 1
                 : (c >= 0xC2 && c <= 0xDF) ? 2
                 : (c >= 0xE0 && c <= 0xEF) ? 3
                 : (c >= 0xF0 && c <= 0xF4) ? 4
                                            : 0;
    // The length test must come before the loop, which would otherwise read past the end of a text
    // that breaks off inside a sequence.
    bool ok = len > 0 && i + len <= b.size();
    for (size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(b[i + k]) & 0xC0) == 0x80;
    // Longer sequences need a limit on the second octet too, since the first octet and the
    // continuation bits alone would admit code points that UTF-8 forbids.
    if (ok && len >= 3) {
      const unsigned char d = b[i + 1];
      if (c == 0xE0 && d < 0xA0) ok = false;  // overlong
      if (c == 0xED && d > 0x9F) ok = false;  // surrogate
      if (c == 0xF0 && d < 0x90) ok = false;  // overlong
      if (c == 0xF4 && d > 0x8F) ok = false;  // beyond U+10FFFF
    }
    if (ok) {
      out.append(b, i, len);
      i += len;
    } else {
      // Moves on by one octet, not by the length expected, so the rest is looked at afresh. The
      // octets E2 82 41 give two replacement characters and then "A", as 41 is no continuation
      // octet.
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

// White space at both ends removed: ASCII's and Unicode's (U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string TrimSpace(std::string s) {
  // The UTF-8 forms of the wide spaces. The loop adds U+2000 to U+200A, which are E2 80 followed
  // by 80 to 8A. Whole sequences are compared, so a single octet 85 or A0 in a text that is not
  // UTF-8 stays.
  static const std::vector<std::string> kWide = [] {
    std::vector<std::string> w = {"\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\xA8",
                                  "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
    for (int c = 0x80; c <= 0x8A; ++c) w.push_back(std::string("\xE2\x80") + char(c));
    return w;
  }();
  // Goes round until a pass removes nothing, because ASCII and wide spaces may alternate: after a
  // wide space has gone, an ASCII one may be at the end again.
  for (bool again = true; again;) {
    again = false;
    if (!s.empty() && std::string_view(" \t\r\n\v\f").find(s.back()) != std::string_view::npos) {
      s.pop_back();
      again = true;
    }
    if (!s.empty() && std::string_view(" \t\r\n\v\f").find(s.front()) != std::string_view::npos) {
      s.erase(0, 1);
      again = true;
    }
    for (const auto& w : kWide) {
      if (s.size() >= w.size() && s.compare(s.size() - w.size(), w.size(), w) == 0) {
        s.resize(s.size() - w.size());
        again = true;
      }
      if (s.size() >= w.size() && s.compare(0, w.size(), w) == 0) {
        s.erase(0, w.size());
        again = true;
      }
    }
  }
  return s;
}

// The identifier formats of LLDP, on the hex of the octets.
std::string DecodeHexString(std::string hex) {
  // Octets as ASCII text up to the first zero octet; if an octet of 0x80 or more comes before
  // that, the hex itself is the result. "457468302f3100" gives "Eth0/1", while "41ff" stays
  // "41ff".
  if (hex.empty()) return "";
  if (hex.size() % 2) hex = "0" + hex;
  std::string text;
  for (size_t i = 0; i < hex.size(); i += 2) {
    const auto c = char(std::stoi(hex.substr(i, 2), nullptr, 16));
    if (c == 0) break;
    if (static_cast<unsigned char>(c) >= 0x80) return hex;
    text.push_back(c);
  }
  return text;
}

// Puts colons between the octets whatever their number, so an identifier that is not six octets
// long is written the same way.
std::string FormatMac(const std::string& hex) { return hex.empty() || hex.size() % 2 ? hex : PairsJoined(hex); }

std::string FormatNetworkAddress(const std::string& hex) {
  // The first octet is the address family. Ten digits are family 1 and the four octets of an IPv4
  // address, each written in decimal: c0 becomes 192.
  if (hex.size() == 10 && hex.compare(0, 2, "01") == 0) {
    std::string out;
    for (size_t i = 2; i < 10; i += 2)
      out += (i > 2 ? "." : "") + std::to_string(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
  }
  // Family 2 and the sixteen octets of an IPv6 address, written as eight groups of four digits.
  // Leading zeros are kept and runs of zero groups are not shortened, so the text must not be
  // compared with a compressed form.
  if (hex.size() == 34 && hex.compare(0, 2, "02") == 0) {
    std::string out;
    for (size_t i = 2; i < 34; i += 4) out += (i > 2 ? ":" : "") + hex.substr(i, 4);
    return out;
  }
  return hex;
}

// The subtypes are numbered as in LldpChassisIdSubtype, which differs from the numbering for
// ports: 4 is a MAC address here and a network address in FormatPortId. An unknown subtype, or 0
// for a missing one, leaves the hex unchanged.
std::string FormatChassisId(uint64_t subtype, const std::string& hex) {
  switch (subtype) {
    case 4:
      // 34 digits are 17 octets, the length of a MAC address written out as text with separators,
      // so such an identifier is decoded as text. A binary one of six octets has 12 digits and
      // gets its colons here.
      return hex.size() == 34 ? DecodeHexString(hex) : FormatMac(hex);
    case 1:
    case 2:
    case 3:
    case 6:
    case 7:
      return DecodeHexString(hex);
    case 5:
      return FormatNetworkAddress(hex);
    default:
      return hex;
  }
}

// Numbered as in LldpPortIdSubtype. Subtype 3, the MAC address, has no exception for addresses
// sent as text, so such a port id comes out as the colon hex of its characters.
// CompareWithLibreNms has a reason for that case.
std::string FormatPortId(uint64_t subtype, const std::string& hex) {
  switch (subtype) {
    case 1:
    case 2:
    case 5:
    case 6:
    case 7:
      return DecodeHexString(hex);
    case 3:
      return FormatMac(hex);
    case 4:
      return FormatNetworkAddress(hex);
    default:
      return hex;
  }
}

// The capability numbers of a bit map's first octet, most significant bit
// first; none without a first octet.
std::optional<json::Value> Capabilities(const NsValue& v) {
  // An empty value and a first octet of zero are told apart: the first gives no list, the second
  // an empty list. Octet 0x28 has the bits 0x20 and 0x08 set and gives [2, 4].
  const std::string t = Text(v);
  if (t.empty()) return std::nullopt;
  json::Value list = json::Value::MakeArray();
  for (int bit = 0; bit < 8; ++bit)
    if (static_cast<unsigned char>(t[0]) & (0x80 >> bit)) list.Push(bit);
  return list;
}

// 32-bit FNV-1a over the arcs from position `from` on. Each arc counts as four octets, least
// significant first, so the result does not depend on the machine's byte order. The agent's map
// keys are compared with it, so the octet order and the xor before the multiplication must stay as
// they are.
uint32_t Fnv1a(const std::vector<uint64_t>& arcs, size_t from) {
  uint32_t h = 2166136261u;
  for (size_t i = from; i < arcs.size(); ++i)
    for (int b = 0; b < 4; ++b) {
      h ^= uint32_t(arcs[i] >> (8 * b)) & 0xFF;
      h *= 16777619u;
    }
  return h;
}

// Row keys: the last arc; the arc at a position (negative from the end,
// clamped into the OID); the hash of the last two arcs; the index text.
std::string LastArc(const Var& v) { return std::to_string(uint32_t(v.arcs.back())); }
// Position 0 is the first arc. With 13 arcs, -2 means position 11; a position beyond either end is
// moved to the nearest arc instead of reading outside the OID. The arc must not be missing
// altogether, so an empty OID is not allowed.
std::string ArcAt(const Var& v, int64_t at) {
  const int64_t n = int64_t(v.arcs.size());
  if (at < 0) at += n;
  return std::to_string(uint32_t(v.arcs[size_t(std::clamp<int64_t>(at, 0, n - 1))]));
}
std::string LastTwoHashed(const Var& v) { return std::to_string(Fnv1a(v.arcs, v.arcs.size() - 2)); }
// The extra 1 skips the dot after the root, so the row has to come from Column with the same root.
std::string SuffixOf(const Var& v, const std::string& root) { return v.oid.substr(root.size() + 1); }

// A record being built: members left out when empty, as the import writes them.
struct Rec {
  json::Value o = json::Value::MakeObject();
  // Writes the member whatever it holds, even an empty object, false or null. The other setters go
  // through it once they have decided that there is something to write, and each returns the
  // record so that calls can be chained.
  Rec& Put(const char* k, json::Value v) {
    o.Set(k, std::move(v));
    return *this;
  }
  // The emptiness test looks at the raw octets, and the text is then made valid UTF-8, as the
  // member has to be comparable with one read from a JSON document.
  Rec& Text(const char* k, const std::string& s) { return s.empty() ? *this : Put(k, ValidUtf8(s)); }
  Rec& Uint(const char* k, uint64_t n) { return n == 0 ? *this : Put(k, n); }
  Rec& Map(const char* k, const std::map<std::string, json::Value>& m) {
    if (m.empty()) return *this;
    json::Value x = json::Value::MakeObject();
    for (const auto& [key, v] : m) x.Set(key, v);
    return Put(k, std::move(x));
  }
};

using JMap = std::map<std::string, json::Value>;
enum class As { Text, Unsigned, Hex, ColonHex, Bool, Caps };

json::Value Convert(const NsValue& v, As as) {
  switch (as) {
    case As::Text:
      return json::Value(ValidUtf8(Text(v)));
    case As::Unsigned:
      return json::Value(Unsigned(v));
    case As::Hex:
      return json::Value(Hex(v));
    case As::ColonHex:
      return json::Value(ColonHex(v));
    case As::Bool:
      // An SNMP truth value is 1 for true and 2 for false. The type is checked as well, so a
      // counter that happens to be 1 is not true, and an absent value is false.
      return json::Value(Unsigned(v) == 1 && v.type == "INTEGER");
    case As::Caps: {
      // Here a missing first octet becomes a JSON null, so the row keeps its place in the map. The
      // callers that leave such a member out use Capabilities directly.
      auto c = Capabilities(v);
      return c ? *c : json::Value();
    }
  }
  return {};
}

// A column as a map: rows in walk order, a later row of the same key
// replacing an earlier one.
template <typename Key>
JMap ColumnMap(const Walk& w, const std::string& root, As as, Key key) {
  // The map sorts its keys as text, so "10" comes before "2", which is the order CheckKeyOrder
  // demands of the agent's maps.
  JMap m;
  for (const Var* v : Column(w, root)) m[key(*v)] = Convert(v->v, as);
  return m;
}
JMap ByLastArc(const Walk& w, const std::string& root, As as) { return ColumnMap(w, root, as, LastArc); }

// Stands in for an object nobody answered for. It converts to an empty text, 0 and empty hex, so
// the rules need no case of their own for it. The lookups return references to it, and it
// therefore has to live at namespace scope.
const NsValue kAbsent{"", ""};
const NsValue& IdentityValue(const Reading& r, const std::string& oid) {
  auto it = r.identity.find(oid);
  return it == r.identity.end() ? kAbsent : it->second;
}

// Rebuilt from the snmpget and snmpgetnext answers and not from the walk, except that the chassis
// index was found there. White space is trimmed from the two chassis texts alone; other texts are
// compared as recorded.
json::Value ExpectedDeviceInfo(const Reading& r) {
  auto id = [&](const char* oid) -> const NsValue& { return IdentityValue(r, oid); };
  Rec d;
  if (r.chassis) {
    const std::string i = "." + std::to_string(*r.chassis);
    auto at = [&](const std::string& oid) {
      auto it = r.chassisGet.find(oid + i);
      return it == r.chassisGet.end() ? std::string() : TrimSpace(Text(it->second));
    };
    d.Text("entPhysicalSerialNum", at("1.3.6.1.2.1.47.1.1.1.1.11"));
    d.Text("entPhysicalModelName", at("1.3.6.1.2.1.47.1.1.1.1.13"));
  }
  d.Text("dot1dBaseBridgeAddress", ColonHex(id("1.3.6.1.2.1.17.1.1.0")));
  d.Text("lldpXMedLocSerialNum", Text(id("1.0.8802.1.1.2.1.5.4795.1.2.5.0")));
  d.Text("lldpXMedLocMfgName", Text(id("1.0.8802.1.1.2.1.5.4795.1.2.6.0")));
  d.Text("lldpXMedLocModelName", Text(id("1.0.8802.1.1.2.1.5.4795.1.2.7.0")));
  Rec chassis;
  const uint64_t subtype = Unsigned(id("1.0.8802.1.1.2.1.3.1.0"));
  const std::string chassisHex = Hex(id("1.0.8802.1.1.2.1.3.2.0"));
  // One of the two is enough. With an id but no subtype, FormatChassisId gets 0 and returns plain
  // hex. With neither, the record stays empty, but the member itself is still written as an empty
  // object, and the same holds for cdpGlobalDevice below.
  if (subtype != 0 || !chassisHex.empty())
    chassis.Uint("idSubtype", subtype).Text("id", FormatChassisId(subtype, chassisHex));
  d.Put("lldpLocChassis", chassis.o);
  // A list without any capability is left out just like a missing bit map.
  if (auto caps = Capabilities(id("1.0.8802.1.1.2.1.3.6.0")); caps && !caps->AsArray().empty())
    d.Put("lldpLocSysCapEnabled", *caps);
  Rec cdp;
  const std::string cdpId = Text(id("1.3.6.1.4.1.9.9.23.1.3.4.0"));
  const uint64_t cdpFormat = Unsigned(id("1.3.6.1.4.1.9.9.23.1.3.7.0"));
  if (!cdpId.empty() || cdpFormat != 0) cdp.Text("id", cdpId).Uint("format", cdpFormat);
  d.Put("cdpGlobalDevice", cdp.o);
  d.Text("engineId", Hex(id("1.3.6.1.6.3.10.2.1.1.0")));
  if (!r.probes.empty()) {
    const auto& [name, v] = r.probes.back();
    // On an empty column snmpgetnext runs on to the next object of the recording, so the answer
    // counts only if it lies inside the column. The first row decides alone: if its address is
    // empty, the member is left out and no later row is tried.
    if (!v.type.empty() && name.rfind(std::string(kIfPhysAddress) + ".", 0) == 0) d.Text("ifPhysAddress", ColonHex(v));
  }
  d.Text("sysName", Text(id("1.3.6.1.2.1.1.5.0")));
  d.Text("sysObjectId", Text(id("1.3.6.1.2.1.1.2.0")));
  d.Uint("sysServices", Unsigned(id("1.3.6.1.2.1.1.7.0")));
  d.Text("sysDescr", Text(id("1.3.6.1.2.1.1.1.0")));
  return d.o;
}

json::Value ExpectedInterfaces(const Walk& w) {
  Rec d;
  d.Map("ifPhysAddress", ByLastArc(w, "1.3.6.1.2.1.2.2.1.6", As::ColonHex));
  d.Map("ifType", ByLastArc(w, "1.3.6.1.2.1.2.2.1.3", As::Unsigned));
  d.Map("ifName", ByLastArc(w, "1.3.6.1.2.1.31.1.1.1.1", As::Text));
  d.Map("ifAlias", ByLastArc(w, "1.3.6.1.2.1.31.1.1.1.18", As::Text));
  d.Map("ifDescr", ByLastArc(w, "1.3.6.1.2.1.2.2.1.2", As::Text));
  // ifHighSpeed in Mbit/s where it is not 0, else ifSpeed.
  std::map<std::string, uint64_t> speed;
  // ifSpeed goes in first so that the second loop can replace it. An ifHighSpeed of 10 gives
  // 10000000, and one of 0 leaves the ifSpeed entry alone. The product is 64 bits wide because 100
  // Gbit/s no longer fits into 32.
  for (const Var* v : Column(w, "1.3.6.1.2.1.2.2.1.5")) speed[LastArc(*v)] = Unsigned(v->v);
  for (const Var* v : Column(w, "1.3.6.1.2.1.31.1.1.1.15"))
    if (Unsigned(v->v) != 0) speed[LastArc(*v)] = Unsigned(v->v) * 1'000'000;
  JMap speeds;
  for (const auto& [k, s] : speed) speeds[k] = json::Value(s);
  d.Map("ifSpeedBps", speeds);
  // The stack under the hash of its two index arcs, higher layer first.
  JMap keys, status;
  for (const Var* v : Column(w, "1.3.6.1.2.1.31.1.2.1.3")) {
    const std::string k = LastTwoHashed(*v);
    Rec key;
    // The two index arcs are the interface numbers of the higher and the lower layer, and 0 means
    // that there is none. For a row ending in .0.5 the record holds the lower layer 5 alone.
    // Record and status share the key, which is what ties them together.
    const auto higher = int32_t(uint32_t(v->arcs[v->arcs.size() - 2])), lower = int32_t(uint32_t(v->arcs.back()));
    if (higher) key.Put("ifStackHigherLayer", higher);
    if (lower) key.Put("ifStackLowerLayer", lower);
    keys[k] = key.o;
    status[k] = json::Value(Unsigned(v->v));
  }
  d.Map("ifStackTableKeys", keys);
  d.Map("ifStackStatus", status);
  return d.o;
}

// ipAddrTable rows by their index text, in the order first seen:
// (ifIndex, address, netmask).
struct AddrRow {
  // 0 stands for a row without an ipAdEntIfIndex; Compare leaves such rows out, as well as those
  // without an address.
  uint64_t ifIndex = 0;
  std::string address, netmask;
};
// Joins the three columns by index text. Whichever column has a row creates the entry, and the
// members no column supplies stay at 0 or empty.
std::map<std::string, AddrRow> AddressRows(const Walk& w) {
  std::map<std::string, AddrRow> rows;
  const std::string addr = "1.3.6.1.2.1.4.20.1.1", ifIndex = "1.3.6.1.2.1.4.20.1.2", mask = "1.3.6.1.2.1.4.20.1.3";
  for (const Var* v : Column(w, ifIndex)) rows[SuffixOf(*v, ifIndex)].ifIndex = uint32_t(Unsigned(v->v));
  for (const Var* v : Column(w, addr)) rows[SuffixOf(*v, addr)].address = Text(v->v);
  for (const Var* v : Column(w, mask)) rows[SuffixOf(*v, mask)].netmask = Text(v->v);
  return rows;
}

json::Value ExpectedLldp(const Walk& w) {
  const std::string loc = "1.0.8802.1.1.2.1.3", rem = "1.0.8802.1.1.2.1.4.1.1", med = "1.0.8802.1.1.2.1.5.4795.1";
  auto scalar = [&](const std::string& oid) -> const NsValue& {
    const NsValue* v = Scalar(w, oid);
    return v ? *v : kAbsent;
  };
  Rec d;
  // The same rule as for deviceInfo, but the two members stand directly in "lldp", so nothing at
  // all is written when both are missing.
  const uint64_t subtype = Unsigned(scalar(loc + ".1.0"));
  const std::string chassisHex = Hex(scalar(loc + ".2.0"));
  if (subtype != 0 || !chassisHex.empty())
    d.Uint("lldpLocChassisIdSubtype", subtype).Text("lldpLocChassisId", FormatChassisId(subtype, chassisHex));
  d.Text("lldpLocSysName", Text(scalar(loc + ".3.0")));
  d.Text("lldpLocSysDesc", Text(scalar(loc + ".4.0")));
  // For the local system an absent map and a map without a set bit in its first octet are both
  // left out, unlike the remote maps further down.
  for (const auto& [member, oid] :
       {std::pair{"lldpLocSysCapSupported", loc + ".5.0"}, std::pair{"lldpLocSysCapEnabled", loc + ".6.0"}})
    if (auto caps = Capabilities(scalar(oid)); caps && !caps->AsArray().empty()) d.Put(member, *caps);
  d.Text("lldpXMedLocSerialNum", Text(scalar(med + ".2.5.0")));
  d.Text("lldpXMedLocMfgName", Text(scalar(med + ".2.6.0")));
  d.Text("lldpXMedLocModelName", Text(scalar(med + ".2.7.0")));
  d.Text("lldpXMedLocAssetId", Text(scalar(med + ".2.8.0")));
  d.Uint("lldpStatsRemTablesLastChangeTime", Unsigned(scalar("1.0.8802.1.1.2.1.2.1.0")));

  // Identifiers take the form of the subtype of the same key; without one
  // they are left out.
  auto identifiers = [&](const std::string& subtypeColumn, const std::string& idColumn, int64_t at, bool chassis) {
    std::map<std::string, uint64_t> subtypes;
    for (const Var* v : Column(w, subtypeColumn)) subtypes[ArcAt(*v, at)] = Unsigned(v->v);
    JMap ids;
    std::map<std::string, std::string> hex;
    for (const Var* v : Column(w, idColumn)) hex[ArcAt(*v, at)] = Hex(v->v);
    for (const auto& [k, h] : hex)
      if (subtypes.contains(k))
        ids[k] = json::Value(ValidUtf8(chassis ? FormatChassisId(subtypes[k], h) : FormatPortId(subtypes[k], h)));
    return ids;
  };
  auto at = [&](const std::string& col, int64_t arc, As as) {
    return ColumnMap(w, col, as, [arc](const Var& v) { return ArcAt(v, arc); });
  };
  d.Map("lldpLocPortIdSubtype", at(loc + ".7.1.2", -1, As::Unsigned));
  d.Map("lldpLocPortId", identifiers(loc + ".7.1.2", loc + ".7.1.3", -1, false));
  d.Map("lldpLocPortDesc", at(loc + ".7.1.4", -1, As::Text));
  // Arc 12 is the local port number: ten arcs of the table's prefix, the column at position 10 and
  // the time mark at 11 come before it, and the remote index follows. Several neighbours on one
  // port therefore share a key, and the last one walked stays.
  d.Map("lldpRemChassisIdSubtype", at(rem + ".4", 12, As::Unsigned));
  d.Map("lldpRemChassisId", identifiers(rem + ".4", rem + ".5", 12, true));
  d.Map("lldpRemPortIdSubtype", at(rem + ".6", 12, As::Unsigned));
  d.Map("lldpRemPortId", identifiers(rem + ".6", rem + ".7", 12, false));
  d.Map("lldpRemPortDesc", at(rem + ".8", 12, As::Text));
  d.Map("lldpRemSysName", at(rem + ".9", 12, As::Text));
  d.Map("lldpRemSysDesc", at(rem + ".10", 12, As::Text));
  // A remote bit map without a first octet is written as null.
  d.Map("lldpRemSysCapSupported", at(rem + ".11", 12, As::Caps));
  d.Map("lldpRemSysCapEnabled", at(rem + ".12", 12, As::Caps));
  // The LLDP-MED table has the same index, but its column is at position 13, which puts the local
  // port number at position 15.
  d.Map("lldpXMedRemSerialNum", at(med + ".3.3.1.4", 15, As::Text));
  d.Map("lldpXMedRemMfgName", at(med + ".3.3.1.5", 15, As::Text));
  d.Map("lldpXMedRemModelName", at(med + ".3.3.1.6", 15, As::Text));
  d.Map("lldpXMedRemAssetId", at(med + ".3.3.1.7", 15, As::Text));
  return d.o;
}

json::Value ExpectedCdp(const Walk& w) {
  const std::string g = "1.3.6.1.4.1.9.9.23.1.3", ifs = "1.3.6.1.4.1.9.9.23.1.1.1.1",
                    cache = "1.3.6.1.4.1.9.9.23.1.2.1.1";
  auto scalar = [&](const std::string& oid) -> const NsValue& {
    const NsValue* v = Scalar(w, oid);
    return v ? *v : kAbsent;
  };
  Rec d;
  // Written only when true; a switched-off or missing object leaves no member. The map of the
  // interfaces below does hold false for single rows.
  if (Convert(scalar(g + ".1.0"), As::Bool).AsBool()) d.Put("cdpGlobalRun", true);
  d.Text("cdpGlobalDeviceId", Text(scalar(g + ".4.0")));
  d.Uint("cdpGlobalDeviceIdFormat", Unsigned(scalar(g + ".7.0")));
  d.Uint("cdpGlobalLastChange", Unsigned(scalar(g + ".5.0")));
  d.Map("cdpInterfaceEnable", ByLastArc(w, ifs + ".2", As::Bool));
  d.Map("cdpInterfaceName", ByLastArc(w, ifs + ".6", As::Text));
  // Neighbours by the local ifIndex, the second-to-last arc.
  auto col = [&](const char* c, As as) {
    // The index is the interface followed by a device number, so a row ending in .10101.3 gets the
    // key 10101. Several neighbours on one interface share that key and the last one walked stays.
    return ColumnMap(w, cache + "." + c, as, [](const Var& v) { return ArcAt(v, -2); });
  };
  d.Map("cdpCacheAddressType", col("3", As::Unsigned));
  d.Map("cdpCacheAddress", col("4", As::ColonHex));
  d.Map("cdpCacheVersion", col("5", As::Text));
  // Printable ASCII as text, anything else in colon hex.
  JMap deviceIds;
  for (const Var* v : Column(w, cache + ".6")) {
    const std::string t = Text(v->v);
    // An empty octet string passes as printable and gives an empty text. A single octet outside 32
    // to 126 turns the whole identifier into colon hex, so the form may differ from row to row.
    const bool printable =
        v->v.type != "octets" || std::all_of(t.begin(), t.end(), [](unsigned char c) { return c >= 32 && c <= 126; });
    deviceIds[ArcAt(*v, -2)] = json::Value(printable ? ValidUtf8(t) : ColonHex(v->v));
  }
  d.Map("cdpCacheDeviceId", deviceIds);
  d.Map("cdpCacheDevicePort", col("7", As::Text));
  d.Map("cdpCachePlatform", col("8", As::Text));
  d.Map("cdpCacheCapabilities", col("9", As::Hex));
  d.Map("cdpCacheVtpMgmtDomain", col("10", As::Text));
  d.Map("cdpCacheNativeVlan", col("11", As::Unsigned));
  d.Map("cdpCacheDuplex", col("12", As::Unsigned));
  d.Map("cdpCacheLastChange", col("24", As::Unsigned));
  return d.o;
}

// Two-arc index records of a column under the hash of the two arcs, zeros
// left out.
JMap KeyRecords(const Walk& w, const std::string& root, const char* first, const char* second) {
  // Uses the key that ColumnMap produces with LastTwoHashed, so a record and the value of the same
  // row can be matched. The arcs are read as signed 32-bit numbers, and a row whose two arcs are
  // both 0 still gets an empty record.
  JMap m;
  for (const Var* v : Column(w, root)) {
    Rec k;
    const auto a = int32_t(uint32_t(v->arcs[v->arcs.size() - 2])), b = int32_t(uint32_t(v->arcs.back()));
    if (a) k.Put(first, a);
    if (b) k.Put(second, b);
    m[LastTwoHashed(*v)] = k.o;
  }
  return m;
}

// Two groups of tables, each written even when it is empty. This additional level is why Compare
// calls Diff with a depth of 3 for this member.
json::Value ExpectedVlans(const Walk& w) {
  const std::string vtp = "1.3.6.1.4.1.9.9.46.1.3.1.1", trunk = "1.3.6.1.4.1.9.9.46.1.6.1.1",
                    cvi = "1.3.6.1.4.1.9.9.128.1.1.1.1.3", jnx = "1.3.6.1.4.1.2636.3.40.1.5.1";
  Rec s;
  // The last arc of the VTP index is the VLAN number, with the management domain before it, so the
  // same number in two domains yields one entry.
  s.Map("vlanNames", ByLastArc(w, vtp + ".4", As::Text));
  s.Map("vtpVlanState", ByLastArc(w, vtp + ".2", As::Unsigned));
  s.Map("vtpVlanIfIndex", ByLastArc(w, vtp + ".18", As::Unsigned));
  s.Map("vlanTrunkPortDynamicStatus", ByLastArc(w, trunk + ".14", As::Unsigned));
  s.Map("vlanTrunkPortNativeVlan", ByLastArc(w, trunk + ".5", As::Unsigned));
  s.Map("vlanTrunkPortVlansEnabled", ByLastArc(w, trunk + ".4", As::Hex));
  s.Map("vlanTrunkPortVlansEnabled2k", ByLastArc(w, trunk + ".17", As::Hex));
  s.Map("vlanTrunkPortVlansEnabled3k", ByLastArc(w, trunk + ".18", As::Hex));
  s.Map("vlanTrunkPortVlansEnabled4k", ByLastArc(w, trunk + ".19", As::Hex));
  s.Map("vmVlan", ByLastArc(w, "1.3.6.1.4.1.9.9.68.1.2.2.1.2", As::Unsigned));
  s.Map("cviVlanInterfaceIndexTableKeys", KeyRecords(w, cvi, "cviVlanId", "cviPhysicalIfIndex"));
  s.Map("cviRoutedVlanIfIndex", ColumnMap(w, cvi, As::Unsigned, LastTwoHashed));
  Rec j;
  j.Map("jnxExVlanName", ByLastArc(w, jnx + ".5.1.2", As::Text));
  j.Map("jnxExVlanPortGroupInstance", ByLastArc(w, jnx + ".5.1.4", As::Unsigned));
  j.Map("jnxExVlanTag", ByLastArc(w, jnx + ".5.1.5", As::Unsigned));
  // Key records only for rows of the port status column.
  j.Map("jnxExVlanPortGroupTableKeys",
        KeyRecords(w, jnx + ".7.1.3", "jnxExVlanPortGroupIndex", "jnxExVlanPortVlanPort"));
  j.Map("jnxExVlanPortVlanStatus", ColumnMap(w, jnx + ".7.1.3", As::Unsigned, LastTwoHashed));
  // Keyed from its own column, so a row that exists here but not in the status column has an
  // access mode without a key record.
  j.Map("jnxExVlanPortAccessMode", ColumnMap(w, jnx + ".7.1.5", As::Unsigned, LastTwoHashed));
  return Rec().Put("selvikVlanState", s.o).Put("juniperVlanState", j.o).o;
}

// Members are left out one by one; without any of these tables the result is an empty object,
// which the agent's "lags" must then be too.
json::Value ExpectedLags(const Walk& w) {
  Rec d;
  if (const NsValue* v = Scalar(w, "1.2.840.10006.300.43.1.3.0")) d.Uint("dot3adTablesLastChanged", Unsigned(*v));
  d.Map("dot3adAggPortAttachedAggId", ByLastArc(w, "1.2.840.10006.300.43.1.2.1.1.13", As::Unsigned));
  d.Map("cVpcPeerKeepAliveMsgSendInterface", ByLastArc(w, "1.3.6.1.4.1.9.9.807.1.1.2.1.6", As::Unsigned));
  return d.o;
}

// IPv4 default routes of inetCidrRouteTable: keyed by the hash of the OID
// from arc 13; the destination is arcs 13-16 and the next hop the last four.
json::Value ExpectedRoutes(const Walk& w) {
  JMap dests, hops, ifs;
  for (const Var* v : Column(w, "1.3.6.1.2.1.4.24.7.1.7.1.4.0.0.0.0.0")) {
    const auto& a = v->arcs;
    // The prefix fills positions 0 to 17. A policy of length 0, the address type, the length and
    // four octets bring a row to 25 arcs, the fewest that hold an IPv4 next hop, so shorter rows
    // are skipped.
    if (a.size() <= 24) continue;
    auto ip = [&](size_t at) { return fmt::format("{}.{}.{}.{}", a[at], a[at + 1], a[at + 2], a[at + 3]); };
    // The hash takes in the policy and the next hop as well as the destination, which gives
    // several default routes different keys. The three maps use the same key for one route.
    const std::string k = std::to_string(Fnv1a(a, 13));
    dests[k] = json::Value(ip(13));
    hops[k] = json::Value(ip(a.size() - 4));
    ifs[k] = json::Value(Signed(v->v));
  }
  return Rec().Map("dests", dests).Map("nextHops", hops).Map("ifIndex", ifs).o;
}

json::Value ExpectedDuplex(const Walk& w) {
  // Both columns are keyed by the whole index text, not by the last arc, so rows that end in the
  // same number but differ earlier, such as "1.4" and "2.4", stay apart.
  const std::string duplex = "1.3.6.1.4.1.9.5.1.4.1.1.10", ifIndex = "1.3.6.1.4.1.9.5.1.4.1.1.11";
  return Rec()
      .Map("portDuplex", ColumnMap(w, duplex, As::Unsigned, [&](const Var& v) { return SuffixOf(v, duplex); }))
      .Map("portIfIndex", ColumnMap(w, ifIndex, As::Unsigned, [&](const Var& v) { return SuffixOf(v, ifIndex); }))
      .o;
}

// Each probe found when snmpgetnext's answer lies inside its column; zero
// numbers and empty texts left out.
json::Value ExpectedOidSupport(const Reading& r) {
  Rec d;
  d.Text("sysDescr", Text(IdentityValue(r, "1.3.6.1.2.1.1.1.0")));
  // The second bound covers a failed snmpgetnext that gave fewer answers; the test reports that
  // failure through the reading's error text.
  for (size_t i = 0; i < std::size(kProbes) && i < r.probes.size(); ++i) {
    const auto& [name, v] = r.probes[i];
    // An answer outside the column means that the column is empty. Without this test the value of
    // some later object would be expected under the probe's name. The dot again separates columns
    // such as 3 and 30.
    if (v.type.empty() || name.rfind(std::string(kProbes[i].oid) + ".", 0) != 0) continue;
    if (kProbes[i].text) {
      d.Text(kProbes[i].member, Text(v));
    } else {
      d.Uint(kProbes[i].member, Unsigned(v));
    }
  }
  return d.o;
}

// ---------------------------------------------------------------------------
// The import as the task engine runs it

constexpr const char* kEveryFeature =
    R"({"device_query_interfaces":true,"device_query_addresses":true,"device_query_routes":true,)"
    R"("topo_query_lldp":true,"topo_query_cdp":true,"device_query_vlans":true,"device_query_duplex":true,)"
    R"("device_query_lags":true,"device_query_oid_support":true,"device_query_extended_interface":true,)"
    R"("device_query_dot1q_vlans":true,"device_query_entities":true,"device_query_ip_address_table":true,)"
    R"("topo_query_lldp_management_addresses":true})";
// The names the test looks up under "status", each of which has to say "pass". A name listed here
// must also be switched on in kEveryFeature.
constexpr const char* kFeatures[] = {"device_query_oid_support", "device_query_extended_interface",
                                     "device_query_interfaces",  "device_query_addresses",
                                     "device_query_routes",      "device_query_duplex",
                                     "device_query_vlans",       "device_query_lags",
                                     "topo_query_lldp",          "topo_query_cdp",
                                     "device_query_dot1q_vlans", "device_query_entities",
                                     "device_query_ip_address_table", "topo_query_lldp_management_addresses"};

// Needs both Register calls of the test to have been made. A run that cannot start comes back as a
// result whose status holds the reason; since it is not "OK", the test reports it like a failed
// import and goes on with the next recording.
CollectResult RunImport(const std::string& community) {
  const std::string ep = Endpoint();
  CollectFactoryParams p;
  p.Ci = CollectionItem{"import", "ci-corpus-" + community, "SNMP",
                        R"({"type":"device_import","generalParams":{"timeoutMs":5000,"retries":2},"typeParams":)" +
                            std::string(kEveryFeature) + "}"};
  p.Target = Target{ep.substr(0, ep.rfind(':')), std::stoll(ep.substr(ep.rfind(':') + 1)), "udp"};
  // Built as a JSON value and then written, so that the community is escaped properly whatever
  // characters the recording's name has.
  json::Value auth = json::Value::MakeObject();
  auth.Set("version", "2c").Set("community", community);
  p.Auth = Auth{"SNMP", json::Write(auth)};
  // The collector registered under the item's type, as the task engine finds it.
  const CollectorRegistration* reg = LookupCollector(p.Ci.Type);
  if (!reg) {
    CollectResult r;
    r.Response.Status = "NO COLLECTOR " + p.Ci.Type;
    return r;
  }
  auto c = reg->factory(p);
  if (!c.ok()) {
    CollectResult r;
    r.Response.Status = "NO COLLECTOR: " + c.error().Message();
    return r;
  }
  return c.value()->Collect(Context::Background());
}

// ---------------------------------------------------------------------------
// The comparison

struct Finding {
  // Findings are counted under this text and limited to five printed lines for each, so it must
  // not contain row keys.
  std::string kind;  // member.map, e.g. "interfaces.ifAlias"
  std::string line;
};

// Cuts at 150 octets but names the full size, so two long values that begin alike can still be
// told apart by length.
std::string Short(std::string s) {
  if (s.size() > 160) s = s.substr(0, 150) + "...(" + std::to_string(s.size()) + " bytes)";
  return s;
}

// One finding per leaf that differs; the kind is the path's first `depth`
// members.
void Diff(const std::vector<std::string>& path, const json::Value* got, const json::Value* want, size_t depth,
          std::vector<Finding>& out) {
  // Descends only while both sides are objects. If one side lacks a whole map, that is a single
  // finding for the map and not one per row.
  if (got && want && got->IsObject() && want->IsObject()) {
    // The union of both sides' keys, so a member the agent has in excess is found just like one it
    // lacks.
    std::set<std::string> keys;
    for (const auto& [k, v] : got->AsObject()) keys.insert(k);
    for (const auto& [k, v] : want->AsObject()) keys.insert(k);
    for (const auto& k : keys) {
      auto p = path;
      p.push_back(k);
      Diff(p, got->Find(k), want->Find(k), depth, out);
    }
    return;
  }
  // Everything else is compared in its written form, arrays included. The number 5 and the text
  // "5" therefore differ, and so do null and an absent member.
  const std::string g = got ? json::Write(*got) : "(absent)", w = want ? json::Write(*want) : "(absent)";
  if (g == w) return;
  std::string kind, where;
  // With depth 2 the path interfaces, ifAlias, 7 is split into the kind "interfaces.ifAlias" and
  // the place "7", and the line starts with "interfaces.ifAlias[7]". No dot is put before the
  // first part of either half.
  for (size_t i = 0; i < path.size(); ++i) {
    (i < depth ? kind : where) += (i && i != depth ? "." : "") + path[i];
  }
  out.push_back(
      {kind, kind + (where.empty() ? "" : "[" + where + "]") + ": agent " + Short(g) + ", net-snmp " + Short(w)});
}

// One worker fills the whole record; the main thread reads it after the workers have been joined,
// so it has no lock.
struct DeviceRun {
  std::string name;
  Reading ns;
  CollectResult result;
  double readSeconds = 0, importSeconds = 0;
};

// Map keys (decimal or dotted index texts) in ascending byte order, each once.
void CheckKeyOrder(const std::string& path, const json::Value& v, std::vector<Finding>& out) {
  if (v.IsArray())
    for (const auto& x : v.AsArray()) CheckKeyOrder(path, x, out);
  if (!v.IsObject()) return;
  const auto& members = v.AsObject();
  // An object counts as a map if each of its keys consists of digits and dots. Records with member
  // names are not held to any order, but their members are searched all the same.
  const bool isMap = !members.empty() && std::all_of(members.begin(), members.end(), [](const auto& m) {
    return !m.first.empty() && m.first.find_first_not_of("0123456789.") == std::string::npos;
  });
  for (size_t i = 0; i < members.size(); ++i) {
    // The strict comparison also reports a key that appears twice. As text "10" has to come before
    // "2", so numeric order would be a finding.
    if (isMap && i && !(members[i - 1].first < members[i].first))
      out.push_back({"key order", path + ": key " + members[i].first + " after " + members[i - 1].first});
    CheckKeyOrder(path + "." + members[i].first, members[i].second, out);
  }
}

// Rebuilds each member from the reading and collects all differences rather than stopping at the
// first. An empty result means agreement. The addresses do not go through Diff, because more than
// one answer is right for them.
std::vector<Finding> Compare(const DeviceRun& run, const json::Value& d) {
  std::vector<Finding> out;
  CheckKeyOrder("response", d, out);
  const Walk& w = run.ns.walk;
  auto member = [&](const char* key, const json::Value& want, size_t depth) {
    Diff({key}, d.Find(key), &want, depth, out);
  };
  member("deviceInfo", ExpectedDeviceInfo(run.ns), 2);
  member("interfaces", ExpectedInterfaces(w), 2);
  member("lldp", ExpectedLldp(w), 2);
  member("cdp", ExpectedCdp(w), 2);
  member("routes", ExpectedRoutes(w), 2);
  member("duplexStatus", ExpectedDuplex(w), 2);
  member("vlans", ExpectedVlans(w), 3);
  member("lags", ExpectedLags(w), 2);
  member("oidSupport", ExpectedOidSupport(run.ns), 2);

  // Addresses: which of an interface's rows is reported is left open, so
  // the agent's pair must be one of that interface's rows.
  std::map<uint64_t, std::vector<std::pair<std::string, std::string>>> byIf;
  for (const auto& [suffix, row] : AddressRows(w))
    if (row.ifIndex != 0 && !row.address.empty()) byIf[row.ifIndex].emplace_back(row.address, row.netmask);
  const json::Value* addrs = d.Find("addresses");
  const json::Value* ips = addrs ? addrs->Find("ipAddress") : nullptr;
  const json::Value* masks = addrs ? addrs->Find("netmask") : nullptr;
  if (!addrs) out.push_back({"addresses", "addresses: absent"});
  // Starts as the interfaces the agent reports an address for. Those that net-snmp knows are
  // struck off in the loop, and whatever is left has no row in the recording.
  std::set<std::string> reported;
  if (ips)
    for (const auto& [k, v] : ips->AsObject()) reported.insert(k);
  for (const auto& [ifIndex, rows] : byIf) {
    const std::string k = std::to_string(ifIndex);
    const json::Value* ip = ips ? ips->Find(k) : nullptr;
    const json::Value* mask = masks ? masks->Find(k) : nullptr;
    // Address and netmask are compared as a pair, so a netmask from another row of the same
    // interface is a finding. A missing netmask is an empty text and matches a row that was
    // recorded without one.
    const std::pair<std::string, std::string> got{ip ? ip->Text() : "", mask ? mask->Text() : ""};
    std::string all;
    for (const auto& [a, m] : rows) all += " " + a + "/" + m;
    if (!ip) {
      out.push_back({"addresses.ipAddress", "addresses.ipAddress[" + k + "]: agent (absent), net-snmp" + all});
    } else if (std::find(rows.begin(), rows.end(), got) == rows.end()) {
      out.push_back(
          {"addresses.ipAddress", "addresses[" + k + "]: agent " + got.first + "/" + got.second + ", net-snmp" + all});
    }
    reported.erase(k);
  }
  for (const auto& k : reported)
    out.push_back({"addresses.ipAddress",
                   "addresses.ipAddress[" + k + "]: agent " + ips->Find(k)->Text() + ", net-snmp (absent)"});
  // A netmask must have an address under the same key, as the loop above starts from the addresses
  // and would miss it.
  if (masks)
    for (const auto& [k, v] : masks->AsObject())
      if (!ips || !ips->Find(k))
        out.push_back({"addresses.netmask", "addresses.netmask[" + k + "]: without an address"});
  return out;
}

// ---------------------------------------------------------------------------
// LibreNMS's view, as information

std::optional<json::Value> LibreNms(const fs::path& dir, const std::string& name) {
  // A missing file and one that is not valid JSON both give no value, and the test then prints
  // that there is no view to compare.
  std::ifstream f(dir / (name + ".librenms.json"));
  if (!f) return std::nullopt;
  std::stringstream ss;
  ss << f.rdbuf();
  auto v = json::Parse(ss.str());
  return v.ok() ? std::optional(v.value()) : std::nullopt;
}

std::string MapText(const json::Value& d, std::initializer_list<std::string_view> path) {
  // An absent member, a null and a path through something that is no object all give "", so the
  // comparisons built on this do not tell a missing value from an empty one.
  const json::Value* at = &d;
  for (auto k : path) {
    if (!at->IsObject() || !(at = at->Find(k))) return "";
  }
  return at->IsNull() ? "" : at->Text();
}

// A member by its dotted path; null when absent.
const json::Value* Path(const json::Value& d, std::string_view dotted) {
  // Splits at each dot, so it can reach members but not map entries whose keys hold dots; MapText
  // takes its path in parts and has no such limit.
  const json::Value* at = &d;
  for (size_t i = 0; at && i <= dotted.size();) {
    size_t j = dotted.find('.', i);
    if (j == std::string_view::npos) j = dotted.size();
    at = at->IsObject() ? at->Find(dotted.substr(i, j - i)) : nullptr;
    i = j + 1;
  }
  return at;
}

int PrefixOf(const std::string& mask) {
  unsigned a, b, c, e;
  // A text that is no dotted mask, the empty one included, gives -1, which then matches no prefix
  // length. Otherwise the set bits are counted: three octets of 255 and one of 0 give 24.
  if (std::sscanf(mask.c_str(), "%u.%u.%u.%u", &a, &b, &c, &e) != 4) return -1;
  return __builtin_popcount((a << 24) | (b << 16) | (c << 8) | e);
}

std::string Quote(const std::string& s) { return Short(json::Write(json::Value(s))); }

// Unprintable characters as dots, as LibreNMS shows them.
std::string Dotted(const std::string& s) {
  // A multi-byte character becomes one dot, not one per octet: its continuation octets are
  // skipped, so "a", C3 A9, "b" gives "a.b".
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = s[i];
    if (c >= 0x80) {
      while (i + 1 < s.size() && (static_cast<unsigned char>(s[i + 1]) & 0xC0) == 0x80) ++i;
    }
    out.push_back(c >= 32 && c < 127 ? char(c) : '.');
  }
  return out;
}

// LibreNMS's view against the import. A finding with a reason is one of
// LibreNMS's documented rewrites (or a table the import does not read).
struct Disagreement {
  // An empty `why` marks a disagreement nobody has explained; the test prints each of those, while
  // explained ones are summed up.
  std::string kind, line, why;
};

// What the recordings themselves hold where LibreNMS shows something else:
// device, kind, what the recording has.
struct Quirk {
  // The recording's file name without its extension. A reason applies where both this and the kind
  // are equal, so it does not hide the same kind on another device.
  const char* device;
  const char* kind;
  const char* why;
};
constexpr Quirk kQuirks[] = {
    {"aos6", "ifName", "trims white space before a line break; the recorded names hold a line break and a hex dump"},
    {"fabos_trans", "ifPhysAddress", "drops the recorded ifPhysAddress, which holds decimal digits as text"},
    {"fortigate", "ifDescr", "fills the recording's empty ifDescr from ifName"},
    {"fortigate", "ifAlias", "fills the recording's empty ifAlias from ifName"},
    {"fortigate_60f3g4g", "ifDescr", "fills the recording's empty ifDescr from ifName"},
    {"fortigate_60f3g4g", "ifAlias", "fills the recording's empty ifAlias from ifName"},
    {"rutos-2xx_rut240v7", "ifAlias", "reads the recorded two quote characters as empty and fills it from ifDescr"},
    {"rutos-2xx_rut240v7", "ifPhysAddress", "reads the recorded two quote characters as no address"},
    {"timos_hc", "ifName",
     "reads the interfaces 1280 and 1281 from TIMETRA-PORT-MIB, which has no ifTable rows for them"},
    {"timos_hc", "ifDescr",
     "reads the interfaces 1280 and 1281 from TIMETRA-PORT-MIB, which has no ifTable rows for them"},
    {"timos_hc", "ifAlias",
     "reads the interfaces 1280 and 1281 from TIMETRA-PORT-MIB, which has no ifTable rows for them"},
    {"timos_hc", "ifSpeed",
     "reads the interfaces 1280 and 1281 from TIMETRA-PORT-MIB, which has no ifTable rows for them"},
    {"zynos", "ifName", "names ZyNOS ports slot/port in its own code; the recorded ifName is swpNN"},
};

// Takes LibreNMS's view, the agent's response and the walk. The walk serves to find the reason: it
// shows whether the recording holds what LibreNMS reports. Nothing returned here fails the test.
std::vector<Disagreement> CompareWithLibreNms(const std::string& device, const json::Value& ln, const json::Value& d,
                                              const Walk& w) {
  std::vector<Disagreement> out;
  auto add = [&](const std::string& kind, const std::string& line, std::string why = "") {
    // A reason found by the general rules comes first; the table of single recordings is searched
    // only when there is none.
    for (const Quirk& q : kQuirks)
      if (why.empty() && device == q.device && kind == q.kind) why = q.why;
    out.push_back({kind, line, why});
  };
  if (const std::string oid = MapText(ln, {"device", "sysObjectID"}); oid != MapText(d, {"deviceInfo", "sysObjectId"}))
    add("sysObjectID", "sysObjectID: agent " + MapText(d, {"deviceInfo", "sysObjectId"}) + ", LibreNMS " + oid);

  std::set<std::string> lnPorts;
  if (const json::Value* ports = ln.Find("ports"); ports && ports->IsArray()) {
    for (const json::Value& p : ports->AsArray()) {
      const std::string k = MapText(p, {"ifIndex"});
      lnPorts.insert(k);
      const std::string descr = MapText(d, {"interfaces", "ifDescr", k});
      for (const char* col : {"ifName", "ifDescr", "ifAlias"}) {
        const std::string agent = MapText(d, {"interfaces", col, k}), theirs = MapText(p, {col});
        if (agent == theirs) continue;
        // The first reason that fits is taken, from the most specific on. An empty agent value is
        // explained only if LibreNMS's text equals the trimmed ifDescr of the same interface.
        std::string why;
        if (agent.empty() && !theirs.empty() && theirs == TrimSpace(descr))
          why = std::string("fills an empty ") + col + " from ifDescr";
        else if (TrimSpace(agent) == theirs)
          why = "trims white space";
        else if (agent.find('\\') != std::string::npos)
          why = "strips backslashes";
        else if (Dotted(agent) == theirs || Dotted(TrimSpace(agent)) == theirs)
          why = "shows unprintable octets as dots";
        add(col, std::string(col) + "[" + k + "]: agent " + Quote(agent) + ", LibreNMS " + Quote(theirs), why);
      }
      std::string mac = MapText(d, {"interfaces", "ifPhysAddress", k});
      // LibreNMS holds the address as bare hex digits, so the colons go before the comparison.
      mac.erase(std::remove(mac.begin(), mac.end(), ':'), mac.end());
      if (const std::string theirs = MapText(p, {"ifPhysAddress"}); mac != theirs)
        add("ifPhysAddress", "ifPhysAddress[" + k + "]: agent " + (mac.empty() ? "(none)" : mac) + ", LibreNMS " +
                                 (theirs.empty() ? "(none)" : theirs));
      if (const std::string theirs = MapText(p, {"ifSpeed"});
          !theirs.empty() && theirs != MapText(d, {"interfaces", "ifSpeedBps", k}))
        add("ifSpeed",
            "ifSpeed[" + k + "]: agent " + MapText(d, {"interfaces", "ifSpeedBps", k}) + ", LibreNMS " + theirs);
    }
  }
  std::string extra;
  if (const json::Value* descrs = Path(d, "interfaces.ifDescr"))
    for (const auto& [k, v] : descrs->AsObject())
      if (!lnPorts.contains(k)) extra += " " + k;
  if (!extra.empty())
    add("ports", "interfaces that are not among LibreNMS's ports:" + Short(extra),
        "leaves out ports its settings ignore");

  // LibreNMS may list several addresses for an interface where the import reports one, so it is
  // enough that the agent's is among them. Both are brought to the form address/prefix length
  // first.
  std::map<std::string, std::set<std::string>> lnAddrs;
  if (const json::Value* a = ln.Find("ipv4Addresses"); a && a->IsArray())
    for (const json::Value& x : a->AsArray())
      lnAddrs[MapText(x, {"ifIndex"})].insert(MapText(x, {"address"}) + "/" + MapText(x, {"prefixLength"}));
  for (const auto& [k, set] : lnAddrs) {
    const std::string ip = MapText(d, {"addresses", "ipAddress", k}), mask = MapText(d, {"addresses", "netmask", k});
    const std::string mine = ip.empty() ? "" : ip + "/" + std::to_string(PrefixOf(mask));
    if (set.contains(mine)) continue;
    std::string theirs;
    for (const auto& s : set) theirs += " " + s;
    bool inAddrColumn = false;
    // ipAddrTable is indexed by the address itself, so an address that is in the column is found
    // as the instance of ipAdEntAddr. If none of them is there, LibreNMS must have another source
    // for them.
    for (const auto& a : set) inAddrColumn |= Scalar(w, "1.3.6.1.2.1.4.20.1.1." + a.substr(0, a.find('/'))) != nullptr;
    add("ipv4Addresses", "address[" + k + "]: agent " + (mine.empty() ? "(none)" : mine) + ", LibreNMS" + theirs,
        !inAddrColumn       ? "takes addresses from the index (the recording has no ipAdEntAddr for them)"
        : mask == "0.0.0.0" ? "assumes a classful prefix for a netmask of 0.0.0.0"
                            : "");
  }

  // The VLAN numbers are the keys of vlanNames but the values of jnxExVlanTag, whose keys are
  // internal indexes. Being sets, they print in ascending order, and the comparison with the four
  // reserved numbers below depends on that.
  std::set<uint64_t> lnVlans, mine;
  if (const json::Value* v = ln.Find("vlans"); v && v->IsArray())
    for (const json::Value& x : v->AsArray()) lnVlans.insert(std::stoull(MapText(x, {"vlan"})));
  if (const json::Value* m = Path(d, "vlans.selvikVlanState.vlanNames"))
    for (const auto& [k, v] : m->AsObject()) mine.insert(std::stoull(k));
  if (const json::Value* m = Path(d, "vlans.juniperVlanState.jnxExVlanTag"))
    for (const auto& [k, v] : m->AsObject()) mine.insert(std::stoull(v.Text()));
  if (lnVlans != mine) {
    std::string only, agentOnly;
    for (auto x : lnVlans)
      if (!mine.contains(x)) only += " " + std::to_string(x);
    for (auto x : mine)
      if (!lnVlans.contains(x)) agentOnly += " " + std::to_string(x);
    const bool qbridge = !Column(w, "1.3.6.1.2.1.17.7").empty();
    add("vlans",
        "vlans: LibreNMS only" + (only.empty() ? " -" : Short(only)) + "; agent only" +
            (agentOnly.empty() ? " -" : agentOnly),
        qbridge && mine.empty()                               ? "reads Q-BRIDGE VLANs, which the import does not"
        : only.empty() && agentOnly == " 1002 1003 1004 1005" ? "leaves out Cisco's reserved VLANs 1002-1005"
                                                              : "");
  }

  if (const json::Value* links = ln.Find("links"); links && links->IsArray()) {
    const std::string rem = "1.0.8802.1.1.2.1.4.1.1";
    // Counts the remote rows of each local port under the key ExpectedLldp uses. A count above 1
    // means that the import has kept one row of several, so a neighbour may be missing for that
    // reason alone.
    std::map<std::string, int> rowsPerPort;
    std::set<std::string> sysNames, sysDescs;
    for (const Var* v : Column(w, rem + ".4")) ++rowsPerPort[ArcAt(*v, 12)];
    for (const Var* v : Column(w, rem + ".9")) sysNames.insert(Text(v->v));
    for (const Var* v : Column(w, rem + ".10")) sysDescs.insert(Text(v->v));
    const bool lldpV2Only = rowsPerPort.empty() && !Column(w, "1.3.111.2.802.1.1.13.1.4.1.1").empty();
    for (const json::Value& l : links->AsArray()) {
      const std::string proto = MapText(l, {"protocol"}), name = MapText(l, {"remoteSystemName"});
      std::string port = MapText(l, {"remotePort"});
      // Drops a trailing remark in brackets. Without one, rfind finds nothing and substr returns
      // the whole text.
      port = port.substr(0, port.rfind(" ("));
      const json::Value* names = Path(d, proto == "cdp" ? "cdp.cdpCacheDeviceId" : "lldp.lldpRemSysName");
      // The same neighbour may be seen on several local ports, so each entry with its name is
      // collected and a match on one of them is enough.
      std::vector<std::string> keys;
      if (names)
        for (const auto& [k, v] : names->AsObject())
          if (v.Text() == name) keys.push_back(k);
      const std::string what =
          proto + " neighbour " + Quote(name) + " port " + Quote(port) + " on " + MapText(l, {"ifName"});
      if (keys.empty()) {
        add("links", what + ": not reported by the agent",
            proto != "lldp"           ? ""
            : sysNames.contains(name) ? "lists every remote row of a port; the import keeps the last one walked"
            : sysDescs.contains(name) ? "names a neighbour without lldpRemSysName by its lldpRemSysDesc"
            : lldpV2Only              ? "reads LLDP-V2-MIB, which the import does not"
                                      : "");
        continue;
      }
      std::string agentPorts, why;
      // True as soon as the port LibreNMS shows equals a port id or a port description under one
      // of the keys, as it may show either.
      bool seen = false;
      for (const auto& k : keys)
        for (const char* col : proto == "cdp" ? std::vector<const char*>{"cdpCacheDevicePort"}
                                              : std::vector<const char*>{"lldpRemPortId", "lldpRemPortDesc"}) {
          const std::string p = MapText(d, {proto, col, k});
          seen |= p == port;
          agentPorts += std::string(" ") + col + "[" + k + "] " + Quote(p);
          if (proto != "lldp" || std::string(col) != "lldpRemPortId") continue;
          // Without its colons, an identifier in MAC form can be turned back into octets:
          // "65:74:68:30" gives "eth0". If that is LibreNMS's port, both sides hold the same value
          // in different forms. The next test looks for the opposite case, hex on LibreNMS's side.
          std::string hex = p;
          hex.erase(std::remove(hex.begin(), hex.end(), ':'), hex.end());
          if (rowsPerPort[k] > 1)
            why = "lists every remote row of a port; the import keeps the last one walked";
          else if (BytesOfHex(hex) == port)
            why = "shows a port id of subtype MAC address that holds text as that text";
          else if (BytesOfHex(port).rfind(p, 0) == 0 || PairsJoined(LowerHex(BytesOfHex(port))) == p)
            why = "shows port ids in hex";
        }
      if (!seen) add("links", what + ": the agent reports" + agentPorts, why);
    }
  }
  return out;
}

// ---------------------------------------------------------------------------

TEST(DeviceImportCorpus, EveryRecordingImportsAsNetSnmpReadsIt) {
  const fs::path dir = CorpusDir();
  std::vector<std::string> names;
  if (fs::is_directory(dir))
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().extension() == ".snmprec") names.push_back(e.path().stem().string());
  // A machine without the corpus skips the test instead of failing it; this has to come before
  // names.front() is used.
  if (names.empty()) GTEST_SKIP() << "no device recordings in " << dir << " (the corpus folder is absent)";
  // The directory gives its entries in no set order; sorting makes the probe below and the printed
  // report the same from run to run.
  std::sort(names.begin(), names.end());
  {
    // One request before all others, so that a simulator that is not running gives one clear
    // failure instead of one for each recording.
    const ToolRun probe = NetSnmp("snmpget", names.front(), "1.3.6.1.2.1.1.1.0");
    ASSERT_TRUE(probe.ok && probe.lines.size() == 1 && !ParseNsValue(probe.lines[0].second).type.empty())
        << "snmpsim does not answer on " << Endpoint() << ": start it with tests/lab/corpus_sim.sh up " << dir;
  }
  // Both registrations come before the workers start, since RunImport looks the collector up from
  // their threads.
  RegisterDeviceImport();
  RegisterSnmpCollector();

  const auto t0 = Clock::now();
  // Has its full size from the start, so each worker writes to an element of its own and no
  // element moves while the others work.
  std::vector<DeviceRun> runs(names.size());
  std::atomic<size_t> next{0};
  auto worker = [&] {
    // The atomic increment hands out each index once; a worker ends when it draws one past the
    // last recording. The workers make no test assertions; these all follow after the join.
    for (size_t i; (i = next++) < runs.size();) {
      DeviceRun& r = runs[i];
      r.name = names[i];
      auto a = Clock::now();
      r.ns = Read(r.name);
      auto b = Clock::now();
      r.result = RunImport(r.name);
      auto c = Clock::now();
      r.readSeconds = std::chrono::duration<double>(b - a).count();
      r.importSeconds = std::chrono::duration<double>(c - b).count();
    }
  };
  const char* jobsEnv = std::getenv("ZV_CORPUS_JOBS");
  // Unset means 4 jobs. atoi gives 0 for an empty or non-numeric text, and 0 as well as negative
  // numbers are raised to 1.
  const size_t jobs = jobsEnv ? std::max(1, std::atoi(jobsEnv)) : 4;
  std::vector<std::thread> threads;
  for (size_t j = 0; j < jobs; ++j) threads.emplace_back(worker);
  for (auto& t : threads) t.join();
  const double collectSeconds = std::chrono::duration<double>(Clock::now() - t0).count();

  std::map<std::string, int> byKind, lnByKind;
  std::vector<std::string> summary;
  std::map<std::string, int> coverage;
  for (const DeviceRun& r : runs) {
    std::vector<std::string> problems;
    EXPECT_EQ(r.ns.error, "") << r.name << ": net-snmp could not read the recording";
    EXPECT_FALSE(Column(r.ns.walk, "1.3.6.1.2.1.2.2.1.2").empty()) << r.name << ": net-snmp read no interfaces";
    // A failed import has nothing to compare. It is recorded as a failure, and the `continue` also
    // leaves the recording out of the coverage counts.
    if (r.result.Response.Status != "OK") {
      ADD_FAILURE() << r.name << ": import " << r.result.Response.Status << ": "
                    << (r.result.Response.Error ? r.result.Response.Error->Message : "") << " "
                    << r.result.Response.Data;
      summary.push_back(r.name + ": FAIL (import " + r.result.Response.Status + ")");
      continue;
    }
    auto parsed = json::Parse(r.result.Response.Data);
    if (!parsed.ok()) {
      ADD_FAILURE() << r.name << ": the response is no JSON document";
      summary.push_back(r.name + ": FAIL (no JSON)");
      continue;
    }
    const json::Value& d = parsed.value();
    for (const char* f : kFeatures) {
      const std::string st = MapText(d, {"status", f});
      if (st != "pass") problems.push_back(std::string("status ") + f + " " + (st.empty() ? "(absent)" : st));
    }
    if (MapText(d, {"snmpMeta", "status"}) != "OK")
      problems.push_back("snmpMeta.status " + MapText(d, {"snmpMeta", "status"}));
    for (const auto& f : problems) ADD_FAILURE() << r.name << ": " << f;
    int unexpected = int(problems.size());
    // At most five lines per kind: a wrong rule shows on every row.
    std::map<std::string, int> perKind;
    // All findings are counted, but only the first five of a kind become a failure line; the loop
    // after this one reports how many were held back.
    for (const Finding& f : Compare(r, d)) {
      if (++perKind[f.kind] <= 5) ADD_FAILURE() << r.name << " " << f.line;
      ++byKind[f.kind];
      ++unexpected;
    }
    for (const auto& [kind, n] : perKind)
      if (n > 5) ADD_FAILURE() << r.name << " " << kind << ": " << n - 5 << " more";
    // One line per disagreement with LibreNMS; those its documented
    // rewrites explain, one line per device, kind and rewrite.
    if (auto ln = LibreNms(dir, r.name)) {
      // From kind and reason to the number of cases and the first line, which serves as the
      // example in the report.
      std::map<std::pair<std::string, std::string>, std::pair<int, std::string>> explained;
      for (const Disagreement& f : CompareWithLibreNms(r.name, *ln, d, r.ns.walk)) {
        ++lnByKind[f.kind + (f.why.empty() ? "" : " (LibreNMS " + f.why + ")")];
        if (f.why.empty()) {
          // The count rises on each pass through this condition, and the line is stored when it
          // was 0 before.
          std::printf("librenms %s %s\n", r.name.c_str(), f.line.c_str());
        } else if (auto& e = explained[{f.kind, f.why}]; e.first++ == 0) {
          e.second = f.line;
        }
      }
      for (const auto& [k, e] : explained)
        std::printf("librenms %s %s: %d as LibreNMS %s, e.g. %s\n", r.name.c_str(), k.first.c_str(), e.first,
                    k.second.c_str(), e.second.c_str());
    } else {
      std::printf("librenms %s: no LibreNMS view\n", r.name.c_str());
    }
    // What the recording exercised, so that two empty readings cannot pass
    // for a comparison of the tables.
    const std::pair<const char*, const char*> tables[] = {
        {"LLDP remote rows", "1.0.8802.1.1.2.1.4.1.1.9"},   {"CDP cache rows", "1.3.6.1.4.1.9.9.23.1.2.1.1.6"},
        {"stack rows", "1.3.6.1.2.1.31.1.2.1.3"},           {"ipAdEntAddr rows", "1.3.6.1.2.1.4.20.1.1"},
        {"VTP VLANs", "1.3.6.1.4.1.9.9.46.1.3.1.1.4"},      {"default routes", "1.3.6.1.2.1.4.24.7.1.7.1.4.0.0.0.0.0"},
        {"LAG members", "1.2.840.10006.300.43.1.2.1.1.13"}, {"trunk ports", "1.3.6.1.4.1.9.9.46.1.6.1.1.14"},
        {"Q-BRIDGE VLANs", "1.3.6.1.2.1.17.7.1.4"},
    };
    // Counts recordings that have at least one such row, not the rows themselves.
    for (const auto& [what, oid] : tables)
      if (!Column(r.ns.walk, oid).empty()) ++coverage[what];
    if (r.ns.chassis) ++coverage["entity chassis"];
    summary.push_back(fmt::format("{}: {} ({} objects, read {:.1f}s, import {:.1f}s{})", r.name,
                                  unexpected ? "FAIL" : "pass", r.ns.walk.size(), r.readSeconds, r.importSeconds,
                                  unexpected ? fmt::format(", {} disagreements", unexpected) : ""));
  }

  std::printf("\n== per device\n");
  for (const auto& s : summary) std::printf("  %s\n", s.c_str());
  std::printf("== disagreements with net-snmp by kind\n");
  for (const auto& [k, n] : byKind) std::printf("  %-45s %d\n", k.c_str(), n);
  std::printf("== disagreements with LibreNMS (information) by kind\n");
  for (const auto& [k, n] : lnByKind) std::printf("  %-70s %d\n", k.c_str(), n);
  std::printf("== recordings with\n");
  for (const auto& [k, n] : coverage) std::printf("  %-45s %d\n", k.c_str(), n);
  std::printf("== %zu recordings read and imported in %.1fs with %zu jobs\n", runs.size(), collectSeconds, jobs);
  // These names must be spelt as in the table above or in the chassis count; a name that is not
  // found counts as 0 and fails here. The other tables are printed but not demanded of the corpus.
  for (const char* what : {"LLDP remote rows", "CDP cache rows", "stack rows", "ipAdEntAddr rows", "VTP VLANs",
                           "default routes", "entity chassis"})
    EXPECT_GE(coverage[what], 1) << "no recording has " << what;
}

}  // namespace
}  // namespace zv
