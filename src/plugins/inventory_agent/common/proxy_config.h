#pragma once
// Which proxy a backend request goes through, by Go's net/http rules. The
// HTTP client reads the environment once in Init; afterwards a ProxyConfig
// is plain data that any sending thread may ask.
#include <string>

#include "base/error.h"

namespace zv {

// The parts of an absolute URL that the proxy and redirect rules compare.
struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // lower case, IPv6 without brackets
  std::string port;    // the scheme's default when absent
};

// libcurl's URL parser; its error text when the URL is not absolute or not
// well formed.
Result<UrlParts> ParseUrlParts(const std::string& url);

// HTTP_PROXY or http_proxy for http URLs, HTTPS_PROXY or https_proxy for
// https URLs (the upper-case name first), NO_PROXY or no_proxy for
// exceptions, and never a proxy for "localhost" or a loopback address.
struct ProxyConfig {
  std::string httpProxy{};
  std::string httpsProxy{};
  std::string noProxy{};

  static ProxyConfig FromEnvironment();
  // The proxy URL for the request URL, "" for a direct connection.
  std::string ProxyFor(const std::string& url) const;
};

}  // namespace zv
