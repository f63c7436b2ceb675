#pragma once
// Text forms of SNMP octet strings for the device import: hardware
// addresses, LLDP chassis and port identifiers, network addresses and the
// LLDP capability bit map. Pure functions, used on the collection's worker
// thread. Most take the hex form of the octets (two lower-case digits per
// octet, no separators) and never fail: a value that does not fit its
// format comes back as the hex itself.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv {

// Two lower-case hex digits per octet, no separators.
std::string HexEncode(std::string_view octets);
// The octets' hex digits in pairs joined by ":" (00:1a:2b); empty stays empty.
std::string ColonHex(std::string_view octets);

// Digit pairs joined by ":"; empty or odd-length hex comes back unchanged.
std::string formatMacAddress(std::string_view hex);

// The octets as text up to the first zero octet, when none of them is 128
// or above; otherwise (or when the digits are not hex) the digits, with a
// leading 0 added to an odd count.
std::string decodeHexString(std::string_view hex);

// An IANA-family-prefixed address (family octet, then the address):
// family 1 with 4 octets in dotted decimal, family 2 with 16 octets as eight
// groups of four digits with leading zeros kept; anything else unchanged.
std::string formatNetworkAddress(std::string_view hex);
// The two forms above on their own; each takes the whole hex, family octet
// included, and returns it unchanged unless the length is right.
std::string formatNetworkAddressIPv4(std::string_view hex);
std::string formatNetworkAddressIPv6(std::string_view hex);

// LLDP chassis id (lldpChassisIdSubtype) and port id (lldpPortIdSubtype).
std::string formatChassisId(int64_t subtype, std::string_view hex);
std::string formatPortId(int64_t subtype, std::string_view hex);

// The LLDP capability numbers set in the first octet, where the octet's
// most significant bit is capability 0; none when there is no first octet.
std::optional<std::vector<int64_t>> parseSystemCapability(std::string_view hex);

}  // namespace zv
