/*
 * Turns SNMP PDUs and v2c and v3 messages into BER bytes and back, and converts object identifiers
 * between dotted text and arcs. Encoding works from the inside out, because a header holds the
 * length of the content behind it. Decoding hands a bounded cursor down from each constructed
 * element to its content, while its offsets still count from the start of the input. A structural
 * error ends the decode, but a varbind value that does not read as its tag says is kept raw and
 * can be encoded again. Object identifiers mostly pass through one arc buffer per thread, so its
 * content lasts only until the next one is handled.
 */
#include "snmp/ber.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <limits>
#include <string>
#include <vector>

namespace zv::snmp {
namespace {

// A plain v3 message uses five levels below the top: message, scoped PDU, PDU, varbind list and
// varbind. The limit leaves some room above that.
constexpr int kMaxDepth = 8;
// The parser and the decoder check this after adding an arc, so the vector can briefly hold 129.
// That is why buffers sized from it add one.
constexpr size_t kMaxOidArcs = 128;
constexpr uint64_t kMaxArc = std::numeric_limits<uint32_t>::max();
// The first sub-identifier carries 2*40 plus a second arc that may itself
// use all 32 bits.
constexpr uint64_t kMaxFirstSubId = kMaxArc + 80;

constexpr uint8_t kOpaqueTagByte = 0x9F;  // high-tag-number form inside Opaque
// A multi-byte tag's number: at most 32 bits, in five base-128 digits.
constexpr int kMaxTagNumberBytes = 5;

// Low five bits all set mean that the tag number follows in further bytes, as in 0x1F or 0x9F.
bool IsMultiByteTag(uint8_t identifier) { return (identifier & 0x1F) == 0x1F; }

Error Fail(std::string what) { return Error::New(std::move(what)); }

// ---------------------------------------------------------------- encoding

void AppendLength(std::string& out, size_t n) {
  // Lengths up to 127 are the byte itself. Longer ones take a count byte with the top bit set,
  // then the length, high byte first: 200 becomes 81 C8 and 300 becomes 82 01 2C.
  if (n < 0x80) {
    out.push_back(static_cast<char>(n));
    return;
  }
  int bytes = 0;
  for (size_t v = n; v; v >>= 8) ++bytes;
  out.push_back(static_cast<char>(0x80 | bytes));
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
}

// Kept apart from Tlv so that EncodeV3Message can measure what comes before a piece of content.
std::string Header(uint8_t tag, size_t len) {
  std::string h(1, static_cast<char>(tag));
  AppendLength(h, len);
  return h;
}

std::string Tlv(uint8_t tag, std::string_view content) {
  std::string out = Header(tag, content.size());
  out.append(content);
  return out;
}

// The content must not be a view into `out`: the push_back calls may reallocate the string and
// leave the view dangling.
void AppendTlv(std::string& out, uint8_t tag, std::string_view content) {
  out.push_back(static_cast<char>(tag));
  AppendLength(out, content.size());
  out.append(content);
}

// Writes the shortest two's complement form, at least one byte: 127 is 7F, 128 is 00 80, -1 is FF
// and -129 is FF 7F. The 00 in front of 80 has to stay, or the value would read back as -128.
std::string IntContent(int64_t v) {
  int bytes = 8;
  // Drop a leading byte while the next one's top bit still carries the sign.
  while (bytes > 1) {
    const auto top = static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * (bytes - 1)));
    const auto next = static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * (bytes - 2)));
    if ((top == 0x00 && !(next & 0x80)) || (top == 0xFF && (next & 0x80)))
      --bytes;
    else
      break;
  }
  std::string out;
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>(static_cast<uint64_t>(v) >> (8 * i)));
  return out;
}

std::string UnsignedContent(uint64_t v) {
  std::string out;
  // A do loop, so that zero still gives one byte; integer content may not be empty.
  do {
    out.insert(out.begin(), static_cast<char>(v & 0xFF));
    v >>= 8;
  } while (v);
  // BER integers are signed, so a set top bit needs a zero byte in front. 4294967295 becomes 00 FF
  // FF FF FF, five bytes, which is why the decoder allows five for 32-bit types and nine for
  // 64-bit ones.
  if (static_cast<uint8_t>(out[0]) & 0x80) out.insert(out.begin(), '\0');
  return out;
}

std::string Int(int64_t v) { return Tlv(kInteger, IntContent(v)); }

// Collects base-128 digits from the lowest up, then writes them in reverse with the top bit set on
// each but the last: 300 is 2*128 + 44 and becomes 82 2C. Ten digits cover 64 bits.
void AppendSubId(std::string& out, uint64_t v) {
  char buf[10];
  int n = 0;
  do {
    buf[n++] = static_cast<char>(v & 0x7F);
    v >>= 7;
  } while (v);
  for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<char>(buf[i] | (i ? 0x80 : 0)));
}

// Arcs of the OID being encoded or decoded on this thread: one buffer that
// keeps its capacity, so an OID costs no allocation of its own.
std::vector<uint32_t>& ScratchArcs() {
  // Each call on a thread returns the same vector, so arcs must be turned into text or bytes
  // before the next identifier is touched. ReadPdu relies on this order: the name is already text
  // when DecodeValue reuses the buffer for the value.
  thread_local std::vector<uint32_t> arcs = [] {
    std::vector<uint32_t> v;
    v.reserve(kMaxOidArcs + 1);
    return v;
  }();
  return arcs;
}

// Declared early because the encoder calls it, while the definition stands after the decoder.
// Reopening the unnamed namespace in the same source file continues the same one, so both name one
// function.
Error ParseOidArcs(std::string_view text, std::vector<uint32_t>& arcs);

// Text that does not parse encodes as an empty OID, which receivers reject.
void AppendOidTlv(std::string& out, std::string_view text) {
  auto& arcs = ScratchArcs();
  if (ParseOidArcs(text, arcs) || arcs.size() < 2) {
    AppendTlv(out, kObjectIdentifier, {});
    return;
  }
  // At most five base-128 digits an arc: the content is built in place.
  char buf[5 * (kMaxOidArcs + 1)];
  size_t n = 0;
  // Same digit scheme as AppendSubId, but into the stack buffer. The loop lowers k before using
  // it, so k is 0 exactly for the last digit, the one without the continuation bit.
  auto put = [&](uint64_t v) {
    char digits[10];
    int k = 0;
    do {
      digits[k++] = static_cast<char>(v & 0x7F);
      v >>= 7;
    } while (v);
    while (k-- > 0) buf[n++] = static_cast<char>(digits[k] | (k ? 0x80 : 0));
  };
  // The first two arcs share one sub-identifier: .1.3 gives 43, and .2.999 gives 1079, written as
  // 88 37. The sum is done in 64 bits because 80 plus a large second arc does not fit in 32.
  put(uint64_t{arcs[0]} * 40 + arcs[1]);
  for (size_t i = 2; i < arcs.size(); ++i) put(arcs[i]);
  AppendTlv(out, kObjectIdentifier, std::string_view(buf, n));
}

std::string OidTlv(std::string_view text) {
  std::string out;
  AppendOidTlv(out, text);
  return out;
}

// Puts a dot before each arc, the first included, so {1, 3, 6} gives ".1.3.6". It appends without
// clearing, so callers start from an empty string.
void AppendOidText(std::string& out, const std::vector<uint32_t>& arcs) {
  // One append of text made on the stack: a dot and at most ten digits an arc.
  char buf[11 * (kMaxOidArcs + 1)];
  char* p = buf;
  for (uint32_t a : arcs) {
    *p++ = '.';
    char digits[10];
    int k = 0;
    do {
      digits[k++] = static_cast<char>('0' + a % 10);
      a /= 10;
    } while (a);
    while (k-- > 0) *p++ = digits[k];
  }
  out.append(buf, size_t(p - buf));
}

// Copies the bits into an unsigned integer of the same width and writes that high byte first, so
// the result does not depend on the host's byte order: 1.0f gives 3F 80 00 00.
template <typename T>
std::string BigEndian(T v) {
  using U = std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>;
  const U bits = std::bit_cast<U>(v);
  std::string out;
  for (int i = sizeof(U) - 1; i >= 0; --i) out.push_back(static_cast<char>(bits >> (8 * i)));
  return out;
}

// The value as T, or T's zero when it holds something else.
template <typename T>
T Get(const Value& v) {
  if (const T* p = std::get_if<T>(&v.v)) return *p;
  return T{};
}

// The type picks the wire form, and the value only supplies the content. If the variant holds
// another kind than the type calls for, the integer and string types go out as zero or as empty
// content.
std::string EncodeValue(const VarBind& vb) {
  switch (vb.type) {
    case kInteger:
      return Int(Get<int64_t>(vb.value));
    case kOctetString:
    case kOpaque:
    case kIPAddress:
      return Tlv(vb.type, Get<std::string>(vb.value));
    case kObjectIdentifier:
      return OidTlv(Get<std::string>(vb.value));
    case kCounter32:
    case kGauge32:
    case kTimeTicks:
    case kUinteger32:
      // The wire type holds 32 bits; more would not decode.
      return Tlv(vb.type, UnsignedContent(static_cast<uint32_t>(Get<uint64_t>(vb.value))));
    case kCounter64:
      return Tlv(vb.type, UnsignedContent(Get<uint64_t>(vb.value)));
    // The float travels inside an Opaque: tag byte, type byte, length 4 and four bytes of value.
    // That is seven bytes in all, the exact size DecodeValue looks for.
    case kOpaqueFloat:
      // Without a float this is the bare tag a peer sent, kept as it came.
      if (const float* f = std::get_if<float>(&vb.value.v))
        return Tlv(kOpaque, std::string{char(kOpaqueTagByte), char(kOpaqueFloat), 4} + BigEndian(*f));
      break;
    case kOpaqueDouble:
      if (const double* d = std::get_if<double>(&vb.value.v))
        return Tlv(kOpaque, std::string{char(kOpaqueTagByte), char(kOpaqueDouble), 8} + BigEndian(*d));
      break;
    // Rebuilds the element from the tag and content that KeepUndecodable stored. The length and
    // any tag number are written in their shortest form, so a peer's padded length is not
    // reproduced byte for byte.
    case kUndecodable: {
      const std::string& content = Get<std::string>(vb.value);
      std::string out(1, static_cast<char>(vb.rawTag));
      // The tag number's base-128 digits are those of an OID sub-identifier.
      if (IsMultiByteTag(vb.rawTag)) AppendSubId(out, vb.rawTagNumber);
      AppendLength(out, content.size());
      out += content;
      return out;
    }
    default:
      break;
  }
  // Types without content, such as null and the exceptions, end up here as a tag and a zero
  // length.
  return Tlv(vb.type, {});
}

// ---------------------------------------------------------------- decoding

struct Element {
  uint8_t tag = 0;  // the identifier octet
  uint32_t tagNumber = 0;  // when the identifier octet opens a multi-byte tag
  size_t begin = 0;  // content, as offsets in the whole input
  size_t end = 0;
  size_t size() const { return end - begin; }
};

// Reads TLVs from [pos, end) of the whole input, so every offset it reports
// is an offset in the whole input.
class Reader {
 public:
  Reader(std::string_view all, size_t begin, size_t end, int depth) : all_(all), pos_(begin), end_(end), depth_(depth) {}
  // An empty reader, already at its end, to be filled by Enter or EnterSeq.
  Reader() = default;
  explicit Reader(std::string_view all) : Reader(all, 0, all.size(), 0) {}

  bool AtEnd() const { return pos_ >= end_; }
  size_t Left() const { return end_ - pos_; }
  // Returns a view into the input, which must outlive it. Since offsets are absolute, a reader
  // over the same input can fetch an element that another one read.
  std::string_view Content(const Element& t) const { return all_.substr(t.begin, t.size()); }

  // Reads tag and length, checks that the content fits in this reader's window and steps over it.
  // For 02 01 05 at offset 0 the content is [2, 3) and the cursor ends at 3. `t` is written only
  // on success, but the cursor may have moved on failure, so a reader that returned an error
  // should not be read further.
  Error Next(Element& t) {
    if (pos_ >= end_) return Fail(fmt::format("missing element at offset {}", pos_));
    const size_t start = pos_;
    const auto tag = static_cast<uint8_t>(all_[pos_++]);
    uint64_t number = 0;
    // SNMP defines no multi-byte tag, but a value under one must be stepped
    // over to reach the varbinds after it.
    if (IsMultiByteTag(tag)) {
      // Starting with the top bit set makes the loop read at least one digit.
      uint8_t b = 0x80;
      for (int n = 0; b & 0x80; ++n) {
        if (n == kMaxTagNumberBytes)
          return Fail(fmt::format("tag of more than {} bytes at offset {}", kMaxTagNumberBytes + 1, start));
        if (pos_ >= end_) return Fail(fmt::format("truncated tag at offset {}", start));
        b = static_cast<uint8_t>(all_[pos_++]);
        number = (number << 7) | (b & 0x7F);
      }
      // Five base-128 digits hold 35 bits, so the digit limit alone does not keep the number
      // within 32.
      if (number > std::numeric_limits<uint32_t>::max())
        return Fail(fmt::format("tag number beyond 32 bits at offset {}", start));
    }
    if (pos_ >= end_) return Fail(fmt::format("missing length at offset {}", pos_));
    const auto first = static_cast<uint8_t>(all_[pos_++]);
    uint64_t len = first;
    // 0x80 announces content closed by an end marker instead of a length. It must be caught before
    // the long form, where it would pass as a length of zero bytes.
    if (first == 0x80) return Fail(fmt::format("indefinite length at offset {}", start));
    if (first & 0x80) {
      // The low seven bits count the length bytes, so 82 01 2C means 300. With at most four of
      // them the length stays below 2^32. Leading zero bytes are accepted.
      const int n = first & 0x7F;
      if (n > 4) return Fail(fmt::format("{}-byte length at offset {}", n, start));
      // Compares with the bytes left instead of adding to the position, so a large number cannot
      // wrap around. The content check below does the same.
      if (end_ - pos_ < static_cast<size_t>(n)) return Fail(fmt::format("truncated length at offset {}", start));
      len = 0;
      for (int i = 0; i < n; ++i) len = (len << 8) | static_cast<uint8_t>(all_[pos_++]);
    }
    if (len > end_ - pos_)
      return Fail(fmt::format("length {} at offset {} beyond the {} bytes left", len, start, end_ - pos_));
    t.tag = tag;
    t.tagNumber = static_cast<uint32_t>(number);
    t.begin = pos_;
    t.end = pos_ + static_cast<size_t>(len);
    pos_ = t.end;
    return {};
  }

  // The element is consumed even when its tag is wrong. `what` names the field in the error text.
  Error Expect(uint8_t tag, Element& t, std::string_view what) {
    if (Error e = Next(t)) return Error::Wrap(std::string(what), e);
    if (t.tag != tag)
      return Fail(fmt::format("{}: tag 0x{:02x} at offset {}, want 0x{:02x}", what, t.tag, t.begin, tag));
    return {};
  }

  // A reader over the content of a constructed element.
  Error Enter(const Element& t, Reader& child) const {
    // Next has already moved this reader past the element, so reading the child does not move the
    // parent. Bytes left over in the child go unnoticed unless Done is called on the child itself.
    if (depth_ + 1 > kMaxDepth) return Fail(fmt::format("nesting deeper than {} at offset {}", kMaxDepth, t.begin));
    child = Reader(all_, t.begin, t.end, depth_ + 1);
    return {};
  }
  // The tag is a parameter because the v3 security parameters are a SEQUENCE packed inside an
  // OCTET STRING, which is entered the same way.
  Error EnterSeq(uint8_t tag, Reader& child, std::string_view what) {
    Element t;
    if (Error e = Expect(tag, t, what)) return e;
    return Enter(t, child);
  }

  Error Done(std::string_view what) const {
    if (!AtEnd()) return Fail(fmt::format("{}: {} unexpected bytes at offset {}", what, end_ - pos_, pos_));
    return {};
  }

 private:
  std::string_view all_;
  size_t pos_ = 0;
  size_t end_ = 0;
  int depth_ = 0;
};

Error IntFromContent(std::string_view c, int64_t& out) {
  if (c.empty() || c.size() > 8) return Fail(fmt::format("integer of {} bytes", c.size()));
  // Starting from all ones carries the sign into the bytes that are absent: FF 7F reads as -129
  // and 80 as -128. Padded forms are accepted up to eight bytes.
  uint64_t v = static_cast<uint8_t>(c[0]) & 0x80 ? ~uint64_t{0} : 0;
  for (char ch : c) v = (v << 8) | static_cast<uint8_t>(ch);
  out = static_cast<int64_t>(v);
  return {};
}

// Unsigned types may carry one leading zero byte so the top bit reads as
// magnitude; a value whose top bit is set without it is taken as unsigned too.
bool UnsignedFromContent(std::string_view c, size_t maxBytes, uint64_t maxValue, uint64_t& out) {
  // `maxBytes` counts the optional zero byte, so a 32-bit type passes 5. Both 00 FF FF FF FF and
  // FF FF FF FF then read as 4294967295. `out` is left alone on failure.
  if (c.empty() || c.size() > maxBytes) return false;
  // At full length the first byte can only be that zero; with anything else the value would need
  // more bits than the type has.
  if (c.size() == maxBytes && c[0] != 0) return false;
  uint64_t v = 0;
  for (char ch : c) v = (v << 8) | static_cast<uint8_t>(ch);
  if (v > maxValue) return false;
  out = v;
  return true;
}

// Reads in 64 bits first, so that a value too wide for 32 is reported and not cut down. `min` lets
// the v3 header fields refuse negative or too small numbers.
Error ReadInt32(Reader& r, int32_t& out, std::string_view what, int64_t min = std::numeric_limits<int32_t>::min()) {
  Element t;
  if (Error e = r.Expect(kInteger, t, what)) return e;
  int64_t v = 0;
  if (Error e = IntFromContent(r.Content(t), v)) return Error::Wrap(std::string(what), e);
  if (v < min || v > std::numeric_limits<int32_t>::max())
    return Fail(fmt::format("{} {} out of range", what, v));
  out = static_cast<int32_t>(v);
  return {};
}

// `offset`, when given, receives where the content starts in the whole input, not in the enclosing
// element.
Error ReadOctets(Reader& r, std::string& out, std::string_view what, size_t* offset = nullptr) {
  Element t;
  if (Error e = r.Expect(kOctetString, t, what)) return e;
  out.assign(r.Content(t));
  if (offset) *offset = t.begin;
  return {};
}

Error DecodeOidArcs(std::string_view c, std::vector<uint32_t>& arcs) {
  arcs.clear();
  if (c.empty()) return Fail("empty object identifier");
  uint64_t v = 0;
  bool inSubId = false;
  for (size_t i = 0; i < c.size(); ++i) {
    const auto b = static_cast<uint8_t>(c[i]);
    // A sub-identifier that opens with 0x80 starts with a zero digit, so one identifier could be
    // written in several ways.
    if (!inSubId && b == 0x80) return Fail("non-minimal sub-identifier");
    v = (v << 7) | (b & 0x7F);
    // Checked after each digit, so the shift never runs past 64 bits however many continuation
    // bytes follow.
    if (v > kMaxFirstSubId) return Fail("sub-identifier beyond 32 bits");
    inSubId = b & 0x80;
    if (inSubId) continue;
    if (arcs.empty()) {
      // Undoes the merging of the first two arcs: 43 gives 1 and 3, 80 gives 2 and 0, 1079 gives 2
      // and 999. From 80 up the first arc can only be 2, since under 0 and 1 the second stays
      // below 40.
      const uint64_t first = v < 40 ? 0 : v < 80 ? 1 : 2;
      arcs.push_back(static_cast<uint32_t>(first));
      arcs.push_back(static_cast<uint32_t>(v - first * 40));
    } else {
      // The check above allows 80 more than an arc may hold, which is right only for the first
      // sub-identifier; later ones are held to 32 bits here.
      if (v > kMaxArc) return Fail("sub-identifier beyond 32 bits");
      arcs.push_back(static_cast<uint32_t>(v));
    }
    if (arcs.size() > kMaxOidArcs) return Fail(fmt::format("object identifier of more than {} arcs", kMaxOidArcs));
    v = 0;
  }
  // The last byte still had its continuation bit set, so the final arc is incomplete.
  if (inSubId) return Fail("unterminated sub-identifier");
  return {};
}

// A name that does not decode, an empty one included, fails the whole PDU, whereas a bad value is
// only kept raw.
Error ReadOidName(Reader& r, std::string& out) {
  Element t;
  if (Error e = r.Expect(kObjectIdentifier, t, "varbind name")) return e;
  auto& arcs = ScratchArcs();
  if (Error e = DecodeOidArcs(r.Content(t), arcs)) return Error::Wrap("varbind name", e);
  out.clear();
  AppendOidText(out, arcs);
  return {};
}

// `c` must hold exactly as many bytes as T; with more, the first ones would be shifted out.
// DecodeValue checks the sizes before calling.
template <typename T>
T FromBigEndian(std::string_view c) {
  using U = std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>;
  U bits = 0;
  for (char ch : c) bits = (bits << 8) | static_cast<uint8_t>(ch);
  return std::bit_cast<T>(bits);
}

// Copies the content, so the varbind does not depend on the input buffer, and stores the tag as
// received, which EncodeValue needs to write the element again.
void KeepUndecodable(const Element& t, std::string_view c, VarBind& vb) {
  vb.type = kUndecodable;
  vb.rawTag = t.tag;
  vb.rawTagNumber = t.tagNumber;
  vb.value.v = std::string(c);
}

// Never fails: the varbind's structure is already read, and a value that
// does not read as its tag says is kept raw for its reader to refuse.
void DecodeValue(const Element& t, std::string_view c, VarBind& vb) {
  vb.type = t.tag;
  vb.value.v = std::monostate{};
  // Has to come before the switch: the identifier byte of a multi-byte tag does not name the type,
  // and its number would be lost.
  if (IsMultiByteTag(t.tag)) return KeepUndecodable(t, c, vb);
  switch (t.tag) {
    case kInteger: {
      int64_t v = 0;
      if (IntFromContent(c, v)) return KeepUndecodable(t, c, vb);
      vb.value.v = v;
      return;
    }
    case kOctetString:
      vb.value.v = std::string(c);
      return;
    case kObjectIdentifier: {
      // Some agents send a zero-length OID value for the null OID.
      if (c.empty()) {
        // Encoding this text again gives one zero byte of content, not the zero length that was
        // received.
        vb.value.v = std::string(".0.0");
        return;
      }
      auto& arcs = ScratchArcs();
      if (DecodeOidArcs(c, arcs)) return KeepUndecodable(t, c, vb);
      std::string text;
      AppendOidText(text, arcs);
      vb.value.v = std::move(text);
      return;
    }
    case kIPAddress:
      // Devices send empty and 16-octet (IPv6) values here too; the bytes are
      // kept as they are and the value's reader decides what they mean.
      vb.value.v = std::string(c);
      return;
    case kCounter32:
    case kGauge32:
    case kTimeTicks:
    case kUinteger32: {
      uint64_t v = 0;
      // On failure the 32-bit types become kUndecodable, so a value that is too wide is not
      // mistaken for a small one.
      if (!UnsignedFromContent(c, 5, kMaxArc, v)) return KeepUndecodable(t, c, vb);
      vb.value.v = v;
      return;
    }
    case kCounter64: {
      uint64_t v = 0;
      if (!UnsignedFromContent(c, 9, std::numeric_limits<uint64_t>::max(), v)) return KeepUndecodable(t, c, vb);
      vb.value.v = v;
      return;
    }
    case kOpaque:
      // The inner tag, type and length must match and the size must be exact. Seven bytes are
      // three of header plus a float, eleven are three plus a double; other Opaque content stays a
      // plain byte string.
      if (c.size() == 7 && static_cast<uint8_t>(c[0]) == kOpaqueTagByte && static_cast<uint8_t>(c[1]) == kOpaqueFloat &&
          c[2] == 4) {
        vb.type = kOpaqueFloat;
        vb.value.v = FromBigEndian<float>(c.substr(3));
      } else if (c.size() == 11 && static_cast<uint8_t>(c[0]) == kOpaqueTagByte &&
                 static_cast<uint8_t>(c[1]) == kOpaqueDouble && c[2] == 8) {
        vb.type = kOpaqueDouble;
        vb.value.v = FromBigEndian<double>(c.substr(3));
      } else {
        vb.value.v = std::string(c);
      }
      return;
    // The value stays std::monostate whatever the content, so EncodeValue writes these as a bare
    // tag with zero length.
    case kEndOfContents:
    case kBoolean:
    case kBitString:
    case kNull:
    case kObjectDescription:
    case kNsapAddress:
    case kOpaqueFloat:
    case kOpaqueDouble:
    case kNoSuchObject:
    case kNoSuchInstance:
    case kEndOfMibView:
      // Null, the exceptions and the types tolerated without a value.
      return;
    default:
      return KeepUndecodable(t, c, vb);
  }
}

// The SNMPv1 Trap PDU is not in the list: it has other fields before its varbinds, which ReadPdu
// could not read.
bool IsPduType(uint8_t t) {
  switch (t) {
    case kGetRequest:
    case kGetNextRequest:
    case kResponse:
    case kSetRequest:
    case kGetBulkRequest:
    case kInformRequest:
    case kTrapV2:
    case kReport:
      return true;
    default:
      return false;
  }
}

Error ReadPdu(Reader& r, Pdu& pdu) {
  Element t;
  if (Error e = r.Next(t)) return Error::Wrap("pdu", e);
  if (!IsPduType(t.tag)) return Fail(fmt::format("unknown pdu type 0x{:02x}", t.tag));
  pdu.type = t.tag;
  Reader p;
  if (Error e = r.Enter(t, p)) return e;
  if (Error e = ReadInt32(p, pdu.requestId, "request-id")) return e;
  // In a GetBulk request this field and the next carry non-repeaters and max-repetitions. Both
  // layouts are three integers, so one path reads them.
  if (Error e = ReadInt32(p, pdu.errorStatus, "error-status")) return e;
  if (Error e = ReadInt32(p, pdu.errorIndex, "error-index")) return e;
  Reader list;
  if (Error e = p.EnterSeq(kSequence, list, "varbind list")) return e;
  // Can run before the varbinds are read, because `list` is a reader of its own and `p` already
  // stands after the list.
  if (Error e = p.Done("pdu")) return e;
  pdu.varbinds.clear();
  // Room for the usual varbind of 20-odd bytes; hostile lengths cannot
  // make it large.
  pdu.varbinds.reserve(std::min<size_t>(list.Left() / 20, 128));
  // Ends for any input: each element read takes at least a tag and a length byte, or returns an
  // error.
  while (!list.AtEnd()) {
    Reader vr;
    if (Error e = list.EnterSeq(kSequence, vr, "varbind")) return e;
    VarBind vb;
    if (Error e = ReadOidName(vr, vb.name)) return e;
    Element v;
    if (Error e = vr.Next(v)) return Error::Wrap("varbind value", e);
    // Reports no error, so one odd value does not cost the caller the other varbinds.
    DecodeValue(v, vr.Content(v), vb);
    if (Error e = vr.Done("varbind")) return e;
    pdu.varbinds.push_back(std::move(vb));
  }
  return {};
}

// Checks for extra bytes inside the SEQUENCE but not after it. DecodeV3Into refuses those itself,
// while DecodeScopedPdu has to allow them.
Error ReadScopedPdu(Reader& r, ScopedPdu& s) {
  Reader sr;
  if (Error e = r.EnterSeq(kSequence, sr, "scoped pdu")) return e;
  if (Error e = ReadOctets(sr, s.contextEngineId, "contextEngineID")) return e;
  if (Error e = ReadOctets(sr, s.contextName, "contextName")) return e;
  if (Error e = ReadPdu(sr, s.pdu)) return e;
  return sr.Done("scoped pdu");
}

// The message SEQUENCE and its version, leaving `body` after the version.
Error ReadEnvelope(Reader& top, Reader& body, int64_t& version) {
  // Accepts any version number and leaves the choice to the caller, which is what PeekVersion
  // needs.
  if (Error e = top.EnterSeq(kSequence, body, "message")) return e;
  Element t;
  if (Error e = body.Expect(kInteger, t, "version")) return e;
  if (Error e = IntFromContent(body.Content(t), version)) return Error::Wrap("version", e);
  return {};
}

Error DecodeV2cInto(std::string_view bytes, V2cMessage& m) {
  Reader top(bytes);
  Reader body;
  if (Error e = ReadEnvelope(top, body, m.version)) return e;
  // Version 0 (SNMPv1) shares this layout for every PDU type accepted here.
  if (m.version != 0 && m.version != 1) return Fail(fmt::format("version {} is not v1 or v2c", m.version));
  if (Error e = ReadOctets(body, m.community, "community")) return e;
  if (Error e = ReadPdu(body, m.pdu)) return e;
  // Two checks for two places: this one catches extra elements inside the message SEQUENCE, the
  // next one bytes after it.
  if (Error e = body.Done("message")) return e;
  if (Error e = top.Done("after message")) return e;
  return {};
}

Error DecodeV3Into(std::string_view bytes, DecodedV3& out) {
  Reader top(bytes);
  Reader body;
  int64_t version = 0;
  if (Error e = ReadEnvelope(top, body, version)) return e;
  if (version != 3) return Fail(fmt::format("version {} is not v3", version));
  V3Message& m = out.msg;

  Reader g;
  if (Error e = body.EnterSeq(kSequence, g, "msgGlobalData")) return e;
  if (Error e = ReadInt32(g, m.msgId, "msgID", 0)) return e;
  // 484 is the smallest message size an SNMP engine may announce.
  if (Error e = ReadInt32(g, m.maxSize, "msgMaxSize", 484)) return e;
  std::string flags;
  if (Error e = ReadOctets(g, flags, "msgFlags")) return e;
  if (flags.size() != 1) return Fail(fmt::format("msgFlags of {} bytes", flags.size()));
  m.flags = static_cast<uint8_t>(flags[0]);
  // The USM security levels have no privacy without authentication, so this flag combination is
  // refused before the security parameters are read.
  if ((m.flags & kPrivFlag) && !(m.flags & kAuthFlag)) return Fail("msgFlags: privacy without authentication");
  if (Error e = ReadInt32(g, m.securityModel, "msgSecurityModel", 1)) return e;
  if (Error e = g.Done("msgGlobalData")) return e;

  Reader sec;
  // The parameters are nested twice: an OCTET STRING whose content is itself an encoded SEQUENCE.
  // `sec` walks the first and `usm` the second, and `sec` must be at its end once the SEQUENCE has
  // been entered.
  if (Error e = body.EnterSeq(kOctetString, sec, "msgSecurityParameters")) return e;
  Reader usm;
  if (Error e = sec.EnterSeq(kSequence, usm, "usm parameters")) return e;
  if (Error e = sec.Done("msgSecurityParameters")) return e;
  if (Error e = ReadOctets(usm, m.usm.engineId, "msgAuthoritativeEngineID")) return e;
  if (Error e = ReadInt32(usm, m.usm.engineBoots, "msgAuthoritativeEngineBoots", 0)) return e;
  if (Error e = ReadInt32(usm, m.usm.engineTime, "msgAuthoritativeEngineTime", 0)) return e;
  if (Error e = ReadOctets(usm, m.usm.userName, "msgUserName")) return e;
  // The digest covers the whole message with these bytes set to zero, so whoever checks it must
  // know where they lie in the input.
  if (Error e = ReadOctets(usm, m.usm.authParams, "msgAuthenticationParameters", &out.authParamsOffset)) return e;
  if (Error e = ReadOctets(usm, m.usm.privParams, "msgPrivacyParameters")) return e;
  if (Error e = usm.Done("usm parameters")) return e;

  // Looks at the next tag on a copy, so `body` does not move. Plain data is then read from `body`
  // as usual; for encrypted data `body` takes over the copy's position, past the octets.
  Reader peek = body;
  Element t;
  if (Error e = peek.Next(t)) return Error::Wrap("msgData", e);
  // The form of the data must agree with the privacy flag, both ways: an OCTET STRING only with
  // it, a scoped PDU only without it.
  if (t.tag == kOctetString) {
    if (!(m.flags & kPrivFlag)) return Fail("msgData encrypted but msgFlags without privacy");
    m.encrypted.assign(peek.Content(t));
    body = peek;
  } else {
    if (m.flags & kPrivFlag) return Fail("msgData plain but msgFlags with privacy");
    ScopedPdu s;
    if (Error e = ReadScopedPdu(body, s)) return e;
    m.scoped = std::move(s);
  }
  if (Error e = body.Done("message")) return e;
  if (Error e = top.Done("after message")) return e;
  return {};
}

}  // namespace

namespace {

// `canonical`, when given, tells whether the text is already the one
// CanonicalOid makes (a leading dot, no leading zeros).
Error ParseOidArcs(std::string_view text, std::vector<uint32_t>& arcs, bool* canonical) {
  // Adds the "ber: " prefix here because ParseOid and CanonicalOid return these errors as they
  // are, while decoding errors get theirs from the outermost Wrap.
  auto Bad = [](std::string what) { return Error::New("ber: " + what); };
  std::string_view s = text;
  bool plain = !s.empty() && s.front() == '.';
  if (plain) s.remove_prefix(1);
  arcs.clear();
  if (s.empty()) return Bad(fmt::format("object identifier '{}' empty", std::string(text)));
  const char* p = s.data();
  const char* const end = p + s.size();
  for (;;) {
    const char* const begin = p;
    // The digit loop stops once the value passes 32 bits, so it reaches at most 42949672959 and
    // cannot overflow however long the text is.
    uint64_t v = 0;
    while (p != end && *p >= '0' && *p <= '9' && v <= kMaxArc) v = v * 10 + uint64_t(*p++ - '0');
    // Refuses an arc without digits, as in "1..3" or after the last dot of "1.3.", one above 32
    // bits, and one ended by something other than a dot.
    if (p == begin || v > kMaxArc || (p != end && *p != '.')) {
      // Finds the end of the arc again, because the digit loop may have stopped in its middle and
      // the message should quote all of it.
      const char* partEnd = begin;
      while (partEnd != end && *partEnd != '.') ++partEnd;
      return Bad(fmt::format("object identifier '{}': bad arc '{}'", std::string(text),
                             std::string(begin, size_t(partEnd - begin))));
    }
    // A zero in front of further digits, as in "06", still parses but makes the text
    // non-canonical. A lone "0" is fine.
    if (p - begin > 1 && *begin == '0') plain = false;
    arcs.push_back(static_cast<uint32_t>(v));
    if (arcs.size() > kMaxOidArcs) return Bad(fmt::format("object identifier of more than {} arcs", kMaxOidArcs));
    if (p == end) break;
    ++p;  // the dot
  }
  if (arcs.size() < 2) return Bad(fmt::format("object identifier '{}' has fewer than two arcs", std::string(text)));
  if (arcs[0] > 2) return Bad(fmt::format("object identifier '{}': first arc above 2", std::string(text)));
  // Under 0 and 1 the second arc must stay below 40, or the merged first sub-identifier would be
  // ambiguous: .1.40 would encode as 80, which decodes as .2.0.
  if (arcs[0] < 2 && arcs[1] >= 40)
    return Bad(fmt::format("object identifier '{}': second arc 40 or more", std::string(text)));
  if (canonical) *canonical = plain;
  return {};
}

Error ParseOidArcs(std::string_view text, std::vector<uint32_t>& arcs) { return ParseOidArcs(text, arcs, nullptr); }

}  // namespace

// Uses a vector of its own, not the thread's buffer, because the arcs are handed to the caller.
Result<std::vector<uint32_t>> ParseOid(std::string_view text) {
  std::vector<uint32_t> arcs;
  if (Error e = ParseOidArcs(text, arcs)) return e;
  return arcs;
}

// Both "1.3.6" and ".1.3.06" give ".1.3.6". Text already in that form is copied without being
// built again.
Result<std::string> CanonicalOid(std::string_view text) {
  auto& arcs = ScratchArcs();
  bool canonical = false;
  if (Error e = ParseOidArcs(text, arcs, &canonical)) return e;
  if (canonical) return std::string(text);
  std::string out;
  AppendOidText(out, arcs);
  return out;
}

std::string OidText(const std::vector<uint32_t>& arcs) {
  std::string out;
  AppendOidText(out, arcs);
  return out;
}

std::string EncodePdu(const Pdu& pdu) {
  std::string list, one;
  // Only a guess at the size of a varbind; a longer list still grows as needed.
  list.reserve(pdu.varbinds.size() * 24);
  for (const VarBind& vb : pdu.varbinds) {
    // Clearing keeps the capacity, so later varbinds mostly reuse the same memory.
    one.clear();
    AppendOidTlv(one, vb.name);
    one += EncodeValue(vb);
    AppendTlv(list, kSequence, one);
  }
  std::string body = Int(pdu.requestId) + Int(pdu.errorStatus) + Int(pdu.errorIndex);
  AppendTlv(body, kSequence, list);
  std::string out;
  // Six bytes hold the tag, the length's count byte and up to four length bytes.
  out.reserve(body.size() + 6);
  AppendTlv(out, pdu.type, body);
  return out;
}

Result<Pdu> DecodePdu(std::string_view bytes) {
  Reader r(bytes);
  Pdu pdu;
  Error e = ReadPdu(r, pdu);
  // Refuses bytes after the PDU, and runs only if reading it succeeded, so the first error is the
  // one reported.
  if (!e) e = r.Done("after pdu");
  if (e) return Error::Wrap("ber: decode pdu", e);
  return pdu;
}

// On the wire, version 1 stands for v2c.
std::string EncodeV2cMessage(std::string_view community, const Pdu& pdu) {
  return Tlv(kSequence, Int(1) + Tlv(kOctetString, community) + EncodePdu(pdu));
}

Result<V2cMessage> DecodeV2cMessage(std::string_view bytes) {
  V2cMessage m;
  if (Error e = DecodeV2cInto(bytes, m)) return Error::Wrap("ber: decode v2c message", e);
  return m;
}

std::string EncodeScopedPdu(const ScopedPdu& s) {
  return Tlv(kSequence, Tlv(kOctetString, s.contextEngineId) + Tlv(kOctetString, s.contextName) + EncodePdu(s.pdu));
}

Result<ScopedPdu> DecodeScopedPdu(std::string_view bytes) {
  Reader r(bytes);
  ScopedPdu s;
  // Decrypted data may end in cipher-block padding, so trailing bytes are fine.
  if (Error e = ReadScopedPdu(r, s)) return Error::Wrap("ber: decode scoped pdu", e);
  return s;
}

EncodedV3 EncodeV3Message(const V3Message& m) {
  const std::string global = Tlv(kSequence, Int(m.msgId) + Int(m.maxSize) +
                                                Tlv(kOctetString, std::string(1, static_cast<char>(m.flags))) +
                                                Int(m.securityModel));
  // Ends with the header of the authentication parameters but not their content, so its size marks
  // where that content begins within the USM fields.
  const std::string beforeAuth = Tlv(kOctetString, m.usm.engineId) + Int(m.usm.engineBoots) +
                                 Int(m.usm.engineTime) + Tlv(kOctetString, m.usm.userName) +
                                 Header(kOctetString, m.usm.authParams.size());
  const std::string usmContent = beforeAuth + m.usm.authParams + Tlv(kOctetString, m.usm.privParams);
  const std::string usmSeqHeader = Header(kSequence, usmContent.size());
  const std::string secHeader = Header(kOctetString, usmSeqHeader.size() + usmContent.size());
  const std::string version = Int(3);
  // The scoped PDU wins when present; otherwise the encrypted octets are sent. The flags are
  // written as given, so the caller must set the privacy flag to match, or DecodeV3Message refuses
  // the result.
  const std::string data = m.scoped ? EncodeScopedPdu(*m.scoped) : Tlv(kOctetString, m.encrypted);

  const size_t bodyLen =
      version.size() + global.size() + secHeader.size() + usmSeqHeader.size() + usmContent.size() + data.size();
  EncodedV3 out;
  out.bytes = Header(kSequence, bodyLen);
  // Taken while `out.bytes` holds only the outer header; after the appends below its size would
  // count the other parts twice. With the offset, a digest of the same length can be written over
  // the parameters without changing any length field.
  out.authParamsOffset =
      out.bytes.size() + version.size() + global.size() + secHeader.size() + usmSeqHeader.size() + beforeAuth.size();
  out.bytes.reserve(out.bytes.size() + bodyLen);
  out.bytes += version;
  out.bytes += global;
  out.bytes += secHeader;
  out.bytes += usmSeqHeader;
  out.bytes += usmContent;
  out.bytes += data;
  return out;
}

Result<DecodedV3> DecodeV3Message(std::string_view bytes) {
  DecodedV3 out;
  if (Error e = DecodeV3Into(bytes, out)) return Error::Wrap("ber: decode v3 message", e);
  return out;
}

// Returns whatever version number the message carries, even one that neither decoder accepts. The
// outer SEQUENCE must still fit in `bytes`, so a message cut short gives an error here too.
Result<int64_t> PeekVersion(std::string_view bytes) {
  Reader top(bytes);
  Reader body;
  int64_t version = 0;
  if (Error e = ReadEnvelope(top, body, version)) return Error::Wrap("ber: message version", e);
  return version;
}

}  // namespace zv::snmp
