// When octets count as readable text: every character a letter, mark,
// number, punctuation or symbol, the ASCII space, tab, line feed or carriage
// return, and the whole valid UTF-8.
#include "plugins/inventory_agent/collectors/snmp/format/printable.h"

#include <gtest/gtest.h>

#include <string>

namespace zv {
namespace {

TEST(Printable, RunesByCategory) {
  const struct {
    char32_t r;
    bool printable;
    const char* why;
  } cases[] = {
      {U'a', true, "letter"},
      {U'Z', true, "letter"},
      {U'7', true, "number"},
      {U'~', true, "punctuation/symbol"},
      {U' ', true, "the ASCII space"},
      {0x00E9, true, "é, letter"},
      {0x0301, true, "combining acute accent, mark"},
      {0x4E2D, true, "CJK letter"},
      {0x00BD, true, "½, number"},
      {0x20AC, true, "€, symbol"},
      {0x1F600, true, "emoji, symbol"},
      {0x0000, false, "NUL, control"},
      {0x001F, false, "control"},
      {0x007F, false, "DEL, control"},
      {0x0085, false, "NEL, C1 control"},
      {0x00A0, false, "no-break space, white space"},
      {0x2028, false, "line separator"},
      {0x3000, false, "ideographic space"},
      {0x200B, false, "zero width space, format"},
      {0x00AD, false, "soft hyphen, format"},
      {0xE000, false, "private use"},
      {0x0378, false, "unassigned"},
      {0x10FFFF, false, "noncharacter"},
      {U'\t', false, "tab is allowed in text, but is not printable itself"},
  };
  for (const auto& c : cases) EXPECT_EQ(IsPrintableRune(c.r), c.printable) << std::hex << uint32_t(c.r) << " " << c.why;
}

TEST(Printable, Texts) {
  const struct {
    std::string octets;
    bool text;
  } cases[] = {
      {"sw-test", true},
      {"Caf\xC3\xA9 M\xC3\xBCnchen", true},  // UTF-8 accented letters
      {"line 1\r\nline 2\tend", true},
      {" ", true},
      {"", false},                               // empty
      {std::string("a\0b", 3), false},           // zero byte
      {"a\x0b" "b", false},                      // vertical tab
      {"caf\xE9", false},                        // Latin-1, not UTF-8
      {"\xC0\xAF", false},                       // overlong
      {"\xED\xA0\x80", false},                   // surrogate
      {"\xE2\x82", false},                       // cut sequence
      {"\xC2\xA0", false},                       // no-break space
      {"ok\xEF\xBF\xBD", true},                  // an encoded U+FFFD is a symbol
  };
  for (const auto& c : cases) EXPECT_EQ(IsPrintableText(c.octets), c.text) << c.octets;
}

}  // namespace
}  // namespace zv
