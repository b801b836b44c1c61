/*
 * Windows versions of the file helpers, built on Win32 handles. HandleCloser owns each handle, so
 * every early return closes it, and errors carry the operation, the path and the system's message.
 * WriteFileAtomic writes a hidden temporary file beside the target, flushes and closes it, then
 * moves it over the target, deleting the temporary on any failure.
 */
#include <windows.h>

#include <random>
#include <system_error>

#include "base/files.h"
#include "base/paths.h"
#include "base/win_text.h"

namespace nimbrel {
namespace {

struct HandleCloser {
  HANDLE h = INVALID_HANDLE_VALUE;
  ~HandleCloser() { Close(); }
  // Returns what CloseHandle said and marks the handle closed, so the destructor does not close it
  // a second time; WriteFileAtomic uses the result to catch a failed close.
  BOOL Close() {
    BOOL ok = TRUE;
    if (h != INVALID_HANDLE_VALUE) ok = CloseHandle(h);
    h = INVALID_HANDLE_VALUE;
    return ok;
  }
};

std::string systemText(DWORD code) {
  std::string text = win::SystemMessage(code);
  // Lowercases a leading ASCII capital so the message reads on after the colon in FileError.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

}  // namespace

Error FileError(std::string_view op, const std::filesystem::path& path, unsigned long code) {
  return Error(Sprintf("%.*s %s: %s", static_cast<int>(op.size()), op.data(), PathText(path).c_str(),
                       systemText(code).c_str()));
}

Result<std::optional<std::string>> ReadFileIfExists(const std::filesystem::path& path) {
  HandleCloser file;
  file.h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file.h == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    // A missing file and a missing folder both count as absent: the caller gets an empty optional,
    // not an error.
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return std::optional<std::string>();
    return Fail(FileError("open", path, code));
  }
  std::string data;
  char buf[16384];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file.h, buf, sizeof buf, &got, nullptr)) return Fail(FileError("read", path, GetLastError()));
    if (got == 0) break;
    data.append(buf, got);
  }
  return std::optional<std::string>(std::move(data));
}

Status MakeDirs(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Fail(Error(Sprintf("mkdir %s: %s", PathText(dir).c_str(), ec.message().c_str())));
  return Ok();
}

// No owner-only permissions are set here; the folder gets whatever create_directories gives it.
Status MakePrivateDir(const std::filesystem::path& dir) { return MakeDirs(dir); }

Status WriteFileAtomic(const std::filesystem::path& path, std::string_view data, unsigned, bool) {
  std::filesystem::path dir = path.parent_path();
  std::random_device random;
  std::filesystem::path tmp;
  HandleCloser file;
  // CREATE_NEW fails on an existing name, so a collision draws a new random suffix; any other
  // error, or a collision at attempt 16, ends the call.
  for (int attempt = 0; file.h == INVALID_HANDLE_VALUE; ++attempt) {
    tmp = dir / PathFromText(Sprintf(".%s.tmp-%08x", PathText(path.filename()).c_str(), random()));
    file.h = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file.h == INVALID_HANDLE_VALUE) {
      DWORD code = GetLastError();
      if (code != ERROR_FILE_EXISTS || attempt >= 16) return Fail(FileError("create temporary file", tmp, code));
    }
  }
  auto fail = [&](Error err) -> Status {
    file.Close();
    DeleteFileW(tmp.c_str());
    return Fail(std::move(err));
  };

  while (!data.empty()) {
    // WriteFile takes a DWORD length, so large data goes in chunks of at most 1 GiB; 3 GiB takes
    // at least three calls.
    DWORD chunk = data.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(data.size());
    DWORD written = 0;
    if (!WriteFile(file.h, data.data(), chunk, &written, nullptr)) return fail(FileError("write", tmp, GetLastError()));
    data.remove_prefix(written);
  }
  if (!FlushFileBuffers(file.h)) return fail(FileError("flush", tmp, GetLastError()));
  if (!file.Close()) return fail(FileError("close", tmp, GetLastError()));
  if (!MoveFileExW(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    DWORD code = GetLastError();
    return fail(Error(Sprintf("rename %s to %s: %s", PathText(tmp).c_str(), PathText(path).c_str(),
                              win::SystemMessage(code).c_str())));
  }
  return Ok();
}

}  // namespace nimbrel
