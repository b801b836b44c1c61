// One copy per user and settings folder: a second claim hands its page to the
// first and ends.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "ui/toolkit/instance.h"

namespace nimbrel::ui::tk {
namespace {

using namespace std::chrono_literals;

// The pages the first copy was asked to show.
struct Shown {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> pages;

  std::function<void(const std::string&)> Callback() {
    return [this](const std::string& page) {
      std::lock_guard lock(mu);
      pages.push_back(page);
      cv.notify_all();
    };
  }
  std::vector<std::string> Await(size_t n) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 10s, [&] { return pages.size() >= n; });
    return pages;
  }
};

std::string uniqueKey() {
  return "nimbrel-test:" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + ":" +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
}

TEST(SingleInstance, LaterCopiesHandTheirPageToTheFirst) {
  const std::string key = uniqueKey();
  Shown shown;
  auto first = ClaimInstance(key, "", shown.Callback());
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_NE(first->server, nullptr);
  EXPECT_FALSE(first->handed_over);

  for (const std::string page : {"drives", "", "settings"}) {
    auto later = ClaimInstance(key, page, [](const std::string&) { ADD_FAILURE() << "a later copy was asked"; });
    ASSERT_TRUE(later) << later.error().Message();
    EXPECT_TRUE(later->handed_over);
    EXPECT_EQ(later->server, nullptr);
  }
  EXPECT_EQ(shown.Await(3), (std::vector<std::string>{"drives", "", "settings"}));

  // Another key is another instance.
  auto other = ClaimInstance(key + "-other", "", [](const std::string&) {});
  ASSERT_TRUE(other) << other.error().Message();
  EXPECT_NE(other->server, nullptr);

  // The first copy ends: the next start becomes the first.
  first->server.reset();
  Shown again;
  auto next = ClaimInstance(key, "", again.Callback());
  ASSERT_TRUE(next) << next.error().Message();
  EXPECT_NE(next->server, nullptr);
  EXPECT_FALSE(next->handed_over);
}

}  // namespace
}  // namespace nimbrel::ui::tk
