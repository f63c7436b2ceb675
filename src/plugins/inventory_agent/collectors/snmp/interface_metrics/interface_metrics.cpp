// The "interface_metrics" collection: its queries, the rows built from the
// answers, the deltas against the previous run and the run itself. Runs on
// the task job's worker thread.
#include "plugins/inventory_agent/collectors/snmp/interface_metrics/interface_metrics.h"

#include <algorithm>
#include <charconv>
#include <mutex>
#include <set>
#include <string_view>
#include <unordered_map>

#include "json/decode.h"
#include "plugins/inventory_agent/collectors/snmp/batched_get_cap.h"

namespace zv {

namespace {

// The per-interface objects, in request order.
enum Obj : size_t {
  // The values count up from 0 and serve both as indices into kObjOids and as the low byte of an
  // Answers key. A new object goes before kObjCount, with its OID at the same position in the
  // table.
  kIfMtu,
  kIfSpeed,
  kIfAdminStatus,
  kIfOperStatus,
  kIfLastChange,
  kIfInOctets,
  kIfInUcastPkts,
  kIfInNUcastPkts,
  kIfInDiscards,
  kIfInErrors,
  kIfInUnknownProtos,
  kIfOutOctets,
  kIfOutUcastPkts,
  kIfOutNUcastPkts,
  kIfOutDiscards,
  kIfOutErrors,
  kIfOutQLen,
  kDot3StatsDuplexStatus,
  kIfHCInOctets,
  kIfHCInUcastPkts,
  kIfHCInMulticastPkts,
  kIfHCInBroadcastPkts,
  kIfHCOutOctets,
  kIfHCOutUcastPkts,
  kIfHCOutMulticastPkts,
  kIfHCOutBroadcastPkts,
  kIfHighSpeed,
  kIfConnectorPresent,
  kIfCounterDiscontinuityTime,
  kIfInMulticastPkts,
  kIfInBroadcastPkts,
  kIfOutMulticastPkts,
  kIfOutBroadcastPkts,
  kObjCount
};

// Position is the only link to Obj: index 0 is kIfMtu and index 17 is kDot3StatsDuplexStatus. Too
// many entries fail to compile, but too few leave empty names at the end.
constexpr std::array<std::string_view, kObjCount> kObjOids = {
    "1.3.6.1.2.1.2.2.1.4",     "1.3.6.1.2.1.2.2.1.5",     "1.3.6.1.2.1.2.2.1.7",     "1.3.6.1.2.1.2.2.1.8",
    "1.3.6.1.2.1.2.2.1.9",     "1.3.6.1.2.1.2.2.1.10",    "1.3.6.1.2.1.2.2.1.11",    "1.3.6.1.2.1.2.2.1.12",
    "1.3.6.1.2.1.2.2.1.13",    "1.3.6.1.2.1.2.2.1.14",    "1.3.6.1.2.1.2.2.1.15",    "1.3.6.1.2.1.2.2.1.16",
    "1.3.6.1.2.1.2.2.1.17",    "1.3.6.1.2.1.2.2.1.18",    "1.3.6.1.2.1.2.2.1.19",    "1.3.6.1.2.1.2.2.1.20",
    "1.3.6.1.2.1.2.2.1.21",    "1.3.6.1.2.1.10.7.2.1.19", "1.3.6.1.2.1.31.1.1.1.6",  "1.3.6.1.2.1.31.1.1.1.7",
    "1.3.6.1.2.1.31.1.1.1.8",  "1.3.6.1.2.1.31.1.1.1.9",  "1.3.6.1.2.1.31.1.1.1.10", "1.3.6.1.2.1.31.1.1.1.11",
    "1.3.6.1.2.1.31.1.1.1.12", "1.3.6.1.2.1.31.1.1.1.13", "1.3.6.1.2.1.31.1.1.1.15", "1.3.6.1.2.1.31.1.1.1.17",
    "1.3.6.1.2.1.31.1.1.1.19", "1.3.6.1.2.1.31.1.1.1.2",  "1.3.6.1.2.1.31.1.1.1.3",  "1.3.6.1.2.1.31.1.1.1.4",
    "1.3.6.1.2.1.31.1.1.1.5",
};

// Object 0 (kIfMtu) of interface 3 becomes "1.3.6.1.2.1.2.2.1.4.3", without a leading dot.
std::string InstanceOid(Obj o, uint32_t ifIndex) { return std::string(kObjOids[o]) + "." + std::to_string(ifIndex); }

// The returned varbinds by object and interface. A name that is not one of
// the objects followed by a single index arc is none of ours.
class Answers {
 public:
  // The index keeps pointers into `pdus`, so that vector must outlive this object and must not be
  // resized meanwhile.
  explicit Answers(const std::vector<SnmpPdu>& pdus) {
    // Built once, on first use. The keys are views of string literals, so they stay valid for the
    // life of the program.
    static const std::unordered_map<std::string_view, Obj> kByOid = [] {
      std::unordered_map<std::string_view, Obj> m;
      for (size_t o = 0; o < kObjCount; ++o) m.emplace(kObjOids[o], Obj(o));
      return m;
    }();
    byKey_.reserve(pdus.size());
    for (const auto& p : pdus) {
      std::string_view n = p.Name;
      if (!n.empty() && n.front() == '.') n.remove_prefix(1);
      // The last arc is the interface index and what precedes it is the object. sysUpTime.0 splits
      // into an object that is not in the table, so it is dropped here and the run picks it out
      // separately.
      const size_t dot = n.rfind('.');
      if (dot == std::string_view::npos) continue;
      auto obj = kByOid.find(n.substr(0, dot));
      if (obj == kByOid.end()) continue;
      const std::string_view arc = n.substr(dot + 1);
      uint32_t idx = 0;
      // An index above 4294967295 sets ec, and a trailing non-digit leaves `end` short of the
      // arc's end; both names are skipped rather than matched to a wrong interface.
      auto [end, ec] = std::from_chars(arc.data(), arc.data() + arc.size(), idx);
      if (ec != std::errc() || end != arc.data() + arc.size() || arc.empty()) continue;
      byKey_.emplace_back(Key(obj->second, idx), &p);
    }
    // A name answered twice counts with its last answer.
    std::stable_sort(byKey_.begin(), byKey_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  // upper_bound lands just past the last entry with this key, so the one before it is the latest
  // answer, the stable sort having kept equal keys in arrival order. Null means there was no
  // varbind, which differs from one that holds an exception.
  const SnmpPdu* Find(Obj o, uint32_t ifIndex) const {
    const uint64_t key = Key(o, ifIndex);
    auto it = std::upper_bound(byKey_.begin(), byKey_.end(), key, [](uint64_t k, const auto& e) { return k < e.first; });
    return it == byKey_.begin() || (it - 1)->first != key ? nullptr : (it - 1)->second;
  }
  // Missing and exception varbinds read as 0.
  uint64_t Uint(Obj o, uint32_t ifIndex) const {
    const SnmpPdu* p = Find(o, ifIndex);
    return p ? PduToUint(*p) : 0;
  }

 private:
  // The object takes the low 8 bits, so kObjCount may not exceed 256. Interface 2 with kIfInOctets
  // (5) gives 2 * 256 + 5 = 517.
  static uint64_t Key(Obj o, uint32_t ifIndex) { return (uint64_t{ifIndex} << 8) | uint64_t(o); }
  std::vector<std::pair<uint64_t, const SnmpPdu*>> byKey_;  // sorted by key
};

// A counter's value and the width of the object it came from.
struct Reading {
  uint64_t value = 0;
  // A default Reading is a 32-bit zero. It stands in for a direction that has no object, and its
  // constant width lets that direction report a delta of 0.
  CounterWidth width = kWidth32;
};

// The deltas stay absent here; ApplyInterfaceDeltas fills them once the previous state is known.
MetricCounters Abs(Reading in, Reading out) {
  MetricCounters c;
  c.InAbs = in.value;
  c.OutAbs = out.value;
  c.InWidth = in.width;
  c.OutWidth = out.width;
  return c;
}

// Once mixed, a sum stays mixed, whatever width is combined with it next.
CounterWidth Combined(CounterWidth a, CounterWidth b) { return a == b ? a : kWidthMixed; }

}  // namespace

Error InterfaceMetricsConfig::FromJson(const json::Value& v) {
  if (!v.IsObject())
    return Error::New(
        fmt::format("json: cannot unmarshal {} into Go value of type InterfaceMetricsConfig", json::KindName(v)));
  // A missing "ifIndices" is no decode error; the list just stays empty and Validate refuses it.
  return json::ObjectDecoder(v, "InterfaceMetricsConfig").Field("ifIndices", IfIndices).Err();
}

Error InterfaceMetricsConfig::Validate() const {
  if (IfIndices.empty()) return Error::New("snmp: ifIndices is required");
  return {};
}

json::Value MetricCounters::ToJson() const {
  json::Value o = json::Value::MakeObject();
  // An absolute value of 0 is left out, whether the device answered 0 or nothing. The deltas are
  // tested for presence instead, so a delta of 0 is written.
  if (InAbs != 0) o.Set("inAbs", InAbs);
  if (OutAbs != 0) o.Set("outAbs", OutAbs);
  if (InDelta) o.Set("inDelta", *InDelta);
  if (OutDelta) o.Set("outDelta", *OutDelta);
  return o;
}

std::array<MetricCounters*, kCounterGroups> InterfaceMetricsRow::Groups() {
  // The position of a group here is its index in InterfaceMetricsIfState::Counters. Changing the
  // order would make a state built with the old order compare one group with another.
  return {&Octets, &Packets, &UnicastPackets, &MulticastPackets, &BroadcastPackets, &Errors, &Discards, &UnknownProtos};
}

std::array<const MetricCounters*, kCounterGroups> InterfaceMetricsRow::Groups() const {
  // Must list the groups in the same order as the overload above: states are written through this
  // one and compared through the other.
  return {&Octets, &Packets, &UnicastPackets, &MulticastPackets, &BroadcastPackets, &Errors, &Discards, &UnknownProtos};
}

json::Value InterfaceMetricsRow::ToJson() const {
  json::Value o = json::Value::MakeObject();
  o.Set("ifIndex", IfIndex);
  if (Mtu != 0) o.Set("mtu", Mtu);
  if (SpeedBps != 0) o.Set("speedBps", SpeedBps);
  if (AdminStatus != 0) o.Set("adminStatus", AdminStatus);
  if (OperStatus != 0) o.Set("operStatus", OperStatus);
  if (DuplexStatus != 0) o.Set("duplexStatus", DuplexStatus);
  // This tests whether the optional is set, not its value, so a known false is written.
  if (ConnectorPresent) o.Set("connectorPresent", *ConnectorPresent);
  if (OutQLen != 0) o.Set("outQLen", OutQLen);
  if (LastChangeCentis != 0) o.Set("lastChangeCentis", LastChangeCentis);
  if (CounterDiscontinuityCentis != 0) o.Set("counterDiscontinuityCentis", CounterDiscontinuityCentis);
  // The groups are written even when empty, as {}, so a reader can rely on all eight keys.
  o.Set("octets", Octets.ToJson());
  o.Set("packets", Packets.ToJson());
  o.Set("unicastPackets", UnicastPackets.ToJson());
  o.Set("multicastPackets", MulticastPackets.ToJson());
  o.Set("broadcastPackets", BroadcastPackets.ToJson());
  o.Set("errors", Errors.ToJson());
  o.Set("discards", Discards.ToJson());
  o.Set("unknownProtos", UnknownProtos.ToJson());
  return o;
}

json::Value InterfaceMetricsResponse::ToJson() const {
  json::Value o = json::Value::MakeObject();
  o.Set("target", Target).Set("port", Port).Set("sampleTimestampMs", SampleTimestampMs);
  if (UptimeCentis != 0) o.Set("uptimeCentis", UptimeCentis);
  json::Value rows = json::Value::MakeArray();
  for (const auto& r : Interfaces) rows.Push(r.ToJson());
  o.Set("interfaces", std::move(rows));
  o.Set("snmpMeta", SnmpMeta.ToJson());
  return o;
}

std::vector<std::string> InterfaceMetricsOids(const std::vector<uint32_t>& ifIndices) {
  std::vector<std::string> oids;
  // The one extra entry is sysUpTime: two interfaces make 1 + 33 * 2 = 67 OIDs.
  oids.reserve(1 + kObjCount * ifIndices.size());
  oids.emplace_back(kSysUpTimeOid);
  for (uint32_t idx : ifIndices)
    for (size_t o = 0; o < kObjCount; ++o) oids.push_back(InstanceOid(Obj(o), idx));
  return oids;
}

std::vector<InterfaceMetricsRow> BuildInterfaceRows(const std::vector<uint32_t>& ifIndices,
                                                    const std::vector<SnmpPdu>& pdus) {
  const Answers a(pdus);
  // The set removes repeats and sorts: [3,1,3] gives rows for 1 and 3.
  const std::set<uint32_t> distinct(ifIndices.begin(), ifIndices.end());
  std::vector<InterfaceMetricsRow> rows;
  rows.reserve(distinct.size());
  for (uint32_t idx : distinct) {
    auto val = [&](Obj o) { return a.Uint(o, idx); };
    auto c32 = [&](Obj o) { return Reading{val(o), kWidth32}; };
    // The 64-bit counter when the device gave a non-zero one, else the
    // 32-bit one: some devices answer the HC objects with 0.
    auto hc = [&](Obj hcObj, Obj legacy) {
      // The choice is made per counter and per run, and the width records it. A device that
      // answers 0 and later a real 64-bit value therefore changes width, and that counter has no
      // delta for the run.
      const uint64_t v = val(hcObj);
      return v != 0 ? Reading{v, kWidth64} : c32(legacy);
    };
    InterfaceMetricsRow r;
    r.IfIndex = idx;
    r.Mtu = val(kIfMtu);
    r.AdminStatus = int64_t(val(kIfAdminStatus));
    r.OperStatus = int64_t(val(kIfOperStatus));
    r.DuplexStatus = int64_t(val(kDot3StatsDuplexStatus));
    r.OutQLen = val(kIfOutQLen);
    r.LastChangeCentis = val(kIfLastChange);
    r.CounterDiscontinuityCentis = val(kIfCounterDiscontinuityTime);
    r.SpeedBps = val(kIfSpeed);
    // ifHighSpeed counts in units of 1,000,000 bits per second and can express speeds beyond the
    // 32-bit ifSpeed: 10000 becomes 10000000000. A 0 keeps ifSpeed.
    if (uint64_t high = val(kIfHighSpeed); high != 0) r.SpeedBps = high * 1000000;
    // An exception varbind counts as an answer: the device said "not 1".
    if (a.Find(kIfConnectorPresent, idx)) r.ConnectorPresent = val(kIfConnectorPresent) == 1;

    r.Octets = Abs(hc(kIfHCInOctets, kIfInOctets), hc(kIfHCOutOctets, kIfOutOctets));
    r.UnicastPackets = Abs(hc(kIfHCInUcastPkts, kIfInUcastPkts), hc(kIfHCOutUcastPkts, kIfOutUcastPkts));
    r.MulticastPackets =
        Abs(hc(kIfHCInMulticastPkts, kIfInMulticastPkts), hc(kIfHCOutMulticastPkts, kIfOutMulticastPkts));
    r.BroadcastPackets =
        Abs(hc(kIfHCInBroadcastPkts, kIfInBroadcastPkts), hc(kIfHCOutBroadcastPkts, kIfOutBroadcastPkts));
    r.Errors = Abs(c32(kIfInErrors), c32(kIfOutErrors));
    r.Discards = Abs(c32(kIfInDiscards), c32(kIfOutDiscards));
    // There is no outbound object for unknown protocols, so the out side is a constant 0.
    r.UnknownProtos = Abs(c32(kIfInUnknownProtos), Reading{});
    // Devices without the multicast/broadcast split only have the
    // deprecated non-unicast sum.
    Reading inNonUnicast{r.BroadcastPackets.InAbs + r.MulticastPackets.InAbs,
                         Combined(r.BroadcastPackets.InWidth, r.MulticastPackets.InWidth)};
    // The fallback replaces value and width together, and only when multicast and broadcast add up
    // to 0. With 50 unicast and 5 non-unicast packets the total becomes 55.
    if (inNonUnicast.value == 0) inNonUnicast = c32(kIfInNUcastPkts);
    Reading outNonUnicast{r.BroadcastPackets.OutAbs + r.MulticastPackets.OutAbs,
                          Combined(r.BroadcastPackets.OutWidth, r.MulticastPackets.OutWidth)};
    if (outNonUnicast.value == 0) outNonUnicast = c32(kIfOutNUcastPkts);
    // Needs the unicast, multicast and broadcast groups filled above. With 1000, 10 and 1 the sum
    // is 1011, and its width is 64-bit only if all three parts are.
    r.Packets = Abs(
        {r.UnicastPackets.InAbs + inNonUnicast.value, Combined(r.UnicastPackets.InWidth, inNonUnicast.width)},
        {r.UnicastPackets.OutAbs + outNonUnicast.value, Combined(r.UnicastPackets.OutWidth, outNonUnicast.width)});
    rows.push_back(std::move(r));
  }
  return rows;
}

void ApplyInterfaceDeltas(std::vector<InterfaceMetricsRow>& rows, uint64_t uptimeCentis,
                          const InterfaceMetricsState* prev) {
  // The checks narrow from the whole run to one interface and then to one counter direction;
  // whatever fails a check keeps its deltas absent.
  if (!prev || prev->Interfaces.empty()) return;
  // A smaller uptime means a restart (or a 32-bit sysUpTime that wrapped):
  // every counter may have started again, so nothing is comparable.
  if (uptimeCentis != 0 && prev->UptimeCentis != 0 && uptimeCentis < prev->UptimeCentis) return;
  // Only the old side may be unrecorded, as with a state that carries no widths.
  auto sameWidth = [](CounterWidth was, CounterWidth now) { return was == kWidthUnrecorded || was == now; };
  for (auto& row : rows) {
    auto it = prev->Interfaces.find(row.IfIndex);
    if (it == prev->Interfaces.end()) continue;
    const InterfaceMetricsIfState& was = it->second;
    // Any change counts, up or down. A device without this object reads as 0 in both runs and
    // still gets deltas.
    if (was.CounterDiscontinuityCentis != row.CounterDiscontinuityCentis) continue;
    auto groups = row.Groups();
    for (size_t g = 0; g < kCounterGroups; ++g) {
      MetricCounters& c = *groups[g];
      const MetricCounterState& p = was.Counters[g];
      // A counter that went down wrapped or was reset, and one read from an
      // object of another width counts something else: no correction is
      // attempted, its delta stays absent.
      if (c.InAbs >= p.InAbs && sameWidth(p.InWidth, c.InWidth)) c.InDelta = c.InAbs - p.InAbs;
      // The directions are judged apart: if in goes from 4294967000 to 200 and out from 300 to
      // 400, only out has a delta, of 100.
      if (c.OutAbs >= p.OutAbs && sameWidth(p.OutWidth, c.OutWidth)) c.OutDelta = c.OutAbs - p.OutAbs;
    }
  }
}

std::shared_ptr<const InterfaceMetricsState> NewInterfaceMetricsState(const InterfaceMetricsResponse& r) {
  auto s = std::make_shared<InterfaceMetricsState>();
  s->SampleTimestampMs = r.SampleTimestampMs;
  s->UptimeCentis = r.UptimeCentis;
  for (const auto& row : r.Interfaces) {
    // Only absolute values and widths are kept, since the next run's deltas are computed from
    // those alone.
    InterfaceMetricsIfState& st = s->Interfaces[row.IfIndex];
    st.CounterDiscontinuityCentis = row.CounterDiscontinuityCentis;
    auto groups = row.Groups();
    for (size_t g = 0; g < kCounterGroups; ++g)
      st.Counters[g] = {groups[g]->InAbs, groups[g]->OutAbs, groups[g]->InWidth, groups[g]->OutWidth};
  }
  return s;
}

CollectResult RunInterfaceMetrics(const ContextPtr& ctx, const SnmpCollectParams& params) {
  InterfaceMetricsConfig cfg;
  Error cfgErr = DecodeCollectionParams(params, cfg);
  if (!cfgErr) cfgErr = cfg.Validate();
  // A refusal returns before the query callback is set up, so no request goes to the device.
  if (cfgErr) return RefusedSnmpRun(params, cfgErr);

  // Failures return no state, so the task engine keeps the previous one.
  const SnmpCollectionRun run{kInterfaceMetricsType, &InterfaceMetricsCmdStats,
                              {F("n_indices", cfg.IfIndices.size())}, {}};
  // Declared outside the callback because q.Answer refers to it and can run only after the
  // callback has returned.
  std::vector<SnmpPdu> pdus;
  return RunSnmpCollection(params, run, [&](RunnerClient& client, const Logger& log) {
    SnmpQueryOutcome q;
    // On the count: the list of a million interfaces alone takes gigabytes.
    if (Error e = BatchedGetCapError(client, 1 + uint64_t(kObjCount) * cfg.IfIndices.size())) {
      // With 1213 interfaces the count is 1 + 33 * 1213 = 40030 OIDs, which at 40 a request needs
      // 1001 requests, one over a limit of 1000.
      q.Err = e;
      return q;
    }
    auto got = client.GetBatched(ctx, InterfaceMetricsOids(cfg.IfIndices));
    if (!got.ok()) {
      q.Err = got.error();
      return q;
    }
    pdus = std::move(got.value());
    q.Answer = [&](const QueryMetadata& meta) {
      InterfaceMetricsResponse r;
      r.Target = params.Target.Host;
      r.Port = ReportedPort(params.Target);
      // Taken once the answers are in, so it marks the end of the query rather than its start.
      r.SampleTimestampMs = UnixMilliNow();
      for (const auto& p : pdus) {
        std::string_view n = p.Name;
        if (!n.empty() && n.front() == '.') n.remove_prefix(1);
        // Without a sysUpTime varbind the uptime stays 0, which ApplyInterfaceDeltas takes as
        // unknown.
        if (n == kSysUpTimeOid) r.UptimeCentis = PduToUint(p);
      }
      r.Interfaces = BuildInterfaceRows(cfg.IfIndices, pdus);
      const auto prev = PreviousStateAs<InterfaceMetricsState>(params.PrevState);
      // Has to follow the uptime scan and the row building, and come before ToJson, or the
      // document would lack the deltas. A null `prev` leaves the rows as they are.
      ApplyInterfaceDeltas(r.Interfaces, r.UptimeCentis, prev.get());
      log.Debug("collection complete", {F("n_indices", cfg.IfIndices.size()), F("n_rows", r.Interfaces.size()),
                                        F("query_time_ms", meta.QueryTimeMs)});
      // Set before the response is serialized below, since ToJson writes it into the document.
      r.SnmpMeta = meta;
      return SnmpAnswer{r.ToJson(), NewInterfaceMetricsState(r)};
    };
    return q;
  });
}

void RegisterInterfaceMetrics() {
  // The flag is shared by all callers, so repeated or concurrent calls register the collection
  // once.
  static std::once_flag once;
  std::call_once(once,
                 [] { RegisterSnmpCollection(kInterfaceMetricsType, RunInterfaceMetrics, &InterfaceMetricsCmdStats); });
}

}  // namespace zv
