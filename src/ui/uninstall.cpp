// The complete uninstall: the confirmation, the progress dialog while every
// drive stops and every trace of the program goes, and the final dialog
// whose "Quit" ends the application.
#include "ui/model/uninstall.h"

#include "base/paths.h"
#include "base/wording.h"
#include "imgui.h"
#include "rclone/rclone.h"
#include "shell/shell.h"
#include "ui/settings_page.h"
#include "ui/toolkit/toolkit.h"
#include "ui/toolkit/widgets.h"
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

void SettingsPage::ConfirmUninstall() {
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
        if (w_.windowed()) w_.on_ui([this] { RunUninstall(); });
      }
      return pressed < 0;
    });
  };
  if (!hooks_.uninstaller) {
    show(false);
    return;
  }
  // Finding the uninstaller asks the package manager on Linux (dpkg -S, up
  // to 20 s): on a task, and the dialog once it has answered.
  w_.go([this, show] {
    const bool has_uninstaller = !hooks_.uninstaller().empty();
    w_.on_ui([show, has_uninstaller] { show(has_uninstaller); });
  });
}

void SettingsPage::RunUninstall() {
  if (uninstalling_) return;
  uninstalling_ = true;
  progress_ = "Removing drives\xE2\x80\xA6";
  // Nothing may mount, retry or save from now on: the background tasks end
  // with the application context (the uninstall runs on a context of its
  // own), so that no drive comes back and no settings file is written again
  // after the folder has gone.
  w_.stop_tasks();
  showUninstallProgress();

  w_.go([this] {
    auto [work_ctx, release] = WithTimeout(Context::Background(), kUninstallLimit);
    model::UninstallWork w;
    w.stop_drives = [this](const Context& c) {
      w_.sessions->StopAll(c);
      std::vector<config::Account> accounts;
      w_.with_settings([&](config::Config& cfg) { accounts = cfg.Accounts; });
      return accounts;
    };
    w.remove_sidebar_entries = shell::RemoveAllSidebarEntries;
    w.unregister_open_live = shell::UnregisterOpenLive;
    w.delete_remote = [](const Context& c, const std::string& name) { return rclone::DeleteRemote(c, name); };
    w.list_remotes = [](const Context& c) { return rclone::ListRemotes(c); };
    w.set_run_at_login = hooks_.set_run_at_login;
    w.service_installed = w_.service_installed;
    w.elevate = hooks_.elevate;
    w.settings_file = [] { return config::Path(); };
    w.log_dir = [] { return config::LogDir(); };
    // Never through a mount, a link or a junction: a drive mounted inside
    // the settings folder keeps its cloud files.
    w.remove_tree = os::RemoveTree;
    w.remove_other_files = os::RemoveOtherFiles;
    w.clean_mount_folder = [this] {
      if (!hooks_.mount_folder || !hooks_.is_mount) return;
      if (auto dir = hooks_.mount_folder()) model::CleanMountFolder(*dir, hooks_.is_mount);
    };
    if (hooks_.uninstaller) w.uninstaller = hooks_.uninstaller();
    w.start_uninstaller = hooks_.start_uninstaller;
    w.progress = [this](const std::string& text) {
      w_.on_ui([this, text] {
        progress_ = text;
        w_.redraw();
      });
    };
    w.failed = [this](const std::string& step, const Error& err) {
      w_.log->Warn("uninstall: " + step, {{"err", err}});
    };
    const std::vector<std::string> failures = model::RunUninstall(work_ctx, w);
    release();
    std::string program_files;
    if (w.uninstaller.empty() && !Words().program_files_note.empty() && hooks_.install_dir) {
      program_files = std::string(Words().program_files_note) + PathText(hooks_.install_dir()) + ".";
    }
    w_.log->Info("uninstalled", {{"failures", static_cast<int64_t>(failures.size())}});
    w_.on_ui([this, failures, program_files] {
      uninstall_failures_ = failures;
      uninstalled_ = true;
      w_.redraw();
      if (!w_.windowed()) return;
      const std::string text = model::UninstalledText(failures, program_files);
      auto quit = [this] { w_.quit(); };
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

void SettingsPage::showUninstallProgress() {
  if (!w_.windowed()) return;
  progress_dialog_ = tk::ShowCustom(
      std::string(model::kUninstallingTitle), model::kProgressWidth,
      [this]() -> bool {
        tk::WrappedLabel(progress_);
        tk::VSpace(6);
        tk::EndlessProgress();
        tk::VSpace(4);
        return !uninstalled_;
      },
      // Escape does not stop the uninstall: the dialog comes back.
      [this] {
        if (!uninstalled_) w_.on_ui([this] { showUninstallProgress(); });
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
