/*
 * Builds the Linux rows of the doctor report: the FUSE driver and its folder, where rclone was
 * found, the service and start at login. Only the first two can fail; the last two always pass and
 * just report their state.
 */
#include "base/paths.h"
#include "base/wording.h"
#include "mount/internal.h"
#include "mount/service.h"
#include "rclone/rclone.h"
#include "shell/shell.h"

namespace nimbrel::mount {

std::string systemName() { return "linux"; }

std::vector<Check> platformChecks() {
  std::vector<Check> checks;
  const Driver fuse = Installed();
  checks.push_back({"FUSE", fuse.Installed, "file system driver for rclone mounts: " + fuse.Folder});
  auto exe = rclone::Path();
  // The detail is the path when rclone is found, else an install hint.
  checks.push_back({"rclone", exe.has_value(), exe ? "found at: " + PathText(*exe) : "not found (apt install rclone)"});
  checks.push_back({std::string(Words().doctor_service), true,
                    shell::ServiceInstalled() ? "installed" : "not installed (optional)"});
  checks.push_back({"start at login", true, shell::RunsAtLogin() ? "on" : "off"});
  return checks;
}

}  // namespace nimbrel::mount
