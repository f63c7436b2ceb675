#pragma once
// Pieces every backend module shares: the common section (verbosity and
// the bearer token), endpoint records with {{.Field}} URL templates, and
// module loggers.
#include <cstdint>
#include <map>
#include <string>

#include "core/error.h"
#include "core/logger.h"
#include "json/json.h"

namespace zv {

struct CommonConfig {
  bool Verbose = false;
  std::string JwtToken;
  void SetDefault() {
    Verbose = false;
    JwtToken.clear();
  }
  // "{Verbose:%v JwtToken:%s}" with the token redacted.
  std::string String() const;
  json::Value ToJson() const;
  Error FromJson(const json::Value& v);
};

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
  // Renders UrlFormat; an unknown field or a malformed action is an error.
  Result<std::string> ParseUrl() const;
  std::string String() const;
  json::Value ToJson() const;
  Error FromJson(const json::Value& v);
};

TargetURLConfig DefaultConfigFetcherEndpoint(const std::string& agentId);
TargetURLConfig DefaultStatsPusherEndpoint(const std::string& agentId);
TargetURLConfig DefaultErrorReporterEndpoint(const std::string& agentId);
TargetURLConfig DefaultPublisherEndpoint(const std::string& agentId);

struct ModuleLoggers {
  Logger base;
  Logger fmt;
};
// The named logger at debug (verbose) or info level, and its caller-
// reporting companion.
ModuleLoggers LoggerCreate(const std::string& name, bool verbose);

}  // namespace zv
