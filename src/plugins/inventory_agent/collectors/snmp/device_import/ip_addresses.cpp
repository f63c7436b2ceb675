// The IPv4 address feature (collection worker thread): ipAddrTable rows,
// keyed by the row's address, folded into maps by ifIndex.
#include <string_view>
#include <unordered_map>
#include <vector>

#include "plugins/inventory_agent/collectors/snmp/device_import/features.h"

namespace zv {
namespace {

constexpr std::string_view kIpAdEntAddr = "1.3.6.1.2.1.4.20.1.1";
constexpr std::string_view kIpAdEntIfIndex = "1.3.6.1.2.1.4.20.1.2";
constexpr std::string_view kIpAdEntNetMask = "1.3.6.1.2.1.4.20.1.3";

struct IpAddrRow {
  uint32_t ifIndex = 0;
  std::string address;
  std::string netmask;
};

}  // namespace

Result<DeviceIpAddresses> collectIpAddresses(const ContextPtr& ctx, RunnerClient& client) {
  // Rows in the order they were first seen, which is walk order.
  std::vector<IpAddrRow> rows;
  std::unordered_map<std::string, size_t> bySuffix;
  auto row = [&](const std::string& suffix) -> IpAddrRow& {
    auto [it, added] = bySuffix.try_emplace(suffix, rows.size());
    if (added) rows.emplace_back();
    return rows[it->second];
  };
  Error e = client.BulkWalkColumns(
      ctx, {ColumnSuffix(std::string(kIpAdEntIfIndex),
                         [&](const std::string& s, const SnmpPdu& p) { row(s).ifIndex = uint32_t(PduToUint(p)); }),
            ColumnSuffix(std::string(kIpAdEntAddr),
                         [&](const std::string& s, const SnmpPdu& p) { row(s).address = PduToString(p); }),
            ColumnSuffix(std::string(kIpAdEntNetMask),
                         [&](const std::string& s, const SnmpPdu& p) { row(s).netmask = PduToString(p); })});
  if (e) return e;

  DeviceIpAddresses out;
  for (const IpAddrRow& r : rows) {
    if (r.ifIndex == 0 || r.address.empty()) continue;
    out.IpAddress[r.ifIndex] = r.address;
    out.Netmask[r.ifIndex] = r.netmask;
  }
  return out;
}

}  // namespace zv
