/*
 * Runs collection tasks and passes their results to the publisher. updateTasks stores the desired
 * definitions; trigger tasks are launched at once when started, while periodic ones wait for the
 * minute timer, which starts a cadence at its boundary and runs its layers one after another.
 * launchTask submits a TaskJob, DoJob collects on a worker, and the job's completion callback
 * enters onJobComplete, which publishes and then advances the run or removes the trigger. The
 * launchSeq number, shared by Task and job, separates the latest launch from older ones. Tasks
 * state is changed without locks, so callbacks belong on the main loop.
 */
#include "plugins/inventory_agent/tasks/tasks.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "base/gofmt.h"
#include "core/sentry.h"

namespace zv {

namespace {


// Uses the steady clock, so a wall-clock adjustment during a long task does not distort the logged
// duration.
std::string Since(std::chrono::steady_clock::time_point t) {
  return FormatDuration(std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - t));
}

// With a cause the new error wraps it; without one the message stands alone.
void Report(const std::string& msg, const char* component, const Error& cause = {}) {
  ReportError(cause ? Error::WithCause(msg, cause) : Error::New(msg), false, component);
}

// Affects the log level alone: a slower collection is still reported as a success.
constexpr auto kSlowCollection = std::chrono::seconds(10);

}  // namespace

// ---------------------------------------------------------------------------
// task

Task::Task(std::weak_ptr<Tasks> p, TimerCtx* tw, const TaskConfig& c) : parent(std::move(p)), cfg(c), tw_(tw) {}

Task::~Task() {
  // Every path that drops a task disarms its time-out on the main loop
  // first; a timer still in the wheel here would be a dangling link.
  if (timeoutTimer && timeoutTimer->IsRunning()) timeoutTimer->Stop();
}

// The time-out timer calls this through a raw pointer to the Task. shared_from_this keeps the task
// alive during the callback and needs it to be owned by a shared_ptr, as newTask arranges. If
// Tasks is already gone, nothing is left to cancel through.
void Task::OnEvent(void*) {
  if (auto p = parent.lock()) p->onTriggerTimeoutCB(shared_from_this());
}

// ---------------------------------------------------------------------------
// TaskJob

TaskJob::TaskJob(std::shared_ptr<Task> t, Logger logger, std::shared_ptr<const Clock> c)
    : clock(std::move(c)), task_(std::move(t)), logger_(std::move(logger)) {
  // Everything the worker needs is copied out of the Task here, so DoJob does not read an object
  // that the main loop may change meanwhile. After this, task_ is used in the completion callbacks
  // alone.
  id = task_->cfg.Id;
  name = task_->cfg.Name;
  target = task_->cfg.Target;
  auth = task_->cfg.Auth;
  if (task_->cfg.CollectionItems) collections = *task_->cfg.CollectionItems;
  // Taken after launchTask has raised the counter, so it names this launch; a later launch makes
  // the two differ.
  launchSeq = task_->launchSeq;
  StartMs = clock->NowUnixMilli();
  prevStates = task_->collectorStates;
}

// Runs the collections in order on the worker. A collection that fails is recorded in results and
// the loop continues; an error is returned just when the context has ended. Results are appended
// in collection order, and OnCancelled relies on that to find where the work stopped.
Error TaskJob::DoJob(const ContextPtr& ctx) {
  // Replaces the value set at construction, so the time spent waiting for a worker is not part of
  // the run.
  StartMs = clock->NowUnixMilli();
  auto start = std::chrono::steady_clock::now();
  logger_.Debugf("Task {} ({}) DoJob started with {} collections", Quote(id), name, collections.size());
  if (ctx->IsDone()) {
    logger_.Warnf("Task {} cancelled before starting collections", Quote(id));
    return ctx->Err();
  }
  for (size_t i = 0; i < collections.size(); ++i) {
    if (ctx->IsDone()) {
      logger_.Warnf("Task {} cancelled after {}/{} collections (task duration: {})", Quote(id), i, collections.size(),
                    Since(start));
      return ctx->Err();
    }
    if (Error e = executeCollection(ctx, i, start)) return e;
  }
  logger_.Infof("Task {} ({}) completed all {} collections in {}", Quote(id), name, collections.size(), Since(start));
  // Room in the publisher's queue, waited for here on the worker (never on
  // the main loop) for as long as the task's own context allows.
  if (publisher) {
    // The size is computed from the final results and must equal that of the message
    // publishResults builds later, so nothing may be added to results after this point.
    auto r = publisher->Reserve(ctx, PublishMessage::SizeOf(id, results));
    if (!r.ok()) {
      // The collections are all done here, so if this ends in OnCancelled there are no items left
      // to mark as cancelled and the real results are still reported.
      if (ctx->IsDone()) {
        logger_.Warnf("Task {} cancelled while waiting for room in the publisher's queue", Quote(id));
        return ctx->Err();
      }
      // Closing: the completion handler's own attempt decides.
      logger_.Warnf("Task {}: {}", Quote(id), r.error().Message());
    } else {
      room = std::move(r.value());
    }
  }
  return {};
}

// Appends exactly one result for collection i, success or failure, and returns no error; on
// cancellation it appends none and returns the context's error. Keep that pairing, because
// results.size() doubles as the index of the first unfinished collection.
Error TaskJob::executeCollection(const ContextPtr& ctx, size_t i, std::chrono::steady_clock::time_point jobStart) {
  const CollectionItem& ci = collections[i];
  const size_t num = i + 1, total = collections.size();
  const CollectorRegistration* reg = LookupCollector(ci.Type);
  if (!reg) {
    logger_.Errorf("Unknown collector type {} for collection {}", Quote(ci.Type), Quote(ci.Id));
    Report(fmt::format("unknown collector type {} for collection {} in task {}", Quote(ci.Type), Quote(ci.Id), Quote(id)),
           "tasks-collector");
    results.push_back(MakeItemResponse(ci.Id, kStatusFailed, kCodeUnknownCollector, "Unknown collector type: " + Quote(ci.Type)));
    return {};
  }
  CollectFactoryParams params{ci, target, auth, logger_, {}, services};
  // State saved by an earlier launch of the same task for this collection id. It is absent on the
  // first run and after the task was replaced by a changed definition.
  if (auto it = prevStates.find(ci.Id); it != prevStates.end()) params.PrevState = it->second;
  auto collector = reg->factory(params);
  if (!collector.ok()) {
    const Error& e = collector.error();
    logger_.Errorf("Failed to create collector for collection {}: {}", Quote(ci.Id), e.Message());
    Report(fmt::format("collector factory failed for collection {} (type {}) in task {}: {}", Quote(ci.Id), Quote(ci.Type),
                       Quote(id), e.Message()),
           "tasks-collector", e);
    results.push_back(MakeItemResponse(ci.Id, kStatusFailed, kCodeCollectorCreate, "Failed to create collector: " + e.Message()));
    return {};
  }
  auto t0 = std::chrono::steady_clock::now();
  CollectResult r = collector.value()->Collect(ctx);
  auto d = std::chrono::steady_clock::now() - t0;
  std::string dText = FormatDuration(std::chrono::duration_cast<Duration>(d));
  if (r.Err) {
    // The context is looked at only when Collect failed. A collector that finished its work just
    // as the task was cancelled keeps its result, and the loop in DoJob notices the cancellation
    // afterwards.
    if (ctx->IsDone()) {
      logger_.Warnf("Collection {}/{} {} ({}) CANCELLED after {} (task duration: {})", num, total, Quote(ci.Id), ci.Name,
                    dText, Since(jobStart));
      return ctx->Err();
    }
    logger_.Errorf("Collection {}/{} {} ({}) FAILED after {}: {}", num, total, Quote(ci.Id), ci.Name, dText,
                   r.Err.Message());
    results.push_back(MakeItemResponse(ci.Id, kStatusFailed, kCodeCollectionFailed, "Collection failed: " + r.Err.Message()));
    return {};
  }
  // Nothing larger than one payload may hold is ever queued: the item fails
  // here, before its result goes anywhere.
  const size_t itemBytes = PublishMessage::ItemSize(r.Response);
  const size_t limit = publisher ? publisher->MaxPayloadBytes() : kMaxPublishPayloadBytes;
  // SizeOf with no items is the fixed cost of the message and its two ids. With a limit of 1000,
  // 700 already held and a fixed cost of 100, an item of 200 bytes just fits and one of 201 is
  // refused.
  if (resultBytes_ + itemBytes + PublishMessage::SizeOf(id, {}) > limit) {
    // Both values are unsigned, so without the comparison a resultBytes_ above the limit would
    // wrap to a huge number in the message.
    const std::string why = fmt::format("result of {} bytes does not fit the {} bytes a payload may hold", itemBytes,
                                        limit > resultBytes_ ? limit - resultBytes_ : 0);
    logger_.Errorf("Collection {}/{} {} ({}) FAILED after {}: {}", num, total, Quote(ci.Id), ci.Name, dText, why);
    results.push_back(MakeItemResponse(ci.Id, kStatusFailed, kCodeCollectionFailed, "Collection failed: " + why));
    // The failure record takes room as well, so it is charged in place of the result it replaces.
    resultBytes_ += PublishMessage::ItemSize(results.back());
    return {};
  }
  resultBytes_ += itemBytes;
  const bool ok = r.Response.Status == kStatusOK;
  // State is taken from OK results alone. After a failed collection the task keeps the state of
  // the last good run, and the next launch continues from there.
  if (ok && r.State.has_value()) newStates[ci.Id] = std::move(r.State);
  if (ok && d <= kSlowCollection) {
    logger_.Debugf("Collection {}/{} {} completed in {}", num, total, Quote(ci.Id), dText);
  } else if (ok) {
    logger_.Warnf("SLOW collection {}/{} {} ({}) took {}", num, total, Quote(ci.Id), ci.Name, dText);
  } else if (r.Response.Error) {
    logger_.Warnf("Collection {}/{} {} ({}) returned non-OK status after {}: {} (error_code={}, error_message={})", num,
                  total, Quote(ci.Id), ci.Name, dText, r.Response.Status, r.Response.Error->Code,
                  Quote(r.Response.Error->Message));
  } else {
    logger_.Warnf("Collection {}/{} {} ({}) returned non-OK status after {}: {}", num, total, Quote(ci.Id), ci.Name, dText,
                  r.Response.Status);
  }
  // Moved last, because the log lines above still read the response.
  results.push_back(std::move(r.Response));
  return {};
}

// Must be called before results are moved into onJobComplete. It therefore also counts items of
// launches whose completion is then ignored as stale or retired. A status other than OK or
// CANCELLED counts as failed.
void TaskJob::countResults(Tasks& p) const {
  auto& c = p.counters();
  c.collectionReported += results.size();
  for (const auto& r : results) {
    if (r.Status == kStatusOK) {
      ++c.collectionSuccess;
    } else if (r.Status == kStatusCancelled) {
      ++c.collectionCancelled;
    } else {
      ++c.collectionFailed;
    }
  }
}

// Completion of a job that ran to its end. If Tasks no longer exists, the results are dropped.
Error TaskJob::OnJobDone() {
  auto p = task_->parent.lock();
  if (!p) return {};
  // An older launch that finishes late must not overwrite the state of the newer one. Collections
  // without new state keep their previous entry.
  if (launchSeq == task_->launchSeq)
    for (auto& [k, v] : newStates) task_->collectorStates[k] = std::move(v);
  countResults(*p);
  // The reservation travels with the results, so the room obtained on the worker is used for this
  // very payload. The other two callbacks have none to pass.
  p->onJobComplete(task_, JobOutcome::success, std::move(results), launchSeq, std::move(room));
  return {};
}

// Results gathered before the failure are still published; newStates is discarded.
void TaskJob::OnError(const Error& err) {
  auto p = task_->parent.lock();
  if (!p) return;
  countResults(*p);
  p->logger().Errorf("Task {} failed: {}", Quote(id), err.Message());
  p->onJobComplete(task_, JobOutcome::failure, std::move(results), launchSeq);
}

// Fills the list up so that the backend gets an answer for each collection. If five were planned
// and the third was interrupted, results holds two; the third, fourth and fifth are added as
// CANCELLED with code 0.
void TaskJob::OnCancelled() {
  auto p = task_->parent.lock();
  if (!p) return;
  // Read before the loop, which grows results; the log line needs the original count.
  size_t done = results.size();
  for (size_t i = done; i < collections.size(); ++i)
    results.push_back(MakeItemResponse(collections[i].Id, kStatusCancelled, 0, "Collection cancelled before execution"));
  p->logger().Infof("Task {} cancelled: reporting {} completed + {} cancelled collections", Quote(id), done,
                    results.size() - done);
  countResults(*p);
  p->onJobComplete(task_, JobOutcome::cancelled, std::move(results), launchSeq);
}

// ---------------------------------------------------------------------------
// Tasks: creation, configuration, lifecycle

Tasks::Tasks(CThreadCtx& tctx, std::string agentId, std::shared_ptr<HttpClient> httpClient)
    : tctx_(tctx), agentId_(std::move(agentId)), httpClient_(std::move(httpClient)) {}

Tasks::~Tasks() {
  // Time-outs live in the wheel; none may outlive its task.
  for (auto& [id, t] : triggerTasksByID_) disarmTriggerTimeout(*t);
  // The timer's callback points at this object, so it has to leave the wheel before the memory
  // goes.
  if (schedulerTimerInit_ && timerCtx_) schedulerTimer_.Stop();
}

// Builds a Tasks that is configured but not running. The publisher is created before
// onConfigChange, which forwards the settings to it, and the initial list is stored without
// launching anything because started_ is still false. A missing configuration, a publisher failure
// or a refused task list makes creation fail.
Result<std::shared_ptr<Tasks>> Tasks::NewTasks(const std::optional<TasksConfigUpdateMessage>& initial, CThreadCtx& tctx,
                                               const std::string& agentId, std::shared_ptr<HttpClient> httpClient,
                                               PublisherOptions publisherOpts) {
  // Owned by a shared_ptr from the start, because newTask hands out weak_from_this().
  std::shared_ptr<Tasks> t(new Tasks(tctx, agentId, httpClient));
  auto loggers = LoggerCreate("tasks", false);
  t->baseLogger_ = loggers.base;
  t->logger_ = loggers.fmt;

  auto& c = t->counters_;
  t->cdb_ = NewCCounterDb("tasks");
  t->cdb_->Add(c.Records());
  t->cdbv_ = NewCCounterDbVec("tasks");
  t->cdbv_->Add(t->cdb_);
  for (auto& db : CollectorCounterDbs()) t->cdbv_->Add(db);

  if (!initial) {
    Error e = Error::New("initial configuration message is nil");
    t->logger_.Errorf("Failed to create Tasks: {}", e.Message());
    return e;
  }
  if (!initial->Config || !initial->Config->Publisher)
    return Error::New("initial publisher configuration is missing in config message");
  auto pub = Publisher::NewPublisher(&tctx, agentId, httpClient,
                                     PublisherConfigUpdateMessage{initial->Common, initial->Config->Publisher},
                                     publisherOpts);
  if (!pub.ok()) {
    t->logger_.Errorf("Failed to create Publisher: {}", pub.error().Message());
    return pub.error();
  }
  t->publisher_ = pub.value();
  t->cdbv_->AddVec(*t->publisher_->GetCountersDbVec());
  if (Error e = t->onConfigChange(initial, true)) {
    t->logger_.Errorf("{}", e.Message());
    return e;
  }
  if (Error e = t->updateTasks(initial->Tasks)) {
    t->logger_.Errorf("Failed to apply initial dynamic tasks: {}", e.Message());
    return e;
  }
  return t;
}

// Returns early when nothing changed, so repeated configuration updates do not touch the logger.
void Tasks::setVerbose(bool v) {
  if (v == verbose_) return;
  verbose_ = v;
  baseLogger_.SetLevel(v ? Level::Debug : Level::Info);
}

// Applies the parts a message contains and leaves the others alone. strict is set at creation,
// where Config must be present; later updates may carry just Common. Each call raises
// configUpdates and then either the ok or the failed counter.
Error Tasks::onConfigChange(const std::optional<TasksConfigUpdateMessage>& msg, bool strict) {
  ++counters_.configUpdates;
  if (!msg) {
    ++counters_.configUpdateFailed;
    return Error::New("configuration message is nil");
  }
  if (strict && !msg->Config) {
    ++counters_.configUpdateFailed;
    return Error::New("config tasks is missing");
  }
  if (msg->Common) setVerbose(msg->Common->Verbose);
  if (msg->Config) {
    // This copy exists to be shown by GetActiveConfig. The publisher gets its settings straight
    // from the message below, so the changed AgentId does not reach it from here.
    if (!configuredConfig_) configuredConfig_.emplace();
    if (msg->Config->Publisher) {
      configuredConfig_->Publisher = msg->Config->Publisher;
      // Shown with the id the publisher really posts under, not the record's.
      if (configuredConfig_->Publisher->TargetURL) configuredConfig_->Publisher->TargetURL->AgentId = agentId_;
    }
  }
  if (publisher_)
    publisher_->UpdateConfig(PublisherConfigUpdateMessage{
        // When the message has no publisher section, an empty optional is passed on, not the
        // stored settings.
        msg->Common, msg->Config ? msg->Config->Publisher : std::optional<TasksPublisherConfig>()});
  ++counters_.configUpdateOk;
  return {};
}

Error Tasks::UpdateConfig(const TasksConfigUpdateMessage& msg) {
  Error e = onConfigChange(msg, false);
  if (e) logger_.Errorf("Failed to update Tasks config: {}", e.Message());
  return e;
}

// Order matters. The publisher starts before a job can deliver results, and timerCtx_ is set
// before the scheduler is armed and before triggers are launched, because newTask copies it and
// armTriggerTimeout does nothing without it. Periodic tasks wait for the next minute boundary.
void Tasks::Start() {
  if (started_) {
    logger_.Warn("Start() called but already started");
    return;
  }
  started_ = true;
  logger_.Info("Starting tasks execution");
  if (publisher_) publisher_->Start();
  timerCtx_ = &tctx_.GetTimerCtx();
  schedulerTimer_.SetCB(this, nullptr);
  schedulerTimerInit_ = true;
  armSchedulerTimer();
  // Triggers that came with the initial configuration or before Start were stored without being
  // launched; this is where they run.
  if (!triggerDesiredCfg_.empty()) processTriggerTasks(triggerDesiredCfg_);
}

// Running work is cancelled before the scheduler timer is stopped and the publisher closed. With
// started_ false, later task lists are stored but their triggers are not launched.
void Tasks::Close() {
  logger_.Warn("=== CLOSING TASKS MODULE (shutdown initiated) ===");
  for (auto& [s, c] : cadences_) cancelActivePeriodicRun(c);
  cancelAllTriggerTasks();
  if (schedulerTimerInit_ && timerCtx_) schedulerTimer_.Stop();
  if (publisher_) publisher_->Close();
  started_ = false;
  logger_.Warn("=== Tasks module closed successfully ===");
}

// Reports what is desired, not what is running: periodic definitions first, then triggers, each
// group by id. A finished trigger stays listed until the next task list replaces it.
std::pair<std::optional<TasksConfig>, std::vector<TaskConfig>> Tasks::GetActiveConfig() const {
  std::vector<TaskConfig> list;
  list.reserve(periodicDesiredCfg_.size() + triggerDesiredCfg_.size());
  for (const auto& [id, t] : periodicDesiredCfg_) list.push_back(t);
  for (const auto& [id, t] : triggerDesiredCfg_) list.push_back(t);
  return {configuredConfig_, std::move(list)};
}

// ---------------------------------------------------------------------------
// Task lists

Error Tasks::UpdateTasks(const std::optional<std::vector<TaskConfig>>& list) {
  Error e = updateTasks(list);
  if (e) logger_.Errorf("Failed to update dynamic tasks: {}", e.Message());
  return e;
}

// No list means keep everything; an empty list means clear everything. All checks come before the
// first assignment, so a refused list leaves the desired state untouched.
Error Tasks::updateTasks(const std::optional<std::vector<TaskConfig>>& list) {
  if (!list) {
    logger_.Debug("No tasks payload provided; keeping current desired tasks unchanged");
    return {};
  }
  ++counters_.tasksUpdates;
  auto refuse = [&](const Error& e) {
    ++counters_.tasksUpdateFailed;
    Report("tasks config validation failed: " + e.Message(), "tasks-config", e);
    return e;
  };
  for (const auto& def : *list)
    if (Error e = def.ValidateDefinition()) return refuse(e);
  auto [periodic, trigger] = partitionTasksByType(*list);
  if (periodic.empty() && trigger.empty())
    logger_.Warn(
        "Authoritative empty tasks list received — clearing all desired tasks (running periodic tasks stop at next "
        "cadence boundary)");
  // Needs the old map, so it has to run before periodicDesiredCfg_ is replaced.
  if (Error e = validateNoCadenceChangeForSameTaskID(periodicDesiredCfg_, periodic)) return refuse(e);
  periodicDesiredCfg_ = std::move(periodic);
  triggerDesiredCfg_ = std::move(trigger);
  // Tells every cadence that its Task objects may be out of date. They are not touched here;
  // startCadencePeriodicRun compares epochs at the next boundary, so a run in progress continues
  // with the old definitions.
  ++periodicDesiredEpoch_;
  // The set removes duplicates and sorts. The order is required by the binary_search in
  // runPeriodicSchedulerCycle.
  std::set<int64_t> cad;
  for (const auto& [id, t] : periodicDesiredCfg_)
    if (t.CadenceSec > 0) cad.insert(t.CadenceSec);
  periodicDesiredCadences_.assign(cad.begin(), cad.end());
  // The complete trigger map is passed, so a trigger listed again is launched again unless it is
  // still in flight.
  if (started_) processTriggerTasks(triggerDesiredCfg_);
  updateConfigGauges();
  ++counters_.tasksUpdateOk;
  if (!started_) logger_.Info("Tasks built but execution delayed until Start() is called");
  return {};
}

void Tasks::updateConfigGauges() {
  uint64_t pc = 0, tc = 0;
  for (const auto& [id, t] : periodicDesiredCfg_) pc += t.CollectionCount();
  for (const auto& [id, t] : triggerDesiredCfg_) tc += t.CollectionCount();
  counters_.currentPeriodicTasks = periodicDesiredCfg_.size();
  counters_.currentPeriodicCollections = pc;
  counters_.currentTriggerTasks = triggerDesiredCfg_.size();
  counters_.currentTriggerCollections = tc;
  counters_.lastTasksUpdateMs = uint64_t(tctx_.GetClock()->NowUnixMilli());
}

// ---------------------------------------------------------------------------
// Periodic scheduler

void Tasks::armSchedulerTimer() {
  // Computed afresh from the current time for each minute, so a late callback does not push the
  // following ones off the boundary. Armed 20 seconds into a minute, it waits for the remaining
  // 40.
  schedulerTimer_.StartTicks(uint32_t(TicksToNextMultiple(timerCtx_->GetUnixMilli(), std::chrono::minutes(1))));
}

// The timer fires once per arming, so it is set again after each cycle, unless Close has cleared
// started_.
void Tasks::OnEvent(void*) {
  runPeriodicSchedulerCycle();
  if (started_ && timerCtx_) armSchedulerTimer();
}

void Tasks::runPeriodicSchedulerCycle() {
  if (!timerCtx_) {
    logger_.Error("Timer context is nil, skipping periodic scheduler cycle");
    return;
  }
  // Rounds down to the whole minute: second 125 belongs to cycle 120.
  const int64_t c = (timerCtx_->GetUnixSec() / 60) * 60;
  // On the first tick the previous cycle is taken to be one minute ago, which makes k equal 1 and
  // reports nothing as missed.
  if (lastProcessedCycleSec_ == 0) lastProcessedCycleSec_ = c - 60;
  // Covers a second tick within one minute and a clock that was set back. Running the cycle again
  // would start its cadences twice.
  if (c <= lastProcessedCycleSec_) {
    logger_.Errorf("Scheduler tick ignored: current cycle {} already handled (last={})", c, lastProcessedCycleSec_);
    return;
  }
  // With last = 600 and c = 780, k is 3: cycles 660 and 720 were missed. They are counted but not
  // made up, so a cadence due at one of them waits for its next boundary.
  const int64_t k = (c - lastProcessedCycleSec_) / 60;
  if (k > 1) {
    counters_.schedulerCyclesMissed += uint64_t(k - 1);
    logger_.Errorf("Scheduler missed {} cycles; resuming from current cycle {}", k - 1, c);
    Report(fmt::format("scheduler missed {} cycles (last={}, current={})", k - 1, lastProcessedCycleSec_, c),
           "tasks-scheduler");
  }
  ++counters_.schedulerCycles;
  std::vector<int64_t> due;
  // Boundaries are multiples of the cadence in Unix time, not counted from Start: 300 is due at
  // 600 and 900, however recently the task arrived.
  for (int64_t s : periodicDesiredCadences_)
    if (s > 0 && c % s == 0) due.push_back(s);
  if (!due.empty()) logger_.Debugf("Scheduler cycle @{} due cadences=[{}]", c, fmt::join(due, " "));
  for (int64_t s : due) startCadencePeriodicRun(s, c);
  // Cadences that left the desired list are reconciled at their own
  // boundary too, so their tasks are retired and the cadence goes away. A
  // run still going is ended then: nothing will start in its place, so it
  // is not an overrun.
  std::vector<int64_t> gone;
  // Collected first and handled afterwards, because reconciling erases entries from cadences_ and
  // would invalidate this loop's iterator.
  for (const auto& [s, cad] : cadences_)
    if (s > 0 && c % s == 0 && !std::binary_search(periodicDesiredCadences_.begin(), periodicDesiredCadences_.end(), s))
      gone.push_back(s);
  for (int64_t s : gone) {
    logger_.Infof("Cadence {}s is no longer in the task list; retiring its tasks", s);
    cancelActivePeriodicRun(cadences_.at(s));
    // No desired definition has this cadence now, so reconciling retires its tasks and erases the
    // entry.
    reconcileCadenceRuntimeAtCycleStart(s);
  }
  lastProcessedCycleSec_ = c;
}

// An existing cadence is returned with its run state intact; the interval is filled in just for a
// new one.
Tasks::Cadence& Tasks::getOrCreateCadence(int64_t s) {
  auto [it, inserted] = cadences_.try_emplace(s);
  if (inserted) it->second.intervalSec = s;
  return it->second;
}

// Starts one run of cadence s at the given cycle. A previous run that is still active is counted
// as an overrun and cancelled, so two runs of a cadence do not advance side by side.
void Tasks::startCadencePeriodicRun(int64_t s, int64_t cycle) {
  Cadence* c = &getOrCreateCadence(s);
  if (c->runActive) {
    ++counters_.cadenceRunsOverrunCancelled;
    Report(fmt::format("periodic cadence {}s overrun: previous run still active at cycle {} — cancelling", s, cycle),
           "tasks-scheduler");
  }
  cancelActivePeriodicRun(*c);
  // Skipped while the task list is unchanged, so the same Task objects serve run after run.
  if (c->reconciledEpoch != periodicDesiredEpoch_) {
    reconcileCadenceRuntimeAtCycleStart(s);
    // Reconciling erases the cadence when no task could be made for it, which would leave c
    // dangling; hence the new lookup.
    auto it = cadences_.find(s);
    if (it == cadences_.end()) return;
    c = &it->second;
    c->reconciledEpoch = periodicDesiredEpoch_;
  }
  ++counters_.cadenceRunsStarted;
  c->runActive = true;
  c->runCycleStartSec = cycle;
  c->runPending = 0;
  c->activeLayerIdx = 0;
  // false because no layer has finished yet: the first layer is launched without moving the index.
  advancePeriodicRun(*c, false);
}

// Brings the Task objects of one cadence in line with the desired definitions, then rebuilds the
// layers. It may erase the cadence, so callers must not use a reference obtained earlier.
void Tasks::reconcileCadenceRuntimeAtCycleStart(int64_t s) {
  Cadence& c = getOrCreateCadence(s);
  std::map<std::string, std::shared_ptr<Task>> current;
  for (auto& [layer, list] : c.tasksByLayer)
    for (auto& t : list)
      if (!t->retired) current[t->id()] = t;
  std::vector<std::shared_ptr<Task>> keep;
  for (const auto& [id, def] : periodicDesiredCfg_) {
    if (def.TaskType != kTaskTypePeriodic || def.CadenceSec != s) continue;
    auto it = current.find(id);
    // An unchanged definition keeps its Task object, and with it the collector states and
    // launchSeq. A changed one gets a new object that starts without state.
    if (it != current.end() && taskDefinitionsEqual(it->second->cfg, def)) {
      keep.push_back(it->second);
    } else {
      // Retiring makes onJobComplete discard whatever the old object's job still delivers.
      if (it != current.end()) it->second->retired = true;
      auto t = newTask(def);
      if (!t.ok()) {
        logger_.Errorf("Failed to create task {}: {}", Quote(id), t.error().Message());
      } else {
        keep.push_back(t.value());
      }
    }
    // Ids found in the desired list are taken out, so what remains in current has left this
    // cadence and is retired below.
    if (it != current.end()) current.erase(it);
  }
  for (auto& [id, t] : current) t->retired = true;
  c.tasksByLayer.clear();
  for (auto& t : keep)
    if (!t->retired) c.tasksByLayer[t->cfg.Layer].push_back(t);
  c.sortedLayers.clear();
  for (const auto& [layer, list] : c.tasksByLayer) c.sortedLayers.push_back(layer);
  // c refers to the erased entry from here on and must not be used.
  if (c.tasksByLayer.empty()) cadences_.erase(s);
}

// Launches layers until one has work pending, then returns; the last completion of that layer
// calls back with layerDone set. activeLayerIdx is a position in sortedLayers, not a layer number,
// so layers 0, 5 and 9 are positions 0, 1 and 2.
void Tasks::advancePeriodicRun(Cadence& c, bool layerDone) {
  if (!c.runActive) return;
  if (layerDone && c.runPending == 0) {
    ++counters_.layersCompleted;
    ++c.activeLayerIdx;
  }
  while (c.activeLayerIdx < int(c.sortedLayers.size())) {
    launchPeriodicRunCurrentLayer(c);
    // If every launch in the layer was refused, no completion will come to continue the run, so
    // the loop goes straight on to the next layer.
    if (c.runPending > 0) return;
    ++c.activeLayerIdx;
  }
  ++counters_.cadenceRunsCompleted;
  c.runActive = false;
  c.runCycleStartSec = 0;
  c.runPending = 0;
  c.activeLayerIdx = 0;
}

void Tasks::launchPeriodicRunCurrentLayer(Cadence& c) {
  ++counters_.layersLaunched;
  c.runPending = 0;
  // A copy: launching may complete (refusal) but never changes the layers.
  auto list = c.tasksByLayer[c.sortedLayers[size_t(c.activeLayerIdx)]];
  for (auto& t : list) {
    if (t->retired) continue;
    // Counts accepted launches alone. A refused one completes inside launchTask, before this
    // increment, and must not be waited for.
    if (launchTask(t).ok()) ++c.runPending;
  }
}

// Asks the jobs to stop and clears the run state at once, without waiting for them. Their
// completions arrive later and find no active run, or an older launchSeq if a new run has begun.
void Tasks::cancelActivePeriodicRun(Cadence& c) {
  if (!c.runActive) return;
  for (auto& [layer, list] : c.tasksByLayer)
    for (auto& t : list) t->sidejobCancel.Cancel();
  c.runActive = false;
  c.runCycleStartSec = 0;
  c.runPending = 0;
  c.activeLayerIdx = 0;
}

// Counts down the current layer and moves on at zero. Completions that do not belong to it are
// ignored: the cadence is gone, no run is active, or the task sits in another layer.
void Tasks::onPeriodicTaskComplete(const std::shared_ptr<Task>& t) {
  if (t->cfg.CadenceSec < 1) return;
  auto it = cadences_.find(t->cfg.CadenceSec);
  if (it == cadences_.end()) return;
  Cadence& c = it->second;
  if (!c.runActive || c.runCycleStartSec <= 0) return;
  if (c.activeLayerIdx >= int(c.sortedLayers.size()) || t->cfg.Layer != c.sortedLayers[size_t(c.activeLayerIdx)]) return;
  if (c.runPending > 0) --c.runPending;
  if (c.runPending == 0) advancePeriodicRun(c, true);
}

std::vector<Tasks::CadenceView> Tasks::Cadences() const {
  std::vector<CadenceView> out;
  for (const auto& [s, c] : cadences_) out.push_back({s, c.runActive, c.activeLayerIdx, c.runPending, c.sortedLayers});
  return out;
}

// ---------------------------------------------------------------------------
// Task objects, launches and completions

Result<std::shared_ptr<Task>> Tasks::newTask(const TaskConfig& def) {
  // Checked here and not in ValidateDefinition, so one task without collections is skipped with a
  // log line while the rest of the list is accepted.
  if (def.CollectionCount() == 0) return Error::New(fmt::format("task {} has no collection items defined", Quote(def.Id)));
  // The weak pointer keeps tasks and their jobs from holding Tasks alive after its owner lets go.
  return std::make_shared<Task>(weak_from_this(), timerCtx_, def);
}

Error Tasks::launchTask(const std::shared_ptr<Task>& t) {
  // Raised before the job is built, since the job copies it. From here on, completions of earlier
  // launches count as stale.
  ++t->launchSeq;
  const bool periodic = t->periodic();
  ++(periodic ? counters_.periodicTaskLaunchAttempts : counters_.triggerTaskLaunchAttempts);
  logger_.Infof("Launching task {} ({}) in layer {} with {} collections", Quote(t->id()), t->name(), t->cfg.Layer,
                t->cfg.CollectionCount());
  auto job = std::make_shared<TaskJob>(t, logger_, tctx_.GetClock());
  // Set before submission, because the worker may start DoJob as soon as the job is added.
  job->services = collectorServices_;
  job->publisher = publisher_;
  // A refusal can complete the job inside AddRemoteJob. The flag makes onJobComplete leave the
  // follow-up to the caller, which has not yet counted the task as pending and sees the error
  // returned here.
  t->submitting = true;
  auto handle = tctx_.GetSideJobMgr().AddRemoteJob(job);
  t->submitting = false;
  if (!handle.ok()) {
    const Error& err = handle.error();
    ++(periodic ? counters_.periodicTaskLaunchFailed : counters_.triggerTaskLaunchFailed);
    logger_.Errorf("Task {}: sidejob submission failed: {}", Quote(t->id()), err.Message());
    Report(fmt::format("task {} sidejob submission failed: {}", Quote(t->id()), err.Message()), "tasks", err);
    t->sidejobCancel = JobHandle();
    return err;
  }
  t->sidejobCancel = handle.value();
  return {};
}

// Common end of the three job callbacks: sorts out completions nobody waits for, then counts,
// publishes and moves the schedule on.
void Tasks::onJobComplete(const std::shared_ptr<Task>& t, JobOutcome outcome, std::vector<CollectionItemResponse> results,
                          uint64_t jobLaunchSeq, PublishReservation room) {
  const bool periodic = t->periodic();
  const bool current = jobLaunchSeq == t->launchSeq;
  // For an older launch the stored handle belongs to the newer job; clearing it would make that
  // one impossible to cancel.
  if (current) t->sidejobCancel = JobHandle();
  // Late successes and failures are dropped, but a late cancellation is still published: after an
  // overrun the cancelled job normally reports once the next launch has raised launchSeq, and its
  // items still need an answer.
  if (!current && outcome != JobOutcome::cancelled) {
    ++(periodic ? counters_.periodicTaskStaleIgnored : counters_.triggerTaskStaleIgnored);
    Error e = Error::New(fmt::format("task {} stale {} completion ignored (launchSeq={} current={})", Quote(t->id()),
                                     int(outcome), jobLaunchSeq, t->launchSeq));
    logger_.Errorf("{}", e.Message());
    ReportError(e, false, "tasks");
    return;
  }
  if (t->retired) {
    ++(periodic ? counters_.periodicTaskStaleIgnored : counters_.triggerTaskStaleIgnored);
    logger_.Debugf("Task {} completed after stop; discarding result.", Quote(t->id()));
    return;
  }
  // The count is read before the next line moves results away.
  reportCompletion(*t, outcome, results.size());
  publishResults(*t, std::move(results), std::move(room));
  // A refusal inside the submission is handled by the launcher, which never
  // counted the task as pending.
  if (current && !t->submitting) onTaskComplete(t);
}

void Tasks::reportCompletion(const Task& t, JobOutcome outcome, size_t results) {
  const bool periodic = t.periodic();
  ++(periodic ? counters_.periodicTaskCompleted : counters_.triggerTaskCompleted);
  switch (outcome) {
    case JobOutcome::success:
      ++(periodic ? counters_.periodicTaskSuccess : counters_.triggerTaskSuccess);
      logger_.Infof("Task {} ({}) completed successfully with {} collections", Quote(t.id()), t.name(), results);
      break;
    case JobOutcome::failure:
      ++(periodic ? counters_.periodicTaskFailed : counters_.triggerTaskFailed);
      logger_.Warnf("Task {} ({}) FAILED with {} partial results", Quote(t.id()), t.name(), results);
      break;
    case JobOutcome::cancelled:
      ++(periodic ? counters_.periodicTaskCancelled : counters_.triggerTaskTimedOut);
      logger_.Warnf("Task {} ({}) CANCELLED - context cancelled externally (check for shutdown/timeout/new-config)",
                    Quote(t.id()), t.name());
      break;
    default:
      logger_.Warnf("Task {} completed with unknown outcome {}.", Quote(t.id()), int(outcome));
  }
}

// Hands one payload to the publisher. If the queue does not take it, it is logged, reported and
// dropped; there is no retry, and the task still counts as completed.
void Tasks::publishResults(const Task& t, std::vector<CollectionItemResponse> results, PublishReservation room) {
  if (!publisher_) {
    logger_.Warnf("Cannot publish results for task {}: publisher not available.", Quote(t.id()));
    return;
  }
  PublishMessage msg;
  msg.TaskId = t.id();
  // Both ids are the task's, as PublishMessage::SizeOf assumed when the room was reserved.
  msg.Response.Id = t.id();
  // No results at all (a refused launch) is published as null.
  if (!results.empty()) msg.Response.CollectionItemResponses = std::move(results);
  if (!publisher_->Enqueue(std::move(msg), std::move(room))) {
    logger_.Warnf("Publisher queue full; dropped payload for task {}.", Quote(t.id()));
    Report(fmt::format("publisher queue full: dropped payload for task {}", Quote(t.id())), "tasks-publisher");
  }
}

void Tasks::onTaskComplete(const std::shared_ptr<Task>& t) {
  if (t->cfg.TaskType == kTaskTypeTrigger) {
    disarmTriggerTimeout(*t);
    auto it = triggerTasksByID_.find(t->id());
    // The entry is removed only if it still holds this very object, so a completion cannot evict
    // another task registered under the same id.
    if (it != triggerTasksByID_.end() && it->second == t) triggerTasksByID_.erase(it);
  } else if (t->periodic()) {
    onPeriodicTaskComplete(t);
  }
}

// ---------------------------------------------------------------------------
// Trigger tasks

void Tasks::processTriggerTasks(const TaskMap& triggers) {
  for (const auto& [id, def] : triggers) {
    // An id remains here until its job has completed, so a trigger that timed out but has not yet
    // stopped also counts as in flight.
    if (triggerTasksByID_.count(id)) {
      ++counters_.triggerDuplicateSkipped;
      logger_.Warnf("Trigger {} already in-flight — skipping (backend contract: use unique taskId per intent)", Quote(id));
      continue;
    }
    auto t = newTask(def);
    if (!t.ok()) {
      logger_.Errorf("Failed to create trigger task {}: {}", Quote(id), t.error().Message());
      continue;
    }
    // Registered and armed before the launch, so the entry and its time-out exist by the time a
    // completion looks for them. The limit therefore includes the wait for a worker.
    triggerTasksByID_[id] = t.value();
    logger_.Infof("Launching trigger task {} ({}) with timeout {}s", Quote(id), def.Name, def.TimeoutSec);
    armTriggerTimeout(t.value());
    // onTaskComplete is not called for a refusal during submission, so the registration and the
    // timer are undone here.
    if (!launchTask(t.value()).ok()) {
      disarmTriggerTimeout(*t.value());
      triggerTasksByID_.erase(id);
    }
  }
}

void Tasks::armTriggerTimeout(const std::shared_ptr<Task>& t) {
  if (t->cfg.TimeoutSec <= 0 || !timerCtx_) return;
  // Exact to the tick, however long: a wheel timer alone may fire early.
  if (!t->timeoutTimer) t->timeoutTimer = std::make_unique<CHTimerAcc>();
  // The timer holds a raw pointer, so it must be disarmed before the Task is dropped.
  t->timeoutTimer->SetCB(t.get(), nullptr);
  // Saturated: a limit beyond the timer's range (about 497 days) is no
  // nearer limit than that range.
  constexpr uint64_t kMaxTicks = 0xFFFFFFF0ULL;
  // Compares by division because multiplying first could overflow for a huge TimeoutSec. The
  // result stays within kMaxTicks, which makes the narrowing to 32 bits below lossless.
  uint64_t ticks = uint64_t(t->cfg.TimeoutSec) >= kMaxTicks / kTicksPerSecond ? kMaxTicks
                                                                              : uint64_t(t->cfg.TimeoutSec) * kTicksPerSecond;
  t->timeoutTimer->StartTicks(uint32_t(ticks));
}

// May be called for a task that was never armed or whose timer has already fired; both cases do
// nothing.
void Tasks::disarmTriggerTimeout(Task& t) {
  if (t.timeoutTimer && t.timeoutTimer->IsRunning()) t.timeoutTimer->Stop();
}

// Just asks the job to stop. The task stays registered until the cancelled job reports, and
// onTaskComplete then removes it.
void Tasks::onTriggerTimeoutCB(const std::shared_ptr<Task>& t) {
  logger_.Warnf("Trigger task {} ({}) timed out after {}s — cancelling", Quote(t->id()), t->name(), t->cfg.TimeoutSec);
  Report(fmt::format("trigger task {} ({}) timed out after {}s", Quote(t->id()), t->name(), t->cfg.TimeoutSec),
         "tasks-trigger");
  t->sidejobCancel.Cancel();
}

void Tasks::cancelAllTriggerTasks() {
  // onTaskComplete erases from this map, so the loop depends on Cancel returning before the job's
  // completion is delivered.
  for (auto& [id, t] : triggerTasksByID_) {
    disarmTriggerTimeout(*t);
    t->sidejobCancel.Cancel();
  }
}

}  // namespace zv
