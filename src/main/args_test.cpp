/*
 * Tests the command line parser, the build information lines, the identity document parser, the
 * start-up header and the fatal exit. Most are tables of inputs run through one loop, with the
 * input streamed into the failure message so that a failing row can be recognised. The fatal path
 * ends the process, so it is tested with death tests that run the statement in a child and match
 * its exit code and stderr.
 */
#include "main/args.h"

#include <gtest/gtest.h>

#include "main/agent_main.h"
#include "core/build_info.h"
#include "core/sentry.h"

namespace zv {
namespace {

// Puts a program path in front, because ParseArgs skips argv[0]. The path has directories so that
// the usage text can show that only the last component is kept.
std::variant<Args, ArgsExit> Parse(std::vector<std::string> v) {
  v.insert(v.begin(), "/usr/bin/zv-inventory-agent");
  return ParseArgs(v);
}

// Each row pairs arguments with a predicate on the result. The rows cover one and two dashes,
// values after a blank and after '=', both ends of the port range, an explicitly empty value and a
// trailing "--".
TEST(Args, AcceptedForms) {
  struct {
    std::vector<std::string> argv;
    std::function<bool(const Args&)> check;
  } cases[] = {
      {{}, [](const Args& a) { return a.rpcPort == 4620 && !a.version && !a.rpcVerbose && a.configFileName.empty(); }},
      {{"-config-file", "c.json"}, [](const Args& a) { return a.configFileName == "c.json"; }},
      {{"--config-file=c.json"}, [](const Args& a) { return a.configFileName == "c.json"; }},
      {{"--zv-identity-file", "id.json", "-zv-config-file=agent.conf"},
       [](const Args& a) { return a.zvIdentityFileName == "id.json" && a.zvConfigFileName == "agent.conf"; }},
      {{"-rpc-port", "0"}, [](const Args& a) { return a.rpcPort == 0; }},
      {{"--rpc-port=65535"}, [](const Args& a) { return a.rpcPort == 65535; }},
      {{"-rpc-verbose", "-version"}, [](const Args& a) { return a.rpcVerbose && a.version; }},
      {{"--version=false", "-rpc-verbose=true"}, [](const Args& a) { return !a.version && a.rpcVerbose; }},
      {{"-logger", "STDOUT"}, [](const Args& a) { return a.logFileName == "STDOUT"; }},
      {{"-config-file="}, [](const Args& a) { return a.configFileName.empty(); }},
      {{"-version", "--"}, [](const Args& a) { return a.version; }},
  };
  for (auto& c : cases) {
    auto r = Parse(c.argv);
    // The streamed std::get runs only when the assertion fails, and then r does hold an ArgsExit;
    // on success it would throw.
    ASSERT_TRUE(std::holds_alternative<Args>(r)) << ::testing::PrintToString(c.argv) << std::get<ArgsExit>(r).text;
    EXPECT_TRUE(c.check(std::get<Args>(r))) << ::testing::PrintToString(c.argv);
  }
}

// Two different port errors are pinned: 70000 is a valid number outside the range, while "-1" and
// "12ab" are not unsigned numbers at all and give "parse error".
TEST(Args, RefusedFormsExit2WithOptionList) {
  struct {
    std::vector<std::string> argv;
    const char* first;
  } cases[] = {
      {{"-bogus"}, "flag provided but not defined: -bogus"},
      {{"-rpc-port", "70000"}, "invalid value \"70000\" for flag -rpc-port: value out of range (0-65535)"},
      {{"-rpc-port=-1"}, "invalid value \"-1\" for flag -rpc-port: parse error"},
      {{"-rpc-port", "12ab"}, "invalid value \"12ab\" for flag -rpc-port: parse error"},
      {{"-config-file"}, "flag needs an argument: -config-file"},
      {{"-version=maybe"}, "invalid boolean value \"maybe\" for -version: parse error"},
      {{"---version"}, "bad flag syntax: ---version"},
      {{"stray"}, "unexpected argument: stray"},
  };
  for (auto& c : cases) {
    auto r = Parse(c.argv);
    ASSERT_TRUE(std::holds_alternative<ArgsExit>(r)) << ::testing::PrintToString(c.argv);
    auto& ex = std::get<ArgsExit>(r);
    EXPECT_EQ(ex.code, 2);
    EXPECT_TRUE(ex.toStderr);
    // The message is the first line of the text and the usage list follows it, so the comparison
    // stops at the first line feed.
    EXPECT_EQ(ex.text.substr(0, ex.text.find('\n')), c.first);
    EXPECT_NE(ex.text.find("Usage of zv-inventory-agent:"), std::string::npos);
  }
}

// Help goes to stdout with code 0, unlike the refused forms. Each expected piece joins an option's
// name line to its help line, so the layout between them is checked too.
TEST(Args, HelpListsEveryOptionAndExits0) {
  for (const char* h : {"-h", "--help", "-help"}) {
    auto r = Parse({h});
    ASSERT_TRUE(std::holds_alternative<ArgsExit>(r));
    auto& ex = std::get<ArgsExit>(r);
    EXPECT_EQ(ex.code, 0);
    for (const char* want : {"-config-file string\n    \tConfiguration file name",
                             "-zv-identity-file string\n    \tZentrova agent identity file name",
                             "-zv-config-file string\n    \tZentrova agent configuration file name",
                             "-version\n    \tPrint version and exit",
                             "-rpc-port uint\n    \tRPC port to listen (default 4620)",
                             "-rpc-verbose\n    \tPrint RPC conversation(s)",
                             "-logger string\n    \tBase inventory agent log file name"})
      EXPECT_NE(ex.text.find(want), std::string::npos) << want;
  }
}

// An empty field drops its whole line, and the time line joins two fields with a blank. An
// all-empty BuildInfo therefore gives no text.
TEST(BuildInfo, LinesOnlyForSetValues) {
  EXPECT_EQ(VersionLines(BuildInfo{"1.2.3", "abc", "2026-12-15", "08:00", "ci@host"}),
            "Build version: 1.2.3\nBuild commit: abc\nBuild time: 2026-12-15 08:00\nBuild user: ci@host\n");
  EXPECT_EQ(VersionLines(BuildInfo{"1.2.3", "", "", "", ""}), "Build version: 1.2.3\n");
  EXPECT_EQ(VersionLines(BuildInfo{}), "");
  // The binary's own build information must carry a version; the header test relies on that line
  // being there.
  EXPECT_FALSE(GetBuildInfo().version.empty());
}

// Missing and null members keep the defaults of 0 and "", and unknown members are ignored. A
// quoted number, a fraction, a number too large for int64_t, a non-object and a cut-off document
// are errors.
TEST(Identity, ParseRules) {
  struct {
    const char* in;
    bool ok;
    int64_t id;
    const char* token;
  } cases[] = {
      {R"({"agent_id": 42, "agent_token": "t0k", "extra": [1]})", true, 42, "t0k"},
      {R"({"agent_token": "t"})", true, 0, "t"},
      {R"({"agent_id": null})", true, 0, ""},
      {R"({"agent_id": "42"})", false, 0, ""},
      {R"({"agent_id": 4.2})", false, 0, ""},
      {R"({"agent_id": 99999999999999999999})", false, 0, ""},
      {R"({"agent_token": 7})", false, 0, ""},
      {R"([1])", false, 0, ""},
      {R"({"agent_id": 1)", false, 0, ""},
  };
  for (auto& c : cases) {
    auto r = ParseZvIdentity(c.in);
    ASSERT_EQ(r.ok(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(r->agentId, c.id) << c.in;
      EXPECT_EQ(r->agentToken, c.token) << c.in;
    }
  }
}

// The build section is compared only up to "Build version: ", since what follows depends on the
// build. The second check covers the agent id and the configuration, which is shown indented with
// tabs.
TEST(Header, Layout) {
  json::Value cfg = json::Value::MakeObject();
  cfg.Set("a", 1);
  std::string h = HeaderText(cfg, 7);
  std::string want_start = "Running inventory agent\n\nBuild information\n-----------------\nBuild version: ";
  EXPECT_EQ(h.substr(0, want_start.size()), want_start);
  EXPECT_NE(h.find("\nConfiguration Parameters\n----------------------\nZV Agent ID: 7\n\n{\n\t\"a\": 1\n}\n"),
            std::string::npos)
      << h;
}

}  // namespace
}  // namespace zv

namespace zv {
namespace {

TEST(Fatal, WritesLineReportsAndExits1) {
  // The reporter is installed inside the child process, so it does not leak into the next check.
  // The pattern expects the message on stderr with a line feed, then the report of the same text
  // without it, with the stack flag set and component "main".
  EXPECT_EXIT(
      {
        SetErrorReporter([](const Error& e, bool withStack, const std::string& component) {
          fprintf(stderr, "reported<%s|%d|%s>", e.Message().c_str(), int(withStack), component.c_str());
          return true;
        });
        fatal("Error reading config file {}", "/etc/zv/config.json");
      },
      ::testing::ExitedWithCode(1), "^Error reading config file /etc/zv/config.json\nreported<Error reading config file /etc/zv/config.json\\|1\\|main>$");
  // Text that already ends in a line feed must not get a second one.
  EXPECT_EXIT(FatalText("already ends\n"), ::testing::ExitedWithCode(1), "^already ends\n$");
}

}  // namespace
}  // namespace zv
