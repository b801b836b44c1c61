/*
 * Decides, from plain values, how a drive's retry marks change, whether the watcher starts it, and
 * what its card shows. EndStart and Vanished write the retry time and failure count of a
 * DriveMarks record, and RetryDue reads them against the time passed in. StatusOf takes the first
 * case that matches in a fixed order; the text helpers and the settings-dialog checks read only
 * the profile and settings they are given.
 */
#include "ui/model/drives.h"

#include "mount/mount.h"

namespace nimbrel::ui::model {

void EndStart(DriveMarks& m, bool manual, const std::optional<std::string>& error, TimePoint now) {
  if (!error) {
    // A success resets every mark, so the next failure counts from one again.
    m = DriveMarks{};
    return;
  }
  m.last_error = *error;
  // A manual drive records the error but neither counts it nor plans a retry.
  if (manual) return;
  ++m.failures;
  m.retry_at = now + mount::Backoff(m.failures);
}

void Vanished(DriveMarks& m, bool manual, TimePoint now) {
  // The failure count is left alone, so a vanish does not lengthen the next backoff.
  if (!manual) m.retry_at = now + kVanishedDelay;
}

bool RetryDue(const DriveMarks& m, const config::Config& cfg, const config::Profile& p, TimePoint now) {
  // Due means retry_at has arrived or passed; a drive with no plan is never due.
  if (p.ManualRemount || !m.retry_at || *m.retry_at > now) return false;
  if (!p.Account.empty()) {
    auto acct = cfg.Account(p.Account);
    // An account that is gone or has no remote blocks the retry; a drive without an account needs
    // only the time.
    if (!acct || acct->Remote.empty()) return false;
  }
  return true;
}

DriveStatus StatusOf(const StatusInput& in) {
  using enum CardButton;
  // The cases are tried in order: busy first, then a running mount, then a service mount, then a
  // stored error, then plain not mounted.
  if (in.busy) return {4, "Mounting\xE2\x80\xA6", {kMounting, kSettings}};
  if (in.mounted_at) {
    std::string text = "Mounted at " + *in.mounted_at;
    // The sidebar suffix is added only for folder mounts while sidebar entries are shown; a drive
    // letter never gets it.
    if (!mount::IsDriveLetter(*in.mounted_at) && !in.hide_sidebar_entries) text += in.in_sidebar;
    if (in.health_status != 1) text += " \xC2\xB7 " + in.state_name;
    return {in.health_status, text, {kUnmount, kSettings}};
  }
  if (in.service_installed && in.service_mounted) {
    return {in.health_status, std::string(in.mounted_by_service) + in.mount_point, {kSettings}};
  }
  if (!in.last_error.empty()) {
    std::string text = "Not mounted \xC2\xB7 " + in.last_error;
    if (in.retry_planned) text += " \xC2\xB7 will retry";
    // A stored error gives dot 3, plain not mounted gives 4; both offer Remount and Forget.
    return {3, text, {kRemount, kForget, kSettings}};
  }
  return {4, "Not mounted", {kRemount, kForget, kSettings}};
}

std::string AccountText(const config::Config& cfg, const config::Profile& p) {
  if (auto acct = cfg.Account(p.Account)) return acct->Subtitle();
  // A named account that no longer exists, or a graph drive with none, reads as signed out.
  if (!p.Account.empty() || p.Backend == "graph") return "account signed out";
  return "";
}

std::string SourceText(const config::Profile& p) {
  if (p.Backend == "graph" || (p.Backend == "rclone" && !p.Account.empty())) {
    return p.Source + " \xE2\x80\xBA /" + p.Path;
  }
  if (p.Backend == "rclone") return p.Remote + ":" + p.Path + " (rclone)";
  return "demo (in-memory)";
}

config::Profile DemoDrive() {
  return config::Profile{.Label = std::string(kDemoLabel),
                         .Backend = "demo",
                         .Icon = "drive",
                         .Colour = "Teams purple",
                         .AutoMount = true};
}

bool ValidMountLocation(std::string_view dir, bool posix) {
  // Blank stands for the default place and passes on both systems.
  if (dir.empty()) return true;
  if (posix) return dir.front() == '/';
  auto sep = [](char c) { return c == '\\' || c == '/'; };
  if (mount::IsDriveLetter(dir)) return true;
  const bool letter = (dir[0] >= 'A' && dir[0] <= 'Z') || (dir[0] >= 'a' && dir[0] <= 'z');
  if (dir.size() >= 3 && letter && dir[1] == ':' && sep(dir[2])) return true;
  // Example: C:\x passes through the letter check and \\server\share through the two leading
  // separators, while C:x and a relative name fail.
  return dir.size() >= 2 && sep(dir[0]) && sep(dir[1]);
}

bool NeedsRemount(const config::Profile& old, const config::Profile& next) {
  return old.Label != next.Label || old.MountDir != next.MountDir || old.ReadOnly != next.ReadOnly ||
         old.Icon != next.Icon || old.Colour != next.Colour || old.IconFile != next.IconFile;
}

}  // namespace nimbrel::ui::model
