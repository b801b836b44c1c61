/*
 * Checks on Linux that Download leaves the download folder and file private, and that it copes
 * with whatever already sits under the folder's name in a shared location. Both tests use the
 * fixture's local server (serveFile, fileUrl) and its Root and Downloads paths. The second test
 * runs a table of cases in a loop: each case clears the folder, prepares it, downloads, and then
 * checks either the exact error or a private folder holding a regular file with the served bytes,
 * never written through a link.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/modes.h"
#include "update/internal.h"
#include "update_fixture.h"

namespace nimbrel::update {
namespace {

using DownloadLinuxTest = UpdateTest;

using support::ModeOf;
using support::Umask;

TEST_F(DownloadLinuxTest, FolderAndFileArePrivate) {
  // With the umask cleared, the modes checked below must come from the modes Download sets itself.
  Umask umask(0);
  const std::string data = support::PatternBytes(1000);
  serveFile("NimbrelSetup.exe", data);
  Release release{"0.3.4", "", {fileUrl("NimbrelSetup.exe"), sha256Hex(data), 1000, ""}};
  auto file = Download(Context::Background(), release, Downloads(), nullptr);
  ASSERT_TRUE(file) << file.error().Message();
  EXPECT_EQ(ModeOf(Downloads()), 0700u);
  // Only the download folder itself is made private; its parent is expected at 0755.
  EXPECT_EQ(ModeOf(Downloads().parent_path()), 0755u);
  EXPECT_EQ(ModeOf(*file), 0600u);
}

// The download folder's name in the shared temporary folder may have been
// taken by someone else first; what they left there is never used.
TEST_F(DownloadLinuxTest, AForeignOrOpenFolderIsNotTrusted) {
  const std::string data = support::PatternBytes(1000);
  serveFile("NimbrelSetup.exe", data);
  Release release{"0.3.4", "", {fileUrl("NimbrelSetup.exe"), sha256Hex(data), 1000, ""}};
  const auto elsewhere = Root() / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  std::filesystem::create_directories(Downloads().parent_path());

  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string want_error;  // empty: the download succeeds
  };
  const Case cases[] = {
      {"a link to another folder", [&] { std::filesystem::create_directory_symlink(elsewhere, Downloads()); },
       "the download folder " + PathText(Downloads()) + " is not a folder of its own"},
      {"a file", [&] { support::WriteFile(Downloads(), "x"); },
       "the download folder " + PathText(Downloads()) + " is not a folder of its own"},
      {"another user's folder",
       [&] {
         std::filesystem::create_directory(Downloads());
         // Changing the owner to another uid needs root, hence the message.
         ASSERT_EQ(::chown(Downloads().c_str(), 65534, 65534), 0) << "the tests run as root";
       },
       "the download folder " + PathText(Downloads()) + " belongs to another user"},
      {"our folder, writable by all",
       [&] {
         // The folder is ours but open to all; the expected outcome is success with the mode
         // tightened to 0700, not a refusal.
         std::filesystem::create_directory(Downloads());
         ::chmod(Downloads().c_str(), 0777);
       },
       ""},
      {"a link planted under the file's name",
       [&] {
         std::filesystem::create_directory(Downloads());
         support::WriteFile(elsewhere / "victim", "keep");
         // The download must replace this link rather than write through it, so the target keeps
         // "keep".
         std::filesystem::create_symlink(elsewhere / "victim", Downloads() / "NimbrelSetup.exe");
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all deletes a symlink itself, not the folder it points to, so elsewhere survives
    // between cases.
    std::filesystem::remove_all(Downloads());
    c.prepare();
    auto file = Download(Context::Background(), release, Downloads(), nullptr);
    if (c.want_error.empty()) {
      ASSERT_TRUE(file) << file.error().Message();
      EXPECT_EQ(ModeOf(Downloads()), 0700u);
      EXPECT_FALSE(std::filesystem::is_symlink(*file));
      EXPECT_EQ(support::ReadFile(*file), data);
    } else {
      ASSERT_FALSE(file);
      EXPECT_EQ(file.error().Message(), c.want_error);
    }
    // The victim exists only from the last case on, and its content must be unchanged after every
    // case.
    if (std::filesystem::exists(elsewhere / "victim")) {
      EXPECT_EQ(support::ReadFile(elsewhere / "victim"), "keep");
    }
    EXPECT_FALSE(std::filesystem::exists(elsewhere / "NimbrelSetup.exe"));
  }
}

}  // namespace
}  // namespace nimbrel::update
