#pragma once
// Varbinds as the collections see them, and the small pure helpers they
// share: value conversions, OID parsing and table index keys. Nothing here
// fails loudly: a value that cannot be converted gives zero or "", a name
// that does not fit gives no key.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "snmp/ber.h"

namespace zv {

// Raw octets, as opposed to a text value (OIDs and IP addresses).
struct Octets {
  std::string bytes;
  bool operator==(const Octets&) const = default;
};

struct SnmpPdu {
  using ValueKind = std::variant<std::monostate, int64_t, uint64_t, std::string, Octets, float, double>;
  ValueKind Value;
  std::string Name;  // leading dot
  uint8_t Type = snmp::kNull;
};

// From the engine's varbind: IP addresses become text, OIDs stay text.
SnmpPdu PduFromVarBind(const snmp::VarBind& vb);
SnmpPdu PduFromVarBind(snmp::VarBind&& vb);

// "Integer", "OctetString", ..., or "Asn1BER(N)".
std::string TypeName(uint8_t tag);

uint64_t PduToUint(const SnmpPdu& p);
int64_t PduToInt64(const SnmpPdu& p);
std::string PduToString(const SnmpPdu& p);
std::string PduToHexString(const SnmpPdu& p);
std::string PduToHexStringSeparated(const SnmpPdu& p);
std::string PduToStringOrHexSeparated(const SnmpPdu& p);
// Shortest text that reads back to the same value; exponent form when the
// decimal exponent is below -4 or at least 6 ("1e+06", "1e-05").
std::string FormatFloatG(double v, bool isFloat32 = false);

std::optional<std::vector<int64_t>> ParseOidInts(std::string_view oid);
std::optional<uint32_t> oidIndexFromPdu(std::string_view root, std::string_view name);
std::optional<std::string> oidSuffixFromPdu(std::string_view root, std::string_view name);
std::optional<uint32_t> OidOffsetKeyFromPdu(std::string_view name, int offset);
std::optional<uint32_t> OidHashFromPdu(std::string_view name, int offset);

// OID order of texts, component by component as unsigned 32-bit numbers.
bool oidLessOID(std::string_view a, std::string_view b);

}  // namespace zv
