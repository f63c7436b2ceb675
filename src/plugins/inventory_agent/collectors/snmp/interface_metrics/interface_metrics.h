#pragma once
// The SNMP collection "interface_metrics": status and traffic counters of a
// configured list of interfaces (by ifIndex), read with plain GETs. The
// 64-bit high-capacity counter wins where the device has one. Each counter
// is reported as its absolute value and, when the previous run of the same
// collection item allows it, as the difference since that run; what the
// differences need travels from run to run as the collector state.
//
// A run executes on the task job's worker thread. A state, once built, is
// shared with the task engine and never changed: every run builds a new one.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "json/json.h"
#include "plugins/inventory_agent/collectors/snmp/client.h"
#include "plugins/inventory_agent/collectors/snmp/framework/snmp_collector.h"

namespace zv {

inline constexpr const char* kInterfaceMetricsType = "interface_metrics";
inline constexpr const char* kSysUpTimeOid = "1.3.6.1.2.1.1.3.0";

// The collection's "typeParams". Unknown keys are ignored.
struct InterfaceMetricsConfig {
  std::vector<uint32_t> IfIndices;  // "ifIndices"

  Error FromJson(const json::Value& v);
  // "snmp: ifIndices is required" when the list is empty.
  Error Validate() const;
};

// The width of the object a counter was read from. A sum of counters of
// both widths is mixed; a state kept before widths were recorded has none.
enum CounterWidth : uint8_t { kWidthUnrecorded = 0, kWidthMixed = 1, kWidth32 = 32, kWidth64 = 64 };

// One counter in both directions. An absent delta is omitted from the
// document; a present delta of 0 is written. The widths are not reported.
struct MetricCounters {
  uint64_t InAbs = 0;
  uint64_t OutAbs = 0;
  std::optional<uint64_t> InDelta;
  std::optional<uint64_t> OutDelta;
  CounterWidth InWidth = kWidthUnrecorded;
  CounterWidth OutWidth = kWidthUnrecorded;
  json::Value ToJson() const;
};

// The eight counter groups every row carries, in document order.
inline constexpr size_t kCounterGroups = 8;

struct InterfaceMetricsRow {
  uint32_t IfIndex = 0;
  uint64_t Mtu = 0;
  uint64_t SpeedBps = 0;
  int64_t AdminStatus = 0;
  int64_t OperStatus = 0;
  int64_t DuplexStatus = 0;
  std::optional<bool> ConnectorPresent;  // unknown when the device sent no varbind for it
  uint64_t OutQLen = 0;
  uint64_t LastChangeCentis = 0;
  uint64_t CounterDiscontinuityCentis = 0;
  MetricCounters Octets, Packets, UnicastPackets, MulticastPackets, BroadcastPackets, Errors, Discards,
      UnknownProtos;

  // The groups in document order, for rules that treat them alike.
  std::array<MetricCounters*, kCounterGroups> Groups();
  std::array<const MetricCounters*, kCounterGroups> Groups() const;
  json::Value ToJson() const;
};

struct InterfaceMetricsResponse {
  std::string Target;
  int64_t Port = 161;
  int64_t SampleTimestampMs = 0;
  uint64_t UptimeCentis = 0;
  std::vector<InterfaceMetricsRow> Interfaces;  // ifIndex ascending
  QueryMetadata SnmpMeta;
  json::Value ToJson() const;
};

// What the next run compares against. A counter whose width changed since
// has no delta; an unrecorded width matches any.
struct MetricCounterState {
  uint64_t InAbs = 0;
  uint64_t OutAbs = 0;
  CounterWidth InWidth = kWidthUnrecorded;
  CounterWidth OutWidth = kWidthUnrecorded;
  bool operator==(const MetricCounterState&) const = default;
};

struct InterfaceMetricsIfState {
  uint64_t CounterDiscontinuityCentis = 0;
  // Octets, packets, unicast, multicast, broadcast, errors, discards,
  // unknown protocols: the order of InterfaceMetricsRow::Groups.
  std::array<MetricCounterState, kCounterGroups> Counters{};
  bool operator==(const InterfaceMetricsIfState&) const = default;
};

struct InterfaceMetricsState {
  int64_t SampleTimestampMs = 0;
  uint64_t UptimeCentis = 0;
  std::map<uint32_t, InterfaceMetricsIfState> Interfaces;
  bool operator==(const InterfaceMetricsState&) const = default;
};

// sysUpTime.0, then the 33 per-interface OIDs of every configured index in
// configuration order, repeats included.
std::vector<std::string> InterfaceMetricsOids(const std::vector<uint32_t>& ifIndices);

// One row per distinct index, sorted, filled from the varbinds of a run;
// names are matched without their leading dot.
std::vector<InterfaceMetricsRow> BuildInterfaceRows(const std::vector<uint32_t>& ifIndices,
                                                    const std::vector<SnmpPdu>& pdus);

// Fills the deltas of `rows` against the previous run's state (null: none).
void ApplyInterfaceDeltas(std::vector<InterfaceMetricsRow>& rows, uint64_t uptimeCentis,
                          const InterfaceMetricsState* prev);

// The state of this run alone: interfaces not in `r` are forgotten.
std::shared_ptr<const InterfaceMetricsState> NewInterfaceMetricsState(const InterfaceMetricsResponse& r);

// The registered runner: never an error, every failure is a "FAILED"
// response without state; on success the state is a
// shared_ptr<const InterfaceMetricsState>.
CollectResult RunInterfaceMetrics(const ContextPtr& ctx, const SnmpCollectParams& params);

// Registers "interface_metrics" with the SNMP collector; idempotent.
void RegisterInterfaceMetrics();

}  // namespace zv
