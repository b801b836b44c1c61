// The settings page: the sidebar switch, start at login, the background
// service, the updates card, About, and the way into the uninstall; and the
// start-up task that registers the program to run at login.
#include "ui/settings_page.h"

#include <map>
#include <thread>

#include "base/paths.h"
#include "base/wording.h"
#include "imgui.h"
#include "shell/shell.h"
#include "ui/model/service.h"
#include "ui/model/settings.h"
#include "ui/toolkit/toolkit.h"
#include "ui/toolkit/widgets.h"
#include "ui/uninstall_os.h"

namespace nimbrel::ui {

SettingsHooks SettingsHooks::System() {
  SettingsHooks h;
  h.runs_at_login = shell::RunsAtLogin;
  h.set_run_at_login = shell::SetRunAtLogin;
  h.elevate = shell::Elevate;
  h.executable = [] {
    auto exe = ExecutablePath();
    return exe ? PathText(*exe) : std::string();
  };
  h.uninstaller = shell::Uninstaller;
  h.start_uninstaller = os::StartUninstaller;
  h.install_dir = shell::InstallDir;
  h.is_mount = os::MayBeMount;
  h.mount_folder = []() -> Result<std::filesystem::path> {
    NIMBREL_ASSIGN_OR_RETURN(std::filesystem::path home, HomeDir());
    return home / "Nimbrel";
  };
  return h;
}

void SettingsPage::Build() {
  bool hide_entries = false;
  w_.with_settings([&](config::Config& cfg) { hide_entries = cfg.HideExplorerEntries; });
  explorer_ = model::Toggle(!hide_entries);
  explorer_.OnChanged = [this](bool on) { SetExplorerEntries(on); };
  // Whether the program runs at login is a read of the desktop's startup
  // settings (a file, the registry): the switch waits for it, off and
  // disabled, while a task reads it (RefreshLoginToggle).
  login_ = model::Toggle(false);
  login_.OnChanged = [this](bool on) {
    Status st = Ok();
    if (hooks_.set_run_at_login) {
      login_writes_.fetch_add(1);
      st = hooks_.set_run_at_login(on);
      login_writes_.fetch_add(1);
    }
    if (!st) {
      w_.show_error(st.error());
      login_.SetOn(!on, tk::SteadyClock::now());
    }
  };
  // Asking the system whether the service is installed may take a while
  // (the service manager, systemctl): the switch starts from what the drive
  // sessions published and follows their later findings (FollowService).
  if (hooks_.runs_at_login) {
    login_.Disable();
    w_.go([this] { RefreshLoginToggle(); });
  }
  service_ = model::Toggle(w_.sessions->Published().service_installed);
  service_.OnChanged = [this](bool on) {
    // One elevated run at a time: the switch waits for its outcome.
    service_.Disable();
    w_.go([this, on] { SetService(on); });
  };
  about_ = model::AboutNote(w_.version);
  settings_note_ = model::SettingsNote(config::Path());
  logs_note_ = model::LogsNote(config::LogDir());
  built_ = true;
}

void SettingsPage::Shown() {
  w_.go([this] { RefreshLoginToggle(); });
}

void SettingsPage::FollowService(bool installed) {
  // While an elevated run is under way the switch waits for its outcome.
  if (!built_ || service_.Disabled() || service_.On() == installed) return;
  service_.SetOn(installed, tk::SteadyClock::now());
  w_.redraw();
}

void SettingsPage::SetExplorerEntries(bool on) {
  Status saved;
  w_.with_settings([&](config::Config& cfg) {
    cfg.HideExplorerEntries = !on;
    saved = config::Save(cfg);
  });
  if (!saved) w_.show_error(saved.error());
  // Each running drive is mounted again, now with or without its entry. The
  // rounds of quick switching run one after the other, each looking at the
  // drives once the round before has mounted them again: a drive in the
  // middle of its re-mount would otherwise be missed, and keep the entry of
  // the position before.
  w_.go([this] {
    std::lock_guard<std::mutex> round(remount_mu_);
    std::map<std::string, model::RunningDrive> running;
    for (const auto& [p, mounted] : w_.sessions->Running()) running[p.Label] = {p, mounted};
    std::vector<std::thread> remounts;
    for (const config::Profile& p : model::DrivesToRemount(running)) {
      remounts.emplace_back([this, p] { w_.remount(p); });
    }
    for (std::thread& t : remounts) t.join();
  });
}

void SettingsPage::SetService(bool on) {
  const std::vector<std::string> args = model::ServiceCommand(on);
  Status elevated = hooks_.elevate ? hooks_.elevate(args) : Status(Fail("elevation is not available"));
  const bool installed = w_.service_installed();
  w_.sessions->NoteService(installed);
  Status outcome = model::ServiceSwitchOutcome(on, elevated, installed);
  if (!outcome) {
    Error err = outcome.error();
    w_.on_ui([this, err, installed] {
      w_.show_error(err);
      // The switch shows the service as it is.
      service_.SetOn(installed, tk::SteadyClock::now());
      service_.Enable();
      w_.redraw();
    });
    return;
  }
  if (on) {
    for (const auto& [p, mounted] : w_.sessions->Running()) w_.stop_drive(p.Label);
    w_.log->Info(std::string(Words().service_step) + " installed; drives handed over");
  } else {
    w_.log->Info(std::string(Words().service_step) + " removed; mounting drives here");
    w_.go([this] { w_.auto_mount(); });
  }
  w_.on_ui([this] {
    service_.Enable();
    w_.drives_changed();
  });
}

void SettingsPage::RefreshLoginToggle() {
  // Read off the UI thread (the desktop's startup settings may have changed
  // it); the switch follows without calling its handler.
  if (!hooks_.runs_at_login) return;
  const uint64_t writes = login_writes_.load();
  const bool on = hooks_.runs_at_login();
  w_.on_ui([this, on, writes] {
    // A write of the login item while the read ran (the user's tap, the
    // start-up registration) makes the read stale: the switch keeps what the
    // write left, and a first read is made again.
    if (login_writes_.load() != writes) {
      if (login_.Disabled()) w_.go([this] { RefreshLoginToggle(); });
      return;
    }
    if (login_.On() != on) login_.SetOn(on, tk::SteadyClock::now());
    login_.Enable();
    w_.redraw();
  });
}

void SettingsPage::EnsureLoginItem() {
  const std::string exe = hooks_.executable ? hooks_.executable() : std::string();
  std::string registered;
  w_.with_settings([&](config::Config& cfg) { registered = cfg.LoginItemApp; });
  if (!model::ShouldRegisterLoginItem(exe, registered)) return;
  // The path is recorded first: settings that cannot be written could not
  // keep a user's "off" either, and the item would come back at every start.
  bool recorded = true;
  w_.with_settings([&](config::Config& cfg) {
    cfg.LoginItemApp = exe;
    if (Status st = config::Save(cfg); !st) {
      cfg.LoginItemApp = registered;
      w_.log->Warn("run at login left alone: the settings cannot be saved", {{"err", st.error()}});
      recorded = false;
    }
  });
  if (!recorded) return;
  login_writes_.fetch_add(1);
  const Status set = hooks_.set_run_at_login(true);
  login_writes_.fetch_add(1);
  if (Status st = set; !st) {
    w_.log->Warn("run at login", {{"err", st.error()}});
    w_.with_settings([&](config::Config& cfg) {
      cfg.LoginItemApp = registered;
      (void)config::Save(cfg);
    });
    return;
  }
  w_.on_ui([this] {
    if (!login_.On()) login_.SetOn(true, tk::SteadyClock::now());
    w_.redraw();
  });
}

// ---- Drawing ----

void SettingsPage::Draw() {
  const Wording& words = Words();
  tk::Page([&] { tk::PageHeader(model::kSettingsTitle, model::kSettingsSubtitle); },
           [&] {
             // 1. The file manager.
             tk::Card([&] {
               tk::Label(words.explorer_heading, tk::kSubHeading);
               tk::ToggleRow(words.explorer_toggle, words.explorer_description, "explorer", explorer_);
               tk::WrappedLabel(model::kExplorerNote, tk::kCaption);
             });
             tk::VSpace(6);
             // 2. Startup.
             tk::Card([&] {
               tk::Label(model::kStartupHeading, tk::kSubHeading);
               tk::ToggleRow(model::kLoginTitle, words.login_description, "login", login_);
               tk::VSpace(4);
               tk::ToggleRow(words.service_toggle, words.service_description, "service", service_);
             });
             tk::VSpace(6);
             // 3. Updates.
             w_.draw_updates_card();
             tk::VSpace(6);
             // 4. About.
             tk::Card([&] {
               tk::Label(model::kAboutHeading, tk::kSubHeading);
               tk::WrappedLabel(about_, tk::kCaption);
               tk::Label("Created by ", tk::kCaption);
               ImGui::SameLine(0, 0);
               tk::Hyperlink(model::kMakerName, std::string(model::kMakerURL));
               ImGui::SameLine(0, 0);
               tk::Label("  \xC2\xB7  Downloads and updates at ", tk::kCaption);
               ImGui::SameLine(0, 0);
               tk::Hyperlink(model::kSiteName, std::string(model::kSiteURL));
               tk::WrappedLabel(settings_note_, tk::kCaption);
               tk::WrappedLabel(logs_note_, tk::kCaption);
             });
             tk::VSpace(6);
             // 5. Uninstall.
             tk::Card([&] {
               tk::Label(model::kUninstallHeading, tk::kSubHeading);
               tk::WrappedLabel(words.uninstall_note, tk::kCaption);
               tk::VSpace(4);
               if (tk::Button(model::kUninstallButton, "delete", model::Importance::kDanger)) ConfirmUninstall();
             });
           });
}

}  // namespace nimbrel::ui
