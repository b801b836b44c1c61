// The toolkit's widgets and dialogs in a real window (the gallery tool under
// Xvfb), acted on through the X server with the window driver.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "integration/window_driver.h"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;
using window::Launch;
using window::WindowDriver;

Launch gallery(const std::string& page, const std::string& variant = "light") {
  return {.args = {page}, .program = "ui_gallery", .variant = variant};
}

TEST(UiToolkitTest, DialogsStackAndCloseBackToTheOneBelow) {
  for (const char* variant : {"light", "dark"}) {
    SCOPED_TRACE(variant);
    WindowDriver ui;
    ASSERT_TRUE(ui.Setup({.watcher = false}));
    ASSERT_TRUE(ui.Start(gallery("dialogs", variant)));
    ASSERT_TRUE(ui.WaitText("Last answer: none"));

    // The page opens a custom dialog; the page below it takes no input.
    ASSERT_TRUE(ui.Click("Open dialog"));
    ASSERT_TRUE(ui.WaitText("Drive settings"));
    EXPECT_TRUE(ui.WaitState("Open dialog", "blocked"));
    ASSERT_TRUE(ui.Type("Drive name", "Projects"));

    // The custom dialog opens an error over itself: the error alone has the
    // input, the custom dialog stays drawn below it.
    ASSERT_TRUE(ui.Click("Check name"));
    ASSERT_TRUE(ui.WaitText("The name Projects is taken."));
    EXPECT_TRUE(ui.WaitState("Check name", "blocked"));
    EXPECT_TRUE(ui.WaitState("Drive name", "blocked", "entry"));
    EXPECT_TRUE(ui.WaitState("OK", "enabled"));
    ui.Screenshot("dialog-stack");

    // Escape closes only the error; the custom dialog has the input again and
    // keeps what was typed.
    ui.Key("Escape");
    ASSERT_TRUE(ui.WaitGone("The name Projects is taken."));
    EXPECT_TRUE(ui.Shows("Drive settings"));
    ASSERT_TRUE(ui.WaitWidget("Check name"));

    // A second error, closed with its button this time.
    ASSERT_TRUE(ui.Click("Check name"));
    ASSERT_TRUE(ui.WaitText("The name Projects is taken."));
    ASSERT_TRUE(ui.Click("OK"));
    ASSERT_TRUE(ui.WaitGone("The name Projects is taken."));

    // Saving closes the custom dialog; the page has the input again.
    ASSERT_TRUE(ui.Click("Save"));
    ASSERT_TRUE(ui.WaitText("Last answer: saved Projects"));
    EXPECT_FALSE(ui.Shows("Drive settings"));
    ASSERT_TRUE(ui.WaitWidget("Open dialog"));
    ui.CloseWindow();
    EXPECT_EQ(ui.WaitExit().code, 0);
  }
}

int countKind(const std::vector<window::Widget>& ws, const std::string& kind) {
  int n = 0;
  for (const auto& w : ws) n += w.kind == kind;
  return n;
}

TEST(UiToolkitTest, LongListDrawsOnlyRowsInSightAndFollowsTheKeyboard) {
  WindowDriver ui;
  ASSERT_TRUE(ui.Setup({.watcher = false}));
  ASSERT_TRUE(ui.Start(gallery("list")));
  ASSERT_TRUE(ui.WaitText("Selected: none"));
  // 5000 rows, a handful drawn.
  const int drawn = countKind(ui.Widgets(), "row");
  EXPECT_GT(drawn, 5);
  EXPECT_LT(drawn, 20);

  // A click selects, arrow keys move on from there.
  ASSERT_TRUE(ui.Click("Проектная документация 0", "row"));
  ASSERT_TRUE(ui.WaitText("Selected: Проектная документация 0"));
  ui.Key("Down Down Down");
  ASSERT_TRUE(ui.WaitText("Selected: Ședința de buget 3"));
  ui.Key("Up");
  ASSERT_TRUE(ui.WaitText("Selected: 共享文档库 2"));

  // End jumps to the last row and scrolls it into sight; Enter opens it.
  ui.Key("End");
  ASSERT_TRUE(ui.WaitText("Selected: Έγγραφα ομάδας 4999"));
  EXPECT_TRUE(window::WaitFor([&] { return ui.Find("Έγγραφα ομάδας 4999", "row").has_value(); }, 5s));
  EXPECT_FALSE(ui.Find("Проектная документация 0", "row").has_value());
  ui.Key("Return");
  ASSERT_TRUE(ui.WaitText("Opened: Έγγραφα ομάδας 4999"));

  // A double-click opens the row under the pointer.
  ASSERT_TRUE(ui.DoubleClick("Ședința de buget 4995", "row"));
  ASSERT_TRUE(ui.WaitText("Opened: Ședința de buget 4995"));
  ui.Screenshot("long-list");
}

TEST(UiToolkitTest, SelectPlaceholderDisabledControlsAndProgress) {
  for (const char* variant : {"light", "dark"}) {
    SCOPED_TRACE(variant);
    WindowDriver ui;
    ASSERT_TRUE(ui.Setup({.watcher = false}));
    ASSERT_TRUE(ui.Start(gallery("widgets", variant)));
    ASSERT_TRUE(ui.WaitText("Document library"));
    EXPECT_TRUE(ui.Shows("42%"));
    auto library = ui.Find("library", "select");
    ASSERT_TRUE(library);
    EXPECT_EQ(library->text, "Document library");
    EXPECT_TRUE(ui.WaitState("colour", "disabled", "select"));
    EXPECT_TRUE(ui.WaitState("disabled", "disabled", "entry"));
    ui.Screenshot("widgets");

    // A disabled select does not open; an enabled one does, and its choice
    // replaces the placeholder.
    ASSERT_TRUE(ui.ClickAt(ui.Find("colour", "select")->CentreX(), ui.Find("colour", "select")->CentreY()));
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(ui.Find("Green", "option").has_value());
    // The enabled one opens and lists its choices.
    ASSERT_TRUE(ui.Click("library", "select"));
    EXPECT_TRUE(ui.WaitState("Site Assets", "enabled", "option"));
    EXPECT_TRUE(ui.WaitState("Общие документы", "enabled", "option"));
    ui.Key("Escape");
    EXPECT_TRUE(ui.WaitState("Site Assets", "missing", "option"));
    // Typing into a disabled entry changes nothing.
    ASSERT_TRUE(ui.ClickAt(ui.Find("disabled", "entry")->CentreX(), ui.Find("disabled", "entry")->CentreY()));
    ui.TypeText("xyz");
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(ui.Shows("read only"));
    EXPECT_FALSE(ui.Shows("xyz"));
  }
}

// Replaces the file dialog's path with `path`, and waits until the field
// holds exactly it: on a loaded machine the select-all after the click is
// sometimes lost, and is done again.
bool typePath(WindowDriver& ui, const std::string& path) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    if (!ui.Retype("Folder or file path", path)) return false;
    const bool exact = window::WaitFor(
        [&] {
          const std::string texts = "\n" + ui.Texts();
          return texts.find("\n" + path + "\n") != std::string::npos;
        },
        10s);
    if (exact) return true;
  }
  ADD_FAILURE() << "the path field does not hold " << path;
  return false;
}

TEST(UiToolkitTest, FileDialogListsFiltersOpensFoldersAndChoosesAFile) {
  support::TempFolder files;
  const auto root = files.path();
  support::WriteFile(root / "logo.png", "not really a picture");
  support::WriteFile(root / "notes.txt", "text");
  support::WriteFile(root / "Фото" / "море.JPG", "jpeg");
  support::WriteFile(root / "drive" / "team.ico", "ico");

  WindowDriver ui;
  ASSERT_TRUE(ui.Setup({.watcher = false}));
  ASSERT_TRUE(
      ui.Start({.args = {"file", PathText(root), "Team drive", PathText(root / "drive")}, .program = "ui_gallery"}));
  ASSERT_TRUE(ui.Click("Choose image…", "button"));
  // The folder is listed off the UI thread; folders first, only pictures.
  ASSERT_TRUE(ui.WaitText("logo.png"));
  EXPECT_TRUE(ui.WaitState("Фото", "enabled", "row"));
  EXPECT_FALSE(ui.Shows("notes.txt"));
  EXPECT_TRUE(ui.Shows("Showing folders and .png, .jpg, .jpeg, .ico files"));
  // The places: home, the computer, and the caller's drive folder.
  EXPECT_TRUE(ui.WaitState("Home", "enabled", "nav"));
  EXPECT_TRUE(ui.WaitState("Team drive", "enabled", "nav"));
  ui.Screenshot("file-dialog");

  // A double-click opens a folder; the extension matches without regard to case.
  ASSERT_TRUE(ui.DoubleClick("Фото", "row"));
  ASSERT_TRUE(ui.WaitText("море.JPG"));
  // The caller's place.
  ASSERT_TRUE(ui.Click("Team drive", "nav"));
  ASSERT_TRUE(ui.WaitText("team.ico"));
  // Choosing a file answers the caller with its path.
  ASSERT_TRUE(ui.DoubleClick("team.ico", "row"));
  ASSERT_TRUE(ui.WaitText("Chosen: " + PathText(root / "drive" / "team.ico")));

  // Cancel answers with nothing.
  ASSERT_TRUE(ui.Click("Choose image…", "button"));
  ASSERT_TRUE(ui.WaitText("logo.png"));
  ASSERT_TRUE(ui.Click("Cancel", "button"));
  ASSERT_TRUE(ui.WaitText("Chosen: cancelled"));

  // The path field: a typed folder is listed when Enter is pressed, a path
  // that is not there says so, and a typed file of the right kind is chosen.
  ASSERT_TRUE(ui.Click("Choose image…", "button"));
  ASSERT_TRUE(ui.WaitText("logo.png"));
  ASSERT_TRUE(typePath(ui, PathText(root / "drive")));
  ui.Key("Return");
  ASSERT_TRUE(ui.WaitText("team.ico"));
  EXPECT_TRUE(ui.WaitGone("logo.png"));
  ASSERT_TRUE(typePath(ui, PathText(root / "nothing-here")));
  ui.Key("Return");
  ASSERT_TRUE(ui.WaitText("There is no folder or file at this path."));
  EXPECT_TRUE(ui.Shows("team.ico"));
  ASSERT_TRUE(typePath(ui, PathText(root / "notes.txt")));
  ui.Key("Return");
  ASSERT_TRUE(ui.WaitText("This kind of file cannot be opened here."));
  ASSERT_TRUE(typePath(ui, PathText(root / "logo.png")));
  ui.Key("Return");
  ASSERT_TRUE(ui.WaitText("Chosen: " + PathText(root / "logo.png")));
}

// A typed path on a drive that does not answer (its server stopped) is
// looked at off the UI thread: the dialog still takes clicks and closes.
TEST(UiToolkitTest, FileDialogStaysLiveWhileATypedPathHangs) {
  ASSERT_TRUE(std::filesystem::exists("/dev/fuse") && LookPath("fusermount3")) << "FUSE is needed (run scripts/setup)";
  support::TempFolder files;
  const auto root = files.path();
  support::WriteFile(root / "logo.png", "not really a picture");
  const auto drive = root / "drive";
  std::filesystem::create_directories(drive);
  Command serve{PathText(support::BuildDir() / "nimbrel"), {"mount", "-label", "Stalled", "-dir", PathText(drive)}};
  serve.stderr_mode = Stream::kPipe;
  serve.set_env["XDG_CONFIG_HOME"] = PathText(root / "config");
  auto server = Process::Start(Context::Background(), serve);
  ASSERT_TRUE(server) << server.error().Message();
  std::string said;
  while (auto line = (*server)->ReadStderrLine()) {
    said += *line + "\n";
    if (line->find("msg=mounted") != std::string::npos) break;
  }
  ASSERT_NE(said.find("msg=mounted"), std::string::npos) << said;
  // Whatever happens below, the server goes on and ends, and the mount goes.
  struct Ender {
    Process& p;
    std::string dir;
    ~Ender() {
      ::kill(static_cast<pid_t>(p.Pid()), SIGCONT);
      ::kill(static_cast<pid_t>(p.Pid()), SIGTERM);
      if (!window::WaitFor([&] { return p.TryWait().has_value(); }, 20s)) p.Kill();
      p.Wait();
      (void)nimbrel::Run(Context::Background(),
                         Command{PathText(LookPath("fusermount3").value_or("fusermount3")), {"-u", "-z", dir}},
                         Capture::kCombined);
    }
  } ender{**server, PathText(drive)};
  ASSERT_TRUE(window::WaitFor([&] { return std::filesystem::exists(drive / "README.txt"); }, 20s));

  WindowDriver ui;
  ASSERT_TRUE(ui.Setup({.watcher = false}));
  ASSERT_TRUE(ui.Start({.args = {"file", PathText(root)}, .program = "ui_gallery"}));
  ASSERT_TRUE(ui.Click("Choose image…", "button"));
  ASSERT_TRUE(ui.WaitText("logo.png"));
  // A name under the drive the kernel has not looked up yet: looking at it
  // waits for the stopped server.
  const std::string hanging = PathText(drive / "General" / "never-seen.png");
  ASSERT_TRUE(typePath(ui, hanging));
  ASSERT_EQ(::kill(static_cast<pid_t>((*server)->Pid()), SIGSTOP), 0);
  ui.Key("Return");
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(ui.Click("Cancel", "button"));
  EXPECT_TRUE(ui.WaitText("Chosen: cancelled", 10s)) << "the window stopped answering while the path hung";
}

}  // namespace
}  // namespace nimbrel
