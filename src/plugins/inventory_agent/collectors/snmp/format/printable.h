#pragma once
// Whether SNMP octets can be shown as text: pure functions, used on the
// collection's worker thread.
#include <string_view>

namespace zv {

// Letters, marks, numbers, punctuation and symbols of Unicode, and the ASCII
// space. Other white space (no-break space, line separators), control and
// format characters, surrogates, private-use and unassigned code points are
// not printable.
bool IsPrintableRune(char32_t r);

// Non-empty, valid UTF-8, and every character printable or one of tab,
// line feed and carriage return.
bool IsPrintableText(std::string_view octets);

}  // namespace zv
