#pragma once
// An in-memory SNMP agent for the collections' tests, fed from .snmprec
// files (the recordings snmpsim serves; tests/lab/gen_*.py write them). A
// test hands the factory to NewClient in place of the engine's UDP session,
// so a collection talks to a recorded device without a network. The table
// is shared read-only between sessions; each session is used by one thread
// at a time (the collection's), while the factory's failure setting and
// request count may be touched from any thread.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "plugins/inventory_agent/collectors/snmp/client.h"
#include "snmp/ber.h"

namespace zv::testing {

// OID -> value, in OID order, parsed from snmprec text: one "oid|tag|value"
// record a line, where tag is the BER type number (2 Integer, 4 OctetString,
// 5 Null, 6 OID, 64 IpAddress, 65 Counter32, 66 Gauge32, 67 TimeTicks,
// 68 Opaque, 70 Counter64) with an "x" suffix when the value is hex ("4x",
// "64x", "68x") or "e" when it is a Python-escaped string; blank lines and
// lines starting with # are skipped, and each line is stripped of white
// space at both ends, as snmpsim does. Records may come in any order
// (snmpsim itself needs them sorted; the generators sort). Values are kept
// exactly as the engine decodes them from the wire: IpAddress as its four
// raw octets, OIDs as dotted text with a leading dot, Opaque floats as
// OpaqueFloat/OpaqueDouble.
class SnmprecTable {
 public:
  using Oid = std::vector<uint32_t>;

  static Result<SnmprecTable> Parse(std::string_view text);  // error names the bad line
  static Result<SnmprecTable> Load(const std::string& path);
  // Adds or replaces the record (its name becomes `oid`); a malformed OID is
  // a fault of the test.
  void Set(const std::string& oid, snmp::VarBind vb);
  void Erase(const std::string& oid);
  size_t Size() const { return records_.size(); }

  // The record at `name`, or null.
  const snmp::VarBind* Find(const Oid& name) const;
  // The first record after `name` in OID order, or null at the end.
  const snmp::VarBind* Next(const Oid& name) const;
  // The exception a GET of a missing `name` gets. The table knows no MIB, so
  // the name's object type is taken to exist when the table holds another
  // instance of it, a record as long as the name that shares every arc but
  // the last (sysName.1, ifDescr.99), or when the name is a scalar object
  // whose .0 exists (sysName, as net-snmp answers): noSuchInstance then,
  // noSuchObject otherwise (sysFoo.0, a column the device lacks, a group).
  // A missing row of a table indexed by several arcs may read as
  // noSuchObject. (snmpsim knows no object types and answers noSuchInstance
  // to every missing name.)
  uint8_t MissingException(const Oid& name) const;
  const std::map<Oid, snmp::VarBind>& Records() const { return records_; }

 private:
  std::map<Oid, snmp::VarBind> records_;
};

// One agent session over a table: Get, GetNext and GetBulk answered exactly
// as an RFC 3416 agent would (noSuchObject / noSuchInstance on GET,
// endOfMibView past the end), in full: GETBULK answers carry every
// repetition asked for, also after every column has reached endOfMibView,
// up to kMaxAnswerVarbinds (more than any agent fits in one message). The
// request checks are the engine's: at most snmp::Session::kMaxOids names,
// well-formed OIDs, a connected session, a context still running.
// Failure injection: FailAfter(n, error) makes every request of a session
// after its n-th return `error` (Error::New("request timeout (after 2
// retries)") is a device that stops answering halfway).
class SnmprecSessionFactory : public SnmpSessionFactory {
 public:
  static constexpr size_t kMaxAnswerVarbinds = 10000;

  explicit SnmprecSessionFactory(std::shared_ptr<const SnmprecTable> table);
  // The configuration is not checked: every community and user is answered.
  Result<std::unique_ptr<SnmpSession>> NewSession(const ClientConfig& cfg) const override;
  // Applies to sessions made from now on; a call with an empty (ok) error
  // turns the failure off. Thread-safe.
  void FailAfter(uint64_t requests, Error err);
  // Requests answered (not failed) by all sessions of this factory.
  uint64_t Requests() const;
  // What EngineID() of later sessions returns (default "").
  void SetEngineId(std::string id);

 private:
  std::shared_ptr<const SnmprecTable> table_;
  std::shared_ptr<std::atomic<uint64_t>> answered_;
  mutable std::mutex mu_;
  uint64_t failAfter_ = 0;
  Error failWith_;
  std::string engineId_;
};

// The answers themselves, for tests that build their own sessions.
snmp::Pdu AnswerGet(const SnmprecTable& table, const std::vector<SnmprecTable::Oid>& names);
snmp::Pdu AnswerGetNext(const SnmprecTable& table, const std::vector<SnmprecTable::Oid>& names);
snmp::Pdu AnswerGetBulk(const SnmprecTable& table, const std::vector<SnmprecTable::Oid>& names, uint32_t nonRepeaters,
                        uint32_t maxRepetitions);

}  // namespace zv::testing
