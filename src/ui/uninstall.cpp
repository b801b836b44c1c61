// The complete uninstall: the confirmation, the progress dialog while every
// drive stops and every trace of the program goes, and the final dialog
// whose "Quit" ends the application.
#include "ui/model/uninstall.h"
#include "base/paths.h"
#include "base/wording.h"
#include "imgui.h"
#include "rclone/rclone.h"
#include "shell/shell.h"
#include "ui/app.h"
#include "ui/uninstall_os.h"

namespace nimbrel::ui {

namespace {

using namespace std::chrono_literals;

constexpr auto kUninstallLimit = 120s;

// Buttons at the trailing edge of a dialog; the index pressed, or -1.
int trailingButtons(const std::vector<std::pair<std::string, model::Importance>>& buttons) {
  tk::VSpace(8);
  ImGuiStorage* st = ImGui::GetStateStorage();
  const ImGuiID key = ImGui::GetID("##trailing-width");
  const float w = st->GetFloat(key, tk::U(200));
  ImGui::SetCursorPosX(std::max(ImGui::GetCursorPosX(), ImGui::GetCursorPosX() + ImGui::GetContentRegionAvail().x - w));
  int pressed = -1;
  ImGui::BeginGroup();
  for (size_t i = 0; i < buttons.size(); ++i) {
    if (i > 0) ImGui::SameLine(0, tk::U(10));
    if (tk::Button(buttons[i].first, {}, buttons[i].second)) pressed = static_cast<int>(i);
  }
  ImGui::EndGroup();
  st->SetFloat(key, ImGui::GetItemRectSize().x);
  return pressed;
}

}  // namespace

void App::confirmUninstall() {
  auto show = [this](bool has_uninstaller) {
    const std::string checklist = model::UninstallChecklist(has_uninstaller);
    tk::ShowCustom(std::string(model::kUninstallConfirmTitle), model::kConfirmWidth, [this, checklist]() -> bool {
      tk::Label(model::kUninstallQuestion, tk::kSubHeading);
      tk::WrappedLabel(checklist, tk::kCaption);
      tk::WrappedLabel(model::kUninstallStays, tk::kCaption);
      const int pressed =
          trailingButtons({{"Keep", model::Importance::kMedium}, {"Uninstall", model::Importance::kDanger}});
      if (pressed == 1) {
        // After this dialog has closed.
        if (fy) fy->RunOnUi([this] { runUninstall(); });
      }
      return pressed < 0;
    });
  };
  if (!settingsHooks.uninstaller) {
    show(false);
    return;
  }
  // Finding the uninstaller asks the package manager on Linux (dpkg -S, up
  // to 20 s): on a task, and the dialog once it has answered.
  go([this, show] {
    const bool has_uninstaller = !settingsHooks.uninstaller().empty();
    onUi([show, has_uninstaller] { show(has_uninstaller); });
  });
}

void App::runUninstall() {
  SettingsPage& s = settingsBox;
  if (s.uninstalling) return;
  s.uninstalling = true;
  s.progress = "Removing drives\xE2\x80\xA6";
  // Nothing may mount, retry or save from now on: the background tasks end
  // with the application context (the uninstall runs on a context of its
  // own), so that no drive comes back and no settings file is written again
  // after the folder has gone.
  cancel();
  showUninstallProgress();

  go([this] {
    auto [work_ctx, release] = WithTimeout(Context::Background(), kUninstallLimit);
    model::UninstallWork w;
    w.stop_drives = [this](const Context& c) {
      sessions->StopAll(c);
      std::lock_guard<std::mutex> lock(mu);
      return cfg.Accounts;
    };
    w.remove_sidebar_entries = shell::RemoveAllSidebarEntries;
    w.unregister_open_live = shell::UnregisterOpenLive;
    w.delete_remote = [](const Context& c, const std::string& name) { return rclone::DeleteRemote(c, name); };
    w.list_remotes = [](const Context& c) { return rclone::ListRemotes(c); };
    w.set_run_at_login = settingsHooks.set_run_at_login;
    w.service_installed = hooks.service_installed;
    w.elevate = settingsHooks.elevate;
    w.settings_file = [] { return config::Path(); };
    w.log_dir = [] { return config::LogDir(); };
    // Never through a mount, a link or a junction: a drive mounted inside
    // the settings folder keeps its cloud files.
    w.remove_tree = os::RemoveTree;
    w.remove_other_files = os::RemoveOtherFiles;
    w.clean_mount_folder = [this] {
      if (!settingsHooks.mount_folder || !settingsHooks.is_mount) return;
      if (auto dir = settingsHooks.mount_folder()) model::CleanMountFolder(*dir, settingsHooks.is_mount);
    };
    if (settingsHooks.uninstaller) w.uninstaller = settingsHooks.uninstaller();
    w.start_uninstaller = settingsHooks.start_uninstaller;
    w.progress = [this](const std::string& text) {
      onUi([this, text] {
        settingsBox.progress = text;
        if (fy) fy->Redraw();
      });
    };
    w.failed = [this](const std::string& step, const Error& err) { log->Warn("uninstall: " + step, {{"err", err}}); };
    const std::vector<std::string> failures = model::RunUninstall(work_ctx, w);
    release();
    std::string program_files;
    if (w.uninstaller.empty() && !Words().program_files_note.empty() && settingsHooks.install_dir) {
      program_files = std::string(Words().program_files_note) + PathText(settingsHooks.install_dir()) + ".";
    }
    log->Info("uninstalled", {{"failures", static_cast<int64_t>(failures.size())}});
    onUi([this, failures, program_files] {
      settingsBox.uninstall_failures = failures;
      settingsBox.uninstalled = true;
      if (fy) fy->Redraw();
      if (!fy) return;
      const std::string text = model::UninstalledText(failures, program_files);
      auto quit = [this] {
        cancel();
        fy->Quit();
      };
      tk::ShowCustom(
          std::string(model::kUninstalledTitle), model::kDoneWidth,
          [text, quit]() -> bool {
            tk::WrappedLabel(text, tk::kCaption);
            if (trailingButtons({{"Quit", model::Importance::kHigh}}) == 0) {
              quit();
              return false;
            }
            return true;
          },
          quit);
    });
  });
}

void App::showUninstallProgress() {
  if (!fy) return;
  settingsBox.progress_dialog = tk::ShowCustom(
      std::string(model::kUninstallingTitle), model::kProgressWidth,
      [this]() -> bool {
        tk::WrappedLabel(settingsBox.progress);
        tk::VSpace(6);
        tk::EndlessProgress();
        tk::VSpace(4);
        return !settingsBox.uninstalled;
      },
      // Escape does not stop the uninstall: the dialog comes back.
      [this] {
        if (!settingsBox.uninstalled) fy->RunOnUi([this] { showUninstallProgress(); });
      });
}

namespace os {

Status TreeOutcome(const std::string& place, const std::vector<std::string>& left,
                   const std::vector<std::string>& errors) {
  if (left.empty() && errors.empty()) return Ok();
  std::string text = "delete " + place + ":";
  if (!left.empty()) {
    text += " left alone";
    for (size_t i = 0; i < left.size(); ++i) text += (i ? ", " : " ") + left[i];
  }
  if (!errors.empty()) {
    if (!left.empty()) text += ";";
    for (size_t i = 0; i < errors.size(); ++i) text += (i ? ", " : " ") + errors[i];
  }
  return Fail(text);
}

}  // namespace os

}  // namespace nimbrel::ui
