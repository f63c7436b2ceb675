// The agent's own control methods: the active configuration and the
// agent's counters for inspection, the SNMP trace switch, and a
// configuration document loaded from a local file as if the backend had
// sent it. They need no API handle and
// run on the main loop. Builds with ZV_FAULT_TRIGGER add "debug_fault"
// (fault_trigger.cpp); others have no such method.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "core/env.h"
#include "base/gofmt.h"
#include "jsonrpc/jsonrpc.h"
#include "json/decode.h"
#include "plugins/inventory_agent/collectors/snmp/framework/snmp_collector.h"
#include "plugins/inventory_agent/common/redact.h"
#include "plugins/inventory_agent/inventory_agent.h"

namespace zv {

namespace {

using jsonrpc::InvalidReqf;
using Params = std::optional<std::string>;

// Null when the plugin under that name is not an InventoryAgent. The methods look it up on each
// call instead of keeping a pointer, and answer NotLoaded when there is none.
std::shared_ptr<InventoryAgent> FindAgent(CThreadCtx& tctx) {
  return std::dynamic_pointer_cast<InventoryAgent>(tctx.GetPluginCtx().Get(kInventoryAgentPlugin));
}

struct RpcSetBackendTraceParams {
  bool enabled = false;
  // The explicit object check makes an array or a scalar fail with an error naming the parameter
  // type, before any field is decoded.
  Error FromJson(const json::Value& v) {
    if (!v.IsObject()) return Error::New("json: cannot unmarshal into rpcSetBackendTraceParams");
    return json::ObjectDecoder(v, "rpcSetBackendTraceParams").Field("enabled", enabled).Err();
  }
};

struct RpcSetSnmpTraceParams {
  bool enabled = false;
  Error FromJson(const json::Value& v) {
    if (!v.IsObject()) return Error::New("json: cannot unmarshal into rpcSetSnmpTraceParams");
    return json::ObjectDecoder(v, "rpcSetSnmpTraceParams").Field("enabled", enabled).Err();
  }
};

struct RpcSetConfigParams {
  std::string file;
  Error FromJson(const json::Value& v) {
    if (!v.IsObject()) return Error::New("json: cannot unmarshal into rpcSetConfigParams");
    return json::ObjectDecoder(v, "rpcSetConfigParams").Field("file", file).Err();
  }
};

RpcResult NotLoaded() { return InvalidReqf("inventory agent plugin is not loaded"); }

}  // namespace

#if ZV_FAULT_TRIGGER
// Declared outside the unnamed namespace, since a function defined in another source file needs
// external linkage.
void RegisterFaultTriggerMethod();  // fault_trigger.cpp
#endif

// The once flag makes repeated calls harmless: the methods are registered by the first call only,
// whichever thread makes it.
void RegisterAgentMethods() {
  static std::once_flag once;
  std::call_once(once, [] {
    jsonrpc::RegisterCB(
        "get_config",
        [](CThreadCtx& tctx, const Params&) -> RpcResult {
          auto agent = FindAgent(tctx);
          if (!agent) return NotLoaded();
          // RedactJSON works on text while the reply needs a json::Value, so the configuration is
          // written out, masked and parsed again. Returning getActiveConfig() directly would show
          // its secrets.
          auto shown = json::Parse(RedactJSON(json::Write(agent->getActiveConfig())));
          if (!shown.ok()) return InvalidReqf("{}", shown.error().Message());
          return RpcResult::Ok(shown.value());
        },
        {jsonrpc::RpcOptNoApi});

    jsonrpc::RegisterCB(
        "get_counters",
        [](CThreadCtx& tctx, const Params& params) -> RpcResult {
          auto agent = FindAgent(tctx);
          if (!agent) return NotLoaded();
          auto vec = agent->GetCountersDbVec();
          if (!vec) return InvalidReqf("counters not available");
          // Declared outside the if so that the parsed document is still alive when its address is
          // passed to GeneralCounters below. A call without params passes a null pointer instead.
          std::optional<json::Value> v;
          if (params) {
            auto doc = json::Parse(*params);
            if (!doc.ok()) return InvalidReqf("{}", doc.error().Message());
            v = std::move(doc.value());
          }
          return GeneralCounters(*vec, v ? &*v : nullptr);
        },
        {jsonrpc::RpcOptNoApi});

    jsonrpc::RegisterCB(
        "set_backend_trace",
        [](CThreadCtx&, const Params& params) -> RpcResult {
          // The parameters are still decoded, so a malformed request gets an error, but the reply
          // is "enabled": false even when true was asked for.
          RpcSetBackendTraceParams p;
          if (auto e = jsonrpc::Unmarshal(params, p)) return InvalidReqf("{}", jsonrpc::ErrorText(*e));
          // Backend tracing is not offered: the switch stays off.
          json::Value out = json::Value::MakeObject();
          out.Set("enabled", false);
          return RpcResult::Ok(out);
        },
        {jsonrpc::RpcOptNoApi});

    jsonrpc::RegisterCB(
        "set_snmp_trace",
        [](CThreadCtx&, const Params& params) -> RpcResult {
          RpcSetSnmpTraceParams p;
          if (auto e = jsonrpc::Unmarshal(params, p)) return InvalidReqf("{}", jsonrpc::ErrorText(*e));
          // The switch is set without looking up the agent, so this method works when the plugin
          // is not loaded. The reply reads the switch back instead of echoing the request.
          SetSnmpTrace(p.enabled);
          json::Value out = json::Value::MakeObject();
          out.Set("enabled", SnmpTraceEnabled());
          return RpcResult::Ok(out);
        },
        {jsonrpc::RpcOptNoApi});

    jsonrpc::RegisterCB(
        "set_config",
        [](CThreadCtx& tctx, const Params& params) -> RpcResult {
          RpcSetConfigParams p;
          if (auto e = jsonrpc::Unmarshal(params, p)) return InvalidReqf("{}", jsonrpc::ErrorText(*e));
          // The parameter is checked before the agent is looked up, and the file is read last, so
          // a request that cannot succeed never touches the disk.
          if (p.file.empty()) return InvalidReqf("file parameter is required");
          auto agent = FindAgent(tctx);
          if (!agent) return NotLoaded();
          auto bytes = ReadRegularFile(p.file);
          if (!bytes.ok()) return InvalidReqf("failed to read file: {}", bytes.error().Message());
          // The bytes are handed over as read, without being parsed here. The "ok" in the reply
          // therefore says that the file was read and passed on, not that the configuration in it
          // was accepted.
          agent->onLocalConfigFile(bytes.value());
          json::Value out = json::Value::MakeObject();
          out.Set("ok", true).Set("file", p.file);
          return RpcResult::Ok(out);
        },
        {jsonrpc::RpcOptNoApi});

#if ZV_FAULT_TRIGGER
    // Still inside the call_once, so this method too is registered a single time.
    RegisterFaultTriggerMethod();
#endif
  });
}

}  // namespace zv
