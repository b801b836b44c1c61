// The add-drive wizard's page without a window: the account step, the steps
// and their Back and Next, the name step, and what creating a drive checks
// before it stores anything. The browsers' loads are the integration tests'.
#include <gtest/gtest.h>

#include "base/paths.h"
#include "support/files.h"
#include "support/scoped_env.h"
#include "ui/app.h"

namespace nimbrel::ui {
namespace {

// Accounts whose sign-in is gone: choosing one starts a site search that
// fails at once without a network, which the tests wait for.
config::Account signedOut(std::string id, std::string name, std::string kind = "microsoft") {
  return {.ID = std::move(id),
          .Name = std::move(name),
          .Email = name + "@example.com",
          .Remote = "",
          .Kind = std::move(kind)};
}

class WizardAppTest : public ::testing::Test {
 protected:
  std::unique_ptr<App> start(config::Config cfg) {
    sink_ = std::make_shared<MemorySink>();
    auto app = std::make_unique<App>(
        "0.3.3", std::make_shared<Logger>(Level::kDebug, std::vector<std::shared_ptr<LogSink>>{sink_}), std::move(cfg));
    auto lock = app->lockUi();
    app->buildContent();
    return app;
  }
  std::string errors() {
    std::string out;
    for (const std::string& r : sink_->Records()) {
      if (r.find("msg=ui") != std::string::npos) out += r + "\n";
    }
    return out;
  }

  support::TempFolder home_;
  support::ScopedEnv env_home_{"HOME", PathText(home_.path())};
  support::ScopedEnv env_xdg_{"XDG_CONFIG_HOME", PathText(home_.path() / "config")};
  support::ScopedEnv env_rclone_{"RCLONE_CONFIG", PathText(home_.path() / "rclone.conf")};
  std::shared_ptr<MemorySink> sink_;
};

TEST_F(WizardAppTest, NoAccountShowsSignInFirst) {
  auto app = start({});
  auto lock = app->lockUi();
  EXPECT_TRUE(app->wizard->NoAccount());
  EXPECT_EQ(app->wizard->Step(), 0);
  EXPECT_FALSE(app->wizard->BackShown());
  EXPECT_FALSE(app->wizard->NextOn());
  // "add:3" with no account: the name step, an empty name, Next disabled.
  app->navigateTo("add:3");
  EXPECT_EQ(app->page, "add");
  EXPECT_EQ(app->wizard->Step(), 2);
  EXPECT_TRUE(app->wizard->BackShown());
  EXPECT_EQ(app->wizard->NextText(), "Create drive");
  EXPECT_EQ(app->wizard->Label(), "");
  EXPECT_FALSE(app->wizard->NextOn());
  // Values that name no step show the page only.
  for (const char* show : {"add:0", "add:9", "add:12", "add:"}) {
    SCOPED_TRACE(show);
    app->navigateTo("drives");
    app->navigateTo(show);
    EXPECT_EQ(app->page, "add");
    EXPECT_EQ(app->wizard->Step(), 2);
  }
}

TEST_F(WizardAppTest, OneAccountIsChosenWithoutLeavingTheFirstStep) {
  config::Config cfg;
  cfg.Accounts.push_back(signedOut("a1", "Ada"));
  auto app = start(cfg);
  auto lock = app->lockUi();
  EXPECT_FALSE(app->wizard->NoAccount());
  EXPECT_EQ(app->wizard->Account(), "a1");
  EXPECT_EQ(app->wizard->AccountSelection(), 0);
  EXPECT_EQ(app->wizard->Step(), 0);
  EXPECT_TRUE(app->wizard->NextOn());
  EXPECT_FALSE(app->wizard->BackShown());
  EXPECT_EQ(app->wizard->NextText(), "Next");
}

TEST_F(WizardAppTest, StepsBackAndNext) {
  config::Config cfg;
  cfg.Accounts.push_back(signedOut("a1", "Ada"));
  cfg.Accounts.push_back(signedOut("a2", "Grace", "google"));
  auto app = start(cfg);
  {
    auto lock = app->lockUi();
    EXPECT_EQ(app->wizard->Account(), "");
    EXPECT_FALSE(app->wizard->NextOn());
    // A click on a row opens the Folder step of that account at once.
    app->wizard->SelectAccountRow(0);
    EXPECT_EQ(app->wizard->Step(), 1);
    EXPECT_EQ(app->wizard->Account(), "a1");
    EXPECT_FALSE(app->wizard->RcCard());
    EXPECT_TRUE(app->wizard->BackShown());
    EXPECT_FALSE(app->wizard->NextOn());  // no library yet
    app->wizard->SelectAccountRow(7);     // no such row
    EXPECT_EQ(app->wizard->Account(), "a1");
    // Back: the first step with the row still selected.
    app->wizard->ShowStep(0);
    EXPECT_EQ(app->wizard->AccountSelection(), 0);
    EXPECT_TRUE(app->wizard->NextOn());
    app->wizard->NextStep();
    EXPECT_EQ(app->wizard->Step(), 1);
    app->wizard->ShowStep(3);
    EXPECT_EQ(app->wizard->Step(), 1);
    app->wizard->ShowStep(-1);
    EXPECT_EQ(app->wizard->Step(), 1);
    // The second account is a Google account: the rclone browser.
    app->wizard->SelectAccountRow(1);
    EXPECT_EQ(app->wizard->Account(), "a2");
    EXPECT_TRUE(app->wizard->RcCard());
  }
  // Its listing fails (no such remote): the error shows under the list and
  // Next stays disabled.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    {
      auto lock = app->lockUi();
      if (app->wizard->Rclone().Loads() == 0 && app->wizard->Rclone().Status() != "Loading\xE2\x80\xA6") break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), end);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto lock = app->lockUi();
  EXPECT_FALSE(app->wizard->Rclone().Status().empty());
  EXPECT_NE(app->wizard->Rclone().Status().find("rclone"), std::string::npos) << app->wizard->Rclone().Status();
  EXPECT_FALSE(app->wizard->Rclone().Ready());
  EXPECT_FALSE(app->wizard->NextOn());
}

TEST_F(WizardAppTest, NameStepAndWhatCreateChecks) {
  config::Config cfg;
  cfg.Accounts.push_back(signedOut("a1", "Ada"));
  cfg.Profiles = std::vector<config::Profile>{{.Label = "Team Docs", .Backend = "graph"}};
  auto app = start(cfg);
  auto lock = app->lockUi();
  app->wizard->ShowStep(2);
  // Without a library nothing is done, whatever the name.
  app->wizard->SetLabel("Reports");
  app->wizard->UpdateNext();
  EXPECT_FALSE(app->wizard->NextOn());
  // Pretend a library was chosen: the name alone decides.
  app->wizard->Graph().ChooseForTest(graph::Site{.ID = "s1", .DisplayName = "Sales"},
                                     graph::Drive{.ID = "b!1", .Name = "Documents"});
  struct Case {
    const char* name;
    bool next;
    const char* error;  // shown by Create, or "" when it stores the drive
  };
  const Case cases[] = {
      {"   ", false, ""},
      {"a:b", true, "the name may not contain / : or \\\\"},
      {"team docs", true, "a drive named \\\"Team Docs\\\" already exists"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    app->wizard->SetLabel(c.name);
    app->wizard->UpdateNext();
    EXPECT_EQ(app->wizard->NextOn(), c.next);
    if (!c.next) continue;
    app->wizard->NextStep();
    EXPECT_NE(errors().find(c.error), std::string::npos) << errors();
    EXPECT_EQ(app->wizard->Step(), 2);
  }
  std::lock_guard<std::mutex> cfg_lock(app->mu);
  EXPECT_EQ(app->cfg.Profiles->size(), 1u);
}

TEST_F(WizardAppTest, SignedOutAccountClearsTheChoice) {
  config::Config cfg;
  cfg.Accounts.push_back(signedOut("a1", "Ada"));
  cfg.Accounts.push_back(signedOut("a2", "Grace"));
  auto app = start(cfg);
  auto lock = app->lockUi();
  app->wizard->ChooseAccount("a2", true);
  EXPECT_EQ(app->wizard->Step(), 1);
  EXPECT_EQ(app->wizard->AccountSelection(), 1);
  app->wizard->SetLabel("typed");
  {
    std::lock_guard<std::mutex> cfg_lock(app->mu);
    app->cfg.Accounts.pop_back();
  }
  app->wizard->RefreshAccounts();
  // The other step stays shown, with nothing chosen and Next disabled.
  EXPECT_EQ(app->wizard->Step(), 1);
  EXPECT_EQ(app->wizard->Account(), "a1");  // the one account left is chosen
  EXPECT_EQ(app->wizard->Label(), "");
  {
    std::lock_guard<std::mutex> cfg_lock(app->mu);
    app->cfg.Accounts.clear();
  }
  app->wizard->RefreshAccounts();
  EXPECT_TRUE(app->wizard->NoAccount());
  EXPECT_EQ(app->wizard->Account(), "");
  EXPECT_EQ(app->wizard->Step(), 0);
  EXPECT_FALSE(app->wizard->NextOn());
}

}  // namespace
}  // namespace nimbrel::ui
