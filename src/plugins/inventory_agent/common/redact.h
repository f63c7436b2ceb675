#pragma once
// Redaction of secrets before text reaches a log line, an error report or a
// control answer: header maps and lines, URLs, JSON documents and free text.
// Pure functions, safe from any thread. They never hand a secret back: text
// that can be neither parsed nor masked with confidence is replaced whole by
// "<unredactable: N bytes>".
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace zv {

// Every caller in the agent cuts logged bodies at this many bytes.
inline constexpr int kBodyLogLimit = 2048;

// "<redacted>:len=N" with N the byte length of v; "" for an empty v.
std::string RedactedForm(std::string_view v);

// Authorization, cookies, community, authPass, privPass and any name holding
// token, secret, password, credential, api-key, apikey, api_key or pan-key
// (blanks trimmed, any case). JSON members, query parameters and free-text
// keys are judged by the same list.
bool IsSensitiveHeader(std::string_view name);

// Same keys; values of sensitive headers replaced by their redacted form.
std::map<std::string, std::string> RedactHeaderMap(const std::map<std::string, std::string>& headers);

// "Name: value" lines; a sensitive line becomes "Name: " + redacted form of
// the trimmed value. Lines without a colon are kept.
std::vector<std::string> RedactHeaderList(const std::vector<std::string>& lines);

// User information and sensitive query parameters replaced. The query is
// rewritten (names sorted, values form-encoded) only when a parameter was
// replaced. The URL comes back in its normalised written form; text that is
// not a URL (a URL template, a broken URL) goes through RedactFreeText.
std::string RedactURL(std::string_view text);

// The user information of every URL in the text ("scheme://user:pass@")
// replaced by %3Credacted%3E:%3Credacted%3E, templates included.
std::string MaskUserInfo(std::string_view text);

// Sensitive members replaced (whatever their type), "url" and "urlFormat"
// through RedactURL, the user information of URLs in any string masked; then
// re-encoded with sorted keys, a tab per level and every number as written.
// Input that is not JSON goes through RedactFreeText.
std::string RedactJSON(std::string_view bytes);

// The free-text patterns (authorization lines, key=value parameters,
// "key": "value" pairs, "Name: value" header lines, URL user information)
// applied in that order. When a secret name is left with a value that was
// not replaced, or a URL with unmasked user information, the whole text is
// unredactable.
std::string RedactFreeText(std::string_view text);

// "<unredactable: N bytes>" with N the byte length of text.
std::string Unredactable(std::string_view text);

// JSON bodies through RedactJSON, anything else through RedactFreeText; a
// result over a positive limit is cut at a character boundary at or below
// it and marked "...(truncated)".
std::string RedactBodyForLogWithLimit(std::string_view text, int limit);

}  // namespace zv
