// zv-dev-backend: a development backend for the agent, not a production
// one. It serves the configuration document from a JSON file (read again
// whenever the file changes), hands the agent a signed JWT with it, and
// stores every stats, event and result body the agent posts as a
// pretty-printed JSON file, logging one line per request.
//
//   zv-dev-backend --config FILE --identity ID.json --out DIR [--listen 127.0.0.1] [--port 8778]
//                  [--web-port 8779]
//
// The agent authenticates its configuration requests with its identity
// (Basic agent_id:agent_token) or with the JWT from an earlier answer; every
// other endpoint takes the JWT only. Documents without "configVersion" or
// "tasksVersion" get versions made from their content, so an edited file
// reaches the agent without bumping them by hand. With --web-port it also
// shows what it stored as a read-only web page on 127.0.0.1 (web_page.h).
#include <httplib.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "base/base64.h"
#include "devbackend/web_page.h"
#include "json/json.h"

namespace {

namespace fs = std::filesystem;


// Returns the raw digest bytes, 32 for SHA-256, not hex. They may include zeros, so the string is
// built with the length HMAC reports; callers encode it before it goes into a token.
std::string Hmac(const std::string& key, const std::string& data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac,
       &len);
  return std::string(reinterpret_cast<char*>(mac), len);
}

// localtime may hand back storage shared by the whole process. Log, the one caller, holds its
// mutex here, so two request threads don't format at once.
std::string Now() {
  const auto t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  char buf[32];
  std::strftime(buf, sizeof buf, "%H:%M:%S", std::localtime(&t));
  return buf;
}

// Folds each byte in by xor and multiply, then keeps the first 8 of the 16 hex digits, the upper
// half of the hash. The padding to 16 digits makes that cut the same half even when the value has
// leading zeros. It tells edited documents apart and is no signature.
std::string Fnv(const std::string& s) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return std::string(buf, 8);
}

// Sets a member, replacing one of the same name (Set appends).
void Put(zv::json::Value& o, const std::string& key, zv::json::Value v) {
  // Set alone would leave two members with the same key in the written JSON. A replaced member
  // keeps its place in the object; a new one goes to the end.
  for (auto& m : o.AsObject())
    if (m.first == key) {
      m.second = std::move(v);
      return;
    }
  o.Set(key, std::move(v));
}

// Keeps a path element to safe characters: task and item ids come from
// the document, which is the user's, but a typo must not write elsewhere.
std::string SafeName(const std::string& s) {
  std::string out;
  // Dots and slashes become underscores too, so "../a b" gives "___a_b", one plain path element.
  // The cast matters because isalnum is undefined for negative char values.
  for (char c : s) out.push_back(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' ? c : '_');
  return out.empty() ? "_" : out;
}

// Authenticates the agent, serves it the configuration and writes what it posts under out_. The
// config endpoint issues the JWT that the three posting endpoints then require, so an agent has to
// fetch its configuration first. Handlers run on the server's worker threads: the document cache
// is guarded by mu_, the file counter is atomic, and the other members are set in the constructor
// and only read afterwards.
class DevBackend {
 public:
  DevBackend(fs::path config, std::string agentId, std::string agentToken, fs::path out)
      : config_(std::move(config)), agentId_(std::move(agentId)), agentToken_(std::move(agentToken)), out_(std::move(out)) {
    // The signing key is new in each process, so a JWT from an earlier run no longer verifies and
    // the agent has to present its identity again.
    secret_.resize(32);
    RAND_bytes(reinterpret_cast<unsigned char*>(secret_.data()), int(secret_.size()));
    // Store writes straight into stats and events without creating them, so they must exist before
    // the first request. This also creates out_ itself, and throws if it can't.
    for (const char* d : {"results", "stats", "events"}) fs::create_directories(out_ / d);
  }

  // The document as the file holds it now; an unreadable or broken file
  // keeps the last good one.
  std::optional<zv::json::Value> Document() {
    // Config handlers and the web page's callback call this from different threads. The lock
    // covers the check, the reload and the copy that is returned.
    std::lock_guard lk(mu_);
    std::error_code ec;
    const auto mtime = fs::last_write_time(config_, ec);
    // Any difference in time counts, not just a newer one, so putting back an older file is
    // noticed too. If the time can't be read, the cached document is returned, or nothing when
    // none was ever loaded.
    if (!ec && (!doc_ || mtime != mtime_)) {
      std::ifstream in(config_);
      std::stringstream ss;
      ss << in.rdbuf();
      auto parsed = zv::json::Parse(ss.str());
      if (parsed.ok() && parsed->IsObject()) {
        doc_ = parsed.value();
        // Moves only together with doc_. A file that fails to parse leaves the old time in place,
        // so it is tried again on each call until it is good.
        mtime_ = mtime;
        Log("config " + config_.string() + " (re)loaded");
      } else {
        Log("config " + config_.string() + " is not a JSON object; keeping the last good one: " +
            (parsed.ok() ? std::string("not an object") : parsed.error().Message()));
      }
    }
    return doc_;
  }

  // The lambdas hold this, so the backend must outlive the server; main declares it first for
  // that. The last path element is matched but not read by the handlers, which go by the
  // Authorization header.
  void Routes(httplib::Server& srv) {
    srv.Post(R"(/control/unified-inventory/api/v2/inventory/remote-collection/config/([^/]+))",
             [this](const httplib::Request& req, httplib::Response& res) { Config(req, res); });
    srv.Post(R"(/control/unified-inventory/api/v2/inventory/remote-collection/stats/([^/]+))",
             [this](const httplib::Request& req, httplib::Response& res) { Store(req, res, "stats"); });
    srv.Post(R"(/control/unified-inventory/api/v1/inventory/sentry/([^/]+))",
             [this](const httplib::Request& req, httplib::Response& res) { Store(req, res, "events"); });
    srv.Post(R"(/data/unified-inventory/api/v2/inventory/remote-collection/data/([^/]+))",
             [this](const httplib::Request& req, httplib::Response& res) { Results(req, res); });
    srv.set_error_handler([](const httplib::Request& req, httplib::Response& res) {
      // Only 404 is logged here, because the handlers log their own 400, 401 and 503 answers.
      if (res.status == 404) Log(req.method + " " + req.path + " 404 (not an agent endpoint)");
    });
  }

 private:
  static void Log(const std::string& line) {
    static std::mutex mu;
    std::lock_guard lk(mu);
    std::cout << Now() << " " << line << std::endl;
  }

  std::string Jwt() const {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const std::string header = zv::Base64Encode(R"({"alg":"HS256","typ":"JWT"})", true);
    zv::json::Value claims = zv::json::Value::MakeObject();
    claims.Set("sub", agentId_).Set("iat", int64_t(now)).Set("exp", int64_t(now + 3600)).Set("iss", "zv-dev-backend");
    const std::string payload = zv::Base64Encode(zv::json::Write(claims), true);
    // The signature covers the encoded header and payload exactly as sent. ValidJwt recomputes it
    // over the same text, so both sides must keep the same encoding flag.
    return header + "." + payload + "." + zv::Base64Encode(Hmac(secret_, header + "." + payload), true);
  }

  bool ValidJwt(const std::string& token) const {
    // For "x.y.z" the text signed is "x.y" and the signature "z". With no dot a is npos, and with
    // a single dot a equals b; both are refused.
    const size_t a = token.find('.'), b = token.rfind('.');
    if (a == std::string::npos || b == a) return false;
    const std::string want = zv::Base64Encode(Hmac(secret_, token.substr(0, b)), true);
    const std::string got = token.substr(b + 1);
    // CRYPTO_memcmp reads a fixed length in a time that doesn't depend on where the bytes differ,
    // so the sizes must be compared first.
    return want.size() == got.size() && CRYPTO_memcmp(want.data(), got.data(), want.size()) == 0;
  }

  // "jwt", "identity" or "" (refused).
  std::string Authorized(const httplib::Request& req, bool identityToo) const {
    const std::string h = req.get_header_value("Authorization");
    // rfind with position 0 tests only the start of the header. A missing header reads as an empty
    // string and ends up refused.
    if (h.rfind("Bearer ", 0) == 0 && ValidJwt(h.substr(7))) return "jwt";
    if (identityToo && h.rfind("Basic ", 0) == 0) {
      // The expected credentials are encoded and compared, rather than the header decoded, so the
      // agent must send exactly this Base64 text.
      const std::string want = zv::Base64Encode(agentId_ + ":" + agentToken_, false);
      const std::string got = h.substr(6);
      if (want.size() == got.size() && CRYPTO_memcmp(want.data(), got.data(), want.size()) == 0) return "identity";
    }
    return "";
  }

  void Config(const httplib::Request& req, httplib::Response& res) {
    const std::string how = Authorized(req, true);
    if (how.empty()) {
      Log("POST config 401 (bad or missing credentials)");
      res.status = 401;
      return;
    }
    auto doc = Document();
    if (!doc) {
      Log("POST config 503 (no readable configuration file)");
      res.status = 503;
      return;
    }
    // Works on copies throughout: the cached document must not pick up a token, and Put may grow a
    // member list, which would invalidate pointers obtained from Find.
    zv::json::Value d = *doc;
    zv::json::Value agentConfig = d.Find("agentConfig") ? *d.Find("agentConfig") : zv::json::Value::MakeObject();
    const zv::json::Value tasks = d.Find("tasks") ? *d.Find("tasks") : zv::json::Value::MakeArray();
    // The versions must be computed before the token goes in. Each token carries its issue time,
    // so hashing it would give an unchanged file a new configVersion on later requests.
    if (!d.Find("configVersion")) Put(d, "configVersion", "cfg-" + Fnv(zv::json::Write(agentConfig)));
    if (!d.Find("tasksVersion")) Put(d, "tasksVersion", "tasks-" + Fnv(zv::json::Write(tasks)));
    zv::json::Value common = agentConfig.Find("common") ? *agentConfig.Find("common") : zv::json::Value::MakeObject();
    Put(common, "jwtToken", Jwt());
    // Put back from the inside out, since common and agentConfig are copies: without these two
    // steps the token would not reach the answer.
    Put(agentConfig, "common", common);
    Put(d, "agentConfig", agentConfig);
    res.set_content(zv::json::Write(d), "application/json");
    Log("POST config 200 (" + how + ", versions " + d.Find("configVersion")->Text() + "/" +
        d.Find("tasksVersion")->Text() + ")");
  }

  // One counter serves stats, events and results alike, so numbers are unique within a run but
  // have gaps within a directory: stats/1.json may be followed by events/2.json.
  std::string Seq() { return std::to_string(++seq_); }

  void Write(const fs::path& p, const zv::json::Value& v) {
    std::ofstream(p) << zv::json::WriteIndent(v, "  ") << "\n";
  }

  void Store(const httplib::Request& req, httplib::Response& res, const char* kind) {
    if (Authorized(req, false).empty()) {
      Log(std::string("POST ") + kind + " 401 (no valid JWT)");
      res.status = 401;
      return;
    }
    auto body = zv::json::Parse(req.body);
    // kind is one of the literals given in Routes and doubles as the directory name, so it needs
    // no SafeName.
    const fs::path file = out_ / kind / (Seq() + ".json");
    if (body.ok()) {
      Write(file, body.value());
    } else {
      // A body that isn't JSON is kept byte for byte under the same .json name and still answered
      // with 200.
      std::ofstream(file) << req.body;
    }
    res.status = 200;
    Log(std::string("POST ") + kind + " 200 -> " + file.string());
  }

  void Results(const httplib::Request& req, httplib::Response& res) {
    if (Authorized(req, false).empty()) {
      Log("POST data 401 (no valid JWT)");
      res.status = 401;
      return;
    }
    auto body = zv::json::Parse(req.body);
    if (!body.ok() || !body->IsObject()) {
      Log("POST data 400 (not a JSON object)");
      res.status = 400;
      return;
    }
    const std::string task = body->Find("id") ? body->Find("id")->Text() : "unknown";
    const fs::path dir = out_ / "results" / SafeName(task);
    // Task directories appear with their first result; an existing one is no error.
    fs::create_directories(dir);
    std::string items;
    // A body without a data array stores nothing but is still answered with 200.
    if (const zv::json::Value* data = body->Find("data"); data && data->IsArray()) {
      for (const zv::json::Value& item : data->AsArray()) {
        const std::string id = item.Find("id") ? item.Find("id")->Text() : "item";
        // A copy, so that replacing "data" in it leaves the text being parsed, which belongs to
        // item, untouched.
        zv::json::Value stored = item;
        // The item's data is a JSON text: stored as the document it is.
        if (const zv::json::Value* text = item.Find("data"); text && text->IsString())
          if (auto parsed = zv::json::Parse(text->Text()); parsed.ok()) Put(stored, "data", parsed.value());
        // Item "if.1" of task "t1" with number 7 goes to results/t1/if_1-7.json and again to
        // if_1.latest.json, which the next run overwrites. SafeName lets no dot through, so an id
        // can't produce the .latest suffix itself.
        Write(dir / (SafeName(id) + "-" + Seq() + ".json"), stored);
        Write(dir / (SafeName(id) + ".latest.json"), stored);
        items += " " + id + "=" + (item.Find("status") ? item.Find("status")->Text() : "?");
      }
    }
    res.status = 200;
    Log("POST data 200 task " + task + ":" + items);
  }

  fs::path config_;
  std::string agentId_, agentToken_;
  fs::path out_;
  std::string secret_;
  // Guards doc_ and mtime_, which must change together.
  std::mutex mu_;
  std::optional<zv::json::Value> doc_;
  fs::file_time_type mtime_{};
  std::atomic<uint64_t> seq_{0};
};

int Usage() {
  std::cerr << "usage: zv-dev-backend --config FILE --identity ID.json --out DIR [--listen 127.0.0.1] [--port 8778]\n"
               "                      [--web-port PORT]   (a read-only page of the results on 127.0.0.1:PORT)\n"
               "A development backend for zv-inventory-agent: not for production use.\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string config, identity, out, listen = "127.0.0.1";
  int port = 8778, webPort = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // A flag at the end of the line without a value yields "". For --port that becomes 0, which
    // the range check below refuses; for --web-port 0 means no page.
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--config") config = next();
    else if (a == "--identity") identity = next();
    else if (a == "--out") out = next();
    else if (a == "--listen") listen = next();
    else if (a == "--port") port = std::atoi(next().c_str());
    else if (a == "--web-port") webPort = std::atoi(next().c_str());
    else return Usage();
  }
  if (config.empty() || identity.empty() || out.empty() || port <= 0 || port > 65535 || webPort < 0 ||
      webPort > 65535)
    return Usage();
  std::ifstream in(identity);
  std::stringstream ss;
  ss << in.rdbuf();
  auto id = zv::json::Parse(ss.str());
  if (!id.ok() || !id->Find("agent_token")) {
    std::cerr << "zv-dev-backend: " << identity << " holds no agent_token\n";
    return 1;
  }
  const zv::json::Value* idv = id->Find("agent_id");
  // A string id is taken without quotes, while another kind, such as the number 42, is used as its
  // JSON text "42". A missing id leaves the part before the colon empty.
  const std::string agentId = !idv ? "" : idv->IsString() ? idv->Text() : zv::json::Write(*idv);
  DevBackend backend(config, agentId, id->Find("agent_token")->Text(), out);
  // Ctrl-C and SIGTERM end the server from a thread of their own: nothing
  // of the server may be touched from a signal handler.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  // Must come before any thread starts, since threads inherit the mask. A thread with these
  // signals unblocked could take one, and its default action would end the process before sigwait
  // saw it.
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  httplib::Server srv, web;
  backend.Routes(srv);
  // The page reads the document through the backend, so it shares the cache and lock with the
  // config endpoint.
  zv::devweb::WebPage page(out, [&backend] { return backend.Document(); });
  if (webPort) page.Routes(web, webPort);
  std::thread stopper([&] {
    int sig = 0;
    sigwait(&stops, &sig);
    srv.stop();
    web.stop();
  });
  // Detached because it may sit in sigwait forever: when main returns without a signal, as on a
  // failed bind, a join would hang.
  stopper.detach();
  // Binding is separate from listening so that a port in use is reported before the start-up line
  // is printed.
  if (!srv.bind_to_port(listen, port)) {
    std::cerr << "zv-dev-backend: cannot listen on " << listen << ":" << port << "\n";
    return 1;
  }
  // The page shows what the devices said: never beyond this machine, whatever --listen says.
  if (webPort && !web.bind_to_port("127.0.0.1", webPort)) {
    std::cerr << "zv-dev-backend: cannot listen on 127.0.0.1:" << webPort << "\n";
    return 1;
  }
  std::cout << "zv-dev-backend: development backend (not for production) on http://" << listen << ":" << port
            << ", configuration " << config << ", results in " << out << std::endl;
  std::thread webThread;
  if (webPort) {
    std::cout << "zv-dev-backend: web page on http://127.0.0.1:" << webPort << "/" << std::endl;
    // listen_after_bind blocks until stop, so the page gets its own thread while the agent's
    // server runs on the main one.
    webThread = std::thread([&web] { web.listen_after_bind(); });
  }
  srv.listen_after_bind();
  // The agent's server may also end without a signal. The page would then still be listening and
  // the join below would wait forever.
  web.stop();
  if (webThread.joinable()) webThread.join();
  return 0;
}
