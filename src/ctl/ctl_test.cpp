// zv-agentctl against the real agent binary, run as a process on a free
// loopback port.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <sstream>

#include <fmt/format.h>

#include "ctl/ctl.h"
#include "json/json.h"
#include "loopback.h"
#include "subprocess.h"

namespace zv::ctl {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::zv::testing::Subprocess;

using ::zv::testing::Accepts;
using ::zv::testing::FreePort;

// WNOWAIT leaves the status for Subprocess::Wait to collect.
bool HasEnded(const Subprocess& p) {
  // With WNOHANG, waitid also returns 0 while the child is still running and then leaves si_pid at
  // 0. That is why the struct starts zeroed and both values are tested.
  siginfo_t si{};
  return ::waitid(P_PID, id_t(p.Pid()), &si, WEXITED | WNOHANG | WNOWAIT) == 0 && si.si_pid != 0;
}

struct CtlRun {
  int code;
  std::string out, err;
};

// Runs the client inside the test process, with string streams in place of stdout and stderr.
CtlRun Ctl(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  int code = RunCtl(args, out, err);
  return {code, out.str(), err.str()};
}

CtlRun CtlAt(int port, std::vector<std::string> args) {
  // Put in front so the port applies wherever the other words stand. The parser overwrites earlier
  // values, so a --port in args would win.
  args.insert(args.begin(), {"--port", std::to_string(port)});
  return Ctl(args);
}

// fmt rather than "\"" + s: GCC 12 at -O3 flags that with a false -Wrestrict.
std::string Quoted(std::string_view s) { return fmt::format("\"{}\"", s); }

TEST(CtlUsage, BadCommandLinesExit2WithUsageBeforeAnyConnection) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{}, "METHOD is missing"},
      {{"--port", "1"}, "METHOD is missing"},
      {{"ping", "--port"}, "option -port needs a value"},
      {{"-port=0", "ping"}, "invalid port \"0\""},
      {{"--port", "70000", "ping"}, "invalid port \"70000\""},
      {{"--port=12x", "ping"}, "invalid port \"12x\""},
      {{"--timeout", "0", "ping"}, "invalid timeout \"0\""},
      {{"-timeout=soon", "ping"}, "invalid timeout \"soon\""},
      {{"--verbose", "ping"}, "unknown option --verbose"},
      {{"-help=yes"}, "option -help takes no value"},
      {{"ping", "{}", "{}"}, "too many arguments"},
  };
  for (const auto& c : cases) {
    CtlRun r = Ctl(c.args);
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(r.code, kExitUsage);
    // rfind with position 0 looks for a match at the start only, making this a prefix test. The
    // message may go on, as in the port case, where the accepted range follows.
    EXPECT_EQ(r.err.rfind("zv-agentctl: " + c.message, 0), 0u) << r.err;
    EXPECT_NE(r.err.find("Usage: zv-agentctl [options] METHOD [JSON-PARAMS]"), std::string::npos);
    EXPECT_EQ(r.out, "");
  }
}

TEST(CtlUsage, ParamsThatAreNoJsonObjectExit2WithoutConnecting) {
  // Nothing listens there: a client that connected before checking would
  // exit 3 instead.
  int port = FreePort();
  struct Case {
    std::string params, message;
  };
  const Case cases[] = {
      {"[1,2]", "JSON-PARAMS must be a JSON object, not an array"},
      {"\"debug\"", "JSON-PARAMS must be a JSON object, not a string"},
      {"42", "JSON-PARAMS must be a JSON object, not a number"},
      {"null", "JSON-PARAMS must be a JSON object, not null"},
      {"{\"service\":", "JSON-PARAMS is not valid JSON: "},
      {"{} {}", "JSON-PARAMS is not valid JSON: "},
  };
  for (const auto& c : cases) {
    // The method is one that needs a handle, so a handshake would be the first thing sent if the
    // parameters got through.
    CtlRun r = CtlAt(port, {"logger_set_level", c.params});
    SCOPED_TRACE(c.params);
    EXPECT_EQ(r.code, kExitUsage);
    EXPECT_EQ(r.err.rfind("zv-agentctl: " + c.message, 0), 0u) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST(CtlUsage, HelpGoesToStdoutAndExits0) {
  for (std::string flag : {"-h", "--help", "-help"}) {
    CtlRun r = Ctl({flag});
    // Help alone is a success although METHOD is missing.
    EXPECT_EQ(r.code, kExitOk) << flag;
    EXPECT_EQ(r.out.rfind("Usage: zv-agentctl", 0), 0u) << flag;
    EXPECT_EQ(r.err, "") << flag;
  }
}

TEST(CtlUsage, UnusedPortExits3NamingTheAddress) {
  int port = FreePort();
  ASSERT_GT(port, 0);
  // The short limit keeps the test from waiting out the default 30 seconds if the connection
  // attempt hangs.
  CtlRun r = CtlAt(port, {"--timeout", "5", "ping"});
  EXPECT_EQ(r.code, kExitUnreachable);
  // Only the part up to the address is compared, because the reason after it depends on how the
  // connection fails.
  EXPECT_EQ(r.err.rfind("cannot reach the agent at 127.0.0.1:" + std::to_string(port) + ": ", 0), 0u) << r.err;
  EXPECT_EQ(r.out, "");
}

// Starts an agent process of its own for each test, with its log and identity file in a private
// directory, and keeps it in agent until TearDown. Tests talk to it through Call, which fills in
// the port.
class CtlAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep test programs running side by side out of each other's files.
    dir = fs::temp_directory_path() /
          ("zvctl-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A killed run whose process id has been reused may have left a directory of the same name.
    fs::remove_all(dir);
    fs::create_directories(dir);
    // The stream is a temporary, destroyed at the end of this statement, so the file is written
    // and closed before the agent is started.
    std::ofstream(dir / "id.json") << R"({"agent_id": 42, "agent_token": "ctl-test-token"})";
    // Another process can take the port between FreePort and the agent's
    // bind; the agent then exits 1 and we try a new port.
    for (int attempt = 0; attempt < 5 && !agent; ++attempt) {
      port = FreePort();
      ASSERT_GT(port, 0);
      std::vector<std::string> argv{ZV_AGENT_BIN, "-rpc-port", std::to_string(port), "-logger",
                                    (dir / "agent.log").string(), "-zv-identity-file", (dir / "id.json").string()};
      argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
      auto p = std::make_unique<Subprocess>(argv, dir.string());
      // Each attempt gets its own 15 seconds. The loop below leaves early once the agent has
      // exited or the port accepts connections.
      auto deadline = std::chrono::steady_clock::now() + 15s;
      while (!HasEnded(*p) && !Accepts(port) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
      // Still running at this point means either that it listens or that time ran out; the
      // assertion inside tells the two apart.
      if (!HasEnded(*p)) {
        ASSERT_TRUE(Accepts(port)) << "the agent did not listen on " << port;
        // Handed to the fixture only after the port has answered, so a non-null agent also ends
        // the retry loop.
        agent = std::move(p);
        break;
      }
      p->Wait();
      // Exit code 1 is what losing the port looks like. Another code is a different failure, and
      // the test stops instead of trying again.
      ASSERT_EQ(p->ExitCode(), 1) << p->Err();
    }
    // Reached with a null agent after five lost ports. A fatal failure in SetUp keeps the test
    // body from running with it.
    ASSERT_TRUE(agent) << "no free port found for the agent";
  }
  void TearDown() override {
    // Released before the directory is removed, because the agent's log and identity file are in
    // there.
    agent.reset();
    fs::remove_all(dir);
  }
  CtlRun Call(std::vector<std::string> args) { return CtlAt(port, std::move(args)); }
  // Returns the level the agent reports for a service, an empty string when the reply is not JSON,
  // and "<absent>" when the service is not listed. The checks are EXPECT because the ASSERT macros
  // work only in functions returning void.
  std::string LevelOf(const std::string& service) {
    CtlRun r = Call({"logger_get_info"});
    EXPECT_EQ(r.code, kExitOk) << r.err;
    auto doc = json::Parse(r.out);
    EXPECT_TRUE(doc.ok() && doc->IsArray()) << r.out;
    if (!doc.ok()) return "";
    for (const auto& e : doc->AsArray())
      if (const json::Value* s = e.Find("service"); s && s->Text() == service) return e.Find("level")->Text();
    return "<absent>";
  }

  // Read by SetUp, so a derived fixture has to fill it in its constructor; a value set in a test
  // body comes too late.
  std::vector<std::string> extraArgs;
  fs::path dir;
  int port = 0;
  std::unique_ptr<Subprocess> agent;
};

// The agent prints every request body it gets.
class CtlVerboseAgent : public CtlAgent {
 protected:
  CtlVerboseAgent() { extraArgs = {"-rpc-verbose"}; }
};

TEST_F(CtlAgent, CtxCntPrintsTabIndentedCounters) {
  CtlRun r = Call({"ctx_cnt"});
  ASSERT_EQ(r.code, kExitOk) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find(Quoted("timerw")), std::string::npos) << r.out;
  // Pins the indentation to a tab: an opening brace, a newline, then a tab before the first key.
  EXPECT_EQ(r.out.rfind("{\n\t\"", 0), 0u) << r.out;
  ASSERT_EQ(r.out.back(), '\n');
  auto doc = json::Parse(r.out);
  ASSERT_TRUE(doc.ok()) << doc.error().Message();
  // Parsing the output and writing it again must give the same text, so nothing but the result and
  // one final newline was printed.
  EXPECT_EQ(r.out, json::WriteIndent(*doc) + "\n");
}

TEST_F(CtlAgent, LoggerSetLevelChangesWhatLoggerGetInfoShows) {
  // The level has to differ beforehand, or the last check would pass even if the call changed
  // nothing.
  ASSERT_NE(LevelOf("ThreadCtx"), "debug");
  CtlRun set = Call({"logger_set_level", R"({"service":"ThreadCtx","level":"debug"})"});
  ASSERT_EQ(set.code, kExitOk) << set.err;
  EXPECT_EQ(set.out, "true\n");
  EXPECT_EQ(LevelOf("ThreadCtx"), "debug");
}

TEST_F(CtlAgent, AgentErrorsExit1WithCodeAndMessage) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"no_such_method"}, "error -32601: Method not found\n"},
      {{"logger_set_level", R"({"service":"NoSuchService","level":"debug"})"},
       "error -32600: can't find logger for service NoSuchService\n"},
      // The user's own handle is sent instead of the one from the handshake.
      {{"ping", R"({"api_h":"wrongwrong"})"}, "error -32602: Method with not a valid API\n"},
      // A refused handshake asked for by name is an error like any other.
      {{"api_sync_v2", R"({"name":"Other","major":1,"minor":1})"},
       "error -32600: Server API Mirelo:(1:1) does not match the client API Other:(1:1)\n"},
  };
  for (const auto& c : cases) {
    CtlRun r = Call(c.args);
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(r.code, kExitRpcError);
    // The whole text is compared, unlike in the usage tests, so a usage text or prefix added to an
    // agent's error would fail here.
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(CtlAgent, MethodsWithoutHandleWorkWithoutParams) {
  // Goes out without a handshake and without a params member.
  CtlRun v = Call({"get_version"});
  ASSERT_EQ(v.code, kExitOk) << v.err;
  EXPECT_NE(v.out.find(Quoted("build_version")), std::string::npos) << v.out;

  CtlRun sync = Call({"api_sync_v2", R"({"name":"Mirelo","major":1,"minor":1})"});
  ASSERT_EQ(sync.code, kExitOk) << sync.err;
  auto doc = json::Parse(sync.out);
  ASSERT_TRUE(doc.ok() && doc->IsObject()) << sync.out;
  const json::Value* h = doc->Find("api_h");
  ASSERT_TRUE(h && h->IsString()) << sync.out;
  // Pins the length of the handle, which the client itself does not check.
  EXPECT_EQ(h->Text().size(), 10u);
  // The handle the agent hands out works when passed explicitly.
  CtlRun ping = Call({"ping", "{\"api_h\":" + Quoted(h->Text()) + "}"});
  EXPECT_EQ(ping.code, kExitOk) << ping.err;
}

TEST_F(CtlAgent, ShutdownPrintsTrueAndTheAgentExits0) {
  CtlRun r = Call({"shutdown", R"({"time":0})"});
  ASSERT_EQ(r.code, kExitOk) << r.err;
  EXPECT_EQ(r.out, "true\n");
  // The reply arrives before the process is gone, so its end is awaited, for at most 20 seconds,
  // before the exit code is read.
  ASSERT_TRUE(agent->Wait(20s)) << "the agent did not exit after shutdown";
  EXPECT_EQ(agent->ExitCode(), 0) << agent->Err();
}

// Runs the built zv-agentctl program instead of calling RunCtl, which covers the step from the
// real command line and streams to the function and back to the exit code.
TEST_F(CtlAgent, TheProgramPassesArgumentsAndExitCodeThrough) {
  struct Case {
    std::string method;
    int code;
    std::string out, err;
  };
  const Case cases[] = {
      {"ping", kExitOk, Quoted("ts"), ""},
      {"no_such_method", kExitRpcError, "", "error -32601: Method not found"},
  };
  for (const auto& c : cases) {
    Subprocess p({ZV_AGENTCTL_BIN, "-port=" + std::to_string(port), c.method}, dir.string());
    ASSERT_TRUE(p.Wait());
    SCOPED_TRACE(c.method);
    EXPECT_EQ(p.ExitCode(), c.code);
    // An empty expectation demands empty output. Otherwise a fragment is enough, since a ping
    // reply is only expected to contain "ts" somewhere.
    if (c.out.empty()) EXPECT_EQ(p.Out(), "");
    else EXPECT_NE(p.Out().find(c.out), std::string::npos) << p.Out();
    if (c.err.empty()) EXPECT_EQ(p.Err(), "");
    else EXPECT_NE(p.Err().find(c.err), std::string::npos) << p.Err();
  }
}

// Compares the request bodies the agent prints with the exact ones expected, in order. That fixes
// the order of the members, the numbering, and where the handle is added: after the user's own
// parameters.
TEST_F(CtlVerboseAgent, SendsTheHandshakeThenTheCallWithTheHandleAdded) {
  // Fetches the handle the expected bodies are built with. The later calls make handshakes of
  // their own, so the comparison relies on the agent handing out the same one each time.
  CtlRun sync = Call({"api_sync_v2", R"({"name":"Mirelo","major":1,"minor":1})"});
  ASSERT_EQ(sync.code, kExitOk) << sync.err;
  auto synced = json::Parse(sync.out);
  ASSERT_TRUE(synced.ok() && synced->Find("api_h")) << sync.out;
  const std::string h = synced->Find("api_h")->Text();
  // Always id 1: each run of the client creates a new Caller, which starts counting again. The
  // call after a handshake therefore has id 2.
  const std::string hello =
      R"({"jsonrpc":"2.0","method":"api_sync_v2","params":{"name":"Mirelo","major":1,"minor":1},"id":1})";

  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> requests;
  };
  const Case cases[] = {
      {{"get_version"}, {R"({"jsonrpc":"2.0","method":"get_version","id":1})"}},
      {{"ping"}, {hello, R"({"jsonrpc":"2.0","method":"ping","params":{"api_h":")" + h + R"("},"id":2})"}},
      {{"logger_set_level", R"({"service":"ThreadCtx","level":"info"})"},
       {hello, R"({"jsonrpc":"2.0","method":"logger_set_level","params":{"service":"ThreadCtx","level":"info","api_h":")" +
                   h + R"("},"id":2})"}},
      {{"ping", R"({"api_h":"mine"})"}, {hello, R"({"jsonrpc":"2.0","method":"ping","params":{"api_h":"mine"},"id":2})"}},
      {{"shutdown", R"({"time":0})"},
       {hello, R"({"jsonrpc":"2.0","method":"shutdown","params":{"time":0,"api_h":")" + h + R"("},"id":2})"}},
  };
  // Begins with the handshake sent above, which the agent has printed as well.
  std::vector<std::string> want{hello};
  for (const auto& c : cases) {
    // The result is ignored because only the request matters here; the call with the handle "mine"
    // isn't expected to succeed.
    Call(c.args);
    want.insert(want.end(), c.requests.begin(), c.requests.end());
  }
  // The last case shuts the agent down. Waiting for its end first means the output read below is
  // complete, so shutdown has to stay last in the table.
  ASSERT_TRUE(agent->Wait(20s));

  std::vector<std::string> got;
  std::istringstream lines(agent->Out());
  for (std::string line; std::getline(lines, line);)
    if (line == "[verbose] Got Request to Server:" && std::getline(lines, line)) got.push_back(line);
  // Comparing the full lists also catches surplus requests, such as a handshake before
  // get_version.
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace zv::ctl
