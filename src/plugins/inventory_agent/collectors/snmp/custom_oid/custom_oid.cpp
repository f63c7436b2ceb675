// The collection "custom_oid": configuration, the GETs and walks, and the
// rendering of each varbind.
#include "plugins/inventory_agent/collectors/snmp/custom_oid/custom_oid.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <string_view>
#include <variant>

#include "base/gofmt.h"
#include "json/decode.h"
#include "plugins/inventory_agent/collectors/snmp/batched_get_cap.h"
#include "plugins/inventory_agent/collectors/snmp/format/printable.h"

namespace zv {

namespace {

// Returns a view into the argument, so the caller's string must outlive it. Validate and Query
// both use it, so an entry that counts as blank in one does in the other.
std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const size_t b = s.find_first_not_of(kSpace);
  // Without this return, a blank string would reach substr with npos as its start, which throws
  // std::out_of_range.
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

// An exception stands in for the value of a single varbind; the other varbinds of the same answer
// are still reported.
bool IsException(uint8_t type) {
  return type == snmp::kNoSuchObject || type == snmp::kNoSuchInstance || type == snmp::kEndOfMibView;
}

// The types whose value the backend gets as hex, with a readable text beside.
bool IsOctetType(uint8_t type) {
  return type == snmp::kOctetString || type == snmp::kOpaque || type == snmp::kOpaqueFloat ||
         type == snmp::kOpaqueDouble;
}

struct QueryOutcome {
  std::vector<OidResult> results;
  Error err;          // the cause, as the metadata reports it
  std::string stage;  // what failed: "get" or "walk <root>"
};

// Sends the GETs first and then the walks, each group in configured order, so results need not
// follow the order of the entries. The first failure ends the query; out.results may then hold a
// partial list, which RunCustomOid discards.
QueryOutcome Query(const ContextPtr& ctx, RunnerClient& client, const CustomOidConfig& cfg) {
  QueryOutcome out;
  // Everything that is not "walk" counts as a GET, the same split as the loop below makes; the two
  // must agree or the cap is checked against the wrong number.
  const size_t getCount = size_t(
      std::count_if(cfg.Oids.begin(), cfg.Oids.end(), [](const OidEntry& e) { return e.Mode != kOidModeWalk; }));
  // On the count, before the document's list is copied into requests.
  if (Error e = BatchedGetCapError(client, getCount)) {
    out.err = e;
    out.stage = "get";
    return out;
  }
  std::vector<std::string> gets, walks;
  gets.reserve(getCount);
  for (const OidEntry& e : cfg.Oids) {
    // Validate tests the trimmed OID but leaves the entry as configured, so the blanks have to
    // come off here: " 1.3.6.1.2.1.1.5.0 " is requested without them.
    std::string oid(TrimSpace(e.Oid));
    (e.Mode == kOidModeWalk ? walks : gets).push_back(std::move(oid));
  }
  // Rendered values (hex and text) are larger than what came in: their own
  // total is held to the collection's budget as they are made.
  size_t bytes = 0;
  // The total is tested after the push, so the list can pass the budget by one result before the
  // error stops the run. An octet string of 2000 printable bytes costs 4000 for its hex and 2000
  // for its text, plus the name, type and struct, so fewer than 2800 of them fit.
  auto keep = [&](OidResult r) -> Error {
    bytes += sizeof(OidResult) + r.Oid.size() + r.Type.size() + r.Value.size() + r.TextValue.size() + r.Error.size();
    out.results.push_back(std::move(r));
    if (bytes <= size_t(kCollectionByteBudget)) return {};
    return Error::WithCause(fmt::format("{} of {} bytes", ErrResultTooLarge().Message(), kCollectionByteBudget),
                            ErrResultTooLarge());
  };
  if (!gets.empty()) {
    auto got = client.GetBatched(ctx, gets);
    if (!got.ok()) {
      out.err = got.error();
      out.stage = "get";
      return out;
    }
    for (const SnmpPdu& p : got.value()) {
      if (Error e = keep(OidResultFromPdu(p))) {
        out.err = e;
        out.stage = "get";
        return out;
      }
    }
  }
  for (const std::string& root : walks) {
    // An error returned by keep ends the walk and comes back as e, so a budget overrun is reported
    // under the stage of the root being walked.
    Error e = client.BulkWalk(ctx, root, [&](const SnmpPdu& p) -> Error { return keep(OidResultFromPdu(p)); });
    if (e) {
      out.err = e;
      out.stage = "walk " + root;
      return out;
    }
  }
  return out;
}

}  // namespace

// Entries are decoded into a local list and assigned only at the end, so a decode error leaves
// Oids untouched. A document without "oids" is accepted here and left to Validate to refuse.
Error CustomOidConfig::FromJson(const json::Value& v) {
  if (!v.IsObject())
    return Error::New(fmt::format("json: cannot unmarshal {} into Go value of type CustomOidConfig", json::KindName(v)));
  std::optional<std::vector<json::Value>> entries;
  if (Error e = json::ObjectDecoder(v, "CustomOidConfig").Field("oids", entries).Err()) return e;
  if (!entries) return {};
  std::vector<OidEntry> out;
  for (size_t i = 0; i < entries->size(); ++i) {
    const json::Value& x = (*entries)[i];
    OidEntry entry;
    // A null entry stays in the list as an empty one, which keeps the indexes aligned with the
    // document: [null] is refused by Validate as entry[0] without an OID.
    if (!x.IsNull()) {
      if (!x.IsObject())
        return Error::New(
            fmt::format("json: field CustomOidConfig.oids[{}]: cannot unmarshal {} into OidEntry", i, json::KindName(x)));
      if (Error e = json::ObjectDecoder(x, "OidEntry").Field("oid", entry.Oid).Field("mode", entry.Mode).Err())
        return e;
    }
    out.push_back(std::move(entry));
  }
  Oids = std::move(out);
  return {};
}

// Has to run before Validate, which refuses an empty mode.
void CustomOidConfig::ApplyDefaults() {
  for (OidEntry& e : Oids)
    if (e.Mode.empty()) e.Mode = kOidModeGet;
}

// Reports the first bad entry by its zero-based index. Modes are compared exactly, so "Walk" and
// "get " are refused. The OID's syntax is not checked: "ifDescr" passes and fails later, in the
// query.
Error CustomOidConfig::Validate() const {
  if (Oids.empty()) return Error::New("snmp: custom_oid requires at least one OID entry");
  for (size_t i = 0; i < Oids.size(); ++i) {
    if (TrimSpace(Oids[i].Oid).empty()) return Error::New(fmt::format("snmp: custom_oid entry[{}].oid is required", i));
    if (Oids[i].Mode != kOidModeGet && Oids[i].Mode != kOidModeWalk)
      return Error::New(fmt::format(R"(snmp: custom_oid entry[{}].mode {} is not supported (use "get" or "walk"))", i,
                                    Quote(Oids[i].Mode)));
  }
  return {};
}

OidResult OidResultFromPdu(const SnmpPdu& p) {
  OidResult r;
  // Only the name loses its dot; an ObjectIdentifier value keeps it, as in ".1.3.6.1.4.1.99999.1".
  r.Oid = p.Name.starts_with('.') ? p.Name.substr(1) : p.Name;
  if (IsException(p.Type)) {
    r.Error = TypeName(p.Type);
    return r;
  }
  r.Type = TypeName(p.Type);
  const bool octets = std::holds_alternative<Octets>(p.Value);
  if (std::holds_alternative<std::monostate>(p.Value)) {
    // No value (Null, an empty IpAddress): nothing to show.
  } else if (IsOctetType(p.Type) || octets) {
    // Octets are always hex, also under a type that normally holds text
    // (an IpAddress of an odd length), so that no byte is lost in JSON.
    r.Value = PduToHexString(p);
  } else {
    r.Value = PduToString(p);
  }
  // Chosen by type alone, so an IpAddress rendered as hex gets no text. A value held as neither
  // octets nor a string leaves the pointer null and TextValue empty.
  if (IsOctetType(p.Type)) {
    const std::string* text = octets ? &std::get<Octets>(p.Value).bytes : std::get_if<std::string>(&p.Value);
    if (text && IsPrintableText(*text)) r.TextValue = *text;
  }
  return r;
}

// The type and value keys are written even when empty, while textValue and error appear only when
// they hold something.
json::Value OidResult::ToJson() const {
  json::Value o = json::Value::MakeObject();
  o.Set("oid", Oid).Set("type", Type).Set("value", Value);
  if (!TextValue.empty()) o.Set("textValue", TextValue);
  if (!Error.empty()) o.Set("error", Error);
  return o;
}

json::Value CustomOidResponse::ToJson() const {
  json::Value results = json::Value::MakeArray();
  for (const OidResult& r : Results) results.Push(r.ToJson());
  json::Value o = json::Value::MakeObject();
  o.Set("target", Target).Set("port", Port).Set("sampleTimestampMs", SampleTimestampMs);
  o.Set("results", std::move(results)).Set("snmpMeta", SnmpMeta.ToJson());
  return o;
}

// Decoding, defaults and validation come before the run starts, so a bad configuration sends no
// request and leaves CustomOidCmdStats unchanged.
CollectResult RunCustomOid(const ContextPtr& ctx, const SnmpCollectParams& params) {
  CustomOidConfig cfg;
  if (Error e = DecodeCollectionParams(params, cfg))
    return RefusedSnmpRun(params, Error::Wrap("custom_oid: params decode", e));
  cfg.ApplyDefaults();
  if (Error e = cfg.Validate()) return RefusedSnmpRun(params, Error::Wrap("custom_oid: config validation", e));

  CustomOidResponse r;
  const SnmpCollectionRun run{kCustomOidType, &CustomOidCmdStats, {F("n_oids", cfg.Oids.size())}, {}};
  return RunSnmpCollection(params, run, [&](RunnerClient& client, const Logger& log) {
    QueryOutcome out = Query(ctx, client, cfg);
    SnmpQueryOutcome q;
    if (out.err) {
      q.Err = out.err;
      q.Stage = "query: " + out.stage;
      return q;
    }
    r.Target = params.Target.Host;
    r.Port = ReportedPort(params.Target);
    r.SampleTimestampMs = UnixMilliNow();
    r.Results = std::move(out.results);
    // Runs once the metadata exists, after this lambda's locals are gone; that is why the results
    // were moved into r. It holds r and cfg by reference, so it must be called before RunCustomOid
    // returns.
    q.Answer = [&](const QueryMetadata& meta) {
      r.SnmpMeta = meta;
      log.Debug("collection complete", {F("n_oids_configured", cfg.Oids.size()), F("n_results", r.Results.size()),
                                        F("query_time_ms", r.SnmpMeta.QueryTimeMs)});
      return SnmpAnswer{r.ToJson(), {}};
    };
    return q;
  });
}

void RegisterCustomOid() {
  static std::once_flag once;
  std::call_once(once, [] { RegisterSnmpCollection(kCustomOidType, RunCustomOid, &CustomOidCmdStats); });
}

}  // namespace zv
