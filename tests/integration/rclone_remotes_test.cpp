/*
 * Tests the remote-configuration functions against a real rclone from the RealRcloneTest fixture,
 * whose configuration starts with no remotes. The calls covered are CreateRemote,
 * CreateDriveRemote and CreateS3Remote, plus alias remotes, listing, lookup, token reading,
 * deleting, choosing a free name and listing folders. Several tests put the marker "SECRET" into
 * keys and tokens and expect error messages to quote rclone while never containing it. One test
 * runs a loopback HTTP server as the token endpoint to see what rclone sends when it refreshes an
 * expired token, and whether the new token is stored.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "support/loopback_http.h"

#include "rclone/auth.h"
#include "rclone/internal.h"
#include "rclone/rclone.h"
#include "real_rclone.h"

namespace nimbrel::rclone {
namespace {

using Names = std::vector<std::string>;

class RealRemotesTest : public testing::RealRcloneTest {
 protected:
  // An alias remote needs no credentials or network, so it is the helper for tests that only need
  // remote names or a local folder.
  Status createAlias(const std::string& name) {
    return createRemote(Context::Background(), name, "alias", {{"remote", PathText(tmp_.path())}});
  }
};

TEST_F(RealRemotesTest, CreateListDetectDelete) {
  const Context ctx = Context::Background();
  // A fresh fixture has no remotes, so the list is empty rather than an error.
  auto none = ListRemotes(ctx);
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_TRUE(none->empty());

  const std::string token =
      R"({"access_token":"AT-1","token_type":"Bearer","refresh_token":"RT-1","expiry":"2026-12-16T09:30:01.123456789+01:00"})";
  Status st = CreateRemote(ctx, "tsr-acct-1", token, "b!x", "documentLibrary");
  ASSERT_TRUE(st) << st.error().Message();
  st = CreateDriveRemote(ctx, "tsr-acct-2", token, "id.apps.example", "client-secret");
  ASSERT_TRUE(st) << st.error().Message();
  st = CreateS3Remote(ctx, "tsr-acct-3", {"Other", "AK", "SK", "eu-1", "http://127.0.0.1:9"});
  ASSERT_TRUE(st) << st.error().Message();

  auto names = ListRemotes(ctx);
  ASSERT_TRUE(names) << names.error().Message();
  // The three remotes come back under the exact names given.
  EXPECT_EQ(*names, (Names{"tsr-acct-1", "tsr-acct-2", "tsr-acct-3"}));
  EXPECT_TRUE(HasRemote(ctx, "tsr-acct-2"));
  EXPECT_FALSE(HasRemote(ctx, "tsr-acct-4"));

  // rclone stores the token as given and hands it back in its dump.
  auto stored = ReadToken(ctx, "tsr-acct-1");
  ASSERT_TRUE(stored) << stored.error().Message();
  // The tokens are compared as parsed JSON, so key order and whitespace in rclone's dump do not
  // matter.
  EXPECT_EQ(nlohmann::json::parse(stored->json), nlohmann::json::parse(token));
  EXPECT_EQ(stored->token.AccessToken, "AT-1");
  auto s3 = ReadToken(ctx, "tsr-acct-3");
  ASSERT_FALSE(s3);
  // An S3 remote holds keys rather than a token, so ReadToken fails and names the remote.
  EXPECT_EQ(s3.error().Message(), "remote \"tsr-acct-3\" has no usable token");

  st = DeleteRemote(ctx, "tsr-acct-2");
  ASSERT_TRUE(st) << st.error().Message();
  names = ListRemotes(ctx);
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (Names{"tsr-acct-1", "tsr-acct-3"}));
}

TEST_F(RealRemotesTest, FreeRemoteNameFillsTheGap) {
  ASSERT_TRUE(createAlias("tsr-acct-1"));
  ASSERT_TRUE(createAlias("tsr-acct-3"));
  ASSERT_TRUE(createAlias("tsr-acct-20"));
  auto name = FreeRemoteName(Context::Background(), "tsr-acct-");
  ASSERT_TRUE(name) << name.error().Message();
  // The lowest unused number wins: with 1, 3 and 20 taken the answer is 2, not 4 or 21.
  EXPECT_EQ(*name, "tsr-acct-2");
}

TEST_F(RealRemotesTest, CreatedButNotListed) {
  // rclone accepts a leading blank in a name and reports success, but lists
  // the remote without it.
  Status st = createAlias(" padded");
  ASSERT_FALSE(st);
  // Here the create reports success, but the name is not found in the listing afterwards, so the
  // call fails with this message.
  EXPECT_EQ(st.error().Message(), "rclone config create: remote \" padded\" was not saved");
}

TEST_F(RealRemotesTest, RefusedCreateQuotesRcloneNotTheSecrets) {
  Status st = CreateS3Remote(Context::Background(), "bad name!", {"Other", "SECRET-AK", "SECRET-SK", "", ""});
  ASSERT_FALSE(st);
  // rclone's answer repeats the request, keys included, beside its error.
  EXPECT_TRUE(st.error().Message().starts_with("rclone config create: ")) << st.error().Message();
  EXPECT_NE(st.error().Message().find("config name contains invalid characters"), std::string::npos)
      << st.error().Message();
  // The keys sent with the request are absent from the message even though rclone's own answer
  // repeats them.
  EXPECT_EQ(st.error().Message().find("SECRET"), std::string::npos) << st.error().Message();

  st = CreateRemote(Context::Background(), "bad name!", R"({"access_token":"SECRET-AT"})", "d", "business");
  ASSERT_FALSE(st);
  // A refused token remote also keeps its access token out of the error.
  EXPECT_EQ(st.error().Message().find("SECRET"), std::string::npos) << st.error().Message();
}

TEST_F(RealRemotesTest, FailedRefreshQuotesRclonesLastLine) {
  // An expired token: `about` tries to refresh it, which cannot reach the
  // sign-in service from here.
  Status st = CreateRemote(Context::Background(), "tsr-acct-1",
                           R"({"access_token":"AT","refresh_token":"SECRET-RT","expiry":"2020-01-01T00:00:00Z"})",
                           "b!x", "documentLibrary");
  ASSERT_TRUE(st) << st.error().Message();
  auto got = FreshToken(Context::Background(), "tsr-acct-1");
  ASSERT_FALSE(got);
  // The message starts with the prefix below and goes on with rclone's last line, which names the
  // remote followed by a colon.
  EXPECT_TRUE(got.error().Message().starts_with("token refresh failed: ")) << got.error().Message();
  EXPECT_NE(got.error().Message().find("tsr-acct-1:"), std::string::npos) << got.error().Message();
  // The refresh token is kept out of the message.
  EXPECT_EQ(got.error().Message().find("SECRET"), std::string::npos) << got.error().Message();
}

// A token given to rclone's remote control is stored so that rclone uses and
// refreshes it: an expired token is exchanged at the token service (a
// stand-in on loopback) with the refresh token and the client's secret, and
// the new token is stored.
TEST_F(RealRemotesTest, StoredTokenRefreshesWithTheStoredClient) {
  // The server plays the token endpoint that rclone calls when it refreshes.
  support::LoopbackHttp google;
  std::mutex mu;
  std::vector<std::string> exchanges;
  // The handler runs on the server's thread, so the recorded bodies are guarded by mu.
  google.server().Post("/token", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard<std::mutex> lock(mu);
      exchanges.push_back(req.body);
    }
    res.set_content(R"({"access_token":"AT-NEW","token_type":"Bearer","refresh_token":"RT-NEW","expires_in":3600})",
                    "application/json");
  });
  ASSERT_NO_FATAL_FAILURE(google.Start());
  // RCLONE_DRIVE_TOKEN_URL sends rclone's refresh requests to the loopback server for the life of
  // this scope.
  testing::ScopedEnv token_url{"RCLONE_DRIVE_TOKEN_URL", google.url("/token")};

  Status st = CreateDriveRemote(Context::Background(), "tsr-acct-1",
                                R"({"access_token":"AT-OLD","token_type":"Bearer","refresh_token":"RT-OLD",)"
                                R"("expiry":"2020-01-01T00:00:00Z"})",
                                "id.apps.example", "client-secret-1");
  ASSERT_TRUE(st) << st.error().Message();
  // Drive itself cannot be reached from here: the refresh comes first.
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(60));
  (void)FreshToken(ctx, "tsr-acct-1");
  cancel();
  {
    std::lock_guard<std::mutex> lock(mu);
    // The first exchange is a refresh-token grant carrying the stored refresh token, client id and
    // client secret.
    ASSERT_FALSE(exchanges.empty());
    const std::string& form = exchanges.front();
    EXPECT_NE(form.find("grant_type=refresh_token"), std::string::npos) << form;
    EXPECT_NE(form.find("refresh_token=RT-OLD"), std::string::npos) << form;
    EXPECT_NE(form.find("client_id=id.apps.example"), std::string::npos) << form;
    EXPECT_NE(form.find("client_secret=client-secret-1"), std::string::npos) << form;
  }
  auto stored = ReadToken(Context::Background(), "tsr-acct-1");
  ASSERT_TRUE(stored) << stored.error().Message();
  // The token stored in rclone's configuration has been replaced by the one the endpoint returned.
  EXPECT_EQ(stored->token.AccessToken, "AT-NEW");
  EXPECT_EQ(stored->token.RefreshToken, "RT-NEW");
}

TEST_F(RealRemotesTest, ListDirsOfALocalFolder) {
  std::filesystem::create_directories(tmp_.path() / "root" / "beta");
  std::filesystem::create_directories(tmp_.path() / "root" / "Alpha" / "inner");
  std::filesystem::create_directories(tmp_.path() / "root" / "empty");
  // The plain file sits beside the folders and must not appear in the listing.
  testing::WriteFile(tmp_.path() / "root" / "file.txt", "not a folder");
  ASSERT_TRUE(createAlias("local"));
  auto got = ListDirs(Context::Background(), "local:root");
  ASSERT_TRUE(got) << got.error().Message();
  // Only folders are listed, without their contents: "inner" lies one level down and is left out.
  std::vector<Entry> want = {{"Alpha", "Alpha", -1, true}, {"beta", "beta", -1, true}, {"empty", "empty", -1, true}};
  EXPECT_EQ(*got, want);

  got = ListDirs(Context::Background(), "local:root/empty");
  ASSERT_TRUE(got) << got.error().Message();
  // An empty folder lists as an empty vector, not as an error.
  EXPECT_TRUE(got->empty());

  got = ListDirs(Context::Background(), "local:root/missing");
  ASSERT_FALSE(got);
  // rclone's last line explains it; the date in front of it stays.
  EXPECT_TRUE(got.error().Message().starts_with("rclone: ")) << got.error().Message();
  EXPECT_TRUE(
      got.error().Message().ends_with("Failed to lsjson with 2 errors: last error was: error in ListJSON: "
                                      "directory not found"))
      << got.error().Message();
}

}  // namespace
}  // namespace nimbrel::rclone
