// A bucket of an S3 service (s3rver) mounted with rclone on FUSE.
#include <gtest/gtest.h>

#include "base/net.h"
#include "mount_support.h"
#include "s3rver.h"

namespace nimbrel::mount::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class MountS3Test : public MountTest {
 protected:
  void SetUp() override {
    MountTest::SetUp();
    // If the base fixture failed fatally, for example because FUSE is missing, no S3 server is
    // started.
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(s3_.Start(tmp_.path() / "s3", {"photos"}));
    // This replaces the base fixture's rclone.conf with a single s3 remote named "store", pointed
    // at the server's loopback port.
    WriteFile(tmp_.path() / "rclone.conf",
              "[store]\ntype = s3\nprovider = Other\naccess_key_id = S3RVER\n"
              "secret_access_key = S3RVER\nendpoint = http://127.0.0.1:" +
                  std::to_string(s3_.Port()) + "\n");
  }

  nimbrel::integration::S3Server s3_;
};

TEST_F(MountS3Test, BucketMountsAndItsFilesRead) {
  WriteFile(tmp_.path() / "upload" / "beach.txt", "sand and sea\n");
  // The object key starts with "2024/", so the mount has to show that prefix as a folder.
  Rclone({"copyto", PathText(tmp_.path() / "upload" / "beach.txt"), "store:photos/2024/beach.txt"});

  const std::string dir = place("Photos");
  auto m = MountRemote(Context::Background(), "store:photos", Options{"Photos", dir, false, false, nullptr});
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_TRUE(IsMountPoint(dir));
  // The key prefix appears as a real directory in the mount.
  EXPECT_TRUE(fs::is_directory(fs::path(dir) / "2024"));
  EXPECT_EQ(ReadFile(fs::path(dir) / "2024" / "beach.txt"), "sand and sea\n");
  ASSERT_TRUE((*m)->Unmount(Context::Background()));
  EXPECT_FALSE(IsMountPoint(dir));
  // As in the local tests, the folder made for the mount is removed.
  EXPECT_FALSE(fs::exists(dir));
}

}  // namespace
}  // namespace nimbrel::mount::testing
