/*
 * Checks the loggers from the outside: a test chooses an output, gets a logger, writes lines and
 * compares what the file or the captured stream then holds. Output, registry and levels are shared
 * by the whole process, so the fixture resets them around each test, and tests that loop over
 * cases reset them per case, because an output can be chosen only before the first logger exists.
 * File output is collected in memory first, so a test either flushes before reading or reads
 * directly to show that something else wrote the lines out. Rotation and link handling are also
 * driven directly through IndexRotatingLogger, without a logger above it.
 */
#include "log/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "base/fault.h"
#include "log/rotating_file.h"
#include "json/json.h"

namespace zv {
namespace {

namespace fs = std::filesystem;

// A file that does not exist reads as an empty string, not as a failure; the tests that look at a
// file before anything was written to it depend on this.
std::string ReadFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The file once every line logged so far is written.
std::string Logged(const fs::path& p) {
  // Without the flush the read would race with the writer thread and could miss the newest lines.
  FlushLoggers();
  return ReadFile(p);
}

// Gives each test a directory path of its own and a process without loggers. The directory itself
// is not created here: tests that need it beforehand create it, the others leave that to the log
// output.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetLoggersForTest();
    // Process id and test name together keep test processes running side by side out of each
    // other's files.
    dir = fs::temp_directory_path() / ("zvlog-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A later process can get the same id, so what an aborted run left under this name is removed
    // first.
    fs::remove_all(dir);
  }
  void TearDown() override {
    // The reset comes first so that the sink has let go of its file before the directory is
    // deleted.
    ResetLoggersForTest();
    fs::remove_all(dir);
  }
  fs::path dir;
};

TEST_F(LoggerTest, LineLayoutByteForByte) {
  auto file = dir / "agent.log";
  SetLoggerOutput(file.string(), 10, 12);
  auto log = GetOrCreateLogger("ThreadCtx", Level::Info).WithCaller();
  // Must stay on the line directly above the log call: the expected caller is computed from it,
  // and anything put between the two makes the comparison fail.
  int line = __LINE__ + 1;
  log.Info("hello <world>", {F("handler", "zv::X"), F("n", 42), F("took", Duration(std::chrono::milliseconds(1500))),
                             F("err", Error::New("boom")), F("ok", true)});
  // Below the logger's info level. The comparison further down covers the whole file, so a second
  // line would make it fail.
  log.Debug("not written");
  std::string got = Logged(file);
  // The day is padded with a blank, not a zero, hence the blank in its first character class.
  std::regex ts(R"re("ts":"[A-Z][a-z]{2} [ 1-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9]\.[0-9]{6}")re");
  ASSERT_TRUE(std::regex_search(got, ts)) << got;
  // The time is the one part that changes from run to run; with it replaced by a fixed word, all
  // the rest can be compared exactly.
  std::string norm = std::regex_replace(got, ts, "\"ts\":\"TS\"");
  EXPECT_EQ(norm, "{\"level\":\"info\",\"ts\":\"TS\",\"caller\":\"log/logger_test.cpp:" + std::to_string(line) +
                      "\",\"msg\":\"hello \\u003cworld\\u003e\",\"service\":\"ThreadCtx\",\"handler\":\"zv::X\","
                      "\"n\":42,\"took\":1.5,\"err\":\"boom\",\"ok\":true}\n");
}

// A line over the bound stays one JSON object: its longest values are cut
// at a character boundary, each ending in a marker that counts what it
// lost, and its short values are kept.
TEST_F(LoggerTest, LongLinesAreCutToTheBoundAndStayJson) {
  // Each of these is longer than the 256 KiB line bound on its own, so a line holding one must be
  // cut.
  const std::string ascii(300 * 1024, 'a'), mib(1024 * 1024, 'm'), stack(300 * 1024, 's');
  std::string euros;
  // 400 * 1024 characters of three bytes each, about 1.2 MB.
  for (int i = 0; i < 400 * 1024; ++i) euros += "\u20ac";
  // Each byte is written as six: \u0001.
  const std::string controls(100 * 1024, '\x01');
  json::Value list = json::Value::MakeArray();
  for (int i = 0; i < 100000; ++i) list.Push("item-" + std::to_string(i));
  // The array's JSON text is more than a million bytes; the field is cut from this text, so it is
  // what the kept part is compared with.
  const std::string listText = json::Write(list);
  // One value expected to be cut. It points at the strings above, which outlive the table.
  struct Cut {
    std::string key;
    const std::string* from;  // the text the value was cut from
  };
  const struct {
    const char* name;
    std::function<void(const Logger&)> log;
    std::vector<Cut> cuts;
  } cases[] = {
      {"message", [&](const Logger& l) { l.Info(ascii, {F("n", 42)}); }, {{"msg", &ascii}}},
      {"formatted message", [&](const Logger& l) { l.Infof("{}", mib); }, {{"msg", &mib}}},
      {"three-byte characters", [&](const Logger& l) { l.Info("m", {F("text", euros), F("n", 42)}); },
       {{"text", &euros}}},
      {"characters written as six bytes", [&](const Logger& l) { l.Info("m", {F("ctl", controls), F("n", 42)}); },
       {{"ctl", &controls}}},
      {"a JSON value: the start of its text", [&](const Logger& l) { l.Info("m", {F("list", list), F("n", 42)}); },
       {{"list", &listText}}},
      {"two long fields share the line",
       [&](const Logger& l) { l.Info("m", {F("a", mib), F("n", 42), F("b", mib)}); }, {{"a", &mib}, {"b", &mib}}},
      {"a field from With and the stack trace",
       [&](const Logger& l) {
         // Two oversized values from different places, the logger's own fields and the stack
         // trace, have to share one line.
         l.With({F("ctx", mib)}).Log(Level::Error, "m", {F("n", 42)}, std::source_location::current(), &stack);
       },
       {{"ctx", &mib}, {"stacktrace", &stack}}},
  };
  const std::string open = "\u2026[cut ", close = " bytes]";
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case chooses a new output, which is a fault while a logger from the previous case
    // exists.
    ResetLoggersForTest();
    const auto file = dir / (std::to_string(++i) + ".log");
    SetLoggerOutput(file.string(), 10, 1);
    c.log(GetOrCreateLogger("big", Level::Info));
    const std::string text = Logged(file);
    // Exactly one newline: an oversized entry is shortened, not spread over several lines.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
    EXPECT_LE(text.size(), kMaxLogLineBytes);
    auto line = json::Parse(text);
    ASSERT_TRUE(line.ok()) << line.error().Message();
    EXPECT_EQ(line->Find("service")->Text(), "big");
    // The formatted-message case has no such field, so its absence is accepted; where it is
    // present, the short value must have survived uncut.
    if (const json::Value* n = line->Find("n")) {
      EXPECT_EQ(json::Write(*n), "42");
    }
    for (const auto& cut : c.cuts) {
      SCOPED_TRACE(cut.key);
      ASSERT_TRUE(line->Find(cut.key));
      const std::string& value = line->Find(cut.key)->Text();
      // Searched from the end, because the marker closes the value.
      const size_t at = value.rfind(open);
      ASSERT_NE(at, std::string::npos);
      ASSERT_TRUE(value.ends_with(close));
      const std::string kept = value.substr(0, at);
      // stoull stops at the first character that is not a digit, so the rest of the marker needs
      // no trimming.
      const uint64_t lost = std::stoull(value.substr(at + open.size()));
      EXPECT_TRUE(cut.from->starts_with(kept));
      // Kept and lost bytes must add up to the original, counted in bytes of the value and not of
      // its escaped form: if 40000 of the 102400 control bytes were kept, the marker has to say
      // 62400.
      EXPECT_EQ(kept.size() + lost, cut.from->size());
      // A fair share of the line, not a token.
      EXPECT_GT(kept.size(), 16u * 1024);
    }
  }
}

TEST_F(LoggerTest, TimestampForm) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  using namespace std::chrono;
  // The zone is set to UTC beforehand because the formatter prints local time; otherwise the
  // expected hour would depend on the machine.
  auto t = sys_days{2026y / July / 9} + 7h + 30min + 19s + 123456us;
  EXPECT_EQ(FormatLogTime(t), "Jul  9 07:30:19.123456");
  // A time without a fraction still gets all six digits.
  EXPECT_EQ(FormatLogTime(sys_days{2026y / December / 15} + 23h), "Dec 15 23:00:00.000000");
}

TEST_F(LoggerTest, FieldsFromWithComeBeforeCallFieldsAndStacktraceLast) {
  SetLoggerOutput((dir / "a.log").string(), 10, 12);
  auto log = GetOrCreateLogger("svc", Level::Debug).With({F("module", "m")});
  std::string stack = "frame1\nframe2";
  log.Log(Level::Warn, "w", {F("k", "v")}, std::source_location::current(), &stack);
  std::string got = Logged(dir / "a.log");
  // In this raw string \n is a backslash and an n, the escaped form in the JSON text. The closing
  // brace right after the stack trace shows that no key follows it.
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
      // The text is written out for the one failing input; another one in the table would need its
      // own expected message.
      EXPECT_EQ(r.error().Message(), "unrecognized level: \"verbose\"");
    } else {
      ASSERT_TRUE(r.ok()) << c.in;
      EXPECT_EQ(static_cast<int>(r.value()), c.want);
    }
  }
  // A number outside the enum is printed, not rejected.
  EXPECT_EQ(LevelText(7), "Level(7)");
  EXPECT_EQ(LevelText(Level::DPanic), "dpanic");
}

TEST_F(LoggerTest, RegistryKeepsFirstLevelAndSharesLevelWithDerived) {
  SetLoggerOutput((dir / "a.log").string(), 10, 12);
  auto a = GetOrCreateLogger("x", Level::Warn);
  // The name is already registered, so the level asked for here is ignored and the first one,
  // warn, stays.
  auto b = GetOrCreateLogger("x", Level::Debug);
  EXPECT_EQ(b.GetLevel(), Level::Warn);
  auto derived = a.WithCaller();
  // Set through the derived logger but read back through the registry: both share one level.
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
  // Creating a logger settles the output; the second choice below comes too late even though
  // nothing was logged.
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
  // A regular file stands where the log's directory would have to be, so the path cannot be opened
  // whatever the user's rights.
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
  // The same obstacle, reached through the configuration text: log-path names a regular file.
  Error e = TryCreateLogger("agent.log", "log-path=" + (dir / "file").string());
  ASSERT_TRUE(e);
  // The message names the log file first and then the step that failed with the system's reason.
  EXPECT_EQ(e.Message(), "Error opening log file " + want + ": mkdir " + (dir / "file").string() + ": Not a directory");
  // Nothing was chosen: a later choice still works.
  EXPECT_FALSE(TryCreateLogger((dir / "ok.log").string(), std::nullopt));
  GetOrCreateLogger("after", Level::Info).Info("written");
  EXPECT_NE(Logged(dir / "ok.log").find("\"msg\":\"written\""), std::string::npos);
}

// The default directory is shared /tmp space: it is used only when it is a
// private directory of the agent's own user, else lines go to stderr.
TEST_F(LoggerTest, DefaultDirectoryIsUsedOnlyWhenPrivateAndOurs) {
  const fs::path mirelo = dir / "mirelo";
  // `prepare` sets up the default directory's path; `used` tells whether lines must land there or
  // on stderr.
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
         // Set with chmod because the mode given when a directory is created is narrowed by the
         // umask.
         ASSERT_EQ(::chmod(mirelo.c_str(), 0770), 0);
       },
       false},
      {"writable by all, sticky",
       [&] {
         fs::create_directory(mirelo);
         // The sticky bit keeps other users from removing files but not from adding them, so the
         // directory is still refused.
         ASSERT_EQ(::chmod(mirelo.c_str(), 01777), 0);
       },
       false},
      {"symbolic link to a private directory",
       [&] {
         // The target is private and would be accepted by itself; the link alone must cause the
         // refusal.
         fs::create_directory(dir / "elsewhere");
         fs::permissions(dir / "elsewhere", fs::perms::owner_all);
         fs::create_directory_symlink(dir / "elsewhere", mirelo);
       },
       false},
      {"a regular file", [&] { std::ofstream(mirelo) << "x"; }, false},
  };
  // Giving a directory to another user takes root, so this case is added only when the tests run
  // as root.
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
    // No output was chosen, so the first logger falls back to the default directory. Capturing has
    // to start before it is created, or its warning would be missed.
    GetOrCreateLogger("early", Level::Info).Info("before any output was chosen");
    SyncLoggers();
    std::string err = ::testing::internal::GetCapturedStderr();
    ResetLoggersForTest();  // the sink lets go of stderr and the file
    std::string logged;
    struct stat st {};
    // lstat does not follow links, so a link to a directory does not count as a directory here.
    const bool isDir = ::lstat(mirelo.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    if (isDir)
      for (const auto& f : fs::directory_iterator(mirelo)) logged += ReadFile(f.path());
    if (c.used) {
      ASSERT_TRUE(isDir);
      // The mask includes the set-id and sticky bits, so the mode must be exactly 0700.
      EXPECT_EQ(st.st_mode & 07777, 0700u);
      EXPECT_NE(logged.find("before any output was chosen"), std::string::npos);
      EXPECT_EQ(err, "");
    } else {
      EXPECT_EQ(logged, "") << "nothing is written into an untrusted directory";
      EXPECT_NE(err.find("warning: not logging to " + mirelo.string() + ": "), std::string::npos) << err;
      EXPECT_NE(err.find("before any output was chosen"), std::string::npos) << err;
      // Matters for the link case, where the target must stay empty; in the other cases it does
      // not exist.
      EXPECT_TRUE(!fs::exists(dir / "elsewhere") || fs::is_empty(dir / "elsewhere"));
    }
  }
}

TEST_F(LoggerTest, APlantedLinkIsNotFollowedWhenLinksAreRefused) {
  fs::create_directories(dir);
  std::ofstream(dir / "victim") << "keep";
  fs::create_symlink(dir / "victim", dir / "agent.log");
  IndexRotatingLogger w((dir / "agent.log").string(), 10, 5);
  // Has to be asked for before Open, which is where the link must be rejected.
  w.RefuseSymlinks();
  Error e = w.Open();
  ASSERT_TRUE(e);
  EXPECT_NE(e.Message().find((dir / "agent.log").string()), std::string::npos) << e.Message();
  // After the failed open a write must fail too, not reach the link's target by another way.
  EXPECT_FALSE(w.Write("entry\n").ok());
  EXPECT_EQ(ReadFile(dir / "victim"), "keep");
}

TEST_F(LoggerTest, StdoutModeCreatesNoFile) {
  fs::create_directories(dir);
  auto cwd = fs::current_path();
  // With the empty directory as the current one, a file created under a relative name by mistake
  // would show up in it.
  fs::current_path(dir);
  SetLoggerOutput("STDOUT", 10, 12);
  ::testing::internal::CaptureStdout();
  GetOrCreateLogger("s", Level::Info).Info("to stdout");
  // No flush is needed: lines for standard output are written by the calling thread.
  std::string out = ::testing::internal::GetCapturedStdout();
  // Restored before the checks and before TearDown, which deletes that directory.
  fs::current_path(cwd);
  EXPECT_NE(out.find("\"msg\":\"to stdout\""), std::string::npos);
  EXPECT_TRUE(fs::is_empty(dir));
}

TEST_F(LoggerTest, PanicWritesThenThrowsAndFatalExits1) {
  SetLoggerOutput((dir / "a.log").string(), 10, 12);
  auto log = GetOrCreateLogger("sentry", Level::Warn);
  EXPECT_THROW(log.Panic("it broke"), Fault);
  // Read without a flush, since the panic line itself must have written out everything.
  EXPECT_NE(ReadFile(dir / "a.log").find(R"("level":"panic")"), std::string::npos);
  // The exit happens in a child process, so the test itself goes on.
  EXPECT_EXIT(log.Fatalf("bye {}", 1), ::testing::ExitedWithCode(1), "");
}

TEST(LogPath, AgentConfigLines) {
  // With several log-path lines, each is put in front of the name built so far: "a" and then "/b"
  // give "/b/a/zv-inventory-agent.log". The result is cleaned, so "/var//log/./x/../agent/"
  // becomes "/var/log/agent".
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
  // All twelve places are taken, so one rotation must already drop a backup.
  for (int n = 1; n <= 12; ++n) std::ofstream(base + "." + std::to_string(n)) << "backup " << n;
  // A file left by an earlier run, just under the limit: its size counts.
  {
    int fd = ::open(base.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    // Extending the file sets its size without writing 10 MiB of data.
    ASSERT_EQ(::ftruncate(fd, 10 * 1048576 - 100), 0);
    ::close(fd);
  }
  IndexRotatingLogger w(base, 10, 12);
  ASSERT_FALSE(w.Open());
  // Open must take over the size found on disk, 10485660 bytes; counting from zero would delay the
  // rotation.
  EXPECT_EQ(w.CurrentSize(), 10 * 1048576 - 100);
  ASSERT_TRUE(w.Write(std::string(100, 'a')).ok());  // exactly at the limit: no rotation
  EXPECT_EQ(fs::file_size(base), 10u * 1048576);
  // These 11 bytes no longer fit, so the full file is moved away before the entry is written, and
  // the entry starts the new file whole.
  ASSERT_TRUE(w.Write("next entry\n").ok());
  EXPECT_EQ(ReadFile(base), "next entry\n");
  EXPECT_EQ(fs::file_size(base + ".1"), 10u * 1048576);
  // Each backup moved up by one: .2 now holds "backup 1" and .12 holds "backup 11"; "backup 12" is
  // gone.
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
      // 20000 lines of about 200 bytes make some 4 MB, more than three files of 1 MiB can hold, so
      // all three backups have to exist.
      for (int i = 0; i < 5000; ++i) log.Info("entry", {F("t", t), F("i", i), F("pad", std::string(100, 'x'))});
    });
  for (auto& t : ts) t.join();
  FlushLoggers();
  int lines = 0;
  for (const auto& p : {base, base + ".1", base + ".2", base + ".3"}) {
    ASSERT_TRUE(fs::exists(p)) << p;
    EXPECT_LE(fs::file_size(p), 1048576u);
    std::istringstream in(ReadFile(p));
    // Each line is parsed by itself; pieces of two entries mixed together, or an entry split by a
    // rotation, would not parse.
    for (std::string l; std::getline(in, l); ++lines) ASSERT_TRUE(json::Parse(l).ok()) << l;
  }
  EXPECT_FALSE(fs::exists(base + ".4"));
  EXPECT_GT(lines, 0);
}


// Batches of entries rotate where one Write per entry would have: the same
// bytes in the same files, whatever the batches.
TEST_F(LoggerTest, BatchedLinesRotateWhereSingleWritesWould) {
  constexpr int64_t kLimit = 1048576;  // 1 MB, as maxSizeMB 1
  // The size includes the newline. The letter changes with the index, so an entry that lands in
  // the wrong file or order shows in the comparison.
  auto entry = [](size_t size, int k) { return std::string(size - 1, char('a' + k % 26)) + "\n"; };
  struct Case {
    const char* name;
    int64_t leftBehind;  // size of a file an earlier run left
    std::vector<size_t> sizes;
  };
  std::vector<size_t> small(3000, 1000);
  // One far larger entry among the equal ones shifts where the later ones fall relative to the
  // limit.
  small[1234] = 70000;
  // In the first case 524288 + 524288 is exactly 1048576, so both fit and the 10-byte entry
  // rotates; in the second the sum is one byte more, so the second entry already starts a new
  // file.
  const Case cases[] = {
      {"filling the file exactly", 0, {524288, 524288, 10, 20}},
      {"one byte over", 0, {524288, 524289, 10}},
      {"entries longer than the limit", 0, {1048577, 5, 1048576, 1048577, 7}},
      {"many small entries", 0, small},
      {"a left file at the limit", kLimit, {1, 2}},
      {"a left file just under it", kLimit - 100, {100, 1, kLimit - 1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string all;
    for (size_t i = 0; i < c.sizes.size(); ++i) all += entry(c.sizes[i], int(i));
    // Writes the case's entries in batches of the given count into a directory of its own and
    // returns the contents of the log and its five backups, plus the size the writer believes the
    // file has.
    auto run = [&](const std::string& sub, size_t perBatch) {
      const fs::path d = dir / c.name / sub;
      fs::create_directories(d);
      const std::string base = (d / "agent.log").string();
      if (c.leftBehind) std::ofstream(base) << std::string(size_t(c.leftBehind), 'z') << std::flush;
      IndexRotatingLogger w(base, 1, 5);
      EXPECT_FALSE(w.Open());
      size_t at = 0;
      for (size_t i = 0; i < c.sizes.size(); i += perBatch) {
        size_t len = 0;
        // The last batch may have fewer entries than the others.
        for (size_t k = i; k < std::min(c.sizes.size(), i + perBatch); ++k) len += c.sizes[k];
        // Single entries go through Write and serve as the reference; larger batches go through
        // WriteLines.
        if (perBatch == 1) {
          EXPECT_TRUE(w.Write(std::string_view(all).substr(at, len)).ok());
        } else {
          EXPECT_TRUE(w.WriteLines(std::string_view(all).substr(at, len)).ok());
        }
        at += len;
      }
      std::vector<std::string> files;
      // A missing file gets a text of its own, so it is not taken for an empty one.
      for (const std::string& name : {base, base + ".1", base + ".2", base + ".3", base + ".4", base + ".5"})
        files.push_back(fs::exists(name) ? ReadFile(name) : "<none>");
      return std::pair{files, w.CurrentSize()};
    };
    const auto single = run("single", 1);
    // Index 1 is the first backup. A case that did not rotate would compare nothing of interest.
    EXPECT_NE(single.first[1], "<none>") << "every case rotates at least once";
    int runs = 0;
    // Small batches, batches that do not divide the sizes evenly, and everything in one call.
    for (size_t perBatch : {size_t(2), size_t(7), c.sizes.size()}) {
      SCOPED_TRACE(perBatch);
      const auto batched = run("batch" + std::to_string(++runs), perBatch);
      ASSERT_EQ(batched.first.size(), single.first.size());
      // Compared as plain truth values, so that a mismatch prints sizes and not megabytes of
      // content.
      for (size_t f = 0; f < single.first.size(); ++f)
        EXPECT_TRUE(batched.first[f] == single.first[f])
            << "file " << f << ": " << batched.first[f].size() << " bytes, one write per entry made "
            << single.first[f].size();
      EXPECT_EQ(batched.second, single.second);
    }
  }
}

// Lines of many threads, some too long to be collected, all arrive whole,
// once, and in each thread's order.
TEST_F(LoggerTest, LinesFromManyThreadsArriveWholeOnceAndInOrder) {
  auto file = dir / "order.log";
  // The limit is far above what is written, so all lines stay in one file and can be read in
  // order.
  SetLoggerOutput(file.string(), 100, 1);
  auto log = GetOrCreateLogger("order", Level::Info);
  constexpr int kThreads = 4, kEach = 3000;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i)
        log.Info("line", {F("t", t), F("i", i), F("pad", std::string(i % 500 == 7 ? 200000 : i % 50, 'p'))});
    });
  for (auto& t : ts) t.join();
  std::istringstream in(Logged(file));
  // The number expected next from each thread. A lost, repeated or reordered line fails at once;
  // lines missing at a thread's end are found by the final count.
  std::vector<int> next(kThreads, 0);
  for (std::string l; std::getline(in, l);) {
    auto doc = json::Parse(l);
    ASSERT_TRUE(doc.ok()) << l.substr(0, 200);
    const int t = std::stoi(doc->Find("t")->Text()), i = std::stoi(doc->Find("i")->Text());
    ASSERT_EQ(i, next[size_t(t)]) << "thread " << t;
    EXPECT_EQ(doc->Find("pad")->Text().size(), size_t(i % 500 == 7 ? 200000 : i % 50));
    ++next[size_t(t)];
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[size_t(t)], kEach) << "thread " << t;
}

// Nobody has to ask: a collected line reaches the file on its own.
TEST_F(LoggerTest, CollectedLinesReachTheFileUnasked) {
  auto file = dir / "a.log";
  SetLoggerOutput(file.string(), 10, 1);
  GetOrCreateLogger("w", Level::Info).Info("on its own");
  bool seen = false;
  // Polls with ReadFile because a flush would write the line itself and prove nothing. The minute
  // only bounds a failing run.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
       !(seen = ReadFile(file).find("on its own") != std::string::npos) && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(seen);
}

// With the writer thread held back, each way out writes the lines logged
// before it.
TEST_F(LoggerTest, EveryWayOutWritesWhatWasLoggedBefore) {
  // `out` is one way of getting collected lines written; it must leave the file complete when it
  // returns.
  struct Case {
    const char* name;
    std::function<void(const Logger&)> out;
    const char* lastLine;  // written by `out` itself, or ""
  };
  const Case cases[] = {
      {"FlushLoggers", [](const Logger&) { FlushLoggers(); }, ""},
      {"SyncLoggers", [](const Logger&) { SyncLoggers(); }, ""},
      {"Logger::Sync", [](const Logger& l) { l.Sync(); }, ""},
      {"a dpanic line", [](const Logger& l) { l.DPanic("dpanic line"); }, "dpanic line"},
      {"a panic line", [](const Logger& l) { EXPECT_THROW(l.Panic("panic line"), Fault); }, "panic line"},
      {"a fatal line", [](const Logger& l) { EXPECT_EXIT(l.Fatal("fatal line"), ::testing::ExitedWithCode(1), ""); },
       "fatal line"},
      {"exit()", [](const Logger&) { EXPECT_EXIT(std::exit(3), ::testing::ExitedWithCode(3), ""); }, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetLoggersForTest();
    const fs::path file = dir / (std::to_string(++n) + ".log");
    SetLoggerOutput(file.string(), 10, 1);
    auto log = GetOrCreateLogger("out", Level::Info);
    // Comes after the reset, which would end the pause.
    PauseLogWritersForTest(true);
    for (int i = 0; i < 3; ++i) log.Info("before", {F("i", i)});
    ASSERT_EQ(ReadFile(file), "") << "collected, not yet written";
    c.out(log);
    // Read while still paused, so the lines came from `out` and not from the writer thread. For
    // the fatal and exit cases a child process wrote them, from its copy of the collected lines.
    std::istringstream in(ReadFile(file));
    std::vector<std::string> msgs;
    for (std::string l; std::getline(in, l);) {
      auto doc = json::Parse(l);
      ASSERT_TRUE(doc.ok()) << l;
      // The number is appended where there is one, so order and repeats show up as well as the
      // text.
      msgs.push_back(doc->Find("msg")->Text() + (doc->Find("i") ? doc->Find("i")->Text() : ""));
    }
    std::vector<std::string> want = {"before0", "before1", "before2"};
    if (*c.lastLine) want.push_back(c.lastLine);
    EXPECT_EQ(msgs, want);
    // If a failed assertion leaves the loop earlier, the reset in TearDown ends the pause instead.
    PauseLogWritersForTest(false);
  }
}

// A value whose formatting is counted, and may log a line of its own.
struct Probe {
  // A pointer, because the formatter gets the value as const and still has to count.
  int* formatted;
  const Logger* inner = nullptr;
};

}  // namespace
}  // namespace zv

// A specialization has to stand outside zv and before the first call that formats a Probe, which
// is why the namespaces are closed and reopened around it. Parsing the braces is inherited from
// the string_view formatter.
template <>
struct fmt::formatter<zv::Probe> : fmt::formatter<std::string_view> {
  auto format(const zv::Probe& p, fmt::format_context& ctx) const {
    ++*p.formatted;
    // Logs on the same thread while the outer message is half built, and with a long text, so
    // sharing one buffer between the two would damage the outer line.
    if (p.inner) p.inner->Infof("inner {} {}", std::string(300, 'i'), 42);
    return fmt::formatter<std::string_view>::format("probe", ctx);
  }
};

namespace zv {
namespace {

// A disabled line formats nothing; a value that logs while it is formatted
// leaves the outer line intact.
TEST_F(LoggerTest, FormattedLinesFormatOnlyWhenEnabledAndMayNest) {
  auto file = dir / "f.log";
  SetLoggerOutput(file.string(), 10, 1);
  auto log = GetOrCreateLogger("f", Level::Info);
  int formatted = 0;
  // The arguments are still constructed for a disabled level; only their formatting is skipped.
  log.Debugf("{} {}", Probe{&formatted}, std::string(100, 'd'));
  EXPECT_EQ(formatted, 0);
  // Text stands both before and after the probe, so damage to either side of the nested call would
  // show.
  log.Infof("outer {} {} {}", std::string(200, 'o'), Probe{&formatted, &log}, 7);
  EXPECT_EQ(formatted, 1);
  std::istringstream in(Logged(file));
  std::vector<std::string> msgs;
  for (std::string l; std::getline(in, l);) msgs.push_back(json::Parse(l)->Find("msg")->Text());
  // The inner line comes first: the outer one is logged only once its message is complete.
  EXPECT_EQ(msgs, (std::vector<std::string>{"inner " + std::string(300, 'i') + " 42",
                                            "outer " + std::string(200, 'o') + " probe 7"}));
}

}  // namespace
}  // namespace zv
