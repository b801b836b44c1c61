#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/net.h"
#include "rclone/auth.h"
#include "real_rclone.h"

namespace nimbrel::rclone {
namespace {

using namespace std::chrono_literals;

// `rclone authorize` listens on the fixed port 53682, which one test at a
// time can have on this machine: tests of other runs and other checkouts
// wait for this lock (a file lock, let go when the test ends, also when it
// dies).
class Port53682 {
 public:
  Port53682() {
    fd_ = ::open("/tmp/nimbrel-test-port-53682.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    EXPECT_GE(fd_, 0) << "cannot open the lock of port 53682";
    if (fd_ >= 0) {
      EXPECT_EQ(::flock(fd_, LOCK_EX), 0) << "cannot take the lock of port 53682";
    }
  }
  ~Port53682() {
    if (fd_ >= 0) ::close(fd_);
  }
  Port53682(const Port53682&) = delete;
  Port53682& operator=(const Port53682&) = delete;

 private:
  int fd_ = -1;
};

class RealAuthorizeTest : public testing::RealRcloneTest {
 protected:
  Port53682 port_lock_;
  // No browser: rclone only prints the address.
  testing::ScopedEnv browser_{"BROWSER", "true"};
  testing::ScopedEnv display_{"DISPLAY", std::nullopt};
};

// The only test that runs `rclone authorize onedrive`, which listens on the
// fixed port 53682 (held through Port53682).
TEST_F(RealAuthorizeTest, AddressThenCancel) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::vector<std::string> addresses;
  bool listening = false;
  auto got = AuthorizeBackend(ctx, "onedrive", nullptr,
                              [&](const std::string& address) {
                                addresses.push_back(address);
                                listening = DialTcp("127.0.0.1", 53682, 2s).has_value();
                                cancel();
                              },
                              {});
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), kCanceled)) << got.error().Message();
  ASSERT_FALSE(addresses.empty());
  EXPECT_TRUE(addresses[0].starts_with("http://127.0.0.1:53682/auth?state=")) << addresses[0];
  EXPECT_TRUE(listening);
  // AuthorizeBackend returns once rclone has ended: its sign-in port is closed.
  EXPECT_FALSE(DialTcp("127.0.0.1", 53682, 2s));
}

}  // namespace
}  // namespace nimbrel::rclone
