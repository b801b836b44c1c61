// The settings page: the sidebar switch, start at login, the background
// service, the updates card, About, and the way into the uninstall; and the
// start-up task that registers the program to run at login.
#include "ui/settings_page.h"

#include <thread>

#include "base/paths.h"
#include "base/wording.h"
#include "imgui.h"
#include "shell/shell.h"
#include "ui/app.h"
#include "ui/model/settings.h"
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

void App::buildSettingsPage() {
  SettingsPage& s = settingsBox;
  bool hide_entries;
  {
    std::lock_guard<std::mutex> lock(mu);
    hide_entries = cfg.HideExplorerEntries;
  }
  s.explorer = model::Toggle(!hide_entries);
  s.explorer.OnChanged = [this](bool on) { setExplorerEntries(on); };
  // Whether the program runs at login is a read of the desktop's startup
  // settings (a file, the registry): the switch waits for it, off and
  // disabled, while a task reads it (refreshLoginToggle).
  loginToggle = model::Toggle(false);
  loginToggle.OnChanged = [this](bool on) {
    Status st = Ok();
    if (settingsHooks.set_run_at_login) {
      loginWrites.fetch_add(1);
      st = settingsHooks.set_run_at_login(on);
      loginWrites.fetch_add(1);
    }
    if (!st) {
      showError(st.error());
      loginToggle.SetOn(!on, tk::SteadyClock::now());
    }
  };
  // Asking the system whether the service is installed may take a while
  // (the service manager, systemctl): the switch starts from what the drive
  // sessions published and follows their later findings (followService).
  if (settingsHooks.runs_at_login) {
    loginToggle.Disable();
    go([this] { refreshLoginToggle(); });
  }
  s.service = model::Toggle(sessions->Published().service_installed);
  s.service.OnChanged = [this](bool on) {
    // One elevated run at a time: the switch waits for its outcome.
    settingsBox.service.Disable();
    go([this, on] { setWindowsService(on); });
  };
  s.about = model::AboutNote(version);
  s.settings_note = model::SettingsNote(config::Path());
  s.logs_note = model::LogsNote(config::LogDir());
  s.built = true;
  pages["settings"] = {[this] { drawSettings(); }};
}

void App::followService(bool installed) {
  SettingsPage& s = settingsBox;
  // While an elevated run is under way the switch waits for its outcome.
  if (!s.built || s.service.Disabled() || s.service.On() == installed) return;
  s.service.SetOn(installed, tk::SteadyClock::now());
  if (fy) fy->Redraw();
}

void App::setExplorerEntries(bool on) {
  Status saved;
  {
    std::lock_guard<std::mutex> lock(mu);
    cfg.HideExplorerEntries = !on;
    saved = config::Save(cfg);
  }
  if (!saved) showError(saved.error());
  // Each running drive is mounted again, now with or without its entry. The
  // rounds of quick switching run one after the other, each looking at the
  // drives once the round before has mounted them again: a drive in the
  // middle of its re-mount would otherwise be missed, and keep the entry of
  // the position before.
  go([this] {
    std::lock_guard<std::mutex> round(settingsBox.remount_mu);
    std::map<std::string, model::RunningDrive> running;
    for (const auto& [p, mounted] : sessions->Running()) running[p.Label] = {p, mounted};
    std::vector<std::thread> remounts;
    for (const config::Profile& p : model::DrivesToRemount(running)) {
      remounts.emplace_back([this, p] { remount(true, p); });
    }
    for (std::thread& t : remounts) t.join();
  });
}

void App::setWindowsService(bool on) {
  const std::vector<std::string> args = model::ServiceCommand(on);
  Status elevated = settingsHooks.elevate ? settingsHooks.elevate(args) : Status(Fail("elevation is not available"));
  const bool installed = hooks.service_installed();
  sessions->NoteService(installed);
  Status outcome = model::ServiceSwitchOutcome(on, elevated, installed);
  if (!outcome) {
    Error err = outcome.error();
    onUi([this, err, installed] {
      showError(err);
      // The switch shows the service as it is.
      settingsBox.service.SetOn(installed, tk::SteadyClock::now());
      settingsBox.service.Enable();
      if (fy) fy->Redraw();
    });
    return;
  }
  if (on) {
    for (const auto& [p, mounted] : sessions->Running()) stopSessionByLabel(p.Label);
    log->Info(std::string(Words().service_step) + " installed; drives handed over");
  } else {
    log->Info(std::string(Words().service_step) + " removed; mounting drives here");
    go([this] { autoMount(); });
  }
  onUi([this] {
    settingsBox.service.Enable();
    refreshDrives();
  });
}

void App::refreshLoginToggle() {
  // Read off the UI thread (the desktop's startup settings may have changed
  // it); the switch follows without calling its handler.
  if (!settingsHooks.runs_at_login) return;
  const uint64_t writes = loginWrites.load();
  const bool on = settingsHooks.runs_at_login();
  onUi([this, on, writes] {
    // A write of the login item while the read ran (the user's tap, the
    // start-up registration) makes the read stale: the switch keeps what the
    // write left, and a first read is made again.
    if (loginWrites.load() != writes) {
      if (loginToggle.Disabled()) go([this] { refreshLoginToggle(); });
      return;
    }
    if (loginToggle.On() != on) loginToggle.SetOn(on, tk::SteadyClock::now());
    loginToggle.Enable();
    if (fy) fy->Redraw();
  });
}

void App::ensureLoginItem() {
  const std::string exe = settingsHooks.executable ? settingsHooks.executable() : std::string();
  std::string registered;
  {
    std::lock_guard<std::mutex> lock(mu);
    registered = cfg.LoginItemApp;
  }
  if (!model::ShouldRegisterLoginItem(exe, registered)) return;
  // The path is recorded first: settings that cannot be written could not
  // keep a user's "off" either, and the item would come back at every start.
  {
    std::lock_guard<std::mutex> lock(mu);
    cfg.LoginItemApp = exe;
    if (Status st = config::Save(cfg); !st) {
      cfg.LoginItemApp = registered;
      log->Warn("run at login left alone: the settings cannot be saved", {{"err", st.error()}});
      return;
    }
  }
  loginWrites.fetch_add(1);
  const Status set = settingsHooks.set_run_at_login(true);
  loginWrites.fetch_add(1);
  if (Status st = set; !st) {
    log->Warn("run at login", {{"err", st.error()}});
    std::lock_guard<std::mutex> lock(mu);
    cfg.LoginItemApp = registered;
    (void)config::Save(cfg);
    return;
  }
  onUi([this] {
    if (!loginToggle.On()) loginToggle.SetOn(true, tk::SteadyClock::now());
    if (fy) fy->Redraw();
  });
}

// ---- Drawing ----

void App::drawSettings() {
  const Wording& words = Words();
  SettingsPage& s = settingsBox;
  tk::Page([&] { tk::PageHeader(model::kSettingsTitle, model::kSettingsSubtitle); },
           [&] {
             // 1. The file manager.
             tk::Card([&] {
               tk::Label(words.explorer_heading, tk::kSubHeading);
               tk::ToggleRow(words.explorer_toggle, words.explorer_description, "explorer", s.explorer);
               tk::WrappedLabel(model::kExplorerNote, tk::kCaption);
             });
             tk::VSpace(6);
             // 2. Startup.
             tk::Card([&] {
               tk::Label(model::kStartupHeading, tk::kSubHeading);
               tk::ToggleRow(model::kLoginTitle, words.login_description, "login", loginToggle);
               tk::VSpace(4);
               tk::ToggleRow(words.service_toggle, words.service_description, "service", s.service);
             });
             tk::VSpace(6);
             // 3. Updates.
             updates->DrawCard();
             tk::VSpace(6);
             // 4. About.
             tk::Card([&] {
               tk::Label(model::kAboutHeading, tk::kSubHeading);
               tk::WrappedLabel(s.about, tk::kCaption);
               tk::Label("Created by ", tk::kCaption);
               ImGui::SameLine(0, 0);
               tk::Hyperlink(model::kMakerName, std::string(model::kMakerURL));
               ImGui::SameLine(0, 0);
               tk::Label("  \xC2\xB7  Downloads and updates at ", tk::kCaption);
               ImGui::SameLine(0, 0);
               tk::Hyperlink(model::kSiteName, std::string(model::kSiteURL));
               tk::WrappedLabel(s.settings_note, tk::kCaption);
               tk::WrappedLabel(s.logs_note, tk::kCaption);
             });
             tk::VSpace(6);
             // 5. Uninstall.
             tk::Card([&] {
               tk::Label(model::kUninstallHeading, tk::kSubHeading);
               tk::WrappedLabel(words.uninstall_note, tk::kCaption);
               tk::VSpace(4);
               if (tk::Button(model::kUninstallButton, "delete", model::Importance::kDanger)) confirmUninstall();
             });
           });
}

}  // namespace nimbrel::ui
