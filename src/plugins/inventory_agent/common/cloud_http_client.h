#pragma once
// The HTTP client every backend module shares: keep-alive connections pooled
// between threads, proxy from the environment, redirects, time-outs and
// cancellation by context, certificates always verified.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/gofmt.h"
#include "log/logger.h"
#include "plugins/inventory_agent/common/http_client.h"
#include "plugins/inventory_agent/common/proxy_config.h"

namespace zv {

struct CloudHttpClientOptions {
  // TCP connect, name resolution included.
  Duration connectTimeout = std::chrono::seconds(30);
  Duration keepAlive = std::chrono::seconds(30);
  // From the end of the TCP connect to the secured connection being ready.
  Duration tlsHandshakeTimeout = std::chrono::seconds(10);
  // Only used when the caller sends "Expect: 100-continue" itself.
  Duration expectContinueTimeout = std::chrono::seconds(1);
  // Whole request, redirects included; zero means none.
  Duration requestTimeout = std::chrono::seconds(30);
  Duration idleConnTimeout = std::chrono::seconds(90);
  int maxIdleConns = 100;
  int maxRedirects = 10;
  // On a redirect to another host, Authorization and cookies are dropped;
  // with this set, a subdomain of the first host still gets them (the
  // backend's own rule), otherwise only the very same host does.
  bool credentialsToSubdomains = true;
  size_t maxResponseBytes = size_t{256} << 20;
  size_t maxResponseHeaderBytes = size_t{1} << 20;
  // Tests only: "host:port:address" entries that bypass name resolution.
  std::vector<std::string> resolve{};
  // Tests only: trust this PEM bundle instead of the system store.
  // Verification of the peer and of the host name stays on either way.
  std::string caFile{};
  // Receives the warnings; the "inventory-agent" logger when empty.
  Logger logger{};
};

// In the cause chain of a request whose final answer's status and headers
// had all arrived when its body failed: cut short, still arriving at the
// request's time limit, undecodable, or over maxResponseBytes. Such an
// error's Cause() is the body's failure alone ("transfer closed with 90
// bytes remaining to read"), without the method and address. A context
// that ends meanwhile is not this: the error stays the context's.
const Error& ErrResponseBodyUnreadable();
// In the cause chain of a request whose answer's body was longer than
// maxResponseBytes; one case of ErrResponseBodyUnreadable.
const Error& ErrResponseBodyTooLarge();

class CloudHttpClient final : public HttpClient {
 public:
  CloudHttpClient();
  explicit CloudHttpClient(CloudHttpClientOptions opts);
  ~CloudHttpClient() override;
  CloudHttpClient(const CloudHttpClient&) = delete;
  CloudHttpClient& operator=(const CloudHttpClient&) = delete;

  // Network "tcp", "tcp4" (IPv4 only) or "tcp6" (IPv6 only). Reads the proxy
  // variables now. Not to be called while requests run.
  Error Init(const std::string& network);
  // Thread-safe. Errors read like Go's: `Post "URL": cause`; a cancelled or
  // expired context gives its own text as cause and stays visible to Is().
  // Statuses other than 2xx are answers, not errors.
  Result<HttpResponse> Do(const ContextPtr& ctx, const HttpRequest& req) override;
  // Closes idle pooled connections; requests in flight keep theirs. Safe
  // while other threads send.
  void Close();
  const std::string& Network() const { return network_; }

 private:
  struct Impl;
  CloudHttpClientOptions opts_;
  std::string network_;
  std::shared_ptr<Impl> impl_;
};

}  // namespace zv
