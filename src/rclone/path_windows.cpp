#include "base/paths.h"
#include "rclone/internal.h"
#include "rclone/rclone.h"

namespace nimbrel::rclone {

const char* const kExecutableName = "rclone.exe";

// rclone.exe ships in Nimbrel's own folder, so a missing one means a damaged
// installation.
const ErrorKind kNotInstalled{"rclone is not installed (reinstall Nimbrel: rclone.exe ships next to it)"};

const bool kServiceLooksBesideProgramOnly = true;
// "C:" is a drive, not a remote named C.
const bool kDriveLetterPaths = true;

std::vector<std::filesystem::path> candidatePaths() {
  std::vector<std::filesystem::path> out;
  if (auto exe = ExecutablePath()) out.push_back(exe->parent_path() / "rclone.exe");
  for (const char* var : {"ProgramFiles", "ProgramFiles(x86)", "LOCALAPPDATA"}) {
    if (auto dir = Getenv(var); dir && !dir->empty()) out.push_back(PathFromText(*dir) / "rclone" / "rclone.exe");
  }
  if (auto home = HomeDir()) out.push_back(*home / "scoop" / "shims" / "rclone.exe");
  return out;
}

}  // namespace nimbrel::rclone
