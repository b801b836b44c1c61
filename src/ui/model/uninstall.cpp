#include "ui/model/uninstall.h"

#include <optional>

#include "base/wording.h"

namespace nimbrel::ui::model {

namespace {

constexpr std::string_view kBullet = "\xE2\x80\xA2  ";

}  // namespace

std::string UninstallChecklist(bool has_uninstaller) {
  const Wording& words = Words();
  const std::string_view items[] = {
      words.uninstall_remove_drives,
      "Sign out of all accounts (the saved sign-ins and keys are deleted; nothing in the cloud changes)",
      "Delete Nimbrel settings and logs",
      "Stop opening at login and remove the background service",
      has_uninstaller ? words.uninstall_run_uninstaller : std::string_view("Quit"),
  };
  std::string out;
  for (std::string_view item : items) {
    out += kBullet;
    out += item;
    out += '\n';
  }
  return out;
}

std::string UninstalledText(const std::vector<std::string>& failures, std::string_view program_files) {
  std::string out = "Nimbrel has been removed from this computer. Thanks for trying it.";
  if (!failures.empty()) {
    out += "\n\nSome steps did not complete:\n";
    for (size_t i = 0; i < failures.size(); ++i) {
      if (i > 0) out += '\n';
      out += failures[i];
    }
  }
  if (!program_files.empty()) {
    out += "\n\n";
    out += program_files;
  }
  return out;
}

bool IsOurRemote(std::string_view name) { return name == "tsr-auth" || name.starts_with("tsr-"); }

std::vector<std::string> RunUninstall(const Context& ctx, const UninstallWork& w) {
  const Wording& words = Words();
  std::vector<std::string> failures;
  auto progress = [&](std::string_view text) {
    if (w.progress) w.progress(std::string(text));
  };
  auto check = [&](const std::string& step, const Status& st) {
    if (st) return;
    if (w.failed) w.failed(step, st.error());
    failures.push_back(step + ": " + st.error().Message());
  };

  // 1. The drives: out of the sessions first, so nothing else stops them
  // again; a failed stop is logged by the sessions themselves.
  progress("Removing drives\xE2\x80\xA6");
  std::vector<config::Account> accounts;
  if (w.stop_drives) accounts = w.stop_drives(ctx);

  // 2, 3.
  progress(words.removing_entries);
  if (w.remove_sidebar_entries) check("sidebar entries", w.remove_sidebar_entries());
  if (w.unregister_open_live) check("context menu", w.unregister_open_live());

  // 4. Each account's remote; only our own names, so that a settings file
  // pointing at another remote cannot make the uninstall delete it.
  progress("Signing out\xE2\x80\xA6");
  if (w.delete_remote) {
    for (const config::Account& a : accounts) {
      if (a.Remote.empty() || !IsOurRemote(a.Remote)) continue;
      check("sign out " + a.Email, w.delete_remote(ctx, a.Remote));
    }
  }
  // 5. Whatever of ours is left (the shared sign-in remote, remotes of
  // accounts removed from the settings by hand). A failed listing skips it.
  if (w.list_remotes && w.delete_remote) {
    if (auto names = w.list_remotes(ctx)) {
      for (const std::string& name : *names) {
        if (IsOurRemote(name)) check("remove remote " + name, w.delete_remote(ctx, name));
      }
    }
  }

  // 6.
  progress("Removing the login item\xE2\x80\xA6");
  if (w.set_run_at_login) check("run at login", w.set_run_at_login(false));

  // 7.
  if (w.service_installed && w.service_installed()) {
    progress(words.removing_service);
    if (w.elevate) check(std::string(words.service_step), w.elevate({"service", "uninstall"}));
  }

  // 8, 9.
  progress("Deleting settings and logs\xE2\x80\xA6");
  // Both places are found before either goes: finding the log folder
  // creates it, which would bring the settings folder back.
  std::optional<std::filesystem::path> settings_dir, logs;
  if (w.settings_file) {
    if (auto file = w.settings_file(); file && file->has_parent_path()) settings_dir = file->parent_path();
  }
  if (w.log_dir) {
    if (auto dir = w.log_dir()) logs = *dir;
  }
  if (settings_dir && w.remove_tree) check("settings", w.remove_tree(*settings_dir));
  if (logs && w.remove_tree) check("logs", w.remove_tree(*logs));
  if (w.remove_other_files) check("other files", w.remove_other_files());
  // 10.
  if (w.clean_mount_folder) w.clean_mount_folder();

  // 11.
  if (!w.uninstaller.empty() && w.start_uninstaller) {
    progress(words.starting_uninstaller);
    check("uninstaller", w.start_uninstaller(ctx, w.uninstaller));
  }
  return failures;
}

void CleanMountFolder(const std::filesystem::path& dir,
                      const std::function<bool(const std::filesystem::path&)>& is_mount) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (dir.empty() || !fs::is_directory(fs::symlink_status(dir, ec)) || is_mount(dir)) return;
  std::vector<fs::path> entries;
  for (const fs::directory_entry& e : fs::directory_iterator(dir, ec)) entries.push_back(e.path());
  if (ec) return;
  for (const fs::path& p : entries) {
    if (is_mount(p)) continue;
    const fs::file_status st = fs::symlink_status(p, ec);
    if (ec) continue;
    if (fs::is_directory(st)) {
      // Empty folders only: a folder with anything in it stays, whatever it
      // holds.
      if (fs::is_empty(p, ec) && !ec) fs::remove(p, ec);
    } else {
      // A file, or a link (the link itself, never what it points at).
      fs::remove(p, ec);
    }
  }
  if (fs::is_empty(dir, ec) && !ec) fs::remove(dir, ec);
}

}  // namespace nimbrel::ui::model
