#pragma once
// The scripted HTTP client for tests of the backend modules: it records
// every request and plays the answers a test lined up, in order. Requests
// beyond the script get the fallback answer (200 with an empty body unless
// set). Thread-safe: modules send from their own threads and side jobs.
//
// The real libcurl client is tested against real local servers; this fake
// is for what a module does with answers, including ones a real server
// cannot easily be made to give (a request that hangs until cancelled, a
// transport error on the third attempt).
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "plugins/inventory_agent/common/http_client.h"

namespace zv::testing {

class FakeHttpClient final : public HttpClient {
 public:
  // One scripted answer. `handler`, when set, computes it from the request.
  struct Answer {
    std::optional<HttpResponse> response;
    Error error;
    bool hangUntilCancelled = false;
    std::function<Result<HttpResponse>(const HttpRequest&)> handler;
  };

  static Answer Status(int status, std::string body = {},
                       std::vector<std::pair<std::string, std::string>> headers = {}) {
    HttpResponse r;
    r.status = status;
    r.body = std::move(body);
    r.headers = std::move(headers);
    return Answer{std::move(r), {}, false, {}};
  }
  static Answer Fails(std::string message) { return Answer{std::nullopt, Error::New(std::move(message)), false, {}}; }
  // Blocks the sender until its context ends, then returns the context's error.
  static Answer Hangs() { return Answer{std::nullopt, {}, true, {}}; }
  static Answer From(std::function<Result<HttpResponse>(const HttpRequest&)> fn) {
    return Answer{std::nullopt, {}, false, std::move(fn)};
  }

  // Appends to the script.
  void Then(Answer a) {
    std::lock_guard lk(mu_);
    script_.push_back(std::move(a));
  }
  // What every request beyond the script gets.
  void Otherwise(Answer a) {
    std::lock_guard lk(mu_);
    fallback_ = std::move(a);
  }

  Result<HttpResponse> Do(const ContextPtr& ctx, const HttpRequest& req) override {
    Answer a;
    {
      std::lock_guard lk(mu_);
      requests_.push_back(req);
      if (!script_.empty()) {
        a = std::move(script_.front());
        script_.pop_front();
      } else {
        a = fallback_;
      }
    }
    cv_.notify_all();
    if (ctx->IsDone()) return ctx->Err();
    if (a.hangUntilCancelled) {
      ctx->Wait();
      return ctx->Err();
    }
    if (a.handler) return a.handler(req);
    if (a.error) return a.error;
    HttpResponse r = a.response.value_or(HttpResponse{});
    if (r.url.empty()) r.url = req.url;
    return r;
  }

  std::vector<HttpRequest> Requests() const {
    std::lock_guard lk(mu_);
    return requests_;
  }
  size_t RequestCount() const {
    std::lock_guard lk(mu_);
    return requests_.size();
  }
  // Waits until at least n requests arrived; false when `limit` passed first.
  bool WaitForRequests(size_t n, std::chrono::milliseconds limit = std::chrono::minutes(1)) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return requests_.size() >= n; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::deque<Answer> script_;
  Answer fallback_ = Status(200);
  std::vector<HttpRequest> requests_;
};

// First value of a request header (any case), "" when absent.
inline std::string RequestHeader(const HttpRequest& req, std::string_view name) {
  auto lower = [](std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  const std::string want = lower(name);
  for (const auto& [k, v] : req.headers)
    if (lower(k) == want) return v;
  return "";
}

}  // namespace zv::testing
