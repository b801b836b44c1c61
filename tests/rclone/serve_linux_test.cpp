#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "rclone/serve.h"
#include "rclone/test_support.h"

namespace nimbrel::rclone {
namespace {

using namespace std::chrono_literals;

class ServeStopTest : public testing::FakeRcloneTest {
 protected:
  std::shared_ptr<MemorySink> sink_ = std::make_shared<MemorySink>();
  Logger log_{Level::kDebug, {sink_}};
};

// A Stop made while the first one still waits for rclone to end returns
// success at once rather than waiting with it.
TEST_F(ServeStopTest, SecondStopDoesNotWaitForTheFirst) {
  SetState("serve.noterm", "");  // the first Stop then waits its 5 s before killing
  auto server = Serve(Context::Background(), "r:", false, &log_);
  ASSERT_TRUE(server) << server.error().Message();

  std::atomic<bool> first_done{false};
  auto first = std::async(std::launch::async, [&] {
    Status st = (*server)->Stop();
    first_done = true;
    return st;
  });
  // The first Stop has sent its terminate signal once rclone has answered it.
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (sink_->Text().find("terminate ignored") == std::string::npos &&
         std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_NE(sink_->Text().find("terminate ignored"), std::string::npos) << sink_->Text();

  EXPECT_TRUE((*server)->Stop());
  EXPECT_FALSE(first_done) << "the second Stop waited for the first";
  EXPECT_TRUE(first.get());
  EXPECT_TRUE((*server)->Stop());
}

}  // namespace
}  // namespace nimbrel::rclone
