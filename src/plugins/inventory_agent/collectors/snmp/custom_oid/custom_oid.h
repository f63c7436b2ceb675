#pragma once
// The SNMP collection "custom_oid": the backend names arbitrary objects, each
// read with a GET or walked as a subtree, and every varbind that comes back
// is reported with its type name, its value as text (hex for octet strings)
// and, when the octets are readable, that text as well.
//
// A run executes on the task job's worker thread and keeps no state between
// runs.
#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "json/json.h"
#include "plugins/inventory_agent/collectors/snmp/client.h"
#include "plugins/inventory_agent/collectors/snmp/framework/snmp_collector.h"
#include "plugins/inventory_agent/collectors/snmp/snmp_pdu.h"

namespace zv {

inline constexpr const char* kCustomOidType = "custom_oid";
inline constexpr const char* kOidModeGet = "get";
inline constexpr const char* kOidModeWalk = "walk";

struct OidEntry {
  std::string Oid;   // "oid"
  std::string Mode;  // "mode": "get" (also when empty) or "walk"
};

// The collection's parameters. Unknown keys are ignored.
struct CustomOidConfig {
  std::vector<OidEntry> Oids;  // "oids"

  Error FromJson(const json::Value& v);
  // An empty mode becomes "get".
  void ApplyDefaults();
  // At least one entry; each with an OID and a mode of exactly "get" or "walk".
  Error Validate() const;
};

// One varbind as the backend sees it.
struct OidResult {
  std::string Oid;        // the name without its leading dot
  std::string Type;       // "" for an exception
  std::string Value;      // "" for an exception or a value that is none
  std::string TextValue;  // the octets when they are readable text
  std::string Error;      // "NoSuchObject", "NoSuchInstance" or "EndOfMibView"

  json::Value ToJson() const;
};

OidResult OidResultFromPdu(const SnmpPdu& p);

struct CustomOidResponse {
  std::string Target;
  int64_t Port = 161;
  int64_t SampleTimestampMs = 0;
  std::vector<OidResult> Results;
  QueryMetadata SnmpMeta;

  json::Value ToJson() const;
};

// The registered runner: never an error, every failure is a "FAILED"
// response; no state.
CollectResult RunCustomOid(const ContextPtr& ctx, const SnmpCollectParams& params);

// Registers "custom_oid" with the SNMP collector; idempotent.
void RegisterCustomOid();

}  // namespace zv
