// The collection "custom_oid" as the task engine runs it: an "SNMP" item
// made by the collector's factory, a recorded device behind the in-memory
// agent, and the response document with one result per varbind. The
// expected texts are written out by hand from the rendering rules: hex of
// the octets for octet strings and opaques, the readable text beside it
// only for printable UTF-8, decimal numbers, OIDs with their leading dot.
#include "plugins/inventory_agent/collectors/snmp/custom_oid/custom_oid.h"

#include <gtest/gtest.h>

#include "plugins/inventory_agent/collectors/snmp/testing/collection_fixture.h"

namespace zv {
namespace {

using ::zv::testing::FailureCase;

// A device with one object of every SNMP type under 1.3.6.1.4.1.99999.2.
constexpr std::string_view kDevice = R"(
1.3.6.1.2.1.1.1.0|4|Test OS 1.0
1.3.6.1.2.1.1.2.0|6|1.3.6.1.4.1.99999.1
1.3.6.1.2.1.1.3.0|67|12345
1.3.6.1.2.1.1.4.0|4x|436166c3a92c204dc3bc6e6368656e
1.3.6.1.2.1.1.5.0|4|sw-test
1.3.6.1.2.1.1.6.0|4x|72616b6b00ff
1.3.6.1.2.1.2.2.1.2.1|4|port 1
1.3.6.1.2.1.2.2.1.2.2|4|port 2
1.3.6.1.2.1.2.2.1.2.10|4|vlan 10
1.3.6.1.2.1.2.2.1.3.1|2|6
1.3.6.1.4.1.99999.2.1.0|2|-42
1.3.6.1.4.1.99999.2.2.0|65|4294967295
1.3.6.1.4.1.99999.2.3.0|66|7
1.3.6.1.4.1.99999.2.4.0|70|18446744073709551615
1.3.6.1.4.1.99999.2.5.0|64|10.0.0.1
1.3.6.1.4.1.99999.2.6.0|68x|0102ff
1.3.6.1.4.1.99999.2.7.0|68x|9f780442f60000
1.3.6.1.4.1.99999.2.8.0|68x|9f79084132d68700000000
1.3.6.1.4.1.99999.2.9.0|5|
1.3.6.1.4.1.99999.2.11.0|4|
1.3.6.1.4.1.99999.2.12.0|4x|e282ac2031300a09
1.3.6.1.4.1.99999.2.13.0|4x|6c696e6520310d0a6c696e652032
1.3.6.1.4.1.99999.2.14.0|4x|c2a0
1.3.6.1.4.1.99999.2.15.0|68x|6869
)";

class CustomOidTest : public ::zv::testing::SnmpCollectionTest {
 protected:
  CustomOidTest() : SnmpCollectionTest({"custom_oid", "ci-9", "192.0.2.9"}) {
    RegisterCustomOid();
    auto table = Recording(kDevice);
    // Types the recording format has no tag for.
    table->Set("1.3.6.1.4.1.99999.2.10.0", snmp::VarBind{"", snmp::kUinteger32, {uint64_t(5)}});
    table->Set("1.3.6.1.4.1.99999.2.16.0", snmp::VarBind{"", snmp::kBoolean, {}});
    table->Set("1.3.6.1.4.1.99999.2.17.0", snmp::VarBind{"", 0x99, {}});
    table->Set("1.3.6.1.4.1.99999.2.18.0", snmp::VarBind{"", snmp::kIPAddress, {std::string("\x01\x02\x03", 3)}});
    table->Set("1.3.6.1.4.1.99999.2.19.0",
               snmp::VarBind{"", snmp::kIPAddress, {std::string("\x20\x01\x0d\xb8\0\0\0\0\0\0\0\0\0\0\0\x01", 16)}});
    Serve(table);
  }
  // The "results" list as JSON text, one result a line.
  static std::string Results(const CollectResult& r) {
    std::string out;
    const json::Value d = Data(r);
    if (!d.IsObject() || !d.Find("results")) return "<no results>";
    for (const auto& x : d.Find("results")->AsArray()) out += json::Write(x) + "\n";
    return out;
  }
};

TEST_F(CustomOidTest, OneGetOfSysName) {
  const uint64_t ok = CustomOidCmdStats.Success, requests = CustomOidCmdStats.Requests;
  auto r = Run(R"({"oids":[{"oid":"1.3.6.1.2.1.1.5.0"}]})", {}, 1161);
  ASSERT_FALSE(r.Err);
  EXPECT_EQ(r.Response.Status, "OK");
  EXPECT_EQ(r.Response.Id, "ci-9");
  EXPECT_FALSE(r.Response.Error);
  EXPECT_FALSE(r.State.has_value());
  EXPECT_EQ(agent->Requests(), 1u);
  // "sw-test" in hex: 73 77 2d 74 65 73 74.
  EXPECT_EQ(Results(r), R"({"oid":"1.3.6.1.2.1.1.5.0","type":"OctetString","value":"73772d74657374","textValue":"sw-test"})"
                        "\n");
  const json::Value d = Data(r);
  EXPECT_EQ(Keys(d), (std::vector<std::string>{"target", "port", "sampleTimestampMs", "results", "snmpMeta"}));
  EXPECT_EQ(d.Find("target")->Text(), "192.0.2.9");
  EXPECT_EQ(json::Write(*d.Find("port")), "1161");
  EXPECT_GT(d.Find("sampleTimestampMs")->GetInt64().value(), 1700000000000);
  EXPECT_EQ(d.Find("snmpMeta")->Find("status")->Text(), "OK");
  EXPECT_EQ(d.Find("snmpMeta")->Find("requestCount")->GetUint64().value(), 1u);
  EXPECT_EQ(CustomOidCmdStats.Success, ok + 1);
  EXPECT_EQ(CustomOidCmdStats.Requests, requests + 1);
  EXPECT_TRUE(logs.Contains(R"("msg":"starting collection")"));
  EXPECT_TRUE(logs.Contains(R"("n_oids":1)"));
  EXPECT_TRUE(logs.Contains(R"("n_oids_configured":1,"n_results":1)"));
  // The target without a port is reported on 161.
  EXPECT_EQ(json::Write(*Data(Run(R"({"oids":[{"oid":"1.3.6.1.2.1.1.5.0"}]})")).Find("port")), "161");
}

TEST_F(CustomOidTest, EveryTypeRendered) {
  const struct {
    const char* oid;
    const char* result;  // the JSON of the result
  } cases[] = {
      {"1.3.6.1.2.1.1.1.0", R"({"type":"OctetString","value":"54657374204f5320312e30","textValue":"Test OS 1.0"})"},
      {"1.3.6.1.2.1.1.2.0", R"({"type":"ObjectIdentifier","value":".1.3.6.1.4.1.99999.1"})"},
      {"1.3.6.1.2.1.1.3.0", R"({"type":"TimeTicks","value":"12345"})"},
      // UTF-8 accented letters: hex and the text.
      {"1.3.6.1.2.1.1.4.0",
       R"({"type":"OctetString","value":"436166c3a92c204dc3bc6e6368656e","textValue":"Café, München"})"},
      // A zero byte and a byte that is not UTF-8: hex only.
      {"1.3.6.1.2.1.1.6.0", R"({"type":"OctetString","value":"72616b6b00ff"})"},
      {"1.3.6.1.4.1.99999.2.1.0", R"({"type":"Integer","value":"-42"})"},
      {"1.3.6.1.4.1.99999.2.2.0", R"({"type":"Counter32","value":"4294967295"})"},
      {"1.3.6.1.4.1.99999.2.3.0", R"({"type":"Gauge32","value":"7"})"},
      {"1.3.6.1.4.1.99999.2.4.0", R"({"type":"Counter64","value":"18446744073709551615"})"},
      {"1.3.6.1.4.1.99999.2.5.0", R"({"type":"IPAddress","value":"10.0.0.1"})"},
      {"1.3.6.1.4.1.99999.2.6.0", R"({"type":"Opaque","value":"0102ff"})"},
      // A float's value is the hex of its text: "123" and "1.234567e+06".
      {"1.3.6.1.4.1.99999.2.7.0", R"({"type":"OpaqueFloat","value":"313233"})"},
      {"1.3.6.1.4.1.99999.2.8.0", R"({"type":"OpaqueDouble","value":"312e323334353637652b3036"})"},
      {"1.3.6.1.4.1.99999.2.9.0", R"({"type":"Null","value":""})"},
      {"1.3.6.1.4.1.99999.2.10.0", R"({"type":"Uinteger32","value":"5"})"},
      {"1.3.6.1.4.1.99999.2.11.0", R"({"type":"OctetString","value":""})"},
      // "€ 10", line feed, tab: tab and line feed are allowed in text.
      {"1.3.6.1.4.1.99999.2.12.0", R"({"type":"OctetString","value":"e282ac2031300a09","textValue":"€ 10\n\t"})"},
      {"1.3.6.1.4.1.99999.2.13.0",
       R"({"type":"OctetString","value":"6c696e6520310d0a6c696e652032","textValue":"line 1\r\nline 2"})"},
      // A no-break space is white space, not printable.
      {"1.3.6.1.4.1.99999.2.14.0", R"({"type":"OctetString","value":"c2a0"})"},
      {"1.3.6.1.4.1.99999.2.15.0", R"({"type":"Opaque","value":"6869","textValue":"hi"})"},
      {"1.3.6.1.4.1.99999.2.16.0", R"({"type":"Boolean","value":""})"},
      {"1.3.6.1.4.1.99999.2.17.0", R"j({"type":"Asn1BER(153)","value":""})j"},
      // An address of three octets keeps its bytes, as hex.
      {"1.3.6.1.4.1.99999.2.18.0", R"({"type":"IPAddress","value":"010203"})"},
      {"1.3.6.1.4.1.99999.2.19.0", R"({"type":"IPAddress","value":"2001:db8::1"})"},
      // Exceptions: the name of the exception, empty type and value.
      {"1.3.6.1.2.1.1.5.1", R"({"type":"","value":"","error":"NoSuchInstance"})"},
      {"1.3.6.1.2.1.1.99.0", R"({"type":"","value":"","error":"NoSuchObject"})"},
  };
  std::string params = R"({"oids":[)", want;
  for (const auto& c : cases) {
    params += std::string(params.back() == '[' ? "" : ",") + R"({"oid":")" + c.oid + R"(","mode":"get"})";
    want += std::string(R"({"oid":")") + c.oid + "\"," + (c.result + 1) + "\n";
  }
  auto r = Run(params + "]}");
  ASSERT_EQ(r.Response.Status, "OK") << r.Response.Error->Message;
  EXPECT_EQ(Results(r), want);
}

TEST_F(CustomOidTest, EndOfMibViewIsAnErrorResult) {
  // No GET answers it; a varbind of a GETNEXT past the end would.
  SnmpPdu p;
  p.Name = ".1.3.6.1.9";
  p.Type = snmp::kEndOfMibView;
  EXPECT_EQ(json::Write(OidResultFromPdu(p).ToJson()), R"({"oid":"1.3.6.1.9","type":"","value":"","error":"EndOfMibView"})");
}

TEST_F(CustomOidTest, WalksAndGetsMixed) {
  auto r = Run(R"({"oids":[
      {"oid":"1.3.6.1.2.1.2.2.1.2","mode":"walk"},
      {"oid":" 1.3.6.1.2.1.1.5.0 "},
      {"oid":"1.3.6.1.2.1.99","mode":"walk"},
      {"oid":"1.3.6.1.2.1.1.3.0","mode":"get"},
      {"oid":".1.3.6.1.4.1.99999.2.2","mode":"walk"}]})");
  ASSERT_EQ(r.Response.Status, "OK");
  // The gets first in their order, then each walk; the subtree the device
  // lacks adds nothing.
  EXPECT_EQ(Results(r),
            R"({"oid":"1.3.6.1.2.1.1.5.0","type":"OctetString","value":"73772d74657374","textValue":"sw-test"}
{"oid":"1.3.6.1.2.1.1.3.0","type":"TimeTicks","value":"12345"}
{"oid":"1.3.6.1.2.1.2.2.1.2.1","type":"OctetString","value":"706f72742031","textValue":"port 1"}
{"oid":"1.3.6.1.2.1.2.2.1.2.2","type":"OctetString","value":"706f72742032","textValue":"port 2"}
{"oid":"1.3.6.1.2.1.2.2.1.2.10","type":"OctetString","value":"766c616e203130","textValue":"vlan 10"}
{"oid":"1.3.6.1.4.1.99999.2.2.0","type":"Counter32","value":"4294967295"}
)");
  EXPECT_TRUE(logs.Contains(R"("n_oids_configured":5,"n_results":6)"));
}

TEST_F(CustomOidTest, ConfigurationErrorsFailBeforeAnyRequest) {
  const struct {
    std::string params;
    std::string message;
  } cases[] = {
      {"", "custom_oid: config validation: snmp: custom_oid requires at least one OID entry"},
      {"{}", "custom_oid: config validation: snmp: custom_oid requires at least one OID entry"},
      {R"({"oids":[]})", "custom_oid: config validation: snmp: custom_oid requires at least one OID entry"},
      {R"({"oids":[{"mode":"get"}]})", "custom_oid: config validation: snmp: custom_oid entry[0].oid is required"},
      {R"({"oids":[{"oid":"1.3.6.1.2.1.1.5.0"},{"oid":" \t"}]})",
       "custom_oid: config validation: snmp: custom_oid entry[1].oid is required"},
      {R"({"oids":[null]})", "custom_oid: config validation: snmp: custom_oid entry[0].oid is required"},
      {R"({"oids":[{"oid":"1.3.6.1.2.1.1.5.0","mode":"Walk"}]})",
       R"(custom_oid: config validation: snmp: custom_oid entry[0].mode "Walk" is not supported (use "get" or "walk"))"},
      {R"({"oids":[{"oid":"1.3.6.1.2.1.1.5.0"},{"oid":"1.3.6.1.2.1.1.6.0","mode":"get "}]})",
       R"(custom_oid: config validation: snmp: custom_oid entry[1].mode "get " is not supported (use "get" or "walk"))"},
      {R"({"oids":[{"oid":"1.3.6.1.2.1.1.5.0","mode":"tab\there"}]})",
       R"(custom_oid: config validation: snmp: custom_oid entry[0].mode "tab\there" is not supported (use "get" or "walk"))"},
      {R"({"oids":"1.3.6.1.2.1.1.5.0"})",
       "custom_oid: params decode: json: field CustomOidConfig.oids: cannot unmarshal string into list"},
      {R"({"oids":["1.3.6.1.2.1.1.5.0"]})",
       "custom_oid: params decode: json: field CustomOidConfig.oids[0]: cannot unmarshal string into OidEntry"},
      {R"({"oids":[{"oid":1.3}]})", "custom_oid: params decode: json: field OidEntry.oid: cannot unmarshal number 1.3 into string"},
      {R"([{"oid":"1.3.6.1.2.1.1.5.0"}])",
       "custom_oid: params decode: json: cannot unmarshal array into Go value of type CustomOidConfig"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    const uint64_t requests = CustomOidCmdStats.Requests, failed = CustomOidCmdStats.Failed;
    auto r = Run(c.params);
    EXPECT_EQ(Outcome(r), "FAILED 594: " + c.message);
    EXPECT_TRUE(r.Response.Data.empty());
    EXPECT_EQ(CustomOidCmdStats.Requests, requests);
    EXPECT_EQ(CustomOidCmdStats.Failed, failed);
  }
  EXPECT_EQ(agent->Requests(), 0u);
}

TEST_F(CustomOidTest, QueryFailuresCarryTheClassifiedMetadata) {
  const FailureCase cases[] = {
      {"a device that stops answering after the GET", R"({"oids":[{"oid":"1.3.6.1.2.1.1.5.0"},
          {"oid":"1.3.6.1.2.1.2.2.1.2","mode":"walk"}]})",
       1, Error::New("request timeout (after 1 retries)"),
       "custom_oid: query: walk 1.3.6.1.2.1.2.2.1.2: request timeout (after 1 retries)", "ERROR_TIMEOUT", true},
      {"a refused password", R"({"oids":[{"oid":"1.3.6.1.2.1.1.5.0"}]})", 0,
       Error::New("snmpv3: authentication failure (wrong digest)"),
       "custom_oid: query: get: snmpv3: authentication failure (wrong digest)", "ERROR_CREDS", true},
      {"a walk root that is not an OID", R"({"oids":[{"oid":"1.3.6.1.2.1.1.5.0"},{"oid":"ifDescr","mode":"walk"}]})",
       0, Error(), "custom_oid: query: walk ifDescr: snmp: bad OID ifDescr: ", "ERROR_OTHER", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    agent->FailAfter(c.failAfter, c.failWith);
    const uint64_t failed = CustomOidCmdStats.Failed, requests = CustomOidCmdStats.Requests;
    auto r = Run(c.params);
    // The message ends with the client's parse error of the root.
    const std::string want = "FAILED 594: " + c.message;
    EXPECT_EQ(Outcome(r).substr(0, want.size()), want);
    // Only the envelope: the results read before the failure are dropped.
    const json::Value d = Data(r);
    ASSERT_TRUE(d.IsObject());
    EXPECT_EQ(d.AsObject().size(), 1u);
    ASSERT_TRUE(d.Find("snmpMeta"));
    EXPECT_EQ(d.Find("snmpMeta")->Find("status")->Text(), c.metaStatus);
    // The metadata holds the cause alone, without the stage's prefixes.
    const size_t stage = c.message.find("query: ") + 7;
    const std::string cause = c.message.substr(c.message.find(": ", stage) + 2);
    const std::string meta = d.Find("snmpMeta")->Find("errorMessage")->Text();
    EXPECT_EQ(meta.substr(0, cause.size()), cause) << meta;
    EXPECT_EQ(CustomOidCmdStats.Failed, failed + (c.counted ? 1 : 0));
    EXPECT_EQ(CustomOidCmdStats.Requests, requests + (c.counted ? 1 : 0));
  }
}

// The request cap is checked on the count of GETs, before the list is made
// or anything sent: one GET more than 1000 requests of 40 hold sends none.
TEST_F(CustomOidTest, GetsPastTheRequestCapFailBeforeAnyRequest) {
  auto params = [](int gets) {
    std::string p = R"({"oids":[)";
    for (int i = 0; i < gets; ++i) p += std::string(i ? "," : "") + R"({"oid":"1.3.6.1.2.1.1.5.0"})";
    return p + "]}";
  };
  const struct {
    int gets;
    std::string outcome;
    uint64_t requests;  // that reached the device
  } cases[] = {
      {40000, "OK", 1000},
      {40001, "FAILED 594: custom_oid: query: get: snmp: max requests exceeded (1000)", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gets);
    const uint64_t before = agent->Requests();
    auto r = Run(params(c.gets));
    EXPECT_EQ(Outcome(r), c.outcome);
    EXPECT_EQ(agent->Requests() - before, c.requests);
  }
}

// A device whose table holds more than one collection may take in (the
// walk is far below the varbind cap): the run fails as the values arrive,
// counted, instead of building a document of every value.
TEST_F(CustomOidTest, AWalkPastTheByteBudgetFailsAsItArrives) {
  auto table = Recording(kDevice);
  const std::string big(2000, 'v');
  const size_t rows = size_t(kCollectionByteBudget) / big.size() + 10;
  for (size_t i = 1; i <= rows; ++i)
    table->Set("1.3.6.1.4.1.99999.3.1." + std::to_string(i), snmp::VarBind{"", snmp::kOctetString, {big}});
  Serve(table);
  const uint64_t failed = CustomOidCmdStats.Failed;
  auto r = Run(R"({"oids":[{"oid":"1.3.6.1.4.1.99999.3","mode":"walk"}]})");
  const std::string want = "FAILED 594: custom_oid: query: walk 1.3.6.1.4.1.99999.3: snmp: result exceeds the "
                           "collection's byte budget of 16777216 bytes";
  EXPECT_EQ(Outcome(r), want);
  EXPECT_EQ(CustomOidCmdStats.Failed, failed + 1);
  // It stopped near the budget, not at the end of the table.
  EXPECT_LT(agent->Requests(), rows / 10);
}

}  // namespace
}  // namespace zv
