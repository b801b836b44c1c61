// The remote names that adds under way reserve, and the start-up checks of
// the accounts side by side.
#include "ui/accounts_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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
  EXPECT_EQ(most.load(), 1) << "one listing at a time";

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
