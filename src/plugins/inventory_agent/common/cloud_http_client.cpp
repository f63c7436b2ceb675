// The backend HTTP client on libcurl. Do runs on the calling thread and
// follows redirects itself, one hop at a time on an easy handle checked out
// of a pool shared by every calling thread; a context's end is seen from
// whichever thread cancels it and wakes the waiting transfer.
#include "plugins/inventory_agent/common/cloud_http_client.h"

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

#include "base/fiber.h"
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
using SlistPtr = std::unique_ptr<curl_slist, CurlDeleter<curl_slist, curl_slist_free_all>>;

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

// What never follows a redirect to another host: Go's list, the proxy's
// credentials and every header the redaction rules call sensitive (an API
// key is a credential whatever its header is called).
bool DroppedOnRedirect(const std::string& canonical) {
  return canonical == "Authorization" || canonical == "Proxy-Authorization" || canonical == "Www-Authenticate" ||
         canonical == "Cookie" || canonical == "Cookie2" || IsSensitiveHeader(canonical);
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
  // Status of the header block being read, and whether a final (not 1xx)
  // block has been read to its end: from then on a failure is the body's.
  long blockStatus = 0;
  bool headDone = false;
  bool connReady = false;
  // The request's own time limit is the nearest one libcurl was given, so a
  // time-out it reports is that limit, however its clock and ours differ.
  bool requestLimitNearest = false;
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
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // Each status line (interim 1xx answers included) starts a new block,
  // measured against the limit on its own.
  const bool statusLine = line.rfind("HTTP/", 0) == 0;
  if (statusLine) {
    s->headers.clear();
    s->headerBytes = 0;
    s->headDone = false;
    const size_t blank = line.find(' ');
    s->blockStatus = blank == std::string_view::npos ? 0 : std::atol(std::string(line.substr(blank + 1, 3)).c_str());
  }
  s->headerBytes += len;
  if (s->headerBytes > s->maxHeaderBytes) {
    s->headersTooLarge = true;
    return 0;
  }
  if (statusLine) return len;
  if (line.empty()) {
    if (s->blockStatus >= 200) s->headDone = true;
    return len;
  }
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

using Headers = std::vector<std::pair<std::string, std::string>>;

bool HasHeader(const Headers& headers, std::string_view key) {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return h.first == key; });
}

// What stays the same on every hop of one request.
struct Outgoing {
  Headers headers;
  const std::string& body;
  bool hostBound = false;  // HttpRequest::headersStayWithHost
  // The caller chose the encodings, so the body is handed back as it came.
  bool callerAcceptEncoding = false;
  std::optional<Clock::time_point> deadline{};
};

// One request of a redirect chain, as the redirect rules left it.
struct Hop {
  std::string url;
  std::string method;
  bool secure = false;
  // Cleared for good by a 301, 302 or 303.
  bool sendBody = true;
  // Set for good once the chain leaves the first host and its subdomains.
  bool dropCredentials = false;
};

// What one hop brought back. A hop's error holds the text that follows
// `Post "URL": ` and, when the context ended the hop, that context's error
// as its cause.
struct HopAnswer {
  long status = 0;
  std::string location;  // the absolute redirect target libcurl resolved, or ""
  Headers headers;
  std::string body;
};

Error ContextEnded(const ContextPtr& ctx) {
  Error e = ctx->Err();
  return Error::WithCause(e.Message(), e);
}

// The context's callback may still be running on the cancelling thread
// after Unregister returns, so it reaches the multi handle only through a
// Waker, detached here before the handle goes back to the pool.
class WakeOnContextEnd {
 public:
  WakeOnContextEnd(const ContextPtr& ctx, CURLM* multi) : ctx_(ctx), waker_(std::make_shared<Waker>()) {
    waker_->multi = multi;
    if (ctx_) id_ = ctx_->OnDone([waker = waker_] { waker->Wake(); });
  }
  ~WakeOnContextEnd() {
    if (ctx_) ctx_->Unregister(id_);
    waker_->Detach();
  }
  WakeOnContextEnd(const WakeOnContextEnd&) = delete;
  WakeOnContextEnd& operator=(const WakeOnContextEnd&) = delete;

 private:
  const ContextPtr& ctx_;
  std::shared_ptr<Waker> waker_;
  uint64_t id_ = 0;
};

// Go's methods and bodies: HEAD never sends one, POST, PUT and PATCH always
// do (empty if need be), other methods only when there is one. True when a
// body goes out.
bool SetMethodAndBody(CURL* easy, const Hop& hop, const std::string& body) {
  const bool withBody =
      hop.sendBody && (!body.empty() || hop.method == "POST" || hop.method == "PUT" || hop.method == "PATCH");
  if (hop.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (withBody) {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
    if (hop.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  } else if (hop.method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  }
  return withBody;
}

// The header lines for libcurl; the list must outlive the transfer. Off
// the first host, credentials stay behind, and with `hostBound` every
// header of the caller's does.
SlistPtr HeaderLines(const Headers& all, bool dropCredentials, bool hostBound, bool withBody) {
  Headers headers;
  for (const auto& h : all)
    if (!dropCredentials || (!hostBound && !DroppedOnRedirect(h.first))) headers.push_back(h);
  SlistPtr list;
  auto add = [&](const std::string& line) { list.reset(curl_slist_append(list.release(), line.c_str())); };
  for (const auto& [key, value] : headers) {
    // "Name:" would tell libcurl to remove the header; "Name;" sends it empty.
    add(value.empty() ? key + ";" : key + ": " + value);
  }
  // Headers libcurl adds on its own, which Go's client does not send.
  if (!HasHeader(headers, "Accept")) add("Accept:");
  if (!HasHeader(headers, "Expect")) add("Expect:");
  if (withBody && !HasHeader(headers, "Content-Type")) add("Content-Type:");
  return list;
}

void SetCallbacks(PooledHandle& handle, HopState& st) {
  CURL* easy = handle.easy;
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &st);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &st);
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &OnConnectionReady);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, &st);
  handle.fresh.clear();
  curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, &OnSocketOpened);
  curl_easy_setopt(easy, CURLOPT_SOCKOPTDATA, &handle);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &OnSocketClose);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, &handle);
}

// Bounds the TLS handshake (or proxy tunnel) of a new connection: from the
// moment its socket is connected until libcurl is ready to send. libcurl
// 7.88 reports the connect time only once TLS is done too, so the socket is
// asked.
class HandshakeWatch {
 public:
  HandshakeWatch(bool enabled, Duration limit) : enabled_(enabled), limit_(limit) {}
  // False once the handshake has overrun; otherwise shortens waitMs to the
  // time it has left.
  bool InTime(const PooledHandle& handle, const HopState& st, long& waitMs) {
    if (!enabled_ || st.connReady) return true;
    auto now = Clock::now();
    if (!started_ && AnyConnected(handle.fresh)) {
      started_ = true;
      end_ = now + limit_;
    }
    if (!started_) return true;
    if (now >= end_) return false;
    waitMs = std::min(waitMs, std::max(1L, Millis(end_ - now)));
    return true;
  }

 private:
  bool enabled_;
  Duration limit_;
  // Armed once the TCP connection is up (a plain time point and a flag:
  // an optional here trips -Wmaybe-uninitialized at -O2).
  bool started_ = false;
  Clock::time_point end_{};
};

struct TransferEnd {
  Abort abort = Abort::None;
  CURLcode code = CURLE_OK;
};

// Runs the transfer set up on the handle to its end. The multi interface
// lets a context's end wake the wait at once instead of at libcurl's next
// progress tick.
TransferEnd RunTransfer(PooledHandle& handle, const HopState& st, HandshakeWatch& handshake, const ContextPtr& ctx) {
  CURLM* multi = handle.multi;
  TransferEnd end;
  curl_multi_add_handle(multi, handle.easy);
  for (bool done = false; !done;) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      end.abort = Abort::MultiError;
      break;
    }
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
      if (m->msg == CURLMSG_DONE) {
        end.code = m->data.result;
        done = true;
      }
    }
    if (done) break;
    if (ctx && ctx->IsDone()) {
      end.abort = Abort::Canceled;
      break;
    }
    long waitMs = 1000;
    if (!handshake.InTime(handle, st, waitMs)) {
      end.abort = Abort::TlsTimeout;
      break;
    }
    if (curl_multi_poll(multi, nullptr, 0, static_cast<int>(waitMs), nullptr) != CURLM_OK) {
      end.abort = Abort::MultiError;
      break;
    }
  }
  // Removing an unfinished transfer closes its connection.
  curl_multi_remove_handle(multi, handle.easy);
  return end;
}

bool IsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Go's rules: 301, 302 and 303 continue without the body, as GET unless
// the method was GET or HEAD; 307 and 308 repeat method and body.
void ApplyRedirectRules(long status, Hop& hop) {
  if (status == 301 || status == 302 || status == 303) {
    hop.sendBody = false;
    if (hop.method != "GET" && hop.method != "HEAD") hop.method = "GET";
  }
}

HttpResponse FinalResponse(HopAnswer answer, const std::string& url, bool callerAcceptEncoding) {
  HttpResponse resp;
  resp.status = static_cast<int>(answer.status);
  resp.headers = std::move(answer.headers);
  resp.body = std::move(answer.body);
  resp.url = url;
  // The body was decoded here, so the encoding no longer describes it.
  if (!callerAcceptEncoding && EqualFold(resp.Header("Content-Encoding"), "gzip")) {
    std::erase_if(resp.headers,
                  [](const auto& h) { return h.first == "Content-Encoding" || h.first == "Content-Length"; });
  }
  return resp;
}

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

  // A pooled handle for one request, back to the pool when it ends.
  struct Lease {
    Impl& impl;
    std::unique_ptr<PooledHandle> handle;
    ~Lease() {
      if (handle) impl.Return(std::move(handle));
    }
  };

  Headers SendableHeaders(const Headers& requested) const;
  Result<HopAnswer> SendHop(PooledHandle& handle, const Hop& hop, const Outgoing& out, const ContextPtr& ctx) const;
  SlistPtr SetTransport(CURL* easy, const std::string& url, const std::string& proxyUrl, char* errbuf,
                        bool callerAcceptEncoding) const;
  Error HopFailure(const TransferEnd& end, const HopState& st, const char* errbuf, const Outgoing& out,
                   const ContextPtr& ctx) const;
  Error TimedOut() const { return Error::New("request timed out after " + FormatDuration(opts.requestTimeout)); }
};

// Canonical names and trimmed values; a header that would break the request
// line or smuggle another is dropped with a warning, framing headers
// silently.
Headers CloudHttpClient::Impl::SendableHeaders(const Headers& requested) const {
  Headers headers;
  for (const auto& [name, value] : requested) {
    if (!IsToken(name) || !IsValidFieldValue(value)) {
      // Never the value, and only the name up to its first bad byte, which
      // may be where a value was glued on.
      auto bad =
          std::find_if(name.begin(), name.end(), [](char c) { return !IsTokenByte(static_cast<unsigned char>(c)); });
      Log().Warn("HTTP request header dropped: invalid character in its name or value",
                 {F("header", std::string(name.begin(), bad))});
      continue;
    }
    std::string key = CanonicalHeaderKey(name);
    if (key == "Host" || key == "Content-Length" || key == "Transfer-Encoding" || key == "Trailer") continue;
    headers.emplace_back(std::move(key), std::string(Trim(value)));
  }
  return headers;
}

// Connection, TLS and proxy settings of one hop; the returned list must
// outlive the transfer.
SlistPtr CloudHttpClient::Impl::SetTransport(CURL* easy, const std::string& url, const std::string& proxyUrl,
                                             char* errbuf, bool callerAcceptEncoding) const {
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(easy, CURLOPT_IPRESOLVE, ipResolve);
  // libcurl's connect time-out spans TCP and TLS together; the TLS part is
  // bounded separately by the HandshakeWatch.
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, Millis(opts.connectTimeout + opts.tlsHandshakeTimeout));
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, SecondsAtLeastOne(opts.keepAlive));
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, SecondsAtLeastOne(opts.keepAlive));
  curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, SecondsAtLeastOne(opts.idleConnTimeout));
  curl_easy_setopt(easy, CURLOPT_EXPECT_100_TIMEOUT_MS, Millis(opts.expectContinueTimeout));
  // An explicit value, even empty, stops libcurl from reading the proxy
  // variables itself (it ignores HTTP_PROXY, which Go honours).
  curl_easy_setopt(easy, CURLOPT_PROXY, proxyUrl.c_str());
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
  return resolve;
}

// Why a finished transfer has no answer; no error when it has one.
Error CloudHttpClient::Impl::HopFailure(const TransferEnd& end, const HopState& st, const char* errbuf,
                                        const Outgoing& out, const ContextPtr& ctx) const {
  switch (end.abort) {
    case Abort::Canceled:
      return ContextEnded(ctx);
    case Abort::TlsTimeout:
      return Error::New("net/http: TLS handshake timeout");
    case Abort::MultiError:
      return Error::New("curl multi interface failure");
    case Abort::None:
      break;
  }
  if (end.code == CURLE_OK) return {};
  if (st.bodyTooLarge)
    return Error::WithCause("response body exceeds limit of " + std::to_string(opts.maxResponseBytes) + " bytes",
                            ErrResponseBodyTooLarge());
  if (st.headersTooLarge)
    return Error::New("server response headers exceeded " + std::to_string(opts.maxResponseHeaderBytes) + " bytes");
  // Once the final answer's head is in, the caller has an answer whose body
  // failed; a redirect about to be followed is not that answer.
  const bool followed = IsRedirect(st.blockStatus) && std::any_of(st.headers.begin(), st.headers.end(), [](auto& h) {
                          return h.first == "Location" && !h.second.empty();
                        });
  const bool bodyFailed = st.headDone && !followed;
  auto failed = [&](Error e) { return bodyFailed ? Error::WithCause(e.Message(), ErrResponseBodyUnreadable()) : e; };
  // libcurl times a transfer from a start it may have cached before ours,
  // so its time-out can come a little before our deadline under load.
  if (end.code == CURLE_OPERATION_TIMEDOUT && out.deadline && (st.requestLimitNearest || Clock::now() >= *out.deadline))
    return failed(TimedOut());
  if (ctx && ctx->IsDone()) return ContextEnded(ctx);
  return failed(Error::New(errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(end.code))));
}

// Sends exactly one request on the handle; a redirect comes back as an
// answer with its location, not followed.
Result<HopAnswer> CloudHttpClient::Impl::SendHop(PooledHandle& handle, const Hop& hop, const Outgoing& out,
                                                 const ContextPtr& ctx) const {
  CURL* easy = handle.easy;
  curl_easy_reset(easy);
  char errbuf[CURL_ERROR_SIZE] = {0};
  HopState st;
  st.maxBody = opts.maxResponseBytes;
  st.maxHeaderBytes = opts.maxResponseHeaderBytes;
  const std::string proxyUrl = proxy.ProxyFor(hop.url);
  SlistPtr resolve = SetTransport(easy, hop.url, proxyUrl, errbuf, out.callerAcceptEncoding);
  const bool withBody = SetMethodAndBody(easy, hop, out.body);
  SlistPtr headerLines = HeaderLines(out.headers, hop.dropCredentials, out.hostBound, withBody);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headerLines.get());
  SetCallbacks(handle, st);
  if (out.deadline) {
    auto left = *out.deadline - Clock::now();
    if (left <= Duration::zero()) return TimedOut();
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, std::max(1L, Millis(left)));
    st.requestLimitNearest = left < opts.connectTimeout + opts.tlsHandshakeTimeout;
  }

  HandshakeWatch handshake(hop.secure || !proxyUrl.empty(), opts.tlsHandshakeTimeout);
  TransferEnd end = RunTransfer(handle, st, handshake, ctx);
  if (Error err = HopFailure(end, st, errbuf, out, ctx)) return err;

  HopAnswer answer;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &answer.status);
  const char* location = nullptr;
  curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location);
  if (location) answer.location = location;
  answer.headers = std::move(st.headers);
  answer.body = std::move(st.body);
  return answer;
}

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
  // libcurl waits in its own poll: on a fibre, the transfer runs on a pool
  // thread so the fibre's thread goes on with the others.
  if (fiber::OnFiber()) return fiber::RunBlocking([&] { return Do(ctx, req); });
  std::shared_ptr<Impl> impl = impl_;
  const std::string method = req.method.empty() ? "GET" : req.method;
  const std::string op = OpName(method);
  Hop hop{.url = req.url, .method = method};
  // Go's url.Error: the caller's method, the address of the failed hop.
  auto fail = [&](const Error& reason) {
    // A body's failure stays reachable on its own, without the address.
    const Error cause = reason.Is(ErrResponseBodyUnreadable()) ? reason : reason.Cause();
    return Error::WithCause(op + " " + Quote(RedactURL(hop.url)) + ": " + reason.Message(), cause);
  };

  if (!impl) return fail(Error::New("the HTTP client was not initialized"));
  if (!IsToken(method)) return Error::New("net/http: invalid method " + Quote(method));
  if (ctx && ctx->IsDone()) return fail(ContextEnded(ctx));
  const auto& opts = impl->opts;
  Outgoing out{.headers = impl->SendableHeaders(req.headers), .body = req.body, .hostBound = req.headersStayWithHost};
  out.callerAcceptEncoding = HasHeader(out.headers, "Accept-Encoding");
  if (opts.requestTimeout > Duration::zero()) out.deadline = Clock::now() + opts.requestTimeout;

  Impl::Lease lease{*impl, impl->Checkout()};
  if (!lease.handle) return fail(Error::New("cannot create a curl handle"));
  WakeOnContextEnd wake(ctx, lease.handle->multi);

  std::string initialHost;
  for (int redirects = 0;; ++redirects) {
    auto parts = ParseUrlParts(hop.url);
    if (!parts.ok()) return fail(parts.error());
    if (parts->scheme != "http" && parts->scheme != "https")
      return fail(Error::New("unsupported protocol scheme " + Quote(parts->scheme)));
    if (redirects == 0) {
      initialHost = parts->host;
    } else if (opts.credentialsToSubdomains ? !IsDomainOrSubdomain(parts->host, initialHost)
                                            : parts->host != initialHost) {
      hop.dropCredentials = true;
    }
    hop.secure = parts->scheme == "https";

    auto answer = impl->SendHop(*lease.handle, hop, out, ctx);
    if (!answer.ok()) return fail(answer.error());
    if (!IsRedirect(answer->status) || answer->location.empty())
      return FinalResponse(std::move(*answer), hop.url, out.callerAcceptEncoding);
    hop.url = std::move(answer->location);
    if (redirects >= opts.maxRedirects)
      return fail(Error::New("stopped after " + std::to_string(opts.maxRedirects) + " redirects"));
    ApplyRedirectRules(answer->status, hop);
  }
}

const Error& ErrResponseBodyUnreadable() {
  static const Error e = Error::New("response body unreadable");
  return e;
}

const Error& ErrResponseBodyTooLarge() {
  static const Error e = Error::WithCause("response body too large", ErrResponseBodyUnreadable());
  return e;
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
