// The JSON-RPC request path on arbitrary bytes: whatever arrives, the answer
// is JSON (gzip-framed when the request was), an object for a single request
// or any failure, and an array of one answer per request for a batch.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "compress/gzip.h"
#include "log/logger.h"
#include "jsonrpc/jsonrpc.h"

namespace {

namespace json = zv::json;
namespace jsonrpc = zv::jsonrpc;
using zv::RpcError;
using zv::RpcResult;

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

constexpr const char* kApi = "fuzz-api";
// The echo handler nests params one level deeper (error.data), so answers may
// be deeper than any accepted request.
constexpr int kAnswerDepth = json::kMaxDepth + 8;

jsonrpc::MethodRepository* repo;

// Handlers never touch the context, but the dispatcher binds a reference to
// it: a non-null address keeps that binding defined without a real context.
alignas(64) unsigned char ctxStorage[64];

json::Value ParamsValue(const std::optional<std::string>& params) {
  if (!params) return json::Value("no params");
  auto v = json::Parse(*params);
  Check(v.ok());
  return std::move(v.value());
}

std::map<std::string, jsonrpc::Metadata> Methods() {
  std::map<std::string, jsonrpc::Metadata> m;
  m["echo"] = {jsonrpc::HandlerFunc([](zv::CThreadCtx&, const std::optional<std::string>& p) {
                 return RpcResult::Ok(ParamsValue(p));
               }),
               0};
  m["raw"] = {jsonrpc::HandlerFunc([](zv::CThreadCtx&, const std::optional<std::string>& p) {
                return RpcResult::Ok(p ? json::Value::Raw(*p) : json::Value());
              }),
              0};
  m["fail"] = {jsonrpc::HandlerFunc([](zv::CThreadCtx&, const std::optional<std::string>& p) {
                 return RpcResult{json::Value(), RpcError{zv::kServerError, "failed on purpose", ParamsValue(p)}};
               }),
               0};
  m["ping"] = {jsonrpc::HandlerFunc([](zv::CThreadCtx&, const std::optional<std::string>&) {
                 return RpcResult::Ok(json::Value("pong"));
               }),
               jsonrpc::kNoApi};
  m["ext"] = {jsonrpc::HandlerFunc([](zv::CThreadCtx&, const std::optional<std::string>&) {
                return jsonrpc::InternalErrorf("external {}", 1);
              }),
              jsonrpc::kNoApi | jsonrpc::kExternal};
  return m;
}

void CheckAnswer(const json::Value& a, const jsonrpc::Request* req) {
  Check(a.IsObject());
  const json::Value* ver = a.Find("jsonrpc");
  Check(ver && ver->IsString());
  const json::Value* result = a.Find("result");
  const json::Value* error = a.Find("error");
  Check((result != nullptr) != (error != nullptr));
  if (error) {
    Check(error->IsObject());
    const json::Value* code = error->Find("code");
    Check(code && code->GetInt64().ok());
  }
  if (!req) return;
  // Invalid UTF-8 in the request's version comes back as U+FFFD.
  auto sent = json::Parse(json::Write(json::Value(req->jsonrpc)));
  Check(sent.ok() && ver->Text() == sent->Text());
  const json::Value* id = a.Find("id");
  Check((id != nullptr) == req->id.has_value());
  if (id) {
    auto want = json::Parse(*req->id);
    Check(want.ok() && *want == *id);
  }
}

void Serve(const std::string& bytes, uint8_t flags) {
  jsonrpc::RpcReq req;
  req.flags = flags;
  req.reqData = bytes;
  jsonrpc::RpcResp resp = repo->ServeBytesCompress(req);

  std::string body = bytes;
  std::string answer = resp.RespData;
  bool tooLarge = false;
  if (zv::GzipIsCompressed(bytes)) {
    Check(zv::GzipIsCompressed(answer));
    auto a = zv::GzipUncompress(answer);
    Check(a.ok());
    answer = std::move(a.value());
    auto b = zv::GzipUncompress(bytes);
    if (b.ok()) body = std::move(b.value());
    tooLarge = !b.ok() && b.error().Is(zv::errGzipTooLarge());
  }

  auto doc = json::Parse(answer, kAnswerDepth);
  Check(doc.ok());
  Check(doc->IsObject() || doc->IsArray());

  if (tooLarge) {
    Check(!resp.Parsed && doc->IsObject());
    CheckAnswer(*doc, nullptr);
    return;
  }
  jsonrpc::ParsedRequests parsed = jsonrpc::ParseRequestBytes(body);
  Check(resp.Parsed == !parsed.err);
  if (parsed.err) {
    Check(doc->IsObject());
    CheckAnswer(*doc, nullptr);
    return;
  }
  Check(resp.Reqs.size() == parsed.reqs.size() && resp.Resps.size() == parsed.reqs.size());
  if (parsed.isBatch) {
    Check(doc->IsArray() && doc->AsArray().size() == parsed.reqs.size());
    for (size_t i = 0; i < parsed.reqs.size(); ++i) CheckAnswer(doc->AsArray()[i], &parsed.reqs[i]);
  } else {
    Check(doc->IsObject() && parsed.reqs.size() == 1);
    CheckAnswer(*doc, &parsed.reqs[0]);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  // A rotating file sink rotates by renaming its file, so it must not be a
  // device such as /dev/null; a scratch file next to the binary is safe.
  zv::SetLoggerOutput(std::string((*argv)[0]) + ".log", 1, 0);
  auto logger = zv::GetOrCreateLogger("fuzz", zv::Level::Info);
  repo = new jsonrpc::MethodRepository(logger, reinterpret_cast<zv::CThreadCtx*>(ctxStorage));
  repo->SetMethods(Methods());
  repo->SetAPI(kApi);
  (void)argc;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  Serve(bytes, jsonrpc::kCheckVersion | jsonrpc::kCheckApi);
  Serve(bytes, 0);
  Serve(bytes, jsonrpc::kCheckVersion | jsonrpc::kCheckApi | jsonrpc::kFromExternal);
  return 0;
}
