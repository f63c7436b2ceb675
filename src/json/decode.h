/*
 * Copies members of a JSON object into typed fields through chained calls that share one lasting
 * error. The constructor fixes the object and the record's name, Field and Required look a member
 * up and let the target's type pick a DecodeInto overload, and Err reports the first failure.
 * After that failure later calls do nothing, so fields decoded earlier keep their new values while
 * the rest stay as they were.
 */
#pragma once
// Strict decoding of a JSON object into a record: wrong types and numbers
// that do not fit their field are errors, `null` leaves a field unchanged,
// unknown keys are ignored, duplicate keys: the last one wins.
//
//   ObjectDecoder d(value, "apiShutdownParams");
//   d.Field("time", p.time).Field("force", p.force);
//   if (Error e = d.Err()) ...
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "json/json.h"

namespace zv::json {

// "number", "string", "bool", "array", "object" or "null".
const char* KindName(const Value& v);

class ObjectDecoder {
 public:
  ObjectDecoder(const Value& v, std::string record);

  template <typename T>
  ObjectDecoder& Field(std::string_view key, T& out) {
    if (err_ || !obj_) return *this;
    const Value* v = obj_->Find(key);
    if (!v || v->IsNull()) return *this;
    if (Error e = DecodeInto(*v, out)) err_ = Error::New(Where(key) + e.Message());
    return *this;
  }
  // A missing or null member is an error.
  template <typename T>
  ObjectDecoder& Required(std::string_view key, T& out) {
    if (err_ || !obj_) return *this;
    const Value* v = obj_->Find(key);
    if (!v || v->IsNull()) {
      err_ = Error::New(Where(key) + "required");
      return *this;
    }
    return Field(key, out);
  }
  Error Err() const { return err_; }

  static Error DecodeInto(const Value& v, bool& out);
  static Error DecodeInto(const Value& v, std::string& out);
  static Error DecodeInto(const Value& v, double& out);
  static Error DecodeInto(const Value& v, Value& out) {
    out = v;
    return {};
  }
  template <typename T>
    requires std::is_integral_v<T> && (!std::is_same_v<T, bool>)
  static Error DecodeInto(const Value& v, T& out) {
    if (!v.IsNumber()) return Mismatch(v, TypeName<T>());
    if constexpr (std::is_signed_v<T>) {
      auto r = v.GetInt64();
      // Checked in 64 bits first, then against T: 200 parses but exceeds the int8 maximum of 127,
      // so it is refused rather than wrapped.
      if (!r.ok() || *r < std::numeric_limits<T>::min() || *r > std::numeric_limits<T>::max())
        return Mismatch(v, TypeName<T>());
      out = static_cast<T>(*r);
    } else {
      auto r = v.GetUint64();
      if (!r.ok() || *r > std::numeric_limits<T>::max()) return Mismatch(v, TypeName<T>());
      out = static_cast<T>(*r);
    }
    return {};
  }
  template <typename T>
  static Error DecodeInto(const Value& v, std::vector<T>& out) {
    if (!v.IsArray()) return Mismatch(v, "list");
    // Built aside so that a bad element leaves the caller's list whole; a null element becomes a
    // default T, so [1,null] gives {1,0} for integers.
    std::vector<T> tmp;
    for (const auto& e : v.AsArray()) {
      T t{};
      if (!e.IsNull())
        if (Error err = DecodeInto(e, t)) return err;
      tmp.push_back(std::move(t));
    }
    out = std::move(tmp);
    return {};
  }
  template <typename T>
  static Error DecodeInto(const Value& v, std::optional<T>& out) {
    // Field returns before this on null, so through Field an optional is set only by a real value
    // and otherwise keeps what it held.
    T t{};
    if (Error e = DecodeInto(v, t)) return e;
    out = std::move(t);
    return {};
  }

 private:
  template <typename T>
  static const char* TypeName() {
    // uint64_t may be unsigned long, which makes unsigned long long a distinct type that needs
    // naming here.
    if constexpr (std::is_same_v<T, uint8_t>) return "uint8";
    else if constexpr (std::is_same_v<T, uint16_t>) return "uint16";
    else if constexpr (std::is_same_v<T, uint32_t>) return "uint32";
    else if constexpr (std::is_same_v<T, uint64_t> || std::is_same_v<T, unsigned long long>) return "uint64";
    else if constexpr (std::is_same_v<T, int8_t>) return "int8";
    else if constexpr (std::is_same_v<T, int16_t>) return "int16";
    else if constexpr (std::is_same_v<T, int32_t>) return "int32";
    else return "int64";
  }
  static Error Mismatch(const Value& v, const char* want);
  std::string Where(std::string_view key) const;

  // Stays null when the record was null or refused, which turns Field and Required into calls
  // without effect.
  const Value* obj_ = nullptr;
  std::string record_;
  Error err_;
};

}  // namespace zv::json
