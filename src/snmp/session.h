#pragma once
// One SNMP session: a UDP socket to one agent, v2c or v3 (USM), with a
// time-out per attempt and a fixed number of retries without back-off.
// SNMPv3 discovers the agent's engine id and clock before the first request
// and keeps the clock advancing. Answers are matched by request id (and
// message id), so a stray or late datagram is ignored, never taken. On an
// authenticated session only an answer under the session's key (and, with
// privacy, encrypted) is taken, and only such answers move the learnt clock
// or engine id once discovery is over (RFC 3412 7.2, RFC 3414 3.2 and 4).
// Request ids, message ids and the privacy salt are drawn from a generator
// seeded from getrandom(), so an off-path sender cannot guess them.
// Each session holds all of its own state: any number of sessions run on
// any threads at once.
#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/gofmt.h"
#include "snmp/ber.h"
#include "snmp/usm.h"

namespace zv::snmp {

struct SessionConfig {
  std::string target;
  uint16_t port = 161;
  // Connect refuses a target that is not a numeric address instead of
  // resolving it.
  bool numericHost = false;
  int version = 2;  // 2 for v2c, 3 for v3
  std::string community;
  Duration timeout = std::chrono::seconds(5);
  int retries = 0;
  // SNMPv3
  uint8_t securityFlags = 0;  // kAuthFlag | kPrivFlag
  std::string contextName;
  std::string userName;
  AuthProto auth = AuthProto::None;
  std::string authPass;
  PrivProto priv = PrivProto::None;
  std::string privPass;
};

// Counters of what was ignored, for tests and diagnostics.
struct SessionStats {
  uint64_t sent = 0;
  uint64_t received = 0;
  uint64_t ignored = 0;  // undecodable, wrong id, failed MAC, below the session's level, out of time
  uint64_t resyncs = 0;
};

// What a run of pipelined GETs got: the answers of the leading requests in
// request order, `sent` requests put on the wire (each counted once, however
// often it was retried), and the error that stopped the run, if one did.
struct ManyGets {
  std::vector<Pdu> answers;
  size_t sent = 0;
  Error err;
  // The request after the `sent` ones was refused before a packet (too many
  // OIDs, an OID that does not encode): it counts as a request all the same.
  bool refused = false;
};

class Session {
 public:
  static constexpr size_t kMaxOids = 60;
  static constexpr size_t kMaxDatagram = 65536;

  explicit Session(SessionConfig cfg);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Resolves the host and opens the socket; sends nothing.
  Error Connect();
  void Close();
  // The agent's engine id (raw octets) once discovered; empty for v2c.
  std::string EngineID() const { return engineId_; }

  Result<Pdu> Get(const ContextPtr& ctx, OidList oids);
  Result<Pdu> GetNext(const ContextPtr& ctx, OidList oids);
  Result<Pdu> GetBulk(const ContextPtr& ctx, OidList oids, uint8_t nonRepeaters,
                      uint32_t maxRepetitions);
  // One GET per list with up to `window` requests in flight at once, each
  // with the session's attempts and time-out; answers in list order. The
  // run stops at the first request that fails or is answered with a
  // non-zero error-status (that answer is the last one returned); later
  // requests already sent are left unanswered. SNMPv3 sessions send one
  // request at a time.
  ManyGets GetMany(const ContextPtr& ctx, std::span<const OidList> lists, size_t window);
  const SessionStats& Stats() const { return stats_; }
  // Tests: moves the agent clock this session believes in, as if the
  // agent had rebooted or its clock had jumped since it was learnt.
  void SkewEngineClockForTest(int32_t seconds) { timeAtLearn_ += seconds; }
  // Tests: the agent clock last learnt (boots, and the engine time the agent
  // sent), and whether a wake-up of the wait is still pending.
  int32_t EngineBootsForTest() const { return boots_; }
  int32_t EngineTimeForTest() const { return latestTime_; }
  bool WakePendingForTest() const;

 private:
  // Fuzz targets and white-box tests reach the acceptance seams through this.
  friend struct SessionPeer;
  class Waker;

  // What one datagram means to the SNMPv3 request waiting for an answer.
  struct V3Verdict {
    enum Kind { kIgnore, kAnswer, kReport, kResync, kRediscover } kind = kIgnore;
    Pdu answer;    // kAnswer
    Error report;  // kReport: the request ends with this error
  };

  Result<Pdu> Request(const ContextPtr& ctx, uint8_t type, OidList oids, int32_t a, int32_t b);
  Result<Pdu> NewPdu(uint8_t type, OidList oids, int32_t a, int32_t b);
  ManyGets GetManyV2c(const ContextPtr& ctx, std::span<const OidList> lists, size_t window);
  // Hooks the context's end to the wake-up of the wait (once per context).
  void Hook(const ContextPtr& ctx);
  Result<Pdu> RequestV2c(const ContextPtr& ctx, Pdu pdu);
  Result<Pdu> RequestV3(const ContextPtr& ctx, Pdu pdu);
  Error Discover(const ContextPtr& ctx);
  // Sends `bytes` and waits for a datagram accepted by `accept` (which
  // returns true to take it), with the attempts and time-outs of the
  // session. The context ends the wait early.
  template <typename Accept>
  Error Exchange(const ContextPtr& ctx, const std::function<std::string()>& encode, Accept&& accept);
  Result<std::string> EncodeV3(const Pdu& pdu, bool discovery, int32_t msgId);
  // The acceptance of one received datagram: the answer to the discovery
  // probe `msgId`, or to request `requestId` sent as message `msgId`. Each
  // applies what an accepted datagram teaches (engine id, clock) and leaves
  // the session untouched by anything it ignores.
  bool AcceptDiscovery(std::string_view datagram, int32_t msgId);
  V3Verdict AcceptV3(std::string_view datagram, int32_t msgId, int32_t requestId);
  V3Verdict OnReport(const UsmParams& usm, const Pdu& report, bool authentic);
  // RFC 3414 3.2 step 7b for an authenticated message: false when it is
  // outside the time window; otherwise the clock moves forward if the
  // message is newer.
  bool CheckTimeliness(const UsmParams& usm);
  int32_t EngineTimeNow() const;
  void LearnClock(int32_t boots, int32_t time);
  // A fresh positive id, never the previous one of its kind.
  int32_t NewId(int32_t& previous);

  // Drops the wake-up hook on the context of the last exchange.
  void Unhook();

  SessionConfig cfg_;
  int fd_ = -1;
  std::shared_ptr<Waker> wake_;
  std::weak_ptr<Context> hookedCtx_;
  uint64_t hookId_ = 0;
  std::mt19937_64 rng_;
  int32_t lastRequestId_ = 0;
  int32_t lastMsgId_ = 0;
  uint64_t salt_;
  // SNMPv3 state learnt from the agent.
  std::string engineId_;
  int32_t boots_ = 0;
  int32_t timeAtLearn_ = 0;
  int32_t latestTime_ = 0;  // RFC 3414's latestReceivedEngineTime
  std::chrono::steady_clock::time_point learntAt_;
  std::string authKey_, privKey_;
  SessionStats stats_;
};

}  // namespace zv::snmp
