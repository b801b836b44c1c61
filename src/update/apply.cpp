#include <system_error>

#include "base/paths.h"
#include "base/quote.h"
#include "update/internal.h"

namespace nimbrel::update {
namespace {

// A path as the script writes it, inside double quotes. Percent signs are
// doubled, since the batch language expands %NAME% even between quotes; a
// double quote or a line end cannot be carried at all.
Result<std::string> scriptPath(const std::filesystem::path& p) {
  std::string text = PathText(p);
  if (text.find_first_of("\"\r\n") != std::string::npos) {
    return Fail(Sprintf("the path %s cannot be written into the update script", GoQuote(text).c_str()));
  }
  std::string out;
  for (char c : text) {
    out.push_back(c);
    if (c == '%') out.push_back('%');
  }
  return out;
}

}  // namespace

Result<std::string> scriptText(const Script& s) {
  // The version reaches the script bare (an echo), so it must hold nothing
  // the batch language acts on: it comes from the web site.
  if (s.version.empty() || s.version.find_first_of(std::string("&|<>^%\"\r\n\0", 10)) != std::string::npos) {
    return Fail(
        Sprintf("the release version %s holds characters the update script cannot carry", GoQuote(s.version).c_str()));
  }
  // Without a log folder the progress lines go nowhere rather than fail.
  std::string log = "NUL";
  if (!s.log.empty()) {
    NIMBREL_ASSIGN_OR_RETURN(log, scriptPath(s.log));
  }
  NIMBREL_ASSIGN_OR_RETURN(std::string installer, scriptPath(s.installer));
  NIMBREL_ASSIGN_OR_RETURN(std::string program, scriptPath(s.program));
  const std::string pid = std::to_string(s.pid);

  // Redirections come first on the echo lines: "... pid 1234>>file" would
  // read the last digit as a handle number.
  std::string t;
  t += "@echo off\n";
  t += "rem Nimbrel update hand-over: waits for the old app, runs the installer, starts the new version.\n";
  t += "set \"LOG=" + log + "\"\n";
  t += ">>\"%LOG%\" echo %date% %time% update to " + s.version + ": waiting for pid " + pid + "\n";
  t += ":wait\n";
  t += "tasklist /FI \"PID eq " + pid + "\" 2>NUL | find \"" + pid + "\" >NUL\n";
  t += "if not errorlevel 1 (timeout /t 1 /nobreak >NUL & goto wait)\n";
  t += ">>\"%LOG%\" echo running installer\n";
  t += "\"" + installer + "\" /S\n";
  t += ">>\"%LOG%\" echo installer exit code %errorlevel%\n";
  t += "start \"\" \"" + program + "\"\n";
  t += ">>\"%LOG%\" echo started\n";
  return t;
}

bool installedIn(const std::filesystem::path& dir) {
  std::error_code ec;
  return std::filesystem::is_regular_file(dir / "Uninstall.exe", ec);
}

bool CanApply() {
  if (!handOverSupported()) return false;
  auto exe = ExecutablePath();
  return exe && installedIn(exe->parent_path());
}

Status Apply(const std::filesystem::path& installer, const Release& release, Logger& logger) {
  NIMBREL_ASSIGN_OR_RETURN(auto program, ExecutablePath());
  return applyFor(installer, release, logger, program, currentPid());
}

Status applyFor(const std::filesystem::path& installer, const Release& release, Logger& logger,
                const std::filesystem::path& program, int64_t pid) {
  if (!handOverSupported()) {
    return Fail("this system has no installer to hand over to; download the new version from the web site");
  }
  // Everything the script will say is checked before anything is written.
  Script script{LogPath(), release.Version, pid, installer, program};
  NIMBREL_ASSIGN_OR_RETURN(std::string text, scriptText(script));

  if (auto marked = WriteMarker("", release.Version); !marked) {
    logger.Warn("update marker", {{"err", marked.error()}});
  }
  NIMBREL_ASSIGN_OR_RETURN(auto folder, makeTempFolder("nimbrel-update-"));
  const std::filesystem::path path = folder / "update.cmd";
  NIMBREL_RETURN_IF_ERROR(writeFile(path, text, 0644));
  if (auto started = startHelper(path); !started) {
    return Fail(Wrap(std::move(started).error(), "start the update helper"));
  }
  logger.Info("update helper started; quitting for the installer", {{"target", release.Version}});
  return Ok();
}

}  // namespace nimbrel::update
