#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/gofmt.h"
#include "core/queue.h"

namespace zv {
namespace {

using namespace std::chrono_literals;

TEST(Error, WrapChainsTextAndIdentity) {
  Error sentinel = Error::New("side job was cancelled");
  Error wrapped = Error::Wrap("tasks", Error::Wrap("collector", sentinel));
  EXPECT_EQ(wrapped.Message(), "tasks: collector: side job was cancelled");
  EXPECT_TRUE(wrapped.Is(sentinel));
  // Is compares identity through both layers of wrapping, so an error built separately from equal
  // text must not match.
  EXPECT_FALSE(wrapped.Is(Error::New("side job was cancelled")));  // same text, other identity
  EXPECT_FALSE(Error());
  EXPECT_EQ(fmt::format("{}", Error()), "<nil>");
}

// The test vectors of RFC 4648, section 10, and the URL alphabet.
TEST(Base64, RfcVectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Base64Encode(in), want) << in;
  // The three bytes split into the 6-bit values 62, 63, 63, 62, which are the two places where the
  // alphabets differ: - and _ here, + and / in the standard one.
  EXPECT_EQ(Base64Encode("\xfb\xff\xfe", true), "-__-");
  // Two bytes give 62, 63 and 60, hence three characters. The URL form leaves out the padding that
  // the standard form on the next line keeps.
  EXPECT_EQ(Base64Encode("\xfb\xff", true), "-_8");
  EXPECT_EQ(Base64Encode("\xfb\xff"), "+/8=");
}

TEST(GoFormat, DurationText) {
  struct {
    Duration d;
    const char* want;
  } cases[] = {
      {0s, "0s"},         {60s, "1m0s"},       {300s, "5m0s"},   {3600s, "1h0m0s"}, {45s, "45s"},
      {37500ms, "37.5s"}, {250ms, "250ms"},    {1500ms, "1.5s"}, {1us, "1µs"},      {1ns, "1ns"},
      {-2s, "-2s"},       {5400s, "1h30m0s"},  {1001ms, "1.001s"},
  };
  // Units below the largest one shown are kept even when zero, so 3600s reads 1h0m0s, while 1001ms
  // becomes a fraction of a second.
  for (auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

TEST(GoFormat, DurationParse) {
  struct {
    const char* in;
    Duration want;
  } ok[] = {{"1h30m", 90min}, {"1.5h", 90min}, {"1µs", 1us}, {"1us", 1us}, {"250ms", 250ms},
            {"0", 0s},        {"-2s", -2s},    {"1m0s", 60s}, {"10ns", 10ns}};
  for (auto& c : ok) {
    auto r = ParseDuration(c.in);
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().Message();
    EXPECT_EQ(r.value(), c.want) << c.in;
  }
  // In order: empty, number without a unit, unknown unit, unit without a number, a point without
  // digits, and a count too large for 64 bits. Only a bare 0 may go without a unit, as the list
  // above shows.
  for (const char* bad : {"", "5", "1x", "h", ".s", "99999999999999999999h"})
    EXPECT_FALSE(ParseDuration(bad).ok()) << bad;
}

TEST(Durations, DocumentMillisecondsSaturateAtADay) {
  const struct {
    int64_t ms;
    Duration want;
  } cases[] = {
      {0, 0s},
      {1, 1ms},
      {86'400'000, 24h},
      {86'400'001, 24h},
      // Past this, milliseconds overflow as nanoseconds.
      {9'300'000'000'000, 24h},
      {std::numeric_limits<int64_t>::max(), 24h},
      {-1, 0s},
      {std::numeric_limits<int64_t>::min(), 0s},
  };
  for (const auto& c : cases) EXPECT_EQ(SaturatedMillis(c.ms), c.want) << c.ms;
}

TEST(GoFormat, Quote) {
  EXPECT_EQ(Quote("abc"), "\"abc\"");
  EXPECT_EQ(Quote("a\"b\\c\n\t"), "\"a\\\"b\\\\c\\n\\t\"");
  EXPECT_EQ(Quote("\x01\x7f"), "\"\\x01\\x7f\"");
  // A byte that is not valid UTF-8 is escaped by its value, whereas the valid, printable é below
  // stays as it is and the line separator U+2028 is escaped by code point.
  EXPECT_EQ(Quote("\xff"), "\"\\xff\"");
  EXPECT_EQ(Quote("é"), "\"é\"");
  EXPECT_EQ(Quote("\u2028"), "\"\\u2028\"");
}

TEST(GoFormat, RFC3339DropsTrailingZeros) {
  using namespace std::chrono;
  auto base = sys_days{2026y / March / 1} + 10h + 5min;
  EXPECT_EQ(FormatRFC3339Nano(base), "2026-03-01T10:05:00Z");
  EXPECT_EQ(FormatRFC3339Nano(base + 123ms), "2026-03-01T10:05:00.123Z");
  EXPECT_EQ(FormatRFC3339Nano(base + 1ns), "2026-03-01T10:05:00.000000001Z");
}

TEST(Context, CancelPropagatesToChildrenWithCanceledText) {
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  auto [child, cancelChild] = Context::WithCancel(parent);
  bool called = false;
  // The flag is a plain bool read right after cancel returns, so the callback has to run within
  // the cancel call and not later on another thread.
  child->OnDone([&] { called = true; });
  EXPECT_FALSE(child->IsDone());
  cancel();
  EXPECT_TRUE(child->IsDone());
  EXPECT_TRUE(called);
  EXPECT_EQ(child->Err().Message(), "context canceled");
  EXPECT_TRUE(child->Err().Is(ErrCanceled()));
  // A child of an ended context starts ended.
  auto [late, c3] = Context::WithCancel(parent);
  EXPECT_TRUE(late->IsDone());
}

TEST(Context, DeadlineEndsWithDeadlineExceeded) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 20ms);
  // Five seconds is only an upper bound for a slow machine; the wait should end with the 20 ms
  // deadline.
  EXPECT_TRUE(ctx->WaitFor(5s));
  EXPECT_TRUE(ctx->Err().Is(ErrDeadlineExceeded()));
  EXPECT_EQ(ctx->Err().Message(), "context deadline exceeded");
}

TEST(BoundedQueue, SendWaitsWhileFullAndGivesUpWhenContextEnds) {
  BoundedQueue<int> q(1);
  ASSERT_TRUE(q.Send(1));
  EXPECT_FALSE(q.TrySend(2));
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // The pause lets the test thread block in Send on the full queue before the cancel arrives.
  std::thread t([&, c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  EXPECT_FALSE(q.Send(3, ctx));  // returned because of the cancel, item dropped
  t.join();
  EXPECT_EQ(q.Size(), 1u);
  // The item queued first survives both the refused TrySend and the abandoned Send.
  EXPECT_EQ(*q.TryRecv(), 1);
}

TEST(BoundedQueue, SendReplacingKeepsLatest) {
  BoundedQueue<int> q(1);
  EXPECT_TRUE(q.SendReplacing(1));
  // False here means that a pending item was overwritten, not that the new one was lost.
  EXPECT_FALSE(q.SendReplacing(2));
  EXPECT_EQ(*q.TryRecv(), 2);
}

TEST(BoundedQueue, SendMergingFoldsIntoTheNewestPendingItem) {
  using Parts = std::vector<std::string>;
  // The pending item is changed in place and the newer parts go behind it, which keeps the order
  // of sending.
  auto append = [](Parts& pending, Parts newer) { pending.insert(pending.end(), newer.begin(), newer.end()); };
  struct Case {
    const char* name;
    size_t capacity;
    std::vector<Parts> sent;
    std::vector<bool> queued;
    std::vector<Parts> received;
  } cases[] = {
      {"room left", 2, {{"a"}, {"b"}}, {true, true}, {{"a"}, {"b"}}},
      {"one slot", 1, {{"a"}, {"b"}, {"c"}}, {true, false, false}, {{"a", "b", "c"}}},
      {"older items untouched", 2, {{"a"}, {"b"}, {"c"}}, {true, true, false}, {{"a"}, {"b", "c"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BoundedQueue<Parts> q(c.capacity);
    // True means the item took a slot of its own, false that it was folded in. With one slot, b
    // and c both join a, so a single receive yields a, b, c.
    for (size_t i = 0; i < c.sent.size(); ++i) EXPECT_EQ(q.SendMerging(c.sent[i], append), c.queued[i]) << i;
    std::vector<Parts> got;
    while (auto v = q.TryRecv()) got.push_back(*v);
    EXPECT_EQ(got, c.received);
  }
  BoundedQueue<Parts> closed(1);
  closed.Close();
  // A closed queue also returns false but stores nothing, so false alone does not prove a merge.
  EXPECT_FALSE(closed.SendMerging({"a"}, append));
  EXPECT_TRUE(closed.Empty());
}

TEST(HandOff, SenderReturnsOnlyAfterTake) {
  HandOff<int> h;
  std::atomic<bool> sent{false};
  std::thread t([&] {
    EXPECT_TRUE(h.Send(7, nullptr));
    sent = true;
  });
  while (h.Empty()) std::this_thread::yield();
  // The item is on offer by now; the pause gives a Send that returns too early time to set the
  // flag and fail the check.
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(sent);
  EXPECT_EQ(*h.TryRecv(), 7);
  t.join();
  EXPECT_TRUE(sent);
}

TEST(HandOff, CancelledSenderWithdrawsItem) {
  HandOff<int> h;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Cancels only once the item is visible, so the test covers a sender already waiting and not one
  // that finds its context ended at the start.
  std::thread t([&, c = cancel] {
    while (h.Empty()) std::this_thread::yield();
    c();
  });
  EXPECT_FALSE(h.Send(7, ctx));
  t.join();
  EXPECT_TRUE(h.Empty());
}

}  // namespace
}  // namespace zv
