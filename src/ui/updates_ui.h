// The update checks in the application: the schedule, the banner across the
// top of the window, the updates card of the settings page, the tray's
// update item and the installation. The decisions are model::Updates'; this
// runs the checks and downloads on background tasks and shows the outcome on
// the UI thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "ui/model/toggle.h"
#include "ui/model/updates.h"
#include "update/update.h"

namespace nimbrel::ui {

// What the update flow asks of the update layer and the system; tests
// replace parts of it.
struct UpdateHooks {
  std::function<Result<std::optional<update::Release>>(const Context&, std::string_view)> check;
  std::function<Result<std::filesystem::path>(const Context&, const update::Release&, const std::filesystem::path&,
                                              const update::Progress&)>
      download;
  std::function<Status(const std::filesystem::path&, const update::Release&, Logger&)> apply;
  std::function<Result<std::filesystem::path>()> folder;
  std::function<bool()> can_apply;
  std::function<std::optional<update::Report>(std::string_view)> outcome;
  std::function<std::optional<std::string>(std::string_view)> held_back;
  std::function<Status(const std::string&)> open_url;
  Clock* clock = &SystemClock();
  // The first check after the start, then one every `interval`.
  Clock::Duration first_check = model::kFirstCheck;
  Clock::Duration interval = model::kCheckInterval;

  // The update layer's own calls. NIMBREL_UPDATE_SCHEDULE ("FIRST,EVERY" in
  // seconds, each at least 1) shortens the schedule.
  static UpdateHooks System();
};

// Reads "FIRST,EVERY" (seconds); nothing when the text is not two whole
// numbers of at least 1.
std::optional<std::pair<std::chrono::seconds, std::chrono::seconds>> ParseUpdateSchedule(std::string_view text);

// What the application gives the update flow.
struct UpdatesWiring {
  std::shared_ptr<Logger> log;
  // The application's context: checks, downloads and the schedule end with it.
  Context ctx = Context::Background();
  // This program's version.
  std::string version;
  // Starts a background task of the application; hands work to the UI thread.
  std::function<void(std::function<void()>)> go;
  std::function<void(std::function<void()>)> on_ui;
  // The "Install updates automatically" setting: read, and saved when the
  // switch changes (any thread).
  std::function<bool()> auto_install;
  std::function<Status(bool on)> save_auto_install;
  std::function<void(const Error&)> show_error;
  // The tray's update item follows Tray() (UI thread).
  std::function<void()> tray_changed;
  std::function<void()> redraw;
  // Shows the window (an installation that starts shows it).
  std::function<void()> show_window;
  // Ends the application after the hand-over (UI thread).
  std::function<void()> quit;
};

// The update flow of the application: the schedule, the checks, the banner,
// the updates card, the tray's update item and the installation. The model
// and the download's progress are guarded by its own lock; what the window
// shows (banner, card, progress) belongs to the UI thread and is copied from
// the model by Refresh.
class UpdatesUi {
 public:
  UpdatesUi(UpdatesWiring w, UpdateHooks hooks) : w_(std::move(w)), hooks_(std::move(hooks)) {}

  // The update layer's calls; tests replace parts before Build.
  UpdateHooks& Hooks() { return hooks_; }

  // The model (once) and the automatic installation's switch; the banner
  // stays hidden until there is something to say (UI thread).
  void Build();
  // Background task: the report of the last update, then a check 20 s after
  // the start and every 12 hours, until the application's context ends.
  void Loop();
  // "Check for updates": one check (background task).
  void CheckNow();
  // Banner, card and tray in line with the update state (UI thread).
  void Refresh();
  // Installs the known release: the banner's "Update now", the card's
  // button, the tray item (UI thread).
  void Update();
  void DrawBanner();
  void DrawCard();

  // What the tray shows: a newer release, an update under way (any thread).
  model::UpdateView Tray() const;
  // The model's status line and whether it is busy (any thread).
  std::string StatusText() const;
  bool Busy() const;
  // What the window shows (UI thread).
  const model::UpdateBanner& Banner() const { return banner_; }
  const model::UpdatesCard& Card() const { return card_; }

 private:
  // One check, which the model has already counted as under way
  // (background task).
  void runCheck();
  // The model has started an installation: the window shows and the
  // download runs (UI thread).
  void beginInstall();
  // Download, verification and hand-over, then the quit (background task).
  void installUpdate(const update::Release& release);

  UpdatesWiring w_;
  UpdateHooks hooks_;

  mutable std::mutex mu_;
  std::unique_ptr<model::Updates> model_;  // guarded by mu_
  // Whether this copy installs updates by itself has been asked (on Linux
  // the package manager answers; that waits for the first check).
  bool can_apply_known_ = false;  // guarded by mu_
  double fraction_ = -1;          // share of the download done, below 0 while not known; guarded by mu_
  model::UpdateView tray_;        // guarded by mu_

  // UI thread: what the window shows, as Refresh left it.
  model::UpdateBanner banner_;
  model::UpdatesCard card_;
  double shown_fraction_ = -1;
  bool busy_ = false;
  model::Toggle auto_install_;
};

}  // namespace nimbrel::ui
