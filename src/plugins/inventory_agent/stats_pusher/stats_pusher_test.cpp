/*
 * Tests the metric names, the JSON payload and the timed pushes with their retries. The fixture
 * runs a real main loop but feeds it ticks by hand, replaces the HTTP client with a scripted one
 * and runs side jobs inline, so a test can drain the loop and then check requests and counters
 * without sleeping. Two clocks are involved: the timer's, which decides when to push, and the
 * context's fixed wall clock, which gives the time stamp header.
 */
#include "plugins/inventory_agent/stats_pusher/stats_pusher.h"

#include <gtest/gtest.h>

#include <mutex>

#include "core/sentry.h"
#include "core/testutil.h"
#include "plugins/inventory_agent/common/testing/fake_http_client.h"

namespace zv {
namespace {

using ::zv::testing::FakeHttpClient;
using ::zv::testing::RequestHeader;
using namespace std::chrono_literals;

TEST(StatsNames, ConvertedToLowerSnakeCase) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"inventory-agent", "inventory_agent"}, {"tasks publisher", "tasks_publisher"}, {"publishOk", "publish_ok"},
      {"failedHTTP", "failed_http"},          {"JSONData", "json_data"},              {"ifHCInOctets", "if_hc_in_octets"},
      {"v2c", "v_2_c"},                       {"  timerw.time skew ", "timerw_time_skew"}, {"a__b", "a__b"},
      {"sysUpTime2", "sys_up_time_2"},        {"CPU5min", "cpu_5_min"},              {"caf\xc3\xa9" "Bar", "caf\xc3\xa9" "bar"},
  };
  // The input is streamed into the message, so a failure names the case it belongs to.
  for (const auto& c : cases) EXPECT_EQ(MetricNamePart(c.in), c.out) << c.in;
}

// Covers the counter types the payload can hold and both reasons for leaving a record out. The
// records point at these locals, so the payload reads their values at the time of the call.
TEST(StatsPayload, ZeroCountersOnlyWhenShownWhenZero) {
  uint64_t sent = 12, idle = 0, gauge = 0;
  std::atomic<uint64_t> errs{3};
  uint32_t small = 7;
  double ratio = 0.5;
  std::string text = "up";
  CAtomicValue cell(int64_t(-4));
  auto db = NewCCounterDb("tasks publisher");
  // Two records must be missing from the result: idle is zero without DumpZero, and errs is 3 but
  // has SkipObs. currentTasks is zero as well and stays because of DumpZero.
  db->Add({CCounterRec{&sent, "publishOk", "", "num"}, CCounterRec{&idle, "idle", "", "num"},
           CCounterRec{.Counter = &gauge, .Name = "currentTasks", .DumpZero = true},
           CCounterRec{.Counter = &errs, .Name = "errs", .SkipObs = true}, CCounterRec{&small, "small", "", "num"},
           CCounterRec{&ratio, "ratio", "", ""}, CCounterRec{&text, "state", "", ""}, CCounterRec{&cell, "cell", "", ""},
           CCounterRec{std::function<uint64_t()>([] { return uint64_t(9); }), "fn", "", ""}});
  auto vec = NewCCounterDbVec("inventory-agent");
  vec->Add(db);
  auto payload = gentMeticsJsonPayload(vec);
  ASSERT_TRUE(payload.ok()) << payload.error().Message();
  EXPECT_EQ(payload.value(),
            R"([{"name":"inventory_agent_tasks_publisher_publish_ok","value":12},)"
            R"({"name":"inventory_agent_tasks_publisher_current_tasks","value":0},)"
            R"({"name":"inventory_agent_tasks_publisher_small","value":7},)"
            R"({"name":"inventory_agent_tasks_publisher_ratio","value":0.5},)"
            R"({"name":"inventory_agent_tasks_publisher_state","value":"up"},)"
            R"({"name":"inventory_agent_tasks_publisher_cell","value":"-4"},)"
            R"({"name":"inventory_agent_tasks_publisher_fn","value":9}])");
  // The record still points at ratio, so changing the variable is enough to make the next payload
  // fail.
  ratio = std::nan("");
  EXPECT_EQ(gentMeticsJsonPayload(vec).error().Message(), "failed to marshal metrics to JSON: json: unsupported value: NaN");
  EXPECT_EQ(gentMeticsJsonPayload(nullptr).error().Message(), "input CCounterDbVec cannot be nil");
}

// Reports sent to the error hook while a test runs.
struct Reports {
  Reports() {
    // The hook captures this object, so the destructor has to remove it before the members go
    // away.
    SetErrorReporter([this](const Error& e, bool, const std::string& component) {
      std::lock_guard lk(mu);
      seen.push_back(component + ": " + e.Message());
      return true;
    });
  }
  ~Reports() { SetErrorReporter(nullptr); }
  std::vector<std::string> Get() {
    // The lock is held while the list is copied, so callers work on a snapshot of their own.
    std::lock_guard lk(mu);
    return seen;
  }
  std::mutex mu;
  std::vector<std::string> seen;
};

// The integer division drops the 800 s past the hour. A whole hour is a multiple of every interval
// the pusher accepts, which keeps the expected push times easy to work out.
constexpr int64_t kTen = 1'700'000'000 / 3600 * 3600 + 10 * 3600;  // a whole hour, "10:00"

// The pusher on a main loop whose ticks the test feeds, with the scripted
// HTTP client as backend and push jobs run inline, so every push has ended
// when the loop has nothing left to serve.
class StatsPusherTest : public ::testing::Test {
 protected:
  StatsPusherTest() {
    CThreadCtxOptions o;
    o.rpcPort = 0;
    o.startTicking = false;
    o.sideJobs = SideJobMgrConf{.Inline = true};
    tctx = std::make_unique<CThreadCtx>(o);
    // Fixed at 1.5 s past the hour, apart from the timer's clock, so a time stamp taken from the
    // wrong one would show.
    tctx->SetClock(std::make_shared<::zv::testing::FixedClock>(std::chrono::system_clock::from_time_t(kTen) + 1500ms));
    sent = 5;
    auto db = NewCCounterDb("demo");
    db->Add({CCounterRec{&sent, "sentTotal", "", "num"}});
    counters = NewCCounterDbVec("inventory-agent");
    counters->Add(db);
  }
  ~StatsPusherTest() override {
    // The pusher holds a reference to the context and a timer on its loop, so it is closed and
    // released before the context is deleted.
    if (pusher) pusher->Close();
    pusher.reset();
    tctx->Delete();
  }
  StatsPusherConfigUpdateMessage Message(const std::string& interval, const std::string& jwt) {
    StatsPusherConfig c;
    c.SetDefault("7");
    c.PushInterval = interval;
    return StatsPusherConfigUpdateMessage{CommonConfig{false, jwt}, c};
  }
  void Make(const std::string& interval, const std::string& jwt = "jwt-stats") {
    // The callback captures the fixture and returns its current vector, so each push reads the
    // counters afresh.
    auto p = StatsPusher::NewStatsPusher(Message(interval, jwt), *tctx, "42", client, [this] { return counters; });
    ASSERT_TRUE(p.ok()) << p.error().Message();
    pusher = p.value();
    // Shortens the retry waits to 20 ms and 40 ms, since inline jobs really wait between attempts.
    pusher->SetRetryIntervalForTest(20ms);
  }
  void Ticks(int n) {
    for (int i = 0; i < n; ++i) {
      // Sends one tick and serves the loop until it is idle, so whatever that tick set off has
      // finished before the next one.
      tctx->GetTimerCtx().GetC().Send(0);
      while (tctx->RunOnce()) {
      }
    }
  }
  // Serves the loop; every push job submitted has then ended.
  void WaitJobs(uint64_t requests) {
    while (tctx->RunOnce()) {
    }
    const auto& c = pusher->Counters();
    EXPECT_EQ(c.pushRequests, requests);
    // Each finished job is either a success or a failure, so this sum also shows that none is
    // still open.
    EXPECT_EQ(c.pushSuccesses + c.pushFail, requests);
  }

  ::zv::testing::LogCapture logs;
  std::shared_ptr<FakeHttpClient> client = std::make_shared<FakeHttpClient>();
  std::unique_ptr<CThreadCtx> tctx;
  uint64_t sent = 0;
  CCounterDbVecPtr counters;
  std::shared_ptr<StatsPusher> pusher;
};

TEST_F(StatsPusherTest, PushesAtMultiplesOfTheInterval) {
  // The timer's clock takes milliseconds. It has to be set before Start, which works out the first
  // wait from it.
  tctx->GetTimerCtx().SetClockForTest((kTen + 200) * 1000);  // 10:03:20
  Make("5m");
  pusher->Start();
  // A tick stands for 10 ms: the 100 s from 10:03:20 to 10:05:00 are 10000 ticks, and one fewer
  // must not push.
  Ticks(9999);  // 10:04:59.99
  EXPECT_EQ(client->RequestCount(), 0u);
  Ticks(1);  // 10:05:00
  WaitJobs(1);
  auto seen = client->Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  // The config was built for agent "7", but the URL ends in the pusher's own id, 42.
  EXPECT_EQ(seen[0].url, "http://127.0.0.1:8778/control/unified-inventory/api/v2/inventory/remote-collection/stats/42");
  EXPECT_EQ(RequestHeader(seen[0], "Authorization"), "Bearer jwt-stats");
  EXPECT_EQ(RequestHeader(seen[0], "Content-Type"), "application/json");
  // The time stamp is the wall clock's (the context's), not the tick's.
  EXPECT_EQ(RequestHeader(seen[0], "X-Timestamp"), FormatRFC3339Nano(tctx->GetClock()->Now()));
  EXPECT_EQ(seen[0].body, R"([{"name":"inventory_agent_demo_sent_total","value":5}])");
  // 90 s: at multiples of 90 s since the epoch (10:06:00, then 10:07:30).
  ASSERT_FALSE(pusher->UpdateConfig(Message("90s", "")));
  EXPECT_EQ(pusher->GetActiveConfig().PushInterval, "90s");
  // The update re-armed the running timer at 10:05:00, and the next multiple of 90 s is 60 s away,
  // hence 6000 ticks and not 9000.
  Ticks(6000);  // 10:06:00
  WaitJobs(2);
  Ticks(8999);
  EXPECT_EQ(client->RequestCount(), 2u);
  Ticks(1);  // 10:07:30
  WaitJobs(3);
  ASSERT_EQ(client->RequestCount(), 3u);
  EXPECT_EQ(RequestHeader(client->Requests()[2], "Authorization"), "Bearer jwt-stats");  // an empty token kept the old one
}

TEST_F(StatsPusherTest, IntervalsThatCannotBeAlignedAreRefused) {
  // A refused config yields no pusher at all, only the error.
  auto p = StatsPusher::NewStatsPusher(Message("20s", "t"), *tctx, "42", client, [this] { return counters; });
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().Message(), "configured push interval (20s) is less than min allowed or can't be aligned (30s)");
  EXPECT_TRUE(logs.Contains("Failed to parse and validate initial StatsPusher config"));
  Make("5m");
  struct {
    const char* interval;
    const char* err;
  } cases[] = {
      {"20s", "configured push interval (20s) is less than min allowed or can't be aligned (30s)"},
      {"7m", "configured push interval (7m0s) is less than min allowed or can't be aligned (30s)"},
      {"soon", "failed to parse push interval 'soon': "},
  };
  for (const auto& c : cases) {
    Error e = pusher->UpdateConfig(Message(c.interval, ""));
    // Compares the start of the message only, because the text after "'soon': " comes from the
    // duration parser.
    EXPECT_EQ(e.Message().rfind(c.err, 0), 0u) << e.Message();
  }
  // The refused intervals leave the 5 minutes from creation in force.
  EXPECT_EQ(pusher->Interval(), std::chrono::minutes(5));
  // Three and not four: the refused creation above counted on an object of its own.
  EXPECT_EQ(pusher->Counters().updateConfigFailed, 3u);
  // A refused update is logged, not only counted.
  EXPECT_TRUE(logs.Contains("Failed to update StatsPusher config: configured push interval (7m0s)"));
}

TEST_F(StatsPusherTest, WithoutATokenNothingIsSent) {
  Make("5m", "");
  pusher->collectAndSendStats();
  pusher->collectAndSendStats();
  // Jobs without a token still count as requests and as failures, but not as attempts.
  WaitJobs(2);
  EXPECT_EQ(pusher->Counters().pushFailEmptyJwt, 2u);
  EXPECT_EQ(pusher->Counters().pushAttempts, 0u);
  EXPECT_EQ(client->RequestCount(), 0u);
  EXPECT_TRUE(logs.Contains("Stats push failed: No JWT token available for this job. Skipping push."));
}

TEST_F(StatsPusherTest, FailedAnswersAreRetriedAndOnlyNonRetryableOnesReported) {
  Reports reports;
  struct {
    int status;
    uint64_t invalidJwt;
    size_t reported;
  } cases[] = {{404, 0, 1}, {401, 3, 0}, {503, 0, 0}};
  uint64_t jobs = 0;
  // One pusher serves all cases, so the loop compares differences in the counters, not totals.
  Make("5m");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    size_t before = client->RequestCount();
    size_t reportsBefore = reports.Get().size();
    uint64_t invalidBefore = pusher->Counters().pushAttemptFailInvalidJwt;
    // Answers all requests of this case with the same status. The token in the body is there for
    // the redaction checks below.
    client->Otherwise(FakeHttpClient::Status(c.status, R"({"error":"no","jwtToken":"backend-secret"})"));
    pusher->collectAndSendStats();
    WaitJobs(++jobs);
    // Each of these statuses gets all three attempts; what differs is whether it is reported and
    // whether it counts as an invalid token.
    EXPECT_EQ(client->RequestCount() - before, 3u);
    EXPECT_EQ(pusher->Counters().pushAttemptFailInvalidJwt - invalidBefore, c.invalidJwt);
    EXPECT_EQ(reports.Get().size() - reportsBefore, c.reported);
  }
  EXPECT_EQ(pusher->Counters().pushFail, 3u);
  EXPECT_EQ(pusher->Counters().pushAttempts, 9u);
  // Only the 404 is reported, and once although it was answered three times.
  ASSERT_EQ(reports.Get().size(), 1u);
  // The prefix appears twice: the hook above puts the component in front, and the message starts
  // with the same word.
  EXPECT_EQ(reports.Get()[0].rfind("stats-pusher: stats-pusher: non-retryable HTTP status 404 (Not Found); response=", 0), 0u)
      << reports.Get()[0];
  EXPECT_EQ(reports.Get()[0].find("backend-secret"), std::string::npos);
  EXPECT_FALSE(logs.Contains("backend-secret"));
  EXPECT_TRUE(logs.Contains("Stats push side job failed"));
  // A transport error is retried like a failed answer; then the backend
  // recovers within the same push.
  client->Then(FakeHttpClient::Fails("Post \"http://127.0.0.1:8778/\": connection refused"));
  // Applies after the single scripted failure, so the second attempt succeeds.
  client->Otherwise(FakeHttpClient::Status(200, "{}"));
  pusher->collectAndSendStats();
  WaitJobs(++jobs);
  EXPECT_EQ(pusher->Counters().pushSuccesses, 1u);
  // Nine attempts from the three failed pushes plus two from this one.
  EXPECT_EQ(pusher->Counters().pushAttempts, 11u);
}

}  // namespace
}  // namespace zv
