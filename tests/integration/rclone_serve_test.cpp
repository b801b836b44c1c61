#include "rclone/serve.h"

#include <gtest/gtest.h>

#include "real_rclone.h"

namespace nimbrel::rclone {
namespace {

class RealServeTest : public testing::RealRcloneTest {};

// This rclone has no `serve nfs`: it refuses the arguments and exits at once.
TEST_F(RealServeTest, RefusingRcloneExitsWithItsLastLines) {
  auto sink = std::make_shared<MemorySink>();
  Logger log(Level::kInfo, {sink});
  auto server = Serve(Context::Background(), PathText(tmp_.path()), false, &log);
  ASSERT_FALSE(server);
  const std::string& msg = server.error().Message();
  EXPECT_TRUE(msg.starts_with("rclone exited: exit status 1\n")) << msg;
  EXPECT_TRUE(msg.ends_with("Fatal error: unknown flag: --addr")) << msg;
  ASSERT_NE(As<ExitStatus>(server.error()), nullptr);
  EXPECT_NE(sink->Text().find("msg=rclone msg="), std::string::npos) << sink->Text();
}

}  // namespace
}  // namespace nimbrel::rclone
