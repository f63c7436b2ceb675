/*
 * Tests the main loop's event serving, delayed shutdown, teardown, high-memory tasks and counter
 * layout, plus the decode-and-validate helpers. Most tests use a fixture whose tick thread is off:
 * they queue handlers or ticks, then step the loop with RunOnce on the test thread, so time moves
 * only when a tick is sent. Real threads appear only where a sender may have to wait for the loop
 * or for teardown.
 */
#include "core/thread_ctx.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/testutil.h"

namespace zv {
namespace {

using namespace std::chrono_literals;

// A context whose time is driven by hand.
class ThreadCtxTest : public ::testing::Test {
 protected:
  ThreadCtxTest() : tctx(CThreadCtxOptions{.rpcPort = 0, .rpcAnyPort = false, .startTicking = false, .sideJobs = SideJobMgrConf{100, 2}}) {}
  void FeedTicks(int n) {
    for (int i = 0; i < n; ++i) {
      tctx.GetTimerCtx().GetC().Send(0);
      // Draining after each tick lets its timer callbacks run before the next tick is sent, and
      // also serves whatever else is queued.
      while (tctx.RunOnce()) {
      }
    }
  }
  ::zv::testing::LogCapture logs;
  // Declared after logs, so the log file is set up before the context creates its loggers and is
  // removed only after the context is gone.
  CThreadCtx tctx;
};

TEST_F(ThreadCtxTest, ReadySourcesAreServedWithoutStarvation) {
  std::vector<char> order;
  for (int i = 0; i < 40; ++i)
    tctx.GetAsyncHandlerMgr().SendToMain(std::make_unique<FuncHandler>("h", [&](CThreadCtx&) {
      order.push_back('h');
      return Error();
    }));
  for (int i = 0; i < 40; ++i) tctx.GetTimerCtx().GetC().Send(0);
  tctx.SetRpcServe([&](CThreadCtx&, const ControlRequest& r) {
    order.push_back('r');
    return "echo " + r.body;
  });
  ControlRequest req{.body = "ping"};
  // Taken before the client thread starts, because that thread moves req away.
  auto reply = req.reply->get_future();
  std::thread client([&] { tctx.GetRpcHandOff().Send(std::move(req), tctx.GetCtx()); });
  while (tctx.GetRpcHandOff().Empty()) std::this_thread::yield();

  uint64_t ticksBefore = tctx.GetTimerCtx().GetTicks();
  // No queue of 40 can run dry before the last step, so the request keeps a one in three chance at
  // each step until served. Missing it 40 times has probability (2/3)^40, about 1 in 11 million.
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(tctx.RunOnce());
  }
  client.join();
  // After 40 of 81 events every source has been served: a source with
  // priority would have starved the others.
  auto handlers = std::count(order.begin(), order.end(), 'h');
  uint64_t ticks = tctx.GetTimerCtx().GetTicks() - ticksBefore;
  EXPECT_GT(handlers, 0);
  EXPECT_GT(ticks, 0u);
  EXPECT_EQ(std::count(order.begin(), order.end(), 'r'), 1);
  EXPECT_EQ(reply.get(), "echo ping");
  while (tctx.RunOnce()) {
  }
  EXPECT_EQ(std::count(order.begin(), order.end(), 'h'), 40);
  EXPECT_EQ(tctx.GetTimerCtx().GetTicks() - ticksBefore, 40u);
}

TEST_F(ThreadCtxTest, FailingHandlerIsCountedAndLoggedAndLaterOnesRun) {
  struct Failing : AsyncHandler {
    Error Handle(CThreadCtx&) override { return Error::New("collector state lost"); }
  };
  int ran = 0;
  tctx.GetAsyncHandlerMgr().SendToMain(std::make_unique<Failing>());
  tctx.GetAsyncHandlerMgr().SendToMain(std::make_unique<FuncHandler>("ok", [&](CThreadCtx&) {
    ++ran;
    return Error();
  }));
  while (tctx.RunOnce()) {
  }
  EXPECT_EQ(ran, 1);
  // Both sends are counted, but only the first handler returned an error.
  EXPECT_EQ(tctx.GetAsyncHandlerMgr().Counters().errHandling, 1u);
  EXPECT_EQ(tctx.GetAsyncHandlerMgr().Counters().sentToMain.load(), 2u);
  std::string log = logs.Text();
  EXPECT_NE(log.find(R"("level":"error")"), std::string::npos) << log;
  // The expected handler value is the start of the demangled type name of Failing, which lives in
  // this unnamed namespace.
  EXPECT_NE(log.find(R"("msg":"collector state lost","service":"AsyncHandlerMgr","handler":"zv::(anonymous namespace)::)"),
            std::string::npos)
      << log;
}

TEST_F(ThreadCtxTest, LaterShutdownDelayReplacesPendingOne) {
  // An Error converts to true when it holds a failure, so ASSERT_FALSE here means the delay was
  // accepted.
  ASSERT_FALSE(tctx.Shutdown(5s));  // 500 ticks
  FeedTicks(100);
  ASSERT_FALSE(tctx.Shutdown(1s));  // now 100 ticks from here
  FeedTicks(99);
  // 199 ticks have passed in total; the replacement timer is due at 100 + 100 = 200, the replaced
  // one would have been due at 500.
  EXPECT_FALSE(tctx.MarkedForShutdown());
  FeedTicks(1);
  EXPECT_TRUE(tctx.MarkedForShutdown());
  EXPECT_EQ(tctx.GetTimerCtx().GetTicks(), 200u);
}

TEST_F(ThreadCtxTest, ShutdownDelayLimits) {
  // 500 days are 43,200,000 s, or 4,320,000,000 ticks of 10 ms, just above the 32-bit limit of
  // 4,294,967,295.
  EXPECT_TRUE(tctx.Shutdown(Duration(std::chrono::hours(24 * 500))));
  EXPECT_TRUE(tctx.Shutdown(-1s));
  EXPECT_FALSE(tctx.MarkedForShutdown());
  // Only an exact zero marks at once; 5 ms rounds down to 0 ticks but still goes through the
  // timer, so a tick must be fed.
  EXPECT_FALSE(tctx.Shutdown(5ms));  // 0 ticks: the next tick
  FeedTicks(1);
  EXPECT_TRUE(tctx.MarkedForShutdown());
}

TEST_F(ThreadCtxTest, ShutdownFromHandlerEndsLoopAfterThatEvent) {
  int after = 0;
  tctx.GetAsyncHandlerMgr().SendToMain(std::make_unique<FuncHandler>("stop", [&](CThreadCtx& t) {
    EXPECT_TRUE(t.Shutdown(Duration::zero()).ok());
    ++after;  // the event that asked for shutdown still finishes
    return Error();
  }));
  tctx.GetAsyncHandlerMgr().SendToMain(std::make_unique<FuncHandler>("late", [&](CThreadCtx&) {
    ADD_FAILURE() << "ran after shutdown";
    return Error();
  }));
  // The loop tests the mark before it takes another event, so "late" stays queued and MainLoop
  // returns.
  tctx.MainLoop();
  EXPECT_EQ(after, 1);
}

TEST_F(ThreadCtxTest, FullHandlerQueueBlocksSenderUntilTeardownCancels) {
  // Nothing steps the loop here, so the queue stays full and the next send has to wait.
  for (size_t i = 0; i < AsyncHandlerMgr::kQueueSize; ++i)
    tctx.GetAsyncHandlerMgr().SendToMain(std::make_unique<FuncHandler>("fill", [](CThreadCtx&) { return Error(); }));
  std::atomic<bool> returned{false};
  std::thread sender([&] {
    tctx.GetAsyncHandlerMgr().SendToMain(std::make_unique<FuncHandler>("lost", [](CThreadCtx&) { return Error(); }));
    returned = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(returned);
  // Delete cancels the context that the handler manager was built with, which releases the waiting
  // sender. The fixture's destructor calls Delete again, which then does nothing.
  tctx.Delete();
  sender.join();
  EXPECT_TRUE(returned);
  // The abandoned send is not counted, so the total equals the queue size.
  EXPECT_EQ(tctx.GetAsyncHandlerMgr().Counters().sentToMain.load(), AsyncHandlerMgr::kQueueSize);
}

TEST_F(ThreadCtxTest, HighMemoryTasksExpireAfterTheirTicks) {
  tctx.AddHighMemoryTask(5);
  tctx.AddHighMemoryTask(10);
  EXPECT_TRUE(tctx.HasHighMemoryTasks());
  FeedTicks(5);
  // The first task's timer has fired and lowered the count from 2 to 1; the second still has 5
  // ticks to go.
  EXPECT_TRUE(tctx.HasHighMemoryTasks());
  FeedTicks(5);
  EXPECT_FALSE(tctx.HasHighMemoryTasks());
  tctx.AddHighMemoryTask(1);  // frees the expired timers
  FeedTicks(1);
  EXPECT_FALSE(tctx.HasHighMemoryTasks());
}

TEST_F(ThreadCtxTest, CtxCounterVectorLayout) {
  auto v = tctx.GetCounterDbVec();
  std::vector<std::string> names;
  for (auto& g : v->Vec) names.push_back(g->Name);
  // The order is that of the AddVec and Add calls in the CThreadCtx constructor, with the timer
  // context contributing the first two groups; reordering those calls breaks this check.
  EXPECT_EQ(names, (std::vector<std::string>{"timerw", "timerw time skew", "Async Handler Mgr", "Release Error Tracker",
                                             "CThreadCtx"}));
  tctx.WithDummyVeth();
  // The interface's counters are appended when it is attached, and the vector fetched earlier
  // shows them.
  EXPECT_EQ(v->Vec.back()->Name, "Dummy Veth");
  EXPECT_FALSE(tctx.RunOnce());  // the placeholder hook never fires
}

TEST(DummyVeth, MisuseIsAFault) {
  DummyVeth v;
  EXPECT_EQ(v.GetListenPort(), 0);
  try {
    v.StartRxThread();
    FAIL();
  } catch (const Fault& f) {
    EXPECT_STREQ(f.what(), "StartRxThread() should not be used in DummyVeth");
  }
  EXPECT_THROW(v.OnRxStream(1), Fault);
}

struct Params {
  int64_t time = 0;
  // A missing or null time is no error and leaves the default 0.
  Error FromJson(const json::Value& v) {
    if (!v.IsObject()) return Error::New("json: cannot unmarshal into Params");
    if (auto* t = v.Find("time"); t && !t->IsNull()) {
      auto r = t->GetInt64();
      if (!r.ok()) return r.error();
      time = r.value();
    }
    return {};
  }
  // UnmarshalValidate finds this method at compile time and calls it only after FromJson has
  // succeeded.
  Error Validate() const { return time < 0 ? Error::New("time must be >= 0") : Error(); }
};

// 1.5 already fails in FromJson and never reaches Validate, while -1 decodes as an integer and is
// refused by Validate.
TEST(UnmarshalValidate, DecodeThenValidateFirstErrorWins) {
  struct {
    const char* in;
    const char* err;  // substring, "" = ok
  } cases[] = {{R"({"time":5})", ""},
               {R"({"time":null})", ""},
               {R"({"time":1.5})", "cannot unmarshal number 1.5"},
               {R"({"time":-1})", "time must be >= 0"},
               {R"({"time":)", "unexpected end of JSON input"}};
  for (auto& c : cases) {
    Params p;
    Error e = UnmarshalValidate(c.in, p);
    if (!*c.err) {
      EXPECT_FALSE(e) << c.in << ": " << e.Message();
    } else {
      ASSERT_TRUE(e) << c.in;
      EXPECT_NE(e.Message().find(c.err), std::string::npos) << e.Message();
    }
  }
  std::vector<Params> list;
  EXPECT_FALSE(UnmarshalValidateDive(R"([{"time":1},{"time":2}])", list));
  EXPECT_EQ(list.size(), 2u);
  // The list is cleared first and filled element by element, so this failure leaves only the
  // record with time 1 in it.
  EXPECT_TRUE(UnmarshalValidateDive(R"([{"time":1},{"time":-2}])", list));
}

}  // namespace
}  // namespace zv
