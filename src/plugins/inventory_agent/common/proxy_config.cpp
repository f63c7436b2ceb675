// Proxy selection for the backend HTTP client: the environment variables,
// NO_PROXY matching and the loopback exception. No state of its own; safe
// on any thread.
#include "plugins/inventory_agent/common/proxy_config.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

namespace zv {

namespace {

// Only ASCII letters change, whatever the locale; other bytes pass through as they are.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The result is a view into the argument, so the argument's buffer must outlive it.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlPtr = std::unique_ptr<CURLU, UrlDeleter>;

// libcurl allocates the part it returns, so it is copied and released with curl_free. An absent
// part gives nullopt, which callers turn into "".
std::optional<std::string> UrlPart(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* s = nullptr;
  if (curl_url_get(u, part, &s, flags) != CURLUE_OK || !s) return std::nullopt;
  std::string out(s);
  curl_free(s);
  return out;
}

using Ip = std::array<uint8_t, 16>;

// 16-byte form; IPv4 as IPv4-mapped IPv6 so both families compare alike.
std::optional<Ip> ParseIp(const std::string& s) {
  Ip ip{};
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    ip[10] = ip[11] = 0xff;
    std::memcpy(ip.data() + 12, &v4, 4);
    return ip;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    std::memcpy(ip.data(), &v6, 16);
    return ip;
  }
  return std::nullopt;
}

bool IsV4Mapped(const Ip& ip) {
  static const uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(ip.data(), kPrefix, 12) == 0;
}

bool IsLoopback(const Ip& ip) {
  if (IsV4Mapped(ip)) return ip[12] == 127;
  static const Ip kV6Loopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return ip == kV6Loopback;
}

struct Cidr {
  Ip net;
  int bits;  // over the 16-byte form
  bool Contains(const Ip& ip) const {
    // Compares bit by bit from the most significant end. With bits at 0 the loop does not run and
    // every address is contained.
    for (int i = 0; i < bits; ++i) {
      int mask = 0x80 >> (i % 8);
      if ((net[i / 8] & mask) != (ip[i / 8] & mask)) return false;
    }
    return true;
  }
};

std::optional<Cidr> ParseCidr(const std::string& s) {
  auto slash = s.find('/');
  if (slash == std::string::npos) return std::nullopt;
  auto ip = ParseIp(s.substr(0, slash));
  std::string_view len = std::string_view(s).substr(slash + 1);
  // At most three digits and no sign, so atoi below cannot overflow or return a negative length.
  if (!ip || len.empty() || len.size() > 3 ||
      !std::all_of(len.begin(), len.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  int bits = std::atoi(std::string(len).c_str());
  // The family has to come from the text, since ParseIp gives both families the same 16-byte form.
  bool v4 = s.find(':') == std::string::npos;
  if (bits > (v4 ? 32 : 128)) return std::nullopt;
  return Cidr{*ip, v4 ? bits + 96 : bits};
}

// Go's net.SplitHostPort, reduced to what NO_PROXY entries need.
bool SplitHostPort(const std::string& s, std::string& host, std::string& port) {
  if (!s.empty() && s.front() == '[') {
    auto close = s.find(']');
    if (close == std::string::npos || close + 1 >= s.size() || s[close + 1] != ':') return false;
    host = s.substr(1, close - 1);
    port = s.substr(close + 2);
    return port.find(':') == std::string::npos;
  }
  auto colon = s.rfind(':');
  // More than one colon without brackets is a bare IPv6 address; returning false makes the caller
  // take the whole entry as the host.
  if (colon == std::string::npos || s.find(':') != colon) return false;
  host = s.substr(0, colon);
  port = s.substr(colon + 1);
  return true;
}

// One NO_PROXY entry that is neither "*" nor a CIDR block: an IP address
// or a domain, either with an optional port.
bool HostEntryMatches(const std::string& entry, const std::string& host, const std::string& port,
                      const std::optional<Ip>& ip) {
  std::string phost, pport;
  if (!SplitHostPort(entry, phost, pport)) {
    phost = entry;
    pport.clear();
  } else if (phost.empty()) {
    // An entry such as ":8080" names no host and matches nothing. Leaving here also keeps phost
    // non-empty for the front() call below.
    return false;
  }
  const bool portMatches = pport.empty() || pport == port;
  // Addresses compare by value, not by spelling. An address entry decides here and does not fall
  // through to the suffix match.
  if (auto pip = ParseIp(phost)) return ip && *pip == *ip && portMatches;
  if (phost.rfind("*.", 0) == 0) phost = phost.substr(1);
  // "example.com" covers the domain and its subdomains, ".example.com"
  // only the subdomains.
  bool matchHost = phost.front() != '.';
  // With the leading dot, the suffix test respects label boundaries: "example.com" becomes
  // ".example.com", which matches "api.example.com" but not "badexample.com". The bare domain is
  // compared separately, without the dot.
  if (matchHost) phost = "." + phost;
  bool suffix = host.size() >= phost.size() && host.compare(host.size() - phost.size(), phost.size(), phost) == 0;
  return (suffix || (matchHost && host == phost.substr(1))) && portMatches;
}

bool NoProxyMatches(const std::string& noProxy, const std::string& host, const std::string& port,
                    const std::optional<Ip>& ip) {
  size_t start = 0;
  // The last entry sets start to size + 1, which ends the loop; an empty list makes one pass and
  // skips its empty entry.
  while (start <= noProxy.size()) {
    size_t comma = noProxy.find(',', start);
    if (comma == std::string::npos) comma = noProxy.size();
    std::string entry = Lower(Trim(std::string_view(noProxy).substr(start, comma - start)));
    start = comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (auto cidr = ParseCidr(entry)) {
      if (ip && cidr->Contains(*ip)) return true;
      continue;
    }
    if (HostEntryMatches(entry, host, port, ip)) return true;
  }
  return false;
}

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// A variable set to the empty string counts as unset, so the lower-case name is still consulted.
std::string GetenvAny(const char* upper, const char* lower) {
  std::string v = Getenv(upper);
  return v.empty() ? Getenv(lower) : v;
}

}  // namespace

Result<UrlParts> ParseUrlParts(const std::string& url) {
  UrlPtr u(curl_url());
  if (!u) return Error::New("out of memory");
  if (auto rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK)
    return Error::New(curl_url_strerror(rc));
  UrlParts p;
  p.scheme = Lower(UrlPart(u.get(), CURLUPART_SCHEME).value_or(""));
  p.host = Lower(UrlPart(u.get(), CURLUPART_HOST).value_or(""));
  // libcurl returns an IPv6 host in brackets, which inet_pton rejects: "[::1]" becomes "::1".
  if (p.host.size() >= 2 && p.host.front() == '[' && p.host.back() == ']') p.host = p.host.substr(1, p.host.size() - 2);
  p.port = UrlPart(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("");
  return p;
}

ProxyConfig ProxyConfig::FromEnvironment() {
  ProxyConfig c;
  c.httpProxy = GetenvAny("HTTP_PROXY", "http_proxy");
  c.httpsProxy = GetenvAny("HTTPS_PROXY", "https_proxy");
  c.noProxy = GetenvAny("NO_PROXY", "no_proxy");
  // Under CGI a client's "Proxy:" request header arrives as HTTP_PROXY.
  if (!Getenv("REQUEST_METHOD").empty()) c.httpProxy = Getenv("http_proxy");
  return c;
}

std::string ProxyConfig::ProxyFor(const std::string& url) const {
  auto parts = ParseUrlParts(url);
  // A URL that does not parse gets the same answer as a direct connection; the parse error is not
  // passed on.
  if (!parts.ok()) return "";
  const std::string* proxy = nullptr;
  if (parts->scheme == "https") {
    proxy = &httpsProxy;
  } else if (parts->scheme == "http") {
    proxy = &httpProxy;
  }
  if (!proxy || proxy->empty()) return "";
  const std::string& host = parts->host;
  if (host.empty()) return *proxy;
  if (host == "localhost") return "";
  // Set only when the host is a literal address. Names are not resolved here, so CIDR and address
  // entries do not apply to them.
  auto ip = ParseIp(host);
  if (ip && IsLoopback(*ip)) return "";
  if (NoProxyMatches(noProxy, host, parts->port, ip)) return "";
  return *proxy;
}

}  // namespace zv
