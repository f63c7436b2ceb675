#pragma once
// The JSON value used across the agent. Objects keep their members in the
// order they were added (records are written in declaration order; code that
// renders a map adds its keys sorted). Numbers keep their literal text, so a
// decode into a typed field can refuse "1.0" for an integer or an overflow.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace zv::json {

class Value {
 public:
  enum class Type { Null, Bool, Number, String, Array, Object, Raw };
  using Array = std::vector<Value>;
  using Member = std::pair<std::string, Value>;
  using Object = std::vector<Member>;

  Value() = default;  // null
  Value(std::nullptr_t) {}
  Value(bool b) : type_(Type::Bool), bool_(b) {}
  Value(int v) : type_(Type::Number), text_(std::to_string(v)) {}
  Value(long v) : type_(Type::Number), text_(std::to_string(v)) {}
  Value(long long v) : type_(Type::Number), text_(std::to_string(v)) {}
  Value(unsigned v) : type_(Type::Number), text_(std::to_string(v)) {}
  Value(unsigned long v) : type_(Type::Number), text_(std::to_string(v)) {}
  Value(unsigned long long v) : type_(Type::Number), text_(std::to_string(v)) {}
  Value(double d);
  Value(float f) : Value(static_cast<double>(f)) {}
  Value(const char* s) : type_(Type::String), text_(s) {}
  Value(std::string s) : type_(Type::String), text_(std::move(s)) {}
  Value(std::string_view s) : type_(Type::String), text_(s) {}
  Value(Array a) : type_(Type::Array), array_(std::move(a)) {}
  Value(Object o) : type_(Type::Object), object_(std::move(o)) {}

  static Value MakeArray() { return Value(Array{}); }
  static Value MakeObject() { return Value(Object{}); }
  // Already-encoded JSON written out as it stands.
  static Value Raw(std::string text) {
    Value v;
    v.type_ = Type::Raw;
    v.text_ = std::move(text);
    return v;
  }
  static Value NumberText(std::string text) {
    Value v;
    v.type_ = Type::Number;
    v.text_ = std::move(text);
    return v;
  }
  template <typename V>
  static Value FromMap(const std::map<std::string, V>& m) {
    Value o = MakeObject();
    for (auto& [k, v] : m) o.object_.emplace_back(k, Value(v));
    return o;
  }

  Type type() const { return type_; }
  bool IsNull() const { return type_ == Type::Null; }
  bool IsObject() const { return type_ == Type::Object; }
  bool IsArray() const { return type_ == Type::Array; }
  bool IsString() const { return type_ == Type::String; }
  bool IsNumber() const { return type_ == Type::Number; }
  bool IsBool() const { return type_ == Type::Bool; }

  bool AsBool() const { return bool_; }
  // String contents, number literal or raw text.
  const std::string& Text() const { return text_; }
  const Array& AsArray() const { return array_; }
  Array& AsArray() { return array_; }
  const Object& AsObject() const { return object_; }
  Object& AsObject() { return object_; }

  // Appends a member (objects) or element (arrays).
  Value& Set(std::string key, Value v) {
    object_.emplace_back(std::move(key), std::move(v));
    return *this;
  }
  Value& Push(Value v) {
    array_.push_back(std::move(v));
    return *this;
  }
  // The last member with that key (duplicate keys: the last one wins).
  const Value* Find(std::string_view key) const;

  // Strict conversions for typed decoding.
  Result<int64_t> GetInt64() const;
  Result<uint64_t> GetUint64() const;
  Result<double> GetDouble() const;

  bool operator==(const Value& o) const;

  // The value's own bytes in the parsed document, exactly as they stood;
  // empty unless the document was parsed with keepRaw.
  std::string_view RawText() const {
    return src_ ? std::string_view(*src_).substr(rawOff_, rawLen_) : std::string_view();
  }

 private:
  friend class Parser;
  Type type_ = Type::Null;
  bool bool_ = false;
  std::string text_;
  Array array_;
  Object object_;
  std::shared_ptr<const std::string> src_;
  size_t rawOff_ = 0, rawLen_ = 0;
};

// Compact JSON with the agent's escaping rules.
std::string Write(const Value& v);
// One tab per level; empty containers stay {} and [].
std::string WriteIndent(const Value& v, std::string_view indent = "\t");
void AppendString(std::string& out, std::string_view s);
// Shortest round-trip digits; exponent form below 1e-6 and from 1e21.
std::string FormatFloat(double d);

// The document without insignificant white space; strings and numbers keep
// their bytes.
Result<std::string> Compact(std::string_view text);
// A generic value with object keys sorted (duplicates: the last wins) at
// every level, as a map re-encodes.
Value SortKeys(const Value& v);

constexpr int kMaxDepth = 512;
// Parses one document; anything but white space after it is an error.
// With keepRaw every value remembers its bytes (RawText).
Result<Value> Parse(std::string_view text, int maxDepth = kMaxDepth, bool keepRaw = false);

}  // namespace zv::json
