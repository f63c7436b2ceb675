#pragma once
// Gzip bodies on the control API: detection, decompression bounded in
// memory, and compression.
#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zv {

inline constexpr size_t kGzipMaxInflated = size_t{64} << 20;

// Cause of the error for a body that inflates past its limit (callers answer
// "Invalid Request"); test with Is(), the text names the limit.
const Error& errGzipTooLarge();

// The gzip magic and the deflate method, with room for a whole header.
bool GzipIsCompressed(std::string_view b);

// Inflates every member of b (concatenated members give the concatenation)
// and checks each CRC and length trailer. Output past maxOut is an error
// carrying errGzipTooLarge(), found before more than maxOut bytes are held.
// Errors: "could not create gzip reader: <reason>" for an empty input or a
// bad first header, "unzip error: <reason>" for anything later, truncation
// ("unexpected EOF") and trailing bytes that are no member ("invalid header")
// included.
Result<std::string> GzipUncompress(std::string_view b, size_t maxOut = kGzipMaxInflated);

// The inflated body when b is gzip and inflates cleanly, otherwise b as is.
std::string GzipTryUncompress(std::string_view b);

// One gzip member at the default compression level.
std::string GzipCompress(std::string_view b);

}  // namespace zv
