/*
 * Tests the environment readers, the container and system limits, the resource monitor and the
 * memory registry against inputs the tests control. Environment tests pass a map-backed lookup,
 * cgroup and meminfo tests read fixture files beside this source or a private temporary tree, and
 * monitor tests rewrite a stat file while moving a clock by hand. Most of the checks run through
 * tables of cases, with the failing row named in the output. Two tests touch the running process
 * itself: one sets and unsets a real variable, the other reads the process's own stat file.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/cgroup.h"
#include "core/env.h"
#include "core/res_mon.h"

namespace zv {

// GoogleTest finds this by argument-dependent lookup, so it has to stay in EnvValues' own
// namespace and outside the unnamed one. The {:?} fields print strings quoted, which makes an
// empty value visible in a failure message.
void PrintTo(const EnvValues& e, std::ostream* os) {
  *os << fmt::format(
      "{{k8s={} ecs={} corvane={} env={:?}/{} instance={:?} partition={:?} region={:?} dr={} mem={:?} workers={} "
      "pprof={} prometheus={:?}}}",
      e.IsK8sEnv, e.IsEcsEnv, e.IsCorvaneCloudEnv, e.ZentrovaEnvironment, e.IsZentrovaEnv, e.ZentrovaInstance,
      e.ZentrovaPartition, e.ZentrovaRegion, e.ZentrovaIsDR, e.MemRequest, e.SideJobNumWorkers, e.PprofHttpPort,
      e.PrometheusListen);
}

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

EnvLookup FakeEnv(std::map<std::string, std::string> vars) {
  // The lambda owns the map, so the lookup stays valid after FakeEnv returns. A key with an empty
  // value is still found, which keeps set-but-empty apart from absent.
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// ---- environment variables ----

TEST(GetEnvIntTest, ParsesWholeSignedDecimalOrFallsBack) {
  struct Case {
    std::optional<std::string> text;  // nullopt: variable absent
    std::optional<int> want;          // nullopt: the default
  };
  // 2147483647 and 2147483648 lie on either side of the int limit. The second still parses as
  // int64_t and is refused by the range test in GetEnvInt, while the long row of nines already
  // fails in ParseInt64.
  const Case cases[] = {
      {"8", 8},
      {"0", 0},
      {"-3", -3},
      {"+8", 8},
      {"2147483647", 2147483647},
      {"abc", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
      {"8x", std::nullopt},
      {" 8", std::nullopt},
      {"8 ", std::nullopt},
      {"0x10", std::nullopt},
      {"+-8", std::nullopt},
      {"+", std::nullopt},
      {"2147483648", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> vars;
    if (c.text) vars["N"] = *c.text;
    // The default of 100 is not among the wanted numbers, so a fallback can't pass for a
    // successful parse.
    EXPECT_EQ(GetEnvInt("N", 100, FakeEnv(vars)), c.want.value_or(100)) << "text " << c.text.value_or("<absent>");
  }
}

TEST(GetEnvBoolTest, AcceptsExactlyTheKnownSpellings) {
  struct Case {
    std::optional<std::string> text;
    std::optional<bool> want;  // nullopt: the default
  };
  const Case cases[] = {
      {"1", true},          {"t", true},          {"T", true},           {"TRUE", true},
      {"true", true},       {"True", true},       {"0", false},          {"f", false},
      {"F", false},         {"FALSE", false},     {"false", false},      {"False", false},
      {"yes", std::nullopt}, {"tRUE", std::nullopt}, {"2", std::nullopt}, {" true", std::nullopt},
      {"", std::nullopt},   {std::nullopt, std::nullopt},
  };
  // Both defaults are tried because with one alone a fallback would look the same as a parsed
  // value: an unknown text that gives false proves nothing when the default is false.
  for (bool def : {false, true}) {
    for (const auto& c : cases) {
      std::map<std::string, std::string> vars;
      if (c.text) vars["B"] = *c.text;
      EXPECT_EQ(GetEnvBool("B", def, FakeEnv(vars)), c.want.value_or(def))
          << "text " << c.text.value_or("<absent>") << " default " << def;
    }
  }
}

TEST(ParseInt64Test, ErrorTexts) {
  EXPECT_EQ(ParseInt64("x1").error().Message(), "parsing \"x1\": invalid syntax");
  EXPECT_EQ(ParseInt64("").error().Message(), "parsing \"\": invalid syntax");
  // This is 2 to the power 63, one more than int64_t can hold. With a minus sign the same digits
  // are the lowest valid value, as the next check shows.
  EXPECT_EQ(ParseInt64("9223372036854775808").error().Message(),
            "parsing \"9223372036854775808\": value out of range");
  EXPECT_EQ(*ParseInt64("-9223372036854775808"), INT64_MIN);
}

TEST(ReadEnvValuesTest, EmptyEnvironmentGivesDefaults) {
  EnvValues want;
  // Stating both numbers here ties the expected defaults to this test, not to the initial values
  // in the struct.
  want.SideJobNumWorkers = 100;
  want.PprofHttpPort = 0;
  EXPECT_EQ(ReadEnvValues(FakeEnv({})), want);
}

TEST(ReadEnvValuesTest, ReadsEveryVariable) {
  EnvValues want;
  want.IsK8sEnv = true;
  want.IsEcsEnv = true;
  want.IsCorvaneCloudEnv = true;
  want.ZentrovaEnvironment = "prod";
  want.IsZentrovaEnv = true;
  want.ZentrovaInstance = "i-7";
  want.ZentrovaPartition = "p2";
  want.ZentrovaRegion = "eu-west-1";
  want.ZentrovaIsDR = true;
  want.MemRequest = "512Mi";
  want.SideJobNumWorkers = 8;
  want.PprofHttpPort = 6060;
  want.PrometheusListen = "0.0.0.0:9464";
  // The comparison covers all members, and the text values differ from one another, as do the two
  // numbers, so a variable stored in the wrong one of those fields shows up as a mismatch.
  EXPECT_EQ(ReadEnvValues(FakeEnv({
                {"KUBERNETES_SERVICE_HOST", "10.0.0.1"},
                {"ECS_CONTAINER_METADATA_URI_V4", "http://169.254.170.2/v4/x"},
                {"CORVANE_CLOUD", "true"},
                {"ZENTROVA_ENVIRONMENT", "prod"},
                {"ZENTROVA_INSTANCE", "i-7"},
                {"ZENTROVA_PARTITION", "p2"},
                {"ZV_EKS1_REGION", "eu-west-1"},
                {"ZV_EKS1_IS_DR", "1"},
                {"MEM_REQUEST", "512Mi"},
                {"SIDE_JOB_NUM_WORKERS", "8"},
                {"PPROF_HTTP_PORT", "6060"},
                {"PROMETHEUS_LISTEN", "0.0.0.0:9464"},
            })),
            want);
}

TEST(ParseListenAddressTest, NumericAddressesWithAPortOnly) {
  // A row is either accepted, with host set and why null, or refused, with host null and why
  // holding the middle part of the message. The loop chooses its checks by host alone.
  struct {
    const char* text;
    const char* host;  // null: refused
    uint16_t port;
    bool ipv6;
    const char* why;
  } cases[] = {
      {"127.0.0.1:9464", "127.0.0.1", 9464, false, nullptr},
      {"0.0.0.0:1", "0.0.0.0", 1, false, nullptr},
      {"[::1]:65535", "::1", 65535, true, nullptr},
      {"[::]:9464", "::", 9464, true, nullptr},
      {"9464", nullptr, 0, false, "missing :PORT"},
      {":9464", nullptr, 0, false, "missing address"},
      {"localhost:9464", nullptr, 0, false, "not a numeric IPv4 address"},
      {"127.1:9464", nullptr, 0, false, "not a numeric IPv4 address"},
      {"::1:9464", nullptr, 0, false, "not a numeric IPv4 address"},
      {"[::1]9464", nullptr, 0, false, "missing :PORT"},
      {"[::1:9464", nullptr, 0, false, "missing ]"},
      {"[127.0.0.1]:9464", nullptr, 0, false, "not a numeric IPv6 address"},
      {"127.0.0.1:", nullptr, 0, false, "port must be a number from 1 to 65535"},
      {"127.0.0.1:0", nullptr, 0, false, "port must be a number from 1 to 65535"},
      {"127.0.0.1:65536", nullptr, 0, false, "port must be a number from 1 to 65535"},
      {"127.0.0.1:+80", nullptr, 0, false, "port must be a number from 1 to 65535"},
      {"127.0.0.1:80 ", nullptr, 0, false, "port must be a number from 1 to 65535"},
  };
  for (const auto& c : cases) {
    auto r = ParseListenAddress(c.text);
    if (c.host) {
      // ASSERT leaves the test at once, since the lines below read the value inside the Result,
      // which exists only on success.
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().Message();
      EXPECT_EQ(r->host, c.host) << c.text;
      EXPECT_EQ(r->port, c.port) << c.text;
      EXPECT_EQ(r->ipv6, c.ipv6) << c.text;
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      // The whole message is rebuilt from the row, so the quoted input and the closing hint are
      // checked along with the reason.
      EXPECT_EQ(r.error().Message(), fmt::format("listen address \"{}\": {} (want IPv4:PORT or [IPv6]:PORT, such as "
                                                 "127.0.0.1:9464)",
                                                 c.text, c.why));
    }
  }
}

TEST(ReadEnvValuesTest, PresenceFlagsIgnoreTheValueAndBoolFlagsIgnoreUnknownTexts) {
  EnvValues want;
  want.IsK8sEnv = true;
  want.IsEcsEnv = true;
  want.IsZentrovaEnv = true;  // with an empty environment name
  // A negative count parses and is kept as it is. "http", by contrast, is no number, so the port
  // stays at its default of 0, and "yes" and "no" are not accepted spellings, so those two flags
  // stay false.
  want.SideJobNumWorkers = -2;
  EXPECT_EQ(ReadEnvValues(FakeEnv({
                {"KUBERNETES_SERVICE_HOST", ""},
                {"ECS_CONTAINER_METADATA_URI_V4", ""},
                {"ZENTROVA_ENVIRONMENT", ""},
                {"CORVANE_CLOUD", "yes"},
                {"ZV_EKS1_IS_DR", "no"},
                {"SIDE_JOB_NUM_WORKERS", "-2"},
                {"PPROF_HTTP_PORT", "http"},
            })),
            want);
}

TEST(LookupEnvTest, TellsSetButEmptyFromUnset) {
  // The process id makes it unlikely that the name is already in use in the inherited environment.
  const std::string name = fmt::format("ZV_ENV_TEST_{}", getpid());
  ASSERT_EQ(::setenv(name.c_str(), "", 1), 0);
  EXPECT_EQ(LookupEnv(name), std::optional<std::string>(""));
  ASSERT_EQ(::unsetenv(name.c_str()), 0);
  EXPECT_EQ(LookupEnv(name), std::nullopt);
}

// ---- container limits ----

std::string TestData(const std::string& rel) {
  // The fixture path is derived from the source path given to the compiler. The testdata directory
  // must therefore still be beside the source when the test runs, and if that path was relative,
  // the working directory matters too.
  std::string here = __FILE__;
  return here.substr(0, here.rfind('/')) + "/testdata/cgroup/" + rel;
}

CgroupFiles Scenario(const std::string& name) {
  // All three paths lie in one scenario directory, so the results don't depend on the cgroups of
  // the machine running the test.
  return CgroupFiles{TestData(name + "/fs"), TestData(name + "/cgroup"), TestData(name + "/mountinfo")};
}

TEST(CgroupTest, LimitsFromFixtureTrees) {
  // In the wanted values nullopt means that the files were read and set no limit, which is a
  // success and not an error. The memory figures are bytes: 1073741824 is 1 GiB, 536870912 is 512
  // MiB and 268435456 is 256 MiB.
  struct Case {
    std::string scenario;
    std::optional<int> cpus;
    std::optional<int64_t> memory;
  };
  const Case cases[] = {
      // v1 wins over the controller-less unified hierarchy also mounted.
      {"v1_limited", 2, 1073741824},
      // The unlimited sentinel; cpuacct must not be taken for cpu.
      {"v1_unlimited", std::nullopt, std::nullopt},
      {"v2_limited", 2, 536870912},
      // The own cgroup is not visible; the mount's root holds the limits.
      {"v2_fallback", 1, 268435456},
      {"v2_unlimited", std::nullopt, std::nullopt},
      {"v2_no_controllers", std::nullopt, std::nullopt},
      {"no_cgroup", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    auto cpus = CgroupCpuLimit(Scenario(c.scenario));
    // The Result has to be checked before it is dereferenced; what comes out is itself an
    // optional, compared whole with the wanted one.
    ASSERT_TRUE(cpus.ok()) << cpus.error().Message();
    EXPECT_EQ(*cpus, c.cpus);
    auto mem = CgroupMemoryLimit(Scenario(c.scenario));
    ASSERT_TRUE(mem.ok()) << mem.error().Message();
    EXPECT_EQ(*mem, c.memory);
  }
}

TEST(CgroupTest, BrokenTreesGiveErrors) {
  const std::string v1 = TestData("v1_missing/fs");
  const std::string v2 = TestData("v2_malformed/fs");
  EXPECT_EQ(CgroupCpuLimit(Scenario("v1_missing")).error().Message(),
            "open " + v1 + "/cpu,cpuacct/cpu.cfs_quota_us: No such file or directory");
  EXPECT_EQ(CgroupMemoryLimit(Scenario("v1_missing")).error().Message(),
            "open " + v1 + "/memory/memory.limit_in_bytes: No such file or directory");
  // No CPU count can be worked out from a period of 0, so it has to come back as an error.
  EXPECT_EQ(CgroupCpuLimit(Scenario("v2_malformed")).error().Message(),
            "invalid CPU period 0 in " + v2 + "/cpu.max");
  // The end of this text is ParseInt64's own wording, so a change to that message breaks this test
  // as well.
  EXPECT_EQ(CgroupMemoryLimit(Scenario("v2_malformed")).error().Message(),
            "bad value in " + v2 + "/memory.max: parsing \"lots\": invalid syntax");

  // Only the selfCgroup path is changed in a scenario that otherwise works, so the error can come
  // from nowhere else.
  CgroupFiles noProc = Scenario("v2_limited");
  noProc.selfCgroup = TestData("absent");
  EXPECT_THAT(CgroupCpuLimit(noProc).error().Message(), StartsWith("open " + TestData("absent") + ": "));
}

TEST(CgroupTest, QuotaRoundsUp) {
  // Different quotas through the same v2 file: write a private tree.
  const std::string dir = ::testing::TempDir() + fmt::format("zv_quota_{}", getpid());
  // The process id in the directory name keeps test runs going on at the same time out of each
  // other's files.
  std::filesystem::create_directories(dir);
  {
    // Each stream is a temporary that is flushed and closed at the end of its statement, so the
    // files are complete before anything reads them. The text "0::/" is how the kernel lists a
    // process in the root of the v2 hierarchy.
    std::ofstream(dir + "/cgroup") << "0::/\n";
    std::ofstream(dir + "/mountinfo") << "30 22 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n";
  }
  CgroupFiles files{dir, dir + "/cgroup", dir + "/mountinfo"};
  struct Case {
    std::string cpuMax;
    std::optional<int> want;
  };
  // The quota is divided by the period and rounded up: 250000 / 100000 is 2.5 and gives 3, and
  // 1000 / 100000 is 0.01 and gives 1, so a tiny quota never ends as zero CPUs.
  const Case cases[] = {
      {"100000 100000", 1}, {"100001 100000", 2}, {"250000 100000", 3}, {"1000 100000", 1},
      {"200000", 2},  // period defaults to 100 ms
      {"max", std::nullopt},
  };
  for (const auto& c : cases) {
    // Opening the file truncates it, so nothing of the previous row's text remains.
    std::ofstream(dir + "/cpu.max") << c.cpuMax << "\n";
    auto got = CgroupCpuLimit(files);
    ASSERT_TRUE(got.ok()) << c.cpuMax << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.cpuMax;
  }
}

TEST(SystemTotalMemoryTest, ReadsMemTotalInBytes) {
  auto total = SystemTotalMemory(TestData("meminfo"));
  ASSERT_TRUE(total.ok()) << total.error().Message();
  // The kB in meminfo are units of 1024 bytes, which makes the fixture's total 2048000000 bytes.
  EXPECT_EQ(*total, int64_t{2000000} * 1024);
  EXPECT_EQ(SystemTotalMemory(TestData("meminfo_no_total")).error().Message(),
            "no MemTotal in " + TestData("meminfo_no_total"));
  EXPECT_THAT(SystemTotalMemory(TestData("absent")).error().Message(), StartsWith("open "));
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  // A newline at the end adds no empty last line, and empty text gives an empty vector, which is
  // what a case without any report expects.
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(FitProcessLimitsTest, FitsAndReports) {
  // Reported lines are compared by prefix because the error lines go on with a path and a system
  // reason. Their number and order must match exactly.
  struct Case {
    std::string name;
    std::string scenario;
    std::string meminfo;
    ProcessLimits current;
    ProcessLimits want;
    std::vector<std::string> linePrefixes;
  };
  // 0.95 of 1 GiB and of the fixture's 2000000 kB.
  const int64_t ofGiB = 1020054732;
  // 0.95 of 1073741824 is 1020054732.8, cut down to whole bytes; 0.95 of 2000000 * 1024 is exactly
  // 1945600000.
  const int64_t ofMeminfo = 1945600000;
  // The rows also fix the fallbacks. Limits that already fit are reported with no line at all, an
  // unreadable cgroup tree keeps the CPU count and turns to system memory, and with no source left
  // the current limits stay as they were.
  const Case cases[] = {
      {"container limits", "v1_limited", "meminfo", {8, 0}, {2, ofGiB},
       {"CPU limit: using 2 CPUs (was 8)", "Memory limit: 1020054732 bytes (was 0)"}},
      {"already fitted", "v1_limited", "meminfo", {2, ofGiB}, {2, ofGiB}, {}},
      {"no container limit: system memory", "v2_unlimited", "meminfo", {8, 0}, {8, ofMeminfo},
       {"Memory limit: 1945600000 bytes (was 0)"}},
      {"unreadable cgroup", "v1_missing", "meminfo", {8, 0}, {8, ofMeminfo},
       {"CPU limit error: open ", "Mem limit error: open ", "Memory limit: 1945600000 bytes (was 0)"}},
      {"nothing to go by", "v2_unlimited", "absent", {8, 0}, {8, 0}, {"Mem limit error: open "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream out;
    auto got = FitProcessLimits(c.current, LimitSources{Scenario(c.scenario), TestData(c.meminfo)}, out);
    EXPECT_EQ(got.cpuCount, c.want.cpuCount);
    EXPECT_EQ(got.memoryLimitBytes, c.want.memoryLimitBytes);
    auto lines = Lines(out.str());
    // Stops here on a mismatch, because the loop below uses the same index for both vectors.
    ASSERT_EQ(lines.size(), c.linePrefixes.size()) << out.str();
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_THAT(lines[i], StartsWith(c.linePrefixes[i]));
  }
}

// ---- resource monitor ----

// A stat line as the kernel writes it; f holds utime, stime, cutime, cstime
// and the resident pages.
std::string StatText(const std::array<std::string, 5>& f) {
  // Counting from one, the first four placeholders are fields 14 to 17 of the stat line and the
  // last one is field 24. Moving or dropping any fixed number before them would shift what the
  // monitor reads.
  return fmt::format(
      "4008 (env_test) R 3997 3997 3201 0 -1 4194304 98 0 0 0 {} {} {} {} 20 0 1 0 32903 3133440 {} "
      "18446744073709551615 94296435449856 94296435469737 140725994122336 0 0 0 0 0 0 0 0 0 17 0 0 0 0 0 0\n",
      f[0], f[1], f[2], f[3], f[4]);
}

std::string StatLine(int64_t utime, int64_t stime, int64_t cutime, int64_t cstime, int64_t rssPages) {
  // StatText takes strings so that a test can also put something other than a number into a field;
  // this wrapper serves the tests with valid numbers.
  return StatText({std::to_string(utime), std::to_string(stime), std::to_string(cutime), std::to_string(cstime),
                   std::to_string(rssPages)});
}

// Puts both inputs of the monitor, the stat file and the clock, under the test's control. A test
// writes the file, calls Init to set the baseline, then rewrites the file and advances now_ before
// asking for usage.
class ResMonitorLinuxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together give each test its own file, even when tests run in
    // parallel.
    path_ = ::testing::TempDir() + fmt::format("zv_stat_{}_{}", getpid(),
                                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  // The result is ignored, so a test that never wrote the file ends cleanly too.
  void TearDown() override { std::remove(path_.c_str()); }

  void WriteStat(const std::string& text) { std::ofstream(path_, std::ios::trunc) << text; }
  ResMonitorLinux Monitor() {
    // The lambda captures this and reads now_ at each call, so moving now_ later also moves the
    // clock of a monitor already made. The monitor must not outlive the fixture. The fixed page
    // size of 4096 keeps the expected byte counts the same on all machines.
    return ResMonitorLinux(path_, [this] { return now_; }, 4096);
  }

  std::string path_;
  ResMonitorLinux::Clock::time_point now_{std::chrono::seconds(1000)};
};

TEST_F(ResMonitorLinuxTest, TotalsCountFromInit) {
  WriteStat(StatLine(100, 50, 30, 20, 411));
  auto mon = Monitor();
  // Init returns an Error that tests true when something went wrong, so false here means success.
  ASSERT_FALSE(mon.Init());
  WriteStat(StatLine(250, 120, 50, 30, 500));
  now_ += std::chrono::milliseconds(2500);
  auto got = mon.GetUsageTotal();
  ASSERT_TRUE(got.ok()) << got.error().Message();
  // The four CPU fields add up to 200 ticks at Init and 450 now. The 250 ticks between them are
  // 2.5 seconds at 100 ticks a second.
  EXPECT_DOUBLE_EQ(got->cpuSeconds, 2.5);
  EXPECT_DOUBLE_EQ(got->wallSeconds, 2.5);
  // Memory is the current amount and not a difference from Init: 500 pages, not 89.
  EXPECT_EQ(got->rssBytes, 500 * 4096);
}

TEST_F(ResMonitorLinuxTest, RelativeUsageIsSinceThePreviousCall) {
  WriteStat(StatLine(100, 100, 0, 0, 10));
  auto mon = Monitor();
  ASSERT_FALSE(mon.Init());

  WriteStat(StatLine(150, 150, 0, 0, 20));
  now_ += std::chrono::seconds(2);
  auto first = mon.GetUsageRelative();
  ASSERT_TRUE(first.ok()) << first.error().Message();
  // The ticks went from 200 to 300, which is 1 CPU second within 2 seconds of clock time.
  EXPECT_DOUBLE_EQ(first->cpuPercent, 50);
  EXPECT_EQ(first->rssBytes, 20 * 4096);

  // Same instant: zeros, and the baseline stays put.
  WriteStat(StatLine(200, 200, 0, 0, 30));
  // The clock has not moved since the last call, so there is no interval to divide by.
  auto again = mon.GetUsageRelative();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->cpuPercent, 0);
  EXPECT_EQ(again->rssBytes, 0);

  now_ += std::chrono::seconds(1);
  auto later = mon.GetUsageRelative();
  ASSERT_TRUE(later.ok());
  // From 300 to 400 ticks is 1 CPU second in 1 second. Had the call at the same instant moved the
  // baseline, the unchanged file would give 0 here.
  EXPECT_DOUBLE_EQ(later->cpuPercent, 100);
  EXPECT_EQ(later->rssBytes, 30 * 4096);
}

TEST_F(ResMonitorLinuxTest, BadStatFiles) {
  std::string parts24;
  // Joins the numbers 0 to 23 with single spaces, which is one part short of the 25 required.
  for (int i = 0; i < 24; ++i) parts24 += (i ? " " : "") + std::to_string(i);
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {parts24 + "\n", "expected at least 25 parts in stat file, got: 24"},
      {"", "expected at least 25 parts in stat file, got: 1"},
  };
  for (const auto& c : cases) {
    WriteStat(c.text);
    auto mon = Monitor();
    EXPECT_EQ(mon.Init().Message(), c.want) << c.text;
  }

  // These are the names used in the messages, in the order of StatText's array, so the same index
  // picks the broken field and its name.
  const std::string names[] = {"utime", "ktime", "cutime", "cktime", "rssPages"};
  for (int field = 0; field < 5; ++field) {
    std::array<std::string, 5> f{"1", "2", "3", "4", "5"};
    // The other four stay valid, so the message must name exactly this field.
    f[field] = "x";
    auto line = StatText(f);
    WriteStat(line);
    auto mon = Monitor();
    EXPECT_EQ(mon.Init().Message(), "could not parse " + names[field] + ", error: parsing \"x\": invalid syntax");
  }
}

TEST_F(ResMonitorLinuxTest, ReadErrorsNameTheFile) {
  auto mon = Monitor();
  // No stat file has been written yet, so Init fails on opening it.
  EXPECT_THAT(mon.Init().Message(), StartsWith("could not read stats file " + path_ + ", errort: open " + path_));

  WriteStat(StatLine(1, 1, 1, 1, 1));
  ASSERT_FALSE(mon.Init());
  // The file goes bad after a good Init, which shows that both usage calls read it again and
  // report the failure themselves.
  WriteStat("garbage");
  EXPECT_THAT(mon.GetUsageTotal().error().Message(), HasSubstr("expected at least 25 parts"));
  EXPECT_THAT(mon.GetUsageRelative().error().Message(), HasSubstr("expected at least 25 parts"));
}

TEST(ResMonitorLinuxLiveTest, ReadsOwnStat) {
  auto mon = ResMonitorLinuxCreator();
  ASSERT_TRUE(mon.ok()) << mon.error().Message();
  // Burn a little CPU so the totals have something to show.
  volatile uint64_t sink = 0;
  // The volatile sink keeps the compiler from removing the loop.
  for (uint64_t i = 0; i < 50'000'000; ++i) sink = sink + i;
  auto total = (*mon)->GetUsageTotal();
  ASSERT_TRUE(total.ok()) << total.error().Message();
  // CPU time is counted in whole ticks and may still be 0 after a short run, so only the clock
  // time has to be above zero.
  EXPECT_GE(total->cpuSeconds, 0);
  EXPECT_GT(total->wallSeconds, 0);
  EXPECT_GT(total->rssBytes, 0);
  EXPECT_EQ(total->rssBytes % PageSize(), 0);
  auto rel = (*mon)->GetUsageRelative();
  ASSERT_TRUE(rel.ok()) << rel.error().Message();
  EXPECT_GT(rel->rssBytes, 0);
  // static_cast makes no check at run time, so this relies on the creator handing out a
  // ResMonitorLinux.
  EXPECT_EQ(static_cast<ResMonitorLinux&>(**mon).StatFilename(), fmt::format("/proc/{}/stat", getpid()));
}

// ---- memory registry ----

struct FixedUser : IMemoryUser {
  explicit FixedUser(int64_t n) : n(n) {}
  int64_t GetMemoryUsage() override { return n; }
  int64_t n;
};

TEST(MemoryRegistryTest, SumsRegisteredUsers) {
  MemoryRegistry reg;
  EXPECT_EQ(reg.GetMemoryUsage(), 0);
  // The registry is given plain addresses and the test keeps ownership, so both users are taken
  // out again before they go out of scope.
  FixedUser a(100), b(23);
  reg.Register(&a);
  reg.Register(&b);
  reg.Register(&a);  // a set: counted once
  EXPECT_EQ(reg.GetMemoryUsage(), 123);
  a.n = 200;  // asked each time, not remembered
  EXPECT_EQ(reg.GetMemoryUsage(), 223);
  // One call is enough although this user was registered twice, because registrations are not
  // counted.
  reg.UnRegister(&a);
  EXPECT_EQ(reg.GetMemoryUsage(), 23);
  reg.UnRegister(&b);
  EXPECT_EQ(reg.GetMemoryUsage(), 0);
}

}  // namespace
}  // namespace zv
