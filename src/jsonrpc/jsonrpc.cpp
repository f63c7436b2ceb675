/*
 * Turns a request body into JSON-RPC calls, runs their handlers and builds the reply text.
 * Handlers are registered by name in one process-wide table, which a MethodRepository copies when
 * it is built, so later registrations do not reach it. ServeBytesCompress unwraps gzip and hands
 * over to ServeBytes, which parses the body, invokes the requests in order and writes the answers.
 * Failures travel as RpcError values inside responses; a duplicate registration is a Panic
 * instead. The thread context must be set before a handler runs, since it is dereferenced there.
 */
#include "jsonrpc/jsonrpc.h"

#include <iostream>
#include <mutex>

#include "compress/gzip.h"
#include "base/fault.h"
#include "json/decode.h"

namespace zv::jsonrpc {

std::string ErrorText(const RpcError& e) {
  return fmt::format("jsonrpc: code: {}, message: {}, data: {}", e.code, e.message,
                     e.data.IsNull() ? "<nil>" : json::Write(e.data));
}

namespace {

// Adapts a plain function to the Handler interface, so the table holds one kind of entry. The
// function must not be empty: std::function throws when an empty one is called, which would show
// only at the first request.
class FuncHandler : public Handler {
 public:
  explicit FuncHandler(MethodFn fn) : fn_(std::move(fn)) {}
  RpcResult ServeJSONRPC(CThreadCtx& tctx, const std::optional<std::string>& params) override {
    return fn_(tctx, params);
  }

 private:
  MethodFn fn_;
};

// A local static is built on first use, so a registration made during static initialization finds
// the map ready whatever the order of source files. No lock guards later inserts, so registration
// must be over before other threads read the table.
std::map<std::string, Metadata>& Table() {
  static std::map<std::string, Metadata> t;
  return t;
}

RpcError ParseError(const std::string& why) { return RpcError{kParseError, "Parse error: " + why, {}}; }

// One request object; the error text is the decoder's.
Result<Request> DecodeRequest(const json::Value& v) {
  // The decoder accepts null as an object with no members, so the kind is checked here first.
  if (!v.IsObject()) return Error::New(std::string("json: cannot unmarshal ") + json::KindName(v) + " into Request");
  Request r;
  json::ObjectDecoder d(v, "Request");
  // A missing member leaves its string empty and is no error at this point; TakeMethod judges the
  // version and the name later.
  d.Field("jsonrpc", r.jsonrpc).Field("method", r.method);
  if (Error e = d.Err()) return e;
  // RawText is filled only when the document was parsed with keepRaw. The text is copied because
  // the request outlives the document. An explicit null stays present here as the text null, while
  // a null id below counts as absent.
  if (const auto* p = v.Find("params")) r.params = std::string(p->RawText());
  if (const auto* id = v.Find("id"); id && !id->IsNull()) r.id = std::string(id->RawText());
  return r;
}

json::Value ErrorValue(const RpcError& e) {
  json::Value o = json::Value::MakeObject();
  o.Set("code", e.code).Set("message", e.message);
  if (!e.data.IsNull()) o.Set("data", e.data);
  return o;
}

// Members are added in the order they appear on the wire. The id goes out as raw text, so 1.0 or a
// quoted string returns exactly as the client sent it.
json::Value ResponseValue(const Response& r) {
  json::Value o = json::Value::MakeObject();
  o.Set("jsonrpc", r.jsonrpc);
  if (!r.result.IsNull()) o.Set("result", r.result);
  if (r.error) o.Set("error", ErrorValue(*r.error));
  if (r.id) o.Set("id", json::Value::Raw(*r.id));
  return o;
}

}  // namespace

std::shared_ptr<Handler> HandlerFunc(MethodFn fn) { return std::make_shared<FuncHandler>(std::move(fn)); }

void RegisterCB(const std::string& name, std::shared_ptr<Handler> handler, std::initializer_list<Option> opts) {
  auto& t = Table();
  // Checked before anything is inserted, so the first registration stays in place when the second
  // one faults.
  if (t.count(name)) Panic(fmt::format("method {} already registered", name));
  Metadata m{std::move(handler), 0};
  for (const auto& o : opts) o(m);
  t.emplace(name, std::move(m));
}

void RegisterCB(const std::string& name, MethodFn fn, std::initializer_list<Option> opts) {
  RegisterCB(name, HandlerFunc(std::move(fn)), opts);
}

// Returns a copy, so a caller can change its table without touching the global one.
std::map<std::string, Metadata> GlobalMethods() { return Table(); }

// Yields either requests or an error, not both: a failure part way through a batch clears what was
// decoded, so no request of that batch runs.
ParsedRequests ParseRequestBytes(std::string_view bytes) {
  ParsedRequests out;
  if (bytes.empty()) {
    out.err = RpcError{kInvalidRequest, "Invalid Request", {}};
    return out;
  }
  // keepRaw must stay on, because DecodeRequest takes params and id from the raw bytes.
  auto doc = json::Parse(bytes, json::kMaxDepth, true);
  if (bytes[0] == '[') {
    out.isBatch = true;
    if (!doc.ok()) {
      out.err = ParseError(doc.error().Message());
      return out;
    }
    if (!doc->IsArray()) {
      out.err = ParseError("json: cannot unmarshal " + std::string(json::KindName(*doc)) + " into []Request");
      return out;
    }
    // The bound is inclusive: 1000 requests pass and 1001 are refused before one is decoded.
    if (doc->AsArray().size() > kMaxBatchRequests) {
      out.err = RpcError{kInvalidRequest, "Invalid Request", {}};
      return out;
    }
    for (const auto& elem : doc->AsArray()) {
      if (elem.IsNull()) {
        out.err = ParseError("null request");
        out.reqs.clear();
        return out;
      }
      auto r = DecodeRequest(elem);
      if (!r.ok()) {
        out.err = ParseError(r.error().Message());
        out.reqs.clear();
        return out;
      }
      out.reqs.push_back(std::move(r.value()));
    }
    return out;
  }
  if (!doc.ok()) {
    out.err = ParseError(doc.error().Message());
    return out;
  }
  if (doc->IsNull()) {
    out.err = ParseError("null request");
    return out;
  }
  auto r = DecodeRequest(*doc);
  if (!r.ok()) {
    out.err = ParseError(r.error().Message());
    return out;
  }
  out.reqs.push_back(std::move(r.value()));
  return out;
}

// A batch of one is still answered with an array; the bare object is for a single request only.
std::string GetResponseBytes(const std::vector<Response>& resps, bool isBatch) {
  if (!isBatch && resps.size() == 1) return json::Write(ResponseValue(resps[0]));
  json::Value arr = json::Value::MakeArray();
  for (const auto& r : resps) arr.Push(ResponseValue(r));
  return json::Write(arr);
}

MethodRepository::MethodRepository(Logger logger, CThreadCtx* tctx)
    : repo_(GlobalMethods()), tctx_(tctx), logger_(std::move(logger)) {}

// The first failing check decides the error: version, then name, then source. An external caller
// therefore gets "Method not found" for an unknown name and the source error for a known method
// without kExternal.
MethodRepository::Taken MethodRepository::TakeMethod(const Request& req, uint8_t flags) const {
  Taken t;
  if ((flags & kCheckVersion) && req.jsonrpc != "2.0") {
    t.err = RpcError{kInvalidParams, "Invalid params", {}};
    return t;
  }
  auto it = repo_.find(req.method);
  if (it == repo_.end()) {
    t.err = RpcError{kMethodNotFound, "Method not found", {}};
    return t;
  }
  if ((flags & kFromExternal) && !(it->second.flags & kExternal)) {
    t.err = RpcError{kServerError, "Method is not allowed for external sources", {}};
    return t;
  }
  t.handler = it->second.handler;
  t.noApi = it->second.flags & kNoApi;
  return t;
}

Response MethodRepository::InvokeMethod(const Request& req, uint8_t flags) {
  // The version and id are copied from the request up front, so error answers carry them too.
  Response resp{req.jsonrpc, json::Value(), std::nullopt, req.id};
  Taken t = TakeMethod(req, flags);
  if (t.err) {
    resp.error = t.err;
    return resp;
  }
  // Absent params fail at once, as do params that are neither an object nor null. Other members
  // are ignored by the decoder, so a method's own arguments can sit beside api_h.
  if ((flags & kCheckApi) && !t.noApi) {
    bool ok = false;
    if (req.params) {
      auto v = json::Parse(*req.params);
      std::string handle;
      if (v.ok() && (v->IsObject() || v->IsNull())) {
        json::ObjectDecoder d(*v, "ApiSyncResult");
        d.Field("api_h", handle);
        ok = !d.Err() && handle == api_;
      }
    }
    if (!ok) {
      resp.error = RpcError{kInvalidParams, "Method with not a valid API", {}};
      return resp;
    }
  }
  RpcResult r = t.handler->ServeJSONRPC(*tctx_, req.params);
  if (r.error) {
    resp.error = r.error;
  } else {
    // ResponseValue leaves out a null result, so without this true a successful call would be
    // answered with neither result nor error.
    resp.result = r.result.IsNull() ? json::Value(true) : std::move(r.result);
  }
  return resp;
}

// The callbacks bracket the work: each return path below calls postCb, and a new early return has
// to do the same.
RpcResp MethodRepository::ServeBytes(const RpcReq& req) {
  if (req.preCb) req.preCb();
  if (Verbose) std::cout << "[verbose] Got Request to Server:\n" << req.reqData << "\n\n" << std::flush;
  RpcResp out;
  ParsedRequests parsed = ParseRequestBytes(req.reqData);
  if (parsed.err) {
    logger_.Error("failed parsing request bytes", {F("err", json::Value(json::Value::Object{
                                                                {"code", json::Value(parsed.err->code)},
                                                                {"message", json::Value(parsed.err->message)}}))});
    // An unparsed body gets one object without an id, even if it began as a batch, and Parsed
    // stays false.
    Response r{"2.0", json::Value(), parsed.err, std::nullopt};
    out.RespData = GetResponseBytes({r}, false);
    out.Resps.push_back(std::move(r));
    if (req.postCb) req.postCb();
    return out;
  }
  out.Parsed = true;
  if (!parsed.isBatch) {
    for (const auto& r : parsed.reqs) out.Resps.push_back(InvokeMethod(r, req.flags));
    out.RespData = GetResponseBytes(out.Resps, false);
  } else {
    // Written as the answers come, so the bound stops the batch at the first
    // answer past it instead of after serving all of it.
    out.RespData = "[";
    for (const auto& r : parsed.reqs) {
      out.Resps.push_back(InvokeMethod(r, req.flags));
      std::string one = json::Write(ResponseValue(out.Resps.back()));
      // The 2 covers a comma and the closing bracket. With answers of 100029 bytes, 670 fit and
      // the 671st would bring the total to 67120131, past 67108864. The calls already served are
      // not undone; only their answers are replaced.
      if (out.RespData.size() + one.size() + 2 > kMaxBatchAnswerBytes) {
        logger_.Error("batch answers too large", {F("limit", kMaxBatchAnswerBytes), F("requests", parsed.reqs.size()),
                                                  F("served", out.Resps.size())});
        Response bad{"2.0", json::Value(), RpcError{kInvalidRequest, "Invalid Request", {}}, std::nullopt};
        out.RespData = GetResponseBytes({bad}, false);
        out.Resps.assign(1, std::move(bad));
        out.Reqs = std::move(parsed.reqs);
        if (req.postCb) req.postCb();
        return out;
      }
      // Resps already holds the current answer, so a size above 1 means that another one was
      // written before it.
      if (out.Resps.size() > 1) out.RespData.push_back(',');
      out.RespData += one;
    }
    out.RespData.push_back(']');
  }
  // Moved only now, since the loops and the log entry above still read parsed.reqs.
  out.Reqs = std::move(parsed.reqs);
  if (Capture) {
    recReqs.insert(recReqs.end(), out.Reqs.begin(), out.Reqs.end());
    recResps.insert(recResps.end(), out.Resps.begin(), out.Resps.end());
  }
  if (Verbose) std::cout << "[verbose] Sending Response to Client:\n" << out.RespData << "\n\n" << std::flush;
  if (req.postCb) req.postCb();
  return out;
}

// A plain body gets a plain answer. For a gzip body, the verbose output shows readable text,
// because compression happens after ServeBytes returns.
RpcResp MethodRepository::ServeBytesCompress(const RpcReq& req) {
  if (!GzipIsCompressed(req.reqData)) return ServeBytes(req);
  RpcReq inflated = req;
  auto body = GzipUncompress(req.reqData);
  RpcResp out;
  if (!body.ok() && body.error().Is(errGzipTooLarge())) {
    // A body that inflates past the limit is refused without parsing it.
    Response r{"2.0", json::Value(), RpcError{kInvalidRequest, "Invalid Request", {}}, std::nullopt};
    out.RespData = GetResponseBytes({r}, false);
    out.Resps.push_back(std::move(r));
  } else {
    // If inflating fails for another reason, the original bytes go on unchanged and
    // ParseRequestBytes decides the answer.
    inflated.reqData = body.ok() ? std::move(body.value()) : req.reqData;
    out = ServeBytes(inflated);
  }
  out.RespData = GzipCompress(out.RespData);
  return out;
}

}  // namespace zv::jsonrpc
