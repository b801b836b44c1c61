/*
 * Checks, on Windows, the install folders that lookup tries, which are built from environment
 * variables. It also checks that every public operation returns the not-installed error unchanged
 * when rclone is found nowhere.
 */
#include <gtest/gtest.h>

#include "rclone/auth.h"
#include "rclone/internal.h"
#include "rclone/rclone.h"
#include "rclone/serve.h"
#include "rclone/test_support.h"

namespace nimbrel::rclone {
namespace {

using testing::ScopedEnv;

// Reduces a Result to its error, or to nothing on success, so that calls with different result
// types fit one table.
template <class T>
std::optional<Error> errorOf(const Result<T>& r) {
  if (r) return std::nullopt;
  return r.error();
}

TEST(CandidatePathsTest, WindowsInstallFolders) {
  ScopedEnv pf("ProgramFiles", "C:\\PF");
  ScopedEnv pf86("ProgramFiles(x86)", "C:\\PF86");
  ScopedEnv local("LOCALAPPDATA", "C:\\Users\\u\\AppData\\Local");
  ScopedEnv home("USERPROFILE", "C:\\Users\\u");
  auto exe = ExecutablePath();
  ASSERT_TRUE(exe);
  // The order is: beside the executable, ProgramFiles, ProgramFiles(x86), LOCALAPPDATA, and
  // finally the scoop shims under USERPROFILE.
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
  // Unsetting ProgramFiles(x86) drops only the third entry; the others keep their order.
  want.erase(want.begin() + 2);
  EXPECT_EQ(candidatePaths(), want);
}

TEST(CandidatePathsTest, NotInstalledTellsToReinstall) {
  testing::TempFolder empty;
  ScopedEnv path("PATH", PathText(empty.path()));
  auto got = lookup(std::nullopt, {});
  ASSERT_FALSE(got);
  // The Windows message points to reinstalling the program, not to a package manager.
  EXPECT_EQ(got.error().Message(), "rclone is not installed (reinstall Nimbrel: rclone.exe ships next to it)");
}

// Nothing next to the test program, on the search path or in the install
// folders: every operation returns Path's error unchanged.
TEST(CandidatePathsTest, EveryOperationReturnsTheMissingRcloneError) {
  testing::TempFolder empty;
  ScopedEnv path("PATH", PathText(empty.path()));
  // Each install-folder variable points at the empty folder, so none of the candidates exists.
  ScopedEnv pf("ProgramFiles", PathText(empty.path()));
  ScopedEnv pf86("ProgramFiles(x86)", PathText(empty.path()));
  ScopedEnv local("LOCALAPPDATA", PathText(empty.path()));
  ScopedEnv home("USERPROFILE", PathText(empty.path()));
  const Context ctx = Context::Background();
  const std::pair<const char*, std::function<std::optional<Error>()>> cases[] = {
      {"ListRemotes", [&] { return errorOf(ListRemotes(ctx)); }},
      {"CreateS3Remote",
       [&] {
         return errorOf(CreateS3Remote(ctx, "s", {"Other", "a", "b", "", ""}));
       }},
      {"DeleteRemote", [&] { return errorOf(DeleteRemote(ctx, "s")); }},
      {"ListDirs", [&] { return errorOf(ListDirs(ctx, "s:")); }},
      {"ReadToken", [&] { return errorOf(ReadToken(ctx, "s")); }},
      {"AuthorizeBackend", [&] { return errorOf(AuthorizeBackend(ctx, "onedrive", nullptr, nullptr, {})); }},
      {"Serve", [&] { return errorOf(Serve(ctx, "s:", false, nullptr)); }},
  };
  for (const auto& [name, call] : cases) {
    SCOPED_TRACE(name);
    std::optional<Error> err = call();
    ASSERT_TRUE(err);
    EXPECT_TRUE(Is(*err, kNotInstalled)) << err->Message();
    // The message must equal kNotInstalled's text exactly, with no prefix naming the operation.
    EXPECT_EQ(err->Message(), kNotInstalled.text);
  }
}

}  // namespace
}  // namespace nimbrel::rclone
