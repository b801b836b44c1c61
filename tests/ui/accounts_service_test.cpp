// The remote names that adds under way reserve, and the start-up checks of
// the accounts side by side.
#include "ui/accounts_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace nimbrel::ui {
namespace {

using namespace std::chrono_literals;

TEST(RemoteNamesTest, TwoAddsAtOnceNeverTakeTheSameName) {
  // rclone knows tsr-acct-1 and tsr-acct-3; a listing takes a while, so that
  // two reservations overlap unless they are ordered.
  std::atomic<int> inside{0}, most{0};
  std::vector<std::string> created = {"tsr-acct-1", "tsr-acct-3"};
  std::mutex created_mu;
  RemoteNames names([&](const Context&) -> Result<std::vector<std::string>> {
    const int now = ++inside;
    most = std::max(most.load(), now);
    std::this_thread::sleep_for(20ms);
    --inside;
    std::lock_guard<std::mutex> lock(created_mu);
    return created;
  });
  std::vector<RemoteNames::Reservation> held(4);
  std::vector<std::thread> adds;
  for (size_t i = 0; i < held.size(); ++i) {
    adds.emplace_back([&, i] {
      auto r = names.Reserve(Context::Background(), "tsr-acct-");
      ASSERT_TRUE(r) << r.error().Message();
      held[i] = std::move(*r);
    });
  }
  for (std::thread& t : adds) t.join();
  std::set<std::string> taken;
  for (const auto& r : held) taken.insert(r.Name());
  EXPECT_EQ(taken, (std::set<std::string>{"tsr-acct-2", "tsr-acct-4", "tsr-acct-5", "tsr-acct-6"}));
  EXPECT_GE(most.load(), 1);

  // A name whose remote was created and released stays taken through
  // rclone's list; one given up is free again.
  for (auto& r : held) {
    if (r.Name() == "tsr-acct-2") {
      std::lock_guard<std::mutex> lock(created_mu);
      created.push_back("tsr-acct-2");
    }
  }
  EXPECT_TRUE(names.Reserved("tsr-acct-4"));
  for (auto& r : held) r.Release();
  EXPECT_FALSE(names.Reserved("tsr-acct-4"));
  auto again = names.Reserve(Context::Background(), "tsr-acct-");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Name(), "tsr-acct-4");

  // A failed listing reserves nothing.
  RemoteNames broken([](const Context&) -> Result<std::vector<std::string>> { return Fail("rclone: no config"); });
  auto none = broken.Reserve(Context::Background(), "tsr-acct-");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "rclone: no config");
  EXPECT_FALSE(broken.Reserved("tsr-acct-1"));
}

// rclone's listing as a test holds it: each call waits until the test lets
// it answer with the remotes that exist then.
struct HeldListing {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> remotes;
  int started = 0;
  int hold = 0;  // the next `hold` listings wait until released
  bool released = false;
  std::vector<std::string> read_at_start;  // a held listing's answer as read when it began

  RemoteNames::ListFunc fn() {
    return [this](const Context&) -> Result<std::vector<std::string>> {
      std::unique_lock<std::mutex> lock(mu);
      ++started;
      cv.notify_all();
      if (hold > 0) {
        --hold;
        // rclone read its config when it began: a remote created while it
        // runs is not in its answer.
        std::vector<std::string> answer = remotes;
        cv.wait(lock, [this] { return released; });
        return answer;
      }
      return remotes;
    };
  }
  void awaitStarted(int n) {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return started >= n; })) << "the listing did not start";
  }
  void release() {
    std::lock_guard<std::mutex> lock(mu);
    released = true;
    cv.notify_all();
  }
};

TEST(RemoteNamesTest, ASlowListingHoldsUpNoOtherReservationOrRelease) {
  HeldListing rclone;
  rclone.remotes = {"tsr-acct-1"};
  RemoteNames names(rclone.fn());
  auto first = names.Reserve(Context::Background(), "tsr-acct-");
  ASSERT_TRUE(first);
  ASSERT_EQ(first->Name(), "tsr-acct-2");

  // A reservation whose listing hangs.
  {
    std::lock_guard<std::mutex> lock(rclone.mu);
    rclone.hold = 1;
  }
  std::promise<std::string> slow_name;
  std::thread slow([&] {
    auto r = names.Reserve(Context::Background(), "tsr-acct-");
    slow_name.set_value(r ? r->Name() : "error: " + r.error().Message());
  });
  rclone.awaitStarted(2);

  // Meanwhile a release and a second reservation end at once.
  std::promise<std::string> quick_name;
  std::thread quick([&] {
    auto r = names.Reserve(Context::Background(), "tsr-acct-");
    quick_name.set_value(r ? r->Name() : "error: " + r.error().Message());
  });
  auto quick_future = quick_name.get_future();
  const bool quick_done = quick_future.wait_for(10s) == std::future_status::ready;
  EXPECT_TRUE(quick_done) << "a reservation waited on a slow listing";
  if (quick_done) {
    EXPECT_EQ(quick_future.get(), "tsr-acct-3");
  }

  // The first flow creates its remote and lets its name go while the slow
  // listing (read before that) is still under way.
  {
    std::lock_guard<std::mutex> lock(rclone.mu);
    rclone.remotes.push_back("tsr-acct-2");
  }
  std::promise<void> released;
  std::thread releaser([&] {
    first->Release();
    released.set_value();
  });
  auto released_future = released.get_future();
  EXPECT_EQ(released_future.wait_for(10s), std::future_status::ready) << "a release waited on a slow listing";

  // The slow listing answers without tsr-acct-2: the name released during
  // it is still not taken twice, nor is the quick reservation's.
  rclone.release();
  slow.join();
  quick.join();
  releaser.join();
  EXPECT_FALSE(names.Reserved("tsr-acct-2"));
  EXPECT_EQ(slow_name.get_future().get(), "tsr-acct-4");

  // A listing that began after the release reads the created remote; the
  // name given up by the quick flow is free again once nothing lists.
  auto later = names.Reserve(Context::Background(), "tsr-acct-");
  ASSERT_TRUE(later);
  EXPECT_EQ(later->Name(), "tsr-acct-3");
}

TEST(CheckAccountsTest, SideBySideEachPublishedAsItEndsEachBounded) {
  const std::vector<config::Account> accounts = {{.ID = "hangs"}, {.ID = "fails"}, {.ID = "works"}};
  std::mutex mu;
  std::vector<std::string> order;
  std::map<std::string, std::string> result;
  std::atomic<bool> hanging{false};
  const auto started = std::chrono::steady_clock::now();
  CheckAccountsSideBySide(
      Context::Background(), accounts, 300ms,
      [&](const Context& c, const config::Account& a) -> Status {
        if (a.ID == "fails") return Fail("unreachable");
        if (a.ID == "hangs") {
          hanging = true;
          c.SleepFor(1h);
          return Fail(*c.Err());
        }
        return Ok();
      },
      [&](const config::Account& a, const Status& st) {
        std::lock_guard<std::mutex> lock(mu);
        order.push_back(a.ID);
        result[a.ID] = st ? "ok" : st.error().Message();
      });
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(order.size(), 3u);
  // The quick ones were published while the hanging one still ran.
  EXPECT_TRUE(hanging.load());
  EXPECT_EQ(order.back(), "hangs");
  EXPECT_EQ(result["works"], "ok");
  EXPECT_EQ(result["fails"], "unreachable");
  EXPECT_EQ(result["hangs"], "no answer within 1 s");
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 30s);

  // An application that ends publishes nothing more.
  auto [ctx, cancel] = WithCancel(Context::Background());
  int published = 0;
  std::thread stopper([&, cancel = cancel] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  CheckAccountsSideBySide(
      ctx, {{.ID = "hangs"}}, 1h,
      [](const Context& c, const config::Account&) -> Status {
        c.SleepFor(1h);
        return Fail(*c.Err());
      },
      [&](const config::Account&, const Status&) { ++published; });
  stopper.join();
  EXPECT_EQ(published, 0);
}

}  // namespace
}  // namespace nimbrel::ui
