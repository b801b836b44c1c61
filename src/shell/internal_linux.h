// Pieces of the Linux side that the tests reach directly. Included by
// *_linux.cpp files and the Linux tests only.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace nimbrel::shell {

// ---- Files ----

// Replaces the file in one step (a temporary file in the same folder, flushed
// and renamed over it), creating missing folders. An existing file keeps its
// mode; a new one gets `mode`.
[[nodiscard]] Status writeFileAtomic(const std::filesystem::path& path, std::string_view data, unsigned mode);
// Deletes the file; a missing one is no failure.
[[nodiscard]] Status removeFile(const std::filesystem::path& path);

// ---- Text forms ----

// A "file://" address of an absolute path, every byte outside A-Z a-z 0-9
// "-._~/" percent-encoded.
std::string fileURI(const std::filesystem::path& path);
// The bookmark line (without its line end) of a label and target: the
// address, a blank and the label with line breaks and other control
// characters turned into blanks.
std::string bookmarkLine(std::string_view label, const std::filesystem::path& target);
// An Exec= value of a desktop entry that runs `args` (the program first) as
// given, quoted and escaped by the desktop-entry rules; `field` is appended
// unquoted (a field code such as "%f"), when not empty.
std::string desktopExec(const std::vector<std::string>& args, std::string_view field = {});
// An ExecStart= value of a systemd unit that runs `args` as given.
std::string unitExec(const std::vector<std::string>& args);

// ---- Places ----

std::filesystem::path bookmarksFile();    // $XDG_CONFIG_HOME/gtk-3.0/bookmarks
std::filesystem::path sidebarListFile();  // the settings folder's "sidebar.json"
std::filesystem::path autostartFile();    // $XDG_CONFIG_HOME/autostart/nimbrel.desktop
std::filesystem::path openLiveFile();     // $XDG_DATA_HOME/applications/nimbrel-open-live.desktop
std::filesystem::path unitFile();         // /etc/systemd/system/nimbrel.service (or the override)

// Whether an autostart desktop entry's text leaves it on (neither
// Hidden=true nor X-GNOME-Autostart-enabled=false in its [Desktop Entry]).
bool autostartEnabled(std::string_view entry);

// The MIME types of the Office file types, in the order of kOfficeTypes.
const std::vector<std::string>& officeMimeTypes();

// ---- Installation ----

// Whether `dpkg -S` output names `package` among the owners of the path.
bool dpkgOwns(std::string_view output, std::string_view package);

// ---- Service ----

// The installing user's files as they named them; an empty one is found as
// usual.
struct ServiceFiles {
  std::filesystem::path config;
  std::filesystem::path rclone_config;
  std::filesystem::path home;
};
// The paths the service is pointed at, and the account it runs as.
struct ServiceUser {
  unsigned uid = 0;                     // the account the unit runs as
  std::string name;                     // its name, for messages
  std::filesystem::path config;         // the settings file
  std::filesystem::path rclone_config;  // rclone's configuration file
  std::filesystem::path home;           // the home folder
};
// The installing user: the one who asked for elevation (pkexec or sudo) when
// running as root on someone's behalf, else the current user. The files
// named in `given` replace the ones found.
[[nodiscard]] Result<ServiceUser> installingUser(const ServiceFiles& given = {});
// InstallService for the files the installing user named (the elevated step
// is told them: root's environment would find root's own).
[[nodiscard]] Status installServiceFor(const ServiceFiles& files);
// The unit file's text for the program `exe` and that user.
std::string unitText(const std::filesystem::path& exe, const ServiceUser& user);

// ---- Elevation ----

struct ElevateOptions {
  std::filesystem::path exe;     // the program run again
  bool as_root = false;          // already root: run it directly
  std::filesystem::path pkexec;  // the elevation helper; empty when missing
  std::chrono::milliseconds wait{60000};
  std::filesystem::path log;  // the elevated step's log, named when it fails
};
[[nodiscard]] Status elevateWith(const ElevateOptions& opts, const std::vector<std::string>& args);

}  // namespace nimbrel::shell
