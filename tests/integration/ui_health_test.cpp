// A drive's health is its own service's, through the real window: with
// Microsoft's sign-in out of reach (the window tests' probe port is closed),
// an S3 drive on s3rver shows as mounted and online; when s3rver stops, its
// card says offline within one probe interval, and online again once s3rver
// is back. The sidebar names the services out of reach while others answer.
#include <gtest/gtest.h>

#include "base/paths.h"
#include "integration/mount_support.h"
#include "mount/mount.h"
#include "rclone/rclone.h"
#include "s3rver.h"
#include "support/files.h"
#include "support/scoped_env.h"
#include "window_driver.h"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;

TEST(HealthWindowTest, AnS3DriveFollowsItsEndpointNotMicrosoft) {
  auto exe = rclone::Path();
  ASSERT_TRUE(exe) << "rclone is needed (run scripts/setup): " << exe.error().Message();
  ASSERT_TRUE(mount::Installed().Installed) << "FUSE is needed: apt install fuse3 (run scripts/setup)";
  support::TempFolder tmp;
  integration::S3Server s3;
  ASSERT_NO_FATAL_FAILURE(s3.Start(tmp.path() / "s3", {"alpha"}));
  const std::filesystem::path conf = tmp.path() / "rclone.conf";
  support::WriteFile(conf,
                     "[tsr-acct-1]\ntype = s3\nprovider = Other\nenv_auth = false\naccess_key_id = S3RVER\n"
                     "secret_access_key = S3RVER\nendpoint = " +
                         s3.Endpoint() + "\n");
  support::WriteFile(tmp.path() / "up" / "note.txt", "in the bucket\n");
  // rclone's S3 client takes no custom CA bundle over plain HTTP.
  const std::vector<std::string> no_ca = {"AWS_CA_BUNDLE", "SSL_CERT_FILE", "SSL_CERT_DIR", "CURL_CA_BUNDLE"};
  Command copy{
      PathText(*exe),
      {"--config", PathText(conf), "copyto", PathText(tmp.path() / "up" / "note.txt"), "tsr-acct-1:alpha/note.txt"}};
  copy.unset_env = no_ca;
  auto copied = nimbrel::Run(Context::Background(), copy, Capture::kCombined);
  ASSERT_TRUE(copied && copied->status.Success()) << (copied ? copied->out : copied.error().Message());

  window::WindowDriver ui;
  ASSERT_TRUE(ui.Setup());
  ui.WriteSettings(
      R"({"accounts": [{"id": "s3", "name": "Test storage", "remote": "tsr-acct-1", "kind": "s3", "detail": "s3rver"}],)"
      R"( "profiles": [{"label": "Bucket", "backend": "rclone", "account": "s3", "remote": "tsr-acct-1",)"
      R"( "path": "alpha", "auto_mount": true}]})");
  ASSERT_TRUE(ui.Start({.args = {"tray", "-show", "drives"},
                        .env = {{"RCLONE_CONFIG", PathText(conf)}, {"NIMBREL_SERVICE_PROBE_INTERVALS", "1,1"}},
                        .unset_env = no_ca}));
  const std::string mounted = "Mounted at " + PathText(ui.Home() / "Nimbrel" / "Bucket");
  const std::string offline = " \xC2\xB7 offline";
  ASSERT_TRUE(ui.WaitText(mounted, 90s)) << ui.Stderr();
  EXPECT_EQ(support::ReadFile(ui.Home() / "Nimbrel" / "Bucket" / "note.txt"), "in the bucket\n");

  // Microsoft is out of reach, the endpoint answers: the card is online.
  ASSERT_TRUE(ui.WaitText("Network: Microsoft out of reach", 30s)) << ui.Texts();
  EXPECT_FALSE(ui.Shows(offline)) << ui.Texts();
  ui.Screenshot("health-s3-up");

  // s3rver stops: the card says so within a probe interval (one second
  // here); with no service answering, the sidebar says offline.
  const int port = s3.Port();
  s3.Stop();
  EXPECT_TRUE(ui.WaitText(mounted, 1s));
  EXPECT_TRUE(ui.WaitText(offline, 15s)) << ui.Texts();
  EXPECT_TRUE(ui.WaitText("Network: offline", 15s)) << ui.Texts();
  ui.Screenshot("health-s3-down");

  // Back where it was: online again.
  ASSERT_NO_FATAL_FAILURE(s3.Start(tmp.path() / "s3", {}, false, port));
  EXPECT_TRUE(ui.WaitGone(offline, 15s)) << ui.Texts();
  EXPECT_TRUE(ui.WaitText("Network: Microsoft out of reach", 15s)) << ui.Texts();
  EXPECT_TRUE(ui.Shows(mounted));

  ui.App()->Terminate();
  EXPECT_EQ(ui.WaitExit().code, 0);
  EXPECT_EQ(mount::testing::StaleOrLiveMountsUnder(PathText(ui.Home()) + "/"), std::vector<std::string>{});
}

}  // namespace
}  // namespace nimbrel
