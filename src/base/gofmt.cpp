/*
 * Turns strings, durations, timestamps and system error numbers into the text forms used in
 * messages, and parses duration text back into nanoseconds. Quote walks its input one decoded rune
 * at a time, and ParseDuration uses it to show the rejected text in its errors. FormatDuration
 * leaves decimal fractions to FracText, which works on unsigned integers, so no floating-point
 * rounding enters the output. The functions share no state and can be called in any order.
 */
#include "base/gofmt.h"

#include <system_error>

#include <fmt/format.h>

#include <cmath>
#include <ctime>
#include <limits>

#include "base/utf8.h"

namespace zv {

namespace {

// Approximation of Go's strconv.IsPrint for the common planes: control
// characters, the C1 block, surrogates, U+FFFE/U+FFFF and the line/paragraph
// separators are not printable.
bool IsPrintRune(uint32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r < 0xA0) return false;
  if (r == 0xAD) return false;
  if (r == 0x2028 || r == 0x2029) return false;
  // The private use area. Surrogates need no test here, because DecodeRune reports them as invalid
  // bytes.
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  if (r == 0xFFFE || r == 0xFFFF) return false;
  if (r >= 0x200B && r <= 0x200F) return false;
  return true;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    const utf8::Rune d = utf8::DecodeRune(s, i);
    const uint32_t r = d.r;
    const size_t n = d.size;
    // A broken byte is escaped alone and decoding resumes at the next one. A properly encoded
    // U+FFFD has size 3, so it does not land here and is copied through as text.
    if (utf8::IsInvalid(d)) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    switch (r) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (IsPrintRune(r)) {
          // Copies the original n bytes instead of encoding the rune again.
          out.append(s.substr(i, n));
        } else if (r < 0x80) {
          // ASCII controls without a short escape: 0x01 becomes \x01 and 0x7F becomes \x7f.
          out += fmt::format("\\x{:02x}", r);
        } else if (r < 0x10000) {
          out += fmt::format("\\u{:04x}", r);
        } else {
          out += fmt::format("\\U{:08x}", r);
        }
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

namespace {
// Writes v / 10^prec with trailing fractional zeros removed, e.g. (37500, 3)
// gives "37.5".
std::string FracText(uint64_t v, int prec) {
  uint64_t pow = 1;
  for (int i = 0; i < prec; ++i) pow *= 10;
  std::string s = std::to_string(v / pow);
  uint64_t frac = v % pow;
  if (frac != 0) {
    // Pads to prec digits so that leading zeros survive: (1050, 3) leaves frac 50, written "050",
    // trimmed to "05", giving "1.05".
    std::string f = fmt::format("{:0{}}", frac, prec);
    while (!f.empty() && f.back() == '0') f.pop_back();
    s += "." + f;
  }
  return s;
}
}  // namespace

std::string FormatDuration(Duration d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // Magnitude in unsigned arithmetic so that the minimum value is exact.
  uint64_t u = neg ? uint64_t(0) - uint64_t(ns) : uint64_t(ns);
  std::string out;
  // Below one second a single unit is used, so 1500 ns reads "1.5µs".
  if (u < 1000000000ULL) {
    if (u < 1000) {
      out = std::to_string(u) + "ns";
    } else if (u < 1000000) {
      out = FracText(u, 3) + "µs";
    } else {
      out = FracText(u, 6) + "ms";
    }
  } else {
    // Splits off whole minutes: 90.5 s leaves 30.5 s and 1 minute, giving "1m30.5s".
    uint64_t secNs = u % 60000000000ULL;
    uint64_t mins = u / 60000000000ULL;
    std::string secs = FracText(secNs, 9) + "s";
    if (mins == 0) {
      out = secs;
    } else {
      uint64_t h = mins / 60;
      mins %= 60;
      // Hours are left out when zero, but minutes and seconds follow hours even when zero: 3600 s
      // gives "1h0m0s".
      if (h > 0) out = std::to_string(h) + "h";
      out += std::to_string(mins) + "m" + secs;
    }
  }
  return neg ? "-" + out : out;
}

Result<Duration> ParseDuration(std::string_view in) {
  auto bad = [&] { return Error::New("time: invalid duration " + Quote(in)); };
  std::string_view s = in;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // The sign is already gone, so "-0" and "+0" pass too. Any other number needs a unit.
  if (s == "0") return Duration(0);
  if (s.empty()) return bad();
  // Accumulate in long double nanoseconds, then check the range.
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    uint64_t whole = 0;
    bool any = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Keeps whole * 10 + 9 within uint64, so the next digit cannot wrap around.
      if (whole > (std::numeric_limits<uint64_t>::max() - 9) / 10) return bad();
      whole = whole * 10 + uint64_t(s[i] - '0');
      ++i;
      any = true;
    }
    long double frac = 0, scale = 1;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        // Each digit weighs a tenth of the one before: ".25" adds 0.2, then 0.05.
        scale /= 10;
        frac += (s[i] - '0') * scale;
        ++i;
        any = true;
      }
    }
    // At least one digit is needed on either side of the point: ".5s" and "1.s" pass, ".s" does
    // not.
    if (!any) return bad();
    // The unit runs to the next digit or point, so "1h30m" yields "h" and leaves "30m" for the
    // next round.
    size_t u = i;
    while (u < s.size() && s[u] != '.' && (s[u] < '0' || s[u] > '9')) ++u;
    std::string_view unit = s.substr(i, u - i);
    long double mult;
    if (unit == "ns") mult = 1;
    else if (unit == "us" || unit == "µs" || unit == "μs") mult = 1e3L;
    else if (unit == "ms") mult = 1e6L;
    else if (unit == "s") mult = 1e9L;
    else if (unit == "m") mult = 60e9L;
    else if (unit == "h") mult = 3600e9L;
    else if (unit.empty()) return Error::New("time: missing unit in duration " + Quote(in));
    else return Error::New("time: unknown unit " + Quote(unit) + " in duration " + Quote(in));
    total += (static_cast<long double>(whole) + frac) * mult;
    if (total > 9223372036854775807.0L) return bad();
    s.remove_prefix(u);
  }
  // The sign is applied after rounding, so halves move away from zero: "1.5ns" gives 2 and
  // "-1.5ns" gives -2.
  auto v = static_cast<int64_t>(std::llround(total));
  return Duration(neg ? -v : v);
}

std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t sec = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  // Division truncates toward zero, so times before 1970 leave a negative remainder. One
  // nanosecond before the epoch becomes second -1 with fraction 999999999.
  if (frac < 0) {
    frac += 1000000000;
    sec -= 1;
  }
  std::time_t tt = static_cast<std::time_t>(sec);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  // A nonzero fraction also guarantees that the trimming loop meets a digit other than '0' and
  // stops.
  if (frac != 0) {
    std::string f = fmt::format("{:09}", frac);
    while (f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out + "Z";
}

std::string SysErrText(int errnum) {
  std::string s = std::error_code(errnum, std::generic_category()).message();
  // Only a leading ASCII capital is lowered; the rest of the system's text stays as it is.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = char(s[0] - 'A' + 'a');
  return s;
}

}  // namespace zv
