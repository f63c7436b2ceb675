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
#include "plugins/inventory_agent/common/http_client.h"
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

struct TasksCounters : CounterList {
  Counter configUpdates{this, "configUpdates", "Static config update attempts received", kScInfo};
  Counter configUpdateOk{this, "configUpdateOk", "Static config updates applied successfully", kScInfo};
  Counter configUpdateFailed{this, "configUpdateFailed", "Static config updates that failed validation", kScWarning};
  Counter tasksUpdates{this, "tasksUpdates", "Dynamic task list update attempts", kScInfo};
  Counter tasksUpdateOk{this, "tasksUpdateOk", "Dynamic task list updates applied successfully", kScInfo};
  Counter tasksUpdateFailed{this, "tasksUpdateFailed", "Dynamic task list updates that failed validation", kScWarning};
  Counter currentPeriodicTasks{this, "currentPeriodicTasks", "Number of periodic tasks in current configuration",
                               kScInfo, true};
  Counter currentPeriodicCollections{this, "currentPeriodicCollections",
                                     "Total collection tasks across all configured periodic tasks", kScInfo, true};
  Counter currentTriggerTasks{this, "currentTriggerTasks", "Number of trigger tasks in current configuration", kScInfo,
                              true};
  Counter currentTriggerCollections{this, "currentTriggerCollections",
                                    "Total collection tasks across all configured trigger tasks", kScInfo, true};
  Counter lastTasksUpdateMs{
      this, "lastTasksUpdateMs", "Unix ms timestamp of last task configuration update", kScInfo, true, "ms"};
  Counter schedulerCycles{this, "schedulerCycles", "Scheduler tick cycles executed", kScInfo};
  Counter schedulerCyclesMissed{this, "schedulerCyclesMissed", "Scheduler cycles missed due to main-loop delay",
                                kScWarning};
  Counter cadenceRunsStarted{this, "cadenceRunsStarted", "Cadence runs initiated", kScInfo};
  Counter cadenceRunsCompleted{this, "cadenceRunsCompleted", "Cadence runs that finished all layers", kScInfo};
  Counter cadenceRunsOverrunCancelled{this, "cadenceRunsOverrunCancelled",
                                      "Cadence runs cancelled because prior run was still active", kScWarning};
  Counter layersLaunched{this, "layersLaunched", "Execution layers launched", kScInfo};
  Counter layersCompleted{this, "layersCompleted", "Execution layers completed (all tasks in layer done)", kScInfo};
  Counter periodicTaskLaunchAttempts{this, "periodicTaskLaunchAttempts", "Periodic task sidejob launch attempts",
                                     kScInfo};
  Counter periodicTaskLaunchFailed{this, "periodicTaskLaunchFailed",
                                   "Periodic task launches that failed (sidejob channel full)", kScWarning};
  Counter periodicTaskCompleted{this, "periodicTaskCompleted",
                                "Periodic tasks completed (success + failed + cancelled)", kScInfo};
  Counter periodicTaskSuccess{this, "periodicTaskSuccess", "Periodic tasks completed successfully", kScInfo};
  Counter periodicTaskFailed{this, "periodicTaskFailed", "Periodic tasks that failed", kScWarning};
  Counter periodicTaskCancelled{this, "periodicTaskCancelled", "Periodic tasks cancelled (overrun or shutdown)",
                                kScWarning};
  Counter periodicTaskStaleIgnored{this, "periodicTaskStaleIgnored",
                                   "Stale or retired periodic task completions discarded", kScWarning};
  Counter triggerTaskLaunchAttempts{this, "triggerTaskLaunchAttempts", "Trigger task sidejob launch attempts", kScInfo};
  Counter triggerTaskLaunchFailed{this, "triggerTaskLaunchFailed",
                                  "Trigger task launches that failed (sidejob channel full)", kScWarning};
  Counter triggerTaskCompleted{this, "triggerTaskCompleted", "Trigger tasks completed (success + failed + timedOut)",
                               kScInfo};
  Counter triggerTaskSuccess{this, "triggerTaskSuccess", "Trigger tasks completed successfully", kScInfo};
  Counter triggerTaskFailed{this, "triggerTaskFailed", "Trigger tasks that failed", kScWarning};
  Counter triggerTaskTimedOut{this, "triggerTaskTimedOut", "Trigger tasks timed out", kScWarning};
  Counter triggerTaskStaleIgnored{this, "triggerTaskStaleIgnored",
                                  "Stale or retired trigger task completions discarded", kScWarning};
  Counter triggerDuplicateSkipped{this, "triggerDuplicateSkipped",
                                  "Trigger tasks skipped because same taskId already in-flight", kScWarning};
  Counter collectionReported{this, "collectionReported",
                             "Total collection responses reported (success + failed + cancelled)", kScInfo};
  Counter collectionSuccess{this, "collectionSuccess", "Collections completed successfully", kScInfo};
  Counter collectionFailed{this, "collectionFailed", "Collections that failed", kScWarning};
  Counter collectionCancelled{this, "collectionCancelled", "Collections cancelled", kScInfo};
};

// How a job ended, as handed to the completion path.
enum class JobOutcome : int { success = 0, failure = 1, cancelled = 2 };

class Tasks;

// One live task definition, launched any number of times (periodic) or
// once (trigger). Main loop only.
class Task : public CHTimerOnEventAndTw, public std::enable_shared_from_this<Task> {
 public:
  Task(std::weak_ptr<Tasks> parent, TimerCtx* tw, const TaskConfig& cfg);
  ~Task() override;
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
  TaskJob(std::shared_ptr<Task> t, Logger logger, std::shared_ptr<const Clock> clock);

  Error DoJob(const ContextPtr& ctx) override;
  Error OnJobDone() override;
  void OnError(const Error& err) override;
  void OnCancelled() override;

  // The thread context's clock (read-only, shared).
  std::shared_ptr<const Clock> clock;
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
  CollectorServices services;
  // Where the results go; the job waits for their room before it ends, so
  // that a burst waits for the backend instead of being dropped.
  std::shared_ptr<Publisher> publisher;
  PublishReservation room;

 private:
  // Appends the result; an error return (only cancellation) ends the job.
  Error executeCollection(const ContextPtr& ctx, size_t i, std::chrono::steady_clock::time_point jobStart);
  void countResults(Tasks& parent) const;
  size_t resultBytes_ = 0;

  std::shared_ptr<Task> task_;  // main loop only
  Logger logger_;
};

class Tasks : public CHTimerOnEventAndTw, public std::enable_shared_from_this<Tasks> {
 public:
  static Result<std::shared_ptr<Tasks>> NewTasks(const std::optional<TasksConfigUpdateMessage>& initial,
                                                 CThreadCtx& tctx, const std::string& agentId,
                                                 std::shared_ptr<HttpClient> httpClient,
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
  const TasksCounters& Counters() const { return counters_; }
  std::shared_ptr<Publisher> GetPublisher() const { return publisher_; }
  // Handed to every collector made from now on.
  void SetCollectorServices(CollectorServices s) { collectorServices_ = std::move(s); }
  const CollectorServices& GetCollectorServices() const { return collectorServices_; }

  // The scheduler's minute timer.
  TimerCtx& GetTw() override { return *timerCtx_; }
  void OnEvent(void* arg) override;
  // One cycle at the timer context's current minute.
  void runPeriodicSchedulerCycle();

  // Completion path, called by TaskJob on the main loop.
  void onJobComplete(const std::shared_ptr<Task>& t, JobOutcome outcome,
                     std::vector<CollectionItemResponse> results, uint64_t jobLaunchSeq,
                     PublishReservation room = {});
  void onTriggerTimeoutCB(const std::shared_ptr<Task>& t);

  const Logger& logger() const { return logger_; }
  TasksCounters& counters() { return counters_; }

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
  struct Cadence {
    int64_t intervalSec = 0;
    std::map<int64_t, std::vector<std::shared_ptr<Task>>> tasksByLayer;
    std::vector<int64_t> sortedLayers;
    uint64_t reconciledEpoch = 0;
    bool runActive = false;
    int64_t runCycleStartSec = 0;
    int runPending = 0;
    int activeLayerIdx = 0;
  };

  Tasks(CThreadCtx& tctx, std::string agentId, std::shared_ptr<HttpClient> httpClient);
  Error onConfigChange(const std::optional<TasksConfigUpdateMessage>& msg, bool strict);
  Error updateTasks(const std::optional<std::vector<TaskConfig>>& list);
  void updateConfigGauges();
  void armSchedulerTimer();
  Cadence& getOrCreateCadence(int64_t s);
  void startCadencePeriodicRun(int64_t s, int64_t cycle);
  void reconcileCadenceRuntimeAtCycleStart(int64_t s);
  void advancePeriodicRun(Cadence& c, bool layerDone);
  void launchPeriodicRunCurrentLayer(Cadence& c);
  void cancelActivePeriodicRun(Cadence& c);
  void onPeriodicTaskComplete(const std::shared_ptr<Task>& t);
  void onTaskComplete(const std::shared_ptr<Task>& t);
  void processTriggerTasks(const TaskMap& triggers);
  void armTriggerTimeout(const std::shared_ptr<Task>& t);
  void disarmTriggerTimeout(Task& t);
  void cancelAllTriggerTasks();
  Result<std::shared_ptr<Task>> newTask(const TaskConfig& def);
  Error launchTask(const std::shared_ptr<Task>& t);
  void reportCompletion(const Task& t, JobOutcome outcome, size_t results);
  void publishResults(const Task& t, std::vector<CollectionItemResponse> results, PublishReservation room);
  void setVerbose(bool v);

  CThreadCtx& tctx_;
  std::string agentId_;
  std::shared_ptr<HttpClient> httpClient_;
  Logger baseLogger_, logger_;
  bool verbose_ = false;
  TimerCtx* timerCtx_ = nullptr;
  bool started_ = false;

  TaskMap periodicDesiredCfg_;
  uint64_t periodicDesiredEpoch_ = 0;
  std::vector<int64_t> periodicDesiredCadences_;
  std::map<int64_t, Cadence> cadences_;
  int64_t lastProcessedCycleSec_ = 0;
  TaskMap triggerDesiredCfg_;
  std::map<std::string, std::shared_ptr<Task>> triggerTasksByID_;
  std::optional<TasksConfig> configuredConfig_;

  CHTimerAcc schedulerTimer_;
  bool schedulerTimerInit_ = false;

  TasksCounters counters_;
  CCounterDbPtr cdb_;
  CCounterDbVecPtr cdbv_;
  std::shared_ptr<Publisher> publisher_;
  CollectorServices collectorServices_;
};

}  // namespace zv
