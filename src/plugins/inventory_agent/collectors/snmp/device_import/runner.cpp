/*
 * Takes the inventory of one device over SNMP and produces a JSON answer plus the caches for the
 * next run. Both entry points go through Import: the identity comes first and can end the import,
 * then each requested feature fills its own part of the response or leaves only a "fail" mark.
 * RunDeviceImport runs it inside the collector framework with previous and next state, while
 * RunEmbeddedImport connects and finalizes a client itself and drops the state. The decoded flags
 * decide which features run and whether a status is reported at all.
 */
#include "plugins/inventory_agent/collectors/snmp/device_import/runner.h"

#include <functional>
#include <mutex>

#include "json/decode.h"
#include "plugins/inventory_agent/collectors/snmp/device_import/features.h"

namespace zv {

namespace {

// The stage an import fails in: the identity is the only part that fails it.
constexpr const char* kIdentityStage = "device_info";

// When err is set, the response holds only the target, port, time and credential, but state is
// still valid and carries the previous caches.
struct ImportOutcome {
  DeviceImportResponse response;
  std::shared_ptr<const ImportState> state;
  Error err;  // the identity's
};

// The import proper, shared by the registered runner and discovery; the
// caller finalizes the client's metadata.
ImportOutcome Import(const ContextPtr& ctx, RunnerClient& client, const SnmpCollectParams& params,
                     const DeviceImportConfig& cfg, int64_t credentialId, const ImportState* prev, const Logger& log) {
  ImportOutcome out;
  DeviceImportResponse& r = out.response;
  // Set before any query, so these members are filled even when the identity fails. ReportedPort
  // replaces an unset port: a target port of 0 is reported as 161.
  r.Target = params.Target.Host;
  r.Port = ReportedPort(params.Target);
  r.SampleTimestampMs = UnixMilliNow();
  r.CredentialId = credentialId;
  // The new state starts as a copy of the previous one. Only the three cache pointers are copied,
  // so a feature that is not requested or fails hands on the very same cache object, and prev,
  // which an overlapping run may be using, is never written.
  auto next = std::make_shared<ImportState>();
  if (prev) *next = *prev;
  // Points to the same object as next, so caches stored through next further down show up in the
  // outcome. Assigned before the identity query so that the early return also carries the old
  // caches.
  out.state = next;

  auto info = collectDeviceInfo(ctx, client);
  if (!info.ok()) {
    out.err = info.error();
    return out;
  }
  r.Info = std::move(info.value());

  // Filled through references by the features below and copied into the response only after the
  // last one has run.
  DeviceImportStatus status;
  // Runs one requested feature: "pass" and its result kept, or "fail", a
  // warning, and nothing of its result.
  auto feature = [&](bool requested, const char* name, std::string& slot, const std::function<Error()>& run) {
    // The slot stays empty for a feature nobody asked for, and DeviceImportStatus::ToJson then
    // leaves it out.
    if (!requested) return;
    Error e = run();
    if (e) {
      // The error ends here: it is logged and reduced to "fail", and the following features still
      // run.
      log.Warn("optional import sub-feature failed", {F("feature", name), F("err", e)});
      slot = "fail";
    } else {
      slot = "pass";
    }
  };

  // A feature's result goes into the response only when the feature passed.
  auto into = [&](auto& slot, auto&& collected) -> Error {
    if (!collected.ok()) return collected.error();
    // Fills the optional member, and its presence is what makes DeviceImportResponse::ToJson write
    // it. On an error it stays absent.
    slot = std::move(collected.value());
    return {};
  };
  feature(cfg.QueryOidSupport, "oid_support", status.OidSupport,
          [&] { return into(r.OidSupport, collectOidSupport(ctx, client)); });
  // The stack maps and the interface maps share one response member. Both features merge into
  // whatever is already there, so either can run, or fail, without the other.
  feature(cfg.QueryExtendedInterface, "extended_interfaces", status.ExtendedInterface, [&]() -> Error {
    auto stack = collectExtendedInterfaces(ctx, client);
    if (!stack.ok()) return stack.error();
    r.Interfaces = combineDeviceInterfaces(r.Interfaces ? &*r.Interfaces : nullptr, stack.value());
    return {};
  });
  feature(cfg.QueryInterfaces, "interfaces", status.Interfaces, [&]() -> Error {
    // The previous cache goes in so that the collector can avoid walking the tables again.
    // next->Interfaces changes only after success; a failure keeps the old cache for the next run.
    auto cache = collectInterfaces(ctx, client, next->Interfaces);
    if (!cache.ok()) return cache.error();
    next->Interfaces = cache.value();
    // Without a state there is nothing to merge, so the feature can pass and still add no
    // interfaces of its own.
    if (cache.value() && cache.value()->State)
      r.Interfaces = combineDeviceInterfaces(r.Interfaces ? &*r.Interfaces : nullptr, *cache.value()->State);
    return {};
  });
  feature(cfg.QueryAddresses, "addresses", status.Addresses, [&]() -> Error {
    auto addrs = collectIpAddresses(ctx, client);
    if (!addrs.ok()) return addrs.error();
    r.Addresses = std::move(addrs.value());
    return {};
  });
  feature(cfg.QueryRoutes, "routes", status.Routes, [&] { return into(r.Routes, CollectDefaultRoutes(ctx, client)); });
  feature(cfg.QueryDuplex, "duplex", status.Duplex,
          [&] { return into(r.DuplexStatus, collectPortDuplexStatus(ctx, client)); });
  feature(cfg.QueryVlans, "vlans", status.Vlans, [&] { return into(r.Vlans, collectVlans(ctx, client)); });
  feature(cfg.QueryLags, "lags", status.Lags, [&] { return into(r.Lags, collectLags(ctx, client)); });
  feature(cfg.QueryLldp, "lldp", status.Lldp, [&]() -> Error {
    auto cache = collectLldp(ctx, client, next->Lldp);
    if (!cache.ok()) return cache.error();
    next->Lldp = cache.value();
    // The response shares the cache's record instead of copying it, which is why that record must
    // not change once built. A null pointer here leaves the member out although the feature
    // passed.
    r.Lldp = cache.value() ? cache.value()->State : nullptr;
    return {};
  });
  feature(cfg.QueryCdp, "cdp", status.Cdp, [&]() -> Error {
    auto cache = collectCdp(ctx, client, next->Cdp);
    if (!cache.ok()) return cache.error();
    next->Cdp = cache.value();
    r.Cdp = cache.value() ? cache.value()->State : nullptr;
    return {};
  });

  feature(cfg.QueryDot1qVlans, "dot1q_vlans", status.Dot1qVlans,
          [&] { return into(r.Dot1qVlans, collectDot1qVlans(ctx, client)); });
  feature(cfg.QueryEntities, "entities", status.Entities, [&] { return into(r.Entities, collectEntities(ctx, client)); });
  feature(cfg.QueryIpAddressTable, "ip_address_table", status.IpAddressTable,
          [&] { return into(r.IpAddressTable, collectIpAddressTable(ctx, client)); });
  feature(cfg.QueryLldpManagementAddresses, "lldp_management_addresses", status.LldpManagementAddresses,
          [&] { return into(r.LldpManagementAddresses, collectLldpManAddrs(ctx, client)); });

  // With no feature requested the response has no "status" member at all, rather than an empty
  // one.
  if (cfg.Any()) r.Status = status;
  return out;
}

}  // namespace

Error DeviceImportConfig::FromJson(const json::Value& v) {
  if (!v.IsObject())
    return Error::New(fmt::format("json: cannot unmarshal {} into Go value of type DeviceImportConfig", json::KindName(v)));
  // An error names the field: the text "yes" for device_query_interfaces gives "json: field
  // DeviceImportConfig.device_query_interfaces: cannot unmarshal string into bool". Decoding goes
  // straight into the members, so do not use the config after an error.
  return json::ObjectDecoder(v, "DeviceImportConfig")
      .Field("device_query_interfaces", QueryInterfaces)
      .Field("device_query_addresses", QueryAddresses)
      .Field("device_query_routes", QueryRoutes)
      .Field("topo_query_lldp", QueryLldp)
      .Field("topo_query_cdp", QueryCdp)
      .Field("device_query_vlans", QueryVlans)
      .Field("device_query_duplex", QueryDuplex)
      .Field("device_query_lags", QueryLags)
      .Field("device_query_oid_support", QueryOidSupport)
      .Field("device_query_extended_interface", QueryExtendedInterface)
      .Field("device_query_dot1q_vlans", QueryDot1qVlans)
      .Field("device_query_entities", QueryEntities)
      .Field("device_query_ip_address_table", QueryIpAddressTable)
      .Field("topo_query_lldp_management_addresses", QueryLldpManagementAddresses)
      .Err();
}

// Has to list every flag. One left out would still run its feature, but a run asking for that
// feature alone would lose its status.
bool DeviceImportConfig::Any() const {
  return QueryInterfaces || QueryAddresses || QueryRoutes || QueryLldp || QueryCdp || QueryVlans || QueryDuplex ||
         QueryLags || QueryOidSupport || QueryExtendedInterface || QueryDot1qVlans ||
         QueryEntities || QueryIpAddressTable || QueryLldpManagementAddresses;
}

// Each result is stored under the parameter name that requested it, in the order in which Import
// runs the features.
json::Value DeviceImportStatus::ToJson() const {
  json::Value o = json::Value::MakeObject();
  auto put = [&](const char* k, const std::string& v) {
    if (!v.empty()) o.Set(k, v);
  };
  put("device_query_oid_support", OidSupport);
  put("device_query_extended_interface", ExtendedInterface);
  put("device_query_interfaces", Interfaces);
  put("device_query_addresses", Addresses);
  put("device_query_routes", Routes);
  put("device_query_duplex", Duplex);
  put("device_query_vlans", Vlans);
  put("device_query_lags", Lags);
  put("topo_query_lldp", Lldp);
  put("topo_query_cdp", Cdp);
  put("device_query_dot1q_vlans", Dot1qVlans);
  put("device_query_entities", Entities);
  put("device_query_ip_address_table", IpAddressTable);
  put("topo_query_lldp_management_addresses", LldpManagementAddresses);
  return o;
}

json::Value DeviceImportResponse::ToJson() const {
  json::Value o = json::Value::MakeObject();
  o.Set("target", Target).Set("port", Port).Set("sampleTimestampMs", SampleTimestampMs);
  // RunDeviceImport passes 0, so the member appears only for an embedded import that was given a
  // credential.
  if (CredentialId != 0) o.Set("credentialId", CredentialId);
  if (!AdditionalCredentialIds.empty()) {
    json::Value ids = json::Value::MakeArray();
    for (int64_t id : AdditionalCredentialIds) ids.Push(id);
    o.Set("additionalCredentialIds", std::move(ids));
  }
  o.Set("deviceInfo", Info.ToJson());
  if (Status) o.Set("status", Status->ToJson());
  if (Interfaces) o.Set("interfaces", Interfaces->ToJson());
  if (Addresses) o.Set("addresses", Addresses->ToJson());
  // A passed feature's member is written even when its record is empty.
  if (Lldp) o.Set("lldp", Lldp->ToJson());
  if (Cdp) o.Set("cdp", Cdp->ToJson());
  if (Routes) o.Set("routes", Routes->ToJson());
  if (DuplexStatus) o.Set("duplexStatus", DuplexStatus->ToJson());
  if (Vlans) o.Set("vlans", Vlans->ToJson());
  if (Lags) o.Set("lags", Lags->ToJson());
  if (OidSupport) o.Set("oidSupport", OidSupport->ToJson());
  if (Dot1qVlans) o.Set("dot1qVlans", Dot1qVlans->ToJson());
  if (Entities) o.Set("entities", Entities->ToJson());
  if (IpAddressTable) o.Set("ipAddressTable", IpAddressTable->ToJson());
  if (LldpManagementAddresses) o.Set("lldpManagementAddresses", LldpManagementAddresses->ToJson());
  o.Set("snmpMeta", SnmpMeta.ToJson());
  return o;
}

// Caches the item does not have are omitted, so an item that never ran a cached feature gives {}.
json::Value ImportState::ToJson() const {
  json::Value o = json::Value::MakeObject();
  if (Cdp) o.Set("cdp", Cdp->ToJson());
  if (Lldp) o.Set("lldp", Lldp->ToJson());
  if (Interfaces) o.Set("interfaces", Interfaces->ToJson());
  return o;
}

CollectResult RunDeviceImport(const ContextPtr& ctx, const SnmpCollectParams& params) {
  DeviceImportConfig cfg;
  // Bad parameters are refused here, before a client exists, so the device gets no request.
  if (Error e = DecodeCollectionParams(params, cfg))
    return RefusedSnmpRun(params, Error::Wrap("device_import: params decode", e));
  const auto prev = PreviousStateAs<ImportState>(params.PrevState);
  SnmpCollectionRun run{kDeviceImportType, &DeviceImportCmdStats, {}, {}};
  // A failure before the import keeps the caches the run was given.
  if (prev) run.StateBeforeQueries = prev;
  // Declared outside the query callback because the Answer closure refers to it after that
  // callback has returned.
  ImportOutcome out;
  return RunSnmpCollection(params, run, [&](RunnerClient& client, const Logger& log) {
    out = Import(ctx, client, params, cfg, 0, prev.get(), log);
    SnmpQueryOutcome q;
    if (out.err) {
      q.Err = out.err;
      q.Stage = kIdentityStage;
      // Hands the carried caches back, so one unreachable run does not cost the next one its
      // caches.
      q.FailureState = out.state;
      return q;
    }
    // Building the document waits for the framework's metadata, which has to be stored in SnmpMeta
    // before ToJson runs.
    q.Answer = [&](const QueryMetadata& meta) {
      DeviceImportResponse& r = out.response;
      // Counts interfaces that have a name; 0 when the interfaces were not requested or failed.
      const size_t nIf = r.Interfaces && r.Interfaces->IfName ? r.Interfaces->IfName->size() : 0;
      log.Debug("collection complete", {F("n_interfaces", nIf), F("query_time_ms", meta.QueryTimeMs)});
      r.SnmpMeta = meta;
      return SnmpAnswer{r.ToJson(), out.state};
    };
    return q;
  });
}

Result<DeviceImportResponse> RunEmbeddedImport(const ContextPtr& ctx, const SnmpCollectParams& params,
                                               const DeviceImportConfig& cfg, int64_t credentialId) {
  // Checked before connecting, so a cancelled discovery opens no session.
  if (ctx->IsDone()) return ctx->Err();
  const Logger log = LoggerFromParams(params, kDeviceImportType);
  auto client = NewRunnerClientFromParams(params);
  if (!client.ok()) return client.error();
  if (Error e = client.value()->Connect()) return e;
  // Closes the session on each return below. Declared after client, so it is destroyed first,
  // while the client still exists.
  RunnerClientCloser closer{client.value().get()};
  ImportOutcome out = Import(ctx, *client.value(), params, cfg, credentialId, nullptr, log);
  if (out.err) return Error::Wrap(kIdentityStage, out.err);
  // Failed features do not alter the OK status; they show only in the response's own status
  // member.
  out.response.SnmpMeta = client.value()->Finalize(QueryStatus::OK, Error());
  return out.response;
}

void RegisterDeviceImport() {
  // Makes repeated and concurrent calls harmless: one of them registers, and the others wait until
  // it has finished.
  static std::once_flag once;
  std::call_once(once, [] { RegisterSnmpCollection(kDeviceImportType, RunDeviceImport, &DeviceImportCmdStats); });
}

}  // namespace zv
