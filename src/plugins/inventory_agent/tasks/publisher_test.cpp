// The publisher against a real local HTTP backend.
#include "plugins/inventory_agent/tasks/publisher.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "../../../../tests/fake_backend.h"
#include "core/sentry.h"
#include "core/testutil.h"
#include "plugins/inventory_agent/common/cloud_http_client.h"

namespace zv {
namespace {

using namespace std::chrono_literals;
using ::zv::testing::FakeBackend;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Runs the publisher against HTTP backends on the loopback address and judges it by the requests
// they saw, by its counters and by its log lines and error reports. The fixture owns the thread
// context, the client and the current publisher; a test makes a publisher, starts it, queues
// payloads and polls the counters, because sending happens on other threads. Where a post must
// still be open while something else happens, the backend holds its answer until the test releases
// it or closes the publisher. Cases in one test share the fixture's backend and log, so they
// compare against counts taken beforehand or use ids of their own.
constexpr const char* kAgent = "agent-7";
// Ends in kAgent's value, so the two change together. Config() asks for an endpoint for another
// id, so a request on this path shows that the publisher put in its own.
constexpr const char* kPath = "/data/unified-inventory/api/v2/inventory/remote-collection/data/agent-7";

// The deadline is looked at only after pred has failed, so pred runs at least once even with a
// zero timeout. The long default costs time only when a test is failing. pred must take the locks
// it needs.
bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 60s) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Records every request's header lines as they arrived, names untouched.
class HeaderBackend {
 public:
  HeaderBackend() {
    server_.Post(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lk(mu_);
      // httplib keeps headers in a multimap, so a name sent twice gives two pairs here and
      // Values() can tell one header from two.
      seen_.emplace_back(req.headers.begin(), req.headers.end());
      res.status = 200;
    });
    // No idle keep-alive connection to wait for when the server stops.
    server_.set_keep_alive_max_count(1);
    // Binding before the thread starts makes the port known when the constructor returns. The
    // system picks a free one, so runs side by side do not collide.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // Waits at most 200 times 5 ms, about a second, for the listen loop to run.
    for (int i = 0; i < 200 && !server_.is_running(); ++i) std::this_thread::sleep_for(5ms);
  }
  ~HeaderBackend() {
    // stop() makes listen_after_bind() return; joining first would wait for a loop that nobody
    // ends.
    server_.stop();
    thread_.join();
  }
  int Port() const { return port_; }
  // Hands out a copy made under the lock, so a test can walk it while later requests are still
  // being recorded.
  std::vector<HeaderList> Seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  // Guards seen_, which the server's threads append to and the test thread reads.
  std::mutex mu_;
  std::vector<HeaderList> seen_;
};

// Answers every request with `handle`, with a thread for each sender and
// connections kept open as a real backend keeps them.
class LocalBackend {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
  // The handler runs on several server threads at once, so it must lock what it shares, and
  // whatever it captures by reference must outlive this object.
  explicit LocalBackend(Handler handle) {
    // httplib ties a worker to a connection while it is open, so 32 is also the number of senders
    // that can be served at once. The server takes ownership of the pool.
    server_.new_task_queue = [] { return new httplib::ThreadPool(32); };
    // With a low limit the server would close connections between posts, and a test that counts
    // connections would see more of them than there are senders.
    server_.set_keep_alive_max_count(100000);
    server_.set_tcp_nodelay(true);
    server_.Post(R"(/.*)", std::move(handle));
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    for (int i = 0; i < 200 && !server_.is_running(); ++i) std::this_thread::sleep_for(5ms);
  }
  ~LocalBackend() {
    server_.stop();
    thread_.join();
  }
  int Port() const { return port_; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// The task id a payload's body carries.
std::string BodyId(const std::string& body) {
  // For a body starting {"id":"p12", the opening is 7 characters and the next quote is at 10, so
  // substr(7, 3) gives p12.
  const std::string open = "{\"id\":\"";
  // A body that does not start with the id gives an empty string. The id is copied raw, with no
  // JSON escapes undone, so it suits ids without quotes or backslashes.
  if (body.rfind(open, 0) != 0) return "";
  return body.substr(open.size(), body.find('"', open.size()) - open.size());
}

// All values of a header, matched by exact name.
std::vector<std::string> Values(const HeaderList& h, const std::string& name) {
  // Callers compare the whole list, so a header sent twice fails just like a missing one. The
  // match is case-sensitive, unlike a lookup in httplib's own map.
  std::vector<std::string> out;
  for (const auto& [k, v] : h)
    if (k == name) out.push_back(v);
  return out;
}

// Ids of equal length give payloads whose strings are equally long, which the byte limit in
// FullQueueDropsByCountAndByBytes counts on. RetriesOnlyTransientFailures spells out the resulting
// JSON, so a change here must be made there too.
PublishMessage Payload(const std::string& id) {
  CollectionItemResponse item;
  item.Id = "c1";
  item.Time = 1700000000000;
  item.Status = kStatusOK;
  item.Data = "payload of " + id;
  PublishMessage m;
  // One id in both places lets a log line and a request body be matched to the same payload.
  m.TaskId = id;
  m.Response.Id = id;
  m.Response.CollectionItemResponses = std::vector<CollectionItemResponse>{item};
  return m;
}

// A message with both sections, used as a first configuration and as an update. With an empty jwt
// it changes the endpoint and brings no token.
PublisherConfigUpdateMessage Config(int port, const std::string& jwt, bool verbose = false) {
  TasksPublisherConfig p;
  p.TargetURL = DefaultPublisherEndpoint("someone-else");  // the publisher puts its own id in
  p.TargetURL->Port = uint16_t(port);
  p.Method = "POST";
  CommonConfig c;
  c.Verbose = verbose;
  c.JwtToken = jwt;
  return PublisherConfigUpdateMessage{c, p};
}

// Leaves the publisher's section out, so as an update it concerns the common section alone; with
// an empty jwt not even the token changes.
PublisherConfigUpdateMessage TokenOnly(const std::string& jwt) {
  CommonConfig c;
  c.JwtToken = jwt;
  return PublisherConfigUpdateMessage{c, std::nullopt};
}

// One call of the error reporter, kept so that a test can check it later.
struct Report {
  std::string msg, component;
  bool withStack;
};

class PublisherTest : public ::testing::Test {
 protected:
  PublisherTest() {
    CThreadCtxOptions o;
    o.rpcPort = 0;
    o.startTicking = false;
    o.sideJobs = SideJobMgrConf{10, 1};
    tctx = std::make_unique<CThreadCtx>(o);
    client = std::make_shared<CloudHttpClient>();
    // An Error converts to true when it holds a failure, so this expects Init to succeed.
    EXPECT_FALSE(client->Init("tcp"));
    SetErrorReporter([this](const Error& e, bool withStack, const std::string& component) {
      // The reporter can be called from a publisher thread while the test reads the list through
      // Reports().
      std::lock_guard lk(reportsMu);
      reports.push_back(Report{e.Message(), component, withStack});
      return true;
    });
  }
  ~PublisherTest() override {
    // The publisher is closed before the reporter is removed, and both happen before the members
    // go, because the reporter holds `this` and writes to reports.
    if (pub) pub->Close();
    SetErrorReporter(nullptr);
  }
  // Replaces the current publisher, closing the old one only once the new one exists. Counters
  // belong to a publisher, so the expected numbers start from zero after each call. A failed
  // assertion here leaves only this helper, and pub stays as it was.
  void Make(const PublisherConfigUpdateMessage& initial, PublisherOptions opts = {}) {
    opts.initialBackoff = 20ms;  // keeps the retry tests short
    auto p = Publisher::NewPublisher(tctx.get(), kAgent, client, initial, opts);
    ASSERT_TRUE(p.ok()) << p.error().Message();
    if (pub) pub->Close();
    pub = p.value();
  }
  // Refers to the publisher held now, so the result must not be kept across a call to Make().
  const PublisherCounters& C() const { return pub->Counters(); }
  // The payload left the thread one way or the other.
  bool Settled(uint64_t n) const {
    // Counting both outcomes ends the wait at once when a payload fails unexpectedly; the caller
    // then checks which outcome it was. n is the total since Make(), not the number still to come.
    return Eventually([&] { return C().publishOk.load() + C().publishFailed.load() >= n; });
  }
  std::vector<Report> Reports() {
    std::lock_guard lk(reportsMu);
    return reports;
  }

  ::zv::testing::LogCapture logs;
  FakeBackend backend;
  std::unique_ptr<CThreadCtx> tctx;
  std::shared_ptr<CloudHttpClient> client;
  // Members are destroyed in reverse order, so this reference goes before the client, the thread
  // context and the backend that the publisher works with.
  std::shared_ptr<Publisher> pub;
  std::mutex reportsMu;
  std::vector<Report> reports;
};

// The table pins a limit of three attempts: 503,503,200 succeeds on the last one, 500,502,504 uses
// all three and fails, and 400 ends after one.
TEST_F(PublisherTest, RetriesOnlyTransientFailures) {
  // The secret stands at the front, in the part that survives the cut, so only redaction can
  // remove it. The long tail makes sure that there is something to cut.
  const std::string secretBody = "token=hunter2 " + std::string(100000, 'x');
  struct Case {
    const char* name;
    std::vector<FakeBackend::Answer> answers;
    bool backendDown;
    // Posts that reached the backend. It differs from attempts when the backend is down: three
    // attempts are made and none arrives.
    size_t requests;
    uint64_t attempts, ok, httpErrors, connectErrors;
    std::string log;
  } cases[] = {
      {"503,503,200", {{503, ""}, {503, ""}, {200, "{}"}}, false, 3, 3, 1, 2, 0,
       "Publisher: retryable status 503 (Service Unavailable) for task \\\"503,503,200\\\"."},
      {"429,200", {{429, ""}, {200, "{}"}}, false, 2, 2, 1, 1, 0,
       "Publisher: retryable status 429 (Too Many Requests) for task \\\"429,200\\\"."},
      {"500,502,504", {{500, ""}, {502, ""}, {504, ""}}, false, 3, 3, 0, 3, 0,
       "Publisher: exhausted retries on status 504 (Gateway Timeout) for task \\\"500,502,504\\\"."},
      {"400", {{400, secretBody}}, false, 1, 1, 0, 1, 0,
       "Publisher: non-retryable status 400 (Bad Request) for task \\\"400\\\". Response: "},
      {"down", {}, true, 0, 3, 0, 0, 3, "Publisher: transport error for task \\\"down\\\", exhausted retries: Post "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The backend serves all the cases and its list keeps growing, so each case looks only at what
    // came after this point.
    size_t before = backend.SeenRequests().size();
    for (const auto& a : c.answers) backend.Push(a);
    // Nothing listens on port 1, so the connection itself fails and no status comes back.
    Make(Config(c.backendDown ? 1 : backend.Port(), "jwt-1"));
    pub->Start();
    // True means that the payload was queued, not that it was sent; the outcome shows in the
    // counters.
    ASSERT_TRUE(pub->Enqueue(Payload(c.name)));
    ASSERT_TRUE(Settled(1));
    auto seen = backend.SeenRequests();
    EXPECT_EQ(seen.size() - before, c.requests);
    EXPECT_EQ(C().publishAttempts.load(), c.attempts);
    EXPECT_EQ(C().publishOk.load(), c.ok);
    EXPECT_EQ(C().publishFailed.load(), 1 - c.ok);
    // Counts answers, not payloads: 503,503,200 adds two errors although its payload is delivered.
    EXPECT_EQ(C().publishHttpErrors.load(), c.httpErrors);
    EXPECT_EQ(C().publishConnectErrors.load(), c.connectErrors);
    // Counts accepted payloads, so it stays at 1 however many attempts were made.
    EXPECT_EQ(C().publishRequests.load(), 1u);
    EXPECT_TRUE(logs.Contains(c.log)) << logs.Text();
    // Every attempt is checked, so a retry must repeat the path, the token and the body of the
    // first post.
    for (size_t i = before; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i].method, "POST");
      EXPECT_EQ(seen[i].path, kPath);
      EXPECT_EQ(seen[i].authorization, "Bearer jwt-1");
      EXPECT_EQ(seen[i].contentType, "application/json");
      EXPECT_EQ(seen[i].body, "{\"id\":\"" + std::string(c.name) +
                                  "\",\"data\":[{\"id\":\"c1\",\"time\":1700000000000,\"status\":\"OK\","
                                  "\"data\":\"payload of " + c.name + "\"}]}");
    }
  }
  // Only the rejected payload was reported, redacted and cut; the secret
  // never reaches the log or the report.
  auto r = Reports();
  // The list spans all five cases, so a single entry also shows that exhausted retries and
  // transport errors are not reported. It guards the r[0] below as well.
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].component, "tasks-publisher");
  EXPECT_FALSE(r[0].withStack);
  EXPECT_EQ(r[0].msg.rfind("tasks-publisher: non-retryable HTTP status 400 (Bad Request) for task \"400\"; response=", 0),
            0u)
      << r[0].msg;
  // The marker is 14 characters long: three dots and the 11 of "(truncated)".
  EXPECT_EQ(r[0].msg.substr(r[0].msg.size() - 14), "...(truncated)");
  EXPECT_LT(r[0].msg.size(), 2300u);
  EXPECT_EQ(r[0].msg.find("hunter2"), std::string::npos);
  EXPECT_FALSE(logs.Contains("hunter2"));
  EXPECT_TRUE(logs.Contains("xxx...(truncated)"));
}

// An empty token does not stop a payload from being queued. It fails before the first post, so it
// counts as failed with no attempt.
TEST_F(PublisherTest, WithoutTokenNothingIsSent) {
  Make(Config(backend.Port(), ""));
  pub->Start();
  ASSERT_TRUE(pub->Enqueue(Payload("t1")));
  ASSERT_TRUE(Settled(1));
  EXPECT_EQ(C().publishFailed.load(), 1u);
  EXPECT_EQ(C().publishAttempts.load(), 0u);
  EXPECT_TRUE(backend.SeenRequests().empty());
  // The lines follow the count.
  EXPECT_TRUE(Eventually([&] { return logs.Contains("Publisher: missing JWT token; cannot send payloads."); }));
  EXPECT_TRUE(Eventually(
      [&] { return logs.Contains("Publisher: pre-send verification failed for task \\\"t1\\\", dropping."); }));
}

TEST_F(PublisherTest, HeadersAndTokenRotation) {
  HeaderBackend hb;
  auto cfg = Config(hb.Port(), "tok-1");
  // Names are given in lower case to see how they go out. The configured authorization must lose
  // to the token, the configured content type must replace the default, and the value with a line
  // break must cost its header entirely, not just the part after the break.
  cfg.Publisher->TargetURL->HTTPHeaders = {{"authorization", "Basic c2VjcmV0"},
                                           {"content-type", "application/vnd.inventory+json"},
                                           {"x-api-key", "k1"},
                                           {"X-Injected", "a\r\nX-Evil: 1"}};
  Make(cfg);
  pub->Start();
  ASSERT_TRUE(pub->Enqueue(Payload("t1")));
  // The first post must have arrived before the token changes; otherwise t1 could be taken after
  // the update and carry tok-2.
  ASSERT_TRUE(Eventually([&] { return hb.Seen().size() == 1; }));
  // A new token, then an update without one: the new token stays.
  pub->UpdateConfig(TokenOnly("tok-2"));
  pub->UpdateConfig(TokenOnly(""));
  ASSERT_TRUE(pub->Enqueue(Payload("t2")));
  ASSERT_TRUE(Eventually([&] { return hb.Seen().size() == 2; }));
  ASSERT_TRUE(Settled(2));
  EXPECT_EQ(C().publishOk.load(), 2u);
  // The update with an empty token counts as applied too, though it changes nothing.
  EXPECT_EQ(C().updateConfigOk.load(), 2u);

  auto seen = hb.Seen();
  const char* tokens[] = {"Bearer tok-1", "Bearer tok-2"};
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const auto& h = seen[i];
    EXPECT_EQ(Values(h, "Authorization"), std::vector<std::string>{tokens[i]});
    EXPECT_EQ(Values(h, "Content-Type"), std::vector<std::string>{"application/vnd.inventory+json"});
    EXPECT_EQ(Values(h, "X-Api-Key"), std::vector<std::string>{"k1"});
    for (const auto& [k, v] : h) {
      // Header names are case-insensitive in HTTP, so a second copy under the lower-case name
      // would compete with the one above. Exact comparison brings it to light.
      EXPECT_NE(k, "authorization");
      EXPECT_NE(k, "content-type");
      EXPECT_NE(k, "x-api-key");
      EXPECT_NE(k, "X-Injected");
      EXPECT_NE(k, "X-Evil");
    }
  }
  EXPECT_TRUE(logs.Contains("HTTP request header dropped"));
}

TEST_F(PublisherTest, FullQueueDropsByCountAndByBytes) {
  // The byte limit below is two and a half times this size: two payloads fit, and a third would
  // need three times the size.
  const size_t size = Payload("t1").Size();
  struct Case {
    const char* name;
    PublisherOptions opts;
  } cases[] = {
      {"count", PublisherOptions{.queueCapacity = 2}},
      {"bytes", PublisherOptions{.queueCapacity = 100, .queueMaxBytes = 2 * size + size / 2}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Make(Config(backend.Port(), "jwt"), c.opts);
    // The publisher has not been started, so nothing drains the queue and exactly the third
    // payload is refused.
    EXPECT_TRUE(pub->Enqueue(Payload("t1")));
    EXPECT_TRUE(pub->Enqueue(Payload("t2")));
    EXPECT_FALSE(pub->Enqueue(Payload("t3")));
    // A refused payload counts as failed but not as a request, hence 2 and 1 for three calls.
    EXPECT_EQ(C().publishRequests.load(), 2u);
    EXPECT_EQ(C().publishFailed.load(), 1u);
    EXPECT_TRUE(logs.Contains("Publisher: inbound publish channel full, dropped payload for task \\\"t3\\\"."));
    // Once sent, the queued payloads free their room again.
    pub->Start();
    ASSERT_TRUE(Eventually([&] { return C().publishOk.load() == 2; }));
    // Both calls must succeed, so the room of both sent payloads has to be given back, in the
    // count and in the bytes.
    EXPECT_TRUE(pub->Enqueue(Payload("t4")));
    EXPECT_TRUE(pub->Enqueue(Payload("t5")));
    ASSERT_TRUE(Eventually([&] { return C().publishOk.load() == 4; }));
  }
}

// Reserved room is held for its payload, waited for until the waiter's
// context ends, and given back when the reservation is dropped unused.
TEST_F(PublisherTest, ReservedRoomIsHeldWaitedForAndGivenBack) {
  Make(Config(backend.Port(), "jwt"), PublisherOptions{.queueCapacity = 2, .maxPayloadBytes = 1000});
  auto a = pub->Reserve(Context::Background(), 100);
  auto b = pub->Reserve(Context::Background(), 100);
  ASSERT_TRUE(a.ok() && b.ok());
  // No room left for a producer that cannot wait.
  EXPECT_FALSE(pub->Enqueue(Payload("t0")));
  // One that can waits until its context ends.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 50ms);
  auto waited = pub->Reserve(ctx, 100);
  ASSERT_FALSE(waited.ok());
  EXPECT_EQ(waited.error().Message(), "context deadline exceeded");
  // A payload over the limit is refused at once, reserved or not.
  EXPECT_EQ(pub->Reserve(Context::Background(), 1001).error().Message(),
            "publisher: a payload of 1001 bytes exceeds the limit of 1000 bytes");
  // Dropping a reservation frees its room; a waiter then gets it.
  std::thread later([r = std::move(b.value())]() mutable {
    std::this_thread::sleep_for(20ms);
    r.Release();
  });
  auto c = pub->Reserve(Context::Background(), 100);
  later.join();
  ASSERT_TRUE(c.ok());
  EXPECT_TRUE(pub->Enqueue(Payload("t1"), std::move(a.value())));
  EXPECT_TRUE(pub->Enqueue(Payload("t2"), std::move(c.value())));
  pub->Start();
  ASSERT_TRUE(Eventually([&] { return C().publishOk.load() == 2; }));
  EXPECT_EQ(C().publishFailed.load(), 1u);  // t0
}

TEST_F(PublisherTest, ConfigUpdatesBeforeStartKeepTheNewest) {
  Make(Config(1, "jwt"));  // nothing listens on port 1
  pub->UpdateConfig(Config(1, "jwt"));
  pub->UpdateConfig(Config(1, "jwt"));
  pub->UpdateConfig(Config(backend.Port(), "jwt"));
  // Of three updates sent before the thread runs, two are counted as accepted and one as dropped,
  // yet the last one must be in force afterwards.
  EXPECT_EQ(C().updateConfig.load(), 2u);
  EXPECT_EQ(C().updateConfigFailed.load(), 1u);
  EXPECT_TRUE(logs.Contains("Publisher: inbound config channel full, dropped update."));
  ASSERT_TRUE(pub->Enqueue(Payload("t1")));
  pub->Start();
  ASSERT_TRUE(Settled(1));
  EXPECT_EQ(C().publishOk.load(), 1u);
  // An attempt on the old endpoint would show up here. Zero means that the waiting updates were
  // applied before t1 was sent, although t1 was queued before Start().
  EXPECT_EQ(C().publishConnectErrors.load(), 0u);
  EXPECT_EQ(C().updateConfigOk.load(), 2u);

  // A broken update is refused on the thread; the endpoint stays.
  auto bad = Config(1, "jwt");
  // The template names a field that does not exist. The message is queued normally and fails only
  // when applied, and its port 1 would make t2 fail if any of it took effect.
  bad.Publisher->TargetURL->UrlFormat = "http://{{.Nope}}/";
  pub->UpdateConfig(bad);
  ASSERT_TRUE(pub->Enqueue(Payload("t2")));
  ASSERT_TRUE(Settled(2));
  EXPECT_EQ(C().publishOk.load(), 2u);
  EXPECT_EQ(C().updateConfigFailed.load(), 2u);
  EXPECT_EQ(backend.SeenRequests().size(), 2u);
  EXPECT_TRUE(logs.Contains("Publisher: config update failed: publisher: failed to parse TargetURL: template: "));
}

// Each case sends three updates while a send is held. One of them finds the queue full, and the
// second payload shows that what the three said together still holds.
TEST_F(PublisherTest, UpdatesArrivingDuringASendAreMergedNotLost) {
  FakeBackend moved;
  CommonConfig quiet;  // a document's common section without a token
  TasksPublisherConfig methodOnly;
  methodOnly.Method = "POST";
  struct Case {
    const char* name;
    std::vector<PublisherConfigUpdateMessage> updates;
    bool wantMoved;
    const char* wantAuth;
  } cases[] = {
      {"new endpoint, then two documents without the publisher's section",
       {Config(moved.Port(), ""), {quiet, std::nullopt}, {std::nullopt, std::nullopt}}, true, "Bearer jwt-1"},
      {"new token, then two sections without one", {TokenOnly("tok-2"), TokenOnly(""), TokenOnly("")}, false,
       "Bearer tok-2"},
      {"new endpoint, then a section with the method only",
       {{quiet, std::nullopt}, Config(moved.Port(), ""), {std::nullopt, methodOnly}}, true, "Bearer jwt-1"},
  };
  // Lines logged so far that hold `text`.
  auto logged = [&](const std::string& text) {
    // The log covers the whole test, so callers compare a count before with a count after. The
    // search moves on by one character, so overlapping matches would count too.
    const std::string all = logs.Text();
    size_t n = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t fullBefore = logged("Publisher: inbound config channel full, dropped update.");
    // One sender: the held send keeps the publisher busy, so the updates queue up.
    Make(Config(backend.Port(), "jwt-1"), PublisherOptions{.senders = 1});
    const std::string first = std::string("first: ") + c.name, second = std::string("second: ") + c.name;
    backend.Push({200, "{}", 0ms, /*held=*/true});
    pub->Start();
    size_t before = backend.SeenRequests().size();
    ASSERT_TRUE(pub->Enqueue(Payload(first)));
    // Once the post has reached the backend the only sender is busy, so the updates that follow
    // have to wait.
    ASSERT_TRUE(backend.WaitFor(before + 1, 60s));
    for (const auto& u : c.updates) pub->UpdateConfig(u);
    backend.Release();
    ASSERT_TRUE(Settled(1));
    ASSERT_TRUE(pub->Enqueue(Payload(second)));
    ASSERT_TRUE(Eventually([&] { return C().publishOk.load() + C().publishFailed.load() >= 2; }, 60s));
    EXPECT_EQ(C().publishOk.load(), 2u);
    // Exactly one more drop proves that the queue did overflow, so the case tests merging and not
    // three updates applied one by one.
    EXPECT_EQ(logged("Publisher: inbound config channel full, dropped update."), fullBefore + 1);
    FakeBackend& want = c.wantMoved ? moved : backend;
    FakeBackend& other = c.wantMoved ? backend : moved;
    // Both backends keep requests from earlier cases; the case name inside the id picks out this
    // one.
    auto carries = [&](const FakeBackend::Seen& r) { return r.body.find(second) != std::string::npos; };
    auto seen = want.SeenRequests();
    auto it = std::find_if(seen.begin(), seen.end(), carries);
    ASSERT_NE(it, seen.end()) << "the second payload went to the other endpoint";
    EXPECT_EQ(it->path, kPath);
    EXPECT_EQ(it->authorization, c.wantAuth);
    auto rest = other.SeenRequests();
    EXPECT_EQ(std::count_if(rest.begin(), rest.end(), carries), 0);
  }
}

TEST_F(PublisherTest, CloseCancelsASlowSend) {
  backend.Push({200, "{}", 0ms, /*held=*/true});  // answers only when the backend stops
  Make(Config(backend.Port(), "jwt", /*verbose=*/true));
  pub->Start();
  ASSERT_TRUE(pub->Enqueue(Payload("slow")));
  // Without this wait Close() could come while the payload is still queued, and a queued payload
  // is dropped without being counted.
  ASSERT_TRUE(backend.WaitFor(1, 60s));
  // Close() runs on its own thread, so the wait below can tell whether it returned within the
  // minute while the backend still holds its answer.
  auto closed = std::async(std::launch::async, [&] { pub->Close(); });
  ASSERT_EQ(closed.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(C().publishFailed.load(), 1u);
  // The cancelled post is the only attempt: closing ends the payload as failed instead of retrying
  // it.
  EXPECT_EQ(C().publishAttempts.load(), 1u);
  EXPECT_TRUE(logs.Contains("Publisher: cancelled during HTTP send for task \\\"slow\\\"."));
  EXPECT_TRUE(logs.Contains("Publisher stopped."));
}

// Measures the peak of simultaneous posts for one sender, for four and for the default number.
TEST_F(PublisherTest, SendersKeepThatManyPostsInFlight) {
  for (size_t senders : {size_t{1}, size_t{4}, PublisherOptions{}.senders}) {
    SCOPED_TRACE(senders);
    std::mutex mu;
    std::condition_variable cv;
    size_t open = 0, most = 0;
    std::set<int> connections;
    // Each request waits until `senders` were open at once, or a minute.
    LocalBackend gate([&](const httplib::Request& req, httplib::Response& res) {
      std::unique_lock lk(mu);
      // All connections come from the same address, so the remote port tells them apart.
      connections.insert(req.remote_port);
      most = std::max(most, ++open);
      cv.notify_all();
      // Waits on the peak, not on the current number. The peak never falls, so each waiter gets
      // through once it is reached, even if others have already left and lowered `open`.
      cv.wait_for(lk, 60s, [&] { return most >= senders; });
      --open;
      res.status = 200;
    });
    Make(Config(gate.Port(), "jwt"), PublisherOptions{.senders = senders});
    pub->Start();
    // Three rounds per sender, so that later posts have to reuse connections and a peak above the
    // limit would have a chance to show.
    const size_t n = 3 * senders;
    for (size_t i = 0; i < n; ++i) ASSERT_TRUE(pub->Enqueue(Payload("t" + std::to_string(i))));
    ASSERT_TRUE(Settled(n));
    EXPECT_EQ(C().publishOk.load(), n);
    std::lock_guard lk(mu);
    // A lower value means that the senders do not work in parallel, a higher one that the limit is
    // not kept.
    EXPECT_EQ(most, senders) << "posts in flight at once";
    // Kept-alive connections carry the later posts: one per sender at most.
    EXPECT_LE(connections.size(), senders);
    client->Close();  // no idle connection for the backend to wait out
  }
}

TEST_F(PublisherTest, SendersStartForWorkAndEndWhenIdle) {
  Make(Config(backend.Port(), "jwt"), PublisherOptions{.senders = 4, .senderIdle = 50ms});
  pub->Start();
  EXPECT_EQ(pub->SendersForTest(), 0u);
  for (uint64_t round = 1; round <= 2; ++round) {
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(pub->Enqueue(Payload("t" + std::to_string(i))));
    ASSERT_TRUE(Settled(6 * round));
    EXPECT_EQ(C().publishOk.load(), 6 * round);
    EXPECT_LE(pub->SendersForTest(), 4u);
    EXPECT_TRUE(Eventually([&] { return pub->SendersForTest() == 0; })) << round;
  }
}

TEST_F(PublisherTest, ConcurrentSendsDeliverEachPayloadOnceDespiteRetries) {
  std::mutex mu;
  std::map<std::string, int> attempts, delivered;
  // Every third payload fails once, every seventh twice, before the backend takes it.
  auto failures = [](int i) { return i % 7 == 0 ? 2 : i % 3 == 0 ? 1 : 0; };
  LocalBackend flaky([&](const httplib::Request& req, httplib::Response& res) {
    const std::string id = BodyId(req.body);
    // Sleeps before taking the lock; inside it, the requests would be handled one at a time.
    std::this_thread::sleep_for(1ms);  // keeps several posts open together
    std::lock_guard lk(mu);
    // Ids are p0 to p299, so dropping the first character leaves the number.
    const int i = std::stoi(id.substr(1));
    // Compares the attempts made before this one. p7 fails at 0 and at 1 and is taken on its third
    // try, which is still within the limit of three. p21 divides by both numbers and fails twice,
    // because 7 is tested first.
    if (attempts[id]++ < failures(i)) {
      res.status = 500;
      return;
    }
    ++delivered[id];
    res.status = 200;
  });
  Make(Config(flaky.Port(), "jwt"));
  pub->Start();
  constexpr int kPayloads = 300;
  uint64_t retries = 0;
  for (int i = 0; i < kPayloads; ++i) {
    ASSERT_TRUE(pub->Enqueue(Payload("p" + std::to_string(i))));
    retries += failures(i);
  }
  ASSERT_TRUE(Settled(kPayloads));
  EXPECT_EQ(C().publishOk.load(), uint64_t(kPayloads));
  EXPECT_EQ(C().publishFailed.load(), 0u);
  // Of 300 payloads, 43 divide by 7 and need two retries each, and 85 more divide by 3 and need
  // one: 171 retries, 471 attempts.
  EXPECT_EQ(C().publishAttempts.load(), kPayloads + retries);
  EXPECT_EQ(C().publishHttpErrors.load(), retries);
  std::lock_guard lk(mu);
  ASSERT_EQ(delivered.size(), size_t(kPayloads));
  // Exactly one delivery for each id: a retry after a success, or two senders taking the same
  // payload, would give 2.
  for (const auto& [id, times] : delivered) EXPECT_EQ(times, 1) << id;
  client->Close();
}

TEST_F(PublisherTest, UpdateAppliesToPayloadsTakenAfterItNotToOnesInFlight) {
  FakeBackend moved;
  struct Case {
    const char* name;
    // The second case's update has an empty token, so it moves the endpoint and tok-1 stays in
    // use.
    PublisherConfigUpdateMessage update;
    bool afterMoved;
    const char* afterAuth;
  } cases[] = {
      {"new token", TokenOnly("tok-2"), false, "Bearer tok-2"},
      {"new endpoint", Config(moved.Port(), ""), true, "Bearer tok-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = std::string("before: ") + c.name, after = std::string("after: ") + c.name;
    // Keeps the default number of senders: the second payload must go out while the first is still
    // held, which a single sender could not do.
    Make(Config(backend.Port(), "tok-1"));
    pub->Start();
    // The first payload is answered 500 only once the update is in, so its
    // retry goes out after the update.
    backend.Push({500, "", 0ms, /*held=*/true});
    const size_t seenBefore = backend.SeenRequests().size();
    ASSERT_TRUE(pub->Enqueue(Payload(before)));
    ASSERT_TRUE(backend.WaitFor(seenBefore + 1, 60s));
    // The first payload has already reached the backend, so it was taken under the old
    // configuration.
    pub->UpdateConfig(c.update);
    ASSERT_TRUE(pub->Enqueue(Payload(after)));
    FakeBackend& afterGoes = c.afterMoved ? moved : backend;
    // Seeing the second payload arrive proves that the update is in force before the first one is
    // released and retried.
    ASSERT_TRUE(Eventually([&] {
      auto seen = afterGoes.SeenRequests();
      return std::any_of(seen.begin(), seen.end(), [&](const auto& r) { return BodyId(r.body) == after; });
    }));
    backend.Release();
    ASSERT_TRUE(Settled(2));
    EXPECT_EQ(C().publishOk.load(), 2u);

    std::vector<FakeBackend::Seen> all = backend.SeenRequests(), atMoved = moved.SeenRequests();
    // Drops what earlier cases sent. The list from `moved` needs no trimming, because the ids
    // carry the case name.
    all.erase(all.begin(), all.begin() + long(seenBefore));
    std::vector<std::string> beforeAuth;
    for (const auto& r : all) {
      // Collects both posts of the first payload, the one answered 500 and its retry; two entries
      // with tok-1 are expected at the old endpoint.
      if (BodyId(r.body) == before) beforeAuth.push_back(r.authorization);
      if (BodyId(r.body) == after) {
        EXPECT_FALSE(c.afterMoved) << "went to the old endpoint";
        EXPECT_EQ(r.authorization, c.afterAuth);
      }
    }
    // The payload in flight keeps the endpoint and token it was handed with.
    EXPECT_EQ(beforeAuth, (std::vector<std::string>{"Bearer tok-1", "Bearer tok-1"}));
    for (const auto& r : atMoved) {
      EXPECT_NE(BodyId(r.body), before) << "a retry followed the update";
      if (BodyId(r.body) == after) {
        EXPECT_TRUE(c.afterMoved) << "went to the new endpoint";
        EXPECT_EQ(r.authorization, c.afterAuth);
      }
    }
  }
  client->Close();
}

TEST_F(PublisherTest, CloseWithEverySenderBlockedCountsOnlyWhatWasInFlight) {
  for (size_t senders : {size_t{1}, size_t{4}, PublisherOptions{}.senders}) {
    SCOPED_TRACE(senders);
    FakeBackend slow;
    // A fallback answers every request, where Push() scripts a single answer, so each sender gets
    // stuck on its first post.
    slow.SetFallback({200, "{}", 0ms, /*held=*/true});  // answers only when the backend stops
    Make(Config(slow.Port(), "jwt"), PublisherOptions{.senders = senders});
    pub->Start();
    const size_t queued = 3;
    for (size_t i = 0; i < senders + queued; ++i) ASSERT_TRUE(pub->Enqueue(Payload("t" + std::to_string(i))));
    // Once this many posts have arrived every sender is occupied, and the other three payloads are
    // certain to be still in the queue.
    ASSERT_TRUE(slow.WaitFor(senders, 60s));
    auto closed = std::async(std::launch::async, [&] { pub->Close(); });
    ASSERT_EQ(closed.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(C().publishOk.load(), 0u);
    // The posts in flight failed; the payloads still queued were dropped
    // uncounted.
    EXPECT_EQ(C().publishFailed.load(), senders);
    EXPECT_EQ(C().publishAttempts.load(), senders);
    // With four senders, seven payloads are accepted, four are attempted and fail, none succeeds,
    // and the remaining three appear in no outcome counter.
    EXPECT_EQ(C().publishRequests.load(), senders + queued);
    EXPECT_EQ(slow.SeenRequests().size(), senders);
  }
}

TEST_F(PublisherTest, CreationErrors) {
  // The other configurations are copies of this one with a single thing broken, so each error can
  // come only from that.
  auto good = Config(backend.Port(), "jwt");
  auto noPublisher = good;
  noPublisher.Publisher.reset();
  auto noTarget = good;
  noTarget.Publisher->TargetURL.reset();
  auto noMethod = good;
  noMethod.Publisher->Method.clear();
  auto badTemplate = good;
  badTemplate.Publisher->TargetURL->UrlFormat = "http://{{.Nope}}/";
  struct Case {
    CThreadCtx* tctx;
    std::string agent;
    std::shared_ptr<CloudHttpClient> client;
    // Optional, so that a case can pass no configuration at all, which is a different error from
    // one without the publisher's section.
    std::optional<PublisherConfigUpdateMessage> initial;
    std::string err;  // a prefix of the error text
  } cases[] = {
      {nullptr, kAgent, client, good, "publisher: tctx is nil"},
      {tctx.get(), kAgent, nullptr, good, "publisher: http client is nil"},
      {tctx.get(), "", client, good, "publisher: agentID is empty"},
      {tctx.get(), kAgent, client, std::nullopt, "publisher: invalid initial config: configuration message is nil"},
      {tctx.get(), kAgent, client, noPublisher, "publisher: invalid initial config: publisher: static config is missing"},
      {tctx.get(), kAgent, client, noTarget, "publisher: invalid initial config: publisher: TargetURL is missing"},
      {tctx.get(), kAgent, client, noMethod, "publisher: invalid initial config: publisher: HTTP method is missing"},
      {tctx.get(), kAgent, client, badTemplate,
       "publisher: invalid initial config: publisher: failed to parse TargetURL: template: "},
  };
  for (const auto& c : cases) {
    // Calls the factory directly, because Make() asserts that creation succeeds.
    auto p = Publisher::NewPublisher(c.tctx, c.agent, c.client, c.initial);
    ASSERT_FALSE(p.ok()) << c.err;
    // Compares only the beginning, since the template case leaves the parser's own wording open.
    EXPECT_EQ(p.error().Message().substr(0, c.err.size()), c.err);
  }
}

}  // namespace
}  // namespace zv
