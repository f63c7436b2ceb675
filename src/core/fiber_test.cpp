/*
 * Tests the fibre scheduler: waits made on a fibre must park that fibre alone and leave its thread
 * free for the others. Each scheduler test starts fibres on a helper's thread, lets them wait on
 * sockets, queues, contexts or blocking calls, and joins that thread before it reads what they
 * wrote to plain variables. The last test makes the same calls from an ordinary thread, with no
 * scheduler at all.
 */
#include "base/fiber.h"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <numeric>
#include <random>
#include <set>
#include <thread>

#include "base/context.h"
#include "core/queue.h"

namespace zv::fiber {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// Runs the scheduler on a thread of its own until every fibre has ended.
class SchedulerThread {
 public:
  SchedulerThread() {
    thread_ = std::thread([this] {
      Scheduler::Hooks h;
      h.shouldStop = [this] { return stop_.load(); };
      sched_.Run(h);
    });
  }
  ~SchedulerThread() { Join(); }
  void Start(std::function<void()> fn) { sched_.Start(std::move(fn)); }
  // The flag is set before Interrupt, so a scheduler woken by it finds the stop request. A second
  // call, as from the destructor after an explicit Join, finds nothing left to join.
  void Join() {
    stop_ = true;
    sched_.Interrupt();
    if (thread_.joinable()) thread_.join();
  }

 private:
  Scheduler sched_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct SocketPair {
  int a = -1, b = -1;
  SocketPair() {
    int fds[2];
    // Datagrams keep their bounds, so one send of an int is one whole recv. EXPECT is used because
    // ASSERT returns from the function, which a constructor cannot do.
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds), 0);
    a = fds[0];
    b = fds[1];
  }
  ~SocketPair() {
    ::close(a);
    ::close(b);
  }
};

TEST(Fibres, ManyWaitsShareOneThreadAndEachGetsItsOwnAnswer) {
  constexpr int kFibres = 300;
  std::vector<std::unique_ptr<SocketPair>> pairs;
  for (int i = 0; i < kFibres; ++i) pairs.push_back(std::make_unique<SocketPair>());
  std::vector<int> got(kFibres, -1);
  std::set<std::thread::id> threads;
  std::mutex mu;
  std::atomic<int> waiting{0};
  {
    SchedulerThread st;
    for (int i = 0; i < kFibres; ++i) {
      st.Start([&, i] {
        {
          std::lock_guard lk(mu);
          threads.insert(std::this_thread::get_id());
        }
        // Counted just before the wait. On a single thread the count reaches 300 only if the
        // fibres before it gave the thread up inside Poll.
        ++waiting;
        pollfd p{pairs[i]->a, POLLIN, 0};
        if (Poll(&p, 1, 60000) == 1 && (p.revents & POLLIN)) {
          int v = 0;
          if (::recv(pairs[i]->a, &v, sizeof v, 0) == sizeof v) got[i] = v;
        }
      });
    }
    // Every fibre is parked in its wait before any answer comes.
    auto until = SteadyClock::now() + 60s;
    while (waiting.load() < kFibres && SteadyClock::now() < until) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(waiting.load(), kFibres);
    std::vector<int> order(kFibres);
    std::iota(order.begin(), order.end(), 0);
    std::shuffle(order.begin(), order.end(), std::mt19937(7));
    for (int i : order) {
      // Fibre 0 must get 1 and fibre 299 must get 898. The values all differ and none is the
      // initial -1, so a crossed or lost wake-up shows.
      int v = i * 3 + 1;
      ASSERT_EQ(::send(pairs[i]->b, &v, sizeof v, 0), ssize_t(sizeof v));
    }
  }
  for (int i = 0; i < kFibres; ++i) EXPECT_EQ(got[i], i * 3 + 1) << i;
  EXPECT_EQ(threads.size(), 1u);
}

TEST(Fibres, PollTimesOutAfterItsOwnTimeNotAnother) {
  // Waits of different lengths on one thread, none ever answered: each ends
  // at its own time-out, in order, and none early.
  const std::vector<int> timeouts = {120, 10, 60, 0, 30, 90};
  std::vector<std::unique_ptr<SocketPair>> pairs;
  for (size_t i = 0; i < timeouts.size(); ++i) pairs.push_back(std::make_unique<SocketPair>());
  std::vector<SteadyClock::duration> took(timeouts.size());
  // Starts at -2, which neither a time-out (0) nor an error (-1) can leave behind.
  std::vector<int> result(timeouts.size(), -2);
  std::vector<size_t> endOrder;
  const auto t0 = SteadyClock::now();
  {
    SchedulerThread st;
    for (size_t i = 0; i < timeouts.size(); ++i) {
      st.Start([&, i] {
        pollfd p{pairs[i]->a, POLLIN, 0};
        result[i] = Poll(&p, 1, timeouts[i]);
        took[i] = SteadyClock::now() - t0;
        // Needs no lock: the fibres share one thread, and the test reads the vector after the
        // join.
        endOrder.push_back(i);
      });
    }
  }
  for (size_t i = 0; i < timeouts.size(); ++i) {
    EXPECT_EQ(result[i], 0) << i;
    EXPECT_GE(took[i], std::chrono::milliseconds(timeouts[i])) << i;
  }
  // Sorting the indexes by time-out gives 3, 1, 4, 2, 5, 0, for 0, 10, 30, 60, 90 and 120 ms.
  std::vector<size_t> byTimeout(timeouts.size());
  std::iota(byTimeout.begin(), byTimeout.end(), 0);
  std::stable_sort(byTimeout.begin(), byTimeout.end(), [&](size_t a, size_t b) { return timeouts[a] < timeouts[b]; });
  EXPECT_EQ(endOrder, byTimeout);
}

TEST(Fibres, QueuesAndContextsWakeParkedFibresFromOtherThreads) {
  // Room for one item makes the feeder wait as well as the receivers.
  BoundedQueue<int> q(1);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<int> received{0}, sent{0};
  std::atomic<bool> ctxWaitEnded{false}, ctxWaitSawEnd{false};
  SchedulerThread st;
  // Receivers and a sender on fibres, fed and drained by a plain thread.
  for (int i = 0; i < 20; ++i)
    st.Start([&] {
      while (auto v = q.Recv(ctx)) received += *v;
    });
  st.Start([&, ctx = ctx] {
    ctxWaitSawEnd = ctx->WaitFor(10min);
    ctxWaitEnded = true;
  });
  std::thread feeder([&] {
    for (int i = 1; i <= 200; ++i)
      if (q.Send(i, ctx)) sent += i;
  });
  feeder.join();
  auto until = SteadyClock::now() + 60s;
  while (received.load() != sent.load() && SteadyClock::now() < until) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(sent.load(), 200 * 201 / 2);
  EXPECT_EQ(received.load(), sent.load());
  EXPECT_FALSE(ctxWaitEnded.load());
  // Also ends the receivers' loops, which would otherwise wait on the empty queue and hold up
  // Join.
  cancel();
  st.Join();
  EXPECT_TRUE(ctxWaitEnded.load());
  EXPECT_TRUE(ctxWaitSawEnd.load());
}

TEST(Fibres, RunBlockingLeavesTheOtherFibresRunning) {
  std::atomic<bool> blockingDone{false};
  std::atomic<int> ticksWhileBlocked{0};
  std::thread::id fibreThread, blockingThread;
  std::string thrown;
  {
    SchedulerThread st;
    st.Start([&] {
      fibreThread = std::this_thread::get_id();
      // A wait the scheduler cannot see, run where it costs no fibre.
      int v = RunBlocking([&] {
        blockingThread = std::this_thread::get_id();
        std::this_thread::sleep_for(300ms);
        return 42;
      });
      EXPECT_EQ(v, 42);
      try {
        // The exception must cross from the blocking thread back to the fibre that called.
        RunBlocking([]() -> int { throw std::runtime_error("boom"); });
      } catch (const std::exception& e) {
        thrown = e.what();
      }
      blockingDone = true;
    });
    st.Start([&] {
      SocketPair idle;
      // At 5 ms a round, 300 ms allow about 60 rounds; the check for more than 10 leaves room for
      // a slow machine.
      while (!blockingDone.load()) {
        pollfd p{idle.a, POLLIN, 0};
        Poll(&p, 1, 5);
        ++ticksWhileBlocked;
      }
    });
  }
  EXPECT_NE(fibreThread, blockingThread);
  EXPECT_EQ(thrown, "boom");
  // The other fibre went round many times during the 300 ms.
  EXPECT_GT(ticksWhileBlocked.load(), 10);
}

TEST(Fibres, WaitsOffAFibreBehaveAsBefore) {
  SocketPair sp;
  pollfd p{sp.a, POLLIN, 0};
  EXPECT_EQ(Poll(&p, 1, 20), 0);
  int v = 5;
  ASSERT_EQ(::send(sp.b, &v, sizeof v, 0), ssize_t(sizeof v));
  EXPECT_EQ(Poll(&p, 1, 1000), 1);
  EXPECT_FALSE(OnFiber());
  EXPECT_EQ(RunBlocking([] { return 7; }), 7);
  // Prepared before the other thread starts, so a Wake that comes ahead of Park must still count.
  Waiter w = Waiter::Prepare();
  std::thread t([&] { w.Wake(); });
  EXPECT_TRUE(w.Park(SteadyClock::now() + 60s));
  t.join();
  Waiter never = Waiter::Prepare();
  EXPECT_FALSE(never.Park(SteadyClock::now() + 10ms));
}

}  // namespace
}  // namespace zv::fiber
