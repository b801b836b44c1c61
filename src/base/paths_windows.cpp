/*
 * Gives the Windows path and environment helpers, converting between UTF-8 and UTF-16 with Widen
 * and Narrow. Setenv updates both the Win32 environment block and the C runtime's copy. The user
 * folders come from environment variables, and the executable path is read into a buffer that
 * grows until it fits. LookPath walks PATH and tries each PATHEXT extension on every candidate.
 */
#include <windows.h>

#include <vector>

#include "base/paths.h"
#include "base/win_text.h"

namespace nimbrel {

std::optional<std::string> Getenv(const std::string& name) {
  std::wstring wname = win::Widen(name);
  // Clearing the error lets a zero result be told apart: a missing variable versus one set to
  // empty text.
  SetLastError(0);
  // With no buffer the call returns the size needed including the terminator, e.g. "abc" gives 4;
  // the second call returns 3, and resize drops the terminator.
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring buf(n, L'\0');
  DWORD got = GetEnvironmentVariableW(wname.c_str(), buf.data(), n);
  buf.resize(got);
  return win::Narrow(buf);
}

void Setenv(const std::string& name, const std::optional<std::string>& value) {
  std::wstring wname = win::Widen(name);
  if (value) {
    SetEnvironmentVariableW(wname.c_str(), win::Widen(*value).c_str());
    // With an empty value, _wputenv_s removes the variable from the C runtime environment.
    _wputenv_s(wname.c_str(), win::Widen(*value).c_str());
  } else {
    SetEnvironmentVariableW(wname.c_str(), nullptr);
    _wputenv_s(wname.c_str(), L"");
  }
}

namespace {

Result<std::filesystem::path> EnvDir(const char* var) {
  auto v = Getenv(var);
  // Empty counts as undefined; %% prints a percent sign, giving "%AppData% is not defined".
  if (!v || v->empty()) return Fail(Sprintf("%%%s%% is not defined", var));
  return PathFromText(*v);
}

}  // namespace

Result<std::filesystem::path> UserConfigDir() { return EnvDir("AppData"); }

Result<std::filesystem::path> UserDataDir() { return EnvDir("LocalAppData"); }

Result<std::filesystem::path> HomeDir() { return EnvDir("USERPROFILE"); }

Result<std::filesystem::path> ExecutablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    // A null module means this executable; a truncated result returns the full buffer size, so the
    // loop doubles it, e.g. 260 to 520.
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return Fail(Sprintf("executable path: %s", win::SystemMessage(GetLastError()).c_str()));
    if (n < buf.size()) {
      buf.resize(n);
      return std::filesystem::path(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

std::filesystem::path TempDir() {
  wchar_t buf[MAX_PATH + 2];
  DWORD n = GetTempPathW(MAX_PATH + 2, buf);
  // A zero or oversized result falls back to the system temporary folder.
  if (n == 0 || n > MAX_PATH + 1) return std::filesystem::path(L"C:\\Windows\\Temp");
  std::wstring s(buf, n);
  while (s.size() > 3 && (s.back() == L'\\' || s.back() == L'/')) s.pop_back();
  return std::filesystem::path(s);
}

std::optional<std::filesystem::path> LookPath(const std::string& name) {
  std::vector<std::string> exts;
  {
    // This default list applies when PATHEXT is unset; empty segments are skipped.
    std::string pathext = Getenv("PATHEXT").value_or(".COM;.EXE;.BAT;.CMD");
    size_t start = 0;
    while (start <= pathext.size()) {
      size_t end = pathext.find(';', start);
      if (end == std::string::npos) end = pathext.size();
      if (end > start) exts.push_back(pathext.substr(start, end - start));
      start = end + 1;
    }
  }
  auto tryFile = [&](const std::filesystem::path& base) -> std::optional<std::filesystem::path> {
    std::error_code ec;
    // A name that already has an extension, e.g. "git.exe", is tried as is; otherwise "git"
    // becomes "git.COM", "git.EXE" and so on.
    if (base.has_extension() && std::filesystem::is_regular_file(base, ec)) return base;
    for (const auto& ext : exts) {
      std::filesystem::path candidate = base;
      candidate += PathFromText(ext);
      if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
    }
    return std::nullopt;
  };
  // A separator or drive colon means a path, tried directly without searching.
  if (name.find_first_of("\\/:") != std::string::npos) return tryFile(PathFromText(name));
  std::string path = Getenv("PATH").value_or("");
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(';', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    // PATH entries may be quoted; the quotes are stripped.
    if (dir.size() >= 2 && dir.front() == '"' && dir.back() == '"') dir = dir.substr(1, dir.size() - 2);
    // Relative entries would let the working folder choose the program.
    if (std::filesystem::path d = PathFromText(dir); d.is_absolute()) {
      if (auto found = tryFile(d / PathFromText(name))) return found;
    }
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace nimbrel
