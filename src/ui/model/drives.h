// Drives as the application keeps and shows them: the marks a drive carries
// between starts (the last error, the next retry, the count of failed
// starts), what the mount watcher decides for a drive, the
// status row of a drive's card, and the rules of the drive settings dialog.
// Plain decisions over plain data: time and the mount layer come in as
// arguments, so tests step through whole schedules without a mount.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "config/config.h"

namespace nimbrel::ui::model {

using TimePoint = Clock::TimePoint;

// The marks a drive carries between starts (DriveSessions keeps one set per
// drive record).
struct DriveMarks {
  std::string last_error;  // empty after a success
  int failures = 0;        // failed starts in a row
  std::optional<TimePoint> retry_at;
};

// How long a drive that vanished waits before it is mounted again.
inline constexpr std::chrono::seconds kVanishedDelay{5};
// How often the mount watcher looks at the drives.
inline constexpr std::chrono::seconds kWatchInterval{5};

// The end of a start. A failure keeps its text and, unless the drive is set
// to manual re-mount (`manual`, as saved now), counts one more failure and
// plans the next attempt after 10 s, 30 s, 60 s, 2 min, then every 5 min. A
// success forgets the error, the plan and the count.
void EndStart(DriveMarks& m, bool manual, const std::optional<std::string>& error, TimePoint now);

// A running drive whose place is no longer a mount: unless manual, it is
// mounted again 5 s after `now`.
void Vanished(DriveMarks& m, bool manual, TimePoint now);

// Whether the watcher starts a stopped drive now: not manual, its account
// (if it names one) still has a remote, and its retry time has come.
bool RetryDue(const DriveMarks& m, const config::Config& cfg, const config::Profile& p, TimePoint now);

// ---- The card of a drive ----

enum class CardButton { kMounting, kUnmount, kRemount, kForget, kSettings };

// What the status row is decided from.
struct StatusInput {
  bool busy = false;
  std::optional<std::string> mounted_at;  // the place of the drive's running mount
  bool service_installed = false;
  bool service_mounted = false;  // its mount point is a live mount (asked only with the service installed)
  std::string mount_point;       // its mount point, for the service row
  std::string last_error;
  bool retry_planned = false;
  int health_status = 4;   // the tray status of the health state (1 online .. 4)
  std::string state_name;  // the health state's name ("online", "offline", ...)
  bool hide_sidebar_entries = false;
  // Platform texts: the suffix of a drive with a sidebar entry
  // (" · in the Explorer sidebar") and the service row's prefix
  // ("Mounted by the Windows service at ").
  std::string_view in_sidebar;
  std::string_view mounted_by_service;
};

struct DriveStatus {
  int dot = 4;  // the tray status whose colour fills the dot and badges the picture
  std::string text;
  std::vector<CardButton> buttons;
  bool operator==(const DriveStatus&) const = default;
};

DriveStatus StatusOf(const StatusInput& in);

// The account text beside a drive's name: its account's e-mail (or Detail);
// "account signed out" when the named account is gone or a Microsoft drive
// has none; empty otherwise.
std::string AccountText(const config::Config& cfg, const config::Profile& p);

// Where a drive's files come from: "Source › /Path" for Microsoft drives and
// rclone drives of an account, "remote:path (rclone)" for a drive's own
// remote, "demo (in-memory)" for anything else.
std::string SourceText(const config::Profile& p);

// The demo drive's record.
config::Profile DemoDrive();
inline constexpr std::string_view kDemoLabel = "Demo Drive";

// ---- The drive settings dialog ----

// A mount location is blank, or with Windows paths a drive letter (Z:, Z:\)
// or an absolute path (a letter, a colon and a separator, or a network path
// starting with two separators); with POSIX paths a path starting with "/".
bool ValidMountLocation(std::string_view dir, bool posix);

// Whether saving `next` in place of `old` must mount a running drive again:
// a new label, mount place, read-only switch or picture does; the two
// mounting switches alone do not.
bool NeedsRemount(const config::Profile& old, const config::Profile& next);

}  // namespace nimbrel::ui::model
