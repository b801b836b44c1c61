// The settings page: its switches and their work, the About card, the way
// into the updates card, and the uninstall with its dialogs; and the system
// calls it makes, which tests replace. It reaches the rest of the
// application through its wiring.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "config/config.h"
#include "ui/drive_sessions.h"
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

// What the application gives the settings page.
struct SettingsPageWiring {
  std::shared_ptr<Logger> log;
  // The program's version, for the About card.
  std::string version;
  // A background task that ends with the application; the UI thread.
  std::function<void(std::function<void()>)> go;
  std::function<void(std::function<void()>)> on_ui;
  // True while the toolkit runs: the dialogs show, and `on_ui` runs on its
  // loop after the dialog that called it has closed.
  std::function<bool()> windowed;
  // Runs `fn` on the settings under their lock.
  std::function<void(const std::function<void(config::Config&)>&)> with_settings;
  // The running drives and what the watcher found of the service; outlives
  // the page.
  DriveSessions* sessions = nullptr;
  // Asks the system whether the service is installed (false when it
  // cannot).
  std::function<bool()> service_installed;
  // Stops the drive, a start under way included, and blocks until it has
  // stopped; mounts the drive again quietly and blocks until it is done.
  std::function<void(const std::string& label)> stop_drive;
  std::function<void(const config::Profile&)> remount;
  // Mounts every automatic drive, one after the other (blocks).
  std::function<void()> auto_mount;
  // The drive cards from the settings and the sessions (UI thread).
  std::function<void()> drives_changed;
  // The updates card, drawn inside the page.
  std::function<void()> draw_updates_card;
  std::function<void(const Error&)> show_error;
  std::function<void()> redraw;
  // Ends the application context: nothing mounts, retries or saves after.
  std::function<void()> stop_tasks;
  // The uninstall's last "Quit": the context ends and the loop with it.
  std::function<void()> quit;
};

// The settings page: its switches and their work (the sidebar entries, the
// login item, the background service), the About card, the updates card
// that the wiring draws, and the uninstall with its dialogs. UI thread,
// except the methods said to run on a task.
class SettingsPage {
 public:
  explicit SettingsPage(SettingsPageWiring w) : w_(std::move(w)) {}
  SettingsPage(const SettingsPage&) = delete;
  SettingsPage& operator=(const SettingsPage&) = delete;

  // The page exists: the switches from the settings and what the drive
  // sessions published; a task reads the login item.
  void Build();
  void Draw();
  // The page shows: a task reads the login item again.
  void Shown();
  // The service switch follows what the drive sessions published; left
  // alone while its own elevated run is under way.
  void FollowService(bool installed);
  // The sidebar switch: saves, then mounts every running drive again with
  // or without its entry.
  void SetExplorerEntries(bool on);
  // Background task: the elevated service command, then the hand-over of
  // the running drives either way.
  void SetService(bool on);
  // Background task when the page is built and each time it shows: the
  // login switch follows the system, unless the login item was written
  // meanwhile; the first read enables it.
  void RefreshLoginToggle();
  // Background task at start: registers the program to run at login once
  // per program path.
  void EnsureLoginItem();
  // The uninstall's question, then the uninstall.
  void ConfirmUninstall();
  // The steps run on a background task.
  void RunUninstall();

  // The system calls; tests replace them before Build.
  SettingsHooks& Hooks() { return hooks_; }
  model::Toggle& Explorer() { return explorer_; }
  model::Toggle& Service() { return service_; }
  // "Start at login": off and disabled until its first read.
  model::Toggle& Login() { return login_; }
  const std::string& About() const { return about_; }
  const std::string& SettingsNote() const { return settings_note_; }
  const std::string& LogsNote() const { return logs_note_; }
  bool Uninstalled() const { return uninstalled_; }
  const std::vector<std::string>& UninstallFailures() const { return uninstall_failures_; }

 private:
  void showUninstallProgress();

  SettingsPageWiring w_;
  SettingsHooks hooks_ = SettingsHooks::System();
  model::Toggle explorer_;  // on while the sidebar entries are wanted
  model::Toggle service_;   // on while the service is installed
  model::Toggle login_;
  // Counts the writes of the login item, once as each begins and once as it
  // ends; a read of it during which the count moved is dropped (any thread).
  std::atomic<uint64_t> login_writes_{0};
  bool built_ = false;
  // Held by a round of re-mounts after the sidebar switch changed.
  std::mutex remount_mu_;
  std::string about_, settings_note_, logs_note_;  // the About card's notes, read when the page is built
  // The uninstall, once started: the progress dialog's text, then the
  // failure lines once it has ended.
  bool uninstalling_ = false;
  std::string progress_;
  int progress_dialog_ = 0;
  bool uninstalled_ = false;
  std::vector<std::string> uninstall_failures_;
};

}  // namespace nimbrel::ui
