#include <gtest/gtest.h>

#include "rclone/internal.h"
#include "rclone/rclone.h"
#include "rclone/test_support.h"

namespace nimbrel::rclone {
namespace {

using testing::ScopedEnv;
using testing::TempFolder;
namespace fs = std::filesystem;

// An executable file with rclone's name in `dir`.
fs::path placeRclone(const fs::path& dir) {
  fs::create_directories(dir);
  fs::path p = dir / kExecutableName;
  testing::WriteFile(p, "not really rclone");
  fs::permissions(p, fs::perms::owner_all);
  return p;
}

class LookupTest : public ::testing::Test {
 protected:
  TempFolder tmp_;
  ScopedEnv path_{"PATH", PathText(tmp_.path() / "on-path")};
};

TEST_F(LookupTest, NextToTheExecutableComesFirst) {
  fs::path beside = placeRclone(tmp_.path() / "app");
  placeRclone(tmp_.path() / "on-path");
  auto got = lookup(tmp_.path() / "app", {placeRclone(tmp_.path() / "candidate")});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, beside);
}

// The service's lookup takes rclone from the program's own folder only: an
// rclone on the search path or in a usual folder (the user's profile on
// Windows) is never run by it.
TEST_F(LookupTest, ServiceLooksBesideTheProgramOnly) {
  placeRclone(tmp_.path() / "on-path");
  auto missing = serviceLookup(tmp_.path() / "app");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), kNotInstalled));
  EXPECT_FALSE(serviceLookup(std::nullopt));
  fs::create_directories(tmp_.path() / "dir-app" / kExecutableName);  // a folder is not rclone
  EXPECT_FALSE(serviceLookup(tmp_.path() / "dir-app"));
  fs::path beside = placeRclone(tmp_.path() / "app");
  auto got = serviceLookup(tmp_.path() / "app");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, beside);
}

TEST_F(LookupTest, SearchPathBeforeCandidates) {
  fs::create_directories(tmp_.path() / "app" / kExecutableName);  // a folder is not rclone
  fs::path on_path = placeRclone(tmp_.path() / "on-path");
  auto got = lookup(tmp_.path() / "app", {placeRclone(tmp_.path() / "candidate")});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(fs::canonical(*got), fs::canonical(on_path));
}

TEST_F(LookupTest, FirstExistingCandidateThatIsNotAFolder) {
  fs::create_directories(tmp_.path() / "folder" / kExecutableName);
  fs::path wanted = placeRclone(tmp_.path() / "third");
  auto got = lookup(std::nullopt, {tmp_.path() / "missing" / kExecutableName, tmp_.path() / "folder" / kExecutableName,
                                   wanted, placeRclone(tmp_.path() / "fourth")});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, wanted);
}

TEST_F(LookupTest, NotInstalled) {
  auto got = lookup(tmp_.path() / "app", {tmp_.path() / "missing" / kExecutableName});
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), kNotInstalled));
  EXPECT_TRUE(got.error().Message().starts_with("rclone is not installed")) << got.error().Message();
  EXPECT_EQ(got.error().Message().find("brew"), std::string::npos);
}

TEST(PathTest, FindsTheStandInOnTheSearchPath) {
  // The build folder must never hold an "rclone" of its own: it would win.
  ASSERT_FALSE(fs::exists(testing::BuildDir() / kExecutableName));
  TempFolder tmp;
  fs::path p = placeRclone(tmp.path());
  ScopedEnv path("PATH", PathText(tmp.path()));
  auto got = Path();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(fs::canonical(*got), fs::canonical(p));
}

}  // namespace
}  // namespace nimbrel::rclone
