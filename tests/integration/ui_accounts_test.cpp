// Accounts, browser sign-ins and S3 storage through the application object's
// own flows: the browser sign-ins against the stand-in rclone and the fake
// Graph and Google services, S3 storage against s3rver and Debian's rclone
// with a configuration of its own, and the start-up check.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>

#include "base/clock.h"
#include "base/paths.h"
#include "base/process.h"
#include "config/config.h"
#include "rclone/test_support.h"
#include "real_rclone.h"
#include "s3rver.h"
#include "support/fake_google.h"
#include "support/fake_graph.h"
#include "ui/app.h"

namespace nimbrel::ui {
namespace {

using namespace std::chrono_literals;
using rclone::testing::ScopedEnv;
using rclone::testing::TempFolder;

template <class Pred>
bool waitFor(Pred pred, std::chrono::milliseconds bound = 30s) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

// The settings folder of a test and an application object without a window.
struct Headless {
  TempFolder home;
  // Set by Start, so that helpers started before it (s3rver) find the real
  // home folder.
  std::optional<ScopedEnv> xdg, home_env;
  std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();
  std::unique_ptr<App> app;

  void Start(config::Config cfg = {}) {
    xdg.emplace("XDG_CONFIG_HOME", PathText(home.path() / "config"));
    home_env.emplace("HOME", PathText(home.path()));
    ASSERT_TRUE(config::Save(cfg));
    auto log = std::make_shared<Logger>(Level::kDebug, std::vector<std::shared_ptr<LogSink>>{sink});
    app = std::make_unique<App>("0.3.3", log, std::move(cfg));
    app->buildContent();
  }
  // Reads the App's state as the UI thread sees it.
  template <class Fn>
  auto ui(Fn fn) {
    auto lock = app->lockUi();
    return fn(*app);
  }
  config::Config Saved() {
    auto c = config::Load();
    EXPECT_TRUE(c) << c.error().Message();
    return c ? *c : config::Config{};
  }
  std::string Log() { return sink->Text(); }
};

// ---- Browser sign-in: the stand-in rclone, fake Graph and Google ----

constexpr const char* kTokenOut =
    "Paste the following into your remote machine --->\n"
    R"({"access_token":"good-token","token_type":"Bearer","refresh_token":"r","expiry":"2099-01-01T00:00:00Z"})"
    "\n<---End paste\n";
constexpr const char* kGoogleTokenOut =
    "Paste the following into your remote machine --->\n"
    R"({"access_token":"google-token","token_type":"Bearer","refresh_token":"r","expiry":"2099-01-01T00:00:00Z"})"
    "\n<---End paste\n";

class SignInTest : public rclone::testing::FakeRcloneTest {
 protected:
  void SetUp() override {
    FakeRcloneTest::SetUp();
    graph_.SetMe({{"id", "user-1"}, {"displayName", "Ada \xF0\x9F\x9A\x80 Lovelace"}, {"mail", "ada@example.com"}});
    graph_.AddDrive("b!drive1");
    graph_.SetMyDrive("b!drive1");
    SetState("authorize.out", kTokenOut);
  }

  // Runs a sign-in to its end (the add buttons come back).
  void signIn(const std::string& kind) {
    h_.ui([&](App& a) {
      a.startSignIn(kind);
      return 0;
    });
    ASSERT_TRUE(waitFor([&] { return h_.ui([](App& a) { return !a.authCancel && a.signCard.microsoft_enabled; }); }));
  }

  std::vector<std::vector<std::string>> callsOf(const std::string& first, const std::string& second = "") {
    std::vector<std::vector<std::string>> out;
    for (auto& c : Calls()) {
      if (!c.empty() && c[0] == first && (second.empty() || (c.size() > 1 && c[1] == second))) out.push_back(c);
    }
    return out;
  }

  support::FakeGraph graph_;
  support::FakeGoogle google_;
  ScopedEnv graph_env_{"NIMBREL_GRAPH_ENDPOINT", graph_.root()};
  ScopedEnv google_env_{"NIMBREL_GOOGLE_ENDPOINT", google_.root()};
  Headless h_;
};

TEST_F(SignInTest, MicrosoftNewAccountThenTheSameUserAgain) {
  ASSERT_NO_FATAL_FAILURE(h_.Start());
  ASSERT_NO_FATAL_FAILURE(signIn("microsoft"));
  config::Account want{
      .ID = "user-1", .Name = "Ada Lovelace", .Email = "ada@example.com", .Remote = "tsr-acct-1", .Kind = "microsoft"};
  EXPECT_EQ(h_.Saved().Accounts, std::vector<config::Account>{want});
  auto creates = callsOf("config", "create");
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_EQ(creates[0][2], "tsr-acct-1");
  EXPECT_EQ(creates[0][3], "onedrive");
  EXPECT_TRUE(creates[0][4].starts_with("token={\"access_token\":\"good-token\"")) << creates[0][4];
  EXPECT_EQ(creates[0][5], "drive_id=b!drive1");
  EXPECT_EQ(creates[0][6], "drive_type=documentLibrary");
  // The user goes on to the wizard with the account chosen; the address
  // rclone printed can be reopened until the sign-in ends.
  h_.ui([&](App& a) {
    EXPECT_EQ(a.page, "add");
    EXPECT_EQ(a.addAccount, "user-1");
    EXPECT_EQ(a.addStep, 1) << "on to the Folder step";
    EXPECT_EQ(a.authURL, "http://127.0.0.1:53682/auth?state=fake-state");
    EXPECT_FALSE(a.signCard.visible);
    EXPECT_EQ(a.acctBox.size(), 1u);
    return 0;
  });
  EXPECT_NE(h_.Log().find("account signed in"), std::string::npos);

  // The same user again, with a drive on the account: its remote is made
  // anew under the same name, one record stays.
  {
    std::lock_guard<std::mutex> lock(h_.app->mu);
    h_.app->cfg.Profiles = std::vector<config::Profile>{{.Label = "Team", .Backend = "graph", .Account = "user-1"}};
    h_.app->acctStatus["user-1"] = "sign-in expired, add the account again";
  }
  ASSERT_NO_FATAL_FAILURE(signIn("microsoft"));
  const config::Config saved = h_.Saved();
  EXPECT_EQ(saved.Accounts, std::vector<config::Account>{want});
  ASSERT_TRUE(saved.Profiles);
  EXPECT_EQ(saved.Profiles->size(), 1u);
  EXPECT_EQ(callsOf("config", "delete").size(), 1u);
  creates = callsOf("config", "create");
  ASSERT_EQ(creates.size(), 2u);
  EXPECT_EQ(creates[1][2], "tsr-acct-1");
  h_.ui([&](App& a) {
    EXPECT_EQ(a.acctStatus.count("user-1"), 0u) << "a new sign-in clears the problem";
    return 0;
  });

  // Another user gets the next free remote name.
  graph_.SetMe({{"id", "user-2"}, {"displayName", ""}, {"userPrincipalName", "bo@example.com"}});
  ASSERT_NO_FATAL_FAILURE(signIn("microsoft"));
  const auto two = h_.Saved().Accounts;
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[1].Remote, "tsr-acct-2");
  EXPECT_EQ(two[1].Name, "bo@example.com");
}

TEST_F(SignInTest, GoogleWithTheUsersOwnClient) {
  config::Config cfg;
  cfg.GoogleClientID = "123-abc.apps.googleusercontent.com";
  cfg.GoogleClientSecret = "GOCSPX-very-secret";
  ASSERT_NO_FATAL_FAILURE(h_.Start(cfg));
  SetState("authorize.out", kGoogleTokenOut);
  ASSERT_NO_FATAL_FAILURE(signIn("google"));
  auto auth = callsOf("authorize");
  ASSERT_EQ(auth.size(), 1u);
  EXPECT_EQ(auth[0], (std::vector<std::string>{"authorize", "drive", "123-abc.apps.googleusercontent.com",
                                               "GOCSPX-very-secret"}));
  auto creates = callsOf("config", "create");
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_EQ(creates[0][3], "drive");
  EXPECT_NE(std::find(creates[0].begin(), creates[0].end(), "client_id=123-abc.apps.googleusercontent.com"),
            creates[0].end());
  auto accounts = h_.Saved().Accounts;
  ASSERT_EQ(accounts.size(), 1u);
  EXPECT_EQ(
      accounts[0],
      (config::Account{
          .ID = "google-0123", .Name = "Ada", .Email = "ada@example.com", .Remote = "tsr-acct-1", .Kind = "google"}));
  EXPECT_EQ(h_.Log().find("GOCSPX-very-secret"), std::string::npos) << "the client secret is never logged";
}

TEST_F(SignInTest, FailedIdentificationLeavesNoRemote) {
  struct Case {
    const char* kind;
    const char* error_start;
  };
  const Case cases[] = {{"microsoft", "who am I: graph: 500"}, {"google", "who am I: google drive: Unauthorized"}};
  graph_.FailAlways("/v1.0/me", 500);
  google_.token = "another-token";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    Headless h;
    ASSERT_NO_FATAL_FAILURE(h.Start());
    h.ui([&](App& a) {
      a.startSignIn(c.kind);
      return 0;
    });
    ASSERT_TRUE(waitFor([&] { return h.ui([](App& a) { return !a.authCancel; }); }));
    EXPECT_NE(h.Log().find(std::string("level=ERROR msg=ui err=\"") + c.error_start), std::string::npos) << h.Log();
    EXPECT_TRUE(callsOf("config", "create").empty());
    EXPECT_TRUE(h.Saved().Accounts.empty());
    h.ui([](App& a) {
      EXPECT_FALSE(a.signCard.visible) << "an error shows in a dialog, not in the card";
      EXPECT_TRUE(a.signCard.microsoft_enabled && a.signCard.google_enabled && a.signCard.s3_enabled);
      return 0;
    });
  }
}

TEST_F(SignInTest, CancelAndTheTenMinuteLimit) {
  SetState("authorize.wait", "");
  ManualClock clock;
  ASSERT_NO_FATAL_FAILURE(h_.Start());
  h_.app->signInClock = &clock;

  // Cancel: rclone is ended, the card says so and the buttons come back.
  h_.ui([](App& a) {
    a.startSignIn("microsoft");
    EXPECT_EQ(a.signCard.text, model::kWaitingText);
    EXPECT_FALSE(a.signCard.microsoft_enabled || a.signCard.google_enabled || a.signCard.s3_enabled);
    // A second start while one runs does nothing.
    a.startSignIn("google");
    return 0;
  });
  ASSERT_TRUE(waitFor([&] { return h_.ui([](App& a) { return a.signCard.reopen_visible; }); }));
  h_.ui([](App& a) {
    a.cancelSignIn();
    return 0;
  });
  ASSERT_TRUE(waitFor([&] { return h_.ui([](App& a) { return !a.authCancel; }); }));
  h_.ui([](App& a) {
    EXPECT_EQ(a.signCard.text, "Sign-in cancelled.");
    EXPECT_TRUE(a.signCard.visible);
    EXPECT_FALSE(a.signCard.reopen_visible);
    EXPECT_TRUE(a.signCard.microsoft_enabled && a.signCard.google_enabled && a.signCard.s3_enabled);
    return 0;
  });
  EXPECT_EQ(callsOf("authorize").size(), 1u);

  // The limit, on the injected clock: nothing at 9:59, the timed-out text
  // at 10:00.
  h_.ui([](App& a) {
    a.startSignIn("microsoft");
    return 0;
  });
  ASSERT_TRUE(waitFor([&] { return clock.Sleepers() == 1; }));
  clock.Advance(10min - 1s);
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(h_.ui([](App& a) { return static_cast<bool>(a.authCancel); }));
  clock.Advance(1s);
  ASSERT_TRUE(waitFor([&] { return h_.ui([](App& a) { return !a.authCancel; }); }));
  h_.ui([](App& a) {
    EXPECT_EQ(a.signCard.text, "Sign-in timed out after 10 minutes. Try again.");
    EXPECT_TRUE(a.signCard.visible);
    EXPECT_TRUE(a.signCard.microsoft_enabled);
    return 0;
  });
  EXPECT_TRUE(h_.Saved().Accounts.empty());
}

TEST_F(SignInTest, GoogleClientBothOrNeither) {
  ASSERT_NO_FATAL_FAILURE(h_.Start());
  int next = 0;
  h_.ui([&](App& a) {
    a.continueGoogleClient("123-abc.apps.googleusercontent.com", "  ", [&] { ++next; });
    return 0;
  });
  EXPECT_EQ(next, 0);
  EXPECT_NE(h_.Log().find("enter both the client ID and the client secret, or neither"), std::string::npos);
  EXPECT_TRUE(h_.Saved().GoogleClientID.empty());

  // Both blank: stored as empty, the sign-in goes on with the shared key.
  h_.ui([&](App& a) {
    a.continueGoogleClient(" ", "", [&] { ++next; });
    return 0;
  });
  EXPECT_EQ(next, 1);
  EXPECT_TRUE(h_.Saved().GoogleClientID.empty());

  h_.ui([&](App& a) {
    a.continueGoogleClient(" 123-abc.apps.googleusercontent.com ", " GOCSPX-s ", [&] { ++next; });
    return 0;
  });
  EXPECT_EQ(next, 2);
  const config::Config saved = h_.Saved();
  EXPECT_EQ(saved.GoogleClientID, "123-abc.apps.googleusercontent.com");
  EXPECT_EQ(saved.GoogleClientSecret, "GOCSPX-s");
}

// ---- Start-up check and the adoption of an earlier sign-in ----

TEST_F(SignInTest, StartUpCheckMarksExpiredSignInsAndAdoptsTheLegacyRemote) {
  // No accounts and an earlier version's "tsr-auth": adopted, and every
  // Microsoft drive without an account gets it.
  AddRemote(
      "tsr-auth",
      {{"type", "onedrive"},
       {"token",
        R"({"access_token":"good-token","token_type":"Bearer","refresh_token":"r","expiry":"2099-01-01T00:00:00Z"})"}});
  config::Config cfg;
  cfg.Profiles = std::vector<config::Profile>{
      {.Label = "Team", .Backend = "graph"},
      {.Label = "Other", .Backend = "graph", .Account = "someone"},
      {.Label = "Photos", .Backend = "rclone"},
  };
  ASSERT_NO_FATAL_FAILURE(h_.Start(cfg));
  h_.app->loadAccounts();
  config::Config saved = h_.Saved();
  ASSERT_EQ(saved.Accounts.size(), 1u);
  EXPECT_EQ(
      saved.Accounts[0],
      (config::Account{
          .ID = "user-1", .Name = "Ada \xF0\x9F\x9A\x80 Lovelace", .Email = "ada@example.com", .Remote = "tsr-auth"}));
  EXPECT_EQ((*saved.Profiles)[0].Account, "user-1");
  EXPECT_EQ((*saved.Profiles)[1].Account, "someone");
  EXPECT_EQ((*saved.Profiles)[2].Account, "");
  EXPECT_NE(h_.Log().find("adopted existing sign-in as account"), std::string::npos);
  h_.ui([](App& a) {
    EXPECT_EQ(a.acctBox.size(), 1u);
    EXPECT_EQ(a.acctBox[0].status, "Microsoft 365 · 1 drive · signed in");
    return 0;
  });

  // A token that cannot be refreshed: the account stays, marked.
  AddRemote("tsr-auth", {{"type", "onedrive"}, {"token", R"({"access_token":"old","expiry":"2020-01-01T00:00:00Z"})"}});
  FailCommand("about", "Failed to refresh token: invalid_grant");
  h_.app->loadAccounts();
  h_.ui([](App& a) {
    EXPECT_EQ(a.acctBox.size(), 1u);
    EXPECT_EQ(a.acctBox[0].status, "Microsoft 365 · 1 drive · sign-in expired, add the account again");
    return 0;
  });
  EXPECT_EQ(h_.Saved().Accounts.size(), 1u);
}

TEST_F(SignInTest, LegacyRemoteThatCannotBeUsedIsLeftAlone) {
  AddRemote("tsr-auth", {{"type", "onedrive"}});
  ASSERT_NO_FATAL_FAILURE(h_.Start());
  h_.app->loadAccounts();
  EXPECT_TRUE(h_.Saved().Accounts.empty());
  EXPECT_NE(h_.Log().find("legacy sign-in unusable"), std::string::npos) << h_.Log();
}

TEST(RcloneMissingTest, DisablesTheAddButtons) {
  Headless h;
  ASSERT_NO_FATAL_FAILURE(h.Start());
  // This machine has rclone in /usr/bin: the search is what a machine
  // without it answers.
  h.app->findRclone = []() -> Result<std::filesystem::path> { return Fail(rclone::kNotInstalled); };
  h.app->loadAccounts();
  h.ui([](App& a) {
    EXPECT_TRUE(a.signCard.visible);
    EXPECT_EQ(a.signCard.text, "rclone is not installed (apt install rclone)");
    EXPECT_FALSE(a.signCard.microsoft_enabled || a.signCard.google_enabled || a.signCard.s3_enabled);
    // The welcome page's buttons lead here and start nothing.
    a.startFirstAccount("microsoft");
    EXPECT_EQ(a.page, "accounts");
    EXPECT_FALSE(static_cast<bool>(a.authCancel));
    EXPECT_EQ(a.signCard.text, "rclone is not installed (apt install rclone)");
    return 0;
  });
}

// ---- S3 storage: s3rver and Debian's rclone ----

class S3StorageTest : public rclone::testing::RealRcloneTest {
 protected:
  void SetUp() override {
    RealRcloneTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(s3_.Start(tmp_.path() / "s3", {"media"}));
    ASSERT_NO_FATAL_FAILURE(h_.Start());
  }
  model::S3Form minio(const std::string& bucket = "") {
    return {.name = "Backups",
            .service = 5,
            .access_key = "S3RVER",
            .secret_key = "S3RVER",
            .region = "us-east-1",
            .endpoint = s3_.Endpoint(),
            .bucket = bucket};
  }
  // Connects through the dialog's action and waits for the end.
  // Every connection ends with a record: the account added, or the error
  // shown.
  void connect(const model::S3Form& form) {
    const size_t before = ends();
    h_.ui([&](App& a) {
      a.connectS3(form);
      return 0;
    });
    ASSERT_TRUE(waitFor([&] { return ends() > before; }));
    h_.ui([](App& a) {
      EXPECT_TRUE(a.signCard.s3_enabled);
      EXPECT_FALSE(a.signCard.visible);
      return 0;
    });
  }
  size_t ends() {
    size_t n = 0;
    for (const std::string& r : h_.sink->Records()) {
      if (r.find("msg=\"s3 storage added\"") != std::string::npos || r.find("msg=ui ") != std::string::npos) ++n;
    }
    return n;
  }
  std::vector<std::string> remotes() {
    auto r = rclone::ListRemotes(Context::Background());
    EXPECT_TRUE(r);
    return r ? *r : std::vector<std::string>{};
  }

  integration::S3Server s3_;
  Headless h_;
};

TEST_F(S3StorageTest, ConnectListRemoveAndKeepTheKeysOutOfSettingsAndLogs) {
  model::S3Form form = minio();
  form.secret_key = "S3RVER";
  ASSERT_NO_FATAL_FAILURE(connect(form));
  const std::string port = std::to_string(s3_.Port());
  config::Config saved = h_.Saved();
  ASSERT_EQ(saved.Accounts.size(), 1u) << h_.Log();
  EXPECT_EQ(saved.Accounts[0], (config::Account{.ID = "s3-tsr-acct-1",
                                                .Name = "Backups",
                                                .Remote = "tsr-acct-1",
                                                .Kind = "s3",
                                                .Detail = "MinIO · 127.0.0.1:" + port + " · us-east-1"}));
  EXPECT_EQ(remotes(), std::vector<std::string>{"tsr-acct-1"});
  h_.ui([&](App& a) {
    EXPECT_EQ(a.page, "add");
    EXPECT_EQ(a.addAccount, "s3-tsr-acct-1");
    EXPECT_EQ(a.addStep, 1);
    EXPECT_EQ(a.acctBox.size(), 1u);
    if (a.acctBox.empty()) return 0;
    EXPECT_EQ(a.acctBox[0].subtitle, "MinIO · 127.0.0.1:" + port + " · us-east-1");
    EXPECT_EQ(a.acctBox[0].status, "S3 storage · 0 drives · connected");
    return 0;
  });
  EXPECT_NE(h_.Log().find("s3 storage added"), std::string::npos);
  // The keys went to rclone only.
  auto settings_path = config::Path();
  ASSERT_TRUE(settings_path);
  const std::string settings_text = support::ReadFile(*settings_path);
  EXPECT_EQ(settings_text.find("S3RVER"), std::string::npos) << settings_text;
  EXPECT_EQ(h_.Log().find("S3RVER"), std::string::npos) << h_.Log();

  // The start-up check passes while the service runs.
  h_.app->loadAccounts();
  EXPECT_EQ(h_.ui([](App& a) { return a.acctBox[0].status; }), "S3 storage · 0 drives · connected");

  // Removing it: the remote and the record go, the drive stays.
  {
    std::lock_guard<std::mutex> lock(h_.app->mu);
    h_.app->cfg.Profiles = std::vector<config::Profile>{
        {.Label = "Media", .Backend = "rclone", .Account = "s3-tsr-acct-1", .Remote = "tsr-acct-1"}};
  }
  h_.app->signOut(saved.Accounts[0]);
  EXPECT_TRUE(remotes().empty());
  saved = h_.Saved();
  EXPECT_TRUE(saved.Accounts.empty());
  ASSERT_TRUE(saved.Profiles);
  ASSERT_EQ(saved.Profiles->size(), 1u);
  EXPECT_EQ(saved.RemoteFor("s3-tsr-acct-1"), "") << "its drive reads as signed out";
  EXPECT_NE(h_.Log().find("account removed"), std::string::npos);
  EXPECT_TRUE(h_.ui([](App& a) { return a.acctBox.empty(); }));
}

TEST_F(S3StorageTest, FailuresLeaveNothingBehind) {
  struct Case {
    const char* name;
    model::S3Form form;
    std::string error_start;
  };
  model::S3Form wrong_keys = minio("media");
  wrong_keys.access_key = "NOT-A-KEY";
  wrong_keys.secret_key = "not-the-key";
  model::S3Form no_bucket = minio("missing-bucket");
  model::S3Form wasabi{.service = 1, .access_key = "S3RVER", .secret_key = "S3RVER"};
  const Case cases[] = {
      {"keys that cannot list the bucket", wrong_keys, "could not list media: rclone: "},
      {"a bucket that does not exist", no_bucket, "could not list missing-bucket: rclone: "},
      {"Wasabi without an endpoint", wasabi, "Wasabi needs an endpoint URL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(connect(c.form));
    EXPECT_NE(h_.Log().find("msg=ui err=\"" + c.error_start), std::string::npos) << h_.Log();
    EXPECT_TRUE(remotes().empty());
    EXPECT_TRUE(h_.Saved().Accounts.empty());
    EXPECT_EQ(h_.Log().find("not-the-key"), std::string::npos);
  }
}

TEST_F(S3StorageTest, StartUpCheckOfAServiceThatIsDown) {
  ASSERT_NO_FATAL_FAILURE(connect(minio("media")));
  ASSERT_EQ(h_.Saved().Accounts.size(), 1u) << h_.Log();
  EXPECT_EQ(h_.Saved().Accounts[0].Root, "media");
  // A second service on another port, stopped: the check cannot reach it.
  {
    std::lock_guard<std::mutex> lock(h_.app->mu);
    h_.app->cfg.Accounts[0].Remote = "down";
  }
  Rclone({"config", "create", "down", "s3", "provider=Minio", "env_auth=false", "access_key_id=S3RVER",
          "secret_access_key=S3RVER", "endpoint=http://127.0.0.1:1", "--non-interactive"});
  h_.app->loadAccounts();
  const std::string status = h_.ui([](App& a) { return a.acctBox[0].status; });
  EXPECT_TRUE(status.starts_with("S3 storage · 0 drives · cannot reach the storage: ")) << status;
}

// ---- Through the window: the program under Xvfb, clicked with xdotool ----

namespace window {

std::string need(const std::string& program, const std::string& package) {
  auto p = LookPath(program);
  if (!p) {
    ADD_FAILURE() << program << " is missing: install the Debian package " << package << " (scripts/setup does)";
    return "";
  }
  return PathText(*p);
}

// The window sits at the screen's origin (there is no window manager), so
// the places below are the window's own, taken from its screenshots.
struct Point {
  int x, y;
};
constexpr Point kWelcomeGoogle{550, 535};
constexpr Point kWelcomeS3{720, 535};
// The S3 dialog.
constexpr Point kName{540, 176};
constexpr Point kService{540, 230};
constexpr Point kAccessKey{540, 284};
constexpr Point kSecretKey{540, 338};
constexpr Point kRegion{540, 392};
constexpr Point kEndpoint{540, 446};
constexpr Point kBucket{540, 518};
constexpr Point kConnect{585, 592};
constexpr Point kWasabi{540, 304};  // the service list, unscrolled
constexpr Point kMinio{540, 382};   // the service list, scrolled to its end
// The accounts page without accounts, and the sidebar.
constexpr Point kAccountsS3{720, 328};
constexpr Point kSidebarAccounts{82, 242};

class AccountsWindowTest : public rclone::testing::RealRcloneTest {
 protected:
  void SetUp() override {
    RealRcloneTest::SetUp();
    xdotool_ = need("xdotool", "xdotool");
    ASSERT_FALSE(xdotool_.empty());
    const std::string xvfb = need("Xvfb", "xvfb");
    ASSERT_FALSE(xvfb.empty());
    Command cmd{xvfb, {"-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset"}};
    cmd.stdout_mode = Stream::kPipe;
    auto p = Process::Start(Context::Background(), cmd);
    ASSERT_TRUE(p) << p.error().Message();
    xvfb_ = std::move(*p);
    auto line = xvfb_->ReadStdoutLine();
    ASSERT_TRUE(line && !line->empty()) << "Xvfb did not say its display";
    display_ = ":" + *line;
    shots_ = support::BuildDir() / "ui-screenshots";
    std::filesystem::create_directories(shots_);
  }
  void TearDown() override {
    if (app_) {
      app_->Terminate();
      if (!waitFor([&] { return app_->TryWait().has_value(); }, 20s)) app_->Kill();
      app_->Wait();
    }
    if (drain_.joinable()) drain_.join();
    if (HasFailure()) std::cerr << "program's standard error:\n" << stderr_;
    if (xvfb_) xvfb_->Kill();
  }

  void startApp(const std::vector<std::string>& args, const std::string& theme = "Adwaita") {
    Command cmd{PathText(support::BuildDir() / "nimbrel"), args};
    cmd.set_env["DISPLAY"] = display_;
    cmd.set_env["HOME"] = PathText(tmp_.path());
    cmd.set_env["XDG_CONFIG_HOME"] = PathText(tmp_.path() / "config");
    cmd.set_env["NIMBREL_UI_TEXT_DUMP"] = PathText(tmp_.path() / "texts.txt");
    cmd.set_env["NIMBREL_PROBE_ADDR"] = "127.0.0.1:1";
    cmd.set_env["GTK_THEME"] = theme;
    cmd.set_env["ASAN_OPTIONS"] = "detect_leaks=0";
    // No session bus: the window without a tray.
    cmd.unset_env = {"WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"};
    cmd.stderr_mode = Stream::kPipe;
    auto p = Process::Start(Context::Background(), cmd);
    ASSERT_TRUE(p) << p.error().Message();
    app_ = std::move(*p);
    drain_ = std::thread([this] {
      while (auto line = app_->ReadStderrLine()) {
        std::lock_guard<std::mutex> lock(mu_);
        stderr_ += *line + "\n";
      }
    });
  }
  std::string texts() { return support::ReadFile(tmp_.path() / "texts.txt"); }
  bool shows(const std::string& text) { return texts().find(text) != std::string::npos; }
  bool await(const std::string& text) {
    return waitFor([&] { return shows(text); });
  }
  std::string log() {
    std::lock_guard<std::mutex> lock(mu_);
    return stderr_;
  }

  void xdotool(std::vector<std::string> args) {
    Command cmd{xdotool_, std::move(args)};
    cmd.set_env["DISPLAY"] = display_;
    auto out = nimbrel::Run(Context::Background(), cmd);
    ASSERT_TRUE(out && out->status.Success());
  }
  void click(Point p) {
    xdotool({"mousemove", std::to_string(p.x), std::to_string(p.y), "click", "1"});
    // A frame to take the click in.
    std::this_thread::sleep_for(150ms);
  }
  void type(Point field, const std::string& text) {
    click(field);
    xdotool({"type", "--delay", "20", text});
  }
  void screenshot(const std::string& name) {
    const std::string import = need("import", "imagemagick");
    if (import.empty()) return;
    // Two frames, so that what was asked for is drawn.
    std::this_thread::sleep_for(300ms);
    const auto file = shots_ / (name + ".png");
    Command cmd{import, {"-window", "root", "-crop", "960x680+0+0", PathText(file)}};
    cmd.set_env["DISPLAY"] = display_;
    auto out = nimbrel::Run(Context::Background(), cmd);
    EXPECT_TRUE(out && out->status.Success());
  }

  std::string xdotool_;
  std::unique_ptr<Process> xvfb_;
  std::string display_;
  std::filesystem::path shots_;
  std::unique_ptr<Process> app_;
  std::thread drain_;
  std::mutex mu_;
  std::string stderr_;
};

TEST_F(AccountsWindowTest, S3StorageThroughTheWindow) {
  integration::S3Server s3;
  ASSERT_NO_FATAL_FAILURE(s3.Start(tmp_.path() / "s3", {"media"}));
  ASSERT_NO_FATAL_FAILURE(startApp({"tray"}));
  ASSERT_TRUE(await("Add S3 storage\xE2\x80\xA6")) << texts();

  // From the welcome page: the dialog over the accounts page.
  click(kWelcomeS3);
  ASSERT_TRUE(await("Keys are stored in rclone's configuration on this computer")) << texts();
  EXPECT_TRUE(shows("Leave blank for Amazon S3"));
  screenshot("light-accounts-s3-dialog");

  // Wasabi without an endpoint: refused, nothing created.
  click(kService);
  screenshot("light-accounts-s3-services");
  click(kWasabi);
  ASSERT_TRUE(await("Required for Wasabi")) << texts();
  type(kAccessKey, "S3RVER");
  click(kConnect);
  ASSERT_TRUE(await("Wasabi needs an endpoint URL")) << texts();
  screenshot("light-accounts-s3-endpoint-error");
  // A key that reaches the window while the dialog is still settling can be lost: press again until it closes.
  ASSERT_TRUE(waitFor([&] {
    xdotool({"key", "Escape"});
    return waitFor([&] { return !shows("Wasabi needs an endpoint URL"); }, 2s);
  })) << texts();
  EXPECT_TRUE(rclone::ListRemotes(Context::Background())->empty());

  // MinIO with s3rver's endpoint and keys, from the accounts page.
  ASSERT_TRUE(await("No accounts yet")) << texts();
  click(kAccountsS3);
  ASSERT_TRUE(await("Keys are stored in rclone's configuration on this computer")) << texts();
  click(kService);
  // The list scrolls: to its end, where MinIO is the last but one.
  xdotool({"mousemove", "540", "340", "click", "--repeat", "5", "5"});
  std::this_thread::sleep_for(300ms);
  click(kMinio);
  ASSERT_TRUE(await("Required for MinIO")) << texts();
  type(kName, "Backups");
  type(kAccessKey, "S3RVER");
  type(kSecretKey, "S3RVER");
  type(kRegion, "us-east-1");
  type(kEndpoint, s3.Endpoint());
  screenshot("light-accounts-s3-filled");
  click(kConnect);
  // On to the wizard with the new account chosen.
  ASSERT_TRUE(waitFor([&] { return log().find("s3 storage added") != std::string::npos; })) << log();
  EXPECT_TRUE(waitFor([&] { return shows("Add drive"); })) << texts();
  screenshot("light-accounts-s3-wizard");
  EXPECT_EQ(*rclone::ListRemotes(Context::Background()), std::vector<std::string>{"tsr-acct-1"});
  const std::string settings = support::ReadFile(tmp_.path() / "config" / "Nimbrel" / "config.json");
  EXPECT_NE(settings.find("s3-tsr-acct-1"), std::string::npos) << settings;
  EXPECT_EQ(settings.find("S3RVER"), std::string::npos) << settings;
  EXPECT_EQ(log().find("S3RVER"), std::string::npos);

  // The accounts page lists it, connected.
  click(kSidebarAccounts);
  const std::string detail = "MinIO \xC2\xB7 127.0.0.1:" + std::to_string(s3.Port()) + " \xC2\xB7 us-east-1";
  ASSERT_TRUE(await(detail)) << texts();
  EXPECT_TRUE(shows("S3 storage \xC2\xB7 0 drives \xC2\xB7 connected"));
  EXPECT_TRUE(shows("Remove"));
  screenshot("light-accounts-s3-row");
}

}  // namespace window

}  // namespace
}  // namespace nimbrel::ui
