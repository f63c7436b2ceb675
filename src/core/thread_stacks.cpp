#include "core/thread_stacks.h"

#include "base/fault.h"

#include <execinfo.h>
#include <signal.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace zv {

namespace {

constexpr int kMaxFrames = 64;
constexpr auto kAnswerTimeout = std::chrono::milliseconds(100);

// The request slot holds the id of the thread asked (> 0) or one of these.
constexpr pid_t kIdle = 0;
constexpr pid_t kWriting = -1;
constexpr pid_t kAnswered = -2;

struct Slot {
  std::atomic<pid_t> state{kIdle};
  void* pc = nullptr;
  int depth = 0;
  void* frames[kMaxFrames] = {};
};
static_assert(std::atomic<pid_t>::is_always_lock_free, "the signal handler needs a lock-free state");

Slot g_slot;
std::mutex g_dumpMu;

// SIGRTMIN is a function call in glibc, not a constant.
int StackSignal() { return SIGRTMIN + 4; }

pid_t CurrentTid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

void* InterruptedPc(void* ucontext) {
  const auto* uc = static_cast<const ucontext_t*>(ucontext);
#if defined(__x86_64__)
  return reinterpret_cast<void*>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return reinterpret_cast<void*>(uc->uc_mcontext.pc);
#else
  (void)uc;
  return nullptr;
#endif
}

// A thread's stack can only be walked from inside that thread, so the others
// are interrupted with a signal whose handler records the stack and raises a
// flag; all formatting happens afterwards in the asking thread.
void OnStackSignal(int, siginfo_t*, void* ucontext) {
  const int savedErrno = errno;
  pid_t asked = CurrentTid();
  // Only the thread currently asked may write: a late answer to a request
  // that already gave up finds the slot idle or asking someone else.
  if (g_slot.state.compare_exchange_strong(asked, kWriting, std::memory_order_acquire)) {
    g_slot.pc = InterruptedPc(ucontext);
    g_slot.depth = ::backtrace(g_slot.frames, kMaxFrames);
    g_slot.state.store(kAnswered, std::memory_order_release);
  }
  errno = savedErrno;
}

bool HandlerInstalled() {
  static const bool installed = [] {
    // backtrace() loads libgcc on first use, which is not signal-safe: warm it.
    void* warm[1];
    ::backtrace(warm, 1);
    struct sigaction sa {};
    sa.sa_sigaction = OnStackSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART | SA_SIGINFO;
    return ::sigaction(StackSignal(), &sa, nullptr) == 0;
  }();
  if (!installed) return false;
  // Signalling while someone else owns the signal could run their handler, or
  // end the process under the default action.
  struct sigaction now {};
  return ::sigaction(StackSignal(), nullptr, &now) == 0 && (now.sa_flags & SA_SIGINFO) != 0 &&
         now.sa_sigaction == OnStackSignal;
}

// Polls: nothing the handler could use to wake a sleeper is both portable and
// signal-safe.
bool WaitAnswered(std::chrono::steady_clock::time_point deadline) {
  auto nap = std::chrono::microseconds(10);
  while (g_slot.state.load(std::memory_order_acquire) != kAnswered) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(nap);
    nap = std::min(nap * 2, std::chrono::microseconds(1000));
  }
  return true;
}

bool TaskExists(pid_t tid) {
  std::error_code ec;
  return std::filesystem::exists("/proc/self/task/" + std::to_string(tid), ec);
}

enum class Answer { kFrames, kSilent, kGone };

Answer AskThread(pid_t tid, std::vector<void*>& frames) {
  g_slot.state.store(tid, std::memory_order_release);
  if (::syscall(SYS_tgkill, ::getpid(), tid, StackSignal()) != 0) {
    const int err = errno;
    g_slot.state.store(kIdle, std::memory_order_relaxed);
    return err == ESRCH ? Answer::kGone : Answer::kSilent;
  }
  if (!WaitAnswered(std::chrono::steady_clock::now() + kAnswerTimeout)) {
    pid_t stillAsked = tid;
    if (g_slot.state.compare_exchange_strong(stillAsked, kIdle, std::memory_order_acq_rel)) {
      return TaskExists(tid) ? Answer::kSilent : Answer::kGone;
    }
    // The handler has begun writing; it finishes within one backtrace().
    WaitAnswered(std::chrono::steady_clock::time_point::max());
  }
  const int depth = g_slot.depth;
  // Drop the handler's own frames and the signal trampoline.
  int first = std::min(1, depth);
  if (g_slot.pc != nullptr) {
    auto* at = std::find(g_slot.frames, g_slot.frames + depth, g_slot.pc);
    if (at != g_slot.frames + depth) first = static_cast<int>(at - g_slot.frames);
  }
  frames.assign(g_slot.frames + first, g_slot.frames + depth);
  g_slot.state.store(kIdle, std::memory_order_release);
  return Answer::kFrames;
}

void AppendFrames(void* const* frames, int n, std::string& out) { out += SymbolizeFrames(frames, n); }

std::vector<pid_t> ThreadIds() {
  std::vector<pid_t> tids;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    const std::string name = entry.path().filename().string();
    pid_t tid = 0;
    auto [ptr, err] = std::from_chars(name.data(), name.data() + name.size(), tid);
    if (err == std::errc() && ptr == name.data() + name.size()) tids.push_back(tid);
  }
  std::sort(tids.begin(), tids.end());
  return tids;
}

bool ThreadName(pid_t tid, std::string& name) {
  std::ifstream comm("/proc/self/task/" + std::to_string(tid) + "/comm");
  if (!comm || !std::getline(comm, name)) return false;
  return true;
}

std::string FitTo(std::string text, size_t maxBytes) {
  if (text.size() <= maxBytes) return text;
  if (maxBytes < kThreadStacksTruncated.size()) return {};
  const size_t room = maxBytes - kThreadStacksTruncated.size();
  const size_t lastNewline = room == 0 ? std::string::npos : text.rfind('\n', room - 1);
  text.resize(lastNewline == std::string::npos ? 0 : lastNewline + 1);
  text += kThreadStacksTruncated;
  return text;
}

}  // namespace

std::string AllThreadStacks(size_t maxBytes) {
  std::lock_guard<std::mutex> lock(g_dumpMu);
  const bool canAsk = HandlerInstalled();
  const pid_t self = CurrentTid();
  std::string out;
  std::vector<void*> frames;
  for (pid_t tid : ThreadIds()) {
    // Threads past the limit would be cut anyway; spare them the signal.
    if (out.size() > maxBytes) break;
    std::string name;
    if (!ThreadName(tid, name)) continue;
    std::string block = "thread " + std::to_string(tid) + " \"" + name + "\"";
    if (tid == self) {
      block += " (current)\n";
      void* own[kMaxFrames];
      const int n = ::backtrace(own, kMaxFrames);
      // Start at our caller; sanitizers put their own frame before ours.
      auto* from = std::find(own, own + n, __builtin_return_address(0));
      if (from == own + n) from = own + std::min(n, 1);
      AppendFrames(from, static_cast<int>(own + n - from), block);
    } else {
      block += '\n';
      const Answer answer = canAsk ? AskThread(tid, frames) : Answer::kSilent;
      if (answer == Answer::kGone) continue;
      if (answer == Answer::kSilent) {
        block += "(no answer)\n";
      } else {
        AppendFrames(frames.data(), static_cast<int>(frames.size()), block);
      }
    }
    if (!out.empty()) out += '\n';
    out += block;
  }
  return FitTo(std::move(out), maxBytes);
}

}  // namespace zv
