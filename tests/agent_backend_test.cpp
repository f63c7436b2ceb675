// A real agent process against a local backend: it fetches its
// configuration at aligned instants, applies a new document, reports the
// applied versions in its next request, and never logs a secret.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "fake_backend.h"
#include "subprocess.h"

namespace zv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string Read(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST(AgentBackend, FetchesAppliesAndKeepsSecretsOutOfLogs) {
  const std::string jwt = "jwt-7f3a9c1e5b", token = "agent-token-51d2e8", community = "community-9q8w7e";
  zv::testing::FakeBackend backend;
  backend.SetFallback({200, R"({"configVersion":"c2","tasksVersion":"t2","agentConfig":{"common":{"verbose":true,"jwtToken":")" +
                                jwt + R"("},"configFetcher":{"pollInterval":"1m"}},"tasks":[{"taskId":"t","credentials":{"community":")" +
                                community + R"("}}]})"});
  fs::path dir = fs::temp_directory_path() / ("zvbackend-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::ofstream(dir / "id.json") << R"({"agent_id": 42, "agent_token": ")" << token << R"("})";
  std::ofstream(dir / "config.json") << R"({"configVersion":"c1","tasksVersion":"t1","agentConfig":{"common":{"verbose":true,"jwtToken":")"
                                     << jwt << R"("},"configFetcher":{"pollInterval":"30s","targetUrl":{"host":"127.0.0.1","port":)"
                                     << backend.Port() << "}}}}";
  zv::testing::Subprocess agent({ZV_AGENT_BIN, "-rpc-port", "0", "-config-file", "config.json", "-zv-identity-file",
                                 "id.json"},
                                dir.string());
  ASSERT_TRUE(backend.WaitFor(2, 100s)) << agent.Err();
  agent.Signal(SIGTERM);
  agent.Wait();
  auto seen = backend.SeenRequests();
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
  EXPECT_EQ(seen[1].body, R"({"configVersion":"c2","tasksVersion":"t2"})");

  std::string log = Read(dir / "zv-inventory-agent.log");
  EXPECT_NE(log.find("ConfigFetcher interval changed from 30s to 1m0s, resetting timer."), std::string::npos);
  EXPECT_NE(log.find("Send fetched configuration to MainLoop."), std::string::npos);
  for (const auto& secret : {jwt, token, community}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    EXPECT_EQ(agent.Out().find(secret), std::string::npos) << secret;
    EXPECT_EQ(agent.Err().find(secret), std::string::npos) << secret;
  }
  EXPECT_NE(agent.Out().find("\\u003credacted\\u003e:len=14"), std::string::npos) << agent.Out();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace zv
