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
  EXPECT_TRUE(app->noAccount);
  EXPECT_EQ(app->addStep, 0);
  EXPECT_FALSE(app->backShown);
  EXPECT_FALSE(app->nextOn);
  // "add:3" with no account: the name step, an empty name, Next disabled.
  app->navigateTo("add:3");
  EXPECT_EQ(app->page, "add");
  EXPECT_EQ(app->addStep, 2);
  EXPECT_TRUE(app->backShown);
  EXPECT_EQ(app->nextText, "Create drive");
  EXPECT_EQ(app->labelText, "");
  EXPECT_FALSE(app->nextOn);
  // Values that name no step show the page only.
  for (const char* show : {"add:0", "add:9", "add:12", "add:"}) {
    SCOPED_TRACE(show);
    app->navigateTo("drives");
    app->navigateTo(show);
    EXPECT_EQ(app->page, "add");
    EXPECT_EQ(app->addStep, 2);
  }
}

TEST_F(WizardAppTest, OneAccountIsChosenWithoutLeavingTheFirstStep) {
  config::Config cfg;
  cfg.Accounts.push_back(signedOut("a1", "Ada"));
  auto app = start(cfg);
  auto lock = app->lockUi();
  EXPECT_FALSE(app->noAccount);
  EXPECT_EQ(app->addAccount, "a1");
  EXPECT_EQ(app->acctSel, 0);
  EXPECT_EQ(app->addStep, 0);
  EXPECT_TRUE(app->nextOn);
  EXPECT_FALSE(app->backShown);
  EXPECT_EQ(app->nextText, "Next");
}

TEST_F(WizardAppTest, StepsBackAndNext) {
  config::Config cfg;
  cfg.Accounts.push_back(signedOut("a1", "Ada"));
  cfg.Accounts.push_back(signedOut("a2", "Grace", "google"));
  auto app = start(cfg);
  {
    auto lock = app->lockUi();
    EXPECT_EQ(app->addAccount, "");
    EXPECT_FALSE(app->nextOn);
    // A click on a row opens the Folder step of that account at once.
    app->selectAccountRow(0);
    EXPECT_EQ(app->addStep, 1);
    EXPECT_EQ(app->addAccount, "a1");
    EXPECT_FALSE(app->rcCard);
    EXPECT_TRUE(app->backShown);
    EXPECT_FALSE(app->nextOn);  // no library yet
    app->selectAccountRow(7);   // no such row
    EXPECT_EQ(app->addAccount, "a1");
    // Back: the first step with the row still selected.
    app->showStep(0);
    EXPECT_EQ(app->acctSel, 0);
    EXPECT_TRUE(app->nextOn);
    app->nextStep();
    EXPECT_EQ(app->addStep, 1);
    app->showStep(3);
    EXPECT_EQ(app->addStep, 1);
    app->showStep(-1);
    EXPECT_EQ(app->addStep, 1);
    // The second account is a Google account: the rclone browser.
    app->selectAccountRow(1);
    EXPECT_EQ(app->addAccount, "a2");
    EXPECT_TRUE(app->rcCard);
  }
  // Its listing fails (no such remote): the error shows under the list and
  // Next stays disabled.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    {
      auto lock = app->lockUi();
      if (app->rcBrowser.Loads() == 0 && app->rcBrowser.Status() != "Loading\xE2\x80\xA6") break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), end);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto lock = app->lockUi();
  EXPECT_FALSE(app->rcBrowser.Status().empty());
  EXPECT_NE(app->rcBrowser.Status().find("rclone"), std::string::npos) << app->rcBrowser.Status();
  EXPECT_FALSE(app->rcBrowser.Ready());
  EXPECT_FALSE(app->nextOn);
}

TEST_F(WizardAppTest, NameStepAndWhatCreateChecks) {
  config::Config cfg;
  cfg.Accounts.push_back(signedOut("a1", "Ada"));
  cfg.Profiles = std::vector<config::Profile>{{.Label = "Team Docs", .Backend = "graph"}};
  auto app = start(cfg);
  auto lock = app->lockUi();
  app->showStep(2);
  // Without a library nothing is done, whatever the name.
  app->labelText = "Reports";
  app->updateNext();
  EXPECT_FALSE(app->nextOn);
  // Pretend a library was chosen: the name alone decides.
  app->graphBrowser.ChooseForTest(graph::Site{.ID = "s1", .DisplayName = "Sales"},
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
    app->labelText = c.name;
    app->updateNext();
    EXPECT_EQ(app->nextOn, c.next);
    if (!c.next) continue;
    app->nextStep();
    EXPECT_NE(errors().find(c.error), std::string::npos) << errors();
    EXPECT_EQ(app->addStep, 2);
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
  app->chooseAccount("a2", true);
  EXPECT_EQ(app->addStep, 1);
  EXPECT_EQ(app->acctSel, 1);
  app->labelText = "typed";
  {
    std::lock_guard<std::mutex> cfg_lock(app->mu);
    app->cfg.Accounts.pop_back();
  }
  app->refreshAddAccounts();
  // The other step stays shown, with nothing chosen and Next disabled.
  EXPECT_EQ(app->addStep, 1);
  EXPECT_EQ(app->addAccount, "a1");  // the one account left is chosen
  EXPECT_EQ(app->labelText, "");
  {
    std::lock_guard<std::mutex> cfg_lock(app->mu);
    app->cfg.Accounts.clear();
  }
  app->refreshAddAccounts();
  EXPECT_TRUE(app->noAccount);
  EXPECT_EQ(app->addAccount, "");
  EXPECT_EQ(app->addStep, 0);
  EXPECT_FALSE(app->nextOn);
}

}  // namespace
}  // namespace nimbrel::ui
