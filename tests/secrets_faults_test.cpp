// The real agent process keeps its secrets and survives faults around it.
//
// Secrets: the agent's token, its bearer token, SNMP communities and v3
// passphrases, URL credentials, header values and user information in
// endpoint URLs are planted in its identity, its configuration and its
// tasks; the agent then does everything that could let one slip (verbose
// and debug logging, the SNMP trace, printed control calls, stats, error
// events, results, a crash) and none of them shows up anywhere but where
// it is meant to go.
//
// Faults: a backend that is down, too slow for every time-out, failing or
// cutting its answers; URLs that fail in every way a device can; queues
// that fill up. Each is counted and logged, nothing is lost without being
// counted, and the agent goes on working.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include <httplib.h>

#include "json/json.h"
#include "lab/lab.h"
#include "loopback.h"
#include "subprocess.h"

namespace zv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::zv::testing::Subprocess;

using Clock = std::chrono::steady_clock;

// Gives an empty string for a file that cannot be opened, so a missing log or output file shows up
// as a failed search or count in the test, not as an exception.
std::string Read(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The agent's log file and whatever rotation made of it.
std::string ReadLogs(const fs::path& dir) {
  // The directory lists its entries in no fixed order, so the pieces may not be in the order they
  // were written. Searching for one line is unaffected; cutting off an earlier reading needs the
  // check that the earlier text is still the beginning.
  std::string all;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind("zv-inventory-agent.log", 0) == 0) all += Read(e.path());
  return all;
}

// Standard Base64 with padding, needed because a Basic Authorization header carries user and
// password in this form and a secret could slip out encoded as well as plain. Example: "Ma" is the
// bytes 0x4D 0x61, n becomes 0x4D6100, its six-bit groups are 19, 22 and 4, and the result is
// "TWE=".
std::string Base64(std::string_view in) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size and not i < size - 2, because the size is unsigned and the subtraction
  // would wrap around for inputs shorter than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    const uint32_t n = uint32_t(uint8_t(in[i])) << 16 | uint32_t(uint8_t(in[i + 1])) << 8 | uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(n >> s) & 63]);
  }
  // One or two bytes can be left here. One byte fills two characters and takes two padding signs,
  // two bytes fill three characters and take one, so the output length stays a multiple of four.
  if (const size_t rest = in.size() - i; rest) {
    uint32_t n = uint32_t(uint8_t(in[i])) << 16;
    if (rest == 2) n |= uint32_t(uint8_t(in[i + 1])) << 8;
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(n >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// Polls until pred holds; the bound only turns a broken agent into a
// failure instead of a hang.
bool WaitUntil(const std::function<bool()>& pred, Clock::duration bound = 2min) {
  // The condition is tested before the clock, so it gets one more try after the last sleep even if
  // the bound passed meanwhile. The bound is looked at between tries: a condition that itself
  // blocks, such as a control call, can run past it.
  for (auto until = Clock::now() + bound; !pred();) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// Without reaping it, so that the test's own Wait still sees how it ended.
bool Running(pid_t pid) {
  siginfo_t si{};
  // With WNOHANG a child that has not ended gives a return of 0 and leaves si_pid at 0; one that
  // has ended fills in its pid, and WNOWAIT leaves it there to be reaped. A pid that was already
  // reaped makes waitid fail, which also reads as not running.
  return ::waitid(P_PID, id_t(pid), &si, WEXITED | WNOHANG | WNOWAIT) == 0 && si.si_pid == 0;
}

// Strings come without quotes and numbers as their text, so an error code compares equal to "592"
// whether it was sent as a string or as a number. Other types come as JSON text, and a missing key
// gives a marker instead of a null pointer to check.
std::string Field(const json::Value& v, const char* key) {
  const json::Value* f = v.Find(key);
  if (!f) return "<absent>";
  return f->IsString() || f->IsNumber() ? f->Text() : json::Write(*f);
}

// A few lines of text around the first place `what` occurs, to show where
// a secret was found.
std::string Around(const std::string& text, const std::string& what) {
  size_t at = text.find(what);
  if (at == std::string::npos) return "";
  // Up to 300 characters on either side. For a 20-character match at 1000 the excerpt starts at
  // 700 and is 620 long, ending 300 past the match; for a match at 100 it starts at 0 and is cut
  // where the text ends.
  size_t from = at > 300 ? at - 300 : 0;
  return text.substr(from, std::min<size_t>(text.size() - from, 600 + what.size()));
}

// ---------------------------------------------------------------------------
// The backend: one local HTTP server for the configuration, stats, events
// and results, each answered by the mode the test sets for it. It can go
// away and come back on the same port.

enum class Kind { Config, Stats, Events, Results, Other };
// Hold keeps a request waiting until the mode changes or the server stops. Down is not a way of
// answering: SetMode closes the whole server for it and does not store it per kind.
enum class Mode { Ok, Fail500, Hold, Cut, Down };

const char* ModeName(Mode m) {
  switch (m) {
    case Mode::Ok: return "ok";
    case Mode::Fail500: return "500";
    case Mode::Hold: return "slow";
    case Mode::Cut: return "cut";
    case Mode::Down: return "down";
  }
  return "?";
}

// Goes by the path prefixes that AgentConfig puts into the endpoint URLs; the two must change
// together. Whatever matches none is Other, which the secrets test leaves out of its checks of
// requests.
Kind KindOf(const std::string& path) {
  for (auto [prefix, kind] : {std::pair{"/config/", Kind::Config}, std::pair{"/stats/", Kind::Stats},
                              std::pair{"/events/", Kind::Events}, std::pair{"/results/", Kind::Results}})
    if (path.rfind(prefix, 0) == 0) return kind;
  return Kind::Other;
}

// Handlers run on the server's own threads while the test thread changes modes and reads requests,
// so what both touch is guarded by mu_. The server, its thread and the port are changed by the
// test thread alone and need no lock.
class Backend {
 public:
  // One request as it arrived, noted before it is answered. The time is wall-clock time, so that
  // the crash test can compare it with the moment it saw the process end.
  struct Seen {
    Kind kind;
    std::string path, authorization, apiKey, body;
    std::chrono::system_clock::time_point at;
  };
  // The test's own answer to some requests, ahead of the mode.
  using Override = std::function<std::optional<std::pair<int, std::string>>(const Seen&)>;

  // Port 0 lets the system choose. The chosen port is kept in port_, since the agent's
  // configuration names it and later restarts must use it again.
  Backend() { Listen(0); }
  ~Backend() { Stop(); }
  int Port() const { return port_; }

  // Down takes the server away for every kind, whatever list is given. Any other mode applies to
  // the listed kinds and also brings a stopped server back. Kinds not listed keep the mode they
  // had, which lets a test hold the events while results still go through.
  void SetMode(Mode m, std::initializer_list<Kind> kinds = {Kind::Config, Kind::Stats, Kind::Events, Kind::Results}) {
    if (m == Mode::Down) {
      Stop();
      return;
    }
    {
      // The lock ends with this block because Listen takes the same mutex, which is not recursive.
      // Storing the modes before listening means that the first request after a restart already
      // meets the new mode.
      std::lock_guard lk(mu_);
      for (Kind k : kinds) modes_[k] = m;
    }
    changed_.notify_all();
    if (!server_) Listen(port_);
  }
  void SetDocument(std::string doc) {
    std::lock_guard lk(mu_);
    document_ = std::move(doc);
  }
  // The function is called on a server thread with mu_ held, so it must not call back into this
  // class: that would deadlock. It must also stay valid, with all it refers to, for as long as the
  // server answers.
  void SetOverride(Override o) {
    std::lock_guard lk(mu_);
    override_ = std::move(o);
  }
  // Gives copies, so the caller can walk them while more requests arrive. A request still being
  // held is among them, which is how the crash test learns of an event that has not been answered
  // yet.
  std::vector<Seen> Requests(Kind k) {
    std::lock_guard lk(mu_);
    std::vector<Seen> out;
    for (const auto& s : seen_)
      if (s.kind == k) out.push_back(s);
    return out;
  }
  std::vector<Seen> All() {
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  void Listen(int port) {
    server_ = std::make_unique<httplib::Server>();
    // Held answers each keep a thread; the agent's senders must never
    // queue behind them unseen.
    server_->new_task_queue = [] { return new httplib::ThreadPool(64); };
    server_->set_tcp_nodelay(true);
    // Keeps the server from closing a reused connection after its lower default number of
    // requests, which would add connection set-up to the long runs of posts.
    server_->set_keep_alive_max_count(100000);
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { Handle(req, res); };
    server_->Post(R"(/.*)", handler);
    server_->Get(R"(/.*)", handler);
    {
      std::lock_guard lk(mu_);
      // Stop leaves this set. Without the reset a restarted server would answer 500 to requests in
      // every mode, because Handle looks at it first.
      stopping_ = false;
    }
    if (port == 0) {
      port_ = server_->bind_to_any_port("127.0.0.1");
    } else {
      // The port was ours a moment ago; another process may briefly hold it.
      WaitUntil([&] { return server_->bind_to_port("127.0.0.1", port); }, 1min);
    }
    // listen_after_bind blocks until the server is stopped, hence the thread. It holds a plain
    // pointer to the server; Stop joins the thread before it frees the server, so the pointer
    // stays good.
    thread_ = std::thread([s = server_.get()] { s->listen_after_bind(); });
    WaitUntil([&] { return server_->is_running(); }, 1min);
  }
  void Stop() {
    // Lets the destructor run after a test has already taken the backend down.
    if (!server_) return;
    {
      // The flag comes first and wakes the held handlers. The server's end waits for its worker
      // threads, so without it the join below could last until a held answer reached its own bound
      // of five minutes.
      std::lock_guard lk(mu_);
      stopping_ = true;
    }
    changed_.notify_all();
    server_->stop();
    if (thread_.joinable()) thread_.join();
    server_.reset();
  }
  void Handle(const httplib::Request& req, httplib::Response& res) {
    Seen s{KindOf(req.path), req.path, req.get_header_value("Authorization"), req.get_header_value("X-Api-Key"),
           req.body, std::chrono::system_clock::now()};
    std::unique_lock lk(mu_);
    // Recorded ahead of the override, the wait and the answer, so the list also holds requests
    // that were refused, cut or held. Tests that count posted results count arrivals, not
    // successful answers.
    seen_.push_back(s);
    // Comes before the wait for the mode, so an overridden request is answered at once even while
    // its kind is held.
    if (override_)
      if (auto a = override_(s)) {
        res.status = a->first;
        res.set_content(a->second, "application/json");
        return;
      }
    // Longer than any time-out of the agent; the bound only ends a test
    // that forgot to let go.
    changed_.wait_for(lk, 5min, [&] { return stopping_ || modes_[s.kind] != Mode::Hold; });
    // The mode is read again after the wait because it is what a held request was waiting for. A
    // server being stopped answers 500 instead, and so does a request whose wait ran out while
    // still in Hold.
    const Mode m = stopping_ ? Mode::Fail500 : modes_[s.kind];
    // Also read after the wait: a configuration request that was held gets the document set in the
    // meantime, not the one from its arrival.
    const std::string answer = s.kind == Kind::Config ? document_ : R"({"ok":true})";
    switch (m) {
      case Mode::Ok:
        res.status = 200;
        res.set_content(answer, "application/json");
        return;
      case Mode::Cut: {
        // The length promised, half of it sent, then the connection closed.
        auto full = std::make_shared<std::string>(answer + std::string(4096, ' '));
        // For the 11-byte answer {"ok":true} the length promised is 11 + 4096 = 4107 bytes and
        // 2053 are sent. The whole JSON text arrives, followed by spaces, so the cut shows in the
        // missing length and not in broken JSON. The text is shared with the callback because the
        // server calls it after this function has returned.
        res.set_content_provider(full->size(), "application/json",
                                 [full](size_t, size_t, httplib::DataSink& sink) {
                                   sink.write(full->data(), full->size() / 2);
                                   return false;
                                 });
        return;
      }
      // Reached for Fail500, and for Hold when its bound ran out.
      default:
        res.status = 500;
        res.set_content(R"({"error":"failing on purpose"})", "application/json");
        return;
    }
  }

  // Null while the backend is down, which is what SetMode and Stop go by.
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  // Guards the members below it up to seen_.
  std::mutex mu_;
  std::condition_variable changed_;
  bool stopping_ = false;
  // Other is not among the default kinds of SetMode, so it stays Ok unless a test names it.
  std::map<Kind, Mode> modes_{{Kind::Config, Mode::Ok}, {Kind::Stats, Mode::Ok}, {Kind::Events, Mode::Ok},
                              {Kind::Results, Mode::Ok}, {Kind::Other, Mode::Ok}};
  std::string document_ = "{}";
  Override override_;
  // Kept for the backend's whole life, across modes and restarts. A check for something new
  // therefore needs a fresh task id or a text that did not occur before.
  std::vector<Seen> seen_;
};

using CounterMap = std::map<std::string, uint64_t>;

// Zero for a counter the answer did not hold.
uint64_t At(const CounterMap& m, const std::string& name) {
  // Looks the name up without adding it, which the const snapshots taken before a step require. A
  // counter that first appears later then counts as having grown from zero.
  auto it = m.find(name);
  return it == m.end() ? 0 : it->second;
}

// ---------------------------------------------------------------------------
// Devices answering HTTP(S) for the URL collector.

// A certificate for 127.0.0.1 made with the openssl tool.
struct Certificate {
  fs::path dir;
  bool ok = false;
  explicit Certificate(const std::string& name)
      : dir(fs::temp_directory_path() / ("zv-sf-tls-" + std::to_string(::getpid()) + "-" + name)) {
    // Clears what an earlier process with the same pid may have left. Within one process the name
    // keeps the directories apart, so two certificates must not share one.
    fs::remove_all(dir);
    fs::create_directories(dir);
    // The key is left without a passphrase so that the server can load it unattended. The address
    // is given as a subject alternative name because clients check an IP address against that
    // entry.
    const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 "
                            "-addext subjectAltName=IP:127.0.0.1 -keyout " +
                            Key() + " -out " + Cert() + " >/dev/null 2>&1";
    // The tool's output is thrown away, so its exit status is the sign that the files exist. The
    // test must check ok before it builds a Device on them.
    ok = std::system(cmd.c_str()) == 0;
  }
  ~Certificate() { fs::remove_all(dir); }
  std::string Cert() const { return (dir / "cert.pem").string(); }
  std::string Key() const { return (dir / "key.pem").string(); }
};

// Each path stands for one way a device can answer, and each handler records the request first, so
// a request counts as received even when its answer fails. As in Backend, the handlers run on
// server threads and share the list under mu_.
class Device {
 public:
  struct Seen {
    std::string method, path, authorization, apiKey, body;
  };
  // Plain HTTP, or HTTPS with the given certificate.
  explicit Device(const Certificate* cert = nullptr)
      : server_(cert ? std::make_unique<httplib::SSLServer>(cert->Cert().c_str(), cert->Key().c_str())
                     : std::make_unique<httplib::Server>()) {
    server_->new_task_queue = [] { return new httplib::ThreadPool(32); };
    auto record = [this](const httplib::Request& req) {
      std::lock_guard lk(mu_);
      seen_.push_back({req.method, req.path, req.get_header_value("Authorization"), req.get_header_value("X-Api-Key"),
                       req.body});
    };
    // Serves three routes with one handler; the secrets test compares the item's data with this
    // body character for character.
    auto inventory = [this, record](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.set_content(R"({"inventory":"rack 7"})", "application/json");
    };
    server_->Get("/inventory", inventory);
    server_->Post("/inventory", inventory);
    server_->Get("/ok", inventory);
    server_->Get("/big", [record](const httplib::Request& req, httplib::Response& res) {
      record(req);
      // 11 << 20 is 11,534,336 bytes. The table of URL faults expects this body to be refused as
      // unreadable, so it must stay above the collector's size limit.
      res.set_content(std::string(11 << 20, 'x'), "text/plain");
    });
    server_->Get("/loop", [record](const httplib::Request& req, httplib::Response& res) {
      record(req);
      // Redirects to itself, so following it ends only when the client gives up.
      res.set_redirect("/loop");
    });
    server_->Get("/cut", [record](const httplib::Request& req, httplib::Response& res) {
      record(req);
      // Promises 1000 bytes and sends 100; returning false makes the server close the connection
      // instead of waiting for the rest.
      res.set_content_provider(1000, "text/plain", [](size_t, size_t, httplib::DataSink& sink) {
        sink.write(std::string(100, 'x').data(), 100);
        return false;
      });
    });
    server_->Get("/e500", [record](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.status = 500;
      res.set_content("device failing", "text/plain");
    });
    server_->Get("/slow", [this, record](const httplib::Request& req, httplib::Response& res) {
      // Must come before the lock below: record takes the same mutex, which is not recursive.
      record(req);
      // Past the collector's 10 s per request.
      std::unique_lock lk(mu_);
      // Waits on a condition and not with a plain sleep, so that the destructor can end it early.
      // The wait gives up the mutex, so other requests can still be recorded meanwhile.
      stop_.wait_for(lk, 15s, [&] { return stopping_; });
      res.set_content("late", "text/plain");
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    WaitUntil([&] { return server_->is_running(); }, 1min);
  }
  ~Device() {
    {
      // Wakes the slow handlers before the server is stopped and joined; otherwise the destructor
      // would sit out the rest of their 15 seconds.
      std::lock_guard lk(mu_);
      stopping_ = true;
    }
    stop_.notify_all();
    server_->stop();
    if (thread_.joinable()) thread_.join();
  }
  int Port() const { return port_; }
  std::vector<Seen> Requests() {
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable stop_;
  bool stopping_ = false;
  std::vector<Seen> seen_;
};

// ---------------------------------------------------------------------------
// The agent process and its control API.

class Agent {
 public:
  // Writes the identity, starts the agent on a free control port and waits
  // until the control API answers.
  Agent(const fs::path& dir, const std::string& token, const std::string& config, std::vector<std::string> env = {},
        bool rpcVerbose = false)
      : dir_(dir) {
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // before the process starts. The secrets test relies on the id 42 when it looks for the
    // encoded form of id and token.
    std::ofstream(dir / "id.json") << R"({"agent_id": 42, "agent_token": ")" << token << R"("})";
    std::ofstream(dir / "config.json") << config;
    // A free port can be taken by another process between the query and the agent's own bind, so
    // each attempt asks for a new one.
    for (int attempt = 0; attempt < 5 && !up_; ++attempt) {
      const int port = ::zv::testing::FreePort();
      std::vector<std::string> argv{ZV_AGENT_BIN, "-rpc-port", std::to_string(port), "-config-file", "config.json",
                                    "-zv-identity-file", "id.json"};
      if (rpcVerbose) argv.push_back("-rpc-verbose");
      process_ = std::make_unique<Subprocess>(argv, dir.string(), env);
      client_ = std::make_unique<httplib::Client>("127.0.0.1", port);
      client_->set_read_timeout(2min);
      client_->set_connection_timeout(10s);
      // The wait also ends when the process has died, so a lost port costs moments instead of the
      // full minute. That makes the second look at the process necessary: it tells an agent that
      // answers from one that has ended.
      up_ = WaitUntil(
                [&] {
                  auto res = client_->Get("/helloworld");
                  return (res && res->status == 200) || !Running(process_->Pid());
                },
                1min) &&
            Running(process_->Pid());
      // Also collects the dead process before the next attempt replaces it.
      if (!up_) process_->Wait(1s);  // another process took the port: try again
    }
  }
  bool Up() const { return up_; }
  Subprocess& Process() { return *process_; }

  // Methods that need no API handle.
  std::string Call(const std::string& method, const std::string& params = "{}") {
    // The method and params go in as they are, so params must already be valid JSON. Without a
    // reply the caller gets text that does not parse as JSON, and the parse checks of the callers
    // fail on it.
    auto r = client_->Post("/rpc", R"({"jsonrpc":"2.0","method":")" + method + R"(","params":)" + params + R"(,"id":1})",
                           "application/json");
    return r ? r->body : "no answer";
  }
  // Methods that need one: the handshake first.
  std::string CallWithHandle(const std::string& method, const std::string& members = "") {
    // The handle is fetched once and kept. If the handshake fails it stays empty, so the next call
    // tries again.
    if (handle_.empty()) {
      auto v = json::Parse(Call("api_sync_v2", R"({"name":"Mirelo","major":1,"minor":1})"));
      if (v.ok() && v->Find("result")) handle_ = Field(*v->Find("result"), "api_h");
    }
    // The extra members are spliced in after the handle: "level":"debug" gives
    // {"api_h":"...","level":"debug"}. They are passed without braces or a leading comma.
    return Call(method, R"({"api_h":")" + handle_ + "\"" + (members.empty() ? "" : "," + members) + "}");
  }
  // A full round trip through the control API, which says more than a look at the pid: a process
  // that hangs would still be running.
  bool Alive() {
    auto v = json::Parse(CallWithHandle("ping"));
    return v.ok() && v->Find("result") && v->Find("result")->Find("ts");
  }
  // Every counter as "group.name".
  std::map<std::string, uint64_t> Counters() {
    std::map<std::string, uint64_t> out;
    auto v = json::Parse(Call("get_counters", R"({"zero":true})"));
    // A failed call gives an empty map and not an error, so a polling test just sees counters that
    // have not grown yet and asks again.
    if (!v.ok() || !v->Find("result") || !v->Find("result")->IsObject()) return out;
    for (const auto& [group, values] : v->Find("result")->AsObject()) {
      if (!values.IsObject()) continue;
      for (const auto& [name, value] : values.AsObject())
        out[group + "." + name] = std::strtoull(value.Text().c_str(), nullptr, 10);
    }
    return out;
  }
  // Applies a document as if the backend had sent it.
  bool Apply(const std::string& document, const std::string& name) {
    // The call passes a path, not the text, so the document has to be written out first. The name
    // becomes the file name in the agent's directory. True means that the agent answered with a
    // result, not that the tasks have run.
    const fs::path file = dir_ / (name + ".json");
    std::ofstream(file) << document;
    auto v = json::Parse(Call("set_config", R"({"file":")" + file.string() + R"("})"));
    return v.ok() && v->Find("result");
  }
  // The agent's own stop; true when it ended in time.
  bool Shutdown() {
    // Asks over the control API and then waits up to a minute for the process itself, so its exit
    // code can be read afterwards.
    CallWithHandle("shutdown", R"("time":0)");
    return process_->Wait(1min);
  }

 private:
  fs::path dir_;
  std::unique_ptr<Subprocess> process_;
  std::unique_ptr<httplib::Client> client_;
  // Empty until the first successful handshake.
  std::string handle_;
  bool up_ = false;
};

// The agent's configuration: every endpoint on the backend, under the given
// URL prefix (which may carry user information).
std::string AgentConfig(const std::string& jwt, int port, const std::string& statsPrefix,
                        const std::string& resultsPrefix, const std::string& eventsHeaders, int eventsTimeoutMs) {
  // Configuration and events go straight to the backend; the two prefixes let a test put user
  // information into the stats and results URLs. The event headers are a raw JSON object, {} for
  // none. Fetch and push both have a period of 30 seconds, so a wait for either can take that
  // long.
  const std::string local = "http://127.0.0.1:" + std::to_string(port);
  return R"({"common":{"verbose":true,"jwtToken":")" + jwt + R"("},)" +
         R"("configFetcher":{"pollInterval":"30s","targetUrl":{"urlFormat":")" + local + R"(/config/{{.AgentId}}"}},)" +
         R"("statsPusher":{"sendInterval":"30s","targetUrl":{"urlFormat":")" + statsPrefix +
         R"(/stats/{{.AgentId}}"}},)" + R"("sentry":{"timeoutMs":)" + std::to_string(eventsTimeoutMs) +
         R"(,"targetUrl":{"urlFormat":")" + local + R"(/events/{{.AgentId}}","httpHeaders":)" + eventsHeaders +
         "}}," + R"("featuresConfig":{"tasksConfig":{"publisher":{"targetUrl":{"urlFormat":")" + resultsPrefix +
         R"(/results/{{.AgentId}}"}}}}})";
}

std::string Document(const std::string& configVersion, const std::string& tasksVersion, const std::string& agentConfig,
                     const std::string& tasks) {
  // The agent configuration and the tasks are inserted as raw JSON. The tasks are a
  // comma-separated list without brackets, and an empty one gives an empty array.
  return R"({"configVersion":")" + configVersion + R"(","tasksVersion":")" + tasksVersion + R"(","agentConfig":)" +
         agentConfig + R"(,"tasks":[)" + tasks + "]}";
}

std::string TriggerTask(const std::string& id, const std::string& target, const std::string& auth,
                        const std::string& items, int timeoutSec = 120) {
  // Target, auth and items are raw JSON, with the items separated by commas; the id also serves as
  // the name. Nothing is escaped, so ids must not contain quotes or backslashes.
  return R"({"taskId":")" + id + R"(","taskName":")" + id + R"(","taskType":"trigger","timeoutSec":)" +
         std::to_string(timeoutSec) + R"(,"target":)" + target + R"(,"auth":)" + auth + R"(,"collectionTaskList":[)" +
         items + "]}";
}

// A run of this item adds a line to the output file, which the queue test counts to see how many
// tasks ran.
std::string TestItem(const std::string& id, const fs::path& output) {
  return R"({"id":")" + id + R"(","name":"trace","type":"test","params":{"outputFile":")" + output.string() + R"("}})";
}

// A type no collector has: the task engine reports it as an error event.
std::string UnknownItem(const std::string& id) {
  return R"({"id":")" + id + R"(","name":"unknown","type":"NO_SUCH_COLLECTOR","params":{}})";
}

std::string UrlItem(const std::string& id, const std::string& params) {
  return R"({"id":")" + id + R"(","name":"fetch","type":"URL","params":)" + params + "}";
}

// Carries no port: the items that use it either open no connection or bring a complete URL.
constexpr const char* kLocalTarget = R"({"host":"127.0.0.1","protocol":"http"})";
constexpr const char* kNoAuth = R"({"type":"NONE"})";

// The posted result of each task, by task id.
std::map<std::string, json::Value> ResultsByTask(Backend& backend) {
  // A result posted again under the same id replaces the earlier one, so the size of the map
  // counts tasks and not posts. Results that the backend refused are in here too, since requests
  // are recorded before they are answered.
  std::map<std::string, json::Value> out;
  for (const auto& r : backend.Requests(Kind::Results)) {
    auto v = json::Parse(r.body);
    if (v.ok() && v->IsObject()) out[Field(*v, "id")] = v.value();
  }
  return out;
}

// The first item of a task's posted result.
std::optional<json::Value> FirstItem(const json::Value& result) {
  const json::Value* data = result.Find("data");
  // A missing list and an empty one both give no value, so callers must test the result before
  // reading from it.
  if (!data || !data->IsArray() || data->AsArray().empty()) return std::nullopt;
  return data->AsArray().front();
}

std::string ErrorCode(const json::Value& item) {
  const json::Value* e = item.Find("error");
  return e ? Field(*e, "code") : "<none>";
}

std::string ErrorMessage(const json::Value& item) {
  const json::Value* e = item.Find("error");
  return e ? Field(*e, "message") : "<none>";
}

std::vector<json::Value> Events(Backend& backend) {
  std::vector<json::Value> out;
  for (const auto& r : backend.Requests(Kind::Events)) {
    auto v = json::Parse(r.body);
    if (v.ok() && v->IsObject()) out.push_back(v.value());
  }
  return out;
}

bool HasEvent(Backend& backend, const std::string& fragment) {
  // Searches the message field of the events received since the backend was made, so it can match
  // one from an earlier step of the same test.
  for (const auto& e : Events(backend))
    if (Field(e, "message").find(fragment) != std::string::npos) return true;
  return false;
}

// The log holds one JSON object per line. Looking at the level field after parsing keeps the word
// "panic" inside some message from counting; lines that are not JSON are skipped.
bool HasPanicLine(const std::string& log) {
  std::istringstream lines(log);
  for (std::string l; std::getline(lines, l);) {
    auto v = json::Parse(l);
    if (v.ok() && v->IsObject() && Field(*v, "level") == "panic") return true;
  }
  return false;
}

// The pid keeps test processes that run side by side apart. The tests remove the directory at
// their end, so one that stops early leaves its logs there to look at.
fs::path FreshDir(const std::string& name) {
  fs::path dir = fs::temp_directory_path() / ("zv-sf-" + name + "-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// ---------------------------------------------------------------------------

TEST(SecretsAndFaults, PlantedSecretsAppearNowhereButWhereTheyAreSent) {
  // Each planted value is a string that would not occur by chance, so a plain text search is
  // enough and a hit tells which secret got out.
  const std::string token = "tok-Q7v3agent9f1e2d", jwt = "jwt-Z8k1bearer4c6a0b";
  const std::string wrongCommunity = "comm-W5p2wrong7d3e";
  // These two are the lab's own passphrases and not invented ones, because the import has to
  // succeed with them: a login that fails would not take them through the whole of an SNMP
  // exchange.
  const std::string authPass(lab::kAuthPass), privPass(lab::kPrivPass);
  const std::string urlUser = "urlusr-M3x8q", urlPass = "urlpw-K9d4secret";
  const std::string bearer = "brr-T6n2token1a9c", apiToken = "apitok-V1c7zz0";
  const std::string headerKey = "hdrkey-J2w5apikey", eventsKey = "evkey-N4b6hdr";
  const std::string statsUser = "stusr-B1f9", statsPass = "stpass-H8q3x";
  const std::string resultsUser = "pbusr-C5k2", resultsPass = "pbpass-L6t0y";
  const std::string itemUser = "uiusr-D7m4", itemPass = "uipass-R7s1w";

  // Two certificates of the same make. The agent is told to trust the first, so trust is the one
  // difference between the two devices.
  Certificate trustedCert("trusted"), untrustedCert("untrusted");
  ASSERT_TRUE(trustedCert.ok && untrustedCert.ok) << "openssl could not make the certificates";
  Device trusted(&trustedCert), untrusted(&untrustedCert);
  Backend backend;
  const fs::path dir = FreshDir("secrets");
  const std::string port = std::to_string(backend.Port());

  // The 120-second time-out for events leaves the crash event waiting long enough for the test to
  // look at the process before it lets the answer go.
  const std::string agentConfig =
      AgentConfig(jwt, backend.Port(), "http://" + statsUser + ":" + statsPass + "@127.0.0.1:" + port,
                  "http://" + resultsUser + ":" + resultsPass + "@127.0.0.1:" + port,
                  R"({"X-Api-Key":")" + eventsKey + R"("})", 120000);
  auto httpsTarget = [](int p) { return R"({"host":"127.0.0.1","port":)" + std::to_string(p) + R"(,"protocol":"https"})"; };
  const std::string snmpTarget = R"({"host":"127.0.0.11","port":1161,"protocol":"udp"})";
  // Six tasks, each taking secrets down another path: an import with the right v3 login, one with
  // a wrong community and no retries, a basic login with a secret header, a bearer token, an API
  // token and URL credentials for a device whose certificate is refused, and an item that ends in
  // an error event.
  const std::string tasks =
      TriggerTask("imp", snmpTarget,
                  R"({"type":"SNMP","credentials":{"version":"3","v3":{"securityLevel":"authPriv","securityName":"lo1user",)"
                  R"("authProtocol":"SHA256","authPass":")" + authPass + R"(","privProtocol":"AES128","privPass":")" +
                      privPass + R"("}}})",
                  R"({"id":"di","name":"import","type":"SNMP","params":{"type":"device_import",)"
                  R"("generalParams":{"timeoutMs":5000,"retries":2},"typeParams":{"device_query_interfaces":true}}})") +
      "," +
      TriggerTask("v2c", snmpTarget, R"({"type":"SNMP","credentials":{"version":"2c","community":")" + wrongCommunity + "\"}}",
                  R"({"id":"di","name":"import","type":"SNMP","params":{"type":"device_import",)"
                  R"("generalParams":{"timeoutMs":1000,"retries":0},"typeParams":{}}})") +
      "," +
      TriggerTask("url-basic", httpsTarget(trusted.Port()),
                  R"({"type":"BASIC_AUTH","credentials":")" + urlUser + ":" + urlPass + "\"}",
                  UrlItem("u1", R"({"url":"/inventory","method":"GET","headers":["X-Api-Key: )" + headerKey +
                                    R"(","Accept: application/json"]})")) +
      "," +
      TriggerTask("url-bearer", httpsTarget(trusted.Port()), R"({"type":"BEARER_TOKEN","credentials":")" + bearer + "\"}",
                  UrlItem("u2", R"({"url":"/inventory","method":"POST","body":"{\"q\":1}"})")) +
      "," +
      TriggerTask("url-untrusted", httpsTarget(untrusted.Port()), R"({"type":"API_TOKEN","credentials":")" + apiToken + "\"}",
                  UrlItem("u3", R"({"url":"https://)" + itemUser + ":" + itemPass + "@127.0.0.1:" +
                                    std::to_string(untrusted.Port()) + R"(/inventory","method":"GET"})")) +
      "," + TriggerTask("evt", kLocalTarget, kNoAuth, UnknownItem("nope"));
  const std::string good = Document("c2", "t2", agentConfig, tasks);
  // Refused when decoded (a string where a flag belongs), after the agent
  // read it: its bytes, secrets and all, reach the error report.
  std::string bad = Document("c3", "t2", agentConfig, tasks);
  // 14 is the length of "verbose":true with its quotes. The text is found because AgentConfig
  // writes it; without it the replace would throw. The result is still well-formed JSON, so what
  // fails is the type of one value.
  bad.replace(bad.find(R"("verbose":true)"), 14, R"("verbose":"yes")");
  // The agent starts from its local file with c1 and no tasks, and gets this document with its own
  // fetch, so the bearer token and the tasks travel the usual way.
  backend.SetDocument(good);
  // The backend refuses the result of "evt" for good, quoting secrets of
  // its own in the answer, which the agent logs and reports.
  backend.SetOverride([&](const Backend::Seen& s) -> std::optional<std::pair<int, std::string>> {
    // The request is already recorded when this runs, so the wait for results still finds "evt"
    // although its post is refused.
    if (s.kind == Kind::Results && s.body.find(R"("id":"evt")") != std::string::npos)
      return std::pair{400, R"({"error":"rejected","jwtToken":")" + jwt + R"(","echo":"http://)" + resultsUser + ":" +
                                resultsPass + R"(@127.0.0.1/"})"};
    return std::nullopt;
  });

  Agent agent(dir, token, R"({"configVersion":"c1","tasksVersion":"t1","agentConfig":)" + agentConfig + "}",
              {"ZV_URL_CA_FILE=" + trustedCert.Cert()}, /*rpcVerbose=*/true);
  ASSERT_TRUE(agent.Up()) << agent.Process().Err();
  // Everything that could print a secret, on.
  EXPECT_NE(agent.Call("set_snmp_trace", R"({"enabled":true})").find(R"("enabled":true)"), std::string::npos);
  // The list of loggers comes from the agent itself, so a service added later is turned up to
  // debug without a change here.
  auto loggers = json::Parse(agent.CallWithHandle("logger_get_info"));
  ASSERT_TRUE(loggers.ok() && loggers->Find("result") && loggers->Find("result")->IsArray());
  for (const auto& l : loggers->Find("result")->AsArray())
    agent.CallWithHandle("logger_set_level", R"("service":")" + Field(l, "service") + R"(","level":"debug")");

  const std::set<std::string> taskIds = {"imp", "v2c", "url-basic", "url-bearer", "url-untrusted", "evt"};
  ASSERT_TRUE(WaitUntil([&] {
    auto r = ResultsByTask(backend);
    return std::all_of(taskIds.begin(), taskIds.end(), [&](const std::string& id) { return r.count(id) > 0; });
  })) << "not every task's result arrived";
  // Not before the results are in: the tasks belong to the good document and must have run by the
  // time a refused one is served.
  backend.SetDocument(bad);
  // These can take a while: the bad document arrives with a later fetch and the stats with their
  // own period. Waiting for them makes sure that the texts most likely to carry a secret exist
  // before the search.
  EXPECT_TRUE(WaitUntil([&] {
    return HasEvent(backend, "failed to parse configuration payload from backend") &&
           HasEvent(backend, "unknown collector type") && HasEvent(backend, "non-retryable HTTP status 400") &&
           !backend.Requests(Kind::Stats).empty();
  })) << "events: " << Events(backend).size() << ", stats posts: " << backend.Requests(Kind::Stats).size();

  const std::string config = agent.Call("get_config");
  const std::string counters = agent.Call("get_counters", R"({"zero":true})");
  // Still c2 although c3 was served and reported: the refused document did not replace the one in
  // use.
  EXPECT_NE(config.find(R"("configVersion":"c2")"), std::string::npos) << config;

  // The crash: its event is held by the backend until the test has seen
  // the agent still running, waiting for it.
  auto probe = json::Parse(agent.Call("debug_fault", R"({"where":"nowhere","kind":"exception"})"));
  // The probe names a place that does not exist, so it harms nothing. -32601 is the JSON-RPC code
  // for an unknown method; another error means that the method is there and the crash can be
  // tried.
  const bool canCrash = probe.ok() && probe->Find("error") && Field(*probe->Find("error"), "code") != "-32601";
  std::optional<Backend::Seen> crashEvent;
  std::chrono::system_clock::time_point exitSeen;
  if (canCrash) {
    // Only the events are held, and before the fault is asked for; otherwise the crash event could
    // be answered before the test looks.
    backend.SetMode(Mode::Hold, {Kind::Events});
    auto isPanic = [](const Backend::Seen& s) { return s.body.find(R"("eventType":"panic")") != std::string::npos; };
    const std::string reply = agent.Call("debug_fault", R"({"where":"sidejob","kind":"exception"})");
    EXPECT_NE(reply.find(R"("result")"), std::string::npos) << reply;
    EXPECT_TRUE(WaitUntil([&] {
      auto ev = backend.Requests(Kind::Events);
      return std::any_of(ev.begin(), ev.end(), isPanic);
    })) << agent.Process().Err();
    for (const auto& e : backend.Requests(Kind::Events))
      if (isPanic(e)) crashEvent = e;
    // The event has arrived but has no answer yet, so an agent that still runs here is one that
    // waits for its crash report to be delivered.
    EXPECT_TRUE(Running(agent.Process().Pid())) << "the agent ended before its crash event was answered";
    backend.SetMode(Mode::Ok, {Kind::Events});
    ASSERT_TRUE(agent.Process().Wait(2min)) << "the agent did not end after the fault";
    exitSeen = std::chrono::system_clock::now();
    // An end by signal and an exit with an error code both count as a crash.
    EXPECT_TRUE(agent.Process().TermSignal() != 0 || agent.Process().ExitCode() != 0);
    EXPECT_NE(agent.Process().ExitCode(), 0) << "signal " << agent.Process().TermSignal();
  } else {
    EXPECT_TRUE(agent.Shutdown());
  }

  // Read after the process has ended, so no line can be written behind the search.
  const std::string log = ReadLogs(dir);
  const auto results = ResultsByTask(backend);

  // What had to work did.
  {
    auto item = FirstItem(results.at("imp"));
    ASSERT_TRUE(item) << json::Write(results.at("imp"));
    ASSERT_EQ(Field(*item, "status"), "OK") << json::Write(*item);
    // The item's data is a string that holds JSON itself, hence the second parse.
    auto doc = json::Parse(Field(*item, "data"));
    ASSERT_TRUE(doc.ok() && doc->Find("deviceInfo"));
    EXPECT_EQ(Field(*doc->Find("deviceInfo"), "sysName"), "lo1.lab.test");
  }
  {
    auto item = FirstItem(results.at("v2c"));
    ASSERT_TRUE(item);
    EXPECT_NE(Field(*item, "status"), "OK") << json::Write(*item);
  }
  for (const char* id : {"url-basic", "url-bearer"}) {
    auto item = FirstItem(results.at(id));
    ASSERT_TRUE(item) << id;
    EXPECT_EQ(Field(*item, "status"), "OK") << json::Write(*item);
    EXPECT_EQ(Field(*item, "data"), R"({"inventory":"rack 7"})") << json::Write(*item);
  }
  {
    // The sets are compared as a whole: an API token or the agent's bearer token sent to this
    // device would be an additional entry and fail the test.
    std::set<std::string> authorizations, apiKeys;
    for (const auto& r : trusted.Requests()) {
      authorizations.insert(r.authorization);
      apiKeys.insert(r.apiKey);
    }
    // The credentials reached the device they were given for, and nothing else did.
    EXPECT_EQ(authorizations, (std::set<std::string>{"Basic " + Base64(urlUser + ":" + urlPass), "Bearer " + bearer}));
    // A check for membership and not equality, because the bearer request sends no such header and
    // adds an empty entry.
    EXPECT_TRUE(apiKeys.count(headerKey));
    // With HTTPS the request follows the handshake, so a client that rejects the certificate has
    // sent neither its token nor the credentials in the URL.
    EXPECT_TRUE(untrusted.Requests().empty()) << "the untrusted device got a request";
    auto item = FirstItem(results.at("url-untrusted"));
    ASSERT_TRUE(item);
    EXPECT_EQ(Field(*item, "status"), "FAILED") << json::Write(*item);
    EXPECT_EQ(ErrorCode(*item), "592") << json::Write(*item);
    EXPECT_NE(ErrorMessage(*item).find("certificate"), std::string::npos) << json::Write(*item);
  }
  for (const auto& r : backend.All())
    if (r.kind != Kind::Other) {
      // Holds for the stats and results endpoints too, whose URLs carry user information: the
      // bearer token is sent there and not a Basic login made from the URL.
      EXPECT_EQ(r.authorization, "Bearer " + jwt) << r.path;
    }
  for (const auto& r : backend.Requests(Kind::Events)) EXPECT_EQ(r.apiKey, eventsKey);
  // This and the next check keep the search below from passing for the wrong reason: without the
  // trace and the printed calls, finding no secret in them would prove nothing.
  EXPECT_NE(log.find("SNMP request trace"), std::string::npos);
  EXPECT_NE(agent.Process().Out().find("[verbose]"), std::string::npos) << "the control calls were not printed";
  if (canCrash) {
    ASSERT_TRUE(crashEvent);
    // The event reached the backend before the end of the process was seen, so the report was sent
    // by the crashing agent itself.
    EXPECT_LT(crashEvent->at, exitSeen);
    EXPECT_NE(crashEvent->body.find("debug_fault: exception in a side job"), std::string::npos) << crashEvent->body;
    EXPECT_TRUE(HasPanicLine(log)) << "no panic-level line in the log";
  }

  // Nothing the agent wrote or sent shows a secret, plain or encoded.
  std::vector<std::pair<std::string, std::string>> secrets = {
      {"agent token", token},
      {"agent token, encoded", Base64("42:" + token)},
      {"bearer token", jwt},
      {"wrong community", wrongCommunity},
      {"v3 authentication passphrase", authPass},
      {"v3 privacy passphrase", privPass},
      {"URL password", urlPass},
      {"URL user and password, encoded", Base64(urlUser + ":" + urlPass)},
      {"URL bearer token", bearer},
      {"URL API token", apiToken},
      {"URL header value", headerKey},
      {"events header value", eventsKey},
      {"stats endpoint password", statsPass},
      {"results endpoint password", resultsPass},
      {"URL item password", itemPass},
  };
  // Output and replies from the agent that are not meant to hold secrets. The bodies it sent to
  // the backend are added below, without their headers, where the bearer token and the event key
  // belong.
  std::vector<std::pair<std::string, std::string>> places = {
      {"log", log},
      {"stdout", agent.Process().Out()},
      {"stderr", agent.Process().Err()},
      {"get_config", config},
      {"get_counters", counters},
  };
  for (const auto& r : backend.All())
    if (r.kind != Kind::Other) places.emplace_back("backend " + r.path, r.body);
  for (const auto& [what, secret] : secrets)
    for (const auto& [where, text] : places)
      EXPECT_EQ(text.find(secret), std::string::npos) << what << " in " << where << ":\n" << Around(text, secret);

  // Comes after the checks, so an agent without the crash call has still been searched for
  // secrets; the skip reports that one part was not tried.
  if (!canCrash) GTEST_SKIP() << "this agent was built without ZV_FAULT_TRIGGER: no crash was tried";
  fs::remove_all(dir);
}

// ---------------------------------------------------------------------------

// Once the agent settled, a fresh trigger task's result reaches the backend.
void ExpectAFinalPost(Agent& agent, Backend& backend, const fs::path& dir, const std::string& agentConfig,
                      const std::string& version) {
  // Made from the version, so an earlier result cannot be taken for this one. Callers must pass a
  // version they have not used yet.
  const std::string id = "final-" + version;
  const std::string doc = Document("f1", version, agentConfig, TriggerTask(id, kLocalTarget, kNoAuth, TestItem("t", dir / "final.jsonl")));
  backend.SetDocument(doc);
  ASSERT_TRUE(agent.Apply(doc, version));
  EXPECT_TRUE(WaitUntil([&] { return ResultsByTask(backend).count(id) > 0; })) << "no result posted after the faults";
}

// One way for the backend to fail and the traces it must leave in the agent.
struct BackendFault {
  Mode mode;
  // Each grows while the fault lasts.
  std::vector<const char*> counters;
  // Each is in the log afterwards.
  std::vector<const char*> logLines;
};

// Every fault reaches the configuration fetch, the stats, the error events
// and the results at once.
const BackendFault kBackendFaults[] = {
    {Mode::Down,
     {"tasks publisher.publishFailed", "tasks publisher.publishConnectErrors", "stats pusher.pushFail",
      "sentry.sendFailures", "config fetcher.fetchFailures"},
     {"Publisher: transport error for task", "Failed sending HTTP request for stats push",
      "Failed sending HTTP request for config", "Sentry send failed"}},
    {Mode::Fail500,
     {"tasks publisher.publishFailed", "tasks publisher.publishHttpErrors", "stats pusher.pushFail",
      "sentry.sendFailures", "config fetcher.fetchFailures"},
     {"Publisher: exhausted retries on status 500", "Stats push failed with status 500",
      "Sentry send failed with status 500", "HTTP request failed with status 500"}},
    {Mode::Hold,
     {"tasks publisher.publishFailed", "tasks publisher.publishConnectErrors", "stats pusher.pushFail",
      "sentry.sendFailures", "config fetcher.fetchFailures"},
     {"timed out", "Failed sending HTTP request for stats push", "Failed sending HTTP request for config",
      "Sentry send failed"}},
    {Mode::Cut,
     {"tasks publisher.publishFailed", "tasks publisher.publishConnectErrors", "stats pusher.pushFail",
      "sentry.sendFailures", "config fetcher.fetchFailures"},
     {"Publisher: transport error for task", "Failed sending HTTP request for stats push",
      "Failed sending HTTP request for config", "Sentry send failed"}},
};

TEST(SecretsAndFaults, EveryBackendFaultIsCountedLoggedAndSurvived) {
  Backend backend;
  const fs::path dir = FreshDir("backend-faults");
  const std::string local = "http://127.0.0.1:" + std::to_string(backend.Port());
  // The shortest time-out the document can set: the error events'.
  const std::string agentConfig = AgentConfig("jwt-faults", backend.Port(), local, local, "{}", 2000);
  // The same document is served and written to the agent's file, so the agent starts without tasks
  // and the first round begins from a quiet state.
  backend.SetDocument(Document("f1", "t0", agentConfig, ""));
  Agent agent(dir, "token-faults", Document("f1", "t0", agentConfig, ""));
  ASSERT_TRUE(agent.Up()) << agent.Process().Err();

  int round = 0;
  for (const BackendFault& fault : kBackendFaults) {
    SCOPED_TRACE(ModeName(fault.mode));
    // Counters run on through the rounds, so each round is judged by what grew since this point.
    const auto before = agent.Counters();
    const std::string logBefore = ReadLogs(dir);
    // Set before the document is applied, so that the first attempt to post the result already
    // meets the fault.
    backend.SetMode(fault.mode);
    // A result and an error event for the faulty backend.
    const std::string version = "fault-" + std::to_string(++round);
    // One task with two items: the first gives an ordinary result to post, the unknown type also
    // raises an error event, so both senders have something to deliver. Stats and configuration
    // requests come by their own period.
    const std::string doc = Document("f1", version, agentConfig,
                                     TriggerTask(version, kLocalTarget, kNoAuth,
                                                 TestItem("t", dir / "trace.jsonl") + "," + UnknownItem("nope")));
    // The document goes to the agent through the control API because the faulty backend may not be
    // able to deliver it. The backend gets the same one, so that a later fetch does not bring back
    // the old tasks.
    backend.SetDocument(doc);
    ASSERT_TRUE(agent.Apply(doc, version));
    // A slow backend costs three full time-outs per send: a generous bound.
    std::map<std::string, uint64_t> now;
    const bool counted = WaitUntil(
        [&] {
          now = agent.Counters();
          return std::all_of(fault.counters.begin(), fault.counters.end(),
                             [&](const char* c) { return now[c] > At(before, c); });
        },
        5min);
    // The wait above says only that something is missing; this repeats the comparison one by one
    // to name the counter.
    for (const char* c : fault.counters) EXPECT_GT(now[c], At(before, c)) << c;
    EXPECT_TRUE(counted);
    EXPECT_TRUE(agent.Alive()) << agent.Process().Err();
    backend.SetMode(Mode::Ok);
    // Only what this fault wrote: each earlier one left lines of its own.
    std::string log = ReadLogs(dir);
    // Cuts off the earlier text when the log still begins with it. If rotation has changed the
    // order or the content, the whole log is searched instead.
    if (log.compare(0, logBefore.size(), logBefore) == 0) log.erase(0, logBefore.size());
    for (const char* line : fault.logLines) EXPECT_NE(log.find(line), std::string::npos) << line;
  }
  ExpectAFinalPost(agent, backend, dir, agentConfig, "after-backend-faults");
  EXPECT_TRUE(agent.Shutdown());
  EXPECT_EQ(agent.Process().ExitCode(), 0) << agent.Process().Err();
  fs::remove_all(dir);
}

// ---------------------------------------------------------------------------

struct UrlFault {
  // Becomes the task id with "url-" before it, by which the result is found again, so the names
  // must differ.
  const char* name;
  // Relative to the device, or "refused" for a port nobody listens on.
  const char* path;
  // The status and error code the item must have in the posted result.
  const char* status;
  const char* code;
  // Each of the "url collector" counters named grows by one.
  std::vector<const char*> counters;
  // Text the log must contain; an empty one is not looked for.
  const char* logLine;
};

// Three kinds of failure are told apart: 592 when no usable response came, the device's own status
// when it answered with an error, and 593 when the response began but its body could not be taken.
// The last row shows that a good item beside them still succeeds.
const UrlFault kUrlFaults[] = {
    {"refused", "refused", "FAILED", "592", {"failedTransport"}, "URL collector transport error after retries"},
    {"slow", "/slow", "FAILED", "592", {"failedTransport"}, "URL collector transport error after retries"},
    {"error500", "/e500", "FAILED", "500", {"failedHTTP"}, "URL collector failed response after retries"},
    {"oversized", "/big", "FAILED", "593", {"failedHTTP", "readErrors"}, "URL collector read body failed"},
    {"redirectLoop", "/loop", "FAILED", "592", {"failedTransport"}, "redirects"},
    // The head arrived: a body cut short is unreadable, not a transport error to retry.
    {"cutMidBody", "/cut", "FAILED", "593", {"failedHTTP", "readErrors"}, "URL collector read body failed"},
    {"fine", "/ok", "OK", "<none>", {"success"}, ""},
};

TEST(SecretsAndFaults, EveryUrlFaultFailsItsItemAloneAndIsCounted) {
  Backend backend;
  Device device;
  const fs::path dir = FreshDir("url-faults");
  const std::string local = "http://127.0.0.1:" + std::to_string(backend.Port());
  const std::string agentConfig = AgentConfig("jwt-url", backend.Port(), local, local, "{}", 10000);
  backend.SetDocument(Document("f1", "t0", agentConfig, ""));
  Agent agent(dir, "token-url", Document("f1", "t0", agentConfig, ""));
  ASSERT_TRUE(agent.Up()) << agent.Process().Err();

  // Free when asked and left unused, so a connection to it is refused.
  const int closedPort = ::zv::testing::FreePort();
  std::string tasks;
  std::map<std::string, uint64_t> expected;
  for (const UrlFault& f : kUrlFaults) {
    const std::string url = std::string(f.path) == "refused"
                                ? "http://127.0.0.1:" + std::to_string(closedPort) + "/x"
                                : "http://127.0.0.1:" + std::to_string(device.Port()) + f.path;
    if (!tasks.empty()) tasks += ",";
    tasks += TriggerTask(std::string("url-") + f.name, kLocalTarget, kNoAuth,
                         UrlItem("u", R"({"url":")" + url + R"(","method":"GET"})"));
    // Adds up what the rows expect together, since their tasks share one set of counters:
    // failedTransport comes to 3 from refused, slow and redirectLoop, failedHTTP to 3, readErrors
    // to 2 and success to 1.
    for (const char* c : f.counters) ++expected[std::string("url collector.") + c];
  }
  const auto before = agent.Counters();
  const std::string doc = Document("f1", "url-1", agentConfig, tasks);
  backend.SetDocument(doc);
  ASSERT_TRUE(agent.Apply(doc, "url-1"));
  // No other task has run in this agent, so a result for each row of the table means that they are
  // all in.
  ASSERT_TRUE(WaitUntil([&] { return ResultsByTask(backend).size() >= std::size(kUrlFaults); }))
      << ResultsByTask(backend).size() << " results";
  const auto results = ResultsByTask(backend);
  for (const UrlFault& f : kUrlFaults) {
    SCOPED_TRACE(f.name);
    auto it = results.find(std::string("url-") + f.name);
    ASSERT_NE(it, results.end());
    auto item = FirstItem(it->second);
    ASSERT_TRUE(item) << json::Write(it->second);
    EXPECT_EQ(Field(*item, "status"), f.status) << json::Write(*item);
    EXPECT_EQ(ErrorCode(*item), f.code) << json::Write(*item);
  }
  const auto after = agent.Counters();
  // Exact and not a minimum: an item that was retried must still be counted once.
  for (const auto& [name, n] : expected) EXPECT_EQ(At(after, name) - At(before, name), n) << name;
  const std::string log = ReadLogs(dir);
  for (const UrlFault& f : kUrlFaults)
    if (*f.logLine) {
      EXPECT_NE(log.find(f.logLine), std::string::npos) << f.name << ": " << f.logLine;
    }
  EXPECT_TRUE(agent.Alive());
  ExpectAFinalPost(agent, backend, dir, agentConfig, "after-url-faults");
  EXPECT_TRUE(agent.Shutdown());
  EXPECT_EQ(agent.Process().ExitCode(), 0) << agent.Process().Err();
  fs::remove_all(dir);
}

// ---------------------------------------------------------------------------

TEST(SecretsAndFaults, FullQueuesDropOnlyWhatTheyCount) {
  Backend backend;
  const fs::path dir = FreshDir("queues");
  const std::string local = "http://127.0.0.1:" + std::to_string(backend.Port());
  // Events wait for their answer long enough to hold the sender.
  const std::string agentConfig = AgentConfig("jwt-queues", backend.Port(), local, local, "{}", 120000);
  backend.SetDocument(Document("f1", "t0", agentConfig, ""));
  Agent agent(dir, "token-queues", Document("f1", "t0", agentConfig, ""));
  ASSERT_TRUE(agent.Up()) << agent.Process().Err();

  // The event queue: many errors at once while the one sender waits on a
  // slow backend.
  {
    // Must be more than the event queue holds, or nothing would be dropped and the check for drops
    // below would fail.
    constexpr int kErrors = 600;
    const auto before = agent.Counters();
    backend.SetMode(Mode::Hold, {Kind::Events});
    std::string items;
    for (int i = 0; i < kErrors; ++i) items += (i ? "," : "") + UnknownItem("nope-" + std::to_string(i));
    const std::string doc = Document("f1", "events-1", agentConfig, TriggerTask("errors", kLocalTarget, kNoAuth, items));
    backend.SetDocument(doc);
    ASSERT_TRUE(agent.Apply(doc, "events-1"));
    std::map<std::string, uint64_t> now;
    // An error ends up in one of two counters, queued or dropped. Their growth together shows how
    // many errors were dealt with; one lost without a trace would keep the sum below 600 and let
    // the wait run out.
    auto reported = [&] {
      return now["sentry.sendQueued"] + now["sentry.sendDroppedQueue"] - At(before, "sentry.sendQueued") -
             At(before, "sentry.sendDroppedQueue");
    };
    EXPECT_TRUE(WaitUntil([&] {
      now = agent.Counters();
      return reported() >= kErrors;
    })) << reported();
    EXPECT_GT(now["sentry.sendDroppedQueue"], At(before, "sentry.sendDroppedQueue"));
    EXPECT_NE(ReadLogs(dir).find("Sentry queue is full, dropping event"), std::string::npos);
    EXPECT_TRUE(agent.Alive());
    // Once the backend answers, every queued event is sent.
    backend.SetMode(Mode::Ok, {Kind::Events});
    auto settled = [&](const char* name) { return At(now, name) - At(before, name); };
    // Failures count here as well, so that the wait ends once nothing is left to send; the
    // comparison after it accepts successes alone.
    EXPECT_TRUE(WaitUntil([&] {
      now = agent.Counters();
      return settled("sentry.sendSuccesses") + settled("sentry.sendFailures") >= settled("sentry.sendQueued");
    }));
    const uint64_t queued = now["sentry.sendQueued"] - At(before, "sentry.sendQueued");
    const uint64_t sent = now["sentry.sendSuccesses"] - At(before, "sentry.sendSuccesses");
    EXPECT_EQ(sent, queued) << "queued events that were neither sent nor counted as failed";
  }

  // The result queue: more results than it holds while the backend is down;
  // then the backend returns and the rest drains. Every result is either
  // posted or counted as failed, and the tasks wait for room rather than
  // overflow the queue.
  {
    // Must exceed what the result queue holds. The tasks get a limit of 600 seconds because they
    // may have to wait for room while the backend is down.
    constexpr int kResults = 5000;
    const auto before = agent.Counters();
    backend.SetMode(Mode::Down);
    std::string tasks;
    for (int i = 0; i < kResults; ++i)
      tasks += (i ? "," : "") + TriggerTask("q-" + std::to_string(i), kLocalTarget, kNoAuth, TestItem("t", dir / "queue.jsonl"), 600);
    const std::string doc = Document("f1", "queue-1", agentConfig, tasks);
    backend.SetDocument(doc);
    ASSERT_TRUE(agent.Apply(doc, "queue-1"));
    std::map<std::string, uint64_t> now;
    // Completion is awaited while the backend is still down, so tasks can finish here only as
    // failed posts make room in the queue.
    EXPECT_TRUE(WaitUntil([&] {
      now = agent.Counters();
      return now["tasks.triggerTaskCompleted"] - At(before, "tasks.triggerTaskCompleted") >= uint64_t(kResults);
    }, 4min)) << now["tasks.triggerTaskCompleted"] - At(before, "tasks.triggerTaskCompleted") << " tasks completed";
    // While down, posts failed and were counted.
    EXPECT_GT(now["tasks publisher.publishFailed"], At(before, "tasks publisher.publishFailed"));
    EXPECT_TRUE(agent.Alive());
    backend.SetMode(Mode::Ok);
    // Counts task ids and not posts, so a repeated post adds nothing, and the "q-" prefix leaves
    // out the result of the events step.
    auto posted = [&] {
      size_t n = 0;
      for (const auto& [id, r] : ResultsByTask(backend)) n += id.rfind("q-", 0) == 0;
      return n;
    };
    uint64_t dropped = 0;
    size_t got = 0;
    // Drained: every result posted or dropped, and nothing more in flight.
    EXPECT_TRUE(WaitUntil([&] {
      now = agent.Counters();
      dropped = now["tasks publisher.publishFailed"] - At(before, "tasks publisher.publishFailed");
      got = posted();
      return got + dropped >= size_t(kResults);
    }, 4min)) << got << " posted, " << dropped << " dropped";
    // The wait accepts more than 5000, this does not: a sum above it would mean that some result
    // was both posted and counted as failed.
    EXPECT_EQ(got + dropped, size_t(kResults)) << got << " posted, " << dropped << " dropped";
    // Both must have happened for the step to mean something: results lost to the outage, and
    // others kept through it and delivered afterwards.
    EXPECT_GT(got, 0u);
    EXPECT_GT(dropped, 0u);
    // One line per run, so 5000 lines show that the tasks did their work even where the result was
    // lost later.
    std::istringstream lines(Read(dir / "queue.jsonl"));
    size_t runs = 0;
    for (std::string l; std::getline(lines, l);) ++runs;
    EXPECT_EQ(runs, size_t(kResults));
    // The tasks waited for room within their own time limit: what was lost
    // is what the backend could not take, never a queue overflow.
    EXPECT_EQ(ReadLogs(dir).find("inbound publish channel full"), std::string::npos);
  }
  // The same agent has been through both full queues by now; it must still answer, post a fresh
  // result and end with exit code 0.
  EXPECT_TRUE(agent.Alive());
  ExpectAFinalPost(agent, backend, dir, agentConfig, "after-queues");
  EXPECT_TRUE(agent.Shutdown());
  EXPECT_EQ(agent.Process().ExitCode(), 0) << agent.Process().Err();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace zv
