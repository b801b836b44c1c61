#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "base/queue.h"
#include "support/wait.h"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, CancelEndsChildrenButNotParents) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_grandchild] = WithCancel(child);
  cancel_child();
  EXPECT_FALSE(parent.Done());
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  ASSERT_TRUE(grandchild.Err().has_value());
  EXPECT_TRUE(Is(*grandchild.Err(), kCanceled));
  EXPECT_EQ(grandchild.Err()->Message(), "context canceled");
  EXPECT_FALSE(Context::Background().Done());
  EXPECT_FALSE(Context::Background().Err().has_value());
  cancel_parent();
  cancel_grandchild();
}

TEST(ContextTest, DeadlinePassesToChildrenAndEndsWaits) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 50ms);
  auto [child, cancel_child] = WithCancel(ctx);
  ASSERT_TRUE(child.Deadline().has_value());
  EXPECT_EQ(*child.Deadline(), *ctx.Deadline());
  auto begin = std::chrono::steady_clock::now();
  EXPECT_FALSE(child.SleepFor(10s));
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
  EXPECT_TRUE(Is(*child.Err(), kDeadlineExceeded));
  EXPECT_EQ(child.Err()->Message(), "context deadline exceeded");
  // A later, longer deadline does not extend an earlier one.
  auto [longer, cancel_longer] = WithTimeout(ctx, 1h);
  EXPECT_TRUE(longer.Done());
  cancel();
  cancel_child();
  cancel_longer();
}

TEST(ContextTest, AnExpiredDeadlineEndsAtOnce) {
  auto [ctx, cancel] = WithDeadline(Context::Background(), Context::Clock::now() - 1s);
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(Is(*ctx.Err(), kDeadlineExceeded));
  cancel();
}

TEST(ContextTest, CallbacksRunOnceAndNotAfterRelease) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> fired{0}, released{0};
  DoneCallback keep = ctx.OnDone([&] { ++fired; });
  {
    DoneCallback drop = ctx.OnDone([&] { ++released; });
  }
  cancel();
  cancel();
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(released, 0);
  // On an ended context the callback runs at once.
  DoneCallback late = ctx.OnDone([&] { ++fired; });
  EXPECT_EQ(fired, 2);
}

TEST(ContextTest, CancelFromAnotherThreadWakesAQueueWait) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  Queue<int> q(1);
  std::thread t([&, c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  EXPECT_FALSE(q.Take(ctx).has_value());
  t.join();
}

// A wait that ends (its condition met) just as another thread cancels the
// context: the cancel runs the wait's wake-up, which needs the waiter's lock,
// while the waiter, lock in hand, unregisters that wake-up. Both must finish.
TEST(ContextTest, AWaitEndingWhileACancelWakesItFinishes) {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::thread canceller;
    std::atomic<bool> waited{false};
  };
  auto shared = std::make_shared<Shared>();
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Detached so that a deadlock fails the test instead of hanging it.
  std::thread([shared, ctx = ctx, cancel = cancel] {
    std::unique_lock<std::mutex> lock(shared->mu);
    ctx.Wait(lock, shared->cv, [&] {
      // The condition holds; before the wait returns (the lock still held),
      // the cancel starts and its wake-up blocks on the lock.
      if (!shared->canceller.joinable()) {
        shared->canceller = std::thread(cancel);
        std::this_thread::sleep_for(100ms);
      }
      return true;
    });
    shared->waited = true;
  }).detach();
  if (!support::WaitFor([&] { return shared->waited.load(); }, 10s)) {
    shared->canceller.detach();
    FAIL() << "the wait and the cancel wait for each other";
  }
  shared->canceller.join();
  EXPECT_TRUE(ctx.Done());
}

TEST(QueueTest, OfferIsBoundedAndNonBlocking) {
  Queue<int> q(1);
  EXPECT_TRUE(q.Offer(1));
  EXPECT_FALSE(q.Offer(2));
  EXPECT_EQ(q.Poll(), 1);
  EXPECT_EQ(q.Poll(), std::nullopt);
  EXPECT_TRUE(q.Offer(3));
  EXPECT_EQ(q.Take(Context::Background()), 3);
  EXPECT_EQ(q.TakeUntil(Context::Background(), Context::Clock::now() + 10ms), std::nullopt);
}

TEST(ManualClockTest, SleepersWakeWhenTimeIsAdvanced) {
  ManualClock clock;
  auto start = clock.Now();
  std::atomic<bool> woke{false};
  std::thread t([&] {
    EXPECT_TRUE(clock.Sleep(Context::Background(), 5min));
    woke = true;
  });
  while (clock.Sleepers() == 0) std::this_thread::yield();
  clock.Advance(4min);
  EXPECT_FALSE(woke);
  clock.Advance(1min);
  t.join();
  EXPECT_TRUE(woke);
  EXPECT_EQ(clock.Now() - start, 5min);

  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_FALSE(clock.Sleep(ctx, 1s));
}

}  // namespace
}  // namespace nimbrel
