/*
 * Non-template half of the strict decoder: the constructor accepts or refuses the whole value, and
 * the scalar overloads check the JSON kind before they write, so a refused value leaves its target
 * untouched.
 */
#include "json/decode.h"

namespace zv::json {

const char* KindName(const Value& v) {
  switch (v.type()) {
    case Value::Type::Null: return "null";
    case Value::Type::Bool: return "bool";
    case Value::Type::Number: return "number";
    case Value::Type::String: return "string";
    case Value::Type::Array: return "array";
    case Value::Type::Object: return "object";
    case Value::Type::Raw: return "raw";
  }
  return "value";
}

// An error set here makes later Field and Required calls return at once.
ObjectDecoder::ObjectDecoder(const Value& v, std::string record) : record_(std::move(record)) {
  if (v.IsNull()) return;  // nothing to decode
  if (!v.IsObject()) {
    err_ = Error::New("json: cannot unmarshal " + std::string(KindName(v)) + " into " + record_);
    return;
  }
  // The pointer refers to the caller's value, which must outlive the decoder.
  obj_ = &v;
}

std::string ObjectDecoder::Where(std::string_view key) const {
  return "json: field " + record_ + "." + std::string(key) + ": ";
}

Error ObjectDecoder::Mismatch(const Value& v, const char* want) {
  std::string what = KindName(v);
  if (v.IsNumber()) what += " " + v.Text();
  return Error::New("cannot unmarshal " + what + " into " + want);
}

Error ObjectDecoder::DecodeInto(const Value& v, bool& out) {
  if (!v.IsBool()) return Mismatch(v, "bool");
  out = v.AsBool();
  return {};
}

Error ObjectDecoder::DecodeInto(const Value& v, std::string& out) {
  if (!v.IsString()) return Mismatch(v, "string");
  out = v.Text();
  return {};
}

Error ObjectDecoder::DecodeInto(const Value& v, double& out) {
  if (!v.IsNumber()) return Mismatch(v, "float64");
  auto r = v.GetDouble();
  // A number literal can still be out of a double's range, as 1e999 is, and then counts as a
  // mismatch.
  if (!r.ok()) return Mismatch(v, "float64");
  out = *r;
  return {};
}

}  // namespace zv::json
