// The printable-text check behind the "textValue" of octet strings.
#include "plugins/inventory_agent/collectors/snmp/format/printable.h"

#include <algorithm>
#include <iterator>

#include "base/utf8.h"

namespace zv {

namespace {

struct Range {
  char32_t lo, hi;
};

constexpr Range kPrintable[] = {
#include "plugins/inventory_agent/collectors/snmp/format/printable_ranges.inc"
};

}  // namespace

bool IsPrintableRune(char32_t r) {
  // Answered before the table is searched, so the result for the ASCII space does not depend on
  // the ranges.
  if (r == U' ') return true;
  // The ranges must be sorted by lo and must not overlap: this finds the first range that starts
  // after r, so only the one before it can hold r.
  auto it = std::upper_bound(std::begin(kPrintable), std::end(kPrintable), r,
                             [](char32_t v, const Range& x) { return v < x.lo; });
  return it != std::begin(kPrintable) && r <= std::prev(it)->hi;
}

bool IsPrintableText(std::string_view octets) {
  if (octets.empty()) return false;
  for (size_t i = 0; i < octets.size();) {
    const utf8::Rune d = utf8::DecodeRune(octets, i);
    if (utf8::IsInvalid(d)) return false;
    if (d.r != U'\t' && d.r != U'\n' && d.r != U'\r' && !IsPrintableRune(d.r)) return false;
    // Advances by the octets just decoded, so the next round starts on a character boundary.
    i += d.size;
  }
  return true;
}

}  // namespace zv
