/*
 * Moves the common section and the endpoint records between JSON, printable text and request URLs.
 * An endpoint can start as a default from LocalEndpoint, take changes through FromJson or
 * DecodeTargetURLMember, and become a URL in ParseUrl or, with stricter checks, ParseRequestUrl.
 * Rendering has two passes: ParseTemplate cuts UrlFormat into segments, then ParseUrl fills the
 * placeholders through FieldText. The FromJson methods decode into a copy and assign it last, so
 * an error leaves the record as it was. The String methods redact secrets, while the ToJson
 * methods write them in full.
 */
#include "plugins/inventory_agent/common/common_config.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/gofmt.h"
#include "json/decode.h"
#include "plugins/inventory_agent/common/redact.h"

namespace zv {

void CommonConfig::SetDefault() { *this = CommonConfig{}; }

std::string CommonConfig::String() const {
  return fmt::format("{{Verbose:{} JwtToken:{}}}", Verbose, RedactedForm(JwtToken));
}

json::Value CommonConfig::ToJson() const {
  json::Value o = json::Value::MakeObject();
  if (Verbose) o.Set("verbose", true);
  if (!JwtToken.empty()) o.Set("jwtToken", JwtToken);
  return o;
}

// With {true, "a"} waiting and {false, ""} arriving, the result is {false, "a"}: Verbose follows
// the newer section and the token survives.
void MergeCommonSection(std::optional<CommonConfig>& pending, const std::optional<CommonConfig>& newer) {
  if (!newer) return;
  // The token must be chosen before the assignment below, which overwrites the waiting one. The &&
  // binds tighter than ?:, so pending is read only when it holds a value.
  std::string token = newer->JwtToken.empty() && pending ? pending->JwtToken : newer->JwtToken;
  pending = newer;
  pending->JwtToken = std::move(token);
}

Error CommonConfig::FromJson(const json::Value& v) {
  // Fields decode into a copy because an earlier one may already be stored when a later one fails.
  CommonConfig c = *this;
  json::ObjectDecoder d(v, "CommonConfig");
  d.Field("verbose", c.Verbose).Field("jwtToken", c.JwtToken);
  if (Error e = d.Err()) return e;
  *this = std::move(c);
  return {};
}

namespace {

constexpr std::string_view kTemplateName = "url";

bool IsActionSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
// Bytes from 0x80 up count as identifier characters, so UTF-8 names pass whole. The cast is needed
// because plain char may be signed, which would make those bytes negative.
bool IsIdentChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// The text is a view into the template, so the template string must outlive its segments.
struct Segment {
  std::string_view text;  // literal text, or the field name of a placeholder
  bool field = false;
  size_t pos = 0;  // offset of the placeholder's "." in the template
};

// Lines count from 1. A newline at pos itself is not counted, as it ends the line pos is on.
int LineAt(std::string_view t, size_t pos) {
  int line = 1;
  for (size_t i = 0; i < pos && i < t.size(); ++i)
    if (t[i] == '\n') ++line;
  return line;
}

Error ParseError(std::string_view t, size_t pos, const std::string& what) {
  return Error::New(fmt::format("template: {}:{}: {}", kTemplateName, LineAt(t, pos), what));
}

// The whole template is checked before any field is looked up, so a syntax error wins over an
// unknown field to its left: "{{.Host}}{{.Bogus}}{{" reports the unclosed action.
Result<std::vector<Segment>> ParseTemplate(std::string_view t) {
  std::vector<Segment> out;
  size_t i = 0;
  while (i < t.size()) {
    size_t open = t.find("{{", i);
    // Without a further opener the rest is literal, including any stray "}}".
    if (open == std::string_view::npos) {
      out.push_back({t.substr(i)});
      break;
    }
    if (open > i) out.push_back({t.substr(i, open - i)});
    // The first "}}" ends the action, so in "{{.Network}}}" the third brace becomes literal text.
    size_t close = t.find("}}", open + 2);
    if (close == std::string_view::npos) return ParseError(t, open, "unclosed action");
    size_t b = open + 2, e = close;
    while (b < e && IsActionSpace(t[b])) ++b;
    while (e > b && IsActionSpace(t[e - 1])) --e;
    std::string_view action = t.substr(b, e - b);
    size_t identLen = 0;
    // For ".Host.Name" identFrom is 1 and the scan stops at the second dot with identLen 4, so
    // whole is false and the action is refused.
    size_t identFrom = !action.empty() && action[0] == '.' ? 1 : 0;
    while (identFrom + identLen < action.size() && IsIdentChar(action[identFrom + identLen])) ++identLen;
    bool whole = identFrom + identLen == action.size();
    // This test comes first because an empty action also counts as whole and would otherwise be
    // reported as unsupported.
    if (action.empty()) return ParseError(t, open, "missing value for command");
    if (identFrom == 0 && whole && identLen > 0)
      return ParseError(t, open, fmt::format("function {} not defined", Quote(action)));
    // Catches what is left: a lone ".", pipes, trim markers and chained fields.
    if (identFrom == 0 || !whole || identLen == 0)
      return ParseError(t, open, fmt::format("unsupported action {}", Quote(t.substr(open, close + 2 - open))));
    // After trimming, b is the offset of the dot, which ParseUrl needs for the error column.
    out.push_back({action.substr(1), true, b});
    i = close + 2;
  }
  return out;
}

// Names match by exact case, and UrlFormat and HTTPHeaders cannot be reached from a template. An
// empty field gives an empty string, which differs from the nullopt of an unknown name.
std::optional<std::string> FieldText(const TargetURLConfigBase& c, std::string_view name) {
  if (name == "Scheme") return c.Scheme;
  if (name == "Host") return c.Host;
  if (name == "Port") return std::to_string(c.Port);
  if (name == "Network") return c.Network;
  if (name == "BasePath") return c.BasePath;
  if (name == "AgentId") return c.AgentId;
  return std::nullopt;
}

// The map iterates in key order, so equal maps print the same text; an empty one gives "map[]".
std::string MapText(const std::map<std::string, std::string>& m) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ' ';
    first = false;
    out += k + ":" + v;
  }
  return out + "]";
}

// Entries are written as they are read, so an error can leave out partly filled. FromJson
// therefore passes the map of its copy.
Error DecodeHeaders(const json::Value& v, std::map<std::string, std::string>& out) {
  const std::string where = "json: field TargetURLConfig.httpHeaders";
  if (!v.IsObject())
    return Error::New(where + ": cannot unmarshal " + json::KindName(v) + " into map[string]string");
  for (const auto& [k, val] : v.AsObject()) {
    // A null member still creates the header, with an empty value.
    if (val.IsNull()) {
      // Indexing creates a missing header, and clear also empties a value that was already held.
      out[k].clear();
      continue;
    }
    if (!val.IsString())
      return Error::New(where + "." + k + ": cannot unmarshal " + json::KindName(val) + " into string");
    out[k] = val.Text();
  }
  return {};
}

// Only the resource is fixed in UrlFormat; the other parts stay placeholders, so a later change to
// Host or AgentId shows up in the next rendering. The resource must come without a leading slash,
// the base path with one.
TargetURLConfig LocalEndpoint(const std::string& agentId, std::string basePath, std::string_view resource) {
  TargetURLConfig c;
  c.Scheme = "http";
  c.Host = kDefaultBackendHost;
  c.Port = kDefaultBackendPort;
  c.BasePath = std::move(basePath);
  c.AgentId = agentId;
  c.UrlFormat = "{{.Scheme}}://{{.Host}}:{{.Port}}{{.BasePath}}/unified-inventory/api/" + std::string(resource) +
                "/{{.AgentId}}";
  return c;
}

}  // namespace

// Field values go in verbatim, with no percent-encoding.
Result<std::string> TargetURLConfig::ParseUrl() const {
  auto segments = ParseTemplate(UrlFormat);
  if (!segments.ok()) return segments.error();
  std::string out;
  for (const auto& s : *segments) {
    if (!s.field) {
      out += s.text;
      continue;
    }
    auto v = FieldText(*this, s.text);
    if (!v) {
      size_t lineStart = UrlFormat.rfind('\n', s.pos);
      size_t col = lineStart == std::string::npos ? s.pos : s.pos - lineStart - 1;
      return Error::New(fmt::format(
          "template: {}:{}:{}: executing \"{}\" at <.{}>: can't evaluate field {} in type TargetURLConfig",
          kTemplateName, LineAt(UrlFormat, s.pos), col, kTemplateName, s.text, s.text));
    }
    out += *v;
  }
  return out;
}

// The curl handle serves only to check the URL; the caller gets the rendered text itself, not a
// normalized form.
Result<std::string> TargetURLConfig::ParseRequestUrl() const {
  auto rendered = ParseUrl();
  if (!rendered.ok()) return rendered;
  const std::string& url = rendered.value();
  // The URL itself stays out of these messages: it may carry credentials.
  if (url.empty()) return Error::New("rendered URL is empty");
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u) return Error::New("out of memory");
  // Flags of 0 ask libcurl neither to guess nor to default a scheme, so "backend/a" fails here.
  if (auto rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK)
    return Error::New(fmt::format("rendered URL is not an absolute URL: {}", curl_url_strerror(rc)));
  // libcurl allocates the part, so it is copied and then released with curl_free. A part that is
  // missing reads as "".
  auto part = [&](CURLUPart p) {
    char* v = nullptr;
    std::string out;
    if (curl_url_get(u.get(), p, &v, 0) == CURLUE_OK && v) out = v;
    curl_free(v);
    return out;
  };
  std::string scheme = part(CURLUPART_SCHEME);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  if (scheme != "http" && scheme != "https")
    return Error::New(fmt::format("rendered URL has scheme {}, want http or https", Quote(scheme)));
  // libcurl reads "http:///x" as host "x"; no other client would.
  const size_t authority = url.find("://");
  if (part(CURLUPART_HOST).empty() || authority == std::string::npos || url.compare(authority + 3, 1, "/") == 0)
    return Error::New("rendered URL has no host");
  return rendered;
}

std::string TargetURLConfig::String() const {
  return fmt::format(
      "{{TargetURLConfigBase:{{Scheme:{} Host:{} Port:{} Network:{} BasePath:{} AgentId:{}}} UrlFormat:{} "
      "HTTPHeaders:{}}}",
      Scheme, Host, Port, Network, BasePath, AgentId, RedactURL(UrlFormat), MapText(RedactHeaderMap(HTTPHeaders)));
}

// Scheme, host, port, basePath and urlFormat are written even when empty or zero. Since omitted
// members change nothing on decoding, this output cannot clear a network or agentId held by
// another record.
json::Value TargetURLConfig::ToJson() const {
  json::Value o = json::Value::MakeObject();
  o.Set("scheme", Scheme).Set("host", Host).Set("port", static_cast<unsigned>(Port));
  if (!Network.empty()) o.Set("network", Network);
  o.Set("basePath", BasePath);
  if (!AgentId.empty()) o.Set("agentId", AgentId);
  o.Set("urlFormat", UrlFormat);
  if (!HTTPHeaders.empty()) o.Set("httpHeaders", json::Value::FromMap(HTTPHeaders));
  return o;
}

Error TargetURLConfig::FromJson(const json::Value& v) {
  TargetURLConfig c = *this;
  // Headers are held as a raw value first, because a null member inside them has its own meaning,
  // handled in DecodeHeaders.
  json::Value headers;
  json::ObjectDecoder d(v, "TargetURLConfig");
  d.Field("scheme", c.Scheme)
      .Field("host", c.Host)
      .Field("port", c.Port)
      .Field("network", c.Network)
      .Field("basePath", c.BasePath)
      .Field("agentId", c.AgentId)
      .Field("urlFormat", c.UrlFormat)
      .Field("httpHeaders", headers);
  if (Error e = d.Err()) return e;
  if (!headers.IsNull())
    if (Error e = DecodeHeaders(headers, c.HTTPHeaders)) return e;
  *this = std::move(c);
  return {};
}

Error DecodeTargetURLMember(const json::Value& section, std::optional<TargetURLConfig>& target) {
  const json::Value* t = section.Find("targetUrl");
  if (!t) return {};
  if (t->IsNull()) {
    target.reset();
    return {};
  }
  // Starting from the held record lets {"port":9000} change the port alone. If decoding fails,
  // target stays as it was, even when it was absent.
  TargetURLConfig cfg = target.value_or(TargetURLConfig{});
  if (Error e = cfg.FromJson(*t)) return e;
  target = std::move(cfg);
  return {};
}

TargetURLConfig DefaultConfigFetcherEndpoint(const std::string& agentId) {
  return LocalEndpoint(agentId, "/control", "v2/inventory/remote-collection/config");
}

TargetURLConfig DefaultStatsPusherEndpoint(const std::string& agentId) {
  return LocalEndpoint(agentId, "/control", "v2/inventory/remote-collection/stats");
}

TargetURLConfig DefaultErrorReporterEndpoint(const std::string& agentId) {
  return LocalEndpoint(agentId, "/control", "v1/inventory/sentry");
}

TargetURLConfig DefaultPublisherEndpoint(const std::string& agentId) {
  return LocalEndpoint(agentId, "/data", "v2/inventory/remote-collection/data");
}

ModuleLoggers LoggerCreate(const std::string& name, bool verbose) {
  Level level = verbose ? Level::Debug : Level::Info;
  Logger base = GetOrCreateLogger(name, level);
  // The name may belong to a logger created earlier with another level, so the level is set again;
  // the latest call decides it for all holders.
  base.SetLevel(level);
  return ModuleLoggers{base, base.WithCaller()};
}

}  // namespace zv
