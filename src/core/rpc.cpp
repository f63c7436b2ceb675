#include "core/rpc.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>

#include "compress/gzip.h"
#include "core/fault.h"
#include "core/sentry.h"

namespace zv {

namespace {

std::map<std::string, httpHandler>& HttpPaths() {
  static std::map<std::string, httpHandler> paths;
  return paths;
}

bool IsLoopbackHost(std::string_view host) {
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]" || host == "::1" ||
         (host.rfind("127.", 0) == 0 && host.find_first_not_of("0123456789.") == std::string_view::npos);
}

// "host" or "host:port" ("[::1]:4620") split into host and port text.
std::pair<std::string_view, std::string_view> SplitHostPort(std::string_view hp) {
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

}  // namespace

void RegisterHttpPath(const std::string& path, httpHandler h) {
  auto& paths = HttpPaths();
  if (paths.count(path)) Panic(fmt::format("http path {} already registered", path));
  paths.emplace(path, std::move(h));
}

CHttpJsonRPC2::CHttpJsonRPC2(CThreadCtx& tctx, uint16_t port)
    : tctx_(tctx), logger_(GetOrCreateLogger("HttpJsonRpc2", Level::Info)), mr_(logger_, &tctx) {
  server_.set_read_timeout(kRpcReadTimeoutSec, 0);
  server_.set_write_timeout(kRpcReadTimeoutSec, 0);
  server_.set_keep_alive_timeout(kRpcIdleTimeoutSec);
  // Replies go out as headers then body; without this the body waits for
  // the client's delayed ACK (about 40 ms per call).
  server_.set_tcp_nodelay(true);
  server_.set_payload_max_length(kMaxRpcBody);
  // One thread per connection, as many as operators' tools open.
  server_.new_task_queue = [] { return new httplib::ThreadPool(32); };
  // The library's default adds SO_REUSEPORT, which would let a second agent
  // share the port silently instead of failing to start.
  server_.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (AllowedPeer(req)) return httplib::Server::HandlerResponse::Unhandled;
    res.status = 403;
    res.set_content("forbidden: the control API answers loopback clients only\n", "text/plain");
    return httplib::Server::HandlerResponse::Handled;
  });
  auto rpc = [this](const httplib::Request& req, httplib::Response& res) { handleRpcHttpReq(req, res); };
  server_.Get("/rpc", rpc).Post("/rpc", rpc).Put("/rpc", rpc).Patch("/rpc", rpc).Delete("/rpc", rpc);
  for (auto& [path, h] : HttpPaths()) {
    auto serve = [this, h = h](const httplib::Request& req, httplib::Response& res) { h(tctx_, req, res); };
    server_.Get(path, serve).Post(path, serve).Put(path, serve);
  }
  server_.set_error_handler([](const httplib::Request& req, httplib::Response& res) {
    // A body over the limit on "/rpc" is an invalid request, not a transport error.
    if (res.status == 413 && req.path == "/rpc") {
      res.status = 200;
      res.set_content(RpcInvalidRequestBody(), "application/json");
    }
  });

  errno = 0;
  bool bound;
  if (port == 0) {
    int p = server_.bind_to_any_port("127.0.0.1");
    bound = p > 0;
    serverPort_ = bound ? uint16_t(p) : 0;
  } else {
    bound = server_.bind_to_port("127.0.0.1", port);
    serverPort_ = port;
  }
  if (!bound) {
    int err = errno;
    logger_.Fatal("Could not create JSON-RPC listener",
                  {F("err", fmt::format("listen tcp 127.0.0.1:{}: {}", port, err ? std::strerror(err) : "bind failed"))});
  }
  tctx_.SetRpcServe([this](CThreadCtx&, const ControlRequest& r) {
    jsonrpc::RpcReq q;
    q.flags = jsonrpc::kCheckApi | jsonrpc::kCheckVersion;
    q.reqData = r.body;
    return mr_.ServeBytesCompress(q).RespData;
  });
}

CHttpJsonRPC2::~CHttpJsonRPC2() { Delete(); }

bool CHttpJsonRPC2::AllowedPeer(const httplib::Request& req) const {
  // Web pages can post to loopback too (cross-site requests, DNS
  // rebinding): only a loopback Host with our port, and no foreign Origin.
  const std::string hostHeader = req.get_header_value("Host");
  auto [host, hostPort] = SplitHostPort(hostHeader);
  if (!IsLoopbackHost(host)) return false;
  if (!hostPort.empty() && hostPort != std::to_string(serverPort_)) return false;
  if (req.has_header("Origin")) {
    std::string origin = req.get_header_value("Origin");
    auto scheme = origin.find("://");
    if (scheme == std::string::npos) return false;
    auto [oh, op] = SplitHostPort(std::string_view(origin).substr(scheme + 3));
    if (!IsLoopbackHost(oh)) return false;
  }
  return true;
}

void CHttpJsonRPC2::Start() {
  if (thread_.joinable()) return;
  thread_ = std::thread([this] { RunGuarded("control server", [this] { StartRxThread(); }); });
}

void CHttpJsonRPC2::StartRxThread() {
  bool ok = server_.listen_after_bind();
  if (!ok && !stopping_) logger_.Fatal("Could not run JSON-RPC server", {F("err", "accept loop ended")});
}

void CHttpJsonRPC2::handleRpcHttpReq(const httplib::Request& req, httplib::Response& res) {
  ControlRequest cr;
  cr.body = req.body;
  auto reply = cr.reply->get_future();
  if (!tctx_.GetRpcHandOff().Send(std::move(cr), tctx_.GetCtx())) {
    res.status = 503;
    res.set_content("agent is shutting down\n", "text/plain");
    return;
  }
  std::string out = reply.get();
  if (out.empty()) {
    // Taken by teardown, not by the main loop.
    res.status = 503;
    res.set_content("agent is shutting down\n", "text/plain");
    return;
  }
  res.status = 200;
  res.set_content(out, GzipIsCompressed(out) ? "application/octet-stream" : "application/json");
}

void CHttpJsonRPC2::Delete() {
  if (deleted_) return;
  deleted_ = true;
  stopping_ = true;
  if (!thread_.joinable()) return;
  // stop() is a no-op until the accept loop runs; give it a moment to start.
  for (int i = 0; i < 200 && !server_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto begin = std::chrono::steady_clock::now();
  server_.stop();
  thread_.join();
  auto took = std::chrono::steady_clock::now() - begin;
  if (took > std::chrono::milliseconds(500))
    logger_.Error("failed to gracefully shutdown server",
                  {F("err", "context deadline exceeded"), F("took", Duration(took))});
}

jsonrpc::MethodRepository* RepoOf(CThreadCtx& tctx) {
  auto* s = dynamic_cast<CHttpJsonRPC2*>(tctx.GetRpc());
  return s ? &s->Repo() : nullptr;
}

}  // namespace zv
