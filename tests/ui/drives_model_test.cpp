// The drive marks, the mount watcher's retry decision and the status row of a
// drive card, without a window or a mount.
#include "ui/model/drives.h"

#include <gtest/gtest.h>

#include "mount/mount.h"

namespace nimbrel::ui::model {
namespace {

using namespace std::chrono_literals;
using enum CardButton;

// The separator placed between the parts of a status row; the expected texts below are built with
// it.
const std::string kDot = " \xC2\xB7 ";

// Builds an rclone drive with a remote. Account is empty unless given, and manual sets
// ManualRemount, which turns off automatic retries in the tests below.
config::Profile drive(const std::string& label, const std::string& account = "", bool manual = false) {
  return config::Profile{
      .Label = label, .Backend = "rclone", .Account = account, .Remote = "r", .ManualRemount = manual};
}

TEST(DriveStatus, EveryRowOfTheTable) {
  // Base input: health 1, online, not mounted, with a sidebar suffix and a service prefix ready
  // for the cases that use them. On its own it yields grey 4 and "Not mounted", so health alone
  // does not colour an unmounted drive.
  const StatusInput base{.health_status = 1,
                         .state_name = "online",
                         .in_sidebar = " \xC2\xB7 in the file manager sidebar",
                         .mounted_by_service = "Mounted by the systemd service at "};
  struct Case {
    const char* name;
    StatusInput in;
    DriveStatus want;
  };
  // Copies base and applies one change, so each case differs from base only in the fields it sets.
  auto with = [&](auto change) {
    StatusInput in = base;
    change(in);
    return in;
  };
  const Case cases[] = {
      {"busy wins over everything",
       with([](StatusInput& in) {
         // Busy takes precedence over a mount point and an error: status 4, the mounting text and
         // only the Mounting and Settings buttons.
         in.busy = true;
         in.mounted_at = "/m/A";
         in.last_error = "boom";
       }),
       {4, "Mounting\xE2\x80\xA6", {kMounting, kSettings}}},
      {"mounted at a folder, online",
       with([](StatusInput& in) { in.mounted_at = "/m/A"; }),
       {1, "Mounted at /m/A" + kDot + "in the file manager sidebar", {kUnmount, kSettings}}},
      {"mounted at a folder with sidebar entries hidden",
       with([](StatusInput& in) {
         in.mounted_at = "/m/A";
         // Hiding sidebar entries drops the suffix, leaving only the mount point.
         in.hide_sidebar_entries = true;
       }),
       {1, "Mounted at /m/A", {kUnmount, kSettings}}},
      {"mounted at a drive letter, offline",
       with([](StatusInput& in) {
         in.mounted_at = "Z:";
         // Health 3 colours the row and its state name follows the mount point; in this row no
         // sidebar suffix appears.
         in.health_status = 3;
         in.state_name = "offline";
       }),
       {3, "Mounted at Z:" + kDot + "offline", {kUnmount, kSettings}}},
      {"mounted while signed out: grey, with the state",
       with([](StatusInput& in) {
         in.mounted_at = "/m/A";
         // Signed out keeps the sidebar suffix and adds the state name, with grey 4.
         in.health_status = 4;
         in.state_name = "signed-out";
       }),
       {4, "Mounted at /m/A" + kDot + "in the file manager sidebar" + kDot + "signed-out", {kUnmount, kSettings}}},
      {"mounted by the service",
       with([](StatusInput& in) {
         // A service mount shows the service prefix plus mount_point and only a Settings button.
         // The stale last_error "old" is not shown.
         in.service_installed = true;
         in.service_mounted = true;
         in.mount_point = "/home/u/Nimbrel/A";
         in.last_error = "old";
       }),
       {1, "Mounted by the systemd service at /home/u/Nimbrel/A", {kSettings}}},
      {"service installed, drive not there: its own error shows",
       with([](StatusInput& in) {
         in.service_installed = true;
         // With the service installed but the drive absent, the drive's own error follows "Not
         // mounted" at status 3, with Remount, Forget and Settings.
         in.last_error = "rclone mount exited: exit status 1";
       }),
       {3, "Not mounted" + kDot + "rclone mount exited: exit status 1", {kRemount, kForget, kSettings}}},
      {"failed with a retry planned",
       with([](StatusInput& in) {
         in.last_error = "its Microsoft account is signed out";
         // A planned retry appends "will retry" after the error.
         in.retry_planned = true;
       }),
       {3,
        "Not mounted" + kDot + "its Microsoft account is signed out" + kDot + "will retry",
        {kRemount, kForget, kSettings}}},
      {"not mounted", base, {4, "Not mounted", {kRemount, kForget, kSettings}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StatusOf(c.in), c.want);
  }
}

// The watcher passes every 5 s; a drive that keeps failing is retried after
// 10 s, 30 s, 60 s, 2 min, then every 5 min, and a success starts over.
TEST(DriveMarks, FailuresFollowTheBackoffScheduleAndASuccessResetsIt) {
  DriveMarks m;
  config::Config cfg;
  cfg.Profiles = std::vector<config::Profile>{drive("A")};
  const config::Profile& a = cfg.Profiles->front();
  // A fixed start time, so each attempt is recorded as whole seconds after t0.
  const TimePoint t0 = TimePoint(std::chrono::seconds(1'700'000'000));
  int failures_left = 6;
  std::vector<long> attempts;
  auto attempt = [&](TimePoint now) {
    attempts.push_back(std::chrono::duration_cast<std::chrono::seconds>(now - t0).count());
    // Post-decrement: the first six attempts fail. The seventh succeeds and leaves the counter at
    // -1, which ends the loop.
    const bool fail = failures_left-- > 0;
    EndStart(m, false, fail ? std::optional<std::string>("no") : std::nullopt, now);
  };
  attempt(t0);
  bool mounted = false;
  for (TimePoint now = t0 + 5s; !mounted && now < t0 + 1h; now += 5s) {
    if (!RetryDue(m, cfg, a, now)) continue;
    // Cleared here as a watcher does when it takes up a retry.
    m.retry_at.reset();  // collected
    attempt(now);
    mounted = failures_left < 0;
  }
  // Delays of 10, 30, 60, 120, 300 and 300 s after each failure give 0, 10, 40, 100, 220, 520 and
  // 820. All are multiples of the 5 s pass, so each retry runs on the pass where it falls due.
  EXPECT_EQ(attempts, (std::vector<long>{0, 10, 40, 100, 220, 520, 820}));
  EXPECT_TRUE(m.last_error.empty());
  EXPECT_EQ(m.failures, 0);
  EXPECT_FALSE(m.retry_at);

  // It vanishes: mounted again 5 s after the pass that noticed it; a failure
  // then counts from one again.
  const TimePoint seen = t0 + 900s;
  // Vanished plans the next attempt 5 s after the time it is told of. The retry is due at seen +
  // 5s and not at seen + 4s.
  Vanished(m, false, seen);
  EXPECT_EQ(m.retry_at, seen + 5s);
  EXPECT_FALSE(RetryDue(m, cfg, a, seen + 4s));
  ASSERT_TRUE(RetryDue(m, cfg, a, seen + 5s));
  m.retry_at.reset();
  failures_left = 1;
  // The success at 820 reset failures to 0, so this one failure is counted as 1 and plans the
  // first delay, 10 s: seen + 15s.
  attempt(seen + 5s);
  EXPECT_EQ(m.failures, 1);
  EXPECT_EQ(m.retry_at, seen + 15s);
}

TEST(DriveMarks, ManualDrivesKeepTheirErrorAndAreNeverRetried) {
  DriveMarks m;
  config::Config cfg;
  cfg.Profiles = std::vector<config::Profile>{drive("M", "", true)};
  const TimePoint t0{};
  // For a manual drive, EndStart records the error but counts no failure and plans no retry.
  EndStart(m, true, "boom", t0);
  EXPECT_EQ(m.last_error, "boom");
  EXPECT_FALSE(m.retry_at);
  EXPECT_EQ(m.failures, 0);
  Vanished(m, true, t0 + 1h);
  EXPECT_FALSE(m.retry_at) << "a vanished manual drive stays down";
  // A retry planned before the switch changed is not run either.
  m.retry_at = t0;
  // RetryDue refuses a manual drive even when a retry time has passed.
  EXPECT_FALSE(RetryDue(m, cfg, cfg.Profiles->front(), t0 + 1h));
}

// Due only when a retry time is set and not after now (equal counts), the drive is not manual, and
// its account is either empty or names a known account with a non-empty Remote.
TEST(DriveMarks, ARetryIsDueOnlyWhenItsTimeHasComeAndItsAccountCanStart) {
  const TimePoint now = TimePoint(std::chrono::seconds(1000));
  config::Config cfg;
  cfg.Accounts = {{.ID = "a1", .Remote = "tsr-acct-1"}, {.ID = "out", .Remote = ""}};
  struct Case {
    config::Profile p;
    std::optional<TimePoint> retry_at;
    bool due;
  };
  const Case cases[] = {
      {drive("due"), now, true},
      {drive("later"), now + 1s, false},
      {drive("manual", "", true), now, false},
      {drive("gone", "nobody"), now, false},
      {drive("signed-out", "out"), now, false},
      {drive("account", "a1"), now, true},
      {drive("never-failed"), std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.p.Label);
    DriveMarks m;
    m.retry_at = c.retry_at;
    EXPECT_EQ(RetryDue(m, cfg, c.p, now), c.due);
  }
}

// AccountText prefers Email, then Detail. It reads "account signed out" when the account is
// missing or absent on a graph drive, and is empty for an account-less rclone drive. SourceText
// joins Source and "/" + Path, else gives Remote:Path with "(rclone)".
TEST(DriveCard, AccountAndSourceTexts) {
  config::Config cfg;
  cfg.Accounts = {{.ID = "a1", .Email = "ada@example.com"}, {.ID = "s3", .Kind = "s3", .Detail = "minio.local"}};
  struct Case {
    config::Profile p;
    const char* account;
    const char* source;
  };
  const Case cases[] = {
      {{.Label = "G", .Backend = "graph", .Account = "a1", .Source = "Team site", .Path = "Docs/2024"},
       "ada@example.com",
       "Team site \xE2\x80\xBA /Docs/2024"},
      {{.Label = "G2", .Backend = "graph", .Source = "Team site"}, "account signed out", "Team site \xE2\x80\xBA /"},
      {{.Label = "S", .Backend = "rclone", .Account = "s3", .Source = "bucket", .Path = "x"},
       "minio.local",
       "bucket \xE2\x80\xBA /x"},
      {{.Label = "R", .Backend = "rclone", .Account = "gone", .Source = "bucket", .Path = "x"},
       "account signed out",
       "bucket \xE2\x80\xBA /x"},
      {{.Label = "L", .Backend = "rclone", .Remote = "local", .Path = "/srv/files"}, "", "local:/srv/files (rclone)"},
      {DemoDrive(), "", "demo (in-memory)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.p.Label);
    EXPECT_EQ(AccountText(cfg, c.p), c.account);
    EXPECT_EQ(SourceText(c.p), c.source);
  }
  const config::Profile demo = DemoDrive();
  // An exact comparison, so every field DemoDrive does not set keeps its default.
  EXPECT_EQ(
      demo,
      (config::Profile{
          .Label = "Demo Drive", .Backend = "demo", .Icon = "drive", .Colour = "Teams purple", .AutoMount = true}));
}

// The flag passed as false gives the windows column and true gives the posix one. Empty is valid
// on both. POSIX accepts only absolute slash paths. Windows accepts drive letters with a colon,
// drive paths with either slash, and "\\\\server" shares, but not a bare letter or paths without a
// drive.
TEST(DriveDialogRules, MountLocations) {
  struct Case {
    const char* dir;
    bool windows, posix;
  };
  const Case cases[] = {
      {"", true, true},
      {"Z:", true, false},
      {"z:\\", true, false},
      {"D:\\Drives\\Team", true, false},
      {"D:/Drives/Team", true, false},
      {"\\\\server\\share", true, false},
      {"Z", false, false},
      {"Drives\\Team", false, false},
      {"\\Drives\\Team", false, false},
      {"/home/u/Drives/Team", false, true},
      {"Drives/Team", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    EXPECT_EQ(ValidMountLocation(c.dir, false), c.windows);
    EXPECT_EQ(ValidMountLocation(c.dir, true), c.posix);
  }
}

TEST(DriveDialogRules, WhatMountsARunningDriveAgain) {
  const config::Profile old{.Label = "Docs", .Backend = "rclone", .Remote = "r", .Icon = "cloud", .Colour = "Teal"};
  struct Case {
    const char* name;
    // A plain function pointer, which the capture-less lambdas below convert to.
    void (*change)(config::Profile&);
    bool remount;
  };
  const Case cases[] = {
      {"nothing", [](config::Profile&) {}, false},
      {"automatic mount only", [](config::Profile& p) { p.AutoMount = true; }, false},
      {"manual re-mount only", [](config::Profile& p) { p.ManualRemount = true; }, false},
      {"label, case only", [](config::Profile& p) { p.Label = "docs"; }, true},
      {"mount place", [](config::Profile& p) { p.MountDir = "/x"; }, true},
      {"read-only", [](config::Profile& p) { p.ReadOnly = true; }, true},
      {"icon", [](config::Profile& p) { p.Icon = "folder"; }, true},
      {"colour", [](config::Profile& p) { p.Colour = "Red"; }, true},
      {"custom image", [](config::Profile& p) { p.IconFile = "/a.png"; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::Profile next = old;
    c.change(next);
    // Only AutoMount and ManualRemount change without a remount. Every other listed field
    // remounts, including a label that differs only in case.
    EXPECT_EQ(NeedsRemount(old, next), c.remount);
  }
}

}  // namespace
}  // namespace nimbrel::ui::model
