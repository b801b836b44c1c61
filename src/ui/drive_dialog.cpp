// The drive settings dialog: name, picture, mount place and the three
// switches of one drive. Saving stores the record and mounts a running drive
// again when the change touches its mount or its sidebar entry.
#include "ui/drive_dialog.h"

#include <algorithm>
#include <cmath>

#include "base/paths.h"
#include "base/wording.h"
#include "imgui.h"
#include "ui/app.h"
#include "ui/model/wizard.h"
#include "ui/sessions_os.h"

namespace nimbrel::ui {

namespace {

std::string trimmed(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// The colour table's names in byte order, as the wizard offers them.
const std::vector<std::string>& colourNames() {
  static const std::vector<std::string> names = model::ColourNames();
  return names;
}

int indexOf(const std::vector<std::string>& options, const std::string& value) {
  auto it = std::find(options.begin(), options.end(), value);
  return it == options.end() ? -1 : static_cast<int>(it - options.begin());
}

std::string lastElement(const std::string& path) {
  const auto cut = path.find_last_of("/\\");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

// The record the dialog would save.
config::Profile newRecord(const DriveDialog& d) {
  config::Profile p = d.old_record;
  p.Label = trimmed(d.name);
  p.Icon = d.icon >= 0 ? model::IconNames()[d.icon] : "";
  p.Colour = d.colour >= 0 ? colourNames()[d.colour] : "";
  p.IconFile = d.icon_file;
  p.AutoMount = d.auto_mount.On();
  p.ManualRemount = !d.auto_remount.On();
  if (!d.demo) p.ReadOnly = d.read_only.On();
  p.MountDir = trimmed(d.mount_dir);
  return p;
}

}  // namespace

void App::driveSettings(const config::Profile& record) {
  auto d = std::make_shared<DriveDialog>();
  d->old_record = record;
  d->name = record.Label;
  d->icon = indexOf(model::IconNames(), record.Icon);
  d->colour = indexOf(colourNames(), record.Colour);
  d->icon_file = record.IconFile;
  d->mount_dir = record.MountDir;
  d->auto_mount = model::Toggle(record.AutoMount);
  d->auto_remount = model::Toggle(!record.ManualRemount);
  d->read_only = model::Toggle(record.ReadOnly);
  d->demo = record.Backend == "demo";
  {
    std::lock_guard<std::mutex> lock(mu);
    d->provider = cfg.Integration == "provider";
    std::string info;
    if (auto acct = cfg.Account(record.Account)) info = acct->Subtitle() + "\n";
    info += model::SourceText(record) + "\n";
    info += mount::MountPoint(record).value_or("");
    d->info = std::move(info);
  }
  config::Profile label_only;
  label_only.Label = record.Label;
  d->place_hint = "Blank: " + mount::MountPoint(label_only).value_or("");

  // The preview follows the two selects and the custom image.
  auto refresh_preview = [this, d] {
    config::Profile p = d->old_record;
    p.Icon = d->icon >= 0 ? model::IconNames()[d->icon] : "";
    p.Colour = d->colour >= 0 ? colourNames()[d->colour] : "";
    p.IconFile = d->icon_file;
    d->preview = profileImage(0, 128, p).Straight();
    ++d->preview_gen;
    d->image_note = d->icon_file.empty() ? "Built-in icon" : "Custom image: " + lastElement(d->icon_file);
  };
  refresh_preview();

  auto choose_image = [this, d, refresh_preview] {
    // Stacked over the drive dialog: it starts where the current image lies
    // and offers the mounted drives' folders beside the system's places.
    tk::FileOpenOptions opts;
    opts.title = "Choose image";
    opts.extensions = {".icns", ".png", ".jpg", ".jpeg"};
    if (!d->icon_file.empty()) opts.start = PathText(PathFromText(d->icon_file).parent_path());
    for (const auto& [label, v] : sessions->Snapshot()) {
      if (v.state == DriveState::kMounted && !v.mounted_at.empty()) opts.places.push_back({label, v.mounted_at, "drive"});
    }
    tk::ShowFileOpen(std::move(opts), [this, d, refresh_preview](const std::string& path) {
      if (path.empty()) return;
      forgetCustomIcon(path);
      if (!loadCustomIcon(path)) {
        showError(Error(lastElement(path) + " is not a usable .icns or .png image"));
        return;
      }
      d->icon_file = path;
      refresh_preview();
    });
  };

  auto save = [this, d] {
    const config::Profile next = newRecord(*d);
    if (!model::ValidMountLocation(next.MountDir, os::PosixPaths())) {
      showError(Error(os::MountAtMessage()));
      return;
    }
    if (Status st = validateLabel(next.Label, d->old_record.Label); !st) {
      showError(st.error());
      return;
    }
    applyDriveSettings(d->old_record, next);
  };

  tk::ShowCustom("Drive settings", 600, [this, d, refresh_preview, choose_image, save]() -> bool {
    const Wording& words = Words();
    const auto now = tk::SteadyClock::now();
    for (model::Toggle* t : {&d->auto_mount, &d->auto_remount, &d->read_only}) {
      if (t->Tick(now) && fy) fy->Redraw();
    }
    // The picture beside the name and the information note.
    const std::string key = "drive-dialog-" + std::to_string(d->preview_gen);
    tk::Picture(key, d->preview.width, d->preview.height, d->preview.pixels.data(), 56);
    ImGui::SameLine(0, tk::U(14));
    ImGui::BeginGroup();
    tk::Entry("##name", &d->name);
    tk::WrappedLabel(d->info, tk::kCaption);
    ImGui::EndGroup();
    tk::Separator();

    // Icon and colour side by side, to keep the dialog within the window.
    const float half = (ImGui::GetContentRegionAvail().x - tk::U(16)) / 2;
    ImGui::BeginGroup();
    tk::FormRow("Icon", {}, [&] {
      if (tk::Select("##icon", model::IconNames(), &d->icon, half / tk::U(1))) refresh_preview();
    });
    ImGui::EndGroup();
    ImGui::SameLine(0, tk::U(16));
    ImGui::BeginGroup();
    tk::FormRow("Colour", {}, [&] {
      if (tk::Select("##colour", colourNames(), &d->colour, half / tk::U(1))) refresh_preview();
    });
    ImGui::EndGroup();
    tk::FormRow("Image", {}, [&] {
      if (tk::Button("Choose image\xE2\x80\xA6", "folder_open")) choose_image();
      ImGui::SameLine(0, tk::U(8));
      if (tk::Button("Use built-in")) {
        d->icon_file.clear();
        refresh_preview();
      }
      ImGui::SameLine(0, tk::U(12));
      ImGui::SetCursorPosY(ImGui::GetCursorPosY() + tk::U(9));
      tk::Label(d->image_note, tk::kCaption);
    });
    tk::FormRow("Mount at", words.place_hint, [&] { tk::Entry("##mount-at", &d->mount_dir, d->place_hint); });
    tk::Separator();
    tk::ToggleRow("Mount when Nimbrel starts", words.login_note, "auto-mount", d->auto_mount);
    tk::ToggleRow("Re-mount automatically", "If the drive disappears, it is mounted again within seconds.",
                  "auto-remount", d->auto_remount);
    if (!d->demo) {
      std::string description = "Files can be read but not changed from this drive.";
      if (d->provider) {
        description +=
            " Finder Locations are always read-only; Office documents on Microsoft drives are edited live "
            "instead.";
      }
      tk::ToggleRow("Read-only", description, "read-only", d->read_only);
    }
    tk::VSpace(8);
    // Cancel and Save at the trailing edge (as wide as last frame).
    ImGuiStorage* st = ImGui::GetStateStorage();
    const ImGuiID width_key = ImGui::GetID("##footer-width");
    ImGui::SetCursorPosX(
        std::max(ImGui::GetCursorPosX(), ImGui::GetContentRegionMax().x - st->GetFloat(width_key, tk::U(170))));
    ImGui::BeginGroup();
    const bool cancel = tk::Button("Cancel");
    ImGui::SameLine(0, tk::U(10));
    const bool saved = tk::Button("Save", {}, model::Importance::kHigh);
    ImGui::EndGroup();
    // Drawn once more when the buttons' width moved, so they stand where
    // they are shown.
    if (std::abs(st->GetFloat(width_key, -1) - ImGui::GetItemRectSize().x) >= 0.5f && fy) fy->Redraw();
    st->SetFloat(width_key, ImGui::GetItemRectSize().x);
    if (cancel) return false;
    if (saved) {
      // The dialog has closed when the steps of saving run.
      if (fy) {
        fy->RunOnUi(save);
      } else {
        save();
      }
      return false;
    }
    return true;
  });
}

void App::applyDriveSettings(const config::Profile& old_record, const config::Profile& new_record) {
  Status saved;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (cfg.Profiles) {
      for (config::Profile& p : *cfg.Profiles) {
        if (p.Label == old_record.Label) p = new_record;
      }
    }
    saved = config::Save(cfg);
  }
  if (!saved) showError(saved.error());
  refreshDrives();
  const health::State state = mon ? mon->State() : health::State::kStarting;
  setTrayIcon(model::TrayStatusFor(static_cast<int>(state)));
  if (old_record.Label == new_record.Label && !model::NeedsRemount(old_record, new_record)) {
    // The switches alone: no mount is touched.
    (void)sessions->Apply(old_record, new_record);
    return;
  }
  // A running or starting drive is stopped under its old record and mounted
  // under the new one, in order with any other operation on the drive.
  const bool quiet = old_record.Label == new_record.Label;
  go([this, old_record, new_record, quiet] { reportStart(quiet, new_record, sessions->Apply(old_record, new_record)); });
}

}  // namespace nimbrel::ui
