// The uninstall's deletion walks the tree itself: files and links go (a link
// itself, never what it points to); another file system, a mount point of
// the same file system (a bind mount) and whatever lies behind a link are
// never entered, and stay byte for byte.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <map>

#include "base/paths.h"
#include "support/files.h"
#include "ui/uninstall_os.h"

namespace nimbrel::ui::os {
namespace {

namespace fs = std::filesystem;

std::map<fs::path, std::string> filesUnder(const fs::path& dir) {
  std::map<fs::path, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out[e.path()] = support::ReadFile(e.path());
  }
  return out;
}

class RemoveTreeTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (auto it = mounted_.rbegin(); it != mounted_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
  }
  // Mounts a new tmpfs, or binds `from`, at `at`; false when this process
  // may not mount.
  bool mountAt(const fs::path& at, const fs::path& from = {}) {
    fs::create_directories(at);
    const int rc = from.empty() ? ::mount("none", at.c_str(), "tmpfs", 0, nullptr)
                                : ::mount(from.c_str(), at.c_str(), nullptr, MS_BIND, nullptr);
    if (rc != 0) return false;
    mounted_.push_back(at);
    return true;
  }
  support::TempFolder tmp_;
  std::vector<fs::path> mounted_;
};

TEST_F(RemoveTreeTest, FilesFoldersAndLinksGoWhatTheyPointAtStays) {
  const fs::path outside = tmp_.path() / "outside";
  support::WriteFile(outside / "a.txt", "kept a");
  support::WriteFile(outside / "sub" / "b.txt", "kept b");
  const fs::path tree = tmp_.path() / "Nimbrel";
  support::WriteFile(tree / "config.json", "{}");
  support::WriteFile(tree / "logs" / "app.log", "log");
  support::WriteFile(tree / "deep" / "er" / "x", "x");
  fs::create_directories(tree / "empty");
  fs::create_directory_symlink(outside, tree / "to-folder");
  fs::create_symlink(outside / "a.txt", tree / "logs" / "to-file");
  fs::create_symlink(tmp_.path() / "missing", tree / "dangling");
  fs::permissions(tree / "config.json", fs::perms::none);
  const auto before = filesUnder(outside);

  ASSERT_TRUE(RemoveTree(tree));
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  EXPECT_EQ(filesUnder(outside), before);
  // A place that is not there, and a file.
  EXPECT_TRUE(RemoveTree(tree));
  EXPECT_TRUE(RemoveTree(outside / "a.txt"));
  EXPECT_FALSE(fs::exists(outside / "a.txt"));
  EXPECT_TRUE(fs::exists(outside / "sub" / "b.txt"));
}

// A link given as the place: the link goes, its folder stays.
TEST_F(RemoveTreeTest, APlaceThatIsALinkIsNotFollowed) {
  const fs::path real = tmp_.path() / "real";
  support::WriteFile(real / "f", "kept");
  fs::create_directory_symlink(real, tmp_.path() / "Nimbrel");
  ASSERT_TRUE(RemoveTree(tmp_.path() / "Nimbrel"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp_.path() / "Nimbrel")));
  EXPECT_EQ(support::ReadFile(real / "f"), "kept");
}

TEST_F(RemoveTreeTest, MountsAreLeftAloneAndNamed) {
  const fs::path tree = tmp_.path() / "Nimbrel";
  const fs::path other_fs = tree / "drives" / "Other fs";
  const fs::path bound = tree / "Bound";
  const fs::path source = tmp_.path() / "source";
  support::WriteFile(source / "same-fs.txt", "kept through the bind mount");
  if (!mountAt(other_fs) || !mountAt(bound, source)) GTEST_SKIP() << "this process may not mount (needs root)";
  support::WriteFile(other_fs / "cloud.txt", "kept on the other file system");
  support::WriteFile(tree / "config.json", "{}");
  support::WriteFile(tree / "drives" / "note.txt", "ours");
  const auto on_other = filesUnder(other_fs);
  const auto on_source = filesUnder(source);

  Status st = RemoveTree(tree);
  ASSERT_FALSE(st);
  const std::string text = st.error().Message();
  EXPECT_EQ(text.rfind("delete " + PathText(tree) + ": left alone ", 0), 0u) << text;
  EXPECT_NE(text.find(PathText(other_fs) + " (a mount point)"), std::string::npos) << text;
  EXPECT_NE(text.find(PathText(bound) + " (a mount point)"), std::string::npos) << text;
  EXPECT_EQ(filesUnder(other_fs), on_other);
  EXPECT_EQ(filesUnder(source), on_source);
  // Ours beside them is gone.
  EXPECT_FALSE(fs::exists(tree / "config.json"));
  EXPECT_FALSE(fs::exists(tree / "drives" / "note.txt"));

  // The place itself a mount point: nothing is touched.
  Status whole = RemoveTree(other_fs);
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error().Message(), "delete " + PathText(other_fs) + ": left alone, it is a mount point");
  EXPECT_EQ(filesUnder(other_fs), on_other);
}

}  // namespace
}  // namespace nimbrel::ui::os
