#pragma once
// JSON-RPC 2.0 over any byte transport: the process-wide method table, the
// message records, single and batch parsing, dispatch with the version,
// API-handle and source checks, gzip framing, verbose printing and capture.
// Methods run on the main loop with the thread context.
#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "log/logger.h"
#include "jsonrpc/rpc_error.h"
#include "json/json.h"

namespace zv {

class CThreadCtx;

namespace jsonrpc {

// Raw JSON texts are kept as they arrived.
struct Request {
  std::string jsonrpc;
  std::string method;
  std::optional<std::string> params;
  std::optional<std::string> id;  // absent also when the id was null
};

struct Response {
  std::string jsonrpc;
  json::Value result;  // null: not written
  std::optional<RpcError> error;
  std::optional<std::string> id;
};

// "jsonrpc: code: %d, message: %s, data: %+v"
std::string ErrorText(const RpcError& e);

class Handler {
 public:
  virtual ~Handler() = default;
  virtual RpcResult ServeJSONRPC(CThreadCtx& tctx, const std::optional<std::string>& params) = 0;
};
using MethodFn = std::function<RpcResult(CThreadCtx&, const std::optional<std::string>&)>;
std::shared_ptr<Handler> HandlerFunc(MethodFn fn);

enum MetadataFlags : uint8_t { kNoApi = 1, kExternal = 2 };
struct Metadata {
  std::shared_ptr<Handler> handler;
  uint8_t flags = 0;
};
using Option = std::function<void(Metadata&)>;
inline const Option RpcOptNoApi = [](Metadata& m) { m.flags |= kNoApi; };
inline const Option RpcOptExternal = [](Metadata& m) { m.flags |= kExternal; };

// Process start only; a name registered twice is a fault.
void RegisterCB(const std::string& name, std::shared_ptr<Handler> handler, std::initializer_list<Option> opts = {});
void RegisterCB(const std::string& name, MethodFn fn, std::initializer_list<Option> opts = {});
std::map<std::string, Metadata> GlobalMethods();

enum ReqFlags : uint8_t { kCheckApi = 1, kCheckVersion = 2, kFromExternal = 4 };

struct RpcReq {
  std::function<void()> preCb;
  std::function<void()> postCb;
  uint8_t flags = 0;
  std::string reqData;
  RpcReq& WithCallbacks(std::function<void()> pre, std::function<void()> post) {
    preCb = std::move(pre);
    postCb = std::move(post);
    return *this;
  }
};

struct RpcResp {
  bool Parsed = false;
  std::vector<Request> Reqs;
  std::string RespData;
  std::vector<Response> Resps;
};

// A batch is refused ("Invalid Request") past either bound: one body must
// not keep the main loop, or the reply, growing without end.
inline constexpr size_t kMaxBatchRequests = 1000;
inline constexpr size_t kMaxBatchAnswerBytes = size_t{64} << 20;

struct ParsedRequests {
  std::vector<Request> reqs;
  bool isBatch = false;
  std::optional<RpcError> err;
};
ParsedRequests ParseRequestBytes(std::string_view bytes);
std::string GetResponseBytes(const std::vector<Response>& resps, bool isBatch);

class MethodRepository {
 public:
  MethodRepository(Logger logger, CThreadCtx* tctx);

  RpcResp ServeBytes(const RpcReq& req);
  // A gzip body is inflated and its answer gzipped.
  RpcResp ServeBytesCompress(const RpcReq& req);
  Response InvokeMethod(const Request& req, uint8_t flags);
  struct Taken {
    std::shared_ptr<Handler> handler;
    std::optional<RpcError> err;
    bool noApi = false;
  };
  Taken TakeMethod(const Request& req, uint8_t flags) const;

  void SetAPI(std::string api) { api_ = std::move(api); }
  const std::string& GetAPI() const { return api_; }
  void SetCtx(CThreadCtx* tctx) { tctx_ = tctx; }
  const std::map<std::string, Metadata>& Methods() const { return repo_; }
  // Replaces the table (tests; the agent uses the global one).
  void SetMethods(std::map<std::string, Metadata> m) { repo_ = std::move(m); }

  bool Verbose = false;
  bool Capture = false;
  std::vector<Request> recReqs;
  std::vector<Response> recResps;

 private:
  std::map<std::string, Metadata> repo_;
  std::string api_;
  CThreadCtx* tctx_;
  Logger logger_;
};

// Decodes params into a record with `Error FromJson(const json::Value&)`;
// absent params or a failure give -32602 "Invalid params".
template <typename T>
std::optional<RpcError> Unmarshal(const std::optional<std::string>& params, T& target) {
  RpcError invalid{kInvalidParams, "Invalid params", {}};
  if (!params) return invalid;
  auto v = json::Parse(*params);
  if (!v.ok() || target.FromJson(v.value())) return invalid;
  return std::nullopt;
}

template <typename... A>
RpcResult InvalidReqf(fmt::format_string<A...> f, A&&... args) {
  return RpcResult::Err(kInvalidRequest, fmt::format(f, std::forward<A>(args)...));
}
template <typename... A>
RpcResult InternalErrorf(fmt::format_string<A...> f, A&&... args) {
  return RpcResult::Err(kInternalError, fmt::format(f, std::forward<A>(args)...));
}

}  // namespace jsonrpc
}  // namespace zv
