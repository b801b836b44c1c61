#include <gtest/gtest.h>

#include "base/net.h"
#include "rclone/auth.h"
#include "real_rclone.h"

namespace nimbrel::rclone {
namespace {

using namespace std::chrono_literals;

class RealAuthorizeTest : public testing::RealRcloneTest {
 protected:
  // No browser: rclone only prints the address.
  testing::ScopedEnv browser_{"BROWSER", "true"};
  testing::ScopedEnv display_{"DISPLAY", std::nullopt};
};

// The only test that runs `rclone authorize onedrive`, which listens on the
// fixed port 53682.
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
