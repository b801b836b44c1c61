// Mounting: rclone mounts (WinFsp on Windows, FUSE on Linux), drive
// resolution (where a drive's files are and where the drive shows up) and the
// drive engine that keeps the drives of a settings file mounted.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "config/config.h"

namespace nimbrel::mount {

// ---- Mounts ----------------------------------------------------------------

// The file-system driver rclone mounts on: WinFsp's install folder on
// Windows, the folder of fusermount3 on Linux.
struct Driver {
  std::string Folder;  // empty when not installed
  bool Installed = false;
};

// Reads whether the driver is installed (WinFsp's install key; on Linux
// /dev/fuse and fusermount3 on the search path).
Driver Installed();

// What MountRemote needs besides the connection string.
struct Options {
  std::string VolumeName;  // the drive's label
  std::string Dir;         // the mount place: a drive letter ("X:", "X:\") or a folder
  bool ReadOnly = false;
  bool Shared = false;                     // open the file system to every user (the service)
  std::shared_ptr<Logger> Log;             // absent: the process-wide default logger
  std::map<std::string, std::string> Env;  // added to rclone's environment
  // A check of the drive's files (its reachability), run while rclone
  // starts rather than before it: the mount is returned only once the check
  // has passed, and when it fails rclone is stopped, no mount stays and the
  // check's error is returned as it is (also when rclone ended first, since
  // the check's reason reads better). It is given a context that ends with
  // MountRemote's. Absent: no check.
  std::function<Status(const Context&)> Check;
};

// One running mount. The rclone process outlives the contexts given to
// MountRemote; only Unmount (or the process's own death) ends it. Destroying
// a Mount that was not unmounted unmounts it, so no rclone is left behind.
class Mount {
 public:
  virtual ~Mount() = default;
  // The mount place, as given.
  virtual const std::string& Dir() const = 0;
  // Stops rclone and removes the empty mount folder. Acts on the first call
  // only; concurrent calls wait for it, later calls return success at once.
  [[nodiscard]] virtual Status Unmount(const Context& ctx) = 0;
};

// Starts `rclone mount` for the connection string and waits (up to 45 s,
// looking every 250 ms and at once when rclone exits) until the place is a
// live mount and the options' check has passed. A folder place must be
// missing or an empty folder.
[[nodiscard]] Result<std::unique_ptr<Mount>> MountRemote(const Context& ctx, const std::string& remote,
                                                         const Options& options);

// True when the place is a live mount: for a drive letter, its root answers;
// for a folder, a reparse point (Windows) or a mount listed in
// /proc/self/mountinfo that answers stat (Linux; a stale FUSE mount does not).
bool IsMountPoint(const std::string& path);

// Refuses a mount place that is neither a drive letter nor a full folder path
// of this computer: a relative path (one that starts with "-" among them), a
// network or device path (\\server\share, \\?\, \\.\), a path with "." or
// ".." among its folders, or a character no folder name has. On Linux only a
// path from "/" is a folder place. MountRemote and Cleanup check this first.
[[nodiscard]] Status CheckMountPlace(std::string_view place);

// Makes the place ready for a new mount: a stale mount left at a folder place
// is detached (Linux) and an empty folder removed. Refuses a non-empty folder,
// a file, or a place that is still mounted.
[[nodiscard]] Status Cleanup(const std::string& place);

// ---- Drive resolution ------------------------------------------------------

// A mount place is a drive letter when it matches this in full.
inline constexpr std::string_view kDriveLetterPattern = "^[A-Za-z]:\\\\?$";
bool IsDriveLetter(std::string_view place);

// The rclone connection string of a drive's files.
[[nodiscard]] Result<std::string> RemotePath(const config::Config& cfg, const config::Profile& p);

// Where the drive shows up: its MountDir (a drive letter as "X:"), or
// <home>/Nimbrel/<label>. A label that cannot name one folder there ("/",
// "\", ":", "." or "..") is refused.
[[nodiscard]] Result<std::string> MountPoint(const config::Profile& p);

// ---- Drive engine ----------------------------------------------------------

// The delay before the next attempt after `failures` consecutive failed
// mounts: 10 s, 30 s, 60 s, 2 min, then 5 min.
std::chrono::seconds Backoff(int failures);

// What the engine runs on; tests replace the clock and the mount layer.
struct EngineHooks {
  Clock* clock = &SystemClock();
  std::function<Result<std::unique_ptr<Mount>>(const Context&, const std::string&, const Options&)> mount_remote =
      MountRemote;
  std::function<bool(const std::string&)> is_mount_point = IsMountPoint;
  std::function<Status(const std::string&)> cleanup = Cleanup;
  // Checks a drive's connection string before each mount and gives the
  // environment of its rclone (the service: rclone::VetServiceRemote);
  // absent: no check.
  std::function<Result<std::map<std::string, std::string>>(const Context&, const std::string&)> vet_remote;
};

// Mounts the AutoMount drives of the settings in order, checks them every
// 5 seconds, mounts vanished and failed drives again on the back-off
// schedule, and unmounts everything when the context ends (returning the
// context's error). An absent logger means the default logger.
[[nodiscard]] Status Run(const Context& ctx, const config::Config& cfg, std::shared_ptr<Logger> log, bool shared,
                         const EngineHooks& hooks = {});

// The name of the service that runs the engine.
inline constexpr std::string_view kServiceName = "Nimbrel";

}  // namespace nimbrel::mount
