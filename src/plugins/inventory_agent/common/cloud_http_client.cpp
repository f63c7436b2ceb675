#include "plugins/inventory_agent/common/cloud_http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <optional>

#include "plugins/inventory_agent/common/redact.h"

namespace zv {

namespace {

using Clock = std::chrono::steady_clock;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char UpperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = LowerAscii(c);
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool IsTokenByte(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool IsToken(std::string_view s) {
  return !s.empty() &&
         std::all_of(s.begin(), s.end(), [](char c) { return IsTokenByte(static_cast<unsigned char>(c)); });
}

// Control bytes other than a tab would end or split the header line.
bool IsValidFieldValue(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7f;
  });
}

template <typename T, void (*Free)(T*)>
struct CurlDeleter {
  void operator()(T* p) const { Free(p); }
};
using UrlPtr = std::unique_ptr<CURLU, CurlDeleter<CURLU, curl_url_cleanup>>;
using SlistPtr = std::unique_ptr<curl_slist, CurlDeleter<curl_slist, curl_slist_free_all>>;

std::optional<std::string> UrlPart(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* s = nullptr;
  if (curl_url_get(u, part, &s, flags) != CURLUE_OK || !s) return std::nullopt;
  std::string out(s);
  curl_free(s);
  return out;
}

struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // lower case, IPv6 without brackets
  std::string port;    // the scheme's default when absent
};

Result<UrlParts> ParseUrl(const std::string& url) {
  UrlPtr u(curl_url());
  if (!u) return Error::New("out of memory");
  if (auto rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK)
    return Error::New(curl_url_strerror(rc));
  UrlParts p;
  p.scheme = Lower(UrlPart(u.get(), CURLUPART_SCHEME).value_or(""));
  p.host = Lower(UrlPart(u.get(), CURLUPART_HOST).value_or(""));
  if (p.host.size() >= 2 && p.host.front() == '[' && p.host.back() == ']') p.host = p.host.substr(1, p.host.size() - 2);
  p.port = UrlPart(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("");
  return p;
}

// 16-byte form; IPv4 as IPv4-mapped IPv6 so both families compare alike.
std::optional<std::array<uint8_t, 16>> ParseIp(const std::string& s) {
  std::array<uint8_t, 16> ip{};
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

bool IsV4Mapped(const std::array<uint8_t, 16>& ip) {
  static const uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(ip.data(), kPrefix, 12) == 0;
}

bool IsLoopback(const std::array<uint8_t, 16>& ip) {
  if (IsV4Mapped(ip)) return ip[12] == 127;
  static const std::array<uint8_t, 16> kV6Loopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return ip == kV6Loopback;
}

struct Cidr {
  std::array<uint8_t, 16> net;
  int bits;  // over the 16-byte form
  bool Contains(const std::array<uint8_t, 16>& ip) const {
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
  if (!ip || len.empty() || len.size() > 3 ||
      !std::all_of(len.begin(), len.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  int bits = std::atoi(std::string(len).c_str());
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
  if (colon == std::string::npos || s.find(':') != colon) return false;
  host = s.substr(0, colon);
  port = s.substr(colon + 1);
  return true;
}

bool NoProxyMatches(const std::string& noProxy, const std::string& host, const std::string& port,
                    const std::optional<std::array<uint8_t, 16>>& ip) {
  size_t start = 0;
  while (start <= noProxy.size()) {
    size_t comma = noProxy.find(',', start);
    if (comma == std::string::npos) comma = noProxy.size();
    std::string p = Lower(Trim(std::string_view(noProxy).substr(start, comma - start)));
    start = comma + 1;
    if (p.empty()) continue;
    if (p == "*") return true;
    if (auto cidr = ParseCidr(p)) {
      if (ip && cidr->Contains(*ip)) return true;
      continue;
    }
    std::string phost, pport;
    if (!SplitHostPort(p, phost, pport)) {
      phost = p;
      pport.clear();
    } else if (phost.empty()) {
      continue;
    }
    if (auto pip = ParseIp(phost)) {
      if (ip && *pip == *ip && (pport.empty() || pport == port)) return true;
      continue;
    }
    if (phost.rfind("*.", 0) == 0) phost = phost.substr(1);
    bool matchHost = phost.front() != '.';
    if (matchHost) phost = "." + phost;
    bool suffix = host.size() >= phost.size() && host.compare(host.size() - phost.size(), phost.size(), phost) == 0;
    if ((suffix || (matchHost && host == phost.substr(1))) && (pport.empty() || pport == port)) return true;
  }
  return false;
}

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string GetenvAny(const char* upper, const char* lower) {
  std::string v = Getenv(upper);
  return v.empty() ? Getenv(lower) : v;
}

// Go's urlErrorOp: "POST" -> "Post".
std::string OpName(const std::string& method) {
  std::string op = Lower(method);
  if (!op.empty()) op[0] = UpperAscii(op[0]);
  return op;
}

// Same-host-or-subdomain test that keeps credentials on a redirect.
bool IsDomainOrSubdomain(const std::string& sub, const std::string& parent) {
  if (sub == parent) return true;
  if (sub.find_first_of(":%") != std::string::npos) return false;
  return sub.size() > parent.size() && sub.compare(sub.size() - parent.size(), parent.size(), parent) == 0 &&
         sub[sub.size() - parent.size() - 1] == '.';
}

// Go's rule for a redirect to another host, not the redaction list.
bool DroppedOnRedirect(const std::string& canonical) {
  return canonical == "Authorization" || canonical == "Www-Authenticate" || canonical == "Cookie" ||
         canonical == "Cookie2";
}

long Millis(Duration d) { return static_cast<long>(std::chrono::ceil<std::chrono::milliseconds>(d).count()); }
long SecondsAtLeastOne(Duration d) {
  return std::max<long>(1, static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(d).count()));
}

// What one transfer (one hop of a redirect chain) collects.
struct HopState {
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  size_t maxBody = 0;
  size_t maxHeaderBytes = 0;
  size_t headerBytes = 0;
  bool bodyTooLarge = false;
  bool headersTooLarge = false;
  bool bodyStarted = false;
  bool connReady = false;
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<HopState*>(user);
  size_t len = size * n;
  s->bodyStarted = true;
  if (s->body.size() + len > s->maxBody) {
    s->bodyTooLarge = true;
    return 0;
  }
  s->body.append(data, len);
  return len;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<HopState*>(user);
  size_t len = size * n;
  // Trailers after a chunked body are not part of the header block.
  if (s->bodyStarted) return len;
  s->headerBytes += len;
  if (s->headerBytes > s->maxHeaderBytes) {
    s->headersTooLarge = true;
    return 0;
  }
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // Each status line (interim 1xx answers included) starts a new block.
  if (line.rfind("HTTP/", 0) == 0) {
    s->headers.clear();
    s->headerBytes = len;
    return len;
  }
  if (line.empty()) return len;
  if (line.front() == ' ' || line.front() == '\t') {
    if (!s->headers.empty()) {
      auto& v = s->headers.back().second;
      auto more = Trim(line);
      if (!v.empty() && !more.empty()) v += ' ';
      v += more;
    }
    return len;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  s->headers.emplace_back(CanonicalHeaderKey(Trim(line.substr(0, colon))), std::string(Trim(line.substr(colon + 1))));
  return len;
}

int OnConnectionReady(void* user, char*, char*, int, int) {
  static_cast<HopState*>(user)->connReady = true;
  return CURL_PREREQFUNC_OK;
}

// A context callback may still be running on the cancelling thread after
// Unregister returns, so it reaches the multi handle only through this.
struct Waker {
  std::mutex mu;
  CURLM* multi = nullptr;
  void Wake() {
    std::lock_guard lk(mu);
    if (multi) curl_multi_wakeup(multi);
  }
  void Detach() {
    std::lock_guard lk(mu);
    multi = nullptr;
  }
};

// Each pooled handle runs one transfer at a time. Its multi handle owns the
// connection cache: libcurl's shared connection cache is not safe across
// threads (KNOWN_BUGS, curl issue 9404), so threads share pooled handles
// instead of one cache.
struct PooledHandle {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  Clock::time_point idleSince;
  // Sockets opened by the current transfer and not closed yet. libcurl
  // keeps the close callback with the connection, so it points here, at
  // state that outlives every connection of the multi handle.
  std::vector<curl_socket_t> fresh;
  ~PooledHandle() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
};

int OnSocketOpened(void* user, curl_socket_t fd, curlsocktype) {
  static_cast<PooledHandle*>(user)->fresh.push_back(fd);
  return CURL_SOCKOPT_OK;
}

int OnSocketClose(void* user, curl_socket_t fd) {
  std::erase(static_cast<PooledHandle*>(user)->fresh, fd);
  return ::close(fd);
}

bool AnyConnected(const std::vector<curl_socket_t>& fds) {
  return std::any_of(fds.begin(), fds.end(), [](curl_socket_t fd) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    return ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0;
  });
}

constexpr long kConnsPerHandle = 2;

enum class Abort { None, Canceled, TlsTimeout, MultiError };

}  // namespace

struct CloudHttpClient::Impl {
  CloudHttpClientOptions opts;
  long ipResolve = CURL_IPRESOLVE_WHATEVER;
  ProxyConfig proxy;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> shareLocks;
  std::mutex poolMu;
  std::vector<std::unique_ptr<PooledHandle>> idle;
  size_t maxIdleHandles = 1;

  ~Impl() {
    idle.clear();
    if (share) curl_share_cleanup(share);
  }

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->shareLocks[data].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) { static_cast<Impl*>(user)->shareLocks[data].unlock(); }

  Error Setup() {
    share = curl_share_init();
    if (!share) return Error::New("curl_share_init failed");
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Impl::Lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Impl::Unlock);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    maxIdleHandles = static_cast<size_t>(std::max<long>(1, opts.maxIdleConns / kConnsPerHandle));
    return {};
  }

  // Handles idle longer than the idle time-out, moved out for closing
  // outside the lock.
  void TakeExpired(Clock::time_point now, std::vector<std::unique_ptr<PooledHandle>>& out) {
    auto keep = std::stable_partition(idle.begin(), idle.end(),
                                      [&](const auto& h) { return now - h->idleSince < opts.idleConnTimeout; });
    std::move(keep, idle.end(), std::back_inserter(out));
    idle.erase(keep, idle.end());
  }

  std::unique_ptr<PooledHandle> Checkout() {
    std::vector<std::unique_ptr<PooledHandle>> expired;
    std::unique_ptr<PooledHandle> h;
    {
      std::lock_guard lk(poolMu);
      TakeExpired(Clock::now(), expired);
      if (!idle.empty()) {
        h = std::move(idle.back());
        idle.pop_back();
      }
    }
    if (h) return h;
    h = std::make_unique<PooledHandle>();
    h->multi = curl_multi_init();
    h->easy = curl_easy_init();
    if (!h->multi || !h->easy) return nullptr;
    curl_multi_setopt(h->multi, CURLMOPT_MAXCONNECTS, kConnsPerHandle);
    // curl_easy_reset keeps the share, so it is attached once.
    curl_easy_setopt(h->easy, CURLOPT_SHARE, share);
    return h;
  }

  void Return(std::unique_ptr<PooledHandle> h) {
    std::vector<std::unique_ptr<PooledHandle>> drop;
    {
      std::lock_guard lk(poolMu);
      auto now = Clock::now();
      TakeExpired(now, drop);
      if (idle.size() < maxIdleHandles) {
        h->idleSince = now;
        idle.push_back(std::move(h));
      }
    }
  }

  void CloseIdle() {
    std::vector<std::unique_ptr<PooledHandle>> drop;
    std::lock_guard lk(poolMu);
    drop.swap(idle);
  }

  Logger Log() const { return opts.logger ? opts.logger : GetOrCreateLogger("inventory-agent", Level::Info); }
};

CloudHttpClient::CloudHttpClient() = default;
CloudHttpClient::CloudHttpClient(CloudHttpClientOptions opts) : opts_(std::move(opts)) {}
CloudHttpClient::~CloudHttpClient() = default;

Error CloudHttpClient::Init(const std::string& network) {
  network_ = network;
  long ipResolve = CURL_IPRESOLVE_WHATEVER;
  if (network == "tcp4") {
    ipResolve = CURL_IPRESOLVE_V4;
  } else if (network == "tcp6") {
    ipResolve = CURL_IPRESOLVE_V6;
  } else if (network != "tcp") {
    return Error::Format("invalid network type '{}'. Must be tcp, tcp4, or tcp6", network);
  }
  GlobalInit();
  auto impl = std::make_shared<Impl>();
  impl->opts = opts_;
  impl->ipResolve = ipResolve;
  impl->proxy = ProxyConfig::FromEnvironment();
  if (auto err = impl->Setup()) return err;
  impl_ = std::move(impl);
  return {};
}

void CloudHttpClient::Close() {
  if (auto impl = impl_) impl->CloseIdle();
}

Result<HttpResponse> CloudHttpClient::Do(const ContextPtr& ctx, const HttpRequest& req) {
  std::shared_ptr<Impl> impl = impl_;
  const std::string method = req.method.empty() ? "GET" : req.method;
  const std::string op = OpName(method);
  std::string url = req.url;
  auto fail = [&](const std::string& msg) { return Error::New(op + " " + Quote(RedactURL(url)) + ": " + msg); };
  auto ctxFail = [&] {
    Error e = ctx->Err();
    return Error::WithCause(op + " " + Quote(RedactURL(url)) + ": " + e.Message(), e);
  };

  if (!impl) return fail("the HTTP client was not initialized");
  if (!IsToken(method)) return Error::New("net/http: invalid method " + Quote(method));
  if (ctx && ctx->IsDone()) return ctxFail();
  const auto& opts = impl->opts;

  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& [name, value] : req.headers) {
    if (!IsToken(name) || !IsValidFieldValue(value)) {
      // Never the value, and only the name up to its first bad byte, which
      // may be where a value was glued on.
      auto bad =
          std::find_if(name.begin(), name.end(), [](char c) { return !IsTokenByte(static_cast<unsigned char>(c)); });
      impl->Log().Warn("HTTP request header dropped: invalid character in its name or value",
                       {F("header", std::string(name.begin(), bad))});
      continue;
    }
    std::string key = CanonicalHeaderKey(name);
    if (key == "Host" || key == "Content-Length" || key == "Transfer-Encoding" || key == "Trailer") continue;
    headers.emplace_back(std::move(key), std::string(Trim(value)));
  }
  auto has = [&](std::string_view key) {
    return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return h.first == key; });
  };
  const bool callerAcceptEncoding = has("Accept-Encoding");

  std::optional<Clock::time_point> deadline;
  if (opts.requestTimeout > Duration::zero()) deadline = Clock::now() + opts.requestTimeout;

  auto handle = impl->Checkout();
  if (!handle) return fail("cannot create a curl handle");
  CURL* easy = handle->easy;
  CURLM* multi = handle->multi;

  auto waker = std::make_shared<Waker>();
  waker->multi = multi;
  uint64_t ctxHook = ctx ? ctx->OnDone([waker] { waker->Wake(); }) : 0;
  struct Cleanup {
    const ContextPtr& ctx;
    uint64_t id;
    std::shared_ptr<Waker> waker;
    ~Cleanup() {
      if (ctx) ctx->Unregister(id);
      waker->Detach();
    }
  } cleanup{ctx, ctxHook, waker};

  std::string hopMethod = method;
  bool sendBody = true;
  bool stripSensitive = false;
  std::string initialHost;

  Result<HttpResponse> result = Error::New("unreachable");
  for (int redirects = 0;; ++redirects) {
    auto parts = ParseUrl(url);
    if (!parts.ok()) {
      result = fail(parts.error().Message());
      break;
    }
    if (parts->scheme != "http" && parts->scheme != "https") {
      result = fail("unsupported protocol scheme " + Quote(parts->scheme));
      break;
    }
    if (redirects == 0) {
      initialHost = parts->host;
    } else if (!stripSensitive && !IsDomainOrSubdomain(parts->host, initialHost)) {
      stripSensitive = true;
    }
    const std::string proxy = impl->proxy.ProxyFor(url);
    const bool secure = parts->scheme == "https";

    curl_easy_reset(easy);
    char errbuf[CURL_ERROR_SIZE] = {0};
    HopState st;
    st.maxBody = opts.maxResponseBytes;
    st.maxHeaderBytes = opts.maxResponseHeaderBytes;

    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(easy, CURLOPT_IPRESOLVE, impl->ipResolve);
    // libcurl's connect time-out spans TCP and TLS together; the TLS part is
    // bounded separately by the watchdog in the transfer loop below.
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, Millis(opts.connectTimeout + opts.tlsHandshakeTimeout));
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, SecondsAtLeastOne(opts.keepAlive));
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, SecondsAtLeastOne(opts.keepAlive));
    curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, SecondsAtLeastOne(opts.idleConnTimeout));
    curl_easy_setopt(easy, CURLOPT_EXPECT_100_TIMEOUT_MS, Millis(opts.expectContinueTimeout));
    // An explicit value, even empty, stops libcurl from reading the proxy
    // variables itself (it ignores HTTP_PROXY, which Go honours).
    curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
    if (!opts.caFile.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, opts.caFile.c_str());
    SlistPtr resolve;
    for (const auto& r : opts.resolve) resolve.reset(curl_slist_append(resolve.release(), r.c_str()));
    if (resolve) curl_easy_setopt(easy, CURLOPT_RESOLVE, resolve.get());
    if (!callerAcceptEncoding) curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");

    const bool withBody =
        sendBody && (!req.body.empty() || hopMethod == "POST" || hopMethod == "PUT" || hopMethod == "PATCH");
    if (hopMethod == "HEAD") {
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (withBody) {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, req.body.data());
      if (hopMethod != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, hopMethod.c_str());
    } else if (hopMethod == "GET") {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else {
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, hopMethod.c_str());
    }

    SlistPtr list;
    auto add = [&](const std::string& line) { list.reset(curl_slist_append(list.release(), line.c_str())); };
    for (const auto& [key, value] : headers) {
      if (stripSensitive && DroppedOnRedirect(key)) continue;
      // "Name:" would tell libcurl to remove the header; "Name;" sends it empty.
      add(value.empty() ? key + ";" : key + ": " + value);
    }
    // Headers libcurl adds on its own, which Go's client does not send.
    if (!has("Accept")) add("Accept:");
    if (!has("Expect")) add("Expect:");
    if (withBody && !has("Content-Type")) add("Content-Type:");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list.get());

    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &OnBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &st);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &OnHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &st);
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &OnConnectionReady);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, &st);
    handle->fresh.clear();
    curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, &OnSocketOpened);
    curl_easy_setopt(easy, CURLOPT_SOCKOPTDATA, handle.get());
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &OnSocketClose);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, handle.get());

    if (deadline) {
      auto left = *deadline - Clock::now();
      if (left <= Duration::zero()) {
        result = fail("request timed out after " + FormatDuration(opts.requestTimeout));
        break;
      }
      curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, std::max(1L, Millis(left)));
    }

    // The multi interface lets a context cancellation wake the wait at once
    // instead of at libcurl's next progress tick.
    const bool watchHandshake = secure || !proxy.empty();
    std::optional<Clock::time_point> handshakeLimit;
    Abort abort = Abort::None;
    CURLcode code = CURLE_OK;
    curl_multi_add_handle(multi, easy);
    for (bool done = false; !done;) {
      int running = 0;
      if (curl_multi_perform(multi, &running) != CURLM_OK) {
        abort = Abort::MultiError;
        break;
      }
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
        if (m->msg == CURLMSG_DONE) {
          code = m->data.result;
          done = true;
        }
      }
      if (done) break;
      if (ctx && ctx->IsDone()) {
        abort = Abort::Canceled;
        break;
      }
      long waitMs = 1000;
      // A new socket is connected but the request cannot go yet: the TLS
      // handshake (or a proxy tunnel) is under way. libcurl 7.88 reports the
      // connect time only once TLS is done too, so the socket is asked.
      if (watchHandshake && !st.connReady) {
        auto now = Clock::now();
        if (!handshakeLimit && AnyConnected(handle->fresh)) handshakeLimit = now + opts.tlsHandshakeTimeout;
        if (handshakeLimit) {
          if (now >= *handshakeLimit) {
            abort = Abort::TlsTimeout;
            break;
          }
          waitMs = std::min(waitMs, std::max(1L, Millis(*handshakeLimit - now)));
        }
      }
      if (curl_multi_poll(multi, nullptr, 0, static_cast<int>(waitMs), nullptr) != CURLM_OK) {
        abort = Abort::MultiError;
        break;
      }
    }
    // Removing an unfinished transfer closes its connection.
    curl_multi_remove_handle(multi, easy);

    if (abort == Abort::Canceled) {
      result = ctxFail();
      break;
    }
    if (abort == Abort::TlsTimeout) {
      result = fail("net/http: TLS handshake timeout");
      break;
    }
    if (abort == Abort::MultiError) {
      result = fail("curl multi interface failure");
      break;
    }
    if (code != CURLE_OK) {
      if (st.bodyTooLarge) {
        result = fail("response body exceeds limit of " + std::to_string(opts.maxResponseBytes) + " bytes");
      } else if (st.headersTooLarge) {
        result = fail("server response headers exceeded " + std::to_string(opts.maxResponseHeaderBytes) + " bytes");
      } else if (code == CURLE_OPERATION_TIMEDOUT && deadline && Clock::now() >= *deadline) {
        result = fail("request timed out after " + FormatDuration(opts.requestTimeout));
      } else if (ctx && ctx->IsDone()) {
        result = ctxFail();
      } else {
        result = fail(errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(code)));
      }
      break;
    }

    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    const char* location = nullptr;
    curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location);
    const bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    if (!redirect || !location || !*location) {
      HttpResponse resp;
      resp.status = static_cast<int>(status);
      resp.headers = std::move(st.headers);
      resp.body = std::move(st.body);
      resp.url = url;
      // The body was decoded here, so the encoding no longer describes it.
      if (!callerAcceptEncoding && EqualFold(resp.Header("Content-Encoding"), "gzip")) {
        std::erase_if(resp.headers,
                      [](const auto& h) { return h.first == "Content-Encoding" || h.first == "Content-Length"; });
      }
      result = std::move(resp);
      break;
    }
    std::string next = location;
    if (redirects >= opts.maxRedirects) {
      url = next;
      result = fail("stopped after " + std::to_string(opts.maxRedirects) + " redirects");
      break;
    }
    // Go's rules: 301, 302 and 303 continue without the body, as GET unless
    // the method was GET or HEAD; 307 and 308 repeat method and body.
    if (status == 301 || status == 302 || status == 303) {
      sendBody = false;
      if (hopMethod != "GET" && hopMethod != "HEAD") hopMethod = "GET";
    }
    url = std::move(next);
  }
  impl->Return(std::move(handle));
  return result;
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
  auto parts = ParseUrl(url);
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
  auto ip = ParseIp(host);
  if (ip && IsLoopback(*ip)) return "";
  if (NoProxyMatches(noProxy, host, parts->port, ip)) return "";
  return *proxy;
}

std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (EqualFold(k, name)) return v;
  return "";
}

std::string HttpResponse::StatusText() const { return zv::StatusText(status); }

std::string CanonicalHeaderKey(std::string_view key) {
  std::string out(key);
  if (!std::all_of(out.begin(), out.end(), [](char c) { return IsTokenByte(static_cast<unsigned char>(c)); }))
    return out;
  bool upper = true;
  for (auto& c : out) {
    c = upper ? UpperAscii(c) : LowerAscii(c);
    upper = c == '-';
  }
  return out;
}

std::string StatusText(int code) {
  static const std::pair<int, const char*> kTable[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Request Entity Too Large"},
      {414, "Request URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Requested Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  auto it =
      std::lower_bound(std::begin(kTable), std::end(kTable), code, [](const auto& e, int c) { return e.first < c; });
  return it != std::end(kTable) && it->first == code ? it->second : "";
}

}  // namespace zv
