#include "plugins/inventory_agent/common/redact.h"

#include <gtest/gtest.h>

#include <thread>

namespace zv {
namespace {

TEST(Redaction, EdgeCases) {
  EXPECT_TRUE(IsSensitiveHeader("  X-Api-Key "));
  EXPECT_TRUE(IsSensitiveHeader("Authorization"));
  EXPECT_TRUE(IsSensitiveHeader("X-Auth-Token"));
  EXPECT_FALSE(IsSensitiveHeader("X-Request-Id"));

  struct {
    const char* name;
    std::string got;
    std::string want;
  } cases[] = {
      {"header line with bearer", RedactHeaderList({"Authorization: Bearer abc"})[0], "Authorization: <redacted>:len=10"},
      {"header line without value", RedactHeaderList({"Authorization:"})[0], "Authorization: "},
      {"header line without colon", RedactHeaderList({"no colon here"})[0], "no colon here"},
      {"header map", RedactHeaderMap({{"X-Api-Key", "12345"}, {"Accept", "x"}})["X-Api-Key"], "<redacted>:len=5"},
      {"url query token", RedactURL("https://h/p?Token=a&page=2"), "https://h/p?Token=%3Credacted%3E&page=2"},
      {"url without secrets", RedactURL("https://h/p?b=2&a=1"), "https://h/p?b=2&a=1"},
      {"url user info", RedactURL("https://user:pw@h/p"), "https://%3Credacted%3E:%3Credacted%3E@h/p"},
      {"free text password", RedactFreeText("password = hunter2&user=x"), "password=<redacted>&user=x"},
      {"free text basic", RedactFreeText("Authorization: Basic dXNlcjpwdw=="), "Authorization: Basic <redacted>"},
      {"free text quoted token", RedactFreeText(R"(x "token": "abc" y)"), R"(x "token": "<redacted>" y)"},
      {"json token", RedactJSON(R"({"jwtToken":"abc","n":1})"), "{\n\t\"jwtToken\": \"\\u003credacted\\u003e:len=3\",\n\t\"n\": 1\n}"},
      {"json credentials", RedactJSON(R"({"credentials":{"community":"public","version":"2c"}})"),
       "{\n\t\"credentials\": {\n\t\t\"community\": \"\\u003credacted\\u003e:len=6\",\n\t\t\"version\": \"2c\"\n\t}\n}"},
      {"not json", RedactBodyForLogWithLimit(R"({"a":)", 2048), R"({"a":)"},
      {"long body", RedactBodyForLogWithLimit(std::string(5000, 'z'), 2048), std::string(2048, 'z') + "...(truncated)"},
  };
  for (auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(Redaction, CutNeverSplitsACharacter) {
  std::string body = std::string(2047, 'a') + "é" + std::string(100, 'b');
  std::string cut = RedactBodyForLogWithLimit(body, 2048);
  EXPECT_EQ(cut, std::string(2047, 'a') + "...(truncated)");
}

TEST(Redaction, PatternsAreThreadSafe) {
  std::vector<std::thread> ts;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < 500; ++i)
        if (RedactFreeText("token=abc" + std::to_string(i)) != "token=<redacted>") ++wrong;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace zv
