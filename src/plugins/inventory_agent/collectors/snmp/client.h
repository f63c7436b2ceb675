#pragma once
// One SNMP client per collection run: the protocol session plus request
// batching, caps on requests and walk sizes, an optional byte budget, and
// the accounting every collection reports as "snmpMeta".
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/gofmt.h"
#include "json/json.h"
#include "plugins/inventory_agent/collectors/snmp/rate_limiter.h"
#include "plugins/inventory_agent/collectors/snmp/snmp_config.h"
#include "plugins/inventory_agent/collectors/snmp/snmp_pdu.h"
#include "snmp/ber.h"
#include "snmp/session.h"

namespace zv {

struct ClientConfig {
  std::string Target;
  uint16_t Port = 0;
  bool NumericHost = false;  // Target is taken only as a numeric address
  std::string Version;
  std::string Community;
  std::optional<SnmpV3Config> V3;
  Duration Timeout{0};
  int64_t Retries = 0;
  int64_t MaxOidsPerGetBatch = 0;
  int64_t MaxRepetitions = 0;
  int64_t MaxRepeatingOidsPerPdu = 0;
  int64_t MaxRequests = 1000;
  int64_t MaxOidsPerWalk = 50000;
  // Names and values a client may take in, counted as answers arrive: what
  // one collection can hold is bounded before it is held. 0: no bound.
  int64_t MaxResultBytes = 0;
  int64_t RateLimitBps = 0;
  // GET requests of one batched get that may be in flight at once. Answers
  // come back in request order either way; more than one saves the wait of
  // a round trip per request.
  int64_t MaxGetsInFlight = 4;
};

// The narrow part of the protocol engine the client needs. The context
// ends a wait for an answer early.
class SnmpSession {
 public:
  virtual ~SnmpSession() = default;
  virtual Error Connect() = 0;
  virtual void Close() = 0;
  virtual std::string EngineID() const = 0;
  virtual Result<snmp::Pdu> Get(const ContextPtr& ctx, snmp::OidList oids) = 0;
  virtual Result<snmp::Pdu> GetNext(const ContextPtr& ctx, snmp::OidList oids) = 0;
  virtual Result<snmp::Pdu> GetBulk(const ContextPtr& ctx, snmp::OidList oids, uint8_t nonRepeaters,
                                    uint32_t maxRepetitions) = 0;
  // One GET per list, up to `window` in flight, answers in list order; stops
  // at the first failure or error-status. By default one at a time.
  virtual snmp::ManyGets GetMany(const ContextPtr& ctx, std::span<const snmp::OidList> lists, size_t window);
};

// A response whose error-status is not zero.
struct ProtocolError {
  std::string Op;
  uint8_t Code = 0;
  uint8_t Index = 0;
  std::string Message() const;
};
std::string SnmpErrorStatusName(int code);
// The cause of every error made from a ProtocolError, so that callers can
// tell "the device answered with an error-status" from everything else.
const Error& ErrProtocolStatus();
// The error of an answer with a non-zero error-status.
Error ProtocolStatusError(const ProtocolError& pe);

const Error& ErrWalkTooBig();  // "snmp: walk exceeded MaxOidsPerWalk"
// The cause of a collection that took in more than its byte budget.
const Error& ErrResultTooLarge();
// What one collection item may take in and build: a result document and
// what it accumulates on the way (values, rows, embedded imports) stay a
// fraction of what one payload may hold, so that several at once fit the
// agent's memory.
inline constexpr int64_t kCollectionByteBudget = int64_t{16} << 20;

enum class QueryStatus { OK, ERROR_TIMEOUT, ERROR_CREDS, ERROR_TARGET, ERROR_OTHER };
std::string QueryStatusText(QueryStatus s);

struct QueryMetadata {
  uint64_t RequestCount = 0;
  uint64_t ResponseCount = 0;
  uint64_t OidsRequested = 0;
  uint64_t OidsReceived = 0;
  uint64_t OidsBound = 0;
  uint64_t BytesSent = 0;
  uint64_t BytesReceived = 0;
  int64_t QueryTimeMs = 0;
  std::string Status;
  std::string ErrorMessage;
  std::chrono::system_clock::time_point StartedAt;
  std::chrono::system_clock::time_point CompletedAt;
  json::Value ToJson() const;
};
// RFC 3339 in the local zone with up to nine fractional digits.
std::string FormatRFC3339Local(std::chrono::system_clock::time_point t);

struct Column {
  std::string Root;
  std::function<Error(const SnmpPdu&)> Handle;
  bool IsNonRepeater = false;
};
using IndexFn = std::function<void(uint32_t, const SnmpPdu&)>;
using SuffixFn = std::function<void(const std::string&, const SnmpPdu&)>;
Column ColumnTable(std::string root, IndexFn fn);
Column ColumnSuffix(std::string root, SuffixFn fn);
Column ColumnHashed(std::string root, int offset, IndexFn fn);
Column ColumnOffsetKey(std::string root, int offset, IndexFn fn);

class RunnerClient {
 public:
  virtual ~RunnerClient() = default;
  virtual Error Connect() = 0;
  virtual void Close() = 0;
  virtual std::string EngineID() const = 0;
  virtual Result<std::vector<SnmpPdu>> Get(const ContextPtr& ctx, const std::vector<std::string>& oids) = 0;
  virtual Result<std::vector<SnmpPdu>> GetNext(const ContextPtr& ctx, const std::vector<std::string>& oids) = 0;
  // On error the varbinds gathered so far are in `partial` when given.
  virtual Result<std::vector<SnmpPdu>> GetBatched(const ContextPtr& ctx, const std::vector<std::string>& oids,
                                                  std::vector<SnmpPdu>* partial = nullptr) = 0;
  virtual QueryMetadata Finalize(QueryStatus status, const Error& err) = 0;
  virtual Error BulkWalk(const ContextPtr& ctx, const std::string& root,
                         const std::function<Error(const SnmpPdu&)>& handler) = 0;
  virtual Error BulkWalkColumns(const ContextPtr& ctx, const std::vector<Column>& columns) = 0;
  virtual Error WalkTable(const ContextPtr& ctx, const std::string& root, const IndexFn& fn) = 0;
  virtual Error WalkTableHashed(const ContextPtr& ctx, const std::string& root, int offset, const IndexFn& fn) = 0;
  virtual Error WalkTableOffsetKey(const ContextPtr& ctx, const std::string& root, int offset, const IndexFn& fn) = 0;
  virtual Error WalkTableSuffix(const ContextPtr& ctx, const std::string& root, const SuffixFn& fn) = 0;
};

class Client : public RunnerClient {
 public:
  // The session is made from the configuration unless one is given (tests).
  Client(ClientConfig cfg, std::unique_ptr<SnmpSession> session);

  Error Connect() override;
  void Close() override;
  std::string EngineID() const override;
  Result<std::vector<SnmpPdu>> Get(const ContextPtr& ctx, const std::vector<std::string>& oids) override;
  Result<std::vector<SnmpPdu>> GetNext(const ContextPtr& ctx, const std::vector<std::string>& oids) override;
  Result<std::vector<SnmpPdu>> GetBatched(const ContextPtr& ctx, const std::vector<std::string>& oids,
                                          std::vector<SnmpPdu>* partial = nullptr) override;
  QueryMetadata Finalize(QueryStatus status, const Error& err) override;
  Error BulkWalk(const ContextPtr& ctx, const std::string& root,
                 const std::function<Error(const SnmpPdu&)>& handler) override;
  Error BulkWalkColumns(const ContextPtr& ctx, const std::vector<Column>& columns) override;
  Error WalkTable(const ContextPtr& ctx, const std::string& root, const IndexFn& fn) override;
  Error WalkTableHashed(const ContextPtr& ctx, const std::string& root, int offset, const IndexFn& fn) override;
  Error WalkTableOffsetKey(const ContextPtr& ctx, const std::string& root, int offset, const IndexFn& fn) override;
  Error WalkTableSuffix(const ContextPtr& ctx, const std::string& root, const SuffixFn& fn) override;

  const ClientConfig& Config() const { return cfg_; }
  const Error& LastErr() const { return lastErr_; }

 private:
  friend class ColumnWalker;
  Result<std::vector<SnmpPdu>> Plain(const ContextPtr& ctx, snmp::OidList oids, bool next);
  Error Budget(const ContextPtr& ctx, int64_t bytes);
  Error WalkRounds(const ContextPtr& ctx, const std::string& root,
                   const std::function<Error(const SnmpPdu&)>& handler);
  Error ScalarGet(const ContextPtr& ctx, const std::vector<Column>& scalars);
  // Counts what an answer brings in against MaxResultBytes.
  Error Charge(const std::vector<snmp::VarBind>& vbs);
  Error Charge(const snmp::VarBind& vb);
  Error Fail(Error e) {
    lastErr_ = e;
    return e;
  }
  uint32_t MaxReps() const { return cfg_.MaxRepetitions > 0 ? uint32_t(cfg_.MaxRepetitions) : 10; }

  ClientConfig cfg_;
  std::unique_ptr<SnmpSession> session_;
  std::optional<TokenBucket> limiter_;
  uint64_t requests_ = 0, responses_ = 0, oidsReq_ = 0, oidsRecv_ = 0, bytesSent_ = 0, bytesRecv_ = 0;
  uint64_t resultBytes_ = 0;
  std::chrono::system_clock::time_point startedAt_, completedAt_;
  Error lastErr_;
};

// Makes the protocol session of a client. The engine's UDP session is the
// default; tests hand collections one that talks to an in-memory agent.
// Shared by every collection of a run, so it must be thread-safe.
class SnmpSessionFactory {
 public:
  virtual ~SnmpSessionFactory() = default;
  virtual Result<std::unique_ptr<SnmpSession>> NewSession(const ClientConfig& cfg) const = 0;
};
// The engine's session over UDP.
const SnmpSessionFactory& EngineSessionFactory();

// Creation with the checks in order; no packet is sent. A null factory
// means the engine's.
Result<std::unique_ptr<Client>> NewClient(ClientConfig cfg, const SnmpSessionFactory* sessions = nullptr);
Result<std::unique_ptr<Client>> NewClientFromParams(const SnmpConnectParams& params,
                                                    const SnmpSessionFactory* sessions = nullptr);

}  // namespace zv
