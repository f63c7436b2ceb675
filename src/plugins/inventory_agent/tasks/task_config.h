#pragma once
// Task definitions as the backend sends them, the rules a task list must
// pass, when two definitions count as the same, and the result records that
// go back to the backend. Plain data and pure functions.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "json/json.h"
#include "plugins/inventory_agent/common/common_config.h"

namespace zv {

inline constexpr const char* kTaskTypePeriodic = "periodic";
inline constexpr const char* kTaskTypeTrigger = "trigger";

inline constexpr const char* kStatusOK = "OK";
inline constexpr const char* kStatusFailed = "FAILED";
inline constexpr const char* kStatusCancelled = "CANCELLED";

// Result codes of the engine and the simple collectors.
inline constexpr int kCodeUnknownCollector = 590;
inline constexpr int kCodeCollectorCreate = 591;
inline constexpr int kCodeTransport = 592;
inline constexpr int kCodeReadBody = 593;
inline constexpr int kCodeCollectionFailed = 594;
inline constexpr int kCodeRequestBuild = 596;

struct Target {
  std::string Host;
  int64_t Port = 0;
  std::string Protocol;
  bool operator==(const Target&) const = default;
};

struct Auth {
  std::string Type;
  // The credentials exactly as they stood in the document; empty when none.
  std::string Credentials;
  // "{Type:BASIC_AUTH Credentials:<redacted>:len=12}": the only way
  // credentials are ever printed.
  std::string String() const;
};

struct CollectionItem {
  std::string Name;
  std::string Id;
  std::string Type;
  std::string Params;  // raw JSON, byte for byte
};

struct ErrorResponse {
  int64_t Code = 0;
  std::string Message;
};

struct CollectionItemResponse {
  std::string Id;
  int64_t Time = 0;  // Unix milliseconds
  std::string Status;
  std::string Data;
  std::optional<ErrorResponse> Error;

  json::Value ToJson() const;
  zv::Error FromJson(const json::Value& v);
};

// A result made by the engine: status and error code/message, time now.
CollectionItemResponse MakeItemResponse(const std::string& id, const std::string& status, int64_t code,
                                        const std::string& message);

// What is published for one finished task; no results at all (a refused
// launch) is written as "data": null.
struct TaskResponse {
  std::string Id;
  std::optional<std::vector<CollectionItemResponse>> CollectionItemResponses;

  json::Value ToJson() const;
  // Compact JSON, the publisher's request body.
  std::string Marshal() const;
};

struct PublishMessage {
  std::string TaskId;
  TaskResponse Response;
  // Bytes this payload holds, for the publisher's memory bound.
  size_t Size() const;
  // What one item adds to it.
  static size_t ItemSize(const CollectionItemResponse& r);
  // A payload of these items under this task id.
  static size_t SizeOf(const std::string& taskId, const std::vector<CollectionItemResponse>& items);
};

struct TaskConfig {
  std::string Id;
  std::string Name;
  std::string TaskType;
  zv::Target Target;
  zv::Auth Auth;
  std::optional<std::vector<CollectionItem>> CollectionItems;
  int64_t Layer = 0;
  int64_t CadenceSec = 0;
  int64_t TimeoutSec = 0;

  // "task <id> <reason>" or no error.
  Error ValidateDefinition() const;
  // Raw members (credentials, params) come back byte for byte.
  json::Value ToJson() const;
  // Strict types. Raw members are taken from the value's own bytes when the
  // document was parsed keeping them, otherwise re-encoded.
  Error FromJson(const json::Value& v);
  size_t CollectionCount() const { return CollectionItems ? CollectionItems->size() : 0; }
};

using TaskMap = std::map<std::string, TaskConfig>;

// A "tasks" array decoded definition by definition.
Result<std::vector<TaskConfig>> DecodeTaskList(const json::Value& v);

// Cadences of tasks present in both maps as "periodic" must not change.
Error validateNoCadenceChangeForSameTaskID(const TaskMap& current, const TaskMap& next);
bool taskDefinitionsEqual(const TaskConfig& a, const TaskConfig& b);
// Equal after removing insignificant white space; key order matters.
bool rawJSONEqual(std::string_view a, std::string_view b);
// Periodic and trigger maps by task id; a later duplicate id wins; other
// types are dropped.
std::pair<TaskMap, TaskMap> partitionTasksByType(const std::vector<TaskConfig>& list);

struct TasksPublisherConfig {
  std::optional<TargetURLConfig> TargetURL;
  std::string Method;

  void SetDefault(const std::string& agentId);
  json::Value ToJson() const;
  Error FromJson(const json::Value& v);
};

struct TasksConfig {
  std::optional<TasksPublisherConfig> Publisher;

  // Creates the publisher section when absent and sets its defaults,
  // replacing what was there.
  void SetDefault(const std::string& agentId);
  json::Value ToJson() const;
  Error FromJson(const json::Value& v);
};

}  // namespace zv
