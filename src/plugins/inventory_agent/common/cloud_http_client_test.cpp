#include "plugins/inventory_agent/common/cloud_http_client.h"

#include <httplib.h>

#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace zv {
namespace {

using namespace std::chrono_literals;

class Server {
 public:
  Server() {
    s.Post("/echo", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lk(mu);
        ports.insert(req.remote_port);
      }
      res.set_header("X-Seen-Auth", req.get_header_value("Authorization"));
      res.set_header("X-Seen-Api-Key", req.get_header_value("X-Api-Key"));
      res.set_content(req.method + " " + req.body, "text/plain");
    });
    s.Put("/echo", [](const httplib::Request& req, httplib::Response& res) { res.set_content(req.method, "text/plain"); });
    s.Post("/status/401", [](const httplib::Request&, httplib::Response& res) { res.status = 401; });
    s.Post("/slow", [](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(1500ms);
      res.set_content("late", "text/plain");
    });
    port = s.bind_to_any_port("127.0.0.1");
    t = std::thread([this] { s.listen_after_bind(); });
    for (int i = 0; i < 200 && !s.is_running(); ++i) std::this_thread::sleep_for(5ms);
  }
  ~Server() {
    s.stop();
    t.join();
  }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
  httplib::Server s;
  int port = 0;
  std::thread t;
  std::mutex mu;
  std::set<int> ports;
};

TEST(CloudHttpClient, RequestsArriveAsSent) {
  Server srv;
  CloudHttpClient c;
  ASSERT_FALSE(c.Init("tcp4"));
  HttpRequest req{"POST", srv.Url("/echo"), {{"authorization", "Bearer abc"}, {"x-api-key", "k"}}, "hello"};
  auto r = c.Do(Context::Background(), req);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "POST hello");
  EXPECT_EQ(r->Header("x-seen-auth"), "Bearer abc");
  EXPECT_EQ(r->Header("X-Seen-Api-Key"), "k");
  auto put = c.Do(Context::Background(), HttpRequest{"PUT", srv.Url("/echo"), {}, "x"});
  EXPECT_EQ(put->body, "PUT");
  auto unauth = c.Do(Context::Background(), HttpRequest{"POST", srv.Url("/status/401"), {}, ""});
  EXPECT_EQ(unauth->status, 401);
  EXPECT_EQ(StatusText(401), "Unauthorized");
  EXPECT_EQ(StatusText(599), "");
  EXPECT_EQ(CanonicalHeaderKey("x-api-key"), "X-Api-Key");
}

TEST(CloudHttpClient, NetworkNamesAndHeaderInjection) {
  CloudHttpClient c;
  EXPECT_EQ(c.Init("udp").Message(), "invalid network type 'udp'. Must be tcp, tcp4, or tcp6");
  Server srv;
  ASSERT_FALSE(c.Init("tcp"));
  auto r = c.Do(Context::Background(), HttpRequest{"POST", srv.Url("/echo"), {{"X-Api-Key", "k\r\nX-Evil: 1"}}, ""});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Header("X-Seen-Api-Key"), "");  // dropped, not split into two headers
}

TEST(CloudHttpClient, ThreadsShareConnections) {
  Server srv;
  CloudHttpClient c;
  ASSERT_FALSE(c.Init("tcp"));
  std::atomic<int> wrong{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        std::string id = std::to_string(t) + "-" + std::to_string(i);
        auto r = c.Do(Context::Background(), HttpRequest{"POST", srv.Url("/echo"), {}, id});
        if (!r.ok() || r->body != "POST " + id) ++wrong;
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LT(srv.ports.size(), 100u);  // 400 requests over a shared pool
}

TEST(CloudHttpClient, TimeoutAndCancellation) {
  Server srv;
  CloudHttpClientOptions o;
  o.requestTimeout = 300ms;
  CloudHttpClient c(o);
  ASSERT_FALSE(c.Init("tcp"));
  auto r = c.Do(Context::Background(), HttpRequest{"POST", srv.Url("/slow"), {}, ""});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Message().find("timed out"), std::string::npos) << r.error().Message();

  CloudHttpClient d;
  ASSERT_FALSE(d.Init("tcp"));
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread canceller([c2 = cancel] {
    std::this_thread::sleep_for(100ms);
    c2();
  });
  auto start = std::chrono::steady_clock::now();
  auto r2 = d.Do(ctx, HttpRequest{"POST", srv.Url("/slow"), {}, ""});
  canceller.join();
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.error().Message(), "context canceled");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

}  // namespace
}  // namespace zv
