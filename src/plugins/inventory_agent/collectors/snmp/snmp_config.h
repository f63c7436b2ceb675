#pragma once
// The SNMP records a client is made from: credentials, tuning and the
// target. Decoding and validation live with the collection framework; the
// client only reads them.
#include <cstdint>
#include <optional>
#include <string>

namespace zv {

struct SnmpV3Config {
  std::string SecurityLevel;
  std::string SecurityName;
  std::string ContextName;
  std::string AuthProtocol;
  std::string AuthPass;
  std::string PrivProtocol;
  std::string PrivPass;
};

struct SnmpAuthConfig {
  std::string Version;
  std::string Community;
  std::optional<SnmpV3Config> V3;
};

// General tuning; zero means "use the default".
struct SnmpParams {
  int64_t TimeoutMs = 0;
  int64_t Retries = 0;
  int64_t MaxOidsPerPdu = 0;
  int64_t MaxRepetitions = 0;
  int64_t MaxRepeatingOidsPerPdu = 0;
  int64_t RateLimitBps = 0;

  static constexpr int64_t kDefaultTimeoutMs = 15000;
  static constexpr int64_t kDefaultRetries = 2;
  static constexpr int64_t kDefaultMaxOidsPerPdu = 40;
  static constexpr int64_t kDefaultMaxRepetitions = 25;
  static constexpr int64_t kDefaultMaxRepeatingOidsPerPdu = 1024;

  void ApplyDefaultsIfUnset() {
    if (TimeoutMs == 0) TimeoutMs = kDefaultTimeoutMs;
    if (Retries == 0) Retries = kDefaultRetries;
    if (MaxOidsPerPdu == 0) MaxOidsPerPdu = kDefaultMaxOidsPerPdu;
    if (MaxRepetitions == 0) MaxRepetitions = kDefaultMaxRepetitions;
    if (MaxRepeatingOidsPerPdu == 0) MaxRepeatingOidsPerPdu = kDefaultMaxRepeatingOidsPerPdu;
  }
};

// Where a collection runs: the device's host and port.
struct SnmpTarget {
  std::string Host;
  int64_t Port = 0;
  std::string Protocol;
  // Host must be a numeric address: the session never resolves it, so
  // nothing can send to an address other than the one a caller checked.
  bool NumericOnly = false;
};

// What a client is made from: where, with which credentials and tuning.
// A collection run's parameters extend it.
struct SnmpConnectParams {
  SnmpTarget Target;
  SnmpAuthConfig Auth;
  SnmpParams Params;  // defaults applied
};

}  // namespace zv
