#pragma once
// A local stand-in for the cloud backend: a real HTTP server on 127.0.0.1
// with a system-chosen port that records every request and answers from a
// script (status, body, delay), falling back to a default answer.
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zv::testing {

class FakeBackend {
 public:
  struct Seen {
    std::string method, path, authorization, contentType, body;
    std::chrono::system_clock::time_point at;
  };
  struct Answer {
    int status = 200;
    std::string body;
    std::chrono::milliseconds delay{0};
    // The answer waits until Release() lets it go, keeping the client's
    // request in flight for as long as a test needs.
    bool held = false;
  };

  FakeBackend() {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      Answer a;
      {
        std::lock_guard lk(mu_);
        seen_.push_back(Seen{req.method, req.path, req.get_header_value("Authorization"),
                             req.get_header_value("Content-Type"), req.body, std::chrono::system_clock::now()});
        if (!script_.empty()) {
          a = script_.front();
          script_.pop_front();
        } else {
          a = fallback_;
        }
      }
      if (a.held) {
        std::unique_lock lk(mu_);
        released_.wait(lk, [&] { return releases_ > 0 || stopping_; });
        if (releases_ > 0) --releases_;
      }
      if (a.delay.count()) std::this_thread::sleep_for(a.delay);
      res.status = a.status;
      res.set_content(a.body, "application/json");
    };
    // As a real backend: no Nagle delay on answers, connections kept open.
    server_.set_tcp_nodelay(true);
    server_.set_keep_alive_max_count(100000);
    server_.Post(R"(/.*)", handler);
    server_.Get(R"(/.*)", handler);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    for (int i = 0; i < 200 && !server_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~FakeBackend() {
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
    }
    released_.notify_all();
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  int Port() const { return port_; }
  void Push(Answer a) {
    std::lock_guard lk(mu_);
    script_.push_back(std::move(a));
  }
  void SetFallback(Answer a) {
    std::lock_guard lk(mu_);
    fallback_ = std::move(a);
  }
  // Lets one held answer go (now, or as soon as one is held).
  void Release() {
    {
      std::lock_guard lk(mu_);
      ++releases_;
    }
    released_.notify_all();
  }
  std::vector<Seen> SeenRequests() {
    std::lock_guard lk(mu_);
    return seen_;
  }
  // Waits until at least n requests arrived; false on time-out.
  bool WaitFor(size_t n, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      {
        std::lock_guard lk(mu_);
        if (seen_.size() >= n) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<Seen> seen_;
  std::deque<Answer> script_;
  Answer fallback_{200, "{}"};
  std::condition_variable released_;
  int releases_ = 0;
  bool stopping_ = false;
};

}  // namespace zv::testing
