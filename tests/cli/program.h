// What differs between the targets for the tests of the command entry.
#pragma once

#include <filesystem>
#include <string>

namespace nimbrel::cli::test {

// The built program next to the test program ("nimbrel", "Nimbrel.exe").
std::filesystem::path ProgramPath();
// The environment variable that names the user's configuration folder
// ("XDG_CONFIG_HOME", "APPDATA").
std::string ConfigDirVariable();
// The usage text of `help` and the flag list of `tray`, in this system's words.
std::string UsageText();
std::string TrayFlagsText();

}  // namespace nimbrel::cli::test
