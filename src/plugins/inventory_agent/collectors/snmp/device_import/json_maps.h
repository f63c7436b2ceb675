#pragma once
// JSON forms of the import's tables: maps from a numeric key (written as
// its decimal text) or a text key to a value, members in byte order of the
// key text ("10" before "9"); an empty map is left out.
#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json/json.h"

namespace zv::import_json {

inline json::Value ToJsonValue(const std::string& v) { return json::Value(v); }
inline json::Value ToJsonValue(uint64_t v) { return json::Value(v); }
inline json::Value ToJsonValue(int64_t v) { return json::Value(v); }
inline json::Value ToJsonValue(bool v) { return json::Value(v); }
inline json::Value ToJsonValue(const std::vector<int64_t>& v) {
  json::Value a = json::Value::MakeArray();
  for (int64_t x : v) a.Push(x);
  return a;
}
// An absent value is written as null.
template <typename V>
json::Value ToJsonValue(const std::optional<V>& v) {
  return v ? ToJsonValue(*v) : json::Value();
}
template <typename R>
auto ToJsonValue(const R& v) -> decltype(v.ToJson()) {
  return v.ToJson();
}

template <typename V>
json::Value MapToJson(const std::map<uint32_t, V>& m) {
  std::vector<std::pair<std::string, const V*>> rows;
  rows.reserve(m.size());
  for (const auto& [k, v] : m) rows.emplace_back(std::to_string(k), &v);
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  json::Value o = json::Value::MakeObject();
  for (auto& [k, v] : rows) o.Set(std::move(k), ToJsonValue(*v));
  return o;
}

template <typename V>
json::Value MapToJson(const std::map<std::string, V>& m) {
  json::Value o = json::Value::MakeObject();
  for (const auto& [k, v] : m) o.Set(k, ToJsonValue(v));
  return o;
}

template <typename K, typename V>
void SetMap(json::Value& o, const char* key, const std::map<K, V>& m) {
  if (!m.empty()) o.Set(key, MapToJson(m));
}

inline void SetText(json::Value& o, const char* key, const std::string& v) {
  if (!v.empty()) o.Set(key, v);
}

template <typename N>
void SetNumber(json::Value& o, const char* key, N v) {
  if (v != 0) o.Set(key, v);
}

}  // namespace zv::import_json
