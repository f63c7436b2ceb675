#pragma once
// The collector "URL": one HTTP(S) request per collection item, the body as
// the item's data. Relative URLs go to the task's target, the task's auth
// record gives the Authorization header, transient failures are tried three
// times in all, bodies stop at 10 MiB. Runs on side-job workers, several at
// once; they share one HTTP client and the "url collector" counters.
//
// Two failures are final at once: a URL that Go's HTTP client would not
// make a request of (596, nothing sent), and an answer whose body fails
// after its head arrived (593), whatever its status.
//
// Credentials stay with the host they were given for: they are dropped on
// a redirect to any other host, certificates and host names are always
// verified, and header lines holding CR or LF are refused.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "core/counters.h"
#include "json/json.h"
#include "plugins/inventory_agent/common/http_client.h"
#include "plugins/inventory_agent/tasks/collector.h"

namespace zv {

inline constexpr const char* kUrlCollectorType = "URL";
inline constexpr size_t kUrlMaxBodyBytes = 10485760;
inline constexpr int kCodeUrlTransport = 592;
inline constexpr int kCodeUrlReadBody = 593;
inline constexpr int kCodeUrlBuild = 596;

struct UrlParams {
  std::string Url;
  std::string Method;
  std::vector<std::string> Headers;
  std::string Body;

  Error FromJson(const json::Value& v);
  // "{Url:%s Method:%s Headers:[...] Body:%s}" with the URL and the header
  // lines redacted.
  std::string String() const;
};

struct UrlCollectorCounters {
  std::atomic<uint64_t> requests{0}, attempts{0}, success{0}, failedTransport{0}, failedHTTP{0}, failedCancel{0},
      readErrors{0};
};
UrlCollectorCounters& UrlCounters();
CCounterDbPtr UrlCollectorCounterDb();

// Absolute http:// or https:// (lower case) as given; anything else a path
// on the target: "%s://%s:%d%s" with its protocol (http when empty) and
// port, or without the port when it is not positive.
std::string resolveURL(const std::string& url, const Target& target);
// A query holding any of [ ] " < > { } \ ^ ` | or a blank is written anew:
// parameters sorted by name, percent-encoded; otherwise, or when the URL
// does not parse, the URL as given.
std::string normalizeQueryURL(const std::string& url);

// The process's client for URL collections (10 s per request, credentials
// only to the same host on redirects, certificates verified against the
// system's store or, when ZV_URL_CA_FILE names one, that PEM bundle).
std::shared_ptr<HttpClient> SharedUrlHttpClient();
// The settings it is made with.
struct CloudHttpClientOptions;
CloudHttpClientOptions UrlHttpClientOptions();

// The registered factory; Services.Http (when set) replaces the shared
// client.
Result<std::unique_ptr<Collector>> newUrlCollector(const CollectFactoryParams& p);
// Registers "URL" with its counter group; idempotent.
void RegisterUrlCollector();

}  // namespace zv
