/*
 * Builds the settings page's texts and the small decisions behind its login item, service switch
 * and remount switch, each from values the caller passes in.
 */
#include "ui/model/settings.h"

#include "base/paths.h"

namespace nimbrel::ui::model {

std::string AboutNote(std::string_view version) {
  return "Version " + std::string(version) +
         " \xC2\xB7 online-only drives for Microsoft 365 (SharePoint, Teams, OneDrive), Google Drive and S3 storage. "
         "Nothing is synced; Office documents open live.";
}

std::string SettingsNote(const Result<std::filesystem::path>& settings_file) {
  return "Settings: " + (settings_file ? PathText(*settings_file) : std::string());
}

std::string LogsNote(const Result<std::filesystem::path>& log_dir) {
  return "Logs: " + (log_dir ? PathText(*log_dir) : std::string());
}

bool ShouldRegisterLoginItem(std::string_view exe_path, std::string_view login_item_app) {
  // An empty executable path never registers, and a path equal to the registered one does not
  // register again.
  return !exe_path.empty() && exe_path != login_item_app;
}

std::vector<std::string> ServiceCommand(bool on) { return {"service", on ? "install" : "uninstall"}; }

Status ServiceSwitchOutcome(bool on, const Status& elevated, bool installed_after) {
  // A failed elevated run is returned as it is, before the installed check is looked at.
  if (!elevated) return elevated;
  if (installed_after != on) return Fail(std::string(kServiceUnchanged));
  return Ok();
}

std::vector<config::Profile> DrivesToRemount(const std::map<std::string, RunningDrive>& running) {
  std::vector<config::Profile> out;
  // std::map iterates in key order, so the result comes out in label order.
  for (const auto& [label, r] : running) {
    if (r.has_mount) out.push_back(r.record);
  }
  return out;
}

}  // namespace nimbrel::ui::model
