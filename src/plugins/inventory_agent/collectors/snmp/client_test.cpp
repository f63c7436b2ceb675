// The client and its walks against an in-memory agent that answers GET,
// GETNEXT and GETBULK from a sorted table, with hooks for misbehaviour.
#include "plugins/inventory_agent/collectors/snmp/client.h"

#include <gtest/gtest.h>

#include <map>

namespace zv {
namespace {

using Oid = std::vector<uint32_t>;

// Turns a numeric OID into the text form that varbind names carry in the agent's answers.
std::string Dot(const Oid& o) { return snmp::OidText(o); }

// Stands in for the device and records each GETBULK. GetMany is not overridden, so a batched get
// reaches Get one list at a time through the base class.
class FakeAgent : public SnmpSession {
 public:
  // The keys are number vectors, not text, so iteration follows SNMP order: a row ending in 2
  // comes before one ending in 10, and a prefix comes before everything below it. Next depends on
  // this order.
  std::map<Oid, snmp::VarBind> table;
  int bulkCalls = 0;
  std::vector<uint32_t> maxRepsSeen;
  // The OIDs of each GETBULK as the client wrote them, which is without a leading dot.
  std::vector<std::vector<std::string>> bulkOids;
  uint32_t tooBigAbove = 0;      // answer tooBig while max-repetitions exceeds this
  int errorStatus = 0;           // answer every request with this status
  // Asked first on each GETBULK, with the call number counting from 0. A returned PDU replaces the
  // whole answer, so errorStatus, tooBigAbove and the table no longer matter for that call; an
  // empty optional falls through to them.
  std::function<std::optional<snmp::Pdu>(int call, const std::vector<std::string>&)> override;

  void Add(const std::string& oid, SnmpPdu::ValueKind) = delete;
  // Adding an OID that is already in the table replaces its row.
  void Int(const std::string& oid, int64_t v) {
    auto o = snmp::ParseOid(oid).value();
    table[o] = snmp::VarBind{Dot(o), snmp::kInteger, snmp::Value{v}};
  }
  void Str(const std::string& oid, const std::string& v) {
    auto o = snmp::ParseOid(oid).value();
    table[o] = snmp::VarBind{Dot(o), snmp::kOctetString, snmp::Value{v}};
  }

  Error Connect() override { return {}; }
  void Close() override {}
  std::string EngineID() const override { return ""; }

  // Gives the first row strictly after the given OID. The OID need not exist itself: a column root
  // leads to the column's first row. Past the last row the answer is an endOfMibView varbind that
  // carries the requested OID as its name.
  snmp::VarBind Next(const Oid& after) const {
    auto it = table.upper_bound(after);
    if (it == table.end()) return snmp::VarBind{Dot(after), snmp::kEndOfMibView, {}};
    return it->second;
  }

  Result<snmp::Pdu> Get(const ContextPtr&, snmp::OidList oids) override {
    // This is a failure of the call, not an answer with an error-status, so the client must not
    // count a response for it.
    if (oids.size() > 60) return Error::New("oid count (" + std::to_string(oids.size()) + ") is greater than MaxOids (60)");
    // A non-zero status points at the first varbind here, while GetNext and GetBulk leave the
    // index at 0. Tests that compare messages see this as "(index 1)" or "(index 0)".
    snmp::Pdu p{snmp::kResponse, 1, errorStatus, errorStatus ? 1 : 0, {}};
    for (const auto& s : oids) {
      auto o = snmp::ParseOid(s).value();
      auto it = table.find(o);
      // A missing row is reported in its own varbind and the PDU still succeeds, so the other OIDs
      // of the request keep their values.
      p.varbinds.push_back(it != table.end() ? it->second : snmp::VarBind{Dot(o), snmp::kNoSuchInstance, {}});
    }
    return p;
  }
  Result<snmp::Pdu> GetNext(const ContextPtr&, snmp::OidList oids) override {
    snmp::Pdu p{snmp::kResponse, 1, errorStatus, 0, {}};
    for (const auto& s : oids) p.varbinds.push_back(Next(snmp::ParseOid(s).value()));
    return p;
  }
  Result<snmp::Pdu> GetBulk(const ContextPtr&, snmp::OidList oids, uint8_t nonRep,
                            uint32_t maxReps) override {
    // The call is recorded before an answer is chosen, so refused requests show up in the three
    // records too. The tooBig test reads its whole series of attempts from them.
    int call = bulkCalls++;
    maxRepsSeen.push_back(maxReps);
    bulkOids.emplace_back(oids.begin(), oids.end());
    if (override)
      if (auto p = override(call, bulkOids.back())) return *p;
    snmp::Pdu p{snmp::kResponse, 1, errorStatus, 0, {}};
    if (errorStatus) return p;
    // The refusal carries no varbinds, so the client has to ask again with fewer repetitions to
    // get any rows.
    if (tooBigAbove && maxReps > tooBigAbove) {
      p.errorStatus = 1;
      return p;
    }
    // One cursor per requested OID. A repeater's cursor moves on with each repetition; a
    // non-repeater's is used once.
    std::vector<Oid> cur;
    for (const auto& s : oids) cur.push_back(snmp::ParseOid(s).value());
    for (size_t i = 0; i < nonRep && i < cur.size(); ++i) p.varbinds.push_back(Next(cur[i]));
    // Repetitions are the outer loop, so the rows of the columns are interleaved: two columns A
    // and B come back as A1, B1, A2, B2. The client has to sort varbinds to columns by position.
    for (uint32_t r = 0; r < maxReps; ++r)
      for (size_t i = nonRep; i < cur.size(); ++i) {
        auto vb = Next(cur[i]);
        p.varbinds.push_back(vb);
        // A cursor at the end of the table stays where it is, so the column answers endOfMibView
        // in all later repetitions and the positions of the other columns do not shift.
        if (vb.type != snmp::kEndOfMibView) cur[i] = snmp::ParseOid(vb.name).value();
      }
    return p;
  }
};

// A small device: ifTable with 5 rows of three columns, sysName and
// sysUpTime, and a tail after the interfaces.
void Fill(FakeAgent& a, int rows = 5) {
  // The insertion order does not matter because the map sorts the rows. The last row, added after
  // the loop, lies behind the interfaces, so a walk of the last column ends by leaving its subtree
  // and not at the end of the table.
  a.Str("1.3.6.1.2.1.1.5.0", "sw1");
  a.Int("1.3.6.1.2.1.1.3.0", 12345);
  for (int i = 1; i <= rows; ++i) {
    a.Str("1.3.6.1.2.1.2.2.1.2." + std::to_string(i), "eth" + std::to_string(i));
    a.Int("1.3.6.1.2.1.2.2.1.3." + std::to_string(i), 6);
    a.Int("1.3.6.1.2.1.2.2.1.5." + std::to_string(i), 1000000000);
  }
  a.Int("1.3.6.1.2.1.4.1.0", 1);
}

// Builds the client directly and so bypasses the checks of NewClient. The client owns the agent;
// the raw pointer lets a test change the table or the hooks after Connect and is valid only while
// the client lives.
struct Harness {
  explicit Harness(ClientConfig cfg = Defaults()) {
    auto a = std::make_unique<FakeAgent>();
    agent = a.get();
    Fill(*agent);
    client = std::make_unique<Client>(cfg, std::move(a));
    // An Error converts to true when it holds a failure, so EXPECT_FALSE and ASSERT_FALSE on an
    // Error mean that the call succeeded.
    EXPECT_FALSE(client->Connect());
  }
  // With 25 repetitions and five rows per column, a walk of the default table fits in one GETBULK.
  // Tests that need several rounds lower MaxRepetitions or add rows. RateLimitBps stays 0 and
  // Version stays empty.
  static ClientConfig Defaults() {
    ClientConfig c;
    c.Target = "127.0.0.1";
    c.Port = 161;
    c.Community = "public";
    c.MaxOidsPerGetBatch = 40;
    c.MaxRepeatingOidsPerPdu = 1024;
    c.MaxRepetitions = 25;
    return c;
  }
  FakeAgent* agent;
  std::unique_ptr<Client> client;
  ContextPtr ctx = Context::Background();
};

TEST(SnmpClientCreate, ChecksInOrder) {
  // Creation only needs a session object to hold, so the factory hands out an empty agent that is
  // never connected.
  struct : SnmpSessionFactory {
    Result<std::unique_ptr<SnmpSession>> NewSession(const ClientConfig&) const override {
      return std::unique_ptr<SnmpSession>(std::make_unique<FakeAgent>());
    }
  } fakes;
  // Each case spoils or changes one thing in a configuration that is otherwise accepted. Together
  // they show that an empty version is treated as v2c, and that version text is matched without
  // regard to case and with or without the "v".
  struct {
    std::function<void(ClientConfig&)> edit;
    const char* err;  // "" = ok
  } cases[] = {
      {[](ClientConfig& c) { c.Target = ""; }, "snmp: target is required"},
      {[](ClientConfig& c) { c.MaxOidsPerGetBatch = 0; },
       "snmp: maxOidsPerPdu must be > 0 (caller must run SnmpParams.ApplyDefaultsIfUnset upstream)"},
      {[](ClientConfig& c) { c.MaxRepeatingOidsPerPdu = -1; },
       "snmp: maxRepeatingOidsPerPdu must be > 0 (caller must run SnmpParams.ApplyDefaultsIfUnset upstream)"},
      {[](ClientConfig& c) { c.Community = ""; }, "snmp: community is required for SNMPv2c"},
      {[](ClientConfig& c) { c.Version = "V3"; }, "snmp: v3 credentials are required for SNMPv3"},
      {[](ClientConfig& c) { c.Version = "v1"; }, "snmp: unsupported version \"v1\""},
      {[](ClientConfig& c) { c.Version = "2C"; }, ""},
      {[](ClientConfig& c) { c.Version = "3"; c.V3 = SnmpV3Config{}; }, ""},
  };
  for (auto& c : cases) {
    ClientConfig cfg = Harness::Defaults();
    // Cleared so that the accepted cases also prove the default port is filled in.
    cfg.Port = 0;
    c.edit(cfg);
    auto r = NewClient(cfg, &fakes);
    EXPECT_EQ(r.ok() ? "" : r.error().Message(), c.err);
    if (r.ok()) {
      EXPECT_EQ(r.value()->Config().Port, 161);
    }
  }
  SnmpConnectParams p;
  // A negative port is replaced by the default just as zero is.
  p.Target = SnmpTarget{"10.0.0.1", -5, "udp"};
  p.Auth.Community = "public";
  // Creation refuses batch sizes that are not above zero, so the defaults have to be applied
  // before the parameters are handed over.
  p.Params.ApplyDefaultsIfUnset();
  auto c = NewClientFromParams(p, &fakes);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c.value()->Config().Port, 161);
  EXPECT_EQ(c.value()->Config().Timeout, std::chrono::milliseconds(15000));
  EXPECT_EQ(c.value()->Config().MaxRequests, 1000);
  EXPECT_EQ(c.value()->Config().MaxOidsPerWalk, 50000);
}

TEST(SnmpClientGet, BatchingCapsAndAccounting) {
  Harness h;
  std::vector<std::string> oids;
  // The same OID a hundred times: duplicates are neither merged nor dropped, which is why 100
  // values come back.
  for (int i = 0; i < 100; ++i) oids.push_back("1.3.6.1.2.1.1.5.0");
  auto r = h.client->GetBatched(h.ctx, oids);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->size(), 100u);
  auto m = h.client->Finalize(QueryStatus::OK, {});
  // At 40 OIDs per GET, 100 OIDs are split into 40, 40 and 20. Bytes are counted at a flat 40 per
  // OID, so 100 OIDs make 4000.
  EXPECT_EQ(m.RequestCount, 3u);
  EXPECT_EQ(m.OidsRequested, 100u);
  EXPECT_EQ(m.BytesSent, 4000u);

  ClientConfig cfg = Harness::Defaults();
  cfg.MaxRequests = 2;
  Harness capped(cfg);
  std::vector<SnmpPdu> partial;
  auto r2 = capped.client->GetBatched(capped.ctx, oids, &partial);
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.error().Message(), "snmp: max requests exceeded (2)");
  // The third GET is refused by the cap, and the two answered ones leave 2 x 40 varbinds for the
  // caller despite the error.
  EXPECT_EQ(partial.size(), 80u);
}

TEST(SnmpClientGet, ProtocolErrorStillCountsTheResponse) {
  Harness h;
  h.agent->errorStatus = 2;
  auto r = h.client->Get(h.ctx, {"1.3.6.1.2.1.1.5.0"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "snmp: GET error NoSuchName (index 1)");
  auto m = h.client->Finalize(QueryStatus::ERROR_OTHER, r.error());
  EXPECT_EQ(m.ResponseCount, 1u);
  EXPECT_EQ(m.ErrorMessage, "snmp: GET error NoSuchName (index 1)");
  // A code without a name falls back to its number.
  EXPECT_EQ(SnmpErrorStatusName(19), "SNMPError(19)");
}

TEST(SnmpClientGet, TooManyOidsCountedBeforeTheEngineRefuses) {
  Harness h;
  // Get does not split its list, so all 61 OIDs go to the session in one call. The request, its
  // OIDs and 61 x 40 = 2440 bytes are already counted when the session fails; only the response is
  // missing.
  std::vector<std::string> oids(61, "1.3.6.1.2.1.1.5.0");
  auto r = h.client->Get(h.ctx, oids);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "oid count (61) is greater than MaxOids (60)");
  auto m = h.client->Finalize(QueryStatus::ERROR_OTHER, {});
  EXPECT_EQ(m.RequestCount, 1u);
  EXPECT_EQ(m.OidsRequested, 61u);
  EXPECT_EQ(m.BytesSent, 2440u);
  EXPECT_EQ(m.ResponseCount, 0u);
}

TEST(SnmpClientRate, BurstAndDeadlineErrorsChangeNoCounter) {
  ClientConfig cfg = Harness::Defaults();
  cfg.RateLimitBps = 100;
  Harness h(cfg);
  // Three OIDs are charged 3 x 40 = 120 bytes. The bucket never holds more than 100, so waiting
  // could not help and the call fails at once.
  auto r = h.client->Get(h.ctx, {"1.3.6.1.2.1.1.5.0", "1.3.6.1.2.1.1.3.0", "1.3.6.1.2.1.4.1.0"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "rate: Wait(n=120) exceeds limiter's burst 100");
  ASSERT_TRUE(h.client->Get(h.ctx, {"1.3.6.1.2.1.1.5.0", "1.3.6.1.2.1.1.3.0"}).ok());  // 80 of 100
  auto [dl, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(50));
  auto r2 = h.client->Get(dl, {"1.3.6.1.2.1.1.5.0", "1.3.6.1.2.1.1.3.0"});  // needs 0.6 s more
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.error().Message(), "rate: Wait(n=80) would exceed context deadline");
  // Only the second call got past the limiter. The budget is taken before the counters change, so
  // the two refused calls leave no trace.
  EXPECT_EQ(h.client->Finalize(QueryStatus::OK, {}).RequestCount, 1u);
}

TEST(SnmpClientMeta, JsonKeysAndRepeatedFinalize) {
  Harness h;
  ASSERT_TRUE(h.client->Get(h.ctx, {"1.3.6.1.2.1.1.5.0"}).ok());
  auto a = h.client->Finalize(QueryStatus::OK, {});
  // Finalize does not close the accounting: a second call reports again with a later completion
  // time.
  auto b = h.client->Finalize(QueryStatus::OK, {});
  EXPECT_GE(b.CompletedAt, a.CompletedAt);
  EXPECT_EQ(a.OidsBound, a.OidsReceived);
  std::string j = json::Write(a.ToJson());
  // The key is left out altogether when there is no error.
  EXPECT_EQ(j.find("errorMessage"), std::string::npos);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. It
  // fixes the order of the keys and stops before queryTimeMs, whose value differs from run to run.
  EXPECT_EQ(j.rfind(R"({"requestCount":1,"responseCount":1,"oidsRequested":1,"oidsReceived":1,"oidsBound":1,"bytesSent":40,"bytesReceived":40,"queryTimeMs":)", 0), 0u) << j;
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  using namespace std::chrono;
  // Trailing zeros of the fraction are dropped, so 123 ms is written as .123, and a zero offset is
  // written as Z.
  EXPECT_EQ(FormatRFC3339Local(sys_days{2026y / March / 1} + 10h + 5min + 123ms), "2026-03-01T10:05:00.123Z");
  ::setenv("TZ", "CET-1", 1);
  ::tzset();
  // In a POSIX TZ string the offset counts westward, so CET-1 lies one hour east of UTC and 10:00
  // becomes 11:00+01:00. A whole second gets no fraction.
  EXPECT_EQ(FormatRFC3339Local(sys_days{2026y / March / 1} + 10h), "2026-03-01T11:00:00+01:00");
  ::unsetenv("TZ");
  ::tzset();
}

TEST(SnmpWalk, BulkWalkDeliversSubtreeInOrderWithAccounting) {
  Harness h;
  std::vector<std::string> names;
  ASSERT_FALSE(h.client->BulkWalk(h.ctx, "1.3.6.1.2.1.2.2.1.2", [&](const SnmpPdu& p) {
    names.push_back(p.Name + "=" + PduToString(p));
    return Error();
  }));
  EXPECT_EQ(names, (std::vector<std::string>{".1.3.6.1.2.1.2.2.1.2.1=eth1", ".1.3.6.1.2.1.2.2.1.2.2=eth2",
                                             ".1.3.6.1.2.1.2.2.1.2.3=eth3", ".1.3.6.1.2.1.2.2.1.2.4=eth4",
                                             ".1.3.6.1.2.1.2.2.1.2.5=eth5"}));
  auto m = h.client->Finalize(QueryStatus::OK, {});
  EXPECT_EQ(m.RequestCount, 1u);
  EXPECT_EQ(m.ResponseCount, 1u);
  // The agent sends 25 varbinds: 16 rows up to the end of the table, then 9 endOfMibView. The walk
  // stops at the first one outside the root, and only the 5 inside are counted as received.
  EXPECT_EQ(m.OidsReceived, 5u);
  EXPECT_EQ(m.BytesSent, 40u);  // one round: the response left the subtree

  Harness empty;
  int calls = 0;
  // All rows sort before this root, so the first varbind is already endOfMibView. An empty subtree
  // is a success without handler calls, but its request is still counted.
  ASSERT_FALSE(empty.client->BulkWalk(empty.ctx, "1.3.6.1.2.1.99", [&](const SnmpPdu&) { ++calls; return Error(); }));
  EXPECT_EQ(calls, 0);
  auto e = empty.client->Finalize(QueryStatus::OK, {});
  EXPECT_EQ(e.RequestCount, 1u);
  EXPECT_EQ(e.OidsRequested, 1u);
  EXPECT_EQ(e.ResponseCount, 1u);
  EXPECT_EQ(e.BytesSent, 40u);
}

TEST(SnmpWalk, MisbehavingDevicesEndWithClearErrors) {
  struct {
    const char* name;
    std::function<std::optional<snmp::Pdu>(int, const std::vector<std::string>&)> answer;
    const char* err;
  } cases[] = {
      {"repeats the cursor",
       [](int, const std::vector<std::string>& oids) {
         // The answer names the requested OID itself. Each name must be strictly greater than the
         // cursor, which starts at the root, so the first varbind already fails.
         return snmp::Pdu{snmp::kResponse, 1, 0, 0, {snmp::VarBind{"." + oids[0], snmp::kInteger, {int64_t(1)}}}};
       },
       "snmp: walk OID not increasing: .1.3.6.1.2.1.2.2.1.2"},
      {"steps back",
       [](int call, const std::vector<std::string>&) {
         // The first answer is accepted and moves the cursor to row 5. Row 3 in the second round
         // then lies behind it, so the check must carry over from one round to the next.
         std::string n = call == 0 ? ".1.3.6.1.2.1.2.2.1.2.5" : ".1.3.6.1.2.1.2.2.1.2.3";
         return snmp::Pdu{snmp::kResponse, 1, 0, 0, {snmp::VarBind{n, snmp::kInteger, {int64_t(1)}}}};
       },
       "snmp: walk OID not increasing: .1.3.6.1.2.1.2.2.1.2.3"},
      {"cycles inside one response",
       [](int, const std::vector<std::string>&) {
         // Checking only the last varbind against the requested OID would miss this, as row 1 is
         // still greater than the root. Each varbind has to be compared with the one before it.
         snmp::Pdu p{snmp::kResponse, 1, 0, 0, {}};
         for (const char* n : {".1.3.6.1.2.1.2.2.1.2.1", ".1.3.6.1.2.1.2.2.1.2.2", ".1.3.6.1.2.1.2.2.1.2.1"})
           p.varbinds.push_back(snmp::VarBind{n, snmp::kInteger, {int64_t(1)}});
         return p;
       },
       "snmp: walk OID not increasing: .1.3.6.1.2.1.2.2.1.2.1"},
      {"genErr",
       [](int, const std::vector<std::string>&) {
         // The varbind lies outside the walked root, so a walk that looked at it before the
         // error-status would take it for a normal end of the subtree.
         return snmp::Pdu{snmp::kResponse, 1, 5, 1, {snmp::VarBind{".1.3", snmp::kNull, {}}}};
       },
       "snmp: BulkWalk error GenErr (index 1)"},
  };
  for (auto& c : cases) {
    Harness h;
    h.agent->override = c.answer;
    Error e = h.client->BulkWalk(h.ctx, "1.3.6.1.2.1.2.2.1.2", [](const SnmpPdu&) { return Error(); });
    EXPECT_EQ(e.Message(), c.err) << c.name;
    EXPECT_EQ(h.client->LastErr().Message(), c.err);
  }
}

TEST(SnmpWalk, CapsNameRootAndWrapSentinel) {
  ClientConfig cfg = Harness::Defaults();
  cfg.MaxOidsPerWalk = 3;
  Harness h(cfg);
  int calls = 0;
  Error e = h.client->BulkWalk(h.ctx, "1.3.6.1.2.1.2.2.1.2", [&](const SnmpPdu&) { ++calls; return Error(); });
  // Rows up to the cap are delivered; the fourth row raises the error in place of a handler call.
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(e.Message(), "snmp: walk exceeded MaxOidsPerWalk: oid=1.3.6.1.2.1.2.2.1.2 cap=3");
  // The message adds the root and the cap, yet callers can still recognise the sentinel through
  // Is.
  EXPECT_TRUE(e.Is(ErrWalkTooBig()));

  ClientConfig one = Harness::Defaults();
  // The request cap belongs to the client, not to one walk: the first walk uses up the single
  // request and the second is refused.
  one.MaxRequests = 1;
  Harness r(one);
  ASSERT_FALSE(r.client->BulkWalk(r.ctx, "1.3.6.1.2.1.2.2.1.2", [](const SnmpPdu&) { return Error(); }));
  EXPECT_EQ(r.client->BulkWalk(r.ctx, "1.3.6.1.2.1.2.2.1.3", [](const SnmpPdu&) { return Error(); }).Message(),
            "snmp: max requests exceeded (1)");

  Harness cancelled;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  EXPECT_EQ(cancelled.client->BulkWalk(ctx, "1.3", [](const SnmpPdu&) { return Error(); }).Message(), "context canceled");
  // A cancelled context stops the walk before anything is counted.
  EXPECT_EQ(cancelled.client->Finalize(QueryStatus::OK, {}).RequestCount, 0u);
}

TEST(SnmpWalk, TableWalksKeyTheirRows) {
  Harness h;
  std::map<uint32_t, std::string> byIndex;
  ASSERT_FALSE(h.client->WalkTable(h.ctx, "1.3.6.1.2.1.2.2.1.2", [&](uint32_t i, const SnmpPdu& p) {
    byIndex[i] = PduToString(p);
  }));
  EXPECT_EQ(byIndex.size(), 5u);
  // WalkTable keys a row by the last number of its OID, here 3.
  EXPECT_EQ(byIndex[3], "eth3");
  std::vector<std::string> suffixes;
  ASSERT_FALSE(h.client->WalkTableSuffix(h.ctx, "1.3.6.1.2.1.2.2.1", [&](const std::string& s, const SnmpPdu&) {
    suffixes.push_back(s);
  }));
  EXPECT_EQ(suffixes.size(), 15u);
  // The suffix is what follows the root, without a leading dot. The root is one level above the
  // columns, so "2.1" is column 2, row 1, and three columns of five rows give 15 suffixes.
  EXPECT_EQ(suffixes.front(), "2.1");
}

// The columns a multi-column walk returns, rendered for comparison.
std::map<std::string, std::vector<std::string>> WalkColumns(Client& c, std::vector<std::string> roots,
                                                            std::vector<std::string> scalars, Error* err = nullptr) {
  // The handlers capture this map by reference, which is sound because they are used only inside
  // the BulkWalkColumns call below. A column that delivers nothing gets no entry.
  std::map<std::string, std::vector<std::string>> got;
  std::vector<Column> cols;
  for (const auto& s : scalars)
    cols.push_back(Column{s, [&got, s](const SnmpPdu& p) {
                            // The type is recorded too, since a missing instance has empty text
                            // and could not be told from an empty string otherwise.
                            got[s].push_back(TypeName(p.Type) + ":" + PduToString(p));
                            return Error();
                          }, true});
  for (const auto& r : roots)
    cols.push_back(Column{r, [&got, r](const SnmpPdu& p) {
                            got[r].push_back(p.Name + "=" + PduToString(p));
                            return Error();
                          }});
  Error e = c.BulkWalkColumns(Context::Background(), cols);
  // Without an error pointer the walk has to succeed; with one, the caller judges the error
  // itself.
  if (err) {
    *err = e;
  } else {
    EXPECT_FALSE(e) << e.Message();
  }
  return got;
}

TEST(SnmpWalkColumns, SameRowsAtEveryMaxRepetitions) {
  std::vector<std::string> roots{"1.3.6.1.2.1.2.2.1.2", "1.3.6.1.2.1.2.2.1.3", "1.3.6.1.2.1.2.2.1.5"};
  ClientConfig ref = Harness::Defaults();
  Harness h25(ref);
  auto want = WalkColumns(*h25.client, roots, {"1.3.6.1.2.1.1.5.0"});
  ASSERT_EQ(want["1.3.6.1.2.1.2.2.1.2"].size(), 5u);
  EXPECT_EQ(want["1.3.6.1.2.1.1.5.0"], std::vector<std::string>{"OctetString:sw1"});
  for (int reps : {1, 2, 3, 4, 7}) {
    ClientConfig cfg = Harness::Defaults();
    cfg.MaxRepetitions = reps;
    Harness h(cfg);
    EXPECT_EQ(WalkColumns(*h.client, roots, {"1.3.6.1.2.1.1.5.0"}), want) << "max-repetitions " << reps;
    // At one repetition five rows take at least five GETBULKs, yet the count is 1: a batch is
    // counted once and not once per round.
    EXPECT_EQ(h.client->Finalize(QueryStatus::OK, {}).RequestCount, 1u);  // one batch
  }
}

TEST(SnmpWalkColumns, EndedColumnLeavesThePdu) {
  Harness h;
  for (int i = 6; i <= 40; ++i) h.agent->Int("1.3.6.1.2.1.2.2.1.5." + std::to_string(i), 1);
  ClientConfig cfg = Harness::Defaults();
  cfg.MaxRepetitions = 4;
  Harness s(cfg);
  for (int i = 6; i <= 40; ++i) s.agent->Int("1.3.6.1.2.1.2.2.1.5." + std::to_string(i), 1);
  // At four repetitions the first round brings rows 1 to 4 of both columns. The second brings row
  // 5 of the short column and then leaves it, so from the third round on only the long column is
  // requested.
  auto got = WalkColumns(*s.client, {"1.3.6.1.2.1.2.2.1.2", "1.3.6.1.2.1.2.2.1.5"}, {});
  EXPECT_EQ(got["1.3.6.1.2.1.2.2.1.5"].size(), 40u);
  EXPECT_EQ(got["1.3.6.1.2.1.2.2.1.2"].size(), 5u);
  // After ifDescr ended only the other column is requested.
  EXPECT_EQ(s.agent->bulkOids.back().size(), 1u);
  EXPECT_EQ(s.agent->bulkOids.front().size(), 2u);
}

TEST(SnmpWalkColumns, TooBigHalvesThenFails) {
  ClientConfig cfg = Harness::Defaults();
  Harness h(cfg);
  h.agent->tooBigAbove = 3;
  auto got = WalkColumns(*h.client, {"1.3.6.1.2.1.2.2.1.2", "1.3.6.1.2.1.2.2.1.3"}, {});
  EXPECT_EQ(got["1.3.6.1.2.1.2.2.1.3"].size(), 5u);
  // Each refusal halves the value with integer division: 25, 12, 6, 3. The agent accepts 3, and as
  // five rows need further rounds at that size, only the first four calls are compared.
  EXPECT_EQ(std::vector<uint32_t>(h.agent->maxRepsSeen.begin(), h.agent->maxRepsSeen.begin() + 4),
            (std::vector<uint32_t>{25, 12, 6, 3}));

  Harness never(cfg);
  never.agent->tooBigAbove = 1;
  never.agent->override = [](int, const std::vector<std::string>&) {
    return std::optional<snmp::Pdu>(snmp::Pdu{snmp::kResponse, 1, 1, 0, {}});
  };
  Error e;
  WalkColumns(*never.client, {"1.3.6.1.2.1.2.2.1.2", "1.3.6.1.2.1.2.2.1.3"}, {}, &e);
  EXPECT_EQ(e.Message(),
            "snmp: BulkWalkColumns: batch starting at 1.3.6.1.2.1.2.2.1.2: snmp: BulkWalkColumns error TooBig (index 0)");
  // One repetition cannot be halved any further, so the refusal at 1 becomes the error of the
  // walk.
  EXPECT_EQ(never.agent->maxRepsSeen, (std::vector<uint32_t>{25, 12, 6, 3, 1}));
}

TEST(SnmpWalkColumns, ScalarsAndModes) {
  // A missing scalar instance gets a made-up NoSuchInstance varbind.
  Harness h;
  // The agent answers the request for the absent scalar with the next row in the table, which is
  // an interface row. The client must notice that the name does not match and not pass on that
  // foreign value.
  auto got = WalkColumns(*h.client, {"1.3.6.1.2.1.2.2.1.2"}, {"1.3.6.1.2.1.1.5.0", "1.3.6.1.2.1.1.9.0"});
  EXPECT_EQ(got["1.3.6.1.2.1.1.9.0"], std::vector<std::string>{"NoSuchInstance:"});
  // GETBULK returns the row after the requested OID, so the final .0 is cut off. Asking for the
  // full instance would skip past the wanted value.
  EXPECT_EQ(h.agent->bulkOids.front()[0], "1.3.6.1.2.1.1.5");  // non-repeater asks for the next OID

  // Only scalars: one GET, no GETBULK.
  Harness s;
  auto only = WalkColumns(*s.client, {}, {"1.3.6.1.2.1.1.5.0", "1.3.6.1.2.1.1.3.0"});
  EXPECT_EQ(only["1.3.6.1.2.1.1.3.0"], std::vector<std::string>{"Integer:12345"});
  EXPECT_EQ(s.agent->bulkCalls, 0);

  // One column per PDU: a GET for the scalars, then a walk per column.
  ClientConfig single = Harness::Defaults();
  single.MaxRepeatingOidsPerPdu = 1;
  Harness one(single);
  auto sep = WalkColumns(*one.client, {"1.3.6.1.2.1.2.2.1.2", "1.3.6.1.2.1.2.2.1.3"}, {"1.3.6.1.2.1.1.5.0"});
  EXPECT_EQ(sep["1.3.6.1.2.1.2.2.1.3"].size(), 5u);
  // One GET for the scalar plus one walk for each of the two columns.
  EXPECT_EQ(one.client->Finalize(QueryStatus::OK, {}).RequestCount, 3u);

  Harness bad;
  Error e = bad.client->BulkWalkColumns(bad.ctx, {Column{"1.3", nullptr}});
  // The message gives the column's position, and its root as well when there is one.
  EXPECT_EQ(e.Message(), "snmp: BulkWalkColumns: column 0 (1.3): Handle is required");
  e = bad.client->BulkWalkColumns(bad.ctx, {Column{"", [](const SnmpPdu&) { return Error(); }}});
  EXPECT_EQ(e.Message(), "snmp: BulkWalkColumns: column 0: Root is required");
}

TEST(SnmpWalkColumns, ColumnCapWrapsInBatchMessage) {
  ClientConfig cfg = Harness::Defaults();
  cfg.MaxOidsPerWalk = 2;
  Harness h(cfg);
  Error e;
  WalkColumns(*h.client, {"1.3.6.1.2.1.2.2.1.2", "1.3.6.1.2.1.2.2.1.3"}, {}, &e);
  // The sentinel stays recognisable even below the batch prefix, which names the first column of
  // the batch, while the inner text names the column that hit the cap.
  EXPECT_TRUE(e.Is(ErrWalkTooBig()));
  EXPECT_EQ(e.Message(),
            "snmp: BulkWalkColumns: batch starting at 1.3.6.1.2.1.2.2.1.2: snmp: walk exceeded MaxOidsPerWalk: "
            "oid=1.3.6.1.2.1.2.2.1.2 cap=2");
}

}  // namespace
}  // namespace zv
