/*
 * Turns a command line into one JSON-RPC call over HTTP on the loopback address and the outcome
 * into an exit code. RunCtl checks the options and the JSON parameters first, so bad usage is
 * reported before a connection is tried. Unless the method is served without a handle, it then
 * performs the handshake, puts the returned handle into the parameters and sends the real call
 * through the same Caller. Only help and a successful result go to out; failures are written to
 * err where they are found, and their exit code is passed up unchanged.
 */
#include "ctl/ctl.h"

#include <fmt/format.h>
#include <httplib.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "json/json.h"

namespace zv::ctl {

namespace {

constexpr const char* kHost = "127.0.0.1";

constexpr const char* kUsage =
    "Usage: zv-agentctl [options] METHOD [JSON-PARAMS]\n"
    "Calls METHOD on the agent's control API (http://127.0.0.1:PORT/rpc) and\n"
    "prints the result as indented JSON. JSON-PARAMS, when given, must be a JSON\n"
    "object; the API handle (\"api_h\") from the api_sync_v2 handshake is added.\n"
    "Options (one or two dashes, value after a blank or '='):\n"
    "  -port N           control API port (default 4620)\n"
    "  -timeout SECONDS  limit for connecting and for each reply (default 30)\n"
    "  -h, -help         print this help\n"
    "Exit codes: 0 result printed, 1 the agent answered with an error,\n"
    "2 bad usage, 3 the agent could not be reached.\n";

// An absent params differs from "{}": for a method that needs no handle, absence leaves the member
// out of the request altogether.
struct Options {
  int port = kDefaultPort;
  double timeoutSec = kDefaultTimeoutSec;
  bool help = false;
  std::string method;
  std::optional<std::string> params;
};

std::optional<int> ParsePort(std::string_view s) {
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first character it can't use, so the end must be compared too: "12x"
  // yields 12 but stops at the x. A number too large for int sets ec.
  if (ec != std::errc() || end != s.data() + s.size() || v < 1 || v > 65535) return std::nullopt;
  return v;
}

std::optional<double> ParseSeconds(const std::string& s) {
  if (s.empty()) return std::nullopt;
  char* end = nullptr;
  // strtod leaves end at the start when it finds no number, so "soon" fails the test for the
  // terminator. It does accept "inf" and "nan", hence the isfinite check.
  double v = std::strtod(s.c_str(), &end);
  // A week bounds the value so the conversion to time_t stays exact.
  if (*end != '\0' || !std::isfinite(v) || v <= 0 || v > 7 * 24 * 3600) return std::nullopt;
  return v;
}

// The problem with the command line, or nothing when it is usable.
std::optional<std::string> ParseArgs(const std::vector<std::string>& args, Options& o) {
  std::vector<std::string> positional;
  bool optionsEnded = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // An empty word and a lone "-" are shorter than two characters and count as positional, which
    // also makes reading a[1] below valid.
    if (optionsEnded || a.size() < 2 || a[0] != '-') {
      positional.push_back(a);
      continue;
    }
    if (a == "--") {
      optionsEnded = true;
      continue;
    }
    // "--port=80" becomes the body "port=80", then the name "port" and the value "80". Without a
    // '=', find gives npos and substr returns the whole body as the name.
    std::string_view body = std::string_view(a).substr(a[1] == '-' ? 2 : 1);
    auto eq = body.find('=');
    std::string_view name = body.substr(0, eq);
    std::optional<std::string> value;
    if (eq != std::string_view::npos) value = std::string(body.substr(eq + 1));

    if (name == "h" || name == "help") {
      if (value) return "option -" + std::string(name) + " takes no value";
      o.help = true;
      continue;
    }
    // Refused before a value is fetched, so the message names the option itself and the next word
    // is left alone.
    if (name != "port" && name != "timeout") return "unknown option " + a;
    if (!value) {
      if (i + 1 >= args.size()) return "option -" + std::string(name) + " needs a value";
      // Takes the next word whatever it looks like: "-port -h" is reported as the invalid port
      // "-h", not as a request for help.
      value = args[++i];
    }
    if (name == "port") {
      auto p = ParsePort(*value);
      if (!p) return "invalid port \"" + *value + "\" (want 1-65535)";
      o.port = *p;
    } else {
      auto t = ParseSeconds(*value);
      if (!t) return "invalid timeout \"" + *value + "\" (want seconds > 0)";
      o.timeoutSec = *t;
    }
  }
  // Help wins over a missing METHOD or surplus words, but not over a bad option, which has already
  // returned from the loop.
  if (o.help) return std::nullopt;
  if (positional.empty() || positional[0].empty()) return std::string("METHOD is missing");
  if (positional.size() > 2) return "too many arguments (\"" + positional[2] + "\" after JSON-PARAMS)";
  o.method = positional[0];
  if (positional.size() == 2) o.params = positional[1];
  return std::nullopt;
}

// Worded to follow "it is" and "must be a JSON object, not", so the article is part of the text
// and null has none.
const char* TypeName(const json::Value& v) {
  switch (v.type()) {
    case json::Value::Type::Null: return "null";
    case json::Value::Type::Bool: return "a boolean";
    case json::Value::Type::Number: return "a number";
    case json::Value::Type::String: return "a string";
    case json::Value::Type::Array: return "an array";
    default: return "an object";
  }
}

std::string TransportReason(httplib::Error e, double timeoutSec) {
  switch (e) {
    case httplib::Error::Connection: return "could not connect (is the agent running with this -rpc-port?)";
    case httplib::Error::ConnectionTimeout: return fmt::format("no connection within {} s", timeoutSec);
    // One error value covers both a closed connection and a timeout while reading, so the message
    // offers both causes.
    case httplib::Error::Read: return fmt::format("no complete reply (connection closed, or silent for {} s)", timeoutSec);
    case httplib::Error::Write: return "could not send the request";
    default: return httplib::to_string(e);
  }
}

// One keep-alive connection to the agent; requests are numbered from 1.
class Caller {
 public:
  Caller(int port, double timeoutSec, std::ostream& err)
      : port_(port), timeoutSec_(timeoutSec), err_(err), cli_(kHost, port) {
    // Goes through a floating-point duration to keep fractions: 0.5 s becomes 500000 microseconds.
    auto limit = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::duration<double>(timeoutSec));
    cli_.set_connection_timeout(limit);
    cli_.set_read_timeout(limit);
    cli_.set_write_timeout(limit);
    // Lets the handshake and the call that follows share one connection.
    cli_.set_keep_alive(true);
    // The client writes headers and body separately; with Nagle the body
    // then waits for the agent's delayed ACK (~40 ms a call).
    cli_.set_tcp_nodelay(true);
  }

  // Fills result and returns kExitOk, or reports the failure on err and
  // returns its exit code.
  int Call(const std::string& method, const json::Value* params, json::Value& result) {
    // Used up even when the call fails, so a number is not sent twice by one Caller.
    int id = nextId_++;
    json::Value req = json::Value::MakeObject();
    req.Set("jsonrpc", "2.0").Set("method", method);
    if (params) req.Set("params", *params);
    req.Set("id", id);

    auto res = cli_.Post("/rpc", json::Write(req), "application/json");
    // No HTTP response arrived at all. This is the sole path to kExitUnreachable; every later
    // failure means that something answered.
    if (!res) {
      err_ << "cannot reach the agent at " << kHost << ":" << port_ << ": " << TransportReason(res.error(), timeoutSec_)
           << "\n";
      return kExitUnreachable;
    }
    if (res->status != 200) {
      std::string_view body = res->body;
      // Keeps the first line of the body, so a longer error page doesn't flood the terminal.
      // Without a newline the whole body is kept.
      body = body.substr(0, body.find('\n'));
      err_ << "the agent answered HTTP " << res->status << (body.empty() ? "" : ": ") << body << "\n";
      return kExitRpcError;
    }
    auto doc = json::Parse(res->body);
    if (!doc.ok()) return Malformed("it is not JSON: " + doc.error().Message());
    if (!doc->IsObject()) return Malformed(std::string("it is ") + TypeName(*doc));

    // An error member that is null counts as absent; the reply then still needs a result.
    if (const json::Value* e = doc->Find("error"); e && !e->IsNull()) {
      const json::Value* code = e->IsObject() ? e->Find("code") : nullptr;
      const json::Value* msg = e->IsObject() ? e->Find("message") : nullptr;
      if (!code || !code->IsNumber() || !msg || !msg->IsString())
        return Malformed("its error has no numeric code and text message");
      err_ << "error " << code->Text() << ": " << msg->Text() << "\n";
      return kExitRpcError;
    }
    const json::Value* r = doc->Find("result");
    if (!r) return Malformed("it has neither result nor error");
    const json::Value* gotId = doc->Find("id");
    // Ties the reply to this request, so one carrying another id on the kept connection is not
    // taken for the answer.
    if (!gotId || !(*gotId == json::Value(id)))
      return Malformed(fmt::format("its id is {}, the request's was {}", gotId ? json::Write(*gotId) : "missing", id));
    // Assigned after all checks, so a failed call leaves the caller's value untouched.
    result = *r;
    return kExitOk;
  }

 private:
  int Malformed(const std::string& why) {
    err_ << "the agent's reply is not a JSON-RPC 2.0 response: " << why << "\n";
    return kExitRpcError;
  }

  int port_;
  double timeoutSec_;
  std::ostream& err_;
  httplib::Client cli_;
  int nextId_ = 1;
};

// Methods served without an API handle: their params go out as given.
bool NeedsNoHandle(const std::string& method) { return method == "api_sync_v2" || method == "get_version"; }

}  // namespace

int RunCtl(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  Options o;
  if (auto problem = ParseArgs(args, o)) {
    err << "zv-agentctl: " << *problem << "\n" << kUsage;
    return kExitUsage;
  }
  if (o.help) {
    out << kUsage;
    return kExitOk;
  }

  std::optional<json::Value> params;
  if (o.params) {
    auto doc = json::Parse(*o.params);
    if (!doc.ok()) {
      err << "zv-agentctl: JSON-PARAMS is not valid JSON: " << doc.error().Message() << "\n";
      return kExitUsage;
    }
    if (!doc->IsObject()) {
      err << "zv-agentctl: JSON-PARAMS must be a JSON object, not " << TypeName(*doc) << "\n";
      return kExitUsage;
    }
    // Stays empty when no JSON-PARAMS were given.
    params = std::move(doc.value());
  }

  Caller caller(o.port, o.timeoutSec, err);
  json::Value result;
  if (!NeedsNoHandle(o.method)) {
    json::Value hello = json::Value::MakeObject();
    hello.Set("name", "Mirelo").Set("major", 1).Set("minor", 1);
    json::Value synced;
    // Call has already described the failure on err, so the code alone is passed on.
    if (int code = caller.Call("api_sync_v2", &hello, synced); code != kExitOk) return code;
    const json::Value* handle = synced.IsObject() ? synced.Find("api_h") : nullptr;
    if (!handle || !handle->IsString()) {
      err << "the agent's api_sync_v2 reply has no api_h string: " << json::Write(synced) << "\n";
      return kExitRpcError;
    }
    // A call without parameters still needs an object to carry the handle.
    if (!params) params = json::Value::MakeObject();
    // A handle the user typed is kept, even if the agent will reject it. The handshake has been
    // made all the same.
    if (!params->Find("api_h")) params->Set("api_h", *handle);
  }

  if (int code = caller.Call(o.method, params ? &*params : nullptr, result); code != kExitOk) return code;
  out << json::WriteIndent(result) << "\n";
  return kExitOk;
}

}  // namespace zv::ctl
