// The control API through real HTTP on loopback: request bytes in, response
// bytes out, against a running main loop.
#include "core/rpc.h"

#include <httplib.h>

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <thread>

#include "compress/gzip.h"
#include "core/http_body.h"
#include "core/testutil.h"

namespace zv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A client socket on loopback; closed with the object.
class RawConn {
 public:
  // If socket() fails, fd_ is -1, connect() fails on it too, and Connected() reports false. The
  // constructor neither throws nor asserts, so a caller that depends on the connection has to
  // check.
  explicit RawConn(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawConn() { ::close(fd_); }
  // A copy would hold the same descriptor number, and the second destructor could close a
  // descriptor that had since been reused elsewhere in the process.
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;
  bool Connected() const { return connected_; }
  // Sends the whole view, looping because send() may take only part of it. MSG_NOSIGNAL turns a
  // write to a connection the peer has closed into an error return; without it SIGPIPE would end
  // the test process. False means some tail of the bytes was not sent.
  bool Send(std::string_view b) {
    while (!b.empty()) {
      ssize_t n = ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      b.remove_prefix(size_t(n));
    }
    return true;
  }
  // Half-close: the server sees the end of the request stream while this side can still read the
  // reply.
  void CloseWrite() { ::shutdown(fd_, SHUT_WR); }
  // Everything until the peer closes or `bound` passes.
  std::string ReadAll(std::chrono::seconds bound = 60s) {
    std::string out;
    auto end = Clock::now() + bound;
    while (Clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      // Polling in slices of 100 ms lets the loop recheck its deadline even when nothing arrives.
      // An interrupted poll returns -1 and is simply retried.
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[65536];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // Zero is an orderly close and a negative value an error such as a reset. Both end the read,
      // and the caller gets what was collected so far, just as it does when the time runs out.
      if (n <= 0) break;
      out.append(buf, size_t(n));
    }
    return out;
  }
  // What arrives until `needle` is among it, the peer closes or `bound` passes.
  std::string ReadUntil(std::string_view needle, std::chrono::seconds bound = 60s) {
    std::string out;
    auto end = Clock::now() + bound;
    // The search covers the whole text gathered so far, so a needle split across two reads is
    // still found. The result may run on past the needle, and it lacks the needle if the peer
    // closed or time ran out, so callers search it again.
    while (Clock::now() < end && out.find(needle) == std::string::npos) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, size_t(n));
    }
    return out;
  }
  // True once the peer has closed the connection (within `bound`).
  bool SeesClose(std::chrono::seconds bound = 60s) {
    auto end = Clock::now() + bound;
    while (Clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      // Bytes that are still arriving, such as the rest of a reply, are read and dropped; without
      // draining them the end of the stream would not be reached. A reset counts as a close as
      // well.
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return true;
    }
    return false;
  }

 private:
  int fd_;
  bool connected_ = false;
};

struct RawReply {
  int status = 0;  // 0: no status line came back
  // Everything after the blank line that ends the headers, as it came over the wire: transfer
  // framing is not decoded. Empty when no such line was found.
  std::string body;
};

// Sends `request` (which should ask for "Connection: close") while reading
// the reply, so a server answering before the whole body arrived cannot
// deadlock the exchange.
RawReply RawExchange(uint16_t port, const std::string& request, bool closeWrite = false) {
  RawConn c(port);
  if (!c.Connected()) return {};
  // The lambda borrows the connection, the request and the flag by reference, which holds because
  // the thread is joined before this function returns. The result of Send is ignored on purpose: a
  // server that refuses early may close while the body is still going out, and the reply is what
  // counts.
  std::thread writer([&] {
    c.Send(request);
    if (closeWrite) c.CloseWrite();
  });
  std::string got = c.ReadAll();
  writer.join();
  RawReply r;
  std::smatch m;
  // A reply without a status line leaves status at 0, which callers can tell apart from any real
  // HTTP status.
  if (!std::regex_search(got, m, std::regex(R"(^HTTP/1\.[01] (\d{3}))"))) return r;
  r.status = std::stoi(m[1]);
  auto head = got.find("\r\n\r\n");
  if (head != std::string::npos) r.body = got.substr(head + 4);
  return r;
}

// Frames a body for "Transfer-Encoding: chunked": a hex length, the bytes, and a zero chunk at the
// end. Ten bytes with a chunk of 4 give lengths 4, 4 and 2, then 0. An empty body gives just the
// final zero chunk. The chunk size must be above zero, or the loop would not advance.
std::string Chunked(std::string_view body, size_t chunk) {
  std::string out;
  for (size_t i = 0; i < body.size(); i += chunk) {
    auto part = body.substr(i, chunk);
    out += fmt::format("{:x}\r\n", part.size());
    out += part;
    out += "\r\n";
  }
  return out + "0\r\n\r\n";
}

// A zlib stream, what "Content-Encoding: deflate" carries.
std::string Deflate(std::string_view b) {
  // compressBound gives the worst-case size, so the buffer is large enough for any input.
  // compress() then overwrites n with the real length, and the string is cut down to it.
  uLongf n = compressBound(uLong(b.size()));
  std::string out(n, '\0');
  // EXPECT rather than ASSERT, because a fatal assertion returns without a value and so does not
  // compile in a function that returns a string.
  EXPECT_EQ(compress(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(b.data()), uLong(b.size())), Z_OK);
  out.resize(n);
  return out;
}

TEST(RequestBody, HeldWithinItsLimitReadAndInflated) {
  using Enc = RequestBody::Encoding;
  const std::string text = "{\"jsonrpc\":\"2.0\",\"method\":\"get_version\"}";
  std::string cut = GzipCompress(text);
  // A gzip member ends with a 4-byte checksum and a 4-byte length. Dropping the last 4 bytes
  // leaves the compressed data complete but the trailer short, so this input checks that text
  // which inflated fully is still rejected when the stream does not end properly.
  cut.resize(cut.size() - 4);
  struct {
    const char* name;
    Enc enc;
    std::string wire;
    // The limit is inclusive: the 40-byte text passes with a limit of 40 and is too large with 39.
    // For compressed input it applies to the inflated size, so 1000 spaces fit a limit of 1000
    // although they travel as far fewer bytes.
    size_t limit;
    std::string want;  // the body, when neither too large nor broken
    // Too large and broken are separate outcomes: the rows that set this flag expect an empty
    // error text, and the rows with an error text leave it false. The body is empty in both.
    bool tooLarge;
    std::string err;
  } cases[] = {
      {"plain", Enc::kIdentity, text, 1000, text, false, ""},
      {"plain at the limit", Enc::kIdentity, text, text.size(), text, false, ""},
      {"plain past the limit", Enc::kIdentity, text, text.size() - 1, "", true, ""},
      {"empty", Enc::kIdentity, "", 1000, "", false, ""},
      {"gzip", Enc::kInflate, GzipCompress(text), 1000, text, false, ""},
      {"zlib", Enc::kInflate, Deflate(text), 1000, text, false, ""},
      {"two gzip members", Enc::kInflate, GzipCompress(text) + GzipCompress(text), 1000, text + text, false, ""},
      {"inflates past the limit", Enc::kInflate, GzipCompress(std::string(100000, ' ')), 1000, "", true, ""},
      {"inflates to the limit", Enc::kInflate, GzipCompress(std::string(1000, ' ')), 1000, std::string(1000, ' '), false, ""},
      {"compressed bytes past the limit", Enc::kInflate, GzipCompress(text), 10, "", true, ""},
      {"cut short", Enc::kInflate, cut, 1000, "", false, "unzip error: unexpected EOF"},
      {"not compressed", Enc::kInflate, text, 1000, "", false, "unzip error: incorrect header check"},
      {"trailing garbage", Enc::kInflate, GzipCompress(text) + "xyz", 1000, "", false, "unzip error: incorrect header check"},
  };
  for (auto& c : cases) {
    // Whole, and a byte at a time: the framing must not change the outcome.
    for (size_t piece : {c.wire.size() + 1, size_t{1}}) {
      RequestBody b(c.limit, c.enc);
      for (size_t i = 0; i < c.wire.size(); i += piece) b.Add(std::string_view(c.wire).substr(i, piece));
      b.Finish();
      EXPECT_EQ(b.TooLarge(), c.tooLarge) << c.name << " piece " << piece;
      EXPECT_EQ(b.Err().Message(), c.err) << c.name << " piece " << piece;
      EXPECT_EQ(b.Take(), c.want) << c.name << " piece " << piece;
    }
  }
}

TEST(RequestBody, ContentEncodingNames) {
  using Enc = RequestBody::Encoding;
  struct {
    const char* header;
    // No value means the encoding is not supported. Case and surrounding spaces are ignored, and a
    // list such as "gzip, br" is rejected as a whole although its first name is known. The gzip
    // and deflate names share one value, so the inflating side has to tell the two formats apart
    // from the bytes.
    std::optional<Enc> want;
  } cases[] = {
      {"", Enc::kIdentity},         {"identity", Enc::kIdentity}, {"gzip", Enc::kInflate},
      {" GZip ", Enc::kInflate},    {"x-gzip", Enc::kInflate},    {"deflate", Enc::kInflate},
      {"br", std::nullopt},         {"gzip, br", std::nullopt},   {"compress", std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(RequestBody::ParseEncoding(c.header), c.want) << c.header;
}

class ControlApi : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, ahead of any SetUp, so the control API is
  // initialised before a context is built.
  static void SetUpTestSuite() { InitControlApi(); }

  void SetUp() override {
    CThreadCtxOptions o;
    o.rpcPort = 0;
    // With port 0 the real port is known only once the listener exists, so tests must ask
    // GetRpcPort() after StartRpcThread() and cannot assume a number.
    o.rpcAnyPort = true;
    o.sideJobs = SideJobMgrConf{100, 1};
    tctx = std::make_unique<CThreadCtx>(o);
    tctx->StartRpcThread();
    // The main loop gets its own thread so that the test body can act as a blocking client.
    // Requests that need the loop would otherwise wait on the very thread that sent them.
    loop = std::thread([this] { tctx->MainLoop(); });
    client = std::make_unique<httplib::Client>("127.0.0.1", tctx->GetRpcPort());
    // A server that stops answering shows up as a failed request after 30 seconds instead of a
    // test that hangs.
    client->set_read_timeout(30, 0);
  }
  void TearDown() override { StopLoop(); }
  void StopLoop() {
    // Makes the call repeatable. A test may stop the loop itself, and TearDown then finds the
    // thread already joined and does nothing. A test that joins the loop directly must also call
    // Delete() itself, because this return skips it.
    if (!loop.joinable()) return;
    // Shutdown is posted as a handler so that it runs on the main loop's own thread. Delete()
    // comes after the join, when that loop is no longer using the context.
    tctx->GetAsyncHandlerMgr().SendToMain(std::make_unique<FuncHandler>("stop", [](CThreadCtx& t) {
      return t.Shutdown(Duration::zero());
    }));
    loop.join();
    tctx->Delete();
  }
  std::string Rpc(const std::string& body, int* status = nullptr) {
    auto res = client->Post("/rpc", body, "application/json");
    // A transport failure comes back as text in place of the body, so a failing comparison prints
    // the cause. In that case *status keeps the value the caller gave it.
    if (!res) return "transport error: " + httplib::to_string(res.error());
    if (status) *status = res->status;
    return res->body;
  }
  // Performs the handshake and returns the ten-letter handle that later calls pass as api_h. The
  // request asks for version 1.0, which a 1.1 server accepts. If the reply has no handle the check
  // fails and the result is an empty string.
  std::string Handle() {
    std::string r = Rpc(R"({"jsonrpc":"2.0","method":"api_sync_v2","params":{"name":"Mirelo","major":1,"minor":0},"id":1})");
    std::smatch m;
    EXPECT_TRUE(std::regex_search(r, m, std::regex(R"re("api_h":"([A-Za-z]{10})")re"))) << r;
    return m[1];
  }

  ::zv::testing::LogCapture logs;
  // Members are destroyed from the bottom up, so the log capture above outlives the context and
  // can still take what it logs while going away. The loop thread must have been joined by then,
  // since destroying a joinable std::thread terminates the process.
  std::unique_ptr<CThreadCtx> tctx;
  std::thread loop;
  std::unique_ptr<httplib::Client> client;
};

// The rows run in order against one server and share its state: the ping rows without a handle
// succeed only because no handshake has happened yet. The rows also pin down finer points: a null
// id is left out of the reply, other ids come back byte for byte, a null inside a batch fails the
// whole batch with a single object, and a leading space before "[" keeps the text from being taken
// as a batch.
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
    // Protocol errors travel inside the JSON body, so the HTTP status is 200 even for input that
    // does not parse. Starting status at 0 makes a transport failure miss that check too.
    std::string got = Rpc(c.req, &status);
    EXPECT_EQ(status, 200) << c.req.substr(0, 80);
    // rfind with position 0 can match only at the very start, which makes it a prefix test. The
    // three characters are then cut off, and regex_match requires the pattern to cover the entire
    // reply.
    if (c.want.rfind("re:", 0) == 0) {
      EXPECT_TRUE(std::regex_match(got, std::regex(c.want.substr(3)))) << c.req.substr(0, 80) << "\n got " << got.substr(0, 300);
    } else {
      EXPECT_EQ(got, c.want) << c.req.substr(0, 80);
    }
  }
  // Set by the row that sends "DEBUG" in capitals. The later rows with an unknown level or
  // malformed parameters must have left it unchanged.
  EXPECT_EQ(GetLogger("ThreadCtx")->GetLevel(), Level::Debug);
  EXPECT_TRUE(logs.Contains(R"("msg":"failed parsing request bytes")"));
}

TEST_F(ControlApi, HandleIsNeededAfterHandshakeAndStable) {
  std::string h = Handle();
  // A second handshake returns the existing handle; a new one would lock out a client still using
  // the first.
  EXPECT_EQ(Handle(), h);
  EXPECT_EQ(tctx->GetApiHandler(), h);
  EXPECT_EQ(Rpc(R"({"jsonrpc":"2.0","method":"ping","params":{},"id":1})"),
            R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"Method with not a valid API"},"id":1})");
  // The wrong handle has ten letters like a real one, so it must be refused for its value and not
  // for its length or alphabet.
  EXPECT_EQ(Rpc(R"({"jsonrpc":"2.0","method":"ping","params":{"api_h":"wrongwrong"},"id":1})"),
            R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"Method with not a valid API"},"id":1})");
  // The handle is spliced between two raw strings: the first ends with the opening quote of the
  // value and the second starts with the closing one.
  std::string ok = Rpc(R"({"jsonrpc":"2.0","method":"ping","params":{"api_h":")" + h + R"("},"id":1})");
  EXPECT_TRUE(std::regex_match(ok, std::regex(R"(\{"jsonrpc":"2\.0","result":\{"ts":\d+\},"id":1\})"))) << ok;
  // get_version needs no handle.
  EXPECT_NE(Rpc(R"({"jsonrpc":"2.0","method":"get_version","id":1})").find(R"("build_version":"0.1.0")"),
            std::string::npos);
  std::string stack = Rpc(R"({"jsonrpc":"2.0","method":"debug_stack","params":{"api_h":")" + h + R"("},"id":1})");
  auto doc = json::Parse(stack);
  ASSERT_TRUE(doc.ok());
  // The stack text is capped at 64 KiB, and the marker of the current thread must lie within what
  // was kept.
  EXPECT_LE(doc->Find("result")->Text().size(), 65536u);
  EXPECT_NE(doc->Find("result")->Text().find("(current)"), std::string::npos);
}

TEST_F(ControlApi, GzipInGzipOutAndLimits) {
  std::string body = R"({"jsonrpc":"2.0","method":"get_version","id":5})";
  // No Content-Encoding header is sent, so the server has to recognise gzip from the body itself.
  // It answers in kind: a compressed request gets a compressed reply.
  auto res = client->Post("/rpc", GzipCompress(body), "application/octet-stream");
  ASSERT_TRUE(res);
  ASSERT_TRUE(GzipIsCompressed(res->body));
  auto plain = GzipUncompress(res->body);
  ASSERT_TRUE(plain.ok());
  EXPECT_NE(plain->find(R"("build_version")"), std::string::npos);

  // Truncated: not inflatable, so it is parsed as it stands and fails.
  std::string cut = GzipCompress(body);
  // Removes 6 of the 8 trailer bytes. The reply is still gzip even though the request could not be
  // inflated, which is why the error has to be uncompressed before it is searched.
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
  // One byte over the limit is enough. The reply is plain this time because the request was.
  EXPECT_EQ(res->body, R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request"}})");
}

// The limit holds for the bytes read and inflated, however the body is
// framed: a valid request padded past 64 MiB must never be served.
TEST_F(ControlApi, BodyLimitHoldsWhateverTheFraming) {
  const std::string call = R"({"jsonrpc":"2.0","method":"get_version","id":1})";
  // Trailing spaces are valid JSON whitespace, so size is the only reason to refuse this body. The
  // call is 47 bytes and the padding brings it to 67108865, one past 64 MiB; the next string stops
  // at exactly 67108864 and must be served.
  const std::string big = call + std::string((64u << 20) + 1 - call.size(), ' ');
  const std::string near = call + std::string((64u << 20) - call.size(), ' ');
  const std::string invalid = R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request"}})";
  const std::string head = "POST /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  auto sized = [&](const std::string& extra, const std::string& body) {
    // Content-Length counts the bytes sent, which for an encoded body is the compressed size. The
    // header therefore gives no hint of how large the body becomes.
    return head + extra + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  struct {
    const char* name;
    std::string request;
    // Set for the request without a length, so that the server also sees the end of the stream
    // after the stray bytes.
    bool closeWrite;
    int status;
    std::string want;  // exact body, or "result" for a served call
  } cases[] = {
      {"chunked", head + "Transfer-Encoding: chunked\r\n\r\n" + Chunked(big, 1 << 20), false, 200, invalid},
      {"chunked, small chunks", head + "Transfer-Encoding: chunked\r\n\r\n" + Chunked(big, 4000), false, 200, invalid},
      {"chunked at the limit", head + "Transfer-Encoding: chunked\r\n\r\n" + Chunked(near, 1 << 20), false, 200, "result"},
      {"gzip encoding", sized("Content-Encoding: gzip\r\n", GzipCompress(big)), false, 200, invalid},
      {"deflate encoding", sized("Content-Encoding: deflate\r\n", Deflate(big)), false, 200, invalid},
      {"gzip encoding at the limit", sized("Content-Encoding: gzip\r\n", GzipCompress(near)), false, 200, "result"},
      {"gzip encoding, chunked",
       head + "Content-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" + Chunked(GzipCompress(big), 1000), false,
       200, invalid},
      // A request without a length has no body: what follows is no part of it.
      {"no length", head + "\r\n" + call, true, 200, invalid},
      {"plain, over", sized("", big), false, 200, invalid},
      {"plain, at the limit", sized("", near), false, 200, "result"},
  };
  for (auto& c : cases) {
    RawReply r = RawExchange(tctx->GetRpcPort(), c.request, c.closeWrite);
    EXPECT_EQ(r.status, c.status) << c.name;
    if (c.want == "result") {
      EXPECT_NE(r.body.find(R"("build_version")"), std::string::npos) << c.name << ": " << r.body.substr(0, 200);
    } else {
      // Only the start is compared, because the raw body holds everything received after the
      // headers until the connection closed.
      EXPECT_EQ(r.body.substr(0, c.want.size()), c.want) << c.name;
    }
  }
  // Still serving.
  EXPECT_NE(Rpc(call).find(R"("build_version")"), std::string::npos);
}

// The transport takes a request in any method's body with any content type.
TEST_F(ControlApi, AnyMethodAndContentTypeCarryARequest) {
  const std::string call = R"({"jsonrpc":"2.0","method":"get_version","id":1})";
  // Padding with spaces keeps the JSON valid while making the body 16431 bytes long, so a form
  // content type must not bring in a smaller limit of its own.
  const std::string padded = call + std::string(16 << 10, ' ');
  struct {
    std::string method;
    // The types are deliberately false: the bodies are JSON whatever the header says, so a server
    // that parsed them as form or multipart data would lose the call.
    std::string contentType;
    std::string body;
  } cases[] = {
      {"POST", "application/x-www-form-urlencoded", padded},
      {"POST", "multipart/form-data; boundary=xyz", padded},
      {"POST", "text/plain", padded},
      {"POST", "", padded},
      {"GET", "application/json", call},
      {"PUT", "application/json", padded},
      {"DELETE", "", call},
      {"PATCH", "application/x-www-form-urlencoded", call},
      {"OPTIONS", "application/json", call},
  };
  for (auto& c : cases) {
    std::string req = c.method + " /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    // An empty type means the header is left out entirely, not sent with an empty value.
    if (!c.contentType.empty()) req += "Content-Type: " + c.contentType + "\r\n";
    req += "Content-Length: " + std::to_string(c.body.size()) + "\r\n\r\n" + c.body;
    RawReply r = RawExchange(tctx->GetRpcPort(), req);
    EXPECT_EQ(r.status, 200) << c.method << " " << c.contentType;
    EXPECT_NE(r.body.find(R"("build_version")"), std::string::npos) << c.method << " " << c.contentType << ": " << r.body;
  }
}

// Headers cost memory before any handler sees them: too many or too long
// is refused, and the server goes on serving.
TEST_F(ControlApi, HeaderCountAndSizeAreBounded) {
  const std::string call = R"({"jsonrpc":"2.0","method":"get_version","id":1})";
  // The extra headers go ahead of Content-Length, so the server has to get through them before it
  // learns that a body follows.
  auto request = [&](const std::string& headers) {
    return "POST /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + headers +
           "Content-Length: " + std::to_string(call.size()) + "\r\n\r\n" + call;
  };
  std::string many;
  // Short lines, but about 2.7 MB in total, so this case stresses the number of headers where the
  // next one stresses the length of a single line.
  for (int i = 0; i < 200000; ++i) many += "X-H" + std::to_string(i) + ": v\r\n";
  struct {
    const char* name;
    std::string headers;
    bool served;
  } cases[] = {
      {"200000 headers", many, false},
      {"one header of 1 MiB", "X-Big: " + std::string(1 << 20, 'a') + "\r\n", false},
      {"a few ordinary headers", "User-Agent: t\r\nAccept: */*\r\nX-Trace: 1\r\n", true},
  };
  for (auto& c : cases) {
    RawReply r = RawExchange(tctx->GetRpcPort(), request(c.headers));
    // A served call is proved by its content, and a refusal also by the absence of that content,
    // so a reply that carried an error status but still ran the call would fail.
    if (c.served) {
      EXPECT_EQ(r.status, 200) << c.name;
      EXPECT_NE(r.body.find(R"("build_version")"), std::string::npos) << c.name;
    } else {
      // Refused with a client error, or the connection closed without one.
      EXPECT_TRUE(r.status == 0 || (r.status >= 400 && r.status < 500)) << c.name << ": " << r.status;
      EXPECT_EQ(r.body.find(R"("build_version")"), std::string::npos) << c.name;
    }
  }
  EXPECT_NE(Rpc(call).find(R"("build_version")"), std::string::npos);
}

// Connections that hold the server without finishing a request must not
// keep anyone else waiting: idle ones, ones trickling headers and ones
// trickling a body, hundreds of them, for as long as they last.
TEST_F(ControlApi, StaysResponsiveWithManyIdleAndSlowConnections) {
  const uint16_t port = tctx->GetRpcPort();
  std::vector<std::unique_ptr<RawConn>> idle, headerTricklers, bodyTricklers;
  for (int i = 0; i < 200; ++i) idle.push_back(std::make_unique<RawConn>(port));
  for (int i = 0; i < 40; ++i) {
    auto c = std::make_unique<RawConn>(port);
    // No line end follows the X-Slow value, so the header block stays open however many bytes are
    // added.
    c->Send("POST /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ");
    headerTricklers.push_back(std::move(c));
  }
  for (int i = 0; i < 40; ++i) {
    auto c = std::make_unique<RawConn>(port);
    // One byte every 200 ms is 5 bytes a second; the declared 100000 would take over five hours,
    // so these requests stay unfinished for the whole test.
    c->Send("POST /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000\r\n\r\n[");
    bodyTricklers.push_back(std::move(c));
  }
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    while (!done) {
      // Failures are ignored, since the server is free to close these connections while the loop
      // runs.
      for (auto& c : headerTricklers) c->Send("a");
      for (auto& c : bodyTricklers) c->Send(" ");
      std::this_thread::sleep_for(200ms);
    }
  });
  // Joined however the test ends.
  std::unique_ptr<std::thread, void (*)(std::thread*)> joiner(&trickle, [](std::thread* t) { t->join(); });
  struct Stop {
    std::atomic<bool>& done;
    ~Stop() { done = true; }
  } stop{done};
  // Each call on a fresh connection, the way operators' tools call.
  for (int i = 0; i < 5; ++i) {
    httplib::Client cli("127.0.0.1", port);
    cli.set_connection_timeout(60s);
    cli.set_read_timeout(60s);
    auto res = cli.Post("/rpc", R"({"jsonrpc":"2.0","method":"get_version","id":1})", "application/json");
    // An assertion here returns from the test early, and the two guards above then still stop and
    // join the trickling thread.
    ASSERT_TRUE(res) << "call " << i << ": " << httplib::to_string(res.error());
    EXPECT_NE(res->body.find(R"("build_version")"), std::string::npos);
    auto ping = cli.Post("/ping", R"({"ping":1})", "application/json");
    ASSERT_TRUE(ping) << "ping " << i << ": " << httplib::to_string(ping.error());
    EXPECT_EQ(ping->status, 200);
  }
}

// A connection that goes quiet is closed by the server, before or between
// requests, so forgotten clients do not pile up.
TEST_F(ControlApi, QuietConnectionsAreClosed) {
  const uint16_t port = tctx->GetRpcPort();
  RawConn silent(port), afterOne(port);
  // The body is exactly 10 bytes, matching its declared length, and no "Connection: close" is
  // sent, so HTTP/1.1 keeps the connection open after the answer.
  ASSERT_TRUE(afterOne.Send("POST /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\n{\"ping\":2}"));
  // Waiting for the answer first ensures that the close seen below follows a completed request and
  // is not a request being dropped.
  ASSERT_NE(afterOne.ReadUntil("\"pong\":2").find("\"pong\":2"), std::string::npos);
  EXPECT_TRUE(silent.SeesClose());
  EXPECT_TRUE(afterOne.SeesClose());
}

// Teardown does not wait for clients: idle keep-alive and half-sent
// requests are closed at once, within the shutdown grace.
TEST_F(ControlApi, ShutdownClosesIdleAndSlowConnections) {
  const uint16_t port = tctx->GetRpcPort();
  RawConn keptAlive(port), halfSent(port), silent(port);
  ASSERT_TRUE(keptAlive.Send("POST /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\n{\"ping\":1}"));
  // The answer came and the connection stays open for the next request.
  std::string got = keptAlive.ReadUntil("\"pong\":1");
  ASSERT_NE(got.find("\"pong\":1"), std::string::npos) << got;
  // One of 100 declared bytes is sent, which leaves the server waiting for a body when the stop
  // begins.
  ASSERT_TRUE(halfSent.Send("POST /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n{"));
  // Returns after the main loop has ended and the context is deleted, while all three clients
  // still hold their ends open. TearDown calls it again, to no effect.
  StopLoop();
  EXPECT_FALSE(logs.Contains("failed to gracefully shutdown server")) << logs.Text();
  EXPECT_TRUE(keptAlive.SeesClose());
  EXPECT_TRUE(halfSent.SeesClose());
  EXPECT_TRUE(silent.SeesClose());
}

TEST_F(ControlApi, PlainPathsAndRouting) {
  auto res = client->Get("/helloworld");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "Hello World!");
  res = client->Post("/ping", R"({"ping":5})", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // The reply ends with a newline, which the pattern must include because regex_match covers the
  // whole body. The timestamp carries a zone offset, a zone name and an m=+ reading with nine
  // decimals, so clients see more than a plain date and time.
  EXPECT_TRUE(std::regex_match(
      res->body, std::regex(R"re(\{"timestamp":"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d+)? [+-]\d{4} \S+ m=\+\d+\.\d{9}","pong":5,"ticks":\d+\}\n)re")))
      << res->body;
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  res = client->Post("/ping", "", "application/json");
  ASSERT_TRUE(res);
  // Unlike /rpc, which reports bad input inside a 200 reply, /ping uses the HTTP status.
  EXPECT_EQ(res->status, 400);
  res = client->Get("/nothing-here");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  // It is the missing body that is refused here, not the method: a GET that carries a request in
  // its body is served.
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
      // Host names compare without regard to case.
      {{{"Host", "LOCALHOST:" + port}}, 200},
      {{{"Host", "LocalHost"}}, 200},
      {{{"Host", "127.0.0.1:" + port}, {"Origin", "http://LOCALHOST:3000"}}, 200},
      {{{"Host", "EVIL.example:" + port}}, 403},
      {{{"Host", "localhost.evil.example:" + port}}, 403},
      {{{"Host", "127.0.0.1:" + port}, {"Origin", "null"}}, 403},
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
  // /proc/net/tcp prints ports as four uppercase hex digits, so port 8080 would be ":1F90".
  std::snprintf(want, sizeof want, ":%04X", tctx->GetRpcPort());
  bool found = false;
  for (std::string line; std::getline(tcp, line);) {
    // State 0A is LISTEN. Filtering on it skips established connections that use the same port,
    // such as those of clients.
    if (line.find(want) == std::string::npos || line.find(" 0A ") == std::string::npos) continue;
    EXPECT_NE(line.find(std::string("0100007F") + want), std::string::npos) << line;
    found = true;
  }
  // Without this the test would pass when no line matched at all.
  EXPECT_TRUE(found);
}

TEST_F(ControlApi, ShutdownAnswersThenLoopEnds) {
  std::string h = Handle();
  // The answer has to reach the client although the call itself ends the loop that serves it.
  EXPECT_EQ(Rpc(R"({"jsonrpc":"2.0","method":"shutdown","params":{"api_h":")" + h + R"(","time":0},"id":1})"),
            R"({"jsonrpc":"2.0","result":true,"id":1})");
  // Nothing else asks the loop to stop, so this join returns only if the RPC did its work. It also
  // leaves the thread unjoinable, which makes TearDown a no-op, so Delete() is called by hand
  // below.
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
