#include <windows.h>
// shellapi.h needs windows.h first.
#include <shellapi.h>

#include <cstdio>

#include "base/win_text.h"
#include "cli/cli.h"

namespace nimbrel::cli {
namespace {

using AttachConsoleFn = BOOL(WINAPI*)(DWORD);

// A handle that leads somewhere: a pipe, a file or a console.
bool usable(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE && ::GetFileType(h) != FILE_TYPE_UNKNOWN; }

HANDLE openDevice(const wchar_t* name, DWORD access) {
  return ::CreateFileW(name, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
}

// Points a C runtime stream at a console device as well, for code that
// writes through it. The Win32 handle alone already carries our own output,
// so a failure here changes nothing for that.
void reopenStream(const char* device, const char* mode, FILE* stream) {
  FILE* f = std::freopen(device, mode, stream);
  (void)f;
}

}  // namespace

std::vector<std::string> CommandLineArgs(int, char**) {
  // The C runtime's argv is in the ANSI code page; the wide command line
  // keeps every character of a path.
  std::vector<std::string> args;
  int n = 0;
  LPWSTR* argv = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  if (argv == nullptr) return args;
  for (int i = 1; i < n; ++i) args.push_back(win::Narrow(argv[i]));
  ::LocalFree(argv);
  return args;
}

void WriteStdout(std::string_view text) { win::WriteText(::GetStdHandle(STD_OUTPUT_HANDLE), text); }

// A Windows process's standard handles are no file numbers that a later open
// could take over.
void ensureStdStreams() {}

void attachConsole() {
  static const auto attach = [] {
    const HMODULE kernel32 = ::GetModuleHandleW(L"kernel32.dll");
    FARPROC proc = kernel32 ? ::GetProcAddress(kernel32, "AttachConsole") : nullptr;
    return reinterpret_cast<AttachConsoleFn>(reinterpret_cast<void*>(proc));
  }();
  if (attach == nullptr || !attach(ATTACH_PARENT_PROCESS)) return;

  // A stream the parent already pointed somewhere (output piped or sent to a
  // file) stays there; only streams that lead nowhere are given the console.
  if (!usable(::GetStdHandle(STD_OUTPUT_HANDLE)) || !usable(::GetStdHandle(STD_ERROR_HANDLE))) {
    const HANDLE out = openDevice(L"CONOUT$", GENERIC_READ | GENERIC_WRITE);
    if (out != INVALID_HANDLE_VALUE) {
      if (!usable(::GetStdHandle(STD_OUTPUT_HANDLE))) {
        ::SetStdHandle(STD_OUTPUT_HANDLE, out);
        reopenStream("CONOUT$", "w", stdout);
      }
      if (!usable(::GetStdHandle(STD_ERROR_HANDLE))) {
        ::SetStdHandle(STD_ERROR_HANDLE, out);
        reopenStream("CONOUT$", "w", stderr);
      }
    }
  }
  if (!usable(::GetStdHandle(STD_INPUT_HANDLE))) {
    const HANDLE in = openDevice(L"CONIN$", GENERIC_READ | GENERIC_WRITE);
    if (in != INVALID_HANDLE_VALUE) {
      ::SetStdHandle(STD_INPUT_HANDLE, in);
      reopenStream("CONIN$", "r", stdin);
    }
  }
}

}  // namespace nimbrel::cli
