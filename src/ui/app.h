// The desktop application: the one App object shared by every page, the
// window with its sidebar and five pages, the tray, the health indicator and
// the shutdown of everything that runs.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/process.h"
#include "config/config.h"
#include "graph/graph.h"
#include "health/health.h"
#include "health/services.h"
#include "icons/icons.h"
#include "mount/mount.h"
#include "rclone/auth.h"
#include "rclone/rclone.h"
#include "shell/shell.h"
#include "ui/accounts_page.h"
#include "ui/accounts_service.h"
#include "ui/drive_dialog.h"
#include "ui/drive_sessions.h"
#include "ui/drives.h"
#include "ui/model/accounts.h"
#include "ui/model/drives.h"
#include "ui/model/nav.h"
#include "ui/model/service.h"
#include "ui/model/toggle.h"
#include "ui/model/tray_menu.h"
#include "ui/model/wizard.h"
#include "ui/sessions_os.h"
#include "ui/settings_page.h"
#include "ui/toolkit/instance.h"
#include "ui/toolkit/toolkit.h"
#include "ui/toolkit/tray.h"
#include "ui/toolkit/widgets.h"
#include "ui/updates_ui.h"
#include "ui/welcome.h"
#include "ui/wizard.h"

namespace nimbrel::ui {

// A user's picture for a drive, loaded once and shared, never changed: the
// picture at most kCustomIconMax pixels on its longer side.
struct customIcon {
  std::string icns;
  icons::Picture picture;
};
inline constexpr int kCustomIconMax = 512;

// The window's pages, each drawn from the App's state in one Draw.
struct PageView {
  std::function<void()> draw;
};

class App {
 public:
  App(std::string version, std::shared_ptr<Logger> log, config::Config cfg);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // ---- Shell ----
  const std::string version;
  std::shared_ptr<Logger> log;
  tk::Application* fy = nullptr;        // the toolkit application
  std::unique_ptr<tk::Tray> desk;       // the tray; absent where the desktop has none
  bool win = false;                     // the settings window exists
  std::optional<Error> ended_by;        // why the program ends with an error (UI thread)
  Context ctx = Context::Background();  // lives from start to shutdown
  CancelFunc cancel;
  config::Config cfg;  // guarded by mu
  std::shared_ptr<health::Monitor> mon;
  // The services drives reach besides Microsoft's, one monitor each, made as
  // drives need them (absent in tests that do not run the application).
  std::unique_ptr<health::Services> services;
  // The endpoint URL of each S3 remote looked up so far (guarded by svcMu),
  // and the remotes whose lookup runs.
  std::mutex svcMu;
  std::map<std::string, std::string> s3Endpoints;
  std::set<std::string> s3Looking;
  // The other services the drives use, as the network indicator last showed
  // them (UI thread).
  std::vector<health::ServiceState> usedServices;
  std::once_flag stopped;
  std::mutex mu;  // guards cfg and the session maps
  std::optional<int> trayStatus;
  uint64_t trayIconAsked = 0;  // UI thread: the tray pictures asked for and the latest shown
  uint64_t trayIconShown = 0;
  std::string page;  // key of the page shown (UI thread)
  std::map<std::string, PageView, std::less<>> pages;
  struct NavState {
    model::Importance importance = model::Importance::kLow;
    bool visible = true;
  };
  std::map<std::string, NavState, std::less<>> navBtns;
  model::Colour netDot{};  // the network indicator's circle
  std::string netText;     // and its text

  // ---- Drive sessions (tokens guarded by tokMu) ----
  std::mutex tokMu;
  std::map<std::string, rclone::TokenFunc> tokens;
  SessionHooks hooks;
  // The one owner of the running drives and their marks (drive_sessions.h).
  std::unique_ptr<DriveSessions> sessions;

  // ---- Accounts ----
  // The one owner of the accounts' flows and of what their page draws
  // (accounts_service.h), and the page with its dialogs (accounts_page.h);
  // both made with the App, wired by wireAccounts.
  std::unique_ptr<AccountsService> accounts;
  std::unique_ptr<AccountsPage> accountsPage;

  // ---- Welcome page ----
  // The welcome page (welcome.h); made with the App, wired by wireWelcome.
  std::unique_ptr<WelcomePage> welcome;

  // ---- Add-drive wizard ----
  // The wizard with its steps and its two folder browsers (wizard.h); made
  // with the App, wired by wireWizard. UI thread only.
  std::unique_ptr<AddWizard> wizard;

  // ---- Drive pictures ----
  std::mutex iconMu;
  // nullptr remembers a file that could not be used.
  std::map<std::string, std::shared_ptr<const customIcon>> iconCache;

  // ---- Settings page ----
  // The settings page with its switches' work, the login item and the
  // uninstall (settings_page.h); made with the App, wired by wireSettings.
  std::unique_ptr<SettingsPage> settingsPage;

  // ---- Updates ----
  // The one owner of the update flow: the schedule, the checks, the banner,
  // the updates card, the tray's update item, the installation
  // (updates_ui.h); made with the App, wired by wireUpdates.
  std::unique_ptr<UpdatesUi> updates;
  void wireUpdates();

  // ---- Operations ----

  // The application: settings, toolkit, health monitor, window, tray,
  // background tasks, the Office verb, then the event loop until Quit.
  [[nodiscard]] static Status Run(std::string version, std::shared_ptr<Logger> log, std::string show);
  // Asks the copy that Run started for this user and settings folder to
  // quit, and waits up to `wait` for it to end. False when none runs.
  [[nodiscard]] static Result<bool> AskToQuit(std::chrono::milliseconds wait);

  void buildContent();
  void buildSidebar();
  void drawContent();
  void drawSidebar();
  void navigate(std::string_view key);
  void navigateTo(std::string_view text);
  void buildTray();
  void setTrayIcon(int status);
  void showWindow();
  void watchHealth();
  void setNetwork(health::State state);
  // Looks up the endpoints of S3 remotes (background task), then redraws
  // the cards.
  void lookUpS3Endpoints(const std::vector<std::string>& remotes);
  // The state of each drive's own service into `in` (watching the services
  // the drives use, looking up S3 endpoints not known yet) and the services
  // the network indicator names (UI thread).
  void followServices(DrivesInput& in);
  void shutdown();
  void showError(const Error& err);

  // The sidebar's "Get started" shows while no drive exists (UI thread).
  void refreshWelcomeNav();
  // The welcome page's wiring: the sign-in card, the accounts page's flows.
  void wireWelcome();

  // The accounts' wiring: the service with the settings, the drives and
  // what follows a change (the wizard with a new account chosen), and the
  // page with the service and the sign-out question's drive count.
  void wireAccounts();

  // The settings page's wiring: the settings, the drive sessions and the
  // service, the updates card, the end of the application after an
  // uninstall.
  void wireSettings();

  // The add-drive wizard's wiring: the accounts, the settings, the pages
  // that follow a new drive and its start.
  void wireWizard();
  // No error when `name` may be a drive's label, ignoring the drive labelled
  // exactly `current`; otherwise the message to show. Takes mu.
  [[nodiscard]] Status validateLabel(std::string_view name, std::string_view current);

  // ---- Drive sessions (sessions.cpp) ----

  // Starts a drive and blocks until the attempt has ended (callers run it on
  // a background task); `quiet` keeps the error dialog away.
  void startSession(bool quiet, const config::Profile& profile);
  // The end of a start or re-mount: a failure is logged and, unless quiet,
  // shown.
  void reportStart(bool quiet, const config::Profile& profile, const Status& st);
  // Stops the drive's session if one runs, clears its mount place, starts it;
  // returns at once while another operation on the drive runs.
  void remount(bool quiet, const config::Profile& profile);
  // Mounts every automatic drive, one after the other (background task).
  void autoMount();
  // Every 5 seconds until the application ends: stops vanished drives and
  // starts due retries (background task).
  void watchMounts();
  // One pass of watchMounts.
  void watchOnce();
  // Stops the drive, a start under way included (background task).
  void stopSessionByLabel(const std::string& label);
  // Stops every drive of the account, those still starting included
  // (background task).
  void stopSessionsFor(const std::string& account_id);
  // One start attempt up to a mounted drive, not yet filed: the checks, the
  // mount and the sidebar entry; everything ends with `start_ctx`.
  [[nodiscard]] Result<std::shared_ptr<session>> mountProfile(const Context& start_ctx, const config::Profile& profile);
  [[nodiscard]] Result<std::shared_ptr<session>> mountRclone(const Context& start_ctx, const config::Profile& profile);
  [[nodiscard]] Result<std::shared_ptr<session>> mountDemo(const Context& start_ctx, const config::Profile& profile);
  [[nodiscard]] Status preflight(const Context& start_ctx, const config::Profile& profile);
  // What a storage drive's check calls its storage ("Google Drive", "the
  // rclone remote ..."); fails when the drive's account was removed.
  [[nodiscard]] Result<std::string> rcloneCheckName(const config::Profile& profile);
  // The storage's check: its root listed within a limit (run by the mount
  // while rclone starts).
  [[nodiscard]] Status preflightRclone(const Context& start_ctx, const config::Profile& profile,
                                       const std::string& name);
  [[nodiscard]] Status pinToExplorer(const std::string& place, const config::Profile& profile);
  // Runs `then` when the file-system driver is there; otherwise offers to
  // install it first (UI thread).
  void ensureProviderReady(std::function<void()> then);
  bool useProvider();
  // Wakes every 5 minutes; no drive is published through a platform file
  // provider here, so each wake-up finds nothing to do.
  void refreshProviderTokens();
  // The token source of an account's remote, one per remote name.
  rclone::TokenFunc tokenFor(const std::string& account_id);
  void forgetToken(const std::string& remote);
  [[nodiscard]] Result<graph::Client> clientFor(const std::string& account_id);

  // ---- Drives page (drives.cpp) ----
  DrivesPage drivesBox;
  void buildDrivesPage();
  // Rebuilds the drive cards from the settings and the session maps; UI
  // thread.
  void refreshDrives();
  void addDemo();
  // Stops a drive and removes its record (background task).
  void removeDrive(const config::Profile& record);
  void drawDrives();

  // ---- Drive settings dialog (drive_dialog.cpp) ----
  void driveSettings(const config::Profile& record);
  void applyDriveSettings(const config::Profile& old_record, const config::Profile& new_record);

  // Drive pictures: `size` x `size` pixels with the badge of tray status
  // `status` (0 for none). Any thread.
  icons::Picture profileImage(int status, int size, const config::Profile& record);
  // The loaded picture of a user's file, shared; nullptr when there is none
  // or it cannot be used.
  std::shared_ptr<const customIcon> loadCustomIcon(const std::string& path);
  // Drops the file's picture from the cache and its textures from the
  // window (key prefix customIconKey(path)), so that a changed picture is
  // read again and the old one frees its memory.
  void forgetCustomIcon(const std::string& path);
  static std::string customIconKey(const std::string& path) { return "custom-icon:" + path + "\n"; }

  // Starts a background task that ends with the application context; the
  // tasks are joined at the end of Run.
  void go(std::function<void()> fn);

  // Runs on the UI thread when the toolkit runs. Without a toolkit (tests)
  // it runs at once on the calling thread, under the lock that lockUi takes,
  // so that readers on other threads see whole changes.
  void onUi(std::function<void()> fn);
  std::unique_lock<std::mutex> lockUi() { return std::unique_lock<std::mutex>(headless_ui_mu_); }

  // Test hooks: the number of times shutdown's body ran.
  int shutdownRuns() const { return shutdown_runs_.load(); }
  // True once shutdown has started.
  bool closing() const { return closing_.load(); }

 private:
  void drawPage(std::string_view key);

  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Task> tasks_;
  std::mutex tasks_mu_;
  std::atomic<int> shutdown_runs_{0};
  std::atomic<bool> closing_{false};
  std::mutex headless_ui_mu_;
};

}  // namespace nimbrel::ui
