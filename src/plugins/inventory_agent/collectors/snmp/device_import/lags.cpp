// The link aggregation feature (collection worker thread): the port to
// aggregator membership, the vPC peer keep-alive interface, and the
// aggregation tables' last-change time as reported by the device.
#include <string_view>

#include "plugins/inventory_agent/collectors/snmp/device_import/switching.h"

namespace zv {
namespace {

constexpr std::string_view kDot3adTablesLastChanged = "1.2.840.10006.300.43.1.3.0";
constexpr std::string_view kDot3adAggPortAttachedAggId = "1.2.840.10006.300.43.1.2.1.1.13";
constexpr std::string_view kCVpcPeerKeepAliveMsgSendInterface = "1.3.6.1.4.1.9.9.807.1.1.2.1.6";

}  // namespace

Result<DeviceLagState> collectLags(const ContextPtr& ctx, RunnerClient& client) {
  DeviceLagState out;
  Column lastChanged{std::string(kDot3adTablesLastChanged),
                     [&](const SnmpPdu& p) {
                       out.Dot3adTablesLastChanged = PduToUint(p);
                       return Error();
                     },
                     true};
  Error e = client.BulkWalkColumns(
      ctx, {lastChanged,
            ColumnTable(std::string(kDot3adAggPortAttachedAggId),
                        [&](uint32_t i, const SnmpPdu& p) { out.Dot3adAggPortAttachedAggId[i] = PduToUint(p); }),
            ColumnTable(std::string(kCVpcPeerKeepAliveMsgSendInterface), [&](uint32_t i, const SnmpPdu& p) {
              out.CVpcPeerKeepAliveMsgSendInterface[i] = PduToUint(p);
            })});
  if (e) return e;
  return out;
}

}  // namespace zv
