/*
 * Checks the SNMP BER codec against expectations that do not come from the codec itself. Small
 * builders assemble octets by hand, and tables compare them with what the encoder writes and the
 * decoder reads. The Describe overloads turn decoded structures into text, so one string
 * comparison covers a whole message. Malformed inputs must come back as errors, while odd varbind
 * values must leave their neighbours intact. The last part starts a real snmpd once for its suite,
 * runs net-snmp's client tools against it, parses the packets they dump and compares those octets
 * with the encoder's output.
 */
#include "snmp/ber.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace zv::snmp {
namespace {

// ---------------------------------------------------------------- helpers

std::string Hex(std::string_view text) {
  // Pairs up hex digits and skips every other character, so spaces are free. Plain text must stay
  // outside the call, because its letters a to f count as digits: "public" would give the single
  // octet BC. That is why the tables append "public" as a separate string.
  std::string out;
  // Holds the high half of an octet until its partner arrives; -1 means none is pending. An odd
  // digit at the end of the text is dropped without notice.
  int nib = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c >= 'a' && c <= 'f')
      v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      v = c - 'A' + 10;
    else
      continue;
    if (nib < 0) {
      nib = v;
    } else {
      // For "2B" the pending 2 is shifted to 20 and joined with 0B, which gives 2B.
      out.push_back(static_cast<char>(nib << 4 | v));
      nib = -1;
    }
  }
  return out;
}

std::string ToHex(std::string_view b) {
  std::string out;
  // The cast turns the octet into an unsigned number, so FF prints as two digits whatever the
  // signedness of char. The separator goes before each octet but the first, so there is no
  // trailing space and the result can be compared with literal strings.
  for (size_t i = 0; i < b.size(); ++i) out += fmt::format("{}{:02X}", i ? " " : "", static_cast<uint8_t>(b[i]));
  return out;
}

std::string Describe(const Value& v) {
  // Each variant alternative gets its own prefix, so a value decoded as the wrong alternative
  // shows up: int64_t 5 prints "int 5" and uint64_t 5 prints "uint 5". Floating values print as
  // bit patterns, which makes the comparison exact: 1.5f is "float 3fc00000". An alternative added
  // to Value::Kind needs an overload here.
  struct V {
    std::string operator()(std::monostate) const { return "none"; }
    std::string operator()(int64_t i) const { return fmt::format("int {}", i); }
    std::string operator()(uint64_t u) const { return fmt::format("uint {}", u); }
    // Raw octets and OID text share the std::string alternative, so an OID prints as the character
    // codes of its dotted text, starting with 2E for the leading dot.
    std::string operator()(const std::string& s) const { return "bytes [" + ToHex(s) + "]"; }
    std::string operator()(float f) const { return fmt::format("float {:08x}", std::bit_cast<uint32_t>(f)); }
    std::string operator()(double d) const { return fmt::format("double {:016x}", std::bit_cast<uint64_t>(d)); }
  };
  return std::visit(V{}, v.v);
}

std::string Describe(const Pdu& p) {
  std::string out = fmt::format("pdu {:02x} id {} status {} index {}\n", p.type, p.requestId, p.errorStatus,
                                p.errorIndex);
  // rawTag and rawTagNumber are not part of this text. A test that cares about the wire tag of an
  // undecodable value has to compare those two fields itself.
  for (const VarBind& vb : p.varbinds) out += fmt::format("  {} type {:02x} {}\n", vb.name, vb.type, Describe(vb.value));
  return out;
}

std::string Describe(const ScopedPdu& s) {
  return fmt::format("context [{}] [{}]\n", ToHex(s.contextEngineId), ToHex(s.contextName)) + Describe(s.pdu);
}

std::string Describe(const V3Message& m) {
  std::string out = fmt::format("msg {} max {} flags {} model {}\nusm [{}] {} {} [{}] [{}] [{}]\n", m.msgId, m.maxSize,
                                m.flags, m.securityModel, ToHex(m.usm.engineId), m.usm.engineBoots, m.usm.engineTime,
                                ToHex(m.usm.userName), ToHex(m.usm.authParams), ToHex(m.usm.privParams));
  // Prints the plain scoped PDU when there is one and the ciphertext otherwise, so a message that
  // wrongly held both would show just the first.
  if (m.scoped) return out + Describe(*m.scoped);
  return out + "encrypted [" + ToHex(m.encrypted) + "]\n";
}

// The alternative stored in v must be the one that belongs to type, because Describe tells them
// apart. Callers therefore spell out int64_t{...}, uint64_t{...} or std::string(...). Leaving v
// out gives the empty alternative, which Null and the exception types use.
VarBind Vb(std::string name, uint8_t type, Value::Kind v = std::monostate{}) {
  VarBind vb;
  vb.name = std::move(name);
  vb.type = type;
  vb.value.v = std::move(v);
  return vb;
}

// The status and index come last with defaults of zero, since most PDUs here leave them so. A
// GetBulk PDU passes its non-repeaters and max-repetitions through the same two parameters.
Pdu MakePdu(uint8_t type, int32_t id, std::vector<VarBind> vbs, int32_t status = 0, int32_t index = 0) {
  Pdu p;
  p.type = type;
  p.requestId = id;
  p.errorStatus = status;
  p.errorIndex = index;
  p.varbinds = std::move(vbs);
  return p;
}

// Builds the shape of a Get, GetNext or GetBulk request: the names in the given order, each with a
// Null value. Order and repeated names are kept, which matters when the result is compared octet
// for octet with a captured request.
Pdu NullGet(uint8_t type, int32_t id, const std::vector<std::string>& oids) {
  std::vector<VarBind> vbs;
  for (const auto& o : oids) vbs.push_back(Vb(o, kNull));
  return MakePdu(type, id, std::move(vbs));
}

// A tag and length header for hand-built hostile inputs.
std::string Tl(uint8_t tag, size_t len) {
  // Written apart from the encoder so that tests can hold the encoder against it. Lengths below
  // 128 take one octet, those up to 255 take 81 and one octet, larger ones 82 and two: 300 is
  // 012C, so it becomes 82 01 2C. Lengths must stay below 65536, as there is no three-octet form.
  std::string out(1, static_cast<char>(tag));
  if (len < 0x80) {
    out.push_back(static_cast<char>(len));
  } else if (len < 0x100) {
    out += '\x81';
    out.push_back(static_cast<char>(len));
  } else {
    out += '\x82';
    out.push_back(static_cast<char>(len >> 8));
    out.push_back(static_cast<char>(len));
  }
  return out;
}
// Takes the length from the content, so nested calls always give consistent headers. A table row
// can then carry one deliberate defect without breaking the lengths around it.
std::string Wrap(uint8_t tag, std::string_view content) { return Tl(tag, content.size()) + std::string(content); }

// A v2c message around one PDU content, so a test can vary a single field.
std::string V2cAround(std::string_view pduContent, uint8_t pduTag = kResponse) {
  // Version 1 comes first, then an octet string whose length 06 is written by hand and has to
  // match the six letters of the community.
  return Wrap(kSequence, Hex("02 01 01 04 06") + "public" + Wrap(pduTag, pduContent));
}
// Both arguments are complete TLVs, tag and length included. The result is only the content of a
// PDU, with request-id 7 and zero status and index; the caller adds the PDU tag with Wrap or
// V2cAround. Tests that compare with MakePdu must use the same id 7.
std::string OneVarbindPdu(std::string_view name, std::string_view value) {
  // The inner Wrap makes the varbind and the outer one the list that holds it.
  return Hex("02 01 07 02 01 00 02 01 00") + Wrap(kSequence, Wrap(kSequence, std::string(name) + std::string(value)));
}
// The name .1.3.6.1.2.1.1.5.0 as a TLV. Its first content octet 2B is 43, which packs the first
// two arcs as 40 * 1 + 3, so nine arcs take eight octets.
const std::string kSysNameTlv = Hex("06 08 2B 06 01 02 01 01 05 00");

// What snmpd 5.9.3 answered to `snmpget -v2c` for sysName.0, sysUpTime.0,
// sysObjectID.0 and an absent .1.3.6.1.2.1.99.0.
const std::string kSnmpdV2cResponse = Hex(
    "30 5F 02 01 01 04 06 70 75 62 6C 69 63 A2 52 02 04 7F C0 F8 5C 02 01 00 02 01 00 30 44 30 0E 06"
    "08 2B 06 01 02 01 01 05 00 04 02 76 6D 30 0D 06 08 2B 06 01 02 01 01 03 00 43 01 6A 30 16 06 08"
    "2B 06 01 02 01 01 02 00 06 0A 2B 06 01 04 01 BF 08 03 02 0A 30 0B 06 07 2B 06 01 02 01 63 00 80"
    "00");
// And the Report it sent to a v3 discovery probe (engineID zvtestengine).
const std::string kSnmpdV3Report = Hex(
    "30 71 02 01 03 30 11 02 04 11 CB 0A 7F 02 03 00 FF E3 04 01 00 02 01 03 04 21 30 1F 04 11 80 00"
    "1F 88 04 7A 76 74 65 73 74 65 6E 67 69 6E 65 02 01 01 02 01 01 04 00 04 00 04 00 30 36 04 11 80"
    "00 1F 88 04 7A 76 74 65 73 74 65 6E 67 69 6E 65 04 00 A8 1F 02 04 52 07 B8 45 02 01 00 02 01 00"
    "30 11 30 0F 06 0A 2B 06 01 06 03 0F 01 01 04 00 41 01 01");
// Five octets and the twelve characters of the configured engine name make 17, the length 11 hex
// seen before the engine ID in the captured Report. The name has to match the engineID line in the
// configuration written for snmpd below.
const std::string kEngineId = Hex("80 00 1F 88 04") + "zvtestengine";

// ---------------------------------------------------------------- OIDs

struct OidCase {
  // arcs is compared only when ok is true, so rejected texts leave it empty.
  std::string text;
  bool ok;
  std::vector<uint32_t> arcs;
};

// The rejected rows sit just beyond accepted ones: 0.39 passes and 0.40 fails, 4294967295 passes
// and 4294967296 fails. The second arc is limited because the wire packs the first two as 40 *
// first + second: 1.40 would give 80, the same octet as 2.0.
TEST(OidParse, Table) {
  const std::vector<OidCase> cases = {
      {"1.3", true, {1, 3}},
      {".1.3.6", true, {1, 3, 6}},
      {".1.3.6.1.2.1.1.5.0", true, {1, 3, 6, 1, 2, 1, 1, 5, 0}},
      {"0.0", true, {0, 0}},
      {"0.39", true, {0, 39}},
      {"2.100", true, {2, 100}},
      {"2.4294967295", true, {2, 4294967295u}},
      {"1.3.4294967295", true, {1, 3, 4294967295u}},
      {"1.3.4294967296", false, {}},
      {"1.3.99999999999999999999", false, {}},
      {"", false, {}},
      {".", false, {}},
      {"1", false, {}},
      {".1", false, {}},
      {"3.1", false, {}},
      {"1.40", false, {}},
      {"0.40", false, {}},
      {"1..3", false, {}},
      {"..1.3", false, {}},
      {"1.3.", false, {}},
      {"1.3.-6", false, {}},
      {"1.3.+6", false, {}},
      {"1.3. 6", false, {}},
      {"1.3.6x", false, {}},
      {"iso.3.6", false, {}},
  };
  for (const auto& c : cases) {
    auto r = ParseOid(c.text);
    EXPECT_EQ(r.ok(), c.ok) << "'" << c.text << "': " << r.error().Message();
    // EXPECT_EQ lets the test go on after a mismatch, so the result is dereferenced only when it
    // holds a value.
    if (r.ok() && c.ok) {
      EXPECT_EQ(*r, c.arcs) << c.text;
    }
  }
}

// The rule written out plainly (split on dots, digits only, 32 bits an arc,
// two to 128 arcs, X.690's first two arcs), over random texts.
TEST(OidParse, RandomTextsFollowThePlainRule) {
  // The fixed seed gives the same texts on each run of a build, so a failure can be repeated.
  std::mt19937 rng(20270103);
  // Digits are 13 of the 20 characters and dots 4, with zero and the dot repeated on purpose.
  // Leading zeros and adjacent dots therefore turn up often, while the three invalid characters
  // still spoil many texts.
  const std::string alphabet = "0000123456789....x -";
  // A second, simple implementation of the rule to compare with. It returns the arcs, or nothing
  // when the text must be refused.
  auto reference = [](std::string_view t) -> std::optional<std::vector<uint32_t>> {
    // Only one leading dot is taken off. With "..1.3" the second dot remains, the first part is
    // then empty and the text is refused.
    if (!t.empty() && t.front() == '.') t.remove_prefix(1);
    std::vector<uint32_t> arcs;
    size_t start = 0;
    for (;;) {
      size_t dot = t.find('.', start);
      std::string_view part = t.substr(start, dot == std::string_view::npos ? t.npos : dot - start);
      // An empty part covers several cases at once: the empty text, a lone dot, two dots in a row
      // and a dot at the end. Signs and spaces fail the digit test.
      if (part.empty() || part.find_first_not_of("0123456789") != part.npos) return std::nullopt;
      // Drops leading zeros but keeps at least one digit. For "007" the first other digit is at 2,
      // leaving "7"; for "000" the search finds nothing, and the minimum with size - 1 leaves "0".
      std::string_view digits = part.substr(std::min(part.find_first_not_of('0'), part.size() - 1));
      // With leading zeros gone, more than ten digits must exceed 32 bits, and two strings of ten
      // digits compare as text in the same order as their numbers. This check also keeps stoull
      // below from overflowing.
      if (digits.size() > 10 || (digits.size() == 10 && digits > "4294967295")) return std::nullopt;
      arcs.push_back(uint32_t(std::stoull(std::string(digits))));
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
    // The second arc is read only after the size check has shown that it exists, so the order of
    // these conditions matters.
    if (arcs.size() < 2 || arcs.size() > 128 || arcs[0] > 2 || (arcs[0] < 2 && arcs[1] >= 40)) return std::nullopt;
    return arcs;
  };
  int valid = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string t;
    const int len = int(rng() % 40);
    for (int k = 0; k < len; ++k) {
      // Now and then a long run of digits, to cross 32 bits.
      if (rng() % 50 == 0) t += std::to_string(uint64_t(rng()) * 3 + rng() % 7);
      t += alphabet[rng() % alphabet.size()];
    }
    // A random text seldom starts with two valid arcs. The prefix on about a third of them lets
    // the later arcs decide more often.
    if (rng() % 3 == 0) t = "1.3." + t;
    const auto want = reference(t);
    auto got = ParseOid(t);
    // ParseOid and CanonicalOid are both held to the reference, so they must also agree with each
    // other on which texts are valid. These are ASSERTs because the code below dereferences the
    // results.
    ASSERT_EQ(got.ok(), want.has_value()) << "'" << t << "'";
    auto canon = CanonicalOid(t);
    ASSERT_EQ(canon.ok(), want.has_value()) << "'" << t << "'";
    if (!want) continue;
    ++valid;
    EXPECT_EQ(*got, *want) << t;
    // The canonical form is rebuilt from the numbers, not from the input, so "1.03" is expected to
    // give ".1.3".
    std::string text;
    for (uint32_t a : *want) text += "." + std::to_string(a);
    EXPECT_EQ(*canon, text) << t;
  }
  EXPECT_GT(valid, 200);  // the sample reaches the valid texts too
}

TEST(OidParse, ArcLimit) {
  std::string t = "1.3";
  // The text starts with two arcs and i counts those already present, so 126 rounds bring it to
  // 128. One more arc must be refused.
  for (int i = 2; i < 128; ++i) t += ".7";
  ASSERT_TRUE(ParseOid(t).ok());
  EXPECT_EQ(ParseOid(t)->size(), 128u);
  EXPECT_FALSE(ParseOid(t + ".7").ok());
}

TEST(OidText, LeadingDot) {
  EXPECT_EQ(OidText({1, 3, 6, 1}), ".1.3.6.1");
  EXPECT_EQ(OidText({2, 4294967295u}), ".2.4294967295");
  // No arcs give an empty string and not a lone dot.
  EXPECT_EQ(OidText({}), "");
}

// The expected result for one OID content octet string, used by the test twice, as a varbind's
// name and as its value. text matters only when ok is true.
struct OidWireCase {
  std::string content;  // hex of the OID value's content
  bool ok;
  std::string text;
};

TEST(OidDecode, Table) {
  // The octet 2B stands for two arcs, so 126 more octets make 128 arcs and 127 make 129, one on
  // each side of the limit.
  std::string arcs128 = "2B", arcs129 = "2B";
  for (int i = 0; i < 126; ++i) arcs128 += " 01";
  for (int i = 0; i < 127; ++i) arcs129 += " 01";
  std::string text128 = ".1.3";
  for (int i = 0; i < 126; ++i) text128 += ".1";
  // Each octet adds seven bits, and the high bit says that more follow. 81 34 is 1 * 128 + 52 =
  // 180, and 180 - 80 gives .2.100. 90 80 80 80 4F is 2^32 + 79, which less 80 is 4294967295; one
  // more no longer fits. A sub-identifier that begins with 80 is refused as padded, and one whose
  // last octet has the high bit set is unterminated.
  const std::vector<OidWireCase> cases = {
      {"2B 06 01", true, ".1.3.6.1"},
      {"00", true, ".0.0"},
      {"27", true, ".0.39"},
      {"28", true, ".1.0"},
      {"50", true, ".2.0"},
      {"81 34", true, ".2.100"},
      {"2B 8F FF FF FF 7F", true, ".1.3.4294967295"},
      // 80 + 4294967295: the second arc under 2 uses all 32 bits.
      {"90 80 80 80 4F", true, ".2.4294967295"},
      {"90 80 80 80 50", false, ""},
      {"2B 90 80 80 80 00", false, ""},
      {"2B FF FF FF FF FF FF FF FF FF 7F", false, ""},
      {"2B 80 01", false, ""},
      {"80 2B", false, ""},
      {"2B 86", false, ""},
      {"2B 06 FF", false, ""},
      {arcs128, true, text128},
      {arcs129, false, ""},
  };
  for (const auto& c : cases) {
    const std::string value = Wrap(kObjectIdentifier, Hex(c.content));
    // As a varbind name.
    auto asName = DecodePdu(Wrap(kResponse, OneVarbindPdu(value, Hex("05 00"))));
    EXPECT_EQ(asName.ok(), c.ok) << c.content << ": " << asName.error().Message();
    if (asName.ok() && c.ok) {
      EXPECT_EQ(asName->varbinds.at(0).name, c.text);
    }
    // As a varbind value, a bad OID is kept raw instead.
    auto asValue = DecodePdu(Wrap(kResponse, OneVarbindPdu(kSysNameTlv, value)));
    // The same bad content that fails the whole PDU as a name must leave it decodable as a value.
    // A varbind without a readable name could not be matched to anything, while a bad value can be
    // kept as octets.
    ASSERT_TRUE(asValue.ok()) << c.content << ": " << asValue.error().Message();
    const VarBind& vb = asValue->varbinds.at(0);
    EXPECT_EQ(vb.type, c.ok ? kObjectIdentifier : kUndecodable) << c.content;
    // Either the dotted text or the raw octets are expected. Both are strings in the variant, so
    // one comparison serves the two outcomes.
    EXPECT_EQ(Describe(vb.value), Describe(Value{c.ok ? c.text : Hex(c.content)})) << c.content;
  }
}

// A value of zero length reads as .0.0, but the same two octets as a name are an error. The
// encoder writes 06 00 for a name it cannot parse, so this difference keeps such a name from
// decoding as a real one.
TEST(OidDecode, EmptyValueIsNullOidButEmptyNameFails) {
  auto v = DecodePdu(Wrap(kResponse, OneVarbindPdu(kSysNameTlv, Hex("06 00"))));
  ASSERT_TRUE(v.ok()) << v.error().Message();
  EXPECT_EQ(std::get<std::string>(v->varbinds[0].value.v), ".0.0");
  EXPECT_FALSE(DecodePdu(Wrap(kResponse, OneVarbindPdu(Hex("06 00"), Hex("05 00")))).ok());
}

// ---------------------------------------------------------------- values

struct ValueCase {
  // what labels the row in failure messages; type and value are what the decoded varbind must
  // hold.
  std::string what;
  uint8_t type;
  Value::Kind value;
  std::string wire;  // hex of the value TLV
};

TEST(BerValue, RoundTripTable) {
  // Counter32 4294967295 takes five octets because the contents are two's complement and the
  // leading 00 keeps the sign bit clear. The float and double rows have types 78 and 79 but travel
  // inside an Opaque, tag 44. The octets literal is split so that "ab" does not extend the hex
  // escape, and its length is given because its first octet is zero.
  const std::vector<ValueCase> cases = {
      {"integer", kInteger, int64_t{-129}, "02 02 FF 7F"},
      {"octets", kOctetString, std::string("\x00\xff" "ab", 4), "04 04 00 FF 61 62"},
      {"empty octets", kOctetString, std::string(), "04 00"},
      {"null", kNull, std::monostate{}, "05 00"},
      {"oid", kObjectIdentifier, std::string(".1.3.6.1.4.1.2.4294967295"), "06 0B 2B 06 01 04 01 02 8F FF FF FF 7F"},
      {"ipaddress", kIPAddress, std::string("\x0a\x01\x02\x03"), "40 04 0A 01 02 03"},
      {"counter32", kCounter32, uint64_t{4294967295u}, "41 05 00 FF FF FF FF"},
      {"gauge32", kGauge32, uint64_t{0}, "42 01 00"},
      {"timeticks", kTimeTicks, uint64_t{128}, "43 02 00 80"},
      {"uinteger32", kUinteger32, uint64_t{5}, "47 01 05"},
      {"counter64 max", kCounter64, std::numeric_limits<uint64_t>::max(), "46 09 00 FF FF FF FF FF FF FF FF"},
      {"counter64 2^32", kCounter64, uint64_t{1} << 32, "46 05 01 00 00 00 00"},
      {"opaque", kOpaque, std::string("\x9f\x7a\x01\xfb"), "44 04 9F 7A 01 FB"},
      {"opaque float", kOpaqueFloat, 1.5f, "44 07 9F 78 04 3F C0 00 00"},
      {"opaque double", kOpaqueDouble, -2.25, "44 0B 9F 79 08 C0 02 00 00 00 00 00 00"},
      {"noSuchObject", kNoSuchObject, std::monostate{}, "80 00"},
      {"noSuchInstance", kNoSuchInstance, std::monostate{}, "81 00"},
      {"endOfMibView", kEndOfMibView, std::monostate{}, "82 00"},
  };
  for (const auto& c : cases) {
    const Pdu p = MakePdu(kResponse, 7, {Vb(".1.3.6.1.2.1.1.5.0", c.type, c.value)});
    const std::string bytes = EncodePdu(p);
    // The encoder is compared with hand-built octets before its output is decoded. A round trip
    // alone would miss a mistake that encoder and decoder share.
    EXPECT_EQ(ToHex(bytes), ToHex(Wrap(kResponse, OneVarbindPdu(kSysNameTlv, Hex(c.wire))))) << c.what;
    auto d = DecodePdu(bytes);
    ASSERT_TRUE(d.ok()) << c.what << ": " << d.error().Message();
    EXPECT_EQ(Describe(*d), Describe(p)) << c.what;
  }
}

// wire is the value as received and reencoded is what the encoder writes after decoding. They
// differ wherever content was dropped.
struct TolerantCase {
  std::string wire;
  uint8_t type;
  std::string reencoded;
};

// Known types the collections never read, decoded without a value.
TEST(BerValue, ToleratedTagsDecodeWithoutValue) {
  // The content is not kept, so 01 01 FF comes back as 01 00. The last row shows that type 78 can
  // also arrive as a bare tag: it equals kOpaqueFloat but holds no float. Code that reads such a
  // varbind has to check the variant and not only the type.
  const std::vector<TolerantCase> cases = {
      {"00 00", kEndOfContents, "00 00"},
      {"01 01 FF", kBoolean, "01 00"},
      {"03 02 00 80", kBitString, "03 00"},
      {"07 01 41", kObjectDescription, "07 00"},
      {"45 01 00", kNsapAddress, "45 00"},
      {"78 00", 0x78, "78 00"},
  };
  for (const auto& c : cases) {
    auto d = DecodePdu(Wrap(kResponse, OneVarbindPdu(kSysNameTlv, Hex(c.wire))));
    ASSERT_TRUE(d.ok()) << c.wire << ": " << d.error().Message();
    EXPECT_EQ(d->varbinds[0].type, c.type) << c.wire;
    EXPECT_TRUE(std::holds_alternative<std::monostate>(d->varbinds[0].value.v)) << c.wire;
    EXPECT_EQ(ToHex(EncodePdu(*d)), ToHex(Wrap(kResponse, OneVarbindPdu(kSysNameTlv, Hex(c.reencoded))))) << c.wire;
  }
}

TEST(BerValue, OpaqueWithoutExactWrapperStaysBytes) {
  // A float or double is recognised only when the inner length and the octets present match
  // exactly. The rows have one float octet too few, one too many, an inner length of 5 with 4
  // octets there, a double with length 4, and nothing at all.
  for (const char* wire : {"44 06 9F 78 04 3F C0 00", "44 08 9F 78 04 3F C0 00 00 00", "44 07 9F 78 05 3F C0 00 00",
                           "44 0B 9F 79 04 C0 02 00 00 00 00 00 00", "44 00"}) {
    auto d = DecodePdu(Wrap(kResponse, OneVarbindPdu(kSysNameTlv, Hex(wire))));
    ASSERT_TRUE(d.ok()) << wire;
    EXPECT_EQ(d->varbinds[0].type, kOpaque) << wire;
    // Every row has a tag and a one-octet length, so removing two octets leaves the content that
    // must survive unchanged.
    EXPECT_EQ(Describe(d->varbinds[0].value), Describe(Value{Hex(wire).substr(2)})) << wire;
  }
}

struct IntCase {
  // content is the shortest two's complement form, in hex, without tag and length.
  int64_t v;
  std::string content;
};

TEST(BerInteger, EdgeValues) {
  // The pairs sit where the width changes. 127 fits in 7F, but 128 needs 00 80 because 80 alone
  // means -128; likewise -129 needs FF 7F, since 7F alone would be positive.
  const std::vector<IntCase> cases = {
      {0, "00"},
      {-1, "FF"},
      {127, "7F"},
      {128, "00 80"},
      {-128, "80"},
      {-129, "FF 7F"},
      {255, "00 FF"},
      {256, "01 00"},
      {32767, "7F FF"},
      {-32768, "80 00"},
      {std::numeric_limits<int32_t>::max(), "7F FF FF FF"},
      {std::numeric_limits<int32_t>::min(), "80 00 00 00"},
      {std::numeric_limits<int64_t>::max(), "7F FF FF FF FF FF FF FF"},
      {std::numeric_limits<int64_t>::min(), "80 00 00 00 00 00 00 00"},
  };
  for (const auto& c : cases) {
    const Pdu p = MakePdu(kResponse, 7, {Vb(".1.3.6.1.2.1.1.5.0", kInteger, c.v)});
    const std::string wire = Wrap(kInteger, Hex(c.content));
    // EXPECT_EQ on the octets pins the shortest form; the decoding below then has to bring back
    // the full 64-bit value, including both ends of its range.
    EXPECT_EQ(ToHex(EncodePdu(p)), ToHex(Wrap(kResponse, OneVarbindPdu(kSysNameTlv, wire)))) << c.v;
    auto d = DecodePdu(EncodePdu(p));
    ASSERT_TRUE(d.ok()) << c.v;
    EXPECT_EQ(std::get<int64_t>(d->varbinds[0].value.v), c.v);
  }
}

// The same as IntCase for types held as uint64_t, with the tag as part of the row.
struct UnsignedCase {
  uint8_t type;
  uint64_t v;
  std::string content;
};

TEST(BerInteger, UnsignedEdgeValues) {
  // An unsigned value whose top bit is set gets a 00 in front, so 2^63 takes nine octets where the
  // signed minimum takes eight. Small values of Counter64 shrink just as those of the 32-bit types
  // do: zero is one octet.
  const std::vector<UnsignedCase> cases = {
      {kGauge32, 0, "00"},
      {kGauge32, 127, "7F"},
      {kGauge32, 128, "00 80"},
      {kCounter32, 4294967295u, "00 FF FF FF FF"},
      {kTimeTicks, 2147483648u, "00 80 00 00 00"},
      {kCounter64, 0, "00"},
      {kCounter64, 4294967296u, "01 00 00 00 00"},
      {kCounter64, std::numeric_limits<uint64_t>::max(), "00 FF FF FF FF FF FF FF FF"},
      {kCounter64, uint64_t{1} << 63, "00 80 00 00 00 00 00 00 00"},
  };
  for (const auto& c : cases) {
    const Pdu p = MakePdu(kResponse, 7, {Vb(".1.3.6.1.2.1.1.5.0", c.type, c.v)});
    const std::string wire = Wrap(c.type, Hex(c.content));
    EXPECT_EQ(ToHex(EncodePdu(p)), ToHex(Wrap(kResponse, OneVarbindPdu(kSysNameTlv, wire)))) << c.v;
    auto d = DecodePdu(EncodePdu(p));
    ASSERT_TRUE(d.ok()) << c.v;
    EXPECT_EQ(std::get<uint64_t>(d->varbinds[0].value.v), c.v);
  }
}

struct WireCase {
  // These rows need not be what the encoder would write, so they are only decoded and never
  // encoded back.
  std::string what;
  std::string wire;  // hex of the value TLV
  std::string value;  // Describe() of the decoded value
};

// The edges that still read as their type; one step beyond each is in
// BerUndecodable.
TEST(BerInteger, DecodeLimits) {
  // The decoder accepts more than the encoder produces. Counter32 FF FF FF FF without its leading
  // zero would be -1 as a signed number, yet reads as 4294967295. An IP address may have any of
  // the lengths listed here, so code that uses one must check its size, and content under Null is
  // ignored.
  const std::vector<WireCase> cases = {
      {"8-byte integer", "02 08 80 00 00 00 00 00 00 00", "int -9223372036854775808"},
      {"non-minimal integer", "02 02 00 05", "int 5"},
      {"counter32 without leading zero", "41 04 FF FF FF FF", "uint 4294967295"},
      {"counter32 leading zero", "41 05 00 FF FF FF FF", "uint 4294967295"},
      {"counter64 8 bytes high bit", "46 08 FF FF FF FF FF FF FF FF", "uint 18446744073709551615"},
      {"ipaddress empty", "40 00", "bytes []"},
      {"ipaddress 16 bytes", "40 10 20 01 0D B8 00 00 00 00 00 00 00 00 00 00 00 01",
       "bytes [20 01 0D B8 00 00 00 00 00 00 00 00 00 00 00 01]"},
      {"ipaddress 5 bytes", "40 05 01 02 03 04 05", "bytes [01 02 03 04 05]"},
      {"ipaddress 3 bytes", "40 03 01 02 03", "bytes [01 02 03]"},
      {"null with content", "05 01 00", "none"},
  };
  for (const auto& c : cases) {
    auto d = DecodePdu(Wrap(kResponse, OneVarbindPdu(kSysNameTlv, Hex(c.wire))));
    ASSERT_TRUE(d.ok()) << c.what << ": " << d.error().Message();
    // Each row has a one-octet tag, so the first octet on the wire is also the expected type.
    EXPECT_EQ(d->varbinds[0].type, static_cast<uint8_t>(Hex(c.wire)[0])) << c.what;
    EXPECT_EQ(Describe(d->varbinds[0].value), c.value) << c.what;
  }
}

// ---------------------------------------------------------------- undecodable values

struct UndecodableCase {
  // Names the row in the trace that surrounds its checks.
  std::string what;
  std::string value;    // the bad value's TLV
  uint8_t tag;          // its identifier octet
  uint32_t tagNumber;   // the number of a multi-byte tag
  std::string content;  // its content octets
};

// A value that does not read as its tag says, or under a tag SNMP does not
// define, costs only its own varbind: the answer decodes, the varbinds
// around it are intact, it keeps its octets and encodes as it came.
TEST(BerUndecodable, KeptRawBetweenIntactNeighbours) {
  std::string arcs129 = "2B";
  for (int i = 0; i < 127; ++i) arcs129 += " 01";
  // The number rows go one step beyond the accepted limits, by value or by width: a Gauge32 of six
  // octets is refused although it equals 1. Multi-byte tags build their number from seven-bit
  // groups, so 5F 81 00 is 1 * 128 + 0. Tags that are valid elsewhere, such as a sequence or a PDU
  // tag, are also unknown as values.
  const std::vector<UndecodableCase> cases = {
      {"integer of 0 octets", Hex("02 00"), kInteger, 0, ""},
      {"integer of 9 octets", Hex("02 09 00 80 00 00 00 00 00 00 00"), kInteger, 0, Hex("00 80 00 00 00 00 00 00 00")},
      {"counter32 2^32", Hex("41 05 01 00 00 00 00"), kCounter32, 0, Hex("01 00 00 00 00")},
      {"gauge32 2^32", Hex("42 05 01 00 00 00 00"), kGauge32, 0, Hex("01 00 00 00 00")},
      {"timeticks 2^32", Hex("43 05 01 00 00 00 00"), kTimeTicks, 0, Hex("01 00 00 00 00")},
      {"uinteger32 2^32", Hex("47 05 01 00 00 00 00"), kUinteger32, 0, Hex("01 00 00 00 00")},
      {"gauge32 of 6 octets", Hex("42 06 00 00 00 00 00 01"), kGauge32, 0, Hex("00 00 00 00 00 01")},
      {"timeticks of 0 octets", Hex("43 00"), kTimeTicks, 0, ""},
      {"counter64 2^64", Hex("46 09 01 00 00 00 00 00 00 00 00"), kCounter64, 0, Hex("01 00 00 00 00 00 00 00 00")},
      {"counter64 of 10 octets", Hex("46 0A 00 00 00 00 00 00 00 00 00 01"), kCounter64, 0,
       Hex("00 00 00 00 00 00 00 00 00 01")},
      {"counter64 of 0 octets", Hex("46 00"), kCounter64, 0, ""},
      {"oid of 129 arcs", Hex("06 81 80") + Hex(arcs129), kObjectIdentifier, 0, Hex(arcs129)},
      {"oid with an arc of 2^32", Hex("06 06 2B 90 80 80 80 00"), kObjectIdentifier, 0, Hex("2B 90 80 80 80 00")},
      {"oid with an unterminated arc", Hex("06 02 2B 86"), kObjectIdentifier, 0, Hex("2B 86")},
      {"multi-byte tag 128", Hex("5F 81 00 02 01 02"), 0x5F, 128, Hex("01 02")},
      {"multi-byte tag 2^32-1", Hex("5F 8F FF FF FF 7F 00"), 0x5F, 0xFFFFFFFF, ""},
      {"multi-byte context tag", Hex("BF 1F 01 AA"), 0xBF, 31, Hex("AA")},
      {"multi-byte universal tag 2", Hex("1F 02 01 05"), 0x1F, 2, Hex("05")},
      {"unknown application tag", Hex("48 03 01 02 03"), 0x48, 0, Hex("01 02 03")},
      {"sequence", Hex("30 03 02 01 01"), kSequence, 0, Hex("02 01 01")},
      {"pdu tag", Hex("A2 00"), kResponse, 0, ""},
      {"unknown context tag", Hex("83 01 00"), 0x83, 0, Hex("00")},
  };
  // The neighbours are sysName.0 with the text "vm" and an integer 42 (2A). If the decoder
  // misjudged where the bad value ends, the second of them would be lost or changed.
  const std::string before = Hex("30 0E 06 08 2B 06 01 02 01 01 05 00 04 02 76 6D");
  const std::string after = Hex("30 0C 06 07 2B 06 01 02 01 63 00 02 01 2A");
  const std::string badName = Hex("06 08 2B 06 01 02 01 01 03 00");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Wrap computes the lengths around the bad value, so the fault stays inside that one varbind.
    const std::string pdu = Hex("02 01 07 02 01 00 02 01 00") +
                            Wrap(kSequence, before + Wrap(kSequence, badName + c.value) + after);
    const std::string datagram = V2cAround(pdu);
    auto m = DecodeV2cMessage(datagram);
    ASSERT_TRUE(m.ok()) << m.error().Message();
    ASSERT_EQ(m->pdu.varbinds.size(), 3u);
    EXPECT_EQ(Describe(m->pdu),
              Describe(MakePdu(kResponse, 7,
                               {Vb(".1.3.6.1.2.1.1.5.0", kOctetString, std::string("vm")),
                                Vb(".1.3.6.1.2.1.1.3.0", kUndecodable, c.content),
                                Vb(".1.3.6.1.2.1.99.0", kInteger, int64_t{42})})));
    // Checked here because Describe leaves these fields out. Without them the encoder could not
    // restore the original tag, as the type is only kUndecodable.
    EXPECT_EQ(m->pdu.varbinds[1].rawTag, c.tag);
    EXPECT_EQ(m->pdu.varbinds[1].rawTagNumber, c.tagNumber);
    // Holds because the rows write their lengths and tag numbers in the shortest form, for
    // instance 81 80 for the 128 octets of the long OID.
    EXPECT_EQ(ToHex(EncodeV2cMessage("public", m->pdu)), ToHex(datagram));
  }
}

// A multi-byte tag written with a leading zero digit still names its number,
// and encodes in the shortest form.
TEST(BerUndecodable, NonMinimalMultiByteTagEncodesShortest) {
  auto d = DecodePdu(Wrap(kResponse, OneVarbindPdu(kSysNameTlv, Hex("7F 80 81 00 01 09"))));
  ASSERT_TRUE(d.ok()) << d.error().Message();
  const VarBind& vb = d->varbinds.at(0);
  EXPECT_EQ(vb.type, kUndecodable);
  EXPECT_EQ(vb.rawTag, 0x7F);
  EXPECT_EQ(vb.rawTagNumber, 128u);
  // 80 adds seven zero bits, then 81 00 gives 128. The number is what is stored, so the padding
  // cannot come back and the tag shrinks from four octets to three.
  EXPECT_EQ(ToHex(EncodePdu(*d)), ToHex(Wrap(kResponse, OneVarbindPdu(kSysNameTlv, Hex("7F 81 00 01 09")))));
}

// ---------------------------------------------------------------- PDUs

TEST(PduEncode, GetBulkCarriesRepetitionsInErrorFields) {
  // The last arguments, 1 and 25, are non-repeaters and max-repetitions. In the expected octets 19
  // appears twice: the first is the length of the PDU content and the second is the 25.
  const Pdu p = MakePdu(kGetBulkRequest, 0x1234, {Vb(".1.3.6.1.2.1.2.2", kNull)}, 1, 25);
  EXPECT_EQ(ToHex(EncodePdu(p)), "A5 19 02 02 12 34 02 01 01 02 01 19 30 0D 30 0B 06 07 2B 06 01 02 01 02 02 05 00");
  auto d = DecodePdu(EncodePdu(p));
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->errorStatus, 1);
  EXPECT_EQ(d->errorIndex, 25);
}

TEST(PduEncode, EveryPduTypeRoundTrips) {
  for (uint8_t t : {kGetRequest, kGetNextRequest, kResponse, kSetRequest, kGetBulkRequest, kInformRequest, kTrapV2,
                    kReport}) {
    // The id is negative, and status and index differ from each other and from zero, so a lost
    // sign or two swapped fields would show in the comparison.
    const Pdu p = MakePdu(t, -5, {Vb(".1.3.6.1.2.1.1.3.0", kTimeTicks, uint64_t{42}),
                                  Vb(".1.3.6.1.6.3.1.1.4.1.0", kObjectIdentifier, std::string(".1.3.6.1.6.3.1.1.5.1"))},
                          2, 1);
    auto d = DecodePdu(EncodePdu(p));
    ASSERT_TRUE(d.ok()) << int(t) << d.error().Message();
    EXPECT_EQ(Describe(*d), Describe(p));
  }
}

TEST(PduEncode, EmptyVarbindList) {
  const Pdu p = MakePdu(kGetRequest, 1, {});
  // An empty list is still written, as 30 00. Decoding needs it: a PDU that ends after the error
  // index is one of the malformed inputs below.
  EXPECT_EQ(ToHex(EncodePdu(p)), "A0 0B 02 01 01 02 01 00 02 01 00 30 00");
  auto d = DecodePdu(EncodePdu(p));
  ASSERT_TRUE(d.ok());
  EXPECT_TRUE(d->varbinds.empty());
}

TEST(PduEncode, UnparsableOidTextEncodesEmptyOid) {
  // EncodePdu returns a plain string and has no way to report a bad name, so it writes an OID of
  // zero length, which the decoder refuses. A caller who wants to know about a bad name has to
  // parse it before encoding.
  const Pdu p = MakePdu(kGetRequest, 1, {Vb("not.an.oid", kNull)});
  EXPECT_EQ(ToHex(EncodePdu(p)), "A0 11 02 01 01 02 01 00 02 01 00 30 06 30 04 06 00 05 00");
  EXPECT_FALSE(DecodePdu(EncodePdu(p)).ok());
}

// Lengths from one byte to three, each at its boundary.
TEST(BerLength, LongFormBoundaries) {
  // The sizes sit on each side of the points where the length field grows. 127 is written as 7F
  // and 128 as 81 80; 65535 is 82 FF FF and 65536 is 83 01 00 00.
  for (size_t n : {0, 1, 127, 128, 255, 256, 65535, 65536, 200000}) {
    const Pdu p = MakePdu(kResponse, 1, {Vb(".1.3.6.1.2.1.1.5.0", kOctetString, std::string(n, 'x'))});
    const std::string bytes = EncodePdu(p);
    const std::string want = Wrap(kOctetString, std::string(n, 'x'));
    std::string header = "04 ";
    if (n < 128)
      header += fmt::format("{:02X}", n);
    else if (n < 256)
      header += fmt::format("81 {:02X}", n);
    else if (n < 65536)
      header += fmt::format("82 {:02X} {:02X}", n >> 8, n & 0xFF);
    else
      header += fmt::format("83 {:02X} {:02X} {:02X}", n >> 16, (n >> 8) & 0xFF, n & 0xFF);
    // The search covers the header together with the content, because the offset of the value
    // shifts as the lengths of the PDU, the list and the varbind grow too.
    EXPECT_NE(bytes.find(Hex(header) + std::string(n, 'x')), std::string::npos) << n;
    auto d = DecodePdu(bytes);
    ASSERT_TRUE(d.ok()) << n;
    EXPECT_EQ(std::get<std::string>(d->varbinds[0].value.v).size(), n);
  }
}

TEST(BerLength, NonMinimalLongFormAccepted) {
  // All four forms state a length of 2, with up to four length octets. A fifth length octet is
  // refused even when the length itself is small, as the malformed table shows.
  for (const char* len : {"81 02", "82 00 02", "83 00 00 02", "84 00 00 00 02"}) {
    const std::string value = Hex(std::string("04 ") + len + " 61 62");
    auto d = DecodePdu(Wrap(kResponse, OneVarbindPdu(kSysNameTlv, value)));
    ASSERT_TRUE(d.ok()) << len << ": " << d.error().Message();
    EXPECT_EQ(std::get<std::string>(d->varbinds[0].value.v), "ab");
  }
}

// ---------------------------------------------------------------- hostile input

TEST(BerHostile, TruncatedRealPacketsFailAtEveryByte) {
  // A prefix always lacks octets that some outer length has promised, so none may decode, not even
  // one cut between two complete elements.
  for (size_t n = 0; n < kSnmpdV2cResponse.size(); ++n)
    EXPECT_FALSE(DecodeV2cMessage(kSnmpdV2cResponse.substr(0, n)).ok()) << n;
  for (size_t n = 0; n < kSnmpdV3Report.size(); ++n)
    EXPECT_FALSE(DecodeV3Message(kSnmpdV3Report.substr(0, n)).ok()) << n;
  // The PDU starts after 2 octets of the outer header, 3 of the version and 8 of the community, 13
  // in all.
  const std::string pdu = kSnmpdV2cResponse.substr(13);
  ASSERT_TRUE(DecodePdu(pdu).ok());
  for (size_t n = 0; n < pdu.size(); ++n) EXPECT_FALSE(DecodePdu(pdu.substr(0, n)).ok()) << n;
  // The uncut packets must decode; otherwise the loops above would pass for the wrong reason.
  ASSERT_TRUE(DecodeV2cMessage(kSnmpdV2cResponse).ok());
  ASSERT_TRUE(DecodeV3Message(kSnmpdV3Report).ok());
}

// The results are ignored because some flips leave a valid message, for example one inside the
// text of sysName. What counts is that each call returns.
TEST(BerHostile, EveryByteFlipNeverCrashes) {
  for (const std::string* pkt : {&kSnmpdV2cResponse, &kSnmpdV3Report}) {
    for (size_t i = 0; i < pkt->size(); ++i) {
      for (int bit = 0; bit < 8; ++bit) {
        // A fresh copy each time keeps every input exactly one bit away from the real packet.
        std::string m = *pkt;
        m[i] = static_cast<char>(m[i] ^ (1 << bit));
        (void)DecodeV2cMessage(m);
        (void)DecodeV3Message(m);
        (void)PeekVersion(m);
      }
    }
  }
}

// what names the defect and bytes is the complete datagram handed to the decoder.
struct HostileCase {
  std::string what;
  std::string bytes;
};

// Wraps inner in depth sequences, working outwards. Each level adds at most four octets here, so
// the 10000 levels used below stay under the 65535 that Tl can express.
std::string Nested(int depth, std::string_view inner) {
  std::string s(inner);
  for (int i = 0; i < depth; ++i) s = Wrap(kSequence, s);
  return s;
}

TEST(BerHostile, V2cTable) {
  std::string arcs129 = "\x2b";
  for (int i = 0; i < 127; ++i) arcs129 += '\x01';
  // This PDU is valid, so the rows built around it fail for their named defect and not for
  // something in the PDU.
  const std::string goodPdu = OneVarbindPdu(kSysNameTlv, Hex("05 00"));
  // Compare the rows with a value beyond its varbind to the undecodable values above: an unknown
  // tag is tolerated, but a length that runs past its container fails the whole message, because
  // the next element can no longer be found. 5F 90 80 80 80 00 has tag number 16 * 2^28 = 2^32,
  // one too large. The tag of 7 octets only means 1 but is refused for its width.
  const std::vector<HostileCase> cases = {
      {"empty", ""},
      {"lone tag", Hex("30")},
      {"length beyond datagram", Hex("30 05 02 01 01")},
      {"huge length", Hex("30 84 FF FF FF F0 02 01 01")},
      {"indefinite length", Hex("30 80 02 01 01 04 06") + "public" + Wrap(kResponse, goodPdu) + Hex("00 00")},
      {"5-byte length", Hex("30 85 00 00 00 00 03 02 01 01")},
      {"reserved length byte", Hex("30 FF 02 01 01")},
      {"truncated long length", Hex("30 82 00")},
      {"community beyond message", Wrap(kSequence, Hex("02 01 01 04 7F") + "public")},
      {"multi-byte tag", Wrap(kSequence, Hex("02 01 01 1F 81 00 00"))},
      {"deep nesting", Nested(10000, Hex("02 01 01"))},
      {"nested sequences as varbind name",
       V2cAround(Hex("02 01 07 02 01 00 02 01 00") + Wrap(kSequence, Wrap(kSequence, Nested(50, "") + Hex("05 00"))))},
      {"version 3", Wrap(kSequence, Hex("02 01 03 04 06") + "public" + Wrap(kResponse, goodPdu))},
      {"version 2", Wrap(kSequence, Hex("02 01 02 04 06") + "public" + Wrap(kResponse, goodPdu))},
      {"version not integer", Wrap(kSequence, Hex("04 01 01 04 06") + "public" + Wrap(kResponse, goodPdu))},
      {"community not octets", Wrap(kSequence, Hex("02 01 01 02 01 00") + Wrap(kResponse, goodPdu))},
      {"trap-v1 pdu", V2cAround(goodPdu, 0xA4)},
      {"unknown pdu tag", V2cAround(goodPdu, 0xA9)},
      {"request-id 2^31", V2cAround(Hex("02 05 00 80 00 00 00 02 01 00 02 01 00 30 00"))},
      {"request-id -2^31-1", V2cAround(Hex("02 05 FF 7F FF FF FF 02 01 00 02 01 00 30 00"))},
      {"request-id 9 bytes", V2cAround(Hex("02 09 00 00 00 00 00 00 00 00 01 02 01 00 02 01 00 30 00"))},
      {"request-id empty", V2cAround(Hex("02 00 02 01 00 02 01 00 30 00"))},
      {"error-status 2^31", V2cAround(Hex("02 01 01 02 05 00 80 00 00 00 02 01 00 30 00"))},
      {"error-index 2^40", V2cAround(Hex("02 01 01 02 01 00 02 06 01 00 00 00 00 00 30 00"))},
      {"missing varbind list", V2cAround(Hex("02 01 01 02 01 00 02 01 00"))},
      {"varbind list not sequence", V2cAround(Hex("02 01 01 02 01 00 02 01 00 31 00"))},
      {"extra element in pdu", V2cAround(Hex("02 01 01 02 01 00 02 01 00 30 00 05 00"))},
      {"varbind without value", V2cAround(Hex("02 01 01 02 01 00 02 01 00") + Wrap(kSequence, Wrap(kSequence, kSysNameTlv)))},
      {"varbind with three elements",
       V2cAround(Hex("02 01 01 02 01 00 02 01 00") + Wrap(kSequence, Wrap(kSequence, kSysNameTlv + Hex("05 00 05 00"))))},
      {"varbind name not oid", V2cAround(OneVarbindPdu(Hex("04 01 2B"), Hex("05 00")))},
      {"oid with 129 arcs", V2cAround(OneVarbindPdu(Wrap(kObjectIdentifier, arcs129), Hex("05 00")))},
      {"absurd sub-identifier",
       V2cAround(OneVarbindPdu(Hex("06 0B 2B FF FF FF FF FF FF FF FF FF 7F"), Hex("05 00")))},
      {"value beyond varbind", V2cAround(OneVarbindPdu(kSysNameTlv, Hex("04 05 61")))},
      {"unknown value beyond varbind", V2cAround(OneVarbindPdu(kSysNameTlv, Hex("48 05 61")))},
      {"multi-byte tag value beyond varbind", V2cAround(OneVarbindPdu(kSysNameTlv, Hex("5F 81 00 05 61")))},
      {"multi-byte tag without its length", V2cAround(OneVarbindPdu(kSysNameTlv, Hex("5F 81 00")))},
      {"multi-byte tag cut in its number", V2cAround(OneVarbindPdu(kSysNameTlv, Hex("5F 81")))},
      {"multi-byte tag beyond 32 bits", V2cAround(OneVarbindPdu(kSysNameTlv, Hex("5F 90 80 80 80 00 00")))},
      {"multi-byte tag of 7 bytes", V2cAround(OneVarbindPdu(kSysNameTlv, Hex("5F 80 80 80 80 80 01 00")))},
      {"multi-byte tag running to the end",
       V2cAround(OneVarbindPdu(kSysNameTlv, Hex("5F") + std::string(300, '\xFF')))},
      {"varbind name under a multi-byte tag 6",
       V2cAround(OneVarbindPdu(Hex("1F 06 08 2B 06 01 02 01 01 05 00"), Hex("05 00")))},
      {"varbind name with an arc of 2^32", V2cAround(OneVarbindPdu(Hex("06 06 2B 90 80 80 80 00"), Hex("05 00")))},
      {"pdu under a multi-byte tag",
       Wrap(kSequence, Hex("02 01 01 04 06") + "public" + Hex("BF 22") + Wrap(kResponse, goodPdu).substr(1))},
      {"trailing garbage", kSnmpdV2cResponse + Hex("00")},
      {"trailing message", kSnmpdV2cResponse + kSnmpdV2cResponse},
  };
  for (const auto& c : cases) {
    auto r = DecodeV2cMessage(c.bytes);
    EXPECT_FALSE(r.ok()) << c.what;
    // rfind with position 0 tests for a prefix. Each error from this decoder must begin with "ber:
    // ", so rewording a message has to keep that start.
    if (!r.ok()) {
      EXPECT_EQ(r.error().Message().rfind("ber: ", 0), 0u) << c.what << ": " << r.error().Message();
    }
  }
}

// The range check is on the value and not on the number of octets: 00 7F FF FF FF takes five
// octets and still reads as the largest int32_t. The table above holds the first values beyond
// each end.
TEST(BerHostile, RequestIdWithinInt32Accepted) {
  auto neg = DecodeV2cMessage(V2cAround(Hex("02 01 FF 02 01 00 02 01 00 30 00")));
  ASSERT_TRUE(neg.ok()) << neg.error().Message();
  EXPECT_EQ(neg->pdu.requestId, -1);
  auto min = DecodeV2cMessage(V2cAround(Hex("02 04 80 00 00 00 02 01 00 02 01 00 30 00")));
  ASSERT_TRUE(min.ok());
  EXPECT_EQ(min->pdu.requestId, std::numeric_limits<int32_t>::min());
  auto max = DecodeV2cMessage(V2cAround(Hex("02 05 00 7F FF FF FF 02 01 00 02 01 00 30 00")));
  ASSERT_TRUE(max.ok());
  EXPECT_EQ(max->pdu.requestId, std::numeric_limits<int32_t>::max());
}

TEST(BerHostile, V1VersionAccepted) {
  auto r = DecodeV2cMessage(Wrap(kSequence, Hex("02 01 00 04 06") + "public" +
                                                Wrap(kResponse, OneVarbindPdu(kSysNameTlv, Hex("05 00")))));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // Version 0 is accepted and reported as it came, while 2 and 3 are errors. A caller that wants
  // only v2c has to look at the version field.
  EXPECT_EQ(r->version, 0);
}

std::string V3Around(std::string_view global, std::string_view usm, std::string_view data) {
  // The security parameters are a sequence carried inside an octet string, hence the double Wrap.
  // data is added as it is, since it may be a plain sequence, an octet string of ciphertext or
  // something malformed.
  return Wrap(kSequence, Hex("02 01 03") + Wrap(kSequence, global) + Wrap(kOctetString, Wrap(kSequence, usm)) +
                             std::string(data));
}
// Message id 1, maximum size FF E3 = 65507, the reportable flag alone and security model 3.
const std::string kGoodGlobal = Hex("02 01 01 02 03 00 FF E3 04 01 04 02 01 03");
// In order: an empty engine ID, zero boots and time, then an empty user name, MAC and salt.
const std::string kGoodUsm = Hex("04 00 02 01 00 02 01 00 04 00 04 00 04 00");
// Two empty context fields and a GetRequest with id 1 and no varbinds.
const std::string kGoodScoped = Wrap(kSequence, Hex("04 00 04 00 A0 0B 02 01 01 02 01 00 02 01 00 30 00"));

TEST(BerHostile, V3Table) {
  // The three good parts must decode together first, so that a failure below can be put down to
  // the one part that a row replaces.
  ASSERT_TRUE(DecodeV3Message(V3Around(kGoodGlobal, kGoodUsm, kGoodScoped)).ok());
  // The flags octet and the kind of data must agree. 06 is reportable plus privacy without
  // authentication, so it is refused even with an octet string as data. 07 includes authentication
  // but comes with a plain sequence, and 04 with an octet string is the opposite mismatch. The
  // size 01 E3 is 483, one less than the smallest the protocol allows.
  const std::vector<HostileCase> cases = {
      {"v2c message", kSnmpdV2cResponse},
      {"msgID negative", V3Around(Hex("02 01 FF 02 03 00 FF E3 04 01 04 02 01 03"), kGoodUsm, kGoodScoped)},
      {"msgID 2^31", V3Around(Hex("02 05 00 80 00 00 00 02 03 00 FF E3 04 01 04 02 01 03"), kGoodUsm, kGoodScoped)},
      {"msgMaxSize 483", V3Around(Hex("02 01 01 02 02 01 E3 04 01 04 02 01 03"), kGoodUsm, kGoodScoped)},
      {"msgFlags empty", V3Around(Hex("02 01 01 02 03 00 FF E3 04 00 02 01 03"), kGoodUsm, kGoodScoped)},
      {"msgFlags 2 bytes", V3Around(Hex("02 01 01 02 03 00 FF E3 04 02 04 00 02 01 03"), kGoodUsm, kGoodScoped)},
      {"priv without auth", V3Around(Hex("02 01 01 02 03 00 FF E3 04 01 06 02 01 03"), kGoodUsm, Hex("04 02 00 00"))},
      {"priv flag with plain data", V3Around(Hex("02 01 01 02 03 00 FF E3 04 01 07 02 01 03"), kGoodUsm, kGoodScoped)},
      {"encrypted data without priv flag", V3Around(kGoodGlobal, kGoodUsm, Hex("04 02 00 00"))},
      {"security model 0", V3Around(Hex("02 01 01 02 03 00 FF E3 04 01 04 02 01 00"), kGoodUsm, kGoodScoped)},
      {"extra in global data", V3Around(kGoodGlobal + Hex("05 00"), kGoodUsm, kGoodScoped)},
      {"usm missing privParams", V3Around(kGoodGlobal, Hex("04 00 02 01 00 02 01 00 04 00 04 00"), kGoodScoped)},
      {"usm extra field", V3Around(kGoodGlobal, kGoodUsm + Hex("04 00"), kGoodScoped)},
      {"usm boots negative", V3Around(kGoodGlobal, Hex("04 00 02 01 FF 02 01 00 04 00 04 00 04 00"), kGoodScoped)},
      {"usm time 2^31", V3Around(kGoodGlobal, Hex("04 00 02 01 00 02 05 00 80 00 00 00 04 00 04 00 04 00"),
                                 kGoodScoped)},
      {"bytes after usm sequence",
       Wrap(kSequence, Hex("02 01 03") + Wrap(kSequence, kGoodGlobal) +
                           Wrap(kOctetString, Wrap(kSequence, kGoodUsm) + Hex("00")) + kGoodScoped)},
      {"security parameters not octets",
       Wrap(kSequence, Hex("02 01 03") + Wrap(kSequence, kGoodGlobal) + Wrap(kSequence, kGoodUsm) + kGoodScoped)},
      {"missing msgData", V3Around(kGoodGlobal, kGoodUsm, "")},
      {"msgData null", V3Around(kGoodGlobal, kGoodUsm, Hex("05 00"))},
      {"scoped pdu trailing in message", V3Around(kGoodGlobal, kGoodUsm, kGoodScoped + Hex("00"))},
      {"scoped pdu with extra field",
       V3Around(kGoodGlobal, kGoodUsm, Wrap(kSequence, Hex("04 00 04 00 A0 0B 02 01 01 02 01 00 02 01 00 30 00 05 00")))},
      {"deep nesting in scoped pdu", V3Around(kGoodGlobal, kGoodUsm, Nested(200, ""))},
  };
  for (const auto& c : cases) {
    auto r = DecodeV3Message(c.bytes);
    EXPECT_FALSE(r.ok()) << c.what;
  }
}

TEST(BerHostile, PeekVersion) {
  EXPECT_EQ(*PeekVersion(kSnmpdV2cResponse), 1);
  EXPECT_EQ(*PeekVersion(kSnmpdV3Report), 3);
  // The failures cover no input, an octet string where the version belongs, an outer length of 5
  // with only 3 octets behind it, and an integer without the outer sequence. The third shows that
  // a readable version is not enough when the message is cut.
  EXPECT_FALSE(PeekVersion("").ok());
  EXPECT_FALSE(PeekVersion(Hex("30 03 04 01 01")).ok());
  EXPECT_FALSE(PeekVersion(Hex("30 05 02 01 01")).ok());
  EXPECT_FALSE(PeekVersion(Hex("02 01 01")).ok());
}

// ---------------------------------------------------------------- messages

TEST(MsgV2c, RealResponseDecodesAndReencodesIdentically) {
  auto m = DecodeV2cMessage(kSnmpdV2cResponse);
  ASSERT_TRUE(m.ok()) << m.error().Message();
  EXPECT_EQ(m->version, 1);
  EXPECT_EQ(m->community, "public");
  // 6A is 106 ticks. The OID value prints as the character codes of its text, and its arc 8072
  // came from BF 08, which is 63 * 128 + 8. The absent object has type 80 and no value, while the
  // error status stays 0.
  EXPECT_EQ(Describe(m->pdu), "pdu a2 id 2143352924 status 0 index 0\n"
                              "  .1.3.6.1.2.1.1.5.0 type 04 bytes [76 6D]\n"
                              "  .1.3.6.1.2.1.1.3.0 type 43 uint 106\n"
                              "  .1.3.6.1.2.1.1.2.0 type 06 bytes [2E 31 2E 33 2E 36 2E 31 2E 34 2E 31 2E 38 30 37 32"
                              " 2E 33 2E 32 2E 31 30]\n"
                              "  .1.3.6.1.2.1.99.0 type 80 none\n");
  EXPECT_EQ(std::get<std::string>(m->pdu.varbinds[2].value.v), ".1.3.6.1.4.1.8072.3.2.10");
  EXPECT_EQ(ToHex(EncodeV2cMessage(m->community, m->pdu)), ToHex(kSnmpdV2cResponse));
}

TEST(MsgV2c, RoundTripLongMessage) {
  std::vector<VarBind> vbs;
  // The strings grow by seven octets from 0 to 413, so one message mixes short, one-octet and
  // two-octet length forms.
  for (int i = 0; i < 60; ++i) vbs.push_back(Vb(fmt::format(".1.3.6.1.2.1.2.2.1.2.{}", i), kOctetString,
                                               std::string(static_cast<size_t>(i * 7), 'e')));
  const Pdu p = MakePdu(kResponse, 99, std::move(vbs));
  const std::string bytes = EncodeV2cMessage("s3cr\xfft", p);
  // The total lies between 256 and 65535 octets, so the outer length takes the two-octet form.
  EXPECT_EQ(ToHex(bytes.substr(0, 2)), "30 82");
  auto d = DecodeV2cMessage(bytes);
  ASSERT_TRUE(d.ok());
  // The FF octet in the community must come back unchanged, as a community is octets and need not
  // be valid text.
  EXPECT_EQ(d->community, "s3cr\xfft");
  EXPECT_EQ(Describe(d->pdu), Describe(p));
}

// payload is the size of the ciphertext, or for a plain message the size of an extra octet string
// varbind; zero adds none. It exists to push the outer lengths into longer forms. The ciphertext
// is filler, because the codec never decrypts it.
V3Message SampleV3(size_t macLen, size_t payload, bool encrypted) {
  V3Message m;
  m.msgId = 0x11CB0A7E;
  // The authentication flag is always set, which privacy requires. The flags come to 5 for a plain
  // message and 7 for an encrypted one.
  m.flags = kAuthFlag | kReportableFlag | (encrypted ? kPrivFlag : 0);
  m.usm.engineId = kEngineId;
  m.usm.engineBoots = 3;
  m.usm.engineTime = 123456;
  m.usm.userName = "alice";
  // The encoder expects a zero placeholder that already has the MAC's final length. Adding octets
  // later would change the lengths in front of it.
  m.usm.authParams = std::string(macLen, '\0');
  m.usm.privParams = encrypted ? std::string("\x01\x02\x03\x04\x05\x06\x07\x08") : std::string();
  if (encrypted) {
    m.encrypted = std::string(payload, '\x5a');
  } else {
    ScopedPdu s;
    s.contextEngineId = kEngineId;
    s.contextName = "ctx";
    s.pdu = MakePdu(kGetRequest, 77, {Vb(".1.3.6.1.2.1.1.5.0", kNull)});
    if (payload) s.pdu.varbinds.push_back(Vb(".1.3.6.1.2.1.1.1.0", kOctetString, std::string(payload, 'p')));
    m.scoped = std::move(s);
  }
  return m;
}

struct AuthCase {
  // macLen is the size of the placeholder, and payload and encrypted go to SampleV3. engineIdLen
  // sets how many octets lie before the MAC inside the security parameters.
  size_t macLen;
  size_t payload;
  bool encrypted;
  size_t engineIdLen;
};

// The MAC is computed over the message with the MAC's bytes zeroed: placing
// a MAC at the reported offset and zeroing it again must give back exactly
// the encoded message, and decoding must report the same offset.
TEST(MsgV3, AuthParamsOffsetExact) {
  // The offset depends on the width of each length header before the MAC. Engine IDs of 120 and
  // 300 octets and payloads of 300 and 70000 widen different ones. The row with macLen 0 has the
  // authentication flag set and still decodes, so the length of a MAC is for the caller to check.
  const std::vector<AuthCase> cases = {
      {12, 0, false, 17}, {12, 0, true, 17}, {16, 100, false, 17}, {24, 300, false, 17}, {32, 70000, false, 17},
      {48, 300, true, 17}, {12, 0, false, 32}, {12, 0, false, 120}, {12, 0, false, 300}, {0, 0, false, 17},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("mac {} payload {} encrypted {} engineId {}", c.macLen, c.payload, c.encrypted,
                             c.engineIdLen));
    V3Message m = SampleV3(c.macLen, c.payload, c.encrypted);
    // Only the engine ID of the security parameters changes; the one in the scoped PDU keeps its
    // 17 octets.
    m.usm.engineId = std::string(c.engineIdLen, '\x80');
    const EncodedV3 enc = EncodeV3Message(m);
    ASSERT_LE(enc.authParamsOffset + c.macLen, enc.bytes.size());
    // The octet-string header right before the placeholder.
    ASSERT_GE(enc.authParamsOffset, 2u);
    // With at most 48 octets of MAC the length takes one octet, so the tag sits two before the
    // offset and the length one before it.
    EXPECT_EQ(static_cast<uint8_t>(enc.bytes[enc.authParamsOffset - 2]), kOctetString);
    EXPECT_EQ(static_cast<uint8_t>(enc.bytes[enc.authParamsOffset - 1]), c.macLen);
    // The octets run from A0 upwards, all different and none zero, so a shift by even one position
    // would show.
    std::string mac;
    for (size_t i = 0; i < c.macLen; ++i) mac.push_back(static_cast<char>(0xA0 + i));
    std::string signedMsg = enc.bytes;
    signedMsg.replace(enc.authParamsOffset, c.macLen, mac);

    auto d = DecodeV3Message(signedMsg);
    ASSERT_TRUE(d.ok()) << d.error().Message();
    EXPECT_EQ(d->authParamsOffset, enc.authParamsOffset);
    EXPECT_EQ(d->msg.usm.authParams, mac);
    // Repeats what a receiver does to check a MAC: zero it at the decoded offset and use the
    // result as the signed text. It must equal what the sender had before inserting the MAC.
    std::string zeroed = signedMsg;
    std::fill_n(zeroed.begin() + static_cast<ptrdiff_t>(d->authParamsOffset), c.macLen, '\0');
    EXPECT_EQ(zeroed, enc.bytes);

    V3Message again = d->msg;
    again.usm.authParams.assign(c.macLen, '\0');
    // Encoding the decoded message again gives the same octets, so no field was lost on the way
    // and the placeholder has kept its length.
    EXPECT_EQ(EncodeV3Message(again).bytes, enc.bytes);
    EXPECT_EQ(Describe(again), Describe(m));
  }
}

TEST(MsgV3, RealReportDecodes) {
  auto d = DecodeV3Message(kSnmpdV3Report);
  ASSERT_TRUE(d.ok()) << d.error().Message();
  const V3Message& m = d->msg;
  EXPECT_EQ(m.msgId, 0x11CB0A7F);
  EXPECT_EQ(m.maxSize, 65507);
  EXPECT_EQ(m.flags, 0);
  EXPECT_EQ(m.securityModel, 3);
  EXPECT_EQ(m.usm.engineId, kEngineId);
  EXPECT_EQ(m.usm.engineBoots, 1);
  EXPECT_EQ(m.usm.engineTime, 1);
  EXPECT_TRUE(m.usm.userName.empty());
  // Counting the octets: 2 for the outer header, 3 version, 19 global data, 2 and 2 for the octet
  // string and its sequence, 19 engine ID, 3 boots, 3 time, 2 empty user name and 2 for the MAC's
  // own header make 57. An empty MAC still has an offset, just after its header.
  EXPECT_EQ(d->authParamsOffset, 57u);
  ASSERT_TRUE(m.scoped.has_value());
  EXPECT_EQ(m.scoped->contextEngineId, kEngineId);
  EXPECT_EQ(Describe(m.scoped->pdu), "pdu a8 id 1376237637 status 0 index 0\n"
                                     "  .1.3.6.1.6.3.15.1.1.4.0 type 41 uint 1\n");
  const EncodedV3 again = EncodeV3Message(m);
  EXPECT_EQ(ToHex(again.bytes), ToHex(kSnmpdV3Report));
  EXPECT_EQ(again.authParamsOffset, d->authParamsOffset);
}

TEST(MsgV3, DefaultsEncodeLikeNetSnmpProbe) {
  // Only the id, the flags and the PDU are set, so this also pins the defaults of V3Message and
  // UsmParams: a maximum size of 65507, model 3 and empty or zero security parameters. Changing a
  // default breaks the match with the tool's probe.
  V3Message m;
  m.msgId = 0x11CB0A7F;
  m.flags = kReportableFlag;
  ScopedPdu s;
  s.pdu = MakePdu(kGetRequest, 0x5207B845, {});
  m.scoped = s;
  // What snmpget -v3 sent first to discover the engine.
  EXPECT_EQ(ToHex(EncodeV3Message(m).bytes),
            ToHex(Hex("30 3E 02 01 03 30 11 02 04 11 CB 0A 7F 02 03 00 FF E3 04 01 04 02 01 03 04 10 30 0E 04 00 02 01"
                      "00 02 01 00 04 00 04 00 04 00 30 14 04 00 04 00 A0 0E 02 04 52 07 B8 45 02 01 00 02 01 00 30 00")));
}

TEST(MsgV3, ScopedPduAcceptsTrailingPadding) {
  ScopedPdu s;
  s.contextEngineId = kEngineId;
  s.contextName = "";
  s.pdu = MakePdu(kResponse, 5, {Vb(".1.3.6.1.2.1.1.5.0", kOctetString, std::string("host"))});
  const std::string plain = EncodeScopedPdu(s);
  // A block cipher can leave filler after the decrypted sequence, so DecodeScopedPdu has to stop
  // at the sequence's own end. The counts 0 to 15 cover what can fill up a 16-octet block. Octets
  // missing from the sequence, or placed before it, are still errors.
  for (size_t pad = 0; pad < 16; ++pad) {
    auto d = DecodeScopedPdu(plain + std::string(pad, static_cast<char>(pad)));
    ASSERT_TRUE(d.ok()) << pad;
    EXPECT_EQ(Describe(*d), Describe(s));
  }
  EXPECT_FALSE(DecodeScopedPdu(plain.substr(0, plain.size() - 1)).ok());
  EXPECT_FALSE(DecodeScopedPdu("").ok());
  EXPECT_FALSE(DecodeScopedPdu(Hex("04 00") + plain).ok());
}

// A PDU by itself gets no such tolerance: one octet after it is an error. The same holds for a
// whole v2c message and for plain data in a v3 message.
TEST(MsgV3, PduTrailingBytesRejected) {
  const std::string pdu = EncodePdu(MakePdu(kGetRequest, 1, {}));
  EXPECT_TRUE(DecodePdu(pdu).ok());
  EXPECT_FALSE(DecodePdu(pdu + Hex("00")).ok());
}

// ---------------------------------------------------------------- real peers

std::string FindTool(const std::string& name) {
  // Searches fixed directories, the sbin ones included, since snmpd often lies outside a user's
  // PATH. The first executable match wins, and an empty string means that none was found.
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/usr/local/sbin", "/usr/local/bin"}) {
    const std::string p = std::string(dir) + "/" + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return {};
}

std::string ReadFile(const std::string& path) {
  // A file that cannot be opened gives an empty string. The startup loop depends on this, as it
  // may read the log before the child has created it.
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

int FreeUdpPort() {
  // Binding to port 0 lets the kernel choose a free port and getsockname tells which. The socket
  // is closed again so that snmpd can bind the same number. The result is -1 when either call
  // fails.
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

// sent is true for what the tool sent and false for what it received.
struct Packet {
  bool sent = false;
  std::string bytes;
};

// The packets in `snmpget -d` output: a "Sending N bytes" or "Received N
// byte packet" line, then lines of "OFFS: " and up to 16 hex bytes.
std::vector<Packet> ParseDump(const std::string& out) {
  std::vector<Packet> pkts;
  std::istringstream in(out);
  std::string line;
  // The size announced by the latest header line. It tells when that packet is complete.
  size_t want = 0;
  while (std::getline(in, line)) {
    size_t n = 0;
    // The result 1 means that the number was read. Each such header starts a new packet, and its
    // first letter gives the direction.
    if (std::sscanf(line.c_str(), "Sending %zu bytes", &n) == 1 ||
        std::sscanf(line.c_str(), "Received %zu byte", &n) == 1) {
      pkts.push_back(Packet{line[0] == 'S', {}});
      want = n;
      continue;
    }
    // Skips lines before the first packet, lines after a complete one and anything without a colon
    // after a four-character offset. The size check comes first, so that line[4] and substr(5)
    // stay within the line.
    if (pkts.empty() || pkts.back().bytes.size() >= want || line.size() < 6 || line[4] != ':') continue;
    std::istringstream hex(line.substr(5));
    std::string tok;
    // Text after the hex columns could itself look like hex digits, so the count is limited to
    // what the packet still lacks. A packet of 97 octets fills six lines of 16 and takes a single
    // octet from the seventh.
    const size_t onLine = std::min<size_t>(16, want - pkts.back().bytes.size());
    for (size_t i = 0; i < onLine && hex >> tok; ++i)
      pkts.back().bytes.push_back(static_cast<char>(std::stoi(tok, nullptr, 16)));
  }
  return pkts;
}

// snmpd on a loopback port of its own, with its own configuration and
// persistent directory, for the whole suite.
class MsgInterop : public ::testing::Test {
 protected:
  // Fatal assertions are not used here. The first problem goes into setupError_ and ends the
  // setup, and SetUp then fails each test with that text. A missing tool therefore fails the suite
  // and does not skip it.
  static void SetUpTestSuite() {
    const std::string snmpd = FindTool("snmpd");
    if (snmpd.empty() || FindTool("snmpget").empty()) {
      setupError_ = "net-snmp's snmpd and snmpget are needed (Debian packages snmpd and snmp)";
      return;
    }
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/zv-ber-snmpd-XXXXXX";
    if (!::mkdtemp(tmpl)) {
      setupError_ = "mkdtemp failed";
      return;
    }
    // Set only once the directory exists, because the teardown deletes whatever dir_ names.
    dir_ = tmpl;
    // The daemon and the client tools each keep persistent state, so they get separate directories
    // and cannot read or overwrite each other's.
    std::filesystem::create_directories(dir_ + "/agent");
    std::filesystem::create_directories(dir_ + "/client");
    port_ = FreeUdpPort();
    {
      // The enclosing block closes the stream, which writes the whole file out before snmpd is
      // started and reads it.
      std::ofstream conf(dir_ + "/snmpd.conf");
      // The tests depend on these lines: the engine name is the one in kEngineId, sysName is the
      // text that they look for in answers, and the two users serve the authenticated and the
      // encrypted exchange.
      conf << "agentaddress udp:127.0.0.1:" << port_ << "\n"
           << "rocommunity public 127.0.0.1\n"
           << "engineID zvtestengine\n"
           << "sysName zv-interop\n"
           << "createUser authuser SHA \"auth-password-1\"\n"
           << "createUser privuser SHA \"auth-password-2\" AES \"priv-password-2\"\n"
           << "rouser authuser auth\n"
           << "rouser privuser priv\n";
    }
    const std::string conf = dir_ + "/snmpd.conf";
    const std::string persist = "--persistentDir=" + dir_ + "/agent";
    // -f keeps snmpd in the foreground, so the forked pid is the daemon itself and can be waited
    // for. -Lo sends its log to standard output, which the child redirects to a file. -C with -c
    // limits it to the configuration written above.
    std::vector<std::string> args = {snmpd, "-f", "-Lo", "-I", "-smux", "-C", "-c", conf, persist};
    // These are pointers into the strings of args, which must neither grow nor go away before
    // execve. The null pointer at the end marks the end of the list.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The child gets just these variables, so SNMP settings in the environment of whoever runs the
    // tests do not reach it.
    std::vector<std::string> env = {"MIBS=", "SNMPCONFPATH=" + dir_ + "/agent", "PATH=/usr/sbin:/usr/bin:/bin"};
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string log = dir_ + "/snmpd.log";
    // The argument and environment arrays are built before the fork, so the child only makes
    // system calls before execve. If anything fails there it leaves with _exit, which keeps it
    // from running the test program's own exit handlers.
    pid_ = ::fork();
    if (pid_ == 0) {
      // Dies with the test process even when that one crashes.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0 || ::dup2(fd, 1) < 0 || ::dup2(fd, 2) < 0) ::_exit(127);
      ::execve(snmpd.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    if (pid_ < 0) {
      setupError_ = "could not start snmpd";
      return;
    }
    // snmpd logs its version line once it listens.
    for (int i = 0; i < 200; ++i) {
      // Polls for up to 200 * 50 ms = 10 seconds. Returning here with setupError_ still empty is
      // what marks the suite as ready.
      if (ReadFile(log).find("NET-SNMP version") != std::string::npos) return;
      int status = 0;
      // WNOHANG makes this return at once, with the pid only if the child has ended. It has then
      // been reaped, and pid_ is reset so that the teardown does not signal a number that may
      // belong to another process.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        setupError_ = "snmpd exited: " + ReadFile(log);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The child may still be running at this point. pid_ stays set so that the teardown stops it.
    setupError_ = "snmpd did not start: " + ReadFile(log);
  }

  static void TearDownTestSuite() {
    // The check matters: pid_ is -1 when there is no child, and kill with -1 would signal every
    // process that the user is allowed to signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      // Gives snmpd about 100 * 20 ms = 2 seconds to end after SIGTERM, and leaves early once
      // waitpid has reaped it.
      for (int i = 0; i < 100 && ::waitpid(pid_, &status, WNOHANG) != pid_; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      // Zero means that the child is still running, so it is killed and reaped with a blocking
      // wait. If the loop has already reaped it, waitpid returns -1 and nothing is signalled.
      if (::waitpid(pid_, &status, WNOHANG) == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
      }
      pid_ = -1;
    }
    // Comes after the daemon has stopped, so that nothing writes to the directory while it is
    // being removed.
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
    dir_.clear();
  }

  // Runs before each test of the suite, and a fatal failure here keeps the test body from running
  // without an agent.
  void SetUp() override { ASSERT_TRUE(setupError_.empty()) << setupError_; }

  // Runs a net-snmp tool with -d against the agent; its packets in order.
  static std::vector<Packet> Run(const std::string& tool, const std::string& opts, const std::string& oids) {
    // -d dumps each packet and 2>&1 brings both output streams into one pipe. -r 0 turns retries
    // off, so the exact packet counts in the tests hold. opts and oids go through the shell
    // unquoted, which is how one string can carry several arguments.
    const std::string cmd = fmt::format(
        "MIBS= SNMPCONFPATH={0}/client SNMP_PERSISTENT_DIR={0}/client {1} -d -t 3 -r 0 {2} 127.0.0.1:{3} {4} 2>&1",
        dir_, FindTool(tool), opts, port_, oids);
    FILE* f = ::popen(cmd.c_str(), "r");
    std::string out;
    // If the shell cannot be started the output stays empty, no packets are found and the caller's
    // check of the count fails.
    if (f) {
      char buf[4096];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
      ::pclose(f);
    }
    // Keeps the tool's full text for failure messages and for the test that looks for the
    // decrypted answer. The next call overwrites it.
    lastOutput_ = out;
    return ParseDump(out);
  }

  // The members are static because the suite functions are static and gtest creates a new fixture
  // object for each test. inline lets them be defined inside the class.
  static inline std::string dir_;
  static inline int port_ = 0;
  // A positive number means there is a child that must still be stopped and reaped.
  static inline pid_t pid_ = -1;
  static inline std::string setupError_;
  static inline std::string lastOutput_;
};

// The request is rebuilt from its OIDs and request-id alone; snmpget's bytes
// and ours must agree exactly.
void ExpectSameRequest(const Packet& sent, uint8_t type, const std::vector<std::string>& oids,
                       const std::string& community = "public", int32_t nonRep = 0, int32_t maxRep = 0) {
  // A fatal assertion leaves only this helper, not the test that called it, so the caller goes on
  // after a failure here.
  ASSERT_TRUE(sent.sent);
  auto d = DecodeV2cMessage(sent.bytes);
  ASSERT_TRUE(d.ok()) << d.error().Message();
  // The tool picks its own request-id, which is the one thing taken from the captured packet.
  // Type, names, community and the bulk numbers come from the test, so an error in decoding them
  // cannot hide itself.
  Pdu p = NullGet(type, d->pdu.requestId, oids);
  p.errorStatus = nonRep;
  p.errorIndex = maxRep;
  EXPECT_EQ(ToHex(EncodeV2cMessage(community, p)), ToHex(sent.bytes));
}

void ExpectReencodesIdentically(const Packet& got) {
  // This works because snmpd writes lengths and numbers in the same shortest form as the encoder.
  // An accepted but longer form would decode and then fail the comparison.
  auto d = DecodeV2cMessage(got.bytes);
  ASSERT_TRUE(d.ok()) << d.error().Message();
  EXPECT_EQ(ToHex(EncodeV2cMessage(d->community, d->pdu)), ToHex(got.bytes));
}

TEST_F(MsgInterop, V2cGetMatchesSnmpget) {
  const std::vector<std::string> oids = {".1.3.6.1.2.1.1.5.0", ".1.3.6.1.2.1.1.3.0", ".1.3.6.1.2.1.1.2.0",
                                         ".1.3.6.1.2.1.99.0"};
  auto pkts = Run("snmpget", "-v2c -c public", ".1.3.6.1.2.1.1.5.0 .1.3.6.1.2.1.1.3.0 .1.3.6.1.2.1.1.2.0 .1.3.6.1.2.1.99.0");
  // One request and one response. Another count means that the agent did not answer or that the
  // dump was not understood, and the indexing below needs both packets.
  ASSERT_EQ(pkts.size(), 2u) << lastOutput_;
  ExpectSameRequest(pkts[0], kGetRequest, oids);
  ASSERT_FALSE(pkts[1].sent);
  auto req = DecodeV2cMessage(pkts[0].bytes);
  auto resp = DecodeV2cMessage(pkts[1].bytes);
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_EQ(resp->community, "public");
  const Pdu& p = resp->pdu;
  EXPECT_EQ(p.type, kResponse);
  EXPECT_EQ(p.requestId, req->pdu.requestId);
  EXPECT_EQ(p.errorStatus, 0);
  ASSERT_EQ(p.varbinds.size(), 4u);
  EXPECT_EQ(p.varbinds[0].name, oids[0]);
  EXPECT_EQ(p.varbinds[0].type, kOctetString);
  EXPECT_EQ(std::get<std::string>(p.varbinds[0].value.v), "zv-interop");
  EXPECT_EQ(p.varbinds[1].type, kTimeTicks);
  // The uptime changes from run to run, so only the kind of value is checked.
  EXPECT_TRUE(std::holds_alternative<uint64_t>(p.varbinds[1].value.v));
  EXPECT_EQ(p.varbinds[2].type, kObjectIdentifier);
  EXPECT_EQ(std::get<std::string>(p.varbinds[2].value.v), ".1.3.6.1.4.1.8072.3.2.10");
  EXPECT_EQ(p.varbinds[3].name, oids[3]);
  // The missing object is reported in its own varbind while the error status is zero, so the other
  // three values are still delivered.
  EXPECT_EQ(p.varbinds[3].type, kNoSuchObject);
  ExpectReencodesIdentically(pkts[1]);
}

TEST_F(MsgInterop, V2cLongRequestMatchesSnmpget) {
  std::vector<std::string> oids;
  std::string args;
  for (int i = 0; i < 40; ++i) {
    // The names cycle through seven objects and repeat, so the encoder must keep duplicates and
    // their order.
    oids.push_back(fmt::format(".1.3.6.1.2.1.1.{}.0", 1 + i % 7));
    args += " " + oids.back();
  }
  auto pkts = Run("snmpget", "-v2c -c public", args);
  ASSERT_EQ(pkts.size(), 2u) << lastOutput_;
  // Each varbind takes 14 octets, so the list alone has 560 (0230) and needs the two-octet length
  // form. That is the case this test adds to the short request above.
  ASSERT_GT(pkts[0].bytes.size(), 256u);
  ExpectSameRequest(pkts[0], kGetRequest, oids);
  auto resp = DecodeV2cMessage(pkts[1].bytes);
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_EQ(resp->pdu.varbinds.size(), 40u);
  ExpectReencodesIdentically(pkts[1]);
}

TEST_F(MsgInterop, V2cGetBulkMatchesSnmpbulkget) {
  auto pkts = Run("snmpbulkget", "-v2c -c public -Cn1 -Cr6", ".1.3.6.1.2.1.1.5 .1.3.6.1.2.1.1 .1.3.6.1.6.3.15.1.1");
  ASSERT_EQ(pkts.size(), 2u) << lastOutput_;
  ExpectSameRequest(pkts[0], kGetBulkRequest, {".1.3.6.1.2.1.1.5", ".1.3.6.1.2.1.1", ".1.3.6.1.6.3.15.1.1"}, "public",
                    1, 6);
  auto resp = DecodeV2cMessage(pkts[1].bytes);
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  // The first name is the non-repeater and gives one varbind; the other two are repeated six times
  // each, 1 + 2 * 6 = 13.
  EXPECT_EQ(resp->pdu.varbinds.size(), 1u + 2 * 6);
  ExpectReencodesIdentically(pkts[1]);
}

TEST_F(MsgInterop, V2cGetNextAtEndOfMib) {
  auto pkts = Run("snmpgetnext", "-v2c -c public", ".1.3.6.1.6.3.99999 .1.3.6.1.2.1.1.1");
  ASSERT_EQ(pkts.size(), 2u) << lastOutput_;
  ExpectSameRequest(pkts[0], kGetNextRequest, {".1.3.6.1.6.3.99999", ".1.3.6.1.2.1.1.1"});
  auto resp = DecodeV2cMessage(pkts[1].bytes);
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  ASSERT_EQ(resp->pdu.varbinds.size(), 2u);
  // The first name lies past everything that the agent serves and gets endOfMibView, while the
  // second still moves on to its instance. One exhausted name does not spoil the answer for the
  // others.
  EXPECT_EQ(resp->pdu.varbinds[0].type, kEndOfMibView);
  EXPECT_EQ(resp->pdu.varbinds[1].name, ".1.3.6.1.2.1.1.1.0");
  ExpectReencodesIdentically(pkts[1]);
}

// Every value type snmpset can send, against a read-only community: the
// request bytes must match ours and the refusal must decode.
TEST_F(MsgInterop, V2cSetValuesMatchSnmpset) {
  const std::string o = ".1.3.6.1.2.1.1.4.0";
  // The same object is set again and again with different types, so only the encoding matters. The
  // letters choose the type for the value after them, and the order has to match the list of
  // varbinds built below.
  auto pkts = Run("snmpset", "-v2c -c public", o + " u 4294967295 " + o + " i -129 " + o + " i 2147483647 " + o +
                                 " F 1.5 " + o + " D -2.25 " + o + " a 10.1.2.3 " + o + " t 128 " + o +
                                 " o .1.3.6.1.4.1.2.4294967295 " + o + " U 18446744073709551615 " + o + " I -5 " + o +
                                 " x 00ff " + o + " s hello");
  ASSERT_EQ(pkts.size(), 2u) << lastOutput_;
  auto sent = DecodeV2cMessage(pkts[0].bytes);
  ASSERT_TRUE(sent.ok()) << sent.error().Message();
  const Pdu p = MakePdu(kSetRequest, sent->pdu.requestId,
                        {Vb(o, kGauge32, uint64_t{4294967295u}), Vb(o, kInteger, int64_t{-129}),
                         Vb(o, kInteger, int64_t{2147483647}), Vb(o, kOpaqueFloat, 1.5f),
                         Vb(o, kOpaqueDouble, -2.25), Vb(o, kIPAddress, std::string("\x0a\x01\x02\x03")),
                         Vb(o, kTimeTicks, uint64_t{128}), Vb(o, kObjectIdentifier, std::string(".1.3.6.1.4.1.2.4294967295")),
                         // net-snmp's 64-bit opaque wrappers, which stay plain Opaque bytes here.
                         Vb(o, kOpaque, Hex("9F 7B 09 00 FF FF FF FF FF FF FF FF")), Vb(o, kOpaque, Hex("9F 7A 01 FB")),
                         Vb(o, kOctetString, Hex("00 FF")), Vb(o, kOctetString, std::string("hello"))});
  // Compares in both directions: our encoding with the tool's octets, then the decoded form of
  // those octets with the values expected.
  EXPECT_EQ(ToHex(EncodeV2cMessage("public", p)), ToHex(pkts[0].bytes));
  EXPECT_EQ(Describe(sent->pdu), Describe(p));
  auto resp = DecodeV2cMessage(pkts[1].bytes);
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_EQ(resp->pdu.type, kResponse);
  // The community is read-only, so the agent must refuse. Error indexes count from one, and 1
  // points at the first varbind.
  EXPECT_NE(resp->pdu.errorStatus, 0);
  EXPECT_EQ(resp->pdu.errorIndex, 1);
  ExpectReencodesIdentically(pkts[1]);
}

// The discovery probe and the request after it, both byte for byte, and the
// Reports naming the configured engine.
TEST_F(MsgInterop, V3DiscoveryMatchesSnmpget) {
  auto pkts = Run("snmpget", "-v3 -l noAuthNoPriv -u nobody", ".1.3.6.1.2.1.1.5.0");
  // The probe, the Report that names the engine, the real request and the Report that refuses the
  // unknown user.
  ASSERT_EQ(pkts.size(), 4u) << lastOutput_;

  auto probe = DecodeV3Message(pkts[0].bytes);
  ASSERT_TRUE(probe.ok()) << probe.error().Message();
  ASSERT_TRUE(probe->msg.scoped.has_value());
  // Only the two ids come from the captured probe; everything else is the defaults, the reportable
  // flag and an empty GetRequest.
  V3Message want;
  want.msgId = probe->msg.msgId;
  want.flags = kReportableFlag;
  want.scoped = ScopedPdu{};
  want.scoped->pdu = MakePdu(kGetRequest, probe->msg.scoped->pdu.requestId, {});
  EXPECT_EQ(ToHex(EncodeV3Message(want).bytes), ToHex(pkts[0].bytes));

  auto report = DecodeV3Message(pkts[1].bytes);
  ASSERT_TRUE(report.ok()) << report.error().Message();
  EXPECT_EQ(report->msg.msgId, probe->msg.msgId);
  EXPECT_EQ(ToHex(report->msg.usm.engineId), ToHex(kEngineId));
  // The agent counts its own starts, so only a lower bound is fixed here. The request below must
  // then carry the same number.
  EXPECT_GE(report->msg.usm.engineBoots, 1);
  ASSERT_TRUE(report->msg.scoped.has_value());
  EXPECT_EQ(report->msg.scoped->contextEngineId, kEngineId);
  EXPECT_EQ(report->msg.scoped->pdu.type, kReport);
  ASSERT_EQ(report->msg.scoped->pdu.varbinds.size(), 1u);
  EXPECT_EQ(report->msg.scoped->pdu.varbinds[0].name, ".1.3.6.1.6.3.15.1.1.4.0");
  EXPECT_EQ(report->msg.scoped->pdu.varbinds[0].type, kCounter32);
  EXPECT_EQ(ToHex(EncodeV3Message(report->msg).bytes), ToHex(pkts[1].bytes));

  auto get = DecodeV3Message(pkts[2].bytes);
  ASSERT_TRUE(get.ok()) << get.error().Message();
  V3Message want2;
  want2.msgId = get->msg.msgId;
  want2.flags = kReportableFlag;
  want2.usm.engineId = kEngineId;
  want2.usm.engineBoots = report->msg.usm.engineBoots;
  // Taken from the request itself and not from the Report, because the client may advance its idea
  // of the engine's time between the two packets.
  want2.usm.engineTime = get->msg.usm.engineTime;
  want2.usm.userName = "nobody";
  want2.scoped = ScopedPdu{kEngineId, "", NullGet(kGetRequest, get->msg.scoped->pdu.requestId, {".1.3.6.1.2.1.1.5.0"})};
  EXPECT_EQ(ToHex(EncodeV3Message(want2).bytes), ToHex(pkts[2].bytes));

  auto unknownUser = DecodeV3Message(pkts[3].bytes);
  ASSERT_TRUE(unknownUser.ok()) << unknownUser.error().Message();
  ASSERT_TRUE(unknownUser->msg.scoped.has_value());
  ASSERT_EQ(unknownUser->msg.scoped->pdu.varbinds.size(), 1u);
  // This counter is for unknown user names, whereas the first Report carried the one for unknown
  // engine IDs. The engine was therefore accepted this time and only the user was refused.
  EXPECT_EQ(unknownUser->msg.scoped->pdu.varbinds[0].name, ".1.3.6.1.6.3.15.1.1.3.0");
}

// Real MACs from both sides sit exactly at the reported offset: zeroing them
// there gives what our encoder makes with a zero placeholder.
void ExpectMacAtOffset(const Packet& pkt, size_t macLen) {
  // The decoded MAC must equal the packet's octets at the offset and must not be all zeros; a
  // placeholder that was never filled in would make the comparison below meaningless.
  auto d = DecodeV3Message(pkt.bytes);
  ASSERT_TRUE(d.ok()) << d.error().Message();
  EXPECT_TRUE(d->msg.flags & kAuthFlag);
  ASSERT_EQ(d->msg.usm.authParams.size(), macLen);
  EXPECT_EQ(pkt.bytes.substr(d->authParamsOffset, macLen), d->msg.usm.authParams);
  EXPECT_NE(d->msg.usm.authParams, std::string(macLen, '\0'));
  std::string zeroed = pkt.bytes;
  std::fill_n(zeroed.begin() + static_cast<ptrdiff_t>(d->authParamsOffset), macLen, '\0');
  V3Message m = d->msg;
  m.usm.authParams.assign(macLen, '\0');
  const EncodedV3 enc = EncodeV3Message(m);
  // The message is encoded from its decoded fields with a zero placeholder, so this also shows
  // that a receiver can rebuild the text over which the other side computed its MAC.
  EXPECT_EQ(ToHex(enc.bytes), ToHex(zeroed));
  EXPECT_EQ(enc.authParamsOffset, d->authParamsOffset);
}

TEST_F(MsgInterop, V3AuthNoPrivMacOffsets) {
  auto pkts = Run("snmpget", "-v3 -l authNoPriv -u authuser -a SHA -A auth-password-1", ".1.3.6.1.2.1.1.5.0");
  ASSERT_EQ(pkts.size(), 4u) << lastOutput_;
  // The first two packets are the discovery exchange, which happens before the client knows the
  // engine and carries no MAC. SHA here gives a MAC cut to 12 octets.
  ExpectMacAtOffset(pkts[2], 12);
  ExpectMacAtOffset(pkts[3], 12);
  auto resp = DecodeV3Message(pkts[3].bytes);
  ASSERT_TRUE(resp.ok());
  ASSERT_TRUE(resp->msg.scoped.has_value());
  EXPECT_EQ(resp->msg.scoped->pdu.type, kResponse);
  ASSERT_EQ(resp->msg.scoped->pdu.varbinds.size(), 1u);
  EXPECT_EQ(std::get<std::string>(resp->msg.scoped->pdu.varbinds[0].value.v), "zv-interop");
}

TEST_F(MsgInterop, V3AuthPrivEncryptedForm) {
  auto pkts = Run("snmpget", "-v3 -l authPriv -u privuser -a SHA -A auth-password-2 -x AES -X priv-password-2",
                  ".1.3.6.1.2.1.1.5.0");
  ASSERT_EQ(pkts.size(), 4u) << lastOutput_;
  // Both the request and the response must be encrypted, so the decoder has to leave scoped unset
  // and hand over the ciphertext as octets. The salt has 8 octets.
  for (size_t i : {2, 3}) {
    ExpectMacAtOffset(pkts[i], 12);
    auto d = DecodeV3Message(pkts[i].bytes);
    ASSERT_TRUE(d.ok());
    EXPECT_TRUE(d->msg.flags & kPrivFlag);
    EXPECT_FALSE(d->msg.scoped.has_value());
    EXPECT_FALSE(d->msg.encrypted.empty());
    EXPECT_EQ(d->msg.usm.privParams.size(), 8u);
  }
  // Nothing in the test decrypts. The name in the tool's own output shows that the exchange really
  // succeeded, so the packets checked above were a genuine request and answer.
  EXPECT_NE(lastOutput_.find("zv-interop"), std::string::npos) << lastOutput_;
}

}  // namespace
}  // namespace zv::snmp
