#pragma once
// Text forms shared by logs, messages and configuration: double-quoted
// strings with Go-style escapes, duration texts ("1m0s", "250ms"), and
// RFC 3339 timestamps.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zv {

using Duration = std::chrono::nanoseconds;

// "%q": double-quoted with Go escapes (\a \b \f \n \r \t \v \\ \", \xNN for
// invalid UTF-8 bytes, \uXXXX / \UXXXXXXXX for non-printable runes).
std::string Quote(std::string_view s);

// "1h0m0s", "1m0s", "45s", "37.5s", "250ms", "1.5s", "0s", "1µs".
std::string FormatDuration(Duration d);

// Decimal numbers with unit suffixes ns, us, µs, ms, s, m, h ("1h30m",
// "1.5h", "-2s"). "0" alone is accepted.
Result<Duration> ParseDuration(std::string_view s);

// RFC 3339 in UTC with up to nine fractional digits, trailing zeros (and the
// point) dropped: 2026-03-01T10:05:00Z, 2026-03-01T10:05:00.123Z.
std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t);

// A system error number as Go's errors read: "no such file or directory".
std::string SysErrText(int errnum);

}  // namespace zv
