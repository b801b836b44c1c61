// Where things are: the user's folders, the running executable, the temporary
// folder, and the environment.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/error.h"

namespace nimbrel {

// An environment variable, or nothing when it is not set. Values are UTF-8.
std::optional<std::string> Getenv(const std::string& name);
// Sets (or, with nothing, removes) a variable of this process.
void Setenv(const std::string& name, const std::optional<std::string>& value);

// The user's configuration folder: %APPDATA% on Windows (an error when it is
// not defined); $XDG_CONFIG_HOME, else $HOME/.config on Linux.
[[nodiscard]] Result<std::filesystem::path> UserConfigDir();
// The user's data folder: %LOCALAPPDATA% on Windows; $XDG_DATA_HOME, else
// $HOME/.local/share on Linux.
[[nodiscard]] Result<std::filesystem::path> UserDataDir();
// The user's home folder: %USERPROFILE% on Windows; $HOME on Linux.
[[nodiscard]] Result<std::filesystem::path> HomeDir();
// The full path of the running executable.
[[nodiscard]] Result<std::filesystem::path> ExecutablePath();
// The temporary folder.
std::filesystem::path TempDir();

// Searches the executable search path for `name` (on Windows also trying the
// extensions of PATHEXT); nothing when not found. Only absolute entries of the
// search path count.
std::optional<std::filesystem::path> LookPath(const std::string& name);

// A path as UTF-8 text, and UTF-8 text as a path, on both targets.
std::string PathText(const std::filesystem::path& p);
std::filesystem::path PathFromText(std::string_view utf8);

}  // namespace nimbrel
