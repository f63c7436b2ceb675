// The client and its walks against an in-memory agent that answers GET,
// GETNEXT and GETBULK from a sorted table, with hooks for misbehaviour.
#include "plugins/inventory_agent/collectors/snmp/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <map>
#include <sstream>
#include <thread>

namespace zv {
namespace {

using Oid = std::vector<uint32_t>;

std::string Dot(const Oid& o) { return snmp::OidText(o); }

// The test keeps its own pointer to this agent while the client owns it, so a test can change the
// hooks below or read the recorded calls at any point. GetMany is not overridden here, so a client
// given this agent gets the one-at-a-time default of SnmpSession, whatever window it asks for.
class FakeAgent : public SnmpSession {
 public:
  // Keyed by number, not by text: vectors compare component by component, which is the order a
  // walk relies on. Row 10 therefore sorts after row 9, where a text key would put it between 1
  // and 2.
  std::map<Oid, snmp::VarBind> table;
  int bulkCalls = 0;
  std::vector<uint32_t> maxRepsSeen;
  std::vector<std::vector<std::string>> bulkOids;
  // Zero turns the hook off. The check is "greater than", so with 3 a request for 6 repetitions is
  // refused and one for 3 is answered.
  uint32_t tooBigAbove = 0;      // answer tooBig while max-repetitions exceeds this
  int errorStatus = 0;           // answer every request with this status
  // Asked first by GetBulk, with the zero-based call number and the OIDs of the request. An empty
  // optional lets the table answer that call, so a test can forge one round and leave the others
  // alone. The name is legal because override is a keyword only in certain positions.
  std::function<std::optional<snmp::Pdu>(int call, const std::vector<std::string>&)> override;

  void Add(const std::string& oid, SnmpPdu::ValueKind) = delete;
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

  // The lookup is strict: a name that is itself in the table yields the one after it, which is
  // what lets a cursor advance. Past the last entry the asked name comes back with endOfMibView
  // instead of an error.
  snmp::VarBind Next(const Oid& after) const {
    auto it = table.upper_bound(after);
    if (it == table.end()) return snmp::VarBind{Dot(after), snmp::kEndOfMibView, {}};
    return it->second;
  }

  Result<snmp::Pdu> Get(const ContextPtr&, snmp::OidList oids) override {
    // Fails as a call, not as an answer with an error-status, so the client has a request to count
    // but no response.
    if (oids.size() > 60) return Error::New("oid count (" + std::to_string(oids.size()) + ") is greater than MaxOids (60)");
    // A forced status always blames the first varbind, which is where the "(index 1)" in the
    // expected messages comes from. The varbinds are filled in all the same.
    snmp::Pdu p{snmp::kResponse, 1, errorStatus, errorStatus ? 1 : 0, {}};
    for (const auto& s : oids) {
      auto o = snmp::ParseOid(s).value();
      auto it = table.find(o);
      // A missing name costs only its own position; the other OIDs of the request still get their
      // values, and the answer keeps the order of the request.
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
    // The recording comes before any hook or error, so refused and forged rounds show up in
    // maxRepsSeen and bulkOids too.
    int call = bulkCalls++;
    maxRepsSeen.push_back(maxReps);
    bulkOids.emplace_back(oids.begin(), oids.end());
    if (override)
      if (auto p = override(call, bulkOids.back())) return *p;
    // The two error answers below carry no varbinds. A forced status wins over tooBig, and both
    // come after the override hook.
    snmp::Pdu p{snmp::kResponse, 1, errorStatus, 0, {}};
    if (errorStatus) return p;
    if (tooBigAbove && maxReps > tooBigAbove) {
      p.errorStatus = 1;
      return p;
    }
    std::vector<Oid> cur;
    for (const auto& s : oids) cur.push_back(snmp::ParseOid(s).value());
    // Non-repeaters take one step each and stand at the front of the answer, before the first
    // repetition.
    for (size_t i = 0; i < nonRep && i < cur.size(); ++i) p.varbinds.push_back(Next(cur[i]));
    // Repetitions are the outer loop, so columns interleave: for ifDescr and ifType the answer
    // runs 2.1, 3.1, 2.2, 3.2 and so on. The client has to assign varbinds by position because of
    // this.
    for (uint32_t r = 0; r < maxReps; ++r)
      for (size_t i = nonRep; i < cur.size(); ++i) {
        auto vb = Next(cur[i]);
        p.varbinds.push_back(vb);
        // A column at the end of the table keeps its cursor and answers endOfMibView in each later
        // repetition. The answer thus keeps its full width and the positions of the other columns
        // do not shift.
        if (vb.type != snmp::kEndOfMibView) cur[i] = snmp::ParseOid(vb.name).value();
      }
    return p;
  }
};

// A small device: ifTable with 5 rows of three columns, sysName and
// sysUpTime, and a tail after the interfaces.
void Fill(FakeAgent& a, int rows = 5) {
  a.Str("1.3.6.1.2.1.1.5.0", "sw1");
  a.Int("1.3.6.1.2.1.1.3.0", 12345);
  for (int i = 1; i <= rows; ++i) {
    a.Str("1.3.6.1.2.1.2.2.1.2." + std::to_string(i), "eth" + std::to_string(i));
    a.Int("1.3.6.1.2.1.2.2.1.3." + std::to_string(i), 6);
    a.Int("1.3.6.1.2.1.2.2.1.5." + std::to_string(i), 1000000000);
  }
  // Sorts after the last interface column, so a walk of ifSpeed ends on a name outside its subtree
  // and not on endOfMibView.
  a.Int("1.3.6.1.2.1.4.1.0", 1);
}

// One client connected to one filled agent. Tests that need different limits pass an edited copy
// of Defaults(); the agent can still be changed after construction because it reads its table on
// each call.
struct Harness {
  explicit Harness(ClientConfig cfg = Defaults()) {
    auto a = std::make_unique<FakeAgent>();
    // Taken before the move below hands the agent to the client. The pointer stays good as long as
    // the client keeps its session.
    agent = a.get();
    Fill(*agent);
    client = std::make_unique<Client>(cfg, std::move(a));
    // An Error converts to true when it holds a failure, so EXPECT_FALSE means success here and
    // throughout these tests.
    EXPECT_FALSE(client->Connect());
  }
  // Version stays empty, which the client takes as v2c. The limits are chosen against the table: a
  // batch of 40 stays under the agent's 60, and 25 repetitions cover the 5 rows of a column in one
  // answer.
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

// Each case starts from a valid configuration and breaks or changes it in one respect, so the
// message names the check that fired. The accepted cases show that the version is matched without
// regard to case and that a bare "3" means v3.
TEST(SnmpClientCreate, ChecksInOrder) {
  // Hands out in-memory sessions, so the successful cases open no socket.
  struct : SnmpSessionFactory {
    Result<std::unique_ptr<SnmpSession>> NewSession(const ClientConfig&) const override {
      return std::unique_ptr<SnmpSession>(std::make_unique<FakeAgent>());
    }
  } fakes;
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
    // Cleared so that the accepted cases prove a zero port turns into 161.
    cfg.Port = 0;
    c.edit(cfg);
    auto r = NewClient(cfg, &fakes);
    EXPECT_EQ(r.ok() ? "" : r.error().Message(), c.err);
    if (r.ok()) {
      EXPECT_EQ(r.value()->Config().Port, 161);
    }
  }
  SnmpConnectParams p;
  // A negative port is replaced by the default as well, just like zero.
  p.Target = SnmpTarget{"10.0.0.1", -5, "udp"};
  p.Auth.Community = "public";
  // Has to run before the client is made: the batch limits must be above zero, and creation
  // rejects them otherwise, as the second and third cases above show.
  p.Params.ApplyDefaultsIfUnset();
  auto c = NewClientFromParams(p, &fakes);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c.value()->Config().Port, 161);
  EXPECT_EQ(c.value()->Config().Timeout, std::chrono::milliseconds(15000));
  EXPECT_EQ(c.value()->Config().MaxRequests, 1000);
  EXPECT_EQ(c.value()->Config().MaxOidsPerWalk, 50000);
}

// A v2c agent on a loopback port of its own that answers every GET with
// sysName "sw1", on its own thread.
class LoopbackAgent {
 public:
  // Binding to port 0 lets the kernel pick a free port, which getsockname then reads back. The
  // thread starts last, once the descriptor and port are set, since Serve uses the descriptor at
  // once.
  LoopbackAgent() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  // The order matters: raise the flag, wait for the thread, then close. Closing first would leave
  // Serve polling a descriptor number that may already belong to something else. The join can take
  // about 50 ms, the length of one poll.
  ~LoopbackAgent() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  void Serve() {
    // Large enough for any UDP datagram, so a request is not cut short.
    std::string buf(65536, '\0');
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The short wait is what lets the loop notice stop_ when no request comes in. A time-out and
      // a failed poll both just go round again.
      if (::poll(&p, 1, 50) != 1) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      auto m = snmp::DecodeV2cMessage(std::string_view(buf.data(), size_t(n)));
      // A datagram that does not decode gets no reply; the client would see that as silence.
      if (!m.ok()) continue;
      // Starting from a copy of the request keeps what the session needs to match the answer,
      // along with the names asked for. Only the type and the values are replaced.
      snmp::Pdu answer = m->pdu;
      answer.type = snmp::kResponse;
      for (auto& vb : answer.varbinds) vb = snmp::VarBind{vb.name, snmp::kOctetString, snmp::Value{std::string("sw1")}};
      const std::string out = snmp::EncodeV2cMessage(m->community, answer);
      ::sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<const sockaddr*>(&from), sizeof from);
    }
  }
  int fd_ = -1;
  uint16_t port_ = 0;
  // Written by the destroying thread and read by the serving one, hence atomic.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A time-out past what nanoseconds hold is a day, so a device that answers
// at once is read; it used to overflow into a time-out already over.
TEST(SnmpClientCreate, ATimeoutBeyondADayIsADay) {
  LoopbackAgent agent;
  // The first value is one millisecond more than a day (86,400,000 ms). The second is 10^19 ns,
  // above the 9.22 * 10^18 a signed 64-bit count can hold. The third is the largest input there
  // is.
  for (const int64_t ms : {int64_t{86'400'001}, int64_t{10'000'000'000'000}, std::numeric_limits<int64_t>::max()}) {
    SCOPED_TRACE(ms);
    SnmpConnectParams p;
    p.Target = SnmpTarget{"127.0.0.1", agent.port(), "udp"};
    p.Auth.Community = "public";
    p.Params.TimeoutMs = ms;
    p.Params.ApplyDefaultsIfUnset();
    // A null factory selects the engine's UDP session. A fake session would not wait on the
    // time-out, so only a real exchange shows that it is usable.
    auto c = NewClientFromParams(p, nullptr);
    ASSERT_TRUE(c.ok()) << c.error().Message();
    EXPECT_EQ(c.value()->Config().Timeout, std::chrono::hours(24));
    ASSERT_FALSE(c.value()->Connect());
    // Should the agent not answer, the test ends with the context.
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(20));
    auto r = c.value()->Get(ctx, {"1.3.6.1.2.1.1.5.0"});
    cancel();
    ASSERT_TRUE(r.ok()) << r.error().Message();
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ(PduToString(r->front()), "sw1");
    c.value()->Close();
  }
}

// With GETs in flight the figures describe what was really sent and
// answered, the same as one request at a time: a request the engine
// refuses before a packet counts, and answers before a failure count.
TEST(SnmpClientGet, AccountingWithGetsInFlightMatchesOneAtATime) {
  LoopbackAgent agent;
  // One OID more than the engine takes in a single GET; with a batch size of 61 it is not split.
  std::vector<std::string> sixtyOne(61, "1.3.6.1.2.1.1.5.0");
  std::vector<std::string> fortyAndABadOne(40, "1.3.6.1.2.1.1.5.0");
  // The 41st OID does not parse. With batches of 40 it lands alone in the second request, after
  // the first has been answered.
  fortyAndABadOne.push_back("1.3.6.1.2.1.1.x");
  struct Case {
    const char* what;
    int64_t perPdu;
    const std::vector<std::string>* oids;
    // Bytes are reckoned at a flat 40 per OID: 61 * 40 = 2440 for the refused request and 41 * 40
    // = 1640 for the two requests of the second case.
    uint64_t requests, oidsRequested, bytesSent, responses, oidsReceived;
  };
  const Case cases[] = {
      {"61 OIDs in one PDU: refused, counted", 61, &sixtyOne, 1, 61, 2440, 0, 0},
      {"40 answered, then a bad OID", 40, &fortyAndABadOne, 2, 41, 1640, 1, 40},
  };
  for (const Case& c : cases) {
    // Both windows are held to the same expected figures, which is the point of the test.
    for (int64_t window : {1, 4}) {
      SCOPED_TRACE(std::string(c.what) + ", window " + std::to_string(window));
      ClientConfig cfg = Harness::Defaults();
      cfg.Port = agent.port();
      cfg.Timeout = std::chrono::seconds(5);
      cfg.MaxOidsPerGetBatch = c.perPdu;
      cfg.MaxGetsInFlight = window;
      // Made without a factory so that the engine's session is used; FakeAgent has no requests in
      // flight to compare.
      auto client = NewClient(cfg);
      ASSERT_TRUE(client.ok());
      ASSERT_FALSE(client.value()->Connect());
      EXPECT_FALSE(client.value()->GetBatched(Context::Background(), *c.oids).ok());
      const QueryMetadata m = client.value()->Finalize(QueryStatus::ERROR_OTHER, Error::New("x"));
      EXPECT_EQ(m.RequestCount, c.requests);
      EXPECT_EQ(m.OidsRequested, c.oidsRequested);
      EXPECT_EQ(m.BytesSent, c.bytesSent);
      EXPECT_EQ(m.ResponseCount, c.responses);
      EXPECT_EQ(m.OidsReceived, c.oidsReceived);
    }
  }
}

TEST(SnmpClientGet, BatchingCapsAndAccounting) {
  Harness h;
  std::vector<std::string> oids;
  for (int i = 0; i < 100; ++i) oids.push_back("1.3.6.1.2.1.1.5.0");
  auto r = h.client->GetBatched(h.ctx, oids);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->size(), 100u);
  auto m = h.client->Finalize(QueryStatus::OK, {});
  // 100 OIDs in batches of 40 make requests of 40, 40 and 20.
  EXPECT_EQ(m.RequestCount, 3u);
  EXPECT_EQ(m.OidsRequested, 100u);
  EXPECT_EQ(m.BytesSent, 4000u);

  ClientConfig cfg = Harness::Defaults();
  // Room for two of the three batches. The third is refused before it is sent, and the 2 * 40
  // varbinds already gathered are still handed out through partial.
  cfg.MaxRequests = 2;
  Harness capped(cfg);
  std::vector<SnmpPdu> partial;
  auto r2 = capped.client->GetBatched(capped.ctx, oids, &partial);
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.error().Message(), "snmp: max requests exceeded (2)");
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
  // A code without a name of its own is shown by number.
  EXPECT_EQ(SnmpErrorStatusName(19), "SNMPError(19)");
}

TEST(SnmpClientGet, TooManyOidsCountedBeforeTheEngineRefuses) {
  Harness h;
  // Get does not split its list as GetBatched does, so all 61 OIDs reach the session in one
  // request. The request is counted before the call, the response only after an answer, which
  // gives 1 and 0.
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
  // The limit also sets the burst, so a request that costs more than 100 bytes could never pass
  // and fails at once. Three OIDs at 40 bytes each make 120.
  cfg.RateLimitBps = 100;
  Harness h(cfg);
  auto r = h.client->Get(h.ctx, {"1.3.6.1.2.1.1.5.0", "1.3.6.1.2.1.1.3.0", "1.3.6.1.2.1.4.1.0"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "rate: Wait(n=120) exceeds limiter's burst 100");
  ASSERT_TRUE(h.client->Get(h.ctx, {"1.3.6.1.2.1.1.5.0", "1.3.6.1.2.1.1.3.0"}).ok());  // 80 of 100
  auto [dl, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(50));
  // After the last request 20 of the 100 bytes remain and 80 are needed. The missing 60 take 0.6 s
  // to refill, longer than the 50 ms deadline, so the limiter refuses without waiting.
  auto r2 = h.client->Get(dl, {"1.3.6.1.2.1.1.5.0", "1.3.6.1.2.1.1.3.0"});  // needs 0.6 s more
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.error().Message(), "rate: Wait(n=80) would exceed context deadline");
  // Just the one request that passed the limiter counts; the budget is taken before any counter
  // moves.
  EXPECT_EQ(h.client->Finalize(QueryStatus::OK, {}).RequestCount, 1u);
}

TEST(SnmpClientMeta, JsonKeysAndRepeatedFinalize) {
  Harness h;
  ASSERT_TRUE(h.client->Get(h.ctx, {"1.3.6.1.2.1.1.5.0"}).ok());
  auto a = h.client->Finalize(QueryStatus::OK, {});
  // Finalize may be called more than once; each call gives a fresh snapshot and a new completion
  // time.
  auto b = h.client->Finalize(QueryStatus::OK, {});
  EXPECT_GE(b.CompletedAt, a.CompletedAt);
  EXPECT_EQ(a.OidsBound, a.OidsReceived);
  std::string j = json::Write(a.ToJson());
  EXPECT_EQ(j.find("errorMessage"), std::string::npos);
  // A prefix comparison that stops at queryTimeMs, because the elapsed time differs from run to
  // run. It pins the order of the keys as well as their values.
  EXPECT_EQ(j.rfind(R"({"requestCount":1,"responseCount":1,"oidsRequested":1,"oidsReceived":1,"oidsBound":1,"bytesSent":40,"bytesReceived":40,"queryTimeMs":)", 0), 0u) << j;
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  using namespace std::chrono;
  // Trailing zeros of the fraction are dropped, so 123 ms is written as .123, and a zero offset is
  // written as Z.
  EXPECT_EQ(FormatRFC3339Local(sys_days{2026y / March / 1} + 10h + 5min + 123ms), "2026-03-01T10:05:00.123Z");
  ::setenv("TZ", "CET-1", 1);
  ::tzset();
  // POSIX zone strings count westwards, so CET-1 lies one hour east of UTC and 10:00 becomes
  // 11:00+01:00. With no fraction the decimal point goes too.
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
  // The agent sent 25 varbinds, running on through the other columns to the end of its table. Only
  // the 5 inside the subtree are counted as received.
  EXPECT_EQ(m.OidsReceived, 5u);
  EXPECT_EQ(m.BytesSent, 40u);  // one round: the response left the subtree

  Harness empty;
  int calls = 0;
  // The root sorts after the whole table, so the agent answers endOfMibView. An empty subtree is a
  // success without a handler call, and its one request and response still count.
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
         // The asked names carry no leading dot while answered ones do, so it is added here. The
         // answer equals the cursor, and accepting it would repeat the same request without end.
         return snmp::Pdu{snmp::kResponse, 1, 0, 0, {snmp::VarBind{"." + oids[0], snmp::kInteger, {int64_t(1)}}}};
       },
       "snmp: walk OID not increasing: .1.3.6.1.2.1.2.2.1.2"},
      {"steps back",
       [](int call, const std::vector<std::string>&) {
         // The first answer moves the cursor to row 5; the second offers row 3, which is in the
         // subtree but behind the cursor.
         std::string n = call == 0 ? ".1.3.6.1.2.1.2.2.1.2.5" : ".1.3.6.1.2.1.2.2.1.2.3";
         return snmp::Pdu{snmp::kResponse, 1, 0, 0, {snmp::VarBind{n, snmp::kInteger, {int64_t(1)}}}};
       },
       "snmp: walk OID not increasing: .1.3.6.1.2.1.2.2.1.2.3"},
      {"answers every request with the same cycle",
       [](int, const std::vector<std::string>&) {
         // Rows 1, 2 and then 1 again: each name lies inside the subtree, so only the order check
         // can end this walk before a cap does.
         snmp::Pdu p{snmp::kResponse, 1, 0, 0, {}};
         for (const char* n : {".1.3.6.1.2.1.2.2.1.2.1", ".1.3.6.1.2.1.2.2.1.2.2", ".1.3.6.1.2.1.2.2.1.2.1"})
           p.varbinds.push_back(snmp::VarBind{n, snmp::kInteger, {int64_t(1)}});
         return p;
       },
       "snmp: walk OID not increasing: .1.3.6.1.2.1.2.2.1.2.1"},
      {"genErr",
       [](int, const std::vector<std::string>&) {
         // An error-status ends the walk before its varbinds are looked at; .1.3 would otherwise
         // fail as a name that does not increase.
         return snmp::Pdu{snmp::kResponse, 1, 5, 1, {snmp::VarBind{".1.3", snmp::kNull, {}}}};
       },
       "snmp: BulkWalk error GenErr (index 1)"},
  };
  for (auto& c : cases) {
    Harness h;
    h.agent->override = c.answer;
    Error e = h.client->BulkWalk(h.ctx, "1.3.6.1.2.1.2.2.1.2", [](const SnmpPdu&) { return Error(); });
    EXPECT_EQ(e.Message(), c.err) << c.name;
    // The failure returned to the caller is also the one the client remembers.
    EXPECT_EQ(h.client->LastErr().Message(), c.err);
  }
}

TEST(SnmpWalk, CapsNameRootAndWrapSentinel) {
  ClientConfig cfg = Harness::Defaults();
  // The column has 5 rows. The first 3 reach the handler and the fourth trips the cap, so a caller
  // is left holding partial rows when this error comes back.
  cfg.MaxOidsPerWalk = 3;
  Harness h(cfg);
  int calls = 0;
  Error e = h.client->BulkWalk(h.ctx, "1.3.6.1.2.1.2.2.1.2", [&](const SnmpPdu&) { ++calls; return Error(); });
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(e.Message(), "snmp: walk exceeded MaxOidsPerWalk: oid=1.3.6.1.2.1.2.2.1.2 cap=3");
  // The message adds the root and the cap, yet callers can still recognise the error by its
  // sentinel.
  EXPECT_TRUE(e.Is(ErrWalkTooBig()));

  ClientConfig one = Harness::Defaults();
  // The cap covers the whole life of a client, not one walk: the first walk spends the single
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
  // The context is checked before anything is counted or sent.
  EXPECT_EQ(cancelled.client->Finalize(QueryStatus::OK, {}).RequestCount, 0u);
}

// What a client takes in is counted as it arrives, by every path: a GET, a
// batch, a walk and a column walk stop at the budget with its error.
TEST(SnmpClientBudget, EveryPathStopsAtTheByteBudget) {
  // 50 values of 1000 bytes are about five times the small budget below and far within the large
  // one, so the outcome does not hinge on how names are counted.
  const std::string big(1000, 'x');
  auto fill = [&](FakeAgent& a) {
    for (int i = 1; i <= 50; ++i) a.Str("1.3.6.1.4.1.9.1." + std::to_string(i), big);
  };
  std::vector<std::string> oids;
  for (int i = 1; i <= 50; ++i) oids.push_back("1.3.6.1.4.1.9.1." + std::to_string(i));
  struct Case {
    const char* what;
    int64_t window;
    std::function<Error(Client&, const ContextPtr&)> run;
  };
  const Case cases[] = {
      {"get", 1,
       [&](Client& c, const ContextPtr& ctx) {
         // 40 values, some 40,000 bytes in a single answer: the budget applies within one response
         // too, not only between requests.
         auto r = c.Get(ctx, {oids.begin(), oids.begin() + 40});
         return r.ok() ? Error() : r.error();
       }},
      {"batch one at a time", 1,
       [&](Client& c, const ContextPtr& ctx) {
         auto r = c.GetBatched(ctx, oids);
         return r.ok() ? Error() : r.error();
       }},
      {"batch in flight", 4,
       [&](Client& c, const ContextPtr& ctx) {
         auto r = c.GetBatched(ctx, oids);
         return r.ok() ? Error() : r.error();
       }},
      {"walk", 1,
       [&](Client& c, const ContextPtr& ctx) {
         return c.BulkWalk(ctx, "1.3.6.1.4.1.9.1", [](const SnmpPdu&) { return Error(); });
       }},
      {"column walk", 1,
       [&](Client& c, const ContextPtr& ctx) {
         return c.BulkWalkColumns(ctx, {ColumnTable("1.3.6.1.4.1.9.1", [](uint32_t, const SnmpPdu&) {})});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ClientConfig cfg = Harness::Defaults();
    cfg.MaxResultBytes = 10'000;
    cfg.MaxGetsInFlight = c.window;
    Harness h(cfg);
    fill(*h.agent);
    Error e = c.run(*h.client, h.ctx);
    EXPECT_TRUE(e.Is(ErrResultTooLarge())) << e.Message();
    EXPECT_NE(e.Message().find("result exceeds the collection's byte budget of 10000 bytes"), std::string::npos)
        << e.Message();
    // Within the budget all of it comes in.
    cfg.MaxResultBytes = 1'000'000;
    Harness roomy(cfg);
    fill(*roomy.agent);
    EXPECT_FALSE(c.run(*roomy.client, roomy.ctx));
  }
}

TEST(SnmpWalk, TableWalksKeyTheirRows) {
  Harness h;
  std::map<uint32_t, std::string> byIndex;
  // The row key is the last component after the column root: ...2.2.1.2.3 arrives as index 3.
  ASSERT_FALSE(h.client->WalkTable(h.ctx, "1.3.6.1.2.1.2.2.1.2", [&](uint32_t i, const SnmpPdu& p) {
    byIndex[i] = PduToString(p);
  }));
  EXPECT_EQ(byIndex.size(), 5u);
  EXPECT_EQ(byIndex[3], "eth3");
  std::vector<std::string> suffixes;
  // Rooted one level higher, at the table entry, so the suffix holds column and row: "2.1" is
  // column 2, row 1. Three columns of 5 rows give 15.
  ASSERT_FALSE(h.client->WalkTableSuffix(h.ctx, "1.3.6.1.2.1.2.2.1", [&](const std::string& s, const SnmpPdu&) {
    suffixes.push_back(s);
  }));
  EXPECT_EQ(suffixes.size(), 15u);
  EXPECT_EQ(suffixes.front(), "2.1");
}

// The columns a multi-column walk returns, rendered for comparison.
std::map<std::string, std::vector<std::string>> WalkColumns(Client& c, std::vector<std::string> roots,
                                                            std::vector<std::string> scalars, Error* err = nullptr) {
  std::map<std::string, std::vector<std::string>> got;
  std::vector<Column> cols;
  // Scalars are marked as non-repeaters and put ahead of the table columns. Each lambda copies its
  // root but refers to the shared map, which is fine because handlers run only during the call
  // below.
  for (const auto& s : scalars)
    cols.push_back(Column{s, [&got, s](const SnmpPdu& p) {
                            // The type is part of the text so that a made-up exception varbind
                            // cannot be mistaken for an empty string.
                            got[s].push_back(TypeName(p.Type) + ":" + PduToString(p));
                            return Error();
                          }, true});
  for (const auto& r : roots)
    cols.push_back(Column{r, [&got, r](const SnmpPdu& p) {
                            got[r].push_back(p.Name + "=" + PduToString(p));
                            return Error();
                          }});
  Error e = c.BulkWalkColumns(Context::Background(), cols);
  // A caller that passes err expects to examine a failure; without it the walk must succeed.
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
  // With 25 repetitions all 5 rows fit into one answer, which makes this run the reference for
  // those that need several rounds.
  Harness h25(ref);
  auto want = WalkColumns(*h25.client, roots, {"1.3.6.1.2.1.1.5.0"});
  ASSERT_EQ(want["1.3.6.1.2.1.2.2.1.2"].size(), 5u);
  EXPECT_EQ(want["1.3.6.1.2.1.1.5.0"], std::vector<std::string>{"OctetString:sw1"});
  // Values below 5 split the rows over several rounds, some with the end of a column in the middle
  // of an answer; 7 runs past the end in the first one.
  for (int reps : {1, 2, 3, 4, 7}) {
    ClientConfig cfg = Harness::Defaults();
    cfg.MaxRepetitions = reps;
    Harness h(cfg);
    EXPECT_EQ(WalkColumns(*h.client, roots, {"1.3.6.1.2.1.1.5.0"}), want) << "max-repetitions " << reps;
    // A batch of columns counts as one request however many GETBULK rounds it takes. At one
    // repetition, 5 rows need at least 5 rounds.
    EXPECT_EQ(h.client->Finalize(QueryStatus::OK, {}).RequestCount, 1u);  // one batch
  }
}

TEST(SnmpWalkColumns, EndedColumnLeavesThePdu) {
  Harness h;
  for (int i = 6; i <= 40; ++i) h.agent->Int("1.3.6.1.2.1.2.2.1.5." + std::to_string(i), 1);
  ClientConfig cfg = Harness::Defaults();
  // ifDescr has 5 rows: the first round brings rows 1 to 4, the second brings row 5 and then a
  // name outside the subtree, which ends the column. ifSpeed, with 40 rows, goes on alone.
  cfg.MaxRepetitions = 4;
  Harness s(cfg);
  for (int i = 6; i <= 40; ++i) s.agent->Int("1.3.6.1.2.1.2.2.1.5." + std::to_string(i), 1);
  auto got = WalkColumns(*s.client, {"1.3.6.1.2.1.2.2.1.2", "1.3.6.1.2.1.2.2.1.5"}, {});
  EXPECT_EQ(got["1.3.6.1.2.1.2.2.1.5"].size(), 40u);
  EXPECT_EQ(got["1.3.6.1.2.1.2.2.1.2"].size(), 5u);
  // After ifDescr ended only the other column is requested.
  EXPECT_EQ(s.agent->bulkOids.back().size(), 1u);
  EXPECT_EQ(s.agent->bulkOids.front().size(), 2u);
}

// Each varbind of an answer belongs to the column at its position; what it
// carries there decides. The first answer is written by hand, later rounds
// are the agent's own.
TEST(SnmpWalkColumns, PositionDecidesWhatAVarbindDoes) {
  const std::string A = "1.3.6.1.2.1.2.2.1.2", B = "1.3.6.1.2.1.2.2.1.3";
  struct {
    const char* name;
    std::vector<std::string> first;  // "!" before a name: noSuchInstance
    // Row indexes in the order the handler must see them. In the first case rows 3, 1, 2 are
    // delivered as they arrive, followed by 4 and 5 from the next round.
    const char* rowsA;
    const char* rowsB;
    // The cursors expected in the second GETBULK. They follow the highest name seen, not the last
    // one: after rows 3, 1, 2 the walk asks from row 3. An ended column is absent. Empty when the
    // walk fails in the first round.
    std::vector<std::string> secondAsk;
    const char* err;
  } cases[] = {
      {"rows out of order within one answer", {A + ".3", B + ".2", A + ".1", B + ".1", A + ".2", B + ".3"},
       "3 1 2 4 5", "2 1 3 4 5", {A + ".3", B + ".3"}, ""},
      {"rows repeated within one answer", {A + ".1", B + ".1", A + ".1", B + ".1", A + ".2", B + ".2"},
       "1 2 3 4 5", "1 2 3 4 5", {A + ".2", B + ".2"}, ""},
      {"a name past the subtree ends the column; its later positions are ignored",
       {A + ".1", B + ".1", "1.3.6.1.2.1.2.2.1.5.1", B + ".2", A + ".2", B + ".3"}, "1", "1 2 3 4 5", {B + ".3"},
       ""},
      {"an exception ends the column", {A + ".1", B + ".1", "!" + A + ".1", B + ".2", A + ".2", B + ".3"}, "1",
       "1 2 3 4 5", {B + ".3"}, ""},
      {"a name below the request cursor fails, outside the subtree too", {A + ".1", "1.3.6.1.2.1.1.5.0"}, "1", "",
       {}, "snmp: walk OID not increasing: .1.3.6.1.2.1.1.5.0"},
      {"a name equal to the request cursor fails", {A + ".1", B}, "1", "", {},
       "snmp: walk OID not increasing: .1.3.6.1.2.1.2.2.1.3"},
  };
  for (auto& c : cases) {
    Harness h;
    h.agent->override = [&](int call, const std::vector<std::string>&) -> std::optional<snmp::Pdu> {
      // From the second call on the table answers, so the remaining rows show whether the client
      // resumed from the right place.
      if (call > 0) return std::nullopt;
      snmp::Pdu p{snmp::kResponse, 1, 0, 0, {}};
      for (const auto& n : c.first) {
        if (n[0] == '!') {
          p.varbinds.push_back(snmp::VarBind{"." + n.substr(1), snmp::kNoSuchInstance, {}});
          continue;
        }
        auto it = h.agent->table.find(snmp::ParseOid(n).value());
        // A name without an entry, such as the bare root of B, still needs a varbind; its value
        // does not matter because the walk fails on the name.
        p.varbinds.push_back(it != h.agent->table.end() ? it->second
                                                        : snmp::VarBind{"." + n, snmp::kInteger, {int64_t(0)}});
      }
      return p;
    };
    Error e;
    auto got = WalkColumns(*h.client, {A, B}, {}, &e);
    // Builds the expected text from an index list: for A, "3 1" becomes
    // .1.3.6.1.2.1.2.2.1.2.3=eth3 and ...2.1=eth1. The last digit of the root tells the ifDescr
    // column from ifType, whose rows all hold 6.
    auto rows = [](const std::string& root, const char* indexes) {
      std::vector<std::string> out;
      std::istringstream in(indexes);
      for (std::string i; in >> i;)
        out.push_back("." + root + "." + i + "=" + (root.back() == '2' ? "eth" + i : std::string("6")));
      return out;
    };
    EXPECT_EQ(e.Message(), *c.err ? "snmp: BulkWalkColumns: batch starting at " + A + ": " + c.err : "") << c.name;
    // Checked for failing cases too: rows delivered before the bad varbind stay delivered.
    EXPECT_EQ(got[A], rows(A, c.rowsA)) << c.name;
    EXPECT_EQ(got[B], rows(B, c.rowsB)) << c.name;
    if (!c.secondAsk.empty()) {
      ASSERT_GE(h.agent->bulkOids.size(), 2u) << c.name;
      EXPECT_EQ(h.agent->bulkOids[1], c.secondAsk) << c.name;
    }
  }
}

TEST(SnmpWalkColumns, TooBigHalvesThenFails) {
  ClientConfig cfg = Harness::Defaults();
  Harness h(cfg);
  // Halving rounds down: 25, 12, 6, 3. Three is no longer above the limit, so the walk carries on
  // from there and loses no rows. Later rounds append to the record, so only its first four
  // entries are compared.
  h.agent->tooBigAbove = 3;
  auto got = WalkColumns(*h.client, {"1.3.6.1.2.1.2.2.1.2", "1.3.6.1.2.1.2.2.1.3"}, {});
  EXPECT_EQ(got["1.3.6.1.2.1.2.2.1.3"].size(), 5u);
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
  // One repetition is the floor. When even that is tooBig there is nothing left to halve, and the
  // error-status is reported.
  EXPECT_EQ(never.agent->maxRepsSeen, (std::vector<uint32_t>{25, 12, 6, 3, 1}));
}

TEST(SnmpWalkColumns, ScalarsAndModes) {
  // A missing scalar instance gets a made-up NoSuchInstance varbind.
  Harness h;
  // sysName exists and 1.3.6.1.2.1.1.9.0 does not. The agent's next name after the missing one
  // belongs to another object, so it must not be passed off as the scalar's value.
  auto got = WalkColumns(*h.client, {"1.3.6.1.2.1.2.2.1.2"}, {"1.3.6.1.2.1.1.5.0", "1.3.6.1.2.1.1.9.0"});
  EXPECT_EQ(got["1.3.6.1.2.1.1.9.0"], std::vector<std::string>{"NoSuchInstance:"});
  // GETBULK returns the name after the one asked, so the final .0 is removed first: after ...1.5
  // comes ...1.5.0. Asking for ...1.5.0 itself would skip the value.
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
  // One GET for the scalar and one walk for each of the two columns.
  EXPECT_EQ(one.client->Finalize(QueryStatus::OK, {}).RequestCount, 3u);

  Harness bad;
  // The message gives the position and root of the column, so a mistake in a long column list can
  // be found.
  Error e = bad.client->BulkWalkColumns(bad.ctx, {Column{"1.3", nullptr}});
  EXPECT_EQ(e.Message(), "snmp: BulkWalkColumns: column 0 (1.3): Handle is required");
  e = bad.client->BulkWalkColumns(bad.ctx, {Column{"", [](const SnmpPdu&) { return Error(); }}});
  EXPECT_EQ(e.Message(), "snmp: BulkWalkColumns: column 0: Root is required");
}

TEST(SnmpWalkColumns, ColumnCapWrapsInBatchMessage) {
  ClientConfig cfg = Harness::Defaults();
  // Both columns have 5 rows, so either would pass the cap. Their varbinds alternate with ifDescr
  // first, so the error names that column.
  cfg.MaxOidsPerWalk = 2;
  Harness h(cfg);
  Error e;
  WalkColumns(*h.client, {"1.3.6.1.2.1.2.2.1.2", "1.3.6.1.2.1.2.2.1.3"}, {}, &e);
  // The sentinel is still found through both layers of wrapping, the cap message and the batch
  // message.
  EXPECT_TRUE(e.Is(ErrWalkTooBig()));
  EXPECT_EQ(e.Message(),
            "snmp: BulkWalkColumns: batch starting at 1.3.6.1.2.1.2.2.1.2: snmp: walk exceeded MaxOidsPerWalk: "
            "oid=1.3.6.1.2.1.2.2.1.2 cap=2");
}

}  // namespace
}  // namespace zv
