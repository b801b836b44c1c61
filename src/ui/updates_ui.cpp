// The update checks, the banner, the updates card, the tray's update item and
// the installation. Checks and downloads run on background tasks and change
// the update model only under updMu; what the window and the tray show is
// copied from the model on the UI thread (refreshUpdateUI).
#include "ui/updates_ui.h"

#include <algorithm>
#include <charconv>

#include "base/paths.h"
#include "imgui.h"
#include "ui/app.h"

namespace nimbrel::ui {
namespace {

using model::UpdateAction;
using namespace std::chrono_literals;

constexpr auto kCheckTimeout = 30s;
constexpr std::string_view kAutoTitle = "Install updates automatically";
constexpr std::string_view kAutoDescription =
    "A new version is downloaded, checked against its published checksum and installed by itself; Nimbrel restarts "
    "and your drives come back. Off: you are told and choose when.";
// The banner's translucent violet.
constexpr model::Colour kBannerFill{108, 92, 255, 34};

}  // namespace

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

void App::buildBanner() {
  bool auto_install;
  {
    std::lock_guard<std::mutex> lock(mu);
    auto_install = !cfg.NoAutoUpdate;
  }
  {
    std::lock_guard<std::mutex> lock(updMu);
    if (!updBox.model) {
      model::Updates::Options o;
      o.version = version;
      o.feed_host = update::FeedHost();
      o.auto_install = auto_install;
      o.first_check = updHooks.first_check;
      o.interval = updHooks.interval;
      updBox.model = std::make_unique<model::Updates>(o, updHooks.clock->Now());
    }
  }
  updBox.auto_install = model::Toggle(auto_install);
  updBox.auto_install.OnChanged = [this](bool on) {
    Status saved;
    {
      std::lock_guard<std::mutex> lock(mu);
      cfg.NoAutoUpdate = !on;
      saved = config::Save(cfg);
    }
    if (!saved) showError(saved.error());
    UpdateAction next;
    {
      std::lock_guard<std::mutex> lock(updMu);
      next = updBox.model->AutoInstallSwitched(on);
    }
    refreshUpdateUI();
    if (next == UpdateAction::kCheck) go([this] { runCheck(); });
  };
  refreshUpdateUI();
}

void App::updateLoop() {
  if (!updBox.model) return;
  // The report of the update before this start, once.
  if (auto report = updHooks.outcome ? updHooks.outcome(version) : std::nullopt) {
    log->Info("update outcome", {{"ok", report->ok}, {"msg", report->message}});
    {
      std::lock_guard<std::mutex> lock(updMu);
      updBox.model->Started(report);
    }
    onUi([this] { refreshUpdateUI(); });
  }
  // A release whose hand-over failed or was declined is not installed
  // automatically again: the restarted copy would hand it over once more.
  if (auto held = updHooks.held_back ? updHooks.held_back(version) : std::nullopt) {
    log->Info("update held back from automatic installation", {{"version", *held}});
    std::lock_guard<std::mutex> lock(updMu);
    updBox.model->HoldBack(held);
  }
  while (!ctx.Err()) {
    const Clock::TimePoint now = updHooks.clock->Now();
    UpdateAction action;
    Clock::TimePoint next;
    {
      std::lock_guard<std::mutex> lock(updMu);
      action = updBox.model->Tick(now);
      next = updBox.model->NextCheck();
    }
    if (action == UpdateAction::kCheck) {
      runCheck();
      continue;
    }
    // While a requested check stands in for the scheduled one, the loop
    // looks again shortly after.
    Clock::Duration wait = next - updHooks.clock->Now();
    if (wait < 250ms) wait = 250ms;
    if (!updHooks.clock->Sleep(ctx, wait)) break;
  }
}

void App::checkForUpdates() {
  UpdateAction action;
  {
    std::lock_guard<std::mutex> lock(updMu);
    action = updBox.model ? updBox.model->CheckRequested() : UpdateAction::kNone;
  }
  if (action == UpdateAction::kCheck) runCheck();
}

void App::runCheck() {
  // Whether this copy installs updates by itself runs a program on Linux
  // (dpkg -S), so it is asked here, on the check's task, and not on the
  // window's way to its first frame. Only a found release needs it.
  bool known;
  {
    std::lock_guard<std::mutex> lock(updMu);
    known = updBox.can_apply_known;
  }
  if (!known) {
    const bool can = updHooks.can_apply ? updHooks.can_apply() : false;
    std::lock_guard<std::mutex> lock(updMu);
    updBox.model->SetCanApply(can);
    updBox.can_apply_known = true;
  }
  auto [check_ctx, cancel] = WithTimeout(ctx, kCheckTimeout);
  auto result = updHooks.check(check_ctx, version);
  cancel();
  UpdateAction next;
  {
    std::lock_guard<std::mutex> lock(updMu);
    next = updBox.model->CheckDone(updHooks.clock->Now(), result);
  }
  if (!result) {
    log->Warn("update check", {{"err", result.error()}});
  } else if (*result) {
    log->Info("update available", {{"version", (*result)->Version}});
  }
  onUi([this] { refreshUpdateUI(); });
  if (next == UpdateAction::kDownload) {
    log->Info("installing the update automatically", {{"version", (*result)->Version}});
    onUi([this] { beginInstall(); });
  }
}

void App::refreshUpdateUI() {
  model::UpdateView tray;
  {
    std::lock_guard<std::mutex> lock(updMu);
    if (!updBox.model) return;
    updBox.banner = updBox.model->Banner();
    updBox.card = updBox.model->Card();
    updBox.busy = updBox.model->Busy();
    updBox.shown_fraction = updBox.busy ? updBox.fraction : -1;
    tray = updBox.model->Tray();
    upd.release = tray.release;
    upd.running = tray.running;
  }
  buildTray();
  if (fy) fy->Redraw();
}

void App::runUpdate() {
  UpdateAction action;
  {
    std::lock_guard<std::mutex> lock(updMu);
    if (!updBox.model) return;
    action = updBox.model->UpdateRequested(updHooks.clock->Now());
  }
  if (action == UpdateAction::kOpenDownloadPage) {
    if (Status st = updHooks.open_url(update::kDownloadPage); !st) showError(st.error());
    return;
  }
  if (action == UpdateAction::kDownload) beginInstall();
}

void App::beginInstall() {
  std::optional<update::Release> release;
  {
    std::lock_guard<std::mutex> lock(updMu);
    release = updBox.model->Known();
    updBox.fraction = -1;
  }
  refreshUpdateUI();
  showWindow();
  if (!release) return;
  go([this, r = *release] { installUpdate(r); });
}

void App::installUpdate(const update::Release& release) {
  auto failed = [&](const Error& err) {
    log->Error("update failed", {{"version", release.Version}, {"err", err}});
    {
      std::lock_guard<std::mutex> lock(updMu);
      updBox.model->Failed(err.Message());
      updBox.fraction = -1;
    }
    onUi([this] { refreshUpdateUI(); });
  };
  auto folder = updHooks.folder();
  if (!folder) return failed(folder.error());
  auto progress = [this](int64_t done, int64_t total) {
    bool changed;
    {
      std::lock_guard<std::mutex> lock(updMu);
      changed = updBox.model->Progress(updHooks.clock->Now(), done, total);
      if (changed) updBox.fraction = total > 0 ? static_cast<double>(done) / static_cast<double>(total) : -1;
    }
    if (changed) onUi([this] { refreshUpdateUI(); });
  };
  auto file = updHooks.download(ctx, release, *folder, progress);
  if (!file) return failed(file.error());
  {
    std::lock_guard<std::mutex> lock(updMu);
    (void)updBox.model->Verified();
    updBox.fraction = -1;
  }
  onUi([this] { refreshUpdateUI(); });
  log->Info("update downloaded and verified", {{"file", PathText(*file)}, {"version", release.Version}});
  if (Status st = updHooks.apply(*file, release, *log); !st) return failed(st.error());
  {
    std::lock_guard<std::mutex> lock(updMu);
    updBox.model->HandedOver(updHooks.clock->Now());
  }
  // The hand-over waits for this process to end.
  if (!updHooks.clock->Sleep(ctx, model::kQuitDelay)) return;
  onUi([this] {
    shutdown();
    if (fy) fy->Quit();
  });
}

// ---- Drawing ----

void App::drawBanner() {
  const model::UpdateBanner& b = updBox.banner;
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
  const float buttons = (b.update_now ? buttonWidth("Update now", true) + tk::U(8) : 0) + buttonWidth("Later", false);
  const float right = ImGui::GetWindowContentRegionMax().x;
  tk::FitLabel(b.text, tk::kBold, (right - buttons - ImGui::GetCursorPosX() - tk::U(16)) / tk::U(1));
  ImGui::SameLine(0, 0);
  ImGui::SetCursorPosX(std::max(ImGui::GetCursorPosX(), right - buttons - tk::U(4)));
  ImGui::SetCursorPosY(line_y);
  if (b.update_now) {
    if (tk::Button("Update now", "download", model::Importance::kHigh)) runUpdate();
    ImGui::SameLine(0, tk::U(8));
  }
  if (tk::Button("Later")) {
    {
      std::lock_guard<std::mutex> lock(updMu);
      updBox.model->Later();
    }
    refreshUpdateUI();
  }
  ImGui::EndChild();
}

void App::drawUpdatesCard() {
  const model::UpdatesCard& c = updBox.card;
  tk::Card([&] {
    tk::Label("Updates", tk::kSubHeading);
    tk::WrappedLabel(c.version_line, tk::kCaption);
    tk::WrappedLabel(c.status, tk::kCaption);
    if (updBox.busy && updBox.shown_fraction >= 0) {
      tk::VSpace(2);
      tk::ProgressBar(updBox.shown_fraction);
    }
    tk::VSpace(4);
    if (c.update_shown) {
      if (tk::Button(c.update_text, "download", model::Importance::kHigh, 0, c.update_enabled)) runUpdate();
      ImGui::SameLine(0, tk::U(8));
    }
    if (tk::Button("Check for updates", "refresh", model::Importance::kMedium, 0, c.check_enabled)) {
      go([this] { checkForUpdates(); });
    }
    tk::VSpace(4);
    tk::ToggleRow(kAutoTitle, kAutoDescription, "auto-update", updBox.auto_install);
  });
}

}  // namespace nimbrel::ui
