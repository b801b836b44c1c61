// Accounts, browser sign-ins and S3 storage through the application object's
// own flows: the browser sign-ins against the stand-in rclone and the fake
// Graph and Google services, S3 storage against s3rver and Debian's rclone
// with a configuration of its own, and the start-up check.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/paths.h"
#include "base/process.h"
#include "config/config.h"
#include "integration/mount_support.h"
#include "integration/window_driver.h"
#include "rclone/test_support.h"
#include "real_rclone.h"
#include "s3rver.h"
#include "support/fake_google.h"
#include "support/fake_graph.h"
#include "support/loopback_http.h"
#include "support/wait.h"
#include "ui/app.h"

namespace nimbrel::ui {
namespace {

using namespace std::chrono_literals;
using rclone::testing::ScopedEnv;
using rclone::testing::TempFolder;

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

// The listing that proves a new S3 remote, held as a service that does not
// answer: it ends when its context does, or with an empty listing once let go.
class HeldListing {
 public:
  std::function<Result<std::vector<rclone::Entry>>(const Context&, const std::string&)> Hook() {
    return [this](const Context& c, const std::string&) -> Result<std::vector<rclone::Entry>> {
      std::unique_lock<std::mutex> lock(mu_);
      ++waiting_;
      while (!let_go_ && !c.Done()) cv_.wait_for(lock, std::chrono::milliseconds(10));
      --waiting_;
      if (!let_go_) return Fail(c.Err().value_or(Error("ended")));
      return std::vector<rclone::Entry>{};
    };
  }
  void LetGo() {
    std::lock_guard<std::mutex> lock(mu_);
    let_go_ = true;
    cv_.notify_all();
  }
  int Waiting() {
    std::lock_guard<std::mutex> lock(mu_);
    return waiting_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool let_go_ = false;
  int waiting_ = 0;
};

// The records of errors shown so far.
size_t ErrorsShown(MemorySink& sink) {
  size_t n = 0;
  for (const std::string& r : sink.Records()) {
    if (r.find("msg=ui ") != std::string::npos) ++n;
  }
  return n;
}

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
      a.accounts->StartSignIn(kind);
      return 0;
    });
    ASSERT_TRUE(support::WaitFor([&] {
      return h_.ui([](App& a) { return !a.accounts->SignInRunning() && a.accounts->Card().microsoft_enabled; });
    }));
  }

  // Runs of the stand-in; "config create" is the remote control's
  // config/create, written as the arguments of `config create`.
  std::vector<std::vector<std::string>> callsOf(const std::string& first, const std::string& second = "") {
    std::vector<std::vector<std::string>> out;
    for (auto& c : first == "config" && second == "create" ? RcCalls() : Calls()) {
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
    EXPECT_EQ(a.wizard->Account(), "user-1");
    EXPECT_EQ(a.wizard->Step(), 1) << "on to the Folder step";
    EXPECT_EQ(a.accounts->Address(), "http://127.0.0.1:53682/auth?state=fake-state");
    EXPECT_FALSE(a.accounts->Card().visible);
    EXPECT_EQ(a.accounts->Rows().size(), 1u);
    return 0;
  });
  EXPECT_NE(h_.Log().find("account signed in"), std::string::npos);

  // The same user again, with a drive on the account: the new token goes
  // into a remote of its own and is proved there first, then the remote is
  // made anew under the same name, and one record stays.
  {
    std::lock_guard<std::mutex> lock(h_.app->mu);
    h_.app->cfg.Profiles = std::vector<config::Profile>{{.Label = "Team", .Backend = "graph", .Account = "user-1"}};
  }
  h_.app->accounts->NoteProblem("user-1", "sign-in expired, add the account again");
  ASSERT_NO_FATAL_FAILURE(signIn("microsoft"));
  const config::Config saved = h_.Saved();
  EXPECT_EQ(saved.Accounts, std::vector<config::Account>{want});
  ASSERT_TRUE(saved.Profiles);
  EXPECT_EQ(saved.Profiles->size(), 1u);
  auto deletes = callsOf("config", "delete");
  ASSERT_EQ(deletes.size(), 2u);
  EXPECT_EQ(deletes[0].back(), "tsr-acct-1");
  EXPECT_EQ(deletes[1].back(), "tsr-acct-2");
  creates = callsOf("config", "create");
  ASSERT_EQ(creates.size(), 3u);
  EXPECT_EQ(creates[1][2], "tsr-acct-2");
  EXPECT_EQ(creates[2][2], "tsr-acct-1");
  EXPECT_EQ(h_.app->accounts->Problem("user-1"), std::nullopt) << "a new sign-in clears the problem";

  // Another user gets the next free remote name.
  graph_.SetMe({{"id", "user-2"}, {"displayName", ""}, {"userPrincipalName", "bo@example.com"}});
  ASSERT_NO_FATAL_FAILURE(signIn("microsoft"));
  const auto two = h_.Saved().Accounts;
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[1].Remote, "tsr-acct-2");
  EXPECT_EQ(two[1].Name, "bo@example.com");
}

TEST_F(SignInTest, SigningInAgainKeepsTheOldRemoteUntilTheNewOneIsProved) {
  ASSERT_NO_FATAL_FAILURE(h_.Start());
  ASSERT_NO_FATAL_FAILURE(signIn("microsoft"));
  const auto first = h_.Saved().Accounts;
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(first[0].Remote, "tsr-acct-1");
  // The new remote cannot be made, or is made but does not work: each time
  // the account keeps its remote, and nothing new is left behind.
  struct Case {
    const char* failing;
    const char* error;
  };
  for (const Case& c : {Case{"config create", "rclone config create"}, Case{"config dump", "check the new sign-in"}}) {
    SCOPED_TRACE(c.failing);
    // The environment changes only while no listing starts rclone.
    ASSERT_TRUE(support::WaitFor([&] { return h_.ui([](App& a) { return a.wizard->Graph().Loads() == 0; }); }));
    FailCommand(c.failing);
    const size_t errors_before = h_.sink->Records().size();
    ASSERT_NO_FATAL_FAILURE(signIn("microsoft"));
    FailCommand("");
    std::string after;
    for (size_t i = errors_before; i < h_.sink->Records().size(); ++i) after += h_.sink->Records()[i] + "\n";
    EXPECT_NE(after.find(std::string("level=ERROR msg=ui err=\"") + c.error), std::string::npos) << after;
    EXPECT_EQ(h_.Saved().Accounts, first);
    EXPECT_TRUE(callsOf("config", "delete").size() <= 1u) << "only the unused new remote may go";
    for (const auto& d : callsOf("config", "delete")) EXPECT_NE(d[2], "tsr-acct-1");
    auto remotes = rclone::ListRemotes(Context::Background());
    ASSERT_TRUE(remotes);
    EXPECT_EQ(*remotes, std::vector<std::string>{"tsr-acct-1"});
    auto token = rclone::ReadToken(Context::Background(), "tsr-acct-1");
    ASSERT_TRUE(token) << token.error().Message();
    EXPECT_EQ(token->token.AccessToken, "good-token");
  }
}

TEST_F(SignInTest, SignOutKeepsTheAccountWhileItsRemoteCannotBeDeleted) {
  ASSERT_NO_FATAL_FAILURE(h_.Start());
  ASSERT_NO_FATAL_FAILURE(signIn("microsoft"));
  const config::Account account = h_.Saved().Accounts.at(0);
  // The environment changes only while no listing starts rclone.
  ASSERT_TRUE(support::WaitFor([&] { return h_.ui([](App& a) { return a.wizard->Graph().Loads() == 0; }); }));
  FailCommand("config delete");
  h_.app->accounts->SignOut(account);
  FailCommand("");
  EXPECT_NE(h_.Log().find("level=ERROR msg=ui err=\"sign out: rclone config delete"), std::string::npos) << h_.Log();
  EXPECT_EQ(h_.Saved().Accounts, std::vector<config::Account>{account});
  EXPECT_TRUE(rclone::HasRemote(Context::Background(), account.Remote));
  h_.ui([](App& a) {
    EXPECT_EQ(a.accounts->Rows().size(), 1u);
    return 0;
  });
  // Signing out again removes both.
  h_.app->accounts->SignOut(account);
  EXPECT_TRUE(h_.Saved().Accounts.empty());
  EXPECT_FALSE(rclone::HasRemote(Context::Background(), account.Remote));
  h_.ui([](App& a) {
    EXPECT_TRUE(a.accounts->Rows().empty());
    return 0;
  });
}

TEST_F(SignInTest, CancelTheLimitAndTheirOwnLimitReachTheStepsAfterTheBrowser) {
  ManualClock clock;
  ASSERT_NO_FATAL_FAILURE(h_.Start());
  h_.app->accounts->hooks.clock = &clock;
  auto start = [&](bool reaches_graph = true) {
    graph_.Hold("/v1.0/me");
    h_.ui([](App& a) {
      a.accounts->StartSignIn("microsoft");
      return 0;
    });
    // The browser is done; the identification waits for Graph.
    if (reaches_graph) {
      ASSERT_TRUE(support::WaitFor([&] { return graph_.Waiting() == 1; }));
    }
  };
  auto ended = [&] {
    return support::WaitFor([&] { return h_.ui([](App& a) { return !a.accounts->SignInRunning(); }); }, 10s);
  };

  // Cancel ends the sign-in while Graph has not answered.
  ASSERT_NO_FATAL_FAILURE(start());
  h_.ui([](App& a) {
    a.accounts->CancelSignIn();
    return 0;
  });
  ASSERT_TRUE(ended());
  EXPECT_EQ(h_.ui([](App& a) { return a.accounts->Card().text; }), "Sign-in cancelled.");
  graph_.Release("/v1.0/me");

  // So does the ten-minute limit.
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(support::WaitFor([&] { return clock.Sleepers() == 1; }));
  clock.Advance(10min);
  ASSERT_TRUE(ended());
  EXPECT_EQ(h_.ui([](App& a) { return a.accounts->Card().text; }), "Sign-in timed out after 10 minutes. Try again.");
  graph_.Release("/v1.0/me");

  // And their own limit, said as such (on a busy machine it may run out
  // before the identification reaches Graph: the same steps, the same end).
  h_.app->accounts->hooks.finish_limit = 300ms;
  ASSERT_NO_FATAL_FAILURE(start(false));
  ASSERT_TRUE(ended());
  graph_.Release("/v1.0/me");
  EXPECT_NE(h_.Log().find("level=ERROR msg=ui err=\"the sign-in's last steps took longer than 1 s"), std::string::npos)
      << h_.Log();
  EXPECT_EQ(h_.Log().find("timed out after 10 minutes"), std::string::npos);
  EXPECT_TRUE(callsOf("config", "create").empty());
  EXPECT_TRUE(h_.Saved().Accounts.empty());
}

TEST_F(SignInTest, OneTokenSourceServesTheBrowserAndTheDrives) {
  AddRemote(
      "tsr-acct-1",
      {{"type", "onedrive"},
       {"token",
        R"({"access_token":"good-token","token_type":"Bearer","refresh_token":"r","expiry":"2099-01-01T00:00:00Z"})"}});
  config::Config cfg;
  cfg.Accounts = {{.ID = "user-1", .Name = "Ada", .Remote = "tsr-acct-1", .Kind = "microsoft"}};
  // The wizard's own listing (the only account is chosen at once) asks too.
  ASSERT_NO_FATAL_FAILURE(h_.Start(cfg));
  // The folder browser and a drive's start ask at once, from two threads.
  std::thread browser([&] {
    auto client = h_.app->clientFor("user-1");
    ASSERT_TRUE(client) << client.error().Message();
    EXPECT_EQ(client->Token, "good-token");
  });
  auto token = h_.app->tokenFor("user-1")(Context::Background());
  browser.join();
  ASSERT_TRUE(token) << token.error().Message();
  EXPECT_EQ(*token, "good-token");
  (void)h_.app->tokenFor("user-1")(Context::Background());
  EXPECT_EQ(callsOf("config", "dump").size(), 1u) << "the token is read once and shared";
}

TEST_F(SignInTest, StartUpChecksRunSideBySideAndEachIsShownWhenItEnds) {
  config::Config cfg;
  cfg.Accounts = {{.ID = "slow", .Name = "Slow", .Remote = "tsr-acct-1", .Kind = "s3"},
                  {.ID = "bad", .Name = "Bad", .Remote = "tsr-acct-2", .Kind = "s3"},
                  {.ID = "good", .Name = "Good", .Remote = "tsr-acct-3", .Kind = "s3"}};
  ASSERT_NO_FATAL_FAILURE(h_.Start(cfg));
  std::atomic<bool> slow_running{false};
  // The slow check does not end before the test has looked (however slowly
  // a loaded machine runs the window's thread): only publishing each check
  // as it ends can show the others meanwhile.
  std::atomic<bool> looked{false};
  h_.app->accounts->hooks.check_limit = 2s;
  h_.app->accounts->hooks.check_account = [&](const Context& c, const config::Account& a) -> Status {
    if (a.ID == "bad") return Fail("no route to host");
    if (a.ID == "slow") {
      slow_running = true;
      support::WaitFor([&] { return looked.load(); }, 30s);
      // Waits out its limit, as rclone's retries would.
      c.SleepFor(1h);
      slow_running = false;
      return Fail(*c.Err());
    }
    return Ok();
  };
  std::thread check([&] { h_.app->accounts->CheckAll(); });
  // The others are shown while the slow one still runs.
  const bool shown = support::WaitFor(
      [&] {
        return h_.ui([](App& a) {
          return a.accounts->Rows().size() == 3 &&
                 a.accounts->Rows()[1].status.find("no route to host") != std::string::npos &&
                 a.accounts->Rows()[2].status.ends_with("connected");
        });
      },
      10s);
  EXPECT_TRUE(shown);
  EXPECT_TRUE(slow_running.load()) << "published before the slow check ended";
  looked = true;
  check.join();
  h_.ui([](App& a) {
    EXPECT_EQ(a.accounts->Rows()[0].status,
              "S3 storage \xC2\xB7 0 drives \xC2\xB7 cannot reach the storage: no answer within 2 s");
    EXPECT_EQ(a.accounts->Rows()[1].status,
              "S3 storage \xC2\xB7 0 drives \xC2\xB7 cannot reach the storage: no route to host");
    EXPECT_EQ(a.accounts->Rows()[2].status, "S3 storage \xC2\xB7 0 drives \xC2\xB7 connected");
    return 0;
  });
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
  // The client travels in rclone's environment, never on its command line.
  EXPECT_EQ(auth[0], (std::vector<std::string>{"authorize", "drive"}));
  EXPECT_EQ(support::ReadFile(state_ / "authorize.client"), "123-abc.apps.googleusercontent.com\tGOCSPX-very-secret");
  for (const auto& call : Calls()) {
    for (const auto& arg : call) EXPECT_EQ(arg.find("GOCSPX-very-secret"), std::string::npos) << arg;
  }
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
      a.accounts->StartSignIn(c.kind);
      return 0;
    });
    ASSERT_TRUE(support::WaitFor([&] { return h.ui([](App& a) { return !a.accounts->SignInRunning(); }); }));
    EXPECT_NE(h.Log().find(std::string("level=ERROR msg=ui err=\"") + c.error_start), std::string::npos) << h.Log();
    EXPECT_TRUE(callsOf("config", "create").empty());
    EXPECT_TRUE(h.Saved().Accounts.empty());
    h.ui([](App& a) {
      EXPECT_FALSE(a.accounts->Card().visible) << "an error shows in a dialog, not in the card";
      EXPECT_TRUE(a.accounts->Card().microsoft_enabled && a.accounts->Card().google_enabled &&
                  a.accounts->Card().s3_enabled);
      return 0;
    });
  }
}

TEST_F(SignInTest, CancelAndTheTenMinuteLimit) {
  SetState("authorize.wait", "");
  ManualClock clock;
  ASSERT_NO_FATAL_FAILURE(h_.Start());
  h_.app->accounts->hooks.clock = &clock;

  // Cancel: rclone is ended, the card says so and the buttons come back.
  h_.ui([](App& a) {
    a.accounts->StartSignIn("microsoft");
    EXPECT_EQ(a.accounts->Card().text, model::kWaitingText);
    EXPECT_FALSE(a.accounts->Card().microsoft_enabled || a.accounts->Card().google_enabled ||
                 a.accounts->Card().s3_enabled);
    // A second start while one runs does nothing.
    a.accounts->StartSignIn("google");
    return 0;
  });
  ASSERT_TRUE(support::WaitFor([&] { return h_.ui([](App& a) { return a.accounts->Card().reopen_visible; }); }));
  h_.ui([](App& a) {
    a.accounts->CancelSignIn();
    return 0;
  });
  ASSERT_TRUE(support::WaitFor([&] { return h_.ui([](App& a) { return !a.accounts->SignInRunning(); }); }));
  h_.ui([](App& a) {
    EXPECT_EQ(a.accounts->Card().text, "Sign-in cancelled.");
    EXPECT_TRUE(a.accounts->Card().visible);
    EXPECT_FALSE(a.accounts->Card().reopen_visible);
    EXPECT_TRUE(a.accounts->Card().microsoft_enabled && a.accounts->Card().google_enabled &&
                a.accounts->Card().s3_enabled);
    return 0;
  });
  EXPECT_EQ(callsOf("authorize").size(), 1u);

  // The limit, on the injected clock: nothing at 9:59, the timed-out text
  // at 10:00.
  h_.ui([](App& a) {
    a.accounts->StartSignIn("microsoft");
    return 0;
  });
  ASSERT_TRUE(support::WaitFor([&] { return clock.Sleepers() == 1; }));
  clock.Advance(10min - 1s);
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(h_.ui([](App& a) { return a.accounts->SignInRunning(); }));
  clock.Advance(1s);
  ASSERT_TRUE(support::WaitFor([&] { return h_.ui([](App& a) { return !a.accounts->SignInRunning(); }); }));
  h_.ui([](App& a) {
    EXPECT_EQ(a.accounts->Card().text, "Sign-in timed out after 10 minutes. Try again.");
    EXPECT_TRUE(a.accounts->Card().visible);
    EXPECT_TRUE(a.accounts->Card().microsoft_enabled);
    return 0;
  });
  EXPECT_TRUE(h_.Saved().Accounts.empty());
}

// A browser sign-in and an S3 connection at once: each ends with its own
// result, and the Cancel of one leaves the other running.
TEST_F(SignInTest, ABrowserSignInAndAnS3ConnectionAtOnceEachEndWithTheirOwnResult) {
  ASSERT_NO_FATAL_FAILURE(h_.Start());
  auto running = [&] {
    return h_.ui([](App& a) { return std::pair{a.accounts->SignInRunning(), a.accounts->S3Running()}; });
  };
  auto card = [&] { return h_.ui([](App& a) { return a.accounts->Card(); }); };
  auto ids = [&] {
    std::vector<std::string> out;
    for (const config::Account& a : h_.Saved().Accounts) out.push_back(a.ID);
    return out;
  };
  auto connect = [&](const std::string& name) {
    const model::S3Form form{.name = name,
                             .service = 5,
                             .access_key = "AKIA-both-flows",
                             .secret_key = "secret-both-flows-7",
                             .endpoint = "http://127.0.0.1:9"};
    h_.ui([&](App& a) {
      a.accounts->ConnectS3(form);
      return 0;
    });
  };
  auto signIn = [&] {
    h_.ui([](App& a) {
      a.accounts->StartSignIn("microsoft");
      return 0;
    });
  };

  // The sign-in waits for the browser while an S3 connection runs and ends:
  // the storage is added, and the sign-in card keeps its text, its Cancel
  // and its Reopen.
  SetState("authorize.wait", "");
  SetState("lsjson.json", "[]");
  signIn();
  ASSERT_TRUE(support::WaitFor([&] { return card().reopen_visible; }));
  connect("Backups");
  ASSERT_TRUE(support::WaitFor([&] { return !running().second; }));
  EXPECT_EQ(ids(), std::vector<std::string>{"s3-tsr-acct-1"});
  EXPECT_TRUE(running().first) << "the sign-in runs on";
  model::SignInCard now = card();
  EXPECT_TRUE(now.visible);
  EXPECT_EQ(now.text, model::kWaitingText);
  EXPECT_TRUE(now.reopen_visible);
  // The card's Cancel ends the sign-in alone.
  h_.ui([](App& a) {
    EXPECT_TRUE(a.accounts->CanCancelCard());
    a.accounts->CancelCard();
    return 0;
  });
  ASSERT_TRUE(support::WaitFor([&] { return !running().first; }));
  EXPECT_EQ(card().text, model::kCancelledText);
  EXPECT_EQ(ids(), std::vector<std::string>{"s3-tsr-acct-1"});

  // The S3 connection waits for its listing and the sign-in for Graph: the
  // S3 Cancel ends the connection, leaves no remote of it, shows no error,
  // and the sign-in goes on to its account.
  std::filesystem::remove(state_ / "authorize.wait");
  HeldListing held;
  h_.app->accounts->hooks.list_bucket = held.Hook();
  graph_.Hold("/v1.0/me");
  connect("Archive");
  ASSERT_TRUE(support::WaitFor([&] { return held.Waiting() == 1; }));
  signIn();
  ASSERT_TRUE(support::WaitFor([&] { return graph_.Waiting() == 1; }));
  ASSERT_TRUE(rclone::HasRemote(Context::Background(), "tsr-acct-2"));
  const size_t errors = ErrorsShown(*h_.sink);
  h_.ui([](App& a) {
    a.accounts->CancelS3();
    return 0;
  });
  ASSERT_TRUE(support::WaitFor([&] { return !running().second; }));
  EXPECT_TRUE(running().first) << "the sign-in runs on";
  now = card();
  EXPECT_EQ(now.text, model::kWaitingText) << "the card stays the sign-in's";
  EXPECT_TRUE(now.reopen_visible);
  EXPECT_FALSE(rclone::HasRemote(Context::Background(), "tsr-acct-2"));
  EXPECT_EQ(ids(), std::vector<std::string>{"s3-tsr-acct-1"});
  EXPECT_EQ(ErrorsShown(*h_.sink), errors) << h_.Log();
  graph_.Release("/v1.0/me");
  ASSERT_TRUE(support::WaitFor([&] { return !running().first; }));
  EXPECT_EQ(ids(), (std::vector<std::string>{"s3-tsr-acct-1", "user-1"}));
  EXPECT_EQ(h_.Saved().Accounts[1].Remote, "tsr-acct-2");

  // The other way round: the sign-in's Cancel leaves the S3 connection,
  // which then adds its storage.
  SetState("authorize.wait", "");
  HeldListing held_again;
  h_.app->accounts->hooks.list_bucket = held_again.Hook();
  connect("Media");
  ASSERT_TRUE(support::WaitFor([&] { return held_again.Waiting() == 1; }));
  signIn();
  ASSERT_TRUE(support::WaitFor([&] { return card().reopen_visible; }));
  h_.ui([](App& a) {
    a.accounts->CancelSignIn();
    return 0;
  });
  ASSERT_TRUE(support::WaitFor([&] { return !running().first; }));
  EXPECT_TRUE(running().second) << "the S3 connection runs on";
  EXPECT_EQ(held_again.Waiting(), 1);
  held_again.LetGo();
  ASSERT_TRUE(support::WaitFor([&] { return !running().second; }));
  EXPECT_EQ(ids(), (std::vector<std::string>{"s3-tsr-acct-1", "user-1", "s3-tsr-acct-3"}));
  now = card();
  EXPECT_TRUE(now.microsoft_enabled && now.google_enabled && now.s3_enabled);
  EXPECT_EQ(h_.Log().find("secret-both-flows-7"), std::string::npos);
}

TEST_F(SignInTest, GoogleClientBothOrNeither) {
  ASSERT_NO_FATAL_FAILURE(h_.Start());
  int next = 0;
  h_.ui([&](App& a) {
    a.accountsPage->ContinueGoogleClient("123-abc.apps.googleusercontent.com", "  ", [&] { ++next; });
    return 0;
  });
  EXPECT_EQ(next, 0);
  EXPECT_NE(h_.Log().find("enter both the client ID and the client secret, or neither"), std::string::npos);
  EXPECT_TRUE(h_.Saved().GoogleClientID.empty());

  // Both blank: stored as empty, the sign-in goes on with the shared key.
  h_.ui([&](App& a) {
    a.accountsPage->ContinueGoogleClient(" ", "", [&] { ++next; });
    return 0;
  });
  EXPECT_EQ(next, 1);
  EXPECT_TRUE(h_.Saved().GoogleClientID.empty());

  h_.ui([&](App& a) {
    a.accountsPage->ContinueGoogleClient(" 123-abc.apps.googleusercontent.com ", " GOCSPX-s ", [&] { ++next; });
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
  h_.app->accounts->CheckAll();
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
    EXPECT_EQ(a.accounts->Rows().size(), 1u);
    EXPECT_EQ(a.accounts->Rows()[0].status, "Microsoft 365 · 1 drive · signed in");
    return 0;
  });

  // A token that cannot be refreshed: the account stays, marked.
  AddRemote("tsr-auth", {{"type", "onedrive"}, {"token", R"({"access_token":"old","expiry":"2020-01-01T00:00:00Z"})"}});
  FailCommand("about", "Failed to refresh token: invalid_grant");
  h_.app->accounts->CheckAll();
  h_.ui([](App& a) {
    EXPECT_EQ(a.accounts->Rows().size(), 1u);
    EXPECT_EQ(a.accounts->Rows()[0].status, "Microsoft 365 · 1 drive · sign-in expired, add the account again");
    return 0;
  });
  EXPECT_EQ(h_.Saved().Accounts.size(), 1u);
}

TEST_F(SignInTest, LegacyRemoteThatCannotBeUsedIsLeftAlone) {
  AddRemote("tsr-auth", {{"type", "onedrive"}});
  ASSERT_NO_FATAL_FAILURE(h_.Start());
  h_.app->accounts->CheckAll();
  EXPECT_TRUE(h_.Saved().Accounts.empty());
  EXPECT_NE(h_.Log().find("legacy sign-in unusable"), std::string::npos) << h_.Log();
}

TEST(RcloneMissingTest, DisablesTheAddButtons) {
  Headless h;
  ASSERT_NO_FATAL_FAILURE(h.Start());
  // This machine has rclone in /usr/bin: the search is what a machine
  // without it answers.
  h.app->accounts->hooks.find_rclone = []() -> Result<std::filesystem::path> { return Fail(rclone::kNotInstalled); };
  h.app->accounts->CheckAll();
  h.ui([](App& a) {
    EXPECT_TRUE(a.accounts->Card().visible);
    EXPECT_EQ(a.accounts->Card().text, "rclone is not installed (apt install rclone)");
    EXPECT_FALSE(a.accounts->Card().microsoft_enabled || a.accounts->Card().google_enabled ||
                 a.accounts->Card().s3_enabled);
    // The welcome page's buttons lead here and start nothing.
    a.welcome->StartFirstAccount("microsoft");
    EXPECT_EQ(a.page, "accounts");
    EXPECT_FALSE(a.accounts->SignInRunning());
    EXPECT_EQ(a.accounts->Card().text, "rclone is not installed (apt install rclone)");
    return 0;
  });
}

// ---- S3 storage: s3rver and Debian's rclone ----

class S3StorageTest : public rclone::testing::RealRcloneTest {
 protected:
  void SetUp() override {
    RealRcloneTest::SetUp();
    // The secret differs from the access key, so that a leak of either is
    // seen for what it is.
    ASSERT_NO_FATAL_FAILURE(s3_.Start(tmp_.path() / "s3", {"media"}, true));
    ASSERT_NO_FATAL_FAILURE(h_.Start());
  }
  static constexpr const char* kSecret = "s3-secret-Zq7wX";
  model::S3Form minio(const std::string& bucket = "") {
    return {.name = "Backups",
            .service = 5,
            .access_key = "S3RVER",
            .secret_key = kSecret,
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
      a.accounts->ConnectS3(form);
      return 0;
    });
    ASSERT_TRUE(support::WaitFor([&] { return ends() > before; }));
    // An added account is logged on the task, just before the flow hands
    // its end to the UI thread.
    ASSERT_TRUE(support::WaitFor([&] { return !h_.ui([](App& a) { return a.accounts->S3Running(); }); }));
    h_.ui([](App& a) {
      EXPECT_TRUE(a.accounts->Card().s3_enabled);
      EXPECT_FALSE(a.accounts->Card().visible);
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
    EXPECT_EQ(a.wizard->Account(), "s3-tsr-acct-1");
    EXPECT_EQ(a.wizard->Step(), 1);
    EXPECT_EQ(a.accounts->Rows().size(), 1u);
    if (a.accounts->Rows().empty()) return 0;
    EXPECT_EQ(a.accounts->Rows()[0].subtitle, "MinIO · 127.0.0.1:" + port + " · us-east-1");
    EXPECT_EQ(a.accounts->Rows()[0].status, "S3 storage · 0 drives · connected");
    return 0;
  });
  EXPECT_NE(h_.Log().find("s3 storage added"), std::string::npos);
  // The keys went to rclone only.
  auto settings_path = config::Path();
  ASSERT_TRUE(settings_path);
  const std::string settings_text = support::ReadFile(*settings_path);
  EXPECT_EQ(settings_text.find("S3RVER"), std::string::npos) << settings_text;
  EXPECT_EQ(settings_text.find(kSecret), std::string::npos) << settings_text;
  EXPECT_EQ(h_.Log().find("S3RVER"), std::string::npos) << h_.Log();
  EXPECT_EQ(h_.Log().find(kSecret), std::string::npos) << h_.Log();
  const std::string rclone_conf = support::ReadFile(tmp_.path() / "rclone.conf");
  EXPECT_NE(rclone_conf.find(std::string("secret_access_key = ") + kSecret), std::string::npos) << rclone_conf;
  EXPECT_NE(rclone_conf.find("access_key_id = S3RVER"), std::string::npos) << rclone_conf;

  // The start-up check passes while the service runs.
  h_.app->accounts->CheckAll();
  EXPECT_EQ(h_.ui([](App& a) { return a.accounts->Rows()[0].status; }), "S3 storage · 0 drives · connected");

  // Removing it: the remote and the record go, the drive stays.
  {
    std::lock_guard<std::mutex> lock(h_.app->mu);
    h_.app->cfg.Profiles = std::vector<config::Profile>{
        {.Label = "Media", .Backend = "rclone", .Account = "s3-tsr-acct-1", .Remote = "tsr-acct-1"}};
  }
  // The list counts the drive as soon as the drives change.
  EXPECT_EQ(h_.ui([](App& a) {
    a.refreshDrives();
    return a.accounts->Rows()[0].status;
  }),
            "S3 storage · 1 drive · connected");
  h_.app->accounts->SignOut(saved.Accounts[0]);
  EXPECT_TRUE(remotes().empty());
  saved = h_.Saved();
  EXPECT_TRUE(saved.Accounts.empty());
  ASSERT_TRUE(saved.Profiles);
  ASSERT_EQ(saved.Profiles->size(), 1u);
  EXPECT_EQ(saved.RemoteFor("s3-tsr-acct-1"), "") << "its drive reads as signed out";
  EXPECT_NE(h_.Log().find("account removed"), std::string::npos);
  EXPECT_TRUE(h_.ui([](App& a) { return a.accounts->Rows().empty(); }));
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
  rclone::testing::RcloneFailsFast fail_fast;
  h_.app->accounts->CheckAll();
  const std::string status = h_.ui([](App& a) { return a.accounts->Rows()[0].status; });
  EXPECT_TRUE(status.starts_with("S3 storage · 0 drives · cannot reach the storage: ")) << status;
}

// An S3 service that takes requests and does not answer them until let go.
class SilentService {
 public:
  void Start() {
    http_.server().set_pre_routing_handler([this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock<std::mutex> lock(mu_);
      ++waiting_;
      cv_.wait(lock, [&] { return let_go_; });
      --waiting_;
      res.status = 503;
      return httplib::Server::HandlerResponse::Handled;
    });
    ASSERT_NO_FATAL_FAILURE(http_.Start());
  }
  ~SilentService() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      let_go_ = true;
    }
    cv_.notify_all();
    http_.Stop();
  }
  int Waiting() {
    std::lock_guard<std::mutex> lock(mu_);
    return waiting_;
  }
  std::string url() const { return http_.url(); }

 private:
  support::LoopbackHttp http_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool let_go_ = false;
  int waiting_ = 0;
};

TEST_F(S3StorageTest, CancelWhileTheServiceHasNotAnsweredLeavesNoRemoteAndNoAccount) {
  SilentService silent;
  ASSERT_NO_FATAL_FAILURE(silent.Start());
  model::S3Form form = minio("media");
  form.endpoint = silent.url();
  h_.ui([&](App& a) {
    a.accounts->ConnectS3(form);
    return 0;
  });
  // rclone has written the remote and waits for the listing's answer.
  ASSERT_TRUE(support::WaitFor([&] { return silent.Waiting() > 0; }, 30s)) << h_.Log();
  EXPECT_EQ(remotes(), std::vector<std::string>{"tsr-acct-1"});
  h_.ui([](App& a) {
    EXPECT_TRUE(a.accounts->S3Running());
    EXPECT_EQ(a.accounts->Card().text, "Connecting to MinIO\xE2\x80\xA6");
    // The card shows the connection, and its Cancel is the connection's.
    EXPECT_TRUE(a.accounts->CanCancelCard());
    a.accounts->CancelCard();
    return 0;
  });
  ASSERT_TRUE(support::WaitFor([&] { return !h_.ui([](App& a) { return a.accounts->S3Running(); }); }, 30s));
  EXPECT_TRUE(remotes().empty());
  EXPECT_TRUE(h_.Saved().Accounts.empty());
  h_.ui([](App& a) {
    const model::SignInCard& card = a.accounts->Card();
    EXPECT_TRUE(card.visible);
    EXPECT_EQ(card.text, model::kS3CancelledText);
    EXPECT_TRUE(card.s3_enabled && card.microsoft_enabled && card.google_enabled);
    EXPECT_TRUE(a.accounts->Rows().empty());
    return 0;
  });
  EXPECT_EQ(ErrorsShown(*h_.sink), 0u) << "a cancel is no error: " << h_.Log();
  EXPECT_EQ(h_.Log().find(kSecret), std::string::npos);
}

// ---- Through the window: the program under Xvfb, clicked with xdotool ----

constexpr const char* kDot = " \xC2\xB7 ";
constexpr const char* kEllipsis = "\xE2\x80\xA6";
constexpr const char* kS3Note = "Keys are stored in rclone's configuration on this computer";

// Everything the program wrote that a secret must not reach: the settings
// file, its log files and its standard error.
std::string writtenByTheProgram(window::WindowDriver& ui) {
  std::string all = ui.Stderr();
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(ui.SettingsDir(), ec)) {
    if (e.is_regular_file()) all += support::ReadFile(e.path());
  }
  return all;
}

// Picks a service in the S3 dialog's select, scrolling its list as a user
// does when the service is out of sight.
void chooseService(window::WindowDriver& ui, const std::string& current, const std::string& label) {
  ASSERT_TRUE(ui.Click(current, "select"));
  std::optional<window::Widget> first;
  ASSERT_TRUE(support::WaitFor([&] {
    for (const window::Widget& w : ui.Widgets()) {
      if (w.kind == "option") first = w;
    }
    return first.has_value();
  }));
  if (!ui.Find(label, "option")) {
    ASSERT_TRUE(ui.ScrollTo(label, "option", first->CentreX(), first->CentreY()));
  }
  ASSERT_TRUE(ui.Click(label, "option"));
  ASSERT_TRUE(ui.WaitText("Required for " + label));
}

class AccountsWindowTest : public rclone::testing::RealRcloneTest {
 protected:
  void SetUp() override {
    RealRcloneTest::SetUp();
    ASSERT_TRUE(ui_.Setup());
  }
  std::vector<std::string> remotes() {
    auto r = rclone::ListRemotes(Context::Background());
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : std::vector<std::string>{};
  }
  std::string settings() { return support::ReadFile(ui_.SettingsDir() / "config.json"); }
  // The ids of the accounts and the labels of the drives in the settings file.
  std::pair<std::vector<std::string>, std::vector<std::string>> saved() {
    std::vector<std::string> accounts, drives;
    const auto j = nlohmann::json::parse(settings(), nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << settings();
    if (j.is_discarded()) return {};
    for (const auto& a : j.value("accounts", nlohmann::json::array())) accounts.push_back(a.value("id", ""));
    for (const auto& p : j.value("profiles", nlohmann::json::array())) drives.push_back(p.value("label", ""));
    return {accounts, drives};
  }

  window::WindowDriver ui_;
};

// From the welcome page to a connected S3 account, through every refusal on
// the way.
TEST_F(AccountsWindowTest, S3StorageFromTheWelcomePage) {
  integration::S3Server s3;
  // Any secret is taken, so that it can differ from the access key.
  ASSERT_NO_FATAL_FAILURE(s3.Start(tmp_.path() / "s3", {"media"}, true));
  ASSERT_TRUE(ui_.Start());
  ASSERT_TRUE(ui_.WaitText("Start with your first account"));
  ASSERT_TRUE(ui_.Click(std::string("Add S3 storage") + kEllipsis, "button"));
  ASSERT_TRUE(ui_.WaitText(kS3Note));
  EXPECT_TRUE(ui_.Shows("Leave blank for Amazon S3"));
  // The dialog opens over the accounts page, where the progress will show.
  EXPECT_TRUE(ui_.Shows("Add an account"));
  ui_.Screenshot("accounts-s3-dialog");

  // Wasabi without an endpoint: the error over the form, which stays open
  // with what was typed; nothing is created.
  ASSERT_NO_FATAL_FAILURE(chooseService(ui_, "Amazon S3", "Wasabi"));
  ASSERT_TRUE(ui_.Type("Access key ID", "S3RVER"));
  ASSERT_TRUE(ui_.Click("Connect", "button"));
  ASSERT_TRUE(ui_.WaitText("Wasabi needs an endpoint URL"));
  ui_.Screenshot("accounts-s3-endpoint-error");
  ASSERT_TRUE(ui_.Click("OK", "button"));
  ASSERT_TRUE(ui_.WaitGone("Wasabi needs an endpoint URL"));
  EXPECT_TRUE(ui_.Shows(kS3Note));
  EXPECT_TRUE(remotes().empty());

  // MinIO with keys the service refuses and a bucket: the listing fails,
  // the remote goes again and no account is stored.
  ASSERT_NO_FATAL_FAILURE(chooseService(ui_, "Wasabi", "MinIO"));
  ASSERT_TRUE(ui_.Retype("Access key ID", "NOT-A-KEY"));
  ASSERT_TRUE(ui_.Type("Secret access key", "not-the-key"));
  ASSERT_TRUE(ui_.Type("https://s3.eu-central-1.wasabisys.com", s3.Endpoint()));
  ASSERT_TRUE(ui_.Type("Optional: only this bucket", "media"));
  ASSERT_TRUE(ui_.Click("Connect", "button"));
  ASSERT_TRUE(ui_.WaitText("could not list media: "));
  ui_.Screenshot("accounts-s3-list-error");
  ASSERT_TRUE(ui_.Click("OK", "button"));
  ASSERT_TRUE(ui_.WaitGone("could not list media: "));
  EXPECT_TRUE(remotes().empty());
  EXPECT_EQ(settings().find("tsr-acct-"), std::string::npos) << settings();
  EXPECT_EQ(ui_.StateOf(std::string("Add S3 storage") + kEllipsis, "button"), "enabled");
  EXPECT_TRUE(ui_.Shows("No accounts yet"));

  // Again from the accounts page, with the right keys and no bucket.
  ASSERT_TRUE(ui_.Click(std::string("Add S3 storage") + kEllipsis, "button"));
  ASSERT_TRUE(ui_.WaitText(kS3Note));
  ASSERT_NO_FATAL_FAILURE(chooseService(ui_, "Amazon S3", "MinIO"));
  ASSERT_TRUE(ui_.Type("Shown in Nimbrel, e.g. Company backups", "Backups"));
  ASSERT_TRUE(ui_.Type("Access key ID", "S3RVER"));
  ASSERT_TRUE(ui_.Type("Secret access key", "window-secret-K2p9"));
  ASSERT_TRUE(ui_.Type("us-east-1", "us-east-1"));
  ASSERT_TRUE(ui_.Type("https://s3.eu-central-1.wasabisys.com", s3.Endpoint()));
  ui_.Screenshot("accounts-s3-filled");
  ASSERT_TRUE(ui_.Click("Connect", "button"));
  // On to the wizard with the new account chosen: its buckets are listed.
  ASSERT_TRUE(ui_.WaitStderr("s3 storage added"));
  ASSERT_TRUE(ui_.WaitText("1 buckets. Pick one."));
  EXPECT_TRUE(ui_.Shows("media"));
  ui_.Screenshot("accounts-s3-wizard");
  EXPECT_EQ(remotes(), std::vector<std::string>{"tsr-acct-1"});
  EXPECT_NE(settings().find("s3-tsr-acct-1"), std::string::npos) << settings();

  ASSERT_TRUE(ui_.Click("Accounts", "nav"));
  const std::string detail =
      std::string("MinIO") + kDot + "127.0.0.1:" + std::to_string(s3.Port()) + kDot + "us-east-1";
  ASSERT_TRUE(ui_.WaitText(detail));
  EXPECT_TRUE(ui_.Shows(std::string("S3 storage") + kDot + "0 drives" + kDot + "connected"));
  EXPECT_EQ(ui_.StateOf("Remove", "button"), "enabled");
  ui_.Screenshot("accounts-s3-row");

  // The secret went to rclone's configuration only.
  const std::string written = writtenByTheProgram(ui_);
  EXPECT_EQ(written.find("S3RVER"), std::string::npos) << written;
  EXPECT_EQ(written.find("window-secret-K2p9"), std::string::npos) << written;
  EXPECT_EQ(written.find("not-the-key"), std::string::npos) << written;
  EXPECT_NE(support::ReadFile(tmp_.path() / "rclone.conf").find("secret_access_key = window-secret-K2p9"),
            std::string::npos);
}

// The accounts page with accounts in every state, and removing one whose
// drives are mounted, and signing out of another.
class AccountStatesWindowTest : public AccountsWindowTest {
 protected:
  void SetUp() override {
    AccountsWindowTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(mount::Installed().Installed) << "FUSE is needed: apt install fuse3 (run scripts/setup)";
    ASSERT_NO_FATAL_FAILURE(s3_.Start(tmp_.path() / "s3", {"media"}));
  }
  void TearDown() override {
    for (const auto& mp : mount::testing::StaleOrLiveMountsUnder(PathText(ui_.Home()) + "/")) {
      (void)nimbrel::Run(Context::Background(),
                         Command{PathText(LookPath("fusermount3").value_or("fusermount3")), {"-u", "-z", mp}},
                         Capture::kCombined);
    }
  }

  // Microsoft (signed in), Google (its remote gone: expired, on the shared
  // key), S3 on s3rver with two mounted drives (connected), S3 on a closed
  // port (cannot reach the storage).
  void writeAccounts() {
    const std::string token =
        R"({"access_token":"good-token","token_type":"Bearer","refresh_token":"r","expiry":"2099-01-01T00:00:00Z"})";
    support::WriteFile(tmp_.path() / "rclone.conf",
                       "[tsr-acct-1]\ntype = onedrive\ntoken = " + token +
                           "\ndrive_id = b!drive1\ndrive_type = business\n\n"
                           "[tsr-acct-3]\ntype = s3\nprovider = Minio\nenv_auth = false\naccess_key_id = S3RVER\n"
                           "secret_access_key = S3RVER\nendpoint = " +
                           s3_.Endpoint() +
                           "\n\n"
                           "[tsr-acct-4]\ntype = s3\nprovider = Other\nenv_auth = false\naccess_key_id = k\n"
                           "secret_access_key = s\nendpoint = http://127.0.0.1:1\n");
    ui_.WriteSettings(R"({"accounts": [
      {"id": "user-1", "name": "Ada Lovelace", "email": "ada@example.com", "remote": "tsr-acct-1", "kind": "microsoft"},
      {"id": "google-0123", "name": "Grace Hopper", "email": "grace@example.com", "remote": "tsr-acct-2",
       "kind": "google"},
      {"id": "s3-tsr-acct-3", "name": "Backups", "remote": "tsr-acct-3", "kind": "s3",
       "detail": "MinIO · 127.0.0.1:)" +
                      std::to_string(s3_.Port()) + R"("},
      {"id": "s3-tsr-acct-4", "name": "Archive", "remote": "tsr-acct-4", "kind": "s3",
       "detail": "Other S3-compatible · 127.0.0.1:1"}],
      "profiles": [
      {"label": "Media", "backend": "rclone", "account": "s3-tsr-acct-3", "remote": "tsr-acct-3", "path": "media",
       "source": "Backups", "icon": "folder", "colour": "SharePoint teal", "auto_mount": true},
      {"label": "Media copy", "backend": "rclone", "account": "s3-tsr-acct-3", "remote": "tsr-acct-3",
       "path": "media", "source": "Backups", "icon": "folder", "colour": "SharePoint teal", "auto_mount": true}]})");
  }
  std::string placeOf(const std::string& label) { return PathText(ui_.Home() / "Nimbrel" / label); }
  bool mounted(const std::string& label) { return mount::IsMountPoint(placeOf(label)); }
  void waitForStates() {
    ASSERT_TRUE(support::WaitFor([&] { return mounted("Media") && mounted("Media copy"); }, 60s)) << ui_.Stderr();
    ASSERT_TRUE(ui_.WaitText(std::string("Microsoft 365") + kDot + "0 drives" + kDot + "signed in"));
    ASSERT_TRUE(ui_.WaitText(std::string("Google Drive") + kDot + "0 drives" + kDot +
                             "sign-in expired, add the account again" + kDot +
                             "shared Google API key (sign in again to use your own)"));
    ASSERT_TRUE(ui_.WaitText(std::string("S3 storage") + kDot + "2 drives" + kDot + "connected"));
    ASSERT_TRUE(ui_.WaitText(std::string("S3 storage") + kDot + "0 drives" + kDot + "cannot reach the storage: "));
  }

  integration::S3Server s3_;
  // The account on the closed port is found unreachable at once.
  rclone::testing::RcloneFailsFast fail_fast_;
};

TEST_F(AccountStatesWindowTest, EveryStateRemoveWithDrivesAndSignOut) {
  writeAccounts();
  // Dark first: the page, and the two dialogs the add buttons open.
  ASSERT_TRUE(ui_.Start({.args = {"tray", "-show", "accounts"}, .variant = "dark"}));
  ASSERT_NO_FATAL_FAILURE(waitForStates());
  ui_.Screenshot("accounts-states");
  // The add buttons are below the four accounts.
  ASSERT_TRUE(ui_.ScrollTo("Add Google account", "button"));
  ASSERT_TRUE(ui_.Click("Add Google account", "button"));
  ASSERT_TRUE(ui_.WaitText("Leave both blank to continue with the shared key."));
  ui_.Screenshot("accounts-google-client");
  ui_.Key("Escape");
  ASSERT_TRUE(ui_.WaitGone("Leave both blank to continue with the shared key."));
  ASSERT_TRUE(ui_.Click(std::string("Add S3 storage") + kEllipsis, "button"));
  ASSERT_TRUE(ui_.WaitText(kS3Note));
  ui_.Screenshot("accounts-s3-dialog");
  ui_.Key("Escape");
  ASSERT_TRUE(ui_.WaitGone(kS3Note));
  ui_.App()->Terminate();
  EXPECT_EQ(ui_.WaitExit().code, 0);
  ASSERT_FALSE(mounted("Media"));

  ASSERT_TRUE(ui_.Start({.args = {"tray", "-show", "accounts"}}));
  ASSERT_NO_FATAL_FAILURE(waitForStates());
  ui_.Screenshot("accounts-states");

  // "Remove" of the S3 account with its two mounted drives: the question
  // names them; on "Remove" they are unmounted, the remote and the account
  // go, the drives stay listed.
  ASSERT_TRUE(ui_.Click("Remove", "button"));
  ASSERT_TRUE(ui_.WaitText("Remove Backups and forget its keys?"));
  ASSERT_TRUE(
      ui_.WaitText("2 drive(s) use this account. They will be unmounted and stay listed until you add the "
                   "account again or forget them."));
  ui_.Screenshot("accounts-remove-question");
  ASSERT_TRUE(ui_.Click("Remove", "button"));
  ASSERT_TRUE(ui_.WaitStderr("account removed"));
  ASSERT_TRUE(support::WaitFor([&] { return !mounted("Media") && !mounted("Media copy"); }, 30s));
  EXPECT_EQ(remotes(), (std::vector<std::string>{"tsr-acct-1", "tsr-acct-4"}));
  ASSERT_TRUE(ui_.WaitGone("Backups"));
  EXPECT_EQ(saved().first, (std::vector<std::string>{"user-1", "google-0123", "s3-tsr-acct-4"}));
  EXPECT_EQ(saved().second, (std::vector<std::string>{"Media", "Media copy"}));
  ASSERT_TRUE(ui_.Click("Drives", "nav"));
  ASSERT_TRUE(ui_.WaitText("account signed out"));
  ui_.Screenshot("accounts-removed-drives");

  // "Sign out" of the Microsoft account (no drives): no count in the
  // question; the remote and the account go.
  ASSERT_TRUE(ui_.Click("Accounts", "nav"));
  ASSERT_TRUE(ui_.Click("Sign out", "button"));
  ASSERT_TRUE(ui_.WaitText("Sign out ada@example.com?"));
  EXPECT_FALSE(ui_.Shows("use this account"));
  ASSERT_TRUE(ui_.Click("Sign out", "button"));
  ASSERT_TRUE(ui_.WaitGone("ada@example.com"));
  EXPECT_EQ(remotes(), std::vector<std::string>{"tsr-acct-4"});
  EXPECT_EQ(saved().first, (std::vector<std::string>{"google-0123", "s3-tsr-acct-4"}));
  ui_.Screenshot("accounts-after-sign-out");
}

// Browser sign-ins through the window, with the stand-in rclone as rclone
// and the fake Graph and Google services.
class SignInWindowTest : public rclone::testing::FakeRcloneTest {
 protected:
  void SetUp() override {
    FakeRcloneTest::SetUp();
    if (HasFatalFailure()) return;
    graph_.SetMe({{"id", "user-1"}, {"displayName", "Ada Lovelace"}, {"mail", "ada@example.com"}});
    graph_.AddDrive("b!drive1");
    graph_.SetMyDrive("b!drive1");
    // The browser: a stand-in xdg-open that notes the address it was given.
    support::WriteFile(bin_ / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"$FAKE_RCLONE_DIR/opened.txt\"\n");
    std::filesystem::permissions(bin_ / "xdg-open", std::filesystem::perms::owner_all);
    ASSERT_TRUE(ui_.Setup());
  }
  window::Launch launch(const std::string& variant = "light") {
    return {.variant = variant,
            .env = {{"NIMBREL_GRAPH_ENDPOINT", graph_.root()}, {"NIMBREL_GOOGLE_ENDPOINT", google_.root()}}};
  }
  std::vector<std::vector<std::string>> callsOf(const std::string& first) {
    std::vector<std::vector<std::string>> out;
    for (auto& c : Calls()) {
      if (!c.empty() && c[0] == first) out.push_back(c);
    }
    return out;
  }

  support::FakeGraph graph_;
  support::FakeGoogle google_;
  window::WindowDriver ui_;
};

TEST_F(SignInWindowTest, SignInCardCancelThenMicrosoftAndGoogleFromTheWelcomePage) {
  for (const char* variant : {"dark", "light"}) {
    SCOPED_TRACE(variant);
    const bool light = std::string(variant) == "light";
    std::filesystem::remove_all(state_ / "remotes");
    std::filesystem::remove(state_ / "authorize.out");
    std::filesystem::remove(state_ / "calls.log");
    SetState("authorize.wait", "");
    ui_.WriteSettings(R"({"accounts": []})");
    ASSERT_TRUE(ui_.Start(launch(variant)));
    ASSERT_TRUE(ui_.WaitText("Start with your first account"));
    ui_.Screenshot("accounts-welcome");

    // The welcome page's button starts the sign-in on the accounts page;
    // rclone waits for the browser.
    ASSERT_TRUE(ui_.Click("Add Microsoft account", "button"));
    ASSERT_TRUE(ui_.WaitText("Waiting for the browser sign-in"));
    ASSERT_TRUE(ui_.WaitWidget("Reopen sign-in page", "button"));
    EXPECT_TRUE(ui_.Shows("Add an account"));
    EXPECT_EQ(ui_.StateOf("Add Microsoft account", "button"), "disabled");
    EXPECT_EQ(ui_.StateOf("Add Google account", "button"), "disabled");
    EXPECT_EQ(ui_.StateOf(std::string("Add S3 storage") + kEllipsis, "button"), "disabled");
    ui_.Screenshot("accounts-signing-in");
    ASSERT_TRUE(ui_.Click("Reopen sign-in page", "button"));
    ASSERT_TRUE(support::WaitFor([&] { return !support::ReadFile(state_ / "opened.txt").empty(); }, 20s));
    EXPECT_EQ(support::ReadFile(state_ / "opened.txt"), "http://127.0.0.1:53682/auth?state=fake-state\n");
    std::filesystem::remove(state_ / "opened.txt");

    // Cancel ends rclone; the card says so and the buttons come back.
    ASSERT_TRUE(ui_.Click("Cancel", "button"));
    ASSERT_TRUE(ui_.WaitText("Sign-in cancelled."));
    ASSERT_TRUE(ui_.WaitState("Add Microsoft account", "enabled", "button"));
    EXPECT_EQ(ui_.StateOf("Add Google account", "button"), "enabled");
    EXPECT_EQ(ui_.StateOf(std::string("Add S3 storage") + kEllipsis, "button"), "enabled");
    EXPECT_EQ(ui_.StateOf("Reopen sign-in page", "button"), "missing");
    ui_.Screenshot("accounts-sign-in-cancelled");
    if (!light) {
      ui_.App()->Terminate();
      EXPECT_EQ(ui_.WaitExit().code, 0);
      continue;
    }

    // The browser finishes this time: on to the wizard with the account
    // chosen (its sites are listed), and the account on the accounts page.
    std::filesystem::remove(state_ / "authorize.wait");
    SetState("authorize.out", kTokenOut);
    ASSERT_TRUE(ui_.Click("Add Microsoft account", "button"));
    ASSERT_TRUE(ui_.WaitStderr("account signed in"));
    ASSERT_TRUE(ui_.WaitText("sites. Pick one."));
    EXPECT_TRUE(ui_.Shows("My OneDrive"));
    ASSERT_TRUE(ui_.Click("Accounts", "nav"));
    ASSERT_TRUE(ui_.WaitText(std::string("Microsoft 365") + kDot + "0 drives" + kDot + "signed in"));
    EXPECT_TRUE(ui_.Shows("ada@example.com"));

    // Google without a client of the user's own: the dialog first. Only
    // the client ID: the error over the dialog, which stays open.
    ASSERT_TRUE(ui_.Click("Add Google account", "button"));
    ASSERT_TRUE(ui_.WaitText("Leave both blank to continue with the shared key."));
    ui_.Screenshot("accounts-google-client");
    ASSERT_TRUE(ui_.Type("##google-client-id", "123-abc.apps.googleusercontent.com"));
    ASSERT_TRUE(ui_.Click("Continue", "button"));
    ASSERT_TRUE(ui_.WaitText("enter both the client ID and the client secret, or neither"));
    ui_.Screenshot("accounts-google-client-error");
    ASSERT_TRUE(ui_.Click("OK", "button"));
    ASSERT_TRUE(ui_.WaitGone("enter both the client ID and the client secret, or neither"));
    EXPECT_TRUE(ui_.Shows("Leave both blank to continue with the shared key."));
    EXPECT_TRUE(callsOf("authorize").size() == 2u) << "no sign-in started";

    // Cancelled, and opened again: both blank goes on with the shared key.
    ASSERT_TRUE(ui_.Click("Cancel", "button"));
    ASSERT_TRUE(ui_.WaitGone("Leave both blank to continue with the shared key."));
    ASSERT_TRUE(ui_.Click("Add Google account", "button"));
    ASSERT_TRUE(ui_.WaitText("Leave both blank to continue with the shared key."));
    SetState("authorize.out", kGoogleTokenOut);
    // The wizard lists the new account's folders: none.
    SetState("lsjson.json", "[]");
    ASSERT_TRUE(ui_.Click("Continue", "button"));
    ASSERT_TRUE(support::WaitFor([&] { return callsOf("authorize").size() == 3u; }, 30s));
    EXPECT_EQ(callsOf("authorize").back(), (std::vector<std::string>{"authorize", "drive"}));
    ASSERT_TRUE(support::WaitFor([&] { return ui_.Stderr().find("kind=google") != std::string::npos; }, 30s))
        << ui_.Stderr();
    ASSERT_TRUE(ui_.Click("Accounts", "nav"));
    ASSERT_TRUE(ui_.WaitText(std::string("Google Drive") + kDot + "0 drives" + kDot + "signed in" + kDot +
                             "shared Google API key (sign in again to use your own)"));
    ui_.Screenshot("accounts-signed-in");
    const std::string saved = support::ReadFile(ui_.SettingsDir() / "config.json");
    EXPECT_NE(saved.find("\"google-0123\""), std::string::npos) << saved;
    EXPECT_NE(saved.find("\"user-1\""), std::string::npos) << saved;
  }
}

}  // namespace
}  // namespace nimbrel::ui
