#pragma once
// The error a control method returns: a JSON-RPC error code, a message and
// optional data.
#include <string>

#include "json/json.h"

namespace zv {

enum RpcCode : int {
  kParseError = -32700,
  kInvalidRequest = -32600,
  kMethodNotFound = -32601,
  kInvalidParams = -32602,
  kInternalError = -32603,
  kServerError = -32000,
};

struct RpcError {
  int code = 0;
  std::string message;
  json::Value data;  // null when absent
};

// A control method's outcome: a result, or an error.
struct RpcResult {
  json::Value result;
  std::optional<RpcError> error;
  static RpcResult Ok(json::Value v) { return {std::move(v), std::nullopt}; }
  static RpcResult Err(int code, std::string msg) { return {json::Value(), RpcError{code, std::move(msg), {}}}; }
};

}  // namespace zv
