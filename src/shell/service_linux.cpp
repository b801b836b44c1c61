// The service as a systemd system unit, "nimbrel.service", that runs
// `nimbrel service run` for the installing user's files.
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "base/context.h"
#include "base/paths.h"
#include "base/process.h"
#include "config/config.h"
#include "shell/internal_linux.h"
#include "shell/shell.h"

namespace nimbrel::shell {
namespace {

constexpr char kUnit[] = "nimbrel.service";

// The uid of whoever asked for root: pkexec and sudo say so in the
// environment of the program they run.
std::optional<uid_t> requestingUid() {
  if (::geteuid() != 0) return std::nullopt;
  for (const char* name : {"PKEXEC_UID", "SUDO_UID"}) {
    auto v = Getenv(name);
    if (!v || v->empty()) continue;
    char* end = nullptr;
    unsigned long uid = std::strtoul(v->c_str(), &end, 10);
    if (*end == '\0') return static_cast<uid_t>(uid);
  }
  return std::nullopt;
}

std::optional<passwd> lookupUser(uid_t uid, std::string& buf) {
  buf.resize(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return std::nullopt;
  return pw;
}

// systemctl with a time limit; its failure carries its own words.
Status systemctl(const std::filesystem::path& tool, std::vector<std::string> args, std::chrono::seconds limit) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), limit);
  std::string what = "systemctl " + args.front();
  auto out = Run(ctx, Command{.program = PathText(tool), .args = std::move(args)}, Capture::kCombined);
  cancel();
  if (!out) return Fail(Wrap(out.error(), what));
  if (!out->status.Success()) {
    std::string text = out->out;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    Error err = Wrap(ExitError(out->status), what);
    if (!text.empty()) err = Error::Wrapped(err.Message() + ": " + text, err);
    return Fail(std::move(err));
  }
  return Ok();
}

Result<std::filesystem::path> serviceManager() {
  auto tool = LookPath("systemctl");
  if (!tool) return Fail("service manager: systemctl is not on the search path");
  return *tool;
}

}  // namespace

std::filesystem::path unitFile() {
  // The override lets tests (and packagers) put the unit elsewhere.
  if (auto dir = Getenv("NIMBREL_SYSTEMD_UNIT_DIR"); dir && !dir->empty()) return PathFromText(*dir) / kUnit;
  return std::filesystem::path("/etc/systemd/system") / kUnit;
}

Result<ServiceUser> installingUser(const ServiceFiles& given) {
  ServiceUser user;
  if (auto uid = requestingUid(); uid && *uid != 0) {
    // Running as root for someone: their account, never root's. Their
    // environment did not come along; the files they named are used, else
    // their home's default folders.
    std::string buf;
    auto pw = lookupUser(*uid, buf);
    if (!pw) return Fail(Sprintf("find the account of user %u", static_cast<unsigned>(*uid)));
    user.uid = *uid;
    user.name = pw->pw_name;
    user.home = pw->pw_dir;
    user.config = user.home / ".config" / "Nimbrel" / "config.json";
    user.rclone_config = user.home / ".config" / "rclone" / "rclone.conf";
  } else {
    user.uid = ::getuid();
    NIMBREL_ASSIGN_OR_RETURN(user.config, config::Path());
    NIMBREL_ASSIGN_OR_RETURN(user.home, HomeDir());
    NIMBREL_ASSIGN_OR_RETURN(auto config_dir, UserConfigDir());
    user.rclone_config = config_dir / "rclone" / "rclone.conf";
    std::string buf;
    auto pw = lookupUser(user.uid, buf);
    user.name = pw ? std::string(pw->pw_name) : std::to_string(user.uid);
  }
  if (!given.config.empty()) user.config = given.config;
  if (!given.rclone_config.empty()) user.rclone_config = given.rclone_config;
  if (!given.home.empty()) user.home = given.home;
  return user;
}

std::string unitText(const std::filesystem::path& exe, const ServiceUser& user) {
  // The account by its number: any name (DOMAIN\user, names with blanks)
  // reaches the same account, and the unit never runs as root for someone
  // else.
  return "[Unit]\n"
         "Description=Keeps Nimbrel drives mounted for every session, even before you log in.\n"
         "Wants=network-online.target\n"
         "After=network-online.target\n"
         "\n"
         "[Service]\n"
         "Type=simple\n"
         "User=" +
         std::to_string(user.uid) +
         "\n"
         "ExecStart=" +
         unitExec({PathText(exe), "service", "run", "-config", PathText(user.config), "-rclone-config",
                   PathText(user.rclone_config), "-home", PathText(user.home)}) +
         "\n"
         "Restart=on-failure\n"
         "RestartSec=10\n"
         // A stop ends every process of the unit, each drive's rclone too,
         // even one the engine has not reached when its stop time runs out.
         "KillMode=control-group\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

bool ServiceInstalled() {
  std::error_code ec;
  return std::filesystem::exists(unitFile(), ec);
}

Status InstallService() { return installServiceFor({}); }

Status installServiceFor(const ServiceFiles& files) {
  NIMBREL_ASSIGN_OR_RETURN(std::filesystem::path tool, serviceManager());
  if (ServiceInstalled()) return Ok();
  NIMBREL_ASSIGN_OR_RETURN(ServiceUser user, installingUser(files));
  auto exe = ExecutablePath();
  if (!exe) return Fail(Wrap(exe.error(), "create service"));
  if (Status s = writeFileAtomic(unitFile(), unitText(*exe, user), 0644); !s) {
    return Fail(Wrap(s.error(), "create service"));
  }
  if (Status s = systemctl(tool, {"daemon-reload"}, std::chrono::seconds(30)); !s) {
    // A unit systemd never loaded would count as installed from now on.
    (void)removeFile(unitFile());
    return Fail(Wrap(s.error(), "create service"));
  }
  NIMBREL_RETURN_IF_ERROR(systemctl(tool, {"enable", kUnit}, std::chrono::seconds(30)));
  return systemctl(tool, {"start", kUnit}, std::chrono::seconds(30));
}

Status RemoveService() {
  NIMBREL_ASSIGN_OR_RETURN(std::filesystem::path tool, serviceManager());
  if (!ServiceInstalled()) return Ok();
  // Stop and disable are best effort: a unit that will not stop in 20 s is
  // still removed, and ends when it stops.
  (void)systemctl(tool, {"stop", kUnit}, std::chrono::seconds(20));
  (void)systemctl(tool, {"disable", kUnit}, std::chrono::seconds(30));
  NIMBREL_RETURN_IF_ERROR(removeFile(unitFile()));
  (void)systemctl(tool, {"daemon-reload"}, std::chrono::seconds(30));
  return Ok();
}

}  // namespace nimbrel::shell
