/*
 * Fetches the URL an item names and turns the HTTP answer into a collection result, in up to three
 * attempts with a growing wait between them. newUrlCollector decodes the item's parameters and
 * picks an HTTP client; Collect then takes each attempt through makeRequest, applyAuth, the client
 * and processResponse. A URL passes resolveURL, normalizeQueryURL and WireURL in that order:
 * completed from the target, its query encoded anew where needed, then checked and written as Go's
 * client would. applyAuth has to follow makeRequest, because it replaces a header that makeRequest
 * may have set. The counters are one process-wide set that all collectors share.
 */
#include "plugins/inventory_agent/collectors/url/url_collector.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "base/base64.h"
#include "base/fault.h"
#include "base/gofmt.h"
#include "json/decode.h"
#include "plugins/inventory_agent/common/cloud_http_client.h"
#include "plugins/inventory_agent/common/redact.h"

namespace zv {
namespace {

std::string TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const size_t b = s.find_first_not_of(kSpace);
  // Text made of blanks alone has to leave here: substr with npos as its start would throw.
  // Otherwise the blanks inside stay, so " a b " gives "a b" (first kept byte 1, last 3, length
  // 3).
  if (b == std::string_view::npos) return "";
  return std::string(s.substr(b, s.find_last_not_of(kSpace) - b + 1));
}

std::string UpperText(std::string s) {
  // The cast comes first because toupper is undefined for negative values, which a plain char
  // above 0x7F may be.
  for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}


// Query escaping of HTML forms: unreserved bytes kept, blank as '+'.
std::string QueryEscape(std::string_view s) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(char(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      // The high half of the byte, then the low half: '[' is 0x5B and becomes "%5B". Text beyond
      // ASCII is escaped byte by byte, not by character.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Reverses QueryEscape: '+' becomes a blank and "%XX" one byte. A broken escape yields nullopt for
// the whole text, which lets normalizeQueryURL drop that one parameter and keep the others.
std::optional<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%') {
      // Both digits must lie inside the text: "%4" at the end has i + 2 equal to the size and is
      // refused. The digit checks also keep std::stoi below from throwing.
      if (i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
          !std::isxdigit(static_cast<unsigned char>(s[i + 2])))
        return std::nullopt;
      out.push_back(char(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// ---- The request's URL, read and written as Go's HTTP client does ----------

enum class Enc { Path, Host, Zone, UserPassword, Fragment };

// ASCII only, whatever the C locale says, so that the URL rules below do not shift with the
// process's settings.
bool IsAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
// Expects a digit that IsHex has accepted; anything else gives a meaningless number. 'F' is
// lowered to 'f' and gives 5 + 10 = 15.
unsigned Unhex(char c) {
  if (c >= '0' && c <= '9') return unsigned(c - '0');
  return unsigned(std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
}

// Tells whether a byte must be written as an escape in the given part of a URL. The order of the
// tests matters: the wider set for hosts and zones is tried before the general rules. Whatever no
// test lets through ends at the last line as true, which covers blanks, control bytes, '%' and
// each byte from 0x80 up.
bool ShouldEscape(unsigned char c, Enc mode) {
  if (IsAlnum(c)) return false;
  auto in = [c](std::string_view set) { return set.find(char(c)) != std::string_view::npos; };
  if ((mode == Enc::Host || mode == Enc::Zone) && in("!$&'()*+,;=:[]<>\"")) return false;
  if (in("-_.~")) return false;
  if (in("$&+,/:;=?@")) {
    switch (mode) {
      // '/' stays as it is because it separates the path's segments, while a bare '?' would start
      // the query.
      case Enc::Path: return c == '?';
      // These four would end the user name or password early: ':' splits the two, '@' starts the
      // host, '/' and '?' end the authority.
      case Enc::UserPassword: return c == '@' || c == '/' || c == '?' || c == ':';
      case Enc::Fragment: return false;
      default: break;
    }
  }
  if (mode == Enc::Fragment && (c == '!' || c == '(' || c == ')' || c == '*')) return false;
  return true;
}

// Works in two passes: the first checks every escape and, for hosts and zones, every plain ASCII
// byte; the second decodes. '+' stays '+', unlike in QueryUnescape, since it means a blank in
// queries only. CheckHost and CheckAuthority call this just for its verdict and drop the decoded
// text.
Result<std::string> Unescape(std::string_view s, Enc mode) {
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c != '%') {
      // Bytes from 0x80 up may stand unescaped in a host, so only ASCII is tested here. A blank,
      // for one, is refused.
      if ((mode == Enc::Host || mode == Enc::Zone) && c < 0x80 && ShouldEscape(c, mode))
        return Error::New("invalid character " + Quote(s.substr(i, 1)) + " in host name");
      ++i;
      continue;
    }
    // substr stops at the end of the text, so an escape cut short, such as "%4", can still be
    // quoted in the error.
    const std::string_view escape = s.substr(i, 3);
    if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2]))
      return Error::New("invalid URL escape " + Quote(escape));
    // A host may escape only bytes beyond ASCII; a zone, "%" too.
    const auto byte = static_cast<unsigned char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
    // "%41" ('A') is refused in a host, being below 0x80, but passes in a zone, where 'A' could
    // also stand plainly. "%2F" fails in both, and "%20" passes in a zone through the exception
    // for the blank.
    if (escape != "%25" && ((mode == Enc::Host && byte < 0x80) ||
                            (mode == Enc::Zone && byte != ' ' && ShouldEscape(byte, Enc::Host))))
      return Error::New("invalid URL escape " + Quote(escape));
    i += 3;
  }
  // No bounds or digit checks are needed from here on: the first pass has returned an error for
  // any '%' without two hex digits after it.
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      out.push_back(char(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string Escape(std::string_view s, Enc mode) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (!ShouldEscape(c, mode)) {
      out.push_back(char(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Looks at single bytes and lets '%' through without reading the digits behind it. That is enough
// only because WireURL has already run Unescape over the same text. '[' and ']' are listed since
// ShouldEscape alone would have them escaped in a path.
bool ValidEncoded(std::string_view s, Enc mode) {
  return std::all_of(s.begin(), s.end(), [&](char c) {
    return std::string_view("!$&'()*+,;=:@[]%").find(c) != std::string_view::npos ||
           !ShouldEscape(static_cast<unsigned char>(c), mode);
  });
}

// A part as Go writes it back: as given when every byte may stand, else
// decoded and escaped anew.
std::string Written(std::string_view raw, const std::string& decoded, Enc mode) {
  // All or nothing: one byte that may not stand has the whole part written anew from its decoded
  // form. "/%41 b" holds a blank, so it comes out as "/A%20b", with the harmless escape gone too,
  // whereas "/%41b" is kept as given.
  return ValidEncoded(raw, mode) ? std::string(raw) : Escape(decoded, mode);
}

// Expects the colon along with the digits: "", ":" and ":80" pass, "80" and ":8a" do not.
bool ValidOptionalPort(std::string_view p) {
  return p.empty() || (p[0] == ':' && std::all_of(p.begin() + 1, p.end(), [](char c) { return c >= '0' && c <= '9'; }));
}

Error CheckHost(std::string_view host) {
  auto port = [](std::string_view colonPort) {
    return ValidOptionalPort(colonPort) ? Error() : Error::New("invalid port " + Quote(colonPort) + " after host");
  };
  if (host.starts_with('[')) {
    // The last ']' ends the address; its inner colons must not be taken for the start of a port,
    // which is why the bracketed form has a branch of its own.
    const size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Error::New("missing ']' in host");
    if (Error e = port(host.substr(close + 1))) return e;
    if (const size_t zone = host.substr(0, close).find("%25"); zone != std::string_view::npos) {
      // A zone follows looser escape rules than the address around it, so the host is checked in
      // three pieces. "[fe80::1%25en0]:80" splits into "[fe80::1", "%25en0" and "]:80". The return
      // below is needed: the check of the whole text as a host would refuse escapes the zone may
      // hold, such as "%20".
      const std::pair<std::string_view, Enc> parts[] = {{host.substr(0, zone), Enc::Host},
                                                        {host.substr(zone, close - zone), Enc::Zone},
                                                        {host.substr(close), Enc::Host}};
      for (const auto& [part, mode] : parts)
        if (auto r = Unescape(part, mode); !r.ok()) return r.error();
      return {};
    }
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (Error e = port(host.substr(colon))) return e;
  }
  auto r = Unescape(host, Enc::Host);
  return r.ok() ? Error() : r.error();
}

Error CheckAuthority(std::string_view authority) {
  // The last '@' separates user info from host, so a password may itself hold an '@'. The host is
  // checked first, and its error is the one reported when both sides are wrong.
  const size_t at = authority.rfind('@');
  if (Error e = CheckHost(at == std::string_view::npos ? authority : authority.substr(at + 1))) return e;
  if (at == std::string_view::npos) return {};
  const std::string_view userinfo = authority.substr(0, at);
  constexpr std::string_view kUserinfoMarks = "-._:~!$&'()*+,;=%@";
  if (!std::all_of(userinfo.begin(), userinfo.end(), [&](char c) {
        return IsAlnum(static_cast<unsigned char>(c)) || kUserinfoMarks.find(c) != std::string_view::npos;
      }))
    return Error::New("net/url: invalid userinfo");
  // The first colon splits name from password, and later colons belong to the password. Without a
  // colon the second part is an empty view, which Unescape accepts.
  const size_t colon = userinfo.find(':');
  for (std::string_view part :
       {userinfo.substr(0, colon), colon == std::string_view::npos ? std::string_view() : userinfo.substr(colon + 1)})
    if (auto r = Unescape(part, Enc::UserPassword); !r.ok()) return r.error();
  return {};
}

// What Go's client makes of the URL: refused with its parser's words
// (Go's parser leaves the query unchecked), or the URL with its path and
// fragment written the way that client writes them ("/a b" goes out as
// "/a%20b").
Result<std::string> WireURL(const std::string& raw) {
  // The fragment is cut off before anything else is read, so that a '?' or ':' in it cannot be
  // taken for part of the URL. With no '#', hash is npos and substr takes the whole text.
  const size_t hash = raw.find('#');
  const std::string_view u = std::string_view(raw).substr(0, hash);
  auto refused = [](std::string_view url, const Error& why) {
    // The URL is redacted before it is quoted, because this message ends up in the log and in the
    // item's result.
    return Error::New("parse " + Quote(RedactURL(url)) + ": " + why.Message());
  };
  // Covers only the text before '#'. A line break in the fragment is not refused but escaped as
  // "%0A" when the fragment is written.
  if (std::any_of(u.begin(), u.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f; }))
    return refused(u, Error::New("net/url: invalid control character in URL"));
  std::string_view scheme, rest = u;
  for (size_t i = 0; i < u.size(); ++i) {
    const auto c = static_cast<unsigned char>(u[i]);
    if (std::isalpha(c)) continue;
    if (std::isdigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return refused(u, Error::New("missing protocol scheme"));
      scheme = u.substr(0, i);
      rest = u.substr(i + 1);
    }
    break;
  }
  std::string_view query;
  if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q);
    rest = rest.substr(0, q);
  }
  std::string written(u);
  if (!rest.starts_with('/') && !scheme.empty()) {
    // Opaque ("scheme:text"): nothing more to read; the client refuses it.
  } else {
    if (!rest.starts_with('/') && rest.substr(0, rest.find('/')).find(':') != std::string_view::npos)
      return refused(u, Error::New("first path segment in URL cannot contain colon"));
    if ((!scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
      std::string_view authority = rest.substr(2);
      authority = authority.substr(0, authority.find('/'));
      rest = rest.substr(2 + authority.size());
      if (Error e = CheckAuthority(authority)) return refused(u, e);
    }
    auto path = Unescape(rest, Enc::Path);
    if (!path.ok()) return refused(u, path.error());
    written = std::string(u.substr(0, size_t(rest.data() - u.data()))) + Written(rest, *path, Enc::Path) +
              std::string(query);
  }
  // A '#' with nothing after it is dropped.
  if (hash != std::string::npos && hash + 1 < raw.size()) {
    const std::string_view rawFragment = std::string_view(raw).substr(hash + 1);
    auto fragment = Unescape(rawFragment, Enc::Fragment);
    if (!fragment.ok()) return refused(raw, fragment.error());
    written += "#" + Written(rawFragment, *fragment, Enc::Fragment);
  }
  return written;
}

// Holds one item's parameters and its client, which may be shared with other collectors. Collect
// changes none of the members: the attempt count, the wait and the result live in its locals.
class UrlCollector : public Collector {
 public:
  UrlCollector(CollectFactoryParams p, UrlParams params, std::shared_ptr<HttpClient> http)
      : p_(std::move(p)), params_(std::move(params)), http_(std::move(http)) {}

  CollectResult Collect(const ContextPtr& ctx) override;

 private:
  Result<HttpRequest> makeRequest() const;
  void applyAuth(HttpRequest& req) const;
  CollectionItemResponse MakeResult(const std::string& status, std::string data, int code, std::string message) const;
  // The answer as a result; `readFailed` when its body could not be had.
  CollectionItemResponse processResponse(const zv::Result<HttpResponse>& answer, bool* readFailed) const;

  CollectFactoryParams p_;
  UrlParams params_;
  std::shared_ptr<HttpClient> http_;
};

Result<HttpRequest> UrlCollector::makeRequest() const {
  HttpRequest req;
  req.method = UpperText(params_.Method);
  // normalizeQueryURL needs the complete URL, hence the order. It mends the query only; the path
  // is left for WireURL below.
  req.url = normalizeQueryURL(resolveURL(params_.Url, p_.Target));
  req.body = params_.Body;
  // The item's header lines are meant for its host alone.
  req.headersStayWithHost = true;
  for (const std::string& line : params_.Headers) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    // The name is brought to its canonical form before it is compared, both here for repeated
    // lines and in applyAuth, which looks for exactly "Authorization".
    const std::string name = CanonicalHeaderKey(TrimSpace(std::string_view(line).substr(0, colon)));
    const std::string value = TrimSpace(std::string_view(line).substr(colon + 1));
    // A value the backend sends with a line break would smuggle a header of
    // its own into the request.
    if (name.find_first_of("\r\n") != std::string::npos || value.find_first_of("\r\n") != std::string::npos) {
      // TrimSpace has already taken line breaks off the ends, so only one inside the text leads
      // here. The log gets the name without the value, which may be a secret. Each attempt builds
      // its request anew, so this can be logged up to three times for one collection.
      p_.Logger.Warn("URL collector header refused: it holds CR or LF", {F("header", name)});
      continue;
    }
    auto it = std::find_if(req.headers.begin(), req.headers.end(), [&](const auto& h) { return h.first == name; });
    if (it != req.headers.end()) {
      // A repeated name keeps its first place in the list and takes the last value.
      it->second = value;
    } else {
      req.headers.emplace_back(name, value);
    }
  }
  // What cannot become a request at all; an unknown scheme is the
  // transport's to refuse.
  const bool token = !req.method.empty() && std::all_of(req.method.begin(), req.method.end(), [](char ch) {
    return std::isalnum(static_cast<unsigned char>(ch)) || std::string_view("!#$%&'*+-.^_`|~").find(ch) != std::string_view::npos;
  });
  // The method is upper-cased but not trimmed, so "get" becomes "GET" while "GET " is refused for
  // its blank.
  if (!token) return Error::New("net/http: invalid method " + Quote(req.method));
  auto url = WireURL(req.url);
  if (!url.ok()) return url.error();
  req.url = std::move(url.value());
  return req;
}

// Sets the Authorization header from the item's credentials, replacing one given among the header
// lines. For an unknown type, or a bearer type without a credential, it returns early and the
// item's own header stays.
void UrlCollector::applyAuth(HttpRequest& req) const {
  std::string cred;
  if (!p_.Auth.Credentials.empty()) {
    // The credentials are JSON text and count only when they hold a string. Anything else, broken
    // JSON included, leaves cred empty without an error.
    if (auto v = json::Parse(p_.Auth.Credentials); v.ok() && v->IsString()) cred = v->Text();
  }
  const std::string type = UpperText(TrimSpace(p_.Auth.Type));
  std::string value;
  if (type == "BASIC_AUTH") {
    value = "Basic " + Base64Encode(cred);
  } else if ((type == "API_TOKEN" || type == "BEARER_TOKEN") && !cred.empty()) {
    value = "Bearer " + cred;
  } else {
    return;
  }
  // Removed first, so that the request never carries two Authorization headers.
  std::erase_if(req.headers, [](const auto& h) { return h.first == "Authorization"; });
  req.headers.emplace_back("Authorization", value);
}

CollectionItemResponse UrlCollector::MakeResult(const std::string& status, std::string data, int code,
                                            std::string message) const {
  CollectionItemResponse r;
  r.Id = p_.Ci.Id;
  r.Time = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
               .count();
  r.Status = status;
  r.Data = std::move(data);
  // Code and message are used only for a status other than kStatusOK; a success ignores both.
  if (status != kStatusOK) r.Error = ErrorResponse{code, std::move(message)};
  return r;
}

// Expects an answer whose head arrived: Collect keeps other transport errors away from it, so an
// error here is reported as a body that could not be read. Any status outside 200 to 299 is a
// failure that keeps the body and uses the status as its code; a 301 that gets this far fails with
// code 301.
CollectionItemResponse UrlCollector::processResponse(const zv::Result<HttpResponse>& answer, bool* readFailed) const {
  *readFailed = false;
  if (!answer.ok()) {
    *readFailed = true;
    // Cause() reaches the error underneath the marker that Collect recognises it by, so the
    // message gives the actual reason.
    const std::string why = answer.error().Cause().Message();
    p_.Logger.Error("URL collector read body failed: " + why);
    ++UrlCounters().readErrors;
    return MakeResult(kStatusFailed, "", kCodeUrlReadBody, "read body failed: " + why);
  }
  const HttpResponse& r = answer.value();
  if (r.status >= 200 && r.status <= 299) return MakeResult(kStatusOK, r.body, 0, "");
  return MakeResult(kStatusFailed, r.body, r.status, StatusText(r.status));
}

// Counts one request per call and one attempt per pass, and leaves on the first success, build
// error, unreadable body or cancellation. Transport errors and answers outside 2xx are tried
// again, a 404 as well as a 503, whatever the method. A failed collection is told through
// out.Response; out.Err is set for cancellation only.
CollectResult UrlCollector::Collect(const ContextPtr& ctx) {
  CollectResult out;
  UrlCollectorCounters& c = UrlCounters();
  ++c.requests;
  auto backoff = std::chrono::milliseconds(200);
  // A wait between attempts that ends early with the context.
  auto wait = [&]() -> bool {
    // Sleeps in steps of at most 10 ms so that a cancelled context is noticed soon. The deadline
    // is fixed before the loop, so the steps do not add up to a longer wait. The waits are 200 ms
    // and then 400 ms, as backoff doubles after each.
    const auto until = std::chrono::steady_clock::now() + backoff;
    while (std::chrono::steady_clock::now() < until) {
      if (ctx->IsDone()) return false;
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
          std::chrono::milliseconds(10), until - std::chrono::steady_clock::now()));
    }
    backoff *= 2;
    return !ctx->IsDone();
  };
  auto cancelled = [&]() {
    ++c.failedCancel;
    // The transport may report a cancellation or deadline while the context holds no error of its
    // own; ErrCanceled() then takes its place, so Err is set either way.
    out.Err = ctx->Err() ? ctx->Err() : ErrCanceled();
    return out;
  };
  for (int attempt = 1; attempt <= 3; ++attempt) {
    ++c.attempts;
    auto req = makeRequest();
    if (!req.ok()) {
      // Not retried: the next attempt would build the same request from the same parameters and
      // fail alike.
      ++c.failedHTTP;
      p_.Logger.Error("URL collector request build failed: " + req.error().Message());
      out.Response = MakeResult(kStatusFailed, "", kCodeUrlBuild, "request build failed: " + req.error().Message());
      return out;
    }
    applyAuth(req.value());
    auto answer = http_->Do(ctx, req.value());
    // Its head came, so it is an answer, whatever became of its body.
    const bool bodyFailed = !answer.ok() && answer.error().Is(ErrResponseBodyUnreadable());
    if (!answer.ok() && !bodyFailed) {
      // Asked before the attempt count, so that a cancellation during the third attempt is counted
      // as one and not as a transport failure.
      if (answer.error().Is(ErrCanceled()) || answer.error().Is(ErrDeadlineExceeded()) || ctx->IsDone())
        return cancelled();
      if (attempt == 3) {
        ++c.failedTransport;
        p_.Logger.Error("URL collector transport error after retries: url=" + RedactURL(req->url) +
                        " err=" + answer.error().Message());
        out.Response = MakeResult(kStatusFailed, "", kCodeUrlTransport, "transport error: " + answer.error().Message());
        return out;
      }
      if (!wait()) return cancelled();
      continue;
    }
    bool readFailed = false;
    CollectionItemResponse r = processResponse(answer, &readFailed);
    if (readFailed) {
      // Counted here as a failed collection and in processResponse as a read error, so both
      // counters rise for one unreadable body.
      ++c.failedHTTP;
      out.Response = std::move(r);
      return out;
    }
    if (r.Status == kStatusOK) {
      ++c.success;
      out.Response = std::move(r);
      return out;
    }
    if (attempt == 3) {
      ++c.failedHTTP;
      // URL and body are redacted for the log, the body with a limit of 2048, while the result
      // below carries the body as it came.
      p_.Logger.Error("URL collector failed response after retries: url=" + RedactURL(req->url) +
                      " code=" + std::to_string(answer->status) + " message=" + StatusText(answer->status) +
                      " body=" + RedactBodyForLogWithLimit(answer->body, 2048));
      out.Response = std::move(r);
      return out;
    }
    if (!wait()) return cancelled();
  }
  return out;  // not reached: the third attempt always returns
}

}  // namespace

// ---------------------------------------------------------------------------

Error UrlParams::FromJson(const json::Value& v) {
  if (!v.IsObject())
    return Error::New(fmt::format("json: cannot unmarshal {} into Go value of type urlParams", json::KindName(v)));
  // Decoded into a fresh object that replaces this one only once d.Err() reports nothing, so a
  // failed decode leaves the old values untouched.
  UrlParams p;
  json::ObjectDecoder d(v, "urlParams");
  d.Field("url", p.Url).Field("method", p.Method).Field("headers", p.Headers).Field("body", p.Body);
  if (Error e = d.Err()) return e;
  *this = std::move(p);
  return {};
}

std::string UrlParams::String() const {
  // Written in the form Go's %+v gives a struct, with blanks between the header lines. URL and
  // headers pass through the redactors first.
  std::string headers = "[";
  const auto lines = RedactHeaderList(Headers);
  for (size_t i = 0; i < lines.size(); ++i) headers += (i ? " " : "") + lines[i];
  headers += "]";
  return "{Url:" + RedactURL(Url) + " Method:" + Method + " Headers:" + headers + " Body:" + Body + "}";
}

UrlCollectorCounters& UrlCounters() {
  // Built on the first call and never moved, which UrlCollectorCounterDb relies on: its records
  // keep the addresses of these fields.
  static UrlCollectorCounters c;
  return c;
}

CCounterDbPtr UrlCollectorCounterDb() {
  static CCounterDbPtr db = [] {
    // Calling UrlCounters() inside this initialiser also completes the counters before the
    // database, so at exit they are destroyed after it and its pointers stay valid until then.
    UrlCollectorCounters& c = UrlCounters();
    auto rec = [](std::atomic<uint64_t>* v, const char* name, const char* help, ScType info) {
      return CCounterRec{v, name, help, "num", false, false, info};
    };
    CCounterDbPtr d = NewCCounterDb("url collector");
    d->Add({rec(&c.requests, "requests", "Total collection requests initiated", kScInfo),
            rec(&c.attempts, "attempts", "Total HTTP attempts (including retries)", kScInfo),
            rec(&c.success, "success", "Successful collections (2xx responses)", kScInfo),
            rec(&c.failedTransport, "failedTransport", "Transport/network errors after retries", kScWarning),
            rec(&c.failedHTTP, "failedHTTP", "HTTP errors (4xx, 5xx) after retries", kScWarning),
            rec(&c.failedCancel, "failedCancel", "Collections failed due to cancellation", kScInfo),
            rec(&c.readErrors, "readErrors", "Errors reading response body", kScWarning)});
    return d;
  }();
  return db;
}

std::string resolveURL(const std::string& url, const Target& target) {
  if (url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0) return url;
  std::string path = url;
  if (!path.empty() && path[0] != '/') path = "/" + path;
  const std::string scheme = target.Protocol.empty() ? "http" : target.Protocol;
  if (target.Port > 0) return scheme + "://" + target.Host + ":" + std::to_string(target.Port) + path;
  return scheme + "://" + target.Host + path;
}

std::string normalizeQueryURL(const std::string& url) {
  const size_t q = url.find('?');
  if (q == std::string::npos) return url;
  const std::string after = url.substr(q + 1);
  // Leaves the URL alone unless the text after '?' holds a byte that has to be escaped. A URL that
  // WireURL refuses is returned unchanged too, so that makeRequest runs into the same refusal and
  // reports it for the text as given.
  if (after.find_first_of("[]\"<>{}\\^`| ") == std::string::npos || !WireURL(url).ok()) return url;
  // The fragment is not part of the query.
  const size_t hash = after.find('#');
  const std::string query = after.substr(0, hash);
  const std::string fragment = hash == std::string::npos ? "" : after.substr(hash);
  // The map sorts parameters by name, and values of one name keep their order: "b=[1]&a=x y&b=2"
  // becomes "a=x+y&b=%5B1%5D&b=2". A device that depends on the order of names sees them moved,
  // but only when the query is encoded anew.
  std::map<std::string, std::vector<std::string>> params;
  size_t i = 0;
  // The bound includes query.size() so that a trailing '&' is handled like any other; the empty
  // pair it leaves is skipped. At the last pair amp is the size, i goes one past it, and the loop
  // ends.
  while (i <= query.size()) {
    size_t amp = query.find('&', i);
    if (amp == std::string::npos) amp = query.size();
    const std::string pair = query.substr(i, amp - i);
    i = amp + 1;
    if (pair.empty() || pair.find(';') != std::string::npos) continue;
    const size_t eq = pair.find('=');
    auto key = QueryUnescape(pair.substr(0, eq));
    // A name without '=' is kept with an empty value, so "flag" is written back as "flag=".
    auto value = QueryUnescape(eq == std::string::npos ? "" : pair.substr(eq + 1));
    // Parameters that do not decode are left out, as a form parser does.
    if (!key || !value) continue;
    params[*key].push_back(*value);
  }
  std::string encoded;
  for (const auto& [k, values] : params)
    for (const auto& v : values) encoded += (encoded.empty() ? "" : "&") + QueryEscape(k) + "=" + QueryEscape(v);
  return url.substr(0, q) + (encoded.empty() ? "" : "?" + encoded) + fragment;
}

CloudHttpClientOptions UrlHttpClientOptions() {
  CloudHttpClientOptions o;
  o.connectTimeout = std::chrono::seconds(10);
  o.keepAlive = std::chrono::seconds(30);
  o.tlsHandshakeTimeout = std::chrono::seconds(10);
  o.expectContinueTimeout = std::chrono::seconds(1);
  o.requestTimeout = std::chrono::seconds(10);
  o.idleConnTimeout = std::chrono::seconds(90);
  o.maxIdleConns = 200;
  o.maxResponseBytes = kUrlMaxBodyBytes;
  o.credentialsToSubdomains = false;
  // A private CA for the devices' own certificates; verification stays on.
  if (const char* ca = std::getenv("ZV_URL_CA_FILE"); ca && *ca) o.caFile = ca;
  return o;
}

std::shared_ptr<HttpClient> SharedUrlHttpClient() {
  static std::shared_ptr<HttpClient> client = [] {
    // Runs once, on first use, so ZV_URL_CA_FILE is read at that moment and later changes to it do
    // not reach this client. A client that cannot start ends in a panic and not in a failed item.
    auto c = std::make_shared<CloudHttpClient>(UrlHttpClientOptions());
    if (Error e = c->Init("tcp")) Panic("URL collector: HTTP client: " + e.Message());
    return c;
  }();
  return client;
}

Result<std::unique_ptr<Collector>> newUrlCollector(const CollectFactoryParams& p) {
  UrlParams params;
  // Missing parameters are parsed as JSON null, which brings them to the same refusal below as a
  // literal null.
  auto doc = json::Parse(p.Ci.Params.empty() ? std::string("null") : p.Ci.Params);
  if (!doc.ok()) return Error::Wrap("url params unmarshal failed", doc.error());
  if (doc->IsNull())
    return Error::New("url params unmarshal failed: json: cannot unmarshal null into Go value of type urlParams");
  if (Error e = params.FromJson(doc.value())) return Error::Wrap("url params unmarshal failed", e);
  // Only presence is checked here. Whether the method is a valid token and the URL can be parsed
  // shows in makeRequest, as a failed result and not as an error of this factory.
  if (params.Url.empty() || params.Method.empty()) return Error::New("url collector: missing url or method");
  // A client supplied by the caller wins, and the shared one is then not even created.
  std::shared_ptr<HttpClient> http = p.Services.Http ? p.Services.Http : SharedUrlHttpClient();
  return std::unique_ptr<Collector>(std::make_unique<UrlCollector>(p, std::move(params), std::move(http)));
}

void RegisterUrlCollector() {
  static std::once_flag once;
  // Repeated calls register the type a single time. Should the registration throw, call_once
  // leaves the flag unset and the next call tries again.
  std::call_once(once, [] { RegisterCollector(kUrlCollectorType, newUrlCollector, UrlCollectorCounterDb()); });
}

}  // namespace zv
