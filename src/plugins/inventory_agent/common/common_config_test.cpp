#include "plugins/inventory_agent/common/common_config.h"

#include <gtest/gtest.h>

namespace zv {
namespace {

TEST(TargetUrl, Rendering) {
  struct {
    std::string format;
    std::string want;  // or the error text
    bool ok;
  } cases[] = {
      {"{{.Scheme}}://{{.Host}}{{.BasePath}}", "http://backend/x", true},
      {"{{ .Scheme }}://{{.Host}}:{{.Port}}{{.BasePath}}/{{.AgentId}}", "http://backend:8778/x/42", true},
      {"{{.Bogus}}", "template: url:1: can't evaluate field Bogus", false},
      {"{{.Host", "template: url:1: unclosed action", false},
      {"{{Host}}", "template: url:1: unsupported action {{Host}}", false},
      {"{{.Host | printf}}", "template: url:1: unsupported action {{.Host | printf}}", false},
      {"plain?a=<b>&c", "plain?a=<b>&c", true},
  };
  for (auto& c : cases) {
    TargetURLConfig t;
    t.Scheme = "http";
    t.Host = "backend";
    t.Port = 8778;
    t.BasePath = "/x";
    t.AgentId = "42";
    t.UrlFormat = c.format;
    auto r = t.ParseUrl();
    EXPECT_EQ(r.ok(), c.ok) << c.format;
    EXPECT_EQ(r.ok() ? r.value() : r.error().Message(), c.want) << c.format;
  }
  // A configured agent id is replaced by the agent's own before rendering.
  TargetURLConfig d = DefaultPublisherEndpoint("7");
  d.AgentId = "42";
  EXPECT_EQ(d.ParseUrl().value(), "http://127.0.0.1:8778/data/unified-inventory/api/v2/inventory/remote-collection/data/42");
}

TEST(TargetUrl, PrintableFormsHideSecrets) {
  TargetURLConfig t = DefaultPublisherEndpoint("42");
  t.HTTPHeaders = {{"X-Api-Key", "k-123"}, {"X-Env", "lab"}};
  EXPECT_EQ(t.String(),
            "{TargetURLConfigBase:{Scheme:http Host:127.0.0.1 Port:8778 Network: BasePath:/data AgentId:42} "
            "UrlFormat:{{.Scheme}}://{{.Host}}:{{.Port}}{{.BasePath}}/unified-inventory/api/v2/inventory/"
            "remote-collection/data/{{.AgentId}} HTTPHeaders:map[X-Api-Key:<redacted>:len=5 X-Env:lab]}");
  CommonConfig c;
  c.JwtToken = std::string(20, 't');
  EXPECT_EQ(c.String(), "{Verbose:false JwtToken:<redacted>:len=20}");
  c.JwtToken.clear();
  EXPECT_EQ(c.String(), "{Verbose:false JwtToken:}");
}

TEST(TargetUrl, JsonRoundTripWithOmissions) {
  TargetURLConfig t = DefaultConfigFetcherEndpoint("");
  EXPECT_EQ(json::Write(t.ToJson()),
            R"({"scheme":"http","host":"127.0.0.1","port":8778,"basePath":"/control","urlFormat":"{{.Scheme}}://{{.Host}}:{{.Port}}{{.BasePath}}/unified-inventory/api/v2/inventory/remote-collection/config/{{.AgentId}}"})");
  TargetURLConfig back = t;
  ASSERT_FALSE(back.FromJson(*json::Parse(R"({"port":9000,"httpHeaders":{"X-A":"1"}})")));
  EXPECT_EQ(back.Port, 9000);
  EXPECT_EQ(back.Host, "127.0.0.1");
  EXPECT_EQ(back.HTTPHeaders.at("X-A"), "1");
  EXPECT_TRUE(back.FromJson(*json::Parse(R"({"port":70000})")));
}

}  // namespace
}  // namespace zv
