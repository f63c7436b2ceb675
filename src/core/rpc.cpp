/*
 * Accepts HTTP requests on a loopback port and carries "/rpc" bodies to the main loop and the
 * replies back. libmicrohttpd calls OnRequest, which creates an Exchange through Begin, collects
 * the body and ends in Serve; Serve answers plain paths at once but suspends an "/rpc" connection
 * and queues it. Dispatch hands queued bodies over, the callback set in the constructor serves
 * them, and Reply resumes the connection so that Serve runs a second time and sends the answer.
 * The three threads share queue_, parked_, taken_ and busy_ under mu_. Delete must stop the
 * dispatcher before it answers what is still parked, and stop the daemon last.
 */
#include "core/rpc.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "compress/gzip.h"
#include "base/fault.h"
#include "core/http_body.h"
#include "core/mhd_answer.h"
#include "core/sentry.h"

namespace zv {

// State of one HTTP request. Begin allocates it, libmicrohttpd keeps the pointer in its
// per-request state, and OnCompleted deletes it; queue_, parked_ and taken_ hold plain pointers
// that must be gone by then.
struct CHttpJsonRPC2::Exchange {
  // kAnswered means a response is already queued, so a further Serve call does nothing. It is the
  // default, which lets Begin refuse a request without setting a route.
  enum class Route { kRpc, kPlain, kAnswered };
  MHD_Connection* conn = nullptr;
  Route route = Route::kAnswered;
  // Points into the HttpPaths map, whose elements keep their address when others are added.
  const HttpHandler* plain = nullptr;
  std::string method;
  std::string path;
  std::unique_ptr<RequestBody> body;
  bool busy = false;    // counted in busy_
  bool parked = false;  // HTTP thread only: suspended for the main loop
  // Under mu_ until the connection is resumed.
  int status = 0;
  std::string reply;
  std::string contentType;
};

namespace {

// The static inside the function is built on first use, so registration does not depend on the
// order in which other globals are initialised. The map has no lock, so registration has to be
// over before the HTTP thread looks paths up.
std::map<std::string, HttpHandler>& HttpPaths() {
  static std::map<std::string, HttpHandler> paths;
  return paths;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return out;
}

// Host names are case-insensitive: "LOCALHOST" is the same name.
bool IsLoopbackHost(std::string_view h) {
  std::string host = Lower(h);
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]" || host == "::1" ||
         (host.rfind("127.", 0) == 0 && host.find_first_not_of("0123456789.") == std::string::npos);
}

// "host" or "host:port" ("[::1]:4620") split into host and port text.
std::pair<std::string_view, std::string_view> SplitHostPort(std::string_view hp) {
  // The brackets stay in the host part: "[::1]:4620" gives "[::1]" and "4620". With no closing
  // bracket the whole text comes back as the host, which IsLoopbackHost then refuses.
  if (!hp.empty() && hp[0] == '[') {
    auto close = hp.find(']');
    if (close == std::string_view::npos) return {hp, {}};
    auto rest = hp.substr(close + 1);
    return {hp.substr(0, close + 1), rest.size() > 1 && rest[0] == ':' ? rest.substr(1) : std::string_view()};
  }
  auto colon = hp.rfind(':');
  if (colon == std::string_view::npos) return {hp, {}};
  return {hp.substr(0, colon), hp.substr(colon + 1)};
}

std::string RpcInvalidRequestBody() {
  return jsonrpc::GetResponseBytes(
      {jsonrpc::Response{"2.0", json::Value(), RpcError{kInvalidRequest, "Invalid Request", {}}, std::nullopt}}, false);
}

// A missing header and an empty one look the same to the caller. The view points at memory owned
// by the connection, so it must not be kept past the request.
std::string_view Header(MHD_Connection* conn, const char* name) {
  const char* v = MHD_lookup_connection_value(conn, MHD_HEADER_KIND, name);
  return v ? std::string_view(v) : std::string_view();
}

MHD_Result Answer(MHD_Connection* conn, int status, std::string body, const std::string& contentType) {
  return MhdAnswer(conn, status, std::move(body), contentType.c_str());
}

const char* const kShuttingDown = "agent is shutting down\n";

}  // namespace

void RegisterHttpPath(const std::string& path, HttpHandler h) {
  auto& paths = HttpPaths();
  // emplace would silently keep the first handler and drop the second, so a duplicate is caught
  // before it.
  if (paths.count(path)) Panic(fmt::format("http path {} already registered", path));
  paths.emplace(path, std::move(h));
}

// The socket already listens when the constructor returns, so Port() is known before Start, and
// clients that connect early wait in the backlog.
CHttpJsonRPC2::CHttpJsonRPC2(CThreadCtx& tctx, uint16_t port)
    : tctx_(tctx), logger_(GetOrCreateLogger("HttpJsonRpc2", Level::Info)), mr_(logger_, &tctx) {
  std::tie(ctx_, cancel_) = Context::WithCancel(tctx_.GetCtx());
  // Without SO_REUSEPORT, so a second agent on the port fails to start
  // instead of sharing it.
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  int yes = 1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The chain stops at the first failing call, so errno still belongs to that call. getsockname
  // writes the real address back into a, which is how port 0 turns into the port the system chose.
  bool bound = listenFd_ >= 0 && ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) == 0 &&
               ::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(listenFd_, SOMAXCONN) == 0 &&
               ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len) == 0;
  if (!bound) {
    // Saved first because close may overwrite errno.
    int err = errno;
    if (listenFd_ >= 0) ::close(listenFd_);
    listenFd_ = -1;
    logger_.Fatal("Could not create JSON-RPC listener",
                  {F("err", fmt::format("listen tcp 127.0.0.1:{}: {}", port, std::strerror(err)))});
  }
  serverPort_ = ntohs(a.sin_port);

  tctx_.SetRpcServe([this](CThreadCtx&, const ControlRequest& r) {
    jsonrpc::RpcReq q;
    q.flags = jsonrpc::kCheckApi | jsonrpc::kCheckVersion;
    q.reqData = r.body;
    std::string out = mr_.ServeBytesCompress(q).RespData;
    Exchange* ex = nullptr;
    {
      std::lock_guard lk(mu_);
      // Dispatch filed the exchange under the address of this reply slot. Erasing the entry claims
      // it; if the client has gone or teardown has cleared the map, nothing is found and the
      // output is dropped.
      auto it = taken_.find(r.reply.get());
      if (it != taken_.end()) {
        ex = it->second;
        taken_.erase(it);
      }
    }
    if (ex) {
      std::string type = GzipIsCompressed(out) ? "application/octet-stream" : "application/json";
      Reply(ex, 200, std::move(out), std::move(type));
    }
    // The connection has its reply; nobody waits on this slot.
    return std::string();
  });
}

CHttpJsonRPC2::~CHttpJsonRPC2() { Delete(); }

bool CHttpJsonRPC2::AllowedPeer(MHD_Connection* conn) const {
  // Web pages can post to loopback too (cross-site requests, DNS
  // rebinding): only a loopback Host with our port, and no foreign Origin.
  auto [host, hostPort] = SplitHostPort(Header(conn, MHD_HTTP_HEADER_HOST));
  // A request without a Host header gives an empty host and is refused here.
  if (!IsLoopbackHost(host)) return false;
  // The port is compared as text, and a Host without a port is accepted.
  if (!hostPort.empty() && hostPort != std::to_string(serverPort_)) return false;
  // Clients other than browsers usually send no Origin and pass. The opaque origin "null" has no
  // "://" and is refused.
  if (const char* o = MHD_lookup_connection_value(conn, MHD_HEADER_KIND, "Origin")) {
    std::string_view origin(o);
    auto scheme = origin.find("://");
    if (scheme == std::string_view::npos) return false;
    auto [oh, op] = SplitHostPort(origin.substr(scheme + 3));
    if (!IsLoopbackHost(oh)) return false;
  }
  return true;
}

void CHttpJsonRPC2::Start() {
  {
    std::lock_guard lk(mu_);
    if (daemon_ || deleted_) return;
  }
  // One event-driven thread for every connection; suspend and resume park
  // "/rpc" requests while the main loop serves them.
  daemon_ = MHD_start_daemon(MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME, 0, nullptr,
                             nullptr, &CHttpJsonRPC2::OnRequest, this,                              //
                             MHD_OPTION_LISTEN_SOCKET, MHD_socket(listenFd_),                       //
                             MHD_OPTION_CONNECTION_TIMEOUT, unsigned(kRpcIdleTimeoutSec),            //
                             MHD_OPTION_CONNECTION_LIMIT, unsigned(kRpcMaxConnections),              //
                             MHD_OPTION_CONNECTION_MEMORY_LIMIT, size_t(kRpcConnMemory),             //
                             MHD_OPTION_NOTIFY_COMPLETED, &CHttpJsonRPC2::OnCompleted, this,         //
                             MHD_OPTION_END);
  if (!daemon_) {
    int err = errno;
    logger_.Fatal("Could not run JSON-RPC server", {F("err", err ? std::strerror(err) : "start failed")});
  }
  // Requests that arrive before this thread runs are not lost: they sit in queue_, and Dispatch
  // tests the queue before it sleeps.
  dispatcher_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "zv-ctl");
    RunGuarded("control dispatcher", [this] { Dispatch(); });
  });
}

// Called several times per request: first with empty state once the headers are in, then with each
// piece of the body, then with size 0 when the body is complete. A resumed connection comes back
// with size 0 too, which leads to Serve again.
MHD_Result CHttpJsonRPC2::OnRequest(void* cls, MHD_Connection* conn, const char* url, const char* method,
                                    const char*, const char* data, size_t* size, void** state) {
  auto* self = static_cast<CHttpJsonRPC2*>(cls);
  auto* ex = static_cast<Exchange*>(*state);
  if (!ex) {
    // Begin sets ex even when it refuses the request, so OnCompleted has it to free.
    MHD_Result r = self->Begin(conn, url, method, ex);
    *state = ex;
    return r;
  }
  // Setting the size to 0 reports the piece as consumed. Pieces for a request already answered
  // have no body object and are discarded.
  if (*size) {
    if (ex->body) ex->body->Add(std::string_view(data, *size));
    *size = 0;
    return MHD_YES;
  }
  return self->Serve(conn, *ex);
}

MHD_Result CHttpJsonRPC2::Begin(MHD_Connection* conn, const char* url, const char* method, Exchange*& ex) {
  ex = new Exchange;
  ex->conn = conn;
  ex->method = method;
  ex->path = url;
  // Checked before the path, so a refused peer gets 403 whether or not the path exists.
  if (!AllowedPeer(conn)) {
    return Answer(conn, 403, "forbidden: the control API answers loopback clients only\n", "text/plain");
  }
  if (ex->path == "/rpc") {
    ex->route = Exchange::Route::kRpc;
  } else if (auto it = HttpPaths().find(ex->path); it != HttpPaths().end()) {
    ex->route = Exchange::Route::kPlain;
    ex->plain = &it->second;
  } else {
    return Answer(conn, 404, "", "");
  }
  auto enc = RequestBody::ParseEncoding(Header(conn, MHD_HTTP_HEADER_CONTENT_ENCODING));
  if (!enc) {
    // The route was already set above but no body exists yet; left as it was, a later Serve call
    // would dereference the null body.
    ex->route = Exchange::Route::kAnswered;
    return Answer(conn, 415, "unsupported Content-Encoding\n", "text/plain; charset=utf-8");
  }
  ex->body = std::make_unique<RequestBody>(kMaxRpcBody, *enc);
  return MHD_YES;
}

MHD_Result CHttpJsonRPC2::Serve(MHD_Connection* conn, Exchange& ex) {
  switch (ex.route) {
    case Exchange::Route::kAnswered:
      return MHD_YES;
    case Exchange::Route::kPlain: {
      // Set before any of the returns below, so the handler cannot run twice for one request.
      ex.route = Exchange::Route::kAnswered;
      ex.body->Finish();
      if (ex.body->Err()) return Answer(conn, 400, ex.body->Err().Message() + "\n", "text/plain; charset=utf-8");
      if (ex.body->TooLarge()) return Answer(conn, 413, "request body too large\n", "text/plain; charset=utf-8");
      PlainRequest req{ex.method, ex.path, ex.body->Take()};
      PlainResponse res;
      // The HTTP thread is not ours; the guard reports a fault in a handler
      // as on any thread of the agent.
      RunGuarded("control server", [&] { (*ex.plain)(tctx_, req, res); });
      return Answer(conn, res.status, std::move(res.body), res.contentType);
    }
    case Exchange::Route::kRpc:
      break;
  }
  if (ex.parked) {
    // Woken with the reply.
    ex.parked = false;
    ex.route = Exchange::Route::kAnswered;
    // Reply and Delete resume the connection while holding mu_, so this thread may wake before
    // they have let go. Taking the lock waits for them and makes their writes to the exchange
    // visible.
    std::unique_lock lk(mu_);
    std::string reply = std::move(ex.reply);
    lk.unlock();
    return Answer(conn, ex.status, std::move(reply), ex.contentType);
  }
  ex.body->Finish();
  if (ex.body->Err()) {
    ex.route = Exchange::Route::kAnswered;
    logger_.Error("failed reading request", {F("err", ex.body->Err().Message())});
    return Answer(conn, 400, ex.body->Err().Message(), "text/plain; charset=utf-8");
  }
  // An oversized "/rpc" body gets a JSON-RPC error under HTTP status 200, unlike the 413 of the
  // plain paths.
  if (ex.body->TooLarge()) {
    ex.route = Exchange::Route::kAnswered;
    return Answer(conn, 200, RpcInvalidRequestBody(), "application/json");
  }
  std::unique_lock lk(mu_);
  // Delete sets stopping_ under the same lock, so once it drains parked_ no new request can slip
  // in behind it.
  if (stopping_) {
    ex.route = Exchange::Route::kAnswered;
    lk.unlock();
    return Answer(conn, 503, kShuttingDown, "text/plain");
  }
  // Suspended before anyone can reply, so the wake-up cannot come first.
  MHD_suspend_connection(conn);
  ex.parked = true;
  ex.busy = true;
  // Counted down in OnCompleted rather than in Reply, so the count covers the time the answer
  // takes to be sent.
  ++busy_;
  parked_.insert(&ex);
  queue_.push_back(&ex);
  lk.unlock();
  // cv_ serves two waiters, the dispatcher and Delete, hence notify_all.
  cv_.notify_all();
  return MHD_YES;
}

// Runs when a request ends, whether answered, aborted by the client or cut off by the daemon
// stopping. Removing the exchange from the shared containers before deleting it keeps a late reply
// from reaching freed memory through them.
void CHttpJsonRPC2::OnCompleted(void* cls, MHD_Connection*, void** state, MHD_RequestTerminationCode) {
  auto* self = static_cast<CHttpJsonRPC2*>(cls);
  auto* ex = static_cast<Exchange*>(*state);
  *state = nullptr;
  if (!ex) return;
  {
    std::lock_guard lk(self->mu_);
    if (ex->busy) --self->busy_;
    self->parked_.erase(ex);
    std::erase(self->queue_, ex);
    std::erase_if(self->taken_, [ex](const auto& kv) { return kv.second == ex; });
  }
  self->cv_.notify_all();
  delete ex;
}

void CHttpJsonRPC2::Dispatch() {
  for (;;) {
    Exchange* ex;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return stopping_ || !queue_.empty(); });
      // Stopping wins over a non-empty queue; what is left there is also in parked_, and Delete
      // answers it with 503.
      if (stopping_) return;
      ex = queue_.front();
      queue_.pop_front();
    }
    ControlRequest cr;
    // Parked: the HTTP thread no longer touches its body.
    cr.body = ex->body->Take();
    // Taken before cr is moved into Send. The entry must be in taken_ before the hand-off, because
    // the main loop may finish the request before Send returns.
    const void* slot = cr.reply.get();
    {
      std::lock_guard lk(mu_);
      taken_[slot] = ex;
    }
    // Waits only until the main loop takes it, so the next request is ready
    // for the loop while this one is served.
    if (tctx_.GetRpcHandOff().Send(std::move(cr), ctx_)) continue;
    bool mine;
    {
      std::lock_guard lk(mu_);
      // The entry is gone if OnCompleted dropped it, in which case ex must not be used.
      mine = taken_.erase(slot) > 0;
    }
    if (mine) Reply(ex, 503, kShuttingDown, "text/plain");
  }
}

void CHttpJsonRPC2::Reply(Exchange* ex, int status, std::string body, std::string contentType) {
  {
    std::lock_guard lk(mu_);
    // Teardown may have answered it already.
    if (!parked_.erase(ex)) return;
    // Filled in before the resume, since Serve reads these fields as soon as the connection wakes.
    ex->status = status;
    ex->reply = std::move(body);
    ex->contentType = std::move(contentType);
    // Resumed under the lock: teardown stops the server only after taking
    // it, so the connection is still there.
    MHD_resume_connection(ex->conn);
  }
}

// Runs once; later calls, including the destructor's, return at the flag.
void CHttpJsonRPC2::Delete() {
  {
    std::lock_guard lk(mu_);
    if (deleted_) return;
    deleted_ = true;
    stopping_ = true;
  }
  // Two wake-ups for two places the dispatcher can block: cv_ while the queue is empty, and the
  // cancelled context while Send waits for the main loop.
  cv_.notify_all();
  cancel_();
  auto begin = std::chrono::steady_clock::now();
  // Start never ran, so there is no dispatcher to join and the socket is still ours to close.
  if (!daemon_) {
    if (listenFd_ >= 0) ::close(listenFd_);
    listenFd_ = -1;
    return;
  }
  // No new connections from here on.
  MHD_socket lfd = MHD_quiesce_daemon(daemon_);
  if (lfd >= 0) ::close(lfd);
  listenFd_ = -1;
  // Joined before the drain and without mu_, which the dispatcher needs in order to finish.
  if (dispatcher_.joinable()) dispatcher_.join();
  {
    // Parked requests the main loop will never serve now.
    std::unique_lock lk(mu_);
    // Does the work of Reply in place: Reply would lock mu_ again and erase from the set being
    // iterated.
    for (Exchange* ex : parked_) {
      ex->status = 503;
      ex->reply = kShuttingDown;
      ex->contentType = "text/plain";
      MHD_resume_connection(ex->conn);
    }
    parked_.clear();
    queue_.clear();
    taken_.clear();
    // Answers on their way out get the grace; idle and half-sent
    // connections get nothing and are closed below.
    cv_.wait_until(lk, begin + kRpcShutdownGrace, [&] { return busy_ == 0; });
  }
  // Called without mu_, because it ends the remaining connections through OnCompleted, which locks
  // it. No connection may still be suspended at this point, hence the resumes above.
  MHD_stop_daemon(daemon_);
  daemon_ = nullptr;
  auto took = std::chrono::steady_clock::now() - begin;
  if (took > kRpcShutdownGrace)
    logger_.Error("failed to gracefully shutdown server",
                  {F("err", "context deadline exceeded"), F("took", Duration(took))});
}

jsonrpc::MethodRepository* RepoOf(CThreadCtx& tctx) {
  // The cast gives null both when there is no control server and when it is of another type.
  auto* s = dynamic_cast<CHttpJsonRPC2*>(tctx.GetRpc());
  return s ? &s->Repo() : nullptr;
}

}  // namespace zv
