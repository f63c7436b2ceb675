/*
 * Collects a request body chunk by chunk, inflating it on the way if it is compressed. Add checks
 * the raw byte count and then appends or calls Inflate, which checks the output size as well.
 * Crossing a limit or hitting bad data frees what was gathered and makes later chunks no-ops. Call
 * Finish after the last chunk and before relying on Err.
 */
#include "core/http_body.h"

#include <algorithm>
#include <cctype>

namespace zv {

// The whole value is compared, so a list such as "gzip, br" gives nullopt. An empty value counts
// as identity.
std::optional<RequestBody::Encoding> RequestBody::ParseEncoding(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  std::string lower(v);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  if (lower.empty() || lower == "identity") return Encoding::kIdentity;
  // zlib tells gzip and zlib streams apart by their header; some clients
  // send either under either name.
  if (lower == "gzip" || lower == "x-gzip" || lower == "deflate") return Encoding::kInflate;
  return std::nullopt;
}

RequestBody::RequestBody(size_t limit, Encoding enc) : limit_(limit), enc_(enc) {}

RequestBody::~RequestBody() {
  if (zInit_) inflateEnd(&zs_);
}

void RequestBody::Fail(const std::string& why) {
  err_ = Error::New("unzip error: " + why);
  out_.clear();
  out_.shrink_to_fit();
}

void RequestBody::Add(std::string_view chunk) {
  read_ += chunk.size();
  if (tooLarge_ || err_) return;
  if (read_ > limit_) {
    tooLarge_ = true;
    out_.clear();
    out_.shrink_to_fit();
    return;
  }
  if (enc_ == Encoding::kIdentity) {
    out_.append(chunk);
    return;
  }
  Inflate(chunk);
}

void RequestBody::Inflate(std::string_view in) {
  if (!zInit_) {
    // 32: detect a gzip or a zlib header.
    if (inflateInit2(&zs_, 15 + 32) != Z_OK) return Fail("out of memory");
    // The destructor calls inflateEnd only when this is set.
    zInit_ = true;
  }
  zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs_.avail_in = uInt(in.size());
  char buf[64 << 10];
  while (zs_.avail_in > 0) {
    // A new member starts only when input is left after the previous one ended, so trailing bytes
    // that are no valid header fail the body.
    if (!inMember_) {
      // Concatenated members make one body, as gzip(1) reads them.
      if (inflateReset(&zs_) != Z_OK) return Fail("invalid header");
      inMember_ = true;
    }
    zs_.next_out = reinterpret_cast<Bytef*>(buf);
    zs_.avail_out = sizeof buf;
    int rc = inflate(&zs_, Z_NO_FLUSH);
    size_t got = sizeof buf - zs_.avail_out;
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
      return Fail(zs_.msg ? zs_.msg : "invalid compressed data");
    // Checked before appending, so out_ never grows past limit_; a body of exactly limit_ bytes
    // passes.
    if (out_.size() + got > limit_) {
      tooLarge_ = true;
      out_.clear();
      out_.shrink_to_fit();
      return;
    }
    out_.append(buf, got);
    if (rc == Z_STREAM_END) inMember_ = false;
    if (rc == Z_BUF_ERROR && got == 0) break;
  }
}

void RequestBody::Finish() {
  if (tooLarge_ || err_) return;
  if (inMember_) Fail("unexpected EOF");
}

}  // namespace zv
