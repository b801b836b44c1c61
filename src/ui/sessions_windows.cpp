// Windows: WinFsp as the file-system driver, installed from winfsp.msi beside
// the program; the demo drive cannot be mounted (rclone cannot serve it).
#include <filesystem>

#include "base/paths.h"
#include "base/process.h"
#include "shell/shell.h"
#include "ui/sessions_os.h"
#include "ui/wording_pending.h"

namespace nimbrel {

const Wording& Words() {
  static const Wording words{
      .not_mounting_here = "the Windows service mounts the drives; not mounting here",
      .drives_subtitle = "Folders mounted in File Explorer. Office documents open live in Word, Excel and PowerPoint.",
      .drives_empty_note =
          "Add a drive to see a SharePoint, Teams, OneDrive, Google Drive or S3 folder in File Explorer.",
      .in_sidebar = " \xC2\xB7 in the Explorer sidebar",
      .mounted_by_service = "Mounted by the Windows service at ",
      .place_hint =
          "A drive letter such as Z: (shown under This PC), or a folder. Blank: a folder in your profile with "
          "an entry in the Explorer sidebar.",
      .login_note = "The drive appears in File Explorer as soon as you log in.",
      .driver_prompt = "Drives are mounted with WinFsp, a small open-source file system driver (",
      .driver_prompt_tail =
          ") used by many cloud drive tools. It is installed once; Windows asks for administrator approval.",
      .driver_install = "Install WinFsp",
  };
  return words;
}

}  // namespace nimbrel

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
  NIMBREL_ASSIGN_OR_RETURN(RunOutput out, Run(Context::Background(), std::move(cmd)));
  if (!out.status.Success()) return Fail(ExitError(out.status));
  return Ok();
}

bool PosixPaths() { return false; }

std::string MountAtMessage() { return "Mount at must be a drive letter like Z: or a full folder path"; }

}  // namespace nimbrel::ui::os
