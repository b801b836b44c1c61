// The settings page's state: its switches, what the About card shows, and
// the uninstall's dialogs; and the system calls it makes, which tests
// replace.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "ui/model/toggle.h"

namespace nimbrel::ui {

// What the settings page and the uninstall ask of the system.
struct SettingsHooks {
  std::function<bool()> runs_at_login;
  std::function<Status(bool)> set_run_at_login;
  // Runs this program's command with administrator rights and waits for it.
  std::function<Status(const std::vector<std::string>&)> elevate;
  // The path of the running program ("" when unknown).
  std::function<std::string()> executable;
  // The uninstaller, empty when there is none (Windows: Uninstall.exe beside
  // the program; Linux: the program belongs to the Debian package).
  std::function<std::filesystem::path()> uninstaller;
  // Starts it (Windows: silently, without waiting; Linux: removes the
  // package through the elevation helper and waits).
  std::function<Status(const Context&, const std::filesystem::path&)> start_uninstaller;
  // Where the program's files are, for the final dialog when nothing can
  // remove them.
  std::function<std::filesystem::path()> install_dir;
  // True for a place that is (or may be) a mount: the clean-up of the mount
  // folder leaves it alone.
  std::function<bool(const std::filesystem::path&)> is_mount;
  // The default mount folder (the folder "Nimbrel" in the home folder).
  std::function<Result<std::filesystem::path>()> mount_folder;

  // The system's own calls.
  static SettingsHooks System();
};

struct SettingsPage {
  model::Toggle explorer;  // on while the sidebar entries are wanted
  model::Toggle service;   // on while the service is installed
  bool built = false;
  // Held by a round of re-mounts after the sidebar switch changed.
  std::mutex remount_mu;
  std::string about, settings_note, logs_note;  // the About card's notes, read when the page is built
  // The uninstall, once started: the progress dialog's text, then the
  // failure lines once it has ended.
  bool uninstalling = false;
  std::string progress;
  int progress_dialog = 0;
  bool uninstalled = false;
  std::vector<std::string> uninstall_failures;
};

}  // namespace nimbrel::ui
