/*
 * Runs a real InventoryAgent in its own thread context and checks how it takes configuration
 * documents. The tests feed text through OnCreate, publishConfig or onConfigFetcherResults, then
 * compare getActiveConfig, the counters, the captured log and the reported events with what should
 * have happened. Within a test the steps build on each other, because the versions accepted so far
 * decide whether the next document is applied. Work that modules do on their own threads is waited
 * for by polling.
 */
#include "plugins/inventory_agent/inventory_agent.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "../../../tests/fake_backend.h"
#include "core/sentry.h"
#include "core/testutil.h"
#include "plugins/inventory_agent/common/redact.h"

namespace zv {
namespace {

// Provides a context, a log capture and one agent that is not yet created. Members are destroyed
// in reverse order, so the agent goes before the context it points to, and the log capture goes
// last.
class PluginTest : public ::testing::Test {
 protected:
  PluginTest() {
    // The tests do not call RegisterInventoryAgentPlugin, so the collector types their task lists
    // name have to be registered here.
    RegisterSimpleCollectors();
    CThreadCtxOptions o;
    o.rpcPort = 0;
    o.startTicking = false;
    o.sideJobs = SideJobMgrConf{10, 1};
    tctx = std::make_unique<CThreadCtx>(o);
  }
  ~PluginTest() override {
    PluginCtx pc(tctx.get());
    // The destructor body runs before any member is destroyed, so the context is still alive while
    // OnRemove stops the timer and closes the modules.
    if (created) agent.OnRemove(pc);
  }
  Result<json::Value> Create(std::optional<std::string> cfg) {
    // Set before the call, so an OnCreate that fails partway is cleaned up by the destructor as
    // well.
    created = true;
    return agent.OnCreate(*tctx, 42, "agent-secret-token", cfg);
  }
  // Follows path down the document. Strings come back bare and everything else as JSON text, so
  // the number 10000 gives "10000" and an empty list gives "[]". A missing key gives "<absent>",
  // which fails the comparison instead of following a null pointer.
  std::string Field(const json::Value& doc, const std::vector<const char*>& path) {
    const json::Value* v = &doc;
    for (const char* k : path) {
      v = v->Find(k);
      if (!v) return "<absent>";
    }
    return v->IsString() ? v->Text() : json::Write(*v);
  }
  ::zv::testing::LogCapture logs;
  std::unique_ptr<CThreadCtx> tctx;
  InventoryAgent agent;
  bool created = false;
};

// Without a file every value seen here comes from the built-in defaults. The agent id goes in as
// the number 42 and shows up as text in the endpoint.
TEST_F(PluginTest, DefaultsWithTheAgentIdAndEmptyVersions) {
  auto active = Create(std::nullopt);
  ASSERT_TRUE(active.ok()) << active.error().Message();
  EXPECT_EQ(Field(*active, {"configVersion"}), "");
  EXPECT_EQ(Field(*active, {"agentConfig", "configFetcher", "pollInterval"}), "1m");
  EXPECT_EQ(Field(*active, {"agentConfig", "configFetcher", "targetUrl", "agentId"}), "42");
  EXPECT_EQ(Field(*active, {"agentConfig", "statsPusher", "sendInterval"}), "5m");
  EXPECT_EQ(Field(*active, {"agentConfig", "sentry", "timeoutMs"}), "10000");
  EXPECT_EQ(Field(*active, {"agentConfig", "featuresConfig", "tasksConfig", "publisher", "targetUrl", "basePath"}),
            "/data");
}

// The file names only an interval, one header and a token. The port and the method must survive
// from the defaults, which shows that merging reaches into nested objects.
TEST_F(PluginTest, FileDecodedOntoDefaultsKeyByKey) {
  auto active = Create(R"({"configVersion":"c1","agentConfig":{"configFetcher":{"pollInterval":"30s",
      "targetUrl":{"httpHeaders":{"X-Env":"lab"}}},"common":{"jwtToken":"jwt-secret-1"}}})");
  ASSERT_TRUE(active.ok()) << active.error().Message();
  EXPECT_EQ(Field(*active, {"configVersion"}), "c1");
  EXPECT_EQ(Field(*active, {"agentConfig", "configFetcher", "pollInterval"}), "30s");
  EXPECT_EQ(Field(*active, {"agentConfig", "configFetcher", "targetUrl", "port"}), "8778");
  EXPECT_EQ(Field(*active, {"agentConfig", "configFetcher", "targetUrl", "httpHeaders", "X-Env"}), "lab");
  EXPECT_EQ(Field(*active, {"agentConfig", "configFetcher", "method"}), "POST");
  // The start-up header shows the document redacted.
  std::string shown = RedactJSON(json::Write(*active));
  EXPECT_EQ(shown.find("jwt-secret-1"), std::string::npos);
  // The redacted form keeps the length of the value: "jwt-secret-1" has 12 characters. The angle
  // brackets are searched for in their escaped JSON form.
  EXPECT_NE(shown.find("\\u003credacted\\u003e:len=12"), std::string::npos) << shown;
}

// In the three table cases OnCreate gives up before it builds any module. An explicit null removes
// the default section, a number cannot be a version, and broken text does not parse.
TEST_F(PluginTest, StartRefusals) {
  struct {
    std::string cfg;
    const char* err;
  } cases[] = {
      {R"({"agentConfig":null})", "initial agent config is missing"},
      {R"({"configVersion":7})", "cannot unmarshal number 7 into string"},
      {"{not json", "json: invalid character"},
  };
  for (auto& c : cases) {
    // Each case gets its own agent, so nothing carries over from the one before. The fixture's
    // agent stays uncreated here.
    InventoryAgent a;
    auto r = a.OnCreate(*tctx, 42, "tok", c.cfg);
    ASSERT_FALSE(r.ok()) << c.cfg;
    EXPECT_NE(r.error().Message().find(c.err), std::string::npos) << r.error().Message();
  }
  // OnCreate does not look at the token itself; it passes it to the fetcher, which is where an
  // empty one is refused. By then the report hooks are set, but they hold only a weak pointer to
  // this agent's module.
  InventoryAgent noToken;
  auto r = noToken.OnCreate(*tctx, 42, "", std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "AgentToken is empty");
}

// Walks one agent through a series of documents, starting from c1 and t1. Each document repeats
// the version of the half that is not under test, so only the other half can react.
TEST_F(PluginTest, VersionGating) {
  ASSERT_TRUE(Create(R"({"configVersion":"c1","tasksVersion":"t1"})").ok());
  const auto& c = agent.Counters();
  // Same versions: nothing applied.
  agent.publishConfig(R"({"configVersion":"c1","tasksVersion":"t1","agentConfig":{"configFetcher":{"method":"PUT"}}})");
  EXPECT_EQ(c.configVersionNoChange, 1u);
  EXPECT_EQ(c.tasksVersionNoChange, 1u);
  // The document asked for PUT, but under an unchanged version its content is not applied.
  EXPECT_EQ(Field(agent.getActiveConfig(), {"agentConfig", "configFetcher", "method"}), "POST");
  // A new config version without its section, twice: counted and reported each time.
  for (int i = 1; i <= 2; ++i) {
    agent.publishConfig(R"({"configVersion":"c2","tasksVersion":"t1"})");
    // The count rises in the second round too: the version in effect is still c1, so c2 is a
    // change again.
    EXPECT_EQ(c.configVersionChangedMissing, uint64_t(i));
    EXPECT_EQ(Field(agent.getActiveConfig(), {"configVersion"}), "c1");
  }
  // A new tasks version without its list; then with an empty list.
  agent.publishConfig(R"({"configVersion":"c1","tasksVersion":"t2","tasks":null})");
  // A null list counts as a missing one, so t2 is not taken over.
  EXPECT_EQ(c.tasksVersionChangedMissing, 1u);
  EXPECT_EQ(Field(agent.getActiveConfig(), {"tasksVersion"}), "t1");
  agent.publishConfig(R"({"configVersion":"c1","tasksVersion":"t2","tasks":[]})");
  // The same version t2 is accepted now, because an empty list is a valid request for no tasks.
  EXPECT_EQ(Field(agent.getActiveConfig(), {"tasksVersion"}), "t2");
  EXPECT_EQ(Field(agent.getActiveConfig(), {"tasks"}), "[]");
  // A new static part is applied; an empty token does not clear the one in use.
  agent.publishConfig(R"({"configVersion":"c3","tasksVersion":"t2","agentConfig":{"common":{"verbose":true}}})");
  EXPECT_EQ(Field(agent.getActiveConfig(), {"configVersion"}), "c3");
  EXPECT_EQ(Field(agent.getActiveConfig(), {"agentConfig", "common", "verbose"}), "true");
  // The level is read from the logger looked up by name, which shows that the switch reached the
  // logger itself and not just the agent's flag.
  EXPECT_EQ(GetLogger("inventory-agent")->GetLevel(), Level::Debug);
  // The stats pusher takes its section; a refused interval keeps the old one.
  agent.publishConfig(R"({"configVersion":"c4","tasksVersion":"t2","agentConfig":{"statsPusher":{"sendInterval":"10m"}}})");
  EXPECT_EQ(agent.Pusher()->Interval(), std::chrono::minutes(10));
  EXPECT_EQ(Field(agent.getActiveConfig(), {"agentConfig", "statsPusher", "sendInterval"}), "10m");
  agent.publishConfig(R"({"configVersion":"c5","tasksVersion":"t2","agentConfig":{"statsPusher":{"sendInterval":"7m"}}})");
  // The interval from c4 is still in use. The refusal shows in the pusher's own counter, since the
  // agent does not hold the document back for it.
  EXPECT_EQ(agent.Pusher()->Interval(), std::chrono::minutes(10));
  EXPECT_EQ(agent.Pusher()->Counters().updateConfigFailed, 1u);
}

// Follows task lists from the file and from later documents into the task engine, with one list
// the engine refuses and one that does not decode.
TEST_F(PluginTest, TaskListsReachTheTaskEngine) {
  ASSERT_TRUE(Create(R"({"configVersion":"c1","tasksVersion":"t1","tasks":[
      {"taskId":"b","taskType":"periodic","cadenceSec":300,"auth":{"type":"SNMP","credentials":{ "community" : "x" }},
       "collectionTaskList":[{"id":"c","type":"test"}]}]})")
                  .ok());
  const auto& c = agent.Counters();
  auto engine = agent.TaskEngine();
  ASSERT_TRUE(engine);
  EXPECT_EQ(engine->Counters().currentPeriodicTasks, 1u);
  // The credentials come back exactly as the file wrote them.
  EXPECT_EQ(Field(agent.getActiveConfig(), {"tasks"}).find(R"("credentials":{ "community" : "x" })") != std::string::npos,
            true);
  // A refused list keeps its version while a new static part next to it is applied.
  agent.publishConfig(R"({"configVersion":"c2","tasksVersion":"t2","agentConfig":{"common":{}},
      "tasks":[{"taskId":"b","taskType":"periodic","cadenceSec":600,"collectionTaskList":[{"id":"c","type":"test"}]}]})");
  // Task b changes its cadence from 300 to 600 under the same id, which the engine refuses. The
  // two halves of the document are judged separately, so t1 stays while c2 is taken over.
  EXPECT_EQ(c.tasksVersionChangedRejected, 1u);
  EXPECT_EQ(Field(agent.getActiveConfig(), {"tasksVersion"}), "t1");
  EXPECT_EQ(Field(agent.getActiveConfig(), {"configVersion"}), "c2");
  EXPECT_TRUE(logs.Contains("Tasks version changed but tasks module rejected the payload; version will not advance: "
                            "task b cadenceSec changed from 300 to 600"));
  // A task list that is not a list of tasks makes the whole document unparsable.
  agent.publishConfig(R"({"configVersion":"c3","tasksVersion":"t3","tasks":[{"cadenceSec":"60"}]})");
  // Here cadenceSec is a string, so decoding fails before the versions are compared. That is why
  // c3 is not applied either, in contrast to the refused list above.
  EXPECT_EQ(c.getConfigParsingFailed, 1u);
  EXPECT_EQ(Field(agent.getActiveConfig(), {"configVersion"}), "c2");
  // An accepted list replaces the desired tasks; the publisher section is shown.
  agent.publishConfig(R"({"configVersion":"c2","tasksVersion":"t4","tasks":[
      {"taskId":"a","taskType":"trigger","timeoutSec":5,"collectionTaskList":[{"id":"c","type":"panorama"}]}]})");
  auto active = agent.getActiveConfig();
  EXPECT_EQ(Field(active, {"tasksVersion"}), "t4");
  // The new list holds only the trigger task a, so the periodic task b is gone: one trigger task
  // and no periodic one.
  EXPECT_EQ(engine->Counters().currentTriggerTasks, 1u);
  EXPECT_EQ(engine->Counters().currentPeriodicTasks, 0u);
  EXPECT_EQ(Field(active, {"agentConfig", "featuresConfig", "tasksConfig", "publisher", "method"}), "POST");
  // The plugin's counter vector holds the engine's and the publisher's groups.
  std::string groups = json::Write(agent.GetCountersDbVec()->MarshalMeta());
  for (const char* g : {"\"inventory agent\"", "\"config fetcher\"", "\"tasks\"", "\"tasks publisher\""})
    EXPECT_NE(groups.find(g), std::string::npos) << g;
}

using ::zv::testing::FastClock;

// Polls pred every 5 milliseconds for up to a minute and returns false when the time is up. It is
// for results that another thread produces; pred is tried at once, so a condition already met
// costs no wait.
bool Eventually(const std::function<bool()>& pred) {
  auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Gives four modules an endpoint without a URL format and checks that each refuses it and goes on
// with the one it had. A real fake backend shows that the fetcher still polls.
TEST_F(PluginTest, EndpointsThatRenderToNoUsableUrlKeepThePreviousOnes) {
  ::zv::testing::FakeBackend backend;
  // The clock is replaced before Create, so the modules are started under it.
  tctx->SetClock(std::make_shared<FastClock>(60.0));
  auto active = Create(fmt::format(
      R"({{"configVersion":"c1","agentConfig":{{"configFetcher":{{"pollInterval":"30s","targetUrl":{{"port":{}}}}}}}}})",
      backend.Port()));
  ASSERT_TRUE(active.ok()) << active.error().Message();
  // The first request proves that the endpoint from the file works before the test tries to
  // replace it.
  ASSERT_TRUE(backend.WaitFor(1, std::chrono::minutes(1)));

  // Decoded without defaults, a record without "urlFormat" renders to "".
  const char* noFormat = R"("targetUrl":{"host":"127.0.0.1","port":1})";
  agent.publishConfig(fmt::format(
      R"({{"configVersion":"c2","agentConfig":{{"configFetcher":{{{0}}},"statsPusher":{{{0}}},"sentry":{{"enabled":true,{0}}},
          "featuresConfig":{{"tasksConfig":{{"publisher":{{{0}}}}}}}}}}})",
      noFormat));
  // The version advances although the endpoints were refused, because a refusal by a module does
  // not hold the static part back.
  EXPECT_EQ(Field(agent.getActiveConfig(), {"configVersion"}), "c2");
  EXPECT_EQ(agent.Pusher()->Counters().updateConfigFailed, 1u);
  // The counters of the fetcher and the publisher are polled, while the pusher's is read directly:
  // its update is done by the time publishConfig returns.
  EXPECT_TRUE(Eventually([&] { return agent.Fetcher()->Counters().updateConfigFailed.load() == 1; }));
  EXPECT_TRUE(Eventually(
      [&] { return agent.TaskEngine()->GetPublisher()->Counters().updateConfigFailed.load() == 1; }));
  EXPECT_TRUE(logs.Contains("Publisher: config update failed: publisher: failed to parse TargetURL: rendered URL is empty"));

  // The fetcher still reaches its backend at the next polls.
  size_t seen = backend.SeenRequests().size();
  // One request may already have been under way when the count was taken, so two more are awaited.
  EXPECT_TRUE(backend.WaitFor(seen + 2, std::chrono::minutes(1)));

  // Each module names its endpoint in the refusal.
  TargetURLConfig bad;
  // Only the host is set. Calling UpdateConfig directly gives access to the error, which the agent
  // discards when it applies a document.
  bad.Host = "127.0.0.1";
  StatsPusherConfig pusher;
  pusher.TargetURL = bad;
  Error e = agent.Pusher()->UpdateConfig(StatsPusherConfigUpdateMessage{std::nullopt, pusher});
  EXPECT_EQ(e.Message(), "failed to parse config URL: rendered URL is empty");
  SentryConfig sentry;
  sentry.Enabled = true;
  sentry.TargetURL = bad;
  e = agent.ErrorReporter()->UpdateConfig(SentryConfigUpdateMessage{std::nullopt, sentry});
  EXPECT_EQ(e.Message(), "failed to parse sentry URL: rendered URL is empty");
}

// The endpoints claim agent id 99 both in the file and in a fetched document. The active
// configuration must show 42, the id the agent was created with.
TEST_F(PluginTest, ActiveEndpointsShowTheAgentIdInUse) {
  const char* target = R"("targetUrl":{"agentId":"99","urlFormat":"http://127.0.0.1:1/x/{{.AgentId}}"})";
  // Places the same endpoint text in all four sections; doubled braces are literal ones to the
  // formatter.
  auto doc = [&](const char* version) {
    return fmt::format(
        R"({{"configVersion":"{1}","agentConfig":{{"configFetcher":{{{0}}},"statsPusher":{{{0}}},"sentry":{{"enabled":true,{0}}},
            "featuresConfig":{{"tasksConfig":{{"publisher":{{{0}}}}}}}}}}})",
        target, version);
  };
  const std::vector<std::vector<const char*>> endpoints = {
      {"agentConfig", "configFetcher", "targetUrl", "agentId"},
      {"agentConfig", "statsPusher", "targetUrl", "agentId"},
      {"agentConfig", "sentry", "targetUrl", "agentId"},
      {"agentConfig", "featuresConfig", "tasksConfig", "publisher", "targetUrl", "agentId"},
  };
  auto active = Create(doc("c1"));
  ASSERT_TRUE(active.ok()) << active.error().Message();
  for (const auto& path : endpoints) EXPECT_EQ(Field(*active, path), "42") << "from the file: " << *(path.end() - 2);
  agent.publishConfig(doc("c2"));
  ASSERT_EQ(Field(agent.getActiveConfig(), {"configVersion"}), "c2") << logs.Text();
  // The fetcher and publisher take the record on their own threads.
  EXPECT_TRUE(Eventually([&] { return agent.Fetcher()->Counters().updateConfig.load() == 2; }));
  for (const auto& path : endpoints)
    EXPECT_EQ(Field(agent.getActiveConfig(), path), "42") << "from the backend: " << *(path.end() - 2);
}

// Goes through onConfigFetcherResults, the fetcher's entry, so the document counts as received as
// well as failed.
TEST_F(PluginTest, UnparsablePayloadIsCountedAndLoggedRedacted) {
  ASSERT_TRUE(Create(std::nullopt).ok());
  // The object is never closed and its tail is not JSON. The token sits at the front, inside the
  // part that the log line keeps.
  std::string payload = R"({"jwtToken": "abcdefghij", )" + std::string(5000, 'y');
  // An Error that tests false means no error: a bad document is not passed back to the fetcher as
  // a failure.
  ASSERT_FALSE(agent.onConfigFetcherResults(payload));
  EXPECT_EQ(agent.Counters().gotConfig, 1u);
  EXPECT_EQ(agent.Counters().getConfigParsingFailed, 1u);
  std::string log = logs.Text();
  EXPECT_NE(log.find("Config fetcher: failed to parse configuration data:"), std::string::npos);
  EXPECT_EQ(log.find("abcdefghij"), std::string::npos);
  EXPECT_NE(log.find("...(truncated)"), std::string::npos);
  // The payload is cut at 2048, so a run of 2100 from the 5000 letters cannot appear in the log.
  EXPECT_EQ(log.find(std::string(2100, 'y')), std::string::npos);
}

// One recognisable string for each kind of secret a configuration carries.
constexpr const char* kPlantedSecrets[] = {"JWTzq91planted",   "HDRzq92planted",   "COMMzq93planted",
                                           "AUTHzq94planted",  "PRIVzq95planted",  "URLPWzq96planted",
                                           "URLUSERzq97planted"};

// Builds a valid document with each planted string in a place of its kind: token, URL user and
// password, headers, credentials and collector parameters. num goes in without quotes at two
// places, so it must be a JSON number literal; version is used for both halves.
std::string PlantedDocument(const std::string& version, const std::string& num) {
  return R"({"configVersion":")" + version + R"(","tasksVersion":")" + version + R"(","agentConfig":{)"
         R"("common":{"jwtToken":"JWTzq91planted"},"configFetcher":{"targetUrl":{)"
         R"("urlFormat":"{{.Scheme}}://URLUSERzq97planted:URLPWzq96planted@{{.Host}}:{{.Port}}/api/config",)"
         R"("httpHeaders":{"X-Auth-Token":"HDRzq92planted","Authorization":"Bearer HDRzq92planted"}}}},)"
         R"("tasks":[{"taskId":"s","taskType":"periodic","cadenceSec":300,"auth":{"type":"SNMP","credentials":)"
         R"({"version":"3","community":"COMMzq93planted","authPass":"AUTHzq94planted","privPass":"PRIVzq95planted",)"
         R"("retries":)" + num + R"(}},"collectionTaskList":[{"id":"c","type":"test","params":{"big":)" + num +
         R"(,"headers":["Cookie: HDRzq92planted"]}}]}]})";
}

// Returns the planted strings found in text, separated by commas, so a failed comparison with ""
// names what got out.
std::string Leaked(const std::string& text) {
  std::string found;
  for (const char* s : kPlantedSecrets)
    if (text.find(s) != std::string::npos) found += std::string(found.empty() ? "" : ", ") + s;
  return found;
}

// First sends documents that cannot be used and checks the events, then applies a valid one and
// checks the shown configuration and the whole log.
TEST_F(PluginTest, PlantedSecretsStayOutOfLogsEventsAndTheShownConfig) {
  ASSERT_TRUE(Create(std::nullopt).ok());
  std::vector<std::string> events;
  // Must follow Create, because OnCreate installs its own hook, which this one replaces. Returning
  // true stands for an accepted report.
  SetErrorReporter([&](const Error& e, bool, const std::string&) {
    events.push_back(e.Message());
    return true;
  });
  // Fetched documents that cannot be applied: cut right after each secret,
  // or an HTML page in place of the document.
  const std::string whole = PlantedDocument("c1", "1");
  // One page plus one cut after each occurrence makes 10 documents: the header secret occurs three
  // times, the other six once each.
  std::vector<std::string> broken = {"<html><body><pre>" + whole + "</pre></body></html>"};
  for (const char* s : kPlantedSecrets)
    for (size_t at = whole.find(s); at != std::string::npos; at = whole.find(s, at + 1))
      broken.push_back(whole.substr(0, at + std::string(s).size()));
  // Each cut falls inside a JSON string, so the closing quote is missing and redaction has to work
  // on unfinished text.
  for (const auto& b : broken) agent.publishConfig(b);
  EXPECT_EQ(agent.Counters().getConfigParsingFailed, broken.size());
  // Exactly one event for each document, so the checks below cover all of them.
  ASSERT_EQ(events.size(), broken.size());
  for (const auto& e : events) EXPECT_EQ(Leaked(e), "") << e;

  // An applied document holding numbers no double can hold.
  agent.publishConfig(PlantedDocument("c2", "1e999"));
  // Both versions change here, so the planted credentials and parameters have reached the modules
  // before the configuration is shown.
  ASSERT_EQ(Field(agent.getActiveConfig(), {"configVersion"}), "c2") << logs.Text();
  std::string shown = RedactJSON(json::Write(agent.getActiveConfig()));
  EXPECT_EQ(Leaked(shown), "") << shown;
  // 1e999 is far above the largest double, about 1.8e308. It comes out as written only if the
  // number is carried as text from parsing through redaction.
  EXPECT_NE(shown.find("\"big\": 1e999"), std::string::npos) << shown;
  EXPECT_EQ(Leaked(logs.Text()), "") << logs.Text();
}

// A document past the size bound is refused before it is parsed, counted
// and reported like one that does not parse; one just within it is applied.
TEST_F(PluginTest, OversizedDocumentsAreRefusedLikeUnparsableOnes) {
  ASSERT_TRUE(Create(std::nullopt).ok());
  std::vector<std::string> events;
  SetErrorReporter([&](const Error& e, bool, const std::string&) {
    events.push_back(e.Message());
    return true;
  });
  // The empty tasksVersion equals the one in effect after a start without a file, so only the
  // static half counts as changed.
  const std::string doc = R"({"configVersion":"c7","tasksVersion":"","agentConfig":{"common":{"verbose":true}}})";
  // JSON allows trailing spaces, so padding changes the size but not the meaning. This text is
  // exactly 67108864 bytes long and the next one is a single byte longer.
  std::string within = doc + std::string(kMaxConfigDocumentBytes - doc.size(), ' ');
  std::string beyond = doc + std::string(kMaxConfigDocumentBytes - doc.size() + 1, ' ');

  // The larger one goes first, while c7 is not yet in effect; the check that c7 was not taken over
  // would mean nothing after the other.
  agent.publishConfig(beyond);
  EXPECT_EQ(agent.Counters().getConfigParsingFailed, 1u);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].find("configuration document of 67108865 bytes exceeds the limit of 67108864 bytes"),
            std::string::npos)
      << events[0].substr(0, 300);
  EXPECT_NE(Field(agent.getActiveConfig(), {"configVersion"}), "c7");

  agent.publishConfig(within);
  // Still 1 from the refused document: a size equal to the limit is accepted.
  EXPECT_EQ(agent.Counters().getConfigParsingFailed, 1u);
  EXPECT_EQ(Field(agent.getActiveConfig(), {"configVersion"}), "c7");
  // The hook refers to the local events vector, so it is taken out before that goes out of scope.
  SetErrorReporter(nullptr);
}

}  // namespace
}  // namespace zv
