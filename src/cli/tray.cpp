/*
 * Runs the `tray` and `quit` commands. runTray drops launcher-added -psn_ arguments and parses
 * -show and -v. It then makes app.log the default log and passes the version, logger and page to
 * ui::App::Run through startDesktop. runQuit checks its -wait value before calling
 * ui::App::AskToQuit and reports whether a running copy was there.
 */
#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "base/wording.h"
#include "cli/cli.h"
#include "cli/flags.h"
#include "ui/app.h"

namespace nimbrel::cli {

Status startDesktop(std::string_view version, std::shared_ptr<Logger> logger, std::string_view page) {
  return ui::App::Run(std::string(version), std::move(logger), std::string(page));
}

Status runTray(const std::vector<std::string>& raw_args) {
  // A launcher may add a process serial number ("-psn_0_12345"); it is not a
  // flag of ours.
  std::vector<std::string> args;
  std::copy_if(raw_args.begin(), raw_args.end(), std::back_inserter(args),
               [](const std::string& a) { return !(a.size() >= 5 && a.starts_with("-psn_")); });

  std::string show;
  bool verbose = false;
  FlagSet flags("tray");
  flags.String("show", &show, std::string(Words().tray_show_help));
  flags.Bool("v", &verbose, "verbose logging");
  NIMBREL_RETURN_IF_ERROR(flags.Parse(args));

  // The file stays open until the process ends.
  FileLog log = fileLogger("app.log", verbose ? Level::kDebug : Level::kInfo);
  SetDefaultLogger(log.logger);
  log.logger->Debug("tray starting", {{"version", Version()}, {"page", show}});
  return startDesktop(Version(), log.logger, show);
}

Status runQuit(const std::vector<std::string>& args) {
  std::string wait_text = "60";
  FlagSet flags("quit");
  flags.String("wait", &wait_text, "seconds to wait for the running copy to end");
  NIMBREL_RETURN_IF_ERROR(flags.Parse(args));
  char* end = nullptr;
  const long wait_s = std::strtol(wait_text.c_str(), &end, 10);
  // strtol stops at the first non-digit, so "90s" leaves end on 's' and fails. On "" end already
  // sits on the final null, hence the separate empty test. 0 and 3601 fail the range.
  if (wait_text.empty() || *end != '\0' || wait_s < 1 || wait_s > 3600) {
    return Fail("quit: -wait takes a number of seconds from 1 to 3600");
  }
  NIMBREL_ASSIGN_OR_RETURN(bool asked, ui::App::AskToQuit(std::chrono::seconds(wait_s)));
  WriteStdout(asked ? "Nimbrel has quit\n" : "Nimbrel is not running\n");
  return Ok();
}

}  // namespace nimbrel::cli
