/*
 * Tests listing, naming, creating and deleting remotes. Creation starts `rcd` with its password in
 * the environment and posts config/create to it. It then runs `listremotes` to confirm the remote
 * was saved. Calls records command lines, while RcCalls records remote-control requests rendered
 * as `config create` arguments. S3EndpointIn is tested directly on a dump string.
 */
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
  // Names come back without the trailing ":", the Windows line ends or the empty last line.
  EXPECT_EQ(*names, (Args{"a", "tsr-acct-1"}));
  EXPECT_EQ(Calls().back(), (Args{"listremotes"}));
  // HasRemote matches whole names, case-sensitively: neither "A" nor the prefix "tsr-acct" counts
  // as present.
  EXPECT_TRUE(HasRemote(Context::Background(), "a"));
  EXPECT_FALSE(HasRemote(Context::Background(), "A"));
  EXPECT_FALSE(HasRemote(Context::Background(), "tsr-acct"));
}

TEST_F(RemotesTest, FreeRemoteName) {
  // With no remotes, numbering starts at 1.
  auto first = FreeRemoteName(Context::Background(), "tsr-acct-");
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(*first, "tsr-acct-1");
  AddRemote("tsr-acct-1", {{"type", "onedrive"}});
  AddRemote("tsr-acct-3", {{"type", "onedrive"}});
  // The lowest unused number is taken, filling the gap at 2 instead of going past 3.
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
  // FreeRemoteName and HasRemote both depend on the listing. FreeRemoteName passes its error
  // through, while HasRemote answers false.
  auto free = FreeRemoteName(Context::Background(), "tsr-acct-");
  ASSERT_FALSE(free);
  EXPECT_EQ(free.error().Message(), "rclone listremotes: exit status 1");
  EXPECT_FALSE(HasRemote(Context::Background(), "a"));
}

// The remote control listens on loopback with port 0 so the system picks a free port, and it uses
// a fixed user. The password never appears among the arguments.
const Args kRcd = {"rcd", "--rc-addr", "127.0.0.1:0", "--rc-user", "nimbrel"};

// Contract line played: `rcd --rc-addr 127.0.0.1:0 --rc-user USER` with the
// password in RCLONE_RC_PASS serves config/create, which writes the remote.
// The settings travel in the request's body: no child's command line carries
// a token, key or client secret.
TEST_F(RemotesTest, CreateSendsSettingsToTheRemoteControlNeverOnACommandLine) {
  const std::string token =
      R"({"access_token":"SECRET-AT","refresh_token":"SECRET-RT","expiry":"2026-12-16T09:30:01Z"})";
  struct Case {
    const char* name;
    std::function<Status()> create;
    Args want;  // the config/create call as `config create` arguments
  };
  const Context ctx = Context::Background();
  // Microsoft remotes are onedrive with a drive id and type. Google with an empty client id omits
  // client settings and ignores the secret. S3 always sets env_auth=false and adds region and
  // endpoint only when they are non-empty.
  const Case cases[] = {
      {"microsoft",
       [&] { return CreateRemote(ctx, "m", token, "b!x", "documentLibrary"); },
       {"config", "create", "m", "onedrive", "token=" + token, "drive_id=b!x", "drive_type=documentLibrary"}},
      {"google, shared client",
       [&] { return CreateDriveRemote(ctx, "g1", token, "", "ignored"); },
       {"config", "create", "g1", "drive", "token=" + token, "scope=drive"}},
      {"google, own client",
       [&] { return CreateDriveRemote(ctx, "g2", token, "id.apps", "SECRET-CS"); },
       {"config", "create", "g2", "drive", "token=" + token, "scope=drive", "client_id=id.apps",
        "client_secret=SECRET-CS"}},
      {"s3, all settings",
       [&] {
         return CreateS3Remote(ctx, "s1", {"Other", "AK", "SECRET-SK", "eu-1", "http://127.0.0.1:9"});
       },
       {"config", "create", "s1", "s3", "provider=Other", "env_auth=false", "access_key_id=AK",
        "secret_access_key=SECRET-SK", "region=eu-1", "endpoint=http://127.0.0.1:9"}},
      {"s3, no region or endpoint",
       [&] {
         return CreateS3Remote(ctx, "s2", {"AWS", "AK", "SECRET-SK", "", ""});
       },
       {"config", "create", "s2", "s3", "provider=AWS", "env_auth=false", "access_key_id=AK",
        "secret_access_key=SECRET-SK"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = Calls().size();
    size_t rc_before = RcCalls().size();
    Status st = c.create();
    ASSERT_TRUE(st) << st.error().Message();
    auto calls = Calls();
    // Exactly two runs per create: the server, then the listing that confirms the save.
    ASSERT_EQ(calls.size(), before + 2);
    EXPECT_EQ(calls[before], kRcd);
    EXPECT_EQ(calls[before + 1], (Args{"listremotes"}));  // the remote must be listed afterwards
    // The server answered the call: it came with the run's password.
    auto rc = RcCalls();
    ASSERT_EQ(rc.size(), rc_before + 1);
    EXPECT_EQ(rc.back(), c.want);
    EXPECT_TRUE(HasRemote(ctx, c.want[2]));
  }
  // Every command line run across all the cases is checked, not just the last one.
  for (const auto& call : Calls()) {
    for (const auto& arg : call) EXPECT_EQ(arg.find("SECRET"), std::string::npos) << arg;
  }
}

// Contract line played: a refused config/create explains itself in the
// answer's "error", beside a copy of the input; only the error is quoted.
TEST_F(RemotesTest, CreateFailureQuotesTheErrorAndNoSecret) {
  // config/create is refused with two lines of text, and only the last line is quoted; no input
  // setting appears in the message.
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
    EXPECT_EQ(st.error().Message(), "rclone config create: Fatal error: could not save the remote");
    EXPECT_EQ(st.error().Message().find("SECRET"), std::string::npos);
  }
}

// Contract line played: an rclone whose remote control does not start ends
// with an error on its last line.
TEST_F(RemotesTest, ServerThatDoesNotStart) {
  // When rcd itself fails, the create error carries the exit status and the last standard-error
  // line, and As finds an ExitStatus with code 1.
  FailCommand("rcd", "Error: unknown command \"rcd\" for \"rclone\"");
  Status st = CreateS3Remote(Context::Background(), "s", {"Other", "AK", "SECRET-SK", "", ""});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "rclone config create: exit status 1: Error: unknown command \"rcd\" for \"rclone\"");
  const ExitStatus* status = As<ExitStatus>(st.error());
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->code, 1);
}

TEST_F(RemotesTest, CreatedButNotListedIsNotCreated) {
  // The variable makes config/create report success without saving. The follow-up listing then
  // lacks the remote, so the create is reported as failed.
  Setenv("FAKE_RCLONE_UNSAVED", "1");  // undone by the fixture
  Status st = CreateS3Remote(Context::Background(), "ghost", {"Other", "AK", "SK", "", ""});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "rclone config create: remote \"ghost\" was not saved");
}

TEST_F(RemotesTest, Delete) {
  AddRemote("a", {{"type", "alias"}});
  Status st = DeleteRemote(Context::Background(), "a");
  ASSERT_TRUE(st) << st.error().Message();
  // Deletion passes the name after "--", so a name beginning with '-' is not taken as a flag.
  EXPECT_EQ(Calls().back(), (Args{"config", "delete", "--", "a"}));
  EXPECT_FALSE(HasRemote(Context::Background(), "a"));

  // A failed delete quotes only the last standard-error line after the exit status, as other
  // commands do.
  FailCommand("config delete", "Error: couldn't delete\nFatal error: config file is locked");
  st = DeleteRemote(Context::Background(), "b");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "rclone config delete: exit status 1: Fatal error: config file is locked");
}

}  // namespace
}  // namespace nimbrel::rclone

namespace nimbrel::rclone {
namespace {

// The endpoint an S3 remote reaches, read from rclone's configuration dump.
TEST(S3EndpointTest, FromTheRemotesSettings) {
  // Besides S3 remotes, the dump holds a onedrive remote and a section that is not an object.
  const std::string dump = R"({
    "minio": {"type": "s3", "provider": "Minio", "endpoint": "http://127.0.0.1:4568", "secret_access_key": "x"},
    "aws": {"type": "s3", "provider": "AWS", "region": "eu-west-1"},
    "aws-any": {"type": "s3", "provider": "AWS"},
    "aws-odd": {"type": "s3", "provider": "AWS", "region": "evil.example.com/x"},
    "other": {"type": "s3", "provider": "Other"},
    "od": {"type": "onedrive", "token": "{}"},
    "odd": "not a section"
  })";
  // An explicit endpoint wins. For AWS, the host is built from the region, or is the global one
  // when the region is absent or not a plain region name. Provider Other and non-S3 remotes give
  // an empty endpoint.
  const struct {
    const char* remote;
    const char* want;
  } cases[] = {
      {"minio", "http://127.0.0.1:4568"},
      {"aws", "https://s3.eu-west-1.amazonaws.com"},
      {"aws-any", "https://s3.amazonaws.com"},
      {"aws-odd", "https://s3.amazonaws.com"},
      {"other", ""},
      {"od", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remote);
    auto got = S3EndpointIn(dump, c.remote);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
  // A missing remote, a section that is not an object, a dump that is not an object and broken
  // JSON are errors, unlike an empty endpoint.
  EXPECT_FALSE(S3EndpointIn(dump, "missing"));
  EXPECT_FALSE(S3EndpointIn(dump, "odd"));
  EXPECT_FALSE(S3EndpointIn("[]", "minio"));
  EXPECT_FALSE(S3EndpointIn("{", "minio"));
}

}  // namespace
}  // namespace nimbrel::rclone
