// The task engine on a real main loop whose clock the test feeds tick by
// tick, with real collectors and the scripted HTTP client receiving the
// published results. Jobs run inline at submission, so one pass of the loop
// applies their outcomes; tests whose collectors block until released or
// cancelled use real side-job workers instead.
#include "plugins/inventory_agent/tasks/tasks.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>

#include "core/testutil.h"
#include "plugins/inventory_agent/common/testing/fake_http_client.h"

namespace zv {
namespace {

using ::zv::testing::FakeHttpClient;
using namespace std::chrono_literals;

// Blocks until released or cancelled.
struct Gate {
  static inline std::atomic<int> blocked{0};
  static inline std::atomic<bool> open{false};
};

class BlockCollector : public Collector {
 public:
  explicit BlockCollector(std::string id) : id_(std::move(id)) {}
  CollectResult Collect(const ContextPtr& ctx) override {
    ++Gate::blocked;
    while (!Gate::open && !ctx->WaitFor(2ms)) {
    }
    CollectResult r;
    r.Response.Id = id_;
    r.Response.Status = kStatusOK;
    if (ctx->IsDone()) r.Err = Error::WithCause("block: " + ctx->Err().Message(), ctx->Err());
    --Gate::blocked;
    return r;
  }

 private:
  std::string id_;
};

// Counts its runs in its state; the test decides how each run ends.
struct Stateful {
  enum Mode { ok, failedStatus, error };
  static inline std::atomic<int> mode{ok};
  static inline std::mutex mu;
  static inline std::vector<int> seen;  // previous state of each run, -1 for none
};

class StatefulCollector : public Collector {
 public:
  explicit StatefulCollector(const CollectFactoryParams& p)
      : id_(p.Ci.Id), prev_(p.PrevState.has_value() ? std::any_cast<int>(p.PrevState) : -1) {}
  CollectResult Collect(const ContextPtr&) override {
    {
      std::lock_guard lk(Stateful::mu);
      Stateful::seen.push_back(prev_);
    }
    CollectResult r;
    r.Response.Id = id_;
    r.State = prev_ + 1;
    switch (Stateful::mode.load()) {
      case Stateful::ok:
        r.Response.Status = kStatusOK;
        break;
      case Stateful::failedStatus:
        r.Response.Status = kStatusFailed;
        r.Response.Error = ErrorResponse{777, "device said no"};
        break;
      default:
        r.Err = Error::New("device unreachable");
    }
    return r;
  }

 private:
  std::string id_;
  int prev_;
};

void RegisterTestCollectors() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterSimpleCollectors();
    RegisterCollector("block", [](const CollectFactoryParams& p) -> Result<std::unique_ptr<Collector>> {
      return std::unique_ptr<Collector>(std::make_unique<BlockCollector>(p.Ci.Id));
    });
    RegisterCollector("stateful", [](const CollectFactoryParams& p) -> Result<std::unique_ptr<Collector>> {
      return std::unique_ptr<Collector>(std::make_unique<StatefulCollector>(p));
    });
    // Answers with as many bytes of data as its params say.
    RegisterCollector("sized", [](const CollectFactoryParams& p) -> Result<std::unique_ptr<Collector>> {
      struct Sized : Collector {
        std::string id;
        size_t n;
        CollectResult Collect(const ContextPtr&) override {
          CollectResult r;
          r.Response.Id = id;
          r.Response.Status = kStatusOK;
          r.Response.Data = std::string(n, 'x');
          return r;
        }
      };
      auto c = std::make_unique<Sized>();
      c->id = p.Ci.Id;
      c->n = std::stoul(p.Ci.Params);
      return std::unique_ptr<Collector>(std::move(c));
    });
    RegisterCollector("badfactory", [](const CollectFactoryParams&) -> Result<std::unique_ptr<Collector>> {
      return Error::New("bad params");
    });
  });
}

constexpr int64_t kHour = 1'700'000'000 / 3600 * 3600;

std::vector<TaskConfig> List(const std::string& json) {
  auto v = json::Parse(json, json::kMaxDepth, true);
  EXPECT_TRUE(v.ok()) << json;
  auto l = DecodeTaskList(*v);
  EXPECT_TRUE(l.ok()) << l.error().Message();
  return l.value();
}

class TaskEngineTest : public ::testing::Test {
 protected:
  TaskEngineTest() {
    RegisterTestCollectors();
    Gate::open = false;
    Stateful::mode = Stateful::ok;
    Stateful::seen.clear();
    tctx = NewContext(SideJobMgrConf{.Inline = true});
    trace = std::filesystem::temp_directory_path() /
            ("zv-trace-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".jsonl");
    std::filesystem::remove(trace);
  }
  static std::unique_ptr<CThreadCtx> NewContext(SideJobMgrConf jobs) {
    CThreadCtxOptions o;
    o.rpcPort = 0;
    o.startTicking = false;
    o.sideJobs = jobs;
    return std::make_unique<CThreadCtx>(o);
  }
  // Before Create: jobs on worker threads, for collectors that block.
  void UseWorkers() {
    tctx->Delete();
    tctx = NewContext(SideJobMgrConf{1000, 4});
  }
  bool Inline() const { return tctx->GetSideJobMgr().Conf().Inline; }

  ~TaskEngineTest() override {
    Gate::open = true;
    if (engine) engine->Close();
    engine.reset();
    tctx->Delete();
    std::filesystem::remove(trace);
  }

  // A "test" item writing to this test's trace file with a label.
  std::string Item(const std::string& id, const std::string& label, const std::string& type = "test") {
    return R"({"id":")" + id + R"(","name":")" + id + R"(","type":")" + type + R"(","params":{"outputFile":")" +
           trace.string() + R"(","label":")" + label + R"("}})";
  }
  static std::string Task(const std::string& id, int64_t cadence, const std::string& items, int64_t layer = 0) {
    return R"({"taskId":")" + id + R"(","taskName":"name-)" + id + R"(","taskType":"periodic","cadenceSec":)" +
           std::to_string(cadence) + R"(,"layer":)" + std::to_string(layer) + R"(,"collectionTaskList":[)" + items +
           "]}";
  }
  static std::string Trigger(const std::string& id, int64_t timeout, const std::string& items) {
    return R"({"taskId":")" + id + R"(","taskName":"name-)" + id + R"(","taskType":"trigger","timeoutSec":)" +
           std::to_string(timeout) + R"(,"collectionTaskList":[)" + items + "]}";
  }

  // The engine with its clock at `startMilli` and the given task list.
  void Create(const std::string& tasksJson, int64_t startMilli, PublisherOptions popts = {}) {
    tctx->GetTimerCtx().SetClockForTest(startMilli);
    TasksConfigUpdateMessage m;
    m.Common = CommonConfig{false, "jwt-test"};
    TasksConfig tc;
    tc.SetDefault("42");
    m.Config = tc;
    m.Tasks = List(tasksJson);
    auto e = Tasks::NewTasks(m, *tctx, "42", client, popts);
    ASSERT_TRUE(e.ok()) << e.error().Message();
    engine = e.value();
    engine->Start();
  }

  uint64_t InFlight() const {
    const auto& c = engine->Counters();
    return c.periodicTaskLaunchAttempts + c.triggerTaskLaunchAttempts - c.periodicTaskCompleted -
           c.triggerTaskCompleted - c.periodicTaskStaleIgnored - c.triggerTaskStaleIgnored;
  }
  // Serves the loop until every job in flight is done or blocked, and has
  // stayed so for a while (a cancelled collector needs a moment to leave).
  // Inline jobs are done once the loop has nothing left to serve.
  void Settle() {
    if (Inline()) {
      while (tctx->RunOnce()) {
      }
      EXPECT_EQ(InFlight(), 0u);
      return;
    }
    auto end = std::chrono::steady_clock::now() + 20s;
    int stable = 0;
    while (std::chrono::steady_clock::now() < end && stable < 10) {
      while (tctx->RunOnce()) {
      }
      stable = InFlight() == uint64_t(Gate::blocked.load()) ? stable + 1 : 0;
      std::this_thread::sleep_for(1ms);
    }
    if (stable < 10) ADD_FAILURE() << "jobs did not settle";
  }
  // Serves the loop until pred holds.
  void RunUntil(const std::function<bool()>& pred) {
    auto end = std::chrono::steady_clock::now() + 20s;
    while (!pred() && std::chrono::steady_clock::now() < end) {
      while (tctx->RunOnce()) {
      }
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(pred());
  }
  // Feeds ticks until the context clock reads `milli`, settling after
  // every scheduler cycle.
  void AdvanceTo(int64_t milli) {
    auto& tw = tctx->GetTimerCtx();
    while (tw.GetUnixMilli() < milli) {
      uint64_t cycles = engine->Counters().schedulerCycles;
      tw.GetC().Send(0);
      while (tctx->RunOnce()) {
      }
      if (engine->Counters().schedulerCycles != cycles) Settle();
    }
    Settle();
  }
  // Labels of the trace file's lines, in order.
  std::vector<std::string> Labels() {
    std::vector<std::string> out;
    std::ifstream f(trace);
    for (std::string line; std::getline(f, line);) {
      auto v = json::Parse(line);
      EXPECT_TRUE(v.ok()) << line;
      if (v.ok() && v->Find("label")) out.push_back(v->Find("label")->Text());
    }
    return out;
  }
  // Published bodies in order, waiting for at least n of them.
  std::vector<json::Value> Published(size_t n) {
    EXPECT_TRUE(client->WaitForRequests(n)) << "published " << client->RequestCount() << " of " << n;
    std::vector<json::Value> out;
    for (const auto& s : client->Requests()) {
      EXPECT_EQ(::zv::testing::RequestHeader(s, "Authorization"), "Bearer jwt-test");
      EXPECT_EQ(s.url, "http://127.0.0.1:8778/data/unified-inventory/api/v2/inventory/remote-collection/data/42");
      auto v = json::Parse(s.body);
      EXPECT_TRUE(v.ok()) << s.body;
      if (v.ok()) out.push_back(*v);
    }
    return out;
  }
  static std::string Statuses(const json::Value& published) {
    std::string out;
    const json::Value* data = published.Find("data");
    if (!data || data->IsNull()) return "null";
    for (const auto& r : data->AsArray()) {
      if (!out.empty()) out += ",";
      out += r.Find("status")->Text();
      if (const auto* e = r.Find("error")) out += "/" + json::Write(*e->Find("code"));
    }
    return out;
  }

  ::zv::testing::LogCapture logs;
  std::shared_ptr<FakeHttpClient> client = std::make_shared<FakeHttpClient>();
  std::unique_ptr<CThreadCtx> tctx;
  std::shared_ptr<Tasks> engine;
  std::filesystem::path trace;
};

TEST_F(TaskEngineTest, CadencesRunAtTheirMinutes) {
  // 60 and 300 both due at second 1800 of the hour, 60 first; 1860 only 60.
  Create("[" + Task("five", 300, Item("c5", "300")) + "," + Task("one", 60, Item("c1", "60")) + "]",
         (kHour + 1739) * 1000 + 990);
  AdvanceTo((kHour + 1740) * 1000);
  EXPECT_EQ(Labels(), (std::vector<std::string>{"60"}));  // 1740 is not a multiple of 300
  AdvanceTo((kHour + 1800) * 1000);
  auto labels = Labels();
  std::sort(labels.begin() + 1, labels.end());  // the two runs of 1800 go in parallel
  EXPECT_EQ(labels, (std::vector<std::string>{"60", "300", "60"}));
  AdvanceTo((kHour + 1860) * 1000);
  EXPECT_EQ(Labels().size(), 4u);
  EXPECT_EQ(Labels().back(), "60");
  const auto& c = engine->Counters();
  EXPECT_EQ(c.schedulerCycles, 3u);
  EXPECT_EQ(c.schedulerCyclesMissed, 0u);  // the first cycle does not count the minutes before it
  EXPECT_EQ(c.cadenceRunsStarted, 4u);
  EXPECT_EQ(c.cadenceRunsCompleted, 4u);
  EXPECT_EQ(c.periodicTaskSuccess, 4u);
  EXPECT_EQ(c.collectionSuccess, 4u);
  EXPECT_EQ(c.currentPeriodicTasks, 2u);
  auto bodies = Published(4);
  ASSERT_EQ(bodies.size(), 4u);
  EXPECT_EQ(Statuses(bodies[0]), "OK");
}

TEST_F(TaskEngineTest, LayersRunInOrderAndWaitForEachOther) {
  UseWorkers();
  // Layers 10, -5 and 0, given out of order; -5 holds a task that blocks.
  Create("[" + Task("late", 60, Item("c3", "layer10"), 10) + "," +
             Task("first", 60, Item("c1", "layer-5") + "," + Item("b", "", "block"), -5) + "," +
             Task("mid", 60, Item("c2", "layer0"), 0) + "," + Task("first2", 60, Item("c4", "layer-5b"), -5) + "]",
         kHour * 1000 + 59990);
  AdvanceTo(kHour * 1000 + 60000);
  auto labels = Labels();
  std::sort(labels.begin(), labels.end());
  EXPECT_EQ(labels, (std::vector<std::string>{"layer-5", "layer-5b"}));
  auto cad = engine->Cadences();
  ASSERT_EQ(cad.size(), 1u);
  EXPECT_EQ(cad[0].sortedLayers, (std::vector<int64_t>{-5, 0, 10}));
  EXPECT_EQ(cad[0].runPending, 1);  // "first2" done, "first" blocked
  Gate::open = true;
  const auto& c = engine->Counters();
  RunUntil([&] { return c.cadenceRunsCompleted == 1; });
  labels = Labels();
  ASSERT_EQ(labels.size(), 4u);
  EXPECT_EQ(labels[2], "layer0");
  EXPECT_EQ(labels[3], "layer10");
  EXPECT_EQ(c.layersLaunched, 3u);
  EXPECT_EQ(c.layersCompleted, 3u);
  EXPECT_EQ(c.cadenceRunsCompleted, 1u);
}

TEST_F(TaskEngineTest, OverrunCancelsTheActiveRun) {
  UseWorkers();
  Create("[" + Task("slow", 60, Item("c1", "a") + "," + Item("b", "", "block") + "," + Item("c3", "never")) + "]",
         kHour * 1000 + 59990);
  AdvanceTo(kHour * 1000 + 60000);
  EXPECT_EQ(Gate::blocked, 1);
  AdvanceTo(kHour * 1000 + 120000);  // due again while blocked
  const auto& c = engine->Counters();
  EXPECT_EQ(c.cadenceRunsOverrunCancelled, 1u);
  EXPECT_EQ(c.periodicTaskCancelled, 1u);
  EXPECT_EQ(c.cadenceRunsStarted, 2u);
  EXPECT_EQ(Gate::blocked, 1);  // the new run is blocked in its turn
  // The cancelled run still publishes: one collected item, the blocked one
  // and the one never reached as CANCELLED with code 0.
  auto bodies = Published(1);
  ASSERT_GE(bodies.size(), 1u);
  EXPECT_EQ(Statuses(bodies[0]), "OK,CANCELLED/0,CANCELLED/0");
  EXPECT_EQ(c.collectionCancelled, 2u);
  EXPECT_EQ(Labels(), (std::vector<std::string>{"a", "a"}));
}

TEST_F(TaskEngineTest, ChangedDefinitionTakesEffectAtItsNextDueCycle) {
  Create("[" + Task("t", 300, Item("c", "v1") + "," + R"({"id":"s","type":"stateful"})") + "]",
         kHour * 1000 + 299990);
  AdvanceTo(kHour * 1000 + 300000);
  // The same list again: the task object and its collector state survive.
  ASSERT_FALSE(engine->UpdateTasks(List("[" + Task("t", 300, Item("c", "v1") + "," + R"({"id":"s","type":"stateful"})") + "]")));
  AdvanceTo(kHour * 1000 + 600000);
  // A changed label under the same id: not picked up before 900.
  ASSERT_FALSE(engine->UpdateTasks(List("[" + Task("t", 300, Item("c", "v2") + "," + R"({"id":"s","type":"stateful"})") + "]")));
  AdvanceTo(kHour * 1000 + 840000);
  EXPECT_EQ(Labels(), (std::vector<std::string>{"v1", "v1"}));
  AdvanceTo(kHour * 1000 + 900000);
  EXPECT_EQ(Labels(), (std::vector<std::string>{"v1", "v1", "v2"}));
  // The new task object starts without state.
  EXPECT_EQ(Stateful::seen, (std::vector<int>{-1, 0, -1}));
  EXPECT_EQ(engine->Counters().tasksUpdateOk, 3u);
}

TEST_F(TaskEngineTest, StateIsKeptOnlyAfterOK) {
  Create("[" + Task("t", 60, R"({"id":"s","type":"stateful"})") + "]", kHour * 1000 + 59990);
  int64_t m = kHour * 1000 + 60000;
  for (int mode : {Stateful::ok, Stateful::failedStatus, Stateful::error, Stateful::ok, Stateful::ok}) {
    Stateful::mode = mode;
    AdvanceTo(m);
    m += 60000;
  }
  // Run 1 stores 0; runs 2 (FAILED status) and 3 (error) store nothing.
  EXPECT_EQ(Stateful::seen, (std::vector<int>{-1, 0, 0, 0, 1}));
  auto bodies = Published(5);
  ASSERT_EQ(bodies.size(), 5u);
  EXPECT_EQ(Statuses(bodies[1]), "FAILED/777");  // the collector's own response, unchanged
  EXPECT_EQ(Statuses(bodies[2]), "FAILED/594");
  EXPECT_NE(json::Write(bodies[2]).find("Collection failed: device unreachable"), std::string::npos);
}

TEST_F(TaskEngineTest, BadItemsFailAloneAndTheTaskGoesOn) {
  Create("[" + Task("t", 60, R"({"id":"u","type":"snmp"},{"id":"f","type":"badfactory"},)" + Item("ok", "fine") + "," +
                                  R"({"id":"p","type":"panorama","params":{}},{"id":"bad","type":"panorama","params":"[1"})") +
             "]",
         kHour * 1000 + 59990);
  AdvanceTo(kHour * 1000 + 60000);
  auto bodies = Published(1);
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(Statuses(bodies[0]), "FAILED/590,FAILED/591,OK,OK,FAILED/591");
  std::string text = json::Write(bodies[0]);
  EXPECT_NE(text.find(R"(Unknown collector type: \"snmp\")"), std::string::npos) << text;
  EXPECT_NE(text.find("Failed to create collector: bad params"), std::string::npos) << text;
  EXPECT_NE(text.find("panorama dummy response"), std::string::npos) << text;
  const auto& c = engine->Counters();
  EXPECT_EQ(c.periodicTaskSuccess, 1u);  // item failures do not fail the task
  EXPECT_EQ(c.collectionFailed, 3u);
  EXPECT_EQ(c.collectionSuccess, 2u);
  EXPECT_EQ(c.collectionReported, 5u);
}

TEST_F(TaskEngineTest, InvalidListsAreRefusedWholeAndTheOldTasksKeepRunning) {
  Create("[" + Task("t1", 300, Item("c", "old")) + "]", kHour * 1000 + 299990);
  struct {
    std::string list;
    std::string err;
  } cases[] = {
      {"[" + Task("ok", 60, Item("c", "x")) + "," + Task("bad", 90, Item("c", "x")) + "]",
       "task bad cadenceSec must be a whole-minute multiple"},
      {"[" + Trigger("trig", 0, Item("c", "x")) + "]", "task trig timeoutSec must be positive for trigger tasks"},
      {"[" + Task("t1", 600, Item("c", "moved")) + "]",
       "task t1 cadenceSec changed from 300 to 600; cadence changes require a new taskId"},
  };
  for (const auto& c : cases) EXPECT_EQ(engine->UpdateTasks(List(c.list)).Message(), c.err);
  EXPECT_EQ(engine->Counters().tasksUpdateFailed, 3u);
  EXPECT_TRUE(logs.Contains("Failed to update dynamic tasks: task t1 cadenceSec changed from 300 to 600"));
  // No list at all changes nothing and counts nothing.
  EXPECT_FALSE(engine->UpdateTasks(std::nullopt));
  EXPECT_EQ(engine->Counters().tasksUpdates, 4u);  // the initial list and the three refused
  AdvanceTo(kHour * 1000 + 300000);
  EXPECT_EQ(Labels(), (std::vector<std::string>{"old"}));
  EXPECT_EQ(engine->DesiredCadences(), (std::vector<int64_t>{300}));
}

TEST_F(TaskEngineTest, TasksThatLeaveTheListAreRetiredAtTheirBoundary) {
  Create("[" + Task("a", 60, Item("c", "a")) + "," + Task("b", 120, Item("c", "b")) + "]", kHour * 1000 + 59990);
  AdvanceTo(kHour * 1000 + 60000);
  ASSERT_EQ(engine->Cadences().size(), 1u);  // 120 not due yet: nothing held for it
  AdvanceTo(kHour * 1000 + 120000);
  EXPECT_EQ(engine->Cadences().size(), 2u);
  // An empty list is an order to run nothing.
  ASSERT_FALSE(engine->UpdateTasks(List("[]")));
  EXPECT_TRUE(logs.Contains("Authoritative empty tasks list received"));
  EXPECT_EQ(engine->Counters().currentPeriodicTasks, 0u);
  AdvanceTo(kHour * 1000 + 180000);
  EXPECT_EQ(engine->Cadences().size(), 1u);  // 60 went at its boundary, 120 waits for its own
  AdvanceTo(kHour * 1000 + 240000);
  EXPECT_TRUE(engine->Cadences().empty());
  auto labels = Labels();
  std::sort(labels.begin(), labels.end());
  EXPECT_EQ(labels, (std::vector<std::string>{"a", "a", "b"}));
}

TEST_F(TaskEngineTest, ARunningCadenceThatLeftTheListEndsWithoutAnOverrun) {
  UseWorkers();
  Create("[" + Task("slow", 120, Item("c1", "a") + "," + Item("b", "", "block")) + "]", kHour * 1000 + 119990);
  AdvanceTo(kHour * 1000 + 120000);
  EXPECT_EQ(Gate::blocked, 1);
  ASSERT_FALSE(engine->UpdateTasks(List("[]")));
  AdvanceTo(kHour * 1000 + 240000);
  const auto& c = engine->Counters();
  EXPECT_EQ(c.cadenceRunsOverrunCancelled, 0u);
  EXPECT_TRUE(engine->Cadences().empty());
  EXPECT_EQ(Gate::blocked, 0);
  EXPECT_TRUE(logs.Contains("Cadence 120s is no longer in the task list; retiring its tasks"));
  // The retired task's cancelled job is discarded, and counted.
  EXPECT_EQ(c.periodicTaskStaleIgnored, 1u);
}

TEST_F(TaskEngineTest, MissedMinutesAreCountedAndOnlyTheCurrentOneRuns) {
  Create("[" + Task("a", 60, Item("c", "a")) + "]", kHour * 1000 + 59990);
  AdvanceTo(kHour * 1000 + 60000);
  // The loop was stalled: the clock stands five minutes later when the
  // next minute timer fires.
  tctx->GetTimerCtx().SetClockForTest((kHour + 300) * 1000);
  AdvanceTo((kHour + 360) * 1000);
  const auto& c = engine->Counters();
  EXPECT_EQ(c.schedulerCyclesMissed, 4u);
  EXPECT_EQ(c.schedulerCycles, 2u);
  EXPECT_EQ(Labels().size(), 2u);
  EXPECT_TRUE(logs.Contains("Scheduler missed 4 cycles; resuming from current cycle " + std::to_string(kHour + 360)));
}

TEST_F(TaskEngineTest, TriggersRunOnceWithTimeoutAndNoDuplicates) {
  UseWorkers();
  const std::string list = "[" + Trigger("trig", 2, Item("c1", "t") + "," + Item("b", "", "block")) + "]";
  Create(list, kHour * 1000 + 5000);
  Settle();  // a trigger in the initial list runs at Start
  EXPECT_EQ(Labels(), (std::vector<std::string>{"t"}));
  EXPECT_EQ(engine->TriggersInFlight(), 1u);
  // Accepted again while in flight: skipped.
  ASSERT_FALSE(engine->UpdateTasks(List(list)));
  EXPECT_EQ(engine->Counters().triggerDuplicateSkipped, 1u);
  // 2 s of ticks: the time-out cancels it, exactly at its tick.
  auto& tw = tctx->GetTimerCtx();
  int64_t start = tw.GetUnixMilli();
  AdvanceTo(start + 1990);
  EXPECT_EQ(engine->Counters().triggerTaskTimedOut, 0u);
  AdvanceTo(start + 2000);
  const auto& c = engine->Counters();
  EXPECT_EQ(c.triggerTaskTimedOut, 1u);
  EXPECT_EQ(c.triggerTaskCompleted, 1u);
  EXPECT_EQ(engine->TriggersInFlight(), 0u);
  EXPECT_TRUE(logs.Contains("Trigger task \\\"trig\\\" (name-trig) timed out after 2s"));
  auto bodies = Published(1);
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(Statuses(bodies[0]), "OK,CANCELLED/0");
  // After it completed, the same trigger runs again.
  Gate::open = true;
  ASSERT_FALSE(engine->UpdateTasks(List(list)));
  Settle();
  EXPECT_EQ(c.triggerTaskSuccess, 1u);
  EXPECT_EQ(Labels().size(), 2u);
}

// A burst of finished tasks larger than the publisher's queue waits for the
// backend to take them: every result is posted, none dropped.
TEST_F(TaskEngineTest, ABurstWaitsForTheBackendInsteadOfBeingDropped) {
  UseWorkers();
  std::atomic<int> posts{0};
  client->Otherwise(FakeHttpClient::From([&](const HttpRequest&) -> Result<HttpResponse> {
    std::this_thread::sleep_for(5ms);
    ++posts;
    HttpResponse r;
    r.status = 200;
    return r;
  }));
  constexpr int kTasks = 60;
  std::string list = "[";
  for (int i = 0; i < kTasks; ++i)
    list += std::string(i ? "," : "") + Trigger("burst" + std::to_string(i), 600,
                                                R"({"id":"p","type":"panorama","params":{}})");
  list += "]";
  Create(list, kHour * 1000, PublisherOptions{.queueCapacity = 2, .senders = 1});
  RunUntil([&] { return posts.load() == kTasks; });
  const auto& pc = engine->GetPublisher()->Counters();
  EXPECT_EQ(pc.publishOk.load(), uint64_t(kTasks));
  EXPECT_EQ(pc.publishFailed.load(), 0u);
  EXPECT_FALSE(logs.Contains("dropped payload"));
}

// Waiting for room ends with the task's own context: a time-out still
// reports the task, and only what found no room is dropped, counted.
TEST_F(TaskEngineTest, WaitingForRoomEndsWithTheTasksTimeLimit) {
  UseWorkers();
  client->Otherwise(FakeHttpClient::Hangs());
  std::string list = "[";
  for (int i = 0; i < 6; ++i)
    list += std::string(i ? "," : "") + Trigger("w" + std::to_string(i), 1, R"({"id":"p","type":"panorama","params":{}})");
  list += "]";
  Create(list, kHour * 1000, PublisherOptions{.queueCapacity = 1, .senders = 1});
  // One payload is being sent, one waits in the queue; the other tasks wait
  // for room until their second is over. (Not Settle: a job waiting for room
  // is neither done nor blocked in a collector.)
  RunUntil([&] { return engine->GetPublisher()->Counters().publishRequests.load() == 2; });
  auto& tw = tctx->GetTimerCtx();
  for (int i = 0; i < 100; ++i) {
    tw.GetC().Send(0);
    while (tctx->RunOnce()) {
    }
  }
  RunUntil([&] { return engine->Counters().triggerTaskCompleted == 6; });
  const auto& c = engine->Counters();
  EXPECT_EQ(c.triggerTaskSuccess + c.triggerTaskTimedOut, 6u);
  EXPECT_GE(c.triggerTaskTimedOut, 1u);
  const auto& pc = engine->GetPublisher()->Counters();
  EXPECT_EQ(pc.publishRequests + pc.publishFailed, 6u);
}

// A result larger than a payload may hold fails its item before anything
// is queued, counted as a failed collection; the rest of the task goes on.
TEST_F(TaskEngineTest, AResultLargerThanAPayloadMayHoldFailsItsItem) {
  Create("[" + Trigger("big", 60, R"({"id":"huge","type":"sized","params":20000},)"
                                  R"({"id":"small","type":"sized","params":100})") + "]",
         kHour * 1000, PublisherOptions{.maxPayloadBytes = 10000});
  Settle();
  auto bodies = Published(1);
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(Statuses(bodies[0]), "FAILED/594,OK");
  const std::string text = json::Write(bodies[0]);
  EXPECT_NE(text.find("result of"), std::string::npos) << text;
  EXPECT_EQ(engine->Counters().collectionFailed, 1u);
  EXPECT_EQ(engine->GetPublisher()->Counters().publishFailed.load(), 0u);
}

TEST_F(TaskEngineTest, AHugeTriggerTimeLimitIsNotAShortOne) {
  UseWorkers();
  // 2^62 s: multiplied into ticks it would wrap around to nothing.
  Create("[" + Trigger("t", 4611686018427387904, Item("b", "", "block")) + "]", kHour * 1000);
  Settle();
  AdvanceTo(kHour * 1000 + 5000);
  EXPECT_EQ(engine->TriggersInFlight(), 1u);
  EXPECT_EQ(Gate::blocked, 1);
  EXPECT_FALSE(logs.Contains("timed out"));
}

TEST_F(TaskEngineTest, TriggersWaitForStartAndATaskWithoutItemsIsSkipped) {
  tctx->GetTimerCtx().SetClockForTest(kHour * 1000);
  TasksConfigUpdateMessage m;
  m.Common = CommonConfig{false, "jwt-test"};
  m.Config.emplace();
  m.Config->SetDefault("42");
  m.Tasks = List("[" + Trigger("t", 30, Item("c", "x")) + R"(,{"taskId":"empty","taskType":"trigger","timeoutSec":5}])");
  auto e = Tasks::NewTasks(m, *tctx, "42", client);
  ASSERT_TRUE(e.ok());
  engine = e.value();
  Settle();
  EXPECT_TRUE(Labels().empty());
  EXPECT_TRUE(logs.Contains("Tasks built but execution delayed until Start() is called"));
  engine->Start();
  engine->Start();
  Settle();
  EXPECT_EQ(Labels(), (std::vector<std::string>{"x"}));
  EXPECT_TRUE(logs.Contains(R"(Failed to create trigger task \"empty\": task \"empty\" has no collection items defined)"));
  EXPECT_TRUE(logs.Contains("Start() called but already started"));
  // The desired definitions, periodic then trigger, each by id.
  ASSERT_FALSE(engine->UpdateTasks(List("[" + Trigger("c", 5, Item("c", "x")) + "," + Task("b", 60, Item("c", "x")) + "," +
                                        Task("a", 60, Item("c", "x")) + "]")));
  auto [cfg, defs] = engine->GetActiveConfig();
  ASSERT_EQ(defs.size(), 3u);
  EXPECT_EQ(defs[0].Id + defs[1].Id + defs[2].Id, "abc");
  ASSERT_TRUE(cfg && cfg->Publisher);
  EXPECT_EQ(cfg->Publisher->Method, "POST");
  // No initial message, or none with a publisher section.
  EXPECT_EQ(Tasks::NewTasks(std::nullopt, *tctx, "42", client).error().Message(), "initial configuration message is nil");
  m.Config->Publisher.reset();
  EXPECT_EQ(Tasks::NewTasks(m, *tctx, "42", client).error().Message(),
            "initial publisher configuration is missing in config message");
}

TEST(TaskEngineRefusal, ARefusedLaunchIsPublishedWithoutResults) {
  RegisterTestCollectors();
  ::zv::testing::LogCapture logs;
  auto client = std::make_shared<FakeHttpClient>();
  // A pool with a queue of one and a single worker kept busy.
  CThreadCtxOptions o;
  o.rpcPort = 0;
  o.startTicking = false;
  o.sideJobs = SideJobMgrConf{1, 1};
  CThreadCtx tctx(o);
  tctx.GetTimerCtx().SetClockForTest(kHour * 1000 + 59990);
  Gate::open = false;
  TasksConfigUpdateMessage m;
  m.Common = CommonConfig{false, "jwt-test"};
  m.Config.emplace();
  m.Config->SetDefault("42");
  // Same layer: "a" blocks the worker, "b" fills the queue, "c" is refused.
  const std::string items = R"({"id":"x","type":"block"})";
  m.Tasks = List(R"([{"taskId":"a","taskType":"periodic","cadenceSec":60,"collectionTaskList":[)" +
                                  items + R"(]},{"taskId":"b","taskType":"periodic","cadenceSec":60,"collectionTaskList":[)" +
                                  items + R"(]},{"taskId":"c","taskType":"periodic","cadenceSec":60,"collectionTaskList":[)" +
                                  items + "]}]");
  auto e = Tasks::NewTasks(m, tctx, "42", client);
  ASSERT_TRUE(e.ok());
  auto engine = e.value();
  engine->Start();
  // Wait for the worker to take "a" before the minute.
  tctx.GetTimerCtx().GetC().Send(0);
  while (tctx.RunOnce()) {
  }
  const auto& c = engine->Counters();
  int tries = 0;
  while (c.periodicTaskLaunchAttempts < 3 && tries++ < 100) {
    tctx.GetTimerCtx().GetC().Send(0);
    while (tctx.RunOnce()) {
    }
  }
  EXPECT_EQ(c.periodicTaskLaunchAttempts, 3u);
  EXPECT_GE(c.periodicTaskLaunchFailed, 1u);
  EXPECT_GE(c.periodicTaskFailed, 1u);
  auto cad = engine->Cadences();
  ASSERT_EQ(cad.size(), 1u);
  EXPECT_EQ(uint64_t(cad[0].runPending), 3 - c.periodicTaskLaunchFailed);  // refused ones are not pending
  ASSERT_TRUE(client->WaitForRequests(1));
  const std::string body = client->Requests()[0].body;
  EXPECT_EQ(body.substr(body.find("\"data\"")), R"("data":null})");
  Gate::open = true;
  engine->Close();
  tctx.Delete();
}

}  // namespace
}  // namespace zv
