// The in-memory agent (collectors/snmp/testing) against snmpsim serving the
// same recordings in tests/lab: for a table of GET, GETNEXT and GETBULK
// requests, and for whole walks, its answers must be the ones snmpsim sends
// over the wire; and the values it reads from the files must be the ones
// net-snmp's snmpbulkwalk prints from snmpsim.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>

#include "lab/lab.h"
#include "plugins/inventory_agent/collectors/snmp/testing/snmprec_agent.h"
#include "snmp/session.h"

namespace zv {
namespace {

using namespace std::chrono_literals;
using testing::SnmprecSessionFactory;
using testing::SnmprecTable;

// The tests load each agent's recording by its name and also talk to the snmpsim that serves it,
// so a device added here needs both.
const lab::Agent* const kDevices[] = {&lab::kSw1, &lab::kAcc1, &lab::kRtr1};

std::string Hex(const std::string& s) {
  // The loop variable is unsigned so that bytes from 0x80 up print as two digits and not as
  // negative numbers.
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02x}", c);
  return out;
}

// The variant holds one alternative, so at most one of these lines sets v; with none of them, as
// for a value that carries no data, it stays empty. The result is name, type and value with spaces
// between, such as ".1.3.6.1.2.1.2.1.0 0x2 3". The whole-walk test cuts the name and type back out
// of this line, so the layout must not change alone.
std::string Render(const snmp::VarBind& vb) {
  std::string v;
  if (auto* i = std::get_if<int64_t>(&vb.value.v)) v = std::to_string(*i);
  if (auto* u = std::get_if<uint64_t>(&vb.value.v)) v = std::to_string(*u);
  // An object identifier is already held as readable text; other strings are raw bytes and may not
  // be printable.
  if (auto* s = std::get_if<std::string>(&vb.value.v)) v = vb.type == snmp::kObjectIdentifier ? *s : Hex(*s);
  if (auto* f = std::get_if<float>(&vb.value.v)) v = std::to_string(*f);
  if (auto* d = std::get_if<double>(&vb.value.v)) v = std::to_string(*d);
  return fmt::format("{} {:#x} {}", vb.name, vb.type, v);
}

std::vector<std::string> Render(const snmp::Pdu& p) {
  // The status line comes first, so a rendered answer is never empty and has one line more than it
  // has varbinds. Ask's callers rely on the first, the walk's count on the second.
  std::vector<std::string> out{fmt::format("status {} index {}", p.errorStatus, p.errorIndex)};
  for (const auto& vb : p.varbinds) out.push_back(Render(vb));
  return out;
}

// Members are destroyed from the last to the first, so our session goes before the factory that
// made it, and the factory before the table. Keep this order.
struct Peers {
  std::shared_ptr<SnmprecTable> table;
  std::unique_ptr<SnmprecSessionFactory> factory;
  std::unique_ptr<SnmpSession> ours;
  std::unique_ptr<snmp::Session> sim;
};

// If the recording cannot be loaded, the result comes back with null members; callers assert on
// table and sim before using them.
Peers Connect(const lab::Agent& a) {
  Peers p;
  auto t = SnmprecTable::Load(lab::RecordingPath(a.name));
  EXPECT_TRUE(t.ok()) << t.error().Message();
  if (!t.ok()) return p;
  p.table = std::make_shared<SnmprecTable>(std::move(t.value()));
  p.factory = std::make_unique<SnmprecSessionFactory>(p.table);
  auto s = p.factory->NewSession(ClientConfig{});
  EXPECT_TRUE(s.ok());
  p.ours = std::move(s.value());
  EXPECT_FALSE(p.ours->Connect());
  snmp::SessionConfig c;
  c.target = std::string(a.host);
  c.port = a.port;
  c.version = 2;
  c.community = std::string(lab::kCommunity);
  c.timeout = 2s;
  // Requests to snmpsim go over UDP; the retries keep one lost datagram from failing a comparison.
  c.retries = 2;
  p.sim = std::make_unique<snmp::Session>(c);
  EXPECT_FALSE(p.sim->Connect());
  return p;
}

enum class Op { Get, GetNext, GetBulk };

// nonRepeaters and maxRepetitions are used for GetBulk only; Ask ignores them for the other two
// operations.
struct Request {
  std::string name;
  Op op;
  std::vector<std::string> oids;
  uint8_t nonRepeaters = 0;
  uint32_t maxRepetitions = 0;
  // Names a GET of which we answer noSuchObject: snmpsim knows no object
  // types and says noSuchInstance.
  std::vector<size_t> ourNoSuchObject = {};
};

// Both answers to one request; ours with the known noSuchObject difference
// checked and taken out.
std::pair<std::vector<std::string>, std::vector<std::string>> Ask(Peers& p, const Request& r) {
  auto ctx = Context::Background();
  // Generic because the two sessions are of different types and only share the names of their
  // methods. One body for both ensures that they are asked exactly the same thing.
  auto ask = [&](auto& s) {
    return r.op == Op::Get       ? s.Get(ctx, r.oids)
           : r.op == Op::GetNext ? s.GetNext(ctx, r.oids)
                                 : s.GetBulk(ctx, r.oids, r.nonRepeaters, r.maxRepetitions);
  };
  auto theirs = ask(*p.sim);
  auto ours = ask(*p.ours);
  EXPECT_TRUE(theirs.ok()) << theirs.error().Message();
  EXPECT_TRUE(ours.ok()) << ours.error().Message();
  // Gives two empty lists, which a real answer never renders to, so callers stop on an empty list.
  if (!theirs.ok() || !ours.ok()) return {};
  for (size_t i : r.ourNoSuchObject) {
    EXPECT_LT(i, ours->varbinds.size());
    if (i >= ours->varbinds.size()) continue;
    // The difference is checked before it is removed: our agent has to say noSuchObject at this
    // position. Any other noSuchObject is left in place and shows up in the comparison.
    EXPECT_EQ(ours->varbinds[i].type, snmp::kNoSuchObject) << r.oids[i];
    ours->varbinds[i].type = snmp::kNoSuchInstance;
  }
  // snmpsim's answer first, ours second; callers unpack the pair in this order.
  return {Render(theirs.value()), Render(ours.value())};
}

// OidText puts a dot in front; requests here are written without one.
std::string Text(const SnmprecTable::Oid& o) { return snmp::OidText(o).substr(1); }

TEST(SnmprecAgentInterop, AnswersEqualSnmpsimsForATableOfRequests) {
  const std::string sysDescr = "1.3.6.1.2.1.1.1.0", sysObjectID = "1.3.6.1.2.1.1.2.0", sysUpTime = "1.3.6.1.2.1.1.3.0",
                    sysName = "1.3.6.1.2.1.1.5.0", ifNumber = "1.3.6.1.2.1.2.1.0", ifDescr = "1.3.6.1.2.1.2.2.1.2",
                    ifSpeed = "1.3.6.1.2.1.2.2.1.5", ifPhysAddress = "1.3.6.1.2.1.2.2.1.6",
                    ifInOctets = "1.3.6.1.2.1.2.2.1.10", ifHCInOctets = "1.3.6.1.2.1.31.1.1.1.6",
                    ifAlias = "1.3.6.1.2.1.31.1.1.1.18", ipAdEntNetMask = "1.3.6.1.2.1.4.20.1.3",
                    ifStackStatus = "1.3.6.1.2.1.31.1.2.1.3", lldpLocal = "1.0.8802.1.1.2.1.3";
  for (const lab::Agent* agent : kDevices) {
    SCOPED_TRACE(std::string(agent->name));
    Peers p = Connect(*agent);
    ASSERT_TRUE(p.table && p.sim);
    // Keeps a nearly empty recording from passing, and makes sure that the two last records taken
    // below exist.
    ASSERT_GT(p.table->Size(), 100u);
    const auto& records = p.table->Records();
    const std::string first = Text(records.begin()->first), last = Text(records.rbegin()->first),
                      nextToLast = Text(std::prev(records.end(), 2)->first);
    // Built anew for each device, as some requests use its first and last records. Missing
    // instances are made from real names: sysName ending in .5.0 becomes .5.1. No GETBULK here
    // asks for more than 64 varbinds, the most snmpsim answers: 4 x 16 is 64, and 1 + 2 x 30 is
    // 61. Beyond that the two answers would differ in length.
    const Request requests[] = {
        {"scalars", Op::Get, {sysDescr, sysObjectID, sysUpTime, sysName, ifNumber}},
        {"first and last record", Op::Get, {first, last}},
        {"missing instances", Op::Get, {sysName.substr(0, sysName.size() - 1) + "1", ifDescr + ".99999", "1.3.6.1.2.1.1.5"}},
        {"missing objects", Op::Get,
         {"1.3.6.1.2.1.1.99.0", "1.3.6.1.4.1.424242.1.0", "1.3.6.1.2.1.2.2.1.99.1", "1.3.6.1.2.1", ifDescr}, 0, 0,
         {0, 1, 2, 3, 4}},
        {"present and missing together", Op::Get, {sysName, "1.3.6.1.2.1.1.99.0", ifDescr + ".99999", sysDescr}, 0,
         0, {1}},
        {"getnext into tables", Op::GetNext,
         {"0.0", ifDescr, ifPhysAddress, ifSpeed, ifInOctets, ifHCInOctets, ifAlias, ipAdEntNetMask, ifStackStatus,
          lldpLocal, sysUpTime}},
        {"getnext at the end", Op::GetNext, {nextToLast, last, "1.3.6.1.6.3", "2.25.1"}},
        {"getbulk one column", Op::GetBulk, {ifDescr}, 0, 40},
        {"getbulk columns", Op::GetBulk, {ifDescr, ifAlias, ifHCInOctets, ipAdEntNetMask}, 0, 16},
        {"getbulk non-repeaters and columns", Op::GetBulk, {sysName, sysUpTime, ifStackStatus, ifPhysAddress}, 2, 20},
        {"getbulk past the end", Op::GetBulk, {sysName, nextToLast, ifAlias}, 1, 30},
        {"getbulk at the end", Op::GetBulk, {last, "2.25"}, 0, 10},
        {"getbulk non-repeaters only", Op::GetBulk, {sysDescr, last, ifDescr}, 5, 10},
        {"getbulk zero repetitions", Op::GetBulk, {sysDescr, ifDescr, ifAlias}, 1, 0},
    };
    for (const auto& r : requests) {
      SCOPED_TRACE(r.name);
      auto [theirs, ours] = Ask(p, r);
      ASSERT_FALSE(theirs.empty());
      EXPECT_EQ(ours, theirs);
    }
  }
}

// Whole walks, each request made from the previous answer, so every record
// of each recording (every type and every odd value) passes through both.
TEST(SnmprecAgentInterop, WholeWalksEqualSnmpsims) {
  for (const lab::Agent* agent : kDevices) {
    Peers p = Connect(*agent);
    ASSERT_TRUE(p.table && p.sim);
    struct {
      const char* name;
      std::vector<std::string> start;
      uint32_t maxRepetitions;
    } walks[] = {
        {"getnext walk", {"0.0"}, 0},
        {"bulk walk", {"0.0"}, 25},
        // Four columns side by side; 4 x 16 stays within the 64 varbinds snmpsim answers.
        {"column walk",
         {"1.3.6.1.2.1.2.2.1.2", "1.3.6.1.2.1.31.1.1.1.18", "1.3.6.1.2.1.4.20.1.2", "1.3.6.1.2.1.47.1.1.1.1.11"},
         16},
    };
    for (const auto& w : walks) {
      SCOPED_TRACE(::testing::Message() << agent->name << " " << w.name);
      // A maxRepetitions of 0 marks a GETNEXT walk.
      Request r{w.name, w.maxRepetitions ? Op::GetBulk : Op::GetNext, w.start, 0, w.maxRepetitions};
      size_t requests = 0, seen = 0;
      for (;;) {
        auto [theirs, ours] = Ask(p, r);
        ASSERT_FALSE(theirs.empty());
        // Fatal, because the next request is made from our answer; once the two differ, later
        // steps would say nothing new.
        ASSERT_EQ(ours, theirs);
        ++requests;
        // Go on from the last repetition; stop when it is all endOfMibView.
        const size_t width = r.oids.size();
        // With no non-repeaters, an answer is a run of rows of width varbinds each, so the last
        // width lines are the final row.
        auto last = std::vector<std::string>(ours.end() - std::ptrdiff_t(width), ours.end());
        bool allEnd = true;
        for (size_t i = 0; i < width; ++i) {
          const std::string& line = last[i];
          // Takes the name without its leading dot: in ".1.3.6.1 0x2 3" the space is at 8, and 7
          // characters from position 1 give 1.3.6.1.
          std::string name = line.substr(1, line.find(' ') - 1);
          // The spaces on both sides tie the match to the type field, so the same digits within a
          // name or a longer number do not count.
          allEnd = allEnd && line.find(fmt::format(" {:#x} ", snmp::kEndOfMibView)) != std::string::npos;
          // A column that has ended is asked for again under the name it came back with, and keeps
          // answering endOfMibView while the others go on.
          r.oids[i] = name;
        }
        // Less one for the status line.
        seen += ours.size() - 1;
        if (allEnd) break;
        // Ends the test if the names stop moving forward and the walk would never finish.
        ASSERT_LT(requests, 20000u);
      }
      if (w.start[0] == "0.0") {
        // Not an equality: the endOfMibView varbinds at the end are counted in seen as well. The
        // column walk is left out because it does not start at the beginning of the recording.
        EXPECT_GE(seen, p.table->Size());
      }
    }
  }
}

// snmpbulkwalk's print of every value snmpsim serves: -Oe numbers for
// enums, -Ot raw time ticks, -Ox octets as hex, -OQ no type, -On numeric.
std::map<std::string, std::string> NetSnmpWalk(const lab::Agent& a) {
  // Starting at .1 takes in everything the agent serves, in contrast to the subtree walks of the
  // client's tests. If the command fails, the map is empty and the caller's size check reports it.
  std::string cmd = fmt::format("MIBS= snmpbulkwalk -v2c -c public -Cr25 -On -Oe -Ot -Ox -OQ {}:{} .1 2>/dev/null",
                                a.host, a.port);
  std::map<std::string, std::string> out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return out;
  char line[8192];
  std::string last;
  while (std::fgets(line, sizeof line, f)) {
    std::string l(line);
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    auto eq = l.find(" = ");
    if (l.rfind(".1.", 0) == 0 && eq != std::string::npos) {
      // Not a record, and it would make the number of entries differ from the table's size.
      if (l.compare(eq + 3, 18, "No more variables ") == 0) continue;
      last = l.substr(0, eq);
      out[last] = l.substr(eq + 3);
    } else if (!last.empty()) {
      out[last] += "\n" + l;  // hex that wraps
    }
  }
  ::pclose(f);
  return out;
}

// Our reading of a record in that print.
std::string NetSnmpText(const snmp::VarBind& vb) {
  // Null unless the value is a string. The octet string, OID and address cases use it unchecked,
  // so they rely on the record's type agreeing with what its value holds.
  const auto* s = std::get_if<std::string>(&vb.value.v);
  switch (vb.type) {
    case snmp::kOctetString: return Hex(*s);
    case snmp::kObjectIdentifier: return *s;
    case snmp::kIPAddress:
      // The casts make each byte print as a number from 0 to 255: the bytes c0 00 02 01 give
      // 192.0.2.1. An address that is not 4 bytes long is compared as hex.
      return s->size() == 4 ? fmt::format("{}.{}.{}.{}", uint8_t((*s)[0]), uint8_t((*s)[1]), uint8_t((*s)[2]),
                                          uint8_t((*s)[3]))
                            : Hex(*s);
    case snmp::kInteger: return std::to_string(std::get<int64_t>(vb.value.v));
    // Counters, gauges and time ticks end up here. A type whose value is not a uint64_t makes
    // std::get throw, which fails the test instead of comparing a wrong text.
    default: return std::to_string(std::get<uint64_t>(vb.value.v));
  }
}

TEST(SnmprecAgentInterop, RecordingsReadAsNetSnmpReadsThem) {
  for (const lab::Agent* agent : kDevices) {
    SCOPED_TRACE(std::string(agent->name));
    auto table = SnmprecTable::Load(lab::RecordingPath(agent->name));
    ASSERT_TRUE(table.ok()) << table.error().Message();
    auto theirs = NetSnmpWalk(*agent);
    // Together with the lookup of every record below, this shows that neither side has a name the
    // other lacks.
    ASSERT_EQ(theirs.size(), table->Size());
    for (const auto& [oid, vb] : table->Records()) {
      auto it = theirs.find(vb.name);
      ASSERT_NE(it, theirs.end()) << vb.name;
      std::string want = it->second;
      if (vb.type == snmp::kOctetString) {
        // Quoted hex, or "" for an empty string.
        std::string hex;
        // "0A FF " becomes 0aff, the same form Hex gives our bytes.
        for (char ch : want)
          if (std::isxdigit(static_cast<unsigned char>(ch))) hex.push_back(char(std::tolower(ch)));
        want = hex;
      }
      EXPECT_EQ(NetSnmpText(vb), want) << vb.name;
    }
  }
}

}  // namespace
}  // namespace zv
