#include "plugins/inventory_agent/common/redact.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "json/json.h"
#include "plugins/inventory_agent/common/common_config.h"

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
      {"url scheme lower-cased, path and fragment escaped", RedactURL, "HTTP://h/a|b?token=1#frag^ment",
       "http://h/a%7Cb?token=%3Credacted%3E#frag%5Ement"},
      {"url with blanks is masked as text", RedactURL, "HTTP://h/a b?token=1", "HTTP://h/a b?token=<redacted>"},
      {"url template is masked as text", RedactURL, "{{.Scheme}}://u:p@{{.Host}}/x?token={{.AgentId}}",
       "{{.Scheme}}://%3Credacted%3E:%3Credacted%3E@{{.Host}}/x?token=<redacted>"},
      {"text that only parses as a relative url", RedactURL, "community=public", "community=<redacted>"},
      {"header line that parses as an opaque url", RedactURL, "Cookie:abc", "Cookie:<redacted>"},
      {"url ipv6 host with port", RedactURL, "http://[::1]:80/?secret=s", "http://[::1]:80/?secret=%3Credacted%3E"},
      {"url opaque form", RedactURL, "mailto:x@y?password=p", "mailto:x@y?password=%3Credacted%3E"},
      {"url relative reference", RedactURL, "/api/v1?access_token=t", "/api/v1?access_token=%3Credacted%3E"},
      {"url not a url, masked as text: bad port", RedactURL, "http://h:port/?token=a", "http://h:port/?token=<redacted>"},
      {"url not a url, masked as text: bad escape", RedactURL, "http://h/%zz?token=a", "http://h/%zz?token=<redacted>"},
      {"url not a url, masked as text: control byte", RedactURL, "http://h/\x01?token=a",
       "http://h/\x01?token=<redacted>"},
      {"url not a url, masked as text: leading colon", RedactURL, "://h?token=a", "://h?token=<redacted>"},
      {"url not a url, masked as text: bad userinfo", RedactURL, "http://a b@h/?token=a", "<unredactable: 21 bytes>"},
      {"url not a url, masked as text: user and password", RedactURL, "http://u:p@h:port/",
       "http://%3Credacted%3E:%3Credacted%3E@h:port/"},
      {"url empty", RedactURL, "", ""},
      {"free text password keeps next param", RedactFreeText, "password=hunter2&user=x", "password=<redacted>&user=x"},
      {"free text blanks around equals dropped", RedactFreeText, "see Token = abc;", "see Token=<redacted>;"},
      {"free text word holding a secret name", RedactFreeText, "mytoken=abc&monkey=1", "mytoken=<redacted>&monkey=1"},
      {"free text quoted parameter taken whole", RedactFreeText, "password=\"a b\" next", "password=<redacted> next"},
      {"free text quoted secret cut short", RedactFreeText, "{\"privPass\": \"abc", "{\"privPass\": \"<redacted>"},
      {"free text quoted secret with an escaped quote", RedactFreeText, R"({"community":"a\"b", "n":1})",
       R"({"community":"<redacted>", "n":1})"},
      {"free text header lines", RedactFreeText, "Cookie: a=b\nX-Auth-Token:  t1 t2\nAccept: json",
       "Cookie: <redacted>\nX-Auth-Token:  <redacted>\nAccept: json"},
      {"free text header line inside a JSON list", RedactFreeText, R"(["Cookie: a=b", "Accept: x"])",
       R"(["Cookie: <redacted>", "Accept: x"])"},
      {"free text url user information", RedactFreeText, R"(Post "http://u:p@127.0.0.1:1/x": refused)",
       R"(Post "http://%3Credacted%3E:%3Credacted%3E@127.0.0.1:1/x": refused)"},
      {"free text url cut inside its authority", RedactFreeText, "dial http://user", "dial http://%3Credacted%3E:%3Credacted%3E"},
      {"free text other authorization scheme", RedactFreeText, "Authorization: Digest abc",
       "<unredactable: 25 bytes>"},
      {"free text secret name with an unmasked value", RedactFreeText, "<td>authPass</td><td>x</td>",
       "<unredactable: 27 bytes>"},
      {"free text without secrets kept as it is", RedactFreeText, "<html><body>502 Bad Gateway</body></html>",
       "<html><body>502 Bad Gateway</body></html>"},
      {"free text secret name with an empty or absent value", RedactFreeText, R"({"jwtToken": "", "token": null})",
       R"({"jwtToken": "<redacted>", "token": null})"},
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
      {"json url object walked", RedactJSON, R"({"url":{"jwtToken":"x"}})",
       "{\n\t\"url\": {\n\t\t\"jwtToken\": \"\\u003credacted\\u003e:len=1\"\n\t}\n}"},
      {"json urlFormat template", RedactJSON, R"({"urlFormat":"{{.Scheme}}://u:p@{{.Host}}/x"})",
       "{\n\t\"urlFormat\": \"{{.Scheme}}://%3Credacted%3E:%3Credacted%3E@{{.Host}}/x\"\n}"},
      {"json url in any string", RedactJSON, R"({"target":"https://u:p@h/x","n":"a@b"})",
       "{\n\t\"n\": \"a@b\",\n\t\"target\": \"https://%3Credacted%3E:%3Credacted%3E@h/x\"\n}"},
      {"json error body token in any case", RedactJSON, R"({"Token":"abc","error":"bad"})",
       "{\n\t\"Token\": \"\\u003credacted\\u003e:len=3\",\n\t\"error\": \"bad\"\n}"},
      {"json secret as number or list", RedactJSON, R"({"authPass":1234,"privPass":["ab",{"x":1}]})",
       "{\n\t\"authPass\": \"\\u003credacted\\u003e:len=4\",\n\t\"privPass\": [\n\t\t\"\\u003credacted\\u003e:len=2\",\n\t\t{\n\t\t\t\"x\": 1\n\t\t}\n\t]\n}"},
      {"json headers lines", RedactJSON, R"({"headers":["Cookie: a=b","Accept: x",7]})",
       "{\n\t\"headers\": [\n\t\t\"Cookie: \\u003credacted\\u003e:len=3\",\n\t\t\"Accept: x\",\n\t\t7\n\t]\n}"},
      {"json httpHeaders members", RedactJSON, R"({"httpHeaders":{"X-Auth-Token":"abc","Accept":"json"}})",
       "{\n\t\"httpHeaders\": {\n\t\t\"Accept\": \"json\",\n\t\t\"X-Auth-Token\": \"\\u003credacted\\u003e:len=3\"\n\t}\n}"},
      {"json numbers as written", RedactJSON, "[1.50, 1e3, -0, 1e-400, 100000000000000000000000, 1E-7]",
       "[\n\t1.50,\n\t1e3,\n\t-0,\n\t1e-400,\n\t100000000000000000000000,\n\t1E-7\n]"},
      {"json number too large for a double", RedactJSON, R"({"n":1e400,"jwtToken":"abc"})",
       "{\n\t\"jwtToken\": \"\\u003credacted\\u003e:len=3\",\n\t\"n\": 1e400\n}"},
      {"json duplicate key: last wins", RedactJSON, R"({"a":1,"a":{}})", "{\n\t\"a\": {}\n}"},
      {"json invalid UTF-8 counted as replacements", RedactJSON, "{\"jwtToken\":\"\xff\"}",
       "{\n\t\"jwtToken\": \"\\u003credacted\\u003e:len=3\"\n}"},
      {"json not json", RedactJSON, R"({"a":)", R"({"a":)"},
      {"json not json masked as text", RedactJSON, R"({"jwtToken":"abc",)", R"({"jwtToken":"<redacted>",)"},
      {"body json is trimmed", Body, "  {\"agent_token\":\"abcd\"}\n", "{\n\t\"agent_token\": \"\\u003credacted\\u003e:len=4\"\n}"},
      {"body almost json uses free text", Body, "{\"a\": \"x\", \"token\": \"abc\",",
       "{\"a\": \"x\", \"token\": \"<redacted>\","},
      {"body trimmed of unicode blanks too", Body, "\xC2\xA0{\"jwtToken\":\"a\"}\xE3\x80\x80",
       "{\n\t\"jwtToken\": \"\\u003credacted\\u003e:len=1\"\n}"},
      {"body json that fits no double", Body, " [1e400] ", "[\n\t1e400\n]"},
      {"body html with a secret name", Body, "<html><body>token expired</body></html>", "<unredactable: 39 bytes>"},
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

// One recognisable string for every kind of secret the agent handles. None of
// them may come out of any redaction, whatever shape the text around it has.
struct Planted {
  const char* what;
  const char* text;
};
constexpr Planted kPlanted[] = {
    {"jwt", "JWTzq81planted"},          {"header value", "HDRzq82planted"}, {"community", "COMMzq83planted"},
    {"authPass", "AUTHzq84planted"},    {"privPass", "PRIVzq85planted"},   {"url password", "URLPWzq86planted"},
    {"url user", "URLUSERzq87planted"}, {"error body token", "TOKzq88planted"},
};

// A configuration document as the backend sends it, with `num` written at
// several places (the common section, the credentials, task parameters).
std::string PlantedDocument(const std::string& num) {
  return R"({"configVersion":"c1","tasksVersion":"t1","agentConfig":{)"
         R"("common":{"verbose":false,"jwtToken":"JWTzq81planted","n":)" + num + R"(},)"
         R"("configFetcher":{"targetUrl":{"scheme":"http","host":"127.0.0.1","port":8778,)"
         R"("urlFormat":"{{.Scheme}}://URLUSERzq87planted:URLPWzq86planted@{{.Host}}:{{.Port}}/api/config",)"
         R"("httpHeaders":{"X-Auth-Token":"HDRzq82planted","Authorization":"Bearer HDRzq82planted","Accept":"json"}}},)"
         R"("sentry":{"targetUrl":{"urlFormat":"http://URLUSERzq87planted:URLPWzq86planted@127.0.0.1:1/sentry"}}},)"
         R"("tasks":[{"taskId":"a","taskType":"periodic","cadenceSec":300,"auth":{"type":"SNMP","credentials":)"
         R"({"version":"3","retries":)" + num + R"(,"community":"COMMzq83planted","authPass":"AUTHzq84planted",)"
         R"("privPass":"PRIVzq85planted"}},"collectionTaskList":[{"id":"c","type":"test","params":{"big":)" + num +
         R"(,"url":"http://URLUSERzq87planted:URLPWzq86planted@127.0.0.1/x","headers":["Cookie: HDRzq82planted"],)"
         R"("list":[1,)" + num + R"(]}}]}],"token":"TOKzq88planted"})";
}

std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '"': out += "&quot;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      default: out += c;
    }
  }
  return out;
}

// The same document written with blanks around every member's colon.
std::string Spaced(std::string doc) {
  for (size_t at = doc.find("\":"); at != std::string::npos; at = doc.find("\":", at + 4)) doc.replace(at, 2, "\" : ");
  return doc;
}

struct Text {
  std::string name;
  std::string text;
};

std::vector<Text> PlantedTexts() {
  std::vector<Text> texts = {
      {"valid document", PlantedDocument("1")},
      {"1e999 everywhere", PlantedDocument("1e999")},
      {"-1e999 everywhere", PlantedDocument("-1e999")},
      {"huge exponent everywhere", PlantedDocument("1E+999999999999")},
      {"valid document with blanks around colons", Spaced(PlantedDocument("1"))},
      {"html page quoting the document",
       "<html><head><title>502 Bad Gateway</title></head><body><h1>Bad Gateway</h1><pre>" +
           HtmlEscape(PlantedDocument("1")) + "</pre></body></html>"},
      {"html page holding the document", "<html><body><pre>" + PlantedDocument("1") + "</pre></body></html>"},
      {"html form", R"(<html><body><form><input name="community" value="COMMzq83planted">)"
                    R"(<input type="password" value="PRIVzq85planted"><td>authPass</td><td>AUTHzq84planted</td>)"
                    R"(</form></body></html>)"},
      {"endpoint with user and password", "http://URLUSERzq87planted:URLPWzq86planted@127.0.0.1:8778/api/config"},
      {"endpoint with user only", "https://URLUSERzq87planted@127.0.0.1/api"},
      {"endpoint template with user and password",
       "{{.Scheme}}://URLUSERzq87planted:URLPWzq86planted@{{.Host}}:{{.Port}}{{.BasePath}}/x/{{.AgentId}}"},
      {"endpoint with a bad port", "http://URLUSERzq87planted:URLPWzq86planted@127.0.0.1:port/x"},
      {"http client error line",
       R"(Post "http://URLUSERzq87planted:URLPWzq86planted@127.0.0.1:1/x": dial tcp 127.0.0.1:1: connect: refused)"},
      {"json-escaped endpoint", R"({"u":"http:\/\/URLUSERzq87planted:URLPWzq86planted@127.0.0.1\/x")"},
      {"error body", R"({"error":"unauthorized","token":"TOKzq88planted"})"},
      {"error body in other case", R"({"error":"unauthorized","Token":"TOKzq88planted"})"},
      {"error body cut", R"({"error":"unauthorized","token":"TOKzq88planted)"},
      {"secrets as numbers and lists", R"({"authPass":1234,"privPass":["PRIVzq85planted"],"url":{"jwtToken":"JWTzq81planted"}})"},
      {"header lines", "Cookie: HDRzq82planted\nX-Auth-Token: HDRzq82planted\nAuthorization: Digest HDRzq82planted"},
      {"escaped quote inside a secret", R"({"community":"COMMzq83planted\"COMMzq83planted")"},
  };
  // The valid document cut right after each secret and right after the
  // character that follows it.
  const std::string doc = PlantedDocument("1");
  for (const auto& p : kPlanted) {
    const std::string secret = p.text;
    for (size_t at = doc.find(secret); at != std::string::npos; at = doc.find(secret, at + 1)) {
      texts.push_back({std::string("cut after ") + p.what + " at " + std::to_string(at), doc.substr(0, at + secret.size())});
      texts.push_back({std::string("cut after ") + p.what + " and one more at " + std::to_string(at),
                       doc.substr(0, at + secret.size() + 1)});
    }
  }
  return texts;
}

std::string Leaked(const std::string& out) {
  std::string found;
  for (const auto& p : kPlanted)
    if (out.find(p.text) != std::string::npos) found += std::string(found.empty() ? "" : ", ") + p.what;
  return found;
}

TEST(RedactPlanted, NoEntryPointReturnsAPlantedSecret) {
  TargetURLConfig endpoint;
  const std::vector<std::pair<const char*, Fn>> entries = {
      {"RedactJSON", RedactJSON},
      {"RedactFreeText", RedactFreeText},
      {"RedactURL", RedactURL},
      {"body for log", Body},
      {"body for log, no limit", [](std::string_view t) { return RedactBodyForLogWithLimit(t, 0); }},
      {"shown configuration", [](std::string_view t) {
         auto v = json::Parse(t);
         return v.ok() ? RedactJSON(json::Write(*v)) : std::string();
       }},
      {"printable endpoint", [&](std::string_view t) {
         endpoint.UrlFormat = std::string(t);
         endpoint.HTTPHeaders = {{"X-Auth-Token", std::string(t)}};
         return endpoint.String();
       }},
  };
  for (const auto& t : PlantedTexts())
    for (const auto& [entry, fn] : entries) {
      std::string out = fn(t.text);
      EXPECT_EQ(Leaked(out), "") << entry << " of " << t.name << ":\n" << out;
    }
}

TEST(RedactPlanted, DocumentsStayReadable) {
  struct T {
    const char* name;
    std::string in;
    std::vector<std::string> kept;
  };
  const std::vector<T> cases = {
      {"valid document", PlantedDocument("1"),
       {"\"configVersion\": \"c1\"", "\"jwtToken\": \"\\u003credacted\\u003e:len=14\"",
        "\"community\": \"\\u003credacted\\u003e:len=15\"", "\"Accept\": \"json\"",
        "\"token\": \"\\u003credacted\\u003e:len=14\"", "@{{.Host}}:{{.Port}}/api/config"}},
      {"numbers keep their text", PlantedDocument("1e999"), {"\"big\": 1e999", "\"n\": 1e999", "\"taskId\": \"a\""}},
      {"small numbers keep their text too", "[1.50, -0, 1E-7]", {"1.50", "-0", "1E-7"}},
  };
  for (const auto& c : cases) {
    std::string out = RedactJSON(c.in);
    EXPECT_TRUE(json::Parse(out).ok()) << c.name << ":\n" << out;
    for (const auto& k : c.kept) EXPECT_NE(out.find(k), std::string::npos) << c.name << " lost " << k << ":\n" << out;
  }
}

}  // namespace
}  // namespace zv
