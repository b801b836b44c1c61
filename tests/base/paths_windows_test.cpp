/*
 * Tests that on Windows UserConfigDir returns APPDATA as given, and fails with a message naming
 * AppData when it is unset.
 */
#include <gtest/gtest.h>

#include "base/paths.h"
#include "support/scoped_env.h"

namespace nimbrel {
namespace {

using support::ScopedEnv;

TEST(PathsWindowsTest, UserConfigDirIsAppData) {
  ScopedEnv env;
  env.Set("APPDATA", "C:\\Users\\u\\AppData\\Roaming");
  auto dir = UserConfigDir();
  ASSERT_TRUE(dir.has_value()) << dir.error().Message();
  EXPECT_EQ(PathText(*dir), "C:\\Users\\u\\AppData\\Roaming");

  // nullopt removes the variable until env goes out of scope.
  env.Set("APPDATA", std::nullopt);
  auto missing = UserConfigDir();
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().Message().find("AppData"), std::string::npos) << missing.error().Message();
}

}  // namespace
}  // namespace nimbrel
