#include "base/registry_windows.h"

#include "base/unicode.h"

namespace nimbrel::win {

std::optional<std::string> RegistryString(HKEY root, const wchar_t* key, const wchar_t* value, REGSAM extra_access) {
  HKEY h = nullptr;
  if (RegOpenKeyExW(root, key, 0, KEY_QUERY_VALUE | extra_access, &h) != ERROR_SUCCESS) return std::nullopt;
  std::optional<std::string> text;
  // The value can grow between the two reads: the second one fails with
  // ERROR_MORE_DATA and a few more tries follow, each within the cap.
  for (int attempt = 0; attempt < 3; ++attempt) {
    DWORD type = 0;
    DWORD size = 0;
    if (RegQueryValueExW(h, value, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) break;
    if ((type != REG_SZ && type != REG_EXPAND_SZ) || size > kRegistryStringMax) break;
    std::string raw(size, '\0');
    DWORD got = size;
    LONG rc = RegQueryValueExW(h, value, nullptr, &type, reinterpret_cast<BYTE*>(raw.data()), &got);
    if (rc == ERROR_MORE_DATA) continue;
    if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) break;
    raw.resize(got < size ? got : size);
    std::string decoded = RegistryText(raw);
    if (!decoded.empty()) text = std::move(decoded);
    break;
  }
  RegCloseKey(h);
  return text;
}

}  // namespace nimbrel::win
