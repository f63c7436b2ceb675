// The agent's Prometheus endpoint (PROMETHEUS_LISTEN) as a scraper meets it:
// promtool accepts the page of a running agent whose tasks succeed and
// fail, every counter of get_counters and ctx_cnt is on it with the value
// those methods report at the same moment, the process figures are the
// kernel's, and nothing but GET/HEAD of /metrics and /healthz answers.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "json/json.h"
#include "fake_backend.h"
#include "listener.h"
#include "loopback.h"
#include "subprocess.h"

namespace zv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::zv::testing::Subprocess;

// A path that can't be opened gives an empty string, not an error, so callers can poll a log that
// does not exist yet. Reading to end of file rather than by size also suits /proc, whose files
// report a size of 0.
std::string Read(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The predicate runs before the clock is looked at, so it is tried at least once and a true result
// wins even past the deadline. The minute is checked only between calls: a predicate that blocks,
// such as one running curl, can stretch the wait beyond it.
bool WaitUntil(const std::function<bool()>& pred) {
  for (auto until = std::chrono::steady_clock::now() + 1min; !pred();) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// RunTool fills this by position, so the order of the fields matters.
struct Ran {
  int code = -1;
  std::string out, err;
};

// Runs a helper program to its end and collects its result. What Wait returns is not looked at, so
// callers judge a run by its code and output.
Ran RunTool(std::vector<std::string> argv, const std::string& cwd = "") {
  Subprocess p(std::move(argv), cwd);
  p.Wait(1min);
  return {p.ExitCode(), p.Out(), p.Err()};
}

// "name{labels}" -> value, from the exposition text.
std::map<std::string, double> Samples(const std::string& text) {
  // Keyed by the full sample name, labels included and in the order printed. A sample printed
  // twice collapses into one entry, which the count of zv_ samples in the scrape test relies on to
  // notice a clash.
  std::map<std::string, double> out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    // Split at the last blank, because label values may contain blanks themselves. This holds only
    // while no timestamp follows the value. For example, zv_timerw_time_skew_total{range="0:7"} 3
    // gives everything up to the closing brace as key and 3 as value.
    auto blank = line.rfind(' ');
    out[line.substr(0, blank)] = std::stod(line.substr(blank + 1));
  }
  return out;
}

// /proc/PID/stat fields (proc(5) numbering) of the agent.
std::vector<std::string> StatFields(pid_t pid) {
  std::string s = Read("/proc/" + std::to_string(pid) + "/stat");
  // The second field is the command name in parentheses and may itself hold blanks or parentheses,
  // so parsing starts after the last closing one. The agent must still be running: for a vanished
  // process the text is empty and only the placeholders come back.
  std::istringstream rest(s.substr(s.rfind(')') + 1));
  // Three placeholders stand for index 0, the pid and the name, so that the first word read, the
  // state, lands at index 3 and every later index equals the proc(5) field number.
  std::vector<std::string> f{"", "", ""};
  for (std::string w; rest >> w;) f.push_back(w);
  return f;
}

// Counted from the test's process, so the descriptor that this listing opens belongs to the test
// and not to the agent.
size_t OpenFds(pid_t pid) {
  size_t n = 0;
  for (auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) (void)e, ++n;
  return n;
}

// Gives each test a directory of its own, named after process id and test, so that parallel runs
// don't share files. The agent runs with it as working directory, which is why the tests pass bare
// names such as id.json and agent.log.
class AgentMetrics : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() /
          ("zvmetrics-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run with the same process id may have left behind, so no old log or
    // curl output is read as new.
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::ofstream(dir / "id.json") << R"({"agent_id": 42, "agent_token": ")" << token << R"("})";
  }
  void TearDown() override { fs::remove_all(dir); }

  // Starts the agent without waiting for it to be ready; callers poll or wait for its exit. An
  // empty config leaves out -config-file altogether, so the agent starts without a configuration
  // document.
  std::unique_ptr<Subprocess> StartAgent(const std::string& listen, int rpcPort, const std::string& config) {
    std::vector<std::string> argv{ZV_AGENT_BIN, "-rpc-port", std::to_string(rpcPort), "-zv-identity-file", "id.json",
                                  "-logger", "agent.log"};
    if (!config.empty()) {
      // The stream is a temporary that closes at the end of this statement, so the file is
      // complete before the agent is started below.
      std::ofstream(dir / "config.json") << config;
      argv.insert(argv.end(), {"-config-file", "config.json"});
    }
    return std::make_unique<Subprocess>(argv, dir.string(), std::vector<std::string>{"PROMETHEUS_LISTEN=" + listen});
  }
  // Calls a control method through the command-line client, with params as JSON text. A failed
  // call or an unparsable answer is recorded as a test failure but does not stop the test; in the
  // latter case the caller gets a default Value, in which number() below finds nothing and yields
  // -1.
  json::Value Ctl(int rpcPort, const std::string& method, const std::string& params) {
    Ran r = RunTool({ZV_AGENTCTL_BIN, "--port", std::to_string(rpcPort), "--timeout", "10", method, params});
    EXPECT_EQ(r.code, 0) << method << ": " << r.err;
    auto v = json::Parse(r.out);
    EXPECT_TRUE(v.ok()) << r.out;
    return v.ok() ? v.value() : json::Value();
  }
  // status code, then the body (or the headers with -I).
  std::pair<std::string, std::string> Curl(const std::string& method, const std::string& url,
                                           const std::vector<std::string>& extra = {}, bool mustConnect = true) {
    // The body goes to a file and -w prints the status, so standard output holds nothing but the
    // code. When no response arrived, curl prints 000 there.
    std::vector<std::string> argv{"/usr/bin/curl", "-sS", "--max-time", "30", "-o", (dir / "curl.out").string(),
                                  "-w", "%{http_code}"};
    // With -I curl sends HEAD, expects no body and writes the headers to the output file. Using -X
    // HEAD instead would leave it waiting for the body that Content-Length announces.
    if (method == "HEAD") {
      argv.push_back("-I");
    } else {
      argv.insert(argv.end(), {"-X", method});
    }
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(url);
    Ran r = RunTool(argv);
    // Callers that poll a starting agent pass false, since a refused connection is expected then
    // and must not count as a failure.
    if (mustConnect) {
      EXPECT_EQ(r.code, 0) << method << " " << url << ": " << r.err;
    }
    return {r.out, Read(dir / "curl.out")};
  }

  // Distinctive values, so that finding one of them in a response can only mean that it leaked.
  const std::string token = "metrics-agent-token-5d1f", jwt = "metrics-jwt-9a8b7c";
  fs::path dir;
};

TEST_F(AgentMetrics, ScrapeMatchesTheCountersPassesPromtoolAndRefusesEverythingElse) {
  zv::testing::FakeBackend backend;
  const int rpcPort = zv::testing::FreePort(), metricsPort = zv::testing::FreePort();
  // Nothing answers SNMP on this port, so the collection fails (time-out or
  // refusal) while the "test" item of the other task succeeds.
  const int silentPort = zv::testing::FreePort();
  const std::string trace = (dir / "trace.jsonl").string();
  // Fetcher, publisher and stats pusher all point at the fake backend, and their 1h intervals are
  // far longer than the test's waits, so the periodic work does not repeat between the readings.
  // The SNMP item has a 200 ms time-out and no retries, so its failure comes quickly.
  const std::string config =
      R"({"configVersion":"c1","tasksVersion":"t1","agentConfig":{"common":{"jwtToken":")" + jwt +
      R"("},"configFetcher":{"pollInterval":"1h","targetUrl":{"host":"127.0.0.1","port":)" +
      std::to_string(backend.Port()) + R"(}},"featuresConfig":{"tasksConfig":{"publisher":{"targetUrl":{"port":)" +
      std::to_string(backend.Port()) + R"(}}}},"statsPusher":{"sendInterval":"1h","targetUrl":{"port":)" +
      std::to_string(backend.Port()) + R"(}}},"tasks":[
      {"taskId":"ok","taskName":"succeeds","taskType":"trigger","timeoutSec":30,
       "collectionTaskList":[{"id":"c1","name":"beat","type":"test","params":{"outputFile":")" + trace +
      R"(","label":"ok"}}]},
      {"taskId":"bad","taskName":"fails","taskType":"trigger","timeoutSec":30,
       "target":{"host":"127.0.0.1","port":)" + std::to_string(silentPort) +
      R"(,"protocol":"udp"},"auth":{"type":"SNMP","credentials":{"version":"2c","community":"metrics-community-3e"}},
       "collectionTaskList":[{"id":"c2","name":"health","type":"SNMP","params":{"type":"device_metrics",
         "generalParams":{"timeoutMs":200,"retries":0}}}]}]})";
  auto agent = StartAgent("127.0.0.1:" + std::to_string(metricsPort), rpcPort, config);
  const std::string base = "http://127.0.0.1:" + std::to_string(metricsPort);

  // Looks up group, then counter, and yields null when either is absent.
  auto group = [](const json::Value& v, const char* g, const char* c) -> const json::Value* {
    const json::Value* r = v.Find(g);
    return r ? r->Find(c) : nullptr;
  };
  // Minus one marks a missing or non-numeric counter. Real counters are not negative, so every "at
  // least" check fails on absence, while a present 0 stays distinguishable from it.
  auto number = [](const json::Value* v) { return v && v->IsNumber() ? std::stod(v->Text()) : -1.0; };
  // Kept outside the lambda so that a time-out can print the last counters seen.
  json::Value last;
  ASSERT_TRUE(WaitUntil([&] {
    // Ctl records a failure when the agent can't be reached, and a recorded failure is not undone
    // by a later success. So it is called only once the port accepts.
    if (!zv::testing::Accepts(rpcPort)) return false;
    auto c = last = Ctl(rpcPort, "get_counters", R"({"zero":true})");
    return number(group(c, "tasks", "collectionSuccess")) >= 1 &&
           number(group(c, "snmp collector", "device_metrics.failed")) >= 1 &&
           number(group(c, "tasks", "triggerTaskCompleted")) >= 2;
  })) << json::Write(last) << agent->Err() << Read(dir / "agent.log");

  // The same moment: the page lies between two readings of the methods.
  const json::Value agentBefore = Ctl(rpcPort, "get_counters", R"({"zero":true})");
  const json::Value coreBefore = Ctl(rpcPort, "ctx_cnt", R"({"zero":true})");
  // The kernel readings sit inside the control calls, directly around the scrape, so the CPU time
  // and connections of those calls do not widen the range that the page is held to.
  const auto statBefore = StatFields(agent->Pid());
  const size_t fdsBefore = OpenFds(agent->Pid());
  auto [status, page] = Curl("GET", base + "/metrics");
  const auto statAfter = StatFields(agent->Pid());
  const size_t fdsAfter = OpenFds(agent->Pid());
  const json::Value agentAfter = Ctl(rpcPort, "get_counters", R"({"zero":true})");
  const json::Value coreAfter = Ctl(rpcPort, "ctx_cnt", R"({"zero":true})");
  ASSERT_EQ(status, "200") << page;

  std::ofstream(dir / "page.txt") << page;
  // promtool reads the page from standard input, hence the shell for the redirection. Any output
  // at all fails the test below, so a mere lint remark counts even with exit code 0.
  Ran promtool = RunTool({"/bin/sh", "-c", "promtool check metrics < page.txt"}, dir.string());
  EXPECT_EQ(promtool.code, 0) << promtool.out << promtool.err;
  EXPECT_EQ(promtool.out + promtool.err, "");

  const auto samples = Samples(page);
  // One row ties a method's counter to its sample, whose text must equal the printed name and
  // labels exactly. The scale turns the method's unit into the page's: 1700000000000 ms times
  // 0.001 is 1700000000 seconds.
  struct {
    bool core;  // ctx_cnt, else get_counters
    const char* group;
    const char* counter;
    const char* sample;
    const char* type;
    double scale;
  } cases[] = {
      {false, "tasks", "collectionSuccess", "zv_tasks_collection_success_total", "counter", 1},
      {false, "tasks", "collectionFailed", "zv_tasks_collection_failed_total", "counter", 1},
      {false, "tasks", "triggerTaskCompleted", "zv_tasks_trigger_task_completed_total", "counter", 1},
      {false, "tasks", "currentTriggerTasks", "zv_tasks_current_trigger_tasks", "gauge", 1},
      {false, "tasks", "lastTasksUpdateMs", "zv_tasks_last_tasks_update_timestamp_seconds", "gauge", 0.001},
      {false, "tasks", "tasksUpdates", "zv_tasks_updates_total", "counter", 1},
      {false, "config fetcher", "updateConfigOk", "zv_config_fetcher_update_config_ok_total", "counter", 1},
      {false, "tasks publisher", "publishRequests", "zv_tasks_publisher_publish_requests_total", "counter", 1},
      {false, "stats pusher", "updateConfig", "zv_stats_pusher_update_config_total", "counter", 1},
      {false, "sentry", "updateConfigOk", "zv_sentry_update_config_ok_total", "counter", 1},
      {false, "inventory agent", "gotConfig", "zv_inventory_agent_got_config_total", "counter", 1},
      {false, "snmp collector", "device_metrics.requests",
       R"(zv_snmp_collection_requests_total{collection="device_metrics"})", "counter", 1},
      {false, "snmp collector", "device_metrics.failed",
       R"(zv_snmp_collections_total{collection="device_metrics",outcome="failed"})", "counter", 1},
      {false, "snmp collector", "device_import.success",
       R"(zv_snmp_collections_total{collection="device_import",outcome="success"})", "counter", 1},
      {false, "snmp collector", "device_import.failedCancel",
       R"(zv_snmp_collections_total{collection="device_import",outcome="cancelled"})", "counter", 1},
      {false, "url collector", "failedHTTP", R"(zv_url_collections_total{outcome="failed_http"})", "counter", 1},
      {true, "timerw", "ticks", "zv_timerw_ticks_total", "counter", 1},
      {true, "timerw", "activeTimer", "zv_timerw_active_timer", "gauge", 1},
      {true, "Async Handler Mgr", "sentToMain", "zv_async_handler_mgr_sent_to_main_total", "counter", 1},
      {true, "timerw time skew", "0:7", R"(zv_timerw_time_skew_total{range="0:7"})", "counter", 1},
  };
  for (const auto& c : cases) {
    const json::Value& before = c.core ? coreBefore : agentBefore;
    const json::Value& after = c.core ? coreAfter : agentAfter;
    double b = number(group(before, c.group, c.counter)) * c.scale,
           a = number(group(after, c.group, c.counter)) * c.scale;
    // A missing counter gives -1 times the scale, still below 0 for 0.001, so it is caught here
    // and not compared.
    ASSERT_GE(b, 0) << c.group << "/" << c.counter << " is not in " << json::Write(before);
    auto it = samples.find(c.sample);
    ASSERT_NE(it, samples.end()) << c.sample << " is not on the page:\n" << page;
    // Gauges can fall between the readings, so the bounds are ordered first: 1 before and 0 after
    // accepts 0 to 1. Where both readings agree, the page must show exactly that value.
    EXPECT_GE(it->second, std::min(a, b)) << c.sample;
    EXPECT_LE(it->second, std::max(a, b)) << c.sample;
    std::string family(c.sample);
    // TYPE and HELP lines name the family without labels. For a sample with no brace, find returns
    // npos and substr keeps the whole name.
    family = family.substr(0, family.find('{'));
    EXPECT_NE(page.find("# TYPE " + family + " " + c.type + "\n"), std::string::npos) << family;
    EXPECT_NE(page.find("# HELP " + family + " "), std::string::npos) << family;
  }
  EXPECT_GE(samples.at(R"(zv_snmp_collections_total{collection="device_metrics",outcome="failed"})"), 1);
  EXPECT_GE(samples.at("zv_tasks_collection_success_total"), 1);
  // The help text is the declaration's.
  EXPECT_NE(page.find("# HELP zv_tasks_collection_success_total Collections completed successfully\n"),
            std::string::npos);

  // Every number of both methods is on the page, once: one zv_ sample each.
  size_t numeric = 0;
  // Both methods answer with groups of counters, so the walk is two levels deep; values that are
  // not numbers have no sample and are skipped.
  for (const json::Value* v : {&agentBefore, &coreBefore})
    for (const auto& [g, counters] : v->AsObject())
      for (const auto& [name, value] : counters.AsObject()) numeric += value.IsNumber() ? 1 : 0;
  size_t zv = 0;
  // The process_ samples are left out by the prefix. Too few means a counter is missing or two
  // share one sample, too many means a sample that no method reports.
  for (const auto& [name, value] : samples) zv += name.rfind("zv_", 0) == 0 ? 1 : 0;
  EXPECT_EQ(zv, numeric) << page;

  // The process figures, against the kernel's before and after the scrape.
  const double ticks = double(::sysconf(_SC_CLK_TCK));
  // Fields 14 and 15 are user and system time in clock ticks. At 100 ticks a second, 7 and 3 make
  // 0.1 s.
  auto cpu = [&](const std::vector<std::string>& f) { return (std::stod(f[14]) + std::stod(f[15])) / ticks; };
  EXPECT_GE(samples.at("process_cpu_seconds_total"), cpu(statBefore));
  EXPECT_LE(samples.at("process_cpu_seconds_total"), cpu(statAfter));
  EXPECT_GE(samples.at("process_threads"), std::min(std::stod(statBefore[20]), std::stod(statAfter[20])));
  EXPECT_LE(samples.at("process_threads"), std::max(std::stod(statBefore[20]), std::stod(statAfter[20])));
  // Field 24 counts pages, not bytes. Resident memory moves between the two readings, so only a
  // factor of two either way is checked.
  const double rss = std::stod(statBefore[24]) * double(::sysconf(_SC_PAGESIZE));
  EXPECT_GT(samples.at("process_resident_memory_bytes"), rss * 0.5);
  EXPECT_LT(samples.at("process_resident_memory_bytes"), rss * 2);
  EXPECT_GT(samples.at("process_virtual_memory_bytes"), samples.at("process_resident_memory_bytes"));
  // The scrape's own connection and directory listing are descriptors too.
  EXPECT_GE(samples.at("process_open_fds"), double(std::min(fdsBefore, fdsAfter)));
  EXPECT_LE(samples.at("process_open_fds"), double(std::max(fdsBefore, fdsAfter) + 4));
  EXPECT_GE(samples.at("process_max_fds"), samples.at("process_open_fds"));
  double btime = 0;
  std::istringstream procStat(Read("/proc/stat"));
  for (std::string line; std::getline(procStat, line);)
    if (line.rfind("btime ", 0) == 0) btime = std::stod(line.substr(6));
  // Field 22 is the start time in ticks since boot, so adding the boot time gives a Unix time:
  // 1700000000 plus 12345 / 100 is 1700000123.45. The tolerance is just over one 10 ms tick.
  EXPECT_NEAR(samples.at("process_start_time_seconds"), btime + std::stod(statBefore[22]) / ticks, 0.011);

  // No secret reaches the page.
  for (const std::string& secret : {token, jwt, std::string("metrics-community-3e")})
    EXPECT_EQ(page.find(secret), std::string::npos) << secret;

  // Only GET and HEAD of the two paths answer; the control API's paths and
  // methods are not there.
  const std::string rpcCall = R"({"jsonrpc":"2.0","method":"get_config","params":null,"id":1})";
  // A known path with another method must give 405, an unknown path 404 whatever the method, even
  // for a well-formed call to /rpc. A query string does not change the match, a trailing slash
  // does. Without --path-as-is curl would itself shorten /healthz/../rpc to /rpc before sending.
  struct {
    const char* method;
    const char* path;
    const char* status;
    std::vector<std::string> extra;
  } requests[] = {
      {"GET", "/metrics", "200", {}},
      {"HEAD", "/metrics", "200", {}},
      {"GET", "/healthz", "200", {}},
      {"HEAD", "/healthz", "200", {}},
      {"GET", "/metrics?name[]=zv_tasks_updates_total", "200", {}},
      {"POST", "/metrics", "405", {"--data", "x"}},
      {"PUT", "/metrics", "405", {"--data", "x"}},
      {"DELETE", "/metrics", "405", {}},
      {"OPTIONS", "/healthz", "405", {}},
      {"PATCH", "/healthz", "405", {}},
      {"POST", "/rpc", "404", {"-H", "Content-Type: application/json", "--data", rpcCall}},
      {"GET", "/rpc", "404", {}},
      {"GET", "/ping", "404", {}},
      {"GET", "/helloworld", "404", {}},
      {"GET", "/debug/pprof/", "404", {}},
      {"GET", "/", "404", {}},
      {"GET", "/metrics/", "404", {}},
      {"GET", "/healthz/../rpc", "404", {"--path-as-is"}},
      {"GET", "/config", "404", {}},
  };
  for (const auto& r : requests) {
    auto [code, body] = Curl(r.method, base + r.path, r.extra);
    EXPECT_EQ(code, r.status) << r.method << " " << r.path << ": " << body;
    if (std::string(r.status) == "200" && std::string(r.method) == "GET" && std::string(r.path) == "/healthz") {
      EXPECT_EQ(body, "ok\n");
    }
    if (std::string(r.status) == "405") {
      // Repeats the refused method to see its headers: -I makes curl save headers instead of the
      // body, and the -X that follows puts the real method in the request line.
      auto [c, headers] = Curl("HEAD", base + r.path, {"-X", r.method});
      EXPECT_NE(headers.find("Allow: GET, HEAD"), std::string::npos) << headers;
    }
    for (const std::string& secret : {token, jwt}) EXPECT_EQ(body.find(secret), std::string::npos) << r.path;
  }

  // The agent still stops cleanly through its control API.
  Ctl(rpcPort, "shutdown", R"({"time":0})");
  // Must come before the exit code is read, and ends the test if the agent is still running after
  // a minute.
  ASSERT_TRUE(agent->Wait(1min));
  EXPECT_EQ(agent->ExitCode(), 0) << agent->Err();
}

TEST_F(AgentMetrics, AnIPv6AddressIsServedOnIPv6Only) {
  int probe = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  // Opening the socket can succeed on a host without an IPv6 loopback address, so binding to it is
  // the real probe. The port is 0 from the zeroed structure, so the kernel picks a free one and no
  // clash can cause a false skip.
  const bool haveV6 = probe >= 0 && ::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (probe >= 0) ::close(probe);
  if (!haveV6) GTEST_SKIP() << "no IPv6 loopback here";
  const int rpcPort = zv::testing::FreePort(), metricsPort = zv::testing::FreePort();
  auto agent = StartAgent("[::1]:" + std::to_string(metricsPort), rpcPort, "");
  const std::string v6 = "http://[::1]:" + std::to_string(metricsPort);
  std::pair<std::string, std::string> health;
  ASSERT_TRUE(WaitUntil([&] {
    // The -g switch stops curl from reading the brackets of the address as a glob pattern.
    // Connection failures are tolerated while the agent is starting.
    health = Curl("GET", v6 + "/healthz", {"-g"}, false);
    return health.first == "200";
  })) << agent->Err();
  EXPECT_EQ(health.second, "ok\n");
  EXPECT_EQ(Curl("GET", v6 + "/metrics", {"-g"}).first, "200");
  // Not also on the IPv4 loopback: the address bound is the one written.
  EXPECT_FALSE(zv::testing::Accepts(metricsPort));
  Ctl(rpcPort, "shutdown", R"({"time":0})");
  ASSERT_TRUE(agent->Wait(1min));
  EXPECT_EQ(agent->ExitCode(), 0) << agent->Err();
}

TEST_F(AgentMetrics, AnUnusableSettingStopsTheStartWithItsReason) {
  // Holds its port for the whole test, so the last case meets an address that is well formed but
  // already in use.
  zv::testing::Listener taken;
  struct {
    std::string value;
    std::string stderrText;
  } cases[] = {
      {"localhost:9464",
       "PROMETHEUS_LISTEN: listen address \"localhost:9464\": not a numeric IPv4 address (want IPv4:PORT or "
       "[IPv6]:PORT, such as 127.0.0.1:9464)\n"},
      {"127.0.0.1:99999",
       "PROMETHEUS_LISTEN: listen address \"127.0.0.1:99999\": port must be a number from 1 to 65535 (want "
       "IPv4:PORT or [IPv6]:PORT, such as 127.0.0.1:9464)\n"},
      {"9464",
       "PROMETHEUS_LISTEN: listen address \"9464\": missing :PORT (want IPv4:PORT or [IPv6]:PORT, such as "
       "127.0.0.1:9464)\n"},
      {"127.0.0.1:" + std::to_string(taken.port),
       "PROMETHEUS_LISTEN: listen tcp 127.0.0.1:" + std::to_string(taken.port) + ": Address already in use\n"},
  };
  for (const auto& c : cases) {
    auto agent = StartAgent(c.value, 0, "");
    ASSERT_TRUE(agent->Wait(1min)) << c.value;
    EXPECT_EQ(agent->ExitCode(), 1) << c.value;
    // Compares the whole of standard error, so an extra line fails as much as a wrong one.
    EXPECT_EQ(agent->Err(), c.stderrText);
  }
}

}  // namespace
}  // namespace zv
