// Windows: WinFsp as the file-system driver, installed from winfsp.msi beside
// the program; the demo drive cannot be mounted (rclone cannot serve it).
#include <filesystem>

#include "base/paths.h"
#include "base/process.h"
#include "base/process_shown_windows.h"
#include "shell/shell.h"
#include "ui/sessions_os.h"

namespace nimbrel::ui::os {

namespace {

constexpr const char* kProject = "https://winfsp.dev";

std::filesystem::path installer() { return shell::InstallDir() / "winfsp.msi"; }

}  // namespace

std::function<Result<std::unique_ptr<mount::Mount>>(const Context&, const mount::Options&)> DemoServer() { return {}; }

DriverSetup DriverSetupInfo() {
  DriverSetup s;
  s.project_url = kProject;
  std::error_code ec;
  s.can_install = std::filesystem::exists(installer(), ec);
  s.open_url = std::string(kProject) + "/rel/";
  s.cannot_text = "Download WinFsp from the page that opened, install it, then click Re-mount.";
  s.still_missing_text =
      std::string("WinFsp still is not installed. Download it from ") + kProject + "/rel and run the installer.";
  return s;
}

Status InstallDriver(const Context&) {
  auto msiexec = LookPath("msiexec");
  if (!msiexec) return Fail("msiexec is not available");
  // msiexec is started plainly and waited for; it is not tied to a context.
  Command cmd{PathText(*msiexec), {"/i", PathText(installer()), "/passive", "/norestart"}};
  // Shown: /passive shows its progress window, which a hidden start would hide.
  NIMBREL_ASSIGN_OR_RETURN(ExitStatus status, RunShown(cmd));
  if (!status.Success()) return Fail(ExitError(status));
  return Ok();
}

bool PosixPaths() { return false; }

std::string MountAtMessage() { return "Mount at must be a drive letter like Z: or a full folder path"; }

}  // namespace nimbrel::ui::os
