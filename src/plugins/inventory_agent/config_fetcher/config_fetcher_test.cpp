// The fetcher against a real local HTTP backend, on a clock that runs
// faster than the wall clock so that aligned polls come in seconds.
#include "plugins/inventory_agent/config_fetcher/config_fetcher.h"

#include <gtest/gtest.h>

#include <future>

#include "../../../../tests/fake_backend.h"
#include "core/testutil.h"
#include "plugins/inventory_agent/common/cloud_http_client.h"
#include "plugins/inventory_agent/common/testing/fake_http_client.h"

namespace zv {
namespace {

using namespace std::chrono_literals;
using ::zv::testing::FakeBackend;

using ::zv::testing::FastClock;

class FetcherTest : public ::testing::Test {
 protected:
  FetcherTest() {
    CThreadCtxOptions o;
    o.rpcPort = 0;
    o.startTicking = false;
    o.sideJobs = SideJobMgrConf{10, 1};
    tctx = std::make_unique<CThreadCtx>(o);
    client = std::make_shared<CloudHttpClient>();
    EXPECT_FALSE(client->Init("tcp"));
  }
  ~FetcherTest() override {
    if (fetcher) fetcher->Close();
  }
  ConfigUpdateMessage Message(const std::string& interval, const std::string& jwt = "") {
    ConfigFetcherConfig c;
    c.SetDefault("7");
    c.TargetURL->Port = uint16_t(backend.Port());
    c.TargetURL->Host = "127.0.0.1";
    c.PollInterval = interval;
    CommonConfig common;
    common.SetDefault();
    common.JwtToken = jwt;
    return ConfigUpdateMessage{common, c};
  }
  // The fetcher reads the thread context's clock.
  // The real client against the local backend unless `http` is given.
  void Make(const ConfigUpdateMessage& m, std::shared_ptr<const Clock> clock, std::shared_ptr<HttpClient> http = nullptr) {
    tctx->SetClock(std::move(clock));
    auto f = ConfigFetcher::New(m, *tctx, "42", "agent-secret-token", http ? http : client, [this](const std::string& b) {
      delivered.push_back(b);
      return Error();
    });
    ASSERT_TRUE(f.ok()) << f.error().Message();
    fetcher = f.value();
  }
  // Runs the main loop's handlers that the fetcher sent.
  void Pump() {
    while (tctx->RunOnce()) {
    }
  }
  ::zv::testing::LogCapture logs;
  FakeBackend backend;
  std::unique_ptr<CThreadCtx> tctx;
  std::shared_ptr<CloudHttpClient> client;
  std::shared_ptr<ConfigFetcher> fetcher;
  std::vector<std::string> delivered;
};

TEST(FetcherInterval, Rules) {
  struct {
    const char* text;
    const char* err;  // "" = ok
  } cases[] = {
      {"45s", ""}, {"40s", ""}, {"30s", ""}, {"1m", ""}, {"15m", ""}, {"1h", ""}, {"37.5s", ""},
      {"25s", "configured fetch config (25s) is less than min allowed or can't be aligned (30s)"},
      {"7m", "configured fetch config (7m0s) is less than min allowed or can't be aligned (30s)"},
      {"2h", "configured fetch config (2h0m0s) is less than min allowed or can't be aligned (30s)"},
      {"soon", "failed to parse poll interval 'soon': time: invalid duration \"soon\""},
  };
  for (auto& c : cases) {
    auto r = ConfigFetcher::ValidatePollInterval(c.text);
    EXPECT_EQ(r.ok() ? "" : r.error().Message(), c.err) << c.text;
  }
  using namespace std::chrono;
  auto t = sys_days{2026y / December / 15} + 10h + 0min + 50s;
  EXPECT_EQ(ConfigFetcher::NextPoll(t, 45s), sys_days{2026y / December / 15} + 10h + 1min + 30s);
  EXPECT_EQ(ConfigFetcher::NextPoll(t, 1min), sys_days{2026y / December / 15} + 10h + 1min);
}

TEST_F(FetcherTest, PollsAtAlignedInstantsWithVersionsAndBasicAuth) {
  auto clock = std::make_shared<FastClock>(60.0, std::chrono::system_clock::now());
  Make(Message("45s"), clock);
  backend.SetFallback({200, R"({"configVersion":"v1"})"});
  fetcher->Start();
  ASSERT_TRUE(backend.WaitFor(1, 60s));
  fetcher->UpdateVersions("v1", "t1");
  ASSERT_TRUE(backend.WaitFor(3, 60s));
  auto seen = backend.SeenRequests();
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/control/unified-inventory/api/v2/inventory/remote-collection/config/42");
  EXPECT_EQ(seen[0].authorization, "Basic NDI6YWdlbnQtc2VjcmV0LXRva2Vu");  // 42:agent-secret-token
  EXPECT_EQ(seen[0].contentType, "application/json");
  EXPECT_EQ(seen[0].body, R"({"configVersion":"Boot","tasksVersion":"Boot"})");
  EXPECT_EQ(seen.back().body, R"({"configVersion":"v1","tasksVersion":"t1"})");
  // Delivered to the main loop, the second identical one counted as such.
  Pump();
  EXPECT_GE(delivered.size(), 2u);
  EXPECT_GE(fetcher->Counters().fetchNoChange.load(), 1u);
  EXPECT_EQ(fetcher->Counters().fetchCfgChanges.load(), 1u);
  EXPECT_EQ(fetcher->Counters().versionConfigChanged.load(), 1u);
  EXPECT_TRUE(logs.Contains("Send fetched configuration to MainLoop."));
}

TEST_F(FetcherTest, UnauthorizedDropsTheJwtAndTheRetryUsesBasic) {
  // Start just before an aligned instant so the first poll comes at once.
  auto now = std::chrono::system_clock::now();
  auto aligned = ConfigFetcher::NextPoll(now, 30s);
  auto clock = std::make_shared<FastClock>(1.0, aligned - 100ms);
  Make(Message("30s", "jwt-abc"), clock);
  backend.Push({401, R"({"error":"token expired"})"});
  backend.Push({200, "{}"});
  fetcher->Start();
  ASSERT_TRUE(backend.WaitFor(2, 60s));
  auto seen = backend.SeenRequests();
  EXPECT_EQ(seen[0].authorization, "Bearer jwt-abc");
  EXPECT_EQ(seen[1].authorization.rfind("Basic ", 0), 0u);
  // The retry waits its second; a loaded machine only makes the gap longer.
  EXPECT_GE(seen[1].at - seen[0].at, 900ms);
  EXPECT_EQ(fetcher->Counters().fetchJwtInvalidated.load(), 1u);
  EXPECT_TRUE(logs.Contains("Config fetch attempt 1/3: Received 401 Unauthorized. Invalidating JWT."));
}

TEST_F(FetcherTest, CancellationEndsTheRetryWaitAtOnce) {
  // A clock a thousand times slower than real time: the 1 s retry wait
  // lasts over a quarter of an hour, so only cancellation can end it in
  // time. The first poll is 10 virtual microseconds away.
  auto now = std::chrono::system_clock::now();
  auto clock = std::make_shared<FastClock>(0.001, ConfigFetcher::NextPoll(now, 30s) - 10us);
  auto m = Message("30s");
  m.Common->Verbose = true;  // the retry and shutdown lines are debug lines
  Make(m, clock);
  backend.SetFallback({500, std::string(10000, 'x')});
  fetcher->Start();
  ASSERT_TRUE(backend.WaitFor(1, 60s));
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!logs.Contains("Retrying config fetch in 1s...") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(logs.Contains("Retrying config fetch in 1s..."));
  auto closed = std::async(std::launch::async, [&] { fetcher->Close(); });
  ASSERT_EQ(closed.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(backend.SeenRequests().size(), 1u);
  EXPECT_TRUE(logs.Contains("ConfigFetcher shutting down during retry sleep."));
  // The non-200 body is logged redacted and cut.
  EXPECT_TRUE(logs.Contains("(Internal Server Error). Response body: " + std::string(2048, 'x') + "...(truncated)"));
}

TEST_F(FetcherTest, BackendDownIsRetriedAndCounted) {
  auto now = std::chrono::system_clock::now();
  auto clock = std::make_shared<FastClock>(10.0, ConfigFetcher::NextPoll(now, 30s) - 100ms);
  auto m = Message("30s");
  m.Fetcher->TargetURL->Port = 1;  // nothing listens
  Make(m, clock);
  fetcher->Start();
  for (int i = 0; i < 6000 && fetcher->Counters().fetchFailures.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(fetcher->Counters().fetchFailures.load(), 1u);
  EXPECT_EQ(fetcher->Counters().fetchAttempts.load(), 3u);
  EXPECT_EQ(fetcher->Counters().fetchAttemptsFailures.load(), 3u);
  EXPECT_TRUE(logs.Contains("All config fetch attempts failed after retries."));
}

TEST_F(FetcherTest, TransportErrorsAndFailedAnswersAreRetriedWithinOnePoll) {
  using ::zv::testing::FakeHttpClient;
  auto fake = std::make_shared<FakeHttpClient>();
  fake->Then(FakeHttpClient::Fails("Post \"http://127.0.0.1:8778/\": connection reset by peer"));
  fake->Then(FakeHttpClient::Status(503, "busy"));
  fake->Then(FakeHttpClient::Status(200, R"({"configVersion":"v9"})"));
  fake->Otherwise(FakeHttpClient::Hangs());  // the next poll waits for Close
  Make(Message("30s", "jwt-abc"), std::make_shared<FastClock>(60.0), fake);
  fetcher->Start();
  ASSERT_TRUE(fake->WaitForRequests(4));
  const auto& c = fetcher->Counters();
  EXPECT_EQ(c.fetchAttempts.load(), 4u);  // three for the first poll, one hanging
  EXPECT_EQ(c.fetchAttemptsFailures.load(), 2u);
  EXPECT_EQ(c.fetchSuccesses.load(), 1u);
  EXPECT_EQ(c.fetchFailures.load(), 0u);
  auto seen = fake->Requests();
  for (const auto& r : seen) EXPECT_EQ(::zv::testing::RequestHeader(r, "Authorization"), "Bearer jwt-abc");
  EXPECT_EQ(seen[0].body, R"({"configVersion":"Boot","tasksVersion":"Boot"})");
  EXPECT_EQ(seen[0].body, seen[2].body);  // a retry is the same request
  Pump();
  EXPECT_EQ(delivered, std::vector<std::string>{R"({"configVersion":"v9"})"});
  // A request in flight ends with the fetcher.
  auto closed = std::async(std::launch::async, [&] { fetcher->Close(); });
  ASSERT_EQ(closed.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(fake->RequestCount(), 4u);
}

TEST_F(FetcherTest, UpdatesArrivingDuringAFetchAreMergedNotLost) {
  CommonConfig quiet;  // a document's common section without a token
  ConfigFetcherConfig methodOnly;
  methodOnly.Method = "POST";
  auto newInterval = Message("2m", "jwt-new");
  struct Case {
    const char* name;
    std::vector<ConfigUpdateMessage> updates;
  } cases[] = {
      {"then two documents without the fetcher's section",
       {newInterval, {quiet, std::nullopt}, {std::nullopt, std::nullopt}}},
      {"then a section with the method only", {newInterval, {quiet, methodOnly}}},
  };
  // Lines logged so far that hold `text`.
  auto logged = [&](const std::string& text) {
    const std::string all = logs.Text();
    size_t n = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t changedBefore = logged("ConfigFetcher interval changed from 30s to 2m0s, resetting timer.");
    const size_t fullBefore = logged("ConfigFetcher inbound channel full, dropped config update message.");
    if (fetcher) fetcher->Close();
    auto clock = std::make_shared<FastClock>(60.0, std::chrono::system_clock::now());
    Make(Message("30s"), clock);
    size_t before = backend.SeenRequests().size();
    backend.Push({200, "{}", 0ms, /*held=*/true});
    fetcher->Start();
    ASSERT_TRUE(backend.WaitFor(before + 1, 60s));
    // Counted once applied, well or not: the count taken on arrival runs
    // ahead of the application.
    auto applied = [&] { return fetcher->Counters().updateConfigOk.load() + fetcher->Counters().updateConfigFailed.load(); };
    const uint64_t appliedBefore = applied();
    for (const auto& u : c.updates) fetcher->UpdateConfig(u);
    backend.Release();
    // The interval's line is logged after the update is counted: wait for both.
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while ((applied() == appliedBefore ||
            logged("ConfigFetcher interval changed from 30s to 2m0s, resetting timer.") == changedBefore) &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    ASSERT_GT(applied(), appliedBefore);
    EXPECT_EQ(fetcher->GetActiveConfig().PollInterval, "2m");
    EXPECT_EQ(logged("ConfigFetcher interval changed from 30s to 2m0s, resetting timer."), changedBefore + 1);
    EXPECT_GT(logged("ConfigFetcher inbound channel full, dropped config update message."), fullBefore);
    // The token of the first update reaches the next poll.
    ASSERT_TRUE(backend.WaitFor(before + 2, 60s));
    EXPECT_EQ(backend.SeenRequests()[before + 1].authorization, "Bearer jwt-new");
  }
}

TEST_F(FetcherTest, CreationAndUpdatesValidate) {
  auto bad = ConfigFetcher::New(Message("1m"), *tctx, "42", "", client, nullptr);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "AgentToken is empty");
  auto strict = ConfigFetcher::New(Message("25s"), *tctx, "42", "tok", client, nullptr);
  ASSERT_FALSE(strict.ok());
  EXPECT_TRUE(logs.Contains("Failed to parse and validate initial ConfigFetcher config"));

  auto clock = std::make_shared<FastClock>(60.0, std::chrono::system_clock::now());
  Make(Message("1m"), clock);
  fetcher->Start();
  fetcher->UpdateConfig(Message("7m"));  // refused: the old interval stays
  for (int i = 0; i < 12000 && fetcher->Counters().updateConfigFailed.load() == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(fetcher->Counters().updateConfigFailed.load(), 1u);
  EXPECT_EQ(fetcher->GetActiveConfig().PollInterval, "7m");  // the text received, for inspection
  ASSERT_TRUE(backend.WaitFor(2, 60s));
  // The refused interval never took effect: polling goes on at 1m.
  EXPECT_FALSE(logs.Contains("ConfigFetcher interval changed"));
}

}  // namespace
}  // namespace zv
