// A real agent process against a local backend: it fetches its
// configuration at aligned instants, applies a new document with a task
// list, runs the trigger task at once and the periodic one at the next whole
// minute, posts their results with the bearer token, reports the applied
// versions in its next request, shows it all in its counters, and never
// logs a secret.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <fstream>
#include <sstream>

#include <httplib.h>

#include "fake_backend.h"
#include "json/json.h"
#include "loopback.h"
#include "subprocess.h"

namespace zv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file that cannot be opened gives an empty string, not an error, so searches for expected text
// fail while searches for forbidden text succeed. The checks below therefore look for known log
// lines before they look for secrets.
std::string Read(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Follows the keys one level at a time and gives nullptr as soon as one is absent, so a caller can
// ask for a deep member in one step. The pointer leads into the document passed in, which has to
// outlive it.
const json::Value* At(const json::Value& v, std::initializer_list<const char*> path) {
  const json::Value* p = &v;
  for (const char* k : path)
    if (!p || !(p = p->Find(k))) return nullptr;
  return p;
}

TEST(AgentBackend, FetchesAppliesRunsTasksAndKeepsSecretsOutOfLogs) {
  // The three values differ in length as well as in text: 14, 18 and 16 characters. The length
  // shown by a mask therefore tells which secret was masked.
  const std::string jwt = "jwt-7f3a9c1e5b", token = "agent-token-51d2e8", community = "community-9q8w7e";
  zv::testing::FakeBackend backend;
  fs::path dir = fs::temp_directory_path() / ("zvbackend-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string trace = (dir / "trace.jsonl").string();
  // The last path element is the agent_id written to id.json below; both have to change together.
  const std::string dataPath = "/data/unified-inventory/api/v2/inventory/remote-collection/data/42";
  const std::string statsPath = "/control/unified-inventory/api/v2/inventory/remote-collection/stats/42";
  // This document differs from config.json in both versions and in the poll interval, so each
  // change can be observed. It names no target address, yet the task results must still reach the
  // backend, so the addresses from config.json have to stay in force after it is applied.
  backend.SetFallback({200, R"({"configVersion":"c2","tasksVersion":"t2","agentConfig":{"common":{"verbose":true,"jwtToken":")" +
                                jwt + R"("},"configFetcher":{"pollInterval":"1m"}},"tasks":[
      {"taskId":"p1","taskName":"periodic","taskType":"periodic","cadenceSec":60,
       "auth":{"type":"SNMP","credentials":{"community":")" + community + R"("}},
       "collectionTaskList":[{"id":"c1","name":"one","type":"test","params":{"outputFile":")" + trace + R"(","label":"periodic"}}]},
      {"taskId":"g1","taskName":"trigger","taskType":"trigger","timeoutSec":30,
       "collectionTaskList":[{"id":"c2","name":"two","type":"test","params":{"outputFile":")" + trace + R"(","label":"trigger"}},
                             {"id":"c3","name":"three","type":"panorama","params":{}}]}]})"});
  // The temporary stream is closed at the end of the statement, so the file is complete before the
  // agent starts and reads it.
  std::ofstream(dir / "id.json") << R"({"agent_id": 42, "agent_token": ")" << token << R"("})";
  std::ofstream(dir / "config.json") << R"({"configVersion":"c1","tasksVersion":"t1","agentConfig":{"common":{"verbose":true,"jwtToken":")"
                                     << jwt << R"("},"configFetcher":{"pollInterval":"30s","targetUrl":{"host":"127.0.0.1","port":)"
                                     << backend.Port() << R"(}},"featuresConfig":{"tasksConfig":{"publisher":{"targetUrl":{"port":)"
                                     << backend.Port() << R"(}}}},"statsPusher":{"sendInterval":"30s","targetUrl":{"port":)"
                                     << backend.Port() << "}}}}";
  const int rpcPort = zv::testing::FreePort();
  zv::testing::Subprocess agent({ZV_AGENT_BIN, "-rpc-port", std::to_string(rpcPort), "-config-file", "config.json",
                                 "-zv-identity-file", "id.json"},
                                dir.string());
  // Two configuration polls, the results of both tasks, and a stats push.
  auto split = [&] {
    std::vector<zv::testing::FakeBackend::Seen> config, data, stats;
    for (auto& r : backend.SeenRequests()) (r.path == dataPath ? data : r.path == statsPath ? stats : config).push_back(r);
    return std::tuple{config, data, stats};
  };
  // The bound is 1500 rounds of 100 ms, about 150 s. An agent started at second 31 polls first at
  // the full minute and again one minute later, 89 s after its start, so the slowest regular case
  // still fits.
  for (int i = 0; i < 1500; ++i) {
    auto [config, data, stats] = split();
    if (config.size() >= 2 && data.size() >= 2 && !stats.empty()) break;
    std::this_thread::sleep_for(100ms);
  }
  // The loop also ends by running out of rounds, so the lists may be short here. The ASSERTs that
  // follow stop the test before an element is indexed that does not exist.
  auto [seen, data, stats] = split();
  ASSERT_FALSE(stats.empty()) << agent.Err();
  EXPECT_EQ(stats[0].authorization, "Bearer " + jwt);
  EXPECT_NE(stats[0].body.find(R"({"name":"inventory_agent_tasks_current_periodic_tasks","value":)"), std::string::npos)
      << stats[0].body;
  ASSERT_GE(seen.size(), 2u) << agent.Err();
  ASSERT_GE(data.size(), 2u) << agent.Err();

  // The agent's counters and active configuration, over its control API.
  httplib::Client ctl("127.0.0.1", rpcPort);
  // A fatal assertion cannot be used in a lambda that returns a value, so failures are recorded
  // with EXPECT and an empty Value is returned for the checks that follow.
  auto call = [&](const std::string& method, const std::string& params) {
    auto r = ctl.Post("/rpc", R"({"jsonrpc":"2.0","method":")" + method + R"(","params":)" + params + R"(,"id":1})",
                      "application/json");
    EXPECT_TRUE(r && r->status == 200) << method;
    auto v = json::Parse(r ? r->body : "");
    EXPECT_TRUE(v.ok()) << (r ? r->body : "no answer");
    return v.ok() ? v.value() : json::Value();
  };
  json::Value counters = call("get_counters", R"({"zero":false})");
  json::Value active = call("get_config", "null");
  // Both answers had to be fetched while the process was alive. Waiting for its end means that the
  // log and the captured output no longer grow when they are searched.
  agent.Signal(SIGTERM);
  agent.Wait();

  // Counters are compared as text, so one that does not exist reads "absent" and cannot be
  // mistaken for a zero.
  auto num = [&](const char* group, const char* name) {
    const json::Value* v = At(counters, {"result", group, name});
    return v ? v->Text() : std::string("absent");
  };
  // At least two polls have been made by now, and the backend offers the same task list each time.
  // A count of exactly 1 shows that an unchanged tasksVersion does not run the trigger again.
  EXPECT_EQ(num("tasks", "triggerTaskSuccess"), "1") << json::Write(counters);
  EXPECT_NE(num("tasks", "periodicTaskSuccess"), "absent");
  EXPECT_EQ(num("tasks", "currentPeriodicTasks"), "1");
  EXPECT_EQ(num("inventory agent", "tasksVersionChange"), "1");
  EXPECT_NE(num("tasks publisher", "publishOk"), "absent");
  const json::Value* shownTasks = At(active, {"result", "tasks"});
  ASSERT_TRUE(shownTasks && shownTasks->IsArray()) << json::Write(active);
  EXPECT_EQ(shownTasks->AsArray().size(), 2u);
  EXPECT_EQ(json::Write(active).find(community), std::string::npos);

  // Results posted with the token: the trigger at once, the periodic task
  // at a whole minute.
  std::map<std::string, json::Value> posted;
  for (const auto& d : data) {
    EXPECT_EQ(d.authorization, "Bearer " + jwt);
    auto v = json::Parse(d.body);
    ASSERT_TRUE(v.ok()) << d.body;
    posted[v->Find("id")->Text()] = v.value();
  }
  ASSERT_TRUE(posted.count("g1") && posted.count("p1"));
  std::string g1 = json::Write(posted["g1"]);
  EXPECT_NE(g1.find(R"("id":"c2")"), std::string::npos) << g1;
  EXPECT_NE(g1.find("panorama dummy response"), std::string::npos) << g1;
  std::string traceText = Read(trace);
  EXPECT_NE(traceText.find(R"("label":"trigger")"), std::string::npos) << traceText;
  std::istringstream lines(traceText);
  bool sawPeriodic = false;
  for (std::string line; std::getline(lines, line);) {
    auto v = json::Parse(line);
    ASSERT_TRUE(v.ok()) << line;
    // The trigger runs when the configuration arrives, which may be at second 30, so its lines are
    // left out of the whole-minute check.
    if (v->Find("label")->Text() != "periodic") continue;
    sawPeriodic = true;
    // A run at 12:01:00.350 leaves 350 and passes; one at 12:01:30 leaves 30000 and fails.
    EXPECT_LT(std::stoll(v->Find("tsMs")->Text()) % 60000, 2000) << line;
  }
  EXPECT_TRUE(sawPeriodic) << traceText;
  // The result is in milliseconds within the current minute, 0 to 59999, despite the name.
  auto secondsOf = [](std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 60000;
  };
  // First poll at a multiple of 30 s, the second (after the new 1m
  // interval) at a whole minute.
  EXPECT_LT(secondsOf(seen[0].at) % 30000, 2000) << secondsOf(seen[0].at);
  EXPECT_LT(secondsOf(seen[1].at), 2000) << secondsOf(seen[1].at);
  EXPECT_EQ(seen[0].path, "/control/unified-inventory/api/v2/inventory/remote-collection/config/42");
  EXPECT_EQ(seen[0].authorization, "Bearer " + jwt);
  EXPECT_EQ(seen[0].body, R"({"configVersion":"c1","tasksVersion":"t1"})");
  // The second request must name the versions of the fetched document, which shows that it was
  // applied and not just received.
  EXPECT_EQ(seen[1].body, R"({"configVersion":"c2","tasksVersion":"t2"})");

  std::string log = Read(dir / "zv-inventory-agent.log");
  EXPECT_NE(log.find("ConfigFetcher interval changed from 30s to 1m0s, resetting timer."), std::string::npos);
  EXPECT_NE(log.find("Send fetched configuration to MainLoop."), std::string::npos);
  for (const auto& secret : {jwt, token, community}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    EXPECT_EQ(agent.Out().find(secret), std::string::npos) << secret;
    EXPECT_EQ(agent.Err().find(secret), std::string::npos) << secret;
  }
  // The angle brackets of the mask appear JSON-escaped in the output, and 14 is the length of the
  // bearer token.
  EXPECT_NE(agent.Out().find("\\u003credacted\\u003e:len=14"), std::string::npos) << agent.Out();
  fs::remove_all(dir);
}

TEST(AgentBackend, AFatalStartIsReportedBeforeTheExit) {
  // The task list of the start-up file is refused, so the agent cannot
  // start; its error reporter already exists and sends the fatal error
  // at once, before the process ends.
  zv::testing::FakeBackend backend;
  fs::path dir = fs::temp_directory_path() / ("zvfatal-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::ofstream(dir / "id.json") << R"({"agent_id": 42, "agent_token": "t"})";
  // A cadence of 90 s leaves 30 s over a whole minute, so this task is refused; 60 or 120 would
  // pass that rule.
  std::ofstream(dir / "config.json") << R"({"agentConfig":{"common":{"jwtToken":"jwt-fatal"},"sentry":{"targetUrl":{"port":)"
                                     << backend.Port() << R"(}}},"tasks":[{"taskId":"bad","taskType":"periodic","cadenceSec":90}]})";
  zv::testing::Subprocess agent({ZV_AGENT_BIN, "-rpc-port", "0", "-config-file", "config.json", "-zv-identity-file",
                                 "id.json"},
                                dir.string());
  // No signal is sent: the process has to end by itself within the bound.
  ASSERT_TRUE(agent.Wait(30s));
  EXPECT_EQ(agent.ExitCode(), 1);
  EXPECT_NE(agent.Err().find("Failed to init inventory agent. err: task bad cadenceSec must be a whole-minute multiple"),
            std::string::npos)
      << agent.Err();
  // The sender has exited, so the list is final. Exactly one request also means that no
  // configuration poll or stats push went out.
  auto seen = backend.SeenRequests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/control/unified-inventory/api/v1/inventory/sentry/42");
  EXPECT_EQ(seen[0].authorization, "Bearer jwt-fatal");
  auto ev = json::Parse(seen[0].body);
  ASSERT_TRUE(ev.ok()) << seen[0].body;
  EXPECT_EQ(ev->Find("component")->Text(), "main");
  EXPECT_EQ(ev->Find("eventType")->Text(), "error");
  EXPECT_NE(ev->Find("message")->Text().find("task bad cadenceSec must be a whole-minute multiple"), std::string::npos);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace zv
