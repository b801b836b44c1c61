// The desktop integration of the program: sidebar entries for folder drives,
// the login item, the "Open live in Office" verb, registration of the service
// that mounts drives for every session, and running the program again with
// administrator rights.
//
// Windows keeps all of it in the registry (the current user's hive, except the
// service, which lives in the service manager). Linux uses the desktop's own
// places: GTK bookmarks plus our own list of them, an XDG autostart entry, a
// desktop entry offered under "Open with", a systemd system unit, and pkexec.
//
// Nothing here logs; failures are returned to the caller.
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace nimbrel::shell {

// The product's identifier. It starts the text a sidebar entry's GUID is
// derived from, so it is fixed for the product's life: entries made with one
// value are found again only with the same value.
inline constexpr std::string_view kAppID = "app.nimbrel.Nimbrel";

// The Office file types that get the "Open live in Office" verb, in order.
inline constexpr std::array<std::string_view, 9> kOfficeTypes = {".docx", ".xlsx", ".pptx", ".doc", ".xls",
                                                                 ".ppt",  ".docm", ".xlsm", ".pptm"};

// ---- Sidebar entries ----

// The GUID of a label's entry in the registry form "{XXXXXXXX-XXXX-...}":
// a name-based (version 5) UUID over kAppID + ".sidebar:" + the lower-cased
// label. Labels that differ only in letter case share it.
std::string guidFor(std::string_view label);

// The folder for the drives' icon files ("icons" in the settings folder),
// created with its parents when missing.
[[nodiscard]] Result<std::filesystem::path> IconDir();

// Adds (or rewrites) the sidebar entry `label` pointing at the folder
// `target`, with the icon file `icon` (none when empty).
[[nodiscard]] Status AddSidebarEntry(std::string_view label, const std::filesystem::path& target,
                                     const std::filesystem::path& icon);
// Removes the entry of `label`; an entry that does not exist is no failure.
[[nodiscard]] Status RemoveSidebarEntry(std::string_view label);
// The labels that have entries made by this program; empty when there are
// none or the list cannot be read.
std::vector<std::string> SidebarEntries();
// Removes every entry this program made, and its list of them.
[[nodiscard]] Status RemoveAllSidebarEntries();

// ---- Installation ----

// The folder of the running executable ("." when its path is unknown).
std::filesystem::path InstallDir();
// The uninstaller ("Uninstall.exe" in InstallDir) when it exists, else empty.
std::filesystem::path Uninstaller();

// ---- Login item ----

// True when the program is set to start (with `tray`) at login.
bool RunsAtLogin();
// Sets or removes the login item; removing a missing one succeeds.
[[nodiscard]] Status SetRunAtLogin(bool on);

// ---- "Open live in Office" ----

// Offers "Open live in Office" (running the program with `open` and the file)
// for the Office file types of kOfficeTypes.
[[nodiscard]] Status RegisterOpenLive();
// Removes the verb; a missing one is no failure.
[[nodiscard]] Status UnregisterOpenLive();

// ---- Service ----

// True when the service "Nimbrel" (the systemd unit "nimbrel.service") exists.
bool ServiceInstalled();
// Registers the service for the current user's settings, rclone configuration
// and home folder, and starts it. An installed service is left as it is.
// Needs administrator rights.
[[nodiscard]] Status InstallService();
// Stops (waiting up to 20 s) and removes the service; a missing service is no
// failure. Needs administrator rights.
[[nodiscard]] Status RemoveService();

// ---- Elevation ----

// Runs this program again with `args` and administrator rights, and waits for
// it up to 60 s. Fails with "administrator approval was not given: ..." when
// the user declines, and "the elevated step failed (exit N); see the log" when
// it ends unsuccessfully or is still running after the wait.
[[nodiscard]] Status Elevate(const std::vector<std::string>& args);

// The arguments as one command line: an argument with a blank, a tab or a
// double quote goes in double quotes with each inner quote as \"; the others
// stay as they are. Joined by single blanks.
std::string quoteArgs(const std::vector<std::string>& args);

// ---- The `shell` command ----

// `shell register` registers the Office verb; `shell unregister` removes the
// verb, every sidebar entry and the login item (all three are tried; the
// first failure is returned).
[[nodiscard]] Status runShell(const std::vector<std::string>& args);

}  // namespace nimbrel::shell
