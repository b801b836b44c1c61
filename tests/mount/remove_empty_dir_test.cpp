/*
 * Tests removeEmptyDir against an empty folder, a missing path, a folder with contents and a plain
 * file. It checks both the returned status and whether the path still exists afterwards. It then
 * checks that Cleanup refuses the non-empty folder and accepts a drive letter and an empty place.
 */
#include <gtest/gtest.h>

#include "mount/internal.h"
#include "support/files.h"

namespace nimbrel::mount {
namespace {

namespace fs = std::filesystem;

TEST(RemoveEmptyDir, RemovesOnlyAnEmptyFolder) {
  support::TempFolder tmp;
  const std::string empty = PathText(tmp.path() / "empty");
  const std::string full = PathText(tmp.path() / "full");
  const std::string file = PathText(tmp.path() / "file.txt");
  fs::create_directories(empty);
  support::WriteFile(tmp.path() / "full" / "keep.txt", "mine");
  support::WriteFile(file, "text");
  // exists_after is the state expected on disk after the call. Removed or missing paths end
  // absent, and refused ones stay.
  struct Case {
    std::string path, error;
    bool exists_after;
  } cases[] = {
      {empty, "", false},
      {PathText(tmp.path() / "missing"), "", false},
      {full, full + " exists and is not empty; move its contents away or pick another mount folder", true},
      {file, file + " exists and is not a folder", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Status st = removeEmptyDir(c.path);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.error);
    }
    EXPECT_EQ(fs::exists(c.path), c.exists_after);
  }
  // Refusing the full folder must also leave its contents intact, not just the folder itself.
  EXPECT_EQ(support::ReadFile(tmp.path() / "full" / "keep.txt"), "mine");
  // Cleanup refuses the same places and accepts drive letters untouched.
  EXPECT_FALSE(Cleanup(full));
  EXPECT_TRUE(Cleanup("Q:"));
  EXPECT_TRUE(Cleanup(""));
}

}  // namespace
}  // namespace nimbrel::mount
