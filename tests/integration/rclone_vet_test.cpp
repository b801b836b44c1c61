// The service's check of a drive's remote, against Debian's rclone with its
// own configuration file.
#include <gtest/gtest.h>

#include "support/closed_port.h"

#include "base/quote.h"
#include "rclone/internal.h"
#include "rclone/rclone.h"
#include "real_rclone.h"

namespace nimbrel::rclone {
namespace {

namespace fs = std::filesystem;

class RealVetTest : public testing::RealRcloneTest {
 protected:
  fs::path marker() const { return tmp_.path() / "command-ran"; }
  // A command that leaves the marker behind when rclone runs it.
  std::string command() const { return "touch " + PathText(marker()); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(closed_.port()) + "/"; }
  void writeConfig(const std::string& text) { support::WriteFile(tmp_.path() / "rclone.conf", text); }

  // rclone listing the location with this environment added; the marker is
  // removed first.
  RunOutput list(const std::string& location, const std::map<std::string, std::string>& env) {
    fs::remove(marker());
    Command cmd{PathText(*Path()), {"lsd", "--", location}};
    cmd.set_env = env;
    auto out = nimbrel::Run(Context::Background(), std::move(cmd), Capture::kCombined);
    EXPECT_TRUE(out) << out.error().Message();
    return out ? *out : RunOutput{};
  }

  support::ClosedPort closed_;
  testing::RcloneFailsFast fast_;
};

TEST_F(RealVetTest, ACommandRemoteIsRefusedThroughEveryWrapperWhileStorageRemotesPass) {
  const RunOutput obscured = Rclone({"obscure", "not-a-real-password"});
  const std::string password(trimSpace(obscured.out));
  const std::string token =
      R"({"access_token":"AT","token_type":"Bearer","refresh_token":"RT","expiry":"2030-01-01T00:00:00Z"})";
  writeConfig("[dav]\ntype = webdav\nurl = " + url() + "\nbearer_token_command = " + command() +
              "\n\n[plain]\ntype = webdav\nurl = " + url() +
              "\n\n[via-alias]\ntype = alias\nremote = dav:sub\n"
              "\n[secret]\ntype = crypt\nremote = via-alias:enc\npassword = " +
              password +
              "\n\n[s3]\ntype = s3\nprovider = Other\nenv_auth = false\naccess_key_id = AK\nsecret_access_key = SK\n"
              "endpoint = " +
              url() + "\n\n[gd]\ntype = drive\nscope = drive\ntoken = " + token +
              "\n\n[od]\ntype = onedrive\ntoken = " + token + "\ndrive_id = b!x\ndrive_type = business\n");
  const Context ctx = Context::Background();

  const std::string runs = "bearer_token_command, which runs a program on this computer";
  const std::pair<std::string, std::string> refused[] = {
      {"dav:", "it is a webdav remote that sets " + runs},
      {"via-alias:docs", "its remote \"dav:sub\" is a webdav remote that sets " + runs},
      {"secret:", "its remote \"dav:sub\" is a webdav remote that sets " + runs},
      {"plain,bearer_token_command='" + command() + "':", "it is a webdav remote that sets " + runs},
      {":webdav,url='" + url() + "',bearer_token_command='" + command() + "':",
       "it is a webdav remote that sets " + runs},
      {"plain,type=local:" + PathText(tmp_.path()),
       "it uses the local backend, whose files the service would reach with its own rights"},
  };
  for (const auto& [location, why] : refused) {
    SCOPED_TRACE(location);
    auto got = VetServiceRemote(ctx, location);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "the service does not mount " + GoQuote(location) + ": " + why);
  }
  for (const std::string location :
       {"s3:bucket/dir", "gd:Work", "od,drive_id=b!y,drive_type=documentLibrary:Docs", "plain:"}) {
    SCOPED_TRACE(location);
    auto got = VetServiceRemote(ctx, location);
    EXPECT_TRUE(got) << got.error().Message();
  }
  EXPECT_FALSE(fs::exists(marker())) << "the check itself never runs the remote";

  // rclone itself would have run the command through the wrappers: what the
  // check refuses is real.
  list("secret:", {});
  EXPECT_TRUE(fs::exists(marker())) << "rclone did not run the command of a crypt over an alias";
}

TEST_F(RealVetTest, AConfigurationChangedAfterTheCheckIsNotObeyed) {
  writeConfig("[plain]\ntype = webdav\nurl = " + url() + "\n\n[wrap]\ntype = alias\nremote = plain:sub\n");
  auto env = VetServiceRemote(Context::Background(), "wrap:");
  ASSERT_TRUE(env) << env.error().Message();

  // The user's file gains a command, and the wrapper now points at a folder
  // of this computer, between the check and the mount.
  fs::create_directories(tmp_.path() / "private" / "a folder");
  writeConfig("[plain]\ntype = webdav\nurl = " + url() + "\nbearer_token_command = " + command() +
              "\n\n[wrap]\ntype = alias\nremote = " + PathText(tmp_.path() / "private") + "\n");

  RunOutput pinned = list("wrap:", *env);
  EXPECT_FALSE(pinned.status.Success()) << pinned.out;
  EXPECT_FALSE(fs::exists(marker())) << pinned.out;
  EXPECT_EQ(pinned.out.find("a folder"), std::string::npos) << pinned.out;

  // Without the pins rclone follows the new file.
  RunOutput unpinned = list("wrap:", {});
  EXPECT_NE(unpinned.out.find("a folder"), std::string::npos) << unpinned.out;
  writeConfig("[plain]\ntype = webdav\nurl = " + url() + "\nbearer_token_command = " + command() + "\n");
  list("plain:", {});
  EXPECT_TRUE(fs::exists(marker()));
  // With them, not: the command stays empty.
  list("plain:", *env);
  EXPECT_FALSE(fs::exists(marker()));
}

}  // namespace
}  // namespace nimbrel::rclone
