#pragma once
// The control API's HTTP transport on 127.0.0.1. "/rpc" bodies are handed to
// the main loop and answered with the bytes it returns; the plain paths
// ("/ping", "/helloworld") are served on the HTTP thread.
//
// Threads: one event-driven HTTP thread (libmicrohttpd's) reads and writes
// every connection, so idle or slow clients cost a little memory each and
// never a thread. A "/rpc" request, once its body is in, is parked
// (suspended) and queued for the dispatcher thread, which hands it to the
// main loop and waits only until the loop takes it; the main loop serves it
// and wakes the parked connection with the reply.
#include <microhttpd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "core/thread_ctx.h"
#include "jsonrpc/jsonrpc.h"

namespace zv {

// What a plain path handler sees of a request and gives back.
struct PlainRequest {
  std::string method;
  std::string path;
  std::string body;
};
struct PlainResponse {
  int status = 200;
  std::string contentType;
  std::string body;
  void Set(int s, std::string b, std::string type) {
    status = s;
    body = std::move(b);
    contentType = std::move(type);
  }
};

// A plain path handler, served on the HTTP thread: it must not block.
using HttpHandler = std::function<void(CThreadCtx&, const PlainRequest&, PlainResponse&)>;
// Process start only; a path registered twice is a fault.
void RegisterHttpPath(const std::string& path, HttpHandler h);

// Limits on what a client can make the agent hold or wait for.
inline constexpr size_t kMaxRpcBody = 64u << 20;  // read, and inflated
// No byte in either direction for this long closes the connection.
inline constexpr unsigned kRpcIdleTimeoutSec = 10;
// Per connection: the request line and headers must fit, so this bounds
// their count and size (libmicrohttpd answers 431 past it).
inline constexpr size_t kRpcConnMemory = 64u << 10;
inline constexpr unsigned kRpcMaxConnections = 512;
inline constexpr auto kRpcShutdownGrace = std::chrono::milliseconds(500);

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

  struct Exchange;

 private:
  static MHD_Result OnRequest(void* cls, MHD_Connection* conn, const char* url, const char* method,
                              const char* version, const char* data, size_t* size, void** state);
  static void OnCompleted(void* cls, MHD_Connection* conn, void** state, MHD_RequestTerminationCode why);
  MHD_Result Begin(MHD_Connection* conn, const char* url, const char* method, Exchange*& ex);
  MHD_Result Serve(MHD_Connection* conn, Exchange& ex);
  bool AllowedPeer(MHD_Connection* conn) const;
  void Dispatch();
  // Any thread: the reply for a parked "/rpc" request; wakes its connection.
  void Reply(Exchange* ex, int status, std::string body, std::string contentType);

  CThreadCtx& tctx_;
  Logger logger_;
  jsonrpc::MethodRepository mr_;
  int listenFd_ = -1;
  uint16_t serverPort_ = 0;
  MHD_Daemon* daemon_ = nullptr;
  // Ends the dispatcher's wait on the main loop at teardown, even when the
  // thread context's own context is still live.
  ContextPtr ctx_;
  Context::CancelFunc cancel_;
  std::thread dispatcher_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Exchange*> queue_;                    // bodies in, not yet handed over
  std::unordered_set<Exchange*> parked_;           // suspended, waiting for a reply
  std::unordered_map<const void*, Exchange*> taken_;  // handed over, by reply slot
  int busy_ = 0;                                   // requests in, answer not yet sent
  bool stopping_ = false;
  bool deleted_ = false;
};

// Registers the core's control methods and plain paths and makes new thread
// contexts open this control server. Idempotent; runs before the thread
// context is built.
void InitControlApi();

// The repository behind a thread context's control server, or null.
jsonrpc::MethodRepository* RepoOf(CThreadCtx& tctx);

}  // namespace zv
