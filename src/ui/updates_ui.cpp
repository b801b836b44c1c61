// The update checks, the banner, the updates card, the tray's update item and
// the installation. Checks and downloads run on background tasks and change
// the update model only under the flow's lock; what the window and the tray
// show is copied from the model on the UI thread (Refresh).
#include "ui/updates_ui.h"

#include <algorithm>
#include <charconv>

#include "base/paths.h"
#include "imgui.h"
#include "ui/toolkit/toolkit.h"
#include "ui/toolkit/widgets.h"

namespace nimbrel::ui {
namespace {

using model::UpdateAction;
using namespace std::chrono_literals;

// Each check runs on its own context derived from the window's, cut off after this long and
// released as soon as the check returns.
constexpr auto kCheckTimeout = 30s;
constexpr std::string_view kAutoTitle = "Install updates automatically";
constexpr std::string_view kAutoDescription =
    "A new version is downloaded, checked against its published checksum and installed by itself; Nimbrel restarts "
    "and your drives come back. Off: you are told and choose when.";
// The banner's translucent violet.
constexpr model::Colour kBannerFill{108, 92, 255, 34};

}  // namespace

// Accepts "FIRST,EVERY" in whole seconds, both at least 1: "60,3600" gives a first check after 60
// s and then one every 3600 s. Because from_chars must consume each part entirely, "60", "60,0",
// "60, 5", "60,5s" and "1,2,3" all give nullopt.
std::optional<std::pair<std::chrono::seconds, std::chrono::seconds>> ParseUpdateSchedule(std::string_view text) {
  const size_t comma = text.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  auto number = [](std::string_view t) -> std::optional<long> {
    long v = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec != std::errc() || end != t.data() + t.size() || v < 1) return std::nullopt;
    return v;
  };
  auto first = number(text.substr(0, comma));
  auto every = number(text.substr(comma + 1));
  if (!first || !every) return std::nullopt;
  return std::make_pair(std::chrono::seconds(*first), std::chrono::seconds(*every));
}

// Wires every hook to the update library; the schedule variable overrides first_check and interval
// only when it parses, otherwise both keep the values UpdateHooks starts with.
UpdateHooks UpdateHooks::System() {
  UpdateHooks h;
  h.check = [](const Context& ctx, std::string_view current) { return update::Check(ctx, current); };
  h.download = [](const Context& ctx, const update::Release& r, const std::filesystem::path& folder,
                  const update::Progress& progress) { return update::Download(ctx, r, folder, progress); };
  h.apply = [](const std::filesystem::path& file, const update::Release& r, Logger& logger) {
    return update::Apply(file, r, logger);
  };
  h.folder = update::DownloadFolder;
  h.can_apply = update::CanApply;
  h.outcome = [](std::string_view current) { return update::Outcome(current); };
  h.held_back = update::HeldBack;
  h.open_url = tk::OpenURL;
  if (auto text = Getenv("NIMBREL_UPDATE_SCHEDULE"); text && !text->empty()) {
    if (auto schedule = ParseUpdateSchedule(*text)) {
      h.first_check = schedule->first;
      h.interval = schedule->second;
    }
  }
  return h;
}

// The model is created only on the first Build, so a later Build keeps its state; the toggle is
// rebuilt from the saved setting each time.
void UpdatesUi::Build() {
  const bool auto_install = w_.auto_install();
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!model_) {
      model::Updates::Options o;
      o.version = w_.version;
      o.feed_host = update::FeedHost();
      o.auto_install = auto_install;
      o.first_check = hooks_.first_check;
      o.interval = hooks_.interval;
      model_ = std::make_unique<model::Updates>(o, hooks_.clock->Now());
    }
  }
  auto_install_ = model::Toggle(auto_install);
  // A failed save is shown, but the model is still switched. Refresh runs only after the lock is
  // released because it takes the same non-recursive mutex.
  auto_install_.OnChanged = [this](bool on) {
    if (Status saved = w_.save_auto_install(on); !saved) w_.show_error(saved.error());
    UpdateAction next;
    {
      std::lock_guard<std::mutex> lock(mu_);
      next = model_->AutoInstallSwitched(on);
    }
    Refresh();
    if (next == UpdateAction::kCheck) w_.go([this] { runCheck(); });
  };
  Refresh();
}

// Runs on a background task and does nothing if Build has not created the model. The previous
// update's outcome and any held-back release are handed to the model once, before the scheduling
// loop starts.
void UpdatesUi::Loop() {
  if (!model_) return;
  // The report of the update before this start, once.
  if (auto report = hooks_.outcome ? hooks_.outcome(w_.version) : std::nullopt) {
    w_.log->Info("update outcome", {{"ok", report->ok}, {"msg", report->message}});
    {
      std::lock_guard<std::mutex> lock(mu_);
      model_->Started(report);
    }
    w_.on_ui([this] { Refresh(); });
  }
  // A release whose hand-over failed or was declined is not installed
  // automatically again: the restarted copy would hand it over once more.
  if (auto held = hooks_.held_back ? hooks_.held_back(w_.version) : std::nullopt) {
    w_.log->Info("update held back from automatic installation", {{"version", *held}});
    std::lock_guard<std::mutex> lock(mu_);
    model_->HoldBack(held);
  }
  while (!w_.ctx.Err()) {
    const Clock::TimePoint now = hooks_.clock->Now();
    UpdateAction action;
    Clock::TimePoint next;
    {
      std::lock_guard<std::mutex> lock(mu_);
      action = model_->Tick(now);
      next = model_->NextCheck();
    }
    // A check runs inline on this task; continue then ticks again at once, so the next decision
    // sees the check's result.
    if (action == UpdateAction::kCheck) {
      runCheck();
      continue;
    }
    // While a requested check stands in for the scheduled one, the loop
    // looks again shortly after.
    Clock::Duration wait = next - hooks_.clock->Now();
    // If Tick returned nothing while NextCheck is already past, the wait would be zero or
    // negative; the 250 ms floor keeps the loop from spinning. Sleep returns false once the
    // context ends, which ends the loop.
    if (wait < 250ms) wait = 250ms;
    if (!hooks_.clock->Sleep(w_.ctx, wait)) break;
  }
}

// Called on a task from the card's button; without a model nothing happens.
void UpdatesUi::CheckNow() {
  UpdateAction action;
  {
    std::lock_guard<std::mutex> lock(mu_);
    action = model_ ? model_->CheckRequested() : UpdateAction::kNone;
  }
  if (action == UpdateAction::kCheck) runCheck();
}

void UpdatesUi::runCheck() {
  // Whether this copy installs updates by itself runs a program on Linux
  // (dpkg -S), so it is asked here, on the check's task, and not on the
  // window's way to its first frame. Only a found release needs it.
  bool known;
  {
    std::lock_guard<std::mutex> lock(mu_);
    known = can_apply_known_;
  }
  if (!known) {
    const bool can = hooks_.can_apply ? hooks_.can_apply() : false;
    std::lock_guard<std::mutex> lock(mu_);
    model_->SetCanApply(can);
    can_apply_known_ = true;
  }
  auto [check_ctx, cancel] = WithTimeout(w_.ctx, kCheckTimeout);
  auto result = hooks_.check(check_ctx, w_.version);
  cancel();
  UpdateAction next;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The model receives the result in every case: an error, no release, or a release.
    next = model_->CheckDone(hooks_.clock->Now(), result);
  }
  if (!result) {
    w_.log->Warn("update check", {{"err", result.error()}});
  } else if (*result) {
    w_.log->Info("update available", {{"version", (*result)->Version}});
  }
  w_.on_ui([this] { Refresh(); });
  // The install goes to the UI thread, since beginInstall refreshes the view and shows the window.
  if (next == UpdateAction::kDownload) {
    w_.log->Info("installing the update automatically", {{"version", (*result)->Version}});
    w_.on_ui([this] { beginInstall(); });
  }
}

// Copies the model's view under the lock into fields that the drawing code reads without locking.
// Because shown_fraction_ is -1 whenever the model is not busy, the progress bar stays hidden.
void UpdatesUi::Refresh() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!model_) return;
    banner_ = model_->Banner();
    card_ = model_->Card();
    busy_ = model_->Busy();
    shown_fraction_ = busy_ ? fraction_ : -1;
    tray_ = model_->Tray();
  }
  w_.tray_changed();
  w_.redraw();
}

// The model chooses between opening the download page and downloading; any other answer does
// nothing.
void UpdatesUi::Update() {
  UpdateAction action;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!model_) return;
    action = model_->UpdateRequested(hooks_.clock->Now());
  }
  if (action == UpdateAction::kOpenDownloadPage) {
    if (Status st = hooks_.open_url(update::kDownloadPage); !st) w_.show_error(st.error());
    return;
  }
  if (action == UpdateAction::kDownload) beginInstall();
}

// The fraction is reset so that no stale progress is drawn before the first progress report. The
// window is shown even when no release is known.
void UpdatesUi::beginInstall() {
  std::optional<update::Release> release;
  {
    std::lock_guard<std::mutex> lock(mu_);
    release = model_->Known();
    fraction_ = -1;
  }
  Refresh();
  w_.show_window();
  if (!release) return;
  w_.go([this, r = *release] { installUpdate(r); });
}

// The steps run in order: folder, download with progress, Verified, apply, HandedOver, a wait,
// then quit. Any failure goes through failed, which records the message in the model, clears the
// fraction and refreshes.
void UpdatesUi::installUpdate(const update::Release& release) {
  auto failed = [&](const Error& err) {
    w_.log->Error("update failed", {{"version", release.Version}, {"err", err}});
    {
      std::lock_guard<std::mutex> lock(mu_);
      model_->Failed(err.Message());
      fraction_ = -1;
    }
    w_.on_ui([this] { Refresh(); });
  };
  auto folder = hooks_.folder();
  if (!folder) return failed(folder.error());
  // The model decides whether a report changes what is shown. 25 of 100 bytes gives 0.25; a total
  // of 0 gives -1, an unknown fraction.
  auto progress = [this](int64_t done, int64_t total) {
    bool changed;
    {
      std::lock_guard<std::mutex> lock(mu_);
      changed = model_->Progress(hooks_.clock->Now(), done, total);
      if (changed) fraction_ = total > 0 ? static_cast<double>(done) / static_cast<double>(total) : -1;
    }
    if (changed) w_.on_ui([this] { Refresh(); });
  };
  auto file = hooks_.download(w_.ctx, release, *folder, progress);
  if (!file) return failed(file.error());
  {
    std::lock_guard<std::mutex> lock(mu_);
    (void)model_->Verified();
    fraction_ = -1;
  }
  w_.on_ui([this] { Refresh(); });
  w_.log->Info("update downloaded and verified", {{"file", PathText(*file)}, {"version", release.Version}});
  if (Status st = hooks_.apply(*file, release, *w_.log); !st) return failed(st.error());
  {
    std::lock_guard<std::mutex> lock(mu_);
    model_->HandedOver(hooks_.clock->Now());
  }
  // The hand-over waits for this process to end.
  if (!hooks_.clock->Sleep(w_.ctx, model::kQuitDelay)) return;
  w_.on_ui([this] { w_.quit(); });
}

// Returns the copy made by the last Refresh. StatusText and Busy ask the model itself instead.
model::UpdateView UpdatesUi::Tray() const {
  std::lock_guard<std::mutex> lock(mu_);
  return tray_;
}

std::string UpdatesUi::StatusText() const {
  std::lock_guard<std::mutex> lock(mu_);
  return model_ ? model_->StatusText() : std::string();
}

bool UpdatesUi::Busy() const {
  std::lock_guard<std::mutex> lock(mu_);
  return model_ && model_->Busy();
}

// ---- Drawing ----

void UpdatesUi::DrawBanner() {
  // Draws from the banner_ copy, so the lock is not taken for each frame.
  const model::UpdateBanner& b = banner_;
  if (!b.shown) return;
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  const float width = ImGui::GetContentRegionAvail().x;
  const float height = tk::U(52);
  tk::FillRoundRect(origin, ImVec2(origin.x + width, origin.y + height), 0, kBannerFill);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(tk::U(16), tk::U(10)));
  ImGui::BeginChild(
      "##banner", ImVec2(width, height), false,
      ImGuiWindowFlags_AlwaysUseWindowPadding | ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoBackground);
  ImGui::PopStyleVar();
  const float line_y = ImGui::GetCursorPosY();
  const float button_h = ImGui::GetFrameHeight();
  const float text_y = line_y + (button_h - ImGui::GetTextLineHeight()) / 2;
  ImGui::SetCursorPosY(text_y);
  tk::Label(tk::Icon("info"), tk::kBold);
  ImGui::SameLine(0, tk::U(8));
  ImGui::SetCursorPosY(text_y);
  // The buttons keep their place at the right; the text is cut before them.
  const ImGuiStyle& style = ImGui::GetStyle();
  auto buttonWidth = [&](std::string_view text, bool icon) {
    return ImGui::CalcTextSize(text.data(), text.data() + text.size()).x + style.FramePadding.x * 2 +
           (icon ? tk::U(26) : 0);
  };
  // Room reserved for the buttons: the text width plus frame padding for each button, 26 units
  // more for the download icon and an 8-unit gap when "Update now" is shown.
  const float buttons = (b.update_now ? buttonWidth("Update now", true) + tk::U(8) : 0) + buttonWidth("Later", false);
  const float right = ImGui::GetWindowContentRegionMax().x;
  // The label gets the width from the cursor to the buttons, less a 16-unit margin, divided by
  // tk::U(1).
  tk::FitLabel(b.text, tk::kBold, (right - buttons - ImGui::GetCursorPosX() - tk::U(16)) / tk::U(1));
  ImGui::SameLine(0, 0);
  // max keeps the buttons after the text if the label ended further right than their place.
  ImGui::SetCursorPosX(std::max(ImGui::GetCursorPosX(), right - buttons - tk::U(4)));
  ImGui::SetCursorPosY(line_y);
  if (b.update_now) {
    if (tk::Button("Update now", "download", model::Importance::kHigh)) Update();
    ImGui::SameLine(0, tk::U(8));
  }
  // As with the toggle, Refresh is called only after the lock is released.
  if (tk::Button("Later")) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      model_->Later();
    }
    Refresh();
  }
  ImGui::EndChild();
}

void UpdatesUi::DrawCard() {
  const model::UpdatesCard& c = card_;
  tk::Card([&] {
    tk::Label("Updates", tk::kSubHeading);
    tk::WrappedLabel(c.version_line, tk::kCaption);
    tk::WrappedLabel(c.status, tk::kCaption);
    // The bar appears only while busy and with a known fraction.
    if (busy_ && shown_fraction_ >= 0) {
      tk::VSpace(2);
      tk::ProgressBar(shown_fraction_);
    }
    tk::VSpace(4);
    if (c.update_shown) {
      if (tk::Button(c.update_text, "download", model::Importance::kHigh, 0, c.update_enabled)) Update();
      ImGui::SameLine(0, tk::U(8));
    }
    if (tk::Button("Check for updates", "refresh", model::Importance::kMedium, 0, c.check_enabled)) {
      // The check runs on a task because it waits on the network and may run a program on its
      // first call.
      w_.go([this] { CheckNow(); });
    }
    tk::VSpace(4);
    tk::ToggleRow(kAutoTitle, kAutoDescription, "auto-update", auto_install_);
  });
}

}  // namespace nimbrel::ui
