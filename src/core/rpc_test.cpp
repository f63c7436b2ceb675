// The control API through real HTTP on loopback: request bytes in, response
// bytes out, against a running main loop.
#include "core/rpc.h"

#include <httplib.h>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <thread>

#include "compress/gzip.h"
#include "core/testutil.h"

namespace zv {
namespace {

using namespace std::chrono_literals;

class ControlApi : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { InitControlApi(); }

  void SetUp() override {
    CThreadCtxOptions o;
    o.rpcPort = 0;
    o.rpcAnyPort = true;
    o.sideJobs = sideJobMgrConf{100, 1};
    tctx = std::make_unique<CThreadCtx>(o);
    tctx->StartRpcThread();
    loop = std::thread([this] { tctx->MainLoop(); });
    client = std::make_unique<httplib::Client>("127.0.0.1", tctx->GetRpcPort());
    client->set_read_timeout(30, 0);
  }
  void TearDown() override { StopLoop(); }
  void StopLoop() {
    if (!loop.joinable()) return;
    tctx->GetAsyncHandlerMgr().SendToMain(std::make_unique<FuncHandler>("stop", [](CThreadCtx& t) {
      t.Shutdown(Duration::zero());
      return Error();
    }));
    loop.join();
    tctx->Delete();
  }
  std::string Rpc(const std::string& body, int* status = nullptr) {
    auto res = client->Post("/rpc", body, "application/json");
    if (!res) return "transport error: " + httplib::to_string(res.error());
    if (status) *status = res->status;
    return res->body;
  }
  std::string Handle() {
    std::string r = Rpc(R"({"jsonrpc":"2.0","method":"api_sync_v2","params":{"name":"Mirelo","major":1,"minor":0},"id":1})");
    std::smatch m;
    EXPECT_TRUE(std::regex_search(r, m, std::regex(R"re("api_h":"([A-Za-z]{10})")re"))) << r;
    return m[1];
  }

  ::zv::testing::LogCapture logs;
  std::unique_ptr<CThreadCtx> tctx;
  std::thread loop;
  std::unique_ptr<httplib::Client> client;
};

TEST_F(ControlApi, RequestBytesToResponseBytes) {
  struct {
    std::string req;
    std::string want;  // exact bytes, or a regex when it starts with "re:"
  } cases[] = {
      {R"({"jsonrpc":"2.0","method":"nope","id":7})",
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found"},"id":7})"},
      {R"({"jsonrpc":"1.0","method":"ping","id":1})",
       R"({"jsonrpc":"1.0","error":{"code":-32602,"message":"Invalid params"},"id":1})"},
      {"", R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request"}})"},
      {"null", R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error: null request"}})"},
      {R"([{"jsonrpc":"2.0","method":"get_version","id":1},null])",
       R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error: null request"}})"},
      {"[]", "[]"},
      {R"({"jsonrpc":"2.0","method":"get_version")",
       R"(re:\{"jsonrpc":"2\.0","error":\{"code":-32700,"message":"Parse error: json: unexpected end of JSON input at offset \d+"\}\})"},
      {std::string(100000, '['), R"(re:.*"code":-32700,"message":"Parse error: json: exceeded max depth at offset \d+".*)"},
      {" [1]", R"(re:.*"code":-32700,"message":"Parse error: json: cannot unmarshal array into Request".*)"},
      {R"([1])", R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error: json: cannot unmarshal number into Request"}})"},
      {R"({"jsonrpc":"2.0","method":"ping","id":"a"})",
       R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"Method with not a valid API"},"id":"a"})"},
      {R"({"jsonrpc":"2.0","method":"ping","params":{},"id":null})", R"(re:\{"jsonrpc":"2\.0","result":\{"ts":\d+\}\})"},
      {R"({"jsonrpc":"2.0","method":"ping","params":{"api_h":""},"id":[1, 2]})",
       R"(re:\{"jsonrpc":"2\.0","result":\{"ts":\d+\},"id":\[1, 2\]\})"},
      {R"([{"jsonrpc":"2.0","method":"nope","id":1},{"jsonrpc":"2.0","method":"get_plugin_names","params":{},"id":2}])",
       R"([{"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found"},"id":1},{"jsonrpc":"2.0","result":[],"id":2}])"},
      {R"([{"jsonrpc":"2.0","method":"debug_print","params":{"x":"<&>"},"id":9}])",
       R"([{"jsonrpc":"2.0","result":true,"id":9}])"},
      {R"({"jsonrpc":"2.0","method":"logger_set_level","params":{"service":"ThreadCtx","level":"DEBUG"}})",
       R"({"jsonrpc":"2.0","result":true})"},
      {R"({"jsonrpc":"2.0","method":"logger_set_level","params":{"service":"nobody","level":"info"},"id":1})",
       R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"can't find logger for service nobody"},"id":1})"},
      {R"({"jsonrpc":"2.0","method":"logger_set_level","params":{"service":"ThreadCtx","level":"loud"},"id":1})",
       R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"unrecognized level: \"loud\""},"id":1})"},
      {R"({"jsonrpc":"2.0","method":"logger_set_level","params":{"service":1},"id":1})",
       R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"jsonrpc: code: -32602, message: Invalid params, data: \u003cnil\u003e"},"id":1})"},
      {R"({"jsonrpc":"2.0","method":"debug_heap_profile","params":{"filename":"../heap.prof"},"id":1})",
       R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"filename param must be only filename, without path"},"id":1})"},
      {R"({"jsonrpc":"2.0","method":"debug_cpu_profile_start","params":{"filename":"/tmp/cpu.prof"},"id":1})",
       R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"filename param must be only filename, without path"},"id":1})"},
      {R"({"jsonrpc":"2.0","method":"shutdown","params":{"time":-1},"id":1})",
       R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"json: field apiShutdownParams.time: cannot unmarshal number -1 into uint32"},"id":1})"},
      {R"({"jsonrpc":"2.0","method":"ctx_cnt","params":{"mask":["CThreadCtx"],"zero":true},"id":1})",
       R"({"jsonrpc":"2.0","result":{"CThreadCtx":{"highMemoryTasks":0}},"id":1})"},
      {R"({"jsonrpc":"2.0","method":"ctx_cnt","params":{"mask":["nothing"]},"id":1})",
       R"({"jsonrpc":"2.0","result":{},"id":1})"},
      // The handshake makes the handle even when it fails: keep these last.
      {R"({"jsonrpc":"2.0","method":"api_sync_v2","params":{"name":"Mirelo","major":1,"minor":2},"id":3})",
       R"j({"jsonrpc":"2.0","error":{"code":-32600,"message":"Server API Mirelo:(1:1) does not match the client API Mirelo:(1:2)"},"id":3})j"},
      {R"({"jsonrpc":"2.0","method":"api_sync_v2","id":3})",
       R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"Invalid params"},"id":3})"},
      {R"({"jsonrpc":"2.0","method":"api_sync_v2","params":{"name":"Mirelo","major":300},"id":3})",
       R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"Invalid params"},"id":3})"},
  };
  for (auto& c : cases) {
    int status = 0;
    std::string got = Rpc(c.req, &status);
    EXPECT_EQ(status, 200) << c.req.substr(0, 80);
    if (c.want.rfind("re:", 0) == 0) {
      EXPECT_TRUE(std::regex_match(got, std::regex(c.want.substr(3)))) << c.req.substr(0, 80) << "\n got " << got.substr(0, 300);
    } else {
      EXPECT_EQ(got, c.want) << c.req.substr(0, 80);
    }
  }
  EXPECT_EQ(GetLogger("ThreadCtx")->GetLevel(), Level::Debug);
  EXPECT_TRUE(logs.Contains(R"("msg":"failed parsing request bytes")"));
}

TEST_F(ControlApi, HandleIsNeededAfterHandshakeAndStable) {
  std::string h = Handle();
  EXPECT_EQ(Handle(), h);
  EXPECT_EQ(tctx->GetApiHandler(), h);
  EXPECT_EQ(Rpc(R"({"jsonrpc":"2.0","method":"ping","params":{},"id":1})"),
            R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"Method with not a valid API"},"id":1})");
  EXPECT_EQ(Rpc(R"({"jsonrpc":"2.0","method":"ping","params":{"api_h":"wrongwrong"},"id":1})"),
            R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"Method with not a valid API"},"id":1})");
  std::string ok = Rpc(R"({"jsonrpc":"2.0","method":"ping","params":{"api_h":")" + h + R"("},"id":1})");
  EXPECT_TRUE(std::regex_match(ok, std::regex(R"(\{"jsonrpc":"2\.0","result":\{"ts":\d+\},"id":1\})"))) << ok;
  // get_version needs no handle.
  EXPECT_NE(Rpc(R"({"jsonrpc":"2.0","method":"get_version","id":1})").find(R"("build_version":"0.1.0")"),
            std::string::npos);
  std::string stack = Rpc(R"({"jsonrpc":"2.0","method":"debug_stack","params":{"api_h":")" + h + R"("},"id":1})");
  auto doc = json::Parse(stack);
  ASSERT_TRUE(doc.ok());
  EXPECT_LE(doc->Find("result")->Text().size(), 65536u);
  EXPECT_NE(doc->Find("result")->Text().find("(current)"), std::string::npos);
}

TEST_F(ControlApi, GzipInGzipOutAndLimits) {
  std::string body = R"({"jsonrpc":"2.0","method":"get_version","id":5})";
  auto res = client->Post("/rpc", GzipCompress(body), "application/octet-stream");
  ASSERT_TRUE(res);
  ASSERT_TRUE(GzipIsCompressed(res->body));
  auto plain = GzipUncompress(res->body);
  ASSERT_TRUE(plain.ok());
  EXPECT_NE(plain->find(R"("build_version")"), std::string::npos);

  // Truncated: not inflatable, so it is parsed as it stands and fails.
  std::string cut = GzipCompress(body);
  cut.resize(cut.size() - 6);
  res = client->Post("/rpc", cut, "application/octet-stream");
  ASSERT_TRUE(res);
  auto err = GzipUncompress(res->body);
  ASSERT_TRUE(err.ok());
  EXPECT_NE(err->find(R"("code":-32700)"), std::string::npos) << *err;

  // A body inflating past 64 MiB is refused.
  std::string bomb = GzipCompress(std::string(65u << 20, ' '));
  res = client->Post("/rpc", bomb, "application/octet-stream");
  ASSERT_TRUE(res);
  EXPECT_EQ(*GzipUncompress(res->body), R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request"}})");

  // So is a plain body over 64 MiB.
  res = client->Post("/rpc", std::string((64u << 20) + 1, ' '), "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request"}})");
}

TEST_F(ControlApi, PlainPathsAndRouting) {
  auto res = client->Get("/helloworld");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "Hello World!");
  res = client->Post("/ping", R"({"ping":5})", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_TRUE(std::regex_match(
      res->body, std::regex(R"re(\{"timestamp":"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d+)? [+-]\d{4} \S+ m=\+\d+\.\d{9}","pong":5,"ticks":\d+\}\n)re")))
      << res->body;
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  res = client->Post("/ping", "", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  res = client->Get("/nothing-here");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  res = client->Get("/rpc");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request"}})");
}

TEST_F(ControlApi, WebPagesAreRefused) {
  std::string port = std::to_string(tctx->GetRpcPort());
  struct {
    httplib::Headers headers;
    int status;
  } cases[] = {
      {{{"Host", "evil.example:" + port}}, 403},
      {{{"Host", "127.0.0.1:" + port}, {"Origin", "http://evil.example"}}, 403},
      {{{"Host", "127.0.0.1:1"}}, 403},
      {{{"Host", "localhost:" + port}, {"Origin", "http://localhost:3000"}}, 200},
      {{{"Host", "127.0.0.1:" + port}}, 200},
  };
  for (auto& c : cases) {
    auto res = client->Post("/rpc", c.headers, R"({"jsonrpc":"2.0","method":"get_version","id":1})", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << c.headers.begin()->second;
  }
}

TEST_F(ControlApi, ListenerIsLoopbackOnly) {
  std::ifstream tcp("/proc/net/tcp");
  char want[32];
  std::snprintf(want, sizeof want, ":%04X", tctx->GetRpcPort());
  bool found = false;
  for (std::string line; std::getline(tcp, line);) {
    if (line.find(want) == std::string::npos || line.find(" 0A ") == std::string::npos) continue;
    EXPECT_NE(line.find(std::string("0100007F") + want), std::string::npos) << line;
    found = true;
  }
  EXPECT_TRUE(found);
}

TEST_F(ControlApi, ShutdownAnswersThenLoopEnds) {
  std::string h = Handle();
  EXPECT_EQ(Rpc(R"({"jsonrpc":"2.0","method":"shutdown","params":{"api_h":")" + h + R"(","time":0},"id":1})"),
            R"({"jsonrpc":"2.0","result":true,"id":1})");
  loop.join();
  EXPECT_TRUE(tctx->MarkedForShutdown());
  // A request arriving during teardown gets an error status, never a hang.
  std::thread late([&] {
    int status = 0;
    std::string body = Rpc(R"({"jsonrpc":"2.0","method":"get_version","id":1})", &status);
    EXPECT_EQ(status, 503) << body;
  });
  std::this_thread::sleep_for(100ms);
  tctx->Delete();
  late.join();
}

}  // namespace
}  // namespace zv
