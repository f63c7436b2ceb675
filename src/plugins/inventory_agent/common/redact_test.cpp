#include "plugins/inventory_agent/common/redact.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace zv {
namespace {

using Fn = std::function<std::string(std::string_view)>;

std::string Sensitive(std::string_view name) { return IsSensitiveHeader(name) ? "sensitive" : "plain"; }
std::string HeaderLine(std::string_view line) { return RedactHeaderList({std::string(line)}).at(0); }
std::string Body(std::string_view text) { return RedactBodyForLogWithLimit(text, kBodyLogLimit); }

struct Case {
  const char* name;
  Fn fn;
  std::string in;
  std::string want;
};

TEST(Redact, EdgeCases) {
  const std::vector<Case> cases = {
      {"redacted form counts bytes", RedactedForm, "hunter2", "<redacted>:len=7"},
      {"redacted form of nothing is nothing", RedactedForm, "", ""},
      {"header fragment with blanks", Sensitive, "  X-Api-Key\t", "sensitive"},
      {"header exact name in any case", Sensitive, "PROXY-Authorization", "sensitive"},
      {"header name only similar", Sensitive, "X-Request-Id", "plain"},
      {"header cookie is exact, not fragment", Sensitive, "X-Cookie-Id", "plain"},
      {"header pan-key fragment", Sensitive, "X-PAN-KEY", "sensitive"},
      {"header line bearer", HeaderLine, "Authorization: Bearer abc", "Authorization: <redacted>:len=10"},
      {"header line keeps name as written", HeaderLine, " authorization :  Basic xyz  ",
       " authorization : <redacted>:len=9"},
      {"header line empty value", HeaderLine, "Authorization:", "Authorization: "},
      {"header line without colon", HeaderLine, "Authorization Bearer abc", "Authorization Bearer abc"},
      {"header line value colons stay in value", HeaderLine, "Cookie: a=b:c", "Cookie: <redacted>:len=5"},
      {"header line plain", HeaderLine, "Accept: a:b", "Accept: a:b"},
      {"url sensitive param any case", RedactURL, "https://h/p?Token=a&page=2",
       "https://h/p?Token=%3Credacted%3E&page=2"},
      {"url without secrets keeps query bytes", RedactURL, "https://h/p?z=1&a=%7e+x&&b",
       "https://h/p?z=1&a=%7e+x&&b"},
      {"url rewrite sorts names and form-encodes", RedactURL, "http://h/?q=a%20b%2F%26&key=s&b=1&b=2",
       "http://h/?b=1&b=2&key=%3Credacted%3E&q=a+b%2F%26"},
      {"url every value of a repeated secret becomes one", RedactURL, "http://h/?api_key=1&API_KEY=2&api_key=3",
       "http://h/?API_KEY=%3Credacted%3E&api_key=%3Credacted%3E"},
      {"url userinfo with password", RedactURL, "https://bob:pw@h:8443/x", "https://%3Credacted%3E:%3Credacted%3E@h:8443/x"},
      {"url userinfo without password", RedactURL, "https://bob@h/x", "https://%3Credacted%3E:%3Credacted%3E@h/x"},
      {"url scheme lower-cased, path and fragment escaped", RedactURL, "HTTP://h/a b?token=1#frag ment",
       "http://h/a%20b?token=%3Credacted%3E#frag%20ment"},
      {"url ipv6 host with port", RedactURL, "http://[::1]:80/?secret=s", "http://[::1]:80/?secret=%3Credacted%3E"},
      {"url opaque form", RedactURL, "mailto:x@y?password=p", "mailto:x@y?password=%3Credacted%3E"},
      {"url relative reference", RedactURL, "/api/v1?access_token=t", "/api/v1?access_token=%3Credacted%3E"},
      {"url not a url: bad port", RedactURL, "http://h:port/?token=a", "http://h:port/?token=a"},
      {"url not a url: bad escape", RedactURL, "http://h/%zz?token=a", "http://h/%zz?token=a"},
      {"url not a url: control byte", RedactURL, "http://h/\x01?token=a", "http://h/\x01?token=a"},
      {"url not a url: leading colon", RedactURL, "://h?token=a", "://h?token=a"},
      {"url not a url: bad userinfo", RedactURL, "http://a b@h/?token=a", "http://a b@h/?token=a"},
      {"url empty", RedactURL, "", ""},
      {"free text password keeps next param", RedactFreeText, "password=hunter2&user=x", "password=<redacted>&user=x"},
      {"free text blanks around equals dropped", RedactFreeText, "see Token = abc;", "see Token=<redacted>;"},
      {"free text inside a word is kept", RedactFreeText, "mytoken=abc", "mytoken=abc"},
      {"free text basic authorization", RedactFreeText, "Authorization: Basic dXNlcjpwYXNz\nnext",
       "Authorization: Basic <redacted>\nnext"},
      {"free text quoted token", RedactFreeText, R"({"token": "s3cr3t", "n": 1})", R"({"token": "<redacted>", "n": 1})"},
      {"free text secret with non-UTF-8 bytes is cut whole", RedactFreeText, "secret=ab\xff\xfe" "cd end",
       "secret=<redacted> end"},
      {"json sensitive key", RedactJSON, R"({"n":1,"jwtToken":"abc"})",
       "{\n\t\"jwtToken\": \"\\u003credacted\\u003e:len=3\",\n\t\"n\": 1\n}"},
      {"json credentials walked", RedactJSON, R"({"credentials":{"version":"2c","community":"public"}})",
       "{\n\t\"credentials\": {\n\t\t\"community\": \"\\u003credacted\\u003e:len=6\",\n\t\t\"version\": \"2c\"\n\t}\n}"},
      {"json empty secret stays empty", RedactJSON, R"({"authPass":""})", "{\n\t\"authPass\": \"\"\n}"},
      {"json url member", RedactJSON, R"({"url":"http://u:p@h/?token=t"})",
       "{\n\t\"url\": \"http://%3Credacted%3E:%3Credacted%3E@h/?token=%3Credacted%3E\"\n}"},
      {"json url object not walked", RedactJSON, R"({"url":{"jwtToken":"x"}})",
       "{\n\t\"url\": {\n\t\t\"jwtToken\": \"x\"\n\t}\n}"},
      {"json headers lines", RedactJSON, R"({"headers":["Cookie: a=b","Accept: x",7]})",
       "{\n\t\"headers\": [\n\t\t\"Cookie: \\u003credacted\\u003e:len=3\",\n\t\t\"Accept: x\",\n\t\t7\n\t]\n}"},
      {"json httpHeaders members", RedactJSON, R"({"httpHeaders":{"X-Auth-Token":"abc","Accept":"json"}})",
       "{\n\t\"httpHeaders\": {\n\t\t\"Accept\": \"json\",\n\t\t\"X-Auth-Token\": \"\\u003credacted\\u003e:len=3\"\n\t}\n}"},
      {"json numbers as doubles", RedactJSON, "[1.50, 1e3, -0, 1e-400, 100000000000000000000000, 1E-7]",
       "[\n\t1.5,\n\t1000,\n\t-0,\n\t0,\n\t1e+23,\n\t1e-7\n]"},
      {"json number too large is not JSON here", RedactJSON, "[1e400]", "[1e400]"},
      {"json duplicate key: last wins", RedactJSON, R"({"a":1,"a":{}})", "{\n\t\"a\": {}\n}"},
      {"json invalid UTF-8 counted as replacements", RedactJSON, "{\"jwtToken\":\"\xff\"}",
       "{\n\t\"jwtToken\": \"\\u003credacted\\u003e:len=3\"\n}"},
      {"json not json", RedactJSON, R"({"a":)", R"({"a":)"},
      {"body json is trimmed", Body, "  {\"agent_token\":\"abcd\"}\n", "{\n\t\"agent_token\": \"\\u003credacted\\u003e:len=4\"\n}"},
      {"body almost json uses free text", Body, "{\"a\": \"x\", \"token\": \"abc\",",
       "{\"a\": \"x\", \"token\": \"<redacted>\","},
      {"body trimmed of unicode blanks too", Body, "\xC2\xA0{\"jwtToken\":\"a\"}\xE3\x80\x80",
       "{\n\t\"jwtToken\": \"\\u003credacted\\u003e:len=1\"\n}"},
      {"body json that fits no double comes back trimmed", Body, " [1e400] ", "[1e400]"},
      {"body free text keeps surrounding blanks", Body, "  key=v  ", "  key=<redacted>  "},
      {"body empty", Body, "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.fn(c.in), c.want) << c.name;
}

TEST(Redact, HeaderMap) {
  std::map<std::string, std::string> in = {{"Authorization", "Bearer abc"}, {"Accept", "json"}, {"X-Secret", ""}};
  std::map<std::string, std::string> want = {
      {"Authorization", "<redacted>:len=10"}, {"Accept", "json"}, {"X-Secret", ""}};
  EXPECT_EQ(RedactHeaderMap(in), want);
  EXPECT_EQ(in.at("Authorization"), "Bearer abc");
  EXPECT_TRUE(RedactHeaderMap({}).empty());
}

TEST(Redact, TruncatesAtCharacterBoundary) {
  struct T {
    const char* name;
    std::string in;
    int limit;
    size_t keep;  // bytes of `in` kept before the marker; npos: no cut
  };
  const std::string e = "\xC3\xA9";              // 2 bytes
  const std::string clef = "\xF0\x9D\x84\x9E";  // 4 bytes
  const std::vector<T> cases = {
      {"plain text", std::string(5000, 'a'), kBodyLogLimit, 2048},
      {"exactly at limit", std::string(2048, 'a'), kBodyLogLimit, std::string::npos},
      {"no limit", std::string(5000, 'a'), 0, std::string::npos},
      {"two-byte char across the cut", std::string(2047, 'a') + e + "zz", kBodyLogLimit, 2047},
      {"two-byte char ends at the cut", std::string(2046, 'a') + e + "zz", kBodyLogLimit, 2048},
      {"four-byte char across the cut", std::string(2046, 'a') + clef + "z", kBodyLogLimit, 2046},
      {"stray continuation bytes cut at the limit", std::string(2040, 'a') + std::string(20, '\x80'), kBodyLogLimit,
       2048},
  };
  for (const auto& c : cases) {
    std::string want = c.keep == std::string::npos ? c.in : c.in.substr(0, c.keep) + "...(truncated)";
    EXPECT_EQ(RedactBodyForLogWithLimit(c.in, c.limit), want) << c.name;
  }
}

TEST(Redact, FreeTextFromManyThreads) {
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  std::vector<int> wrong(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &wrong] {
      std::string in = "Authorization: Bearer t" + std::to_string(t) + " password=p" + std::to_string(t) +
                       " \"secret\": \"s" + std::to_string(t) + "\"";
      for (int i = 0; i < 500; ++i)
        if (RedactFreeText(in) != "Authorization: Bearer <redacted> password=<redacted> \"secret\": \"<redacted>\"")
          ++wrong[t];
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace zv
