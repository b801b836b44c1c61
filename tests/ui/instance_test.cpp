// One copy per user and settings folder: a second claim hands its page to the
// first and ends; a copy that closes makes later starts wait for its end; a
// running copy can be asked to quit.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ui/toolkit/instance.h"

#ifdef _WIN32
#include <windows.h>

#include "base/win_text.h"
#else
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#endif

namespace nimbrel::ui::tk {
namespace {

using namespace std::chrono_literals;

// The requests the first copy was asked.
struct Asked {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> pages;
  int quits = 0;
  bool closing = false;  // answers that it is closing

  InstanceHandler Handler() {
    return [this](InstanceRequest request, const std::string& page) {
      std::lock_guard lock(mu);
      if (closing) return false;
      if (request == InstanceRequest::kQuit) {
        ++quits;
      } else {
        pages.push_back(page);
      }
      cv.notify_all();
      return true;
    };
  }
  std::vector<std::string> Await(size_t n) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 10s, [&] { return pages.size() >= n; });
    return pages;
  }
  bool AwaitQuit() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return quits > 0; });
  }
  void Close() {
    std::lock_guard lock(mu);
    closing = true;
  }
};

InstanceHandler noOne() {
  return [](InstanceRequest, const std::string&) {
    ADD_FAILURE() << "a later copy was asked";
    return true;
  };
}

std::string uniqueKey() {
  return "nimbrel-test:" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + ":" +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
}

// A raw connection to the running copy's channel, as a peer that does not
// follow the protocol would make it.
class RawPeer {
 public:
  explicit RawPeer(const std::string& key) {
#ifdef _WIN32
    const std::wstring name = win::Widen(InstanceName(key));
    if (WaitNamedPipeW(name.c_str(), 5000)) {
      h_ = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    }
#else
    const std::string name = InstanceName(key);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
    if (connect(fd_, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
      close(fd_);
      fd_ = -1;
    }
#endif
  }
  ~RawPeer() {
#ifdef _WIN32
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
#else
    if (fd_ >= 0) close(fd_);
#endif
  }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  bool Connected() const {
#ifdef _WIN32
    return h_ != INVALID_HANDLE_VALUE;
#else
    return fd_ >= 0;
#endif
  }
  void Send(const std::string& bytes) {
#ifdef _WIN32
    DWORD put = 0;
    WriteFile(h_, bytes.data(), static_cast<DWORD>(bytes.size()), &put, nullptr);
#else
    (void)!send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
#endif
  }

 private:
#ifdef _WIN32
  HANDLE h_ = INVALID_HANDLE_VALUE;
#else
  int fd_ = -1;
#endif
};

TEST(SingleInstance, LaterCopiesHandTheirPageToTheFirst) {
  const std::string key = uniqueKey();
  Asked asked;
  auto first = ClaimInstance(key, "", asked.Handler());
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_NE(first->server, nullptr);
  EXPECT_FALSE(first->handed_over);

  for (const std::string page : {"drives", "", "settings"}) {
    auto later = ClaimInstance(key, page, noOne());
    ASSERT_TRUE(later) << later.error().Message();
    EXPECT_TRUE(later->handed_over);
    EXPECT_EQ(later->server, nullptr);
  }
  EXPECT_EQ(asked.Await(3), (std::vector<std::string>{"drives", "", "settings"}));

  // Another key is another instance.
  auto other = ClaimInstance(key + "-other", "", [](InstanceRequest, const std::string&) { return true; });
  ASSERT_TRUE(other) << other.error().Message();
  EXPECT_NE(other->server, nullptr);

  // The first copy ends: the next start becomes the first.
  first->server.reset();
  Asked again;
  auto next = ClaimInstance(key, "", again.Handler());
  ASSERT_TRUE(next) << next.error().Message();
  EXPECT_NE(next->server, nullptr);
  EXPECT_FALSE(next->handed_over);
}

// Peers that connect and say nothing, or dribble a byte now and then, hold
// no one up: a later start is served meanwhile, and the first copy's end
// does not wait for them.
TEST(SingleInstance, SilentAndSlowPeersDoNotBlockTheChannel) {
  const std::string key = uniqueKey();
  Asked asked;
  auto first = ClaimInstance(key, "", asked.Handler(), {.exchange = 2000ms});
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_NE(first->server, nullptr);

  RawPeer silent(key);
  ASSERT_TRUE(silent.Connected());
  std::atomic<bool> stop{false};
  std::thread dribbler([&] {
    RawPeer slow(key);
    if (!slow.Connected()) return;
    // One byte a second: each alone would be in time, the line never is.
    for (int i = 0; i < 25 && !stop.load(); ++i) {
      slow.Send("s");
      std::this_thread::sleep_for(1s);
    }
  });
  std::this_thread::sleep_for(300ms);

  for (const std::string page : {"accounts", "drives"}) {
    auto later = ClaimInstance(key, page, noOne(), {.exchange = 2000ms, .closing = 8000ms});
    ASSERT_TRUE(later) << later.error().Message();
    EXPECT_TRUE(later->handed_over) << page;
  }
  EXPECT_EQ(asked.Await(2), (std::vector<std::string>{"accounts", "drives"}));
  // Its end is not held up by the peers still connected.
  first->server.reset();
  stop.store(true);
  dribbler.join();
}

// A copy that is closing tells later starts so; they wait for it to end and
// take its place instead of handing their page to a copy about to go.
TEST(SingleInstance, ALaterStartWaitsForAClosingCopyAndTakesItsPlace) {
  const std::string key = uniqueKey();
  Asked asked;
  auto first = ClaimInstance(key, "", asked.Handler());
  ASSERT_TRUE(first) << first.error().Message();
  asked.Close();
  std::thread ending([&] {
    std::this_thread::sleep_for(1500ms);
    first->server.reset();
  });
  Asked second_asked;
  auto second = ClaimInstance(key, "drives", second_asked.Handler());
  ending.join();
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_FALSE(second->handed_over) << "the page went to a copy that was closing";
  EXPECT_NE(second->server, nullptr);
  EXPECT_TRUE(asked.pages.empty());

  // A copy that stays closing past the wait is not run beside.
  second_asked.Close();
  auto third = ClaimInstance(key, "", noOne(), {.exchange = 1000ms, .closing = 1500ms});
  ASSERT_TRUE(third) << third.error().Message();
  EXPECT_TRUE(third->held);
  EXPECT_FALSE(third->handed_over);
  EXPECT_EQ(third->server, nullptr);
}

// The installer asks a running copy to quit and waits for it to end.
TEST(SingleInstance, ARunningCopyIsAskedToQuitAndWaitedFor) {
  const std::string key = uniqueKey();
  auto none = AskToQuit(key, 5s);
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_FALSE(*none) << "no copy runs, yet one was asked";

  Asked asked;
  auto first = ClaimInstance(key, "", asked.Handler());
  ASSERT_TRUE(first) << first.error().Message();
  // The copy ends a moment after it was asked, as the application does.
  std::atomic<bool> ended{false};
  std::thread quitting([&] {
    if (!asked.AwaitQuit()) return;
    std::this_thread::sleep_for(800ms);
    ended.store(true);
    first->server.reset();
  });
  auto quit = AskToQuit(key, 20s);
  const bool ended_before_return = ended.load();
  quitting.join();
  ASSERT_TRUE(quit) << quit.error().Message();
  EXPECT_TRUE(*quit);
  EXPECT_TRUE(ended_before_return) << "returned before the copy had ended";

  // A copy that was asked but does not end is reported.
  Asked stubborn;
  auto held = ClaimInstance(key, "", stubborn.Handler());
  ASSERT_TRUE(held) << held.error().Message();
  auto late = AskToQuit(key, 1500ms);
  EXPECT_FALSE(late) << "a copy that still runs was reported gone";
  EXPECT_EQ(stubborn.quits, 1);
}

}  // namespace
}  // namespace nimbrel::ui::tk
