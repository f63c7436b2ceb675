#pragma once
// What the backend modules need of HTTP: one call that sends a request and
// returns the answer or the error. The libcurl client implements it; tests
// of the modules use the scripted fake in testing/fake_http_client.h.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace zv {

struct HttpRequest {
  std::string method = "POST";  // empty means GET
  std::string url{};
  // Sent in this order with canonical names. A header whose name is not a
  // token or whose value holds CR, LF or another control byte is dropped
  // with a warning. Host, Content-Length, Transfer-Encoding and Trailer are
  // ignored: framing follows the body.
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};  // binary-safe
  // Every header above is a credential of the first host (a device's API
  // key under any name): on a redirect to another host none is sent.
  // Sensitive ones (Authorization, Proxy-Authorization, cookies, and the
  // names the redaction rules know) are dropped there in any case.
  bool headersStayWithHost = false;
};

struct HttpResponse {
  int status = 0;
  // Canonical names, in arrival order, of the final response.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // binary-safe, already decompressed when the client asked for gzip
  std::string url;   // after redirects

  // First value of the header (any case), "" when absent.
  std::string Header(std::string_view name) const;
  // Standard reason phrase of the status ("OK", "Not Found"), "" when unknown.
  std::string StatusText() const;
};

// "x-api-key" -> "X-Api-Key"; a name with a byte outside the token set is
// returned unchanged.
std::string CanonicalHeaderKey(std::string_view key);
// Standard reason phrase, "" for an unknown code.
std::string StatusText(int code);

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Thread-safe. Statuses other than 2xx are answers, not errors; a
  // cancelled or expired context ends the request with its own error.
  virtual Result<HttpResponse> Do(const ContextPtr& ctx, const HttpRequest& req) = 0;
};

}  // namespace zv
