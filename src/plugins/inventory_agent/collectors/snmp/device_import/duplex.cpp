// The port duplex feature (collection worker thread): the vendor port
// table's duplex and ifIndex columns by the row's "module.port" index.
#include <string_view>

#include "plugins/inventory_agent/collectors/snmp/device_import/switching.h"

namespace zv {
namespace {

constexpr std::string_view kPortDuplex = "1.3.6.1.4.1.9.5.1.4.1.1.10";
constexpr std::string_view kPortIfIndex = "1.3.6.1.4.1.9.5.1.4.1.1.11";

}  // namespace

Result<DevicePortDuplexStatus> collectPortDuplexStatus(const ContextPtr& ctx, RunnerClient& client) {
  DevicePortDuplexStatus out;
  Error e = client.BulkWalkColumns(
      ctx, {ColumnSuffix(std::string(kPortDuplex),
                         [&](const std::string& s, const SnmpPdu& p) { out.PortDuplex[s] = PduToUint(p); }),
            ColumnSuffix(std::string(kPortIfIndex),
                         [&](const std::string& s, const SnmpPdu& p) { out.PortIfIndex[s] = PduToUint(p); })});
  if (e) return e;
  return out;
}

}  // namespace zv
