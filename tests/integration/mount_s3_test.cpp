// A bucket of an S3 service (s3rver) mounted with rclone on FUSE.
#include <gtest/gtest.h>

#include "base/net.h"
#include "mount_support.h"

namespace nimbrel::mount::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class MountS3Test : public MountTest {
 protected:
  void SetUp() override {
    MountTest::SetUp();
    if (HasFatalFailure()) return;
    auto home = HomeDir();
    ASSERT_TRUE(home);
    fs::path s3rver = *home / ".cache/nimbrel/node/node_modules/.bin/s3rver";
    ASSERT_TRUE(fs::exists(s3rver)) << "s3rver is missing: run scripts/setup";
    auto port = FreeLoopbackPort();
    ASSERT_TRUE(port) << port.error().Message();
    fs::create_directories(tmp_.path() / "s3");
    Command cmd{PathText(s3rver),
                {"--address", "127.0.0.1", "--port", std::to_string(*port), "--directory", PathText(tmp_.path() / "s3"),
                 "--silent", "--configure-bucket", "photos"}};
    auto started = Process::Start(Context::Background(), std::move(cmd));
    ASSERT_TRUE(started) << started.error().Message();
    s3rver_ = std::move(*started);
    ASSERT_TRUE(WaitFor([&] { return DialTcp("127.0.0.1", *port, 500ms) || s3rver_->TryWait(); }, 30s));
    ASSERT_FALSE(s3rver_->TryWait()) << "s3rver exited";
    WriteFile(tmp_.path() / "rclone.conf",
              "[store]\ntype = s3\nprovider = Other\naccess_key_id = S3RVER\n"
              "secret_access_key = S3RVER\nendpoint = http://127.0.0.1:" +
                  std::to_string(*port) + "\n");
  }

  void TearDown() override {
    MountTest::TearDown();
    if (s3rver_) s3rver_->Kill();
  }

  std::unique_ptr<Process> s3rver_;
};

TEST_F(MountS3Test, BucketMountsAndItsFilesRead) {
  WriteFile(tmp_.path() / "upload" / "beach.txt", "sand and sea\n");
  Rclone({"copyto", PathText(tmp_.path() / "upload" / "beach.txt"), "store:photos/2024/beach.txt"});

  const std::string dir = place("Photos");
  auto m = MountRemote(Context::Background(), "store:photos", Options{"Photos", dir, false, false, nullptr});
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_TRUE(IsMountPoint(dir));
  EXPECT_TRUE(fs::is_directory(fs::path(dir) / "2024"));
  EXPECT_EQ(ReadFile(fs::path(dir) / "2024" / "beach.txt"), "sand and sea\n");
  ASSERT_TRUE((*m)->Unmount(Context::Background()));
  EXPECT_FALSE(IsMountPoint(dir));
  EXPECT_FALSE(fs::exists(dir));
}

}  // namespace
}  // namespace nimbrel::mount::testing
