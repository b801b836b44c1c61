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

// The update state of the application. `model` and `fraction` are guarded by
// App::updMu; the rest belongs to the UI thread.
struct UpdatesUi {
  std::unique_ptr<model::Updates> model;
  // Whether this copy installs updates by itself has been asked (on Linux
  // the package manager answers; that waits for the first check).
  bool can_apply_known = false;
  double fraction = -1;  // share of the download done; below 0 while not known

  // What the window shows, as refreshUpdateUI left it.
  model::UpdateBanner banner;
  model::UpdatesCard card;
  double shown_fraction = -1;
  bool busy = false;
  model::Toggle auto_install;
};

}  // namespace nimbrel::ui
