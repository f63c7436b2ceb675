#include "jsonrpc/jsonrpc.h"

#include <gtest/gtest.h>

#include "core/fault.h"
#include "core/testutil.h"
#include "core/thread_ctx.h"

namespace zv::jsonrpc {
namespace {

class Repository : public ::testing::Test {
 protected:
  Repository()
      : tctx(CThreadCtxOptions{.rpcPort = 0, .rpcAnyPort = false, .startTicking = false, .sideJobs = sideJobMgrConf{10, 1}}),
        repo(GetOrCreateLogger("HttpJsonRpc2", Level::Info), &tctx) {
    std::map<std::string, Metadata> m;
    m["nothing"] = Metadata{HandlerFunc([](CThreadCtx&, const std::optional<std::string>&) { return RpcResult{}; }), 0};
    m["echo"] = Metadata{HandlerFunc([](CThreadCtx&, const std::optional<std::string>& p) {
                           return RpcResult::Ok(json::Value::Raw(p.value_or("null")));
                         }),
                         kNoApi | kExternal};
    m["fails"] = Metadata{HandlerFunc([](CThreadCtx&, const std::optional<std::string>&) {
                            RpcResult r = InternalErrorf("disk {}", "full");
                            r.result = json::Value("dropped");
                            return r;
                          }),
                          kNoApi};
    repo.SetMethods(std::move(m));
  }
  std::string Serve(const std::string& body, uint8_t flags) {
    RpcReq r;
    r.flags = flags;
    r.reqData = body;
    return repo.ServeBytes(r).RespData;
  }
  ::zv::testing::LogCapture logs;
  CThreadCtx tctx;
  MethodRepository repo;
};

TEST_F(Repository, FlagsDecideWhichChecksRun) {
  struct {
    std::string body;
    uint8_t flags;
    std::string want;
  } cases[] = {
      {R"({"jsonrpc":"2.0","method":"nothing","id":1})", 0, R"({"jsonrpc":"2.0","result":true,"id":1})"},
      {R"({"jsonrpc":"x","method":"nothing","id":1})", 0, R"({"jsonrpc":"x","result":true,"id":1})"},
      {R"({"jsonrpc":"2.0","method":"nothing","id":1})", kFromExternal,
       R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"Method is not allowed for external sources"},"id":1})"},
      {R"({"jsonrpc":"2.0","method":"echo","params":{"a" : [1, 2]},"id":1})", kFromExternal | kCheckApi,
       R"({"jsonrpc":"2.0","result":{"a" : [1, 2]},"id":1})"},
      {R"({"jsonrpc":"2.0","method":"nothing","id":1})", kCheckApi,
       R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"Method with not a valid API"},"id":1})"},
      {R"({"jsonrpc":"2.0","method":"nothing","params":{"api_h":""},"id":1})", kCheckApi,
       R"({"jsonrpc":"2.0","result":true,"id":1})"},
      {R"({"jsonrpc":"2.0","method":"fails","id":1})", 0,
       R"({"jsonrpc":"2.0","error":{"code":-32603,"message":"disk full"},"id":1})"},
      {R"([{"jsonrpc":"2.0","method":"nothing"}])", 0, R"([{"jsonrpc":"2.0","result":true}])"},
  };
  for (auto& c : cases) EXPECT_EQ(Serve(c.body, c.flags), c.want) << c.body;
}

TEST_F(Repository, VerboseCaptureAndCallbacks) {
  repo.Verbose = true;
  repo.Capture = true;
  std::vector<std::string> order;
  RpcReq r;
  r.reqData = R"([{"jsonrpc":"2.0","method":"nothing","id":1},{"jsonrpc":"2.0","method":"nope","id":2}])";
  r.WithCallbacks([&] { order.push_back("pre"); }, [&] { order.push_back("post"); });
  ::testing::internal::CaptureStdout();
  RpcResp resp = repo.ServeBytes(r);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(order, (std::vector<std::string>{"pre", "post"}));
  EXPECT_TRUE(resp.Parsed);
  EXPECT_EQ(resp.Reqs.size(), 2u);
  EXPECT_EQ(repo.recReqs.size(), 2u);
  EXPECT_EQ(repo.recResps.size(), 2u);
  EXPECT_EQ(out, "[verbose] Got Request to Server:\n" + r.reqData + "\n\n[verbose] Sending Response to Client:\n" +
                     resp.RespData + "\n\n");
}

TEST(Registration, DuplicateNameIsAFault) {
  RegisterCB("test_method_once", [](CThreadCtx&, const std::optional<std::string>&) { return RpcResult{}; });
  try {
    RegisterCB("test_method_once", [](CThreadCtx&, const std::optional<std::string>&) { return RpcResult{}; });
    FAIL();
  } catch (const Fault& f) {
    EXPECT_STREQ(f.what(), "method test_method_once already registered");
  }
  EXPECT_EQ(ErrorText(RpcError{-32602, "Invalid params", {}}), "jsonrpc: code: -32602, message: Invalid params, data: <nil>");
}

}  // namespace
}  // namespace zv::jsonrpc
