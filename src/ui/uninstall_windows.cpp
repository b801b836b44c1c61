// Windows: the NSIS uninstaller beside the program, and mounts as reparse
// points or drive letters.
#include <windows.h>
// after windows.h
#include <shellapi.h>

#include "base/paths.h"
#include "base/win_text.h"
#include "mount/mount.h"
#include "shell/shell.h"
#include "ui/uninstall_os.h"

namespace nimbrel::ui::os {

Status StartUninstaller(const Context&, const std::filesystem::path& uninstaller) {
  // NSIS reads "_?=" to the end of the command line, blanks included, so it
  // is the last argument and is not quoted; the folder cannot hold a quote.
  const std::wstring exe = uninstaller.wstring();
  const std::wstring dir = shell::InstallDir().wstring();
  if (exe.find(L'"') != std::wstring::npos || dir.find(L'"') != std::wstring::npos) {
    return Fail("the installation folder holds a double quote");
  }
  const std::wstring params = L"/S _?=" + dir;
  // Through the shell, so that the uninstaller's request for administrator
  // rights brings up the approval prompt (CreateProcess would refuse it).
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_FLAG_NO_UI;
  info.lpVerb = L"open";
  info.lpFile = exe.c_str();
  info.lpParameters = params.c_str();
  info.nShow = SW_SHOWNORMAL;
  if (!ShellExecuteExW(&info)) return Fail(Error(win::SystemMessage(GetLastError())));
  return Ok();
}

bool MayBeMount(const std::filesystem::path& place) {
  const DWORD attrs = GetFileAttributesW(place.wstring().c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return true;
  return (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0 || mount::IsMountPoint(PathText(place));
}

}  // namespace nimbrel::ui::os
