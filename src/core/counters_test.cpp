/*
 * Checks counters from the single record up to the JSON query, mostly by comparing exact text. The
 * tests bind records to variables by address, change the variables and read the same record, group
 * or vector again, so what is compared is the live value. Groups are built from records and
 * vectors from shared groups, which is why a clear made through one vector reaches the variables
 * behind every other holder of those groups. The query tests run over the vector fixture. The
 * histogram tests choose buckets first, then add values and read them back through the group the
 * histogram hands out.
 */
#include "core/counters.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/fault.h"
#include "json/json.h"

namespace zv {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Comparing written text instead of the value tree also checks key order, number format and
// escaping.
std::string J(const json::Value& v) { return json::Write(v); }

// Keeps the order of the list, so callers can check the order as well as the names.
std::vector<std::string> Names(const std::vector<CCounterRec>& recs) {
  std::vector<std::string> out;
  for (const auto& r : recs) out.push_back(r.Name);
  return out;
}

// The do/while wrapper makes the macro one statement that takes a semicolon. An exception other
// than Fault is not caught here and fails the test through the framework. The std::string on the
// left makes the comparison go by content, not by pointer.
#define EXPECT_FAULT(stmt, msg)                        \
  do {                                                 \
    try {                                              \
      stmt;                                            \
      ADD_FAILURE() << "no fault from " #stmt;         \
    } catch (const Fault& f) {                         \
      EXPECT_EQ(std::string(f.what()), msg);           \
    }                                                  \
  } while (0)

// ---- records: every value kind ----

struct KindCase {
  const char* kind;
  // Deferred, so the record is built inside the loop that uses it; it points into the fixture,
  // which has to be alive at that time.
  std::function<CCounterRec()> make;  // the record over a non-zero value
  // True for plain number variables, the atomic and the function. Cells are false even when they
  // hold a number.
  bool numeric;
  std::string text;
  std::string json;        // MarshalValue
  std::string textCleared;  // after ClearValue
  // Whether the record counts as zero after the clear. It is false where ClearValue leaves the
  // value alone: functions, absent values and cells that hold no text.
  bool zeroCleared;
};

// The framework builds a fresh fixture for each test, so clearing these members in one test cannot
// leak into another.
class CounterKinds : public ::testing::Test {
 protected:
  uint64_t u64 = 42;
  // Above INT32_MAX, so reading it as signed would print -294967296.
  uint32_t u32 = 4000000000u;
  // Seven significant digits tell the two formats apart: the text rounds to 1.23457e+06, while the
  // JSON keeps 1234567.
  double f64 = 1234567.0;
  // Widened to double this is about 0.10000000149, so the expected JSON 0.1 requires digits chosen
  // for float precision.
  float f32 = 0.1f;
  // The angle brackets are escaped in JSON but stay as they are in the plain text.
  std::string text = "up <1>";
  std::atomic<uint64_t> atom{9};
  CAtomicValue cellText{std::string("eth0")};
  CAtomicValue cellInt{int64_t{-5}};
  // The largest uint64_t: going through int64_t would give -1, and going through double would
  // round it up by one.
  CAtomicValue cellUint{uint64_t{18446744073709551615ull}};
  CAtomicValue cellReal{2.5};
  CAtomicValue cellBool{true};
  CAtomicValue cellEmpty;
  // Counts how often the function record is evaluated, which shows that its value comes from a
  // call.
  int calls = 0;

  std::vector<KindCase> Cases() {
    return {
        {"uint64", [&] { return CCounterRec{&u64, "c"}; }, true, "42", R"({"cnt":42})", "0", true},
        {"uint32", [&] { return CCounterRec{&u32, "c"}; }, true, "4000000000", R"({"cnt":4000000000})", "0", true},
        {"double", [&] { return CCounterRec{&f64, "c"}; }, true, "1.23457e+06", R"({"cnt":1234567})", "0", true},
        {"float", [&] { return CCounterRec{&f32, "c"}; }, true, "0.1", R"({"cnt":0.1})", "0", true},
        {"text", [&] { return CCounterRec{&text, "c"}; }, false, "up <1>", R"({"cnt":"up \u003c1\u003e"})", "", true},
        {"atomic", [&] { return CCounterRec{&atom, "c"}; }, true, "9", R"({"cnt":9})", "0", true},
        {"cell text", [&] { return CCounterRec{&cellText, "c"}; }, false, "eth0", R"({"cnt":"eth0"})", "", true},
        {"cell int", [&] { return CCounterRec{&cellInt, "c"}; }, false, "-5", R"({"cnt":-5})", "-5", false},
        {"cell uint", [&] { return CCounterRec{&cellUint, "c"}; }, false, "18446744073709551615",
         R"({"cnt":18446744073709551615})", "18446744073709551615", false},
        {"cell real", [&] { return CCounterRec{&cellReal, "c"}; }, false, "2.5", R"({"cnt":2.5})", "2.5", false},
        {"cell bool", [&] { return CCounterRec{&cellBool, "c"}; }, false, "true", R"({"cnt":true})", "true", false},
        {"cell empty", [&] { return CCounterRec{&cellEmpty, "c"}; }, false, "<nil>", R"({"cnt":null})", "<nil>",
         false},
        {"function",
         [&] {
           // Captures the fixture pointer by value, so the function stays usable after the
           // enclosing factory lambda has returned. It yields 11 before and after a clear because
           // there is no storage to reset.
           return CCounterRec{[this] {
                                ++calls;
                                return uint64_t{11};
                              },
                              "c"};
         },
         true, "11", R"({"cnt":11})", "11", false},
        {"no value", [] { return CCounterRec{{}, "c"}; }, false, "N/A", R"({"cnt":null})", "N/A", false},
    };
  }
};

// The reads come before the clear because ClearValue writes through to the fixture's variable;
// afterwards the non-zero value is gone.
TEST_F(CounterKinds, TextJsonAndClearPerKind) {
  for (const auto& c : Cases()) {
    SCOPED_TRACE(c.kind);
    CCounterRec r = c.make();
    EXPECT_EQ(r.IsNumeric(), c.numeric);
    EXPECT_FALSE(r.IsZero());
    EXPECT_TRUE(r.IsValid());
    EXPECT_EQ(r.GetValAsString(), c.text);
    EXPECT_EQ(J(r.MarshalValue()), c.json);
    r.ClearValue();
    EXPECT_EQ(r.GetValAsString(), c.textCleared);
    EXPECT_EQ(r.IsZero(), c.zeroCleared);
    // None of these records sets DumpZero, so being valid is exactly the opposite of being zero.
    EXPECT_EQ(r.IsValid(), !c.zeroCleared);
  }
  EXPECT_GT(calls, 0);
}

TEST(CounterRec, ZeroStatesPerKind) {
  uint64_t u64 = 0;
  double f64 = 0;
  float f32 = 0;
  std::string text;
  // A cell holding the number 0 is expected to be non-zero and valid, unlike a plain variable
  // holding 0.
  CAtomicValue cellZeroNumber{uint64_t{0}};
  CAtomicValue cellEmpty;
  struct Case {
    const char* kind;
    CCounterRec rec;
    bool zero;
  };
  const std::vector<Case> cases = {
      {"uint64 0", {&u64, "c"}, true},
      {"double 0", {&f64, "c"}, true},
      {"float 0", {&f32, "c"}, true},
      {"empty text", {&text, "c"}, true},
      {"function returning 0", {[] { return uint64_t{0}; }, "c"}, true},
      // Only an empty held text makes a cell zero.
      {"cell holding 0", {&cellZeroNumber, "c"}, false},
      {"empty cell", {&cellEmpty, "c"}, false},
      {"no value", {{}, "c"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    EXPECT_EQ(c.rec.IsZero(), c.zero);
    EXPECT_EQ(c.rec.IsValid(), !c.zero);
    // The rows are const, so the flag is set on a copy, which still refers to the same variable.
    // With DumpZero set, a zero record becomes valid too.
    CCounterRec shown = c.rec;
    shown.DumpZero = true;
    EXPECT_TRUE(shown.IsValid());
  }
}

// One record is read after each change of d. Six significant digits are kept, with an exponent
// from 1e6 upwards and below 1e-4: 100000 stays plain, 1.0/3 gives 0.333333 and 1e-5 gives 1e-05.
TEST(CounterRec, RealsUsePercentG) {
  double d = 0;
  CCounterRec r{&d, "r"};
  const std::vector<std::pair<double, std::string>> cases = {
      {0.5, "0.5"}, {100000, "100000"}, {1e6, "1e+06"}, {1.0 / 3, "0.333333"}, {1e-5, "1e-05"}, {-2.25, "-2.25"}};
  for (const auto& [v, text] : cases) {
    d = v;
    EXPECT_EQ(r.GetValAsString(), text) << v;
  }
}

// The expected text carries only the description, not the value. The zero key does not report the
// value either: v is 0 for both records, yet plain writes false. Without an explicit info argument
// the record writes 18, with kScError it writes 20.
TEST(CounterRec, MetaHasEveryFieldInOrder) {
  uint64_t v = 0;
  CCounterRec plain{&v, "plain"};
  EXPECT_EQ(J(plain.MarshalMetaAndVal()),
            R"({"name":"plain","help":"","unit":"","no_clear":false,"zero":false,"info":18,"skip_obs":false})");
  CCounterRec full{&v, "errs", "send errors", "num", true, true, kScError, true};
  EXPECT_EQ(J(full.MarshalMetaAndVal()),
            R"({"name":"errs","help":"send errors","unit":"num","no_clear":true,"zero":true,"info":20,"skip_obs":true})");
}

TEST(CounterRec, DumpLine) {
  uint64_t ticks = 123;
  CCounterRec r{&ticks, "ticks"};
  std::string out;
  r.DumpTo(out, false);
  // The name is padded to 30 columns (5 letters and 25 spaces) and the value is right-aligned in
  // 10 (7 spaces and 3 digits). A space precedes the newline.
  EXPECT_EQ(out, "ticks" + std::string(25, ' ') + " : " + "       123" + " \n");

  // Longer texts are not cut.
  std::string longName(34, 'n');
  uint64_t big = 12345678901234ull;
  out.clear();
  CCounterRec{&big, longName}.DumpTo(out, false);
  EXPECT_EQ(out, longName + " : 12345678901234 \n");

  // A zero value adds nothing to the output unless the caller asks for zeros.
  ticks = 0;
  out.clear();
  r.DumpTo(out, false);
  EXPECT_EQ(out, "");
  r.DumpTo(out, true);
  EXPECT_EQ(out, "ticks" + std::string(25, ' ') + " :          0 \n");
}

TEST(CounterRec, DumpWritesToStdout) {
  uint64_t ticks = 123;
  ::testing::internal::CaptureStdout();
  // Only one stdout capture can be active at a time, so it has to be ended by GetCapturedStdout
  // before another test starts its own.
  CCounterRec{&ticks, "ticks"}.Dump(false);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "ticks" + std::string(25, ' ') + " :        123 \n");
}

// The atomic kinds are written from other threads while the main loop reads
// and clears them.
TEST(CounterRec, AtomicKindsWrittenConcurrently) {
  std::atomic<uint64_t> hits{0};
  CAtomicValue state;
  auto db = NewCCounterDb("live")->Add({{&hits, "hits"}, {&state, "state"}});
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    // Odd rounds store text and even rounds a number, so the type held by the cell keeps changing
    // while the other thread reads it.
    for (uint64_t i = 0; !stop.load(); ++i) {
      hits.fetch_add(1);
      if (i % 2) state.Store(std::string("s") + std::to_string(i));
      else state.Store(i);
    }
  });
  for (int i = 0; i < 2000; ++i) {
    // Zeros are asked for because a cleared text is empty and counts as zero; without the flag the
    // state key could be missing from a correct answer.
    auto vals = db->MarshalValues(true);
    ASSERT_TRUE(vals.IsObject());
    ASSERT_NE(vals.Find("state"), nullptr);
    (void)db->Vec[1].GetValAsString();
    if (i % 100 == 0) db->ClearValues();
  }
  // The writer has to be finished before the last clear. Otherwise a late fetch_add could leave
  // hits at 1 and fail the final check.
  stop = true;
  writer.join();
  db->ClearValues();
  EXPECT_EQ(hits.load(), 0u);
}

// ---- groups ----

TEST(CounterDb, NamesWithLabels) {
  // Labels are given as alternating keys and values. The full name carries them, while BaseName
  // stays bare.
  auto g = NewCCounterDb("g", "a", "1", "b", "2");
  EXPECT_EQ(g->Name, R"(g {"a": "1", "b": "2"})");
  EXPECT_EQ(g->BaseName, "g");
  EXPECT_EQ(g->Labels, (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));

  // Pairs keep the given order in the name; the map is sorted.
  auto v = NewCCounterDbVec("snmp", std::vector<std::string>{"z", "9", "device", "r1"});
  EXPECT_EQ(v->Name, R"(snmp {"z": "9", "device": "r1"})");
  // A vector without groups writes vec as null, not as an empty list. The quotes in the name are
  // escaped because the whole name is one JSON string.
  EXPECT_EQ(J(v->ToJson()), R"({"name":"snmp {\"z\": \"9\", \"device\": \"r1\"}","vec":null,"BaseName":"snmp",)"
                            R"("Labels":{"device":"r1","z":"9"}})");

  auto plain = NewCCounterDb("plain");
  EXPECT_EQ(plain->Name, "plain");
  EXPECT_TRUE(plain->Labels.empty());
}

// Three strings leave b without a value, and a single string has none either. The first check
// fixes the exception type, the others the message.
TEST(CounterDb, OddLabelsFault) {
  EXPECT_THROW(NewCCounterDb("g", "a", "1", "b"), Fault);
  EXPECT_FAULT(NewCCounterDb("g", "a", "1", "b"), "counter labels must be in pairs");
  EXPECT_FAULT(NewCCounterDbVec("v", "a"), "counter labels must be in pairs");
}

// Duplicates are judged by name, not by variable: a and b are different, yet the second "a"
// faults. This holds across two Add calls as well as within one list, and the message uses the
// full name with its labels.
TEST(CounterDb, DuplicateCounterFaults) {
  uint64_t a = 0, b = 0;
  auto g = NewCCounterDb("mod", "k", "v");
  g->Add({{&a, "a"}});
  EXPECT_FAULT(g->Add({{&b, "a"}}), R"(same counter 'a' is added twice to db 'mod {"k": "v"}')");
  auto h = NewCCounterDb("h");
  EXPECT_FAULT(h->Add({{&a, "x"}, {&b, "x"}}), "same counter 'x' is added twice to db 'h'");
}

TEST(CounterDb, ZeroCountersOmittedUnlessAskedOrMarked) {
  uint64_t idle = 0, busy = 5, always = 0;
  // Add returns the group, so creation and filling can be chained.
  auto g = NewCCounterDb("g")->Add({{&idle, "idle"}});
  EXPECT_EQ(J(g->MarshalValues(false)), "{}");
  EXPECT_EQ(J(g->MarshalValues(true)), R"({"idle":0})");
  EXPECT_EQ(g->String(), "{}");

  // The two outputs order differently: JSON sorts by key, so always comes first, while the dump
  // keeps the order of adding and starts with busy.
  g->Add({{&busy, "busy"}, {.Counter = &always, .Name = "always", .DumpZero = true}});
  EXPECT_EQ(J(g->MarshalValues(false)), R"({"always":0,"busy":5})");
  std::string out;
  g->DumpTo(out, false);
  EXPECT_EQ(out, " counters db: g\n"
                 "busy                           :          5 \n"
                 "always                         :          0 \n"
                 " ===\n");
}

// The byte order is digits, capitals, underscore, small letters, so "10" precedes "9" because '1'
// is below '9'. The record list itself is not sorted. One variable may stand behind several names.
TEST(CounterDb, ValueKeysSortByBytes) {
  uint64_t v = 1;
  auto g = NewCCounterDb("g")->Add({{&v, "9"}, {&v, "b"}, {&v, "10"}, {&v, "B"}, {&v, "_"}});
  EXPECT_EQ(J(g->MarshalValues(false)), R"({"10":1,"9":1,"B":1,"_":1,"b":1})");
  EXPECT_THAT(Names(g->Vec), ElementsAre("9", "b", "10", "B", "_"));
}

// After the clears sent is 0 and last is empty, so both drop out of the JSON. The function still
// reports 3, since clearing has no variable of its own to write to.
TEST(CounterDb, ClearTwiceKeepsNoClearAndFunctions) {
  uint64_t sent = 7, uptime = 100;
  std::string last = "x";
  uint64_t fnVal = 3;
  auto g = NewCCounterDb("g")->Add({
      {&sent, "sent"},
      {.Counter = &uptime, .Name = "uptime", .NoClear = true},
      {&last, "last"},
      {[&] { return fnVal; }, "fn"},
  });
  g->ClearValues();
  g->ClearValues();
  EXPECT_EQ(sent, 0u);
  EXPECT_EQ(uptime, 100u);
  EXPECT_EQ(last, "");
  EXPECT_EQ(J(g->MarshalValues(false)), R"({"fn":3,"uptime":100})");
}

class MockOp : public CCounterOp {
 public:
  MOCK_METHOD(void, PreUpdate, (), (override));
};

TEST(CounterDb, HookRunsBeforeEveryReadAndClear) {
  uint64_t v = 0;
  // Declared before g, so it is destroyed after the group that was given its address.
  MockOp op;
  auto g = NewCCounterDb("g")->Add({{&v, "v"}});
  g->SetIOpt(&op);
  // The hook's update must be visible in the same read.
  EXPECT_CALL(op, PreUpdate()).Times(5).WillRepeatedly([&] { ++v; });
  EXPECT_EQ(J(g->MarshalValues(false)), R"({"v":1})");
  EXPECT_EQ(J(g->MarshalValuesObs(false)), R"({"v":2})");
  g->ClearValues();
  // The hook had just raised v to 3, so 0 here shows that the clear comes after the hook.
  EXPECT_EQ(v, 0u);
  EXPECT_EQ(g->String(), R"({"v":1})");
  std::string out;
  g->DumpTo(out, false);
  EXPECT_THAT(out, ::testing::HasSubstr("v                              :          2 \n"));
}

// Without an observation list the ordinary records are used. Once one is added it replaces them
// instead of extending them, so b is no longer observed; the ordinary JSON is unaffected.
TEST(CounterDb, ObservationListFallsBackToRecords) {
  uint64_t a = 1, b = 0;
  auto g = NewCCounterDb("g")->Add({{&a, "a"}, {&b, "b"}});
  EXPECT_THAT(Names(g->GetObsCounters()), ElementsAre("a", "b"));
  g->AddObs({{&a, "ObsA"}});
  EXPECT_THAT(Names(g->GetObsCounters()), ElementsAre("ObsA"));
  EXPECT_EQ(J(g->MarshalValuesObs(false)), R"({"ObsA":1})");
  EXPECT_EQ(J(g->MarshalValues(false)), R"({"a":1})");
}

TEST(CounterDb, ExportTarget) {
  uint64_t v = 0;
  auto g = NewCCounterDb("g");
  // The group has no records yet and answers false even for kCountersExportAll.
  EXPECT_FALSE(g->IsExporterEnabled(kCountersExportAll));
  g->Add({{&v, "v"}});
  EXPECT_EQ(g->GetExportTarget(), kCountersExportAll);
  // The answers fit a test for a shared bit: 2 & 3 is 2, so that exporter is enabled, while 2 & 5
  // is 0.
  g->SetExportTarget(2);
  EXPECT_TRUE(g->IsExporterEnabled(2));
  EXPECT_TRUE(g->IsExporterEnabled(3));
  EXPECT_FALSE(g->IsExporterEnabled(5));
}

TEST(CounterDb, MarshalMetaBytes) {
  uint64_t ok = 0, fail = 0;
  auto g = NewCCounterDb("snmp", "device", "r1")
               ->Add({{&ok, "ok", "requests answered", "num"},
                      {&fail, "fail", "requests failed", "num", true, true, kScError, true}});
  EXPECT_EQ(J(g->MarshalMeta()),
            R"({"name":"snmp {\"device\": \"r1\"}","meta":[)"
            R"({"name":"ok","help":"requests answered","unit":"num","no_clear":false,"zero":false,"info":18,"skip_obs":false},)"
            R"({"name":"fail","help":"requests failed","unit":"num","no_clear":true,"zero":true,"info":20,"skip_obs":true}],)"
            R"("BaseName":"snmp","Labels":{"device":"r1"}})");
  // With no records meta is null, but Labels is still an empty object.
  EXPECT_EQ(J(NewCCounterDb("empty")->MarshalMeta()), R"({"name":"empty","meta":null,"BaseName":"empty","Labels":{}})");
}

// ---- vectors ----

class CounterVec : public ::testing::Test {
 protected:
  // Because lost is 0 and sits in both tx and idle, idle has nothing to show unless zeros are
  // asked for, while tx merely loses one entry.
  uint64_t sent = 3, lost = 0, polls = 8;
  CCounterDbPtr tx = NewCCounterDb("tx")->Add({{&sent, "sent"}, {&lost, "lost"}});
  CCounterDbPtr idle = NewCCounterDb("idle")->Add({{&lost, "lost"}});
  CCounterDbPtr poll = NewCCounterDb("poll")->Add({{&polls, "polls"}});
  // The vector shares the group objects with the members above, so a test can reach the same group
  // either way.
  CCounterDbVecPtr vec = NewCCounterDbVec("mod")->Add(tx)->Add(idle)->Add(poll);
};

// A group whose own object would be empty is dropped along with its key. The keys are sorted,
// although tx was added first.
TEST_F(CounterVec, ValuesLeaveOutEmptyGroups) {
  EXPECT_EQ(J(vec->MarshalValues(false)), R"({"poll":{"polls":8},"tx":{"sent":3}})");
  EXPECT_EQ(vec->String(), R"({"poll":{"polls":8},"tx":{"sent":3}})");
  EXPECT_EQ(J(vec->MarshalValues(true)), R"({"idle":{"lost":0},"poll":{"polls":8},"tx":{"lost":0,"sent":3}})");
}

// A prefix such as "t" or a trailing space does not match, and unknown names are passed over
// without an error. A mask does not bring back a group that has nothing to show: idle appears only
// when zeros are asked for.
TEST_F(CounterVec, MaskMatchesWholeNames) {
  EXPECT_EQ(J(vec->MarshalValuesMask(false, {"tx", "idle"})), R"({"tx":{"sent":3}})");
  EXPECT_EQ(J(vec->MarshalValuesMask(true, {"idle"})), R"({"idle":{"lost":0}})");
  EXPECT_EQ(J(vec->MarshalValuesMask(false, {"missing", "t", "tx "})), "{}");
}

TEST_F(CounterVec, DuplicateGroupFaults) {
  // A different object with the same name is enough to fault, since the name is the key.
  auto other = NewCCounterDb("tx");
  EXPECT_FAULT(vec->Add(other), " same key is added twice tx to mod");
  auto labelled = NewCCounterDbVec("m", "a", "1");
  labelled->Add(tx);
  EXPECT_FAULT(labelled->Add(tx), R"( same key is added twice tx to m {"a": "1"})");
}

TEST_F(CounterVec, RemoveKeepsOrderAndForgetsName) {
  vec->Remove("idle");
  // Removing an unknown name changes nothing and does not fault.
  vec->Remove("unknown");
  ASSERT_EQ(vec->Vec.size(), 2u);
  EXPECT_EQ(vec->Vec[0], tx);
  EXPECT_EQ(vec->Vec[1], poll);
  // This would fault as a duplicate if Remove had left the name registered. The group returns at
  // the end, not in its old place.
  vec->Add(idle);
  EXPECT_EQ(vec->Vec.back(), idle);
}

TEST_F(CounterVec, CloneSharesGroupsNotTheList) {
  vec->SetExportTarget(4);
  auto c = vec->Clone();
  EXPECT_EQ(c->Name, "mod");
  EXPECT_EQ(c->GetExportTarget(), 4);
  // Compares pointers, so equality means the very same groups in the same order.
  ASSERT_EQ(c->Vec, vec->Vec);
  c->Remove("tx");
  EXPECT_EQ(vec->Vec.size(), 3u);
  // The clone must carry the registered names as well as the list; otherwise it would accept a
  // second idle.
  EXPECT_FAULT(c->Add(idle), " same key is added twice idle to mod");
  sent = 99;
  EXPECT_EQ(J(c->MarshalValuesMask(false, {"tx"})), "{}");
  EXPECT_EQ(J(vec->MarshalValuesMask(false, {"tx"})), R"({"tx":{"sent":99}})");
}

TEST_F(CounterVec, AddVecAppendsInOrderAndSharesGroups) {
  auto ctx = NewCCounterDbVec("ctx");
  uint64_t loops = 1;
  ctx->Add(NewCCounterDb("loop")->Add({{&loops, "loops"}}));
  // Copies the group pointers behind those already there, which is why clearing ctx below also
  // resets sent and polls of the fixture.
  ctx->AddVec(*vec);
  std::vector<std::string> names;
  for (const auto& g : ctx->Vec) names.push_back(g->Name);
  EXPECT_THAT(names, ElementsAre("loop", "tx", "idle", "poll"));
  ctx->ClearValues();
  EXPECT_EQ(sent, 0u);
  EXPECT_EQ(polls, 0u);
  // The first group of the source already collides, so the message names tx.
  EXPECT_FAULT(ctx->AddVec(*vec), " same key is added twice tx to ctx");
}

TEST_F(CounterVec, ExportTargetStartsAtAll) {
  auto v = NewCCounterDbVec("v");
  EXPECT_EQ(v->GetExportTarget(), kCountersExportAll);
  v->SetExportTarget(1);
  EXPECT_TRUE(v->IsExporterEnabled(1));
  EXPECT_FALSE(v->IsExporterEnabled(6));
}

// Each group is described under its name, sorted, so idle precedes poll although it was added
// later. A record is described even when its value is zero.
TEST_F(CounterVec, MetaIsKeyedByGroupName) {
  auto v = NewCCounterDbVec("v")->Add(poll)->Add(idle);
  EXPECT_EQ(J(v->MarshalMeta()),
            R"({"idle":{"name":"idle","meta":[{"name":"lost","help":"","unit":"","no_clear":false,"zero":false,)"
            R"("info":18,"skip_obs":false}],"BaseName":"idle","Labels":{}},)"
            R"("poll":{"name":"poll","meta":[{"name":"polls","help":"","unit":"","no_clear":false,"zero":false,)"
            R"("info":18,"skip_obs":false}],"BaseName":"poll","Labels":{}}})");
}

TEST_F(CounterVec, Dump) {
  auto v = NewCCounterDbVec("v")->Add(tx)->Add(idle);
  std::string out;
  v->DumpTo(out, false);
  // Groups follow the order of adding. One without visible records still gets its header and
  // closing line, and the last closing line belongs to the vector.
  EXPECT_EQ(out, " counters v dbvec\n"
                 " counters db: tx\n"
                 "sent                           :          3 \n"
                 " ===\n"
                 " counters db: idle\n"
                 " ===\n"
                 " ===\n");
  ::testing::internal::CaptureStdout();
  v->Dump(false);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), out);
}

// ---- the counter query ----

class GeneralCountersTest : public CounterVec {
 protected:
  RpcResult Query(std::string_view params) {
    // Stays alive until the call returns, because the query receives only a pointer to the parsed
    // value.
    auto p = json::Parse(params);
    EXPECT_TRUE(p.ok()) << params;
    return GeneralCounters(*vec, &p.value());
  }
  void ExpectInvalid(std::string_view params, const std::string& msg) {
    SCOPED_TRACE(params);
    RpcResult r = Query(params);
    // Leaves the helper before the optional is dereferenced below when there is no error.
    ASSERT_TRUE(r.error.has_value());
    EXPECT_EQ(r.error->code, kInvalidRequest);
    EXPECT_EQ(r.error->message, msg);
  }
};

// A missing params pointer and a JSON null give the same error. The number is spelled out here and
// the helper uses the constant, so the two must agree.
TEST_F(GeneralCountersTest, NoParamsIsInvalidRequest) {
  RpcResult r = GeneralCounters(*vec, nullptr);
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.error->code, -32600);
  EXPECT_EQ(r.error->message, "unexpected end of JSON input");
  ExpectInvalid("null", "unexpected end of JSON input");
}

// The message names the JSON type found, the field and the type expected. A mask that is no list
// is measured against []string, a bad element inside it against string.
TEST_F(GeneralCountersTest, WrongTypesAreInvalidRequest) {
  ExpectInvalid(R"({"meta":"yes"})", "json: cannot unmarshal string into Go struct field ApiCntParams.meta of type bool");
  ExpectInvalid(R"({"zero":1})", "json: cannot unmarshal number into Go struct field ApiCntParams.zero of type bool");
  ExpectInvalid(R"({"clear":{}})", "json: cannot unmarshal object into Go struct field ApiCntParams.clear of type bool");
  ExpectInvalid(R"({"mask":"tx"})",
                "json: cannot unmarshal string into Go struct field ApiCntParams.mask of type []string");
  ExpectInvalid(R"({"mask":["tx",2]})",
                "json: cannot unmarshal number into Go struct field ApiCntParams.mask of type string");
  ExpectInvalid(R"([true])", "json: cannot unmarshal array into Go value of type ApiCntParams");
  // No rejected request has touched the counters, the one with a malformed clear included.
  EXPECT_EQ(sent, 3u);
}

TEST_F(GeneralCountersTest, Paths) {
  struct Case {
    const char* params;
    std::string result;
  };
  // An empty mask selects all groups, whereas one with only unknown names selects none. With meta
  // set the mask is ignored: the expected text describes the whole vector, not just tx.
  const std::vector<Case> cases = {
      {"{}", R"({"poll":{"polls":8},"tx":{"sent":3}})"},
      {R"({"zero":true})", R"({"idle":{"lost":0},"poll":{"polls":8},"tx":{"lost":0,"sent":3}})"},
      {R"({"mask":["idle","tx"]})", R"({"tx":{"sent":3}})"},
      {R"({"mask":["idle"],"zero":true})", R"({"idle":{"lost":0}})"},
      {R"({"mask":["nope"]})", "{}"},
      {R"({"mask":[]})", R"({"poll":{"polls":8},"tx":{"sent":3}})"},
      {R"({"meta":true,"mask":["tx"]})", J(vec->MarshalMeta())},
      // Unknown keys are ignored, null leaves a field as it was, the last duplicate wins.
      {R"({"verbose":1,"zero":null,"mask":null})", R"({"poll":{"polls":8},"tx":{"sent":3}})"},
      {R"({"zero":true,"zero":false})", R"({"poll":{"polls":8},"tx":{"sent":3}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    RpcResult r = Query(c.params);
    // The message is evaluated only when the check fails, which is when an error exists to read.
    ASSERT_FALSE(r.error.has_value()) << r.error->message;
    EXPECT_EQ(J(r.result), c.result);
  }
}

// Clear takes precedence over meta: the answer is null instead of the descriptions. The follow-up
// query is empty because the counters are now zero.
TEST_F(GeneralCountersTest, ClearAnswersNull) {
  RpcResult r = Query(R"({"clear":true,"meta":true})");
  ASSERT_FALSE(r.error.has_value());
  EXPECT_TRUE(r.result.IsNull());
  EXPECT_EQ(sent, 0u);
  EXPECT_EQ(polls, 0u);
  EXPECT_EQ(J(Query("{}").result), "{}");
}

// ---- histogram ----

TEST(Int32Log2Histogram, BucketIndex) {
  // Bucket 32 holds 0. A positive v goes to 33 plus the whole part of its base-2 logarithm, so 2
  // and 3 share 34; a negative v goes to 31 minus that of its magnitude, so -4 goes to 29.
  // INT32_MIN has a bucket to itself.
  const std::vector<std::pair<int32_t, int>> cases = {
      {INT32_MIN, 0},      {INT32_MIN + 1, 1}, {-1073741824, 1}, {-1073741823, 2}, {-4, 29}, {-3, 30}, {-2, 30},
      {-1, 31},            {0, 32},            {1, 33},          {2, 34},          {3, 34},  {4, 35},  {1073741824, 63},
      {INT32_MAX, 63},
  };
  Int32Log2Histogram h;
  for (const auto& [v, bucket] : cases) {
    EXPECT_EQ(h.AddVal(v), bucket) << v;
  }
  EXPECT_EQ(h.Vec[34], 2u);
  EXPECT_EQ(h.Vec[0], 1u);
}

TEST(Int32Log2Histogram, WhiteListZeroTwo) {
  Int32Log2Histogram h;
  // List entries count from bucket 32, so 0 and 2 enable buckets 32 and 34. Each published range
  // starts just after the previous one, so 2 yields 1:3, and a tail up to INT32_MAX is added.
  h.InitWhiteList({0, 2});
  auto db = h.GetCountersDb("lat");
  EXPECT_EQ(db->Name, "lat");
  EXPECT_THAT(Names(db->Vec), ElementsAre("0", "1:3", "4:2147483647"));
  EXPECT_THAT(Names(db->GetObsCounters()), ElementsAre("Zero", "Pos1Pos3", "Pos4Pos2147483647"));
  for (const auto& r : db->Vec) {
    EXPECT_TRUE(r.DumpZero);
    EXPECT_EQ(r.Info, kScInfo);
  }
  EXPECT_EQ(J(db->MarshalValues(false)), R"({"0":0,"1:3":0,"4:2147483647":0})");

  // The values 1, 2 and 3 land in the middle range and 4, 1000 and INT32_MAX in the tail. The two
  // negatives appear nowhere, since no negative bucket is enabled.
  h.AddVals({0, 1, 2, 3, 4, 1000, INT32_MAX, -1, -7});
  EXPECT_EQ(J(db->MarshalValues(false)), R"({"0":1,"1:3":3,"4:2147483647":3})");
  // Folding twice must not count anything twice.
  EXPECT_EQ(J(db->MarshalValuesObs(false)), R"({"Pos1Pos3":3,"Pos4Pos2147483647":3,"Zero":1})");

  // The clear must also forget what was already folded; otherwise the middle range would show 4
  // after one more value.
  db->ClearValues();
  h.AddVals({3, 5});
  EXPECT_EQ(J(db->MarshalValues(false)), R"({"0":0,"1:3":1,"4:2147483647":1})");
}

TEST(Int32Log2Histogram, TimerSkewWhiteList) {
  Int32Log2Histogram h;
  // Entry 3 is the bucket for 4 to 7, but as the first one it reaches down to 0. Entry -32 is the
  // lowest bucket and takes in all negative values. Negative ranges are listed after the positive
  // ones.
  h.InitWhiteList({-32, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13});
  auto db = h.GetCountersDb("timer_skew");
  EXPECT_THAT(Names(db->Vec),
              ElementsAreArray({"0:7", "8:15", "16:31", "32:63", "64:127", "128:255", "256:511", "512:1023",
                                "1024:2047", "2048:4095", "4096:8191", "8192:2147483647", "-2147483648:-1"}));
  EXPECT_THAT(Names(db->GetObsCounters()),
              ElementsAreArray({"ZeroPos7", "Pos8Pos15", "Pos16Pos31", "Pos32Pos63", "Pos64Pos127", "Pos128Pos255",
                                "Pos256Pos511", "Pos512Pos1023", "Pos1024Pos2047", "Pos2048Pos4095",
                                "Pos4096Pos8191", "Pos8192Pos2147483647", "Neg2147483648Neg1"}));
  h.AddVals({-1, INT32_MIN, 0, 7, 8, 9000, 4095});
  auto vals = db->MarshalValues(false);
  EXPECT_EQ(J(*vals.Find("-2147483648:-1")), "2");
  EXPECT_EQ(J(*vals.Find("0:7")), "2");
  EXPECT_EQ(J(*vals.Find("8:15")), "1");
  EXPECT_EQ(J(*vals.Find("2048:4095")), "1");
  EXPECT_EQ(J(*vals.Find("8192:2147483647")), "1");
}

TEST(Int32Log2Histogram, MinMaxPublishesBothSides) {
  Int32Log2Histogram h;
  h.AddVal(5);
  // Enables distances 1 and 2 on both sides of zero. Zero itself joins the positive side, giving
  // 0:1, and each side gets its own tail.
  h.InitMinMax(1, 2);
  EXPECT_EQ(h.Vec[35], 0u);  // set-up clears the buckets
  auto db = h.GetCountersDb("h");
  EXPECT_THAT(Names(db->Vec), ElementsAre("0:1", "2:3", "4:2147483647", "-1", "-3:-2", "-2147483648:-4"));
  EXPECT_THAT(Names(db->GetObsCounters()),
              ElementsAre("ZeroPos1", "Pos2Pos3", "Pos4Pos2147483647", "Neg1", "Neg3Neg2", "Neg2147483648Neg4"));
  h.AddVals({0, 1, 2, 3, 4, -1, -2, -3, -4, INT32_MIN});
  // The second read has to give the same counts, so folding may not add anything again.
  for (int read = 0; read < 2; ++read) {
    EXPECT_EQ(J(db->MarshalValues(false)),
              R"({"-1":1,"-2147483648:-4":2,"-3:-2":2,"0:1":2,"2:3":2,"4:2147483647":1})");
  }

  Int32Log2Histogram zeroOnly;
  // Distance 0 is the zero bucket alone, so no negative range and no negative tail are published.
  zeroOnly.InitMinMax(0, 0);
  EXPECT_THAT(Names(zeroOnly.GetCountersDb("z")->Vec), ElementsAre("0", "1:2147483647"));
}

TEST(Int32Log2Histogram, TopBucketEnabledLeavesNoTail) {
  Int32Log2Histogram h;
  // These are the outermost buckets, 63 and 0, so each range already reaches the limit of int32_t
  // and nothing remains for a tail.
  h.InitWhiteList({31, -32});
  auto db = h.GetCountersDb("h");
  EXPECT_THAT(Names(db->Vec), ElementsAre("0:2147483647", "-2147483648:-1"));
  h.AddVals({INT32_MAX, 1, INT32_MIN, -1});
  EXPECT_EQ(J(db->MarshalValues(false)), R"({"-2147483648:-1":2,"0:2147483647":2})");
}

TEST(Int32Log2Histogram, SetUpFaults) {
  Int32Log2Histogram h;
  EXPECT_FAULT(h.InitMinMax(3, 2), "min is greater than max");
  EXPECT_FAULT(h.InitMinMax(0, 31), "max is greater than 30");
  EXPECT_FAULT(h.InitWhiteList(std::span<const int8_t>()), "no buckets");
  EXPECT_FAULT(h.InitWhiteList({0, -33}), "bucket is smaller than -32");
  EXPECT_FAULT(h.InitWhiteList({32}), "bucket is greater than 31");
  h.InitMinMax(0, 30);
  // Distances 0 to 30 around bucket 32 enable buckets 2 to 62. The outermost ones, 0, 1 and 63,
  // are left to the tails.
  EXPECT_EQ(h.Mask(), ~uint64_t{0} & ~uint64_t{3} & ~(uint64_t{1} << 63));
}

// Adding a value before any set-up is allowed, but with no enabled bucket the group has no
// records, even when zeros are asked for.
TEST(Int32Log2Histogram, UnsetPublishesNothing) {
  Int32Log2Histogram h;
  h.AddVal(3);
  auto db = h.GetCountersDb("h");
  EXPECT_TRUE(db->Vec.empty());
  EXPECT_EQ(J(db->MarshalValues(true)), "{}");
}

}  // namespace
}  // namespace zv
