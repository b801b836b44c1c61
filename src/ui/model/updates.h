// The update checks and what the window shows of them, without a window: the
// schedule (20 s after start, then every 12 hours, and on request), the status
// sentences, the banner, the updates card and the tray item, the automatic
// installation, "Later", and the report of the previous update.
//
// Plain decisions: the caller feeds in what happened (the time, a check's
// answer, download progress, a failure, the user's clicks) and the model says
// what to show and what to do next. It runs nothing itself, so tests step a
// clock through whole schedules without a feed, a download or a window.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "ui/model/tray_menu.h"
#include "update/update.h"

namespace nimbrel::ui::model {

// The first check comes this long after the start, then one every
// kCheckInterval.
inline constexpr std::chrono::seconds kFirstCheck{20};
inline constexpr std::chrono::hours kCheckInterval{12};
// Download progress is shown at most this often (and not before this long
// after the download began).
inline constexpr std::chrono::milliseconds kProgressEvery{400};
// After the hand-over script started, the app quits this much later.
inline constexpr std::chrono::milliseconds kQuitDelay{1500};

// What the caller does next.
enum class UpdateAction {
  kNone,
  kCheck,             // ask the feed (update::Check) on a background task
  kDownload,          // show the window and download the release (update::Download)
  kOpenDownloadPage,  // open the web site's download section: this copy cannot install by itself
  kApply,             // hand the verified file to the installer (update::Apply)
  kQuit,              // shut down and quit, so that the hand-over script sees the process end
};

// The banner across the top of the window.
struct UpdateBanner {
  bool shown = false;
  std::string text;
  bool update_now = false;  // "Update now" shown and enabled
  bool operator==(const UpdateBanner&) const = default;
};

// The updates card of the settings page.
struct UpdatesCard {
  std::string version_line;  // "You have version 0.3.3." (+ the report of the last update)
  std::string status;
  bool update_shown = false;  // the "Update to <v>" button
  bool update_enabled = false;
  std::string update_text;
  bool check_enabled = true;  // "Check for updates"
  bool operator==(const UpdatesCard&) const = default;
};

class Updates {
 public:
  using TimePoint = Clock::TimePoint;

  struct Options {
    std::string version;       // the running version
    std::string feed_host;     // where updates come from, for the card's first sentence
    bool can_apply = false;    // installed by the installer: can install an update by itself
    bool auto_install = true;  // the settings' NoAutoUpdate is off
    // The local time of day as "HH:MM"; the log's local time when unset.
    std::string (*clock_text)(TimePoint) = nullptr;
    // The schedule: the first check this long after the start, then one
    // every `interval`.
    Clock::Duration first_check = kFirstCheck;
    Clock::Duration interval = kCheckInterval;
  };

  Updates(Options options, TimePoint start);

  // ---- Events ----

  // The report of the previous update (update::Outcome, which reads and
  // clears the marker once, at start).
  void Started(std::optional<update::Report> report);

  // The release not installed automatically (update::HeldBack): its
  // hand-over failed, was declined or may still run. "Update now" still
  // installs it; while it is known, the banner shows the report of its
  // failed hand-over with that button.
  void HoldBack(std::optional<std::string> version);

  // The clock moved: kCheck when the scheduled check is due, kQuit once the
  // app may quit after a hand-over. A scheduled check that falls while an
  // update is being installed is skipped; one that falls during a requested
  // check is that check.
  UpdateAction Tick(TimePoint now);
  // The time of the next scheduled check.
  TimePoint NextCheck() const { return next_check_; }

  // "Check for updates": kCheck unless a check or an installation is under way.
  UpdateAction CheckRequested();

  // A check's answer. A failure keeps the release known before. With
  // automatic installation on, a release found and a copy that can install
  // itself, the installation starts at once (kDownload).
  UpdateAction CheckDone(TimePoint now, const Result<std::optional<update::Release>>& result);

  // "Install updates automatically" switched; switching it on checks at once.
  UpdateAction AutoInstallSwitched(bool on);

  // "Update now", the card's button or the tray item: kDownload, or
  // kOpenDownloadPage for a copy that cannot install by itself; nothing while
  // no release is known or an installation runs.
  UpdateAction UpdateRequested(TimePoint now);

  // Bytes written so far of `total` (0: not known). True when the status
  // changed and the window should be refreshed.
  bool Progress(TimePoint now, int64_t done, int64_t total);

  // The download was verified: hand it over (kApply).
  UpdateAction Verified();
  // The hand-over script started: the app quits kQuitDelay later (Tick).
  void HandedOver(TimePoint now);
  // The download or the hand-over failed; the update can be tried again. The
  // failure shows in the banner until the next check or "Later".
  void Failed(std::string_view error);

  // "Later": hides the banner for the known release's version and clears the
  // report of the previous update.
  void Later();

  // ---- What to show ----

  UpdateBanner Banner() const;
  UpdatesCard Card() const;
  UpdateView Tray() const;

  const std::optional<update::Release>& Known() const { return release_; }
  bool Busy() const { return busy_; }
  bool Checking() const { return checking_; }
  bool AutoInstall() const { return opt_.auto_install; }
  // Whether this copy installs an update by itself, once known.
  void SetCanApply(bool on) { opt_.can_apply = on; }
  const std::string& StatusText() const { return status_; }
  std::optional<TimePoint> LastCheck() const { return last_check_; }

 private:
  UpdateAction startInstall(TimePoint now);
  // This copy installs the known release by itself.
  bool canInstall() const { return opt_.can_apply && release_ && release_->installable; }

  Options opt_;
  TimePoint next_check_;
  bool checking_ = false;
  bool scheduled_ = false;  // the check under way counts as the scheduled one
  bool busy_ = false;
  bool failed_ = false;  // the last installation failed
  std::optional<update::Release> release_;
  std::string status_;
  std::optional<TimePoint> last_check_;
  std::string outcome_;
  std::string dismissed_;
  std::string held_back_;  // not installed automatically
  TimePoint download_started_{};
  std::optional<TimePoint> last_progress_;
  std::optional<TimePoint> quit_at_;
};

// "HH:MM" of `t` in local time, 24-hour clock.
std::string LocalClockText(Clock::TimePoint t);

}  // namespace nimbrel::ui::model
