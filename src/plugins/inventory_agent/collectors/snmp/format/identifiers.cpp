// Text forms of SNMP octet strings for the device import (worker thread).
#include "plugins/inventory_agent/collectors/snmp/format/identifiers.h"

#include <fmt/format.h>

namespace zv {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The octets of an even number of hex digits, or none.
std::optional<std::string> DecodeHex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = HexDigit(hex[i]), lo = HexDigit(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(char(hi << 4 | lo));
  }
  return out;
}

std::string JoinPairs(std::string_view hex) {
  std::string out;
  out.reserve(hex.size() + hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    if (i) out.push_back(':');
    out.append(hex.substr(i, 2));
  }
  return out;
}

}  // namespace

std::string HexEncode(std::string_view octets) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(octets.size() * 2);
  for (unsigned char c : octets) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

std::string ColonHex(std::string_view octets) { return JoinPairs(HexEncode(octets)); }

std::string formatMacAddress(std::string_view hex) {
  if (hex.empty() || hex.size() % 2 != 0) return std::string(hex);
  return JoinPairs(hex);
}

std::string decodeHexString(std::string_view hex) {
  if (hex.empty()) return "";
  std::string digits = hex.size() % 2 ? "0" + std::string(hex) : std::string(hex);
  auto octets = DecodeHex(digits);
  if (!octets) return digits;
  std::string_view text(*octets);
  text = text.substr(0, text.find('\0'));
  for (unsigned char c : text)
    if (c >= 0x80) return digits;
  return std::string(text);
}

std::string formatNetworkAddressIPv4(std::string_view hex) {
  auto octets = hex.size() == 10 ? DecodeHex(hex) : std::nullopt;
  if (!octets) return std::string(hex);
  const auto* a = reinterpret_cast<const unsigned char*>(octets->data()) + 1;
  return fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]);
}

std::string formatNetworkAddressIPv6(std::string_view hex) {
  auto octets = hex.size() == 34 ? DecodeHex(hex) : std::nullopt;
  if (!octets) return std::string(hex);
  const auto* a = reinterpret_cast<const unsigned char*>(octets->data()) + 1;
  std::string out;
  for (int g = 0; g < 8; ++g) {
    if (g) out.push_back(':');
    out += fmt::format("{:02x}{:02x}", a[2 * g], a[2 * g + 1]);
  }
  return out;
}

std::string formatNetworkAddress(std::string_view hex) {
  auto family = hex.size() >= 2 ? DecodeHex(hex.substr(0, 2)) : std::nullopt;
  if (!family) return std::string(hex);
  switch ((*family)[0]) {
    case 1:
      return formatNetworkAddressIPv4(hex);
    case 2:
      return formatNetworkAddressIPv6(hex);
    default:
      return std::string(hex);
  }
}

std::string formatChassisId(int64_t subtype, std::string_view hex) {
  switch (subtype) {
    case 4:
      // Some devices send the MAC address as its 17-character text.
      return hex.size() == 34 ? decodeHexString(hex) : formatMacAddress(hex);
    case 1:
    case 2:
    case 3:
    case 6:
    case 7:
      return decodeHexString(hex);
    case 5:
      return formatNetworkAddress(hex);
    default:
      return std::string(hex);
  }
}

std::string formatPortId(int64_t subtype, std::string_view hex) {
  switch (subtype) {
    case 1:
    case 2:
    case 5:
    case 6:
    case 7:
      return decodeHexString(hex);
    case 3:
      return formatMacAddress(hex);
    case 4:
      return formatNetworkAddress(hex);
    default:
      return std::string(hex);
  }
}

std::optional<std::vector<int64_t>> parseSystemCapability(std::string_view hex) {
  auto first = hex.size() >= 2 ? DecodeHex(hex.substr(0, 2)) : std::nullopt;
  if (!first) return std::nullopt;
  const auto octet = static_cast<unsigned char>((*first)[0]);
  std::vector<int64_t> positions;
  for (int pos = 0; pos < 8; ++pos)
    if (octet & (0x80 >> pos)) positions.push_back(pos);
  return positions;
}

}  // namespace zv
