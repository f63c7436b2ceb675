// The URL collector against real local HTTP and HTTPS servers: URL
// resolution and query normalisation, retries, the body cap, statuses,
// authorization and header lines, credentials on redirects, certificates,
// cancellation and the counters.
#include "plugins/inventory_agent/collectors/url/url_collector.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "plugins/inventory_agent/common/cloud_http_client.h"

namespace zv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Table test of resolveURL as a pure function: nothing is sent, and each failing row is named by
// its input URL.
TEST(UrlCollector, ResolvesRelativeUrlsAgainstTheTarget) {
  struct Case {
    const char* url;
    Target target;
    const char* want;
  };
  const Case cases[] = {
      {"/status", {"10.0.0.5", 8443, "https"}, "https://10.0.0.5:8443/status"},
      {"status", {"10.0.0.5", 0, ""}, "http://10.0.0.5/status"},
      {"", {"10.0.0.5", 80, ""}, "http://10.0.0.5:80"},
      {"http://example.test/x", {"10.0.0.5", 8443, "https"}, "http://example.test/x"},
      {"https://example.test/x", {"10.0.0.5", 0, ""}, "https://example.test/x"},
      {"HTTP://example/x", {"10.0.0.5", 0, ""}, "http://10.0.0.5/HTTP://example/x"},
      {"/a?b=1", {"h", -1, "http"}, "http://h/a?b=1"},
  };
  for (const Case& c : cases) EXPECT_EQ(resolveURL(c.url, c.target), c.want) << c.url;
}

TEST(UrlCollector, NormalizesOnlyQueriesThatNeedIt) {
  struct Case {
    const char* url;
    const char* want;
  };
  // The first two rows hold no character that calls for a rewrite, so even the undecodable "%zz"
  // stays. Once a rewrite starts, the query is decoded and encoded again: in "a=%41+b c" the %41
  // becomes A, and the plus and the blank both become blanks, which gives "A+b+c". The same "%zz"
  // then costs its parameter, as the "bad" row shows. Sorting is by name alone, so x=1|2 stays
  // ahead of x=0.
  const Case cases[] = {
      {"http://h/p?b=2&a=1", "http://h/p?b=2&a=1"},  // byte for byte
      {"http://h/p?q=%zz&b=2", "http://h/p?q=%zz&b=2"},
      {"http://h/p?name=a b&a=1", "http://h/p?a=1&name=a+b"},
      {"http://h/p?f=[1]&e={x}", "http://h/p?e=%7Bx%7D&f=%5B1%5D"},
      {"http://h/p?x=1|2&x=0", "http://h/p?x=1%7C2&x=0"},  // values of a key keep their order
      {"http://h/p?a=%41+b c", "http://h/p?a=A+b+c"},
      {"http://h/p?bad=%zz&ok=a b", "http://h/p?ok=a+b"},  // what does not decode is left out
      {"http://h/p?k=a b#frag", "http://h/p?k=a+b#frag"},
      {"http://h:x/p?k=a b", "http://h:x/p?k=a b"},  // not a URL: left for the request to refuse
      {"http://h/p", "http://h/p"},
  };
  for (const Case& c : cases) EXPECT_EQ(normalizeQueryURL(c.url), c.want) << c.url;
}

// A local HTTP server whose handlers the tests set.
class Server {
 public:
  // Takes any httplib::Server, so the certificate test can pass an SSLServer and use the same
  // start and shutdown.
  explicit Server(std::unique_ptr<httplib::Server> s = std::make_unique<httplib::Server>()) : srv_(std::move(s)) {}
  // The order matters: stop() makes listen_after_bind return, and only then can the join finish.
  // The join must come before the members go, because the thread uses srv_ and destroying a
  // joinable std::thread ends the process. The joinable test covers a server that was never
  // started.
  ~Server() {
    srv_->stop();
    if (thread_.joinable()) thread_.join();
  }
  httplib::Server* operator->() { return srv_.get(); }
  // Register the handlers a test needs at once before this call. The system picks a free port, so
  // tests running side by side do not collide, and the port is known before the thread starts.
  // ASSERT_GT returns from the enclosing function and therefore needs one that returns void, which
  // a constructor is not.
  void Start(const std::string& host = "127.0.0.1") {
    port_ = srv_->bind_to_any_port(host);
    ASSERT_GT(port_, 0);
    // The thread holds this, so the object has to stay where it is until the destructor has
    // joined. The loop that follows holds the caller back until the server is running, so that
    // neither a first request nor an early stop() comes ahead of it.
    thread_ = std::thread([this] { srv_->listen_after_bind(); });
    while (!srv_->is_running()) std::this_thread::sleep_for(1ms);
  }
  int Port() const { return port_; }

 private:
  std::unique_ptr<httplib::Server> srv_;
  std::thread thread_;
  int port_ = 0;
};

struct Fetched {
  CollectResult result;
  // Folds status, code and message into one string, so a table row needs a single comparison: "OK"
  // when Error is null, otherwise for example "FAILED 503: Service Unavailable".
  std::string Outcome() const {
    const auto& r = result.Response;
    return r.Status + (r.Error ? " " + std::to_string(r.Error->Code) + ": " + r.Error->Message : "");
  }
};

// Goes through the factory with JSON text, as a real item would, so parsing and parameter checks
// are part of every test that uses it. A null http leaves Services.Http unset, and the collector
// then takes the shared client.
Fetched Collect(const std::string& params, const Target& target, const Auth& auth = {},
            std::shared_ptr<HttpClient> http = nullptr, const ContextPtr& ctx = Context::Background()) {
  CollectFactoryParams p;
  p.Ci = CollectionItem{"fetch", "ci-url", "URL", params};
  p.Target = target;
  p.Auth = auth;
  p.Services.Http = std::move(http);
  auto c = newUrlCollector(p);
  // EXPECT rather than ASSERT, since a function that returns a value cannot hold an ASSERT. The
  // check after it returns an empty Fetched, so a failed factory is never dereferenced.
  EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().Message());
  if (!c.ok()) return {};
  return {c.value()->Collect(ctx)};
}

// The path is pasted into the JSON without escaping, so callers must pass it already JSON-escaped.
// A backslash and t in the argument reach the collector as a real tab.
std::string Get(const std::string& path) { return R"({"url":")" + path + R"(","method":"get"})"; }

TEST(UrlCollector, StatusesRetriesAndTheBodyCap) {
  Server srv;
  std::atomic<int> hits{0};
  std::atomic<int> flaky{0};
  srv->Get("/ok", [&](const httplib::Request&, httplib::Response& res) {
    ++hits;
    res.set_content("hello", "text/plain");
  });
  srv->Get("/busy", [&](const httplib::Request&, httplib::Response& res) {
    ++hits;
    res.status = 503;
    res.set_content("try later", "text/plain");
  });
  srv->Get("/missing", [&](const httplib::Request&, httplib::Response& res) {
    ++hits;
    res.status = 404;
    res.set_content("no such thing", "text/plain");
  });
  // The counter is raised before the comparison: requests 1 and 2 get 500 and request 3 gets 200,
  // which is just the last of the three attempts. The table loop sets it back to 0 for each row.
  srv->Get("/flaky", [&](const httplib::Request&, httplib::Response& res) {
    ++hits;
    res.status = ++flaky < 3 ? 500 : 200;
    res.set_content(res.status == 200 ? "third time" : "oops", "text/plain");
  });
  // Together with /over this pins both sides of the cap: 10485760 bytes are accepted, one more is
  // refused.
  srv->Get("/limit", [&](const httplib::Request&, httplib::Response& res) {
    ++hits;
    res.set_content(std::string(kUrlMaxBodyBytes, 'a'), "application/octet-stream");
  });
  srv->Get("/over", [&](const httplib::Request&, httplib::Response& res) {
    ++hits;
    res.set_content(std::string(kUrlMaxBodyBytes + 1, 'a'), "application/octet-stream");
  });
  // Redirects to itself without end. Each attempt sends the first request and follows 10
  // redirects, which makes 11 requests, and three attempts make the 33 that the table expects.
  srv->Get("/loop", [&](const httplib::Request&, httplib::Response& res) {
    ++hits;
    res.set_redirect("/loop");
  });
  srv.Start();
  const Target target{"127.0.0.1", srv.Port(), "http"};
  struct Case {
    const char* path;
    std::string outcome;  // status, code and message
    int requests;
    const char* data;  // nullptr: not checked
  };
  // A 404 is tried three times just like a 503, and a failed status still delivers the body of the
  // answer as data. /over is asked for once, because a body that cannot be read is final, and it
  // delivers no data.
  const Case cases[] = {
      {"/ok", "OK", 1, "hello"},
      {"ok", "OK", 1, "hello"},
      {"/busy", "FAILED 503: Service Unavailable", 3, "try later"},
      {"/missing", "FAILED 404: Not Found", 3, "no such thing"},
      {"/flaky", "OK", 3, "third time"},
      {"/limit", "OK", 1, nullptr},
      {"/loop", "FAILED 592: transport error: Get \"http://127.0.0.1:" + std::to_string(srv.Port()) +
                    "/loop\": stopped after 10 redirects",
       33, ""},
      {"/over", "FAILED 593: read body failed: response body exceeds limit of 10485760 bytes", 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    hits = 0;
    flaky = 0;
    // The counters belong to the process and other tests raise them too, so the checks compare
    // differences from these snapshots and not absolute values.
    UrlCollectorCounters& n = UrlCounters();
    const uint64_t attempts = n.attempts, failedHTTP = n.failedHTTP, readErrors = n.readErrors;
    Fetched r = Collect(Get(c.path), target);
    EXPECT_EQ(r.Outcome(), c.outcome);
    EXPECT_EQ(hits.load(), c.requests);
    if (c.data) {
      EXPECT_EQ(r.result.Response.Data, c.data);
    }
    // Compares the length alone, so a mismatch does not print 10 MiB of text.
    if (std::string(c.path) == "/limit") {
      EXPECT_EQ(r.result.Response.Data.size(), kUrlMaxBodyBytes);
    }
    EXPECT_EQ(r.result.Response.Id, "ci-url");
    EXPECT_GT(r.result.Response.Time, 0);
    // A failed request is a result of the collection, not an error of it: Err stays empty for the
    // FAILED rows as well. The cancellation test shows the case where it is set.
    EXPECT_FALSE(r.result.Err);
    // One attempt per request of ours, redirects aside.
    EXPECT_EQ(n.attempts - attempts, std::string(c.path) == "/loop" ? 3u : uint64_t(c.requests));
    // An oversized body counts twice, once as a read error and once among the failed HTTP
    // collections.
    if (std::string(c.path) == "/over") {
      EXPECT_EQ(n.readErrors - readErrors, 1u);
      EXPECT_EQ(n.failedHTTP - failedHTTP, 1u);
    }
    // The three 503 answers raise failedHTTP by 1: it counts collections, whereas attempts counts
    // tries.
    if (std::string(c.path) == "/busy") {
      EXPECT_EQ(n.failedHTTP - failedHTTP, 1u);
    }
  }

  // Nothing listens: a transport error after three attempts.
  const uint64_t transport = UrlCounters().failedTransport;
  // Relies on nothing listening on port 1 of the local machine. The check below compares just the
  // start of the message, since the text after it depends on the client library and the system.
  Fetched refused = Collect(Get("/x"), Target{"127.0.0.1", 1, "http"});
  EXPECT_EQ(refused.result.Response.Error->Code, kCodeUrlTransport);
  EXPECT_EQ(refused.result.Response.Error->Message.rfind("transport error: Get \"http://127.0.0.1:1/x\": ", 0), 0u)
      << refused.Outcome();
  EXPECT_EQ(UrlCounters().failedTransport - transport, 1u);
}

// A URL that Go's client would not turn into a request is refused before
// anything is sent; one it would send goes out written as it writes it.
// An answer whose body fails after its head came is final, whatever its
// status. Neither is tried again.
TEST(UrlCollector, UnbuildableRequestsAndUnreadableBodiesAreFinal) {
  // These are declared before the server because its handlers refer to them: destructors run in
  // reverse order, so the server's thread is joined while they still exist.
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::vector<std::string> targets;
  Server srv;
  // One handler for every GET path. It records req.target, the target as it came over the wire,
  // because req.path is already decoded and would hide the escaping under test.
  srv->Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lk(mu);
      targets.push_back(req.target);
    }
    if (req.path == "/cut" || req.path == "/cut-503") {
      res.status = req.path == "/cut" ? 200 : 503;
      // Announces 100 bytes, sends 10 and closes the connection.
      res.set_content_provider(100, "text/plain", [](size_t offset, size_t, httplib::DataSink& sink) {
        // The first call, at offset 0, writes 10 bytes. The next call comes with offset 10 and
        // returns false, which breaks off the answer, hence "90 bytes remaining" in the expected
        // message.
        return offset == 0 && sink.write("0123456789", 10);
      });
    } else if (req.path == "/trickle") {
      res.set_content_provider(100, "text/plain", [&](size_t, size_t, httplib::DataSink& sink) {
        // Sends one byte about every second (100 sleeps of 10 ms), so 100 bytes would take far
        // longer than the client's 2 s. The head has arrived by then, which makes the timeout a
        // body failure (593) and not a transport error (592). Checking stop in each short sleep
        // lets the handler end quickly.
        if (stop || !sink.write("x", 1)) return false;
        for (int i = 0; i < 100 && !stop; ++i) std::this_thread::sleep_for(10ms);
        return true;
      });
    } else {
      res.set_content("ok", "text/plain");
    }
  });
  srv.Start();
  const std::string port = std::to_string(srv.Port());
  const std::string base = "http://127.0.0.1:" + port;
  // Starts from the settings of the shared client and shortens just the timeout, so /trickle fails
  // after 2 s instead of 10 while the rest behaves as in normal use.
  CloudHttpClientOptions o = UrlHttpClientOptions();
  o.requestTimeout = 2s;
  auto http = std::make_shared<CloudHttpClient>(o);
  ASSERT_FALSE(http->Init("tcp"));
  struct Case {
    std::string url;  // as the item gives it, JSON-escaped
    std::string outcome;
    int requests;
    std::string target;  // as the server saw it
  };
  // In "/a%2Fb c" the blank may not stand, so the whole path is decoded to "/a/b c" and escaped
  // again; the %2F comes out as a plain slash. Without the blank, "/a%2Fb(c)" goes out untouched.
  // A bad escape is refused in the path but passes in the query, and a fragment is not sent.
  const Case cases[] = {
      {"/a b", "OK", 1, "/a%20b"},
      // A path is sent as written while every byte of it may stand, else
      // decoded and escaped anew as a whole.
      {"/a%2Fb(c)", "OK", 1, "/a%2Fb(c)"},
      {"/a%2Fb c", "OK", 1, "/a/b%20c"},
      {"/p?q=%zz", "OK", 1, "/p?q=%zz"},
      {"/f#frag ment", "OK", 1, "/f"},
      {"/status%zz", "FAILED 596: request build failed: parse \"" + base + "/status%zz\": invalid URL escape \"%zz\"",
       0, ""},
      {"http://127.0.0.1:http/x",
       "FAILED 596: request build failed: parse \"http://127.0.0.1:http/x\": invalid port \":http\" after host", 0, ""},
      {"http://local host:" + port + "/x",
       "FAILED 596: request build failed: parse \"http://local host:" + port +
           "/x\": invalid character \" \" in host name",
       0, ""},
      {R"(/t\tab)",
       "FAILED 596: request build failed: parse \"" + base + "/t\\tab\": net/url: invalid control character in URL", 0,
       ""},
      {"/cut", "FAILED 593: read body failed: transfer closed with 90 bytes remaining to read", 1, "/cut"},
      {"/cut-503", "FAILED 593: read body failed: transfer closed with 90 bytes remaining to read", 1, "/cut-503"},
      {"/trickle", "FAILED 593: read body failed: request timed out after 2s", 1, "/trickle"},
  };
  const Target target{"127.0.0.1", srv.Port(), "http"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    {
      std::lock_guard lk(mu);
      targets.clear();
    }
    UrlCollectorCounters& n = UrlCounters();
    const uint64_t attempts = n.attempts, failedHTTP = n.failedHTTP, readErrors = n.readErrors,
                   transport = n.failedTransport;
    Fetched r = Collect(Get(c.url), target, {}, http);
    EXPECT_EQ(r.Outcome(), c.outcome);
    EXPECT_FALSE(r.result.Err);
    {
      // The lock is needed because the handler appends on a server thread. The size is tested
      // again before the index, since a failed EXPECT does not stop the test.
      std::lock_guard lk(mu);
      EXPECT_EQ(targets.size(), size_t(c.requests));
      if (c.requests == 1 && targets.size() == 1) {
        EXPECT_EQ(targets[0], c.target);
      }
    }
    const bool readFailed = r.result.Response.Error && r.result.Response.Error->Code == kCodeUrlReadBody;
    // Holds for refused URLs too: "/status%zz" sends nothing, yet it counts as one attempt and one
    // failedHTTP. So attempts can be higher than the number of requests a server sees.
    EXPECT_EQ(n.attempts - attempts, 1u);
    EXPECT_EQ(n.failedHTTP - failedHTTP, c.outcome == "OK" ? 0u : 1u);
    EXPECT_EQ(n.readErrors - readErrors, readFailed ? 1u : 0u);
    EXPECT_EQ(n.failedTransport - transport, 0u);
  }
  // Releases a /trickle handler that may still be in its sleep loop, so the server's shutdown does
  // not wait for it.
  stop = true;
}

TEST(UrlCollector, AuthorizationAndHeaderLines) {
  Server srv;
  std::mutex mu;
  httplib::Headers seen;
  std::string method, body;
  // Runs on a server thread and keeps just the latest request. It serves GET and POST alike, so
  // both halves of the test read the same fields.
  auto record = [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lk(mu);
    seen = req.headers;
    method = req.method;
    body = req.body;
    res.set_content("ok", "text/plain");
  };
  srv->Get("/h", record);
  srv->Post("/h", record);
  srv.Start();
  const Target target{"127.0.0.1", srv.Port(), ""};
  auto header = [&](const char* name) -> std::string {
    std::lock_guard lk(mu);
    auto it = seen.find(name);
    return it == seen.end() ? "<none>" : it->second;
  };
  struct Case {
    Auth auth;
    const char* headers;  // JSON list
    const char* wantAuthorization;
  };
  // The type is trimmed and matched in any case, and the credentials are JSON text, hence the
  // inner quotes. A usable token replaces the item's own Authorization line. With NONE the item's
  // line is kept. An empty token, an object instead of a string or an unknown type gives no
  // header, and the request is still sent.
  const Case cases[] = {
      {{"BASIC_AUTH", R"("ops:s3cret")"}, "[]", "Basic b3BzOnMzY3JldA=="},
      // "Basic " with nothing after it; the server trims the blank.
      {{"BASIC_AUTH", ""}, "[]", "Basic"},
      {{" bearer_token ", R"("tok-123")"}, "[]", "Bearer tok-123"},
      {{"API_TOKEN", R"("tok-456")"}, R"(["Authorization: Basic Zm9v"])", "Bearer tok-456"},
      {{"API_TOKEN", R"("")"}, "[]", "<none>"},
      {{"BEARER_TOKEN", R"({"token":"x"})"}, "[]", "<none>"},
      {{"NONE", R"("tok")"}, R"(["authorization: Custom abc"])", "Custom abc"},
      {{"KERBEROS", R"("tok")"}, "[]", "<none>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.auth.Type + " " + c.auth.Credentials);
    Fetched r = Collect(std::string(R"({"url":"/h","method":"get","headers":)") + c.headers + "}", target, c.auth);
    EXPECT_EQ(r.Outcome(), "OK");
    EXPECT_EQ(header("Authorization"), c.wantAuthorization);
  }

  // Lines are split at the first colon, so "X-Trace:a:b" has the value "a:b". A line without a
  // colon is skipped and does not fail the item. Of two lines whose names differ just in case, the
  // later one wins. The line with CR and LF is dropped whole, so neither of its halves arrives.
  Fetched r = Collect(R"({"url":"/h","method":"post","body":"{\"a\":1}","headers":["X-Trace:a:b","no colon here",)"
                  R"("x-api-key:  k1 ","X-Api-Key: k2","X-Evil: a\r\nInjected: yes","Content-Type: application/json"]})",
                  target);
  EXPECT_EQ(r.Outcome(), "OK");
  EXPECT_EQ(method, "POST");
  EXPECT_EQ(body, R"({"a":1})");
  EXPECT_EQ(header("X-Trace"), "a:b");
  EXPECT_EQ(header("X-Api-Key"), "k2");
  EXPECT_EQ(header("X-Evil"), "<none>");
  EXPECT_EQ(header("Injected"), "<none>");
}

TEST(UrlCollector, CredentialsStayOnTheirHost) {
  Server other;
  std::mutex mu;
  std::string authorization = "<unset>";
  other->Get("/landing", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lk(mu);
    authorization = req.has_header("Authorization") ? req.get_header_value("Authorization") : "<none>";
    res.set_content("landed", "text/plain");
  });
  other.Start("127.0.0.1");
  Server first;
  first->Get("/to-other", [&](const httplib::Request&, httplib::Response& res) {
    // Another host name for the same machine: another host all the same.
    res.set_redirect("http://localhost:" + std::to_string(other.Port()) + "/landing");
  });
  first->Get("/to-self", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect("/landing-here"); });
  first->Get("/landing-here", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lk(mu);
    authorization = req.has_header("Authorization") ? req.get_header_value("Authorization") : "<none>";
    res.set_content("here", "text/plain");
  });
  first.Start();
  const Target target{"127.0.0.1", first.Port(), ""};
  // The credentials are a JSON string, so the quotes inside the raw literal belong to the format
  // and do not show up in the header.
  const Auth bearer{"BEARER_TOKEN", R"("device-secret")"};
  EXPECT_EQ(Collect(Get("/to-other"), target, bearer).Outcome(), "OK");
  EXPECT_EQ(authorization, "<none>");
  EXPECT_EQ(Collect(Get("/to-self"), target, bearer).Outcome(), "OK");
  EXPECT_EQ(authorization, "Bearer device-secret");

  // Not even to a subdomain of the first host.
  Server sub;
  sub->Get("/landing", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lk(mu);
    authorization = req.has_header("Authorization") ? req.get_header_value("Authorization") : "<none>";
    res.set_content("sub", "text/plain");
  });
  sub.Start();
  first->Get("/to-sub", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("http://api.dev.test:" + std::to_string(sub.Port()) + "/landing");
  });
  // The resolve entries (name, port, address) lead both made-up names to this machine without DNS.
  // The shared client has no such entries, so this part needs a client of its own, otherwise with
  // the same settings.
  CloudHttpClientOptions o = UrlHttpClientOptions();
  o.resolve = {"dev.test:" + std::to_string(first.Port()) + ":127.0.0.1",
               "api.dev.test:" + std::to_string(sub.Port()) + ":127.0.0.1"};
  auto named = std::make_shared<CloudHttpClient>(o);
  ASSERT_FALSE(named->Init("tcp"));
  // Set back so that the next check cannot pass on a value left by an earlier landing.
  authorization = "<unset>";
  EXPECT_EQ(Collect(Get("/to-sub"), Target{"dev.test", first.Port(), ""}, bearer, named).Outcome(), "OK");
  EXPECT_EQ(authorization, "<none>");
}

// The request log of a server: each request's header lines, by path.
struct RequestLog {
  std::mutex mu;
  std::map<std::string, httplib::Headers> seen;
  void Note(const httplib::Request& req) {
    std::lock_guard lk(mu);
    // A later request for the same path replaces the earlier entry, so a test that lands on one
    // path twice reads the latest.
    seen[req.path] = req.headers;
  }
  // Names are brought to canonical form because their case on the wire is not fixed. A path that
  // was never requested gives an empty set, since operator[] creates an empty entry.
  std::set<std::string> Names(const std::string& path) {
    std::lock_guard lk(mu);
    std::set<std::string> out;
    for (const auto& [k, v] : seen[path]) out.insert(CanonicalHeaderKey(k));
    return out;
  }
};

// Every header line of the item and every credential stays with the host
// the item was configured for: a redirect to another address gets none of
// them, a redirect to the same host (another port included) all of them.
TEST(UrlCollector, NoHeaderOfTheItemFollowsARedirectToAnotherHost) {
  RequestLog log;
  auto landing = [&](const httplib::Request& req, httplib::Response& res) {
    log.Note(req);
    res.set_content("landed", "text/plain");
  };
  Server other, samePort;
  other->Get("/landing", landing);
  // Two different loopback addresses act as two hosts here. The server samePort shares the address
  // of first and differs from it just in its port.
  other.Start("127.0.4.2");
  samePort->Get("/landing", landing);
  samePort.Start("127.0.4.1");
  Server first;
  first->Get("/to-other", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("http://127.0.4.2:" + std::to_string(other.Port()) + "/landing");
  });
  first->Get("/to-same-host", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("http://127.0.4.1:" + std::to_string(samePort.Port()) + "/landing");
  });
  first.Start("127.0.4.1");
  const std::string headers =
      R"("headers":["X-Api-Key: key-1","X-Auth-Token: tok-2","Cookie: session=3","Proxy-Authorization: Basic cHJveHk=",)"
      R"("X-Tenant: blue"])";
  // Authorization is not among the header lines above; it comes from the auth record and has to
  // follow the same rule.
  const std::set<std::string> itemHeaders = {"X-Api-Key", "X-Auth-Token", "Cookie", "Proxy-Authorization", "X-Tenant",
                                             "Authorization"};
  const Target target{"127.0.4.1", first.Port(), ""};
  const Auth bearer{"BEARER_TOKEN", R"("device-secret")"};
  auto fetch = [&](const std::string& path) {
    return Collect(R"({"url":")" + path + R"(","method":"get",)" + headers + "}", target, bearer).Outcome();
  };
  // Leaves out what the client adds by itself, such as Host, so the comparison sees nothing but
  // the item's headers.
  auto intersect = [&](const std::set<std::string>& names) {
    std::set<std::string> out;
    for (const auto& n : names)
      if (itemHeaders.contains(n)) out.insert(n);
    return out;
  };
  // The outcome is asserted first because an empty set of names would also come from a landing
  // page that was never reached.
  ASSERT_EQ(fetch("/to-other"), "OK");
  EXPECT_EQ(intersect(log.Names("/landing")), std::set<std::string>{});
  // Both servers log under the same path, so the first landing is removed before the second is
  // checked.
  log.seen.clear();
  ASSERT_EQ(fetch("/to-same-host"), "OK");
  EXPECT_EQ(intersect(log.Names("/landing")), itemHeaders);
}

// A certificate for 127.0.0.1 made with the openssl tool, removed
// afterwards.
struct TestCertificate {
  // The process id keeps test processes that run at the same time out of each other's directory.
  fs::path dir = fs::temp_directory_path() / ("zv-url-tls-" + std::to_string(::getpid()));
  bool ok = false;
  TestCertificate() {
    fs::create_directories(dir);
    // The address is given as an IP entry in subjectAltName, where the host check looks for it.
    // -nodes leaves the key without a passphrase, so the server can load it unattended. The tool's
    // output is discarded, and its exit status decides ok.
    const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 "
                            "-addext subjectAltName=IP:127.0.0.1 -keyout " +
                            Key() + " -out " + Cert() + " >/dev/null 2>&1";
    ok = std::system(cmd.c_str()) == 0;
  }
  ~TestCertificate() { fs::remove_all(dir); }
  std::string Cert() const { return (dir / "cert.pem").string(); }
  std::string Key() const { return (dir / "key.pem").string(); }
};

TEST(UrlCollector, CertificatesAreAlwaysVerified) {
  TestCertificate cert;
  ASSERT_TRUE(cert.ok) << "openssl could not make a certificate";
  Server srv(std::make_unique<httplib::SSLServer>(cert.Cert().c_str(), cert.Key().c_str()));
  srv->Get("/secure", [](const httplib::Request&, httplib::Response& res) { res.set_content("secret data", "text/plain"); });
  srv.Start();
  const Target target{"127.0.0.1", srv.Port(), "https"};
  // The shared client trusts the system's store only.
  Fetched untrusted = Collect(Get("/secure"), target);
  // An ASSERT, because the next line dereferences Error, which is null on success.
  ASSERT_EQ(untrusted.result.Response.Status, "FAILED");
  EXPECT_EQ(untrusted.result.Response.Error->Code, kCodeUrlTransport);
  EXPECT_NE(untrusted.result.Response.Error->Message.find("certificate"), std::string::npos) << untrusted.Outcome();
  CloudHttpClientOptions o;
  // The certificate is self-signed, so the same file can serve as the CA bundle. Server and
  // request stay the same as above, so the trusted file is what turns the failure into a success.
  o.caFile = cert.Cert();
  o.requestTimeout = 10s;
  auto trusting = std::make_shared<CloudHttpClient>(o);
  ASSERT_FALSE(trusting->Init("tcp"));
  Fetched trusted = Collect(Get("/secure"), target, {}, trusting);
  EXPECT_EQ(trusted.Outcome(), "OK");
  EXPECT_EQ(trusted.result.Response.Data, "secret data");
}

TEST(UrlCollector, CancellationEndsTheCollection) {
  Server srv;
  std::atomic<bool> stop{false};
  srv->Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    // Answers with 500 after about 5 s (500 sleeps of 10 ms), inside the client's 10 s timeout.
    // When the cancel comes at 300 ms, neither a timeout nor an answer can have ended the request.
    for (int i = 0; i < 500 && !stop; ++i) std::this_thread::sleep_for(10ms);
    res.status = 500;
  });
  srv.Start();
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // The function is copied through an init capture, which works for a name from a structured
  // binding where a plain capture may not.
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(300ms);
    c();
  });
  const uint64_t cancelled = UrlCounters().failedCancel;
  Fetched r = Collect(Get("/slow"), Target{"127.0.0.1", srv.Port(), ""}, {}, nullptr, ctx);
  // The join and the release of the handler come before the first ASSERT: returning early with a
  // joinable thread would end the whole process, and a waiting handler would hold up the server's
  // shutdown.
  canceller.join();
  stop = true;
  ASSERT_TRUE(r.result.Err);
  EXPECT_TRUE(r.result.Err.Is(ErrCanceled())) << r.result.Err.Message();
  EXPECT_EQ(UrlCounters().failedCancel - cancelled, 1u);
}

TEST(UrlCollector, ParametersAndRegistration) {
  struct Case {
    const char* params;
    const char* error;
  };
  // Empty parameter text is reported as null. A missing url and a missing method share one
  // message. A number where a string belongs is refused and not converted, and the message names
  // the field.
  const Case cases[] = {
      {"", "url params unmarshal failed: json: cannot unmarshal null into Go value of type urlParams"},
      {R"({"url":"/x"})", "url collector: missing url or method"},
      {R"({"method":"GET"})", "url collector: missing url or method"},
      {R"({"url":1,"method":"GET"})", "url params unmarshal failed: json: field urlParams.url: cannot unmarshal number 1 into string"},
  };
  for (const Case& c : cases) {
    CollectFactoryParams p;
    p.Ci = CollectionItem{"fetch", "ci", "URL", c.params};
    auto got = newUrlCollector(p);
    ASSERT_FALSE(got.ok()) << c.params;
    EXPECT_EQ(got.error().Message(), c.error) << c.params;
  }
  // The password in the URL, the query value and the API key must not show up in the printed text,
  // while the harmless Accept line stays readable. Redaction works line by line and does not drop
  // the header list as a whole.
  UrlParams printable;
  printable.Url = "https://ops:pw@example.test/x?token=abc";
  printable.Method = "GET";
  printable.Headers = {"X-Api-Key: k-123", "Accept: text/plain"};
  const std::string text = printable.String();
  EXPECT_EQ(text.find("pw@"), std::string::npos) << text;
  EXPECT_EQ(text.find("k-123"), std::string::npos) << text;
  EXPECT_EQ(text.find("abc"), std::string::npos) << text;
  EXPECT_NE(text.find("Accept: text/plain"), std::string::npos) << text;

  // Registers here instead of relying on another test, which is fine in any order because a
  // repeated registration changes nothing.
  RegisterUrlCollector();
  const CollectorRegistration* reg = LookupCollector("URL");
  ASSERT_TRUE(reg && reg->counterDb);
}

}  // namespace
}  // namespace zv
