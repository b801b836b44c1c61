// The drives page: a card per drive with its picture, name, account, source
// and live status, and the buttons that act on it; the demo drive; removing
// a drive.
#include "ui/drives.h"

#include <algorithm>
#include <cmath>

#include "base/wording.h"
#include "imgui.h"
#include "rclone/rclone.h"
#include "ui/app.h"

namespace nimbrel::ui {

namespace {

model::Colour dotColour(int status) {
  auto c = icons::StatusColour(status);
  if (!c) c = icons::StatusColour(icons::kStatusStarting);
  if (!c) return {160, 160, 160, 255};
  return {c->r, c->g, c->b, 255};
}

// What a card's picture shows; drives that look alike share one picture.
std::string pictureKey(const config::Profile& p, int status) {
  return "drive-96:" + p.Icon + "\x1F" + p.Colour + "\x1F" + p.IconFile + "\x1F" + std::to_string(status);
}

// Keeps a size measured in this frame for the next one; true when it moved,
// so that the frame is drawn again with it before anyone clicks on the old
// layout.
bool keepMeasure(ImGuiStorage* st, ImGuiID key, float value) {
  const float old = st->GetFloat(key, -1);
  st->SetFloat(key, value);
  return old < 0 || std::abs(old - value) >= 0.5f;
}

}  // namespace

void App::buildDrivesPage() {
  pages["drives"] = {[this] { drawDrives(); }};
  refreshDrives();
}

// Microseconds since `start`, for the page's timings in the debug log.
static int64_t microsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
}

void App::refreshDrives() {
  const auto started = std::chrono::steady_clock::now();
  const health::State state = mon ? mon->State() : health::State::kStarting;
  setNetwork(state);
  const int health_status = model::TrayStatusFor(static_cast<int>(state));
  const std::string state_name = health::String(state);
  const Wording& words = Words();

  std::vector<DriveCard> cards;
  std::map<std::string, icons::Picture> pictures;
  {
    std::lock_guard<std::mutex> lock(mu);
    const bool service = hooks.service_installed();
    if (cfg.Profiles) {
      cards.reserve(cfg.Profiles->size());
      for (const config::Profile& p : *cfg.Profiles) {
        model::StatusInput in;
        auto b = busy.find(p.Label);
        in.busy = b != busy.end() && b->second;
        if (auto s = sess.find(p.Label); s != sess.end()) {
          if (s->second->wmount) {
            in.mounted_at = s->second->wmount->Dir();
          } else {
            in.mounted_at = mount::MountPoint(p).value_or("");
          }
        }
        if (service && !in.busy && !in.mounted_at) {
          if (auto mp = mount::MountPoint(p)) {
            in.mount_point = *mp;
            in.service_mounted = hooks.is_mount_point(*mp);
          }
        }
        if (auto e = lastErr.find(p.Label); e != lastErr.end()) in.last_error = e->second;
        in.retry_planned = retryAt.contains(p.Label);
        in.service_installed = service;
        in.health_status = health_status;
        in.state_name = state_name;
        in.hide_sidebar_entries = cfg.HideExplorerEntries;
        in.in_sidebar = words.in_sidebar;
        in.mounted_by_service = words.mounted_by_service;

        DriveCard card;
        card.record = p;
        card.account = model::AccountText(cfg, p);
        card.source = model::SourceText(p);
        card.status = model::StatusOf(in);
        card.picture_key = pictureKey(p, card.status.dot);
        // Pictures are drawn again only when what they show changed.
        if (!pictures.contains(card.picture_key)) {
          auto old = drivesBox.pictures.find(card.picture_key);
          pictures[card.picture_key] = old != drivesBox.pictures.end()
                                           ? std::move(old->second)
                                           : profileImage(card.status.dot, 96, p).Straight();
        }
        cards.push_back(std::move(card));
      }
    }
  }
  drivesBox.pictures = std::move(pictures);
  for (DriveCard& c : cards) c.picture = &drivesBox.pictures[c.picture_key];
  drivesBox.cards = std::move(cards);
  ++drivesBox.rebuilds;
  refreshWelcomeNav();
  // The accounts' drive counts follow the drives.
  refreshAccounts();
  if (fy) fy->Redraw();
  if (log->Enabled(Level::kDebug)) {
    log->Debug("drives page rebuilt",
               {{"drives", static_cast<int64_t>(drivesBox.cards.size())}, {"took_us", microsSince(started)}});
  }
}

void App::addDemo() {
  const config::Profile demo = model::DemoDrive();
  bool exists = false;
  Status saved;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (cfg.Profiles) {
      exists = std::any_of(cfg.Profiles->begin(), cfg.Profiles->end(),
                           [&](const config::Profile& p) { return p.Label == demo.Label; });
    }
    if (!exists) {
      if (!cfg.Profiles) cfg.Profiles.emplace();
      cfg.Profiles->push_back(demo);
      saved = config::Save(cfg);
    }
  }
  if (exists) {
    showError(Error("the demo drive already exists"));
    return;
  }
  if (!saved) showError(saved.error());
  refreshDrives();
  go([this, demo] { startSession(false, demo); });
}

void App::removeDrive(const config::Profile& record) {
  stopSessionByLabel(record.Label);
  if (record.Backend == "rclone" && !record.Remote.empty() && record.Account.empty()) {
    auto [rc_ctx, cancel] = WithTimeout(ctx, std::chrono::seconds(30));
    if (Status st = rclone::DeleteRemote(rc_ctx, record.Remote); !st) log->Warn("remove remote", {{"err", st.error()}});
    cancel();
  }
  onUi([this, record] {
    Status saved;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (cfg.Profiles) std::erase_if(*cfg.Profiles, [&](const config::Profile& p) { return p.Label == record.Label; });
      model::ForgetDrive(marks(), record.Label);
      saved = config::Save(cfg);
    }
    if (!saved) showError(saved.error());
    refreshDrives();
  });
}

// ---- Drawing ----

void App::drawDrives() {
  const auto started = std::chrono::steady_clock::now();
  const Wording& words = Words();
  bool moved = false;
  tk::Page(
      [&] {
        const float y0 = ImGui::GetCursorPosY();
        tk::PageHeader("Drives", words.drives_subtitle);
        const float header_h = ImGui::GetCursorPosY() - y0;
        // "Add drive" at the header's trailing edge, centred on it.
        ImGuiStorage* st = ImGui::GetStateStorage();
        const ImGuiID key = ImGui::GetID("##add-width");
        const float w = st->GetFloat(key, tk::U(120));
        ImGui::SameLine();
        ImGui::SetCursorPosX(std::max(ImGui::GetCursorPosX(), ImGui::GetWindowContentRegionMax().x - tk::U(32) - w));
        ImGui::SetCursorPosY(y0 + std::max(0.f, (header_h - tk::U(36)) / 2));
        if (tk::Button("Add drive", "add", model::Importance::kHigh)) navigate(model::kAdd);
        moved |= keepMeasure(st, key, ImGui::GetItemRectSize().x);
      },
      [&] {
        if (drivesBox.cards.empty()) {
          tk::Card([&] {
            tk::Label("No drives yet", tk::kSubHeading);
            tk::WrappedLabel(words.drives_empty_note, tk::kCaption);
          });
          return;
        }
        // Cards act on copies: a button may rebuild the list underneath.
        std::vector<std::function<void()>> actions;
        for (const DriveCard& card : drivesBox.cards) {
          ImGui::PushID(card.record.Label.c_str());
          tk::Card([&] {
            const float top = ImGui::GetCursorPosY();
            ImGuiStorage* st = ImGui::GetStateStorage();
            const ImGuiID height_key = ImGui::GetID("##middle-height");
            const float middle_h = st->GetFloat(height_key, tk::U(60));
            // The picture, centred on the middle block.
            ImGui::SetCursorPosY(top + std::max(0.f, (middle_h - tk::U(44)) / 2));
            if (card.picture) {
              tk::Picture(card.picture_key, card.picture->width, card.picture->height, card.picture->pixels.data(), 44);
            }
            ImGui::SameLine(0, tk::U(14));
            ImGui::SetCursorPosY(top);
            // The texts wrap before the buttons (as wide as last frame).
            const ImGuiID width_key = ImGui::GetID("##buttons-width");
            const float buttons_w = st->GetFloat(width_key, tk::U(200));
            const float right = ImGui::GetContentRegionMax().x;
            ImGui::PushTextWrapPos(std::max(ImGui::GetCursorPosX() + tk::U(120), right - buttons_w - tk::U(20)));
            ImGui::BeginGroup();
            tk::RichText name{{{card.record.Label, tk::kBold}}};
            if (!card.account.empty()) name.segments.push_back({"   " + card.account, tk::kCaption});
            tk::DrawRichText(name);
            tk::Label(card.source, tk::kCaption);
            const ImVec2 pos = ImGui::GetCursorScreenPos();
            const float line = tk::U(20);
            tk::FillCircle(ImVec2(pos.x + tk::U(5), pos.y + line / 2), tk::U(5), dotColour(card.status.dot));
            ImGui::SetCursorScreenPos(ImVec2(pos.x + tk::U(16), pos.y + (line - tk::U(model::kCaptionSize)) / 2 - 1));
            tk::Label(card.status.text, tk::kCaption);
            ImGui::EndGroup();
            ImGui::PopTextWrapPos();
            moved |= keepMeasure(st, height_key, ImGui::GetItemRectSize().y);

            // The buttons at the trailing edge, centred.
            ImGui::SameLine();
            ImGui::SetCursorPosX(std::max(ImGui::GetCursorPosX() + tk::U(10), right - buttons_w));
            ImGui::SetCursorPosY(top + std::max(0.f, (middle_h - tk::U(36)) / 2));
            ImGui::BeginGroup();
            const config::Profile record = card.record;
            // Each button is also recorded under "<what>:<label>" so that a
            // window test tells the cards' buttons apart.
            auto recordFor = [&](std::string_view what) {
              tk::RecordWidget("button", std::string(what) + ":" + record.Label, "");
            };
            bool first = true;
            for (model::CardButton b : card.status.buttons) {
              if (!first) ImGui::SameLine(0, tk::U(8));
              first = false;
              switch (b) {
                case model::CardButton::kMounting:
                  tk::Button("Mounting\xE2\x80\xA6", {}, model::Importance::kMedium, 0, false);
                  break;
                case model::CardButton::kUnmount:
                  if (tk::Button("Unmount", "stop")) {
                    actions.push_back([this, record] { go([this, record] { stopSessionByLabel(record.Label); }); });
                  }
                  recordFor("unmount");
                  break;
                case model::CardButton::kRemount:
                  if (tk::Button("Re-mount", "refresh", model::Importance::kHigh)) {
                    actions.push_back([this, record] {
                      ensureProviderReady([this, record] { go([this, record] { remount(false, record); }); });
                    });
                  }
                  recordFor("remount");
                  break;
                case model::CardButton::kForget:
                  if (tk::Button("Forget", "delete")) {
                    actions.push_back([this, record] { go([this, record] { removeDrive(record); }); });
                  }
                  recordFor("forget");
                  break;
                case model::CardButton::kSettings:
                  if (tk::Button("", "settings", model::Importance::kLow)) {
                    actions.push_back([this, record] { driveSettings(record); });
                  }
                  recordFor("settings");
                  break;
              }
            }
            ImGui::EndGroup();
            moved |= keepMeasure(st, width_key, ImGui::GetItemRectSize().x);
          });
          ImGui::PopID();
          tk::VSpace(6);
        }
        for (auto& a : actions) a();
      },
      [&] {
        if (tk::Button("Add demo drive (no account needed)", {}, model::Importance::kLow)) addDemo();
      });
  if (moved && fy) fy->Redraw();
  if (log->Enabled(Level::kDebug)) log->Debug("drives page drawn", {{"took_us", microsSince(started)}});
}

}  // namespace nimbrel::ui
