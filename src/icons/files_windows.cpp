/*
 * Writes icon bytes to a file on Windows: CreateFileW with CREATE_ALWAYS creates or truncates it,
 * WriteFile runs in chunks until the data is used up, and CloseHandle finishes. Each failing
 * call's GetLastError code becomes an Error built from the system's message for that code.
 */
#include <windows.h>

#include "base/paths.h"
#include "base/win_text.h"
#include "icons/icons.h"

namespace nimbrel::icons {
namespace {

Error winError(const char* op, const std::filesystem::path& path, DWORD code) {
  std::string text = win::SystemMessage(code);
  // Lowercases an initial capital so the message reads as the tail of "op path: message".
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return Error(Sprintf("%s %s: %s", op, PathText(path).c_str(), text.c_str()));
}

}  // namespace

Status WriteIconFile(const std::filesystem::path& path, std::string_view data) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(winError("open", path, GetLastError()));
  while (!data.empty()) {
    // WriteFile takes a DWORD length, so each call writes at most 1 GiB; for example, 3 GiB of
    // data takes three calls.
    const DWORD chunk = data.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(data.size());
    DWORD written = 0;
    if (!WriteFile(h, data.data(), chunk, &written, nullptr)) {
      // The code is read before CloseHandle, which may change it.
      const DWORD err = GetLastError();
      CloseHandle(h);
      return Fail(winError("write", path, err));
    }
    // Only the bytes WriteFile reports as written are dropped; any remainder goes out on the next
    // pass.
    data.remove_prefix(written);
  }
  if (!CloseHandle(h)) return Fail(winError("close", path, GetLastError()));
  return Ok();
}

}  // namespace nimbrel::icons
