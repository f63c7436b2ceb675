#pragma once
// A request body as the control server receives it, piece by piece: held up
// to a limit on the bytes read and, when the body is compressed, on the
// bytes it inflates to, so no framing can make the agent hold more.
#include <zlib.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zv {

class RequestBody {
 public:
  enum class Encoding { kIdentity, kInflate };
  // The Content-Encoding header's value; nullopt for one we cannot read.
  static std::optional<Encoding> ParseEncoding(std::string_view contentEncoding);

  RequestBody(size_t limit, Encoding enc);
  ~RequestBody();
  RequestBody(const RequestBody&) = delete;
  RequestBody& operator=(const RequestBody&) = delete;

  // Once too large or broken, the rest is counted and dropped.
  void Add(std::string_view chunk);
  // The whole body is in; a compressed stream cut short is an error.
  void Finish();

  bool TooLarge() const { return tooLarge_; }
  // Malformed compressed data: "unzip error: <reason>".
  const Error& Err() const { return err_; }
  std::string Take() { return std::move(out_); }

 private:
  void Inflate(std::string_view in);
  void Fail(const std::string& why);

  size_t limit_;
  Encoding enc_;
  size_t read_ = 0;
  std::string out_;
  bool tooLarge_ = false;
  Error err_;
  z_stream zs_{};
  bool zInit_ = false;
  bool inMember_ = false;  // inside a compressed member that has not ended
};

}  // namespace zv
