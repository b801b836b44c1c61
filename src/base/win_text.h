// UTF-8 <-> UTF-16 for the Windows API. Included by *_windows.cpp files only.
#pragma once

#include <string>
#include <string_view>

namespace nimbrel::win {

std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);

// Writes UTF-8 text to a handle: as UTF-16 through WriteConsoleW when the
// handle is a console (whose code page would garble the bytes), as the bytes
// themselves to a file or pipe. Failures are dropped.
void WriteText(void* handle, std::string_view utf8);

// The message of a Windows error code (GetLastError), without a trailing line end.
std::string SystemMessage(unsigned long code);

}  // namespace nimbrel::win
