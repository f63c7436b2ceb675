// The interface stack feature (collection worker thread): ifStackStatus rows
// keyed by the FNV-1a hash of their two index arcs, with the arcs kept
// beside them so the backend can read them back.
#include <string_view>

#include "plugins/inventory_agent/collectors/snmp/device_import/features.h"

namespace zv {
namespace {

constexpr std::string_view kIfStackStatus = "1.3.6.1.2.1.31.1.2.1.3";
// The hash covers the last two arcs: higher layer, lower layer.
constexpr int kStackKeyOffset = -2;

}  // namespace

Result<DeviceInterfaces> collectExtendedInterfaces(const ContextPtr& ctx, RunnerClient& client,
                                                   DeviceInterfaces* partial) {
  DeviceInterfaces out;
  auto& keys = out.IfStackTableKeys.emplace();
  auto& status = out.IfStackStatus.emplace();
  Error e = client.WalkTableHashed(ctx, std::string(kIfStackStatus), kStackKeyOffset,
                                   [&](uint32_t key, const SnmpPdu& p) {
                                     auto arcs = ParseOidInts(p.Name);
                                     if (!arcs || arcs->size() < 2) return;
                                     const size_t n = arcs->size();
                                     status[key] = PduToUint(p);
                                     keys[key] = IfStackTableKey{int32_t((*arcs)[n - 2]), int32_t((*arcs)[n - 1])};
                                   });
  if (e) {
    if (partial) *partial = std::move(out);
    return e;
  }
  return out;
}

}  // namespace zv
