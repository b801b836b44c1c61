// Updates: the release feed, the verified download of the installer and the
// hand-over to it.
//
// The feed is a small JSON document (latest.json). A release is offered when
// its version is newer than the running one and it carries a Windows asset.
// The installer is streamed into a private folder, checked against the size
// and SHA-256 the feed publishes, and only then handed to a batch script that
// waits for the application to exit, runs the installer silently and starts
// the new version. A marker written before the hand-over lets the next start
// tell whether the update took.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"

namespace nimbrel::update {

// The update feed of the product's web site. NIMBREL_UPDATE_FEED replaces the
// whole address (https, or http on 127.0.0.1, [::1] or localhost only).
inline constexpr char kFeedURL[] = "https://nimbrel.app/download/latest.json";
// The page whose download section is opened when the program cannot install
// an update by itself.
inline constexpr char kDownloadPage[] = "https://nimbrel.app/#download";

// A downloadable file of a release.
struct Asset {
  std::string url;     // "url"; its last path element names the local file
  std::string sha256;  // "sha256", hexadecimal, compared without regard to case
  int64_t size = 0;    // "size" in bytes; 0 or less: not given
  std::string status;  // "status", a note carried along

  bool operator==(const Asset&) const = default;
};

// The feed document.
struct Latest {
  std::string name;
  std::string version;
  std::string date;
  std::string url;
  std::string sha256;
  int64_t size = 0;
  std::optional<Asset> mac;
  std::optional<Asset> windows;
  std::optional<Asset> linux_package;  // "linux": the Debian package
};

// A newer release found by Check.
struct Release {
  std::string Version;
  std::string Date;
  Asset asset;  // the installer of this system (Windows: the setup program; Linux: the Debian package)
  // The asset is this system's installer. False on Linux for a release that
  // has only the Windows installer: it is offered, and the download page
  // opened for it.
  bool installable = true;
};

// The hand-over marker, update.json beside the settings file.
struct Marker {
  std::string target;  // the version being installed
  std::string from;    // written empty
  std::chrono::system_clock::time_point started;
};

// Major, minor and patch of a version.
using Version = std::array<uint64_t, 3>;

// Reads a version: white space trimmed, one leading "v" dropped, the text cut
// at the first "-", "+" or blank, then one to three dot-separated decimal
// numbers (missing ones count as 0). "v1.4" is 1.4.0 and "1.4.2-beta+7" is
// 1.4.2; "1.4.2.1", "" and "1.x" are not versions.
std::optional<Version> parse(std::string_view text);

// True when `a` is a newer version than `b`; false when either is not a
// version.
bool Newer(std::string_view a, std::string_view b);

// The feed address: kFeedURL, or NIMBREL_UPDATE_FEED when set (refused unless
// https, or http on loopback).
[[nodiscard]] Result<std::string> FeedURL();

// The host name (and port, when given) of the feed address in use, for the
// sentence that says where updates come from; the built-in feed's host when
// the override is refused.
std::string FeedHost();

// Reads the feed (20-second limit, body capped at 1 MiB).
[[nodiscard]] Result<Latest> Fetch(const Context& ctx);

// The release the feed offers over `current`, or nothing when the feed's
// version is not newer or it has no asset with an address (Windows: the
// Windows installer; Linux: the Debian package, else the Windows installer,
// which is only offered).
[[nodiscard]] Result<std::optional<Release>> Check(const Context& ctx, std::string_view current);

// progress(done bytes, total bytes) after every chunk written; total is the
// asset's size, possibly 0.
using Progress = std::function<void(int64_t done, int64_t total)>;

// Downloads the release's asset into `folder` (a folder of its own, private
// to the user) and returns the path of the file once its size and SHA-256
// match the feed. A file that fails the checksum is removed; one whose size is
// wrong or whose transfer broke off stays and is overwritten by the next try.
[[nodiscard]] Result<std::filesystem::path> Download(const Context& ctx, const Release& release,
                                                     const std::filesystem::path& folder, const Progress& progress);

// True when the program was installed by its installer and can update
// itself: on Windows "Uninstall.exe" lies beside the executable; on Linux the
// program belongs to the Debian package "nimbrel".
bool CanApply();

// Where updates are downloaded: a folder private to the user (Windows: the
// user's temporary folder; Linux: the user's cache folder).
[[nodiscard]] Result<std::filesystem::path> DownloadFolder();

// Writes the marker and starts the hand-over script for the verified
// installer. After success the caller must quit promptly: the script waits
// for this process to end before it runs the installer (Windows: the setup
// program with /S; Linux: apt-get install of the package, through pkexec
// unless already root), then starts the program again.
[[nodiscard]] Status Apply(const std::filesystem::path& installer, const Release& release, Logger& logger);

// The marker file: update.json in the folder of the settings file.
[[nodiscard]] Result<std::filesystem::path> MarkerPath();
[[nodiscard]] Status WriteMarker(std::string_view from, std::string_view target, Clock& clock = SystemClock());
// The marker, or nothing when there is none (or it is unreadable, not JSON,
// or has no target).
std::optional<Marker> ReadMarker();
// Removes the marker; errors are ignored.
void ClearMarker();

// What the start after a hand-over tells the user.
struct Report {
  std::string message;
  bool ok = false;  // the update took
};

// The report of the last hand-over, or nothing to report. Success when
// `current` is the marker's target; failure when the hand-over noted the
// installer's end (update.result) or once the marker is two minutes old; a
// younger marker stays for a later start. A failed release is held back
// (HeldBack) in place of the marker.
std::optional<Report> Outcome(std::string_view current, Clock& clock = SystemClock());

// The release that is not installed automatically: one whose hand-over
// failed or was declined (until this copy is that release or a later one),
// or one whose hand-over may still be running. "Update now" still installs
// it.
std::optional<std::string> HeldBack(std::string_view current);

// The hand-over script's log, update.log in the log folder; empty when the log
// folder is not available.
std::filesystem::path LogPath();

// The hidden command of the copy of the program that the Windows hand-over
// script runs in place of the installer: "update-run INSTALLER SIZE SHA256".
// It copies the installer into a file no program of the user can change,
// checks that copy while holding it, and runs it elevated from that same
// file.
inline constexpr char kRunInstallerCommand[] = "update-run";

// How that command ended: the installer's exit code, or the step's own code
// (see internal.h) with a line saying why.
struct InstallerRun {
  int code = 0;
  std::string message;  // empty when the installer ran
};

// The command: its arguments are the installer's path, its size in bytes (0:
// not checked) and its SHA-256 in hexadecimal.
InstallerRun RunInstaller(const std::vector<std::string>& args);

}  // namespace nimbrel::update
