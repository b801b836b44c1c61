/*
 * Tests rclone's S3 support through CreateS3Remote, ListDirs and Check against an s3rver instance
 * that the fixture starts for each test. Listing the remote's root returns the buckets. Listing a
 * bucket returns the first path segments of its object keys as folders, and objects at the top
 * level are not shown. With keys the server refuses, ListDirs and Check are both expected to fail
 * with the same message, which quotes rclone but not the secret.
 */
#include <gtest/gtest.h>

#include "base/net.h"
#include "rclone/auth.h"
#include "rclone/rclone.h"
#include "real_rclone.h"
#include "s3rver.h"

namespace nimbrel::rclone {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// An S3 service: s3rver on a free loopback port with a data folder of its own,
// holding the buckets "alpha" and "beta"; its keys are "S3RVER"/"S3RVER".
class S3Test : public testing::RealRcloneTest {
 protected:
  void SetUp() override {
    RealRcloneTest::SetUp();
    // If the base fixture failed fatally, no server is started.
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(s3_.Start(tmp_.path() / "s3", {"alpha", "beta"}));
    port_ = s3_.Port();
    endpoint_ = "http://127.0.0.1:" + std::to_string(port_);
  }

  S3Options keys(const std::string& access, const std::string& secret) {
    // The provider is "Other" and the region is left empty; only the keys vary between tests.
    return {"Other", access, secret, "", endpoint_};
  }

  int port_ = 0;
  std::string endpoint_;
  nimbrel::integration::S3Server s3_;
};

TEST_F(S3Test, ListsBucketsAndFolders) {
  const Context ctx = Context::Background();
  Status st = CreateS3Remote(ctx, "tsr-acct-1", keys("S3RVER", "S3RVER"));
  ASSERT_TRUE(st) << st.error().Message();

  auto buckets = ListDirs(ctx, "tsr-acct-1:");
  ASSERT_TRUE(buckets) << buckets.error().Message();
  ASSERT_EQ(buckets->size(), 2u);
  EXPECT_EQ((*buckets)[0].Name, "alpha");
  EXPECT_EQ((*buckets)[1].Name, "beta");
  // Buckets are reported as folders.
  EXPECT_TRUE((*buckets)[0].IsDir);

  // Folders are prefixes of objects: put a few objects into the bucket.
  for (const char* file : {"Reports/q1.txt", "archive/old.txt", "Zeta/z.txt", "alpha/a.txt", "top.txt"}) {
    fs::path p = tmp_.path() / "upload" / file;
    fs::create_directories(p.parent_path());
    testing::WriteFile(p, "x");
  }
  // The copy creates the objects whose key prefixes the listing below turns into folders.
  Rclone({"copy", PathText(tmp_.path() / "upload"), "tsr-acct-1:alpha"});

  auto folders = ListDirs(ctx, "tsr-acct-1:alpha");
  ASSERT_TRUE(folders) << folders.error().Message();
  std::vector<std::string> names;
  for (const auto& e : *folders) names.push_back(e.Name);
  // The folder names come back in case-insensitive order, "archive" before "Reports"; top.txt is
  // left out, and a folder may share its bucket's name.
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "archive", "Reports", "Zeta"}));

  auto empty = ListDirs(ctx, "tsr-acct-1:beta");
  ASSERT_TRUE(empty) << empty.error().Message();
  // A bucket without objects lists as empty, not as an error.
  EXPECT_TRUE(empty->empty());

  // Check takes the remote, its type and a bucket, and succeeds when that bucket can be listed.
  EXPECT_TRUE(Check(ctx, "tsr-acct-1", "s3", "alpha"));
}

TEST_F(S3Test, KeysThatCannotList) {
  const Context ctx = Context::Background();
  Status st = CreateS3Remote(ctx, "tsr-acct-1", keys("NOT-A-KEY", "SECRET-WRONG"));
  ASSERT_TRUE(st) << st.error().Message();
  auto got = ListDirs(ctx, "tsr-acct-1:alpha");
  ASSERT_FALSE(got);
  const std::string& msg = got.error().Message();
  EXPECT_TRUE(msg.starts_with("rclone: ")) << msg;
  // rclone's last line is the second line of the service's refusal.
  EXPECT_NE(msg.find("status code: 403"), std::string::npos) << msg;
  EXPECT_EQ(msg.find("SECRET"), std::string::npos) << msg;

  Status checked = Check(ctx, "tsr-acct-1", "s3", "alpha");
  ASSERT_FALSE(checked);
  // Check fails with exactly the message ListDirs gave.
  EXPECT_EQ(checked.error().Message(), msg);
}

}  // namespace
}  // namespace nimbrel::rclone
