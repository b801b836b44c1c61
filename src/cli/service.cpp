// The `service` command: the drive engine as a service or in the foreground,
// and the service's registration.
#include "mount/service.h"
#include "base/paths.h"
#include "base/quote.h"
#include "cli/cli.h"
#include "cli/flags.h"
#include "config/config.h"
#include "rclone/rclone.h"
#include "shell/shell.h"

namespace nimbrel::cli {
namespace {

// The service's own log: in the folder ServiceLogFolder gives, or the
// user's log folder where the service runs as the user. Without its folder
// the log goes to standard error only, never into a folder the user controls.
FileLog serviceLog() {
  auto folder = mount::ServiceLogFolder();
  if (!folder) {
    FileLog log{std::make_shared<Logger>(Level::kInfo, std::vector<std::shared_ptr<LogSink>>{StderrSink()}), [] {}};
    log.logger->Error("service log folder", {{"err", folder.error()}});
    return log;
  }
  return fileLogger("service.log", Level::kInfo, *folder);
}

Status runServiceEngine(const std::vector<std::string>& args) {
  std::string config_file, rclone_config, home;
  FlagSet flags("service run");
  flags.String("config", &config_file, "settings file to use");
  flags.String("rclone-config", &rclone_config, "rclone config file to use");
  flags.String("home", &home, "user profile folder (mount folders live under it)");
  NIMBREL_RETURN_IF_ERROR(flags.Parse(args));
  rclone::UseServiceLookup();

  // The service runs for one user: their profile, their rclone remotes and
  // their settings, whoever the process itself runs as.
  if (!home.empty()) {
    for (const auto& [name, value] : mount::HomeEnvironment(home)) Setenv(name, value);
  }
  if (!rclone_config.empty()) Setenv("RCLONE_CONFIG", rclone_config);
  if (!config_file.empty()) config::SetPathOverride(PathFromText(config_file));

  FileLog log = serviceLog();
  auto loaded = config::Load();
  if (!loaded) {
    log.logger->Error("load settings", {{"err", loaded.error()}});
    log.close();
    return Fail(loaded.error());
  }

  // The body shares what it uses: under the service manager it runs on a
  // thread of its own that can outlive this function when a stop is not met
  // within the service's wait.
  auto cfg = std::make_shared<const config::Config>(std::move(*loaded));
  // A service with rights of its own refuses a remote that would run a
  // program or reach this computer's files with them.
  auto hooks = std::make_shared<mount::EngineHooks>();
  if (kServiceOutranksUser) {
    hooks->vet_remote = [](const Context& ctx,
                           const std::string& remote) -> Result<std::map<std::string, std::string>> {
      NIMBREL_ASSIGN_OR_RETURN(auto env, rclone::VetServiceRemote(ctx, remote));
      // rclone's caches go where only the service and administrators write,
      // not into the user's profile.
      NIMBREL_ASSIGN_OR_RETURN(auto cache, mount::ServiceCacheFolder());
      if (!cache.empty()) env["RCLONE_CACHE_DIR"] = PathText(cache);
      return env;
    };
  }
  auto body = [cfg, hooks, logger = log.logger](const Context& ctx, bool shared) {
    return mount::EngineBody(ctx, *cfg, logger, shared, Version(), *hooks);
  };
  if (auto outcome =
          mount::RunUnderServiceManager([body](const Context& ctx) { return body(ctx, true); }, log.logger)) {
    // The log file stays open while a body that outlived the stop still
    // writes to it; it closes with the last share of the logger.
    return std::move(*outcome);
  }
  mount::InterruptWatch interrupt;
  WriteStdout("Running the drive engine in the foreground. Press Ctrl-C to stop.\n");
  Status result = body(interrupt.Ctx(), false);
  log.close();
  return result;
}

Status registration(const std::string& word, const std::vector<std::string>& args) {
  if (!mount::RunsElevated()) {
    std::vector<std::string> again = {"service"};
    again.insert(again.end(), args.begin(), args.end());
    return shell::Elevate(again);
  }
  // The elevated run may be told whose files the service uses (Linux: root's
  // environment would find root's own).
  ServiceFiles files;
  FlagSet flags("service " + word);
  flags.String("config", &files.config, "settings file the service uses");
  flags.String("rclone-config", &files.rclone_config, "rclone config file the service uses");
  flags.String("home", &files.home, "user profile folder the service uses");
  NIMBREL_RETURN_IF_ERROR(flags.Parse(std::vector<std::string>(args.begin() + 1, args.end())));
  // Where the service outranks the user, its log is the service's own;
  // otherwise it goes into the logs folder beside those settings, where the
  // user can read it (the unelevated side made the folder).
  const std::filesystem::path log_folder =
      files.config.empty() ? std::filesystem::path() : PathFromText(files.config).parent_path() / "logs";
  FileLog log = kServiceOutranksUser ? serviceLog() : fileLogger("service.log", Level::kInfo, log_folder);
  Status st = word == "install" ? installService(files) : shell::RemoveService();
  if (!st) {
    log.logger->Error("service " + word, {{"err", st.error()}});
  } else {
    log.logger->Info("service " + word + "ed");
  }
  log.close();
  return st;
}

}  // namespace

Status runService(const std::vector<std::string>& args) {
  if (args.empty()) return Fail("usage: nimbrel service install|uninstall|status|run");
  const std::string& word = args[0];
  if (word == "run") return runServiceEngine(std::vector<std::string>(args.begin() + 1, args.end()));
  if (word == "status") {
    WriteStdout(shell::ServiceInstalled() ? "installed\n" : "not installed\n");
    return Ok();
  }
  if (word == "install" || word == "uninstall") return registration(word, args);
  return Fail(Sprintf("unknown service command %s", GoQuote(word).c_str()));
}

}  // namespace nimbrel::cli
