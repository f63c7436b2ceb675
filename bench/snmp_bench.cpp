// Our SNMP engine against net-snmp's snmpbulkwalk, side by side in one run:
// the same agent, the same subtree, max-repetitions 25. Prints wall and CPU
// time per walk and per varbind, and the ratios. Also the decoder's
// throughput on a typical GETBULK response.
//
//   snmp_bench [ROUNDS]     (the lab must be up: bash tests/lab/lab.sh up)
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "plugins/inventory_agent/collectors/snmp/client.h"
#include "snmp/ber.h"

using namespace zv;
using Clock = std::chrono::steady_clock;

namespace {

// Adds user and system time. The kernel's totals only grow, so callers read this before and after
// the work and subtract. `who` selects this process or its waited-for children.
double CpuSeconds(int who) {
  rusage ru{};
  ::getrusage(who, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

struct Figures {
  double wall = 0, cpu = 0;
  // Like the two times, a total over all rounds; main divides by the round count where it prints
  // per-walk figures.
  uint64_t varbinds = 0;
};

struct Target {
  const char* label;
  const char* host;
  const char* root;
  bool v3;
  const char* user;
};

ClientConfig Config(const Target& t) {
  ClientConfig c;
  c.Target = t.host;
  c.Port = 1161;
  // Timeout, retries and max-repetitions must stay equal to `-t 5 -r 1 -Cr25` in NetSnmp, or the
  // two sides no longer do the same walk.
  c.Timeout = std::chrono::seconds(5);
  c.Retries = 1;
  c.MaxOidsPerGetBatch = 40;
  c.MaxRepetitions = 25;
  c.MaxRepeatingOidsPerPdu = 1024;
  c.MaxOidsPerWalk = 1000000;
  c.MaxRequests = 1000000;
  if (t.v3) {
    c.Version = "3";
    // The same user, protocols and passphrases appear in NetSnmp's command line; change both
    // together.
    c.V3 = SnmpV3Config{"authPriv", t.user, "", "SHA256", "authpass123", "AES128", "privpass123"};
  } else {
    c.Community = "public";
  }
  return c;
}

Figures Ours(const Target& t, int rounds) {
  Figures f;
  double cpu0 = CpuSeconds(RUSAGE_SELF);
  auto w0 = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    // A fresh client per walk, as a collection run makes one.
    auto c = NewClient(Config(t));
    // The ok() test comes first so that value() is not used on a failed result. Creating and
    // connecting the client fall inside the timed window.
    if (!c.ok() || c.value()->Connect()) {
      std::fprintf(stderr, "connect failed\n");
      std::exit(1);
    }
    Error e = c.value()->BulkWalk(Context::Background(), t.root, [&](const SnmpPdu&) {
      ++f.varbinds;
      return Error();
    });
    if (e) {
      std::fprintf(stderr, "walk failed: %s\n", e.Message().c_str());
      std::exit(1);
    }
  }
  f.wall = std::chrono::duration<double>(Clock::now() - w0).count();
  f.cpu = CpuSeconds(RUSAGE_SELF) - cpu0;
  return f;
}

Figures NetSnmp(const Target& t, int rounds) {
  Figures f;
  // `-On` prints numeric OIDs with a leading dot, which the counting loop below relies on to
  // recognise a varbind's first line.
  std::string cmd = std::string("MIBS= snmpbulkwalk -Cr25 -On -t 5 -r 1 ") +
                    (t.v3 ? std::string("-v3 -l authPriv -u ") + t.user + " -a SHA-256 -A authpass123 -x AES -X privpass123 "
                          : std::string("-v2c -c public ")) +
                    t.host + ":1161 " + t.root;
  // RUSAGE_CHILDREN covers only children that have ended and been waited for. pclose does that
  // waiting, so each walk's CPU time, with the shell popen starts, is included by the second
  // reading.
  double cpu0 = CpuSeconds(RUSAGE_CHILDREN);
  auto w0 = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    FILE* p = ::popen(cmd.c_str(), "r");
    char line[4096];
    while (std::fgets(line, sizeof line, p))
      if (line[0] == '.') ++f.varbinds;
    ::pclose(p);
  }
  f.wall = std::chrono::duration<double>(Clock::now() - w0).count();
  f.cpu = CpuSeconds(RUSAGE_CHILDREN) - cpu0;
  return f;
}

void DecodeThroughput() {
  snmp::Pdu pdu{snmp::kResponse, 12345, 0, 0, {}};
  // Two columns for 25 rows make 50 varbinds. Row 7 gives `.1.3.6.1.2.1.2.2.1.2.7` =
  // GigabitEthernet0/7 and `.1.3.6.1.2.1.2.2.1.10.7` = 3000000007, which still fits in 32 unsigned
  // bits.
  for (int i = 1; i <= 25; ++i) {
    std::string base = ".1.3.6.1.2.1.2.2.1.";
    pdu.varbinds.push_back({base + "2." + std::to_string(i), snmp::kOctetString, {std::string("GigabitEthernet0/") + std::to_string(i)}});
    pdu.varbinds.push_back({base + "10." + std::to_string(i), snmp::kCounter32, {uint64_t(3000000000u + i)}});
  }
  // Encoded once before the clock starts, so only decoding is timed.
  std::string msg = snmp::EncodeV2cMessage("public", pdu);
  const int n = 200000;
  uint64_t vbs = 0;
  auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    auto m = snmp::DecodeV2cMessage(msg);
    vbs += m->pdu.varbinds.size();
  }
  // With 200000 rounds of 50 varbinds, vbs is 10 million; a run of 2 s would print 5000000
  // varbinds/s and 200 ns each.
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("decode: %zu-byte response with %zu varbinds: %.0f varbinds/s (%.0f ns per varbind)\n", msg.size(),
              pdu.varbinds.size(), double(vbs) / s, s * 1e9 / double(vbs));
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
  // Each agent and subtree is listed under v2c and then v3, so neighbouring results show what
  // authentication and encryption add.
  Target targets[] = {
      {"snmpd 1.3.6.1.2.1, v2c", "127.0.0.11", "1.3.6.1.2.1", false, ""},
      {"snmpd 1.3.6.1.2.1, v3 SHA-256/AES-128", "127.0.0.11", "1.3.6.1.2.1", true, "u_sha256_aes128"},
      {"snmpsim 300 routes, v2c", "127.0.0.21", "1.3.6.1.2.1.4.24.4", false, ""},
      {"snmpsim 300 routes, v3 SHA-256/AES-128", "127.0.0.21", "1.3.6.1.2.1.4.24.4", true, "simuser"},
  };
  std::printf("%d walks each, max-repetitions 25\n", rounds);
  std::printf("%-42s %10s %10s %12s %12s %12s %12s\n", "", "varbinds", "ours ms", "netsnmp ms", "ours cpu/vb",
              "net cpu/vb", "cpu ratio");
  for (const auto& t : targets) {
    Ours(t, 1);  // warm the agent's caches
    Figures a = Ours(t, rounds);
    Figures b = NetSnmp(t, rounds);
    // Total CPU over total varbinds, in nanoseconds: 0.02 s over 40000 gives 500. The floor of 1
    // avoids dividing by zero when nothing was counted.
    double aPer = a.cpu / double(std::max<uint64_t>(a.varbinds, 1)) * 1e9;
    double bPer = b.cpu / double(std::max<uint64_t>(b.varbinds, 1)) * 1e9;
    std::printf("%-42s %10llu %10.2f %12.2f %10.0fns %10.0fns %11.3fx\n", t.label,
                (unsigned long long)(a.varbinds / uint64_t(rounds)), a.wall * 1000 / rounds, b.wall * 1000 / rounds,
                aPer, bPer, aPer / bPer);
    // A ratio below 1 means our walk took less time. The net-snmp count is there to compare with
    // the varbinds column above: wall times compare fairly only if both match.
    std::printf("%-42s wall ratio ours/netsnmp %.3f (netsnmp varbinds per walk %llu)\n", "", a.wall / b.wall,
                (unsigned long long)(b.varbinds / uint64_t(rounds)));
  }
  DecodeThroughput();
}
