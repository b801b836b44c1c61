/*
 * Builds the Windows rows of the doctor report: the WinFsp driver, whether rclone.exe sits in the
 * install folder, the service and start at login. Only the driver and rclone rows can fail; the
 * other two always pass and report their state.
 */
#include <windows.h>

#include "base/paths.h"
#include "base/win_text.h"
#include "base/wording.h"
#include "mount/internal.h"
#include "mount/service.h"
#include "rclone/rclone.h"
#include "shell/shell.h"

namespace nimbrel::mount {
namespace {

// CompareStringOrdinal with TRUE ignores case, so "C:\App" and "c:\app" match. Paths are not
// normalised, so a trailing separator makes two folders differ.
bool sameFolder(const std::string& a, const std::string& b) {
  const std::wstring wa = win::Widen(a), wb = win::Widen(b);
  return CompareStringOrdinal(wa.c_str(), static_cast<int>(wa.size()), wb.c_str(), static_cast<int>(wb.size()), TRUE) ==
         CSTR_EQUAL;
}

}  // namespace

std::string systemName() { return "windows"; }

std::vector<Check> platformChecks() {
  std::vector<Check> checks;
  const Driver winfsp = Installed();
  checks.push_back({"WinFsp", winfsp.Installed, "file system driver for rclone mounts: " + winfsp.Folder});
  auto exe = rclone::Path();
  const std::string found = exe ? PathText(*exe) : "";
  // Bundled only when rclone was found and its parent folder is the install folder. A found copy
  // elsewhere still passes the check, with its path shown after "no".
  const bool bundled = exe && sameFolder(PathText(exe->parent_path()), PathText(shell::InstallDir()));
  checks.push_back({"rclone.exe", exe.has_value(),
                    "bundled next to Nimbrel.exe: " + (bundled ? std::string("yes") : "no (" + found + ")")});
  checks.push_back({std::string(Words().doctor_service), true,
                    shell::ServiceInstalled() ? "installed" : "not installed (optional)"});
  checks.push_back({"start at login", true, shell::RunsAtLogin() ? "on" : "off"});
  return checks;
}

}  // namespace nimbrel::mount
