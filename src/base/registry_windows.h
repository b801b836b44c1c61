// Reading string values back from the registry. Included by *_windows.cpp
// files only.
#pragma once

#include <windows.h>

#include <optional>
#include <string>

namespace nimbrel::win {

// The largest string value read back; a longer one is refused rather than
// read whole (no path or setting of ours comes near it).
inline constexpr DWORD kRegistryStringMax = 64 * 1024;

// The text of the string value (REG_SZ or REG_EXPAND_SZ, not expanded) `value`
// of `root`\`key` opened with KEY_QUERY_VALUE | `extra_access`, as UTF-8; read
// by RegistryText's rules whether or not the writer ended it with a NUL.
// nullopt when the key or value is missing, of another type, larger than
// kRegistryStringMax, or empty.
std::optional<std::string> RegistryString(HKEY root, const wchar_t* key, const wchar_t* value, REGSAM extra_access = 0);

}  // namespace nimbrel::win
