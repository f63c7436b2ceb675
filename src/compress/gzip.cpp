#include "compress/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <new>
#include <span>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/fault.h"

namespace zv {
namespace {

constexpr unsigned char kMagic1 = 0x1f, kMagic2 = 0x8b, kMethodDeflate = 8;
constexpr unsigned kFlagHeaderCrc = 0x02, kFlagExtra = 0x04, kFlagName = 0x08, kFlagComment = 0x10;
constexpr size_t kFixedHeader = 10, kTrailer = 8;

// zlib counts bytes in uInt; larger buffers go through in steps.
constexpr size_t kStep = size_t{1} << 30;

constexpr size_t kFirstPiece = size_t{64} << 10;
constexpr size_t kMaxPiece = size_t{8} << 20;

Error readerError(std::string_view reason) {
  return Error::New(fmt::format("could not create gzip reader: {}", reason));
}
Error unzipError(std::string_view reason) { return Error::New(fmt::format("unzip error: {}", reason)); }

std::string_view zlibReason(const z_stream& zs, int rc) { return zs.msg ? zs.msg : zError(rc); }

uint32_t le16(const unsigned char* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }
uint32_t le32(const unsigned char* p) { return le16(p) | le16(p + 2) << 16; }

enum class Header { kOk, kNone, kTruncated, kInvalid };

// Reads the member header starting at pos; on kOk pos is left just past it.
// kNone: no byte left at all.
Header parseHeader(std::string_view in, size_t& pos) {
  const auto* b = reinterpret_cast<const unsigned char*>(in.data());
  size_t p = pos;
  auto left = [&] { return in.size() - p; };
  if (left() == 0) return Header::kNone;
  if (left() < kFixedHeader) return Header::kTruncated;
  if (b[p] != kMagic1 || b[p + 1] != kMagic2 || b[p + 2] != kMethodDeflate) return Header::kInvalid;
  // Reserved flag bits are let through, as Go's reader does.
  const unsigned flags = b[p + 3];
  p += kFixedHeader;
  if (flags & kFlagExtra) {
    if (left() < 2) return Header::kTruncated;
    const size_t xlen = le16(b + p);
    p += 2;
    if (left() < xlen) return Header::kTruncated;
    p += xlen;
  }
  for (unsigned f : {kFlagName, kFlagComment}) {
    if (!(flags & f)) continue;
    const size_t nul = in.find('\0', p);
    if (nul == std::string_view::npos) return Header::kTruncated;
    p = nul + 1;
  }
  if (flags & kFlagHeaderCrc) {
    if (left() < 2) return Header::kTruncated;
    if ((crc32_z(0, b + pos, p - pos) & 0xffff) != le16(b + p)) return Header::kInvalid;
    p += 2;
  }
  pos = p;
  return Header::kOk;
}

// Output held in separate pieces: growing one contiguous buffer would, near
// the limit, hold the old and the new buffer at once, well past the limit.
class Pieces {
 public:
  explicit Pieces(size_t limit) : limit_(limit) {}

  // Free space for the next inflate step; empty once the limit is reached.
  std::span<char> Room() {
    if (pieces_.empty() || used_ == pieces_.back().size()) {
      if (total_ == limit_) return {};
      const size_t n = pieces_.empty() ? kFirstPiece : std::min(2 * pieces_.back().size(), kMaxPiece);
      pieces_.emplace_back(std::min(n, limit_ - total_), '\0');
      used_ = 0;
    }
    std::string& last = pieces_.back();
    return {last.data() + used_, last.size() - used_};
  }

  void Commit(size_t n) {
    used_ += n;
    total_ += n;
  }

  std::string Take() && {
    if (pieces_.empty()) return {};
    pieces_.back().resize(used_);
    if (pieces_.size() == 1) return std::move(pieces_.front());
    std::string out;
    out.reserve(total_);
    for (std::string& p : pieces_) {
      out += p;
      std::string().swap(p);
    }
    return out;
  }

 private:
  size_t limit_;
  std::vector<std::string> pieces_;
  size_t used_ = 0;  // in the last piece
  size_t total_ = 0;
};

struct InflateEnd {
  z_stream* zs;
  ~InflateEnd() { inflateEnd(zs); }
};
struct DeflateEnd {
  z_stream* zs;
  ~DeflateEnd() { deflateEnd(zs); }
};

}  // namespace

const Error& errGzipTooLarge() {
  static const Error e = Error::New("inflated body too large");
  return e;
}

bool GzipIsCompressed(std::string_view b) {
  return b.size() > 9 && static_cast<unsigned char>(b[0]) == kMagic1 && static_cast<unsigned char>(b[1]) == kMagic2 &&
         static_cast<unsigned char>(b[2]) == kMethodDeflate;
}

Result<std::string> GzipUncompress(std::string_view b, size_t maxOut) {
  size_t pos = 0;
  switch (parseHeader(b, pos)) {
    case Header::kOk:
      break;
    case Header::kNone:
      return readerError("EOF");
    case Header::kTruncated:
      return readerError("unexpected EOF");
    case Header::kInvalid:
      return readerError("invalid header");
  }

  z_stream zs{};
  // Raw deflate: headers and trailers are read here, so each failure gets
  // the right prefix and concatenated members need no special handling.
  if (int rc = inflateInit2(&zs, -MAX_WBITS); rc != Z_OK) return readerError(zlibReason(zs, rc));
  InflateEnd end{&zs};

  const auto* in = reinterpret_cast<const unsigned char*>(b.data());
  Pieces out(maxOut);
  for (;;) {
    uLong crc = crc32_z(0, nullptr, 0);
    uint32_t size = 0;  // modulo 2^32, as in the trailer
    for (;;) {
      std::span<char> room = out.Room();
      // Once the limit is reached, a single further byte proves the body too large.
      unsigned char probe;
      zs.next_in = const_cast<Bytef*>(in + pos);
      zs.avail_in = uInt(std::min(b.size() - pos, kStep));
      zs.next_out = room.empty() ? &probe : reinterpret_cast<Bytef*>(room.data());
      zs.avail_out = room.empty() ? 1 : uInt(std::min(room.size(), kStep));
      const uInt availIn = zs.avail_in, availOut = zs.avail_out;

      const int rc = inflate(&zs, Z_NO_FLUSH);
      pos += availIn - zs.avail_in;
      const size_t produced = availOut - zs.avail_out;
      if (produced > 0 && room.empty())
        return Error::WithCause(fmt::format("unzip error: inflated body exceeds {} bytes", maxOut), errGzipTooLarge());
      if (produced > 0) {
        crc = crc32_z(crc, reinterpret_cast<const Bytef*>(room.data()), produced);
        size += uint32_t(produced);
        out.Commit(produced);
      }

      if (rc == Z_STREAM_END) break;
      if (rc == Z_OK) continue;
      // No progress possible: inflate wants input and there is none left.
      if (rc == Z_BUF_ERROR && pos == b.size()) return unzipError("unexpected EOF");
      return unzipError(zlibReason(zs, rc));
    }

    if (b.size() - pos < kTrailer) return unzipError("unexpected EOF");
    if (le32(in + pos) != uint32_t(crc) || le32(in + pos + 4) != size) return unzipError("invalid checksum");
    pos += kTrailer;

    switch (parseHeader(b, pos)) {
      case Header::kOk:
        break;
      case Header::kNone:
        return std::move(out).Take();
      case Header::kTruncated:
        return unzipError("unexpected EOF");
      case Header::kInvalid:
        return unzipError("invalid header");
    }
    inflateReset(&zs);
  }
}

std::string GzipTryUncompress(std::string_view b) {
  if (!GzipIsCompressed(b)) return std::string(b);
  Result<std::string> r = GzipUncompress(b);
  if (!r.ok()) return std::string(b);
  return std::move(r.value());
}

std::string GzipCompress(std::string_view b) {
  z_stream zs{};
  // 15 + 16: the largest window, wrapped as gzip rather than zlib.
  const int rc = deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  if (rc == Z_MEM_ERROR) throw std::bad_alloc();
  if (rc != Z_OK) Panic(fmt::format("deflateInit2: {}", zlibReason(zs, rc)));
  DeflateEnd end{&zs};

  const auto* in = reinterpret_cast<const unsigned char*>(b.data());
  std::string out(deflateBound(&zs, b.size()), '\0');
  size_t inPos = 0, outPos = 0;
  for (;;) {
    // The bound holds for a single call; fed in steps the output may need more.
    if (outPos == out.size()) out.resize(out.size() + out.size() / 2 + 64);
    zs.next_in = const_cast<Bytef*>(in + inPos);
    zs.avail_in = uInt(std::min(b.size() - inPos, kStep));
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + outPos);
    zs.avail_out = uInt(std::min(out.size() - outPos, kStep));
    const uInt availIn = zs.avail_in, availOut = zs.avail_out;
    const int flush = b.size() - inPos == availIn ? Z_FINISH : Z_NO_FLUSH;

    const int r = deflate(&zs, flush);
    inPos += availIn - zs.avail_in;
    outPos += availOut - zs.avail_out;
    if (r == Z_STREAM_END) break;
    if (r != Z_OK && r != Z_BUF_ERROR) Panic(fmt::format("deflate: {}", zlibReason(zs, r)));
  }
  out.resize(outPos);
  return out;
}

}  // namespace zv
