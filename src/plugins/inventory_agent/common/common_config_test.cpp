/*
 * Checks the common section, endpoint records and module loggers through exact strings: printed
 * forms, JSON text, rendered URLs and error messages. Most tests walk a table of cases and stream
 * the failing input into the message. Decoding tests also verify that a failed decode leaves the
 * record unchanged. Expected errors are mostly matched by their beginning, so the tail of a
 * message may vary. The logger test touches shared state and resets it before and after.
 */
#include "plugins/inventory_agent/common/common_config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/json.h"

namespace zv {
namespace {

// A parse failure is recorded but does not stop the test, since ASSERT macros cannot be used in a
// function that returns a value. The caller then goes on with a default value.
json::Value ParseOrDie(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json::Value();
}

TEST(CommonConfig, PrintableFormNeverShowsToken) {
  CommonConfig c;
  c.SetDefault();
  EXPECT_EQ(c.String(), "{Verbose:false JwtToken:}");
  c.Verbose = true;
  // Twenty characters, hence the len=20 expected below.
  c.JwtToken = "abcdefghij0123456789";
  EXPECT_EQ(c.String(), "{Verbose:true JwtToken:<redacted>:len=20}");
}

// The steps build on one object: the values set by the first decode are what the null and failing
// decodes must preserve.
TEST(CommonConfig, Json) {
  CommonConfig c;
  EXPECT_EQ(json::Write(c.ToJson()), "{}");
  // An Error converts to true when it holds a failure, so ASSERT_FALSE means the decode succeeded.
  ASSERT_FALSE(c.FromJson(ParseOrDie(R"({"verbose":true,"jwtToken":"t"})")));
  EXPECT_EQ(json::Write(c.ToJson()), R"({"verbose":true,"jwtToken":"t"})");

  ASSERT_FALSE(c.FromJson(ParseOrDie(R"({"verbose":null,"jwtToken":null})")));
  EXPECT_TRUE(c.Verbose);
  EXPECT_EQ(c.JwtToken, "t");

  // The valid token comes before the bad verbose, so writing straight into the record would leave
  // "new" behind.
  Error e = c.FromJson(ParseOrDie(R"({"jwtToken":"new","verbose":"yes"})"));
  ASSERT_TRUE(e);
  EXPECT_NE(e.Message().find("verbose"), std::string::npos) << e.Message();
  EXPECT_EQ(c.JwtToken, "t") << "a failed decode changes nothing";
}

// Each field gets its own distinct value, so a placeholder that renders the wrong field shows in
// the result.
TargetURLConfig Endpoint(std::string format) {
  TargetURLConfig c;
  c.Scheme = "https";
  c.Host = "backend";
  c.Port = 443;
  c.Network = "tcp4";
  c.BasePath = "/x";
  c.AgentId = "42";
  c.UrlFormat = std::move(format);
  return c;
}

TEST(TargetURLConfig, Rendering) {
  struct T {
    const char* format;
    const char* want;  // rendered URL, or the start of the error text
    bool ok;
  };
  // Besides plain rendering, the rows cover whitespace inside braces, a stray "}}" kept as text,
  // and case-sensitive names. Unknown fields report line and column, as in "url:2:4", while syntax
  // errors report the line alone. The last row has both kinds of error and expects the syntax one.
  const std::vector<T> cases = {
      {"{{.Scheme}}://{{.Host}}{{.BasePath}}", "https://backend/x", true},
      {"{{.Scheme}}://{{.Host}}:{{.Port}}{{.BasePath}}/a/{{.AgentId}}", "https://backend:443/x/a/42", true},
      {"{{ .Host\t}}|{{\n.Network }}", "backend|tcp4", true},
      {"a b<&>%20}}{{.Network}}}", "a b<&>%20}}tcp4}", true},
      {"", "", true},
      {"{{.Bogus}}", "template: url:1:2: executing \"url\" at <.Bogus>: can't evaluate field Bogus", false},
      {"x\n  {{.host}}", "template: url:2:4: executing \"url\" at <.host>: can't evaluate field host", false},
      {"{{.Host", "template: url:1: unclosed action", false},
      {"ok\n{{", "template: url:2: unclosed action", false},
      {"{{Scheme}}", "template: url:1: function \"Scheme\" not defined", false},
      {"{{ }}", "template: url:1: missing value for command", false},
      {"{{.}}", "template: url:1: unsupported action", false},
      {"{{.Host | printf}}", "template: url:1: unsupported action", false},
      {"{{- .Host}}", "template: url:1: unsupported action", false},
      {"{{.Host.Name}}", "template: url:1: unsupported action", false},
      {"{{.Host}}{{.Bogus}}{{", "template: url:1: unclosed action", false},
  };
  for (const auto& c : cases) {
    auto r = Endpoint(c.format).ParseUrl();
    // Stops on a mismatch, because the next lines read either the value or the error, and only one
    // of them exists.
    ASSERT_EQ(r.ok(), c.ok) << c.format;
    if (c.ok) EXPECT_EQ(*r, c.want) << c.format;
    else EXPECT_EQ(r.error().Message().rfind(c.want, 0), 0u) << c.format << " -> " << r.error().Message();
  }
}

TEST(TargetURLConfig, RequestUrlsMustBeAbsoluteHttpWithAHost) {
  struct T {
    const char* format;
    const char* want;  // the URL, or the start of the error
    bool ok;
  };
  // The accepted rows expect the text back unchanged, down to the upper-case "HTTP". The two rows
  // without a host expect only "rendered URL ", which holds whether libcurl or the later host
  // check refuses them. The last row shows that template errors pass through from ParseUrl.
  const std::vector<T> cases = {
      {"{{.Scheme}}://{{.Host}}{{.BasePath}}", "https://backend/x", true},
      {"HTTP://{{.Host}}:8080/a", "HTTP://backend:8080/a", true},
      {"http://user:pw@{{.Host}}/a", "http://user:pw@backend/a", true},
      {"http://[::1]:8778/a", "http://[::1]:8778/a", true},
      {"", "rendered URL is empty", false},
      {"{{.Host}}/a", "rendered URL is not an absolute URL: ", false},
      {"/relative/path", "rendered URL is not an absolute URL: ", false},
      {"ftp://{{.Host}}/a", "rendered URL has scheme \"ftp\", want http or https", false},
      {"file:///etc/passwd", "rendered URL has scheme \"file\", want http or https", false},
      {"http:///a", "rendered URL ", false},
      {"http://", "rendered URL ", false},
      {"{{.Bogus}}", "template: url:1:2: executing \"url\" at <.Bogus>: can't evaluate field Bogus", false},
  };
  for (const auto& c : cases) {
    auto r = Endpoint(c.format).ParseRequestUrl();
    ASSERT_EQ(r.ok(), c.ok) << c.format << " -> " << (r.ok() ? *r : r.error().Message());
    if (c.ok) EXPECT_EQ(*r, c.want) << c.format;
    else EXPECT_EQ(r.error().Message().rfind(c.want, 0), 0u) << c.format << " -> " << r.error().Message();
    // Credentials in a rendered URL never reach the error text.
    if (!c.ok) {
      EXPECT_EQ(r.error().Message().find("pw"), std::string::npos);
    }
  }
}

TEST(CommonConfig, MergingKeepsAWaitingTokenOnlyAgainstAnEmptyOne) {
  // Wraps the section in an optional so that it can stand beside std::nullopt in the table.
  auto common = [](bool verbose, const char* jwt) { return std::optional<CommonConfig>(CommonConfig{verbose, jwt}); };
  struct T {
    const char* name;
    std::optional<CommonConfig> pending, newer;
    // The expected outcome: whether a section is pending afterwards, and its verbosity if so.
    bool present, verbose;
    const char* jwt;
  };
  // In the last row {true, "a"} meets {false, ""}: verbose becomes false although the token "a"
  // stays, so the two fields are decided separately.
  const std::vector<T> cases = {
      {"newer absent", common(true, "a"), std::nullopt, true, true, "a"},
      {"pending absent", std::nullopt, common(true, "b"), true, true, "b"},
      {"both absent", std::nullopt, std::nullopt, false, false, ""},
      {"newer token wins", common(false, "a"), common(true, "b"), true, true, "b"},
      {"empty token keeps the waiting one", common(true, "a"), common(false, ""), true, false, "a"},
  };
  for (const auto& c : cases) {
    // The merge changes its first argument and the table is const, so it works on a copy.
    auto pending = c.pending;
    MergeCommonSection(pending, c.newer);
    ASSERT_EQ(pending.has_value(), c.present) << c.name;
    // With both sections absent there are no fields to compare.
    if (!pending) continue;
    EXPECT_EQ(pending->Verbose, c.verbose) << c.name;
    EXPECT_EQ(pending->JwtToken, c.jwt) << c.name;
  }
}

TEST(TargetURLConfig, RendersWithTheAgentIdOfTheRecordRendered) {
  // The default is built with an empty agent ID, so the "7" in the URL can come only from the JSON
  // decoded next.
  TargetURLConfig configured = DefaultPublisherEndpoint("");
  ASSERT_FALSE(configured.FromJson(ParseOrDie(R"({"agentId":"7"})")));
  ASSERT_EQ(*configured.ParseUrl(), "http://127.0.0.1:8778/data/unified-inventory/api/v2/inventory/remote-collection/data/7");

  // The copy shares the same UrlFormat; changing its AgentId alone must change the last path
  // segment, which proves that the ID is read at rendering time.
  TargetURLConfig own = configured;
  own.AgentId = "42";
  EXPECT_EQ(*own.ParseUrl(), "http://127.0.0.1:8778/data/unified-inventory/api/v2/inventory/remote-collection/data/42");
  // The copy is independent, so the configured record keeps its own ID.
  EXPECT_EQ(configured.AgentId, "7");
}

TEST(TargetURLConfig, DefaultEndpoints) {
  struct T {
    TargetURLConfig c;
    const char* url;
  };
  // The base path is "/control" for three endpoints and "/data" for the publisher, and the error
  // reporter uses "v1" where the others use "v2".
  const std::vector<T> cases = {
      {DefaultConfigFetcherEndpoint("a1"),
       "http://127.0.0.1:8778/control/unified-inventory/api/v2/inventory/remote-collection/config/a1"},
      {DefaultStatsPusherEndpoint("a1"),
       "http://127.0.0.1:8778/control/unified-inventory/api/v2/inventory/remote-collection/stats/a1"},
      {DefaultErrorReporterEndpoint("a1"), "http://127.0.0.1:8778/control/unified-inventory/api/v1/inventory/sentry/a1"},
      {DefaultPublisherEndpoint("a1"),
       "http://127.0.0.1:8778/data/unified-inventory/api/v2/inventory/remote-collection/data/a1"},
  };
  for (const auto& t : cases) {
    auto r = t.c.ParseUrl();
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(*r, t.url);
    // Defaults carry no headers and no network, so both members are left out of their JSON.
    EXPECT_TRUE(t.c.HTTPHeaders.empty()) << t.url;
    EXPECT_TRUE(t.c.Network.empty()) << t.url;
  }
}

TEST(TargetURLConfig, PrintableForm) {
  TargetURLConfig c = DefaultPublisherEndpoint("42");
  EXPECT_EQ(c.String(),
            "{TargetURLConfigBase:{Scheme:http Host:127.0.0.1 Port:8778 Network: BasePath:/data AgentId:42} "
            "UrlFormat:{{.Scheme}}://{{.Host}}:{{.Port}}{{.BasePath}}/unified-inventory/api/v2/inventory/"
            "remote-collection/data/{{.AgentId}} HTTPHeaders:map[]}");
  c.UrlFormat = "u";
  // Headers are listed out of order to show that printing sorts them by name. "Bearer " plus 13
  // characters makes the 20 in the expected text: the length covers the whole value, scheme word
  // included.
  c.HTTPHeaders = {{"X-Tenant", "t1"}, {"Authorization", "Bearer 0123456789abc"}, {"Accept", "json"}};
  EXPECT_EQ(c.String(),
            "{TargetURLConfigBase:{Scheme:http Host:127.0.0.1 Port:8778 Network: BasePath:/data AgentId:42} "
            "UrlFormat:u HTTPHeaders:map[Accept:json Authorization:<redacted>:len=20 X-Tenant:t1]}");
}

TEST(TargetURLConfig, JsonRoundTripAndOmissions) {
  // The empty agent ID, network and headers must all be missing from the JSON, while the other
  // members appear.
  TargetURLConfig def = DefaultConfigFetcherEndpoint("");
  def.UrlFormat = "f";
  EXPECT_EQ(json::Write(def.ToJson()),
            R"({"scheme":"http","host":"127.0.0.1","port":8778,"basePath":"/control","urlFormat":"f"})");

  TargetURLConfig full = Endpoint("f");
  full.HTTPHeaders = {{"X-B", "2"}, {"X-A", "1"}};
  const std::string text = json::Write(full.ToJson());
  EXPECT_EQ(text,
            R"({"scheme":"https","host":"backend","port":443,"network":"tcp4","basePath":"/x","agentId":"42",)"
            R"("urlFormat":"f","httpHeaders":{"X-A":"1","X-B":"2"}})");
  // Decoding starts from a blank record, so every value in the result must have come from the
  // text.
  TargetURLConfig back;
  ASSERT_FALSE(back.FromJson(ParseOrDie(text)));
  EXPECT_EQ(back.String(), full.String());
  // Comparing the JSON too covers header values in full, which the printed form may redact.
  EXPECT_EQ(json::Write(back.ToJson()), text);
}

TEST(TargetURLConfig, JsonDecoding) {
  TargetURLConfig c = Endpoint("f");
  c.HTTPHeaders = {{"X-Kept", "k"}};
  // One decode covers three rules: a null port keeps 443, a new header joins "X-Kept", and a null
  // header is created empty.
  ASSERT_FALSE(c.FromJson(ParseOrDie(R"({"port":null,"httpHeaders":{"X-New":"n","X-Null":null}})")));
  EXPECT_EQ(c.Port, 443);
  std::map<std::string, std::string> want = {{"X-Kept", "k"}, {"X-New", "n"}, {"X-Null", ""}};
  EXPECT_EQ(c.HTTPHeaders, want);

  // Ports must be JSON integers that fit 16 bits: 70000 exceeds 65535, -1 is below zero, and 80.0
  // is refused although its value is whole. The others have the wrong type for the host, the
  // headers, a header value or the record itself.
  const std::vector<const char*> bad = {
      R"({"port":70000})", R"({"port":-1})", R"({"port":80.0})", R"({"port":"80"})",
      R"({"host":1})",     R"({"httpHeaders":[]})", R"({"httpHeaders":{"X":1}})", R"("text")",
  };
  for (const char* b : bad) {
    // Each input gets a fresh copy, so one case cannot affect the next.
    TargetURLConfig d = c;
    Error e = d.FromJson(ParseOrDie(b));
    EXPECT_TRUE(e) << b;
    EXPECT_EQ(d.String(), c.String()) << b;
  }
}

TEST(ModuleLoggers, LevelFollowsVerbose) {
  // Loggers are shared by name across tests in the process, so one left by an earlier test could
  // bring its own level.
  ResetLoggersForTest();
  ModuleLoggers l = LoggerCreate("config fetcher", true);
  EXPECT_EQ(l.base.GetLevel(), Level::Debug);
  EXPECT_EQ(l.fmt.GetLevel(), Level::Debug);

  // The same name returns the same logger, so asking for it with verbose off also lowers the level
  // seen through the first handle.
  ModuleLoggers again = LoggerCreate("config fetcher", false);
  EXPECT_EQ(l.base.GetLevel(), Level::Info) << "the named logger is shared, not duplicated";
  EXPECT_EQ(again.fmt.GetLevel(), Level::Info);
  // The level is shared in both directions: a change through the second base handle is visible
  // through the caller-annotated logger of the first.
  again.base.SetLevel(Level::Debug);
  EXPECT_EQ(l.fmt.GetLevel(), Level::Debug);
  ResetLoggersForTest();
}

}  // namespace
}  // namespace zv
