// Internals of the mount layer shared by its files and its tests.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "mount/mount.h"

namespace nimbrel::mount {

// How long MountRemote waits for the drive and how often it looks, and how
// long Unmount waits for rclone to end after killing it.
struct Timing {
  std::chrono::milliseconds poll{250};
  std::chrono::milliseconds limit{45'000};
  std::chrono::milliseconds exit_wait{10'000};
};

// MountRemote with its waits chosen by the caller (tests of the 45-second
// limit).
[[nodiscard]] Result<std::unique_ptr<Mount>> mountRemote(const Context& ctx, const std::string& remote,
                                                         const Options& options, const Timing& timing);

// The arguments after the program name of `rclone mount`.
std::vector<std::string> mountArgs(const std::string& remote, const Options& options);

// Removes the folder when it is empty; success when nothing is there. Refuses
// a place that is still mounted, a folder with contents and anything that is
// not a folder.
[[nodiscard]] Status removeEmptyDir(const std::string& path);

// CheckMountPlace with the system's rules chosen: Windows' (drive letters,
// "C:\\..." paths) or Linux's (paths from "/").
[[nodiscard]] Status checkMountPlace(std::string_view place, bool windows);

// ---- per-OS pieces (mount_linux.cpp, mount_windows.cpp) ----

// The error of MountRemote when the driver is missing.
Error driverMissing();
// The arguments that follow "--log-level INFO": none on Linux, "--no-console"
// on Windows.
std::vector<std::string> consoleArgs();
// The access list of the service's mounts on Windows (SDDL).
inline constexpr std::string_view kSharedSecurity = "D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FRFWFXSD;;;IU)";
// The arguments that open a mount to the users of this computer.
std::vector<std::string> sharedArgs();
// Readies the place before rclone starts: parent folders, the refusal of a
// folder with contents or a file, and whatever the driver needs there.
[[nodiscard]] Status preparePlace(const std::string& place);
// Tidies the place after rclone has ended: a stale mount detached (Linux) and
// the empty folder removed. Errors are ignored.
void releasePlace(const std::string& place);

// Notice of changes to the system's table of mounts from its creation on, so
// that a new mount is seen as soon as it is there (Linux: the mount table
// wakes its readers). Windows has no such notice.
class MountTableWatch {
 public:
  MountTableWatch();
  ~MountTableWatch();
  MountTableWatch(const MountTableWatch&) = delete;
  MountTableWatch& operator=(const MountTableWatch&) = delete;

  // Whether this system gives the notice (else Wait returns at once).
  bool Supported() const { return fd_ >= 0; }
  // Waits until the table changes (a change since the last wait or since
  // creation counts) or `limit` passes; true when it changed.
  bool Wait(std::chrono::milliseconds limit);

 private:
  int fd_ = -1;
};

// "linux" or "windows".
std::string systemName();

// Linux: the mount points listed in a mountinfo text, unescaped.
std::vector<std::string> mountPointsOf(const std::string& mountinfo);

}  // namespace nimbrel::mount
