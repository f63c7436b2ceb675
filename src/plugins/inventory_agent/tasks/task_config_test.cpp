/*
 * Checks task definitions from JSON text through validation, comparison and grouping, then the
 * JSON written for results and the publisher defaults. Periodic builds definitions directly in
 * memory, while Decode goes through the parser, so the tests can tell a member that is missing
 * from one that is empty. The tests share no state, and the tables put a label or the input into
 * the failure output. Error texts and marshalled results are compared as whole strings, so a
 * change of wording or member order breaks them.
 */
#include "plugins/inventory_agent/tasks/task_config.h"

#include <gtest/gtest.h>

namespace zv {
namespace {

// Has no collection list, yet validation accepts it, as the sweep in ValidationMessages shows.
// Fields not set here keep their defaults.
TaskConfig Periodic(const std::string& id, int64_t cadence) {
  TaskConfig t;
  t.Id = id;
  t.TaskType = kTaskTypePeriodic;
  t.CadenceSec = cadence;
  return t;
}

// The rows separate the three cadence rules. 90 divides 3600 exactly, so just the whole-minute
// rule can refuse it; 420 is seven whole minutes but 3600 / 420 leaves 240 over; 7200 fails the
// same division because it is longer than the hour.
TEST(TaskDefinition, ValidationMessages) {
  struct {
    std::string type;
    int64_t cadence, timeout;
    const char* want;  // "" for valid
  } cases[] = {
      {"periodic", 59, 0, "task t1 cadenceSec must be at least 60 seconds"},
      {"periodic", 90, 0, "task t1 cadenceSec must be a whole-minute multiple"},
      {"periodic", 420, 0, "task t1 cadenceSec must divide one hour exactly"},
      {"periodic", 7200, 0, "task t1 cadenceSec must divide one hour exactly"},
      {"periodic", 3600, 0, ""},
      {"periodic", 60, 0, ""},
      {"periodic", 0, 0, "task t1 cadenceSec must be at least 60 seconds"},
      {"trigger", 0, 0, "task t1 timeoutSec must be positive for trigger tasks"},
      {"trigger", 60, -5, "task t1 timeoutSec must be positive for trigger tasks"},
      {"trigger", 59, 30, ""},  // a trigger's cadence is not looked at
      {"Periodic", 60, 0, "task t1 has unsupported taskType Periodic"},
      {"", 60, 0, "task t1 has unsupported taskType "},
  };
  for (const auto& c : cases) {
    TaskConfig t = Periodic("t1", c.cadence);
    t.TaskType = c.type;
    t.TimeoutSec = c.timeout;
    // A valid definition gives an error object whose Message() is empty, so one comparison serves
    // both the accepted and the refused rows.
    EXPECT_EQ(t.ValidateDefinition().Message(), c.want) << c.type << " " << c.cadence << " " << c.timeout;
  }
  // Every cadence that passes divides an hour in whole minutes.
  std::vector<int64_t> accepted;
  for (int64_t s = 1; s <= 7200; ++s)
    if (!Periodic("x", s).ValidateDefinition()) accepted.push_back(s);
  // In minutes these are the twelve divisors of 60. The sweep runs on to 7200 to show that nothing
  // above one hour gets through.
  EXPECT_EQ(accepted, (std::vector<int64_t>{60, 120, 180, 240, 300, 360, 600, 720, 900, 1200, 1800, 3600}));
}

TaskConfig Decode(const std::string& text) {
  auto v = json::Parse(text, json::kMaxDepth, true);
  EXPECT_TRUE(v.ok()) << text;
  TaskConfig t;
  EXPECT_FALSE(t.FromJson(*v)) << text;
  return t;
}

TEST(TaskDefinition, RawMembersKeptByteForByte) {
  // The uneven spacing here, and the key order and 2.50 in params, would be lost if the members
  // were parsed and written again, so they prove that the raw text is kept.
  const std::string creds = R"({ "community" : "s3cret",  "version":"2c" })";
  const std::string params = R"({"b": 2,   "a": [1, 2.50]})";
  TaskConfig t = Decode(R"({"taskId":"t1","taskName":"n","taskType":"periodic","cadenceSec":300,"layer":-2,
      "target":{"host":"10.0.0.1","port":161,"protocol":"udp"},
      "auth":{"type":"SNMP","credentials":)" + creds + R"(},
      "collectionTaskList":[{"name":"sys","id":"c1","type":"SNMP","params":)" + params + R"(}]})");
  EXPECT_EQ(t.Auth.Credentials, creds);
  // Must stop the test on failure, because the next line dereferences the list.
  ASSERT_TRUE(t.CollectionItems);
  EXPECT_EQ((*t.CollectionItems)[0].Params, params);
  EXPECT_EQ(t.Layer, -2);
  EXPECT_EQ(t.Target.Port, 161);
  // Written back, the raw members are the same bytes; zero fields are left out.
  std::string out = json::Write(t.ToJson());
  EXPECT_NE(out.find(R"("credentials":)" + creds), std::string::npos) << out;
  EXPECT_NE(out.find(R"("params":)" + params), std::string::npos) << out;
  EXPECT_EQ(out.find("timeoutSec"), std::string::npos);
  // The printable form never shows the credentials.
  EXPECT_EQ(t.Auth.String(), "{Type:SNMP Credentials:<redacted>:len=" + std::to_string(creds.size()) + "}");
  // The length counts the raw JSON text: ten characters plus the two quotes gives 12.
  EXPECT_EQ((Auth{"BASIC_AUTH", "\"user:pass!\""}).String(), "{Type:BASIC_AUTH Credentials:<redacted>:len=12}");
  // With no credentials there is nothing to redact, so neither the marker nor a length is printed.
  EXPECT_EQ((Auth{"BASIC_AUTH", ""}).String(), "{Type:BASIC_AUTH Credentials:}");

  // Wrong types are decoding errors, not silent zeros.
  for (const char* bad : {R"({"cadenceSec":"60"})", R"({"cadenceSec":60.5})", R"({"collectionTaskList":{}})",
                          R"({"target":{"port":"161"}})"}) {
    TaskConfig x;
    EXPECT_TRUE(x.FromJson(*json::Parse(bad))) << bad;
  }
}

// Each row rewrites one piece of base and compares the result with base. Raw members may differ in
// white space but not in key order, which matters to the scheduler: a periodic definition that
// compares unequal gets a new Task object.
TEST(TaskDefinition, Equality) {
  const std::string base = R"({"taskId":"t1","taskType":"periodic","cadenceSec":60,
      "auth":{"type":"SNMP","credentials":{"a":1,"b":2}},
      "collectionTaskList":[{"id":"c1","type":"test","params":{"label":"x"}}]})";
  struct {
    const char* what;
    std::string from, to;
    bool equal;
  } cases[] = {
      {"white space in credentials", R"({"a":1,"b":2})", R"({ "a" : 1,
          "b": 2 })", true},
      {"key order in credentials", R"({"a":1,"b":2})", R"({"b":2,"a":1})", false},
      {"white space in params", R"({"label":"x"})", R"({ "label" : "x" })", true},
      {"params value", R"({"label":"x"})", R"({"label":"y"})", false},
      {"collection list emptied", R"("collectionTaskList":[{"id":"c1","type":"test","params":{"label":"x"}}])",
       R"("collectionTaskList":[])", false},
      {"collection list removed", R"("collectionTaskList":[{"id":"c1","type":"test","params":{"label":"x"}}])",
       R"("other":1)", false},
      {"layer", R"("cadenceSec":60)", R"("cadenceSec":60,"layer":1)", false},
  };
  for (const auto& c : cases) {
    std::string other = base;
    auto pos = other.find(c.from);
    // Without this check a row whose search text is not in base could not be applied, and replace
    // would be called with an invalid position.
    ASSERT_NE(pos, std::string::npos) << c.what;
    other.replace(pos, c.from.size(), c.to);
    EXPECT_EQ(taskDefinitionsEqual(Decode(base), Decode(other)), c.equal) << c.what;
  }
  // Absent lists on both sides are equal; absent against empty is not.
  TaskConfig a = Periodic("t", 60), b = Periodic("t", 60);
  EXPECT_TRUE(taskDefinitionsEqual(a, b));
  // Makes the list present but without elements, which is a different definition from having no
  // list.
  b.CollectionItems.emplace();
  EXPECT_FALSE(taskDefinitionsEqual(a, b));

  EXPECT_TRUE(rawJSONEqual("", ""));
  EXPECT_FALSE(rawJSONEqual("", "null"));
  // Text that does not parse as JSON gets no white space tolerance: identical bytes are equal, and
  // one space against two is not.
  EXPECT_TRUE(rawJSONEqual("not json ", "not json "));
  EXPECT_FALSE(rawJSONEqual("not json", "not  json"));
}

// Of the five entries, a and b end up periodic and c a trigger. The entry d has the type weekly
// and lands in neither map, without an error.
TEST(TaskDefinition, PartitionAndCadenceStability) {
  std::vector<TaskConfig> list = {Periodic("a", 60), Periodic("b", 300), Periodic("a", 120)};
  TaskConfig trig;
  trig.Id = "c";
  trig.TaskType = kTaskTypeTrigger;
  trig.TimeoutSec = 5;
  list.push_back(trig);
  TaskConfig odd = Periodic("d", 60);
  odd.TaskType = "weekly";
  list.push_back(odd);
  auto [periodic, trigger] = partitionTasksByType(list);
  ASSERT_EQ(periodic.size(), 2u);
  EXPECT_EQ(periodic.at("a").CadenceSec, 120);  // the later one wins
  EXPECT_EQ(trigger.size(), 1u);
  // The copies do not share storage with the list.
  list[1].Name = "changed";
  EXPECT_EQ(periodic.at("b").Name, "");

  TaskMap current = {{"t1", Periodic("t1", 300)}, {"t2", Periodic("t2", 60)}};
  TaskMap next = {{"t1", Periodic("t1", 600)}};
  EXPECT_EQ(validateNoCadenceChangeForSameTaskID(current, next).Message(),
            "task t1 cadenceSec changed from 300 to 600; cadence changes require a new taskId");
  // Dropping t2 and adding t3 is allowed, since the rule concerns ids found in both maps.
  next = {{"t1", Periodic("t1", 300)}, {"t3", Periodic("t3", 600)}};
  EXPECT_FALSE(validateNoCadenceChangeForSameTaskID(current, next));
}

TEST(TaskResults, WrittenForTheBackend) {
  TaskResponse r;
  r.Id = "t1";
  // A response whose list was never set is written with null data, not with an empty array.
  EXPECT_EQ(r.Marshal(), R"({"id":"t1","data":null})");
  CollectionItemResponse ok;
  ok.Id = "c1";
  ok.Time = 1700000000000;
  ok.Status = kStatusOK;
  ok.Data = R"({"x":"<1>"})";
  CollectionItemResponse cancelled = ok;
  cancelled.Status = kStatusCancelled;
  // Empty data is left out of the output altogether, while the error is written even though its
  // code is 0.
  cancelled.Data.clear();
  cancelled.Error = ErrorResponse{0, "Collection cancelled before execution"};
  r.CollectionItemResponses = std::vector<CollectionItemResponse>{ok, cancelled};
  EXPECT_EQ(r.Marshal(),
            R"({"id":"t1","data":[{"id":"c1","time":1700000000000,"status":"OK","data":"{\"x\":\"\u003c1\u003e\"}"},)"
            R"({"id":"c1","time":1700000000000,"status":"CANCELLED","error":{"code":0,"message":"Collection cancelled before execution"}}]})");
}

TEST(TasksConfigDefaults, ReplaceWhatWasThere) {
  TasksConfig c;
  c.SetDefault("42");
  ASSERT_TRUE(c.Publisher && c.Publisher->TargetURL);
  auto url = c.Publisher->TargetURL->ParseUrl();
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(url.value(), "http://127.0.0.1:8778/data/unified-inventory/api/v2/inventory/remote-collection/data/42");
  EXPECT_EQ(c.Publisher->Method, "POST");
  // Changing two fields before the second call shows that SetDefault overwrites existing values
  // and does not just fill in missing ones.
  c.Publisher->Method = "PUT";
  c.Publisher->TargetURL->Port = 9;
  c.SetDefault("42");
  EXPECT_EQ(c.Publisher->Method, "POST");
  EXPECT_EQ(c.Publisher->TargetURL->Port, 8778);
}

}  // namespace
}  // namespace zv
