#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "base/files.h"
#include "base/log.h"
#include "base/paths.h"
#include "support/files.h"

namespace nimbrel {
namespace {

// Logs hold e-mail addresses, endpoints and file names: only their owner
// reads them, whatever the umask, and an older log others could read is
// narrowed when it is opened again.
TEST(FileSinkLinuxTest, LogsAreTheOwnersAlone) {
  support::TempFolder tmp;
  const auto dir = tmp.path();
  const mode_t old_mask = ::umask(0);
  auto sink = FileSink::Open(PathText(dir / "app.log"));
  ::umask(old_mask);
  ASSERT_TRUE(sink.has_value()) << sink.error().Message();
  struct stat st {};
  ASSERT_EQ(::stat((dir / "app.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  support::WriteFile(dir / "old.log", "before\n");
  ASSERT_EQ(::chmod((dir / "old.log").c_str(), 0644), 0);
  auto old = FileSink::Open(PathText(dir / "old.log"));
  ASSERT_TRUE(old.has_value()) << old.error().Message();
  (*old)->Write("after\n");
  (*old)->Close();
  ASSERT_EQ(::stat((dir / "old.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(support::ReadFile(dir / "old.log"), "before\nafter\n");
}

TEST(FilesLinuxTest, PrivateFolders) {
  support::TempFolder tmp;
  const mode_t old_mask = ::umask(0);
  Status made = MakePrivateDir(tmp.path() / "a" / "logs");
  ::umask(old_mask);
  ASSERT_TRUE(made) << made.error().Message();
  struct stat st {};
  ASSERT_EQ(::stat((tmp.path() / "a" / "logs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::chmod((tmp.path() / "a" / "logs").c_str(), 0755), 0);
  ASSERT_TRUE(MakePrivateDir(tmp.path() / "a" / "logs"));
  ASSERT_EQ(::stat((tmp.path() / "a" / "logs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  support::WriteFile(tmp.path() / "file", "x");
  EXPECT_FALSE(MakePrivateDir(tmp.path() / "file"));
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
         std::filesystem::remove(logs);
         std::filesystem::create_directory(tmp.path() / "elsewhere");
         std::filesystem::create_directory_symlink(tmp.path() / "elsewhere", logs);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto logs = tmp.path() / "logs";
    std::filesystem::remove_all(logs);
    std::filesystem::remove_all(tmp.path() / "elsewhere");
    std::filesystem::create_directories(logs);
    support::WriteFile(victim, "secret\n");
    c.plant(logs);
    auto sink = FileSink::Open(PathText(logs / "service.log"));
    ASSERT_FALSE(sink.has_value()) << "opened through a planted " << c.name;
    EXPECT_EQ(support::ReadFile(victim), "secret\n");
    EXPECT_FALSE(std::filesystem::exists(tmp.path() / "elsewhere" / "service.log"));
  }
}

TEST(FileSinkLinuxTest, RootGivesANewFileInAUsersFolderToThatUser) {
  ASSERT_EQ(::geteuid(), 0u) << "this case needs root";
  support::TempFolder tmp;
  const uid_t nobody = 65534;
  const auto logs = tmp.path() / "logs";
  std::filesystem::create_directories(logs);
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
  EXPECT_EQ(support::ReadFile(logs / "service.log"), "one\ntwo\n");
}

// Only a file this run made is handed to the folder's owner: a root-owned
// file that was already there stays root's (and private).
TEST(FileSinkLinuxTest, RootHandsOverOnlyAFileItMade) {
  ASSERT_EQ(::geteuid(), 0u) << "this case needs root";
  support::TempFolder tmp;
  const uid_t nobody = 65534;
  const auto logs = tmp.path() / "logs";
  std::filesystem::create_directories(logs);
  ASSERT_EQ(::chown(logs.c_str(), nobody, nobody), 0);
  support::WriteFile(logs / "service.log", "root's\n");  // made by root before this run
  ASSERT_EQ(::chmod((logs / "service.log").c_str(), 0644), 0);
  {
    auto sink = FileSink::Open(PathText(logs / "service.log"));
    ASSERT_TRUE(sink.has_value()) << sink.error().Message();
    (*sink)->Write("more\n");
  }
  struct stat st {};
  ASSERT_EQ(::stat((logs / "service.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(support::ReadFile(logs / "service.log"), "root's\nmore\n");
}

}  // namespace
}  // namespace nimbrel
