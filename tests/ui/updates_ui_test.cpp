// The update flow of the application without a window: the shortened
// schedule's setting, and a check that installs by itself (download into the
// download folder, hand-over, quit) or fails and can be retried, with the
// update layer replaced.
#include "ui/updates_ui.h"

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/scoped_env.h"
#include "ui/app.h"

namespace nimbrel::ui {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Two comma-separated numbers give durations whose counts equal them. The cases reject a zero
// first number, a negative one, a missing part, a letter and a leading space.
TEST(UpdateScheduleSetting, Parse) {
  struct Case {
    const char* text;
    std::optional<std::pair<long, long>> want;
  };
  const Case cases[] = {
      {"1,3600", std::make_pair(1L, 3600L)}, {"20,43200", std::make_pair(20L, 43200L)},
      {"0,5", std::nullopt},                 {"5", std::nullopt},
      {"5,", std::nullopt},                  {"a,5", std::nullopt},
      {"5,-1", std::nullopt},                {" 5,5", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseUpdateSchedule(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->first.count(), c.want->first);
    EXPECT_EQ(got->second.count(), c.want->second);
  }
}

class UpdatesAppTest : public ::testing::Test {
 protected:
  // The update layer is replaced by hooks. The copy can always apply, there is no previous
  // outcome, and the folder sits under the temp home. The check always finds 0.3.4, and apply only
  // records "file version".
  std::unique_ptr<App> make(bool auto_install) {
    config::Config cfg;
    cfg.NoAutoUpdate = !auto_install;
    sink_ = std::make_shared<MemorySink>();
    auto app = std::make_unique<App>("0.3.3", std::make_shared<Logger>(Level::kDebug, std::vector<std::shared_ptr<LogSink>>{sink_}), cfg);
    UpdateHooks& h = app->updates->Hooks();
    h.can_apply = [] { return true; };
    h.outcome = [](std::string_view) { return std::nullopt; };
    h.folder = [this]() -> Result<fs::path> { return home_.path() / "cache" / "Nimbrel" / "updates"; };
    h.check = [](const Context&, std::string_view) -> Result<std::optional<update::Release>> {
      return std::optional<update::Release>(update::Release{"0.3.4", "2026-12-20", {.url = "u", .sha256 = "s", .size = 8}});
    };
    h.apply = [this](const fs::path& file, const update::Release& r, Logger&) -> Status {
      // apply may run off the test thread, so applied_ is guarded by mu_ and read under the same
      // lock.
      std::lock_guard<std::mutex> lock(mu_);
      applied_.push_back(PathText(file) + " " + r.Version);
      return Ok();
    };
    return app;
  }

  support::TempFolder home_;
  // Declared after home_, so the temp folder exists when XDG_CONFIG_HOME is pointed into it for
  // the fixture's lifetime.
  support::ScopedEnv xdg_{"XDG_CONFIG_HOME", PathText(home_.path() / "config")};
  std::shared_ptr<MemorySink> sink_;
  std::mutex mu_;
  std::vector<std::string> applied_;
};

TEST_F(UpdatesAppTest, AutomaticInstallationDownloadsHandsOverAndQuits) {
  auto app = make(/*auto_install=*/true);
  fs::path asked_folder;
  // The download hook reports half and then all of the 8 bytes, and returns a file inside the
  // folder it was given. The test checks that folder afterwards.
  app->updates->Hooks().download = [&](const Context&, const update::Release&, const fs::path& folder,
                                       const update::Progress& progress) -> Result<fs::path> {
    asked_folder = folder;
    progress(4, 8);
    progress(8, 8);
    return folder / "nimbrel_0.3.4_amd64.deb";
  };
  app->updates->Build();
  app->updates->CheckNow();
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (app->shutdownRuns() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(app->shutdownRuns(), 1) << "the app quits after the hand-over";
  EXPECT_EQ(asked_folder, home_.path() / "cache" / "Nimbrel" / "updates");
  {
    std::lock_guard<std::mutex> lock(mu_);
    EXPECT_EQ(applied_, std::vector<std::string>{PathText(asked_folder / "nimbrel_0.3.4_amd64.deb") + " 0.3.4"});
  }
  const std::string log = sink_->Text();
  // The log must hold all three steps of an automatic installation.
  for (const char* line : {"update available", "installing the update automatically", "update downloaded and verified"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  EXPECT_EQ(app->updates->StatusText(), "Installing Nimbrel 0.3.4\xE2\x80\xA6 the app restarts in a moment.");
}

TEST_F(UpdatesAppTest, AFailedDownloadIsShownAndCanBeRetried) {
  auto app = make(/*auto_install=*/false);
  std::atomic<int> downloads{0};
  app->updates->Hooks().download = [&](const Context&, const update::Release&, const fs::path&,
                                       const update::Progress&) -> Result<fs::path> {
    // Counted atomically because the download runs off the test thread. Exactly one attempt is
    // expected, since nothing retries by itself.
    downloads++;
    return Fail("download: 404 Not Found");
  };
  app->updates->Build();
  app->updates->CheckNow();
  EXPECT_FALSE(app->updates->Busy()) << "automatic installation is off";
  EXPECT_EQ(app->updates->Tray().release, "0.3.4") << "the tray offers it";
  app->updates->Update();
  const auto until = std::chrono::steady_clock::now() + 30s;
  // The card is read under lockUi so the check does not race the update flow's own changes.
  auto failed = [&] {
    auto lock = app->lockUi();
    return app->updates->Card().status == "Update failed: download: 404 Not Found";
  };
  while (!failed() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(failed());
  {
    auto lock = app->lockUi();
    // After the failure the update button is enabled, the banner offers "Update now" and the tray
    // shows nothing running, so the user can retry.
    EXPECT_TRUE(app->updates->Card().update_enabled);
    EXPECT_TRUE(app->updates->Banner().update_now);
    EXPECT_FALSE(app->updates->Tray().running);
  }
  EXPECT_NE(sink_->Text().find("update failed"), std::string::npos);
  EXPECT_EQ(downloads.load(), 1);
  EXPECT_TRUE(applied_.empty());
  EXPECT_EQ(app->shutdownRuns(), 0);
}

}  // namespace
}  // namespace nimbrel::ui
