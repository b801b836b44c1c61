// The settings page without a window: its fixed texts, the About card's
// notes, when the login item is registered at start, the elevated service
// command and its outcome, and which running drives the sidebar switch
// mounts again.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"

namespace nimbrel::ui::model {

inline constexpr std::string_view kSettingsTitle = "Settings";
inline constexpr std::string_view kSettingsSubtitle = "Options that apply to every drive.";
inline constexpr std::string_view kExplorerNote =
    "Right-click an Office document on a drive and choose Open live in Office to edit the SharePoint copy with "
    "AutoSave and co-authoring.";
inline constexpr std::string_view kStartupHeading = "Startup";
inline constexpr std::string_view kLoginTitle = "Start at login";
inline constexpr std::string_view kAboutHeading = "About Nimbrel";
inline constexpr std::string_view kUninstallHeading = "Uninstall";
inline constexpr std::string_view kUninstallButton = "Uninstall Nimbrel\xE2\x80\xA6";

// The About card's links: who made Nimbrel, and where it is downloaded and
// updated (the same site as the update feed).
inline constexpr std::string_view kMakerName = "Nimbrel contributors";
inline constexpr std::string_view kMakerURL = "https://nimbrel.app/about";
inline constexpr std::string_view kSiteName = "nimbrel.app";
inline constexpr std::string_view kSiteURL = "https://nimbrel.app";

// "Version 0.3.3 · online-only drives for ..."
std::string AboutNote(std::string_view version);
// "Settings: " and the settings file, "Logs: " and the log folder; the
// path part is empty when it cannot be found.
std::string SettingsNote(const Result<std::filesystem::path>& settings_file);
std::string LogsNote(const Result<std::filesystem::path>& log_dir);

// At start: register the program to run at login when it runs from a path
// it has not registered before. A user who switched the login item off
// keeps it off until the program runs from another path.
bool ShouldRegisterLoginItem(std::string_view exe_path, std::string_view login_item_app);

// The arguments of the elevated service command for the switch's new
// position.
std::vector<std::string> ServiceCommand(bool on);
// The switch's outcome: the elevated run's failure, else a failure when
// the service is (or is not) still installed afterwards.
[[nodiscard]] Status ServiceSwitchOutcome(bool on, const Status& elevated, bool installed_after);
inline constexpr std::string_view kServiceUnchanged = "the service state did not change; see the log";

// The drives the sidebar switch mounts again: the records of the running
// sessions that have a mount, in label order. `running` maps a label to the
// record the session was started with and whether it has a mount.
struct RunningDrive {
  config::Profile record;
  bool has_mount = false;
};
std::vector<config::Profile> DrivesToRemount(const std::map<std::string, RunningDrive>& running);

}  // namespace nimbrel::ui::model
