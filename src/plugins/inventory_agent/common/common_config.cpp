#include "plugins/inventory_agent/common/common_config.h"

#include <fmt/format.h>

#include <cctype>

#include "json/decode.h"
#include "plugins/inventory_agent/common/redact.h"

namespace zv {

std::string CommonConfig::String() const {
  return fmt::format("{{Verbose:{} JwtToken:{}}}", Verbose ? "true" : "false", RedactedForm(JwtToken));
}

json::Value CommonConfig::ToJson() const {
  json::Value o = json::Value::MakeObject();
  if (Verbose) o.Set("verbose", true);
  if (!JwtToken.empty()) o.Set("jwtToken", JwtToken);
  return o;
}

Error CommonConfig::FromJson(const json::Value& v) {
  return json::ObjectDecoder(v, "CommonConfig").Field("verbose", Verbose).Field("jwtToken", JwtToken).Err();
}

Result<std::string> TargetURLConfig::ParseUrl() const {
  std::string out;
  const std::string& f = UrlFormat;
  size_t i = 0;
  while (i < f.size()) {
    size_t open = f.find("{{", i);
    if (open == std::string::npos) {
      out.append(f, i, std::string::npos);
      break;
    }
    out.append(f, i, open - i);
    size_t close = f.find("}}", open + 2);
    if (close == std::string::npos) return Error::New("template: url:1: unclosed action");
    std::string action = f.substr(open + 2, close - open - 2);
    size_t a = action.find_first_not_of(' '), b = action.find_last_not_of(' ');
    action = a == std::string::npos ? "" : action.substr(a, b - a + 1);
    // Only {{.Field}}: no pipelines, functions or nested fields.
    bool ok = action.size() >= 2 && action[0] == '.' && std::isalpha(static_cast<unsigned char>(action[1]));
    for (size_t k = 1; ok && k < action.size(); ++k)
      ok = std::isalnum(static_cast<unsigned char>(action[k])) || action[k] == '_';
    if (!ok) return Error::New("template: url:1: unsupported action {{" + action + "}}");
    std::string field = action.substr(1);
    if (field == "Scheme") out += Scheme;
    else if (field == "Host") out += Host;
    else if (field == "Port") out += std::to_string(Port);
    else if (field == "Network") out += Network;
    else if (field == "BasePath") out += BasePath;
    else if (field == "AgentId") out += AgentId;
    else return Error::New("template: url:1: can't evaluate field " + field);
    i = close + 2;
  }
  return out;
}

std::string TargetURLConfig::String() const {
  std::string headers = "map[";
  bool first = true;
  for (const auto& [k, v] : RedactHeaderMap(HTTPHeaders)) {
    if (!first) headers += " ";
    headers += k + ":" + v;
    first = false;
  }
  headers += "]";
  return fmt::format("{{TargetURLConfigBase:{{Scheme:{} Host:{} Port:{} Network:{} BasePath:{} AgentId:{}}} UrlFormat:{} HTTPHeaders:{}}}",
                     Scheme, Host, Port, Network, BasePath, AgentId, UrlFormat, headers);
}

json::Value TargetURLConfig::ToJson() const {
  json::Value o = json::Value::MakeObject();
  o.Set("scheme", Scheme).Set("host", Host).Set("port", Port);
  if (!Network.empty()) o.Set("network", Network);
  o.Set("basePath", BasePath);
  if (!AgentId.empty()) o.Set("agentId", AgentId);
  o.Set("urlFormat", UrlFormat);
  if (!HTTPHeaders.empty()) o.Set("httpHeaders", json::Value::FromMap(HTTPHeaders));
  return o;
}

Error TargetURLConfig::FromJson(const json::Value& v) {
  json::ObjectDecoder d(v, "TargetURLConfig");
  d.Field("scheme", Scheme)
      .Field("host", Host)
      .Field("port", Port)
      .Field("network", Network)
      .Field("basePath", BasePath)
      .Field("agentId", AgentId)
      .Field("urlFormat", UrlFormat);
  if (Error e = d.Err()) return e;
  if (const auto* h = v.IsObject() ? v.Find("httpHeaders") : nullptr; h && !h->IsNull()) {
    if (!h->IsObject()) return Error::New("json: field TargetURLConfig.httpHeaders: cannot unmarshal " + std::string(json::KindName(*h)) + " into map");
    for (const auto& [k, val] : h->AsObject()) {
      if (!val.IsString()) return Error::New("json: field TargetURLConfig.httpHeaders: cannot unmarshal " + std::string(json::KindName(val)) + " into string");
      HTTPHeaders[k] = val.Text();  // merged into what is there
    }
  }
  return {};
}

namespace {
TargetURLConfig Endpoint(const std::string& agentId, const char* basePath, const char* path, bool headers) {
  TargetURLConfig t;
  t.Scheme = "http";
  t.Host = "127.0.0.1";
  t.Port = 8778;
  t.BasePath = basePath;
  t.AgentId = agentId;
  t.UrlFormat = std::string("{{.Scheme}}://{{.Host}}:{{.Port}}{{.BasePath}}") + path + "{{.AgentId}}";
  (void)headers;
  return t;
}
}  // namespace

TargetURLConfig DefaultConfigFetcherEndpoint(const std::string& agentId) {
  return Endpoint(agentId, "/control", "/unified-inventory/api/v2/inventory/remote-collection/config/", true);
}
TargetURLConfig DefaultStatsPusherEndpoint(const std::string& agentId) {
  return Endpoint(agentId, "/control", "/unified-inventory/api/v2/inventory/remote-collection/stats/", false);
}
TargetURLConfig DefaultErrorReporterEndpoint(const std::string& agentId) {
  return Endpoint(agentId, "/control", "/unified-inventory/api/v1/inventory/sentry/", true);
}
TargetURLConfig DefaultPublisherEndpoint(const std::string& agentId) {
  return Endpoint(agentId, "/data", "/unified-inventory/api/v2/inventory/remote-collection/data/", true);
}

ModuleLoggers LoggerCreate(const std::string& name, bool verbose) {
  Logger base = GetOrCreateLogger(name, verbose ? Level::Debug : Level::Info);
  base.SetLevel(verbose ? Level::Debug : Level::Info);
  return ModuleLoggers{base, base.WithCaller()};
}

}  // namespace zv
