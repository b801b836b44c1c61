// The drives page: a card per drive with its picture, name, account, source
// and live status, and the buttons that act on it (DrivesPage); the demo
// drive and Forget (App).
#include "ui/drives.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "base/wording.h"
#include "imgui.h"
#include "rclone/rclone.h"
#include "ui/app.h"
#include "ui/model/label.h"

namespace nimbrel::ui {

namespace {

// Falls back to the starting status's colour when the status has none, and to opaque grey when
// that is missing too; the alpha is always 255.
model::Colour dotColour(int status) {
  auto c = icons::StatusColour(status);
  if (!c) c = icons::StatusColour(icons::kStatusStarting);
  if (!c) return {160, 160, 160, 255};
  return {c->r, c->g, c->b, 255};
}

// What a card's picture shows; drives that look alike share one picture.
std::string pictureKey(const config::Profile& p, int status) {
  // Every input that changes the drawn picture is in the key, status included, so a drive whose
  // dot turns from starting to mounted gets another key. The separator keeps neighbouring fields
  // apart, so that Icon "ab" with Colour "c" does not give the same key as Icon "a" with Colour
  // "bc".
  return "drive-96:" + p.Icon + "\x1F" + p.Colour + "\x1F" + p.IconFile + "\x1F" + std::to_string(status);
}

// Keeps a size measured in this frame for the next one; true when it moved,
// so that the frame is drawn again with it before anyone clicks on the old
// layout.
bool keepMeasure(ImGuiStorage* st, ImGuiID key, float value) {
  // A stored -1 means nothing was measured yet, so the first frame always counts as moved. Changes
  // under half a unit are ignored: 120 to 120.3 keeps the layout, 120 to 121 asks for another
  // frame.
  const float old = st->GetFloat(key, -1);
  st->SetFloat(key, value);
  return old < 0 || std::abs(old - value) >= 0.5f;
}

}  // namespace

// Registers the page's draw callback, then builds the cards once so the first frame has something
// to draw.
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
  // Without a health monitor the page shows the application as starting.
  const health::State state = mon ? mon->State() : health::State::kStarting;
  DrivesInput in;
  in.health_status = model::TrayStatusFor(static_cast<int>(state));
  in.state_name = health::String(state);
  // What the drive sessions and the watcher found; nothing here looks at a
  // mount place or asks the system about the service.
  SessionsView published = sessions->Published();
  in.views = std::move(published.drives);
  in.service_installed = published.service_installed;
  {
    // The settings are copied under the lock so the rest of the rebuild works on a stable copy
    // without holding it.
    std::lock_guard<std::mutex> lock(mu);
    in.cfg = cfg;
  }
  // Must run before Rebuild: it fills in.own_health, which overrides the app-wide health on each
  // card.
  followServices(in);
  setNetwork(state);
  drivesBox.Rebuild(in,
                    [this](int status, int size, const config::Profile& p) { return profileImage(status, size, p); });
  // The settings page's service switch follows the same finding.
  settingsPage->FollowService(in.service_installed);
  refreshWelcomeNav();
  // The accounts' drive counts follow the drives.
  accounts->RefreshRows();
  if (fy) fy->Redraw();
  // The check skips building the log fields when debug logging is off.
  if (log->Enabled(Level::kDebug)) {
    log->Debug("drives page rebuilt",
               {{"drives", static_cast<int64_t>(drivesBox.cards().size())}, {"took_us", microsSince(started)}});
  }
}

void App::followServices(DrivesInput& in) {
  // The list of watched services is rebuilt on every refresh and stays empty when there are no
  // drives.
  usedServices.clear();
  if (!in.cfg.Profiles) return;
  std::vector<std::string> look_up;
  std::set<std::string> used;
  for (const config::Profile& p : *in.cfg.Profiles) {
    model::DriveService service;
    {
      std::lock_guard<std::mutex> lock(svcMu);
      service = model::ServiceOf(in.cfg, p, s3Endpoints);
      // A drive of another service without a known address is queued for an endpoint lookup. The
      // insert into s3Looking succeeds only for a remote that is not already there, so each remote
      // is queued once, not on every refresh.
      if (service.kind == model::DriveService::Kind::kOther && service.address.empty() &&
          s3Looking.insert(service.remote).second) {
        look_up.push_back(service.remote);
      }
    }
    // Microsoft drives get no entry of their own and follow the app-wide health. Drives with no
    // service count as online. Other services are watched by address and listed once per address.
    // Without a watcher or an address they show as starting.
    switch (service.kind) {
      case model::DriveService::Kind::kMicrosoft:
        break;
      case model::DriveService::Kind::kNone:
        in.own_health[p.Label] = health::State::kOnline;
        break;
      case model::DriveService::Kind::kOther:
        if (services && !service.address.empty()) {
          services->Watch(service.name, service.address);
          in.own_health[p.Label] = services->StateOf(service.address);
          if (used.insert(service.address).second) {
            usedServices.push_back({service.name, service.address, in.own_health[p.Label]});
          }
        } else {
          in.own_health[p.Label] = health::State::kStarting;
        }
        break;
    }
  }
  // The lookups run through go, after svcMu is released. The list is copied into the task.
  if (!look_up.empty()) go([this, look_up] { lookUpS3Endpoints(look_up); });
}

// Builds a new card list and picture map, then swaps both in. Pictures are carried over from the
// previous rebuild by key, so only new looks are rendered at 96 px.
void DrivesPage::Rebuild(const DrivesInput& in, const PictureFn& picture) {
  const Wording& words = Words();
  std::vector<DriveCard> cards;
  std::map<std::string, icons::Picture> pictures;
  if (in.cfg.Profiles) {
    cards.reserve(in.cfg.Profiles->size());
    for (const config::Profile& p : *in.cfg.Profiles) {
      model::StatusInput st;
      DriveView v;
      // A drive with no view from the sessions is shown as stopped with no marks.
      if (auto it = in.views.find(p.Label); it != in.views.end()) v = it->second;
      st.busy = v.state == DriveState::kStarting;
      if (v.state == DriveState::kMounted) st.mounted_at = v.mounted_at;
      // The service's mount point is shown only when the service is installed and the application
      // is neither starting the drive nor has mounted it itself.
      if (in.service_installed && !st.busy && !st.mounted_at) {
        if (auto mp = mount::MountPoint(p)) {
          st.mount_point = *mp;
          st.service_mounted = v.service_mounted;
        }
      }
      st.last_error = v.last_error;
      st.retry_planned = v.retry_at.has_value();
      st.service_installed = in.service_installed;
      st.health_status = in.health_status;
      st.state_name = in.state_name;
      if (auto own = in.own_health.find(p.Label); own != in.own_health.end()) {
        st.health_status = model::TrayStatusFor(static_cast<int>(own->second));
        st.state_name = health::String(own->second);
      }
      st.hide_sidebar_entries = in.cfg.HideExplorerEntries;
      st.in_sidebar = words.in_sidebar;
      st.mounted_by_service = words.mounted_by_service;

      DriveCard card;
      card.record = p;
      card.account = model::AccountText(in.cfg, p);
      card.source = model::SourceText(p);
      card.status = model::StatusOf(st);
      card.picture_key = pictureKey(p, card.status.dot);
      // Cards with the same key share one picture, rendered or carried over only once.
      if (!pictures.contains(card.picture_key)) {
        // Moving out of the old map is harmless because the whole map is replaced just below.
        auto old = pictures_.find(card.picture_key);
        pictures[card.picture_key] =
            old != pictures_.end() ? std::move(old->second) : picture(card.status.dot, 96, p).Straight();
      }
      cards.push_back(std::move(card));
    }
  }
  pictures_ = std::move(pictures);
  // Card picture pointers are taken only once the map is final. They stay valid until the next
  // Rebuild replaces the map.
  for (DriveCard& c : cards) c.picture = &pictures_[c.picture_key];
  cards_ = std::move(cards);
  ++rebuilds_;
}

// Adds the demo drive to the settings, saves them, then starts it in the background. An existing
// label that matches without regard to case stops it with an error.
void App::addDemo() {
  const config::Profile demo = model::DemoDrive();
  bool exists = false;
  Status saved;
  {
    std::lock_guard<std::mutex> lock(mu);
    // Labels are unique without regard to case, as everywhere else.
    if (cfg.Profiles) {
      const std::string folded = model::FoldCase(demo.Label);
      exists = std::any_of(cfg.Profiles->begin(), cfg.Profiles->end(),
                           [&](const config::Profile& p) { return model::FoldCase(p.Label) == folded; });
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
  // The start runs on a background task. A failed save has already been reported and does not
  // prevent the start.
  go([this, demo] { startSession(false, demo); });
}

// Runs on a background task. BeginForget comes first so that no start or retry brings the drive
// back while its remote is deleted. The settings change then happens on the UI thread.
void App::removeDrive(const config::Profile& record) {
  // From here the drive refuses starts, a due retry included; a start under
  // way is overtaken and its mount stopped.
  sessions->BeginForget(record.Label);
  // Only rclone drives with a remote of their own, not tied to an account, own a remote that may
  // be deleted.
  if (record.Backend == "rclone" && !record.Remote.empty() && record.Account.empty()) {
    // A remote another drive record (or an account) still uses stays.
    bool shared = false;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (cfg.Profiles) {
        // The drive's own record is excluded, so only another record using the same remote keeps
        // it.
        for (const config::Profile& p : *cfg.Profiles) shared |= p.Label != record.Label && p.Remote == record.Remote;
      }
      for (const config::Account& a : cfg.Accounts) shared |= a.Remote == record.Remote;
    }
    if (shared) {
      log->Info("remote kept: another drive uses it", {{"label", record.Label}, {"remote", record.Remote}});
    } else {
      // The delete is limited to 30 s under the application's context. cancel releases the
      // timeout's resources.
      auto [rc_ctx, cancel] = WithTimeout(ctx, std::chrono::seconds(30));
      if (Status st = rclone::DeleteRemote(rc_ctx, record.Remote); !st) {
        log->Warn("remove remote", {{"err", st.error()}});
      }
      cancel();
    }
  }
  onUi([this, record] {
    Status saved;
    {
      std::lock_guard<std::mutex> lock(mu);
      // Records are matched here by exact label.
      if (cfg.Profiles) std::erase_if(*cfg.Profiles, [&](const config::Profile& p) { return p.Label == record.Label; });
      saved = config::Save(cfg);
    }
    // EndForget comes after the record is gone from the settings, so the drive's session record is
    // dropped only once nothing can name it.
    sessions->EndForget(record.Label);
    if (!saved) showError(saved.error());
    refreshDrives();
  });
}

// ---- Drawing ----

void App::drawDrives() {
  DrivesActions act;
  // Unmount and Forget block, so they run on background tasks. Re-mount first waits for the
  // provider to be ready.
  act.unmount = [this](const config::Profile& record) { go([this, record] { stopSessionByLabel(record.Label); }); };
  act.remount = [this](const config::Profile& record) {
    ensureProviderReady([this, record] { go([this, record] { remount(false, record); }); });
  };
  act.forget = [this](const config::Profile& record) { go([this, record] { removeDrive(record); }); };
  act.settings = [this](const config::Profile& record) { driveSettings(record); };
  act.add_drive = [this] { navigate(model::kAdd); };
  act.add_demo = [this] { addDemo(); };
  // A layout measure that moved this frame asks for another frame.
  if (drivesBox.Draw(act, *log) && fy) fy->Redraw();
}

// Draws the page and returns true when a remembered size changed. Every button action is run only
// after the page is drawn.
bool DrivesPage::Draw(const DrivesActions& act, Logger& log) {
  const auto started = std::chrono::steady_clock::now();
  const Wording& words = Words();
  bool moved = false;
  // Buttons act after the frame: an action may rebuild the cards.
  std::vector<std::function<void()>> actions_after;
  tk::Page(
      [&] {
        const float y0 = ImGui::GetCursorPosY();
        tk::PageHeader("Drives", words.drives_subtitle);
        const float header_h = ImGui::GetCursorPosY() - y0;
        // "Add drive" at the header's trailing edge, centred on it.
        ImGuiStorage* st = ImGui::GetStateStorage();
        const ImGuiID key = ImGui::GetID("##add-width");
        // The button's width is the one measured last frame, 120 units before the first measure.
        // It is placed 32 units in from the right edge but never left of where the header ended.
        const float w = st->GetFloat(key, tk::U(120));
        ImGui::SameLine();
        ImGui::SetCursorPosX(std::max(ImGui::GetCursorPosX(), ImGui::GetWindowContentRegionMax().x - tk::U(32) - w));
        // Centres the 36-unit button on the header: a 56-unit header puts it 10 units down.
        ImGui::SetCursorPosY(y0 + std::max(0.f, (header_h - tk::U(36)) / 2));
        if (tk::Button("Add drive", "add", model::Importance::kHigh)) actions_after.push_back(act.add_drive);
        moved |= keepMeasure(st, key, ImGui::GetItemRectSize().x);
      },
      [&] {
        if (cards_.empty()) {
          tk::Card([&] {
            tk::Label("No drives yet", tk::kSubHeading);
            tk::WrappedLabel(words.drives_empty_note, tk::kCaption);
          });
          return;
        }
        // Cards act on copies: a button may rebuild the list underneath.
        for (const DriveCard& card : cards_) {
          // The label scopes each card's widget ids and remembered sizes, so cards do not share
          // measures.
          ImGui::PushID(card.record.Label.c_str());
          tk::Card([&] {
            const float top = ImGui::GetCursorPosY();
            ImGuiStorage* st = ImGui::GetStateStorage();
            const ImGuiID height_key = ImGui::GetID("##middle-height");
            // The middle block's height comes from last frame, 60 units at first. The 44-unit
            // picture then sits (60 − 44) / 2 = 8 units down.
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
            // The texts wrap before the buttons, but never less than 120 units past their start.
            ImGui::PushTextWrapPos(std::max(ImGui::GetCursorPosX() + tk::U(120), right - buttons_w - tk::U(20)));
            ImGui::BeginGroup();
            tk::RichText name{{{card.record.Label, tk::kBold}}};
            if (!card.account.empty()) name.segments.push_back({"   " + card.account, tk::kCaption});
            tk::DrawRichText(name);
            tk::Label(card.source, tk::kCaption);
            const ImVec2 pos = ImGui::GetCursorScreenPos();
            const float line = tk::U(20);
            tk::FillCircle(ImVec2(pos.x + tk::U(5), pos.y + line / 2), tk::U(5), dotColour(card.status.dot));
            // Centres the caption on the 20-unit line that holds the status dot.
            ImGui::SetCursorScreenPos(ImVec2(pos.x + tk::U(16), pos.y + (line - tk::U(model::kCaptionSize)) / 2 - 1));
            tk::Label(card.status.text, tk::kCaption);
            ImGui::EndGroup();
            ImGui::PopTextWrapPos();
            moved |= keepMeasure(st, height_key, ImGui::GetItemRectSize().y);

            // The buttons at the trailing edge, centred.
            ImGui::SameLine();
            // The buttons go at the right edge minus last frame's width, but at least 10 units
            // past the texts.
            ImGui::SetCursorPosX(std::max(ImGui::GetCursorPosX() + tk::U(10), right - buttons_w));
            ImGui::SetCursorPosY(top + std::max(0.f, (middle_h - tk::U(36)) / 2));
            ImGui::BeginGroup();
            // The record is copied so a queued action still holds it after an action rebuilds
            // cards_.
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
                  // Shown while the drive starts; no action is queued for it.
                  tk::Button("Mounting\xE2\x80\xA6", {}, model::Importance::kMedium, 0, false);
                  break;
                case model::CardButton::kUnmount:
                  if (tk::Button("Unmount", "stop")) {
                    // act is captured by reference; this is sound only because the queued actions
                    // run before Draw returns.
                    actions_after.push_back([&act, record] { act.unmount(record); });
                  }
                  recordFor("unmount");
                  break;
                case model::CardButton::kRemount:
                  if (tk::Button("Re-mount", "refresh", model::Importance::kHigh)) {
                    actions_after.push_back([&act, record] { act.remount(record); });
                  }
                  recordFor("remount");
                  break;
                case model::CardButton::kForget:
                  if (tk::Button("Forget", "delete")) {
                    actions_after.push_back([&act, record] { act.forget(record); });
                  }
                  recordFor("forget");
                  break;
                case model::CardButton::kSettings:
                  if (tk::Button("", "settings", model::Importance::kLow)) {
                    actions_after.push_back([&act, record] { act.settings(record); });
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
      },
      [&] {
        if (tk::Button("Add demo drive (no account needed)", {}, model::Importance::kLow)) {
          actions_after.push_back(act.add_demo);
        }
      });
  // Actions run after the whole page is drawn, since one may rebuild cards_ while the loop above
  // walks it.
  for (auto& a : actions_after) a();
  if (log.Enabled(Level::kDebug)) log.Debug("drives page drawn", {{"took_us", microsSince(started)}});
  return moved;
}

}  // namespace nimbrel::ui
