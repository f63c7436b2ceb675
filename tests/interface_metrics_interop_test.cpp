// Interface metrics against the lab's loopback snmpd (127.0.0.11, host MIBs),
// run as the task engine runs them: an "interface_metrics" item through the
// "SNMP" collector over the engine's UDP sessions, twice, with loopback
// traffic between the runs. Every value is bracketed by what net-snmp's
// snmpget reads from the same agent before and after each run, since the
// counters of the host's lo keep moving on their own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "lab/lab.h"
#include "plugins/inventory_agent/collectors/snmp/framework/snmp_collector.h"
#include "plugins/inventory_agent/collectors/snmp/interface_metrics/interface_metrics.h"

namespace zv {
namespace {

// lo is ifIndex 1 on Linux.
constexpr uint32_t kLo = 1;
constexpr const char* kHcInOctets = "1.3.6.1.2.1.31.1.1.1.6.1";
constexpr const char* kHcOutOctets = "1.3.6.1.2.1.31.1.1.1.10.1";
constexpr const char* kHcInUcast = "1.3.6.1.2.1.31.1.1.1.7.1";

// The counters of lo as snmpget reads them.
struct LoCounters {
  uint64_t inOctets = 0, outOctets = 0, inUcast = 0;
};

uint64_t ValueOf(const std::string& printed) {
  // "...= Counter64: 1234"
  const auto colon = printed.rfind(": ");
  return colon == std::string::npos ? 0 : std::stoull(printed.substr(colon + 2));
}

LoCounters SnmpGet() {
  const std::string host(lab::kSnmpd[0].host);
  const std::string cmd = "MIBS= snmpget -v2c -c public -t 5 -r 2 -On " + host + ":" + std::to_string(lab::kPort) + " " +
                          kHcInOctets + " " + kHcOutOctets + " " + kHcInUcast + " 2>&1";
  LoCounters c;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return c;
  char line[1024];
  while (std::fgets(line, sizeof line, f)) {
    const std::string l(line);
    if (l.rfind(std::string(".") + kHcInOctets + " ", 0) == 0) c.inOctets = ValueOf(l);
    if (l.rfind(std::string(".") + kHcOutOctets + " ", 0) == 0) c.outOctets = ValueOf(l);
    if (l.rfind(std::string(".") + kHcInUcast + " ", 0) == 0) c.inUcast = ValueOf(l);
  }
  ::pclose(f);
  return c;
}

// Datagrams over loopback to a port nobody listens on.
void SendLoopbackTraffic(int datagrams, size_t size) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string payload(size, 'x');
  for (int i = 0; i < datagrams; ++i)
    (void)::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  ::close(fd);
}

CollectResult RunOnce(CollectorState prev) {
  RegisterInterfaceMetrics();
  RegisterSnmpCollector();
  CollectFactoryParams p;
  p.Ci = CollectionItem{"ifmetrics", "ci-lo", "SNMP",
                        R"({"type":"interface_metrics","typeParams":{"ifIndices":[1]}})"};
  p.Target = Target{std::string(lab::kSnmpd[0].host), lab::kPort, "udp"};
  p.Auth = Auth{"SNMP", R"({"version":"2c","community":"public"})"};
  p.PrevState = std::move(prev);
  auto c = NewSnmpCollector(p);
  EXPECT_TRUE(c.ok()) << c.error().Message();
  if (!c.ok()) return {};
  return c.value()->Collect(Context::Background());
}

// The octets and unicast packets of lo in a response: in, out, unicast in,
// each as absolute value and delta (-1 when absent).
struct LoRow {
  uint64_t inAbs = 0, outAbs = 0, ucastInAbs = 0;
  int64_t inDelta = -1, outDelta = -1, ucastInDelta = -1;
};

LoRow RowOf(const CollectResult& r) {
  LoRow out;
  auto d = json::Parse(r.Response.Data);
  EXPECT_TRUE(d.ok()) << r.Response.Data;
  if (!d.ok()) return out;
  for (const auto& row : d.value().Find("interfaces")->AsArray()) {
    if (row.Find("ifIndex")->GetUint64().value() != kLo) continue;
    auto get = [](const json::Value* v) { return v ? int64_t(v->GetUint64().value()) : -1; };
    const json::Value& oct = *row.Find("octets");
    const json::Value& uni = *row.Find("unicastPackets");
    out.inAbs = uint64_t(get(oct.Find("inAbs")));
    out.outAbs = uint64_t(get(oct.Find("outAbs")));
    out.ucastInAbs = uint64_t(get(uni.Find("inAbs")));
    out.inDelta = get(oct.Find("inDelta"));
    out.outDelta = get(oct.Find("outDelta"));
    out.ucastInDelta = get(uni.Find("inDelta"));
  }
  return out;
}

TEST(InterfaceMetricsInterop, DeltasOfLoopbackMatchWhatSnmpgetSees) {
  // before first run (a0) <= run 1 <= after it (a1) <= before run 2 (b0)
  // <= run 2 <= after it (b1), so the run's delta lies between b0 - a1 and
  // b1 - a0.
  const LoCounters a0 = SnmpGet();
  ASSERT_GT(a0.inOctets, 0u) << "snmpd at 127.0.0.11:1161 did not answer";
  auto first = RunOnce({});
  ASSERT_EQ(first.Response.Status, "OK") << (first.Response.Error ? first.Response.Error->Message : "");
  const LoCounters a1 = SnmpGet();
  const LoRow r1 = RowOf(first);
  EXPECT_EQ(r1.inDelta, -1);
  EXPECT_EQ(r1.outDelta, -1);
  EXPECT_GE(r1.inAbs, a0.inOctets);
  EXPECT_LE(r1.inAbs, a1.inOctets);
  EXPECT_GE(r1.outAbs, a0.outOctets);
  EXPECT_LE(r1.outAbs, a1.outOctets);

  // 200 datagrams of 1000 bytes; snmpd caches interface counters for a few
  // seconds, so wait until it shows them.
  SendLoopbackTraffic(200, 1000);
  LoCounters b0 = SnmpGet();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (b0.inOctets < a1.inOctets + 200 * 1000 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    b0 = SnmpGet();
  }
  ASSERT_GE(b0.inOctets, a1.inOctets + 200 * 1000);

  auto second = RunOnce(first.State);
  ASSERT_EQ(second.Response.Status, "OK") << (second.Response.Error ? second.Response.Error->Message : "");
  const LoCounters b1 = SnmpGet();
  const LoRow r2 = RowOf(second);
  ASSERT_GE(r2.inDelta, 0);
  ASSERT_GE(r2.outDelta, 0);
  ASSERT_GE(r2.ucastInDelta, 0);
  EXPECT_GE(uint64_t(r2.inDelta), b0.inOctets - a1.inOctets);
  EXPECT_LE(uint64_t(r2.inDelta), b1.inOctets - a0.inOctets);
  EXPECT_GE(uint64_t(r2.outDelta), b0.outOctets - a1.outOctets);
  EXPECT_LE(uint64_t(r2.outDelta), b1.outOctets - a0.outOctets);
  EXPECT_GE(uint64_t(r2.ucastInDelta), b0.inUcast - a1.inUcast);
  EXPECT_LE(uint64_t(r2.ucastInDelta), b1.inUcast - a0.inUcast);
  EXPECT_GE(b0.inUcast - a1.inUcast, 200u);
  // The delta is the difference of the two runs' absolute values.
  EXPECT_EQ(uint64_t(r2.inDelta), r2.inAbs - r1.inAbs);
}

}  // namespace
}  // namespace zv
