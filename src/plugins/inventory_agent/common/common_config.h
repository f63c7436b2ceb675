#pragma once
// Pieces every backend module shares: the "common" configuration section
// (verbosity and bearer token), the endpoint record each module renders its
// URL from, the default endpoints, and module loggers.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "base/error.h"
#include "log/logger.h"
#include "json/json.h"

namespace zv {

struct CommonConfig {
  bool Verbose = false;
  std::string JwtToken;

  void SetDefault();
  // "{Verbose:true JwtToken:<redacted>:len=20}"; the token never appears.
  std::string String() const;
  // "verbose" and "jwtToken", each omitted when empty.
  json::Value ToJson() const;
  // Strict types; null leaves a field unchanged; nothing changes on error.
  Error FromJson(const json::Value& v);
};

// Folds a newer common section into one still waiting to be applied, so
// that applying the result equals applying both in turn: the newer section
// wins, except that its empty token never clears a waiting one.
void MergeCommonSection(std::optional<CommonConfig>& pending, const std::optional<CommonConfig>& newer);

struct TargetURLConfigBase {
  std::string Scheme;
  std::string Host;
  uint16_t Port = 0;
  std::string Network;
  std::string BasePath;
  std::string AgentId;
};

struct TargetURLConfig : TargetURLConfigBase {
  std::string UrlFormat;
  std::map<std::string, std::string> HTTPHeaders;

  // UrlFormat with each {{.Field}} replaced by that field of this record;
  // an unparsable template or an unknown field is an error.
  Result<std::string> ParseUrl() const;
  // ParseUrl, refusing a result that no request can be sent to: anything
  // but an absolute http or https URL with a host.
  Result<std::string> ParseRequestUrl() const;
  // "{TargetURLConfigBase:{Scheme:... AgentId:...} UrlFormat:... HTTPHeaders:map[...]}"
  // with sensitive header values redacted.
  std::string String() const;
  // One flat object; "network", "agentId" and "httpHeaders" omitted when empty.
  json::Value ToJson() const;
  // Strict types; null leaves a field unchanged; "httpHeaders" adds to the
  // headers already held; nothing changes on error.
  Error FromJson(const json::Value& v);
};

// The "targetUrl" member of a module section decoded onto `target`: null
// removes it, an object merges onto what is there; absent leaves it.
Error DecodeTargetURLMember(const json::Value& section, std::optional<TargetURLConfig>& target);

inline constexpr const char* kDefaultBackendHost = "127.0.0.1";
inline constexpr uint16_t kDefaultBackendPort = 8778;

TargetURLConfig DefaultConfigFetcherEndpoint(const std::string& agentId);
TargetURLConfig DefaultStatsPusherEndpoint(const std::string& agentId);
TargetURLConfig DefaultErrorReporterEndpoint(const std::string& agentId);
TargetURLConfig DefaultPublisherEndpoint(const std::string& agentId);

struct ModuleLoggers {
  Logger base;
  // Its lines carry the caller's file and line.
  Logger fmt;
};
// The named core logger at debug level when verbose, else info.
ModuleLoggers LoggerCreate(const std::string& name, bool verbose);

}  // namespace zv
