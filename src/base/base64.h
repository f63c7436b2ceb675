#pragma once
// Base64 of RFC 4648: the standard alphabet with padding (HTTP Basic
// credentials), or the URL alphabet without it (JWT parts).
#include <cstdint>
#include <string>
#include <string_view>

namespace zv {

inline std::string Base64Encode(std::string_view in, bool urlSafe = false) {
  const char* alphabet = urlSafe ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                                 : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : in) {
    acc = (acc << 8 | c) & 0xFFFFFF;
    bits += 8;
    while (bits >= 6) {
      out.push_back(alphabet[(acc >> (bits - 6)) & 63]);
      bits -= 6;
    }
  }
  if (bits) out.push_back(alphabet[(acc << (6 - bits)) & 63]);
  if (!urlSafe)
    while (out.size() % 4) out.push_back('=');
  return out;
}

}  // namespace zv
