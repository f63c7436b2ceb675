/*
 * Builds a collector item from JSON text, runs it once against the recorded agent and reduces the
 * result to forms a test can compare. Load or Serve sets the agent, which Run then passes to the
 * collector as its session factory, so one of them has to come before a run that needs the device.
 * The agent stays in place between runs, so its request count adds up until the next Load or
 * Serve.
 */
#include "plugins/inventory_agent/collectors/snmp/testing/collection_fixture.h"

#include <utility>

namespace zv::testing {

SnmpCollectionTest::SnmpCollectionTest(CollectionUnderTest c) : collection_(std::move(c)) {
  RegisterSnmpCollector();
}

std::shared_ptr<SnmprecTable> SnmpCollectionTest::Recording(std::string_view snmprec) {
  auto t = SnmprecTable::Parse(snmprec);
  EXPECT_TRUE(t.ok()) << t.error().Message();
  // A bad recording has already failed the test; the empty table only lets it go on without a null
  // pointer.
  return std::make_shared<SnmprecTable>(t.ok() ? std::move(t.value()) : SnmprecTable());
}

void SnmpCollectionTest::Serve(std::shared_ptr<const SnmprecTable> table) {
  agent = std::make_shared<SnmprecSessionFactory>(std::move(table));
}

void SnmpCollectionTest::Load(std::string_view snmprec) { Serve(Recording(snmprec)); }

CollectResult SnmpCollectionTest::Run(const std::string& typeParams, CollectorState prev, int64_t port) {
  // The object is left open here so that typeParams can be spliced in raw before the closing
  // brace.
  const std::string head = R"({"type":")" + collection_.Type + R"(","generalParams":{"retries":1})";
  CollectFactoryParams p;
  p.Ci = CollectionItem{collection_.Type, collection_.ItemId, "SNMP",
                        typeParams.empty() ? head + "}" : head + R"(,"typeParams":)" + typeParams + "}"};
  p.Target = Target{collection_.Host, port, "udp"};
  p.Auth = Auth{"SNMP", R"({"version":"2c","community":"public"})"};
  p.PrevState = std::move(prev);
  p.Logger = GetOrCreateLogger(collection_.Type + " test", Level::Debug);
  p.Services.SnmpSessions = agent;
  auto c = NewSnmpCollector(p);
  EXPECT_TRUE(c.ok()) << c.error().Message();
  if (!c.ok()) return {};
  return c.value()->Collect(Context::Background());
}

std::string SnmpCollectionTest::Outcome(const CollectResult& r) {
  // The run's own error comes first, since the response's status would hide it.
  if (r.Err) return "run error: " + r.Err.Message();
  if (!r.Response.Error) return r.Response.Status;
  return r.Response.Status + " " + std::to_string(r.Response.Error->Code) + ": " + r.Response.Error->Message;
}

json::Value SnmpCollectionTest::Data(const CollectResult& r) {
  auto v = json::Parse(r.Response.Data);
  EXPECT_TRUE(v.ok()) << r.Response.Data;
  return v.ok() ? v.value() : json::Value();
}

std::vector<std::string> SnmpCollectionTest::Keys(const json::Value& o) {
  std::vector<std::string> out;
  if (o.IsObject())
    for (const auto& [k, _] : o.AsObject()) out.push_back(k);
  return out;
}

}  // namespace zv::testing
