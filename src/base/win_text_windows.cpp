/*
 * Converts text between UTF-8 and the UTF-16 the Windows API takes, writes UTF-8 text to a console
 * or file handle, and turns Windows error codes into UTF-8 messages. Widen and Narrow each ask the
 * converter for the output length first and then fill a string of exactly that size; WriteText and
 * SystemMessage rely on them, so a conversion that reports zero units yields an empty string
 * rather than an error.
 */
#include <windows.h>

#include <algorithm>

#include "base/win_text.h"

namespace nimbrel::win {

std::wstring Widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  // The first call, with no buffer, only measures: n is the count of UTF-16 units needed, a
  // surrogate pair counting as two; for "é" (two bytes) n is 1.
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string Narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  // Same measuring pass the other way: "é" as one UTF-16 unit gives n = 2 bytes.
  int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0, nullptr,
                              nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n, nullptr, nullptr);
  return out;
}

void WriteText(void* handle, std::string_view utf8) {
  const HANDLE h = handle;
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  DWORD mode = 0;
  // GetConsoleMode succeeds only on a console handle, which is how a console is told apart from a
  // file or pipe.
  if (GetConsoleMode(h, &mode)) {
    const std::wstring wide = Widen(utf8);
    std::wstring_view rest = wide;
    while (!rest.empty()) {
      // Console writes are taken in pieces; a piece never ends inside a
      // surrogate pair.
      size_t n = std::min<size_t>(rest.size(), 8192);
      // A high surrogate at index 8191 makes n = 8191, so the whole pair goes into the next piece.
      if (n < rest.size() && IS_HIGH_SURROGATE(rest[n - 1])) --n;
      DWORD written = 0;
      // A failed or empty write ends the output instead of looping forever; a short write leaves
      // the unwritten rest for the next round.
      if (!WriteConsoleW(h, rest.data(), static_cast<DWORD>(n), &written, nullptr) || written == 0) return;
      rest.remove_prefix(written);
    }
    return;
  }
  while (!utf8.empty()) {
    DWORD written = 0;
    // WriteFile takes a DWORD count, so each piece is capped at 0x7FFFFFFF bytes and the remainder
    // goes in later rounds.
    const DWORD chunk = utf8.size() > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<DWORD>(utf8.size());
    if (!WriteFile(h, utf8.data(), chunk, &written, nullptr) || written == 0) return;
    utf8.remove_prefix(written);
  }
}

std::string SystemMessage(unsigned long code) {
  wchar_t* buf = nullptr;
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the function allocates the buffer and stores its address
  // through the pointer passed, hence the cast of &buf; n is its length without the NUL.
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n > 0 && buf != nullptr) {
    text = Narrow(std::wstring_view(buf, n));
    // Trims any trailing mix of these: "Access is denied.\r\n" becomes "Access is denied".
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
      text.pop_back();
  }
  // The buffer comes from FormatMessageW's own allocation, so it is released whether or not text
  // was taken from it.
  if (buf != nullptr) LocalFree(buf);
  // An unknown code, or a message made only of trimmed characters, still gives a line such as
  // "windows error 5".
  if (text.empty()) text = "windows error " + std::to_string(code);
  return text;
}

}  // namespace nimbrel::win
