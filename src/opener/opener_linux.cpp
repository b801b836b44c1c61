// Linux: POSIX path rules; Office for the web through xdg-open.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "base/paths.h"
#include "base/process.h"
#include "opener/opener.h"

namespace nimbrel::opener {

namespace {

// Rooted paths keep one leading "/", and an empty result becomes ".". For example, "/a/../.."
// gives "/" because a ".." that climbs above the root is dropped, "a/.." gives ".", and "../x"
// stays "../x".
std::string CleanPosix(const std::string& p) {
  bool rooted = !p.empty() && p.front() == '/';
  std::string out = (rooted ? "/" : "") + joinSegments(cleanSegments(p, "/", rooted), '/');
  return out.empty() ? "." : out;
}

// Launchers (xdg-open, zenity) get null streams and only they are waited
// for: a browser that xdg-open starts would hold any pipe it inherited open
// for as long as it runs.
Status RunAndWait(const Invocation& inv) {
  Command cmd;
  cmd.program = inv.program;
  cmd.args = inv.args;
  auto proc = Process::Start(Context::Background(), std::move(cmd));
  if (!proc) return Fail(std::move(proc).error());
  // Only the launcher itself is waited for. A non-zero exit becomes a failure that names the
  // program and its exit text.
  const ExitStatus status = (*proc)->Wait();
  if (!status.Success()) return Fail(inv.program + ": " + status.Text());
  return Ok();
}

}  // namespace

// A relative path is joined to the current working folder and then cleaned, so "b/../c" run in
// "/home/u" gives "/home/u/c". The only failure is an unreadable working folder.
Result<std::string> absPath(const std::string& path) {
  if (!path.empty() && path.front() == '/') return CleanPosix(path);
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return Fail("working folder: " + ec.message());
  return CleanPosix(cwd.string() + "/" + path);
}

Result<std::string> relPath(const std::string& base_in, const std::string& target_in) {
  std::string base = CleanPosix(base_in);
  std::string target = CleanPosix(target_in);
  // CleanPosix never returns an empty string, so front() always has a character. A rooted path and
  // an unrooted one cannot be related.
  if ((base.front() == '/') != (target.front() == '/')) {
    return Fail("can't make " + target + " relative to " + base);
  }
  auto b = cleanSegments(base, "/", base.front() == '/');
  auto t = cleanSegments(target, "/", target.front() == '/');
  auto same = [](const std::string& x, const std::string& y) { return x == y; };
  // There is no result when the way would climb back through a ".." of the base, as with base
  // "../x" and target "y".
  auto way = relativeSegments(b, t, same, '/');
  if (!way) return Fail("can't make " + target + " relative to " + base);
  return *way;
}

bool stderrIsConsole() {
  struct stat st {};
  // Descriptor 2 is standard error, and S_ISCHR is true for terminals and other character devices.
  return fstat(2, &st) == 0 && S_ISCHR(st.st_mode);
}

int64_t processID() { return static_cast<int64_t>(getpid()); }

Invocation LaunchCommand(const Target& target) { return {"xdg-open", {target.URL}}; }
Invocation LaunchLocalCommand(const std::string& path) { return {"xdg-open", {path}}; }

Invocation AlertCommand(const std::string& title, const std::string& message) {
  // zenity is tried first, then notify-send. "--no-markup" shows the message text literally, and
  // "--" stops a title that starts with "-" from being read as an option. An empty program means
  // neither tool is on the PATH.
  if (LookPath("zenity")) return {"zenity", {"--error", "--title=" + title, "--no-markup", "--text=" + message}};
  if (LookPath("notify-send")) return {"notify-send", {"--urgency=critical", "--", title, message}};
  return {"", {title, message}};
}

Status Launch(const Target& target) { return RunAndWait(LaunchCommand(target)); }
Status LaunchLocal(const std::string& path) { return RunAndWait(LaunchLocalCommand(path)); }

Status Alert(const std::string& title, const std::string& message) {
  Invocation inv = AlertCommand(title, message);
  // With no tool to show it, the alert becomes a line on standard error, and a short write counts
  // as a failure.
  if (inv.program.empty()) {
    std::string line = title + ": " + message + "\n";
    if (fwrite(line.data(), 1, line.size(), stderr) != line.size()) return Fail("alert: cannot write");
    return Ok();
  }
  return RunAndWait(inv);
}

}  // namespace nimbrel::opener
