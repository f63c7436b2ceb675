/*
 * Tests the profiling server from outside: real servers, real HTTP requests, and checks against
 * what the kernel and the file system show. PprofServerTest starts a new server for each test and
 * gives it a string stream, so a test can also check that nothing was printed. The CPU profile
 * tests point TMPDIR at a private directory and take a file appearing there as the sign that a
 * request holds the profile lock. StartPprofTest uses the process-wide server, which outlives a
 * single test, so the tests that start it also stop it.
 */
#include "core/pprof.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/env.h"

namespace zv {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kLoopback = "127.0.0.1";

// The result is false when no answer came at all, so tests check it before they read the status.
// The read time-out has to exceed the longest profile a test waits out, which is 2 seconds.
httplib::Result Get(uint16_t port, const std::string& path) {
  httplib::Client client(kLoopback, port);
  client.set_read_timeout(10s);
  return client.Get(path.c_str());
}

// Local addresses of the listening TCP sockets (v4 and v6) on `port`, in
// the kernel's hex form: 127.0.0.1:8080 is "0100007F:1F90".
std::vector<std::string> ListeningAddresses(uint16_t port) {
  std::vector<std::string> found;
  // The kernel writes the port as four upper-case hex digits, so port 80 has to be searched as
  // ":0050".
  const std::string portSuffix = fmt::format(":{:04X}", port);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    // The first line of each table holds the column titles.
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      // State 0A is a listening socket; this leaves out the connections that share the server's
      // port.
      if (state == "0A" && local.ends_with(portSuffix)) found.push_back(local);
    }
  }
  return found;
}

// A private directory standing in as TMPDIR, so a test sees every file the
// server makes there.
class ScopedTmpDir {
 public:
  ScopedTmpDir() {
    // temp_directory_path itself looks at TMPDIR, so this has to come before the variable is
    // changed.
    std::string tmpl = (fs::temp_directory_path() / "zv-pprof-test-XXXXXX").string();
    const char* made = ::mkdtemp(tmpl.data());
    if (made == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp");
    dir_ = made;
    // Copies the text, because the pointer from getenv may not survive the setenv below.
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    ::setenv("TMPDIR", dir_.c_str(), 1);
  }
  ~ScopedTmpDir() {
    // A variable that was not set before is removed again rather than left empty.
    if (old_) ::setenv("TMPDIR", old_->c_str(), 1);
    else ::unsetenv("TMPDIR");
    fs::remove_all(dir_);
  }
  std::vector<fs::path> Files() const {
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(dir_)) files.push_back(e.path());
    return files;
  }
  // The one file the server has created, waiting up to five seconds for it.
  std::optional<fs::path> AwaitFile() const {
    // Polls, since the request runs on another thread and nothing tells the test when the file is
    // made.
    for (auto deadline = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < deadline;) {
      if (auto files = Files(); files.size() == 1) return files[0];
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }

 private:
  fs::path dir_;
  std::optional<std::string> old_;
};

TEST(ParseProfileSecondsTest, DefaultsClampsAndRejects) {
  struct Case {
    std::string text;
    std::optional<int> want;  // nullopt: an error
  };
  // Whole numbers out of range are clamped, while text that is not entirely a number is refused:
  // "-5" gives 1 and "301" gives 300, but "5s" and " 5" are errors.
  const Case cases[] = {
      {"", 30}, {"7", 7}, {"+7", 7}, {"0", 1}, {"-5", 1}, {"300", 300}, {"301", 300}, {"86400", 300},
      {"abc", std::nullopt}, {"1.5", std::nullopt}, {"5s", std::nullopt}, {" 5", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ParseProfileSeconds(c.text);
    if (c.want) {
      ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().Message();
      EXPECT_EQ(*got, *c.want) << c.text;
    } else {
      // The message is only built when the check fails, so *got is read only if there is a value.
      EXPECT_FALSE(got.ok()) << c.text << " gave " << *got;
    }
  }
}

class PprofServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system choose a free one, so tests running side by side do not collide.
    Error err = server_.Start(0, out_);
    ASSERT_FALSE(err) << err.Message();
    ASSERT_NE(server_.Port(), 0);
  }
  // Needs the qualifier, as this member hides the free function of the same name.
  httplib::Result Get(const std::string& path) { return zv::Get(server_.Port(), path); }

  std::ostringstream out_;  // outlives server_
  PprofServer server_;
};

// ---- pages ----

TEST_F(PprofServerTest, IndexListsEveryPage) {
  // The two spellings are registered as separate paths, so both are tried.
  for (const char* index : {"/debug/pprof/", "/debug/pprof"}) {
    auto res = Get(index);
    ASSERT_TRUE(res) << index << ": " << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200) << index;
    EXPECT_THAT(res->get_header_value("Content-Type"), StartsWith("text/plain"));
    for (const char* page : {"/debug/pprof/profile?seconds=N", "/debug/pprof/heap", "/debug/pprof/threads",
                             "/debug/pprof/cmdline"})
      EXPECT_THAT(res->body, HasSubstr(page)) << index;
  }
}

TEST_F(PprofServerTest, UnknownPathsAre404) {
  // httplib matches a pattern against the whole path, so "/debug/pprof/heap/x" must not reach the
  // heap page.
  for (const char* path : {"/", "/debug/pprof/nope", "/debug/pprof/heap/x", "/debug/pprof/goroutine"}) {
    auto res = Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 404) << path;
    EXPECT_EQ(res->body, "404 page not found\n") << path;
  }
}

TEST_F(PprofServerTest, CpuProfileIsPrivateExclusiveAndCleanedUp) {
  ScopedTmpDir tmp;
  // Runs on its own thread, as the answer takes two seconds. The future is declared after `tmp`
  // and its destructor waits for the request, so the directory outlasts it even when an assertion
  // returns early.
  auto first = std::async(std::launch::async, [&] { return Get("/debug/pprof/profile?seconds=2"); });

  auto file = tmp.AwaitFile();
  ASSERT_TRUE(file) << "no profile file appeared in TMPDIR";
  EXPECT_EQ(fs::status(*file).permissions(), fs::perms::owner_read | fs::perms::owner_write);

  // The server takes the lock before it creates the file, so with the file present this request
  // must find the lock held.
  auto second = Get("/debug/pprof/profile?seconds=1");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 409);

  auto res = first.get();
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/octet-stream");
  // gperftools' binary header opens with the words 0 (header count) and 3
  // (header words).
  ASSERT_GE(res->body.size(), 2 * sizeof(uintptr_t));
  // Copied out because the body's characters need not be aligned for uintptr_t.
  uintptr_t words[2];
  std::memcpy(words, res->body.data(), sizeof words);
  EXPECT_EQ(words[0], 0u);
  EXPECT_EQ(words[1], 3u);
  // Needs no waiting: the handler's file object is destroyed before httplib sends the answer.
  EXPECT_TRUE(tmp.Files().empty());

  // 0 is clamped to 1, which makes this the shortest profile there is. Its success shows that both
  // the lock and the profiler were let go.
  auto afterwards = Get("/debug/pprof/profile?seconds=0");
  ASSERT_TRUE(afterwards);
  EXPECT_EQ(afterwards->status, 200) << "the one-at-a-time lock was not released";
  EXPECT_TRUE(tmp.Files().empty());
}

TEST_F(PprofServerTest, BadSecondsIs400WithoutProfiling) {
  ScopedTmpDir tmp;
  auto res = Get("/debug/pprof/profile?seconds=ten");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_THAT(res->body, HasSubstr("ten"));
  // The parameter is parsed before any file is created.
  EXPECT_TRUE(tmp.Files().empty());
}

TEST_F(PprofServerTest, StopCutsARunningProfileShort) {
  ScopedTmpDir tmp;
  auto running = std::async(std::launch::async, [&] { return Get("/debug/pprof/profile?seconds=300"); });
  // Stopping earlier could find the request not yet accepted, and the test would then miss the
  // cut-short path.
  ASSERT_TRUE(tmp.AwaitFile());

  auto t0 = std::chrono::steady_clock::now();
  server_.Stop();
  // The profile asked for 300 s: ending within a minute is only possible by
  // being cut short.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 60s);
  auto res = running.get();
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 503);
  EXPECT_TRUE(tmp.Files().empty());
  EXPECT_EQ(server_.Port(), 0);
  // Stop has joined the serving thread, so nothing writes to the stream any more.
  EXPECT_EQ(out_.str(), "") << "a requested stop is no error";
}

// The page is registered in both builds, so a build without tcmalloc answers 501 and not 404.
TEST_F(PprofServerTest, HeapNeedsTcmalloc) {
  auto res = Get("/debug/pprof/heap");
  ASSERT_TRUE(res);
  EXPECT_THAT(res->get_header_value("Content-Type"), StartsWith("text/plain"));
#if ZV_HAVE_TCMALLOC
  EXPECT_EQ(res->status, 200);
  // Without TCMALLOC_SAMPLE_PARAMETER tcmalloc puts a warning before the header.
  EXPECT_THAT(res->body, HasSubstr("heap profile:"));
#else
  EXPECT_EQ(res->status, 501);
  EXPECT_EQ(res->body, "heap profiles need tcmalloc; this build has none\n");
#endif
}

TEST_F(PprofServerTest, ThreadsListsIdsAndNames) {
  // The first promise reports that the probe has set its name; the second keeps the probe alive
  // until the page has been fetched, as an ended thread is not listed.
  std::promise<pid_t> probeTid;
  std::promise<void> release;
  std::thread probe([&] {
    pthread_setname_np(pthread_self(), "zv-probe");
    probeTid.set_value(::gettid());
    release.get_future().wait();
  });
  pid_t tid = probeTid.get_future().get();

  auto res = Get("/debug/pprof/threads");
  // Released and joined before the first assertion: an early return with the probe still joinable
  // would terminate the test program.
  release.set_value();
  probe.join();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_THAT(res->body, StartsWith("threads: total "));
  // The newline and the tab pin the whole id, so that 12 is not found inside 112 or 123.
  EXPECT_THAT(res->body, HasSubstr(fmt::format("\n{}\t", ::gettid())));
  EXPECT_THAT(res->body, HasSubstr(fmt::format("\n{}\tzv-probe\n", tid)));
  EXPECT_THAT(res->body, HasSubstr("\tpprof\n")) << "the server's own thread is named";
}

TEST_F(PprofServerTest, CmdlineIsTheArgumentsJoinedByBlanks) {
  auto res = Get("/debug/pprof/cmdline");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_THAT(res->body, HasSubstr("pprof_test"));
  // A NUL left in the body would mean that a separator was not replaced.
  EXPECT_EQ(res->body.find('\0'), std::string::npos);
  EXPECT_EQ(res->body.back(), '\n');
}

// ---- listener ----

TEST_F(PprofServerTest, ListensOnLoopbackOnly) {
  // Asks for exactly one entry across both tables, so an extra wildcard or IPv6 listener on the
  // port would fail the test.
  EXPECT_THAT(ListeningAddresses(server_.Port()), ElementsAre(fmt::format("0100007F:{:04X}", server_.Port())));
}

// Stop may come before the accept loop has begun, when httplib's own stop has no effect. Several
// rounds give that timing more chances to occur, and the destructor then calls Stop a second time,
// which does nothing.
TEST_F(PprofServerTest, StopRightAfterStartDoesNotHang) {
  for (int i = 0; i < 20; i++) {
    PprofServer s;
    std::ostringstream out;
    ASSERT_FALSE(s.Start(0, out));
    s.Stop();
    EXPECT_EQ(out.str(), "");
  }
}

// ---- process start ----

// Stops the process-wide server when a test ends, however it ends.
struct StopProcessServer {
  ~StopProcessServer() { ProcessPprofServer().Stop(); }
};

TEST(StartPprofTest, NoPositivePortStartsNothingAndPrintsNothing) {
  ::setenv("PPROF_HTTP_PORT", "0", 1);
  ASSERT_EQ(Env().PprofHttpPort, 0) << "the environment was read before this test set it";
  std::ostringstream out;
  StartPprofFromEnv(out);
  // A negative port is treated like 0 and not as an invalid port, so not even the starting line is
  // printed.
  StartPprof(-1, out);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(ProcessPprofServer().Port(), 0);
}

TEST(StartPprofTest, PrintsThePortAndServes) {
  uint16_t port;
  {
    // A port the system just handed out and took back.
    PprofServer probe;
    std::ostringstream ignored;
    ASSERT_FALSE(probe.Start(0, ignored));
    port = probe.Port();
  }
  std::ostringstream out;
  StopProcessServer stopAtEnd;  // before `out` goes
  StartPprof(port, out);
  // The starting line is all that a successful start prints.
  EXPECT_EQ(out.str(), fmt::format("Starting pprof server on port {}\n", port));
  EXPECT_EQ(ProcessPprofServer().Port(), port);
  auto res = Get(port, "/debug/pprof/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

TEST(StartPprofTest, AnUnusablePortIsPrintedAndTheCallerGoesOn) {
  std::ostringstream holderOut;
  PprofServer holder;
  // Holds the port for the rest of the test, so that every later attempt to bind it fails.
  ASSERT_FALSE(holder.Start(0, holderOut));
  const uint16_t taken = holder.Port();
  const std::string cannot =
      fmt::format("pprof server: could not listen on 127.0.0.1:{}: Address already in use", taken);

  // Another listener of this same process must not share the port either.
  std::ostringstream out;
  PprofServer second;
  // The error is returned and also printed, with the same text.
  Error err = second.Start(taken, out);
  EXPECT_EQ(err.Message(), cannot);
  EXPECT_EQ(out.str(), cannot + "\n");
  EXPECT_EQ(second.Port(), 0);

  StopProcessServer stopAtEnd;
  std::ostringstream processOut;
  StartPprof(taken, processOut);
  StartPprof(70000, processOut);
  // Both failures follow their own starting line. 70000 is refused by the range check before any
  // socket is made, so its reason is fixed text and not a system error.
  EXPECT_EQ(processOut.str(), fmt::format("Starting pprof server on port {}\n{}\n"
                                          "Starting pprof server on port 70000\n"
                                          "pprof server: could not listen on 127.0.0.1:70000: invalid port\n",
                                          taken, cannot));
  EXPECT_EQ(ProcessPprofServer().Port(), 0);

  // The failed attempts must not have disturbed the server that already had the port.
  auto res = Get(taken, "/debug/pprof/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << "the holder serves on";
}

}  // namespace
}  // namespace zv
