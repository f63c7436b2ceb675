#pragma once
// The task engine. It holds the desired task list, runs periodic tasks on
// whole-minute cadences (each cadence's tasks layer by layer, lowest layer
// first), runs trigger tasks once with a time limit, runs every task as one
// side job that walks its collection items through the registered
// collectors, and hands each task's results to the publisher.
//
// Everything here runs on the main loop except TaskJob::DoJob, which runs
// on a side-job worker with its own copies of what it needs.
#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/counters.h"
#include "core/sidejob.h"
#include "core/thread_ctx.h"
#include "core/timer_ctx.h"
#include "plugins/inventory_agent/common/cloud_http_client.h"
#include "plugins/inventory_agent/common/common_config.h"
#include "plugins/inventory_agent/tasks/collector.h"
#include "plugins/inventory_agent/tasks/publisher.h"
#include "plugins/inventory_agent/tasks/task_config.h"

namespace zv {

struct TasksConfigUpdateMessage {
  std::optional<CommonConfig> Common;
  std::optional<TasksConfig> Config;
  std::optional<std::vector<TaskConfig>> Tasks;
};

struct tasksCounters {
  std::atomic<uint64_t> configUpdates{0}, configUpdateOk{0}, configUpdateFailed{0}, tasksUpdates{0},
      tasksUpdateOk{0}, tasksUpdateFailed{0}, currentPeriodicTasks{0}, currentPeriodicCollections{0},
      currentTriggerTasks{0}, currentTriggerCollections{0}, lastTasksUpdateMs{0}, schedulerCycles{0},
      schedulerCyclesMissed{0}, cadenceRunsStarted{0}, cadenceRunsCompleted{0}, cadenceRunsOverrunCancelled{0},
      layersLaunched{0}, layersCompleted{0}, periodicTaskLaunchAttempts{0}, periodicTaskLaunchFailed{0},
      periodicTaskCompleted{0}, periodicTaskSuccess{0}, periodicTaskFailed{0}, periodicTaskCancelled{0},
      periodicTaskStaleIgnored{0}, triggerTaskLaunchAttempts{0}, triggerTaskLaunchFailed{0},
      triggerTaskCompleted{0}, triggerTaskSuccess{0}, triggerTaskFailed{0}, triggerTaskTimedOut{0},
      triggerTaskStaleIgnored{0}, triggerDuplicateSkipped{0}, collectionReported{0}, collectionSuccess{0},
      collectionFailed{0}, collectionCancelled{0};
};

// How a job ended, as handed to the completion path.
enum class jobOutcome : int { success = 0, failure = 1, cancelled = 2 };

class Tasks;

// One live task definition, launched any number of times (periodic) or
// once (trigger). Main loop only.
class task : public CHTimerOnEventAndTw, public std::enable_shared_from_this<task> {
 public:
  task(std::weak_ptr<Tasks> parent, TimerCtx* tw, const TaskConfig& cfg);
  ~task() override;
  TimerCtx& GetTw() override { return *tw_; }
  void OnEvent(void* arg) override;  // the trigger time-out

  std::weak_ptr<Tasks> parent;
  TaskConfig cfg;
  bool retired = false;
  uint64_t launchSeq = 0;
  JobHandle sidejobCancel;
  std::unique_ptr<CHTimerAcc> timeoutTimer;
  std::map<std::string, CollectorState> collectorStates;
  // Set while the side-job pool is being asked to take the job: a refusal
  // completes the job inside the submission.
  bool submitting = false;

  const std::string& id() const { return cfg.Id; }
  const std::string& name() const { return cfg.Name; }
  bool periodic() const { return cfg.TaskType == kTaskTypePeriodic; }

 private:
  TimerCtx* tw_;
};

// The side job of one launch: runs the task's items in order on a worker.
class TaskJob : public SideJob {
 public:
  TaskJob(std::shared_ptr<task> t, Logger logger);

  Error DoJob(const ContextPtr& ctx) override;
  Error OnJobDone() override;
  void OnError(const Error& err) override;
  void OnCancelled() override;

  // Copies taken at submission; the job never shares them with the loop.
  std::string id, name;
  Target target;
  Auth auth;
  std::vector<CollectionItem> collections;
  uint64_t launchSeq = 0;
  int64_t StartMs = 0;
  std::vector<CollectionItemResponse> results;
  std::map<std::string, CollectorState> prevStates;
  std::map<std::string, CollectorState> newStates;

 private:
  // Appends the result; an error return (only cancellation) ends the job.
  Error executeCollection(const ContextPtr& ctx, size_t i, std::chrono::steady_clock::time_point jobStart);
  void countResults(Tasks& parent) const;

  std::shared_ptr<task> task_;  // main loop only
  Logger logger_;
};

class Tasks : public CHTimerOnEventAndTw, public std::enable_shared_from_this<Tasks> {
 public:
  static Result<std::shared_ptr<Tasks>> NewTasks(const std::optional<TasksConfigUpdateMessage>& initial,
                                                 CThreadCtx& tctx, const std::string& agentId,
                                                 std::shared_ptr<CloudHttpClient> httpClient,
                                                 PublisherOptions publisherOpts = {});
  ~Tasks() override;

  Error UpdateConfig(const TasksConfigUpdateMessage& msg);
  Error UpdateTasks(const std::optional<std::vector<TaskConfig>>& list);
  void Start();
  void Close();
  // The last static section received, and the desired definitions:
  // periodic ones by task id, then trigger ones by task id.
  std::pair<std::optional<TasksConfig>, std::vector<TaskConfig>> GetActiveConfig() const;
  CCounterDbVecPtr GetCountersDbVec() const { return cdbv_; }
  const tasksCounters& Counters() const { return counters_; }
  std::shared_ptr<Publisher> GetPublisher() const { return publisher_; }

  // The scheduler's minute timer.
  TimerCtx& GetTw() override { return *timerCtx_; }
  void OnEvent(void* arg) override;
  // One cycle at the timer context's current minute.
  void runPeriodicSchedulerCycle();

  // Completion path, called by TaskJob on the main loop.
  void onJobComplete(const std::shared_ptr<task>& t, jobOutcome outcome,
                     std::vector<CollectionItemResponse> results, uint64_t jobLaunchSeq);
  void onTriggerTimeoutCB(const std::shared_ptr<task>& t);

  const Logger& logger() const { return logger_; }
  tasksCounters& counters() { return counters_; }

  // Inspection for tests: cadences held and whether each runs.
  struct CadenceView {
    int64_t intervalSec;
    bool runActive;
    int activeLayerIdx;
    int runPending;
    std::vector<int64_t> sortedLayers;
  };
  std::vector<CadenceView> Cadences() const;
  size_t TriggersInFlight() const { return triggerTasksByID_.size(); }
  std::vector<int64_t> DesiredCadences() const { return periodicDesiredCadences_; }

 private:
  struct cadence {
    int64_t intervalSec = 0;
    std::map<int64_t, std::vector<std::shared_ptr<task>>> tasksByLayer;
    std::vector<int64_t> sortedLayers;
    uint64_t reconciledEpoch = 0;
    bool runActive = false;
    int64_t runCycleStartSec = 0;
    int runPending = 0;
    int activeLayerIdx = 0;
  };

  Tasks(CThreadCtx& tctx, std::string agentId, std::shared_ptr<CloudHttpClient> httpClient);
  Error onConfigChange(const std::optional<TasksConfigUpdateMessage>& msg, bool strict);
  Error updateTasks(const std::optional<std::vector<TaskConfig>>& list);
  void updateConfigGauges();
  void armSchedulerTimer();
  cadence& getOrCreateCadence(int64_t s);
  void startCadencePeriodicRun(int64_t s, int64_t cycle);
  void reconcileCadenceRuntimeAtCycleStart(int64_t s);
  void advancePeriodicRun(cadence& c, bool layerDone);
  void launchPeriodicRunCurrentLayer(cadence& c);
  void cancelActivePeriodicRun(cadence& c);
  void onPeriodicTaskComplete(const std::shared_ptr<task>& t);
  void onTaskComplete(const std::shared_ptr<task>& t);
  void processTriggerTasks(const TaskMap& triggers);
  void armTriggerTimeout(const std::shared_ptr<task>& t);
  void disarmTriggerTimeout(task& t);
  void cancelAllTriggerTasks();
  Result<std::shared_ptr<task>> newTask(const TaskConfig& def);
  Error launchTask(const std::shared_ptr<task>& t);
  void reportCompletion(const task& t, jobOutcome outcome, size_t results);
  void publishResults(const task& t, std::vector<CollectionItemResponse> results);
  void setVerbose(bool v);

  CThreadCtx& tctx_;
  std::string agentId_;
  std::shared_ptr<CloudHttpClient> httpClient_;
  Logger baseLogger_, logger_;
  bool verbose_ = false;
  TimerCtx* timerCtx_ = nullptr;
  bool started_ = false;

  TaskMap periodicDesiredCfg_;
  uint64_t periodicDesiredEpoch_ = 0;
  std::vector<int64_t> periodicDesiredCadences_;
  std::map<int64_t, cadence> cadences_;
  int64_t lastProcessedCycleSec_ = 0;
  TaskMap triggerDesiredCfg_;
  std::map<std::string, std::shared_ptr<task>> triggerTasksByID_;
  std::optional<TasksConfig> configuredConfig_;

  CHTimerAcc schedulerTimer_;
  bool schedulerTimerInit_ = false;

  tasksCounters counters_;
  CCounterDbPtr cdb_;
  CCounterDbVecPtr cdbv_;
  std::shared_ptr<Publisher> publisher_;
};

}  // namespace zv
