// Build and run: fuzz/build.sh, fuzz/run.sh (target snmp_msg, corpus fuzz/corpus/snmp).
//
// Incoming SNMP datagrams on arbitrary bytes: decoding never crashes, and
// whatever decodes encodes to bytes that decode to the same structure and
// encode to the same bytes again, with the MAC offset pointing at the MAC.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "snmp/ber.h"

namespace {

using namespace zv::snmp;

// The trap ends the process at once, so the fuzzer keeps the input that led here; unlike assert,
// it does not depend on NDEBUG.
void Check(bool ok) {
  if (!ok) __builtin_trap();
}

// Floats compare by bits so NaNs equal themselves.
bool Same(const Value& a, const Value& b) {
  // Must come first: std::get on b below throws if b holds another alternative than a.
  if (a.v.index() != b.v.index()) return false;
  // Stricter than == as well: 0.0 and -0.0 count as different.
  if (const float* f = std::get_if<float>(&a.v)) return std::memcmp(f, &std::get<float>(b.v), sizeof *f) == 0;
  if (const double* d = std::get_if<double>(&a.v)) return std::memcmp(d, &std::get<double>(b.v), sizeof *d) == 0;
  return a.v == b.v;
}

bool Same(const Pdu& a, const Pdu& b) {
  // Comparing the varbind counts here lets the loop index both lists with one counter.
  if (a.type != b.type || a.requestId != b.requestId || a.errorStatus != b.errorStatus ||
      a.errorIndex != b.errorIndex || a.varbinds.size() != b.varbinds.size())
    return false;
  for (size_t i = 0; i < a.varbinds.size(); ++i) {
    const VarBind& x = a.varbinds[i];
    const VarBind& y = b.varbinds[i];
    if (x.name != y.name || x.type != y.type || !Same(x.value, y.value)) return false;
  }
  return true;
}

bool Same(const ScopedPdu& a, const ScopedPdu& b) {
  return a.contextEngineId == b.contextEngineId && a.contextName == b.contextName && Same(a.pdu, b.pdu);
}

bool Same(const V3Message& a, const V3Message& b) {
  if (a.msgId != b.msgId || a.maxSize != b.maxSize || a.flags != b.flags || a.securityModel != b.securityModel)
    return false;
  const UsmParams& x = a.usm;
  const UsmParams& y = b.usm;
  if (x.engineId != y.engineId || x.engineBoots != y.engineBoots || x.engineTime != y.engineTime ||
      x.userName != y.userName || x.authParams != y.authParams || x.privParams != y.privParams)
    return false;
  // Both or neither must hold a scoped PDU before the next line dereferences the two.
  if (a.scoped.has_value() != b.scoped.has_value()) return false;
  if (a.scoped) return Same(*a.scoped, *b.scoped);
  // Reached only when neither side has a scoped PDU; the payload is then the encrypted bytes.
  return a.encrypted == b.encrypted;
}

void PduRoundTrip(std::string_view in) {
  auto p = DecodePdu(in);
  if (!p.ok()) return;
  // enc is not compared with the input, because BER can write one value in several ways: length 5
  // may be 05 or 81 05. Only what our encoder wrote has to come back byte for byte.
  const std::string enc = EncodePdu(*p);
  auto again = DecodePdu(enc);
  Check(again.ok() && Same(*p, *again));
  Check(EncodePdu(*again) == enc);
}

void ScopedRoundTrip(std::string_view in) {
  auto s = DecodeScopedPdu(in);
  if (!s.ok()) return;
  const std::string enc = EncodeScopedPdu(*s);
  auto again = DecodeScopedPdu(enc);
  Check(again.ok() && Same(*s, *again));
  Check(EncodeScopedPdu(*again) == enc);
}

void V2cRoundTrip(std::string_view in, int64_t version) {
  auto m = DecodeV2cMessage(in);
  if (!m.ok()) return;
  // The caller got this version from PeekVersion, so the peek and the full decoder must agree on
  // it.
  Check(m->version == version);
  const std::string enc = EncodeV2cMessage(m->community, m->pdu);
  auto again = DecodeV2cMessage(enc);
  // The encoder writes version 1; a v1 message keeps everything else.
  Check(again.ok() && again->version == 1 && again->community == m->community && Same(m->pdu, again->pdu));
  Check(EncodeV2cMessage(again->community, again->pdu) == enc);
}

void V3RoundTrip(std::string_view in) {
  auto d = DecodeV3Message(in);
  if (!d.ok()) return;
  const std::string& mac = d->msg.usm.authParams;
  // Tested before the substr, which throws if the offset lies past the end. Without a MAC the
  // length is 0 and only the offset counts.
  Check(d->authParamsOffset + mac.size() <= in.size());
  Check(in.substr(d->authParamsOffset, mac.size()) == mac);
  const EncodedV3 enc = EncodeV3Message(d->msg);
  Check(enc.bytes.substr(enc.authParamsOffset, mac.size()) == mac);
  auto again = DecodeV3Message(enc.bytes);
  Check(again.ok() && Same(d->msg, again->msg));
  // Compared with the offset in enc, not with that of the input, whose length fields may be of
  // another size.
  Check(again->authParamsOffset == enc.authParamsOffset);
  Check(EncodeV3Message(again->msg).bytes == enc.bytes);
  // The ciphertext is not decrypted; its bytes just serve as one more input for the scoped PDU
  // decoder.
  if (!d->msg.scoped) ScopedRoundTrip(d->msg.encrypted);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto version = PeekVersion(in);
  if (!version.ok()) {
    // Without a readable version neither message decoder may accept the input. The reverse is not
    // required: a version may be read from a message that then fails to decode.
    Check(!DecodeV2cMessage(in).ok() && !DecodeV3Message(in).ok());
  } else if (*version == 3) {
    Check(!DecodeV2cMessage(in).ok());
    V3RoundTrip(in);
  } else {
    Check(!DecodeV3Message(in).ok());
    V2cRoundTrip(in, *version);
  }
  // The whole input also goes to the two inner decoders, so a bare PDU reaches them without a
  // message around it.
  PduRoundTrip(in);
  ScopedRoundTrip(in);
  return 0;
}
