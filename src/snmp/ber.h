#pragma once
// BER encoding and decoding of SNMP messages (RFC 3416 PDUs, RFC 3412 v3
// envelopes, RFC 3414 USM security parameters). Pure functions: no state,
// no I/O. The decoder takes hostile bytes: every length is checked against
// the bytes actually present, nesting is bounded, and a malformed message
// is an error, never a crash. Only the structure makes a message malformed:
// a value whose content cannot be read, or that comes under a tag the engine
// does not know, is kept as its raw octets under kUndecodable, so one odd
// value costs only its own varbind.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace zv::snmp {

// BER tags of SNMP values.
enum Tag : uint8_t {
  kEndOfContents = 0x00,
  kBoolean = 0x01,
  kInteger = 0x02,
  kBitString = 0x03,
  kOctetString = 0x04,
  kNull = 0x05,
  kObjectIdentifier = 0x06,
  kObjectDescription = 0x07,
  kSequence = 0x30,
  kIPAddress = 0x40,
  kCounter32 = 0x41,
  kGauge32 = 0x42,
  kTimeTicks = 0x43,
  kOpaque = 0x44,
  kNsapAddress = 0x45,
  kCounter64 = 0x46,
  kUinteger32 = 0x47,
  kOpaqueFloat = 0x78,
  kOpaqueDouble = 0x79,
  kNoSuchObject = 0x80,
  kNoSuchInstance = 0x81,
  kEndOfMibView = 0x82,
  // Never a whole tag on the wire (0xFF opens a multi-byte one): a value the
  // decoder could not read, kept as its content octets.
  kUndecodable = 0xFF,
};

// PDU types.
enum PduType : uint8_t {
  kGetRequest = 0xA0,
  kGetNextRequest = 0xA1,
  kResponse = 0xA2,
  kSetRequest = 0xA3,
  kGetBulkRequest = 0xA5,
  kInformRequest = 0xA6,
  kTrapV2 = 0xA7,
  kReport = 0xA8,
};

// A varbind value. Octets (OctetString, Opaque, IPAddress raw bytes, the
// content of an undecodable value) are kept as bytes in a std::string; OIDs
// as dotted text with a leading dot.
struct Value {
  using Kind = std::variant<std::monostate,  // Null and the exceptions
                            int64_t,         // Integer
                            uint64_t,        // Counter32, Gauge32, TimeTicks, Uinteger32, Counter64
                            std::string,     // OctetString, Opaque, IPAddress, Undecodable (raw octets),
                                             // ObjectIdentifier (text)
                            float,           // OpaqueFloat
                            double>;         // OpaqueDouble
  Kind v;
};

struct VarBind {
  std::string name;  // ".1.3.6.1.2.1.1.5.0"
  uint8_t type = kNull;
  Value value;
  // The wire tag of a kUndecodable value, which encodes as it came: the
  // identifier octet, and the tag number when that octet opens a multi-byte tag.
  uint8_t rawTag = 0;
  uint32_t rawTagNumber = 0;
};

struct Pdu {
  uint8_t type = kGetRequest;
  int32_t requestId = 0;
  // For GetBulk these two carry non-repeaters and max-repetitions.
  int32_t errorStatus = 0;
  int32_t errorIndex = 0;
  std::vector<VarBind> varbinds;
};

// The OIDs of one request, as dotted text: a view of the caller's list (a
// vector, part of one, or a braced list that lives for the call).
class OidList : public std::span<const std::string> {
 public:
  using std::span<const std::string>::span;
  OidList(std::span<const std::string> s) : std::span<const std::string>(s) {}
  OidList(std::initializer_list<std::string> l) : std::span<const std::string>(l.begin(), l.size()) {}
};

// Dotted text (with or without a leading dot) to sub-identifiers; an OID
// needs at least two arcs, the first 0..2, the second below 40 unless the
// first is 2, each fitting 32 bits.
Result<std::vector<uint32_t>> ParseOid(std::string_view text);
std::string OidText(const std::vector<uint32_t>& arcs);  // leading dot
// The text of ParseOid's arcs: leading dot, no leading zeros.
Result<std::string> CanonicalOid(std::string_view text);

// The PDU's BER bytes (for requests, values are Null).
std::string EncodePdu(const Pdu& pdu);
Result<Pdu> DecodePdu(std::string_view bytes);

// SNMPv2c message: SEQUENCE { version 1, community, pdu }.
std::string EncodeV2cMessage(std::string_view community, const Pdu& pdu);
struct V2cMessage {
  int64_t version = 1;
  std::string community;
  Pdu pdu;
};
Result<V2cMessage> DecodeV2cMessage(std::string_view bytes);

// USM security parameters (RFC 3414 2.4).
struct UsmParams {
  std::string engineId;
  int32_t engineBoots = 0;
  int32_t engineTime = 0;
  std::string userName;
  std::string authParams;  // the MAC, or zeros while computing it
  std::string privParams;  // the salt
};

// SNMPv3 message (RFC 3412 6): header, USM parameters, and a scoped PDU
// that is either plain or encrypted.
enum MsgFlags : uint8_t { kAuthFlag = 1, kPrivFlag = 2, kReportableFlag = 4 };
struct ScopedPdu {
  std::string contextEngineId;
  std::string contextName;
  Pdu pdu;
};
struct V3Message {
  int32_t msgId = 0;
  int32_t maxSize = 65507;
  uint8_t flags = 0;
  int32_t securityModel = 3;
  UsmParams usm;
  // Exactly one of these: the plain scoped PDU, or its ciphertext.
  std::optional<ScopedPdu> scoped;
  std::string encrypted;
};

std::string EncodeScopedPdu(const ScopedPdu& s);
Result<ScopedPdu> DecodeScopedPdu(std::string_view bytes);
// Encodes the message; with authentication, usm.authParams must already be
// the placeholder of the right length (zeros), and AuthParamsOffset tells
// where the MAC goes in the returned bytes.
struct EncodedV3 {
  std::string bytes;
  size_t authParamsOffset = 0;  // offset of the authParams octets in bytes
};
EncodedV3 EncodeV3Message(const V3Message& m);
// Also returns where the authParams octets lie in `bytes` so the MAC can be
// checked over the message with them zeroed.
struct DecodedV3 {
  V3Message msg;
  size_t authParamsOffset = 0;
};
Result<DecodedV3> DecodeV3Message(std::string_view bytes);

// The message's version field, to tell v2c from v3 before decoding.
Result<int64_t> PeekVersion(std::string_view bytes);

}  // namespace zv::snmp
