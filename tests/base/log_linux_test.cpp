/*
 * Checks on Linux the mode and owner that FileSink::Open gives a new log file. It also checks that
 * Open, running as root, refuses a path that a symbolic link, hard link, fifo or linked folder
 * would redirect. Each refusal case plants its trap in a fresh folder, then opens the log. It
 * confirms that the victim file keeps its content and that nothing appeared in the folder the link
 * points to.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "base/log.h"
#include "base/paths.h"
#include "support/files.h"

namespace nimbrel {
namespace {

TEST(FileSinkLinuxTest, CreatesTheFileReadableByAllWritableByTheOwner) {
  support::TempFolder tmp;
  const auto dir = tmp.path();
  // The mask is cleared around Open so the 0644 checked below is the mode Open itself asked for,
  // not one narrowed by the runner's umask.
  const mode_t old_mask = ::umask(0);
  auto sink = FileSink::Open(PathText(dir / "app.log"));
  ::umask(old_mask);
  ASSERT_TRUE(sink.has_value()) << sink.error().Message();
  struct stat st {};
  ASSERT_EQ(::stat((dir / "app.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// The tests run as root, like the elevated service step that writes into a
// user's log folder: nothing planted there may redirect its appends.
TEST(FileSinkLinuxTest, RootRefusesPlantedLinksAndFifos) {
  ASSERT_EQ(::geteuid(), 0u) << "these cases need root";
  support::TempFolder tmp;
  const auto victim = tmp.path() / "victim";
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path& logs)> plant;
  };
  const Case cases[] = {
      {"symbolic link", [&](const auto& logs) { std::filesystem::create_symlink(victim, logs / "service.log"); }},
      {"hard link", [&](const auto& logs) { std::filesystem::create_hard_link(victim, logs / "service.log"); }},
      {"fifo", [&](const auto& logs) { ASSERT_EQ(::mkfifo((logs / "service.log").c_str(), 0644), 0); }},
      {"linked folder",
       [&](const auto& logs) {
         // The logs folder becomes a link to another folder, so the file name is plain but its
         // parent leads elsewhere.
         std::filesystem::remove(logs);
         std::filesystem::create_directory(tmp.path() / "elsewhere");
         std::filesystem::create_directory_symlink(tmp.path() / "elsewhere", logs);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto logs = tmp.path() / "logs";
    // Each case starts from a new logs folder and a rewritten victim, since the previous case's
    // plant would otherwise still be there.
    std::filesystem::remove_all(logs);
    std::filesystem::remove_all(tmp.path() / "elsewhere");
    std::filesystem::create_directories(logs);
    support::WriteFile(victim, "secret\n");
    c.plant(logs);
    auto sink = FileSink::Open(PathText(logs / "service.log"));
    ASSERT_FALSE(sink.has_value()) << "opened through a planted " << c.name;
    EXPECT_EQ(support::ReadFile(victim), "secret\n");
    // A file created through the linked folder would show up here.
    EXPECT_FALSE(std::filesystem::exists(tmp.path() / "elsewhere" / "service.log"));
  }
}

TEST(FileSinkLinuxTest, RootGivesANewFileInAUsersFolderToThatUser) {
  ASSERT_EQ(::geteuid(), 0u) << "this case needs root";
  support::TempFolder tmp;
  const uid_t nobody = 65534;
  const auto logs = tmp.path() / "logs";
  std::filesystem::create_directories(logs);
  // With the folder owned by another user, the file that root creates in it must go to that user.
  // Leaving the block closes the first sink before the owner is checked.
  ASSERT_EQ(::chown(logs.c_str(), nobody, nobody), 0);
  {
    auto sink = FileSink::Open(PathText(logs / "service.log"));
    ASSERT_TRUE(sink.has_value()) << sink.error().Message();
    (*sink)->Write("one\n");
  }
  struct stat st {};
  ASSERT_EQ(::stat((logs / "service.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, nobody) << "the service, run as the user, appends to it later";
  // The user's own file is appended to.
  auto again = FileSink::Open(PathText(logs / "service.log"));
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  (*again)->Write("two\n");
  (*again)->Close();
  // The second Open appends to the existing file rather than truncating it, so both writes remain.
  EXPECT_EQ(support::ReadFile(logs / "service.log"), "one\ntwo\n");
}

}  // namespace
}  // namespace nimbrel
