// The address table feature (collection worker thread): IP-MIB's
// ipAddressTable, addresses of every family with their interface, prefix
// length, type and origin.
#include <arpa/inet.h>

#include <string_view>

#include "plugins/inventory_agent/collectors/snmp/device_import/features.h"

namespace zv {
namespace {

// Each column callback turns the row's index suffix into an address, finds or creates the record
// under that address text, and stores its one value there. The index alone gives the address and
// family; the cells add the interface, type, prefix length and origin. Rows with an unreadable
// index are skipped without failing the walk, whereas a walk error discards everything gathered.
constexpr std::string_view kIpAddressIfIndex = "1.3.6.1.2.1.4.34.1.3";
constexpr std::string_view kIpAddressType = "1.3.6.1.2.1.4.34.1.4";
constexpr std::string_view kIpAddressPrefix = "1.3.6.1.2.1.4.34.1.5";
constexpr std::string_view kIpAddressOrigin = "1.3.6.1.2.1.4.34.1.6";
// ipAddressPrefix points at a column of this table's rows, whose index
// ends in the prefix length.
constexpr std::string_view kIpAddressPrefixTable = "1.3.6.1.2.1.4.32.1.";

// InetAddressType and its address size in octets, zone octets included.
struct Family {
  int64_t type;
  const char* name;
  size_t size;
};
// Each zoned family's type is its plain family's plus 2, which parseIpAddressIndex relies on when
// it renames an address that carries a zone.
constexpr Family kFamilies[] = {{1, "ipv4", 4}, {2, "ipv6", 16}, {3, "ipv4z", 8}, {4, "ipv6z", 20}};

const Family* FamilyOf(int64_t type) {
  for (const Family& f : kFamilies)
    if (f.type == type) return &f;
  return nullptr;
}

std::optional<uint64_t> PrefixLength(const SnmpPdu& p) {
  const std::string value = PduToString(p);
  std::string_view oid = value;
  if (!oid.empty() && oid[0] == '.') oid.remove_prefix(1);
  if (!oid.starts_with(kIpAddressPrefixTable)) return std::nullopt;
  auto arcs = ParseOidInts(oid);
  if (!arcs || arcs->empty() || arcs->back() < 0 || arcs->back() > 128) return std::nullopt;
  return uint64_t(arcs->back());
}

}  // namespace

std::optional<IpAddressIndex> parseIpAddressIndex(const std::vector<int64_t>& arcs) {
  if (arcs.empty()) return std::nullopt;
  const Family* family = FamilyOf(arcs[0]);
  if (!family) return std::nullopt;
  // The octets: after a length arc that counts them, or (without one) all
  // the arcs after the type.
  size_t first = 1;
  // 1.4.192.0.2.1 has six arcs and 4 equals 6 - 2, so octets start at arc 2. In 1.192.0.2.9, 192
  // is not 3, so they start at arc 1.
  if (arcs.size() >= 2 && arcs[1] >= 0 && size_t(arcs[1]) == arcs.size() - 2) first = 2;
  std::string octets;
  for (size_t i = first; i < arcs.size(); ++i) {
    if (arcs[i] < 0 || arcs[i] > 255) return std::nullopt;
    octets.push_back(char(arcs[i]));
  }
  const bool zoned = family->type == 3 || family->type == 4;
  const size_t hostSize = zoned ? family->size - 4 : family->size;
  if (octets.size() != hostSize && octets.size() != hostSize + 4) return std::nullopt;
  // A zoned type must bring its zone octets; a plain one may have them or not.
  if (zoned && octets.size() != family->size) return std::nullopt;

  char text[INET6_ADDRSTRLEN] = {};
  if (!inet_ntop(hostSize == 4 ? AF_INET : AF_INET6, octets.data(), text, sizeof text)) return std::nullopt;
  IpAddressIndex out{family->name, text};
  if (octets.size() == hostSize + 4) {
    uint32_t zone = 0;
    for (size_t i = hostSize; i < octets.size(); ++i) zone = zone << 8 | static_cast<unsigned char>(octets[i]);
    if (zone != 0 || zoned) {
      out.Text += "%" + std::to_string(zone);
      if (!zoned) out.AddrType = FamilyOf(family->type + 2)->name;
    }
  }
  return out;
}

Result<DeviceIpAddressTable> collectIpAddressTable(const ContextPtr& ctx, RunnerClient& client) {
  DeviceIpAddressTable out;
  auto row = [&](const std::string& suffix, auto&& set) {
    auto arcs = ParseOidInts(suffix);
    if (!arcs) return;
    auto index = parseIpAddressIndex(*arcs);
    if (!index) return;
    // Later columns of the same address find the record that an earlier one created.
    IpAddressRow& r = out.IpAddresses[index->Text];
    r.AddrType = index->AddrType;
    set(r);
  };
  auto column = [&](std::string_view root, auto set) {
    // Both lambdas are copied because the callback runs after column has returned.
    return ColumnSuffix(std::string(root), [row, set](const std::string& s, const SnmpPdu& p) {
      row(s, [&](IpAddressRow& r) { set(r, p); });
    });
  };
  Error e = client.BulkWalkColumns(
      ctx, {column(kIpAddressIfIndex, [](IpAddressRow& r, const SnmpPdu& p) { r.IfIndex = PduToUint(p); }),
            column(kIpAddressType, [](IpAddressRow& r, const SnmpPdu& p) { r.Type = PduToUint(p); }),
            column(kIpAddressPrefix, [](IpAddressRow& r, const SnmpPdu& p) { r.PrefixLength = PrefixLength(p); }),
            column(kIpAddressOrigin, [](IpAddressRow& r, const SnmpPdu& p) { r.Origin = PduToUint(p); })});
  if (e) return e;
  return out;
}

}  // namespace zv
