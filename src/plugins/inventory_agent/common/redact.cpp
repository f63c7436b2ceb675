#include "plugins/inventory_agent/common/redact.h"

#include <re2/re2.h>

#include <array>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/utf8.h"
#include "json/json.h"

namespace zv {
namespace {

constexpr std::string_view kRedacted = "<redacted>";

// ---- UTF-8 and text helpers -------------------------------------------------

using utf8::DecodeRune;
using utf8::kRuneError;
using utf8::Rune;
bool IsCont(unsigned char b) { return utf8::IsContinuation(b); }

// A decoded JSON string holds U+FFFD for every byte that is not UTF-8, so
// lengths in redacted forms count those replacements.
std::string ValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    Rune d = DecodeRune(s, i);
    if (d.size == 1 && d.r == kRuneError) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(i, d.size));
    }
    i += d.size;
  }
  return out;
}

// Unicode white space at both ends, as the backend's own tools trim.
std::string_view TrimSpace(std::string_view s) { return utf8::TrimSpace(s); }

// Lower-cases for matching against ASCII word lists. Besides A-Z only the
// Kelvin sign and dotted capital I lower-case to ASCII letters.
std::string LowerForMatch(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    Rune d = DecodeRune(s, i);
    if (d.size > 1 && d.r == 0x212A) {
      out.push_back('k');
    } else if (d.size > 1 && d.r == 0x130) {
      out.push_back('i');
    } else if (d.size == 1) {
      char c = s[i];
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    } else {
      out.append(s.substr(i, d.size));
    }
    i += d.size;
  }
  return out;
}

// ---- what names a secret -----------------------------------------------------

// One list for every place a secret is named: JSON members, header names,
// query and free-text parameters. A name is sensitive when, lower-cased and
// trimmed, it is one of kSecretNames or holds one of kSecretFragments.
constexpr std::array<std::string_view, 7> kSecretNames = {"authorization", "proxy-authorization", "cookie",
                                                          "set-cookie",    "community",           "authpass",
                                                          "privpass"};
constexpr std::array<std::string_view, 8> kSecretFragments = {"token",   "secret", "password", "credential",
                                                              "api-key", "apikey", "api_key",  "pan-key"};

bool IsSensitiveName(std::string_view name) {
  std::string l = LowerForMatch(TrimSpace(name));
  for (auto n : kSecretNames)
    if (l == n) return true;
  for (auto f : kSecretFragments)
    if (l.find(f) != std::string::npos) return true;
  return false;
}

bool IsSensitiveQueryParam(std::string_view name) { return IsSensitiveName(name) || LowerForMatch(name) == "key"; }

std::string RedactHeaderLine(const std::string& line) {
  size_t colon = line.find(':');
  if (colon == std::string::npos) return line;
  std::string_view name(line.data(), colon);
  if (!IsSensitiveHeader(name)) return line;
  std::string out(name);
  out += ": ";
  out += RedactedForm(TrimSpace(std::string_view(line).substr(colon + 1)));
  return out;
}

// ---- URLs, parsed and written the way the backend's tooling does -----------

enum class Enc { Path, Host, Zone, UserPassword, QueryComponent, Fragment };

bool IsAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool ShouldEscape(unsigned char c, Enc mode) {
  if (IsAlnum(c)) return false;
  if (mode == Enc::Host || mode == Enc::Zone) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '[': case ']': case '<': case '>': case '"':
        return false;
      default: break;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?': case '@':
      switch (mode) {
        case Enc::Path: return c == '?';
        case Enc::UserPassword: return c == '@' || c == '/' || c == '?' || c == ':';
        case Enc::QueryComponent: return true;
        case Enc::Fragment: return false;
        default: break;
      }
      break;
    default: break;
  }
  if (mode == Enc::Fragment && (c == '!' || c == '(' || c == ')' || c == '*')) return false;
  return true;
}

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
unsigned Unhex(char c) {
  if (c >= '0' && c <= '9') return unsigned(c - '0');
  if (c >= 'a' && c <= 'f') return unsigned(c - 'a' + 10);
  return unsigned(c - 'A' + 10);
}

std::optional<std::string> Unescape(std::string_view s, Enc mode) {
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return std::nullopt;
      bool pct25 = s.substr(i, 3) == "%25";
      // Hosts may percent-encode only non-ASCII bytes (and "%" in a zone).
      if (mode == Enc::Host && Unhex(s[i + 1]) < 8 && !pct25) return std::nullopt;
      if (mode == Enc::Zone) {
        auto v = static_cast<unsigned char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
        if (!pct25 && v != ' ' && ShouldEscape(v, Enc::Host)) return std::nullopt;
      }
      i += 3;
    } else {
      if ((mode == Enc::Host || mode == Enc::Zone) && c < 0x80 && ShouldEscape(c, mode)) return std::nullopt;
      ++i;
    }
  }
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '%') {
      out.push_back(static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2])));
      i += 3;
    } else {
      out.push_back(s[i] == '+' && mode == Enc::QueryComponent ? ' ' : s[i]);
      ++i;
    }
  }
  return out;
}

std::string Escape(std::string_view s, Enc mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (!ShouldEscape(c, mode)) {
      out.push_back(ch);
    } else if (c == ' ' && mode == Enc::QueryComponent) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

bool ValidEncoded(std::string_view s, Enc mode) {
  for (char ch : s) {
    switch (ch) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '@': case '[': case ']': case '%':
        break;
      default:
        if (ShouldEscape(static_cast<unsigned char>(ch), mode)) return false;
    }
  }
  return true;
}

bool ValidOptionalPort(std::string_view p) {
  if (p.empty()) return true;
  if (p[0] != ':') return false;
  for (char c : p.substr(1))
    if (c < '0' || c > '9') return false;
  return true;
}

bool ValidUserinfo(std::string_view s) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (IsAlnum(c)) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'':
      case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

struct Url {
  std::string scheme, opaque, host, path, rawPath, rawQuery, fragment, rawFragment;
  bool hasUser = false, passwordSet = false;
  std::string username, password;
  bool omitHost = false, forceQuery = false;

  std::string EscapedPath() const {
    if (!rawPath.empty() && ValidEncoded(rawPath, Enc::Path)) {
      auto p = Unescape(rawPath, Enc::Path);
      if (p && *p == path) return rawPath;
    }
    if (path == "*") return "*";
    return Escape(path, Enc::Path);
  }

  std::string EscapedFragment() const {
    if (!rawFragment.empty() && ValidEncoded(rawFragment, Enc::Fragment)) {
      auto f = Unescape(rawFragment, Enc::Fragment);
      if (f && *f == fragment) return rawFragment;
    }
    return Escape(fragment, Enc::Fragment);
  }

  std::string String() const {
    std::string b;
    if (!scheme.empty()) b += scheme + ":";
    if (!opaque.empty()) {
      b += opaque;
    } else {
      if (!scheme.empty() || !host.empty() || hasUser) {
        if (!(omitHost && host.empty() && !hasUser)) {
          if (!host.empty() || !path.empty() || hasUser) b += "//";
          if (hasUser) {
            b += Escape(username, Enc::UserPassword);
            if (passwordSet) b += ":" + Escape(password, Enc::UserPassword);
            b += "@";
          }
          if (!host.empty()) b += Escape(host, Enc::Host);
        }
      }
      std::string p = EscapedPath();
      if (!p.empty() && p[0] != '/' && !host.empty()) b += "/";
      // A relative path whose first segment has a colon would read as a scheme.
      if (b.empty() && p.substr(0, p.find('/')).find(':') != std::string::npos) b += "./";
      b += p;
    }
    if (forceQuery || !rawQuery.empty()) b += "?" + rawQuery;
    if (!fragment.empty()) b += "#" + EscapedFragment();
    return b;
  }
};

std::optional<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    size_t i = host.rfind(']');
    if (i == std::string_view::npos) return std::nullopt;
    if (!ValidOptionalPort(host.substr(i + 1))) return std::nullopt;
    size_t zone = host.substr(0, i).find("%25");
    if (zone != std::string_view::npos) {
      auto h1 = Unescape(host.substr(0, zone), Enc::Host);
      auto h2 = Unescape(host.substr(zone, i - zone), Enc::Zone);
      auto h3 = Unescape(host.substr(i), Enc::Host);
      if (!h1 || !h2 || !h3) return std::nullopt;
      return *h1 + *h2 + *h3;
    }
  } else if (size_t i = host.rfind(':'); i != std::string_view::npos) {
    if (!ValidOptionalPort(host.substr(i))) return std::nullopt;
  }
  return Unescape(host, Enc::Host);
}

bool ParseAuthority(std::string_view authority, Url& u) {
  size_t at = authority.rfind('@');
  auto host = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return false;
  u.host = std::move(*host);
  if (at == std::string_view::npos) return true;
  std::string_view userinfo = authority.substr(0, at);
  if (!ValidUserinfo(userinfo)) return false;
  size_t colon = userinfo.find(':');
  auto user = Unescape(userinfo.substr(0, colon), Enc::UserPassword);
  if (!user) return false;
  u.hasUser = true;
  u.username = std::move(*user);
  if (colon != std::string_view::npos) {
    auto pass = Unescape(userinfo.substr(colon + 1), Enc::UserPassword);
    if (!pass) return false;
    u.passwordSet = true;
    u.password = std::move(*pass);
  }
  return true;
}

// Scheme letters first; any other leading text means no scheme at all.
bool SplitScheme(std::string_view raw, std::string& scheme, std::string_view& rest) {
  rest = raw;
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return true;
      continue;
    }
    if (c == ':') {
      if (i == 0) return false;  // missing protocol scheme
      scheme = LowerForMatch(raw.substr(0, i));
      rest = raw.substr(i + 1);
    }
    return true;
  }
  return true;
}

bool ParseNoFragment(std::string_view raw, Url& u) {
  for (char c : raw)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  if (raw == "*") {
    u.path = "*";
    return true;
  }
  std::string_view rest;
  if (!SplitScheme(raw, u.scheme, rest)) return false;
  if (!rest.empty() && rest.back() == '?' && rest.find('?') == rest.size() - 1) {
    u.forceQuery = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  bool rooted = !rest.empty() && rest[0] == '/';
  if (!rooted) {
    if (!u.scheme.empty()) {
      u.opaque = rest;
      return true;
    }
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) return false;
  }
  if ((!u.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (!ParseAuthority(authority, u)) return false;
  } else if (!u.scheme.empty() && rooted) {
    u.omitHost = true;
  }
  auto path = Unescape(rest, Enc::Path);
  if (!path) return false;
  u.path = std::move(*path);
  if (Escape(u.path, Enc::Path) != rest) u.rawPath = rest;
  return true;
}

std::optional<Url> ParseURL(std::string_view raw) {
  size_t hash = raw.find('#');
  Url u;
  if (!ParseNoFragment(raw.substr(0, hash), u)) return std::nullopt;
  if (hash == std::string_view::npos || hash + 1 == raw.size()) return u;
  std::string_view frag = raw.substr(hash + 1);
  auto f = Unescape(frag, Enc::Fragment);
  if (!f) return std::nullopt;
  u.fragment = std::move(*f);
  if (Escape(u.fragment, Enc::Fragment) != frag) u.rawFragment = frag;
  return u;
}

using QueryValues = std::map<std::string, std::vector<std::string>>;

// Pairs holding ";" or a bad escape are dropped, as the backend's parser does.
QueryValues ParseQuery(std::string_view q) {
  QueryValues m;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    auto key = Unescape(pair.substr(0, eq), Enc::QueryComponent);
    auto value = Unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1),
                          Enc::QueryComponent);
    if (!key || !value) continue;
    m[std::move(*key)].push_back(std::move(*value));
  }
  return m;
}

std::string EncodeQuery(const QueryValues& m) {
  std::string out;
  for (const auto& [k, vs] : m) {
    std::string key = Escape(k, Enc::QueryComponent);
    for (const auto& v : vs) {
      if (!out.empty()) out += '&';
      out += key + "=" + Escape(v, Enc::QueryComponent);
    }
  }
  return out;
}

// ---- JSON -----------------------------------------------------------------------

// Strings and keys as valid UTF-8. Numbers keep the text they were written
// with: converting them would fail on values no double holds (1e999).
void Normalize(json::Value& v) {
  switch (v.type()) {
    case json::Value::Type::String:
      v = json::Value(ValidUTF8(v.Text()));
      return;
    case json::Value::Type::Array:
      for (auto& e : v.AsArray()) Normalize(e);
      return;
    case json::Value::Type::Object:
      for (auto& [k, val] : v.AsObject()) {
        k = ValidUTF8(k);
        Normalize(val);
      }
      return;
    default:
      return;
  }
}

void RedactValue(json::Value& v);

// Whatever sits under a secret's name is hidden, whatever its type: a
// passphrase written as a number or inside a list is still a passphrase. An
// object (credentials) keeps its other members readable.
void RedactSecret(json::Value& v) {
  switch (v.type()) {
    case json::Value::Type::String:
    case json::Value::Type::Number:
      v = json::Value(RedactedForm(v.Text()));
      return;
    case json::Value::Type::Array:
      for (auto& e : v.AsArray()) RedactSecret(e);
      return;
    case json::Value::Type::Object:
      RedactValue(v);
      return;
    default:
      return;
  }
}

void RedactHeaders(json::Value& v) {
  if (v.IsArray()) {
    for (auto& e : v.AsArray()) {
      if (e.IsString()) e = json::Value(RedactHeaderLine(e.Text()));
      else RedactValue(e);
    }
  } else if (v.IsObject()) {
    for (auto& [name, value] : v.AsObject()) {
      if (IsSensitiveName(name)) RedactSecret(value);
      else RedactValue(value);
    }
  } else {
    RedactValue(v);
  }
}

void RedactValue(json::Value& v) {
  switch (v.type()) {
    case json::Value::Type::String:
      // Any string may be a URL with credentials, not only the members named so.
      if (v.Text().find('@') != std::string::npos) v = json::Value(MaskUserInfo(v.Text()));
      return;
    case json::Value::Type::Array:
      for (auto& e : v.AsArray()) RedactValue(e);
      return;
    case json::Value::Type::Object:
      for (auto& [k, val] : v.AsObject()) {
        if (IsSensitiveName(k)) {
          RedactSecret(val);
        } else if (k == "url" || k == "urlFormat") {
          if (val.IsString()) val = json::Value(RedactURL(val.Text()));
          else RedactValue(val);
        } else if (k == "headers" || k == "httpHeaders") {
          RedactHeaders(val);
        } else {
          RedactValue(val);
        }
      }
      return;
    default:
      return;
  }
}

std::string RedactParsed(json::Value& parsed) {
  Normalize(parsed);
  json::Value v = json::SortKeys(parsed);
  RedactValue(v);
  return json::WriteIndent(v, "\t");
}

// ---- free text --------------------------------------------------------------------

// The secret names of the list above as a pattern: in free text any word
// holding one of them names a secret.
std::string SecretWordPattern(bool withAuthorization = true) {
  std::string alt;
  auto add = [&](std::string_view w) {
    if (!withAuthorization && w.find("authorization") != std::string_view::npos) return;
    if (!alt.empty()) alt += '|';
    for (char c : w) {
      if (c == '-' || c == '_') alt += "[-_]";
      else alt += c;
    }
  };
  for (auto w : kSecretNames) add(w);
  for (auto w : kSecretFragments) add(w);
  return "[\\w-]*(?:" + alt + ")[\\w-]*";
}

struct FreeTextPatterns {
  static RE2::Options Opts() {
    RE2::Options o;
    // Latin-1 so that a secret holding bytes that are not UTF-8 is matched whole.
    o.set_encoding(RE2::Options::EncodingLatin1);
    return o;
  }
  const std::string word = SecretWordPattern();
  RE2 authorization{R"((?i)(authorization\s*[:=]\s*(?:bearer|basic)\s+)([^\s",;]+))", Opts()};
  // A quoted value is taken whole, blanks and all.
  RE2 parameter{R"((?i)\b()" + word + R"(|key)\s*=\s*("(?:[^"\\]|\\[\s\S])*"?|'[^']*'?|[^&\s",;]+))", Opts()};
  // The value may run to the end of a text cut short, and may hold escaped quotes.
  RE2 quoted{R"re((?i)("?)re" + word + R"re("?\s*:\s*")((?:[^"\\]|\\[\s\S])*\\?)("|$))re", Opts()};
  // "Name: value" header lines, on their own or inside a JSON string. The
  // authorization names are left to the pattern above, which keeps the scheme.
  RE2 headerLine{R"((?i)\b()" + SecretWordPattern(false) +
                     R"()([ \t]*:[ \t]*)([^\s"<\\](?:[^"\r\n\\]|\\[^\r\n]|"[^,\]}\r\n])*))",
                 Opts()};
  // User information: everything up to the last "@" of the authority; also
  // with JSON-escaped slashes, and with no scheme letters (URL templates).
  RE2 userInfo{R"((:(?:\\?/){2})[^/?#\s"'<>\\]*@)", Opts()};
  // An authority cut off by the end of the text may be user information
  // whose "@" is missing.
  RE2 cutAuthority{R"((:(?:\\?/){2})[^/?#\s"'<>\\]+$)", Opts()};
};

const FreeTextPatterns& Patterns() {
  static const FreeTextPatterns p;
  return p;
}

constexpr std::string_view kUserInfoMask = "%3Credacted%3E:%3Credacted%3E";

bool IsIdentChar(char c) { return IsAlnum(static_cast<unsigned char>(c)) || c == '_' || c == '-'; }

bool StartsWith(std::string_view s, size_t i, std::string_view prefix) {
  return i <= s.size() && s.substr(i).starts_with(prefix);
}

// Whether the secret word ending at `i` of the lower-cased text is followed
// by a value that was replaced (or holds no secret: empty, null, an object
// whose members are checked on their own).
bool ValueHidden(std::string_view s, size_t i) {
  auto blanks = [&] {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  };
  auto quote = [&]() -> char {
    if (i < s.size() && (s[i] == '"' || s[i] == '\'')) return s[i++];
    if (StartsWith(s, i, "\\\"")) {
      i += 2;
      return '"';
    }
    return 0;
  };
  while (i < s.size() && IsIdentChar(s[i])) ++i;
  quote();
  blanks();
  if (i >= s.size() || (s[i] != ':' && s[i] != '=')) return false;
  ++i;
  blanks();
  if (char q = quote(); q && i < s.size() && s[i] == q) return true;
  for (std::string_view scheme : {"bearer ", "basic "}) {
    if (StartsWith(s, i, scheme)) {
      i += scheme.size();
      blanks();
    }
  }
  for (std::string_view ok : {"<redacted>", "%3credacted%3e", "\\u003credacted\\u003e", "{", "null", "true", "false"})
    if (StartsWith(s, i, ok)) return true;
  return false;
}

// Every "@" after a "://" must follow the mask, up to where that URL surely
// ends. Blanks and slashes do not end it: user information holding them is
// broken but still a secret.
bool UserInfoHidden(std::string_view s) {
  std::string_view mask = "%3credacted%3e:%3credacted%3e";
  for (std::string_view sep : {"://", ":\\/\\/"}) {
    for (size_t at = s.find(sep); at != std::string_view::npos; at = s.find(sep, at + 1)) {
      for (size_t i = at + sep.size(); i < s.size(); ++i) {
        char c = s[i];
        if (c == '\n' || c == '\r' || c == '\'' || c == '<' || c == '>' || c == '?' || c == '#' ||
            (c == '"' && s[i - 1] != '\\'))
          break;
        if (c == '@' && !(i >= mask.size() && s.substr(i - mask.size(), mask.size()) == mask)) return false;
      }
    }
  }
  return true;
}

// Free text after the patterns is trusted only when every secret word in it
// is followed by a replaced value and every URL's user information is masked.
bool Confident(std::string_view redacted) {
  std::string l;
  l.reserve(redacted.size());
  for (char c : redacted) l.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  for (const auto& list : {std::vector<std::string_view>(kSecretNames.begin(), kSecretNames.end()),
                           std::vector<std::string_view>(kSecretFragments.begin(), kSecretFragments.end())})
    for (auto w : list)
      for (size_t at = l.find(w); at != std::string::npos; at = l.find(w, at + 1))
        if (!ValueHidden(l, at + w.size())) return false;
  return UserInfoHidden(l);
}

// The cut never splits a multi-byte character.
size_t CutPoint(std::string_view s, size_t limit) {
  for (size_t back = 1; back <= 3 && back <= limit; ++back) {
    size_t start = limit - back;
    Rune d = DecodeRune(s, start);
    if (d.size > 1) return start + d.size > limit ? start : limit;
    if (!IsCont(static_cast<unsigned char>(s[start]))) break;
  }
  return limit;
}

}  // namespace

std::string RedactedForm(std::string_view v) {
  if (v.empty()) return "";
  return std::string(kRedacted) + ":len=" + std::to_string(v.size());
}

bool IsSensitiveHeader(std::string_view name) { return IsSensitiveName(name); }

std::map<std::string, std::string> RedactHeaderMap(const std::map<std::string, std::string>& headers) {
  std::map<std::string, std::string> out = headers;
  for (auto& [k, v] : out)
    if (IsSensitiveHeader(k)) v = RedactedForm(v);
  return out;
}

std::vector<std::string> RedactHeaderList(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  out.reserve(lines.size());
  for (const auto& l : lines) out.push_back(RedactHeaderLine(l));
  return out;
}

std::string RedactURL(std::string_view text) {
  if (text.empty()) return std::string(text);
  // The URL grammar accepts almost any text as a relative reference or an
  // opaque URL ("Cookie: x" has the scheme "cookie"). Only text shaped like
  // an address is trusted to the parser; the rest (templates, broken URLs,
  // whatever else a caller passes) is masked as free text.
  if (text.find_first_of(" \"'<>{}\\\t\n\r\v\f") != std::string_view::npos) return RedactFreeText(text);
  auto u = ParseURL(text);
  if (!u || (u->scheme.empty() && text[0] != '/')) return RedactFreeText(text);
  if (u->hasUser) {
    u->username = u->password = std::string(kRedacted);
    u->passwordSet = true;
  }
  QueryValues q = ParseQuery(u->rawQuery);
  bool changed = false;
  for (auto& [k, vs] : q) {
    if (!IsSensitiveQueryParam(k)) continue;
    vs = {std::string(kRedacted)};
    changed = true;
  }
  if (changed) u->rawQuery = EncodeQuery(q);
  std::string out = u->String();
  // An opaque URL has no structure to trust beyond its query.
  if (!u->opaque.empty() && !Confident(out)) return RedactFreeText(text);
  return out;
}

std::string RedactJSON(std::string_view bytes) {
  auto parsed = json::Parse(bytes);
  if (!parsed.ok()) return RedactFreeText(bytes);
  return RedactParsed(*parsed);
}

std::string MaskUserInfo(std::string_view text) {
  std::string out(text);
  RE2::GlobalReplace(&out, Patterns().userInfo, "\\1" + std::string(kUserInfoMask) + "@");
  return out;
}

std::string RedactFreeText(std::string_view text) {
  const auto& p = Patterns();
  std::string out(text);
  RE2::GlobalReplace(&out, p.authorization, R"(\1<redacted>)");
  RE2::GlobalReplace(&out, p.parameter, R"(\1=<redacted>)");
  RE2::GlobalReplace(&out, p.quoted, R"(\1<redacted>\3)");
  RE2::GlobalReplace(&out, p.headerLine, R"(\1\2<redacted>)");
  out = MaskUserInfo(out);
  RE2::GlobalReplace(&out, p.cutAuthority, "\\1" + std::string(kUserInfoMask));
  if (!Confident(out)) return Unredactable(text);
  return out;
}

std::string Unredactable(std::string_view text) { return fmt::format("<unredactable: {} bytes>", text.size()); }

std::string RedactBodyForLogWithLimit(std::string_view text, int limit) {
  if (text.empty()) return std::string();
  std::string_view trimmed = TrimSpace(text);
  auto parsed = json::Parse(trimmed);
  std::string out = parsed.ok() ? RedactParsed(*parsed) : RedactFreeText(text);
  if (limit > 0 && out.size() > static_cast<size_t>(limit)) {
    out.resize(CutPoint(out, static_cast<size_t>(limit)));
    out += "...(truncated)";
  }
  return out;
}

}  // namespace zv
