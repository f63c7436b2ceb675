/*
 * Checks the text AllThreadStacks() returns: a block per thread, its header followed by stack
 * lines, cut at a size limit. ParkedThread supplies threads that wait at a known function, and a
 * test dumps while they are parked. Parse turns the text into Blocks and itself reports malformed
 * headers and unterminated lines, so a test also checks the format by parsing. Find then picks a
 * block by kernel thread id. The later tests cover threads that cannot answer, threads that come
 * and go, and the cutting.
 */
#include "core/thread_stacks.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

// Outside the anonymous namespace: only symbols with external linkage get a
// name from backtrace_symbols().
namespace zv::stacks_probe {

struct Park {
  std::mutex mu;
  std::condition_variable cv;
  bool parked = false;
  bool released = false;
};

[[gnu::noinline]] void ParkedInZvProbeFunction(Park& park) {
  std::unique_lock<std::mutex> lock(park.mu);
  park.parked = true;
  park.cv.notify_all();
  // Waiting gives up the mutex in one step with going to sleep. The creator needs that mutex to
  // see `parked`, so once it has it, this thread is already inside the wait. The predicate keeps a
  // spurious wakeup from ending the wait early.
  park.cv.wait(lock, [&] { return park.released; });
}

// Not a tail call, so this frame stays on the stack during the dump.
[[gnu::noinline]] void DumpFromZvProbeCaller(std::string& out) { out = AllThreadStacks(); }

}  // namespace zv::stacks_probe

namespace zv {
namespace {

using stacks_probe::DumpFromZvProbeCaller;
using stacks_probe::Park;
using stacks_probe::ParkedInZvProbeFunction;

// A named thread that sits in ParkedInZvProbeFunction until released.
class ParkedThread {
 public:
  // Returns once the thread is parked, so a dump taken afterwards finds it in the probe function.
  // The lock also makes `tid_`, written before parking, visible to the creator.
  explicit ParkedThread(std::string name, bool blockAllSignals = false) {
    thread_ = std::thread([this, name, blockAllSignals] {
      tid_ = ::gettid();
      // Linux takes at most 15 characters here and sets nothing for a longer name, so probe names
      // must stay short; "zvprobe-awake" has 13.
      pthread_setname_np(pthread_self(), name.c_str());
      sigset_t all, old;
      sigfillset(&all);
      sigemptyset(&old);
      // Blocking before parking means that the dump's signal stays pending during the wait instead
      // of running its handler.
      if (blockAllSignals) pthread_sigmask(SIG_BLOCK, &all, &old);
      ParkedInZvProbeFunction(park_);
      // Lets a request that timed out arrive late, as it would in the agent.
      if (blockAllSignals) pthread_sigmask(SIG_SETMASK, &old, nullptr);
    });
    std::unique_lock<std::mutex> lock(park_.mu);
    park_.cv.wait(lock, [&] { return park_.parked; });
  }
  // Releasing must come before the join, or the join would wait forever on a parked thread.
  // Release only sets a flag and notifies, so an earlier explicit call does no harm.
  ~ParkedThread() {
    Release();
    thread_.join();
  }
  void Release() {
    {
      // Changing the flag under the mutex closes the gap in which the waiter has tested it but is
      // not asleep yet and would miss the notification.
      std::lock_guard<std::mutex> lock(park_.mu);
      park_.released = true;
    }
    park_.cv.notify_all();
  }
  pid_t Tid() const { return tid_; }

 private:
  Park park_;
  pid_t tid_ = 0;
  std::thread thread_;
};

struct Block {
  pid_t tid = 0;
  std::string name;
  bool current = false;
  std::vector<std::string> lines;

  bool Mentions(const std::string& s) const {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(s) != l.npos; });
  }
};

// `thread 12 "name"` with an optional ` (current)`.
bool ParseHeader(const std::string& line, Block& b) {
  const std::string current = " (current)";
  std::string rest = line;
  b.current = rest.ends_with(current);
  if (b.current) rest.resize(rest.size() - current.size());
  const size_t openQuote = rest.find(" \"");
  if (!rest.starts_with("thread ") || openQuote == std::string::npos || !rest.ends_with('"')) return false;
  // For `thread 12 "zv"` the space before the quote is at 9, so the digits are the 2 characters
  // from 7, and the name is the 14 - 9 - 3 = 2 characters from 11.
  const std::string digits = rest.substr(7, openQuote - 7);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return false;
  b.tid = std::stoi(digits);
  b.name = rest.substr(openQuote + 2, rest.size() - openQuote - 3);
  return true;
}

// Blank lines separate blocks, and the first line after one must be a header. A truncation marker
// at the end is removed first, as it belongs to no block. Malformed input is reported through
// EXPECT, and parsing goes on with a block whose fields may be unset.
std::vector<Block> Parse(std::string dump) {
  if (dump.ends_with(kThreadStacksTruncated)) dump.resize(dump.size() - kThreadStacksTruncated.size());
  std::vector<Block> blocks;
  bool startBlock = true;
  size_t pos = 0;
  while (pos < dump.size()) {
    size_t nl = dump.find('\n', pos);
    EXPECT_NE(nl, std::string::npos) << "unterminated last line";
    if (nl == std::string::npos) nl = dump.size();
    const std::string line = dump.substr(pos, nl - pos);
    pos = nl + 1;
    if (line.empty()) {
      startBlock = true;
    } else if (startBlock) {
      Block b;
      EXPECT_TRUE(ParseHeader(line, b)) << "not a thread header: " << line;
      blocks.push_back(b);
      startBlock = false;
    } else {
      blocks.back().lines.push_back(line);
    }
  }
  return blocks;
}

// The pointer goes into `blocks` and is valid only as long as that vector is neither changed nor
// destroyed; null means the thread is not listed.
const Block* Find(const std::vector<Block>& blocks, pid_t tid) {
  for (const auto& b : blocks) {
    if (b.tid == tid) return &b;
  }
  return nullptr;
}

std::set<pid_t> TasksNow() {
  std::set<pid_t> tids;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    tids.insert(std::stoi(e.path().filename().string()));
  }
  return tids;
}

std::string ExecutableName() { return std::filesystem::read_symlink("/proc/self/exe").filename().string(); }

const char* const kNoSymbolHint = "frames of the executable need the -rdynamic link option to be named";

TEST(ThreadStacks, ParkedThreadShowsItsNameAndWhereItWaits) {
  ParkedThread parked("zvprobe-park");
  const auto blocks = Parse(AllThreadStacks());
  const Block* b = Find(blocks, parked.Tid());
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->name, "zvprobe-park");
  EXPECT_FALSE(b->current);
  EXPECT_TRUE(b->Mentions("ParkedInZvProbeFunction")) << kNoSymbolHint;
  // It waits in the C library; the signal handler's frame is not shown.
  ASSERT_FALSE(b->lines.empty());
  // backtrace_symbols() writes a named frame as `file(function+offset)`, so the executable's name
  // followed by "(" at the top would mean that one of its own functions, not the C library, came
  // first.
  EXPECT_EQ(b->lines.front().find(ExecutableName() + "("), std::string::npos) << b->lines.front();
  for (const auto& other : blocks) {
    if (other.tid != parked.Tid()) {
      EXPECT_FALSE(other.Mentions("ParkedInZvProbeFunction")) << other.tid;
    }
  }
}

TEST(ThreadStacks, ListsEveryThreadOnce) {
  std::vector<std::unique_ptr<ParkedThread>> parked;
  for (int i = 0; i < 5; ++i) parked.push_back(std::make_unique<ParkedThread>("zvprobe-" + std::to_string(i)));
  const auto before = TasksNow();
  const auto blocks = Parse(AllThreadStacks());
  // A multiset keeps duplicates: a thread listed twice leaves the set comparison equal but makes
  // the size exceed that of `before`.
  std::multiset<pid_t> listed;
  for (const auto& b : blocks) listed.insert(b.tid);
  EXPECT_EQ(std::set<pid_t>(listed.begin(), listed.end()), before);
  EXPECT_EQ(listed.size(), before.size());
}

TEST(ThreadStacks, MarksOnlyTheCallingThread) {
  ParkedThread parked("zvprobe-park");
  std::string dump;
  pid_t caller = 0;
  // Not the main thread, whose id equals the process id.
  std::thread([&] {
    caller = ::gettid();
    DumpFromZvProbeCaller(dump);
  }).join();
  const auto blocks = Parse(dump);
  ASSERT_NE(Find(blocks, caller), nullptr);
  EXPECT_TRUE(Find(blocks, caller)->current);
  ASSERT_FALSE(Find(blocks, caller)->lines.empty());
  // The caller's top line must be the function that called AllThreadStacks(), so the dump's own
  // frames have to be left out.
  EXPECT_NE(Find(blocks, caller)->lines.front().find("DumpFromZvProbeCaller"), std::string::npos) << kNoSymbolHint;
  EXPECT_EQ(std::count_if(blocks.begin(), blocks.end(), [](const Block& b) { return b.current; }), 1);
  const Block* main = Find(blocks, ::getpid());
  ASSERT_NE(main, nullptr);
  EXPECT_FALSE(main->current);
  EXPECT_FALSE(main->lines.empty());
}

TEST(ThreadStacks, SecondDumpAnswersAsWellAsTheFirst) {
  ParkedThread parked("zvprobe-park");
  for (int round = 0; round < 2; ++round) {
    const auto blocks = Parse(AllThreadStacks());
    const Block* b = Find(blocks, parked.Tid());
    ASSERT_NE(b, nullptr) << "round " << round;
    EXPECT_TRUE(b->Mentions("ParkedInZvProbeFunction")) << "round " << round << "; " << kNoSymbolHint;
  }
}

TEST(ThreadStacks, ConcurrentCallersEachGetWholeAnswers) {
  ParkedThread parked("zvprobe-park");
  std::vector<std::string> dumps(4);
  std::vector<std::thread> callers;
  for (auto& d : dumps) callers.emplace_back([&d] { d = AllThreadStacks(); });
  for (auto& c : callers) c.join();
  for (const auto& d : dumps) {
    const auto blocks = Parse(d);
    const Block* b = Find(blocks, parked.Tid());
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(b->Mentions("ParkedInZvProbeFunction")) << d;
  }
}

TEST(ThreadStacks, ThreadBlockingTheSignalShowsNoAnswerWithoutHanging) {
  ParkedThread awake("zvprobe-awake");
  {
    ParkedThread deaf("zvprobe-deaf", /*blockAllSignals=*/true);
    const auto start = std::chrono::steady_clock::now();
    const auto blocks = Parse(AllThreadStacks());
    // Without a limit on the wait, a thread that never takes the signal would hold the dump until
    // it was released.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    const Block* b = Find(blocks, deaf.Tid());
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->lines, std::vector<std::string>{"(no answer)"});
    ASSERT_NE(Find(blocks, awake.Tid()), nullptr);
    EXPECT_TRUE(Find(blocks, awake.Tid())->Mentions("ParkedInZvProbeFunction")) << kNoSymbolHint;
  }
  // The deaf thread took its pending request on the way out; later dumps
  // must not see that stale answer.
  const auto later = Parse(AllThreadStacks());
  const Block* b = Find(later, awake.Tid());
  ASSERT_NE(b, nullptr);
  EXPECT_TRUE(b->Mentions("ParkedInZvProbeFunction"));
}

bool HasPendingSignal(pid_t tid) {
  std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // Position 7 is just past "SigPnd:". After the blanks comes a hexadecimal mask, and a digit
    // other than zero means a signal is waiting for this thread: a mask of 0000 gives false, 0200
    // gives true.
    if (line.starts_with("SigPnd:")) return line.find_first_not_of("0", line.find_first_not_of(" \t", 7)) != line.npos;
  }
  return false;
}

TEST(ThreadStacks, LateAnswerIsNotTakenForTheNextThread) {
  auto early = std::make_unique<ParkedThread>("zvprobe-deaf", /*blockAllSignals=*/true);
  auto late = std::make_unique<ParkedThread>("zvprobe-deaf", /*blockAllSignals=*/true);
  // Creation order does not guarantee ascending ids, since the kernel's numbering can wrap around.
  if (late->Tid() < early->Tid()) std::swap(early, late);
  // The dump asks in thread id order: once `late` is being asked, `early`
  // unmasks and answers the request the dump already gave up on.
  std::atomic<bool> done{false};
  std::thread watcher([&] {
    while (!done.load() && !HasPendingSignal(late->Tid())) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    early->Release();
  });
  const auto blocks = Parse(AllThreadStacks());
  done = true;
  watcher.join();
  // Both blocks must stay unanswered: stack lines under `late` would be those that `early`
  // delivered too late.
  for (pid_t tid : {early->Tid(), late->Tid()}) {
    const Block* b = Find(blocks, tid);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->lines, std::vector<std::string>{"(no answer)"}) << tid;
  }
}

TEST(ThreadStacks, ThreadsComingAndGoingDoNotDisturbTheDump) {
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    while (!stop.load()) std::thread([] {}).join();
  });
  for (int i = 0; i < 5; ++i) {
    const auto blocks = Parse(AllThreadStacks());
    const Block* self = Find(blocks, ::gettid());
    ASSERT_NE(self, nullptr);
    EXPECT_TRUE(self->current);
  }
  stop = true;
  churn.join();
}

class ThreadStacksLimit : public ::testing::TestWithParam<size_t> {
 protected:
  // gtest counts the TEST_P and TEST_F tests as separate suites, so this runs for each of them;
  // clearing the crowd in between keeps it at 50 threads.
  static void SetUpTestSuite() {
    for (int i = 0; i < 50; ++i) crowd_.push_back(std::make_unique<ParkedThread>("zvprobe-" + std::to_string(i)));
  }
  static void TearDownTestSuite() { crowd_.clear(); }
  static std::vector<std::unique_ptr<ParkedThread>> crowd_;
};
std::vector<std::unique_ptr<ParkedThread>> ThreadStacksLimit::crowd_;

// Dumps with the limits `next` gives, in turn, until it gives none. A single
// call site keeps the calling thread's frames, and so the text, identical.
std::vector<std::string> DumpsFromOneCallSite(
    const std::function<std::optional<size_t>(const std::vector<std::string>&)>& next) {
  std::vector<std::string> dumps;
  for (auto limit = next(dumps); limit; limit = next(dumps)) dumps.push_back(AllThreadStacks(*limit));
  return dumps;
}

TEST_P(ThreadStacksLimit, CutsAfterTheLastWholeLineThatFits) {
  const size_t limit = GetParam();
  const std::string marker(kThreadStacksTruncated);
  const auto dumps = DumpsFromOneCallSite([&](const auto& done) -> std::optional<size_t> {
    if (done.size() == 2) return std::nullopt;
    return done.empty() ? SIZE_MAX : limit;
  });
  const std::string& full = dumps[0];
  const std::string& cut = dumps[1];
  ASSERT_GT(full.size(), 20000u) << "the crowd should overflow every limit tested";
  EXPECT_LE(cut.size(), limit);
  if (limit < marker.size()) {
    EXPECT_EQ(cut, "");
    return;
  }
  ASSERT_TRUE(cut.ends_with(marker)) << cut;
  const std::string kept = cut.substr(0, cut.size() - marker.size());
  EXPECT_TRUE(full.starts_with(kept)) << kept;
  EXPECT_TRUE(kept.empty() || kept.ends_with('\n'));
  // The first line left out, newline included. Kept text, this line and the marker together must
  // exceed the limit, or the line would have fitted.
  const std::string next = full.substr(kept.size(), full.find('\n', kept.size()) + 1 - kept.size());
  EXPECT_GT(kept.size() + next.size() + marker.size(), limit) << "cut earlier than needed before: " << next;
}

TEST_F(ThreadStacksLimit, KeepsALineThatEndsExactlyWhereTheMarkerFits) {
  const size_t marker = kThreadStacksTruncated.size();
  size_t lineEnd = 0;
  const auto dumps = DumpsFromOneCallSite([&](const auto& done) -> std::optional<size_t> {
    if (done.empty()) return SIZE_MAX;
    if (done.size() == 1) lineEnd = done[0].find('\n', 3000) + 1;
    if (done.size() == 3) return std::nullopt;
    // With one dump done the limit is `lineEnd + marker`, an exact fit; with two done it is one
    // byte less, and the line must go.
    return lineEnd + marker + 1 - done.size();
  });
  const std::string& full = dumps[0];
  // `lineEnd - 1` is that line's own newline, so the search starts one before it. With newlines at
  // 2950 and 3010, `lineEnd` is 3011 and `lineStart` 2951.
  const size_t lineStart = full.rfind('\n', lineEnd - 2) + 1;
  EXPECT_EQ(dumps[1], full.substr(0, lineEnd) + std::string(kThreadStacksTruncated));
  EXPECT_EQ(dumps[2], full.substr(0, lineStart) + std::string(kThreadStacksTruncated));
}

INSTANTIATE_TEST_SUITE_P(Limits, ThreadStacksLimit, ::testing::Values(0, 13, 14, 15, 60, 2000, 4096, 20000));

TEST(ThreadStacks, DefaultLimitHoldsWithManyThreads) {
  std::vector<std::unique_ptr<ParkedThread>> crowd;
  for (int i = 0; i < 200; ++i) crowd.push_back(std::make_unique<ParkedThread>("zvprobe-" + std::to_string(i)));
  // Confirms that the full text exceeds the default limit, so the second dump has to be cut.
  ASSERT_GT(AllThreadStacks(SIZE_MAX).size(), 65536u);
  const std::string dump = AllThreadStacks();
  EXPECT_LE(dump.size(), 65536u);
  EXPECT_TRUE(dump.ends_with(kThreadStacksTruncated));
  EXPECT_GT(Parse(dump).size(), 10u);
}

}  // namespace
}  // namespace zv
