// The collector "SNMP" between the task engine and the SNMP collections:
// what its factory accepts and refuses, how Collect hands over to a
// collection and treats cancellation, the failure response, the error
// classification and the trace.
#include "plugins/inventory_agent/collectors/snmp/framework/snmp_collector.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "base/fault.h"
#include "core/testutil.h"

namespace zv {
namespace {

// Builds a factory input that is valid except for what the caller changes. The defaults for
// authType and creds let a case about params fail on params alone, and the other way round. Port
// 1161 differs from the usual 161, so a check on the port shows that it came from the target and
// not from a default. No logger and no previous state are set; Make adds both.
CollectFactoryParams Item(const std::string& params, const std::string& authType = "SNMP",
                          const std::string& creds = R"({"version":"2c","community":"public"})") {
  CollectFactoryParams p;
  p.Ci = CollectionItem{"name-1", "ci-1", "SNMP", params};
  p.Target = Target{"127.0.0.1", 1161, "udp"};
  p.Auth = Auth{authType, creds};
  return p;
}

// Turns the factory's result into one string, with "" for success, so that the refusing and the
// accepting table can use the same comparison.
std::string FactoryError(const CollectFactoryParams& p) {
  auto c = NewSnmpCollector(p);
  return c.ok() ? "" : c.error().Message();
}

// Each case pins the whole message, not a part of it, because the text is what tells one refusal
// from another. The type is quoted in its normalized form (" Walk_All " comes back as "walk_all"),
// while protocols and the security level are quoted as they were given ("md5", "SHA", "privOnly").
TEST(SnmpCollectorFactory, RefusesWhatItCannotRun) {
  // Complete apart from the protocol: level, name and passphrase are all present, so the refusal
  // can only be about "md5". Its lower case also shows that the protocol check does not depend on
  // the spelling.
  const std::string md5 = R"({"version":"3","v3":{"securityLevel":"authNoPriv","securityName":"u","authProtocol":"md5","authPass":"x"}})";
  struct {
    const char* name;
    CollectFactoryParams p;
    std::string err;
  } cases[] = {
      {"unknown top-level key", Item(R"({"type":"device_metrics","extra":1})"),
       "snmp: params decode failed: json: unknown field \"extra\""},
      {"unknown tuning key", Item(R"({"type":"device_metrics","generalParams":{"retrys":1}})"),
       "snmp: params decode failed: json: field SnmpConfig.generalParams: json: unknown field \"retrys\""},
      {"no params", Item(""), "snmp: config is required"},
      {"no type", Item(R"({"type":"  "})"), "snmp: type is required"},
      {"unknown type", Item(R"({"type":" Walk_All "})"), "snmp: unsupported type \"walk_all\""},
      {"negative timeout", Item(R"({"type":"custom_oid","generalParams":{"retries":0,"timeoutMs":-1}})"),
       "snmp: timeoutMs must be >= 0"},
      {"negative retries", Item(R"({"type":"custom_oid","generalParams":{"retries":-1}})"), "snmp: retries must be >= 0"},
      {"negative repetitions", Item(R"({"type":"custom_oid","generalParams":{"maxRepetitions":-5}})"),
       "snmp: max OID/repetition values must be >= 0"},
      {"negative rate", Item(R"({"type":"custom_oid","generalParams":{"rateLimitBps":-1}})"),
       "snmp: rateLimitBps must be >= 0"},
      {"auth type", Item(R"({"type":"custom_oid"})", "BASIC_AUTH"),
       "snmp: task auth.type must be \"SNMP\" for this collection, got \"BASIC_AUTH\""},
      {"null credentials", Item(R"({"type":"custom_oid"})", "snmp ", "null"),
       "snmp: task auth.credentials is required for SNMP collections"},
      {"no credentials", Item(R"({"type":"custom_oid"})", "SNMP", ""),
       "snmp: task auth.credentials is required for SNMP collections"},
      {"unknown credential key", Item(R"({"type":"custom_oid"})", "SNMP", R"({"community":"c","comunity":"c"})"),
       "snmp: task auth.credentials: json: unknown field \"comunity\""},
      {"v2c without community", Item(R"({"type":"custom_oid"})", "SNMP", R"({"version":"v2c"})"),
       "snmp: community is required for SNMPv2c"},
      {"v2c with v3", Item(R"({"type":"custom_oid"})", "SNMP", R"({"community":"c","v3":{"securityName":"u"}})"),
       "snmp: v3 must be empty for SNMPv2c"},
      {"v3 without v3", Item(R"({"type":"custom_oid"})", "SNMP", R"({"version":"3"})"),
       "snmp: v3 credentials are required for SNMPv3"},
      {"v3 with community", Item(R"({"type":"custom_oid"})", "SNMP", R"({"version":"v3","community":"c","v3":{"securityName":"u"}})"),
       "snmp: community must be empty for SNMPv3"},
      {"v3 without name", Item(R"({"type":"custom_oid"})", "SNMP", R"({"version":"3","v3":{"securityName":" "}})"),
       "snmp: securityName is required for SNMPv3"},
      {"md5", Item(R"({"type":"custom_oid"})", "SNMP", md5),
       "snmp: unsupported authProtocol \"md5\" (use SHA256/SHA384/SHA512; MD5/SHA1 are insecure and not accepted)"},
      {"sha1", Item(R"({"type":"custom_oid"})", "SNMP", R"({"version":"3","v3":{"securityLevel":"authPriv","securityName":"u","authProtocol":"SHA","authPass":"a","privProtocol":"AES","privPass":"p"}})"),
       "snmp: unsupported authProtocol \"SHA\" (use SHA256/SHA384/SHA512; MD5/SHA1 are insecure and not accepted)"},
      {"des", Item(R"({"type":"custom_oid"})", "SNMP", R"({"version":"3","v3":{"securityLevel":"auth_priv","securityName":"u","authProtocol":"sha512","authPass":"a","privProtocol":"DES","privPass":"p"}})"),
       "snmp: unsupported privProtocol \"DES\" (use AES128/AES192/AES256; DES/3DES are insecure and not accepted)"},
      {"3des", Item(R"({"type":"custom_oid"})", "SNMP", R"({"version":"3","v3":{"securityLevel":"authPriv","securityName":"u","authProtocol":"SHA256","authPass":"a","privProtocol":"3DES","privPass":"p"}})"),
       "snmp: unsupported privProtocol \"3DES\" (use AES128/AES192/AES256; DES/3DES are insecure and not accepted)"},
      {"authPriv without privPass", Item(R"({"type":"custom_oid"})", "SNMP", R"({"version":"3","v3":{"securityLevel":"authPriv","securityName":"u","authProtocol":"SHA256","authPass":"a","privProtocol":"AES128"}})"),
       "snmp: authPass and privPass are required for authPriv"},
      {"authNoPriv without authPass", Item(R"({"type":"custom_oid"})", "SNMP", R"({"version":"3","v3":{"securityLevel":"authNoPriv","securityName":"u","authProtocol":"SHA384"}})"),
       "snmp: authPass is required for authNoPriv"},
      {"authNoPriv with priv", Item(R"({"type":"custom_oid"})", "SNMP", R"({"version":"3","v3":{"securityLevel":"authNoPriv","securityName":"u","authProtocol":"SHA384","authPass":"a","privPass":"p"}})"),
       "snmp: priv fields must be empty for authNoPriv"},
      {"noAuth with a passphrase", Item(R"({"type":"custom_oid"})", "SNMP", R"({"version":"3","v3":{"securityName":"u","authPass":"a"}})"),
       "snmp: auth/priv fields must be empty for noAuthNoPriv"},
      {"unknown level", Item(R"({"type":"custom_oid"})", "SNMP", R"({"version":"3","v3":{"securityLevel":"privOnly","securityName":"u"}})"),
       "snmp: unsupported securityLevel \"privOnly\""},
      {"unknown version", Item(R"({"type":"custom_oid"})", "SNMP", R"({"version":"1","community":"c"})"),
       "snmp: unsupported version \"1\""},
  };
  // All cases share this one assertion, so the name is streamed to tell which of them failed.
  for (const auto& c : cases) EXPECT_EQ(FactoryError(c.p), c.err) << c.name;
}

// Covers the tolerated spellings: blanks around the collection type and the auth type, and upper
// or lower case in the type, version, level and protocols. "custom_oid" is accepted here although
// this program registers no runner for it; that shows only in Collect, as
// ATypeWithoutARunnerFailsWith590 checks.
TEST(SnmpCollectorFactory, AcceptsWithDefaults) {
  struct {
    const char* name;
    CollectFactoryParams p;
  } cases[] = {
      {"community only", Item(R"({"type":" Device_Metrics ","generalParams":{"retries":0}})")},
      {"v3 with a name only", Item(R"({"type":"custom_oid"})", " snmp", R"({"version":"3","v3":{"securityName":"u"}})")},
      {"lower-case protocols",
       Item(R"({"type":"custom_oid"})", "SNMP",
            R"({"version":"V3","v3":{"securityLevel":"AUTHPRIV","securityName":"u","authProtocol":"sha384","authPass":"a","privProtocol":"aes192","privPass":"p"}})")},
      {"discovery needs no task credentials", Item(R"({"type":"device_discovery"})", "", "")},
  };
  for (const auto& c : cases) EXPECT_EQ(FactoryError(c.p), "") << c.name;

  // What the run receives: defaults for every zero field, the version and
  // level filled in.
  SnmpConfig cfg;
  // An Error converts to true when it holds a failure, hence ASSERT_FALSE for success. Decoding
  // has to come before Normalize, which works on the decoded fields, and the later lines
  // dereference GeneralParams, so a failure in either step ends the test.
  ASSERT_FALSE(cfg.FromJson(json::Parse(R"({"type":" Device_Metrics ","generalParams":{"retries":0,"rateLimitBps":9},"typeParams":{"a":[1]}})").value()));
  ASSERT_FALSE(cfg.Normalize());
  EXPECT_EQ(cfg.Type, "device_metrics");
  // The collection's own parameters stay JSON text at this level. Only the collection knows their
  // keys, so they are neither checked nor filled in here.
  EXPECT_EQ(cfg.TypeParams, R"({"a":[1]})");
  // An explicit zero counts as unset: "retries":0 becomes 2, whereas rateLimitBps keeps its 9.
  // SnmpParamsToJson leaves out zero fields, so a default that was not applied would be missing
  // from this text and break the comparison.
  EXPECT_EQ(json::Write(SnmpParamsToJson(*cfg.GeneralParams)),
            R"({"timeoutMs":15000,"retries":2,"maxOidsPerPdu":40,"maxRepetitions":25,"maxRepeatingOidsPerPdu":1024,"rateLimitBps":9})");
  // Credentials without a "version" are taken as "2c".
  auto a = SnmpAuthFromTask("custom_oid", Auth{"SNMP", R"({"community":"public"})"});
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->Version, "2c");
  // Without a "securityLevel" the level becomes "noAuthNoPriv", which fits credentials that hold a
  // name and no passphrase.
  auto v3 = SnmpAuthFromTask("custom_oid", Auth{"SNMP", R"({"version":"3","v3":{"securityName":"u"}})"});
  ASSERT_TRUE(v3.ok());
  EXPECT_EQ(v3->V3->SecurityLevel, "noAuthNoPriv");
}

// The cases fix both the matching and its order. "Timeout while auth pending" fits two classes and
// has to give the earlier one, and "Unknown Host" matches only because the message is lower-cased
// first. "context deadline exceeded" does not contain the word "timeout", so it ends as
// ERROR_OTHER.
TEST(SnmpErrors, ClassifiedBySubstringInOrder) {
  struct {
    Error err;
    const char* want;
  } cases[] = {
      {Error(), "OK"},
      {Error::New("request timeout (after 2 retries)"), "ERROR_TIMEOUT"},
      {Error::Wrap("device_info", Error::New("snmp: get: error-status AuthorizationError (16) at index 1")), "ERROR_CREDS"},
      {Error::New("snmpv3: wrong digest (authentication failure)"), "ERROR_CREDS"},
      {Error::New("Timeout while auth pending"), "ERROR_TIMEOUT"},  // timeout wins over auth
      {Error::New("connect: lookup nowhere.invalid: no such host"), "ERROR_TARGET"},
      {Error::New("dial: Unknown Host x"), "ERROR_TARGET"},
      {Error::New("snmp: max requests (1000) reached"), "ERROR_OTHER"},
      {Error::New("context deadline exceeded"), "ERROR_OTHER"},
  };
  for (const auto& c : cases) EXPECT_EQ(ClassifySnmpError(c.err), c.want) << c.err.Message();
}

// Fails the same item twice, with and without metadata. The "snmpMeta" envelope appears only in
// the first response; in the second the data is empty and its key is left out of the JSON as well.
TEST(SnmpFailure, ResponseCarriesTheEnvelopeOnlyWithMetadata) {
  QueryMetadata m;
  m.RequestCount = 3;
  m.Status = "ERROR_TIMEOUT";
  auto with = FailCollectionWithCode("ci-9", Error::New("device_import: boom"), m, kCodeSnmpFailed);
  EXPECT_EQ(with.Id, "ci-9");
  EXPECT_EQ(with.Status, "FAILED");
  ASSERT_TRUE(with.Error);
  EXPECT_EQ(with.Error->Code, 594);
  EXPECT_EQ(with.Error->Message, "device_import: boom");
  auto env = json::Parse(with.Data);
  ASSERT_TRUE(env.ok()) << with.Data;
  // Text() gives a number as it is written in the JSON, so the count is compared with a string.
  EXPECT_EQ(env->Find("snmpMeta")->Find("requestCount")->Text(), "3");
  EXPECT_EQ(env->Find("snmpMeta")->Find("status")->Text(), "ERROR_TIMEOUT");
  // Checks the unit as well as the presence of the time: a clock in milliseconds is beyond 1.7e12,
  // while the same moment in seconds would be about 1.7e9 and fail.
  EXPECT_GT(with.Time, 1'700'000'000'000);
  auto without = FailCollectionWithCode("ci-9", Error::New("x"), std::nullopt, 590);
  EXPECT_TRUE(without.Data.empty());
  EXPECT_EQ(json::Write(without.ToJson()).find("\"data\""), std::string::npos);
}

// A collection that answers what the test sets, and can cancel the run
// while it is inside.
struct Scripted {
  // The registered runner lives as long as the process and serves every test, so it cannot hold on
  // to one fixture. It reads these statics on each run instead, and a test sets them before it
  // calls Collect.
  static inline CollectResult answer;
  static inline Context::CancelFunc cancelInside;
  // A copy of what the last run received. The fixture does not clear it between tests, so a test
  // that wants to prove the runner was not called has to empty it first.
  static inline SnmpCollectParams seen;
};

// Registering a type twice is a fault, and the fixture's constructor runs once per test, so the
// registration is guarded. Callers can therefore call this freely, and each test also works when
// run alone.
void RegisterScripted() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterSnmpCollection(
        "device_metrics",
        [](const ContextPtr&, const SnmpCollectParams& p) {
          // The parameters are recorded before the cancellation, so they are available however the
          // run ends. The answer is returned as a copy and stays in place for a further Collect in
          // the same test.
          Scripted::seen = p;
          if (Scripted::cancelInside) Scripted::cancelInside();
          return Scripted::answer;
        },
        &DeviceMetricsCmdStats);
  });
}

// Starts each test from the same shared state: trace on, no cancellation, and a successful answer
// with a small document. Without this reset a test would inherit what the previous one left in the
// statics. The log capture is a member, so it is already in place when the constructor's body runs
// and covers the whole test.
class SnmpCollectTest : public ::testing::Test {
 protected:
  SnmpCollectTest() {
    RegisterScripted();
    SetSnmpTrace(true);
    Scripted::answer = CollectResult{};
    Scripted::answer.Response.Id = "ci-1";
    Scripted::answer.Response.Status = "OK";
    Scripted::answer.Response.Data = R"({"value":1})";
    // An empty function tests as false in the runner, which then leaves the context alone.
    Scripted::cancelInside = nullptr;
  }
  // Puts back the process-wide switch for tests outside this fixture, even when a failed ASSERT
  // leaves a test early.
  ~SnmpCollectTest() override { SetSnmpTrace(true); }
  std::unique_ptr<Collector> Make(const std::string& params, const std::string& creds) {
    auto p = Item(params, "SNMP", creds);
    // Traces are written at debug level, so the logger has to let that level through for the trace
    // tests to see anything.
    p.Logger = GetOrCreateLogger("snmp test", Level::Debug);
    // Any value would do; an int is easy to recognize when it arrives in the run, and its presence
    // shows in the request trace as "hasPrevState":true.
    p.PrevState = 7;
    auto c = NewSnmpCollector(p);
    EXPECT_TRUE(c.ok()) << c.error().Message();
    return std::move(c.value());
  }
  ::zv::testing::LogCapture logs;
};

// Follows each input to the runner: the raw type parameters, the tuning, the target, the previous
// state and the credentials. The community arrives unredacted, since redaction concerns only the
// trace.
TEST_F(SnmpCollectTest, HandsTheRunItsParametersAndReturnsItsAnswer) {
  auto c = Make(R"({"type":"device_metrics","typeParams":{"cpu":true}})", R"({"community":"c0mmunity-s3cret"})");
  auto r = c->Collect(Context::Background());
  EXPECT_FALSE(r.Err);
  EXPECT_EQ(r.Response.Data, R"({"value":1})");
  EXPECT_EQ(Scripted::seen.CollectionParams, R"({"cpu":true})");
  // The item has no "generalParams" at all, and the run still receives the default of 25.
  EXPECT_EQ(Scripted::seen.Params.MaxRepetitions, 25);
  EXPECT_EQ(Scripted::seen.Target.Port, 1161);
  EXPECT_EQ(std::any_cast<int>(Scripted::seen.PrevState), 7);
  EXPECT_EQ(Scripted::seen.Auth.Community, "c0mmunity-s3cret");
}

// The context is cancelled while the collection is inside its run, and the collection then answers
// "FAILED". Collect must drop that answer: the caller gets the context's error, an empty response
// and no state, so a cancelled run is not reported as a failure of the device.
TEST_F(SnmpCollectTest, ACancelledRunGivesTheContextErrorWhateverTheCollectionAnswered) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  Scripted::cancelInside = cancel;
  Scripted::answer.Response.Status = "FAILED";
  // The counters belong to the process and other tests may have raised them, so the check is on
  // the difference and not on the value.
  const uint64_t before = DeviceMetricsCmdStats.FailedCancel;
  auto r = Make(R"({"type":"device_metrics"})", R"({"community":"c"})")->Collect(ctx);
  EXPECT_TRUE(r.Err.Is(ErrCanceled()));
  EXPECT_TRUE(r.Response.Id.empty());
  EXPECT_FALSE(r.State.has_value());
  EXPECT_EQ(DeviceMetricsCmdStats.FailedCancel, before + 1);
}

// A port beyond UDP's range is refused (594), never polled on another one;
// the collection is not run.
TEST_F(SnmpCollectTest, ATargetPortBeyond65535IsRefused) {
  // 65536 is the first value out of range. Cut to 16 bits, these ports would become 0, 4464 and 0,
  // so a mere narrowing would poll some other port. The last one is beyond 32 bits too, which is
  // why the shift is done on an int64_t.
  for (int64_t port : {int64_t{65536}, int64_t{70000}, int64_t{1} << 40}) {
    SCOPED_TRACE(port);
    auto p = Item(R"({"type":"device_metrics"})");
    p.Target.Port = port;
    // Clears what an earlier run or loop step recorded; the empty id checked below proves
    // something only if it was empty before.
    Scripted::seen = {};
    auto c = NewSnmpCollector(p);
    // The factory lets the port through. The refusal comes from Collect, as a failed response for
    // the item and not as an error.
    ASSERT_TRUE(c.ok());
    auto r = c.value()->Collect(Context::Background());
    EXPECT_FALSE(r.Err);
    EXPECT_EQ(r.Response.Status, "FAILED");
    ASSERT_TRUE(r.Response.Error);
    EXPECT_EQ(r.Response.Error->Code, 594);
    EXPECT_EQ(r.Response.Error->Message, fmt::format("snmp: target port {} is out of range (1-65535)", port));
    EXPECT_TRUE(Scripted::seen.Ci.Id.empty());  // never reached the collection
  }
  // The upper bound itself is allowed: the run reaches the scripted collection, whose answer "OK"
  // comes back.
  auto p = Item(R"({"type":"device_metrics"})");
  p.Target.Port = 65535;
  EXPECT_EQ(NewSnmpCollector(p).value()->Collect(Context::Background()).Response.Status, "OK");
}

// The type is a known one, so the factory makes the collector, and the lookup of the runner fails
// only in Collect. The separate code 590 keeps this apart from 594, which stands for a run that
// failed or was refused.
TEST_F(SnmpCollectTest, ATypeWithoutARunnerFailsWith590) {
  auto r = Make(R"({"type":"custom_oid"})", R"({"community":"c"})")->Collect(Context::Background());
  EXPECT_FALSE(r.Err);
  EXPECT_EQ(r.Response.Status, "FAILED");
  ASSERT_TRUE(r.Response.Error);
  EXPECT_EQ(r.Response.Error->Code, 590);
  EXPECT_EQ(r.Response.Error->Message, "snmp: no runner registered for type \"custom_oid\" (build/import bug)");
}

// Runs once with v3 and once with v2c credentials, so that both passphrases and the community pass
// through the trace. The security name is expected to stay visible. The secrets are unusual
// strings, so finding one in the log can only mean that it leaked.
TEST_F(SnmpCollectTest, TraceShowsRequestAndResponseWithoutSecretsAndFollowsTheSwitch) {
  const std::string v3 =
      R"({"version":"3","v3":{"securityLevel":"authPriv","securityName":"u1","authProtocol":"SHA256","authPass":"auth-s3cret","privProtocol":"AES128","privPass":"priv-s3cret"}})";
  ASSERT_FALSE(Make(R"({"type":"device_metrics"})", v3)->Collect(Context::Background()).Err);
  ASSERT_FALSE(Make(R"({"type":"device_metrics"})", R"({"community":"c0mmunity-s3cret"})")->Collect(Context::Background()).Err);
  std::string text = logs.Text();
  EXPECT_NE(text.find(R"("msg":"SNMP request trace")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("msg":"SNMP response trace")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("payload":{"value":1})"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("securityName":"u1")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("hasPrevState":true)"), std::string::npos) << text;
  for (const char* secret : {"auth-s3cret", "priv-s3cret", "c0mmunity-s3cret"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;

  SetSnmpTrace(false);
  // Taken before the third run. The capture keeps growing, so an unchanged count of lines
  // afterwards means that the run logged nothing at all with the switch off.
  const size_t lines = std::count(text.begin(), text.end(), '\n');
  ASSERT_FALSE(Make(R"({"type":"device_metrics"})", v3)->Collect(Context::Background()).Err);
  text = logs.Text();
  EXPECT_EQ(size_t(std::count(text.begin(), text.end(), '\n')), lines);
}

// A payload too large to trace whole shows its size, the element counts of
// its lists and its redacted start: the request as well as the answer.
TEST_F(SnmpCollectTest, TraceOfALargePayloadIsItsSizeShapeAndStart) {
  // Both lists are well over the 64 KiB limit: the numbers make 488,890 digits plus 99,999 commas,
  // or 588,889 bytes, and the strings make 20,000 times 9 bytes plus 19,999 commas, or 199,999
  // bytes.
  std::string numbers, strings;
  for (int i = 0; i < 100000; ++i) numbers += (i ? "," : "") + std::to_string(i);
  // Each element holds a comma, brackets, a brace and an escaped quote. A count that looked at
  // separators without following strings and escapes would not come to 20,000.
  for (int i = 0; i < 20000; ++i) strings += (i ? "," : "") + std::string(R"("a,]\"[{")");
  const struct {
    const char* name;
    std::string data;
    // An object shows one count per member that is a list, and only its direct elements: "nested"
    // holds [1,2] and an object, so it counts 2, and the list inside that object is not shown.
    // "text" has brackets but is a string, so it is left out. A payload that is itself a list
    // shows a bare number.
    const char* items;  // payload_items as JSON; "" when absent
  } cases[] = {
      {"object with lists",
       R"({"target":"t","rows":[)" + numbers + R"(],"empty":[ ],"nested":[[1,2],{"a":[3]}],"text":"x,[y]"})",
       R"({"rows":100000,"empty":0,"nested":2})"},
      {"list of strings holding brackets, commas and quotes", "[" + strings + "]", "20000"},
      {"one long string", "\"" + std::string(100000, 'x') + "\"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scripted::answer.Response.Data = c.data;
    // The numbers also go into the type parameters, which makes the request too large to trace
    // whole. Every case thus checks both traces, while only the response differs from case to
    // case.
    ASSERT_FALSE(Make(R"({"type":"device_metrics","typeParams":{"indices":[)" + numbers + "]}}",
                      R"({"community":"c0mmunity-s3cret"})")
                     ->Collect(Context::Background())
                     .Err);
    const std::string text = logs.Text();
    EXPECT_EQ(text.find("c0mmunity-s3cret"), std::string::npos);
    // The capture spans all the cases, so the text still holds the lines of earlier ones.
    // Overwriting by label leaves the lines of the current case.
    std::map<std::string, json::Value> traces;  // the last line of each label
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      auto v = json::Parse(line);
      ASSERT_TRUE(v.ok()) << line.substr(0, 200);
      const std::string msg = v->Find("msg")->Text();
      if (msg != "SNMP request trace" && msg != "SNMP response trace") continue;
      // Bounds the whole line and not just the payload's start, for payloads of 100,000 bytes and
      // more.
      EXPECT_LT(line.size(), 16u * 1024) << msg;
      traces[msg] = v.value();
    }
    // Must stop the test on a mismatch, because operator[] below would otherwise create an empty
    // value for a missing label.
    ASSERT_EQ(traces.size(), 2u);
    for (const auto& [msg, v] : traces) {
      SCOPED_TRACE(msg);
      // The full payload and its summary exclude each other. "payload_items" is not required here,
      // since a payload that is one long string has no list to count.
      EXPECT_FALSE(v.Find("payload"));
      ASSERT_TRUE(v.Find("payload_bytes"));
      ASSERT_TRUE(v.Find("payload_start"));
    }
    const json::Value& answer = traces["SNMP response trace"];
    // The size is that of the answer's data, byte for byte. For the request only a lower bound is
    // checked further down, because its payload holds more than the numbers.
    EXPECT_EQ(answer.Find("payload_bytes")->GetUint64().value(), c.data.size());
    const json::Value* items = answer.Find("payload_items");
    EXPECT_EQ(items ? json::Write(*items) : "", c.items);
    const std::string& start = answer.Find("payload_start")->Text();
    EXPECT_GT(start.size(), 1000u);
    // The scripted answers contain nothing to redact, so the start has to be an unchanged prefix
    // of the data. The check on its length before this one keeps an empty start from passing.
    EXPECT_TRUE(c.data.starts_with(start)) << start.substr(0, 100);
    EXPECT_GT(traces["SNMP request trace"].Find("payload_bytes")->GetUint64().value(), numbers.size());
  }
}

// A device for RunSnmpCollection: a session that may fail to be made or to
// connect, and counts how often it is closed. The queries never send.
class ScriptedSessions : public SnmpSessionFactory {
 public:
  Error makeErr, connectErr;
  // Shared with the session and not stored in it: the session belongs to the client and is gone by
  // the time a test reads the count.
  std::shared_ptr<int> closes = std::make_shared<int>(0);

  // The errors are read when a session is made, so a test has to set them before it starts the
  // run. A makeErr ends the run before there is any session.
  Result<std::unique_ptr<SnmpSession>> NewSession(const ClientConfig&) const override {
    if (makeErr) return makeErr;
    return std::unique_ptr<SnmpSession>(std::make_unique<Session>(connectErr, closes));
  }

 private:
  struct Session : SnmpSession {
    Session(Error c, std::shared_ptr<int> n) : connectErr(std::move(c)), closes(std::move(n)) {}
    Error Connect() override { return connectErr; }
    // Counts the calls and does not just set a flag, so closing twice would show as 2.
    void Close() override { ++*closes; }
    std::string EngineID() const override { return ""; }
    Result<snmp::Pdu> Get(const ContextPtr&, snmp::OidList) override { return Unused(); }
    Result<snmp::Pdu> GetNext(const ContextPtr&, snmp::OidList) override { return Unused(); }
    Result<snmp::Pdu> GetBulk(const ContextPtr&, snmp::OidList, uint8_t, uint32_t) override { return Unused(); }
    // An error and not an empty answer, so that a query sent by mistake would not pass for a
    // successful one.
    static Error Unused() { return Error::New("the scripted device sends nothing"); }
    Error connectErr;
    std::shared_ptr<int> closes;
  };
};

// Every way out of the run the collections share: what the response, the
// state and the counters show, and that a connected client is closed.
TEST(SnmpRun, EveryWayOutAnswersCountsAndClosesTheClient) {
  // The state tells which way the run went: 1 is the one kept for a client that cannot be built or
  // connected, 2 comes from the failed queries, 3 from the answer, and 0 stands for none. No case
  // uses 0 as a real state, so the two cannot be confused.
  struct {
    const char* name;
    Error makeErr, connectErr;
    SnmpQueryOutcome outcome;  // what the queries come to, when they run
    std::string status, message, data;
    int state;  // the state handed back; 0 for none
    bool queried;
    int closes;
  } cases[] = {
      {"client cannot be made", Error::New("no socket"), Error(), {}, "FAILED", "probe: build client: no socket", "", 1,
       false, 0},
      {"client cannot connect", Error(), Error::New("connection refused"), {}, "FAILED",
       "probe: connect: connection refused", "", 1, false, 0},
      {"queries fail", Error(), Error(), {Error::New("request timeout (after 1 retries)"), "query: uptime", 2, nullptr},
       "FAILED", "probe: query: uptime: request timeout (after 1 retries)",
       R"j({"status":"ERROR_TIMEOUT","errorMessage":"request timeout (after 1 retries)"})j", 2, true, 1},
      {"queries fail without a state", Error(), Error(), {Error::New("snmpv3: authentication failure"), "query", {}, nullptr},
       "FAILED", "probe: query: snmpv3: authentication failure",
       R"({"status":"ERROR_CREDS","errorMessage":"snmpv3: authentication failure"})", 0, true, 1},
      {"queries answer", Error(), Error(),
       {Error(), "query", {},
        [](const QueryMetadata& meta) {
          // The answer copies the status out of the metadata it is given. The expected "OK"
          // therefore shows that the metadata was final before the answer was asked for.
          json::Value d = json::Value::MakeObject();
          d.Set("value", 1).Set("status", meta.Status);
          return SnmpAnswer{d, 3};
        }},
       "OK", "", R"({"value":1,"status":"OK"})", 3, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sessions = std::make_shared<ScriptedSessions>();
    sessions->makeErr = c.makeErr;
    sessions->connectErr = c.connectErr;
    SnmpCollectParams p;
    p.Ci = CollectionItem{"name-1", "ci-1", "SNMP", ""};
    p.Target = SnmpTarget{"192.0.2.1", 161, "udp"};
    p.Auth.Version = "2c";
    p.Auth.Community = "public";
    p.Params.ApplyDefaultsIfUnset();
    p.Sessions = sessions;
    // Fresh for each case, as is the session factory, so the counts below can be compared with
    // plain numbers.
    CommandStats stats;
    // "probe" is the prefix of the failure messages, which are put together as type, stage and
    // error: "probe" + "query: uptime" + the error's text gives "probe: query: uptime: request
    // timeout (after 1 retries)".
    const SnmpCollectionRun run{"probe", &stats, {}, 1};
    bool queried = false;
    CollectResult r = RunSnmpCollection(p, run, [&](RunnerClient&, const Logger&) {
      queried = true;
      return c.outcome;
    });
    EXPECT_FALSE(r.Err);
    EXPECT_EQ(r.Response.Id, "ci-1");
    EXPECT_EQ(r.Response.Status, c.status);
    EXPECT_EQ(r.Response.Error ? r.Response.Error->Message : "", c.message);
    EXPECT_EQ(r.Response.Error ? r.Response.Error->Code : 0, c.message.empty() ? 0 : kCodeSnmpFailed);
    // Three shapes of data: none when the run ended before its queries, the collection's own
    // document on success, and the metadata envelope when the queries failed.
    if (c.data.empty()) {
      EXPECT_TRUE(r.Response.Data.empty()) << r.Response.Data;
    } else if (c.status == "OK") {
      EXPECT_EQ(r.Response.Data, c.data);
    } else {
      // The envelope with the metadata of the failed queries.
      auto d = json::Parse(r.Response.Data);
      ASSERT_TRUE(d.ok()) << r.Response.Data;
      const json::Value* meta = d->Find("snmpMeta");
      ASSERT_TRUE(meta) << r.Response.Data;
      // The metadata has further fields, such as the request count, which this test does not fix.
      // Only the two that depend on the queries' error are copied, in the order in which the
      // expected text has them.
      json::Value shown = json::Value::MakeObject();
      shown.Set("status", *meta->Find("status")).Set("errorMessage", *meta->Find("errorMessage"));
      EXPECT_EQ(json::Write(shown), c.data);
    }
    EXPECT_EQ(r.State.has_value() ? std::any_cast<int>(r.State) : 0, c.state);
    EXPECT_EQ(queried, c.queried);
    // A client that connected is closed exactly once, whether its queries failed or not; one that
    // was not made or did not connect is not closed.
    EXPECT_EQ(*sessions->closes, c.closes);
    // The request counts even when no client could be made, so in each case requests equal
    // successes plus failures.
    EXPECT_EQ(stats.Requests, 1u);
    EXPECT_EQ(stats.Success, c.status == "OK" ? 1u : 0u);
    EXPECT_EQ(stats.Failed, c.status == "OK" ? 0u : 1u);
  }
}

// The session cannot be made, so the run ends right after its start, and the line must still be
// there: it is logged before the client is built. The closing brace in the expected text makes
// "n_oids" the last field, after those that every run logs.
TEST(SnmpRun, StartLineCarriesTheCollectionsFieldsAfterTheRuns) {
  ::zv::testing::LogCapture logs;
  auto sessions = std::make_shared<ScriptedSessions>();
  sessions->makeErr = Error::New("no socket");
  SnmpCollectParams p;
  p.Ci = CollectionItem{"name-1", "ci-1", "SNMP", ""};
  p.Target = SnmpTarget{"192.0.2.1", 161, "udp"};
  p.Sessions = sessions;
  p.Log = GetOrCreateLogger("snmp run test", Level::Debug);
  CommandStats stats;
  const SnmpCollectionRun run{"probe", &stats, {F("n_oids", 3)}, {}};
  (void)RunSnmpCollection(p, run, [](RunnerClient&, const Logger&) { return SnmpQueryOutcome{}; });
  EXPECT_TRUE(logs.Contains(
      R"("msg":"starting collection","service":"snmp run test","collector":"snmp","snmp_type":"probe","ci_id":"ci-1","target":"192.0.2.1","n_oids":3})"))
      << logs.Text();
}

// The counter names come from the stats that RegisterScripted passes along. The registration is
// repeated here, guarded, because this test does not use the fixture and may run alone.
TEST(SnmpRegistry, CountersPerTypeAndFaultsOnMisuse) {
  RegisterScripted();
  const std::string meta = json::Write(SnmpCollectorCounterDb()->MarshalMeta());
  for (const char* name : {"device_metrics.requests", "device_metrics.success", "device_metrics.failed",
                           "device_metrics.failedCancel"})
    EXPECT_NE(meta.find(std::string("\"") + name + "\""), std::string::npos) << name << " in " << meta;
  // A usable runner, so that the first two faults below can come only from the type: one already
  // taken, one empty. The null stats are allowed and not the cause. The third call has a good type
  // and an empty runner.
  auto run = [](const ContextPtr&, const SnmpCollectParams&) { return CollectResult{}; };
  EXPECT_THROW(RegisterSnmpCollection("device_metrics", run, nullptr), Fault);
  EXPECT_THROW(RegisterSnmpCollection("", run, nullptr), Fault);
  EXPECT_THROW(RegisterSnmpCollection("x", nullptr, nullptr), Fault);
}

}  // namespace
}  // namespace zv
