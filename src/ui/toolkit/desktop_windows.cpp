// The desktop on Windows: the browser through ShellExecute, the light or dark
// preference from the personalisation key.
#include <windows.h>
#include <shellapi.h>

#include "base/unicode.h"
#include "base/win_text.h"
#include "ui/toolkit/toolkit.h"

namespace nimbrel::ui::tk {

Status OpenURL(const std::string& url) {
  const std::string lower = ToLower(url);
  if (!(lower.starts_with("https://") || lower.starts_with("http://") || lower.starts_with("mailto:"))) {
    return Fail("open address: only web and mail addresses are opened");
  }
  const std::wstring w = win::Widen(url);
  const auto r = reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"open", w.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (r <= 32) return Fail(Sprintf("open address: ShellExecute failed (%d)", static_cast<int>(r)));
  return Ok();
}

Variant DesktopVariant() {
  DWORD value = 1, size = sizeof(value);
  const LONG rc = RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                               L"AppsUseLightTheme", RRF_RT_REG_DWORD, nullptr, &value, &size);
  if (rc != ERROR_SUCCESS) return Variant::kLight;
  return value == 0 ? Variant::kDark : Variant::kLight;
}

}  // namespace nimbrel::ui::tk
