/*
 * Checks the exposition text and the process figures against fixed inputs, without starting the
 * HTTP server. A fixture builds counter groups with known values; their rendered page is compared
 * with a literal as one string, so family order, escaping and number format all count. The process
 * figures are tested from three sides: rendered from a filled-in struct, parsed from a made-up
 * /proc/self directory with chosen boot time, tick rate and page size, and read from the running
 * test process, where just bounds can be checked.
 */
#include "core/prometheus.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace zv {
namespace {

namespace fs = std::filesystem;

// Groups shaped like the agent's: a plain module, the task engine's gauges
// and timestamp, the SNMP collector's per-type outcomes, the URL
// collector's, a labelled group, a histogram and a text cell.
struct Fixture {
  // The counter records are built from the addresses of these members, so the fixture has to
  // outlive the vectors Sources() returns. lastMs ends in 250 to show that the fraction survives
  // the change to seconds: 1767225600250 becomes 1767225600.25. importCancel stays 0 because a
  // zero count must still appear as a sample.
  std::atomic<uint64_t> fetchRequests{7}, current{2}, lastMs{1767225600250}, importOk{5}, importFailed{1},
      importCancel{0}, importRequests{6}, metricsFailed{3}, urlOk{4}, urlHttp{2}, sent{9};
  uint64_t ticks = 1200;
  std::string text = "not a number";
  CAtomicValue cell{uint64_t{11}};
  Int32Log2Histogram skew;

  std::vector<CCounterDbVecPtr> Sources() {
    auto fetcher = NewCCounterDb("config fetcher");
    // lastError has the same unit as its neighbour, so it is the text cell itself that keeps it
    // off the page.
    fetcher->Add({CCounterRec{&fetchRequests, "fetchRequests", "Number of fetch requests initiated", "num"},
                  CCounterRec{&text, "lastError", "Last error", "num"}});
    auto tasks = NewCCounterDb("tasks");
    // The three records take different paths: a current level becomes a gauge without "_total", an
    // "Ms" name a timestamp in seconds, the last a plain count. tasksUpdates repeats the group's
    // name, which must not be doubled: the family is zv_tasks_updates_total. Its help holds a
    // backslash and a line break, both of which must be escaped to keep HELP on one line.
    tasks->Add({CCounterRec{&current, "currentTriggerTasks", "Number of trigger tasks", "num"},
                CCounterRec{&lastMs, "lastTasksUpdateMs", "Unix ms timestamp of last task update", "ms"},
                CCounterRec{&sent, "tasksUpdates", "Task list updates\\with a backslash\nand a line", "num"}});
    auto snmp = NewCCounterDb("snmp collector");
    // The part before the dot becomes the collection label. Requests get a family of their own,
    // since adding them to the outcomes would count a collection twice. Both failed counters share
    // one help text, which the joint family must quote once.
    snmp->Add({CCounterRec{&importRequests, "device_import.requests", "Total SNMP collection requests", "num"},
               CCounterRec{&importOk, "device_import.success", "Successful SNMP collections", "num"},
               CCounterRec{&importFailed, "device_import.failed", "Failed SNMP collections", "num"},
               CCounterRec{&importCancel, "device_import.failedCancel", "SNMP collections cancelled", "num"},
               CCounterRec{&metricsFailed, "device_metrics.failed", "Failed SNMP collections", "num"}});
    auto url = NewCCounterDb("url collector");
    // Without a dotted prefix there is just the outcome label. The capitals of failedHTTP stay one
    // word, giving failed_http.
    url->Add({CCounterRec{&urlOk, "success", "Successful collections (2xx responses)", "num"},
              CCounterRec{&urlHttp, "failedHTTP", "HTTP errors (4xx, 5xx) after retries", "num"}});
    // The quotes in the label value must come out escaped, or they would end the value early.
    auto labelled = NewCCounterDb("Async Handler Mgr", "queue", "main \"loop\"");
    labelled->Add({CCounterRec{&cell, "sentToMain", "Number of events sent to main", "num"}});
    auto timer = NewCCounterDb("timerw");
    // With an empty help text the page falls back on the group and counter names, "timerw ticks".
    timer->Add({CCounterRec{&ticks, "ticks", "", "ops"}});
    // The listed bounds merge finer ranges: 5 and 6 both land in 1:7, which shows 2, and 0 has its
    // own range, which shows 1. Ranges that received nothing are still written with 0.
    skew.InitWhiteList({-1, 0, 3});
    skew.AddVals({0, 5, 6});
    auto vec = NewCCounterDbVec("agent");
    // The order of these calls is the order of the families in the expected page.
    vec->Add(fetcher)->Add(tasks)->Add(snmp)->Add(url)->Add(labelled)->Add(timer)->Add(skew.GetCountersDb("timerw time skew"));
    return {vec};
  }
};

TEST(RenderPrometheusTest, NamesTypesLabelsAndHelpFollowTheConventions) {
  Fixture f;
  // In a raw string the backslashes are literal, so \n in the HELP line below stands for two
  // characters, not a line break.
  const std::string want = R"(# HELP zv_config_fetcher_fetch_requests_total Number of fetch requests initiated
# TYPE zv_config_fetcher_fetch_requests_total counter
zv_config_fetcher_fetch_requests_total 7
# HELP zv_tasks_current_trigger_tasks Number of trigger tasks
# TYPE zv_tasks_current_trigger_tasks gauge
zv_tasks_current_trigger_tasks 2
# HELP zv_tasks_last_tasks_update_timestamp_seconds Unix ms timestamp of last task update
# TYPE zv_tasks_last_tasks_update_timestamp_seconds gauge
zv_tasks_last_tasks_update_timestamp_seconds 1767225600.25
# HELP zv_tasks_updates_total Task list updates\\with a backslash\nand a line
# TYPE zv_tasks_updates_total counter
zv_tasks_updates_total 9
# HELP zv_snmp_collection_requests_total Total SNMP collection requests
# TYPE zv_snmp_collection_requests_total counter
zv_snmp_collection_requests_total{collection="device_import"} 6
# HELP zv_snmp_collections_total SNMP collections by collection type and outcome (success: Successful SNMP collections; failed: Failed SNMP collections; cancelled: SNMP collections cancelled)
# TYPE zv_snmp_collections_total counter
zv_snmp_collections_total{collection="device_import",outcome="success"} 5
zv_snmp_collections_total{collection="device_import",outcome="failed"} 1
zv_snmp_collections_total{collection="device_import",outcome="cancelled"} 0
zv_snmp_collections_total{collection="device_metrics",outcome="failed"} 3
# HELP zv_url_collections_total URL collections by outcome (success: Successful collections (2xx responses); failed_http: HTTP errors (4xx, 5xx) after retries)
# TYPE zv_url_collections_total counter
zv_url_collections_total{outcome="success"} 4
zv_url_collections_total{outcome="failed_http"} 2
# HELP zv_async_handler_mgr_sent_to_main_total Number of events sent to main
# TYPE zv_async_handler_mgr_sent_to_main_total counter
zv_async_handler_mgr_sent_to_main_total{queue="main \"loop\""} 11
# HELP zv_timerw_ticks_total timerw ticks
# TYPE zv_timerw_ticks_total counter
zv_timerw_ticks_total 1200
# HELP zv_timerw_time_skew_total timerw time skew by range
# TYPE zv_timerw_time_skew_total counter
zv_timerw_time_skew_total{range="0"} 1
zv_timerw_time_skew_total{range="1:7"} 2
zv_timerw_time_skew_total{range="8:2147483647"} 0
zv_timerw_time_skew_total{range="-1"} 0
zv_timerw_time_skew_total{range="-2147483648:-2"} 0
)";
  EXPECT_EQ(RenderPrometheus(f.Sources(), nullptr), want);
}

TEST(RenderPrometheusTest, ProcessFiguresAreNamedAsPrometheusClientsNameThem) {
  ProcessFigures p{.cpuSeconds = 1.5, .startTimeSeconds = 1767225600.42, .residentBytes = 4096,
                   .virtualBytes = 8192, .openFds = 12, .maxFds = 1024, .threads = 7};
  // The start time needs all its digits: a default six-digit format would print 1.76723e+09 and
  // lose the seconds.
  EXPECT_EQ(RenderPrometheus({}, &p), R"(# HELP process_cpu_seconds_total Total user and system CPU time spent in seconds.
# TYPE process_cpu_seconds_total counter
process_cpu_seconds_total 1.5
# HELP process_open_fds Number of open file descriptors.
# TYPE process_open_fds gauge
process_open_fds 12
# HELP process_max_fds Maximum number of open file descriptors.
# TYPE process_max_fds gauge
process_max_fds 1024
# HELP process_virtual_memory_bytes Virtual memory size in bytes.
# TYPE process_virtual_memory_bytes gauge
process_virtual_memory_bytes 8192
# HELP process_resident_memory_bytes Resident memory size in bytes.
# TYPE process_resident_memory_bytes gauge
process_resident_memory_bytes 4096
# HELP process_start_time_seconds Start time of the process since unix epoch in seconds.
# TYPE process_start_time_seconds gauge
process_start_time_seconds 1767225600.42
# HELP process_threads Number of OS threads in the process.
# TYPE process_threads gauge
process_threads 7
)");
}

TEST(ReadProcessFiguresTest, ReadsStatLimitsAndDescriptors) {
  // The process id keeps parallel runs apart; removing the directory first clears what an aborted
  // run may have left.
  fs::path dir = fs::temp_directory_path() / ("zvproc-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "fd");
  // The gap before 5 tells counting entries, which gives 4, from taking the highest descriptor
  // number.
  for (const char* fd : {"0", "1", "2", "5"}) std::ofstream(dir / "fd" / fd) << "";
  // A command name with a blank and a parenthesis: fields follow the last ')'.
  std::ofstream(dir / "stat") << "4242 (zv agent) x) S 1 4242 4242 0 -1 4194560 2000 0 0 0 "
                                 "250 150 0 0 20 0 9 0 6000 734003200 5120 18446744073709551615 1 1 0 0 0 0 0 "
                                 "4096 0 0 0 0 17 3 0 0 0 0 0\n";
  // The wanted row is not the first, and its soft and hard limits differ, so picking the wrong row
  // or column shows.
  std::ofstream(dir / "limits") << "Limit                     Soft Limit           Hard Limit           Units     \n"
                                   "Max processes             62987                62987                processes \n"
                                   "Max open files            16384                524288               files     \n";
  auto p = ReadProcessFigures(dir.string(), 1767225000, 100, 4096);
  ASSERT_TRUE(p.ok()) << p.error().Message();
  // User and system time are fields 14 and 15: (250 + 150) ticks / 100 per second = 4 seconds.
  EXPECT_DOUBLE_EQ(p->cpuSeconds, 4.0);
  EXPECT_EQ(p->threads, 9u);
  // Field 22 counts ticks since boot: 6000 / 100 = 60 seconds, added to the boot time 1767225000.
  EXPECT_DOUBLE_EQ(p->startTimeSeconds, 1767225060);
  EXPECT_EQ(p->virtualBytes, 734003200u);
  // The resident size in stat is in pages, unlike the virtual size, which is already in bytes.
  EXPECT_EQ(p->residentBytes, 5120u * 4096u);
  EXPECT_EQ(p->openFds, 4u);
  EXPECT_EQ(p->maxFds, 16384u);

  // Opening the file again truncates it. The line now ends at field 5, so field 14, user time, is
  // missing; fields are numbered from the process id as 1.
  std::ofstream(dir / "stat") << "4242 (truncated) S 1 2\n";
  auto bad = ReadProcessFigures(dir.string(), 0, 100, 4096);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), dir.string() + "/stat: field 14 missing");
  fs::remove_all(dir);
}

TEST(ReadProcessFiguresTest, OwnFiguresAreThisProcesss) {
  auto p = ReadOwnProcessFigures();
  ASSERT_TRUE(p.ok()) << p.error().Message();
  EXPECT_GT(p->residentBytes, 0u);
  EXPECT_GE(p->threads, 1u);
  EXPECT_GE(p->openFds, 3u);
  // The lower bound rules out a value counted from boot instead of the epoch.
  EXPECT_GT(p->startTimeSeconds, 1.6e9);
  // time() drops the fraction of a second, hence the one second of slack.
  EXPECT_LE(p->startTimeSeconds, double(::time(nullptr)) + 1);
}

}  // namespace
}  // namespace zv
