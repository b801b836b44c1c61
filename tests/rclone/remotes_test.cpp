#include <gtest/gtest.h>

#include "rclone/rclone.h"
#include "rclone/test_support.h"

namespace nimbrel::rclone {
namespace {

using Args = std::vector<std::string>;

class RemotesTest : public testing::FakeRcloneTest {};

// Contract line played: `listremotes` prints one name per line with ":"
// (here with Windows line ends and a trailing empty line).
TEST_F(RemotesTest, ListRemotesGivesCleanNames) {
  AddRemote("a", {{"type", "alias"}});
  AddRemote("tsr-acct-1", {{"type", "onedrive"}});
  auto names = ListRemotes(Context::Background());
  ASSERT_TRUE(names) << names.error().Message();
  EXPECT_EQ(*names, (Args{"a", "tsr-acct-1"}));
  EXPECT_EQ(Calls().back(), (Args{"listremotes"}));
  EXPECT_TRUE(HasRemote(Context::Background(), "a"));
  EXPECT_FALSE(HasRemote(Context::Background(), "A"));
  EXPECT_FALSE(HasRemote(Context::Background(), "tsr-acct"));
}

TEST_F(RemotesTest, FreeRemoteName) {
  auto first = FreeRemoteName(Context::Background(), "tsr-acct-");
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(*first, "tsr-acct-1");
  AddRemote("tsr-acct-1", {{"type", "onedrive"}});
  AddRemote("tsr-acct-3", {{"type", "onedrive"}});
  auto gap = FreeRemoteName(Context::Background(), "tsr-acct-");
  ASSERT_TRUE(gap) << gap.error().Message();
  EXPECT_EQ(*gap, "tsr-acct-2");
}

TEST_F(RemotesTest, ListingFailure) {
  AddRemote("a", {{"type", "alias"}});
  FailCommand("listremotes");
  auto names = ListRemotes(Context::Background());
  ASSERT_FALSE(names);
  EXPECT_EQ(names.error().Message(), "rclone listremotes: exit status 1");
  auto free = FreeRemoteName(Context::Background(), "tsr-acct-");
  ASSERT_FALSE(free);
  EXPECT_EQ(free.error().Message(), "rclone listremotes: exit status 1");
  EXPECT_FALSE(HasRemote(Context::Background(), "a"));
}

// Contract line played: `config create NAME TYPE KEY=VALUE... --non-interactive`
// writes the remote and exits 0.
TEST_F(RemotesTest, CreatePassesExactArguments) {
  const std::string token = R"({"access_token":"AT","expiry":"2026-12-16T09:30:01Z"})";
  struct Case {
    const char* name;
    std::function<Status()> create;
    Args want;
  };
  const Context ctx = Context::Background();
  const Case cases[] = {
      {"microsoft",
       [&] { return CreateRemote(ctx, "m", token, "b!x", "documentLibrary"); },
       {"config", "create", "m", "onedrive", "token=" + token, "drive_id=b!x", "drive_type=documentLibrary",
        "--non-interactive"}},
      {"google, shared client",
       [&] { return CreateDriveRemote(ctx, "g1", token, "", "ignored"); },
       {"config", "create", "g1", "drive", "token=" + token, "scope=drive", "--non-interactive"}},
      {"google, own client",
       [&] { return CreateDriveRemote(ctx, "g2", token, "id.apps", "csecret"); },
       {"config", "create", "g2", "drive", "token=" + token, "scope=drive", "client_id=id.apps",
        "client_secret=csecret", "--non-interactive"}},
      {"s3, all settings",
       [&] {
         return CreateS3Remote(ctx, "s1", {"Other", "AK", "SK", "eu-1", "http://127.0.0.1:9"});
       },
       {"config", "create", "s1", "s3", "provider=Other", "env_auth=false", "access_key_id=AK", "secret_access_key=SK",
        "region=eu-1", "endpoint=http://127.0.0.1:9", "--non-interactive"}},
      {"s3, no region or endpoint",
       [&] {
         return CreateS3Remote(ctx, "s2", {"AWS", "AK", "SK", "", ""});
       },
       {"config", "create", "s2", "s3", "provider=AWS", "env_auth=false", "access_key_id=AK", "secret_access_key=SK",
        "--non-interactive"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = Calls().size();
    Status st = c.create();
    ASSERT_TRUE(st) << st.error().Message();
    auto calls = Calls();
    ASSERT_EQ(calls.size(), before + 2);
    EXPECT_EQ(calls[before], c.want);
    EXPECT_EQ(calls[before + 1], (Args{"listremotes"}));  // the remote must be listed afterwards
  }
}

// Contract line played: a failed `config create` explains itself on its last
// output line.
TEST_F(RemotesTest, CreateFailureQuotesTheLastLineAndNoSecret) {
  FailCommand("config create", "Error: something went wrong\nFatal error: could not save the remote");
  const Context ctx = Context::Background();
  const std::pair<const char*, std::function<Status()>> cases[] = {
      {"microsoft", [&] { return CreateRemote(ctx, "m", R"({"access_token":"SECRET-TOKEN"})", "d", "business"); }},
      {"google", [&] { return CreateDriveRemote(ctx, "g", R"({"access_token":"SECRET-TOKEN"})", "id", "SECRET-CS"); }},
      {"s3",
       [&] {
         return CreateS3Remote(ctx, "s", {"Other", "SECRET-AK", "SECRET-SK", "", ""});
       }},
  };
  for (const auto& [name, create] : cases) {
    SCOPED_TRACE(name);
    Status st = create();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "rclone config create: exit status 1: Fatal error: could not save the remote");
    EXPECT_EQ(st.error().Message().find("SECRET"), std::string::npos);
    const ExitStatus* status = As<ExitStatus>(st.error());
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->code, 1);
  }
}

TEST_F(RemotesTest, CreatedButNotListedIsNotCreated) {
  Setenv("FAKE_RCLONE_UNSAVED", "1");  // undone by the fixture
  Status st = CreateS3Remote(Context::Background(), "ghost", {"Other", "AK", "SK", "", ""});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "rclone config create: remote \"ghost\" was not saved");
}

TEST_F(RemotesTest, Delete) {
  AddRemote("a", {{"type", "alias"}});
  Status st = DeleteRemote(Context::Background(), "a");
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(Calls().back(), (Args{"config", "delete", "a"}));
  EXPECT_FALSE(HasRemote(Context::Background(), "a"));

  FailCommand("config delete", "Error: couldn't delete\nFatal error: config file is locked");
  st = DeleteRemote(Context::Background(), "b");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "rclone config delete: exit status 1: Fatal error: config file is locked");
}

}  // namespace
}  // namespace nimbrel::rclone
