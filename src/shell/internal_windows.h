// Pieces of the Windows side that the tests reach directly. Included by
// *_windows.cpp files and the Windows tests only.
#pragma once

#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace nimbrel::shell {

// The payload of an error the registry or the service manager reported.
struct WinError {
  unsigned long code;
};
// An error with the system's message for `code` and the code as payload.
Error winError(unsigned long code);
// True when the error is "not found" (ERROR_FILE_NOT_FOUND).
bool isNotFound(const Error& err);

// Deletes the key `path` under `root` with all its subkeys. A missing key
// reports "not found".
[[nodiscard]] Status deleteTree(HKEY root, const std::wstring& path);

// The registry keys of the shell integration, under HKEY_CURRENT_USER.
std::wstring clsidKey(std::string_view label);
std::wstring namespaceKey(std::string_view label);
inline constexpr wchar_t kNewStartPanelKey[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\HideDesktopIcons\\NewStartPanel";
inline constexpr wchar_t kSidebarKey[] = L"Software\\Nimbrel\\Sidebar";
inline constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
// The verb key of one file type (".docx", ...).
std::wstring verbKey(std::string_view type);

// The login value and the verb command for the program at `exe`.
std::wstring runValue(const std::wstring& exe);
std::wstring verbCommand(const std::wstring& exe);

inline constexpr wchar_t kServiceName[] = L"Nimbrel";
// The setup program's uninstall entry; its InstallLocation names the folder
// Nimbrel was installed into.
inline constexpr wchar_t kUninstallKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Nimbrel";
// The installed folder, from the uninstall entry (64-bit view); nothing when
// Nimbrel was not installed by its setup program.
std::optional<std::filesystem::path> installedFolder();
// Whether the program at `exe` may become the service: it must lie in the
// installed folder. The error says why not.
[[nodiscard]] Status checkInstalledCopy(const std::filesystem::path& exe,
                                        const std::optional<std::filesystem::path>& installed);
// The service's command line for the program at `exe` and the three paths.
std::wstring serviceCommandLine(const std::wstring& exe, const std::filesystem::path& config,
                                const std::filesystem::path& rclone_config, const std::filesystem::path& home);
// InstallService and RemoveService for a given program and service name.
[[nodiscard]] Status installServiceFor(const std::wstring& name, const std::wstring& exe);
[[nodiscard]] Status removeServiceNamed(const std::wstring& name);
bool serviceInstalledNamed(const std::wstring& name);

// Elevate for a given program and wait (milliseconds).
[[nodiscard]] Status elevateProgram(const std::wstring& exe, const std::vector<std::string>& args,
                                    unsigned long wait_ms);

}  // namespace nimbrel::shell
