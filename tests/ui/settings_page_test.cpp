// The settings page's handlers without a window: the sidebar switch mounts
// the running drives again with or without their entries, the login switch
// and the service switch go back when their change fails, the service takes
// the running drives over, and the login item is registered once per
// program path. The system's calls are the test's own.
#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

#include "base/paths.h"
#include "support/files.h"
#include "support/scoped_env.h"
#include "support/wait.h"
#include "ui/app.h"
#include "ui/model/settings.h"

namespace nimbrel::ui {
namespace {

using namespace std::chrono_literals;

// The system as the page sees it: the login item, the service, the
// elevated runs and the sessions' mounts and entries.
struct System {
  std::mutex mu;
  bool login = false;
  std::string login_error;  // SetRunAtLogin fails with it when set
  int login_writes = 0;
  bool service = false;
  // The service is asked about on the thread that builds the page (the UI
  // thread here) this many times.
  std::thread::id ui_thread = std::this_thread::get_id();
  int service_asked_on_ui = 0;
  // The same for the login item; reads off the UI thread take the value,
  // count themselves and then wait for `login_gate` when one is set.
  int login_asked_on_ui = 0;
  int login_reads = 0;
  std::optional<std::shared_future<void>> login_gate;
  std::vector<std::vector<std::string>> elevated;
  std::function<Status(const std::vector<std::string>&)> elevate_result;
  std::set<std::string> mounted;
  std::vector<std::string> mounts;  // labels, each start
  std::vector<std::string> entries_added, entries_removed;
};

class FakeMount : public mount::Mount {
 public:
  FakeMount(System* s, std::string dir) : s_(s), dir_(std::move(dir)) {}
  const std::string& Dir() const override { return dir_; }
  Status Unmount(const Context&) override {
    std::lock_guard<std::mutex> lock(s_->mu);
    s_->mounted.erase(dir_);
    return Ok();
  }

 private:
  System* s_;
  std::string dir_;
};

config::Profile drive(const std::string& label) {
  return {.Label = label, .Backend = "rclone", .Remote = "r", .MountDir = "/mnt/" + label, .AutoMount = true};
}

class SettingsPageTest : public ::testing::Test {
 protected:
  SettingsPageTest() {
    config::SetPathOverride(home_.path() / "config.json");
    log_ = std::make_shared<Logger>(Level::kDebug, std::vector<std::shared_ptr<LogSink>>{sink_});
  }
  ~SettingsPageTest() override {
    if (app_) app_->shutdown();
    app_.reset();
    config::SetPathOverride({});
  }

  void start(config::Config cfg = {}, bool wait_login = true) {
    app_ = std::make_unique<App>("0.3.3", log_, std::move(cfg));
    SessionHooks& h = app_->hooks;
    h.mount_remote = [this](const Context& ctx, const std::string&,
                            const mount::Options& o) -> Result<std::unique_ptr<mount::Mount>> {
      if (o.Check) NIMBREL_RETURN_IF_ERROR(o.Check(ctx));
      std::lock_guard<std::mutex> lock(sys_.mu);
      sys_.mounted.insert(o.Dir);
      sys_.mounts.push_back(o.VolumeName);
      return std::make_unique<FakeMount>(&sys_, o.Dir);
    };
    h.is_mount_point = [this](const std::string& dir) {
      std::lock_guard<std::mutex> lock(sys_.mu);
      return sys_.mounted.contains(dir);
    };
    h.cleanup = [](const std::string&) { return Ok(); };
    h.service_installed = [this] {
      std::lock_guard<std::mutex> lock(sys_.mu);
      if (std::this_thread::get_id() == sys_.ui_thread) ++sys_.service_asked_on_ui;
      return sys_.service;
    };
    h.add_sidebar_entry = [this](std::string_view label, const std::filesystem::path&, const std::filesystem::path&) {
      std::lock_guard<std::mutex> lock(sys_.mu);
      sys_.entries_added.emplace_back(label);
      return Ok();
    };
    h.remove_sidebar_entry = [this](std::string_view label) {
      std::lock_guard<std::mutex> lock(sys_.mu);
      sys_.entries_removed.emplace_back(label);
      return Ok();
    };
    h.run_rclone = [](const Context&, const std::vector<std::string>&) -> Result<RunOutput> {
      RunOutput out;
      out.status.exited = true;
      out.status.code = 0;
      return out;
    };
    SettingsHooks& s = app_->settingsPage->Hooks();
    s.runs_at_login = [this] {
      bool on;
      std::optional<std::shared_future<void>> gate;
      {
        std::lock_guard<std::mutex> lock(sys_.mu);
        on = sys_.login;
        if (std::this_thread::get_id() == sys_.ui_thread) {
          ++sys_.login_asked_on_ui;
          return on;
        }
        ++sys_.login_reads;
        gate = sys_.login_gate;
      }
      if (gate) gate->wait();
      return on;
    };
    s.set_run_at_login = [this](bool on) -> Status {
      std::lock_guard<std::mutex> lock(sys_.mu);
      if (!sys_.login_error.empty()) return Fail(sys_.login_error);
      sys_.login = on;
      ++sys_.login_writes;
      return Ok();
    };
    s.elevate = [this](const std::vector<std::string>& args) -> Status {
      std::function<Status(const std::vector<std::string>&)> fn;
      {
        std::lock_guard<std::mutex> lock(sys_.mu);
        sys_.elevated.push_back(args);
        fn = sys_.elevate_result;
      }
      return fn ? fn(args) : Status(Ok());
    };
    s.executable = [this] { return exe_; };
    app_->buildContent();
    // The login switch takes its first value from a read on a task.
    if (wait_login) {
      ASSERT_TRUE(loginSwitchReady());
    }
  }
  bool loginSwitchReady() {
    return support::WaitFor([&] {
      auto ui = app_->lockUi();
      return !app_->settingsPage->Login().Disabled();
    });
  }
  int loginReads() {
    std::lock_guard<std::mutex> lock(sys_.mu);
    return sys_.login_reads;
  }

  // Starts the drives and waits until each is mounted.
  void mountAll(const std::vector<config::Profile>& drives) {
    for (const config::Profile& p : drives) app_->startSession(true, p);
    ASSERT_EQ(app_->sessions->Running().size(), drives.size()) << sink_->Text();
  }
  // One pass of the mount watcher on a task, as the application's watcher
  // makes them: it asks the system about the service and publishes it.
  void watchPass() {
    std::promise<void> done;
    app_->go([&] {
      app_->watchOnce();
      done.set_value();
    });
    done.get_future().wait();
  }
  size_t sessions() { return app_->sessions->Running().size(); }
  std::string logText() { return sink_->Text(); }

  support::TempFolder home_;
  // Drive icons go to the settings folder: keep it in a folder of ours.
  support::ScopedEnv env_{"HOME", PathText(home_.path())};
  support::ScopedEnv xdg_{"XDG_CONFIG_HOME", PathText(home_.path() / "config")};
  support::ScopedEnv appdata_{"APPDATA", PathText(home_.path() / "appdata")};
  std::shared_ptr<MemorySink> sink_ = std::make_shared<MemorySink>();
  std::shared_ptr<Logger> log_;
  System sys_;
  std::string exe_ = "/opt/nimbrel/bin/nimbrel";
  std::unique_ptr<App> app_;
};

TEST_F(SettingsPageTest, SidebarSwitchSavesAndMountsRunningDrivesAgain) {
  config::Config cfg;
  cfg.Profiles = std::vector<config::Profile>{drive("Team"), drive("Home"), drive("Idle")};
  start(cfg);
  ASSERT_NO_FATAL_FAILURE(mountAll({drive("Team"), drive("Home")}));
  EXPECT_TRUE(app_->settingsPage->Explorer().On());
  ASSERT_EQ(sys_.entries_added, (std::vector<std::string>{"Team", "Home"}));

  struct Step {
    bool on;
    size_t entries_added;  // in all, once both drives are back
  } steps[] = {{false, 2}, {true, 4}};
  size_t mounts = 2;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.on ? "on" : "off");
    app_->settingsPage->Explorer().Tap(tk::SteadyClock::now());
    EXPECT_EQ(app_->settingsPage->Explorer().On(), s.on);
    mounts += 2;
    ASSERT_TRUE(support::WaitFor([&] {
      size_t n;
      {
        std::lock_guard<std::mutex> lock(sys_.mu);
        n = sys_.mounts.size();
      }
      return n == mounts && sessions() == 2;
    }));
    auto saved = config::Load();
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->HideExplorerEntries, !s.on);
    std::lock_guard<std::mutex> lock(sys_.mu);
    EXPECT_EQ(sys_.entries_added.size(), s.entries_added) << "entries only while switched on";
    std::multiset<std::string> again(sys_.mounts.end() - 2, sys_.mounts.end());
    EXPECT_EQ(again, (std::multiset<std::string>{"Home", "Team"})) << "the idle drive stays idle";
  }
}

TEST_F(SettingsPageTest, SidebarSwitchWithoutDrivesOnlySaves) {
  start();
  app_->settingsPage->Explorer().Tap(tk::SteadyClock::now());
  auto saved = config::Load();
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->HideExplorerEntries);
  std::lock_guard<std::mutex> lock(sys_.mu);
  EXPECT_TRUE(sys_.mounts.empty());
}

TEST_F(SettingsPageTest, LoginSwitchWritesAndGoesBackOnFailure) {
  start();
  EXPECT_FALSE(app_->settingsPage->Login().On());
  app_->settingsPage->Login().Tap(tk::SteadyClock::now());
  EXPECT_TRUE(sys_.login);
  EXPECT_TRUE(app_->settingsPage->Login().On());
  sys_.login_error = "autostart folder is not writable";
  app_->settingsPage->Login().Tap(tk::SteadyClock::now());
  EXPECT_TRUE(app_->settingsPage->Login().On()) << "put back";
  EXPECT_TRUE(sys_.login);
  EXPECT_NE(logText().find("autostart folder is not writable"), std::string::npos);
}

// Whether the program runs at login is a read of the desktop's startup
// settings: building the page never makes it on the UI thread. The switch
// waits, disabled, for a read on a task; a read that a tap overtook does not
// put the switch back.
TEST_F(SettingsPageTest, TheLoginSwitchStartsFromAReadOffTheUiThread) {
  sys_.login = true;
  std::promise<void> first;
  sys_.login_gate = first.get_future().share();
  start({}, false);
  EXPECT_EQ(sys_.login_asked_on_ui, 0) << "the page build asked the system about the login item";
  ASSERT_TRUE(support::WaitFor([&] { return loginReads() == 1; }));
  {
    auto ui = app_->lockUi();
    EXPECT_TRUE(app_->settingsPage->Login().Disabled()) << "the switch is usable before its value is known";
    app_->settingsPage->Login().Tap(tk::SteadyClock::now());
  }
  EXPECT_EQ(sys_.login_writes, 0) << "a tap before the read wrote the login item";
  first.set_value();
  ASSERT_TRUE(loginSwitchReady());
  {
    auto ui = app_->lockUi();
    EXPECT_TRUE(app_->settingsPage->Login().On());
  }

  // A read (as each visit of the page makes) that began before the user's
  // tap ends after it.
  std::promise<void> second;
  {
    std::lock_guard<std::mutex> lock(sys_.mu);
    sys_.login_gate = second.get_future().share();
  }
  std::thread read([&] { app_->settingsPage->RefreshLoginToggle(); });
  EXPECT_TRUE(support::WaitFor([&] { return loginReads() == 2; }));
  {
    auto ui = app_->lockUi();
    app_->settingsPage->Login().Tap(tk::SteadyClock::now());
    EXPECT_FALSE(app_->settingsPage->Login().On());
  }
  second.set_value();
  read.join();
  {
    auto ui = app_->lockUi();
    EXPECT_FALSE(app_->settingsPage->Login().On()) << "a stale read put the switch back";
    EXPECT_FALSE(app_->settingsPage->Login().Disabled());
  }
  std::lock_guard<std::mutex> lock(sys_.mu);
  EXPECT_FALSE(sys_.login);
  EXPECT_EQ(sys_.login_writes, 1);
  EXPECT_EQ(sys_.login_asked_on_ui, 0);
}

TEST_F(SettingsPageTest, ServiceSwitchFailuresPutTheSwitchBack) {
  struct Case {
    const char* name;
    bool installed_before;
    std::function<Status(const std::vector<std::string>&)> elevate;
    const char* error;
  };
  const Case cases[] = {
      {"declined", false, [](const auto&) -> Status { return Fail("administrator approval was not given: dismissed"); },
       "administrator approval was not given: dismissed"},
      {"ran but nothing changed", false, [](const auto&) -> Status { return Ok(); },
       "the service state did not change; see the log"},
      {"removal failed", true,
       [](const auto&) -> Status { return Fail("the elevated step failed (exit 1); see the log"); },
       "the elevated step failed (exit 1); see the log"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sys_.service = c.installed_before;
    sys_.elevated.clear();
    sys_.elevate_result = c.elevate;
    start();
    // The watcher's first look publishes the service; the switch follows.
    watchPass();
    EXPECT_EQ(app_->settingsPage->Service().On(), c.installed_before);
    {
      auto ui = app_->lockUi();
      app_->settingsPage->Service().Tap(tk::SteadyClock::now());
      EXPECT_TRUE(app_->settingsPage->Service().Disabled()) << "one elevated run at a time";
    }
    ASSERT_TRUE(support::WaitFor([&] {
      auto ui = app_->lockUi();
      return !app_->settingsPage->Service().Disabled();
    }));
    EXPECT_EQ(app_->settingsPage->Service().On(), c.installed_before);
    EXPECT_EQ(sys_.elevated,
              (std::vector<std::vector<std::string>>{{"service", c.installed_before ? "uninstall" : "install"}}));
    EXPECT_NE(logText().find(c.error), std::string::npos) << logText();
    app_->shutdown();
    app_.reset();
  }
}

// Whether the service is installed is a system query (the service manager,
// systemctl) that may take a while: the page is built from what the drive
// sessions published and follows their later findings, and the UI thread
// never asks the system itself. While the switch's own elevated run is under
// way, a rebuild leaves it as the user set it.
TEST_F(SettingsPageTest, TheServiceSwitchFollowsWhatTheWatcherPublished) {
  sys_.service = true;
  start();
  EXPECT_EQ(sys_.service_asked_on_ui, 0) << "the page build asked the system about the service";
  EXPECT_FALSE(app_->settingsPage->Service().On()) << "nothing published yet";

  struct Step {
    const char* name;
    bool installed;
  } steps[] = {{"installed", true}, {"removed", false}, {"installed again", true}};
  for (const Step& st : steps) {
    SCOPED_TRACE(st.name);
    {
      std::lock_guard<std::mutex> lock(sys_.mu);
      sys_.service = st.installed;
    }
    watchPass();
    auto ui = app_->lockUi();
    EXPECT_EQ(app_->settingsPage->Service().On(), st.installed);
    EXPECT_FALSE(app_->settingsPage->Service().Disabled());
  }

  // The user switches the service off; its removal waits for approval.
  std::promise<void> approve;
  std::shared_future<void> approved = approve.get_future().share();
  sys_.elevate_result = [this, approved](const std::vector<std::string>&) -> Status {
    approved.wait();
    std::lock_guard<std::mutex> lock(sys_.mu);
    sys_.service = false;
    return Ok();
  };
  {
    auto ui = app_->lockUi();
    app_->settingsPage->Service().Tap(tk::SteadyClock::now());
    ASSERT_TRUE(app_->settingsPage->Service().Disabled());
    // A rebuild meanwhile (a health change) still finds the service.
    app_->refreshDrives();
    EXPECT_FALSE(app_->settingsPage->Service().On()) << "the switch jumped back during the prompt";
  }
  approve.set_value();
  ASSERT_TRUE(support::WaitFor([&] {
    auto ui = app_->lockUi();
    return !app_->settingsPage->Service().Disabled();
  }));
  {
    auto ui = app_->lockUi();
    EXPECT_FALSE(app_->settingsPage->Service().On());
  }
  std::lock_guard<std::mutex> lock(sys_.mu);
  EXPECT_EQ(sys_.service_asked_on_ui, 0);
}

TEST_F(SettingsPageTest, ServiceTakesTheDrivesOverAndGivesThemBack) {
  config::Config cfg;
  cfg.Profiles = std::vector<config::Profile>{drive("Team"), drive("Home")};
  start(cfg);
  ASSERT_NO_FATAL_FAILURE(mountAll(cfg.Profiles.value()));
  sys_.elevate_result = [this](const std::vector<std::string>& args) -> Status {
    std::lock_guard<std::mutex> lock(sys_.mu);
    sys_.service = args[1] == "install";
    return Ok();
  };
  app_->settingsPage->SetService(true);
  EXPECT_EQ(sessions(), 0u) << "the service alone mounts the drives";
  EXPECT_TRUE(sys_.mounted.empty());
  EXPECT_NE(logText().find(" installed; drives handed over"), std::string::npos);

  app_->settingsPage->SetService(false);
  EXPECT_NE(logText().find(" removed; mounting drives here"), std::string::npos);
  EXPECT_TRUE(support::WaitFor([&] { return sessions() == 2; })) << "the app mounts them again";
}

TEST_F(SettingsPageTest, LoginItemOncePerProgramPath) {
  start();
  // First start from this path: registered, remembered, switch on.
  app_->settingsPage->EnsureLoginItem();
  EXPECT_TRUE(sys_.login);
  EXPECT_TRUE(app_->settingsPage->Login().On());
  auto saved = config::Load();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->LoginItemApp, exe_);

  // The user switches it off; the next starts from the same path leave it.
  app_->settingsPage->Login().Tap(tk::SteadyClock::now());
  EXPECT_FALSE(sys_.login);
  app_->shutdown();
  app_.reset();
  start(*config::Load());
  app_->settingsPage->EnsureLoginItem();
  EXPECT_FALSE(sys_.login);
  EXPECT_FALSE(app_->settingsPage->Login().On());
  EXPECT_EQ(sys_.login_writes, 2);

  // A failure at another path is a warning, and the path is not taken, so
  // the next start tries again.
  exe_ = "/usr/bin/nimbrel";
  sys_.login_error = "read-only home";
  app_->settingsPage->EnsureLoginItem();
  EXPECT_NE(logText().find("level=WARN msg=\"run at login\" err=\"read-only home\""), std::string::npos) << logText();
  EXPECT_EQ(config::Load()->LoginItemApp, "/opt/nimbrel/bin/nimbrel");
  sys_.login_error.clear();
  app_->settingsPage->EnsureLoginItem();
  EXPECT_TRUE(sys_.login);
  EXPECT_EQ(config::Load()->LoginItemApp, "/usr/bin/nimbrel");

  // An unknown path registers nothing.
  sys_.login = false;
  exe_.clear();
  app_->settingsPage->EnsureLoginItem();
  EXPECT_FALSE(sys_.login);

  // Settings that cannot be written could not remember the item nor a later
  // "off": nothing is registered.
  exe_ = "/srv/nimbrel";
  std::filesystem::remove(home_.path() / "config.json");
  std::filesystem::create_directory(home_.path() / "config.json");
  app_->settingsPage->EnsureLoginItem();
  EXPECT_FALSE(sys_.login);
  EXPECT_NE(logText().find("run at login left alone: the settings cannot be saved"), std::string::npos) << logText();
}

TEST_F(SettingsPageTest, AboutCardShowsVersionAndPlaces) {
  start();
  const SettingsPage& s = *app_->settingsPage;
  EXPECT_EQ(s.About(),
            "Version 0.3.3 \xC2\xB7 online-only drives for Microsoft 365 (SharePoint, Teams, OneDrive), Google Drive "
            "and S3 storage. Nothing is synced; Office documents open live.");
  EXPECT_EQ(s.SettingsNote(), "Settings: " + PathText(home_.path() / "config.json"));
  EXPECT_TRUE(s.LogsNote().starts_with("Logs: ")) << s.LogsNote();
  EXPECT_EQ(model::SettingsNote(Fail("no home")), "Settings: ");
  EXPECT_EQ(model::LogsNote(Fail("no home")), "Logs: ");
}

}  // namespace
}  // namespace nimbrel::ui
