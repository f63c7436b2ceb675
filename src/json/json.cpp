/*
 * Parses JSON text into Value trees and writes them back. Parse runs a recursive-descent Parser
 * whose single cursor moves through the text; a step that fails returns an Error that its callers
 * pass straight up, so the first failure ends the parse. Numbers stay as their literal text until
 * a getter converts them, which lets Write return them digit for digit. Objects keep their members
 * in order, duplicates included, and Find and SortKeys both let the last one count. With keepRaw,
 * parsed values also record their span in a shared copy of the source.
 */
#include "json/json.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/utf8.h"

namespace zv::json {

Value::Value(double d) : type_(Type::Number), text_(FormatFloat(d)) {}

const Value* Value::Find(std::string_view key) const {
  // Searched from the back because Set appends: in {"a":1,"a":2} the key a yields 2.
  for (auto it = object_.rbegin(); it != object_.rend(); ++it)
    if (it->first == key) return &it->second;
  return nullptr;
}

namespace {
// Judges the spelling, not the value: 1.0 and 1e3 are whole numbers but are refused as integers.
bool IsIntegerLiteral(const std::string& t) {
  return t.find_first_of(".eE") == std::string::npos;
}
}  // namespace

Result<int64_t> Value::GetInt64() const {
  if (type_ != Type::Number) return Error::New("json: cannot unmarshal non-number into an integer");
  if (!IsIntegerLiteral(text_)) return Error::New("json: cannot unmarshal number " + text_ + " into an integer");
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text_.data(), text_.data() + text_.size(), v);
  // from_chars stops at what it cannot use, so both the error code and the end pointer are
  // checked; 9223372036854775808, one above the maximum, fails by range.
  if (ec != std::errc() || p != text_.data() + text_.size())
    return Error::New("json: cannot unmarshal number " + text_ + " into a 64-bit integer");
  return v;
}

Result<uint64_t> Value::GetUint64() const {
  if (type_ != Type::Number) return Error::New("json: cannot unmarshal non-number into an unsigned integer");
  // The sign is tested by hand, so -0 is refused here although GetInt64 reads it as 0.
  if (!IsIntegerLiteral(text_) || text_[0] == '-')
    return Error::New("json: cannot unmarshal number " + text_ + " into an unsigned integer");
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(text_.data(), text_.data() + text_.size(), v);
  if (ec != std::errc() || p != text_.data() + text_.size())
    return Error::New("json: cannot unmarshal number " + text_ + " into an unsigned 64-bit integer");
  return v;
}

Result<double> Value::GetDouble() const {
  if (type_ != Type::Number) return Error::New("json: cannot unmarshal non-number into a number");
  double v = 0;
  auto [p, ec] = std::from_chars(text_.data(), text_.data() + text_.size(), v);
  if (ec != std::errc() || p != text_.data() + text_.size())
    return Error::New("json: cannot unmarshal number " + text_ + " into a 64-bit float");
  return v;
}

// Numbers compare by text, so 1 and 1.0 differ, and objects compare member by member in order, so
// the same members in another order are unequal. Kept source spans play no part.
bool Value::operator==(const Value& o) const {
  if (type_ != o.type_) return false;
  switch (type_) {
    case Type::Null: return true;
    case Type::Bool: return bool_ == o.bool_;
    case Type::Array: return array_ == o.array_;
    case Type::Object: return object_ == o.object_;
    default: return text_ == o.text_;
  }
}

// Uses the shortest digits that read back as the same double, plain from 1e-6 up to but not
// including 1e21 and with an exponent outside: 0.000001 stays fixed, 1e21 becomes 1e+21.
std::string FormatFloat(double d) {
  if (std::isnan(d) || std::isinf(d)) return "null";  // JSON has no such numbers
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  char buf[64];
  double a = std::fabs(d);
  if (a < 1e-6 || a >= 1e21) {
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string s(buf, p);
    // "1e-07" -> "1e-7"
    auto e = s.find('e');
    // to_chars writes at least two exponent digits; only a leading zero goes, so 1e+21 is left
    // alone.
    if (e != std::string::npos && e + 3 < s.size() && s[e + 2] == '0')
      s.erase(e + 2, 1);
    return s;
  }
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, p);
}

void AppendString(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out.push_back('"');
  size_t i = 0, start = 0;
  auto flush = [&](size_t upto) {
    out.append(s.data() + start, upto - start);
  };
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
      ++i;
      continue;
    }
    if (c < 0x80) {
      flush(i);
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 0xF]);
      }
      ++i;
      start = i;
      continue;
    }
    // Multi-byte: each byte that is not part of a valid sequence becomes U+FFFD.
    const utf8::Rune d = utf8::DecodeRune(s, i);
    const char32_t r = d.r;
    const size_t n = d.size;
    if (utf8::IsInvalid(d)) {
      flush(i);
      out += "\\ufffd";
      ++i;
      start = i;
      continue;
    }
    // U+2028 and U+2029 are legal in JSON strings but end a line in older JavaScript, so they are
    // written as escapes.
    if (r == 0x2028 || r == 0x2029) {
      flush(i);
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
      i += n;
      start = i;
      continue;
    }
    i += n;
  }
  flush(i);
  out.push_back('"');
}

namespace {

// An empty indent means compact output: no newlines and no space after the colon. depth counts the
// enclosing containers, so members go at depth + 1 and the closing bracket at depth. Empty
// containers stay [] and {} in both forms.
void WriteTo(std::string& out, const Value& v, std::string_view indent, int depth) {
  auto newline = [&](int d) {
    out.push_back('\n');
    for (int k = 0; k < d; ++k) out.append(indent);
  };
  switch (v.type()) {
    case Value::Type::Null: out += "null"; break;
    case Value::Type::Bool: out += v.AsBool() ? "true" : "false"; break;
    case Value::Type::Number:
    case Value::Type::Raw: out += v.Text(); break;
    case Value::Type::String: AppendString(out, v.Text()); break;
    case Value::Type::Array: {
      const auto& a = v.AsArray();
      out.push_back('[');
      for (size_t i = 0; i < a.size(); ++i) {
        if (i) out.push_back(',');
        if (!indent.empty()) newline(depth + 1);
        WriteTo(out, a[i], indent, depth + 1);
      }
      if (!indent.empty() && !a.empty()) newline(depth);
      out.push_back(']');
      break;
    }
    case Value::Type::Object: {
      const auto& o = v.AsObject();
      out.push_back('{');
      for (size_t i = 0; i < o.size(); ++i) {
        if (i) out.push_back(',');
        if (!indent.empty()) newline(depth + 1);
        AppendString(out, o[i].first);
        out.push_back(':');
        if (!indent.empty()) out.push_back(' ');
        WriteTo(out, o[i].second, indent, depth + 1);
      }
      if (!indent.empty() && !o.empty()) newline(depth);
      out.push_back('}');
      break;
    }
  }
}

}  // namespace

// Holds the cursor pos_ over s_. A parse method leaves pos_ just past what it read on success; on
// failure pos_ stays where the parse stopped and gives Fail its offset. s_ is only a view, so the
// text must outlive the parser.
class Parser {
 public:
  Parser(std::string_view s, int maxDepth, std::shared_ptr<const std::string> src)
      : s_(s), maxDepth_(maxDepth), src_(std::move(src)) {}

  Result<Value> Document() {
    Value v;
    if (auto e = ParseValue(v, 0)) return e;
    SkipWs();
    if (pos_ != s_.size()) return Fail("invalid character after top-level value");
    return v;
  }

 private:
  Error Fail(const std::string& what) {
    return Error::New(fmt::format("json: {} at offset {}", what, pos_));
  }
  void SkipWs() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }
  // Tests only the prefix: truex passes here, and the caller fails on the x left over.
  bool Literal(std::string_view lit) {
    if (s_.substr(pos_, lit.size()) != lit) return false;
    pos_ += lit.size();
    return true;
  }

  Error ParseValue(Value& out, int depth) {
    SkipWs();
    size_t start = pos_;
    // The span is stored after ParseBare, since that assigns a whole new Value to out. It starts
    // after the leading whitespace.
    Error e = ParseBare(out, depth);
    if (!e && src_) {
      out.src_ = src_;
      out.rawOff_ = start;
      out.rawLen_ = pos_ - start;
    }
    return e;
  }

  Error ParseBare(Value& out, int depth) {
    if (pos_ >= s_.size()) return Fail("unexpected end of JSON input");
    char c = s_[pos_];
    switch (c) {
      // Only containers deepen the count, and they do so on entry: with a maximum of 1, [1] parses
      // and [[1]] fails at the inner bracket. The limit bounds the recursion and so the stack.
      case '{': return ParseObject(out, depth + 1);
      case '[': return ParseArray(out, depth + 1);
      case '"': {
        std::string str;
        if (auto e = ParseString(str)) return e;
        out = Value(std::move(str));
        return {};
      }
      case 't':
        if (Literal("true")) { out = Value(true); return {}; }
        return Fail("invalid literal");
      case 'f':
        if (Literal("false")) { out = Value(false); return {}; }
        return Fail("invalid literal");
      case 'n':
        if (Literal("null")) { out = Value(); return {}; }
        return Fail("invalid literal");
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return ParseNumber(out);
        return Fail(fmt::format("invalid character {}", Quote1(c)));
    }
  }

  static std::string Quote1(char c) {
    auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7f) return fmt::format("'{}'", c);
    return fmt::format("0x{:02x}", u);
  }

  Error ParseNumber(Value& out) {
    size_t start = pos_;
    auto digit = [&] { return pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9'; };
    if (s_[pos_] == '-') ++pos_;
    if (!digit()) return Fail("invalid number");
    // A leading zero ends the integer part, so 01 reads as 0 and the leftover 1 makes the caller
    // fail.
    if (s_[pos_] == '0') {
      ++pos_;
    } else {
      while (digit()) ++pos_;
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (!digit()) return Fail("invalid number");
      while (digit()) ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (!digit()) return Fail("invalid number");
      while (digit()) ++pos_;
    }
    out = Value::NumberText(std::string(s_.substr(start, pos_ - start)));
    return {};
  }

  // Writes code point r as one to four bytes: a lead byte with the top bits, then six bits per
  // following byte. U+1F600 becomes F0 9F 98 80.
  static void AppendUtf8(std::string& o, uint32_t r) {
    if (r < 0x80) {
      o.push_back(char(r));
    } else if (r < 0x800) {
      o.push_back(char(0xC0 | (r >> 6)));
      o.push_back(char(0x80 | (r & 0x3F)));
    } else if (r < 0x10000) {
      o.push_back(char(0xE0 | (r >> 12)));
      o.push_back(char(0x80 | ((r >> 6) & 0x3F)));
      o.push_back(char(0x80 | (r & 0x3F)));
    } else {
      o.push_back(char(0xF0 | (r >> 18)));
      o.push_back(char(0x80 | ((r >> 12) & 0x3F)));
      o.push_back(char(0x80 | ((r >> 6) & 0x3F)));
      o.push_back(char(0x80 | (r & 0x3F)));
    }
  }

  // Moves pos_ only when all four digits are valid; on failure r may hold a partial value that
  // must not be used.
  bool Hex4(uint32_t& r) {
    if (pos_ + 4 > s_.size()) return false;
    r = 0;
    for (int k = 0; k < 4; ++k) {
      char h = s_[pos_ + k];
      r <<= 4;
      if (h >= '0' && h <= '9') r |= uint32_t(h - '0');
      else if (h >= 'a' && h <= 'f') r |= uint32_t(h - 'a' + 10);
      else if (h >= 'A' && h <= 'F') r |= uint32_t(h - 'A' + 10);
      else return false;
    }
    pos_ += 4;
    return true;
  }

  // Collects ordinary bytes in runs and decodes escapes between them. Bytes below 0x20 are refused
  // unescaped, while bytes from 0x80 up pass without a UTF-8 check; AppendString replaces invalid
  // ones on output.
  Error ParseString(std::string& out) {
    ++pos_;  // opening quote
    for (;;) {
      size_t run = pos_;
      while (pos_ < s_.size() && s_[pos_] != '"' && s_[pos_] != '\\' && static_cast<unsigned char>(s_[pos_]) >= 0x20)
        ++pos_;
      out.append(s_.data() + run, pos_ - run);
      if (pos_ >= s_.size()) return Fail("unexpected end of JSON input");
      char c = s_[pos_];
      if (c == '"') {
        ++pos_;
        return {};
      }
      if (c != '\\') return Fail("invalid character in string literal");
      ++pos_;
      if (pos_ >= s_.size()) return Fail("unexpected end of JSON input");
      char e = s_[pos_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          uint32_t r;
          if (!Hex4(r)) return Fail("invalid escape in string literal");
          if (r >= 0xD800 && r < 0xDC00) {
            uint32_t lo;
            size_t save = pos_;
            if (pos_ + 2 <= s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u') {
              pos_ += 2;
              if (Hex4(lo) && lo >= 0xDC00 && lo < 0xE000) {
                r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
              } else {
                pos_ = save;
                r = 0xFFFD;
              }
            } else {
              r = 0xFFFD;
            }
          } else if (r >= 0xDC00 && r < 0xE000) {
            r = 0xFFFD;
          }
          AppendUtf8(out, r);
          break;
        }
        default: return Fail("invalid escape in string literal");
      }
    }
  }

  Error ParseArray(Value& out, int depth) {
    if (depth > maxDepth_) return Fail("exceeded max depth");
    ++pos_;
    Value arr = Value::MakeArray();
    SkipWs();
    // The empty array is handled only here, so in [1,] the ] after the comma reaches ParseBare and
    // is refused.
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      out = std::move(arr);
      return {};
    }
    for (;;) {
      Value elem;
      if (auto e = ParseValue(elem, depth)) return e;
      arr.Push(std::move(elem));
      SkipWs();
      if (pos_ >= s_.size()) return Fail("unexpected end of JSON input");
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == ']') {
        ++pos_;
        out = std::move(arr);
        return {};
      }
      return Fail("invalid character after array element");
    }
  }

  Error ParseObject(Value& out, int depth) {
    if (depth > maxDepth_) return Fail("exceeded max depth");
    ++pos_;
    Value obj = Value::MakeObject();
    SkipWs();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      out = std::move(obj);
      return {};
    }
    for (;;) {
      SkipWs();
      if (pos_ >= s_.size()) return Fail("unexpected end of JSON input");
      // Also refuses a trailing comma: in {"a":1,} the } stands where a key must start.
      if (s_[pos_] != '"') return Fail("invalid character looking for beginning of object key string");
      std::string key;
      if (auto e = ParseString(key)) return e;
      SkipWs();
      if (pos_ >= s_.size()) return Fail("unexpected end of JSON input");
      if (s_[pos_] != ':') return Fail("invalid character after object key");
      ++pos_;
      Value member;
      if (auto e = ParseValue(member, depth)) return e;
      obj.Set(std::move(key), std::move(member));
      SkipWs();
      if (pos_ >= s_.size()) return Fail("unexpected end of JSON input");
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == '}') {
        ++pos_;
        out = std::move(obj);
        return {};
      }
      return Fail("invalid character after object key:value pair");
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
  int maxDepth_;
  std::shared_ptr<const std::string> src_;
};

std::string Write(const Value& v) {
  std::string out;
  WriteTo(out, v, "", 0);
  return out;
}

std::string WriteIndent(const Value& v, std::string_view indent) {
  std::string out;
  WriteTo(out, v, indent, 0);
  return out;
}

// Parses first only to validate, then strips whitespace from the original text, so number
// spellings, escapes and duplicate keys survive as written.
Result<std::string> Compact(std::string_view text) {
  auto v = Parse(text);
  if (!v.ok()) return v.error();
  std::string out;
  out.reserve(text.size());
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      out.push_back(c);
      // Takes the character after a backslash along, so that the quote in \" does not end the
      // string.
      if (c == '\\' && i + 1 < text.size()) {
        out.push_back(text[++i]);
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '"') inString = true;
    out.push_back(c);
  }
  return out;
}

// Rebuilds objects in byte order of their keys, at all depths; arrays keep their order. The map
// holds pointers into v, and a later duplicate overwrites the earlier, so {"b":1,"a":2,"b":3}
// becomes {"a":2,"b":3}.
Value SortKeys(const Value& v) {
  if (v.IsArray()) {
    Value out = Value::MakeArray();
    for (const auto& e : v.AsArray()) out.Push(SortKeys(e));
    return out;
  }
  if (!v.IsObject()) return v;
  std::map<std::string, const Value*> sorted;
  for (const auto& [k, val] : v.AsObject()) sorted[k] = &val;
  Value out = Value::MakeObject();
  for (const auto& [k, val] : sorted) out.Set(k, SortKeys(*val));
  return out;
}

Result<Value> Parse(std::string_view text, int maxDepth, bool keepRaw) {
  if (!keepRaw) return Parser(text, maxDepth, nullptr).Document();
  // The copy is shared with the parsed values, so their spans remain valid after the caller's text
  // is gone.
  auto src = std::make_shared<const std::string>(text);
  return Parser(*src, maxDepth, src).Document();
}

}  // namespace zv::json
