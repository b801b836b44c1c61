/*
 * Modal dialogs drawn as ImGui's stacked popups, and a file-open dialog built on them. Each Show
 * function builds a Dialog whose body draws one frame and returns false to close, then push puts
 * it on the UI-thread-only stack. Each frame DrawDialogs draws from the oldest, nesting each newer
 * dialog inside the one below, then erases the entries marked closing. Called off the UI thread, a
 * Show function reposts itself through elsewhere and returns 0 rather than an id. The file dialog
 * shares one State between its body and detached tasks; a mutex and generation counters drop
 * results the user has moved past.
 */
#include <algorithm>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "base/paths.h"
#include "base/unicode.h"
#include "imgui.h"
#include "ui/toolkit/internal.h"
#include "ui/toolkit/toolkit.h"
#include "ui/toolkit/widgets.h"

namespace nimbrel::ui::tk {

namespace {

// One open dialog; closing is set when the body returns false, when Escape closes it, or by
// CloseDialog, and the entry is erased at the end of that frame's DrawDialogs.
struct Dialog {
  std::string title;
  // In unscaled units; drawFrom scales it with U and caps it at the work area's width less U(40).
  float width = 420;
  // Draws the body and the buttons; false closes the dialog.
  std::function<bool()> body;
  // Runs only when Escape closes the dialog, never when the body itself returns false or
  // CloseDialog closes it.
  std::function<void()> on_escape;
  bool opened = false;  // ImGui's popup is open
  bool closing = false;
  int id = 0;
};

// The dialogs, oldest first. Each is drawn inside the one below it (ImGui's
// stacked modals), so the newest is on top and alone takes the input; when it
// closes, the one below has the input again. UI thread only.
std::vector<std::shared_ptr<Dialog>>& dialogs() {
  static std::vector<std::shared_ptr<Dialog>> d;
  return d;
}

// Starts at 1 so an id from push is never 0, the value the Show functions return when they only
// reposted themselves.
int g_next_id = 1;
// True while the body of the dialog that has the input is drawn.
bool g_input = false;

// Asserts the UI thread; the Redraw makes the new dialog show on the next frame.
int push(Dialog d) {
  NIMBREL_ASSERT_UI_THREAD();
  d.id = g_next_id++;
  dialogs().push_back(std::make_shared<Dialog>(std::move(d)));
  if (Application* app = Application::Current()) app->Redraw();
  // Read back from the vector because `d` has been moved from.
  return dialogs().back()->id;
}

// Runs `fn` now on the UI thread, or hands it to the UI thread from any
// other: dialogs are UI state.
bool elsewhere(std::function<void()> fn) {
  // On the UI thread nothing is queued and the caller goes on itself; elsewhere `fn` is queued and
  // true tells the caller to return.
  if (OnUiThread()) return false;
  RunOnUi(std::move(fn));
  return true;
}

// Keys count only while g_input is set, so only the top dialog's body sees them; false turns off
// key repeat.
bool escapePressed() { return g_input && ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false); }
bool enterPressed() {
  return g_input && (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter), false) ||
                     ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_KeyPadEnter), false));
}

// Buttons right-aligned at the foot of a dialog; returns the index pressed or -1.
int footerButtons(const std::vector<std::pair<std::string, Importance>>& buttons) {
  // Each button is estimated as its text width plus U(32) padding plus a U(10) gap; the last gap
  // is added back below, so with texts 40 and 60 wide total is 184 and x = cursor + available −
  // 174, which puts the right edge at the region's edge.
  VSpace(8);
  float total = 0;
  ImFont* f = ImGui::GetFont();
  for (const auto& [text, imp] : buttons) {
    total += f->CalcTextSizeA(f->FontSize, 1e9f, 0, text.c_str()).x + U(32) + U(10);
  }
  const float x = ImGui::GetCursorPosX() + ImGui::GetContentRegionAvail().x - total + U(10);
  // When the buttons are wider than the region they start at the cursor rather than to its left.
  ImGui::SetCursorPosX(std::max(ImGui::GetCursorPosX(), x));
  int pressed = -1;
  for (size_t i = 0; i < buttons.size(); ++i) {
    if (i > 0) ImGui::SameLine(0, U(10));
    if (Button(buttons[i].first, {}, buttons[i].second)) pressed = static_cast<int>(i);
  }
  return pressed;
}

// The icon glyph goes in the sub-heading font, its 0–255 colour turned into ImGui's 0–1 floats
// with full alpha, on the title's line.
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

// Draws dialog `i` and, inside it, the ones above it.
void drawFrom(size_t i) {
  // Newer dialogs are drawn only inside this one's open popup and only while it stays, so a dialog
  // that closes hides those above it for that frame.
  auto& all = dialogs();
  if (i >= all.size()) return;
  // A shared_ptr copy, not a reference into the vector: the body may push dialogs, which can
  // reallocate it.
  const std::shared_ptr<Dialog> d = all[i];
  // The part after "##" is not shown but makes each ImGui popup id unique, so two dialogs with the
  // same title stay apart.
  const std::string id = d->title + "##dialog" + std::to_string(d->id);
  // OpenPopup is called once per opening; `opened` is cleared again when a dialog below closes.
  if (!d->opened) {
    ImGui::OpenPopup(id.c_str());
    d->opened = true;
  }
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(ImVec2(vp->WorkPos.x + vp->WorkSize.x / 2, vp->WorkPos.y + vp->WorkSize.y / 2),
                          ImGuiCond_Always, ImVec2(0.5f, 0.5f));
  // A height of 0 with AlwaysAutoResize lets the content decide the height.
  ImGui::SetNextWindowSize(ImVec2(std::min(U(d->width), vp->WorkSize.x - U(40)), 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(U(24), U(22)));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, U(model::kCardRadius));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 1);
  ImGui::PushStyleColor(ImGuiCol_Border, ImGui::ColorConvertFloat4ToU32(
                                             ImVec4(Pal().card_stroke.r / 255.f, Pal().card_stroke.g / 255.f,
                                                    Pal().card_stroke.b / 255.f, Pal().card_stroke.a / 255.f)));
  // If the popup is not open this frame the dialog is kept and drawn again next frame.
  bool keep = true;
  if (ImGui::BeginPopupModal(id.c_str(), nullptr,
                             ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                                 ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_AlwaysAutoResize)) {
    // The style is popped in both branches so it shapes only this window's frame, not the body or
    // the nested dialogs, which push their own.
    ImGui::PopStyleColor();
    ImGui::PopStyleVar(3);
    // Only the newest dialog reads keys; the ones below are drawn as they
    // are, without input.
    const bool top = i + 1 == all.size();
    g_input = top;
    // A dialog CloseDialog marked is not drawn again; its body is skipped and it closes now.
    keep = !d->closing && d->body();
    if (keep && escapePressed()) {
      keep = false;
      if (d->on_escape) d->on_escape();
    }
    // Cleared before the nested dialogs draw, so DialogHasInput is false outside a top body.
    g_input = false;
    if (keep) {
      drawFrom(i + 1);
    } else {
      ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
  } else {
    ImGui::PopStyleColor();
    ImGui::PopStyleVar(3);
  }
  if (!keep) {
    // DrawDialogs erases it after this frame's drawing.
    d->closing = true;
    // Closing a popup closes ImGui's popups above it too: the dialogs above
    // stay ours and open again over the one that is now below them.
    for (size_t j = i + 1; j < all.size(); ++j) all[j]->opened = false;
  }
}

}  // namespace

// With no Application, every thread counts as the UI thread.
bool OnUiThread() {
  Application* app = Application::Current();
  return !app || app->IsUiThread();
}

bool DialogOpen() { return !dialogs().empty(); }

bool DialogHasInput() { return g_input; }

std::vector<std::string> DialogTitles() {
  std::vector<std::string> out;
  for (const auto& d : dialogs()) out.push_back(d->title);
  return out;
}

// Only marks the dialog; it disappears in the next DrawDialogs without on_escape or any done
// callback. An unknown id changes nothing.
void CloseDialog(int id) {
  if (elsewhere([id] { CloseDialog(id); })) return;
  for (auto& d : dialogs()) {
    if (d->id == id) d->closing = true;
  }
  if (Application* app = Application::Current()) app->Redraw();
}

void DrawDialogs() {
  NIMBREL_ASSERT_UI_THREAD();
  auto& all = dialogs();
  if (all.empty()) return;
  drawFrom(0);
  const size_t before = all.size();
  // Erased only after the whole stack was drawn, so indices stay fixed during drawFrom's
  // recursion; the Redraw lets reopened dialogs above a closed one show again.
  std::erase_if(all, [](const std::shared_ptr<Dialog>& d) { return d->closing; });
  if (all.size() != before) {
    if (Application* app = Application::Current()) app->Redraw();
  }
}

int ShowError(const std::string& text) {
  if (elsewhere([text] { ShowError(text); })) return 0;
  Dialog d;
  d.title = "Error";
  d.width = 440;
  d.body = [text] {
    titleRow("error", Pal().danger, "Something went wrong");
    WrappedLabel(text);
    const int pressed = footerButtons({{"OK", Importance::kHigh}});
    // OK or Enter closes; Escape closes too, with nothing to report.
    return !(pressed == 0 || enterPressed());
  };
  return push(std::move(d));
}

int ShowConfirm(const std::string& title, const std::string& text, const std::string& confirm,
                const std::string& dismiss, std::function<void(bool)> done, bool danger) {
  if (elsewhere([=] { ShowConfirm(title, text, confirm, dismiss, done, danger); })) return 0;
  Dialog d;
  d.title = title;
  d.width = 460;
  // Shared by body and on_escape so `done` is reported once: a button press sets it before
  // closing.
  auto answered = std::make_shared<bool>(false);
  d.body = [=] {
    titleRow(danger ? "warning" : "help", danger ? Pal().danger : Pal().primary, title);
    WrappedLabel(text);
    const int pressed =
        footerButtons({{dismiss, Importance::kMedium}, {confirm, danger ? Importance::kDanger : Importance::kHigh}});
    // -1: no button this frame, the dialog stays. Index 1 is the confirm button, so done(true)
    // means confirmed.
    if (pressed < 0) return true;
    *answered = true;
    if (done) done(pressed == 1);
    return false;
  };
  d.on_escape = [=] {
    if (!*answered && done) done(false);
  };
  return push(std::move(d));
}

int ShowCustom(const std::string& title, float width, std::function<bool()> body, std::function<void()> closed) {
  if (elsewhere([=] { ShowCustom(title, width, body, closed); })) return 0;
  Dialog d;
  d.title = title;
  d.width = width;
  // `closed` runs when the body returns false, and as on_escape when Escape closes, so either way
  // it runs once.
  d.body = [title, body = std::move(body), closed] {
    Label(title, kSubHeading);
    VSpace(4);
    const bool keep = body();
    if (!keep && closed) closed();
    return keep;
  };
  d.on_escape = closed;
  return push(std::move(d));
}

namespace {

// One folder's listing, made on a background task.
struct Listing {
  uint64_t generation = 0;
  std::filesystem::path dir;
  std::vector<std::string> names;
  std::vector<bool> is_dir;
  std::vector<std::string> sizes;  // the files' sizes as text, empty for folders
  std::string error;
};

// Divides by 1024 up to TB: 1536 gives "1.5 KB", 1023 gives "1023 bytes", and anything past TB
// stays in TB.
std::string sizeText(uintmax_t bytes) {
  const char* units[] = {"bytes", "KB", "MB", "GB", "TB"};
  double v = static_cast<double>(bytes);
  int u = 0;
  while (v >= 1024 && u < 4) {
    v /= 1024;
    ++u;
  }
  return u == 0 ? Sprintf("%ju bytes", bytes) : Sprintf("%.1f %s", v, units[u]);
}

Listing listFolder(const std::filesystem::path& dir, const std::vector<std::string>& extensions) {
  Listing out;
  out.dir = dir;
  struct Entry {
    std::string name, key;
    bool dir;
    std::string size;
  };
  std::vector<Entry> entries;
  std::error_code ec;
  // The error_code forms never throw: an unreadable folder sets ec, ending the loop with the
  // entries so far and an error text.
  std::filesystem::directory_iterator it(dir, std::filesystem::directory_options::skip_permission_denied, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = PathText(it->path().filename());
    // Hidden names (a leading dot) and empty names are left out.
    if (name.empty() || name[0] == '.') continue;
    std::error_code tec;
    // An entry whose type cannot be read counts as a file and so passes through the extension
    // filter.
    const bool is_dir = it->is_directory(tec);
    std::string size;
    if (!is_dir) {
      const std::string ext = ToLower(PathText(it->path().extension()));
      // extension() keeps the leading dot, so filter entries match only with it, lowercased as at
      // 819.
      if (!extensions.empty() && std::find(extensions.begin(), extensions.end(), ext) == extensions.end()) continue;
      const uintmax_t bytes = it->file_size(tec);
      if (!tec) size = sizeText(bytes);
    }
    entries.push_back({name, ToLower(name), is_dir, size});
  }
  if (ec) out.error = "This folder cannot be read: " + ec.message();
  // Folders first, then names by their lowercased key, so case does not split the order.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.dir != b.dir) return a.dir;
    return a.key < b.key;
  });
  for (Entry& e : entries) {
    out.names.push_back(std::move(e.name));
    out.is_dir.push_back(e.dir);
    out.sizes.push_back(std::move(e.size));
  }
  return out;
}

}  // namespace

int ShowFileOpen(const std::string& title, std::vector<std::string> extensions,
                 std::function<void(const std::string&)> done) {
  FileOpenOptions o;
  o.title = title;
  o.extensions = std::move(extensions);
  return ShowFileOpen(std::move(o), std::move(done));
}

int ShowFileOpen(FileOpenOptions options, std::function<void(const std::string&)> done) {
  if (elsewhere([=] { ShowFileOpen(options, done); })) return 0;
  // Held through a shared_ptr so detached tasks that outlive the dialog still have it; mu guards
  // the fields from generation on, the rest are UI-thread only.
  struct State {
    FileOpenOptions opts;
    std::vector<Place> places;
    std::filesystem::path dir;
    std::string path_text;  // the path field
    Listing shown;
    int selected = -1;
    float split = 0.26f;
    std::string note;  // what the path field could not open
    // Filled by the background task; the dialog takes it on its next frame.
    std::mutex mu;
    uint64_t generation = 0;
    std::optional<Listing> arrived;
    bool loading = false;
    // The typed path, looked at on a task (it may lie on a slow mount).
    enum class Kind { kFolder, kFile, kNothing };
    std::optional<std::pair<std::filesystem::path, Kind>> typed;
    uint64_t typed_generation = 0;
    bool checking = false;
  };
  auto st = std::make_shared<State>();
  for (std::string& e : options.extensions) e = ToLower(e);
  st->opts = std::move(options);
  st->places = SystemPlaces();
  // Caller places go after the first system place, or first if there is none: {Home, Computer}
  // plus {A} gives {Home, A, Computer}.
  st->places.insert(st->places.begin() + std::min<size_t>(1, st->places.size()), st->opts.places.begin(),
                    st->opts.places.end());
  // The start folder is options.start, else the first place, else ".".
  const std::string home = st->places.empty() ? "." : st->places.front().path;
  st->dir = PathFromText(st->opts.start.empty() ? home : st->opts.start);

  // Lists `dir` on a task of its own; a listing that arrives after the user
  // went elsewhere is dropped by its generation.
  auto open_dir = [st](std::filesystem::path dir) {
    uint64_t gen;
    {
      std::lock_guard<std::mutex> lock(st->mu);
      // A new generation makes any listing still being made for an older folder be dropped on
      // arrival.
      gen = ++st->generation;
      st->loading = true;
      st->arrived.reset();
    }
    st->dir = dir;
    st->path_text = PathText(dir);
    st->selected = -1;
    st->note.clear();
    std::thread([st, dir, gen, exts = st->opts.extensions] {
      Listing l = listFolder(dir, exts);
      l.generation = gen;
      std::lock_guard<std::mutex> lock(st->mu);
      if (gen != st->generation) return;
      st->arrived = std::move(l);
      st->loading = false;
    }).detach();
    if (Application* app = Application::Current()) app->Redraw();
  };
  open_dir(st->dir);

  auto answered = std::make_shared<bool>(false);
  auto finish = [answered, done](const std::string& path) {
    *answered = true;
    if (done) done(path);
  };
  Dialog d;
  d.title = st->opts.title;
  d.width = st->opts.width;
  d.body = [=]() -> bool {
    bool loading;
    {
      std::lock_guard<std::mutex> lock(st->mu);
      if (st->arrived) {
        st->shown = std::move(*st->arrived);
        st->arrived.reset();
      }
      loading = st->loading;
    }
    Label(st->opts.title, kSubHeading);
    // The path field: a folder opens, a file of the right kind is chosen.
    bool submitted = false;
    const bool up = Button("", "arrow_upward", Importance::kLow);
    ImGui::SameLine(0, U(8));
    Entry("path", &st->path_text, "Folder or file path", -1, &submitted);
    // Stops at a root whose parent path is itself.
    if (up && st->dir.has_parent_path() && st->dir.parent_path() != st->dir) open_dir(st->dir.parent_path());
    if (submitted && !st->path_text.empty()) {
      // Looked at on a task: the places include the cloud drives, and a
      // slow mount must not freeze the window. A later answer replaces an
      // earlier one.
      const std::filesystem::path typed = PathFromText(st->path_text);
      uint64_t gen;
      {
        std::lock_guard<std::mutex> lock(st->mu);
        gen = ++st->typed_generation;
        st->typed.reset();
        st->checking = true;
      }
      st->note.clear();
      std::thread([st, typed, gen] {
        std::error_code ec;
        State::Kind kind = State::Kind::kNothing;
        if (std::filesystem::is_directory(typed, ec)) {
          kind = State::Kind::kFolder;
        } else if (std::filesystem::is_regular_file(typed, ec)) {
          kind = State::Kind::kFile;
        }
        {
          std::lock_guard<std::mutex> lock(st->mu);
          if (gen != st->typed_generation) return;
          st->typed.emplace(typed, kind);
          st->checking = false;
        }
        // An empty task posted to the UI thread; the body takes the answer on a later frame.
        if (Application* app = Application::Current()) app->RunOnUi([] {});
      }).detach();
    }
    std::optional<std::pair<std::filesystem::path, State::Kind>> typed_answer;
    bool checking;
    {
      std::lock_guard<std::mutex> lock(st->mu);
      // The answer is taken out, so it is acted on once.
      typed_answer.swap(st->typed);
      checking = st->checking;
    }
    if (typed_answer) {
      const auto& [typed, kind] = *typed_answer;
      if (kind == State::Kind::kFolder) {
        open_dir(typed);
      } else if (kind == State::Kind::kFile) {
        const std::string ext = ToLower(PathText(typed.extension()));
        const auto& exts = st->opts.extensions;
        // A typed file is chosen only if its extension passes the same filter as the listing.
        if (exts.empty() || std::find(exts.begin(), exts.end(), ext) != exts.end()) {
          finish(PathText(typed));
          return false;
        }
        st->note = "This kind of file cannot be opened here.";
      } else {
        st->note = "There is no folder or file at this path.";
      }
    }
    if (checking) Label("Looking at the path\xE2\x80\xA6", kCaption);
    if (!st->note.empty()) WrappedLabel(st->note, TextStyle{Size::kCaption, false, false, &Pal().danger});

    // At least 160: a height of 500 gives 310.
    const float list_h = std::max(160.f, st->opts.height - 190);
    bool chosen_now = false;
    SplitPane(
        "panes", &st->split, list_h,
        [&] {
          for (const Place& pl : st->places) {
            const bool here = PathText(st->dir) == pl.path;
            if (NavButton(pl.name, pl.icon, here ? Importance::kHigh : Importance::kLow))
              open_dir(PathFromText(pl.path));
            ImGui::SetCursorPosY(ImGui::GetCursorPosY() - U(6));
          }
        },
        [&] {
          if (loading) {
            // A slow folder (a network share, a cloud drive) keeps the dialog
            // alive: the bar runs until the listing arrives.
            VSpace(6);
            Label("Reading the folder\xE2\x80\xA6", kCaption);
            EndlessProgress();
            return;
          }
          if (!st->shown.error.empty()) WrappedLabel(st->shown.error, kCaption);
          const Listing& l = st->shown;
          ListOptions lo;
          lo.height = list_h / std::max(1.f, U(1)) - 4;
          lo.empty = st->shown.error.empty() ? "No folders or matching files here." : "";
          const ListAction act = ListView(
              "files", static_cast<int>(l.names.size()),
              [&](int i) {
                return ListRow{l.is_dir[i] ? "folder" : "description", l.names[i], l.sizes[i], {}};
              },
              &st->selected, lo);
          // Opening a folder row enters it; opening a file row chooses it, checked below with the
          // Open button.
          if (act == ListAction::kOpened && st->selected >= 0) {
            const std::filesystem::path target = l.dir / PathFromText(l.names[st->selected]);
            if (l.is_dir[st->selected]) {
              open_dir(target);
            } else {
              chosen_now = true;
            }
          }
        });
    std::string exts;
    for (const std::string& e : st->opts.extensions) exts += (exts.empty() ? "" : ", ") + e;
    Label(exts.empty() ? std::string("Showing folders and every file") : "Showing folders and " + exts + " files",
          kCaption);
    const Listing& l = st->shown;
    // The index is checked against this frame's listing, which may have just been replaced by a
    // shorter one.
    const bool file_selected =
        !loading && st->selected >= 0 && st->selected < static_cast<int>(l.names.size()) && !l.is_dir[st->selected];
    const int pressed = footerButtons({{"Cancel", Importance::kMedium}, {"Open", Importance::kHigh}});
    if (pressed == 0) {
      finish("");
      return false;
    }
    // Open with no file selected, or with a folder selected, does nothing.
    if ((pressed == 1 || chosen_now) && file_selected) {
      finish(PathText(l.dir / PathFromText(l.names[st->selected])));
      return false;
    }
    return true;
  };
  // Escape reports an empty path unless a path or Cancel was already given.
  d.on_escape = [=] {
    if (!*answered && done) done("");
  };
  return push(std::move(d));
}

}  // namespace nimbrel::ui::tk
