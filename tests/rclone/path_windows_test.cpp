#include <gtest/gtest.h>

#include "rclone/internal.h"
#include "rclone/rclone.h"
#include "rclone/test_support.h"

namespace nimbrel::rclone {
namespace {

using testing::ScopedEnv;

TEST(CandidatePathsTest, WindowsInstallFolders) {
  ScopedEnv pf("ProgramFiles", "C:\\PF");
  ScopedEnv pf86("ProgramFiles(x86)", "C:\\PF86");
  ScopedEnv local("LOCALAPPDATA", "C:\\Users\\u\\AppData\\Local");
  ScopedEnv home("USERPROFILE", "C:\\Users\\u");
  auto exe = ExecutablePath();
  ASSERT_TRUE(exe);
  std::vector<std::filesystem::path> want = {
      exe->parent_path() / "rclone.exe",
      std::filesystem::path("C:\\PF\\rclone\\rclone.exe"),
      std::filesystem::path("C:\\PF86\\rclone\\rclone.exe"),
      std::filesystem::path("C:\\Users\\u\\AppData\\Local\\rclone\\rclone.exe"),
      std::filesystem::path("C:\\Users\\u\\scoop\\shims\\rclone.exe"),
  };
  EXPECT_EQ(candidatePaths(), want);

  // A folder whose variable is not set is left out.
  ScopedEnv no_pf86("ProgramFiles(x86)", std::nullopt);
  want.erase(want.begin() + 2);
  EXPECT_EQ(candidatePaths(), want);
}

TEST(CandidatePathsTest, NotInstalledTellsToReinstall) {
  testing::TempFolder empty;
  ScopedEnv path("PATH", PathText(empty.path()));
  auto got = lookup(std::nullopt, {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "rclone is not installed (reinstall Nimbrel: rclone.exe ships next to it)");
}

}  // namespace
}  // namespace nimbrel::rclone
