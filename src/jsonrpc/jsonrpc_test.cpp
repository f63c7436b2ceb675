/*
 * Drives MethodRepository with whole request bodies and compares the reply text, so parsing,
 * checks, dispatch and writing are tested together. The fixture installs its own small method
 * table in place of the global one, with flags chosen so that the checks can pass or fail. One
 * counter in the fixture records how often the large-answer method ran, which shows where a batch
 * stopped. The registration test works on the process-wide table instead, and its entry stays
 * there until the process ends.
 */
#include "jsonrpc/jsonrpc.h"

#include <gtest/gtest.h>

#include "compress/gzip.h"
#include "base/fault.h"
#include "core/testutil.h"
#include "core/thread_ctx.h"

namespace zv::jsonrpc {
namespace {

// Member order matters: repo receives the address of tctx, so tctx is declared first and destroyed
// last of the two. The blob handler captures this, which holds because the table lives in repo, a
// member of the same fixture.
class Repository : public ::testing::Test {
 protected:
  Repository()
      : tctx(CThreadCtxOptions{.rpcPort = 0, .rpcAnyPort = false, .startTicking = false, .sideJobs = SideJobMgrConf{10, 1}}),
        repo(GetOrCreateLogger("HttpJsonRpc2", Level::Info), &tctx) {
    std::map<std::string, Metadata> m;
    // No flags: this method is refused to external callers and needs an API handle whenever
    // kCheckApi is set.
    m["nothing"] = Metadata{HandlerFunc([](CThreadCtx&, const std::optional<std::string>&) { return RpcResult{}; }), 0};
    m["echo"] = Metadata{HandlerFunc([](CThreadCtx&, const std::optional<std::string>& p) {
                           // A Raw value is not of type Null, so without params the reply has a
                           // literal null as its result, not the true that replaces an empty one.
                           return RpcResult::Ok(json::Value::Raw(p.value_or("null")));
                         }),
                         kNoApi | kExternal};
    m["fails"] = Metadata{HandlerFunc([](CThreadCtx&, const std::optional<std::string>&) {
                            RpcResult r = InternalErrorf("disk {}", "full");
                            // Sets a result beside the error so that the test can show
                            // InvokeMethod dropping it.
                            r.result = json::Value("dropped");
                            return r;
                          }),
                          kNoApi};
    // An answer many times the size of its request: what makes a batch's
    // reply outgrow its body.
    m["blob"] = Metadata{HandlerFunc([this](CThreadCtx&, const std::optional<std::string>& p) {
                           ++blobCalls;
                           // Params arrive as raw JSON text, so a bare number such as 65000 can go
                           // straight to stoul and gives that many characters.
                           return RpcResult::Ok(json::Value(std::string(std::stoul(p.value_or("0")), 'x')));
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
  int blobCalls = 0;
  ::zv::testing::LogCapture logs;
  CThreadCtx tctx;
  MethodRepository repo;
};

// The version x passes and is echoed because kCheckVersion is not set. Echo passes both of its
// flags by different routes: kExternal satisfies the source check, and kNoApi skips the handle
// check. The last row shows a batch of one answered as an array, without an id because none was
// sent.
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
  // The unknown method still counts as a parsed request and gets an error answer, so two of each
  // are recorded.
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
  // The whole output is compared, so extra text on stdout during the call would fail the test.
  EXPECT_EQ(out, "[verbose] Got Request to Server:\n" + r.reqData + "\n\n[verbose] Sending Response to Client:\n" +
                     resp.RespData + "\n\n");
}

// Joins n copies of one text into a JSON array. It builds the expected reply as well as the body,
// since batch answers are joined by bare commas too.
std::string Batch(size_t n, const std::string& call) {
  std::string out = "[";
  for (size_t i = 0; i < n; ++i) out += (i ? "," : "") + call;
  return out + "]";
}

// The size rows follow from 29 bytes of framing around each result. At 65000 characters, 1000
// answers with commas and brackets take 65030001 bytes, under the limit of 67108864. At 100000,
// the 671st answer crosses it. A single result of 67108864 characters fills the limit before its
// framing is added.
TEST_F(Repository, BatchesAreBoundedInRequestsAndAnswerBytes) {
  const std::string invalid = R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request"}})";
  const std::string nothing = R"({"jsonrpc":"2.0","method":"nothing"})";
  const std::string ok = R"({"jsonrpc":"2.0","result":true})";
  struct {
    const char* name;
    std::string body;
    std::string want;  // empty: an array of `answers` answers
    size_t answers;
    // An upper bound, not an exact count: the 100000 row stops after 671 calls, and 672 leaves
    // room for one more.
    int maxBlobCalls;
  } cases[] = {
      {"1000 requests", Batch(1000, nothing), Batch(1000, ok), 1000, 0},
      {"1001 requests", Batch(1001, nothing), invalid, 0, 0},
      {"answers just under 64 MiB", Batch(1000, R"({"jsonrpc":"2.0","method":"blob","params":65000})"), "", 1000, 1000},
      // Stops at the first answer past the limit instead of serving the rest.
      {"answers past 64 MiB", Batch(1000, R"({"jsonrpc":"2.0","method":"blob","params":100000})"), invalid, 0, 672},
      {"one answer past 64 MiB", Batch(1, R"({"jsonrpc":"2.0","method":"blob","params":67108864})"), invalid, 0, 1},
  };
  for (auto& c : cases) {
    // The fixture is shared by all rows, so the count has to restart for each.
    blobCalls = 0;
    RpcReq r;
    r.reqData = c.body;
    RpcResp resp = repo.ServeBytes(r);
    if (c.want.empty()) {
      auto doc = json::Parse(resp.RespData);
      ASSERT_TRUE(doc.ok()) << c.name;
      ASSERT_TRUE(doc->IsArray()) << c.name;
      EXPECT_EQ(doc->AsArray().size(), c.answers) << c.name;
      // Looking at the last answer shows that the reply was not cut short near the end.
      EXPECT_EQ(doc->AsArray().back().Find("result")->Text().size(), 65000u) << c.name;
    } else {
      // Compared whole, shown in part: these bodies run to megabytes.
      EXPECT_TRUE(resp.RespData == c.want) << c.name << ": " << resp.RespData.substr(0, 200);
    }
    // A refusal has answers set to 0 but still leaves one error response, hence the floor of 1.
    EXPECT_EQ(resp.Resps.size(), std::max<size_t>(c.answers, 1)) << c.name;
    EXPECT_LE(blobCalls, c.maxBlobCalls) << c.name;
  }
  // Through the gzip framing the refusal comes back compressed.
  RpcReq r;
  r.reqData = GzipCompress(Batch(1001, nothing));
  EXPECT_EQ(*GzipUncompress(repo.ServeBytesCompress(r).RespData), invalid);
}

// The name must not be used by another registration in the same test program, or the first call
// would already fault.
TEST(Registration, DuplicateNameIsAFault) {
  RegisterCB("test_method_once", [](CThreadCtx&, const std::optional<std::string>&) { return RpcResult{}; });
  try {
    RegisterCB("test_method_once", [](CThreadCtx&, const std::optional<std::string>&) { return RpcResult{}; });
    // Reached only if the second registration returned instead of throwing.
    FAIL();
  } catch (const Fault& f) {
    EXPECT_STREQ(f.what(), "method test_method_once already registered");
  }
  // Error data left null is printed as <nil>.
  EXPECT_EQ(ErrorText(RpcError{-32602, "Invalid params", {}}), "jsonrpc: code: -32602, message: Invalid params, data: <nil>");
}

}  // namespace
}  // namespace zv::jsonrpc
