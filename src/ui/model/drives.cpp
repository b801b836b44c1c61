#include "ui/model/drives.h"

#include "mount/mount.h"

namespace nimbrel::ui::model {

bool BeginStart(DriveMarks m, const std::string& label, bool has_session) {
  if (has_session) return false;
  if (auto it = m.busy.find(label); it != m.busy.end() && it->second) return false;
  m.busy[label] = true;
  return true;
}

void EndStart(DriveMarks m, const config::Profile& p, const std::optional<std::string>& error, TimePoint now) {
  m.busy.erase(p.Label);
  if (!error) {
    ForgetDrive(m, p.Label);
    return;
  }
  m.lastErr[p.Label] = *error;
  if (p.ManualRemount) return;
  const int count = ++m.failures[p.Label];
  m.retryAt[p.Label] = now + mount::Backoff(count);
}

void ForgetDrive(DriveMarks m, const std::string& label) {
  m.lastErr.erase(label);
  m.retryAt.erase(label);
  m.failures.erase(label);
}

WatchPass Watch(DriveMarks m, const config::Config& cfg, const std::vector<Running>& running, TimePoint now) {
  WatchPass pass;
  std::map<std::string, bool> live;
  for (const Running& r : running) {
    if (r.alive) {
      live[r.label] = true;
      continue;
    }
    pass.vanished.push_back(r.label);
    if (!r.manual) m.retryAt[r.label] = now + kVanishedDelay;
  }
  if (!cfg.Profiles) return pass;
  for (const config::Profile& p : *cfg.Profiles) {
    if (p.ManualRemount || live.contains(p.Label)) continue;
    if (auto b = m.busy.find(p.Label); b != m.busy.end() && b->second) continue;
    if (!p.Account.empty()) {
      auto acct = cfg.Account(p.Account);
      if (!acct || acct->Remote.empty()) continue;
    }
    auto at = m.retryAt.find(p.Label);
    if (at == m.retryAt.end() || at->second > now) continue;
    m.retryAt.erase(at);
    pass.due.push_back(p);
  }
  return pass;
}

DriveStatus StatusOf(const StatusInput& in) {
  using enum CardButton;
  if (in.busy) return {4, "Mounting\xE2\x80\xA6", {kMounting, kSettings}};
  if (in.mounted_at) {
    std::string text = "Mounted at " + *in.mounted_at;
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
    return {3, text, {kRemount, kForget, kSettings}};
  }
  return {4, "Not mounted", {kRemount, kForget, kSettings}};
}

std::string AccountText(const config::Config& cfg, const config::Profile& p) {
  if (auto acct = cfg.Account(p.Account)) return acct->Subtitle();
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
  if (dir.empty()) return true;
  if (posix) return dir.front() == '/';
  auto sep = [](char c) { return c == '\\' || c == '/'; };
  if (mount::IsDriveLetter(dir)) return true;
  const bool letter = (dir[0] >= 'A' && dir[0] <= 'Z') || (dir[0] >= 'a' && dir[0] <= 'z');
  if (dir.size() >= 3 && letter && dir[1] == ':' && sep(dir[2])) return true;
  return dir.size() >= 2 && sep(dir[0]) && sep(dir[1]);
}

bool NeedsRemount(const config::Profile& old, const config::Profile& next) {
  return old.Label != next.Label || old.MountDir != next.MountDir || old.ReadOnly != next.ReadOnly ||
         old.Icon != next.Icon || old.Colour != next.Colour || old.IconFile != next.IconFile;
}

}  // namespace nimbrel::ui::model
