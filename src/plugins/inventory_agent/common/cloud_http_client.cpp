#include "plugins/inventory_agent/common/cloud_http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include "core/logger.h"

namespace zv {

namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (c == ' ' || c == '\t') return std::string(name);  // not a token: left as is
    c = upper ? char(std::toupper(static_cast<unsigned char>(c))) : char(std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

std::string StatusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Request Entity Too Large";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

std::string HttpResponse::Header(std::string_view name) const {
  std::string key = CanonicalHeaderKey(name);
  for (const auto& [k, v] : headers)
    if (k == key) return v;
  return "";
}

// One connection cache (with DNS and TLS sessions) for every thread.
struct CloudHttpClient::Shared {
  CURLSH* sh = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  Shared() {
    sh = curl_share_init();
    curl_share_setopt(sh, CURLSHOPT_LOCKFUNC, +[](CURL*, curl_lock_data d, curl_lock_access, void* p) {
      static_cast<Shared*>(p)->locks[size_t(d)].lock();
    });
    curl_share_setopt(sh, CURLSHOPT_UNLOCKFUNC, +[](CURL*, curl_lock_data d, void* p) {
      static_cast<Shared*>(p)->locks[size_t(d)].unlock();
    });
    curl_share_setopt(sh, CURLSHOPT_USERDATA, this);
    curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Shared() { curl_share_cleanup(sh); }
};

CloudHttpClient::CloudHttpClient(CloudHttpClientOptions opts) : opts_(opts) {
  GlobalInit();
  shared_ = std::make_shared<Shared>();
}

CloudHttpClient::~CloudHttpClient() = default;

Error CloudHttpClient::Init(const std::string& network) {
  if (network != "tcp" && network != "tcp4" && network != "tcp6")
    return Error::New("invalid network type '" + network + "'. Must be tcp, tcp4, or tcp6");
  network_ = network;
  return {};
}

void CloudHttpClient::Close() {
  // Requests in flight keep the old cache until they end.
  std::lock_guard lk(mu_);
  shared_ = std::make_shared<Shared>();
}

namespace {

struct Transfer {
  HttpResponse resp;
  const ContextPtr* ctx;
};

size_t OnBody(char* p, size_t size, size_t n, void* ud) {
  static_cast<Transfer*>(ud)->resp.body.append(p, size * n);
  return size * n;
}

size_t OnHeader(char* p, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  std::string_view line(p, size * n);
  if (line.rfind("HTTP/", 0) == 0) {
    t->resp.headers.clear();  // a new response (after a redirect or 100)
    return size * n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string_view v = line.substr(colon + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ')) v.remove_suffix(1);
    t->resp.headers.emplace_back(CanonicalHeaderKey(line.substr(0, colon)), std::string(v));
  }
  return size * n;
}

int OnProgress(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(ud);
  return (*t->ctx && (*t->ctx)->IsDone()) ? 1 : 0;
}

}  // namespace

Result<HttpResponse> CloudHttpClient::Do(const ContextPtr& ctx, const HttpRequest& req) {
  if (ctx && ctx->IsDone()) return ctx->Err();
  std::shared_ptr<Shared> shared;
  {
    std::lock_guard lk(mu_);
    shared = shared_;
  }
  CURL* h = curl_easy_init();
  if (!h) return Error::New("http: could not create a request");
  Transfer t{{}, &ctx};
  curl_slist* headers = nullptr;
  for (const auto& [k, v] : req.headers) {
    // Header values can come from the backend: CR or LF would forge lines.
    if (k.find_first_of("\r\n") != std::string::npos || v.find_first_of("\r\n") != std::string::npos) {
      GetOrCreateLogger("http client", Level::Info)
          .Warn("dropped a request header holding CR or LF", {F("header", CanonicalHeaderKey(k.substr(0, k.find_first_of("\r\n"))))});
      continue;
    }
    headers = curl_slist_append(headers, (CanonicalHeaderKey(k) + ": " + v).c_str());
  }
  headers = curl_slist_append(headers, "Expect:");  // no "100 Continue" round trip
  curl_easy_setopt(h, CURLOPT_SHARE, shared->sh);
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  if (req.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(req.body.size()));
    if (req.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, long(opts_.connectTimeout.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, long(opts_.requestTimeout.count()));
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, long(opts_.keepAlive.count()));
  curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, long(opts_.keepAlive.count()));
  curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, long(opts_.idleConnTimeout.count()));
  curl_easy_setopt(h, CURLOPT_MAXCONNECTS, opts_.maxIdleConns);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_UNRESTRICTED_AUTH, 0L);
  curl_easy_setopt(h, CURLOPT_IPRESOLVE, network_ == "tcp4"   ? CURL_IPRESOLVE_V4
                                          : network_ == "tcp6" ? CURL_IPRESOLVE_V6
                                                               : CURL_IPRESOLVE_WHATEVER);
  // libcurl ignores an upper-case HTTP_PROXY on purpose; agents in
  // containers are usually given exactly that.
  std::string proxy;
  if (req.url.rfind("http://", 0) == 0 && Env("http_proxy").empty()) proxy = Env("HTTP_PROXY");
  if (!proxy.empty()) {
    curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
    std::string noProxy = Env("NO_PROXY").empty() ? Env("no_proxy") : Env("NO_PROXY");
    if (!noProxy.empty()) curl_easy_setopt(h, CURLOPT_NOPROXY, noProxy.c_str());
  }
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  if (rc == CURLE_ABORTED_BY_CALLBACK && ctx && ctx->IsDone()) return ctx->Err();
  if (rc != CURLE_OK) {
    std::string why = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    return Error::New(req.method + " " + req.url + ": " + why);
  }
  t.resp.status = int(status);
  return std::move(t.resp);
}

}  // namespace zv
