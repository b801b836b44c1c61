// rclone mounts on WinFsp.
#include <windows.h>

#include <filesystem>

#include "base/paths.h"
#include "base/registry_windows.h"
#include "base/win_text.h"
#include "mount/internal.h"
#include "mount/mount.h"

namespace nimbrel::mount {
namespace {

namespace fs = std::filesystem;

bool isReparsePoint(DWORD attrs) { return (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0; }

std::string installDirOf(const wchar_t* key) {
  return win::RegistryString(HKEY_LOCAL_MACHINE, key, L"InstallDir").value_or("");
}

}  // namespace

MountTableWatch::MountTableWatch() = default;
MountTableWatch::~MountTableWatch() = default;
bool MountTableWatch::Wait(std::chrono::milliseconds) { return false; }

Driver Installed() {
  for (const wchar_t* key : {L"SOFTWARE\\WOW6432Node\\WinFsp", L"SOFTWARE\\WinFsp"}) {
    std::string dir = installDirOf(key);
    if (!dir.empty()) return {dir, true};
  }
  return {};
}

Error driverMissing() {
  return Error("WinFsp is not installed (https://winfsp.dev); the Nimbrel installer sets it up");
}

std::vector<std::string> consoleArgs() { return {"--no-console"}; }

// The service's mounts belong to SYSTEM: SYSTEM and Administrators keep full
// access, and the users signed in at this computer (INTERACTIVE: at its
// screen or through Remote Desktop) read, write, run and delete files, but
// can change neither the access list nor the owner. Everyone else (network
// logons, services, anonymous) gets nothing.
std::vector<std::string> sharedArgs() { return {"-o", std::string("FileSecurity=") + std::string(kSharedSecurity)}; }

bool IsMountPoint(const std::string& path) {
  if (path.empty()) return false;
  if (IsDriveLetter(path)) {
    std::wstring root = win::Widen(path.substr(0, 2)) + L"\\";
    return GetFileAttributesW(root.c_str()) != INVALID_FILE_ATTRIBUTES;
  }
  // GetFileAttributes reports the entry itself, not what a link points to.
  DWORD attrs = GetFileAttributesW(win::Widen(path).c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return false;
  return isReparsePoint(attrs);
}

Status removeEmptyDir(const std::string& path) {
  const std::wstring wide = win::Widen(path);
  DWORD attrs = GetFileAttributesW(wide.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return Ok();
    return Fail(Sprintf("GetFileAttributes %s: %s", path.c_str(), win::SystemMessage(code).c_str()));
  }
  if (isReparsePoint(attrs)) return Fail(Sprintf("%s is still mounted", path.c_str()));
  if (attrs & FILE_ATTRIBUTE_DIRECTORY) {
    std::error_code ec;
    fs::directory_iterator it(PathFromText(path), ec);
    if (ec) return Fail(Sprintf("open %s: %s", path.c_str(), ec.message().c_str()));
    if (it == fs::directory_iterator()) {
      if (!RemoveDirectoryW(wide.c_str())) {
        return Fail(Sprintf("remove %s: %s", path.c_str(), win::SystemMessage(GetLastError()).c_str()));
      }
      return Ok();
    }
    return Fail(
        Sprintf("%s exists and is not empty; move its contents away or pick another mount folder", path.c_str()));
  }
  return Fail(Sprintf("%s exists and is not a folder", path.c_str()));
}

Status preparePlace(const std::string& place) {
  if (IsDriveLetter(place)) {
    // A letter whose root already answers belongs to another drive (a USB
    // stick, a network share, an earlier mount): rclone would exit with
    // "mountpoint path already exists" while the wait below saw the root
    // answer and reported the drive as mounted.
    if (IsMountPoint(place)) {
      return Fail(
          Sprintf("the drive letter %s is already in use; pick another drive letter", place.substr(0, 2).c_str()));
    }
    return Ok();
  }
  // WinFsp creates the folder itself and refuses one that exists.
  fs::path p = PathFromText(place);
  if (p.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(p.parent_path(), ec);
    if (ec) return Fail(Sprintf("mkdir %s: %s", PathText(p.parent_path()).c_str(), ec.message().c_str()));
  }
  return removeEmptyDir(place);
}

void releasePlace(const std::string& place) {
  if (IsDriveLetter(place)) return;
  (void)removeEmptyDir(place);
}

Status CheckMountPlace(std::string_view place) { return checkMountPlace(place, true); }

Status Cleanup(const std::string& place) {
  if (place.empty() || IsDriveLetter(place)) return Ok();
  NIMBREL_RETURN_IF_ERROR(CheckMountPlace(place));
  return removeEmptyDir(place);
}

}  // namespace nimbrel::mount
