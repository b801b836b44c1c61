// Drive sessions: starting a drive (with reachability checks that give a
// readable reason before rclone even starts), keeping it mounted, retrying
// failed and vanished drives on the back-off schedule, stopping drives
// singly, by account or all at once, sidebar entries of folder drives, the
// file-system driver prompt, and one token source per rclone remote.
//
// The running drives and their marks belong to DriveSessions
// (drive_sessions.h); App supplies the start attempt itself: the checks, the
// mount and the sidebar entry. App::mu guards the settings; it is never held
// across a mount, an rclone run, a Graph call or a stop.
#include <filesystem>

#include "base/files.h"
#include "base/paths.h"
#include "base/quote.h"
#include "base/wording.h"
#include "rclone/rclone.h"
#include "ui/app.h"
#include "ui/sessions_os.h"

namespace nimbrel::ui {

namespace {

using namespace std::chrono_literals;

constexpr auto kMountLimit = 60s;        // one mount attempt
constexpr auto kGraphCheckLimit = 20s;   // the Microsoft reachability check
constexpr auto kRcloneCheckLimit = 25s;  // rclone lsjson --stat
constexpr auto kProviderTokens = 5min;

// The service an rclone drive's account is named by in the check's error:
// every kind but S3 and Google counts as Microsoft.
std::string checkedKind(std::string_view kind) {
  if (kind == "s3") return "S3 storage";
  if (kind == "google") return "Google Drive";
  return "Microsoft 365";
}

Result<RunOutput> runRclone(const Context& ctx, const std::vector<std::string>& args) {
  NIMBREL_ASSIGN_OR_RETURN(std::filesystem::path exe, rclone::Path());
  return Run(ctx, Command{PathText(exe), args}, Capture::kCombined);
}

}  // namespace

void App::startSession(bool quiet, const config::Profile& profile) {
  reportStart(quiet, profile, sessions->Start(profile));
}

void App::reportStart(bool quiet, const config::Profile& profile, const Status& st) {
  if (st) return;
  log->Error("mount failed", {{"label", profile.Label}, {"quiet", quiet}, {"err", st.error()}});
  if (!quiet) {
    Error shown = Wrap(st.error(), "mount " + GoQuote(profile.Label));
    onUi([this, shown] { showError(shown); });
  }
}

Result<std::shared_ptr<session>> App::mountProfile(const Context& start_ctx, const config::Profile& profile) {
  if (profile.Backend == "demo" && hooks.serve_demo) return mountDemo(start_ctx, profile);
  return mountRclone(start_ctx, profile);
}

// A session that has just mounted, after pinning it to the sidebar; the
// drive sessions file it.
static std::shared_ptr<session> newSession(App& app, const config::Profile& profile, std::unique_ptr<mount::Mount> m,
                                           const std::string& place, bool hide_entries) {
  if (!hide_entries && !mount::IsDriveLetter(place)) {
    if (Status st = app.pinToExplorer(place, profile); !st) {
      app.log->Warn("explorer sidebar entry", {{"label", profile.Label}, {"err", st.error()}});
    }
  }
  return std::make_shared<session>(profile, std::move(m), app.hooks.remove_sidebar_entry);
}

Result<std::shared_ptr<session>> App::mountRclone(const Context& start_ctx, const config::Profile& profile) {
  std::string remote;
  bool hide_entries;
  {
    std::lock_guard<std::mutex> lock(mu);
    auto resolved = mount::RemotePath(cfg, profile);
    if (!resolved) return Fail(std::move(resolved).error());
    remote = std::move(*resolved);
    hide_entries = cfg.HideExplorerEntries;
  }
  if (profile.Backend == "graph") NIMBREL_RETURN_IF_ERROR(preflight(start_ctx, profile));
  mount::Options options{profile.Label, "", profile.ReadOnly, false, log};
  if (profile.Backend == "rclone") {
    // The storage's check runs while rclone starts (starting rclone is most
    // of either's time); a failed check stops the mount. A drive whose
    // account is gone does not start rclone at all.
    NIMBREL_ASSIGN_OR_RETURN(std::string name, rcloneCheckName(profile));
    options.Check = [this, profile, name](const Context& check_ctx) {
      return preflightRclone(check_ctx, profile, name);
    };
  }
  NIMBREL_ASSIGN_OR_RETURN(std::string place, mount::MountPoint(profile));
  options.Dir = place;
  auto [mount_ctx, cancel] = WithTimeout(start_ctx, kMountLimit);
  auto m = hooks.mount_remote(mount_ctx, remote, options);
  cancel();
  if (!m) return Fail(std::move(m).error());
  return newSession(*this, profile, std::move(*m), place, hide_entries);
}

Result<std::shared_ptr<session>> App::mountDemo(const Context& start_ctx, const config::Profile& profile) {
  bool hide_entries;
  {
    std::lock_guard<std::mutex> lock(mu);
    hide_entries = cfg.HideExplorerEntries;
  }
  NIMBREL_ASSIGN_OR_RETURN(std::string place, mount::MountPoint(profile));
  auto [mount_ctx, cancel] = WithTimeout(start_ctx, kMountLimit);
  auto m = hooks.serve_demo(mount_ctx, mount::Options{profile.Label, place, profile.ReadOnly, false, log});
  cancel();
  if (!m) return Fail(std::move(m).error());
  return newSession(*this, profile, std::move(*m), place, hide_entries);
}

Status App::preflight(const Context& start_ctx, const config::Profile& profile) {
  auto [check_ctx, cancel] = WithTimeout(start_ctx, kGraphCheckLimit);
  struct Release {
    CancelFunc& fn;
    ~Release() { fn(); }
  } release{cancel};
  std::string remote;
  {
    std::lock_guard<std::mutex> lock(mu);
    remote = cfg.RemoteFor(profile.Account);
  }
  if (remote.empty()) return Fail("its Microsoft account is signed out");
  auto token = tokenFor(profile.Account)(check_ctx);
  if (!token) return Fail(Wrap(std::move(token).error(), "sign-in"));
  NIMBREL_ASSIGN_OR_RETURN(std::string root, graph::ServiceRoot());
  graph::Client client(*token, root);
  if (auto drive = client.GetDrive(check_ctx, profile.DriveID); !drive) {
    return Fail(Wrap(std::move(drive).error(), "Microsoft 365 is not reachable"));
  }
  return Ok();
}

Result<std::string> App::rcloneCheckName(const config::Profile& profile) {
  std::lock_guard<std::mutex> lock(mu);
  if (!profile.Account.empty()) {
    auto acct = cfg.Account(profile.Account);
    // The account is gone, so its kind cannot be read any more: the text
    // names no service rather than perhaps the wrong one.
    if (!acct) return Fail("its storage account was removed");
    return checkedKind(acct->KindOf());
  }
  // A drive with a remote of its own names that remote.
  return "the rclone remote " + GoQuote(profile.Remote);
}

Status App::preflightRclone(const Context& start_ctx, const config::Profile& profile, const std::string& name) {
  auto [check_ctx, cancel] = WithTimeout(start_ctx, kRcloneCheckLimit);
  auto run =
      (hooks.run_rclone ? hooks.run_rclone : runRclone)(check_ctx, {"lsjson", "--stat", "--", profile.RemotePath()});
  std::optional<Error> cause;
  if (!run) {
    cause = std::move(run).error();
  } else if (!run->status.Success()) {
    if (start_ctx.Done()) {
      cause = *start_ctx.Err();
    } else if (check_ctx.Done()) {
      cause = Error(
          "no answer in time (Google rate-limits the shared sign-in key; your own client ID avoids this). Retrying");
    } else {
      cause = Error::Wrapped("rclone: " + rclone::Explain(run->out), ExitError(run->status));
    }
  }
  cancel();
  if (cause) return Fail(Wrap(std::move(*cause), name + " is not reachable"));
  return Ok();
}

Status App::pinToExplorer(const std::string& place, const config::Profile& profile) {
  NIMBREL_ASSIGN_OR_RETURN(std::filesystem::path dir, shell::IconDir());
  const std::filesystem::path icon = dir / PathFromText(rclone::Slug(profile.Label) + ".ico");
  NIMBREL_RETURN_IF_ERROR(WriteFileAtomic(icon, icons::ICO(profileImage(0, 256, profile)), 0644));
  return hooks.add_sidebar_entry(profile.Label, PathFromText(place), icon);
}

void App::remount(bool quiet, const config::Profile& profile) {
  reportStart(quiet, profile, sessions->Remount(profile));
}

void App::autoMount() {
  const bool service = hooks.service_installed();
  sessions->NoteService(service);
  if (service) {
    log->Info(std::string(Words().not_mounting_here));
    onUi([this] { refreshDrives(); });
    return;
  }
  std::vector<config::Profile> drives;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (cfg.Profiles) drives = *cfg.Profiles;
  }
  for (const config::Profile& p : drives) {
    if (ctx.Done() || sessions->Closing()) return;
    if (p.AutoMount) remount(true, p);
  }
}

void App::watchMounts() { sessions->Watch(); }

void App::watchOnce() { sessions->WatchOnce(); }

void App::stopSessionByLabel(const std::string& label) { sessions->Stop(label); }

void App::stopSessionsFor(const std::string& account_id) { sessions->StopAccount(account_id); }

bool App::useProvider() {
  std::lock_guard<std::mutex> lock(mu);
  return cfg.Integration == "provider";
}

void App::refreshProviderTokens() {
  while (hooks.clock->Sleep(ctx, kProviderTokens)) {
  }
}

rclone::TokenFunc App::tokenFor(const std::string& account_id) {
  std::string remote;
  {
    std::lock_guard<std::mutex> lock(mu);
    remote = cfg.RemoteFor(account_id);
  }
  std::lock_guard<std::mutex> lock(tokMu);
  auto it = tokens.find(remote);
  if (it == tokens.end()) it = tokens.emplace(remote, rclone::TokenSourceFor(remote)).first;
  return it->second;
}

void App::forgetToken(const std::string& remote) {
  std::lock_guard<std::mutex> lock(tokMu);
  tokens.erase(remote);
}

Result<graph::Client> App::clientFor(const std::string& account_id) {
  NIMBREL_ASSIGN_OR_RETURN(std::string token, tokenFor(account_id)(ctx));
  NIMBREL_ASSIGN_OR_RETURN(std::string root, graph::ServiceRoot());
  return graph::Client(std::move(token), std::move(root));
}

// ---- The file-system driver ----

void App::ensureProviderReady(std::function<void()> then) {
  if (mount::Installed().Installed) {
    if (then) then();
    return;
  }
  struct Prompt {
    os::DriverSetup setup = os::DriverSetupInfo();
    bool enabled = true;
    bool done = false;  // installed: close and go on
    std::string status;
  };
  auto prompt = std::make_shared<Prompt>();
  showWindow();
  const Wording& words = Words();
  auto install = [this, prompt] {
    prompt->enabled = false;
    if (!prompt->setup.can_install) {
      if (!prompt->setup.open_url.empty()) (void)tk::OpenURL(prompt->setup.open_url);
      prompt->status = prompt->setup.cannot_text;
      return;
    }
    prompt->status = "Installing\xE2\x80\xA6";
    go([this, prompt] {
      Status st = os::InstallDriver(ctx);
      const bool installed = mount::Installed().Installed;
      onUi([this, prompt, st, installed] {
        if (!st) {
          prompt->enabled = true;
          prompt->status = "The installer did not finish: " + st.error().Message();
        } else if (installed) {
          prompt->done = true;
        } else {
          prompt->enabled = true;
          prompt->status = prompt->setup.still_missing_text;
        }
        if (fy) fy->Redraw();
      });
    });
  };
  if (!fy) return;
  tk::ShowCustom("Setup", 560, [prompt, install, then, words]() -> bool {
    if (prompt->done) {
      if (then) then();
      return false;
    }
    tk::Label("One more component", tk::kSubHeading);
    tk::DrawRichText(
        {{{std::string(words.driver_prompt) + prompt->setup.project_url + std::string(words.driver_prompt_tail),
           tk::kCaption}}});
    tk::VSpace(6);
    if (tk::Button(words.driver_install, "download", model::Importance::kHigh, 0, prompt->enabled)) install();
    if (!prompt->status.empty()) tk::WrappedLabel(prompt->status, tk::kCaption);
    tk::VSpace(6);
    return !tk::Button("Later");
  });
}

}  // namespace nimbrel::ui
