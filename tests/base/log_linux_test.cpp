#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "base/log.h"
#include "base/paths.h"

namespace nimbrel {
namespace {

TEST(FileSinkLinuxTest, CreatesTheFileReadableByAllWritableByTheOwner) {
  const auto dir = TempDir() / "nimbrel-log-mode";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const mode_t old_mask = ::umask(0);
  auto sink = FileSink::Open(PathText(dir / "app.log"));
  ::umask(old_mask);
  ASSERT_TRUE(sink.has_value()) << sink.error().Message();
  struct stat st {};
  ASSERT_EQ(::stat((dir / "app.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace nimbrel
