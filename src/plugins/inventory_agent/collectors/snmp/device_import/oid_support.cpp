// The OID support probe (collection worker thread): one request per
// object of a fixed list, each giving a sample value when the device
// answers it: the scalar, or the first row of the column.
#include <array>
#include <string_view>

#include "plugins/inventory_agent/collectors/snmp/device_import/switching.h"

namespace zv {
namespace {

using Store = void (*)(DeviceOidSupport&, const SnmpPdu&);

// The text of oid selects the request: a trailing ".0" leads to a get, anything else to a
// get-next. The entries are written without a leading dot.
struct Probe {
  std::string_view oid;
  // A plain function pointer, so the lambdas in the table can capture nothing and receive the
  // result record as an argument.
  Store store;
};

// In the order they run.
const std::array<Probe, 21> kProbes = {{
    {"1.3.6.1.2.1.1.1.0", [](DeviceOidSupport& o, const SnmpPdu& p) { o.SysDescr = PduToString(p); }},
    {"1.3.6.1.2.1.2.2.1.3", [](DeviceOidSupport& o, const SnmpPdu& p) { o.IfType = PduToUint(p); }},
    {"1.3.6.1.2.1.31.1.2.1.3", [](DeviceOidSupport& o, const SnmpPdu& p) { o.IfStackStatus = PduToUint(p); }},
    {"1.2.840.10006.300.43.1.2.1.1.13",
     [](DeviceOidSupport& o, const SnmpPdu& p) { o.Dot3adAggPortAttachedAggId = PduToUint(p); }},
    {"1.3.6.1.2.1.10.7.2.1.19", [](DeviceOidSupport& o, const SnmpPdu& p) { o.Duplex = PduToUint(p); }},
    {"1.0.8802.1.1.2.1.4.1.1.7", [](DeviceOidSupport& o, const SnmpPdu& p) { o.LldpRemPortId = PduToString(p); }},
    {"1.3.111.2.802.1.1.13.1.4.1.1.8",
     [](DeviceOidSupport& o, const SnmpPdu& p) { o.LldpV2RemPortId = PduToString(p); }},
    {"1.3.6.1.4.1.9.9.23.1.2.1.1.7",
     [](DeviceOidSupport& o, const SnmpPdu& p) { o.CdpCacheDevicePort = PduToString(p); }},
    {"1.3.6.1.4.1.9.9.128.1.1.1.1.3",
     [](DeviceOidSupport& o, const SnmpPdu& p) { o.CviRoutedVlanIfIndex = PduToUint(p); }},
    {"1.3.6.1.4.1.9.9.807.1.1.2.1.6",
     [](DeviceOidSupport& o, const SnmpPdu& p) { o.CVpcPeerKeepAliveMsgSendInterface = PduToUint(p); }},
    {"1.3.6.1.4.1.9.5.1.4.1.1.10", [](DeviceOidSupport& o, const SnmpPdu& p) { o.SelvikDuplex = PduToUint(p); }},
    {"1.3.6.1.4.1.9.9.46.1.3.1.1.18", [](DeviceOidSupport& o, const SnmpPdu& p) { o.VtpVlanIfIndex = PduToUint(p); }},
    {"1.3.6.1.4.1.9.9.46.1.6.1.1.14",
     [](DeviceOidSupport& o, const SnmpPdu& p) { o.VlanTrunkPortDynamicStatus = PduToUint(p); }},
    {"1.3.6.1.2.1.4.20.1.2", [](DeviceOidSupport& o, const SnmpPdu& p) { o.IpAdEntIfIndex = PduToUint(p); }},
    {"1.3.6.1.2.1.4.24.4.1.5", [](DeviceOidSupport& o, const SnmpPdu& p) { o.IpCidrRouteIfIndex = PduToUint(p); }},
    {"1.3.6.1.2.1.4.24.7.1.7", [](DeviceOidSupport& o, const SnmpPdu& p) { o.InetCidrRouteIfIndex = PduToUint(p); }},
    {"1.3.6.1.2.1.4.21.1.2", [](DeviceOidSupport& o, const SnmpPdu& p) { o.IpRouteIfIndex = PduToUint(p); }},
    {"1.3.6.1.2.1.17.7.1.4.2.1.6", [](DeviceOidSupport& o, const SnmpPdu& p) { o.Dot1qVlanStatus = PduToUint(p); }},
    {"1.3.6.1.2.1.17.7.1.4.3.1.5",
     [](DeviceOidSupport& o, const SnmpPdu& p) { o.Dot1qVlanStaticRowStatus = PduToUint(p); }},
    {"1.3.6.1.4.1.2636.3.40.1.5.1.3.1.3",
     [](DeviceOidSupport& o, const SnmpPdu& p) { o.JnxVlanPortStatus = PduToUint(p); }},
    {"1.3.6.1.4.1.2636.3.40.1.5.1.7.1.3",
     [](DeviceOidSupport& o, const SnmpPdu& p) { o.JnxExVlanPortStatus = PduToUint(p); }},
}};

// Drops one leading dot so that ".1.3.6" and "1.3.6" compare equal. The result is a view into the
// argument's storage, so that storage must outlive it.
std::string_view NoDot(std::string_view s) {
  if (!s.empty() && s.front() == '.') s.remove_prefix(1);
  return s;
}

// Has three outcomes: an error, success without a binding, and success with the binding whose name
// is the requested one.
Result<std::optional<SnmpPdu>> FetchGet(const ContextPtr& ctx, RunnerClient& client, const std::string& oid) {
  auto got = client.Get(ctx, {oid});
  if (!got.ok()) {
    // A protocol status is the device's own reply about this object, so it counts as not found and
    // the probe goes on. Other errors are handed to the caller.
    if (got.error().Is(ErrProtocolStatus())) return std::optional<SnmpPdu>();
    return got.error();
  }
  // An exception value counts as found; it converts to nothing.
  if (got->empty() || NoDot(got->front().Name) != NoDot(oid)) return std::optional<SnmpPdu>();
  return std::optional<SnmpPdu>(std::move(got->front()));
}

// Same outcomes as FetchGet, but the binding returned is the first row after oid, so its name is
// longer than the one asked for.
Result<std::optional<SnmpPdu>> FetchGetNext(const ContextPtr& ctx, RunnerClient& client, const std::string& oid) {
  auto got = client.GetNext(ctx, {oid});
  if (!got.ok()) {
    if (got.error().Is(ErrProtocolStatus())) return std::optional<SnmpPdu>();
    return got.error();
  }
  if (got->empty() || got->front().Type == snmp::kEndOfMibView) return std::optional<SnmpPdu>();
  // Found only inside the probed subtree.
  const std::string prefix = std::string(NoDot(oid)) + ".";
  // The closing dot makes the match end on a whole arc: for 1.3.6.1.2.1.2.2.1.3 the name ending in
  // .3.7 passes, while .30.1 does not, although its text begins with the same characters.
  if (!NoDot(got->front().Name).starts_with(prefix)) return std::optional<SnmpPdu>();
  return std::optional<SnmpPdu>(std::move(got->front()));
}

}  // namespace

Result<std::optional<SnmpPdu>> fetchOidSupportPdu(const ContextPtr& ctx, RunnerClient& client, const std::string& oid) {
  // The dot belongs to the test: an OID ending in .30 also ends in the digit 0, yet names a column
  // and needs the get-next.
  if (oid.size() > 1 && oid.ends_with(".0")) return FetchGet(ctx, client, oid);
  return FetchGetNext(ctx, client, oid);
}

// Sends the requests one after another in table order. An object that is not found leaves its
// field at the default.
Result<DeviceOidSupport> collectOidSupport(const ContextPtr& ctx, RunnerClient& client) {
  DeviceOidSupport out;
  for (const Probe& probe : kProbes) {
    auto found = fetchOidSupportPdu(ctx, client, std::string(probe.oid));
    // What was stored so far is dropped with out: a timeout on the fifth probe returns the error
    // alone, without the first four samples.
    if (!found.ok()) return found.error();
    // The outer result was checked above; this tests the inner optional, so store never runs
    // without a binding.
    if (found.value()) probe.store(out, *found.value());
  }
  return out;
}

}  // namespace zv
