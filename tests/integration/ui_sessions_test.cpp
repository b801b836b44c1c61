// The application's drive sessions against the real thing, without a
// window: Debian's rclone with its own configuration (a remote of type
// local), real FUSE mounts, the demo drive served by our own FUSE server,
// GTK bookmarks in a temporary home. Only the clock of the watcher is
// stepped by hand, so that a vanished drive comes back without waiting.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "base/paths.h"
#include "mount_support.h"
#include "support/scoped_env.h"
#include "ui/app.h"

namespace nimbrel::ui {
namespace {

using namespace std::chrono_literals;
using mount::testing::RclonePidAt;
using mount::testing::StaleOrLiveMountsUnder;
using mount::testing::WaitFor;

// Each test gets a fresh App over the temporary folder `tmp_` and the local source folder
// `source_`, both from MountTest; the remote "src" that every drive here points at is read through
// RCLONE_CONFIG-style configuration the base fixture sets up.
class UiSessionsTest : public mount::testing::MountTest {
 protected:
  void SetUp() override {
    MountTest::SetUp();
    // A fatal failure in the base SetUp (no FUSE, no rclone) leaves nothing to build on, so the
    // App is not created and TearDown sees a null `app_`.
    if (HasFatalFailure()) return;
    // The path override must come before the App exists, so that anything it saves lands in the
    // temporary config folder rather than the real one.
    config::SetPathOverride(tmp_.path() / "config" / "Nimbrel" / "config.json");
    app_ = std::make_unique<App>("0.3.3", log_, config::Config{});
    // With the manual clock hooked in, retry delays only pass when a test calls `Advance`, so
    // watcher passes are deterministic.
    app_->hooks.clock = &clock_;
  }
  void TearDown() override {
    if (app_) {
      // Shutting down before the base TearDown unmounts every drive, so removing the temporary
      // folder never reaches through a live FUSE mount.
      app_->shutdown();
      app_.reset();
    }
    // An empty override restores the default path for any later test in the process.
    config::SetPathOverride({});
    MountTest::TearDown();
  }

  // Every drive built here uses remote "src" and the same source folder, so two labels share one
  // remote, which the Forget test relies on.
  config::Profile localDrive(const std::string& label) {
    return config::Profile{.Label = label,
                           .Backend = "rclone",
                           .Remote = "src",
                           .Path = PathText(source_),
                           .Icon = "folder",
                           .Colour = "Teal",
                           .AutoMount = true};
  }
  // Mirrors the HOME override in `home_`: drives are mounted under HOME/Nimbrel/<label>.
  std::string placeOf(const std::string& label) { return PathText(tmp_.path() / "home" / "Nimbrel" / label); }
  void setDrives(std::vector<config::Profile> drives) {
    // The App's mutex guards `cfg`, which its watcher and sessions read from other threads.
    std::lock_guard<std::mutex> lock(app_->mu);
    app_->cfg.Profiles = std::move(drives);
  }
  bool hasSession(const std::string& label) {
    // Only a fully mounted drive counts; one still mounting, stopped or failed gives false.
    return app_->sessions->View(label).state == DriveState::kMounted;
  }
  std::string statusOf(const std::string& label) {
    // Cards are rebuilt from the live sessions under the UI lock so the text reflects the state
    // now, not the last redraw; an unknown label yields "(no card)" so a mismatch shows in the
    // failure message.
    auto ui = app_->lockUi();
    app_->refreshDrives();
    for (const DriveCard& c : app_->drivesBox.cards()) {
      if (c.record.Label == label) return c.status.text;
    }
    return "(no card)";
  }
  std::string bookmarks() { return support::ReadFile(tmp_.path() / "config" / "gtk-3.0" / "bookmarks"); }
  bool logHas(const std::string& what) { return sink_->Text().find(what) != std::string::npos; }

  // Members are built in declaration order and destroyed in reverse, so HOME and XDG_CONFIG_HOME
  // are already overridden when SetUp creates the App and stay so until after `app_` is gone.
  support::ScopedEnv home_{"HOME", PathText(tmp_.path() / "home")};
  support::ScopedEnv xdg_{"XDG_CONFIG_HOME", PathText(tmp_.path() / "config")};
  ManualClock clock_;
  // `sink_` must be declared before `log_`, whose initializer uses it.
  std::shared_ptr<MemorySink> sink_ = std::make_shared<MemorySink>();
  std::shared_ptr<Logger> log_ = std::make_shared<Logger>(Level::kDebug, std::vector<std::shared_ptr<LogSink>>{sink_});
  std::unique_ptr<App> app_;
};

TEST_F(UiSessionsTest, AutomaticDrivesMountComeBackAfterRcloneDiesAndUnmountForGood) {
  // No health monitor runs here: the state stays "starting", which the
  // status names after the place. The demo drive needs no network: it
  // follows no service and names no state.
  const std::string sidebar = " \xC2\xB7 in the file manager sidebar \xC2\xB7 starting";
  // Same status as `sidebar` minus the trailing state, since the demo drive follows no service.
  const std::string demo_sidebar = " \xC2\xB7 in the file manager sidebar";
  setDrives({localDrive("Files"), model::DemoDrive()});
  // Mounts each profile marked AutoMount, here both drives.
  app_->autoMount();
  ASSERT_TRUE(hasSession("Files")) << sink_->Text();
  ASSERT_TRUE(hasSession("Demo Drive")) << sink_->Text();
  const std::string files = placeOf("Files"), demo = placeOf("Demo Drive");
  EXPECT_EQ(statusOf("Files"), "Mounted at " + files + sidebar);
  EXPECT_EQ(statusOf("Demo Drive"), "Mounted at " + demo + demo_sidebar);
  EXPECT_EQ(support::ReadFile(std::filesystem::path(files) / "hello.txt"), "hello from the remote\n");
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(demo) / "README.txt"));
  EXPECT_NE(bookmarks().find("Nimbrel/Files Files"), std::string::npos) << bookmarks();
  EXPECT_NE(bookmarks().find("Demo%20Drive Demo Drive"), std::string::npos) << bookmarks();

  // rclone dies: the next look stops the drive, the one 5 s later mounts it
  // again.
  auto pid = RclonePidAt(files);
  ASSERT_TRUE(pid);
  ASSERT_EQ(::kill(*pid, SIGKILL), 0);
  // The watcher is only asked after the kernel no longer reports the mount, so its next pass is
  // sure to see the drive gone.
  ASSERT_TRUE(WaitFor([&] { return !mount::IsMountPoint(files); }, 10s));
  // First pass: notices the vanished mount and stops the session, removing its bookmark.
  app_->watchOnce();
  EXPECT_TRUE(logHas("drive disappeared")) << sink_->Text();
  EXPECT_FALSE(hasSession("Files"));
  EXPECT_EQ(statusOf("Files"), "Not mounted");
  EXPECT_EQ(bookmarks().find("Nimbrel/Files Files"), std::string::npos) << "the entry goes with the drive";
  // Second pass 5 s later on the manual clock: the retry delay has elapsed, so the drive is
  // mounted again.
  clock_.Advance(5s);
  app_->watchOnce();
  EXPECT_TRUE(logHas("re-mounting automatically"));
  ASSERT_TRUE(WaitFor([&] { return hasSession("Files"); }, 30s)) << sink_->Text();
  EXPECT_EQ(statusOf("Files"), "Mounted at " + files + sidebar);
  EXPECT_EQ(support::ReadFile(std::filesystem::path(files) / "hello.txt"), "hello from the remote\n");

  // "Unmount": down for good, the folder gone, nothing retried.
  app_->stopSessionByLabel("Files");
  EXPECT_EQ(statusOf("Files"), "Not mounted");
  EXPECT_FALSE(std::filesystem::exists(files));
  // An hour is far past any retry delay; a drive stopped by hand must still not come back.
  clock_.Advance(1h);
  app_->watchOnce();
  EXPECT_FALSE(hasSession("Files"));

  // The demo drive is stopped like any other.
  app_->stopSessionByLabel("Demo Drive");
  EXPECT_FALSE(mount::IsMountPoint(demo));
  EXPECT_FALSE(std::filesystem::exists(demo));
  EXPECT_TRUE(StaleOrLiveMountsUnder(PathText(tmp_.path()) + "/").empty());
}

TEST_F(UiSessionsTest, ADriveWithAMissingRemoteShowsWhyAndWillRetry) {
  config::Profile missing = localDrive("Nowhere");
  missing.Remote = "nosuchremote";
  setDrives({missing});
  // Starting fails on the unknown remote; the card keeps the reason and promises a retry rather
  // than dropping the drive.
  app_->startSession(true, missing);
  EXPECT_FALSE(hasSession("Nowhere"));
  const std::string status = statusOf("Nowhere");
  EXPECT_TRUE(status.starts_with("Not mounted \xC2\xB7 the rclone remote \"nosuchremote\" is not reachable: rclone: "))
      << status;
  EXPECT_TRUE(status.ends_with(" \xC2\xB7 will retry")) << status;
  auto ui = app_->lockUi();
  EXPECT_EQ(app_->drivesBox.cards().at(0).status.dot, 3);
}

TEST_F(UiSessionsTest, RenamedDriveMovesAndReadOnlyDriveRefusesWrites) {
  setDrives({localDrive("Files")});
  app_->startSession(true, localDrive("Files"));
  ASSERT_TRUE(hasSession("Files")) << sink_->Text();
  const std::string old_place = placeOf("Files"), new_place = placeOf("Team");

  config::Profile renamed = localDrive("Team");
  // Passing old and new profiles lets the App stop the mount at the old place and start one at the
  // new.
  app_->applyDriveSettings(localDrive("Files"), renamed);
  ASSERT_TRUE(WaitFor([&] { return hasSession("Team"); }, 30s)) << sink_->Text();
  EXPECT_FALSE(hasSession("Files"));
  EXPECT_FALSE(std::filesystem::exists(old_place));
  EXPECT_TRUE(mount::IsMountPoint(new_place));
  EXPECT_EQ(bookmarks().find("Nimbrel/Files Files"), std::string::npos) << bookmarks();
  EXPECT_NE(bookmarks().find("Nimbrel/Team Team"), std::string::npos) << bookmarks();

  config::Profile ro = renamed;
  ro.ReadOnly = true;
  // A read-only change cannot be applied to a live mount, so the session is stopped and mounted
  // again.
  app_->applyDriveSettings(renamed, ro);
  // Stopped and mounted again: wait for the new mount.
  ASSERT_TRUE(WaitFor(
      [&] {
        const DriveView v = app_->sessions->View("Team");
        return v.state == DriveState::kMounted && v.profile.ReadOnly;
      },
      30s))
      << sink_->Text();
  const std::string target = PathText(std::filesystem::path(new_place) / "new.txt");
  const int fd = ::open(target.c_str(), O_CREAT | O_WRONLY, 0644);
  // errno is read at once, before `close` could overwrite it.
  const int err = errno;
  if (fd >= 0) ::close(fd);
  EXPECT_LT(fd, 0) << "a read-only drive takes no new file";
  EXPECT_EQ(err, EROFS);
  // The refused write must not have reached the local source folder behind the remote either.
  EXPECT_FALSE(std::filesystem::exists(source_ / "new.txt"));
}

// Forget deletes a drive's own rclone remote only when no other drive
// record uses it.
TEST_F(UiSessionsTest, ForgetKeepsARemoteAnotherDriveUses) {
  // Both drives name the same remote "src".
  setDrives({localDrive("Files"), localDrive("Team")});
  auto remotes = [&] {
    auto list = rclone::ListRemotes(Context::Background());
    EXPECT_TRUE(list) << (list ? "" : list.error().Message());
    return list ? *list : std::vector<std::string>{};
  };
  // Only the base fixture's remote exists before anything is removed.
  ASSERT_EQ(remotes(), std::vector<std::string>{"src"});
  app_->removeDrive(localDrive("Files"));
  EXPECT_EQ(remotes(), std::vector<std::string>{"src"}) << "Team still uses it";
  EXPECT_TRUE(logHas("remote kept")) << sink_->Text();
  app_->removeDrive(localDrive("Team"));
  EXPECT_TRUE(remotes().empty()) << "the last drive's remote goes with it";
}

TEST_F(UiSessionsTest, ShutdownUnmountsEverything) {
  setDrives({localDrive("Files"), model::DemoDrive()});
  app_->autoMount();
  ASSERT_TRUE(hasSession("Files") && hasSession("Demo Drive")) << sink_->Text();
  // Called twice to show shutdown is idempotent: the second call does no work, as the run counter
  // checks.
  app_->shutdown();
  app_->shutdown();
  EXPECT_EQ(app_->shutdownRuns(), 1);
  EXPECT_TRUE(StaleOrLiveMountsUnder(PathText(tmp_.path()) + "/").empty());
  // No rclone process may still serve the place after shutdown.
  EXPECT_FALSE(RclonePidAt(placeOf("Files")));
}

}  // namespace
}  // namespace nimbrel::ui
