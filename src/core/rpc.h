#pragma once
// The control API's HTTP transport on 127.0.0.1. "/rpc" bodies are handed to
// the main loop and answered with the bytes it returns; the plain paths
// ("/ping", "/helloworld") are served on the HTTP threads.
#include <httplib.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "core/thread_ctx.h"
#include "jsonrpc/jsonrpc.h"

namespace zv {

// A plain path handler, served on an HTTP thread.
using httpHandler = std::function<void(CThreadCtx&, const httplib::Request&, httplib::Response&)>;
// Process start only; a path registered twice is a fault.
void RegisterHttpPath(const std::string& path, httpHandler h);

// Limits on what a client can make the agent hold.
inline constexpr size_t kMaxRpcBody = 64u << 20;
inline constexpr int kRpcReadTimeoutSec = 30;
inline constexpr int kRpcIdleTimeoutSec = 30;

class CHttpJsonRPC2 : public IControlServer {
 public:
  // Binds 127.0.0.1:port (0: the system chooses). A port that cannot be
  // bound ends the process: fatal log "Could not create JSON-RPC listener".
  CHttpJsonRPC2(CThreadCtx& tctx, uint16_t port);
  ~CHttpJsonRPC2() override;

  uint16_t Port() const override { return serverPort_; }
  void Start() override;
  void Delete() override;
  void SetRpcParams(bool verbose, bool capture) override {
    mr_.Verbose = verbose;
    mr_.Capture = capture;
  }
  jsonrpc::MethodRepository& Repo() { return mr_; }

 private:
  void StartRxThread();
  void handleRpcHttpReq(const httplib::Request& req, httplib::Response& res);
  bool AllowedPeer(const httplib::Request& req) const;

  CThreadCtx& tctx_;
  Logger logger_;
  jsonrpc::MethodRepository mr_;
  httplib::Server server_;
  uint16_t serverPort_ = 0;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  bool deleted_ = false;
};

// Registers the core's control methods and plain paths and makes new thread
// contexts open this control server. Idempotent; runs before the thread
// context is built.
void InitControlApi();

// The repository behind a thread context's control server, or null.
jsonrpc::MethodRepository* RepoOf(CThreadCtx& tctx);

}  // namespace zv
