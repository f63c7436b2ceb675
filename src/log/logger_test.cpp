#include "log/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <regex>
#include <sstream>

#include "base/fault.h"
#include "log/rotating_file.h"
#include "json/json.h"

namespace zv {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetLoggersForTest();
    dir = fs::temp_directory_path() / ("zvlog-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
  }
  void TearDown() override {
    ResetLoggersForTest();
    fs::remove_all(dir);
  }
  fs::path dir;
};

TEST_F(LoggerTest, LineLayoutByteForByte) {
  auto file = dir / "agent.log";
  SetLoggerOutput(file.string(), 10, 12);
  auto log = GetOrCreateLogger("ThreadCtx", Level::Info).WithCaller();
  int line = __LINE__ + 1;
  log.Info("hello <world>", {F("handler", "zv::X"), F("n", 42), F("took", Duration(std::chrono::milliseconds(1500))),
                             F("err", Error::New("boom")), F("ok", true)});
  log.Debug("not written");
  std::string got = ReadFile(file);
  std::regex ts(R"re("ts":"[A-Z][a-z]{2} [ 1-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9]\.[0-9]{6}")re");
  ASSERT_TRUE(std::regex_search(got, ts)) << got;
  std::string norm = std::regex_replace(got, ts, "\"ts\":\"TS\"");
  EXPECT_EQ(norm, "{\"level\":\"info\",\"ts\":\"TS\",\"caller\":\"log/logger_test.cpp:" + std::to_string(line) +
                      "\",\"msg\":\"hello \\u003cworld\\u003e\",\"service\":\"ThreadCtx\",\"handler\":\"zv::X\","
                      "\"n\":42,\"took\":1.5,\"err\":\"boom\",\"ok\":true}\n");
}

TEST_F(LoggerTest, TimestampForm) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  using namespace std::chrono;
  auto t = sys_days{2026y / July / 9} + 7h + 30min + 19s + 123456us;
  EXPECT_EQ(FormatLogTime(t), "Jul  9 07:30:19.123456");
  EXPECT_EQ(FormatLogTime(sys_days{2026y / December / 15} + 23h), "Dec 15 23:00:00.000000");
}

TEST_F(LoggerTest, FieldsFromWithComeBeforeCallFieldsAndStacktraceLast) {
  SetLoggerOutput((dir / "a.log").string(), 10, 12);
  auto log = GetOrCreateLogger("svc", Level::Debug).With({F("module", "m")});
  std::string stack = "frame1\nframe2";
  log.Log(Level::Warn, "w", {F("k", "v")}, std::source_location::current(), &stack);
  std::string got = ReadFile(dir / "a.log");
  EXPECT_NE(got.find(R"("msg":"w","service":"svc","module":"m","k":"v","stacktrace":"frame1\nframe2"})"),
            std::string::npos)
      << got;
}

TEST_F(LoggerTest, LevelsParseAndPrint) {
  struct {
    const char* in;
    int want;  // 99 = error
  } cases[] = {{"debug", -1}, {"INFO", 0}, {"", 0}, {"Warn", 1}, {"error", 2}, {"dpanic", 3},
               {"panic", 4},  {"fatal", 5}, {"verbose", 99}};
  for (auto& c : cases) {
    auto r = ParseLevel(c.in);
    if (c.want == 99) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Message(), "unrecognized level: \"verbose\"");
    } else {
      ASSERT_TRUE(r.ok()) << c.in;
      EXPECT_EQ(static_cast<int>(r.value()), c.want);
    }
  }
  EXPECT_EQ(LevelText(7), "Level(7)");
  EXPECT_EQ(LevelText(Level::DPanic), "dpanic");
}

TEST_F(LoggerTest, RegistryKeepsFirstLevelAndSharesLevelWithDerived) {
  SetLoggerOutput((dir / "a.log").string(), 10, 12);
  auto a = GetOrCreateLogger("x", Level::Warn);
  auto b = GetOrCreateLogger("x", Level::Debug);
  EXPECT_EQ(b.GetLevel(), Level::Warn);
  auto derived = a.WithCaller();
  derived.SetLevel(Level::Error);
  EXPECT_EQ(GetLogger("x")->GetLevel(), Level::Error);
  EXPECT_FALSE(GetLogger("nobody").has_value());
  auto info = GetLoggersInfo();
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0].service, "x");
  EXPECT_EQ(info[0].level, "error");
}

TEST_F(LoggerTest, OutputChosenTooLateIsAFault) {
  SetLoggerOutput((dir / "a.log").string(), 10, 12);
  GetOrCreateLogger("early", Level::Info);
  try {
    SetLoggerOutput((dir / "b.log").string(), 10, 12);
    FAIL();
  } catch (const Fault& f) {
    EXPECT_STREQ(f.what(), "Logger created before setting output");
  }
}

TEST_F(LoggerTest, UnopenableFileIsAFaultWithSystemText) {
  fs::create_directories(dir);
  std::ofstream(dir / "file") << "x";
  try {
    SetLoggerOutput((dir / "file" / "agent.log").string(), 10, 12);
    FAIL();
  } catch (const Fault& f) {
    EXPECT_NE(std::string(f.what()).find("Not a directory"), std::string::npos) << f.what();
  }
}

TEST_F(LoggerTest, UnopenableFileIsAnErrorNamingItWhenChosenAtStart) {
  fs::create_directories(dir);
  std::ofstream(dir / "file") << "x";
  const std::string want = (dir / "file" / "agent.log").string();
  Error e = TryCreateLogger("agent.log", "log-path=" + (dir / "file").string());
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "Error opening log file " + want + ": mkdir " + (dir / "file").string() + ": Not a directory");
  // Nothing was chosen: a later choice still works.
  EXPECT_FALSE(TryCreateLogger((dir / "ok.log").string(), std::nullopt));
  GetOrCreateLogger("after", Level::Info).Info("written");
  EXPECT_NE(ReadFile(dir / "ok.log").find("\"msg\":\"written\""), std::string::npos);
}

// The default directory is shared /tmp space: it is used only when it is a
// private directory of the agent's own user, else lines go to stderr.
TEST_F(LoggerTest, DefaultDirectoryIsUsedOnlyWhenPrivateAndOurs) {
  const fs::path mirelo = dir / "mirelo";
  struct Case {
    const char* name;
    std::function<void()> prepare;
    bool used;
  };
  std::vector<Case> cases = {
      {"missing: created private", [] {}, true},
      {"existing private directory",
       [&] {
         fs::create_directory(mirelo);
         fs::permissions(mirelo, fs::perms::owner_all);
       },
       true},
      {"writable by the group",
       [&] {
         fs::create_directory(mirelo);
         ASSERT_EQ(::chmod(mirelo.c_str(), 0770), 0);
       },
       false},
      {"writable by all, sticky",
       [&] {
         fs::create_directory(mirelo);
         ASSERT_EQ(::chmod(mirelo.c_str(), 01777), 0);
       },
       false},
      {"symbolic link to a private directory",
       [&] {
         fs::create_directory(dir / "elsewhere");
         fs::permissions(dir / "elsewhere", fs::perms::owner_all);
         fs::create_directory_symlink(dir / "elsewhere", mirelo);
       },
       false},
      {"a regular file", [&] { std::ofstream(mirelo) << "x"; }, false},
  };
  if (::geteuid() == 0)
    cases.push_back({"owned by another user",
                     [&] {
                       fs::create_directory(mirelo);
                       fs::permissions(mirelo, fs::perms::owner_all);
                       ASSERT_EQ(::chown(mirelo.c_str(), 65534, 65534), 0);
                     },
                     false});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetLoggersForTest();
    fs::remove_all(dir);
    fs::create_directories(dir);
    c.prepare();
    SetDefaultLogDir(mirelo.string());
    ::testing::internal::CaptureStderr();
    GetOrCreateLogger("early", Level::Info).Info("before any output was chosen");
    SyncLoggers();
    std::string err = ::testing::internal::GetCapturedStderr();
    ResetLoggersForTest();  // the sink lets go of stderr and the file
    std::string logged;
    struct stat st {};
    const bool isDir = ::lstat(mirelo.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    if (isDir)
      for (const auto& f : fs::directory_iterator(mirelo)) logged += ReadFile(f.path());
    if (c.used) {
      ASSERT_TRUE(isDir);
      EXPECT_EQ(st.st_mode & 07777, 0700u);
      EXPECT_NE(logged.find("before any output was chosen"), std::string::npos);
      EXPECT_EQ(err, "");
    } else {
      EXPECT_EQ(logged, "") << "nothing is written into an untrusted directory";
      EXPECT_NE(err.find("warning: not logging to " + mirelo.string() + ": "), std::string::npos) << err;
      EXPECT_NE(err.find("before any output was chosen"), std::string::npos) << err;
      EXPECT_TRUE(!fs::exists(dir / "elsewhere") || fs::is_empty(dir / "elsewhere"));
    }
  }
}

TEST_F(LoggerTest, APlantedLinkIsNotFollowedWhenLinksAreRefused) {
  fs::create_directories(dir);
  std::ofstream(dir / "victim") << "keep";
  fs::create_symlink(dir / "victim", dir / "agent.log");
  IndexRotatingLogger w((dir / "agent.log").string(), 10, 5);
  w.RefuseSymlinks();
  Error e = w.Open();
  ASSERT_TRUE(e);
  EXPECT_NE(e.Message().find((dir / "agent.log").string()), std::string::npos) << e.Message();
  EXPECT_FALSE(w.Write("entry\n").ok());
  EXPECT_EQ(ReadFile(dir / "victim"), "keep");
}

TEST_F(LoggerTest, StdoutModeCreatesNoFile) {
  fs::create_directories(dir);
  auto cwd = fs::current_path();
  fs::current_path(dir);
  SetLoggerOutput("STDOUT", 10, 12);
  ::testing::internal::CaptureStdout();
  GetOrCreateLogger("s", Level::Info).Info("to stdout");
  std::string out = ::testing::internal::GetCapturedStdout();
  fs::current_path(cwd);
  EXPECT_NE(out.find("\"msg\":\"to stdout\""), std::string::npos);
  EXPECT_TRUE(fs::is_empty(dir));
}

TEST_F(LoggerTest, PanicWritesThenThrowsAndFatalExits1) {
  SetLoggerOutput((dir / "a.log").string(), 10, 12);
  auto log = GetOrCreateLogger("sentry", Level::Warn);
  EXPECT_THROW(log.Panic("it broke"), Fault);
  EXPECT_NE(ReadFile(dir / "a.log").find(R"("level":"panic")"), std::string::npos);
  EXPECT_EXIT(log.Fatalf("bye {}", 1), ::testing::ExitedWithCode(1), "");
}

TEST(LogPath, AgentConfigLines) {
  struct {
    const char* option;
    std::optional<std::string> cfg;
    const char* want;
  } cases[] = {
      {"", std::nullopt, "zv-inventory-agent.log"},
      {"", "log-path=/var/log/agent", "/var/log/agent/zv-inventory-agent.log"},
      {"my.log", "other=1\nlog-path=/var//log/./x/../agent/\n", "/var/log/agent/my.log"},
      {"", "log-path=a\nlog-path=/b", "/b/a/zv-inventory-agent.log"},
      {"", " log-path=/x", "zv-inventory-agent.log"},  // keys are not trimmed
      {"", "log-path=", "zv-inventory-agent.log"},
      {"", "log-path=rel/dir", "rel/dir/zv-inventory-agent.log"},
  };
  for (auto& c : cases) EXPECT_EQ(LogFileFromAgentConfig(c.option, c.cfg), c.want) << (c.cfg ? *c.cfg : "-");
}

TEST_F(LoggerTest, RotationShiftsBackupsAndDropsTheOldest) {
  fs::create_directories(dir);
  auto base = (dir / "zv-inventory-agent.log").string();
  for (int n = 1; n <= 12; ++n) std::ofstream(base + "." + std::to_string(n)) << "backup " << n;
  // A file left by an earlier run, just under the limit: its size counts.
  {
    int fd = ::open(base.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 10 * 1048576 - 100), 0);
    ::close(fd);
  }
  IndexRotatingLogger w(base, 10, 12);
  ASSERT_FALSE(w.Open());
  EXPECT_EQ(w.CurrentSize(), 10 * 1048576 - 100);
  ASSERT_TRUE(w.Write(std::string(100, 'a')).ok());  // exactly at the limit: no rotation
  EXPECT_EQ(fs::file_size(base), 10u * 1048576);
  ASSERT_TRUE(w.Write("next entry\n").ok());
  EXPECT_EQ(ReadFile(base), "next entry\n");
  EXPECT_EQ(fs::file_size(base + ".1"), 10u * 1048576);
  for (int n = 2; n <= 12; ++n) EXPECT_EQ(ReadFile(base + "." + std::to_string(n)), "backup " + std::to_string(n - 1));
  EXPECT_FALSE(fs::exists(base + ".13"));
  EXPECT_EQ(w.CurrentSize(), 11);
}

TEST_F(LoggerTest, ConcurrentWritersNeverInterleaveAndFilesStayUnderLimit) {
  auto base = (dir / "r.log").string();
  SetLoggerOutput(base, 1, 3);
  auto log = GetOrCreateLogger("w", Level::Info);
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < 5000; ++i) log.Info("entry", {F("t", t), F("i", i), F("pad", std::string(100, 'x'))});
    });
  for (auto& t : ts) t.join();
  int lines = 0;
  for (const auto& p : {base, base + ".1", base + ".2", base + ".3"}) {
    ASSERT_TRUE(fs::exists(p)) << p;
    EXPECT_LE(fs::file_size(p), 1048576u);
    std::istringstream in(ReadFile(p));
    for (std::string l; std::getline(in, l); ++lines) ASSERT_TRUE(json::Parse(l).ok()) << l;
  }
  EXPECT_FALSE(fs::exists(base + ".4"));
  EXPECT_GT(lines, 0);
}

}  // namespace
}  // namespace zv
