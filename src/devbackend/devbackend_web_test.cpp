/*
 * Checks the text escaping and the chart drawing of the web pages by comparing output strings. The
 * two text tests run tables of input and expected output through Html and DotString. The chart
 * test draws one series per case and reads the SVG back with a regular expression, so it depends
 * on the attribute order that ChartSvg writes.
 */
#include <gtest/gtest.h>

#include <regex>

#include "devbackend/web_page.h"

namespace zv::devweb {
namespace {

TEST(WebText, HtmlEscapesMarkupQuotesAndControls) {
  // The length 12 is given explicitly because the string holds a NUL byte, at which a plain
  // literal would end.
  const struct {
    std::string in, want;
  } cases[] = {
      {"sw1.lab.test", "sw1.lab.test"},
      {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"&\"<>'", "&amp;&quot;&lt;&gt;&#39;"},
      {"&amp;", "&amp;amp;"},
      {"a\tb\nc", "a\tb\nc"},
      {std::string("nul\0bel\x07" "del\x7f", 12), "nul\xEF\xBF\xBD" "bel\xEF\xBF\xBD" "del\xEF\xBF\xBD"},
      {"Gi1/0/1 \xC3\xA9t\xC3\xA9", "Gi1/0/1 \xC3\xA9t\xC3\xA9"},
  };
  for (const auto& c : cases) EXPECT_EQ(Html(c.in), c.want) << c.in;
}

TEST(WebText, DotStringsHoldNoBareMarkupQuoteOrEscape) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"A.lab.test", "\"A.lab.test\""},
      {"Gi1/0/2\" ] ; x -- y [label=\"\\N", "\"Gi1/0/2&quot; ] ; x -- y [label=&quot;\\\\N\""},
      {"<b>&amp;</b>", "\"&lt;b&gt;&amp;amp;&lt;/b&gt;\""},
      {"two\nlines", "\"two lines\""},
      {"back\\slash", "\"back\\\\slash\""},
  };
  for (const auto& c : cases) EXPECT_EQ(DotString(c.in), c.want) << c.in;
}

TEST(WebChart, OnePointPerRunAndHollowWithoutValue) {
  // A line needs two neighbouring values: in the second case the lone 5 gets a circle but no line,
  // while the third case has a pair on each side of the gap and so two lines.
  const struct {
    std::vector<std::optional<uint64_t>> values;
    size_t polylines;  // a run without a value breaks the line
  } cases[] = {
      {{std::nullopt, 10, 20, 30}, 1},
      {{5, std::nullopt, 20, 30}, 1},
      {{5, 6, std::nullopt, 30, 31}, 2},
      {{std::nullopt}, 0},
      {{7}, 0},
  };
  for (const auto& c : cases) {
    std::vector<uint64_t> seqs;
    std::vector<std::string> labels;
    for (size_t i = 0; i < c.values.size(); ++i) {
      seqs.push_back(10 + i);
      labels.push_back("t" + std::to_string(i));
    }
    const std::string svg = ChartSvg("<if> & co", "octets", seqs, labels, {{"in", "in", c.values}});
    // The optional group matches just for a hollow point, so whether it matched tells if the run
    // had a value.
    const std::regex point("<circle class=\"point in( missing)?\"[^>]*data-run=\"(\\d+)\" data-value=\"(\\d*)\"");
    size_t n = 0;
    for (std::sregex_iterator it(svg.begin(), svg.end(), point), end; it != end; ++it, ++n) {
      // Stops the test before a surplus circle would index past the end of seqs and values.
      ASSERT_LT(n, c.values.size());
      EXPECT_EQ((*it)[2].str(), std::to_string(seqs[n]));
      EXPECT_EQ((*it)[1].matched, !c.values[n].has_value());
      EXPECT_EQ((*it)[3].str(), c.values[n] ? std::to_string(*c.values[n]) : "");
    }
    EXPECT_EQ(n, c.values.size()) << svg;
    size_t lines = 0;
    for (size_t at = svg.find("<polyline"); at != std::string::npos; at = svg.find("<polyline", at + 1)) ++lines;
    EXPECT_EQ(lines, c.polylines) << svg;
    EXPECT_NE(svg.find("<title>&lt;if&gt; &amp; co</title>"), std::string::npos);
    EXPECT_EQ(svg.find("style="), std::string::npos) << "inline styles are refused by the page's policy";
  }
}

}  // namespace
}  // namespace zv::devweb
