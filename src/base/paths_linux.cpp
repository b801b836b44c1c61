/*
 * Gives the Linux path and environment helpers. Variables come from getenv and setenv, user
 * folders from XDG variables with $HOME fallbacks, and the executable from /proc/self/exe.
 * Programs are found by walking PATH. Results follow the live process environment, so a Setenv
 * changes what later calls return.
 */
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "base/paths.h"

namespace nimbrel {

std::optional<std::string> Getenv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

void Setenv(const std::string& name, const std::optional<std::string>& value) {
  // The overwrite flag 1 replaces an existing value.
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

namespace {

// $VAR when it is an absolute path, else $HOME joined with `fallback`.
Result<std::filesystem::path> XdgDir(const char* var, const char* fallback) {
  // Empty or relative values are ignored, e.g. XDG_CONFIG_HOME=config falls back to $HOME/.config.
  if (auto v = Getenv(var); v && !v->empty() && (*v)[0] == '/') return std::filesystem::path(*v);
  auto home = Getenv("HOME");
  if (!home || home->empty()) return Fail(Sprintf("neither $%s nor $HOME are defined", var));
  return std::filesystem::path(*home) / fallback;
}

}  // namespace

Result<std::filesystem::path> UserConfigDir() { return XdgDir("XDG_CONFIG_HOME", ".config"); }

Result<std::filesystem::path> UserDataDir() { return XdgDir("XDG_DATA_HOME", ".local/share"); }

Result<std::filesystem::path> HomeDir() {
  auto home = Getenv("HOME");
  if (!home || home->empty()) return Fail("$HOME is not defined");
  return std::filesystem::path(*home);
}

Result<std::filesystem::path> ExecutablePath() {
  std::error_code ec;
  // /proc/self/exe is a link the kernel keeps to the running executable.
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Fail(Sprintf("executable path: %s", ec.message().c_str()));
  return p;
}

std::filesystem::path TempDir() {
  // An empty TMPDIR counts as unset.
  if (auto v = Getenv("TMPDIR"); v && !v->empty()) return *v;
  return "/tmp";
}

std::optional<std::filesystem::path> LookPath(const std::string& name) {
  // A name with a slash is checked as given, relative to the working folder, without searching.
  if (name.find('/') != std::string::npos) {
    if (::access(name.c_str(), X_OK) == 0) return std::filesystem::path(name);
    return std::nullopt;
  }
  std::string path = Getenv("PATH").value_or("");
  size_t start = 0;
  // The <= lets the entry after the last colon run; "/usr/bin:" yields "/usr/bin", then "", then
  // start passes the end.
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    // Empty and relative entries name the current folder (or one below it):
    // whoever controls the working folder would choose the program, so they
    // are skipped.
    std::filesystem::path dir(path.substr(start, end - start));
    start = end + 1;
    if (!dir.is_absolute()) continue;
    std::filesystem::path candidate = dir / name;
    std::error_code ec;
    // access with X_OK also succeeds on searchable folders, so directories are excluded.
    if (::access(candidate.c_str(), X_OK) == 0 && !std::filesystem::is_directory(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

}  // namespace nimbrel
