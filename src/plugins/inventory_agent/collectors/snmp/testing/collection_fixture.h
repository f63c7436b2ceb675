#pragma once
// The fixture of the SNMP collections' tests: one collection run as the task
// engine makes and runs it (an "SNMP" item made by the collector's factory,
// v2c credentials, one retry), against a recorded device behind the
// in-memory agent, with the run's log lines captured.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/testutil.h"
#include "json/json.h"
#include "plugins/inventory_agent/collectors/snmp/framework/snmp_collector.h"
#include "plugins/inventory_agent/collectors/snmp/testing/snmprec_agent.h"

namespace zv::testing {

// Which collection a test runs, and the item and target its runs carry.
struct CollectionUnderTest {
  std::string Type;    // the collection's type, e.g. "custom_oid"
  std::string ItemId;  // the collection item's id, which responses carry
  std::string Host;    // the target's host, which documents report
};

// A run that fails, for a table of cases: the item's typeParams, the
// device's failure (every request after the failAfter-th gets failWith;
// none when it is empty), the response's message, the status of the
// metadata it carries ("" when the response has no data) and whether the
// run counts as a request and a failure of the collection.
struct FailureCase {
  const char* name;
  std::string params;
  uint64_t failAfter;
  Error failWith;
  std::string message;
  const char* metaStatus;
  bool counted;
};

class SnmpCollectionTest : public ::testing::Test {
 protected:
  // The collection itself is registered by the test (its Register...).
  explicit SnmpCollectionTest(CollectionUnderTest c);

  // The recording parsed; a recording that does not parse fails the test.
  static std::shared_ptr<SnmprecTable> Recording(std::string_view snmprec);
  // A new agent over the table, for the runs from now on.
  void Serve(std::shared_ptr<const SnmprecTable> table);
  // A new agent over the recording.
  void Load(std::string_view snmprec);

  // One run of an item of the collection: typeParams is the raw JSON of the
  // item's "typeParams" ("": none), prev the state of the item's last run,
  // port the target's (0: none).
  CollectResult Run(const std::string& typeParams, CollectorState prev = {}, int64_t port = 0);

  // The outcome of a run in one line: the response's status, then its
  // error's code and message when it has one ("FAILED 594: ..."); the run's
  // own error instead when it gave one.
  static std::string Outcome(const CollectResult& r);
  // The response's document parsed; data that does not parse fails the test.
  static json::Value Data(const CollectResult& r);
  // An object's keys in document order; none for anything else.
  static std::vector<std::string> Keys(const json::Value& o);

  LogCapture logs;
  std::shared_ptr<SnmprecSessionFactory> agent;

 private:
  CollectionUnderTest collection_;
};

}  // namespace zv::testing
