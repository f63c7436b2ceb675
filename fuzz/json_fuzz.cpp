// Parser and writer properties on arbitrary bytes: parsing never crashes,
// depth limits and raw texts agree with the plain parse, and written text
// parses back to the same value and writes the same again.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "json/json.h"

namespace {

using zv::json::Value;

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

constexpr int kShallowDepth = 3;

// The writer turns each invalid UTF-8 byte into the escape \ufffd, which
// parses to the valid character U+FFFD and is then written as its bytes: the
// only difference allowed between the first and the second write.
std::string ReplacementEscapesAsBytes(std::string_view w) {
  std::string out;
  out.reserve(w.size());
  for (size_t i = 0; i < w.size(); ++i) {
    if (w[i] == '\\' && i + 1 < w.size()) {
      if (w.substr(i, 6) == "\\ufffd") {
        out += "\xEF\xBF\xBD";
        i += 5;
      } else {
        out.append(w.substr(i, 2));
        ++i;
      }
      continue;
    }
    out.push_back(w[i]);
  }
  return out;
}

void CheckNumbers(const Value& v) {
  switch (v.type()) {
    case Value::Type::Number: {
      (void)v.GetInt64();
      (void)v.GetUint64();
      auto d = v.GetDouble();
      if (!d.ok()) break;
      // Shortest round-trip digits must give back the very same double.
      auto back = zv::json::Parse(Value(*d).Text());
      Check(back.ok() && back->IsNumber());
      auto d2 = back->GetDouble();
      Check(d2.ok() && std::memcmp(&*d, &*d2, sizeof(double)) == 0);
      break;
    }
    case Value::Type::Array:
      for (const auto& e : v.AsArray()) CheckNumbers(e);
      break;
    case Value::Type::Object:
      for (const auto& [k, e] : v.AsObject()) CheckNumbers(e);
      break;
    default: break;
  }
}

void CheckWrite(const Value& v) {
  std::string w1 = zv::json::Write(v);
  auto p2 = zv::json::Parse(w1);
  Check(p2.ok());
  std::string w2 = zv::json::Write(*p2);
  Check(w2 == ReplacementEscapesAsBytes(w1));
  auto p3 = zv::json::Parse(w2);
  Check(p3.ok() && *p3 == *p2);
  Check(zv::json::Write(*p3) == w2);

  std::string i1 = zv::json::WriteIndent(v);
  auto pi = zv::json::Parse(i1);
  Check(pi.ok() && *pi == *p2);
  Check(zv::json::WriteIndent(*pi) == zv::json::WriteIndent(*p2));
}

void CheckRawOf(const Value& v) {
  auto again = zv::json::Parse(v.RawText());
  Check(again.ok() && *again == v);
}

void CheckRaw(const Value& v) {
  Check(!v.RawText().empty());
  CheckRawOf(v);
  if (v.IsArray())
    for (const auto& e : v.AsArray()) CheckRawOf(e);
  if (v.IsObject())
    for (const auto& [k, e] : v.AsObject()) CheckRawOf(e);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto plain = zv::json::Parse(text);
  auto shallow = zv::json::Parse(text, kShallowDepth);
  if (shallow.ok()) Check(plain.ok() && *shallow == *plain);

  auto raw = zv::json::Parse(text, zv::json::kMaxDepth, true);
  Check(raw.ok() == plain.ok());
  if (!plain.ok()) return 0;
  Check(*raw == *plain);

  CheckWrite(*plain);
  CheckRaw(*raw);
  CheckNumbers(*plain);
  return 0;
}
