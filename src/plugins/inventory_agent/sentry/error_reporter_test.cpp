/*
 * Drives the error reporter against a fake HTTP backend and checks what arrives there, what is
 * returned and what is counted. The fixture builds a thread context and an HTTP client, and each
 * test shapes a configuration, creates and starts a reporter from it, then reads back the recorded
 * requests. Queued events leave on the reporter's worker thread, so those tests wait for the
 * backend before they look; crash and fatal events are sent within the call, so their results can
 * be checked on return. Teardown closes the reporter before the thread context goes.
 */
#include "plugins/inventory_agent/sentry/error_reporter.h"

#include <gtest/gtest.h>

#include <future>

#include "../../../../tests/fake_backend.h"
#include "base/context.h"
#include "base/fault.h"
#include "core/testutil.h"
#include "plugins/inventory_agent/common/cloud_http_client.h"

namespace zv {
namespace {

using ::zv::testing::FakeBackend;
using namespace std::chrono_literals;

TEST(SentryStack, FramesOfTheAgentsOwnDumps) {
  auto frames = parseStacktrace(
      "/opt/zv/bin/zv-inventory-agent(zv::Tasks::OnEvent(void*)+0x1d) [0x55d1]\n"
      "\n"
      "  /lib/x86_64-linux-gnu/libc.so.6(+0x2724a) [0x7f00]\n"
      "[0x7f12]\n"
      "/opt/zv/bin/zv-inventory-agent(main+0x5) [0x55d2]\n");
  // Five lines give three frames: the blank line and the bare "[0x7f12]" line yield none, so the
  // indexes below skip them.
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].File, "/opt/zv/bin/zv-inventory-agent");
  EXPECT_EQ(frames[0].Function, "zv::Tasks::OnEvent(void*)");
  EXPECT_EQ(frames[0].Offset, "+0x1d");
  // With nothing before the "+" in the parentheses the function stays empty, while the offset is
  // still taken.
  EXPECT_EQ(frames[1].Function, "");
  EXPECT_EQ(frames[1].Offset, "+0x2724a");
  EXPECT_EQ(frames[2].Function, "main");
  EXPECT_TRUE(parseStacktrace("").empty());
  // A real dump of this thread: its frames carry the symbols the agent exports.
  auto live = parseStacktrace(CaptureStackTrace(0));
  ASSERT_FALSE(live.empty());
  // Given 0, the capture is expected to include its own frame; searching all frames keeps the
  // check independent of where that frame stands.
  bool found = false;
  for (const auto& f : live) found |= f.Function.find("zv::CaptureStackTrace") != std::string::npos;
  EXPECT_TRUE(found);
}

class SentryTest : public ::testing::Test {
 protected:
  SentryTest() {
    CThreadCtxOptions o;
    o.rpcPort = 0;
    o.startTicking = false;
    o.sideJobs = SideJobMgrConf{10, 1};
    tctx = std::make_unique<CThreadCtx>(o);
    client = std::make_shared<CloudHttpClient>();
    EXPECT_FALSE(client->Init("tcp"));
  }
  // The order matters: the reporter holds a plain pointer to the thread context, so it is closed
  // and released before the context is deleted.
  ~SentryTest() override {
    if (sentry) sentry->Close();
    sentry.reset();
    tctx->Delete();
  }
  // The defaults are set for agent "7" while Make passes "42", so a request path ending in 42
  // shows that the ID given at creation is the one used.
  SentryConfigUpdateMessage Message(const std::string& jwt, int64_t timeoutMs = 10000, bool enabled = true) {
    SentryConfig c;
    c.SetDefault("7");
    c.TargetURL->Port = uint16_t(backend.Port());
    c.TimeoutMs = timeoutMs;
    c.Enabled = enabled;
    return SentryConfigUpdateMessage{CommonConfig{false, jwt}, c};
  }
  // Returns void because ASSERT_TRUE can only leave a void function; on failure it ends this
  // helper, not the test that called it.
  void Make(const SentryConfigUpdateMessage& m) {
    auto s = Sentry::NewSentry(m, tctx.get(), "42", client);
    ASSERT_TRUE(s.ok()) << s.error().Message();
    sentry = s.value();
    sentry->Start();
  }
  // Parses the body of request i, counted from 0 in order of arrival. A missing request or bad
  // JSON fails the test but still returns a null value, so the caller never indexes past the end.
  json::Value Body(size_t i) {
    auto seen = backend.SeenRequests();
    EXPECT_GT(seen.size(), i);
    if (seen.size() <= i) return json::Value();
    auto v = json::Parse(seen[i].body);
    EXPECT_TRUE(v.ok()) << seen[i].body;
    return v.ok() ? v.value() : json::Value();
  }
  // Strings come back without quotes and other values as written JSON, so a numeric pid compares
  // with its digits. The "<absent>" marker tells a missing key from an empty string.
  static std::string Text(const json::Value& v, const char* key) {
    const json::Value* f = v.Find(key);
    return f ? (f->IsString() ? f->Text() : json::Write(*f)) : "<absent>";
  }

  ::zv::testing::LogCapture logs;
  FakeBackend backend;
  std::unique_ptr<CThreadCtx> tctx;
  std::shared_ptr<CloudHttpClient> client;
  std::shared_ptr<Sentry> sentry;
};

TEST_F(SentryTest, ReportedErrorsReachTheBackendAsEvents) {
  Make(Message("jwt-sentry"));
  EXPECT_TRUE(sentry->ReportError(Error::New("tasks config validation failed: task t1 ..."), false, "tasks-config"));
  EXPECT_TRUE(sentry->ReportError(Error::New("with a stack"), true, "main"));
  // An empty Error means no error: it is refused and does not count as queued, which is why
  // sendQueued ends at 2 after three calls.
  EXPECT_FALSE(sentry->ReportError(Error(), false, "main"));
  ASSERT_TRUE(backend.WaitFor(2, 10s));
  auto seen = backend.SeenRequests();
  EXPECT_EQ(seen[0].path, "/control/unified-inventory/api/v1/inventory/sentry/42");
  EXPECT_EQ(seen[0].authorization, "Bearer jwt-sentry");
  json::Value e = Body(0);
  EXPECT_EQ(Text(e, "agentId"), "42");
  EXPECT_EQ(Text(e, "eventType"), "error");
  EXPECT_EQ(Text(e, "severity"), "error");
  EXPECT_EQ(Text(e, "message"), "tasks config validation failed: task t1 ...");
  EXPECT_EQ(Text(e, "component"), "tasks-config");
  EXPECT_EQ(Text(e, "os"), "linux");
  EXPECT_EQ(Text(e, "pid"), std::to_string(::getpid()));
  EXPECT_EQ(Text(e, "stacktrace"), "<absent>");
  EXPECT_NE(Text(e, "timestamp").find('Z'), std::string::npos);
  ASSERT_TRUE(e.Find("tags"));
  EXPECT_EQ(Text(*e.Find("tags"), "level"), "error");
  EXPECT_EQ(Text(*e.Find("tags"), "os.name"), "linux");
  json::Value withStack = Body(1);
  EXPECT_NE(Text(withStack, "stacktrace"), "<absent>");
  EXPECT_TRUE(withStack.Find("stackFrames") && withStack.Find("stackFrames")->IsArray());
  // The backend has both; the worker counts the second once its answer is in.
  for (int i = 0; i < 12000 && sentry->Counters().sendSuccesses < 2; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(sentry->Counters().sendSuccesses, 2u);
  EXPECT_EQ(sentry->Counters().sendQueued, 2u);
}

TEST_F(SentryTest, DisabledReportsNothing) {
  Make(Message("jwt", 10000, false));
  EXPECT_FALSE(sentry->ReportError(Error::New("x"), false, "main"));
  // ReportPanic returns an Error, so false here means success: being disabled is not reported as a
  // failure.
  EXPECT_FALSE(sentry->ReportPanic("boom", ""));
  EXPECT_EQ(sentry->Counters().sendQueued, 0u);
  EXPECT_EQ(sentry->Counters().sendRequests, 0u);
  EXPECT_TRUE(backend.SeenRequests().empty());
  // Turned on by an update.
  ASSERT_FALSE(sentry->UpdateConfig(Message("", 10000, true)));
  EXPECT_TRUE(sentry->ReportError(Error::New("now"), false, "main"));
  ASSERT_TRUE(backend.WaitFor(1, 10s));
  EXPECT_EQ(backend.SeenRequests()[0].authorization, "Bearer jwt");  // an empty token kept the old one
}

TEST_F(SentryTest, AFullQueueDropsWhileTheBackendHangs) {
  backend.SetFallback({200, "{}", 0ms, /*held=*/true});  // answers only when the backend stops
  Make(Message("jwt"));
  ASSERT_TRUE(sentry->ReportError(Error::New("first"), false, "main"));
  ASSERT_TRUE(backend.WaitFor(1, 60s));  // taken by the worker, in flight
  int queued = 0;
  // The first event has left the queue for the worker, so all 256 places are free: of 257 more,
  // 256 are accepted and the last is dropped. Without the wait above, the first could still hold a
  // place and the counts would shift.
  for (int i = 0; i < 257; ++i) queued += sentry->ReportError(Error::New("e"), false, "main");
  EXPECT_EQ(queued, 256);
  EXPECT_EQ(sentry->Counters().sendDroppedQueue, 1u);
  EXPECT_TRUE(logs.Contains("Sentry queue is full, dropping event"));
  // Ends the send in flight (which would otherwise never end) and drops
  // the queue.
  auto closed = std::async(std::launch::async, [&] { sentry->Close(); });
  ASSERT_EQ(closed.wait_for(60s), std::future_status::ready);
}

TEST_F(SentryTest, CrashEventsAreSentAtOnceWithThreeAttempts) {
  backend.SetFallback({503, R"({"jwtToken":"backend-secret"})"});
  Make(Message("jwt"));
  auto start = std::chrono::steady_clock::now();
  Error e = sentry->ReportPanic("index out of range", "bin(zv::F()+0x1) [0x1]\n");
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(e.Message().rfind("sentry send failed with status 503: ", 0), 0u) << e.Message();
  // The backend's reply carries a token, and the error text must not repeat it.
  EXPECT_EQ(e.Message().find("backend-secret"), std::string::npos);
  EXPECT_EQ(backend.SeenRequests().size(), 3u);
  EXPECT_GE(took, 400ms);  // two waits of 200 ms between the attempts
  json::Value ev = Body(0);
  EXPECT_EQ(Text(ev, "eventType"), "panic");
  EXPECT_EQ(Text(ev, "severity"), "fatal");
  EXPECT_EQ(Text(ev, "message"), "index out of range");
  EXPECT_EQ(sentry->Counters().sendAttempts, 3u);
  // Failures are counted per event, not per attempt: three attempts, one failure.
  EXPECT_EQ(sentry->Counters().sendFailures, 1u);
  // The fatal path sends an error event the same way.
  backend.SetFallback({200, "{}"});
  EXPECT_FALSE(sentry->ReportFatal(Error::New("Failed to init inventory agent. err: x"), "main"));
  // Requests 0 to 2 were the crash attempts, so the fatal event is number 3.
  json::Value fatal = Body(3);
  EXPECT_EQ(Text(fatal, "eventType"), "error");
  EXPECT_EQ(Text(fatal, "component"), "main");
  EXPECT_NE(Text(fatal, "stacktrace"), "<absent>");
}

// An attempt's time limit past what a clock can add up to is a day: the
// event is sent, and the configuration still shows what was given.
TEST_F(SentryTest, AnAttemptTimeLimitBeyondADayIsADay) {
  // 10^13 ms is 10^19 ns, more than a signed 64-bit count of nanoseconds can hold (about 9.22 *
  // 10^18).
  Make(Message("jwt", 10'000'000'000'000));
  EXPECT_FALSE(sentry->SendPanicEvent(sentry->buildEvent("error", "far", {}, "")));
  EXPECT_EQ(backend.SeenRequests().size(), 1u);
  EXPECT_EQ(sentry->GetActiveConfig().TimeoutMs, 10'000'000'000'000);
}

TEST_F(SentryTest, AttemptTimeLimitHeadersAndMissingToken) {
  backend.SetFallback({200, "{}", 2000ms});
  SentryConfigUpdateMessage m = Message("jwt", 500);
  m.Sentry->TargetURL->HTTPHeaders["authorization"] = "Basic override";
  Make(m);
  // Each attempt may take 500 ms and the backend answers after 2000 ms, so every attempt times
  // out.
  Error e = sentry->SendPanicEvent(sentry->buildEvent("error", "slow", {}, ""));
  EXPECT_EQ(e.Message().rfind("send request: ", 0), 0u) << e.Message();
  EXPECT_TRUE(e.Is(ErrDeadlineExceeded())) << e.Message();
  // At least one, not exactly three, since the slow backend may not have recorded the later
  // attempts yet.
  ASSERT_GE(backend.SeenRequests().size(), 1u);
  EXPECT_EQ(backend.SeenRequests()[0].authorization, "Basic override");  // the endpoint's header wins

  // A slow server records the attempts that timed out only after the send
  // gave up on them: wait for every attempt before counting what follows.
  ASSERT_TRUE(backend.WaitFor(size_t(sentry->Counters().sendAttempts.load()), 60s));

  // Without a token nothing is sent, each attempt counted.
  auto s = Sentry::NewSentry(Message(""), tctx.get(), "42", client);
  ASSERT_TRUE(s.ok());
  size_t before = backend.SeenRequests().size();
  // This reporter was never started: the crash path needs no worker thread. An empty token passes
  // creation and fails only when sending.
  EXPECT_EQ(s.value()->ReportPanic("x", "").Message(), "missing JWT token for sentry send");
  EXPECT_EQ(s.value()->Counters().sendDroppedNoJwt, 3u);
  EXPECT_EQ(backend.SeenRequests().size(), before);

  // Strict creation.
  SentryConfigUpdateMessage bad = Message("jwt", 0);
  EXPECT_EQ(Sentry::NewSentry(bad, tctx.get(), "42", client).error().Message(), "timeout is missing or invalid");
  EXPECT_EQ(Sentry::NewSentry(m, nullptr, "42", client).error().Message(), "sentry create args are nil");
  EXPECT_EQ(Sentry::NewSentry(m, tctx.get(), "42", nullptr).error().Message(), "sentry http client is missing");
}

}  // namespace
}  // namespace zv
