// The shell's start function from Windows' own shell32. Included by
// *_windows.cpp files only.
#pragma once

#include <windows.h>
// after windows.h
#include <shellapi.h>

namespace nimbrel::win {

using ShellExecuteExFn = BOOL(WINAPI*)(SHELLEXECUTEINFOW*);

// ShellExecuteExW of shell32 loaded from the system folder only, never from
// beside the program or the working folder; nullptr when it cannot be loaded
// (GetLastError says why on the first call).
inline ShellExecuteExFn SystemShellExecuteEx() {
  static const ShellExecuteExFn fn = [] {
    HMODULE shell32 = LoadLibraryExW(L"shell32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    return shell32 == nullptr ? nullptr
                              : reinterpret_cast<ShellExecuteExFn>(
                                    reinterpret_cast<void*>(GetProcAddress(shell32, "ShellExecuteExW")));
  }();
  return fn;
}

}  // namespace nimbrel::win
