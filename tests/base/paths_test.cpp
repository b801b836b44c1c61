/*
 * Tests the path helpers shared by all platforms. ExecutablePath names this test binary. LookPath
 * searches PATH in order past empty and missing folders, but takes a name that includes a folder
 * as given. PathText and PathFromText convert back and forth without loss, non-ASCII text
 * included.
 */
#include "base/paths.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/files.h"
#include "support/scoped_env.h"

namespace nimbrel {
namespace {

using support::ScopedEnv;

TEST(PathsTest, ExecutablePathIsThisTestProgram) {
  auto exe = ExecutablePath();
  ASSERT_TRUE(exe.has_value()) << exe.error().Message();
  EXPECT_TRUE(exe->is_absolute());
  EXPECT_EQ(exe->stem(), "base_test");
  EXPECT_TRUE(std::filesystem::is_regular_file(*exe));
}

TEST(PathsTest, LookPathSearchesThePath) {
  auto exe = ExecutablePath();
  ASSERT_TRUE(exe.has_value());
  const std::string self = PathText(exe->stem());  // without ".exe": found through PATHEXT on Windows
  support::TempFolder tmp;
  std::filesystem::path empty_dir = tmp.path() / "empty";
  std::filesystem::create_directories(empty_dir);

  ScopedEnv env;
  // Our folder after an empty one and a missing one.
  env.Set("PATH", PathText(empty_dir) + (exe->root_name().empty() ? ":" : ";") + PathText(empty_dir / "missing") +
                      (exe->root_name().empty() ? ":" : ";") + PathText(exe->parent_path()));
  auto found = LookPath(self);
  ASSERT_TRUE(found.has_value());
  std::error_code ec;
  EXPECT_TRUE(std::filesystem::equivalent(*found, *exe, ec)) << PathText(*found);
  EXPECT_EQ(LookPath("nimbrel-no-such-program"), std::nullopt);

  // A name with a folder is taken as it is, not searched for.
  EXPECT_TRUE(LookPath(PathText(*exe)).has_value());
  // No such file exists in empty_dir, and since the name includes a folder, PATH is not searched
  // to find the program elsewhere.
  EXPECT_EQ(LookPath(PathText(empty_dir / self)), std::nullopt);

  env.Set("PATH", PathText(empty_dir));
  EXPECT_EQ(LookPath(self), std::nullopt);
  std::filesystem::remove_all(empty_dir, ec);
}

TEST(PathsTest, TextAndPathRoundTrip) {
  for (const std::string text : {"plain", "with space", "ünïcødé ☁ 日本語", "a/b"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(PathText(PathFromText(text)), text);
  }
  EXPECT_TRUE(std::filesystem::is_directory(TempDir()));
}

}  // namespace
}  // namespace nimbrel
