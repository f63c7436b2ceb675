#include "plugins/inventory_agent/collectors/snmp/snmp_pdu.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>

namespace zv {

SnmpPdu PduFromVarBind(const snmp::VarBind& vb) { return PduFromVarBind(snmp::VarBind(vb)); }

// Strings arrive in one shape whatever their tag, so the tag picks the result: object identifiers
// stay text, IP addresses are printed, and other strings become Octets. Numbers and empty values
// pass through unchanged. The source's name and string payloads may be moved out, so callers that
// still need them use the const overload, which copies first.
SnmpPdu PduFromVarBind(snmp::VarBind&& vb) {
  SnmpPdu p;
  p.Name = std::move(vb.name);
  p.Type = vb.type;
  std::visit(
      [&](auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          if (vb.type == snmp::kObjectIdentifier) {
            p.Value = std::move(v);
          } else if (vb.type == snmp::kIPAddress) {
            char buf[INET6_ADDRSTRLEN] = {};
            // Length selects the family: 4 bytes print as IPv4, 16 as IPv6. Another non-empty
            // length is kept as raw bytes, and an empty one leaves the value unset.
            if (v.size() == 4 && ::inet_ntop(AF_INET, v.data(), buf, sizeof buf)) {
              p.Value = std::string(buf);
            } else if (v.size() == 16 && ::inet_ntop(AF_INET6, v.data(), buf, sizeof buf)) {
              p.Value = std::string(buf);
            } else if (!v.empty()) {
              p.Value = Octets{v};
            }
          } else {
            p.Value = Octets{std::move(v)};
          }
        } else {
          p.Value = v;
        }
      },
      vb.value.v);
  return p;
}

std::string TypeName(uint8_t tag) {
  switch (tag) {
    case 0x00: return "EndOfContents";
    case 0x01: return "Boolean";
    case 0x02: return "Integer";
    case 0x03: return "BitString";
    case 0x04: return "OctetString";
    case 0x05: return "Null";
    case 0x06: return "ObjectIdentifier";
    case 0x07: return "ObjectDescription";
    case 0x40: return "IPAddress";
    case 0x41: return "Counter32";
    case 0x42: return "Gauge32";
    case 0x43: return "TimeTicks";
    case 0x44: return "Opaque";
    case 0x45: return "NsapAddress";
    case 0x46: return "Counter64";
    case 0x47: return "Uinteger32";
    case 0x78: return "OpaqueFloat";
    case 0x79: return "OpaqueDouble";
    case 0x80: return "NoSuchObject";
    case 0x81: return "NoSuchInstance";
    case 0x82: return "EndOfMibView";
    // The tag prints in decimal, so 0x30 gives "Asn1BER(48)".
    default: return fmt::format("Asn1BER({})", tag);
  }
}

namespace {

std::optional<int64_t> ParseSigned(std::string_view s) {
  // One sign at most: "+-5" is no number.
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s[0] == '-') return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Two's-complement aware integer reading of a value.
struct IntReading {
  bool negative = false;
  uint64_t magnitude = 0;
  int64_t asSigned = 0;
};

IntReading ReadInt(const SnmpPdu& p) {
  // Kinds not handled below, such as octets and floats, as well as unparsable text, read as zero.
  IntReading r;
  if (auto* i = std::get_if<int64_t>(&p.Value)) {
    r.asSigned = *i;
    r.negative = *i < 0;
    // Negating in unsigned arithmetic keeps the smallest int64 well defined, since its magnitude,
    // 2^63, does not fit in a signed value.
    r.magnitude = r.negative ? uint64_t(0) - uint64_t(*i) : uint64_t(*i);
  } else if (auto* u = std::get_if<uint64_t>(&p.Value)) {
    r.magnitude = *u;
    r.asSigned = static_cast<int64_t>(*u);
  } else if (auto* s = std::get_if<std::string>(&p.Value)) {
    if (auto v = ParseSigned(*s)) {
      r.asSigned = *v;
      r.negative = *v < 0;
      r.magnitude = r.negative ? uint64_t(0) - uint64_t(*v) : uint64_t(*v);
    }
  }
  return r;
}

std::string Hex(std::string_view bytes) {
  static const char* d = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

}  // namespace

// Drops the sign: -5 gives 5. PduToInt64 keeps it.
uint64_t PduToUint(const SnmpPdu& p) { return ReadInt(p).magnitude; }
int64_t PduToInt64(const SnmpPdu& p) { return ReadInt(p).asSigned; }

std::string FormatFloatG(double v, bool isFloat32) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  char buf[64];
  // to_chars gives the shortest digits that read back to the same value at the given width. The
  // float branch matters because 0.1f widened to double would otherwise print as
  // 0.10000000149011612.
  auto res = isFloat32 ? std::to_chars(buf, buf + sizeof buf, float(v), std::chars_format::scientific)
                       : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  // sci is "d[.ddd]e[+-]XX": split into digits and exponent.
  auto e = sci.find('e');
  std::string mant = sci.substr(0, e);
  int exp = std::stoi(sci.substr(e + 1));
  bool neg = mant[0] == '-';
  if (neg) mant.erase(0, 1);
  std::string digits;
  for (char c : mant)
    if (c != '.') digits.push_back(c);
  std::string out;
  // Exponents from -4 to 5 print in plain notation, others in scientific with at least two
  // exponent digits: 1234567 becomes "1.234567e+06".
  if (exp < -4 || exp >= 6) {
    out = digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += fmt::format("e{}{:02}", exp < 0 ? '-' : '+', std::abs(exp));
  } else if (exp < 0) {
    // For 0.00123 the exponent is -3 and the digits are "123", so two zeros follow the point.
    out = "0." + std::string(size_t(-exp - 1), '0') + digits;
  } else {
    size_t intLen = size_t(exp) + 1;
    // Too few digits to reach the point means padding: 1500 has digits "15" and intLen 4, giving
    // "1500". With more digits the point goes after intLen of them.
    if (digits.size() <= intLen) {
      out = digits + std::string(intLen - digits.size(), '0');
    } else {
      out = digits.substr(0, intLen) + "." + digits.substr(intLen);
    }
  }
  return neg ? "-" + out : out;
}

std::string PduToString(const SnmpPdu& p) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) return "";
        else if constexpr (std::is_same_v<T, std::string>) return v;
        else if constexpr (std::is_same_v<T, Octets>) return v.bytes;
        else if constexpr (std::is_same_v<T, float>) return FormatFloatG(v, true);
        else if constexpr (std::is_same_v<T, double>) return FormatFloatG(v, false);
        else return std::to_string(v);
      },
      p.Value);
}

std::string PduToHexString(const SnmpPdu& p) {
  if (std::holds_alternative<std::monostate>(p.Value)) return "";
  // Octets are dumped directly; other kinds are dumped as the characters of their printed form, so
  // the integer 10 gives "3130".
  if (auto* o = std::get_if<Octets>(&p.Value)) return Hex(o->bytes);
  return Hex(PduToString(p));
}

std::string PduToHexStringSeparated(const SnmpPdu& p) {
  std::string h = PduToHexString(p);
  std::string out;
  // Hex emits two characters per byte, so steps of two never split a byte: "0a1b" becomes "0a:1b".
  for (size_t i = 0; i < h.size(); i += 2) {
    if (i) out.push_back(':');
    out.append(h, i, 2);
  }
  return out;
}

std::string PduToStringOrHexSeparated(const SnmpPdu& p) {
  // A single byte outside printable ASCII, even a newline, switches the whole value to hex: "a\n"
  // gives "61:0a".
  if (auto* o = std::get_if<Octets>(&p.Value)) {
    for (unsigned char c : o->bytes)
      if (c < 0x20 || c > 0x7E) return PduToHexStringSeparated(p);
    return o->bytes;
  }
  return PduToString(p);
}

std::optional<std::vector<int64_t>> ParseOidInts(std::string_view oid) {
  if (!oid.empty() && oid[0] == '.') oid.remove_prefix(1);
  if (oid.empty()) return std::nullopt;
  std::vector<int64_t> out;
  size_t i = 0;
  // The bound includes oid.size() so that a trailing dot yields one last empty part and is
  // rejected, as "1..3" is.
  while (i <= oid.size()) {
    size_t j = oid.find('.', i);
    if (j == std::string_view::npos) j = oid.size();
    std::string_view part = oid.substr(i, j - i);
    if (part.empty() || (part[0] != '+' && part[0] != '-' && (part[0] < '0' || part[0] > '9'))) return std::nullopt;
    auto v = ParseSigned(part);
    if (!v && !(part[0] == '-' && part.size() > 1)) return std::nullopt;
    if (!v) {
      int64_t n = 0;
      auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
      if (ec != std::errc() || p != part.data() + part.size()) return std::nullopt;
      v = n;
    }
    out.push_back(*v);
    i = j + 1;
  }
  return out;
}

namespace {
std::optional<std::string_view> RestAfterRoot(std::string_view root, std::string_view name) {
  if (!name.empty() && name[0] == '.') name.remove_prefix(1);
  if (name.size() <= root.size() + 1 || name.compare(0, root.size(), root) != 0 || name[root.size()] != '.')
    return std::nullopt;
  return name.substr(root.size() + 1);
}
}  // namespace

std::optional<uint32_t> oidIndexFromPdu(std::string_view root, std::string_view name) {
  auto rest = RestAfterRoot(root, name);
  if (!rest) return std::nullopt;
  // Takes the last component only: root "1.3.6" and name "1.3.6.5.7" leave "5.7" and yield 7.
  auto last = rest->substr(rest->rfind('.') == std::string_view::npos ? 0 : rest->rfind('.') + 1);
  if (last.empty() || last[0] < '0' || last[0] > '9') return std::nullopt;
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(last.data(), last.data() + last.size(), v);
  if (ec != std::errc() || p != last.data() + last.size()) return std::nullopt;
  return v;
}

std::optional<std::string> oidSuffixFromPdu(std::string_view root, std::string_view name) {
  auto rest = RestAfterRoot(root, name);
  if (!rest) return std::nullopt;
  return std::string(*rest);
}

std::optional<uint32_t> OidOffsetKeyFromPdu(std::string_view name, int offset) {
  auto parts = ParseOidInts(name);
  if (!parts || parts->empty()) return std::nullopt;
  int64_t n = int64_t(parts->size());
  int64_t off = offset;
  if (off < 0) off += n;
  // Negative offsets count from the end, and out-of-range ones settle on the nearest component:
  // for "1.3.6", -1 and 10 both pick 6, while -5 picks 1.
  off = std::clamp<int64_t>(off, 0, n - 1);
  return uint32_t(uint64_t((*parts)[size_t(off)]) & 0xFFFFFFFFu);
}

std::optional<uint32_t> OidHashFromPdu(std::string_view name, int offset) {
  auto parts = ParseOidInts(name);
  if (!parts) return std::nullopt;
  int64_t n = int64_t(parts->size());
  int64_t off = offset;
  if (off < 0) off += n;
  // Unlike OidOffsetKeyFromPdu, an offset outside the name gives no result instead of being
  // clamped.
  if (off < 0 || off >= n) return std::nullopt;
  uint32_t h = 2166136261u;
  for (size_t i = size_t(off); i < parts->size(); ++i) {
    // FNV-1a over the low 32 bits of each component, fed lowest byte first by shifting, so the
    // hash does not depend on the host's byte order.
    uint32_t c = uint32_t(uint64_t((*parts)[i]) & 0xFFFFFFFFu);
    for (int b = 0; b < 4; ++b) {
      h ^= (c >> (8 * b)) & 0xFF;
      h *= 16777619u;
    }
  }
  return h;
}

// Compares component by component as numbers, so "1.3.9" sorts before "1.3.10", which plain text
// comparison would reverse.
bool oidLessOID(std::string_view a, std::string_view b) {
  if (a == b) return false;
  size_t i = 0, j = 0;
  // Reads the next component; false when the text has no more.
  auto next = [](std::string_view s, size_t& pos, uint32_t& out, bool& stopped) {
    if (stopped || pos >= s.size()) return false;
    uint32_t v = 0;
    bool any = false;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      v = v * 10 + uint32_t(s[pos] - '0');
      ++pos;
      any = true;
    }
    if (pos < s.size()) {
      if (s[pos] == '.') {
        ++pos;
      } else {
        stopped = true;  // a foreign character ends the reading
      }
    }
    out = v;
    (void)any;
    return true;
  };
  bool sa = false, sb = false;
  for (;;) {
    uint32_t ca = 0, cb = 0;
    bool ha = next(a, i, ca, sa);
    bool hb = next(b, j, cb, sb);
    if (!ha && !hb) return false;
    // When one name runs out first it is a prefix of the other and sorts before it, placing "1.3"
    // ahead of "1.3.0".
    if (!ha) return true;
    if (!hb) return false;
    if (ca != cb) return ca < cb;
  }
}

}  // namespace zv
