#pragma once
// Redaction of secrets before text reaches a log line or an error report:
// header maps and lines, URLs, JSON documents and free text. Pure functions,
// safe from any thread; an input that cannot be understood comes back as it
// went in.
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace zv {

// Every caller in the agent cuts logged bodies at this many bytes.
inline constexpr int kBodyLogLimit = 2048;

// "<redacted>:len=N" with N the byte length of v; "" for an empty v.
std::string RedactedForm(std::string_view v);

// Authorization, cookies and any name holding token, secret, password,
// credential, api-key, apikey or pan-key (blanks trimmed, any case).
bool IsSensitiveHeader(std::string_view name);

// Same keys; values of sensitive headers replaced by their redacted form.
std::map<std::string, std::string> RedactHeaderMap(const std::map<std::string, std::string>& headers);

// "Name: value" lines; a sensitive line becomes "Name: " + redacted form of
// the trimmed value. Lines without a colon are kept.
std::vector<std::string> RedactHeaderList(const std::vector<std::string>& lines);

// User information and sensitive query parameters replaced. The query is
// rewritten (names sorted, values form-encoded) only when a parameter was
// replaced. The URL comes back in its normalised written form.
std::string RedactURL(std::string_view text);

// Sensitive members replaced, then re-encoded with sorted keys, a tab per
// level and numbers as doubles. Input that is not JSON comes back unchanged.
std::string RedactJSON(std::string_view bytes);

// The three free-text patterns (authorization lines, key=value parameters,
// "key": "value" pairs) applied in that order.
std::string RedactFreeText(std::string_view text);

// JSON bodies through RedactJSON, anything else through RedactFreeText; a
// result over a positive limit is cut at a character boundary at or below
// it and marked "...(truncated)".
std::string RedactBodyForLogWithLimit(std::string_view text, int limit);

}  // namespace zv
