/*
 * Runs the update model as a state machine driven by the caller. Each event (the clock, a check's
 * answer, download progress, the hand-over, a failure, a click) changes a few flags and the status
 * sentence, and returns the next UpdateAction. Banner, Card and Tray only read that state. A check
 * runs from kCheck to CheckDone with checking_ set, and scheduled_ marks it as the scheduled one.
 * An installation runs from startInstall (busy_) through Verified and HandedOver to the kQuit that
 * Tick returns, or ends in Failed.
 */
#include "ui/model/updates.h"

#include "base/error.h"
#include "base/log.h"

namespace nimbrel::ui::model {
namespace {

// U+2026, the ellipsis of the status sentences.
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";

// Shared by startInstall and Progress, so Progress can append the percent to the same sentence and
// compare the result with status_.
std::string downloading(const std::string& version) {
  return "Downloading Nimbrel " + version + std::string(kEllipsis);
}

}  // namespace

// Skips the 11 characters of the date and its "T" and keeps the five of "HH:MM".
std::string LocalClockText(Clock::TimePoint t) {
  // The log's local time stamp: "2026-12-16T08:30:01.123+01:00".
  return TimeText(t).substr(11, 5);
}

// The first check is due first_check after start (20 s by default), and Tick returns kCheck once
// now reaches it.
Updates::Updates(Options options, TimePoint start) : opt_(options), next_check_(start + options.first_check) {
  // A caller-supplied clock_text replaces the default, so tests can fix the time text of the
  // up-to-date sentence.
  if (!opt_.clock_text) opt_.clock_text = LocalClockText;
  status_ = "Checks " + opt_.feed_host + " for new versions when the app starts and every 12 hours.";
}

void Updates::Started(std::optional<update::Report> report) {
  // Only the message is kept; Banner and Card show it until Later clears it.
  if (report) outcome_ = report->message;
}

// Passing nullopt clears any version held back before.
void Updates::HoldBack(std::optional<std::string> version) { held_back_ = version.value_or(""); }

UpdateAction Updates::Tick(TimePoint now) {
  // The quit is checked first and returned once: the reset keeps a later Tick from returning kQuit
  // again.
  if (quit_at_ && now >= *quit_at_) {
    quit_at_.reset();
    return UpdateAction::kQuit;
  }
  // With scheduled_ set, a check counting as the scheduled one is already under way, and its
  // CheckDone moves the schedule.
  if (now < next_check_ || scheduled_) return UpdateAction::kNone;
  if (busy_) {
    // An installation is under way: this check is skipped, the next comes
    // after the usual interval.
    next_check_ = now + opt_.interval;
    return UpdateAction::kNone;
  }
  scheduled_ = true;
  // Setting scheduled_ before this return makes the running requested check's CheckDone move
  // next_check_, so no second check starts.
  if (checking_) return UpdateAction::kNone;  // the requested check under way counts
  checking_ = true;
  return UpdateAction::kCheck;
}

UpdateAction Updates::CheckRequested() {
  // Unlike Tick, this leaves scheduled_ unset, so the answer does not move next_check_.
  if (busy_ || checking_) return UpdateAction::kNone;
  checking_ = true;
  return UpdateAction::kCheck;
}

UpdateAction Updates::CheckDone(TimePoint now, const Result<std::optional<update::Release>>& result) {
  checking_ = false;
  // Only a scheduled check moves the schedule, counted from its answer: an answer at time now
  // makes the next check due at now + interval.
  if (scheduled_) {
    scheduled_ = false;
    next_check_ = now + opt_.interval;
  }
  last_check_ = now;
  // An installation that began while the feed was asked keeps its release
  // and its status.
  if (busy_) return UpdateAction::kNone;
  // Any new answer ends the failed state, so Banner stops showing the failure and its button.
  failed_ = false;
  // A failed check leaves release_ as it was, so a release known before is still offered.
  if (!result) {
    status_ = "Could not check for updates: " + result.error().Message();
    return UpdateAction::kNone;
  }
  // No newer release: a release known before is forgotten.
  if (!*result) {
    release_.reset();
    status_ = "You are up to date (checked " + opt_.clock_text(now) + ").";
    return UpdateAction::kNone;
  }
  release_ = **result;
  status_ = "Version " + release_->Version + " is available (released " + release_->Date + ").";
  // Auto-install skips the held-back version, but UpdateRequested does not look at held_back_, so
  // "Update now" still installs it.
  if (opt_.auto_install && canInstall() && release_->Version != held_back_) return startInstall(now);
  return UpdateAction::kNone;
}

UpdateAction Updates::AutoInstallSwitched(bool on) {
  opt_.auto_install = on;
  // Going through CheckRequested means no check starts while one is running or an installation
  // runs.
  return on ? CheckRequested() : UpdateAction::kNone;
}

UpdateAction Updates::UpdateRequested(TimePoint now) {
  if (!release_ || busy_) return UpdateAction::kNone;
  // Either can_apply is off or the release is not installable.
  if (!canInstall()) return UpdateAction::kOpenDownloadPage;
  return startInstall(now);
}

UpdateAction Updates::startInstall(TimePoint now) {
  busy_ = true;
  failed_ = false;
  status_ = downloading(release_->Version);
  // With last_progress_ cleared, Progress measures its first wait of kProgressEvery from this
  // start.
  download_started_ = now;
  last_progress_.reset();
  return UpdateAction::kDownload;
}

bool Updates::Progress(TimePoint now, int64_t done, int64_t total) {
  // A total below 1 means the size is not known, so no percent is shown.
  if (!busy_ || total < 1) return false;
  const TimePoint since = last_progress_.value_or(download_started_);
  // With kProgressEvery at 400 ms, a call 250 ms after the last shown one returns false and
  // changes nothing.
  if (now - since < kProgressEvery) return false;
  last_progress_ = now;
  // Integer division rounds down: 3 MB of 8 MB gives 300 / 8 = 37, so "37%". A negative done shows
  // 0%.
  int64_t percent = done < 0 ? 0 : done * 100 / total;
  if (percent > 100) percent = 100;
  std::string next = downloading(release_->Version) + " " + std::to_string(percent) + "%";
  // The percent did not change: last_progress_ has moved on, but no refresh is asked for.
  if (next == status_) return false;
  status_ = std::move(next);
  return true;
}

UpdateAction Updates::Verified() {
  if (!busy_) return UpdateAction::kNone;
  status_ = "Installing Nimbrel " + release_->Version + std::string(kEllipsis) + " the app restarts in a moment.";
  return UpdateAction::kApply;
}

void Updates::HandedOver(TimePoint now) {
  // Only during an installation; Tick returns kQuit once the clock reaches now + 1.5 s.
  if (busy_) quit_at_ = now + kQuitDelay;
}

void Updates::Failed(std::string_view error) {
  // Not tried again by itself: the next check would fail the same way.
  if (release_) held_back_ = release_->Version;
  busy_ = false;
  failed_ = true;
  // Cancels a quit that HandedOver scheduled.
  quit_at_.reset();
  status_ = "Update failed: " + std::string(error);
}

void Updates::Later() {
  // Only this version is dismissed; a newer release from a later check shows the banner again.
  if (release_) dismissed_ = release_->Version;
  failed_ = false;
  outcome_.clear();
}

UpdateBanner Updates::Banner() const {
  if (busy_ && release_) return {.shown = true, .text = status_};
  // A failed installation stays in view, with the button to try again, until
  // the next check or "Later".
  if (failed_ && release_) return {.shown = true, .text = status_, .update_now = true};
  if (release_ && release_->Version != dismissed_) {
    // The release whose hand-over failed: what happened, and the button to
    // try again.
    if (release_->Version == held_back_ && !outcome_.empty()) {
      return {.shown = true, .text = outcome_, .update_now = true};
    }
    return {.shown = true,
            .text = "Nimbrel " + release_->Version + " is available. You have " + opt_.version + ".",
            .update_now = true};
  }
  // With no release to offer, the report of the previous update shows alone, without a button.
  if (!outcome_.empty()) return {.shown = true, .text = outcome_};
  return {};
}

UpdatesCard Updates::Card() const {
  UpdatesCard card;
  card.version_line = "You have version " + opt_.version + ".";
  if (!outcome_.empty()) card.version_line += " " + outcome_;
  card.status = status_;
  if (release_) {
    card.update_shown = true;
    // During an installation the button stays visible but disabled.
    card.update_enabled = !busy_;
    card.update_text = "Update to " + release_->Version;
  }
  // Disabled exactly when CheckRequested would return kNone.
  card.check_enabled = !busy_ && !checking_;
  return card;
}

UpdateView Updates::Tray() const { return {.release = release_ ? release_->Version : "", .running = busy_}; }

}  // namespace nimbrel::ui::model
