// Windows: path rules without regard to letter case; Office through its link
// schemes and the URL handler; local files through the shell's "open" verb.
#include <windows.h>
// after windows.h
#include <objbase.h>
#include <shellapi.h>

#include "base/process.h"
#include "base/unicode.h"
#include "base/win_text.h"
#include "opener/opener.h"

namespace nimbrel::opener {

namespace {

// The volume part of a path: "C:", "\\server\share", or "".
size_t VolumeLength(const std::string& p) {
  if (p.size() >= 2 && p[1] == ':' && std::isalpha(static_cast<unsigned char>(p[0]))) return 2;
  if (p.size() >= 2 && (p[0] == '\\' || p[0] == '/') && (p[1] == '\\' || p[1] == '/')) {
    size_t server_end = p.find_first_of("\\/", 2);
    if (server_end == std::string::npos || server_end == 2) return 0;
    size_t share_end = p.find_first_of("\\/", server_end + 1);
    return share_end == std::string::npos ? p.size() : share_end;
  }
  return 0;
}

// Windows path cleaning: "/" read as "\", dot segments resolved, repeated
// separators collapsed; "." for nothing.
std::string CleanWindows(const std::string& path) {
  size_t vol = VolumeLength(path);
  std::string volume = path.substr(0, vol);
  for (char& c : volume) {
    if (c == '/') c = '\\';
  }
  std::string rest = path.substr(vol);
  bool rooted = !rest.empty() && (rest.front() == '\\' || rest.front() == '/');
  std::string out = volume + (rooted ? "\\" : "") + joinSegments(cleanSegments(rest, "\\/", rooted), '\\');
  return out.empty() ? "." : out;
}

bool EqualFold(const std::string& a, const std::string& b) { return ToLower(a) == ToLower(b); }

Status RunAndWait(const Invocation& inv) {
  Command cmd;
  cmd.program = inv.program;
  cmd.args = inv.args;
  auto out = Run(Context::Background(), cmd);
  if (!out) return Fail(std::move(out).error());
  if (!out->status.Success()) return Fail(inv.program + ": " + out->status.Text());
  return Ok();
}

// A PowerShell single-quoted string. PowerShell ends such a string at the
// typographic single quotes U+2018, U+2019, U+201A and U+201B as well as at
// "'", and reads any of them written twice as the character itself, so each
// is doubled ("O’Brien" in a folder name must not end the text).
std::string SingleQuoted(const std::string& s) {
  std::string out = "'";
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\'') {
      out += "''";
      continue;
    }
    // U+2018..U+201B are E2 80 98..9B in UTF-8.
    if (static_cast<unsigned char>(s[i]) == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        static_cast<unsigned char>(s[i + 2]) >= 0x98 && static_cast<unsigned char>(s[i + 2]) <= 0x9B) {
      const std::string quote = s.substr(i, 3);
      out += quote + quote;
      i += 2;
      continue;
    }
    out += s[i];
  }
  return out + "'";
}

}  // namespace

Result<std::string> absPath(const std::string& path) {
  std::wstring w = win::Widen(path);
  DWORD n = GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
  if (n == 0) return Fail("absolute path of " + path + ": " + win::SystemMessage(GetLastError()));
  std::wstring full(n, L'\0');
  n = GetFullPathNameW(w.c_str(), n, full.data(), nullptr);
  if (n == 0) return Fail("absolute path of " + path + ": " + win::SystemMessage(GetLastError()));
  full.resize(n);
  return CleanWindows(win::Narrow(full));
}

Result<std::string> relPath(const std::string& base_in, const std::string& target_in) {
  std::string base = CleanWindows(base_in);
  std::string target = CleanWindows(target_in);
  size_t bv = VolumeLength(base);
  size_t tv = VolumeLength(target);
  if (!EqualFold(base.substr(0, bv), target.substr(0, tv))) {
    return Fail("can't make " + target + " relative to " + base);
  }
  std::string brest = base.substr(bv);
  std::string trest = target.substr(tv);
  bool brooted = !brest.empty() && brest.front() == '\\';
  bool trooted = !trest.empty() && trest.front() == '\\';
  if (brooted != trooted) return Fail("can't make " + target + " relative to " + base);
  auto b = cleanSegments(brest, "\\", brooted);
  auto t = cleanSegments(trest, "\\", trooted);
  auto way = relativeSegments(b, t, EqualFold, '\\');
  if (!way) return Fail("can't make " + target + " relative to " + base);
  return *way;
}

bool stderrIsConsole() {
  HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
  return h != nullptr && h != INVALID_HANDLE_VALUE && GetFileType(h) == FILE_TYPE_CHAR;
}

int64_t processID() { return static_cast<int64_t>(GetCurrentProcessId()); }

Invocation LaunchCommand(const Target& target) {
  return {"rundll32", {"url.dll,FileProtocolHandler", SchemeFor(target.App) + target.URL}};
}

Invocation AlertCommand(const std::string& title, const std::string& message) {
  std::string script =
      "[void][System.Reflection.Assembly]::LoadWithPartialName('System.Windows.Forms');"
      "[System.Windows.Forms.MessageBox]::Show(" +
      SingleQuoted(message) + "," + SingleQuoted(title) + ")";
  return {"powershell", {"-NoProfile", "-NonInteractive", "-Command", script}};
}

Status Launch(const Target& target) { return RunAndWait(LaunchCommand(target)); }
// The file itself goes to ShellExecuteExW as the file to open: its name is
// never part of a command line that a command interpreter reads, where "&",
// "^" and "%VAR%" in it would act.
Status LaunchLocal(const std::string& path) {
  const std::wstring file = win::Widen(path);
  // Shell extensions that handle the verb may use COM on this thread.
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  // Done before the call returns (the process may end right after), and
  // failures come back as errors instead of dialogs.
  info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = L"open";
  info.lpFile = file.c_str();
  info.nShow = SW_SHOWNORMAL;
  const BOOL ok = ShellExecuteExW(&info);
  const DWORD code = ok ? ERROR_SUCCESS : GetLastError();
  if (SUCCEEDED(com)) CoUninitialize();
  if (!ok) {
    std::string why = win::SystemMessage(code);
    if (!why.empty() && why[0] >= 'A' && why[0] <= 'Z') why[0] = static_cast<char>(why[0] - 'A' + 'a');
    return Fail(Sprintf("open %s: %s", path.c_str(), why.c_str()));
  }
  return Ok();
}
Status Alert(const std::string& title, const std::string& message) { return RunAndWait(AlertCommand(title, message)); }

}  // namespace nimbrel::opener
