// The agent binary as users meet it: command line, exit codes, messages,
// log files and the running heartbeat.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <httplib.h>
#include <regex>

#include "json/json.h"
#include "listener.h"
#include "subprocess.h"

namespace zv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::zv::testing::Listener;
using ::zv::testing::Subprocess;

class AgentProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() /
          ("zvagent-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  std::unique_ptr<Subprocess> Start(std::vector<std::string> args, bool identity = true,
                                    std::vector<std::string> env = {}) {
    if (identity && std::find(args.begin(), args.end(), "-zv-identity-file") == args.end()) {
      Write("default-id.json", R"({"agent_id": 42, "agent_token": "process-test-token"})");
      args.insert(args.end(), {"-zv-identity-file", "default-id.json"});
    }
    args.insert(args.begin(), ZV_AGENT_BIN);
    return std::make_unique<Subprocess>(args, dir.string(), std::move(env));
  }
  void Write(const std::string& name, const std::string& text) { std::ofstream(dir / name) << text; }
  static std::string Read(const fs::path& p) {
    std::ifstream f(p);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // Polls until pred holds; the bound is only there so that a broken agent
  // fails the test instead of hanging it.
  static bool WaitUntil(const std::function<bool()>& pred) {
    for (auto until = std::chrono::steady_clock::now() + 1min; !pred();) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  fs::path dir;
};

TEST_F(AgentProcess, VersionPrintsOnlyBuildLinesEvenWithMissingFiles) {
  // The configuration file does not exist, so the version request has to be answered before any
  // input file is opened.
  auto p = Start({"-config-file", "/nonexistent.json", "--version"});
  ASSERT_TRUE(p->Wait());
  EXPECT_EQ(p->ExitCode(), 0);
  EXPECT_EQ(p->Err(), "");
  std::istringstream lines(p->Out());
  int n = 0;
  // rfind with position 0 is a prefix test: it gives 0 only when the line begins with the text.
  for (std::string l; std::getline(lines, l); ++n) EXPECT_EQ(l.rfind("Build ", 0), 0u) << l;
  EXPECT_GE(n, 3);
  // Fixes the first line completely and the start of the second, whose value depends on the build.
  EXPECT_EQ(p->Out().rfind("Build version: 0.1.0\nBuild commit: ", 0), 0u) << p->Out();
}

TEST_F(AgentProcess, BadCommandLineExits2WithOptionList) {
  // An unknown option, a port above 65535 and an option without a value of its own. Start still
  // appends the identity option, so the last list reads -logger -zv-identity-file default-id.json
  // and has to be refused in that form.
  for (std::vector<std::string> argv : {std::vector<std::string>{"-nope"}, {"--rpc-port=70000"}, {"-logger"}}) {
    auto p = Start(argv);
    ASSERT_TRUE(p->Wait());
    EXPECT_EQ(p->ExitCode(), 2) << argv[0];
    EXPECT_NE(p->Err().find("Usage of zv-inventory-agent:"), std::string::npos);
    EXPECT_NE(p->Err().find("-rpc-port uint"), std::string::npos);
    EXPECT_EQ(p->Out(), "");
  }
  // Help that was asked for is no error: it goes to standard output with code 0, while the same
  // list after a mistake goes to standard error with code 2.
  auto help = Start({"--help"});
  ASSERT_TRUE(help->Wait());
  EXPECT_EQ(help->ExitCode(), 0);
  EXPECT_NE(help->Out().find("-zv-identity-file string"), std::string::npos);
}

TEST_F(AgentProcess, UnusableInputFilesEndWithTheirMessageAndCode1) {
  // Well-formed JSON, but the id is a string where a number is expected. The next file breaks off
  // in the middle of the document. Both must give the same parsing message.
  Write("bad-id.json", "{\"agent_id\": \"42\"}");
  Write("broken-id.json", "{\"agent_id\": ");
  fs::create_directories(dir / "a-directory");
  // Nobody ever writes to the FIFO, /dev/zero never ends, and the sparse
  // file is larger than any document the agent accepts.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  std::ofstream(dir / "huge.json").close();
  // 64u << 20 is 67108864 bytes, and one more makes 67108865. Resizing extends the empty file
  // without writing any data, so the test stays quick.
  fs::resize_file(dir / "huge.json", (64u << 20) + 1);
  // Each case spoils one input, and its message names that file exactly as it was given on the
  // command line.
  struct {
    std::vector<std::string> args;
    std::string stderrText;
  } cases[] = {
      {{"-config-file", "missing.json"}, "Error reading config file missing.json\n"},
      {{"-config-file", "a-directory"}, "Error reading config file a-directory\n"},
      {{"-zv-identity-file", "missing-id.json"}, "Error reading ZV identity file missing-id.json\n"},
      {{"-zv-identity-file", "bad-id.json"}, "Error parsing ZV identity file bad-id.json\n"},
      {{"-zv-identity-file", "broken-id.json"}, "Error parsing ZV identity file broken-id.json\n"},
      {{"-zv-config-file", "missing.conf"}, "Error reading ZV config file missing.conf\n"},
      {{"-config-file", "fifo"}, "Error reading config file fifo\n"},
      {{"-config-file", "/dev/zero"}, "Error reading config file /dev/zero\n"},
      {{"-config-file", "huge.json"}, "Error reading config file huge.json\n"},
      {{"-zv-identity-file", "fifo"}, "Error reading ZV identity file fifo\n"},
      {{"-zv-identity-file", "/dev/zero"}, "Error reading ZV identity file /dev/zero\n"},
      {{"-zv-config-file", "fifo"}, "Error reading ZV config file fifo\n"},
      {{"-zv-config-file", "/dev/zero"}, "Error reading ZV config file /dev/zero\n"},
  };
  for (auto& c : cases) {
    auto args = c.args;
    args.insert(args.end(), {"-rpc-port", "0"});
    auto p = Start(args);
    // An agent that waited for a writer on the FIFO, or read /dev/zero to its end, would run into
    // this bound.
    ASSERT_TRUE(p->Wait(1min)) << c.stderrText;
    EXPECT_EQ(p->ExitCode(), 1) << c.stderrText;
    // Compared as a whole, so any further line on standard error fails the case.
    EXPECT_EQ(p->Err(), c.stderrText);
  }
  EXPECT_FALSE(fs::exists(dir / "zv-inventory-agent.log"));  // nothing ran past the files
}

TEST_F(AgentProcess, WithoutIdentityTheStartFailsClearly) {
  // The second argument keeps Start from adding its default identity file.
  auto p = Start({"-rpc-port", "0"}, false);
  ASSERT_TRUE(p->Wait());
  EXPECT_EQ(p->ExitCode(), 1);
  EXPECT_EQ(p->Err(), "Failed to init inventory agent. err: AgentToken is empty\n");
}

TEST_F(AgentProcess, DefaultsLogJsonLinesAndKeepTheHeartbeat) {
  auto p = Start({});
  auto log = dir / "zv-inventory-agent.log";
  ASSERT_TRUE(WaitUntil([&] { return Read(log).find("agent started") != std::string::npos; })) << p->Err();
  // An idle agent sleeps until its next timer, so the heartbeat is the
  // main loop answering on the default control port: a stuck one does not.
  httplib::Client control("127.0.0.1", 4620);
  control.set_read_timeout(std::chrono::minutes(1));
  for (int i = 0; i < 3; ++i) {
    auto res = control.Get("/helloworld");
    ASSERT_TRUE(res && res->status == 200) << i;
    std::this_thread::sleep_for(500ms);
  }
  p->Signal(SIGTERM);
  ASSERT_TRUE(p->Wait());
  EXPECT_EQ(p->TermSignal(), SIGTERM);  // termination signals are not caught
  std::istringstream lines(Read(log));
  int n = 0;
  for (std::string l; std::getline(lines, l); ++n) {
    auto doc = json::Parse(l);
    ASSERT_TRUE(doc.ok()) << l;
    for (const char* key : {"level", "ts", "msg", "service"}) EXPECT_NE(doc->Find(key), nullptr) << l;
  }
  EXPECT_GE(n, 1);
  EXPECT_NE(p->Out().find("Running inventory agent\n\nBuild information\n"), std::string::npos);
  EXPECT_NE(p->Out().find("ZV Agent ID: 42\n"), std::string::npos);
}

TEST_F(AgentProcess, LogPathFromAgentConfigAndStdoutMode) {
  // The first line is a key the agent has no use for in this test and must not stop it. The two
  // directory levels of the log path do not exist, so the agent has to create both.
  Write("agent.conf", "other=x\nlog-path=" + (dir / "logs" / "deeper").string() + "\n");
  Write("id.json", R"({"agent_id": 42, "agent_token": "secret", "region": "eu"})");
  auto p = Start({"-zv-config-file", "agent.conf", "-zv-identity-file", "id.json", "-rpc-port", "0"});
  auto log = dir / "logs" / "deeper" / "zv-inventory-agent.log";
  // Waits for the log file and the header together, because they need not appear at the same
  // moment and the process is killed next. The result is not used: the checks below report what
  // did not appear.
  WaitUntil([&] { return fs::exists(log) && p->Out().find("ZV Agent ID: 42\n") != std::string::npos; });
  p->Signal(SIGKILL);
  p->Wait();
  EXPECT_TRUE(fs::exists(log));
  EXPECT_NE(p->Out().find("ZV Agent ID: 42\n"), std::string::npos);
  // The token of this identity file is the word itself, so the header must not contain it.
  EXPECT_EQ(p->Out().find("secret"), std::string::npos);

  auto s = Start({"-logger", "Stdout", "-rpc-port", "0"});
  WaitUntil([&] { return s->Out().find("agent started") != std::string::npos; });
  s->Signal(SIGKILL);
  s->Wait();
  EXPECT_NE(s->Out().find("\"msg\":\"agent started\""), std::string::npos) << s->Out();
  // The value Stdout selects the standard output and must not be taken for a file name.
  EXPECT_FALSE(fs::exists(dir / "Stdout"));
  // The first agent logged below logs/deeper, so a default log file here could come only from the
  // second one.
  EXPECT_FALSE(fs::exists(dir / "zv-inventory-agent.log"));
}

TEST_F(AgentProcess, LogFileThatCannotBeCreatedStopsWithSystemError) {
  // A regular file stands where the log path needs a directory, so creating the directory fails
  // with the system's own error text.
  std::ofstream(dir / "plain") << "x";
  Write("agent.conf", "log-path=" + (dir / "plain").string() + "\n");
  const std::string underPlain = (dir / "plain" / "zv-inventory-agent.log").string();
  // The first case gives a file path directly, the second a directory to which the agent adds its
  // log file name. In both the message must name the full file path and the directory that could
  // not be made.
  struct {
    std::vector<std::string> args;
    std::string stderrText;
  } cases[] = {
      {{"-logger", "/dev/null/agent.log"},
       "Error opening log file /dev/null/agent.log: mkdir /dev/null: Not a directory\n"},
      {{"-zv-config-file", "agent.conf"},
       "Error opening log file " + underPlain + ": mkdir " + (dir / "plain").string() + ": Not a directory\n"},
  };
  for (auto& c : cases) {
    auto args = c.args;
    args.insert(args.end(), {"-rpc-port", "0"});
    auto p = Start(args);
    ASSERT_TRUE(p->Wait(1min)) << c.stderrText;
    EXPECT_EQ(p->ExitCode(), 1) << p->Err();
    EXPECT_EQ(p->Err(), c.stderrText);
  }
}


TEST_F(AgentProcess, TakenControlPortEndsWithExit1) {
  // Holds the port until the end of the test, so the agent cannot get it at any time during its
  // start.
  Listener taken;
  auto p = Start({"-rpc-port", std::to_string(taken.port)});
  ASSERT_TRUE(p->Wait());
  EXPECT_EQ(p->ExitCode(), 1);
  // This failure is looked for in the log and not on standard error, as the log is already open
  // when the control port is claimed.
  std::string log = Read(dir / "zv-inventory-agent.log");
  EXPECT_NE(log.find(R"("level":"fatal")"), std::string::npos) << log;
  EXPECT_NE(log.find(R"("msg":"Could not create JSON-RPC listener")"), std::string::npos) << log;
}

// Adds a running agent and a client for its control API. Launch has to come first; Call then
// obtains the handle it needs by itself. A test that launches a second agent has to clear the
// handle, since it was issued by the first.
class AgentWithControl : public AgentProcess {
 protected:
  // Starts the agent on a free port and waits until it answers.
  void Launch(std::vector<std::string> args = {}, std::vector<std::string> env = {}) {
    // A free port can be taken by another process before the agent binds it, so each attempt asks
    // for a new one. Assigning the new process to the member also disposes of the one from the
    // attempt before.
    for (int attempt = 0; attempt < 5; ++attempt) {
      const int port = ::zv::testing::FreePort();
      std::vector<std::string> all = {"-rpc-port", std::to_string(port)};
      all.insert(all.end(), args.begin(), args.end());
      agent = Start(all, true, env);
      client = std::make_unique<httplib::Client>("127.0.0.1", port);
      if (WaitUntil([&] {
            auto res = client->Get("/helloworld");
            return res && res->status == 200;
          }))
        return;
      agent->Wait(1s);  // another process took the port: try again
    }
    FAIL() << "agent did not come up";
  }
  // Sends one request and returns the raw body. The params are bare members without braces:
  // "time":0 is sent as an object holding the handle and then the time. The handshake uses id 1
  // and the calls use id 2, which is why the expected answers contain "id":2.
  std::string Call(const std::string& method, const std::string& params) {
    if (handle.empty()) {
      auto r = client->Post("/rpc", R"({"jsonrpc":"2.0","method":"api_sync_v2","params":{"name":"Mirelo","major":1,"minor":1},"id":1})",
                            "application/json");
      std::smatch m;
      std::string body = r ? r->body : "";
      // If no handle is found in the answer the member stays empty, and the next Call repeats the
      // handshake.
      if (std::regex_search(body, m, std::regex(R"re("api_h":"([A-Za-z]+)")re"))) handle = m[1];
    }
    // The separating comma is added only when there are params, otherwise the object would end in
    // a comma and not be valid JSON.
    std::string p = params.empty() ? "" : "," + params;
    auto r = client->Post("/rpc", R"({"jsonrpc":"2.0","method":")" + method + R"(","params":{"api_h":")" + handle + "\"" + p + R"(},"id":2})",
                          "application/json");
    return r ? r->body : "no answer";
  }
  std::unique_ptr<Subprocess> agent;
  std::unique_ptr<httplib::Client> client;
  std::string handle;
};

TEST_F(AgentWithControl, ShutdownNowAnswersThenExits0) {
  Launch();
  // The answer has to arrive although the delay is zero, so the agent may not exit before it has
  // replied.
  EXPECT_EQ(Call("shutdown", R"("time":0)"), R"({"jsonrpc":"2.0","result":true,"id":2})");
  ASSERT_TRUE(agent->Wait(1min));
  EXPECT_EQ(agent->ExitCode(), 0) << agent->Err();
}

TEST_F(AgentWithControl, LaterShutdownDelayReplacesEarlierOne) {
  Launch();
  EXPECT_EQ(Call("shutdown", R"("time":600)"), R"({"jsonrpc":"2.0","result":true,"id":2})");
  // Taken before the second request is sent, so the measured time includes the whole one-second
  // delay.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Call("shutdown", R"("time":1)"), R"({"jsonrpc":"2.0","result":true,"id":2})");
  // Within the bound only if the 600 s delay was replaced.
  ASSERT_TRUE(agent->Wait(1min));
  EXPECT_EQ(agent->ExitCode(), 0);
  // A lower bound only: a slow machine makes it longer, never shorter.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
}


TEST_F(AgentWithControl, AgentMethodsInspectAndLoadConfiguration) {
  Launch();
  // Right after start: the defaults.
  std::string cfg = Call("get_config", "");
  // No configuration file was given, so the version is empty and the poll interval is the agent's
  // own default.
  EXPECT_NE(cfg.find(R"("configVersion":"")"), std::string::npos) << cfg;
  EXPECT_NE(cfg.find(R"("pollInterval":"1m")"), std::string::npos) << cfg;
  // This switch is asked for true and still answers false, unlike the SNMP trace switch below,
  // which answers with the value it was given.
  EXPECT_EQ(Call("set_backend_trace", R"("enabled":true)"), R"({"jsonrpc":"2.0","result":{"enabled":false},"id":2})");
  // The SNMP trace switch reads back what was set; bad params are refused.
  EXPECT_EQ(Call("set_snmp_trace", R"("enabled":false)"), R"({"jsonrpc":"2.0","result":{"enabled":false},"id":2})");
  EXPECT_EQ(Call("set_snmp_trace", R"("enabled":true)"), R"({"jsonrpc":"2.0","result":{"enabled":true},"id":2})");
  EXPECT_NE(Call("set_snmp_trace", R"("enabled":"yes")").find(R"("code":-32600)"), std::string::npos);

  // An empty name, a directory, a device, a file that does not exist and a name of the wrong type.
  // The last message carries an inner code -32602 in its text, while the answer itself has code
  // -32600 like the others. The double backslashes put a JSON-escaped <nil> into the expected
  // text.
  struct {
    std::string params, answer;
  } refused[] = {
      {R"("file":"")", "file parameter is required"},
      {R"("file":")" + dir.string() + R"(")", "failed to read file: read " + dir.string() + ": not a regular file"},
      {R"("file":"/dev/zero")", "failed to read file: read /dev/zero: not a regular file"},
      {R"("file":")" + (dir / "none.json").string() + R"(")",
       "failed to read file: open " + (dir / "none.json").string() + ": no such file or directory"},
      {R"("file":7)", "jsonrpc: code: -32602, message: Invalid params, data: \\u003cnil\\u003e"},
  };
  for (const auto& c : refused)
    EXPECT_EQ(Call("set_config", c.params), R"({"jsonrpc":"2.0","error":{"code":-32600,"message":")" + c.answer + R"("},"id":2})")
        << c.params;

  // A document from a file is applied like a fetched one; its token is
  // shown masked.
  Write("new.json", R"({"configVersion":"c9","tasksVersion":"t9","agentConfig":{"common":{"jwtToken":"file-jwt-123"}},
      "tasks":[{"taskId":"x","taskType":"trigger","timeoutSec":5,"collectionTaskList":[{"id":"p","type":"panorama"}]}]})");
  std::string path = (dir / "new.json").string();
  EXPECT_EQ(Call("set_config", R"("file":")" + path + R"(")"),
            R"({"jsonrpc":"2.0","result":{"ok":true,"file":")" + path + R"("},"id":2})");
  cfg = Call("get_config", "");
  EXPECT_NE(cfg.find(R"("configVersion":"c9")"), std::string::npos) << cfg;
  EXPECT_NE(cfg.find(R"("jwtToken":"\u003credacted\u003e:len=12")"), std::string::npos) << cfg;
  EXPECT_NE(cfg.find(R"("taskId":"x")"), std::string::npos) << cfg;
  // A file that is not a document: counted, and its bytes stay out of the log.
  Write("bad.json", "{ secret-bytes-in-a-file");
  // The answer is ok although the content is no JSON: it confirms that the file was read and
  // passed on. The parsing error shows up in the counters and in the log instead.
  EXPECT_NE(Call("set_config", R"("file":")" + (dir / "bad.json").string() + R"(")").find(R"("ok":true)"), std::string::npos);
  std::string counters = Call("get_counters", R"("zero":true)");
  // Two documents got through, new.json and bad.json; the refused calls above are not counted. One
  // of the two failed to parse, and the other ran its single trigger task.
  EXPECT_NE(counters.find(R"("gotConfig":2)"), std::string::npos) << counters;
  EXPECT_NE(counters.find(R"("getConfigParsingFailed":1)"), std::string::npos) << counters;
  EXPECT_NE(counters.find(R"("triggerTaskSuccess":1)"), std::string::npos) << counters;
  EXPECT_EQ(Call("shutdown", R"("time":0)"), R"({"jsonrpc":"2.0","result":true,"id":2})");
  ASSERT_TRUE(agent->Wait(1min));
  std::string log = Read(dir / "zv-inventory-agent.log");
  EXPECT_NE(log.find("failed to parse configuration data"), std::string::npos);
  EXPECT_EQ(log.find("secret-bytes-in-a-file"), std::string::npos);
  EXPECT_EQ(log.find("file-jwt-123"), std::string::npos);
}

// One recognisable string for each kind of secret a configuration carries.
constexpr const char* kPlantedSecrets[] = {"JWTzq71planted",  "HDRzq72planted",  "COMMzq73planted",  "AUTHzq74planted",
                                           "PRIVzq75planted", "URLPWzq76planted", "URLUSERzq77planted"};

// Returns the planted strings it finds, separated by commas, and an empty string when there are
// none. Comparing with "" therefore names the leaked ones in the failure message.
std::string Leaked(const std::string& text) {
  std::string found;
  for (const char* s : kPlantedSecrets)
    if (text.find(s) != std::string::npos) found += std::string(found.empty() ? "" : ", ") + s;
  return found;
}

TEST_F(AgentWithControl, StartupHeaderAndGetConfigMaskPlantedSecrets) {
  // Numbers no double holds sit next to the secrets; the fetcher's endpoint
  // (a closed loopback port) carries credentials of its own.
  Write("start.json",
        R"({"configVersion":"c1","tasksVersion":"t1","agentConfig":{"common":{"jwtToken":"JWTzq71planted"},)"
        R"("configFetcher":{"pollInterval":"30s","targetUrl":{"port":1,)"
        R"("urlFormat":"{{.Scheme}}://URLUSERzq77planted:URLPWzq76planted@{{.Host}}:{{.Port}}/api/config",)"
        R"("httpHeaders":{"X-Auth-Token":"HDRzq72planted","Authorization":"Bearer HDRzq72planted"}}}},)"
        R"("tasks":[{"taskId":"s","taskType":"periodic","cadenceSec":300,"auth":{"type":"SNMP","credentials":)"
        R"({"version":"3","community":"COMMzq73planted","authPass":"AUTHzq74planted","privPass":"PRIVzq75planted",)"
        R"("retries":1e999}},"collectionTaskList":[{"id":"c","type":"test","params":{"big":1e999}}]}]})");
  Launch({"-config-file", "start.json"});
  // The header is written before "agent started" is logged.
  auto log = dir / "zv-inventory-agent.log";
  // Launch returns as soon as the control port answers, which does not yet mean that this line has
  // been logged, so the test waits for it separately.
  auto started = [&] { return Read(log).find("agent started") != std::string::npos; };
  for (auto until = std::chrono::steady_clock::now() + 1min; !started() && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(started()) << agent->Err();
  ASSERT_NE(agent->Out().find("ZV Agent ID: 42\n"), std::string::npos) << agent->Out();
  EXPECT_EQ(Leaked(agent->Out()), "") << agent->Out();
  // 1e999 lies beyond the range of a double, so it survives only if the number is kept as it was
  // written. The space after the colon comes from the indented form of the header; the control API
  // below answers without it.
  EXPECT_NE(agent->Out().find("\"big\": 1e999"), std::string::npos) << agent->Out();
  // Inside a URL the angle brackets of the mask are percent-encoded. User name and password are
  // both replaced, and the template fields around them stay as they were.
  EXPECT_NE(agent->Out().find("{{.Scheme}}://%3Credacted%3E:%3Credacted%3E@{{.Host}}"), std::string::npos)
      << agent->Out();

  std::string cfg = Call("get_config", "");
  EXPECT_EQ(Leaked(cfg), "") << cfg;
  EXPECT_NE(cfg.find(R"("configVersion":"c1")"), std::string::npos) << cfg;
  // COMMzq73planted has 15 characters, which the mask shows in place of the text.
  EXPECT_NE(cfg.find(R"("community":"\u003credacted\u003e:len=15")"), std::string::npos) << cfg;
  EXPECT_NE(cfg.find(R"("big":1e999)"), std::string::npos) << cfg;

  // The fetcher fails against the closed port; its error lines carry the URL.
  auto fetchFailed = [&] { return Read(log).find("Failed sending HTTP request for config") != std::string::npos; };
  // The poll interval is 30 s, so one minute leaves room for at least one failed attempt.
  for (auto until = std::chrono::steady_clock::now() + 1min; !fetchFailed() && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(fetchFailed()) << Read(log);
  EXPECT_EQ(Call("shutdown", R"("time":0)"), R"({"jsonrpc":"2.0","result":true,"id":2})");
  ASSERT_TRUE(agent->Wait(1min));
  // Read again after the process has ended, so the lines written during the failed fetches and the
  // shutdown are searched too.
  EXPECT_EQ(Leaked(Read(log)), "") << Read(log);
}

// The fault trigger is a test build's: a build without the option, the
// released one among them, must not know the method at all.
TEST_F(AgentWithControl, FaultTriggerExistsOnlyWhereTheOptionIsOn) {
  Launch();
  // The place is not a valid one, so a build that knows the method refuses the request instead of
  // raising the fault. The two expected answers tell the builds apart by their error code.
  std::string answer = Call("debug_fault", R"("where":"nowhere","kind":"exception")");
#if ZV_FAULT_TRIGGER
  EXPECT_EQ(answer, R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"where must be \"rpc\", \"timer\" or \"sidejob\""},"id":2})");
#else
  EXPECT_EQ(answer, R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found"},"id":2})");
#endif
  EXPECT_EQ(Call("shutdown", R"("time":0)"), R"({"jsonrpc":"2.0","result":true,"id":2})");
  ASSERT_TRUE(agent->Wait(1min));
  // The refused request must leave the agent in working order: it still shuts down with code 0.
  EXPECT_EQ(agent->ExitCode(), 0) << agent->Err();
}

// "usage" reports the process as the kernel sees it, not the placeholder
// zeros.
TEST_F(AgentWithControl, UsageDescribesTheRealProcess) {
  Launch();
  std::string usage = Call("usage", "");
  auto doc = json::Parse(usage);
  ASSERT_TRUE(doc.ok()) << usage;
  const json::Value* result = doc->Find("result");
  ASSERT_TRUE(result) << usage;
  // A member that is absent or not a number gives -1, which fails the comparisons below without
  // touching a null pointer. The lambda refers to the variable result, so after that is pointed at
  // a new answer it reads the new figures.
  auto number = [&](std::string_view key) {
    const json::Value* v = result->Find(key);
    auto d = v ? v->GetDouble() : Result<double>(Error::New("missing"));
    return d.ok() ? d.value() : -1.0;
  };
  EXPECT_GT(number("Rss"), 1 << 20) << usage;      // more than a megabyte
  EXPECT_GT(number("WallClockSec"), 0.0) << usage;
  // The figures cover the time since the previous reading, and the kernel
  // counts CPU in 10 ms steps: keep the agent busy between readings until
  // one shows CPU, within a minute.
  double cpu = number("CpuClockSec");
  for (auto until = std::chrono::steady_clock::now() + 1min; cpu <= 0.0 && std::chrono::steady_clock::now() < until;) {
    // The answers do not matter; the 200 requests are there to make the agent spend CPU time
    // before the next reading.
    for (int i = 0; i < 200; ++i) (void)Call("get_counters", R"("zero":true)");
    usage = Call("usage", "");
    // Replacing the document leaves result pointing into the old one, so it has to be set again
    // before number is used.
    doc = json::Parse(usage);
    ASSERT_TRUE(doc.ok()) << usage;
    result = doc->Find("result");
    ASSERT_TRUE(result) << usage;
    cpu = number("CpuClockSec");
  }
  EXPECT_GT(cpu, 0.0) << usage;
  EXPECT_EQ(Call("shutdown", R"("time":0)"), R"({"jsonrpc":"2.0","result":true,"id":2})");
  ASSERT_TRUE(agent->Wait(1min));
}

#if ZV_HAVE_TCMALLOC
// The heap profile is sampled: at the agent's own rate by default, at the
// operator's when TCMALLOC_SAMPLE_PARAMETER is set; either way pprof's
// format with samples in it, never "heap sampling turned off".
TEST_F(AgentWithControl, HeapProfileHoldsSamples) {
  // The first case leaves the rate to the agent and expects 524288, which is 512 times 1024. The
  // second sets 1024 through the environment and must see that number in the profile, which shows
  // that the operator's choice wins.
  struct {
    std::vector<std::string> env;
    std::string rate;
    bool wantSamples;  // a fresh agent's heap is small: only a fine rate is sure to catch some
  } cases[] = {{{}, "524288", false}, {{"TCMALLOC_SAMPLE_PARAMETER=1024"}, "1024", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    // The handle belongs to the agent of the previous case. Clearing it makes the first Call to
    // the new process ask for its own.
    handle.clear();
    Launch({}, c.env);
    // "heap profile: <objects>: <bytes> [...] @ heap_v2/<rate>", then samples.
    const std::regex head(R"(^heap profile: +([0-9]+): +[0-9]+ .*@ heap_v2/([0-9]+))");
    // Declared outside the loop because the match holds positions inside this string, and both are
    // still needed after the loop has ended.
    std::string profile;
    std::smatch m;
    // Samples are of live allocations, drawn at random: when a profile of
    // the fresh agent holds none, give it work that allocates and take
    // another, within a minute.
    for (auto until = std::chrono::steady_clock::now() + 1min;;) {
      // The file name is relative, so the agent writes the profile into its working directory,
      // where the next line reads it.
      EXPECT_EQ(Call("debug_heap_profile", R"("filename":"heap.prof")"), R"({"jsonrpc":"2.0","result":true,"id":2})");
      profile = Read(dir / "heap.prof");
      ASSERT_TRUE(std::regex_search(profile, m, head)) << profile.substr(0, 300);
      // The case with the default rate leaves after its first profile. The other goes on until the
      // object count is above zero or the minute is over, and the check after the loop then
      // decides.
      if (!c.wantSamples || std::stoll(m[1]) > 0 || std::chrono::steady_clock::now() > until) break;
      for (int i = 0; i < 50; ++i) (void)Call("get_counters", R"("zero":true)");
    }
    EXPECT_EQ(m[2], c.rate);
    if (c.wantSamples) {
      EXPECT_GT(std::stoll(m[1]), 0) << profile.substr(0, 300);
    }
    EXPECT_EQ(profile.find("heap sampling turned off"), std::string::npos);
    // Each agent is stopped before the next case launches its own.
    EXPECT_EQ(Call("shutdown", R"("time":0)"), R"({"jsonrpc":"2.0","result":true,"id":2})");
    ASSERT_TRUE(agent->Wait(1min));
  }
}
#endif

}  // namespace
}  // namespace zv
