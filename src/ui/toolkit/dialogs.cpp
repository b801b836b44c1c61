#include <algorithm>
#include <deque>
#include <filesystem>

#include "base/paths.h"
#include "base/unicode.h"
#include "imgui.h"
#include "ui/toolkit/internal.h"
#include "ui/toolkit/toolkit.h"
#include "ui/toolkit/widgets.h"

namespace nimbrel::ui::tk {

namespace {

struct Dialog {
  std::string title;
  float width = 420;
  // Draws the body and the buttons; false closes the dialog.
  std::function<bool()> body;
  std::function<void()> on_escape;
  bool opened = false;
  int id = 0;
};

// Only the front dialog shows; the others wait their turn.
std::deque<Dialog>& dialogs() {
  static std::deque<Dialog> d;
  return d;
}

int g_next_id = 1;

void push(Dialog d) {
  d.id = g_next_id++;
  dialogs().push_back(std::move(d));
  if (Application* app = Application::Current()) app->Redraw();
}

bool escapePressed() { return ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false); }
bool enterPressed() {
  return ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter), false) ||
         ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_KeyPadEnter), false);
}

// Buttons right-aligned at the foot of a dialog; returns the index pressed or -1.
int footerButtons(const std::vector<std::pair<std::string, Importance>>& buttons) {
  VSpace(8);
  float total = 0;
  ImFont* f = ImGui::GetFont();
  for (const auto& [text, imp] : buttons) {
    total += f->CalcTextSizeA(f->FontSize, 1e9f, 0, text.c_str()).x + U(32) + U(10);
  }
  const float x = ImGui::GetCursorPosX() + ImGui::GetContentRegionAvail().x - total + U(10);
  ImGui::SetCursorPosX(std::max(ImGui::GetCursorPosX(), x));
  int pressed = -1;
  for (size_t i = 0; i < buttons.size(); ++i) {
    if (i > 0) ImGui::SameLine(0, U(10));
    if (Button(buttons[i].first, {}, buttons[i].second)) pressed = static_cast<int>(i);
  }
  return pressed;
}

void titleRow(std::string_view icon, Colour icon_colour, const std::string& title) {
  if (!icon.empty()) {
    ImGui::PushFont(internal::FontFor(kSubHeading));
    ImGui::PushStyleColor(ImGuiCol_Text, ImGui::ColorConvertFloat4ToU32(ImVec4(
                                             icon_colour.r / 255.f, icon_colour.g / 255.f, icon_colour.b / 255.f, 1)));
    const std::string_view g = Icon(icon);
    ImGui::TextUnformatted(g.data(), g.data() + g.size());
    ImGui::PopStyleColor();
    ImGui::PopFont();
    ImGui::SameLine(0, U(8));
  }
  Label(title, kSubHeading);
  VSpace(2);
}

}  // namespace

bool DialogOpen() { return !dialogs().empty(); }

std::vector<std::string> DialogTitles() {
  std::vector<std::string> out;
  for (const Dialog& d : dialogs()) out.push_back(d.title);
  return out;
}

void DrawDialogs() {
  auto& all = dialogs();
  if (all.empty()) return;
  Dialog& d = all.front();
  const std::string id = d.title + "##dialog" + std::to_string(d.id);
  if (!d.opened) {
    ImGui::OpenPopup(id.c_str());
    d.opened = true;
  }
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(ImVec2(vp->WorkPos.x + vp->WorkSize.x / 2, vp->WorkPos.y + vp->WorkSize.y / 2),
                          ImGuiCond_Always, ImVec2(0.5f, 0.5f));
  ImGui::SetNextWindowSize(ImVec2(std::min(U(d.width), vp->WorkSize.x - U(40)), 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(U(24), U(22)));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, U(model::kCardRadius));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 1);
  ImGui::PushStyleColor(ImGuiCol_Border, ImGui::ColorConvertFloat4ToU32(ImVec4(
                                             Pal().card_stroke.r / 255.f, Pal().card_stroke.g / 255.f,
                                             Pal().card_stroke.b / 255.f, Pal().card_stroke.a / 255.f)));
  bool keep = true;
  if (ImGui::BeginPopupModal(id.c_str(), nullptr,
                             ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                                 ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_AlwaysAutoResize)) {
    keep = d.body();
    if (keep && escapePressed()) {
      keep = false;
      if (d.on_escape) d.on_escape();
    }
    if (!keep) ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
  }
  ImGui::PopStyleColor();
  ImGui::PopStyleVar(3);
  if (!keep) {
    all.pop_front();
    if (Application* app = Application::Current()) app->Redraw();
  }
}

void ShowError(const std::string& text) {
  Dialog d;
  d.title = "Error";
  d.width = 440;
  d.body = [text] {
    titleRow("error", Pal().danger, "Something went wrong");
    WrappedLabel(text);
    const int pressed = footerButtons({{"OK", Importance::kHigh}});
    return !(pressed == 0 || enterPressed());
  };
  push(std::move(d));
}

void ShowConfirm(const std::string& title, const std::string& text, const std::string& confirm,
                 const std::string& dismiss, std::function<void(bool)> done, bool danger) {
  Dialog d;
  d.title = title;
  d.width = 460;
  auto answered = std::make_shared<bool>(false);
  d.body = [=] {
    titleRow(danger ? "warning" : "help", danger ? Pal().danger : Pal().primary, title);
    WrappedLabel(text);
    const int pressed =
        footerButtons({{dismiss, Importance::kMedium}, {confirm, danger ? Importance::kDanger : Importance::kHigh}});
    if (pressed < 0) return true;
    *answered = true;
    if (done) done(pressed == 1);
    return false;
  };
  d.on_escape = [=] {
    if (!*answered && done) done(false);
  };
  push(std::move(d));
}

void ShowCustom(const std::string& title, float width, std::function<bool()> body, std::function<void()> closed) {
  Dialog d;
  d.title = title;
  d.width = width;
  d.body = [title, body = std::move(body), closed] {
    Label(title, kSubHeading);
    VSpace(4);
    const bool keep = body();
    if (!keep && closed) closed();
    return keep;
  };
  d.on_escape = closed;
  push(std::move(d));
}

void ShowFileOpen(const std::string& title, std::vector<std::string> extensions,
                  std::function<void(const std::string&)> done) {
  struct State {
    std::filesystem::path dir;
    std::vector<std::string> names;
    std::vector<std::string> icons;
    std::vector<bool> is_dir;
    int selected = -1;
    std::string error;
    bool loaded = false;
  };
  auto st = std::make_shared<State>();
  st->dir = PathFromText(Getenv("HOME").value_or(Getenv("USERPROFILE").value_or(".")));
  for (std::string& e : extensions) e = ToLower(e);

  auto load = [st, extensions] {
    st->names.clear();
    st->icons.clear();
    st->is_dir.clear();
    st->selected = -1;
    st->error.clear();
    std::vector<std::pair<std::string, bool>> entries;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(st->dir, ec)) {
      const std::string name = PathText(e.path().filename());
      if (name.empty() || name[0] == '.') continue;
      std::error_code tec;
      const bool dir = e.is_directory(tec);
      if (!dir) {
        const std::string ext = ToLower(PathText(e.path().extension()));
        if (std::find(extensions.begin(), extensions.end(), ext) == extensions.end()) continue;
      }
      entries.emplace_back(name, dir);
    }
    if (ec) st->error = "This folder cannot be read: " + ec.message();
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
      if (a.second != b.second) return a.second;
      return ToLower(a.first) < ToLower(b.first);
    });
    for (auto& [name, dir] : entries) {
      st->names.push_back(name);
      st->icons.push_back(dir ? "folder" : "description");
      st->is_dir.push_back(dir);
    }
    st->loaded = true;
  };

  auto answered = std::make_shared<bool>(false);
  Dialog d;
  d.title = title;
  d.width = 560;
  d.body = [=] {
    if (!st->loaded) load();
    Label(title, kSubHeading);
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() - U(4));
    if (Button("Up", "arrow_upward", Importance::kLow) && st->dir.has_parent_path() &&
        st->dir.parent_path() != st->dir) {
      st->dir = st->dir.parent_path();
      load();
    }
    ImGui::SameLine(0, U(8));
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() + U(9));
    Label(PathText(st->dir), kCaption);
    if (!st->error.empty()) WrappedLabel(st->error, kCaption);
    const int before = st->selected;
    List("files", st->names, &st->selected, 300, st->icons);
    // A second click (or Enter) on a folder opens it.
    const bool open_row = st->selected >= 0 && st->selected == before &&
                          (ImGui::IsMouseDoubleClicked(0) || ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter)));
    if (open_row && st->is_dir[st->selected]) {
      st->dir /= PathFromText(st->names[st->selected]);
      load();
      return true;
    }
    std::string exts;
    for (const std::string& e : extensions) exts += (exts.empty() ? "" : ", ") + e;
    Label("Showing folders and " + exts + " files", kCaption);
    const bool file_chosen = st->selected >= 0 && !st->is_dir[st->selected];
    const int pressed = footerButtons({{"Cancel", Importance::kMedium}, {"Open", Importance::kHigh}});
    if (pressed == 0) {
      *answered = true;
      if (done) done("");
      return false;
    }
    if ((pressed == 1 || (open_row && file_chosen)) && file_chosen) {
      *answered = true;
      if (done) done(PathText(st->dir / PathFromText(st->names[st->selected])));
      return false;
    }
    return true;
  };
  d.on_escape = [=] {
    if (!*answered && done) done("");
  };
  push(std::move(d));
}

}  // namespace nimbrel::ui::tk
