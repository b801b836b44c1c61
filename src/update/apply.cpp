#include <algorithm>
#include <cctype>
#include <optional>
#include <system_error>

#include "base/paths.h"
#include "base/quote.h"
#include "update/internal.h"

namespace nimbrel::update {
namespace {

// A path handed to the script through its environment. The script quotes
// every use of it, so only a double quote or a line end could change what it
// does, and neither belongs in a path.
Status checkPath(const std::filesystem::path& p) {
  const std::string text = PathText(p);
  if (text.find_first_of(std::string("\"\r\n\0", 4)) != std::string::npos) {
    return Fail(Sprintf("the path %s cannot be handed to the update script", GoQuote(text).c_str()));
  }
  return Ok();
}

// A size or number of bytes in decimal digits, at most 18 of them.
std::optional<int64_t> sizeValue(std::string_view text) {
  if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  return std::stoll(std::string(text));
}

}  // namespace

std::optional<std::string> checksumText(std::string_view sha256) {
  std::string sum(sha256);
  for (char& c : sum) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (sum.size() != 64 || sum.find_first_not_of("0123456789abcdef") != std::string::npos) return std::nullopt;
  return sum;
}

InstallerRun RunInstaller(const std::vector<std::string>& args) {
  if (args.size() != 3) {
    return {2, Sprintf("usage: nimbrel %s INSTALLER SIZE SHA256", kRunInstallerCommand)};
  }
  const auto size = sizeValue(args[1]);
  if (!size) return {2, Sprintf("the size %s is not a number of bytes", GoQuote(args[1]).c_str())};
  const auto sum = checksumText(args[2]);
  if (!sum) return {2, Sprintf("the checksum %s is not a SHA-256 in hexadecimal", GoQuote(args[2]).c_str())};
  return runCheckedInstaller(PathFromText(args[0]), *size, *sum);
}

Result<std::string> scriptText(const Script& s) {
  // The version reaches the script bare (an echo), so it must hold nothing
  // the batch language acts on: it comes from the web site. It must also be
  // ASCII: cmd.exe reads the script in the console's code page, not UTF-8.
  const bool ascii =
      std::all_of(s.version.begin(), s.version.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (s.version.empty() || !ascii || s.version.find_first_of(std::string("&|<>^%\"\r\n\0", 10)) != std::string::npos) {
    return Fail(
        Sprintf("the release version %s holds characters the update script cannot carry", GoQuote(s.version).c_str()));
  }
  // The checksum and size are checked again by the step that starts the
  // installer; they come from the web site too, and reach the text only as
  // hexadecimal and decimal digits.
  const auto sum = checksumText(s.sha256);
  if (!sum) return Fail("the release has no valid SHA-256 checksum; not installing it");
  const std::string size = std::to_string(s.size > 0 ? s.size : 0);
  const std::string pid = std::to_string(s.pid);

  // The paths are not in the text: they come from the environment, which
  // cmd.exe reads as Unicode, so that a user folder such as "José" or "文件"
  // arrives whole. Redirections come first on the echo lines: "... pid
  // 1234>>file" would read the last digit as a handle number.
  std::string t;
  t += "@echo off\n";
  t += "rem Nimbrel update hand-over: waits for the old app, runs the installer, starts the new version.\n";
  t += "set \"LOG=%" + std::string(kScriptLogVar) + "%\"\n";
  t += ">>\"%LOG%\" echo %date% %time% update to " + s.version + ": waiting for pid " + pid + "\n";
  t += ":wait\n";
  t += "tasklist /FI \"PID eq " + pid + "\" 2>NUL | find \"" + pid + "\" >NUL\n";
  t += "if not errorlevel 1 (timeout /t 1 /nobreak >NUL & goto wait)\n";
  t += ">>\"%LOG%\" echo running installer\n";
  // The installer waited in the user's download folder, where any program of
  // the user could have replaced or changed it: a copy of this program
  // copies it into a file no program of the user can change, checks that
  // copy while it holds it shut, starts it from that same file (elevated,
  // with /S), deletes it and ends with the installer's exit code. What it
  // says goes to the log: the redirection comes last (Wine's cmd reads it
  // only there), after a blank that keeps the checksum's last digit off its
  // handle number.
  t += "\"%" + std::string(kScriptRunnerVar) + "%\" " + kRunInstallerCommand + " \"%" +
       std::string(kScriptInstallerVar) + "%\" " + size + " " + *sum + " 2>>\"%LOG%\"\n";
  t += "set \"CODE=%errorlevel%\"\n";
  t += ">>\"%LOG%\" echo installer exit code %CODE%\n";
  // The next start reads the code: the installer has ended. The installer
  // that ran is not kept.
  t += ">\"%" + std::string(kScriptResultVar) + "%\" echo %CODE%\n";
  t += "if \"%CODE%\"==\"0\" del /f /q \"%" + std::string(kScriptInstallerVar) + "%\" >NUL 2>&1\n";
  t += "del /f /q \"%" + std::string(kScriptRunnerVar) + "%\" >NUL 2>&1\n";
  t += "start \"\" \"%" + std::string(kScriptAppVar) + "%\"\n";
  t += ">>\"%LOG%\" echo started\n";
  return t;
}

Result<std::vector<std::pair<std::string, std::string>>> scriptEnvironment(const Script& s) {
  // Without a log folder the progress lines go nowhere rather than fail.
  std::string log = "NUL";
  if (!s.log.empty()) {
    NIMBREL_RETURN_IF_ERROR(checkPath(s.log));
    log = PathText(s.log);
  }
  NIMBREL_RETURN_IF_ERROR(checkPath(s.installer));
  NIMBREL_RETURN_IF_ERROR(checkPath(s.program));
  std::string result = "NUL";
  if (!s.result.empty()) {
    NIMBREL_RETURN_IF_ERROR(checkPath(s.result));
    result = PathText(s.result);
  }
  return std::vector<std::pair<std::string, std::string>>{
      {std::string(kScriptLogVar), log},
      {std::string(kScriptInstallerVar), PathText(s.installer)},
      {std::string(kScriptAppVar), PathText(s.program)},
      {std::string(kScriptResultVar), result},
  };
}

bool installedIn(const std::filesystem::path& dir) {
  std::error_code ec;
  return std::filesystem::is_regular_file(dir / "Uninstall.exe", ec);
}

bool CanApply() { return handOverSupported() && programInstalled(); }

Status Apply(const std::filesystem::path& installer, const Release& release, Logger& logger) {
  NIMBREL_ASSIGN_OR_RETURN(auto program, ExecutablePath());
  return applyFor(installer, release, logger, program, currentPid());
}

Result<std::function<Status()>> prepareCmdHandOver(const Script& script) {
  NIMBREL_ASSIGN_OR_RETURN(std::string text, scriptText(script));
  NIMBREL_ASSIGN_OR_RETURN(auto environment, scriptEnvironment(script));
  std::filesystem::path runner = script.runner;
  if (runner.empty()) {
    NIMBREL_ASSIGN_OR_RETURN(runner, ExecutablePath());
  }
  return std::function<Status()>(
      [text = std::move(text), environment = std::move(environment), runner = std::move(runner)]() mutable -> Status {
        NIMBREL_ASSIGN_OR_RETURN(auto folder, makeTempFolder("nimbrel-update-"));
        const std::filesystem::path path = folder / "update.cmd";
        NIMBREL_RETURN_IF_ERROR(writeFile(path, text, 0644));
        // The copy runs from beside the script, never from the installation
        // folder, whose program the installer replaces.
        const std::filesystem::path copy = folder / PathFromText(kRunnerName);
        std::error_code ec;
        std::filesystem::copy_file(runner, copy, ec);
        if (ec) return Fail(Wrap(Error(ec.message()), "copy " + PathText(runner) + " for the update helper"));
        NIMBREL_RETURN_IF_ERROR(checkPath(copy));
        environment.emplace_back(std::string(kScriptRunnerVar), PathText(copy));
        if (auto started = startHelper(path, environment); !started) {
          return Fail(Wrap(std::move(started).error(), "start the update helper"));
        }
        return Ok();
      });
}

Status applyFor(const std::filesystem::path& installer, const Release& release, Logger& logger,
                const std::filesystem::path& program, int64_t pid, bool elevate, const std::filesystem::path& runner) {
  if (!handOverSupported()) {
    return Fail("this system has no installer to hand over to; download the new version from the web site");
  }
  // Everything the hand-over will say is checked before anything is written.
  Script script{LogPath(), release.Version, pid, installer, program};
  script.sha256 = release.asset.sha256;
  script.size = release.asset.size;
  script.elevate = elevate;
  script.runner = runner;
  if (auto result = resultPath()) script.result = *result;
  NIMBREL_ASSIGN_OR_RETURN(auto start, prepareHandOver(script));
  // A result of an earlier hand-over would be read as this one's.
  if (!script.result.empty()) {
    std::error_code ec;
    std::filesystem::remove(script.result, ec);
  }

  if (auto marked = WriteMarker("", release.Version); !marked) {
    logger.Warn("update marker", {{"err", marked.error()}});
  }
  NIMBREL_RETURN_IF_ERROR(start());
  logger.Info("update helper started; quitting for the installer", {{"target", release.Version}});
  return Ok();
}

}  // namespace nimbrel::update
