// Windows: the NSIS uninstaller beside the program, and mounts as reparse
// points or drive letters.
#include <windows.h>
// after windows.h
#include <shellapi.h>

#include <string>
#include <vector>

#include "base/paths.h"
#include "base/win_text.h"
#include "mount/mount.h"
#include "shell/shell.h"
#include "ui/uninstall_os.h"
#include "update/update.h"

namespace nimbrel::ui::os {
namespace {

struct Walk {
  std::vector<std::string> left;
  std::vector<std::string> errors;
};

std::string lastError() { return win::SystemMessage(GetLastError()); }

// Empties the folder `dir`: files go; a reparse point (a junction, a
// symbolic link, a mounted drive, a cloud placeholder) is never entered or
// removed, and a real folder is emptied and removed.
void emptyFolder(Walk& w, const std::wstring& dir) {
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileExW((dir + L"\\*").c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) {
    if (GetLastError() != ERROR_FILE_NOT_FOUND) w.errors.push_back("open " + PathText(dir) + ": " + lastError());
    return;
  }
  std::vector<WIN32_FIND_DATAW> entries;
  do {
    const std::wstring name = data.cFileName;
    if (name != L"." && name != L"..") entries.push_back(data);
  } while (FindNextFileW(find, &data));
  FindClose(find);
  for (const WIN32_FIND_DATAW& e : entries) {
    const std::wstring child = dir + L"\\" + e.cFileName;
    if ((e.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      w.left.push_back(PathText(child) + " (a link or mount point)");
      continue;
    }
    if ((e.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      if ((e.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
        SetFileAttributesW(child.c_str(), e.dwFileAttributes & ~DWORD{FILE_ATTRIBUTE_READONLY});
      }
      if (!DeleteFileW(child.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND) {
        w.errors.push_back("remove " + PathText(child) + ": " + lastError());
      }
      continue;
    }
    // Looked at again just before it is entered: a folder swapped for a
    // junction meanwhile is not followed.
    const DWORD now = GetFileAttributesW(child.c_str());
    if (now == INVALID_FILE_ATTRIBUTES || (now & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      if (now != INVALID_FILE_ATTRIBUTES) w.left.push_back(PathText(child) + " (a link or mount point)");
      continue;
    }
    const size_t before = w.left.size() + w.errors.size();
    emptyFolder(w, child);
    if (w.left.size() + w.errors.size() != before) continue;
    if (!RemoveDirectoryW(child.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND) {
      w.errors.push_back("remove " + PathText(child) + ": " + lastError());
    }
  }
}

}  // namespace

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

Status RemoveTree(const std::filesystem::path& place) {
  std::wstring path = place.lexically_normal().wstring();
  while (path.size() > 3 && (path.back() == L'\\' || path.back() == L'/')) path.pop_back();
  const DWORD attrs = GetFileAttributesW(path.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return Ok();
    return Fail("delete " + PathText(path) + ": " + win::SystemMessage(code));
  }
  if ((attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return Fail("delete " + PathText(path) + ": left alone, it is a link or mount point");
  }
  if ((attrs & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    if (!DeleteFileW(path.c_str())) return Fail("delete " + PathText(path) + ": " + lastError());
    return Ok();
  }
  Walk w;
  emptyFolder(w, path);
  if (w.left.empty() && w.errors.empty() && !RemoveDirectoryW(path.c_str())) {
    w.errors.push_back("remove " + PathText(path) + ": " + lastError());
  }
  return TreeOutcome(PathText(path), w.left, w.errors);
}

Status RemoveOtherFiles() {
  std::vector<std::string> errors;
  auto remove = [&](const std::filesystem::path& p) {
    if (Status st = RemoveTree(p); !st) errors.push_back(st.error().Message());
  };
  if (auto updates = update::DownloadFolder()) remove(*updates);
  // The folders the update scripts ran from ("nimbrel-update-<hex>").
  std::error_code ec;
  for (std::filesystem::directory_iterator it(TempDir(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::wstring name = it->path().filename().wstring();
    if (name.rfind(L"nimbrel-update-", 0) == 0) remove(it->path());
  }
  if (errors.empty()) return Ok();
  std::string text;
  for (const std::string& e : errors) text += (text.empty() ? "" : "; ") + e;
  return Fail(text);
}

}  // namespace nimbrel::ui::os
