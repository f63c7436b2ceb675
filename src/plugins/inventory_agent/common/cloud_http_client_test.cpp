#include "plugins/inventory_agent/common/cloud_http_client.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "core/testutil.h"

namespace zv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A throw-away CA-less certificate for "backend.test", valid 2000-2100.
constexpr const char* kCertPem = R"(-----BEGIN CERTIFICATE-----
MIIBazCCARCgAwIBAgIBATAKBggqhkjOPQQDAjAXMRUwEwYDVQQDDAxiYWNrZW5k
LnRlc3QwIBcNMDAwMTAxMDAwMDAwWhgPMjEwMDAxMDEwMDAwMDBaMBcxFTATBgNV
BAMMDGJhY2tlbmQudGVzdDBZMBMGByqGSM49AgEGCCqGSM49AwEHA0IABKGhUQJu
DfHmP4LtruDwfo7bL5CWtUkFWJwAJjuYRqvQ1FZQszWOeTwe0FqQVpLPDCmLm4rp
JMD62TmzTsMAbCmjSzBJMA8GA1UdEwEB/wQFMAMBAf8wFwYDVR0RBBAwDoIMYmFj
a2VuZC50ZXN0MB0GA1UdDgQWBBSIjNUi7pIQjt/5SnkTIwQX5qvs7zAKBggqhkjO
PQQDAgNJADBGAiEA6LfpJoAAjOMIdx8n/IOcuRyfyXPCa7QiqeLMiPZi07MCIQDm
JFcusnVFmOYmA7CpD4hy55VhXXm8eZAUKGtLghiFSA==
-----END CERTIFICATE-----
)";
constexpr const char* kKeyPem = R"(-----BEGIN PRIVATE KEY-----
MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgPX6dLo8dBJUCi1Bx
bgmFMynOUq8NZwBOM5CzwIUSaY6hRANCAAShoVECbg3x5j+C7a7g8H6O2y+QlrVJ
BVicACY7mEar0NRWULM1jnk8HtBakFaSzwwpi5uK6STA+tk5s07DAGwp
-----END PRIVATE KEY-----
)";

// A cpp-httplib server on 127.0.0.1 with a port chosen by the system.
class TestServer {
 public:
  explicit TestServer(std::unique_ptr<httplib::Server> srv = std::make_unique<httplib::Server>())
      : srv_(std::move(srv)) {
    srv_->set_keep_alive_max_count(100000);
    srv_->set_keep_alive_timeout(30);
    srv_->set_tcp_nodelay(true);
    srv_->new_task_queue = [] { return new httplib::ThreadPool(24); };
  }
  ~TestServer() {
    stopping_ = true;
    srv_->stop();
    if (thread_.joinable()) thread_.join();
  }
  httplib::Server& operator*() { return *srv_; }
  httplib::Server* operator->() { return srv_.get(); }
  void Start() {
    port_ = srv_->bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { srv_->listen_after_bind(); });
    // stop() before the accept loop runs would not end it.
    while (!srv_->is_running()) std::this_thread::sleep_for(1ms);
  }
  int Port() const { return port_; }
  std::string Url(const std::string& path, const std::string& host = "127.0.0.1") const {
    return "http://" + host + ":" + std::to_string(port_) + path;
  }
  // Waits in a handler until d passes or the server shuts down.
  void Nap(std::chrono::milliseconds d) {
    auto end = Clock::now() + d;
    while (!stopping_ && Clock::now() < end) std::this_thread::sleep_for(5ms);
  }

 private:
  std::unique_ptr<httplib::Server> srv_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
};

// What a handler saw, read by the test thread afterwards.
struct Seen {
  std::mutex mu;
  std::vector<httplib::Request> requests;
  void Add(const httplib::Request& r) {
    std::lock_guard lk(mu);
    requests.push_back(r);
  }
  size_t Count() {
    std::lock_guard lk(mu);
    return requests.size();
  }
  httplib::Request Last() {
    std::lock_guard lk(mu);
    return requests.back();
  }
};

// Header names exactly as they came over the wire.
std::set<std::string> WireNames(const httplib::Request& r) {
  std::set<std::string> names;
  for (const auto& [k, v] : r.headers) names.insert(k);
  return names;
}

std::string WireValue(const httplib::Request& r, const std::string& name) {
  for (const auto& [k, v] : r.headers)
    if (k == name) return v;
  return "<absent>";
}

class CloudHttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v :
         {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy", "REQUEST_METHOD"})
      ::unsetenv(v);
  }
  void TearDown() override { SetUp(); }

  static std::unique_ptr<CloudHttpClient> Client(CloudHttpClientOptions opts = {}) {
    auto c = std::make_unique<CloudHttpClient>(std::move(opts));
    EXPECT_FALSE(c->Init("tcp"));
    return c;
  }
  static HttpResponse Ok(Result<HttpResponse> r) {
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return r.ok() ? std::move(r.value()) : HttpResponse{};
  }
};

TEST(StatusTextTest, StandardPhrasesAndUnknownCodes) {
  EXPECT_EQ(StatusText(200), "OK");
  EXPECT_EQ(StatusText(401), "Unauthorized");
  EXPECT_EQ(StatusText(404), "Not Found");
  EXPECT_EQ(StatusText(413), "Request Entity Too Large");
  EXPECT_EQ(StatusText(418), "I'm a teapot");
  EXPECT_EQ(StatusText(429), "Too Many Requests");
  EXPECT_EQ(StatusText(503), "Service Unavailable");
  EXPECT_EQ(StatusText(306), "");
  EXPECT_EQ(StatusText(599), "");
  EXPECT_EQ(StatusText(0), "");
}

TEST(CanonicalHeaderKeyTest, Forms) {
  EXPECT_EQ(CanonicalHeaderKey("x-api-key"), "X-Api-Key");
  EXPECT_EQ(CanonicalHeaderKey("CONTENT-TYPE"), "Content-Type");
  EXPECT_EQ(CanonicalHeaderKey("www-authenticate"), "Www-Authenticate");
  EXPECT_EQ(CanonicalHeaderKey("x-1st--b"), "X-1st--B");
  EXPECT_EQ(CanonicalHeaderKey(""), "");
  // Not a token: left alone, as Go does.
  EXPECT_EQ(CanonicalHeaderKey("x api"), "x api");
  EXPECT_EQ(CanonicalHeaderKey("x:y"), "x:y");
}

TEST_F(CloudHttpClientTest, InitAcceptsOnlyTcpNetworks) {
  CloudHttpClient c;
  Error err = c.Init("udp");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "invalid network type 'udp'. Must be tcp, tcp4, or tcp6");
  EXPECT_EQ(c.Init("TCP").Message(), "invalid network type 'TCP'. Must be tcp, tcp4, or tcp6");
  for (const char* n : {"tcp", "tcp4", "tcp6"}) {
    EXPECT_FALSE(c.Init(n)) << n;
    EXPECT_EQ(c.Network(), n);
  }
}

TEST_F(CloudHttpClientTest, DoBeforeInitFails) {
  CloudHttpClient c;
  auto r = c.Do(Context::Background(), HttpRequest{.url = "http://127.0.0.1:1/"});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Message().find("not initialized"), std::string::npos);
}

TEST_F(CloudHttpClientTest, RequestArrivesAsSentAndAnswerComesBack) {
  Seen seen;
  TestServer srv;
  srv->Post("/data/inv/42", [&](const httplib::Request& req, httplib::Response& res) {
    seen.Add(req);
    res.status = 201;
    res.set_header("x-reply-id", "r-7");
    res.set_content(std::string("\x00\xff\r\nend", 6), "application/octet-stream");
  });
  srv->Put("/put", [&](const httplib::Request& req, httplib::Response& res) {
    seen.Add(req);
    res.status = 204;
  });
  srv.Start();
  auto c = Client();

  const std::string body("{\"a\":1}\x00\x01\xfe", 10);
  auto resp = Ok(c->Do(Context::Background(), HttpRequest{.method = "POST",
                                                          .url = srv.Url("/data/inv/42?x=1&y=%20"),
                                                          .headers = {{"x-api-key", "k1"},
                                                                      {"content-type", "application/json"},
                                                                      {"AUTHORIZATION", "Bearer tok"}},
                                                          .body = body}));
  ASSERT_EQ(seen.Count(), 1u);
  auto req = seen.Last();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/data/inv/42");
  EXPECT_EQ(req.get_param_value("y"), " ");
  EXPECT_EQ(req.body, body);
  EXPECT_EQ(WireValue(req, "X-Api-Key"), "k1");
  EXPECT_EQ(WireValue(req, "Content-Type"), "application/json");
  EXPECT_EQ(WireValue(req, "Authorization"), "Bearer tok");
  auto names = WireNames(req);
  EXPECT_FALSE(names.count("x-api-key") || names.count("AUTHORIZATION"));
  // libcurl's own Accept and Expect lines are not sent.
  EXPECT_FALSE(names.count("Accept"));
  EXPECT_FALSE(names.count("Expect"));

  EXPECT_EQ(resp.status, 201);
  EXPECT_EQ(resp.StatusText(), "Created");
  EXPECT_EQ(resp.body, std::string("\x00\xff\r\nend", 6));
  EXPECT_EQ(resp.Header("X-REPLY-ID"), "r-7");
  EXPECT_EQ(resp.Header("x-absent"), "");
  bool canonical = false;
  for (const auto& [k, v] : resp.headers) canonical |= (k == "X-Reply-Id");
  EXPECT_TRUE(canonical);

  // A body without a Content-Type gets none, not libcurl's form type.
  auto put = Ok(c->Do(Context::Background(), HttpRequest{.method = "PUT", .url = srv.Url("/put"), .body = "raw"}));
  EXPECT_EQ(put.status, 204);
  EXPECT_EQ(put.StatusText(), "No Content");
  req = seen.Last();
  EXPECT_EQ(req.method, "PUT");
  EXPECT_EQ(req.body, "raw");
  EXPECT_FALSE(req.has_header("Content-Type"));
}

// Accepts one connection, answers 200 and hands back the raw request text.
class RawServer {
 public:
  RawServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~RawServer() {
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // The request as received; call once the client has its answer.
  std::string Request() {
    thread_.join();
    return raw_;
  }

 private:
  void Serve() {
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    char buf[4096];
    size_t need = std::string::npos;
    while (need == std::string::npos || raw_.size() < need) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      raw_.append(buf, static_cast<size_t>(n));
      auto end = raw_.find("\r\n\r\n");
      if (need == std::string::npos && end != std::string::npos) {
        auto cl = raw_.find("Content-Length: ");
        need = end + 4 + (cl < end ? std::stoul(raw_.substr(cl + 16)) : 0);
      }
    }
    const char kAnswer[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    EXPECT_EQ(::write(c, kAnswer, sizeof kAnswer - 1), static_cast<ssize_t>(sizeof kAnswer - 1));
    ::close(c);
  }
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::string raw_;
};

TEST_F(CloudHttpClientTest, WireFormOfHeaders) {
  RawServer raw;
  auto r = Ok(Client()->Do(Context::Background(),
                           HttpRequest{.url = raw.Url("/w"),
                                       .headers = {{"x-api-key", " k1 "}, {"X-EMPTY", ""}, {"x-trace-id", "a\tb"}},
                                       .body = "{}"}));
  EXPECT_EQ(r.body, "ok");
  std::string text = raw.Request();
  EXPECT_EQ(text.rfind("POST /w HTTP/1.1\r\n", 0), 0u) << text;
  EXPECT_NE(text.find("\r\nX-Api-Key: k1\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\r\nX-Empty:"), std::string::npos) << text;
  EXPECT_NE(text.find("\r\nX-Trace-Id: a\tb\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\r\nContent-Length: 2\r\n"), std::string::npos) << text;
  for (const char* absent : {"\r\nAccept:", "\r\nExpect:", "\r\nContent-Type:", "\r\nUser-Agent:"})
    EXPECT_EQ(text.find(absent), std::string::npos) << absent << "\n" << text;
  EXPECT_EQ(text.substr(text.size() - 6), "\r\n\r\n{}");
}

TEST_F(CloudHttpClientTest, ErrorStatusesAreAnswersWithStandardReasons) {
  TestServer srv;
  srv->Get(R"(/status/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
    res.status = std::stoi(req.matches[1]);
    res.set_content("why", "text/plain");
  });
  srv.Start();
  auto c = Client();
  for (auto [code, text] : std::vector<std::pair<int, std::string>>{
           {401, "Unauthorized"}, {429, "Too Many Requests"}, {503, "Service Unavailable"}, {299, ""}}) {
    auto r = Ok(
        c->Do(Context::Background(), HttpRequest{.method = "GET", .url = srv.Url("/status/" + std::to_string(code))}));
    EXPECT_EQ(r.status, code);
    EXPECT_EQ(r.StatusText(), text);
    EXPECT_EQ(r.body, "why");
  }
}

TEST_F(CloudHttpClientTest, HeaderWithLineBreakIsDroppedAndLoggedWithoutItsValue) {
  zv::testing::LogCapture logs;
  Seen seen;
  TestServer srv;
  srv->Post("/h", [&](const httplib::Request& req, httplib::Response&) { seen.Add(req); });
  srv.Start();
  auto c = Client();
  auto r = Ok(c->Do(Context::Background(), HttpRequest{.url = srv.Url("/h"),
                                                       .headers = {{"X-Good", "1"},
                                                                   {"X-Bad", "secret-value\r\nX-Injected: 1"},
                                                                   {"X-Also-Bad\nX-Evil", "v"},
                                                                   {"X-Nul", std::string("a\0b", 3)},
                                                                   {"Authorization: Bearer glued-secret", "x"}}}));
  EXPECT_EQ(r.status, 200);
  ASSERT_EQ(seen.Count(), 1u);
  auto names = WireNames(seen.Last());
  EXPECT_TRUE(names.count("X-Good"));
  for (const char* n : {"X-Bad", "X-Injected", "X-Also-Bad", "X-Evil", "X-Nul", "Authorization"})
    EXPECT_FALSE(names.count(n)) << n;

  SyncLoggers();
  std::string text = logs.Text();
  EXPECT_NE(text.find("HTTP request header dropped"), std::string::npos) << text;
  EXPECT_NE(text.find("\"header\":\"X-Bad\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"header\":\"X-Also-Bad\""), std::string::npos) << text;
  EXPECT_EQ(text.find("secret-value"), std::string::npos);
  EXPECT_EQ(text.find("glued-secret"), std::string::npos);
  EXPECT_EQ(text.find("X-Injected"), std::string::npos);
}

TEST_F(CloudHttpClientTest, ConcurrentCallersShareConnectionsAndGetTheirOwnAnswers) {
  std::mutex mu;
  std::set<int> ports;
  TestServer srv;
  srv->Post("/echo", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lk(mu);
      ports.insert(req.remote_port);
    }
    res.set_header("X-Echo-Id", req.get_header_value("X-Request-Id"));
    res.set_content(req.body, "text/plain");
  });
  srv.Start();
  auto c = Client();
  constexpr int kThreads = 8, kPerThread = 50;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        std::string id = std::to_string(t) + "-" + std::to_string(i);
        auto r = c->Do(Context::Background(),
                       HttpRequest{.url = srv.Url("/echo"), .headers = {{"X-Request-Id", id}}, .body = "body " + id});
        if (r.ok() && r->status == 200 && r->Header("X-Echo-Id") == id && r->body == "body " + id) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), kThreads * kPerThread);
  std::lock_guard lk(mu);
  EXPECT_GE(ports.size(), 1u);
  EXPECT_LE(ports.size(), 2u * kThreads) << "connections were not reused";
}

TEST_F(CloudHttpClientTest, ConnectionIsReusedUntilCloseDropsIt) {
  std::atomic<int> lastPort{0};
  TestServer srv;
  srv->Get("/p", [&](const httplib::Request& req, httplib::Response&) { lastPort = req.remote_port; });
  srv.Start();
  auto c = Client();
  auto get = [&] {
    Ok(c->Do(Context::Background(), HttpRequest{.method = "GET", .url = srv.Url("/p")}));
    return lastPort.load();
  };
  int first = get();
  EXPECT_EQ(get(), first);
  c->Close();
  int third = get();
  EXPECT_NE(third, first);
  EXPECT_EQ(get(), third);
}

TEST_F(CloudHttpClientTest, IdleConnectionsExpire) {
  std::atomic<int> lastPort{0};
  TestServer srv;
  srv->Get("/p", [&](const httplib::Request& req, httplib::Response&) { lastPort = req.remote_port; });
  srv.Start();
  auto c = Client({.idleConnTimeout = 200ms});
  Ok(c->Do(Context::Background(), HttpRequest{.method = "GET", .url = srv.Url("/p")}));
  int first = lastPort;
  Ok(c->Do(Context::Background(), HttpRequest{.method = "GET", .url = srv.Url("/p")}));
  EXPECT_EQ(lastPort.load(), first);
  std::this_thread::sleep_for(400ms);
  Ok(c->Do(Context::Background(), HttpRequest{.method = "GET", .url = srv.Url("/p")}));
  EXPECT_NE(lastPort.load(), first);
}

TEST_F(CloudHttpClientTest, CloseWhileOthersSendIsSafe) {
  TestServer srv;
  srv->Post("/x", [&](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  srv.Start();
  auto c = Client();
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t)
    senders.emplace_back([&] {
      for (int i = 0; i < 40; ++i) {
        auto r = c->Do(Context::Background(), HttpRequest{.url = srv.Url("/x")});
        if (!r.ok() || r->body != "ok") ++failures;
      }
    });
  std::thread closer([&] {
    while (!done) {
      c->Close();
      std::this_thread::sleep_for(1ms);
    }
  });
  for (auto& s : senders) s.join();
  done = true;
  closer.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST_F(CloudHttpClientTest, WholeRequestTimeOut) {
  TestServer srv;
  // The server never answers in time: only the client's limit can end this.
  srv->Post("/slow", [&](const httplib::Request&, httplib::Response&) { srv.Nap(10min); });
  srv.Start();
  auto c = Client({.requestTimeout = 300ms});
  auto start = Clock::now();
  auto r = c->Do(Context::Background(), HttpRequest{.url = srv.Url("/slow")});
  auto took = Clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "Post \"" + srv.Url("/slow") + "\": request timed out after 300ms");
  EXPECT_FALSE(r.error().Is(ErrDeadlineExceeded()));
  EXPECT_GE(took, 280ms);
}

TEST_F(CloudHttpClientTest, CancellationEndsASlowRequestPromptly) {
  TestServer srv;
  // The server never answers: only the cancellation can end the request.
  srv->Post("/slow", [&](const httplib::Request&, httplib::Response&) { srv.Nap(10min); });
  srv.Start();
  auto c = Client();
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<Clock::rep> cancelledAt{0};
  std::thread canceller([&, cancel = cancel] {
    std::this_thread::sleep_for(300ms);
    cancelledAt = Clock::now().time_since_epoch().count();
    cancel();
  });
  auto r = c->Do(ctx, HttpRequest{.url = srv.Url("/slow")});
  auto returned = Clock::now();
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "Post \"" + srv.Url("/slow") + "\": context canceled");
  EXPECT_TRUE(r.error().Is(ErrCanceled()));
  EXPECT_GE(returned, Clock::time_point(Clock::duration(cancelledAt.load())));
}

TEST_F(CloudHttpClientTest, ContextDeadlineIsReportedAsSuch) {
  TestServer srv;
  // The server never answers: only the context's deadline can end this.
  srv->Post("/slow", [&](const httplib::Request&, httplib::Response&) { srv.Nap(10min); });
  srv.Start();
  auto c = Client();
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 200ms);
  auto r = c->Do(ctx, HttpRequest{.url = srv.Url("/slow")});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrDeadlineExceeded()));
  EXPECT_NE(r.error().Message().find(": context deadline exceeded"), std::string::npos);
  cancel();
}

TEST_F(CloudHttpClientTest, DoneContextSendsNothing) {
  Seen seen;
  TestServer srv;
  srv->Post("/x", [&](const httplib::Request& req, httplib::Response&) { seen.Add(req); });
  srv.Start();
  auto c = Client();
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  auto r = c->Do(ctx, HttpRequest{.url = srv.Url("/x")});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrCanceled()));
  EXPECT_EQ(seen.Count(), 0u);
}

TEST_F(CloudHttpClientTest, RedirectToAnotherHostDropsCredentialsForGood) {
  Seen other, home;
  TestServer a, b;
  a->Post("/start", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 307;
    res.set_header("Location", b.Url("/landing", "backend.test"));
  });
  a->Post("/final", [&](const httplib::Request& req, httplib::Response& res) {
    home.Add(req);
    res.set_content("done", "text/plain");
  });
  b->Post("/landing", [&](const httplib::Request& req, httplib::Response& res) {
    other.Add(req);
    res.status = 308;
    res.set_header("Location", a.Url("/final"));
  });
  a.Start();
  b.Start();
  auto c = Client({.resolve = {"backend.test:" + std::to_string(b.Port()) + ":127.0.0.1"}});
  auto r = Ok(c->Do(Context::Background(),
                    HttpRequest{.url = a.Url("/start"),
                                .headers = {{"Authorization", "Bearer tok"}, {"Cookie", "s=1"}, {"X-Trace", "t1"}},
                                .body = "payload"}));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "done");
  EXPECT_EQ(r.url, a.Url("/final"));
  ASSERT_EQ(other.Count(), 1u);
  auto landed = other.Last();
  EXPECT_EQ(landed.method, "POST");
  EXPECT_EQ(landed.body, "payload");
  EXPECT_EQ(WireValue(landed, "X-Trace"), "t1");
  EXPECT_FALSE(landed.has_header("Authorization"));
  EXPECT_FALSE(landed.has_header("Cookie"));
  // Back on the first host, the credentials stay dropped.
  ASSERT_EQ(home.Count(), 1u);
  EXPECT_FALSE(home.Last().has_header("Authorization"));
  EXPECT_EQ(home.Last().body, "payload");
}

TEST_F(CloudHttpClientTest, RedirectOnTheSameHostKeepsCredentialsAndSeeOtherBecomesGet) {
  Seen seen;
  TestServer a, b;
  a->Post("/start", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 303;
    res.set_header("Location", b.Url("/next?k=v"));
  });
  b->Get("/next", [&](const httplib::Request& req, httplib::Response& res) {
    seen.Add(req);
    res.set_content("got", "text/plain");
  });
  a.Start();
  b.Start();
  auto c = Client();
  auto r =
      Ok(c->Do(Context::Background(),
               HttpRequest{.url = a.Url("/start"), .headers = {{"Authorization", "Bearer tok"}}, .body = "payload"}));
  EXPECT_EQ(r.body, "got");
  ASSERT_EQ(seen.Count(), 1u);
  auto req = seen.Last();
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.body, "");
  EXPECT_EQ(req.get_param_value("k"), "v");
  // Another port on the same host name keeps the credentials, as in Go.
  EXPECT_EQ(WireValue(req, "Authorization"), "Bearer tok");
}

TEST_F(CloudHttpClientTest, AtMostTenRedirects) {
  std::atomic<int> hits{0};
  TestServer srv;
  srv->Get(R"(/r/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
    ++hits;
    int n = std::stoi(req.matches[1]);
    int stopAt = std::stoi(req.get_param_value("stop"));
    if (n >= stopAt) {
      res.set_content("end " + std::to_string(n), "text/plain");
      return;
    }
    res.status = 302;
    res.set_header("Location", "/r/" + std::to_string(n + 1) + "?stop=" + std::to_string(stopAt));
  });
  srv.Start();
  auto c = Client();
  auto r = Ok(c->Do(Context::Background(), HttpRequest{.method = "GET", .url = srv.Url("/r/0?stop=10")}));
  EXPECT_EQ(r.body, "end 10");
  EXPECT_EQ(hits.load(), 11);

  hits = 0;
  auto tooMany = c->Do(Context::Background(), HttpRequest{.method = "GET", .url = srv.Url("/r/0?stop=11")});
  ASSERT_FALSE(tooMany.ok());
  EXPECT_EQ(tooMany.error().Message(), "Get \"" + srv.Url("/r/11?stop=11") + "\": stopped after 10 redirects");
  EXPECT_EQ(hits.load(), 11);
}

// A proxy stand-in: answers every request itself and records its target.
struct FakeProxy {
  Seen seen;
  TestServer srv;
  FakeProxy() {
    auto record = [this](const httplib::Request& req, httplib::Response& res) {
      seen.Add(req);
      res.set_content("via proxy", "text/plain");
    };
    srv->Get(".*", record);
    srv->Post(".*", record);
    srv.Start();
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(srv.Port()); }
};

TEST_F(CloudHttpClientTest, UpperCaseHttpProxyIsHonouredAndNoProxyBypassesIt) {
  FakeProxy proxy;
  Seen direct;
  TestServer backend;
  backend->Post("/data", [&](const httplib::Request& req, httplib::Response& res) {
    direct.Add(req);
    res.set_content("direct", "text/plain");
  });
  backend.Start();
  CloudHttpClientOptions opts{.resolve = {"backend.test:" + std::to_string(backend.Port()) + ":127.0.0.1"}};
  const std::string url = backend.Url("/data?q=1", "backend.test");

  ::setenv("HTTP_PROXY", proxy.Url().c_str(), 1);
  auto viaProxy = Client(opts);
  auto r = Ok(viaProxy->Do(Context::Background(), HttpRequest{.url = url, .body = "x"}));
  EXPECT_EQ(r.body, "via proxy");
  ASSERT_EQ(proxy.seen.Count(), 1u);
  EXPECT_EQ(proxy.seen.Last().target, url);
  EXPECT_EQ(direct.Count(), 0u);

  // Loopback targets never use the proxy.
  r = Ok(viaProxy->Do(Context::Background(), HttpRequest{.url = backend.Url("/data")}));
  EXPECT_EQ(r.body, "direct");

  ::setenv("NO_PROXY", "example.com, .test", 1);
  auto bypass = Client(opts);
  r = Ok(bypass->Do(Context::Background(), HttpRequest{.url = url}));
  EXPECT_EQ(r.body, "direct");
  EXPECT_EQ(proxy.seen.Count(), 1u);
  EXPECT_EQ(direct.Count(), 2u);

  // HTTPS_PROXY alone is not used for http URLs.
  ::unsetenv("HTTP_PROXY");
  ::unsetenv("NO_PROXY");
  ::setenv("HTTPS_PROXY", proxy.Url().c_str(), 1);
  r = Ok(Client(opts)->Do(Context::Background(), HttpRequest{.url = url}));
  EXPECT_EQ(r.body, "direct");
  EXPECT_EQ(proxy.seen.Count(), 1u);
}

TEST_F(CloudHttpClientTest, CgiEnvironmentIgnoresUpperCaseHttpProxy) {
  ::setenv("HTTP_PROXY", "http://127.0.0.1:9", 1);
  ::setenv("REQUEST_METHOD", "GET", 1);
  EXPECT_EQ(ProxyConfig::FromEnvironment().ProxyFor("http://backend.test/"), "");
  ::setenv("http_proxy", "http://127.0.0.1:10", 1);
  EXPECT_EQ(ProxyConfig::FromEnvironment().ProxyFor("http://backend.test/"), "http://127.0.0.1:10");
  ::unsetenv("REQUEST_METHOD");
  EXPECT_EQ(ProxyConfig::FromEnvironment().ProxyFor("http://backend.test/"), "http://127.0.0.1:9");
}

TEST(ProxyConfigTest, NoProxyRules) {
  const std::string p = "http://proxy:3128";
  auto pc = [&](std::string noProxy) {
    return ProxyConfig{.httpProxy = p, .httpsProxy = p, .noProxy = std::move(noProxy)};
  };
  struct Case {
    std::string noProxy, url;
    bool proxied;
  };
  for (const auto& tc : std::vector<Case>{
           {"", "http://backend.example.com/", true},
           {"", "http://localhost:8778/", false},
           {"", "http://127.0.0.2/", false},
           {"", "http://[::1]:8080/", false},
           {"*", "https://anything/", false},
           {"example.com", "http://example.com/", false},
           {"example.com", "http://api.example.com/", false},
           {"example.com", "http://badexample.com/", true},
           {".example.com", "http://example.com/", true},
           {".example.com", "http://api.example.com/", false},
           {"*.example.com", "http://api.EXAMPLE.com/", false},
           {"example.com:8080", "http://example.com:8080/", false},
           {"example.com:8080", "http://example.com/", true},
           {"10.0.0.0/8", "http://10.1.2.3/", false},
           {"10.0.0.0/8", "http://11.1.2.3/", true},
           {"192.168.1.5", "http://192.168.1.5:9/", false},
           {"192.168.1.5:443", "https://192.168.1.5/", false},
           {"192.168.1.5:443", "http://192.168.1.5/", true},
           {"[2001:db8::1]:80", "http://[2001:db8::1]/", false},
           {"2001:db8::/32", "http://[2001:db8::7]/", false},
           {" , other.org ,", "http://other.org/", false},
       }) {
    EXPECT_EQ(pc(tc.noProxy).ProxyFor(tc.url), tc.proxied ? p : "") << tc.noProxy << " " << tc.url;
  }
  ProxyConfig onlyHttps{.httpsProxy = p};
  EXPECT_EQ(onlyHttps.ProxyFor("http://backend.example.com/"), "");
  EXPECT_EQ(onlyHttps.ProxyFor("https://backend.example.com/"), p);
}

// Certificate files for a TLS test server, removed afterwards.
struct CertFiles {
  std::filesystem::path dir;
  CertFiles() {
    dir = std::filesystem::temp_directory_path() / ("zv-cloudhttp-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "cert.pem") << kCertPem;
    std::ofstream(dir / "key.pem") << kKeyPem;
  }
  ~CertFiles() { std::filesystem::remove_all(dir); }
  std::string Cert() const { return (dir / "cert.pem").string(); }
  std::string Key() const { return (dir / "key.pem").string(); }
};

TEST_F(CloudHttpClientTest, CertificatesAndHostNamesAreVerified) {
  CertFiles files;
  TestServer srv(std::make_unique<httplib::SSLServer>(files.Cert().c_str(), files.Key().c_str()));
  srv->Get("/tls", [&](const httplib::Request&, httplib::Response& res) {
    srv.Nap(400ms);
    res.set_content("secure", "text/plain");
  });
  srv.Start();
  const std::string port = std::to_string(srv.Port());
  const std::string url = "https://backend.test:" + port + "/tls";
  std::vector<std::string> resolve = {"backend.test:" + port + ":127.0.0.1"};

  // Unknown issuer: refused with the system store.
  auto r = Client({.resolve = resolve})->Do(Context::Background(), HttpRequest{.method = "GET", .url = url});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Message().find("certificate"), std::string::npos) << r.error().Message();

  // Trusted, and the slow answer does not count against the handshake bound.
  auto trusting = Client({.tlsHandshakeTimeout = 200ms, .resolve = resolve, .caFile = files.Cert()});
  auto ok = Ok(trusting->Do(Context::Background(), HttpRequest{.method = "GET", .url = url}));
  EXPECT_EQ(ok.body, "secure");

  // Trusted certificate, wrong name.
  r = trusting->Do(Context::Background(), HttpRequest{.method = "GET", .url = "https://127.0.0.1:" + port + "/tls"});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Message().find("127.0.0.1"), std::string::npos) << r.error().Message();
}

TEST_F(CloudHttpClientTest, SilentTlsPeerHitsTheHandshakeTimeOut) {
  // Listening is enough: the kernel completes TCP, nobody ever answers TLS.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string port = std::to_string(ntohs(addr.sin_port));

  // The whole-request limit is far away: the message shows which one ended it.
  auto c = Client({.tlsHandshakeTimeout = 300ms, .requestTimeout = 60s});
  auto start = Clock::now();
  auto r = c->Do(Context::Background(), HttpRequest{.method = "GET", .url = "https://127.0.0.1:" + port + "/"});
  auto took = Clock::now() - start;
  ::close(fd);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "Get \"https://127.0.0.1:" + port + "/\": net/http: TLS handshake timeout");
  EXPECT_GE(took, 280ms);
}

TEST_F(CloudHttpClientTest, OversizedBodyFails) {
  TestServer srv;
  srv->Get("/big", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(100, 'x'), "application/octet-stream");
  });
  srv.Start();
  auto r =
      Client({.maxResponseBytes = 10})->Do(Context::Background(), HttpRequest{.method = "GET", .url = srv.Url("/big")});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Message().find("response body exceeds limit of 10 bytes"), std::string::npos);
}

TEST_F(CloudHttpClientTest, GzipAnswersAreDecodedTransparently) {
  Seen seen;
  TestServer srv;
  srv->Get("/text", [&](const httplib::Request& req, httplib::Response& res) {
    seen.Add(req);
    res.set_content(std::string(5000, 'a'), "text/plain");
  });
  srv.Start();
  auto r = Ok(Client()->Do(Context::Background(), HttpRequest{.method = "GET", .url = srv.Url("/text")}));
  EXPECT_EQ(r.body, std::string(5000, 'a'));
  EXPECT_EQ(WireValue(seen.Last(), "Accept-Encoding"), "gzip");
  EXPECT_EQ(r.Header("Content-Encoding"), "");
}

TEST_F(CloudHttpClientTest, BadUrlsAndMethodsFailCleanly) {
  auto c = Client();
  auto r = c->Do(Context::Background(), HttpRequest{.url = "ftp://127.0.0.1/x"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "Post \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\"");
  r = c->Do(Context::Background(), HttpRequest{.method = "GET\r\nX", .url = "http://127.0.0.1:1/"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "net/http: invalid method \"GET\\r\\nX\"");
  // Neither half of the user information reaches the error line, nor a
  // secret query parameter; the rest of the address does.
  for (const char* url : {"http://user5:pw5@127.0.0.1:1/x?token=tk5", "http://user5@127.0.0.1:1/x",
                          "http://user5:pw5@127.0.0.1:port/x"}) {
    r = c->Do(Context::Background(), HttpRequest{.url = url});
    ASSERT_FALSE(r.ok()) << url;
    for (const char* secret : {"user5", "pw5", "tk5"})
      EXPECT_EQ(r.error().Message().find(secret), std::string::npos) << r.error().Message();
    EXPECT_NE(r.error().Message().find("%3Credacted%3E:%3Credacted%3E@127.0.0.1:"), std::string::npos)
        << r.error().Message();
  }
}


TEST(ProxyConfigTest, NoProxyEntryForms) {
  const std::string kHttp = "http://p-http:3128", kHttps = "http://p-https:3128";
  struct Case {
    std::string noProxy, url, proxy;
  };
  for (const auto& tc : std::vector<Case>{
           // Scheme picks the variable; other schemes never go through one.
           {"", "http://example.com/", kHttp},
           {"", "https://example.com/", kHttps},
           {"", "ftp://example.com/", ""},
           // localhost and loopback addresses, whatever NO_PROXY says.
           {"", "http://LOCALHOST:8080/", ""},
           {"", "http://127.9.9.9/", ""},
           {"", "http://[::ffff:127.0.0.1]/", ""},
           {"", "http://localhost.example.com/", kHttp},
           // "*" alone or among other entries.
           {"*", "http://example.com/", ""},
           {"*", "https://192.0.2.1:8443/", ""},
           {"other.org, *", "http://example.com/", ""},
           // A domain covers itself and its subdomains, by whole labels.
           {"example.com", "http://example.com/", ""},
           {"example.com", "http://a.b.example.com/", ""},
           {"example.com", "http://notexample.com/", kHttp},
           {"example.com", "http://example.com.evil.org/", kHttp},
           // A leading dot or "*." covers the subdomains only.
           {".example.com", "http://example.com/", kHttp},
           {".example.com", "http://a.example.com/", ""},
           {"*.example.com", "http://example.com/", kHttp},
           {"*.example.com", "https://a.example.com/", ""},
           // Case and blanks do not count; empty entries are skipped.
           {"EXAMPLE.COM", "http://Example.Com/", ""},
           {" example.com ,, other.org ", "http://other.org/", ""},
           // With a port, the request's port (the scheme's default when
           // absent) must match too.
           {"example.com:8080", "http://a.example.com:8080/", ""},
           {"example.com:8080", "http://example.com:8081/", kHttp},
           {"example.com:80", "http://example.com/", ""},
           {"example.com:443", "https://example.com/", ""},
           {"example.com:443", "http://example.com/", kHttp},
           {".example.com:8080", "http://a.example.com:8080/", ""},
           {".example.com:8080", "http://example.com:8080/", kHttp},
           // A port without a host is ignored, not a match for every host.
           {":8080", "http://example.com:8080/", kHttp},
           {":8080, example.com", "http://example.com/", ""},
           // IP literals compare as addresses, any port unless one is given.
           {"192.0.2.7", "http://192.0.2.7:8080/", ""},
           {"192.0.2.7", "http://192.0.2.8/", kHttp},
           {"192.0.2.7", "http://192.0.2.7.nip.io/", kHttp},
           {"192.0.2.7", "http://[::ffff:192.0.2.7]/", ""},
           {"192.0.2.7:8080", "http://192.0.2.7:8080/", ""},
           {"192.0.2.7:8080", "http://192.0.2.7/", kHttp},
           {"2001:db8::1", "http://[2001:db8::1]:8080/", ""},
           {"2001:DB8::1", "https://[2001:db8::1]/", ""},
           {"2001:db8:0:0:0:0:0:1", "http://[2001:db8::1]/", ""},
           {"2001:db8::1", "http://[2001:db8::2]/", kHttp},
           {"[2001:db8::1]:8080", "http://[2001:db8::1]:8080/", ""},
           {"[2001:db8::1]:8080", "http://[2001:db8::1]/", kHttp},
           // CIDR blocks match addresses of their own family, never names.
           {"192.0.2.0/24", "http://192.0.2.255/", ""},
           {"192.0.2.0/24", "http://192.0.3.0/", kHttp},
           {"192.0.2.7/32", "http://192.0.2.7/", ""},
           {"192.0.2.7/32", "http://192.0.2.6/", kHttp},
           {"0.0.0.0/0", "http://198.51.100.1/", ""},
           {"0.0.0.0/0", "http://example.com/", kHttp},
           {"0.0.0.0/0", "http://[2001:db8::1]/", kHttp},
           {"10.0.0.0/8", "http://ten.example/", kHttp},
           {"2001:db8::/32", "http://[2001:db8:ffff::1]/", ""},
           {"2001:db8::/32", "http://[2001:db9::1]/", kHttp},
       }) {
    ProxyConfig pc{.httpProxy = kHttp, .httpsProxy = kHttps, .noProxy = tc.noProxy};
    EXPECT_EQ(pc.ProxyFor(tc.url), tc.proxy) << "NO_PROXY=" << tc.noProxy << " " << tc.url;
  }
}

TEST_F(CloudHttpClientTest, UpperCaseProxyVariablesWinOverLowerCaseOnes) {
  struct Var {
    const char* upper;
    const char* lower;
    std::string ProxyConfig::*field;
  };
  struct Case {
    std::optional<std::string> upper, lower;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"U", "L", "U"},
      {"U", std::nullopt, "U"},
      {std::nullopt, "L", "L"},
      // Set but empty counts as unset.
      {"", "L", "L"},
      {std::nullopt, std::nullopt, ""},
  };
  for (const Var& var : {Var{"HTTP_PROXY", "http_proxy", &ProxyConfig::httpProxy},
                         Var{"HTTPS_PROXY", "https_proxy", &ProxyConfig::httpsProxy},
                         Var{"NO_PROXY", "no_proxy", &ProxyConfig::noProxy}}) {
    for (const auto& tc : cases) {
      SetUp();
      if (tc.upper) ::setenv(var.upper, tc.upper->c_str(), 1);
      if (tc.lower) ::setenv(var.lower, tc.lower->c_str(), 1);
      EXPECT_EQ(ProxyConfig::FromEnvironment().*var.field, tc.want)
          << var.upper << "=" << tc.upper.value_or("<unset>") << " " << var.lower << "="
          << tc.lower.value_or("<unset>");
    }
  }
}

TEST_F(CloudHttpClientTest, MethodAndBodyOnTheWire) {
  struct Case {
    std::string method, body;
    std::string requestLine;
    std::optional<std::string> contentLength;  // nullopt: no such header
  };
  for (const auto& tc : std::vector<Case>{
           {"", "", "GET", std::nullopt},
           {"GET", "", "GET", std::nullopt},
           {"GET", "q", "GET", "1"},
           {"HEAD", "", "HEAD", std::nullopt},
           {"POST", "", "POST", "0"},
           {"PUT", "", "PUT", "0"},
           {"PATCH", "", "PATCH", "0"},
           {"PATCH", "diff", "PATCH", "4"},
           {"DELETE", "", "DELETE", std::nullopt},
           {"DELETE", "gone", "DELETE", "4"},
           {"OPTIONS", "", "OPTIONS", std::nullopt},
       }) {
    RawServer raw;
    auto r = Ok(Client()->Do(Context::Background(),
                             HttpRequest{.method = tc.method, .url = raw.Url("/m"), .body = tc.body}));
    EXPECT_EQ(r.status, 200) << tc.method;
    // A HEAD answer has no body even when the server sends one.
    EXPECT_EQ(r.body, tc.requestLine == "HEAD" ? "" : "ok") << tc.method;
    std::string text = raw.Request();
    EXPECT_EQ(text.rfind(tc.requestLine + " /m HTTP/1.1\r\n", 0), 0u) << text;
    auto cl = text.find("\r\nContent-Length: ");
    if (tc.contentLength) {
      EXPECT_NE(text.find("\r\nContent-Length: " + *tc.contentLength + "\r\n"), std::string::npos) << text;
      EXPECT_EQ(text.substr(text.size() - tc.body.size()), tc.body) << text;
    } else {
      EXPECT_EQ(cl, std::string::npos) << text;
      EXPECT_EQ(text.substr(text.size() - 4), "\r\n\r\n") << text;
    }
  }
}

TEST_F(CloudHttpClientTest, FramingHeadersOfTheCallerAreIgnored) {
  RawServer raw;
  auto r = Ok(Client()->Do(Context::Background(), HttpRequest{.url = raw.Url("/f"),
                                                              .headers = {{"Host", "evil.example"},
                                                                          {"content-length", "999"},
                                                                          {"Transfer-Encoding", "chunked"},
                                                                          {"Trailer", "X-Sum"},
                                                                          {"X-Keep", "1"}},
                                                              .body = "abc"}));
  EXPECT_EQ(r.body, "ok");
  std::string text = raw.Request();
  EXPECT_NE(text.find("\r\nHost: 127.0.0.1:"), std::string::npos) << text;
  EXPECT_NE(text.find("\r\nContent-Length: 3\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\r\nX-Keep: 1\r\n"), std::string::npos) << text;
  for (const char* absent : {"evil.example", "999", "Transfer-Encoding", "chunked", "Trailer", "X-Sum"})
    EXPECT_EQ(text.find(absent), std::string::npos) << absent << "\n" << text;
  EXPECT_EQ(text.substr(text.size() - 7), "\r\n\r\nabc");
}

TEST_F(CloudHttpClientTest, RedirectMethodAndBodyByStatus) {
  Seen landed;
  TestServer srv;
  // /from/<status>?then=<status>...: one redirect per status, then /landed.
  auto redirect = [](const httplib::Request& req, httplib::Response& res) {
    res.status = std::stoi(req.matches[1]);
    std::string then = req.get_param_value("then");
    auto comma = then.find(',');
    std::string next = then.substr(0, comma);
    std::string rest = comma == std::string::npos ? "" : then.substr(comma + 1);
    res.set_header("Location", next.empty() ? "/landed" : "/from/" + next + "?then=" + rest);
  };
  auto land = [&](const httplib::Request& req, httplib::Response& res) {
    landed.Add(req);
    res.set_content("landed", "text/plain");
  };
  auto everyMethod = [&](const std::string& pattern, const httplib::Server::Handler& handler) {
    srv->Get(pattern, handler);
    srv->Post(pattern, handler);
    srv->Put(pattern, handler);
    srv->Patch(pattern, handler);
    srv->Delete(pattern, handler);
    srv->Options(pattern, handler);
  };
  everyMethod(R"(/from/(\d+))", redirect);
  everyMethod("/landed", land);
  srv.Start();
  auto c = Client();
  struct Case {
    std::string method, statuses;  // "303,307": the chain of redirects
    std::string wantMethod, wantBody;
  };
  for (const auto& tc : std::vector<Case>{
           {"POST", "301", "GET", ""},
           {"POST", "302", "GET", ""},
           {"PUT", "303", "GET", ""},
           {"PATCH", "301", "GET", ""},
           {"DELETE", "302", "GET", ""},
           {"GET", "303", "GET", ""},
           {"HEAD", "301", "HEAD", ""},
           {"HEAD", "303", "HEAD", ""},
           {"POST", "307", "POST", "payload"},
           {"PUT", "308", "PUT", "payload"},
           {"PATCH", "307", "PATCH", "payload"},
           {"DELETE", "308", "DELETE", "payload"},
           // Once dropped, the body stays dropped; 307 and 308 keep what is left.
           {"POST", "303,307", "GET", ""},
           {"PUT", "307,301,308", "GET", ""},
           {"PUT", "308,307", "PUT", "payload"},
       }) {
    auto first = tc.statuses.substr(0, tc.statuses.find(','));
    auto rest = tc.statuses.find(',') == std::string::npos ? "" : tc.statuses.substr(tc.statuses.find(',') + 1);
    size_t before = landed.Count();
    auto r = Ok(c->Do(Context::Background(), HttpRequest{.method = tc.method,
                                                         .url = srv.Url("/from/" + first + "?then=" + rest),
                                                         .body = "payload"}));
    std::string label = tc.method + " " + tc.statuses;
    EXPECT_EQ(r.status, 200) << label;
    EXPECT_EQ(r.url, srv.Url("/landed")) << label;
    ASSERT_EQ(landed.Count(), before + 1) << label;
    auto req = landed.Last();
    EXPECT_EQ(req.method, tc.wantMethod) << label;
    EXPECT_EQ(req.body, tc.wantBody) << label;
  }
}

TEST_F(CloudHttpClientTest, OnlyRedirectStatusesWithALocationAreFollowed) {
  TestServer srv;
  srv->Get(R"(/s/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.status = std::stoi(req.matches[1]);
    if (req.has_param("loc")) res.set_header("Location", "/landed");
  });
  srv->Get("/landed", [](const httplib::Request&, httplib::Response& res) { res.set_content("landed", "text/plain"); });
  srv.Start();
  auto c = Client();
  struct Case {
    int status;
    bool location, followed;
  };
  for (const auto& tc : std::vector<Case>{
           {301, true, true},   {302, true, true},   {303, true, true},   {307, true, true},
           {308, true, true},   {301, false, false}, {302, false, false}, {303, false, false},
           {307, false, false}, {308, false, false}, {300, true, false},  {304, true, false},
           {305, true, false},  {201, true, false},
       }) {
    std::string path = "/s/" + std::to_string(tc.status) + (tc.location ? "?loc=1" : "");
    auto r = Ok(c->Do(Context::Background(), HttpRequest{.method = "GET", .url = srv.Url(path)}));
    EXPECT_EQ(r.status, tc.followed ? 200 : tc.status) << path;
    EXPECT_EQ(r.url, srv.Url(tc.followed ? "/landed" : path)) << path;
    if (!tc.followed && tc.location) {
      EXPECT_EQ(r.Header("Location"), "/landed") << path;
    }
  }
}

TEST_F(CloudHttpClientTest, CredentialsFollowToTheSameHostAndItsSubdomainsOnly) {
  Seen landed;
  TestServer srv;
  srv->Get("/start", [&](const httplib::Request& req, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", srv.Url("/landed", req.get_param_value("to")));
  });
  srv->Get("/landed", [&](const httplib::Request& req, httplib::Response&) { landed.Add(req); });
  srv.Start();
  const std::string port = std::to_string(srv.Port());
  CloudHttpClientOptions opts;
  for (const char* name : {"backend.test", "api.backend.test", "deep.api.backend.test", "xbackend.test"})
    opts.resolve.push_back(std::string(name) + ":" + port + ":127.0.0.1");
  auto c = Client(opts);
  struct Case {
    std::string from, to;
    bool kept;
  };
  for (const auto& tc : std::vector<Case>{
           {"backend.test", "backend.test", true},
           {"backend.test", "api.backend.test", true},
           {"backend.test", "deep.api.backend.test", true},
           {"api.backend.test", "backend.test", false},
           {"api.backend.test", "deep.api.backend.test", true},
           {"backend.test", "xbackend.test", false},
           {"backend.test", "127.0.0.1", false},
       }) {
    size_t before = landed.Count();
    auto r = Ok(c->Do(Context::Background(), HttpRequest{.method = "GET",
                                                         .url = srv.Url("/start?to=" + tc.to, tc.from),
                                                         .headers = {{"Authorization", "Bearer tok"},
                                                                     {"Cookie", "s=1"},
                                                                     {"Cookie2", "s=2"},
                                                                     {"Www-Authenticate", "Basic"},
                                                                     {"Proxy-Authorization", "Basic cA=="},
                                                                     {"X-Api-Key", "k1"},
                                                                     {"X-Request-Id", "r1"}}}));
    std::string label = tc.from + " -> " + tc.to;
    EXPECT_EQ(r.url, srv.Url("/landed", tc.to)) << label;
    ASSERT_EQ(landed.Count(), before + 1) << label;
    auto req = landed.Last();
    // Credentials, under any name the redaction rules know, stay behind;
    // other headers go on.
    for (const char* name : {"Authorization", "Cookie", "Cookie2", "Www-Authenticate", "Proxy-Authorization", "X-Api-Key"})
      EXPECT_EQ(req.has_header(name), tc.kept) << label << " " << name;
    EXPECT_EQ(WireValue(req, "X-Request-Id"), "r1") << label;
  }
}

// Accepts one connection, reads the request head and answers with the
// given bytes as they are.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::string answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedServer() {
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  void Serve() {
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    // The client may hang up early (a limit it enforces): no SIGPIPE.
    (void)::send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL);
    ::shutdown(c, SHUT_WR);
    while (::read(c, buf, sizeof buf) > 0) {
    }
    ::close(c);
  }
  std::string answer_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST_F(CloudHttpClientTest, ResponseHeadsAndBodiesAsTheyArrive) {
  const std::string gz("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xcb\x48\xcd\xc9"
                       "\xc9\x57\xc8\x40\x90\x00\x80\x88\xf9\xe5\x11\x00\x00\x00",
                       28);  // "hello hello hello"
  const std::string gzHead = "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 28\r\n\r\n";
  struct Case {
    std::string name, answer;
    CloudHttpClientOptions opts;
    bool callerAcceptsGzip;
    std::vector<std::pair<std::string, std::string>> wantHeaders;  // "<absent>" for none
    std::string wantBody, wantError;
  };
  const std::vector<Case> cases = {
      {"folded header lines join with one space",
       "HTTP/1.1 200 OK\r\nX-Fold: a\r\n  b\r\n\tc \r\nContent-Length: 2\r\n\r\nok",
       {},
       false,
       {{"X-Fold", "a b c"}, {"Content-Length", "2"}},
       "ok",
       ""},
      {"interim answers leave no headers behind",
       "HTTP/1.1 100 Continue\r\nX-Early: 1\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
       "HTTP/1.1 200 OK\r\nX-Final: 2\r\nContent-Length: 2\r\n\r\nok",
       {},
       false,
       {{"X-Early", "<absent>"}, {"Link", "<absent>"}, {"X-Final", "2"}},
       "ok",
       ""},
      {"trailers are not headers",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Sum\r\n\r\n2\r\nok\r\n0\r\nX-Sum: 9\r\n\r\n",
       {},
       false,
       {{"X-Sum", "<absent>"}, {"Trailer", "X-Sum"}},
       "ok",
       ""},
      {"header block over the limit",
       "HTTP/1.1 200 OK\r\nX-Big: " + std::string(100, 'h') + "\r\nContent-Length: 2\r\n\r\nok",
       {.maxResponseHeaderBytes = 64},
       false,
       {},
       "",
       "server response headers exceeded 64 bytes"},
      {"each header block is measured on its own",
       "HTTP/1.1 100 Continue\r\nX-Early: " + std::string(40, 'e') + "\r\n\r\n" +
           "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
       {.maxResponseHeaderBytes = 80},
       false,
       {{"Content-Length", "2"}},
       "ok",
       ""},
      {"body exactly at the limit",
       "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789",
       {.maxResponseBytes = 10},
       false,
       {},
       "0123456789",
       ""},
      {"body one byte over the limit",
       "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n0123456789a",
       {.maxResponseBytes = 10},
       false,
       {},
       "",
       "response body exceeds limit of 10 bytes"},
      {"chunked body over the limit",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n6\r\n012345\r\n5\r\n6789a\r\n0\r\n\r\n",
       {.maxResponseBytes = 10},
       false,
       {},
       "",
       "response body exceeds limit of 10 bytes"},
      {"gzip decoded here loses its encoding and length",
       gzHead + gz,
       {},
       false,
       {{"Content-Encoding", "<absent>"}, {"Content-Length", "<absent>"}},
       "hello hello hello",
       ""},
      {"gzip the caller asked for stays as sent",
       gzHead + gz,
       {},
       true,
       {{"Content-Encoding", "gzip"}, {"Content-Length", "28"}},
       gz,
       ""},
  };
  for (const auto& tc : cases) {
    ScriptedServer srv(tc.answer);
    HttpRequest req{.method = "GET", .url = srv.Url("/a")};
    if (tc.callerAcceptsGzip) req.headers = {{"Accept-Encoding", "gzip"}};
    auto r = Client(tc.opts)->Do(Context::Background(), req);
    if (!tc.wantError.empty()) {
      ASSERT_FALSE(r.ok()) << tc.name;
      EXPECT_EQ(r.error().Message(), "Get \"" + srv.Url("/a") + "\": " + tc.wantError) << tc.name;
      continue;
    }
    ASSERT_TRUE(r.ok()) << tc.name << ": " << r.error().Message();
    EXPECT_EQ(r->status, 200) << tc.name;
    EXPECT_EQ(r->body, tc.wantBody) << tc.name;
    for (const auto& [name, value] : tc.wantHeaders) {
      bool present = false;
      for (const auto& h : r->headers) present |= h.first == name;
      EXPECT_EQ(present ? r->Header(name) : "<absent>", value) << tc.name << " " << name;
    }
  }
}

}  // namespace
}  // namespace zv
