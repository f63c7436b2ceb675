#pragma once
// The one HTTP client every backend module shares: libcurl with a shared
// connection cache, proxy from the environment, HTTP/2 when offered, fixed
// time-outs, certificates always verified. Safe for concurrent requests.
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace zv {

struct HttpRequest {
  std::string method = "POST";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct HttpResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // canonical names
  std::string body;
  std::string Header(std::string_view name) const;
};

struct CloudHttpClientOptions {
  std::chrono::milliseconds connectTimeout{30000};
  std::chrono::milliseconds requestTimeout{30000};
  std::chrono::seconds keepAlive{30};
  std::chrono::seconds idleConnTimeout{90};
  long maxIdleConns = 100;
};

// "x-api-key" -> "X-Api-Key".
std::string CanonicalHeaderKey(std::string_view name);
// The standard reason phrase, or "" for an unknown code.
std::string StatusText(int code);

class CloudHttpClient {
 public:
  explicit CloudHttpClient(CloudHttpClientOptions opts = {});
  ~CloudHttpClient();
  CloudHttpClient(const CloudHttpClient&) = delete;
  CloudHttpClient& operator=(const CloudHttpClient&) = delete;

  // "invalid network type '%s'. Must be tcp, tcp4, or tcp6"
  Error Init(const std::string& network);
  // Any thread. The context ends the request early with its own error.
  Result<HttpResponse> Do(const ContextPtr& ctx, const HttpRequest& req);
  // Drops the idle pooled connections.
  void Close();
  const std::string& Network() const { return network_; }

 private:
  struct Shared;
  CloudHttpClientOptions opts_;
  std::string network_ = "tcp";
  std::shared_ptr<Shared> shared_;
  std::mutex mu_;
};

}  // namespace zv
