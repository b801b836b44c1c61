// The toolkit's widgets and dialogs in a real window, for the window tests:
//   ui_gallery dialogs   a page that opens a custom dialog, which opens an
//                        error over itself
//   ui_gallery list      5000 rows with icons, second texts and badges, in
//                        names of several scripts
//   ui_gallery widgets   select with a placeholder, disabled controls,
//                        progress, a split pane, every icon
//   ui_gallery file <start folder> [<place name> <place folder>]
//                        the file-open dialog for pictures
// The window is titled "Nimbrel" like the application's, so that the window
// driver finds it the same way; the text and widget records follow
// NIMBREL_UI_TEXT_DUMP and NIMBREL_UI_WIDGET_DUMP.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "imgui.h"
#include "ui/toolkit/toolkit.h"
#include "ui/toolkit/widgets.h"

namespace {

using namespace nimbrel::ui;
using nimbrel::ui::model::Importance;

// Names in the scripts the window must draw.
const char* const kNames[] = {
    "Проектная документация",  // Cyrillic
    "Έγγραφα ομάδας",          // Greek
    "共享文档库",              // Chinese
    "Ședința de buget",        // Latin Extended-B (Romanian ș, ț)
    "Marketing",
    "A very long folder name that cannot possibly fit into the width of the list and must end with an ellipsis",
};
// Longer than the leading pane is wide.
const char* const kLongCjk = "共享文档库与项目资料归档二〇二四年度市场部季度报告汇总";
// Indexed by row number modulo 5 in listPage, so rows cycle through four kinds and then an empty
// string; row 7 gets "onedrive".
const char* const kKinds[] = {"teams", "sharepoint", "onedrive", "noaccess", ""};

// State that must outlive one call of a page function; main makes a single Gallery and the content
// lambdas capture it by reference.
struct Gallery {
  tk::Application* app = nullptr;
  // Also holds the chosen path, or "cancelled", on the file page.
  std::string last;  // what the last dialog answered
  // Row index written by ListView through a pointer; -1 means no row is selected.
  int selected = -1;
  std::string opened;
  std::vector<std::string> rows, details;
  // Starts at -1, so no library is chosen until one is picked from the select.
  int library = -1;
  int colour = 0;
  std::string disabled_text = "read only";
  // Passed to SplitPane by pointer, so the divider position is kept from one call to the next.
  float split = 0.35f;
  // The whole command line, program name included; openFile reads the start folder at index 2 and
  // a place at indexes 3 and 4.
  std::vector<std::string> args;

  void listPage() {
    // The 5000 rows are built only on the first call and reused afterwards.
    if (rows.empty()) {
      for (int i = 0; i < 5000; ++i) {
        // The name cycles through the six kNames entries, so row 7 reads "Έγγραφα ομάδας 7" and
        // its detail uses the next name, kNames[2].
        rows.push_back(std::string(kNames[i % 6]) + " " + std::to_string(i));
        details.push_back("Site " + std::to_string(i) + " \xC2\xB7 " + kNames[(i + 1) % 6]);
      }
    }
    tk::Page([] { tk::PageHeader("Sites", "5000 sites; only the rows in sight are drawn."); },
             [this] {
               // Guarded because -1 would index outside rows.
               tk::Label("Selected: " + (selected >= 0 ? rows[selected] : std::string("none")));
               tk::Label("Opened: " + (opened.empty() ? std::string("none") : opened));
               tk::ListOptions o;
               o.height = 420;
               o.two_lines = true;
               const tk::ListAction a = tk::ListView(
                   "sites", static_cast<int>(rows.size()),
                   [this](int i) {
                     // Every third row gets the folder icon; the fourth field comes from kKinds.
                     return tk::ListRow{i % 3 == 0 ? "folder" : "cloud", rows[i], details[i], kKinds[i % 5]};
                   },
                   &selected, o);
               // Only an open on a selected row is recorded, so an open with no selection leaves
               // the label unchanged.
               if (a == tk::ListAction::kOpened && selected >= 0) opened = rows[selected];
             });
  }

  void widgetsPage() {
    tk::Page([] { tk::PageHeader("Widgets", "Selects, disabled controls, progress and panes."); },
             [this] {
               tk::Card([this] {
                 // Static, so the [&] lambdas below refer to storage that stays alive across
                 // calls.
                 static const std::vector<std::string> libraries = {"Documents", "Site Assets", "Общие документы"};
                 tk::FormRow("Library", "",
                             [&] { tk::Select("library", libraries, &library, 320, "Document library"); });
                 static const std::vector<std::string> colours = {"Blue", "Green"};
                 // The trailing false disables the control; the empty argument gives no
                 // placeholder.
                 tk::FormRow("Colour (disabled)", "", [&] { tk::Select("colour", colours, &colour, 320, {}, false); });
                 tk::FormRow("Name (disabled)", "",
                             [&] { tk::Entry("disabled", &disabled_text, "Name", 320, nullptr, false); });
                 tk::ProgressBar(0.42, 320);
               });
               tk::VSpace(6);
               tk::SplitPane(
                   "split", &split, 140,
                   [] {
                     tk::Label("Leading pane", tk::kBold);
                     tk::FitLabel(kNames[5]);
                     // Cut to fit in any script.
                     tk::FitLabel(kLongCjk);
                     tk::FitLabel(std::string(kNames[0]) + " " + kNames[0] + " " + kNames[0]);
                   },
                   [] {
                     tk::Label("Trailing pane", tk::kBold);
                     for (const char* n : kNames) tk::FitLabel(n);
                   });
               tk::Card([] {
                 // x is the width used on the current line, counted as 36 per icon.
                 float x = 0;
                 for (std::string_view name : tk::IconNames()) {
                   const std::string_view g = tk::Icon(name);
                   // Stays on the line only while another icon fits: with 100 available, icons sit
                   // at 0 and 36, but at 72 the sum 108 is not below 100, so a new line starts and
                   // x resets to 0.
                   if (x > 0 && x + 36 < ImGui::GetContentRegionAvail().x)
                     ImGui::SameLine(0, 6);
                   else
                     x = 0;
                   ImGui::TextUnformatted(g.data(), g.data() + g.size());
                   x += 36;
                 }
               });
             });
  }

  void filePage() {
    tk::Page([] { tk::PageHeader("Pictures", "Choose a picture for the drive."); },
             [this] {
               tk::Label("Chosen: " + (last.empty() ? std::string("none") : last));
               if (tk::Button("Choose image\xE2\x80\xA6", "image", Importance::kHigh)) openFile();
             });
  }

  void openFile() {
    tk::FileOpenOptions o;
    o.title = "Choose image\xE2\x80\xA6";
    o.extensions = {".png", ".jpg", ".jpeg", ".ico"};
    o.width = 700;
    o.height = 500;
    // A place needs both a name and a folder, so it is added only when argument 4 exists.
    if (args.size() > 2) o.start = args[2];
    if (args.size() > 4) o.places.push_back({args[3], args[4], "storage"});
    // An empty path from the dialog is reported as "cancelled".
    tk::ShowFileOpen(o, [this](const std::string& path) { last = path.empty() ? "cancelled" : path; });
  }

  void dialogsPage() {
    tk::Page([] { tk::PageHeader("Dialogs", "Dialogs stack: the newest has the input."); },
             [this] {
               tk::Card([this] {
                 tk::Label("Last answer: " + (last.empty() ? std::string("none") : last));
                 if (tk::Button("Open dialog", "add", Importance::kHigh)) openCustom();
               });
             });
  }

  void openCustom() {
    // Shared pointers let both callbacks use the same name and flag after openCustom returns.
    auto name = std::make_shared<std::string>();
    auto saved = std::make_shared<bool>(false);
    tk::ShowCustom(
        "Drive settings", 480,
        [this, name, saved] {
          tk::FormRow("Name", "Shown in the file manager.", [&] { tk::Entry("name", name.get(), "Drive name"); });
          if (tk::Button("Check name", "check")) {
            if (name->empty()) {
              // The error opens over the custom dialog, which stays open beneath it.
              tk::ShowError("A drive needs a name.");
            } else {
              tk::ShowError("The name " + *name + " is taken.");
            }
          }
          ImGui::SameLine(0, tk::U(10));
          if (tk::Button("Save", {}, Importance::kHigh)) {
            *saved = true;
            last = "saved " + *name;
            return false;
          }
          // Returning true keeps the dialog; only Save returns false.
          return true;
        },
        [this, saved] {
          // Any ending other than Save records "closed".
          if (!*saved) last = "closed";
        });
  }
};

}  // namespace

int main(int argc, char** argv) {
  // With no argument the dialogs page is shown.
  const std::string what = argc > 1 ? argv[1] : "dialogs";
  std::vector<std::string> args(argv, argv + argc);
  auto app = tk::Application::Create("org.nimbrel.gallery");
  if (!app) {
    std::fprintf(stderr, "ui_gallery: %s\n", app.error().Message().c_str());
    return 1;
  }
  tk::Application& a = **app;
  a.DefineWindow("Nimbrel", 960, 680);
  int status = 0;
  // A window failure sets the exit status to 1 and stops the loop, so main returns 1 after Run.
  a.OnWindowFailed([&](const nimbrel::Error& err) {
    std::fprintf(stderr, "ui_gallery: %s\n", err.Message().c_str());
    status = 1;
    a.Quit();
  });
  a.OnWindowMade([](const std::string& gl) { std::fprintf(stderr, "ui_gallery: window made, OpenGL %s\n", gl.c_str()); });
  a.SetCloseHides(false);
  Gallery g;
  g.app = &a;
  g.args = args;
  if (what == "dialogs") {
    a.SetContent([&g] { g.dialogsPage(); });
  } else if (what == "list") {
    a.SetContent([&g] { g.listPage(); });
  } else if (what == "widgets") {
    a.SetContent([&g] { g.widgetsPage(); });
  } else if (what == "file") {
    a.SetContent([&g] { g.filePage(); });
  } else {
    // An unknown page exits with 2 before any window is shown, apart from the 1 used for start-up
    // and window failures.
    std::fprintf(stderr, "ui_gallery: unknown page %s\n", what.c_str());
    return 2;
  }
  a.Show();
  a.RequestFocus();
  a.Run();
  return status;
}
