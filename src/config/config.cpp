/*
 * Finds, loads and saves the JSON settings, and answers lookups over their accounts and drive
 * profiles. The file is config.json in the Nimbrel folder under the user config directory, unless
 * SetPathOverride set a path, which then wins process-wide under a mutex. Load and Save pass the
 * Google client secret through unprotectSecret and protectSecret. A stored value that cannot be
 * unprotected is kept, so a later Save writes it back unchanged.
 */
#include "config/config.h"

#include <mutex>
#include <system_error>

#include "base/files.h"
#include "base/log.h"
#include "base/paths.h"
#include "config/internal.h"

namespace nimbrel::config {
namespace {

constexpr char kFolderName[] = "Nimbrel";
// The folder name of releases before the rename; its contents move over once.
constexpr char kLegacyFolderName[] = "Tessoral";
constexpr char kFileName[] = "config.json";
constexpr char kLogFolderName[] = "logs";
// The remote of releases that had a single account.
constexpr char kLegacyRemote[] = "tsr-auth";

std::mutex override_mu;
std::optional<std::filesystem::path> path_override;

// Moves <base>/Tessoral to <base>/Nimbrel when only the old folder exists.
// Failures are ignored: the program then simply starts without old settings.
void migrateLegacyFolder(const std::filesystem::path& base) {
  std::filesystem::path current = base / kFolderName;
  std::filesystem::path legacy = base / kLegacyFolderName;
  std::error_code ec;
  // Only a definite not_found lets the move go ahead; an existing file or folder, or a status
  // error (type none), leaves both untouched.
  if (std::filesystem::status(current, ec).type() != std::filesystem::file_type::not_found) return;
  if (!std::filesystem::exists(legacy, ec)) return;
  std::filesystem::rename(legacy, current, ec);
}

Result<std::filesystem::path> settingsFolder() {
  NIMBREL_ASSIGN_OR_RETURN(std::filesystem::path base, UserConfigDir());
  // Runs on every folder lookup, so the move is retried while the old folder remains and the new
  // one is absent.
  migrateLegacyFolder(base);
  return base / kFolderName;
}

// What First returns when no profile exists; it is not written into Profiles.
Profile defaultProfile() {
  Profile p;
  p.Label = "Team Files";
  p.Backend = "demo";
  p.Icon = "drive";
  p.Colour = "Teams purple";
  p.AutoMount = true;
  return p;
}

}  // namespace

std::string Account::KindOf() const { return Kind.empty() ? "microsoft" : Kind; }

std::string Account::Subtitle() const { return Email.empty() ? Detail : Email; }

bool Profile::AutoRemount() const { return !ManualRemount; }

std::string Profile::RemotePath() const { return Remote + ":" + Path; }

std::optional<config::Account> Config::Account(std::string_view id) const {
  for (const config::Account& a : Accounts) {
    if (a.ID == id) return a;
  }
  return std::nullopt;
}

std::string Config::RemoteFor(std::string_view id) const {
  // An empty id gives the first account's remote, or kLegacyRemote with no accounts; an unknown id
  // gives an empty string.
  if (id.empty()) return Accounts.empty() ? kLegacyRemote : Accounts.front().Remote;
  if (auto a = Account(id)) return a->Remote;
  return "";
}

// An unset Profiles counts 0, and an empty id counts the profiles that have no account.
int Config::DrivesFor(std::string_view id) const {
  int n = 0;
  if (Profiles) {
    for (const Profile& p : *Profiles) {
      if (p.Account == id) ++n;
    }
  }
  return n;
}

Profile Config::First() const {
  if (!Profiles || Profiles->empty()) return defaultProfile();
  return Profiles->front();
}

// Creates Profiles with this one entry when it is unset or empty; otherwise only the first is
// replaced and the rest stay.
void Config::SetFirst(const Profile& p) {
  if (!Profiles || Profiles->empty()) {
    Profiles = std::vector<Profile>{p};
  } else {
    Profiles->front() = p;
  }
}

// Any Integration other than "nfs" or "provider", including empty, leaves the choice to
// default_value.
bool Config::UseProvider(bool default_value) const {
  if (Integration == "nfs") return false;
  if (Integration == "provider") return true;
  return default_value;
}

void SetPathOverride(const std::filesystem::path& path) {
  std::lock_guard lock(override_mu);
  if (path.empty()) {
    path_override.reset();
  } else {
    path_override = path;
  }
}

Result<std::filesystem::path> Path() {
  {
    std::lock_guard lock(override_mu);
    if (path_override) return *path_override;
  }
  NIMBREL_ASSIGN_OR_RETURN(std::filesystem::path folder, settingsFolder());
  return folder / kFileName;
}

Result<std::filesystem::path> LogDir() {
  NIMBREL_ASSIGN_OR_RETURN(std::filesystem::path folder, settingsFolder());
  std::filesystem::path dir = folder / kLogFolderName;
  if (auto st = MakePrivateDir(dir); !st) return Fail(Wrap(st.error(), "create log folder " + PathText(dir)));
  return dir;
}

Result<Config> Load() {
  NIMBREL_ASSIGN_OR_RETURN(std::filesystem::path path, Path());
  std::string prefix = "load settings " + PathText(path);
  auto text = ReadFileIfExists(path);
  if (!text) return Fail(Wrap(text.error(), prefix));
  // A missing file is not an error: Load gives a default Config, which Save can later write.
  if (!*text) return Config{};
  auto cfg = decodeConfig(**text);
  if (!cfg) return Fail(Wrap(cfg.error(), prefix));
  if (isProtected(cfg->GoogleClientSecret)) {
    // Another user (the service's account) cannot read the secret back, and
    // does not need it: the value is left empty rather than failing.
    auto plain = unprotectSecret(cfg->GoogleClientSecret);
    if (plain) {
      cfg->GoogleClientSecret = std::move(*plain);
    } else {
      // The static flag limits the warning to once per process, however many Loads fail.
      static std::once_flag warned;
      std::call_once(warned, [&] {
        DefaultLogger()->Warn("the google client secret cannot be read back; it is kept as stored",
                              {{"err", plain.error().Message()}});
      });
      // Moved aside so Save, seeing an empty secret, writes the stored form back instead of losing
      // it.
      cfg->UnreadableGoogleClientSecret = std::move(cfg->GoogleClientSecret);
      cfg->GoogleClientSecret.clear();
    }
  }
  return cfg;
}

Status Save(const Config& cfg) {
  NIMBREL_ASSIGN_OR_RETURN(std::filesystem::path path, Path());
  std::string prefix = "save settings " + PathText(path);
  Config stored = cfg;
  if (!cfg.GoogleClientSecret.empty()) {
    auto protected_secret = protectSecret(cfg.GoogleClientSecret);
    if (!protected_secret)
      return Fail(Wrap(Wrap(protected_secret.error(), "protect the google client secret"), prefix));
    stored.GoogleClientSecret = std::move(*protected_secret);
  } else {
    stored.GoogleClientSecret = cfg.UnreadableGoogleClientSecret;
  }
  // A bare file name from the override has no parent, so no folder is created.
  if (path.has_parent_path()) {
    if (auto st = MakeDirs(path.parent_path()); !st) return Fail(Wrap(st.error(), prefix));
  }
  if (auto st = WriteFileAtomic(path, encodeConfig(stored), 0600); !st) return Fail(Wrap(st.error(), prefix));
  return Ok();
}

}  // namespace nimbrel::config
