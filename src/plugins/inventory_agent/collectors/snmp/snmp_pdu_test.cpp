/*
 * Pins down how varbinds turn into values and keys: numbers, text and hex, type names, index keys
 * and OID order. Tables of cases run straight through the pure helpers, so the tests share no
 * state and need no order. Values are either put into an SnmpPdu directly or passed through
 * PduFromVarBind, and one test first decodes a hand-encoded PDU. The walks use the same key and
 * order helpers to label rows and advance their cursors.
 */
#include "plugins/inventory_agent/collectors/snmp/snmp_pdu.h"

#include <gtest/gtest.h>

namespace zv {
namespace {

SnmpPdu P(SnmpPdu::ValueKind v, uint8_t type) { return SnmpPdu{std::move(v), ".1.3", type}; }

// What an IpAddress varbind becomes, by its length on the wire.
TEST(SnmpPduValues, IpAddressByLength) {
  struct {
    // Built with an explicit length, because the 16-octet address contains zero octets that would
    // end a C string early.
    std::string wire;
    std::string text;  // PduToString
    bool hasValue;
  } cases[] = {
      {std::string("\x0a\x01\x02\x03", 4), "10.1.2.3", true},
      {std::string(), "", false},
      {std::string("\x20\x01\x0d\xb8\0\0\0\0\0\0\0\0\0\0\0\x01", 16), "2001:db8::1", true},
      {std::string("\x01\x02\x03\x04\x05", 5), std::string("\x01\x02\x03\x04\x05", 5), true},
  };
  for (const auto& c : cases) {
    SnmpPdu p = PduFromVarBind(snmp::VarBind{".1.3.6.1.2.1.4.20.1.1.1", snmp::kIPAddress, snmp::Value{c.wire}});
    EXPECT_EQ(PduToString(p), c.text) << c.wire.size() << " octets";
    EXPECT_EQ(!std::holds_alternative<std::monostate>(p.Value), c.hasValue) << c.wire.size() << " octets";
  }
}

TEST(SnmpPduValues, Conversions) {
  struct {
    SnmpPdu p;
    // A negative integer gives its magnitude, so -5 reads as 5. Digits count only in a text value:
    // "42" gives 42 as a string but 0 as Octets. Floating values give 0, even 1e6.
    uint64_t u;
    // The largest uint64_t keeps its bits and so reads as -1; it is not clamped.
    int64_t i;
    // Hex is taken from the text form, not the number: 7 gives "37". The octets 00 1b 54 are valid
    // UTF-8 and still switch to hex, so valid encoding alone does not keep a value as text.
    std::string s, hexSep, strOrHex;
  } cases[] = {
      {P(int64_t(-5), snmp::kInteger), 5, -5, "-5", "2d:35", "-5"},
      {P(std::string("42"), snmp::kObjectIdentifier), 42, 42, "42", "34:32", "42"},
      {P(std::string("abc"), snmp::kIPAddress), 0, 0, "abc", "61:62:63", "abc"},
      {P(Octets{"42"}, snmp::kOctetString), 0, 0, "42", "34:32", "42"},
      {P(Octets{"eth0"}, snmp::kOctetString), 0, 0, "eth0", "65:74:68:30", "eth0"},
      {P(Octets{std::string("\x00\x1b\x54", 3)}, snmp::kOctetString), 0, 0, std::string("\x00\x1b\x54", 3), "00:1b:54",
       "00:1b:54"},
      {P(Octets{std::string("\x00\xab\x10", 3)}, snmp::kOctetString), 0, 0, std::string("\x00\xab\x10", 3), "00:ab:10",
       "00:ab:10"},
      {P(uint64_t(7), snmp::kCounter32), 7, 7, "7", "37", "7"},
      {P(uint64_t(18446744073709551615ULL), snmp::kCounter64), 18446744073709551615ULL, -1, "18446744073709551615",
       "31:38:34:34:36:37:34:34:30:37:33:37:30:39:35:35:31:36:31:35", "18446744073709551615"},
      {P(std::monostate{}, snmp::kNull), 0, 0, "", "", ""},
      {P(double(1e6), snmp::kOpaqueDouble), 0, 0, "1e+06", "31:65:2b:30:36", "1e+06"},
      {P(float(0.5f), snmp::kOpaqueFloat), 0, 0, "0.5", "30:2e:35", "0.5"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(PduToString(c.p));
    EXPECT_EQ(PduToUint(c.p), c.u);
    EXPECT_EQ(PduToInt64(c.p), c.i);
    EXPECT_EQ(PduToString(c.p), c.s);
    EXPECT_EQ(PduToHexStringSeparated(c.p), c.hexSep);
    EXPECT_EQ(PduToStringOrHexSeparated(c.p), c.strOrHex);
  }
  EXPECT_EQ(PduToHexString(P(Octets{std::string("\x00\xab", 2)}, snmp::kOctetString)), "00ab");
}

// Writes the length as one octet, the BER short form, so content must stay below 128 octets; a
// larger size would set the high bit and be read as a long-form length.
std::string Tlv(char tag, const std::string& content) { return std::string{tag, char(content.size())} + content; }

// A value the engine could not decode reads as octets do where a number or
// an OID is expected: no number (even from digit octets), no OID text, its
// own bytes as text and hex.
TEST(SnmpPduValues, UndecodableReadsLikeOctetsOfTheWrongType) {
  // Two cases sit one past the 32-bit limit. In the OID, 90 80 80 80 00 is 0x10 followed by four
  // empty seven-bit groups: 16 * 2^28 = 2^32.
  struct {
    const char* what;
    std::string value;  // the value's TLV on the wire
    std::string raw;
    std::string hex;
  } cases[] = {
      {"integer of 9 digit octets", Tlv('\x02', "123456789"), "123456789", "313233343536373839"},
      {"counter32 2^32", Tlv('\x41', std::string("\x01\0\0\0\0", 5)), std::string("\x01\0\0\0\0", 5),
       "0100000000"},
      {"oid with an arc of 2^32", Tlv('\x06', std::string("\x2b\x90\x80\x80\x80\0", 6)),
       std::string("\x2b\x90\x80\x80\x80\0", 6), "2b9080808000"},
      {"unknown tag", Tlv('\x48', "42"), "42", "3432"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A list of one varbind. The name octets 2b 06 give .1.3.6, since 0x2b is 43 = 40 * 1 + 3.
    const std::string list = Tlv('\x30', Tlv('\x30', Tlv('\x06', "\x2b\x06") + c.value));
    // The nine octets are three INTEGERs: request id 1, error status 0 and error index 0.
    auto pdu = snmp::DecodePdu(Tlv('\xa2', std::string("\x02\x01\x01\x02\x01\0\x02\x01\0", 9) + list));
    // One bad value must not fail the whole PDU, or a walk would lose the good rows beside it.
    ASSERT_TRUE(pdu.ok()) << pdu.error().Message();
    const SnmpPdu got = PduFromVarBind(pdu->varbinds.at(0));
    const SnmpPdu octets = PduFromVarBind(snmp::VarBind{".1.3.6", snmp::kOctetString, snmp::Value{c.raw}});
    EXPECT_EQ(got.Name, ".1.3.6");
    EXPECT_EQ(got.Type, snmp::kUndecodable);
    EXPECT_EQ(got.Value, octets.Value);
    EXPECT_EQ(PduToUint(got), 0u);
    EXPECT_EQ(PduToInt64(got), 0);
    EXPECT_EQ(PduToString(got), c.raw);
    EXPECT_EQ(PduToHexString(got), c.hex);
    EXPECT_EQ(PduToHexStringSeparated(got), PduToHexStringSeparated(octets));
    EXPECT_EQ(PduToStringOrHexSeparated(got), PduToStringOrHexSeparated(octets));
  }
}

TEST(SnmpPduValues, FloatTextIsShortestWithGoExponents) {
  struct {
    double v;
    // 0.1f widened to double is no longer 0.1, so the flag asks for the shortest text that is
    // exact for a float.
    bool f32;
    const char* want;
  } cases[] = {{123456, false, "123456"},     {1234567, false, "1.234567e+06"}, {1e6, false, "1e+06"},
               {1e-5, false, "1e-05"},        {0.0001, false, "0.0001"},        {0.1, false, "0.1"},
               {-2.5, false, "-2.5"},         {0.1f, true, "0.1"},              {3.14159265358979, false, "3.14159265358979"},
               {1e21, false, "1e+21"},        {123456.5, false, "123456.5"},    {0, false, "0"}};
  for (auto& c : cases) EXPECT_EQ(FormatFloatG(c.v, c.f32), c.want) << c.v;
}

TEST(SnmpPduValues, TypeNames) {
  EXPECT_EQ(TypeName(0x41), "Counter32");
  EXPECT_EQ(TypeName(0x82), "EndOfMibView");
  EXPECT_EQ(TypeName(0x99), "Asn1BER(153)");
}

TEST(SnmpOid, ParseAndKeys) {
  EXPECT_EQ(ParseOidInts(".1.3.6").value(), (std::vector<int64_t>{1, 3, 6}));
  EXPECT_EQ(ParseOidInts("1.-3.+6").value(), (std::vector<int64_t>{1, -3, 6}));
  for (const char* bad : {"", ".", "1..3", "1.3.", "1.x", "..1", "1.99999999999999999999", "1.+-5", "1.-+5", "1.++5", "1.--5"})
    EXPECT_FALSE(ParseOidInts(bad).has_value()) << bad;

  const char* ifDescr = "1.3.6.1.2.1.2.2.1.2";
  EXPECT_EQ(oidIndexFromPdu(ifDescr, ".1.3.6.1.2.1.2.2.1.2.7"), 7u);
  EXPECT_EQ(oidIndexFromPdu("1.3.6.1.2.1.4.20.1.2", ".1.3.6.1.2.1.4.20.1.2.10.0.0.1"), 1u);
  EXPECT_FALSE(oidIndexFromPdu(ifDescr, ".1.3.6.1.2.1.2.2.1.2"));
  // Column 20 begins with the same characters as column 2, so the match has to end at a dot.
  EXPECT_FALSE(oidIndexFromPdu(ifDescr, ".1.3.6.1.2.1.2.2.1.20.1"));
  EXPECT_FALSE(oidIndexFromPdu(ifDescr, ".1.3.6.1.2.1.2.2.1.2.4294967296"));
  EXPECT_EQ(oidSuffixFromPdu("1.3.6.1.2.1.4.20.1.2", ".1.3.6.1.2.1.4.20.1.2.10.0.0.1"), "10.0.0.1");

  // A negative offset counts from the end and one outside the name clamps to the nearest
  // component, whereas the hash below gives no key when the name is too short.
  EXPECT_EQ(OidOffsetKeyFromPdu("1.3.6.1.2.1.4.7", -1), 7u);
  EXPECT_EQ(OidOffsetKeyFromPdu("1.3.6.1.2.1.4.7", 100), 7u);
  EXPECT_EQ(OidOffsetKeyFromPdu("1.3.6.1.2.1.4.7", -100), 1u);
  EXPECT_EQ(OidOffsetKeyFromPdu(".1.4294967297", 1), 1u);  // low 32 bits
  EXPECT_FALSE(OidHashFromPdu("1.2.3", -4));
  // FNV-1a over little-endian 32-bit components: for (1) that is the bytes 01 00 00 00.
  uint32_t h = 2166136261u;
  for (uint8_t byte : {1, 0, 0, 0}) h = (h ^ byte) * 16777619u;
  EXPECT_EQ(OidHashFromPdu("9.9.1", -1), h);
  EXPECT_NE(OidHashFromPdu("1.3.6.1.10.1.2.3", -4), OidHashFromPdu("1.3.6.1.10.1.2.4", -4));
}

// Equal names are not less, which lets a walk reject an answer that repeats its request. A
// trailing dot adds nothing to the order, and the malformed 3x sorts below 3, so the 9 after it is
// not reached.
TEST(SnmpOid, Order) {
  struct {
    const char* a;
    const char* b;
    bool less;
  } cases[] = {
      {"1.3.6.1.2", "1.3.6.1.2", false},   {"1.3.6.1.2.", "1.3.6.1.2.5", true}, {"1.3.6.1.2.", "1.3.6.1.2", false},
      {"1.3.6.1.2", "1.3.6.1.2.", false},  {"1.3.6.1.2", "1.3.6.1.10", true},   {"1.3.6.1.10", "1.3.6.1.9", false},
      {"1.3.6", "1.3.6.1", true},          {"1.3.6.1", "1.3.6", false},         {"1.3x.9", "1.3.1", true},
      {"1.3.6.1.2.1.2.2.1.2.10", "1.3.6.1.2.1.2.2.1.3.1", true},
  };
  for (auto& c : cases) EXPECT_EQ(oidLessOID(c.a, c.b), c.less) << c.a << " < " << c.b;
}

}  // namespace
}  // namespace zv
