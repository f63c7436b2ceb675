// Replays the fuzzers' committed corpora through the same decoders in the
// ordinary (sanitized) test build, so CI catches a regression on any input
// that fuzzing once found interesting.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "compress/gzip.h"
#include "json/json.h"
#include "jsonrpc/jsonrpc.h"
#include "snmp/ber.h"

namespace zv {
namespace {

namespace fs = std::filesystem;

// Each test loads one corpus directory into memory, one string per entry, and runs its decoder on
// every string. Input that the decoder rejects is no failure, since the replay then only needs the
// call to return. What the decoder accepts must also survive an encoder, whose output is parsed
// again. A missing directory gives an empty list, which the tests turn into a failure.
std::vector<std::string> Corpus(const std::string& name) {
  std::vector<std::string> out;
  fs::path dir = fs::path(ZV_SOURCE_DIR) / "fuzz" / "corpus" / name;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::ifstream f(e.path(), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    out.push_back(ss.str());
  }
  return out;
}

TEST(CorpusReplay, Json) {
  auto files = Corpus("json");
  ASSERT_FALSE(files.empty());
  for (const auto& in : files) {
    auto v = json::Parse(in, json::kMaxDepth, true);
    if (!v.ok()) continue;
    auto again = json::Parse(json::Write(*v));
    ASSERT_TRUE(again.ok());
    // Compares written text with written text, not with the file's bytes, so the input's own
    // spacing does not count.
    EXPECT_EQ(json::Write(*again), json::Write(*json::Parse(json::Write(*again))));
  }
}

TEST(CorpusReplay, JsonRpcRequests) {
  auto files = Corpus("jsonrpc");
  ASSERT_FALSE(files.empty());
  for (const auto& raw : files) {
    std::string in = GzipTryUncompress(raw);
    auto parsed = jsonrpc::ParseRequestBytes(in);
    if (parsed.err) continue;
    std::vector<jsonrpc::Response> resps;
    // Echoes each request's id, so ids taken from the corpus also go through the response writer.
    for (const auto& r : parsed.reqs) resps.push_back(jsonrpc::Response{r.jsonrpc, json::Value(true), std::nullopt, r.id});
    EXPECT_TRUE(json::Parse(jsonrpc::GetResponseBytes(resps, parsed.isBatch)).ok());
  }
}

TEST(CorpusReplay, SnmpMessages) {
  auto files = Corpus("snmp");
  ASSERT_FALSE(files.empty());
  int decoded = 0;
  for (const auto& in : files) {
    if (auto m = snmp::DecodeV2cMessage(in); m.ok()) {
      auto again = snmp::DecodeV2cMessage(snmp::EncodeV2cMessage(m->community, m->pdu));
      ASSERT_TRUE(again.ok());
      EXPECT_EQ(again->pdu.varbinds.size(), m->pdu.varbinds.size());
      ++decoded;
    }
    if (auto m = snmp::DecodeV3Message(in); m.ok()) {
      auto again = snmp::DecodeV3Message(snmp::EncodeV3Message(m->msg).bytes);
      ASSERT_TRUE(again.ok());
      EXPECT_EQ(again->msg.usm.engineId, m->msg.usm.engineId);
      // The result is dropped because these bytes were never decrypted and may not decode.
      if (!m->msg.encrypted.empty()) (void)snmp::DecodeScopedPdu(m->msg.encrypted);
      ++decoded;
    }
    (void)snmp::DecodePdu(in);
  }
  // Without this, a decoder that refused every file would pass.
  EXPECT_GT(decoded, 0);
}

}  // namespace
}  // namespace zv
