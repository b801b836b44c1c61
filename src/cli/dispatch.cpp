#include <map>

#include "base/wording.h"
#include "cli/cli.h"
#include "update/update.h"

#ifndef NIMBREL_VERSION_TEXT
#error "NIMBREL_VERSION_TEXT comes from the build"
#endif

namespace nimbrel::cli {
namespace {

using CommandFn = Status (*)(const std::vector<std::string>&);

Status runVersion(const std::vector<std::string>&) {
  WriteStdout("nimbrel " + std::string(Version()) + "\n");
  return Ok();
}

const std::map<std::string, CommandFn, std::less<>>& commands() {
  static const std::map<std::string, CommandFn, std::less<>> table = {
      {"tray", runTray},   {"mount", runMount},   {"open", runOpen},       {"icon", runIcon}, {"service", runService},
      {"shell", runShell}, {"doctor", runDoctor}, {"version", runVersion}, {"quit", runQuit},
  };
  return table;
}

}  // namespace

std::string_view Version() { return NIMBREL_VERSION_TEXT; }

std::string Usage() {
  const Wording& w = Words();
  const std::string words[] = {std::string(w.usage_default), std::string(w.usage_tray), std::string(w.usage_service),
                               std::string(w.usage_shell)};
  return Sprintf(
      "Nimbrel %s\n"
      "\n"
      "Usage:\n"
      "  nimbrel                      %s\n"
      "  nimbrel tray %s\n"
      "  nimbrel mount -label NAME [-drive DRIVEID -path FOLDER | -rclone REMOTE:PATH] [-dir PATH] [-ro] [-v]\n"
      "  nimbrel open FILE            open a drive file live in Word/Excel/PowerPoint\n"
      "  nimbrel icon -o FILE.icns|.ico  write the app icon\n"
      "  nimbrel service install|uninstall|status|run   %s\n"
      "  nimbrel shell register|unregister               %s\n"
      "  nimbrel doctor\n"
      "  nimbrel version\n",
      NIMBREL_VERSION_TEXT, words[0].c_str(), words[1].c_str(), words[2].c_str(), words[3].c_str());
}

int Main(const std::vector<std::string>& args) {
  std::string word = "tray";
  std::vector<std::string> rest;
  if (!args.empty()) {
    const std::string& first = args[0];
    if (first.empty() || first[0] != '-') {
      word = first;
      rest.assign(args.begin() + 1, args.end());
    } else if (first == "-h" || first == "--help") {
      word = "help";
    } else {
      rest = args;  // "-v", "-show drives": flags of the default command
    }
  }

  // The program has no console of its own; every command but the tray
  // application writes to the terminal it was started from.
  if (word != "tray") attachConsole();

  if (word == "help") {
    StderrSink()->Write(Usage());
    return 0;
  }
  // The update hand-over's own step (not in the usage text): its exit status
  // is the installer's, or the step's own code when it refused the file.
  if (word == update::kRunInstallerCommand) {
    const update::InstallerRun run = update::RunInstaller(rest);
    if (!run.message.empty()) StderrSink()->Write("error: " + run.message + "\n");
    return run.code;
  }
  const auto it = commands().find(word);
  if (it == commands().end()) {
    StderrSink()->Write(Usage());
    return 2;
  }
  if (Status st = it->second(rest); !st) {
    StderrSink()->Write("error: " + st.error().Message() + "\n");
    return 1;
  }
  return 0;
}

}  // namespace nimbrel::cli
