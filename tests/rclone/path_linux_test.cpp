/*
 * On Linux, a lookup that finds no rclone on an empty search path names the apt package in its
 * error.
 */
#include <gtest/gtest.h>

#include "rclone/internal.h"
#include "rclone/test_support.h"

namespace nimbrel::rclone {
namespace {

TEST(CandidatePathsTest, NotInstalledNamesThePackage) {
  testing::TempFolder empty;
  testing::ScopedEnv path("PATH", PathText(empty.path()));
  auto got = lookup(std::nullopt, {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "rclone is not installed (apt install rclone)");
}

}  // namespace
}  // namespace nimbrel::rclone
