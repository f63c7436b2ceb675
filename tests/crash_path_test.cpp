// The crash path of the real agent, driven by its fault trigger: a fault in
// the control method handler, a timer callback or a side job ends the
// process abnormally, after a panic-level log line and, for exceptions, a
// crash event that the backend holds an answer to while the agent waits.
// No secret of the agent is in the event or the log. Binaries built without
// ZV_FAULT_TRIGGER have no trigger, and the cases are skipped there.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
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
using ::zv::testing::FakeBackend;
using ::zv::testing::Subprocess;

constexpr const char* kJwt = "jwt-crash-9b2f41";
constexpr const char* kToken = "agent-token-crash-5c7e08";
constexpr const char* kSentryPath = "/control/unified-inventory/api/v1/inventory/sentry/42";

struct Case {
  const char* where;
  const char* kind;
  int endSignal;
  // A fatal signal's handler may only make async-signal-safe calls, so its
  // report goes to the log alone; exceptions are also sent to the backend.
  bool sendsEvent;
  const char* message;
};

constexpr Case kCases[] = {
    {"rpc", "exception", SIGABRT, true, "debug_fault: exception in the control method handler"},
    {"timer", "exception", SIGABRT, true, "debug_fault: exception in a timer callback"},
    {"sidejob", "exception", SIGABRT, true, "debug_fault: exception in a side job"},
    {"rpc", "signal", SIGSEGV, false, "fatal signal SIGSEGV"},
    {"timer", "signal", SIGSEGV, false, "fatal signal SIGSEGV"},
    {"sidejob", "signal", SIGSEGV, false, "fatal signal SIGSEGV"},
};

// Test names and failure messages show the case, not its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.where << " " << c.kind; }

std::string Read(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Polls until pred holds; the bound only turns a broken agent into a
// failure instead of a hang.
bool WaitUntil(const std::function<bool()>& pred) {
  for (auto until = std::chrono::steady_clock::now() + 1min; !pred();) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Without reaping it, so the test's own Wait still sees how it ended.
bool Running(pid_t pid) {
  siginfo_t si{};
  return ::waitid(P_PID, id_t(pid), &si, WEXITED | WNOHANG | WNOWAIT) == 0 && si.si_pid == 0;
}

std::string Field(const json::Value& v, const char* key) {
  const json::Value* f = v.Find(key);
  if (!f) return "<absent>";
  return f->IsString() || f->IsNumber() ? f->Text() : json::Write(*f);
}

std::vector<FakeBackend::Seen> CrashEvents(FakeBackend& b) {
  std::vector<FakeBackend::Seen> out;
  for (auto& r : b.SeenRequests()) {
    auto v = json::Parse(r.body);
    if (v.ok() && v->IsObject() && Field(v.value(), "eventType") == "panic") out.push_back(r);
  }
  return out;
}

class CrashPath : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    const Case& c = GetParam();
    dir = fs::temp_directory_path() / ("zvcrash-" + std::to_string(::getpid()) + "-" + c.where + "-" + c.kind);
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::ofstream(dir / "id.json") << R"({"agent_id": 42, "agent_token": ")" << kToken << R"("})";
    // Everything but the error events goes to one backend, so the other
    // one sees crash events only and can hold its answer to them.
    const std::string port = std::to_string(backend.Port());
    std::ofstream(dir / "config.json")
        << R"({"agentConfig":{"common":{"jwtToken":")" << kJwt << R"("},)"
        << R"("configFetcher":{"pollInterval":"30m","targetUrl":{"host":"127.0.0.1","port":)" << port << "}},"
        << R"("statsPusher":{"sendInterval":"30m","targetUrl":{"port":)" << port << "}},"
        << R"("sentry":{"timeoutMs":120000,"targetUrl":{"port":)" << errors.Port() << "}},"
        << R"("featuresConfig":{"tasksConfig":{"publisher":{"targetUrl":{"port":)" << port << "}}}}}}";
  }
  void TearDown() override { fs::remove_all(dir); }

  // Starts the agent on a free control port and waits until it answers.
  bool Launch() {
    for (int attempt = 0; attempt < 5; ++attempt) {
      const int rpcPort = ::zv::testing::FreePort();
      agent = std::make_unique<Subprocess>(
          std::vector<std::string>{ZV_AGENT_BIN, "-rpc-port", std::to_string(rpcPort), "-config-file", "config.json",
                                   "-zv-identity-file", "id.json"},
          dir.string());
      client = std::make_unique<httplib::Client>("127.0.0.1", rpcPort);
      client->set_read_timeout(2min);
      if (WaitUntil([&] {
            auto res = client->Get("/helloworld");
            return (res && res->status == 200) || !Running(agent->Pid());
          }) &&
          Running(agent->Pid()))
        return true;
      agent->Wait(1s);  // another process took the port: try again
    }
    return false;
  }
  std::string Call(const std::string& method, const std::string& params) {
    auto r = client->Post("/rpc", R"({"jsonrpc":"2.0","method":")" + method + R"(","params":)" + params + R"(,"id":1})",
                          "application/json");
    return r ? r->body : "no answer";
  }

  fs::path dir;
  FakeBackend backend, errors;
  std::unique_ptr<httplib::Client> client;
  // Before the agent, so that a test ending early kills the agent first
  // and the pending call then returns at once.
  std::future<std::string> pending;
  std::unique_ptr<Subprocess> agent;
};

TEST_P(CrashPath, FaultIsLoggedReportedAndEndsTheProcess) {
  const Case& c = GetParam();
  ASSERT_TRUE(Launch()) << (agent ? agent->Err() : "");

  // The probe tells a binary without the trigger from one with it.
  auto probe = json::Parse(Call("debug_fault", R"({"where":"nowhere","kind":"exception"})"));
  ASSERT_TRUE(probe.ok());
  const json::Value* err = probe->Find("error");
  ASSERT_NE(err, nullptr) << json::Write(probe.value());
  if (Field(*err, "code") == "-32601") {
    Call("shutdown", R"({"time":0})");
    agent->Wait(1min);
    GTEST_SKIP() << "this agent was built without ZV_FAULT_TRIGGER: debug_fault is an unknown method";
  }
  EXPECT_EQ(Field(*err, "message"), R"(where must be "rpc", "timer" or "sidejob")");

  // Crash events wait for their answer until the test has seen the agent
  // still running; a signal's path sends nothing, so nothing is held there.
  errors.SetFallback({200, "{}", 0ms, c.sendsEvent});
  const std::string params = std::string(R"({"where":")") + c.where + R"(","kind":")" + c.kind + R"("})";
  // From another thread: a fault in the handler itself leaves the call
  // without an answer until the process is gone.
  pending = std::async(std::launch::async, [this, params] { return Call("debug_fault", params); });

  std::optional<FakeBackend::Seen> event;
  if (c.sendsEvent) {
    ASSERT_TRUE(WaitUntil([&] { return !CrashEvents(errors).empty(); })) << agent->Err();
    event = CrashEvents(errors).front();
    // The answer is still held: the agent has sent its crash event and is
    // waiting for the backend, not gone.
    EXPECT_TRUE(Running(agent->Pid()));
    // Every answer held so far goes; later ones are not held.
    errors.SetFallback({200, "{}"});
    for (size_t i = errors.SeenRequests().size(); i > 0; --i) errors.Release();
  }
  ASSERT_TRUE(agent->Wait(1min)) << "the agent did not end after the fault";
  const auto exitSeen = std::chrono::system_clock::now();
  const std::string reply = pending.get();

  EXPECT_EQ(agent->TermSignal(), c.endSignal) << "exit code " << agent->ExitCode() << "\n" << agent->Err();
  if (std::string(c.where) == "rpc") {
    // The handler never returned: whatever reached the caller, no result.
    EXPECT_EQ(reply.find(R"("result")"), std::string::npos) << reply;
  } else {
    // Answered before the fault, which comes later on another path.
    auto r = json::Parse(reply);
    ASSERT_TRUE(r.ok()) << reply;
    const json::Value* result = r->Find("result");
    ASSERT_NE(result, nullptr) << reply;
    EXPECT_EQ(Field(*result, "where"), c.where);
    EXPECT_EQ(Field(*result, "kind"), c.kind);
  }

  // One panic-level line, naming the fault.
  const std::string log = Read(dir / "zv-inventory-agent.log");
  int panicLines = 0;
  bool panicLine = false;
  std::istringstream lines(log);
  for (std::string l; std::getline(lines, l);) {
    auto v = json::Parse(l);
    if (!v.ok() || !v->IsObject()) continue;
    if (Field(v.value(), "level") == "panic") ++panicLines;
    if (Field(v.value(), "level") == "panic" && Field(v.value(), "msg") == c.message) {
      panicLine = true;
      EXPECT_EQ(Field(v.value(), "service"), "sentry") << l;
      EXPECT_NE(Field(v.value(), "stacktrace"), "") << l;
      EXPECT_NE(Field(v.value(), "stacktrace"), "<absent>") << l;
    }
  }
  EXPECT_TRUE(panicLine) << log;
  EXPECT_EQ(panicLines, 1) << log;

  const auto events = CrashEvents(errors);
  if (c.sendsEvent) {
    ASSERT_TRUE(event);
    // The order, kept in the test report: the backend's receipt, then the
    // end of the process as the test saw it.
    EXPECT_LT(event->at, exitSeen);
    const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(exitSeen - event->at);
    RecordProperty("eventToExitMs", std::to_string(gap.count()));
    RecordProperty("crashEvents", std::to_string(events.size()));
    EXPECT_EQ(event->path, kSentryPath);
    EXPECT_EQ(event->authorization, std::string("Bearer ") + kJwt);
    auto ev = json::Parse(event->body);
    ASSERT_TRUE(ev.ok()) << event->body;
    EXPECT_EQ(Field(ev.value(), "message"), c.message) << event->body;
    EXPECT_EQ(Field(ev.value(), "severity"), "fatal") << event->body;
    EXPECT_EQ(Field(ev.value(), "agentId"), "42") << event->body;
    EXPECT_EQ(Field(ev.value(), "pid"), std::to_string(agent->Pid())) << event->body;
    EXPECT_NE(Field(ev.value(), "stacktrace"), "<absent>") << event->body;
  } else {
    EXPECT_TRUE(events.empty()) << events.front().body;
  }

  // Neither the agent's token nor its bearer token is in anything the crash
  // left behind.
  for (const char* secret : {kToken, kJwt}) {
    for (const auto& e : errors.SeenRequests()) EXPECT_EQ(e.body.find(secret), std::string::npos) << e.body;
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    EXPECT_EQ(agent->Out().find(secret), std::string::npos) << secret;
    EXPECT_EQ(agent->Err().find(secret), std::string::npos) << secret;
  }
}

INSTANTIATE_TEST_SUITE_P(Places, CrashPath, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.where) + "_" + info.param.kind;
                         });

}  // namespace
}  // namespace zv
