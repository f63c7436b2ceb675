// The snmprec parser against hand-written values, and the in-memory agent's
// answers against hand-worked RFC 3416 answers. Its answers against
// snmpsim's on the same recordings are in tests/snmprec_agent_interop_test.cpp.
#include "plugins/inventory_agent/collectors/snmp/testing/snmprec_agent.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <thread>

namespace zv::testing {
namespace {

using snmp::Value;

// Flattens one varbind into text so that whole answers can be compared as lists of strings. The
// three exceptions are told by type alone and show no value. Everything else becomes name, numeric
// type and value, so an integer 6 at .1.3.6.1.2.1.1.7.0 reads ".1.3.6.1.2.1.1.7.0 2 6". A value
// that is none of the three kinds looked for below, such as a null or a float, leaves the last
// part empty.
std::string Render(const snmp::VarBind& vb) {
  std::string v;
  switch (vb.type) {
    case snmp::kNoSuchObject: return vb.name + " noSuchObject";
    case snmp::kNoSuchInstance: return vb.name + " noSuchInstance";
    case snmp::kEndOfMibView: return vb.name + " endOfMibView";
    default: break;
  }
  // The value holds one alternative at a time and get_if returns null for the others, so at most
  // one of these lines fills v.
  if (auto* i = std::get_if<int64_t>(&vb.value.v)) v = std::to_string(*i);
  if (auto* u = std::get_if<uint64_t>(&vb.value.v)) v = std::to_string(*u);
  if (auto* s = std::get_if<std::string>(&vb.value.v)) v = *s;
  return vb.name + " " + std::to_string(vb.type) + " " + v;
}

// Keeps the varbinds in answer order, so comparing two lists checks positions as well as contents.
std::vector<std::string> Render(const snmp::Pdu& p) {
  std::vector<std::string> out;
  for (const auto& vb : p.varbinds) out.push_back(Render(vb));
  return out;
}

// Each case is parsed as a table of its own with one record, which is then looked up by OID. The
// expected type need not equal the tag in the line: tag 68 with the bytes 9f78043fc00000 has to
// come back as kOpaqueFloat holding 1.5.
TEST(SnmprecTable, ParsesEveryTypeAsTheEngineDecodesIt) {
  const std::string o = "1.3.6.1.4.1.99.1.0";
  // Expected strings with a zero byte in them are built with an explicit length, because the
  // constructor that takes only a pointer would stop at the first zero.
  struct {
    std::string line;
    uint8_t type;
    // Holds the expected alternative as well as the number. Two variants are equal only if they
    // hold the same alternative, so int64_t(7) does not match uint64_t(7), and a counter parsed as
    // a signed integer would fail.
    Value::Kind value;
  } cases[] = {
      {o + "|2|-42", snmp::kInteger, int64_t(-42)},
      {o + "|2|+7", snmp::kInteger, int64_t(7)},
      {o + "|2|2147483647", snmp::kInteger, int64_t(2147483647)},
      {o + "|2|-2147483648", snmp::kInteger, int64_t(-2147483648LL)},
      {o + "|4|acc1.lab.test", snmp::kOctetString, std::string("acc1.lab.test")},
      {o + "|4|", snmp::kOctetString, std::string()},
      {o + "|4|a|b", snmp::kOctetString, std::string("a|b")},  // only the first two bars split
      {o + "|4|Z\xc3\xbcrich \xe2\x80\x93 Gen\xc3\xa8ve", snmp::kOctetString,
       std::string("Z\xc3\xbcrich \xe2\x80\x93 Gen\xc3\xa8ve")},  // bytes kept, UTF-8 or not
      {o + "|4x|00005e0053FF", snmp::kOctetString, std::string("\x00\x00\x5e\x00\x53\xff", 6)},
      {o + "|4x|fffe0041", snmp::kOctetString, std::string("\xff\xfe\x00\x41", 4)},
      {o + "|4x|", snmp::kOctetString, std::string()},
      {o + "|4e|a\\r\\nb\\x00\\\\\\'", snmp::kOctetString, std::string("a\r\nb\0\\'", 7)},
      {o + "|5|", snmp::kNull, std::monostate{}},
      {o + "|6|1.3.6.1.4.1.9.1.1208", snmp::kObjectIdentifier, std::string(".1.3.6.1.4.1.9.1.1208")},
      {o + "|6|.0.0", snmp::kObjectIdentifier, std::string(".0.0")},
      {o + "|64|10.0.0.1", snmp::kIPAddress, std::string("\x0a\x00\x00\x01", 4)},
      {o + "|64|255.255.255.128", snmp::kIPAddress, std::string("\xff\xff\xff\x80", 4)},
      {o + "|64x|c0a80001", snmp::kIPAddress, std::string("\xc0\xa8\x00\x01", 4)},
      {o + "|65|4294967295", snmp::kCounter32, uint64_t(4294967295u)},
      {o + "|66|0", snmp::kGauge32, uint64_t(0)},
      {o + "|67|123456", snmp::kTimeTicks, uint64_t(123456)},
      {o + "|68|abc", snmp::kOpaque, std::string("abc")},
      {o + "|68x|0102", snmp::kOpaque, std::string("\x01\x02")},
      // An Opaque that wraps a float (RFC draft opaque types) reads as one.
      {o + "|68x|9f78043fc00000", snmp::kOpaqueFloat, 1.5f},
      {o + "|70|18446744073709551615", snmp::kCounter64, uint64_t(18446744073709551615ull)},
      {o + "|70|0", snmp::kCounter64, uint64_t(0)},
      // White space around the line goes, as snmpsim strips it.
      {"  " + o + "|4|name \t\r", snmp::kOctetString, std::string("name")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto t = SnmprecTable::Parse(c.line + "\n");
    // ASSERT leaves the whole test, not just this round of the loop. It is needed here because the
    // lines below dereference t.
    ASSERT_TRUE(t.ok()) << t.error().Message();
    ASSERT_EQ(t->Size(), 1u);
    const snmp::VarBind* vb = t->Find(snmp::ParseOid(o).value());
    ASSERT_NE(vb, nullptr);
    // Names come back with a leading dot, although the line was written without one.
    EXPECT_EQ(vb->name, "." + o);
    // Cast to int because gtest prints a uint8_t as a character, which would make a failure
    // unreadable.
    EXPECT_EQ(int(vb->type), int(c.type));
    EXPECT_EQ(vb->value.v, c.value);
  }
}

// The input mixes CRLF, LF and a last line without any newline, and lists its records out of
// order. Sorting the names as text would put ...1.2.10 before ...1.2.9, so the expected order also
// shows that arcs are compared as numbers.
TEST(SnmprecTable, SkipsCommentsAndBlankLinesAndSortsByOid) {
  auto t = SnmprecTable::Parse(
      "# recorded by hand\r\n"
      "\r\n"
      "1.3.6.1.2.1.2.2.1.2.10|4|ten\r\n"
      "   # indented comment\n"
      "1.3.6.1.2.1.2.2.1.2.9|4|nine\r\n"
      "1.3.6.1.2.1.1.5.0|4|name");  // no newline at the end
  ASSERT_TRUE(t.ok()) << t.error().Message();
  std::vector<std::string> names;
  for (const auto& [oid, vb] : t->Records()) names.push_back(vb.name);
  // In OID order, arc by arc: 9 before 10.
  EXPECT_EQ(names, (std::vector<std::string>{".1.3.6.1.2.1.1.5.0", ".1.3.6.1.2.1.2.2.1.2.9", ".1.3.6.1.2.1.2.2.1.2.10"}));
}

TEST(SnmprecTable, BadLinesAreNamed) {
  struct {
    std::string text;
    std::string want;  // substring of the error
  } cases[] = {
      {"1.3.6.1|4", "snmprec line 1 \"1.3.6.1|4\": not oid|tag|value"},
      {"no bars at all", "line 1 \"no bars at all\": not oid|tag|value"},
      {"|4|x", "empty OID or tag"},
      {"1.3.6.1||x", "empty OID or tag"},
      {"1.3.x.1|4|a", "bad OID"},
      {"4.3.6.1|4|a", "bad OID"},
      {"1.3.6.1|abc|a", "unknown tag \"abc\""},
      {"1.3.6.1|99|a", "unsupported tag 99"},
      {"1.3.6.1|71|1", "unsupported tag 71"},
      {"1.3.6.1|2:numeric|1", "variation module in tag \"2:numeric\" is not supported"},
      {"1.3.6.1|2|12a", "not a number: \"12a\""},
      {"1.3.6.1|2|", "not a number"},
      {"1.3.6.1|2|+-1", "not a number"},
      {"1.3.6.1|2|2147483648", "2147483648 out of range"},
      {"1.3.6.1|2|-2147483649", "out of range"},
      {"1.3.6.1|65|-1", "not a number"},
      {"1.3.6.1|65|4294967296", "out of range"},
      {"1.3.6.1|67|99999999999", "out of range"},
      {"1.3.6.1|70|18446744073709551616", "out of range"},
      {"1.3.6.1|4x|abc", "odd number of hex digits"},
      {"1.3.6.1|4x|zz", "bad hex digits \"zz\""},
      {"1.3.6.1|4e|a\\qb", "unknown escape \\q"},
      {"1.3.6.1|4e|a\\x4", "short \\x escape"},
      {"1.3.6.1|2x|01", "hex value with tag 2"},
      {"1.3.6.1|6e|1.3", "escaped value with tag 6"},
      {"1.3.6.1|64|10.0.0", "not an IPv4 address: \"10.0.0\""},
      {"1.3.6.1|64|10.0.0.256", "not an IPv4 address"},
      {"1.3.6.1|64|10.0.0.1.2", "not an IPv4 address"},
      {"1.3.6.1|64x|0a0000", "IpAddress of 3 octets"},
      {"1.3.6.1|5|x", "Null with a value"},
      {"1.3.6.1|6|hello", "bad OID value \"hello\""},
      {"1.3.6.1|4|a\n1.3.6.1|4|b", "snmprec line 2 \"1.3.6.1|4|b\": duplicate OID"},
      {"1.3.6.1|4|a\n1.3.6.1.0|4|b\n", "", },  // fine: a record may sit under another
      {"# c\n\n1.3.6.1|4|ok\n1.3.6.1.1|4x|0\n", "snmprec line 4 \"1.3.6.1.1|4x|0\": odd number of hex digits"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = SnmprecTable::Parse(c.text);
    // Has to come before the search below: the text is meant to parse, so there is no error to
    // look into, and an empty string would be found in any message.
    if (c.want.empty()) {
      EXPECT_TRUE(t.ok()) << t.error().Message();
      continue;
    }
    ASSERT_FALSE(t.ok());
    EXPECT_NE(t.error().Message().find(c.want), std::string::npos) << t.error().Message();
  }
}

// Checks both ways Load can fail, then a success. A file that can't be opened is reported with its
// path and the system's reason, while a file that doesn't parse gets its path put in front of the
// parser's own message.
TEST(SnmprecTable, LoadNamesTheFile) {
  auto missing = SnmprecTable::Load("/nonexistent/zv/none.snmprec");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "snmprec: cannot open /nonexistent/zv/none.snmprec: No such file or directory");

  std::string path = ::testing::TempDir() + "snmprec_agent_test.snmprec";
  {
    // The block ends the stream's life, which flushes and closes the file before Load reads it.
    // Binary mode keeps the newlines exactly as written.
    std::ofstream f(path, std::ios::binary);
    f << "1.3.6.1.2.1.1.5.0|4|acc1.lab.test\n1.3.6.1.2.1.1.7.0|2|six\n";
  }
  auto bad = SnmprecTable::Load(path);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), path + ": snmprec line 2 \"1.3.6.1.2.1.1.7.0|2|six\": not a number: \"six\"");
  {
    // Opening for output truncates, so nothing of the bad version is left in the file.
    std::ofstream f(path, std::ios::binary);
    f << "1.3.6.1.2.1.1.5.0|4|acc1.lab.test\n1.3.6.1.2.1.1.7.0|2|6\n";
  }
  auto good = SnmprecTable::Load(path);
  ASSERT_TRUE(good.ok()) << good.error().Message();
  EXPECT_EQ(good->Size(), 2u);
  std::remove(path.c_str());
}

// Changes a parsed table in place and reads it back through AnswerGet. Set takes the OID with or
// without a leading dot and files the varbind under that OID: the name "ignored" is not seen in
// the answer. The erased 1.3.6.1.2.1.1.6.0 answers noSuchObject, since no other record is left
// under 1.3.6.1.2.1.1.6.
TEST(SnmprecTable, SetAndErase) {
  auto t = SnmprecTable::Parse("1.3.6.1.2.1.1.5.0|4|old\n1.3.6.1.2.1.1.6.0|4|rack\n").value();
  t.Set(".1.3.6.1.2.1.1.5.0", snmp::VarBind{"ignored", snmp::kOctetString, {std::string("new")}});
  t.Set("1.3.6.1.2.1.1.7.0", snmp::VarBind{"", snmp::kInteger, {int64_t(6)}});
  t.Erase("1.3.6.1.2.1.1.6.0");
  t.Erase("1.3.6.1.2.1.1.99.0");  // absent: nothing happens
  // Two records at the start, one replaced, one added and one erased make two again.
  EXPECT_EQ(t.Size(), 2u);
  EXPECT_EQ(Render(AnswerGet(t, {snmp::ParseOid("1.3.6.1.2.1.1.5.0").value(), snmp::ParseOid("1.3.6.1.2.1.1.6.0").value(),
                                 snmp::ParseOid("1.3.6.1.2.1.1.7.0").value()})),
            (std::vector<std::string>{".1.3.6.1.2.1.1.5.0 4 new", ".1.3.6.1.2.1.1.6.0 noSuchObject",
                                      ".1.3.6.1.2.1.1.7.0 2 6"}));
}

// A small device; the answers below are worked out by hand from RFC 3416.
const char* const kDevice =
    "1.3.6.1.2.1.1.1.0|4|descr\n"
    "1.3.6.1.2.1.1.5.0|4|name\n"
    "1.3.6.1.2.1.2.2.1.2.1|4|eth0\n"
    "1.3.6.1.2.1.2.2.1.2.2|4|eth1\n"
    "1.3.6.1.2.1.2.2.1.3.1|2|6\n"
    "1.3.6.1.2.1.2.2.1.3.2|2|24\n"
    "1.3.6.1.2.1.4.20.1.2.10.0.0.1|2|1\n";

// Picks the session call that a row of the table in AnswersAsRfc3416 makes.
enum class Op { Get, GetNext, GetBulk };

// Makes a session that is not yet connected and hands its ownership to the caller. It uses EXPECT
// because gtest's ASSERT macros only work in functions that return void.
std::unique_ptr<SnmpSession> NewSession(const SnmprecSessionFactory& factory) {
  auto s = factory.NewSession(ClientConfig{});
  EXPECT_TRUE(s.ok());
  return std::move(s.value());
}

TEST(SnmprecAgent, AnswersAsRfc3416) {
  auto table = std::make_shared<SnmprecTable>(SnmprecTable::Parse(kDevice).value());
  SnmprecSessionFactory factory(table);
  // The rendered form of each record in kDevice, in OID order. The exception is last, which is
  // only the final OID, to be used as a request name and in front of endOfMibView.
  const std::string sysDescr = ".1.3.6.1.2.1.1.1.0 4 descr", sysName = ".1.3.6.1.2.1.1.5.0 4 name",
                    descr1 = ".1.3.6.1.2.1.2.2.1.2.1 4 eth0", descr2 = ".1.3.6.1.2.1.2.2.1.2.2 4 eth1",
                    type1 = ".1.3.6.1.2.1.2.2.1.3.1 2 6", type2 = ".1.3.6.1.2.1.2.2.1.3.2 2 24",
                    addr = ".1.3.6.1.2.1.4.20.1.2.10.0.0.1 2 1", last = ".1.3.6.1.2.1.4.20.1.2.10.0.0.1";
  struct {
    const char* name;
    Op op;
    std::vector<std::string> oids;
    // Only GetBulk reads this and the next field. In the case with one non-repeater and three
    // repetitions, the first name is answered once with sysName; the other two then advance
    // together in pairs: descr1 and type2, descr2 and addr, type1 and endOfMibView.
    uint8_t nonRepeaters;
    uint32_t maxRepetitions;
    std::vector<std::string> want;
  } cases[] = {
      {"get present", Op::Get, {"1.3.6.1.2.1.1.5.0", ".1.3.6.1.2.1.2.2.1.3.2"}, 0, 0, {sysName, type2}},
      {"get missing instances", Op::Get,
       {"1.3.6.1.2.1.1.5.1", "1.3.6.1.2.1.2.2.1.2.3", "1.3.6.1.2.1.1.5"}, 0, 0,
       {".1.3.6.1.2.1.1.5.1 noSuchInstance", ".1.3.6.1.2.1.2.2.1.2.3 noSuchInstance",
        ".1.3.6.1.2.1.1.5 noSuchInstance"}},
      {"get missing objects", Op::Get,
       {"1.3.6.1.2.1.1.99.0", "1.3.6.1.2.1.2.2.1.9.1", "1.3.6.1.2.1.1", "1.3.6.1.4.1.9.1", "0.0"}, 0, 0,
       {".1.3.6.1.2.1.1.99.0 noSuchObject", ".1.3.6.1.2.1.2.2.1.9.1 noSuchObject", ".1.3.6.1.2.1.1 noSuchObject",
        ".1.3.6.1.4.1.9.1 noSuchObject", ".0.0 noSuchObject"}},
      {"get mixed keeps the order", Op::Get, {"1.3.6.1.2.1.2.2.1.2.2", "1.3.6.1.2.1.1.99.0", "1.3.6.1.2.1.1.1.0"}, 0,
       0, {descr2, ".1.3.6.1.2.1.1.99.0 noSuchObject", sysDescr}},
      {"getnext", Op::GetNext, {"0.0", "1.3.6.1.2.1.1.5.0", "1.3.6.1.2.1.2.2.1.2", "1.3.6.1.2.1.2.2.1.2.1.5"}, 0, 0,
       {sysDescr, descr1, descr1, descr2}},
      {"getnext at and past the end", Op::GetNext, {last.substr(1), "1.3.6.1.6", "2.25.1"}, 0, 0,
       {last + " endOfMibView", ".1.3.6.1.6 endOfMibView", ".2.25.1 endOfMibView"}},
      {"getbulk one column", Op::GetBulk, {"1.3.6.1.2.1.2.2.1.2"}, 0, 3, {descr1, descr2, type1}},
      {"getbulk non-repeaters and columns, past the end", Op::GetBulk,
       {"1.3.6.1.2.1.1.1.0", "1.3.6.1.2.1.2.2.1.2", "1.3.6.1.2.1.2.2.1.3.1"}, 1, 3,
       {sysName, descr1, type2, descr2, addr, type1, last + " endOfMibView"}},
      {"getbulk repeats endOfMibView under its name", Op::GetBulk, {last.substr(1), "1.3.6.1.2.1.2.2.1.3.2"}, 0, 3,
       {last + " endOfMibView", addr, last + " endOfMibView", last + " endOfMibView", last + " endOfMibView",
        last + " endOfMibView"}},
      {"getbulk zero repetitions", Op::GetBulk, {"1.3.6.1.2.1.1.1.0", "1.3.6.1.2.1.2.2.1.2"}, 1, 0, {sysName}},
      {"getbulk more non-repeaters than names", Op::GetBulk, {"1.3.6.1.2.1.1.1.0", "1.3.6.1.2.1.2.2.1.2"}, 5, 10,
       {sysName, descr1}},
      {"getbulk everything from the start", Op::GetBulk, {"0.0"}, 0, 9,
       {sysDescr, sysName, descr1, descr2, type1, type2, addr, last + " endOfMibView", last + " endOfMibView"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = NewSession(factory);
    // Connect returns an Error, which is true when something failed, so FALSE here means
    // connected.
    ASSERT_FALSE(s->Connect());
    auto ctx = Context::Background();
    auto r = c.op == Op::Get       ? s->Get(ctx, c.oids)
             : c.op == Op::GetNext ? s->GetNext(ctx, c.oids)
                                   : s->GetBulk(ctx, c.oids, c.nonRepeaters, c.maxRepetitions);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->type, snmp::kResponse);
    // Missing names and the end of the view are reported in the varbinds themselves, so the status
    // of the whole answer stays 0 even in those cases.
    EXPECT_EQ(r->errorStatus, 0);
    EXPECT_EQ(Render(r.value()), c.want);
  }
  // The factory counts over all its sessions, and each case sent one request.
  EXPECT_EQ(factory.Requests(), std::size(cases));
}

// Walks one session through its states: before Connect, connected, with a cancelled context, and
// after Close. The order matters, because each expected message depends on the state reached by
// then, and the count near the end relies on exactly one call having been answered.
TEST(SnmprecAgent, RequestsAreCheckedLikeTheEngine) {
  SnmprecSessionFactory factory(std::make_shared<SnmprecTable>(SnmprecTable::Parse(kDevice).value()));
  auto s = NewSession(factory);
  auto ctx = Context::Background();
  EXPECT_EQ(s->Get(ctx, {"1.3.6.1.2.1.1.5.0"}).error().Message(), "snmp: session is not connected");
  ASSERT_FALSE(s->Connect());
  // One name over the limit of 60. Dropping a single name below makes the same list acceptable,
  // which pins down the exact limit.
  std::vector<std::string> many(61, "1.3.6.1.2.1.1.5.0");
  EXPECT_EQ(s->GetBulk(ctx, many, 0, 1).error().Message(), "oid count (61) is greater than MaxOids (60)");
  many.pop_back();
  EXPECT_TRUE(s->Get(ctx, many).ok());
  EXPECT_NE(s->GetNext(ctx, {"1.3.six"}).error().Message().find("snmp: bad OID 1.3.six"), std::string::npos);
  // Only the derived context is cancelled. The session and ctx stay usable, so the last error
  // below comes from Close and not from the cancellation.
  auto [cancelled, cancel] = Context::WithCancel(ctx);
  cancel();
  EXPECT_EQ(s->Get(cancelled, {"1.3.6.1.2.1.1.5.0"}).error().Message(), "context canceled");
  s->Close();
  EXPECT_EQ(s->GetNext(ctx, {"1.3.6.1.2.1.1.5.0"}).error().Message(), "snmp: session is not connected");
  EXPECT_EQ(factory.Requests(), 1u);  // only the one answered
  EXPECT_EQ(s->EngineID(), "");
  // The literal is split because a hex escape takes every hex digit that follows it, and "acc1"
  // consists of hex digits only. The new ID applies to sessions made from here on.
  factory.SetEngineId("\x80\x00\x1f\x88\x04" "acc1");
  EXPECT_EQ(s->EngineID(), "");  // made before
  EXPECT_EQ(NewSession(factory)->EngineID(), "\x80\x00\x1f\x88\x04" "acc1");
}

// The limit belongs to a session and not to the factory as a whole: each session made after
// FailAfter(2, ...) answers two requests and then fails. The session made before the call is not
// affected.
TEST(SnmprecAgent, FailAfterStopsEachLaterSessionHalfway) {
  SnmprecSessionFactory factory(std::make_shared<SnmprecTable>(SnmprecTable::Parse(kDevice).value()));
  auto ctx = Context::Background();
  auto before = NewSession(factory);
  ASSERT_FALSE(before->Connect());
  const Error timeout = Error::New("request timeout (after 2 retries)");
  factory.FailAfter(2, timeout);
  // Two rounds show that the second session starts with a count of its own.
  for (int session = 0; session < 2; ++session) {
    auto s = NewSession(factory);
    ASSERT_FALSE(s->Connect());
    EXPECT_TRUE(s->Get(ctx, {"1.3.6.1.2.1.1.5.0"}).ok());
    EXPECT_TRUE(s->GetNext(ctx, {"1.3.6.1.2.1.1.5.0"}).ok());
    // Repeated to show that a session stays failed once its limit is reached.
    for (int i = 0; i < 3; ++i) {
      auto r = s->GetBulk(ctx, {"1.3.6.1.2.1.2.2.1.2"}, 0, 5);
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(r.error().Is(timeout));
    }
  }
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(before->Get(ctx, {"1.3.6.1.2.1.1.5.0"}).ok());
  // A limit of 0 with an empty error switches failing off for sessions made later; it does not
  // mean that they fail at once.
  factory.FailAfter(0, Error());
  auto after = NewSession(factory);
  ASSERT_FALSE(after->Connect());
  EXPECT_TRUE(after->Get(ctx, {"1.3.6.1.2.1.1.5.0"}).ok());
  // Two answers from each of the two limited sessions, five from the old session and one from the
  // last. The six failed GetBulk calls are not counted.
  EXPECT_EQ(factory.Requests(), 2u + 2u + 5u + 1u);
}

// A client configuration in which only the repetitions vary. The other limits are well above what
// a walk of a single column asks for in one request.
ClientConfig ClientCfg(int64_t maxReps) {
  ClientConfig c;
  c.Target = "192.0.2.1";  // never contacted
  c.Community = "public";
  c.MaxOidsPerGetBatch = 10;
  c.MaxRepetitions = maxReps;
  c.MaxRepeatingOidsPerPdu = 10;
  return c;
}

// A table of a few hundred rows walked through the collections' client: the
// walk meets the rows of one subtree in order, and a device that stops
// answering ends the walk with its error.
TEST(SnmprecAgent, ClientWalksThroughTheFactory) {
  std::string text;
  std::vector<std::string> want;
  // The steps repeat as 2, 4, 1, giving the row indexes 1, 3, 7, 8, 10, 14, 15 and so on up to
  // 297. The gaps make sure the walk follows the names it is given instead of counting up, and the
  // 128 rows need many answers at small repetitions.
  for (int i = 1; i <= 300; i += (i % 7) + 1) {
    text += "1.3.6.1.2.1.2.2.1.2." + std::to_string(i) + "|4|if" + std::to_string(i) + "\n";
    want.push_back(".1.3.6.1.2.1.2.2.1.2." + std::to_string(i) + "=if" + std::to_string(i));
    // Column 3 comes straight after column 2, so the walk runs into a foreign row and has to stop
    // there without delivering it.
    text += "1.3.6.1.2.1.2.2.1.3." + std::to_string(i) + "|2|6\n";
  }
  text += "1.3.6.1.2.1.2.2.1.20.1|65|1\n";  // column 20 after 2 and 3, a textual neighbour of 2
  SnmprecSessionFactory factory(std::make_shared<SnmprecTable>(SnmprecTable::Parse(text).value()));
  // The rows delivered must not depend on how many fit in one answer, or on where in an answer the
  // column ends.
  for (int reps : {1, 2, 7, 25, 60}) {
    SCOPED_TRACE(reps);
    auto c = NewClient(ClientCfg(reps), &factory);
    ASSERT_TRUE(c.ok()) << c.error().Message();
    ASSERT_FALSE(c.value()->Connect());
    std::vector<std::string> got;
    // Returning an empty Error tells the walk to go on.
    Error e = c.value()->BulkWalk(Context::Background(), "1.3.6.1.2.1.2.2.1.2", [&](const SnmpPdu& p) {
      got.push_back(p.Name + "=" + PduToString(p));
      return Error();
    });
    ASSERT_FALSE(e) << e.Message();
    EXPECT_EQ(got, want);
  }

  const Error timeout = Error::New("request timeout (after 2 retries)");
  factory.FailAfter(3, timeout);
  // A new client is needed, because the limit just set does not reach sessions made earlier.
  auto c = NewClient(ClientCfg(10), &factory);
  ASSERT_TRUE(c.ok());
  ASSERT_FALSE(c.value()->Connect());
  size_t rows = 0;
  Error e = c.value()->BulkWalk(Context::Background(), "1.3.6.1.2.1.2.2.1.2", [&](const SnmpPdu&) {
    ++rows;
    return Error();
  });
  ASSERT_TRUE(e);
  // The error still matches after passing through the client, so callers can test for it by
  // identity.
  EXPECT_TRUE(e.Is(timeout)) << e.Message();
  EXPECT_EQ(rows, 30u);  // three answers of ten
}

// Eight threads share the factory and its table, while each session stays within one thread.
// Thread 0 also keeps changing the failure setting while the others make sessions.
TEST(SnmprecAgent, SessionsOnManyThreads) {
  SnmprecSessionFactory factory(std::make_shared<SnmprecTable>(SnmprecTable::Parse(kDevice).value()));
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    // t is captured by value, since the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        // Each session sends one request, so a limit of 1000 can't be reached and every answer is
        // still expected to be good.
        if (t == 0 && i % 10 == 0) factory.FailAfter(1000, Error::New("never reached"));
        auto s = NewSession(factory);
        if (s->Connect()) ++wrong;
        auto r = s->GetBulk(Context::Background(), {"1.3.6.1.2.1.2.2.1.2"}, 0, 2);
        if (!r.ok() || Render(r.value()) != std::vector<std::string>{".1.3.6.1.2.1.2.2.1.2.1 4 eth0",
                                                                     ".1.3.6.1.2.1.2.2.1.2.2 4 eth1"})
          ++wrong;
        (void)factory.Requests();
      }
    });
  }
  // All threads have to end before the totals are read, or the counts would not be final.
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  // Eight threads with 50 requests each.
  EXPECT_EQ(factory.Requests(), 400u);
}

}  // namespace
}  // namespace zv::testing
