/*
 * Linux answers to the questions the command tests ask of each target: where the built program is,
 * which variable names the configuration folder, and the exact text that `help` and the tray flag
 * list print here. The program is looked for next to the running test binary.
 */
#include "base/paths.h"
#include "program.h"

namespace nimbrel::cli::test {

// The folder of the running test executable, where the build puts the program as well.
static std::filesystem::path here() { return ExecutablePath().value().parent_path(); }

std::filesystem::path ProgramPath() { return here() / "nimbrel"; }
std::string ConfigDirVariable() { return "XDG_CONFIG_HOME"; }

std::string UsageText() {
  // This must match the program's help output byte for byte, version line included.
  return "Nimbrel 0.3.3\n"
         "\n"
         "Usage:\n"
         "  nimbrel                      run the tray app (default)\n"
         "  nimbrel tray [-show welcome|drives|add|accounts|settings] [-v]\n"
         "  nimbrel mount -label NAME [-drive DRIVEID -path FOLDER | -rclone REMOTE:PATH] [-dir PATH] [-ro] [-v]\n"
         "  nimbrel open FILE            open a drive file live in Word/Excel/PowerPoint\n"
         "  nimbrel icon -o FILE.icns|.ico  write the app icon\n"
         "  nimbrel service install|uninstall|status|run   systemd service (mounts drives for every session)\n"
         "  nimbrel shell register|unregister               file manager integration\n"
         "  nimbrel doctor\n"
         "  nimbrel version\n";
}

std::string TrayFlagsText() {
  // A bare one-letter bool flag keeps its usage on the same line after a tab, while "-show string"
  // gets a line of its own.
  return "Usage of tray:\n"
         "  -show string\n"
         "    \topen the settings window on this page: welcome, drives, add, accounts, settings\n"
         "  -v\tverbose logging\n";
}

}  // namespace nimbrel::cli::test
