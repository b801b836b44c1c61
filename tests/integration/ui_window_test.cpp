// The desktop application for real, through the window driver: the program
// under Xvfb with a private session bus and the StatusNotifierWatcher
// stand-in. The tray is read with busctl; screenshots of every page in both
// variants land in the build folder's "ui-screenshots".
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "integration/mount_support.h"
#include "integration/window_driver.h"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;
using window::Launch;
using window::WaitFor;
using window::WindowDriver;

struct PageCase {
  const char* show;
  const char* header;
  const char* subtitle;
};
const PageCase kPages[] = {
    {"welcome", "Get started", "Set up your first account and drive."},
    {"drives", "Drives",
     "Folders mounted in the file manager. Office documents open live in Word, Excel and PowerPoint."},
    {"add", "Add drive",
     "Mount a SharePoint, Teams, OneDrive, Google Drive or S3 folder as a drive in the file manager. Nothing is "
     "synced."},
    {"accounts", "Accounts", "Accounts and storage Nimbrel can mount drives from."},
    {"settings", "Settings", "Options that apply to every drive."},
};

TEST(UiWindowTest, TrayWindowPagesAndQuit) {
  WindowDriver ui;
  ASSERT_TRUE(ui.Setup());
  for (const char* variant : {"light", "dark"}) {
    SCOPED_TRACE(variant);
    ASSERT_TRUE(ui.Start({.args = {"tray", "-show", "welcome"}, .variant = variant}));
    const std::string service = ui.TrayService();

    // The welcome page, drawn by the real drawing code.
    ASSERT_TRUE(ui.WaitText("Welcome to Nimbrel"));
    for (const char* t :
         {"Get started", "Set up your first account and drive.", "Add an account", "Pick a folder", "Name it",
          "Start with your first account", "Add Microsoft account", "Add Google account", "Add S3 storage\xE2\x80\xA6",
          "Nimbrel", "v0.3.3", "Drives", "Add drive", "Accounts", "Settings"}) {
      EXPECT_TRUE(ui.Shows(t)) << t;
    }
    // The probe's port is closed: the indicator turns to offline.
    EXPECT_TRUE(ui.WaitText("Network: offline"));

    // The window exists and is shown.
    EXPECT_EQ(ui.WindowState(), "viewable");

    // The tray item registered with the watcher, with its properties and menu.
    ASSERT_TRUE(WaitFor([&] { return ui.Bus().Registrations(service) > 0; }));
    auto prop = [&](const char* name) {
      auto j = nlohmann::json::parse(
          ui.Busctl({"get-property", service, "/StatusNotifierItem", "org.kde.StatusNotifierItem", name}));
      return j["data"];
    };
    EXPECT_EQ(prop("Title"), "Nimbrel");
    EXPECT_EQ(prop("Menu"), "/MenuBar");
    EXPECT_EQ(prop("Status"), "Active");
    const auto pixmaps = prop("IconPixmap");
    ASSERT_EQ(pixmaps.size(), 1u);
    EXPECT_EQ(pixmaps[0][0], 64);
    EXPECT_EQ(pixmaps[0][1], 64);
    EXPECT_EQ(pixmaps[0][2].size(), 64u * 64u * 4u);

    auto layout = nlohmann::json::parse(
        ui.Busctl({"call", service, "/MenuBar", "com.canonical.dbusmenu", "GetLayout", "iias", "0", "-1", "0"}));
    std::vector<std::string> labels;
    int quit_id = -1;
    for (const auto& child : layout["data"][1][2]) {
      const auto& item = child["data"];
      const auto& props = item[1];
      if (props.contains("type") && props["type"]["data"] == "separator") {
        labels.push_back("---");
        continue;
      }
      labels.push_back(props["label"]["data"]);
      if (props["label"]["data"] == "Quit") quit_id = item[0];
    }
    EXPECT_EQ(labels, (std::vector<std::string>{"Nimbrel 0.3.3", "---", "Open", "---", "Quit"}));

    // Every page, reached through a second start that hands its page over.
    for (const PageCase& pc : kPages) {
      SCOPED_TRACE(pc.show);
      Process* second = ui.StartAnother({.args = {"tray", "-show", pc.show}, .variant = variant});
      ASSERT_TRUE(second);
      EXPECT_EQ(WindowDriver::WaitExitOf(*second).code, 0);
      EXPECT_TRUE(ui.WaitText(pc.subtitle));
      EXPECT_TRUE(ui.Shows(pc.header));
      ui.Screenshot(std::string("page-") + pc.show);
    }
    EXPECT_TRUE(ui.App()->TryWait() == std::nullopt) << "the first copy still runs";

    // "Quit" in the tray menu ends the program with status 0.
    ASSERT_GT(quit_id, 0);
    ui.Busctl({"call", service, "/MenuBar", "com.canonical.dbusmenu", "Event", "isvu", std::to_string(quit_id),
               "clicked", "s", "", "0"});
    const ExitStatus st = ui.WaitExit();
    EXPECT_TRUE(st.exited);
    EXPECT_EQ(st.code, 0);
  }
}

TEST(UiWindowTest, WithoutATrayClosingTheWindowQuits) {
  WindowDriver ui;
  ASSERT_TRUE(ui.Setup({.watcher = false}));
  ASSERT_TRUE(ui.Start());
  ASSERT_TRUE(ui.WaitText("Welcome to Nimbrel"));
  // Still running without a tray: the window stays.
  EXPECT_FALSE(ui.App()->TryWait().has_value());
  ui.CloseWindow();
  const ExitStatus st = ui.WaitExit();
  EXPECT_TRUE(st.exited);
  EXPECT_EQ(st.code, 0);
  EXPECT_NE(ui.Stderr().find("no system tray; closing the window quits"), std::string::npos);
}

TEST(UiWindowTest, WelcomeButtonStartsTheSignInOnTheAccountsPage) {
  WindowDriver ui;
  ASSERT_TRUE(ui.Setup());
  // The stand-in rclone, whose sign-in prints its address and waits.
  const auto bin = ui.Home() / "bin";
  const auto state = ui.Home() / "rclone-state";
  std::filesystem::create_directories(bin);
  std::filesystem::create_directories(state);
  std::filesystem::copy_file(support::ToolPath("fake_rclone"), bin / "rclone");
  support::WriteFile(state / "authorize.wait", "");
  ASSERT_TRUE(ui.Start({.env = {{"PATH", PathText(bin) + ":" + Getenv("PATH").value_or("")},
                                {"FAKE_RCLONE_DIR", PathText(state)}}}));
  // The button is found by its text in the widget record, wherever the
  // layout puts it.
  ASSERT_TRUE(ui.Click("Add Microsoft account", "button"));
  ASSERT_TRUE(ui.WaitText("Accounts and storage Nimbrel can mount drives from."));
  EXPECT_TRUE(ui.WaitText("Reopen sign-in page"));
  EXPECT_TRUE(ui.Shows("Waiting for the browser sign-in\xE2\x80\xA6 finish it in the browser, then come back here."));
  // Quitting ends the sign-in and its rclone.
  ui.App()->Terminate();
  EXPECT_EQ(ui.WaitExit().code, 0);
}

TEST(UiWindowTest, WithATrayClosingHidesAndTermEndsCleanly) {
  WindowDriver ui;
  ASSERT_TRUE(ui.Setup());
  ASSERT_TRUE(ui.Start());
  ASSERT_TRUE(ui.WaitText("Welcome to Nimbrel"));
  ASSERT_TRUE(WaitFor([&] { return ui.Bus().Registrations(ui.TrayService()) > 0; }));
  ui.CloseWindow();
  // Hidden (and released), not ended.
  EXPECT_TRUE(WaitFor([&] { return ui.WindowState() != "viewable"; }));
  EXPECT_FALSE(ui.App()->TryWait().has_value());
  ui.App()->Terminate();
  const ExitStatus st = ui.WaitExit();
  EXPECT_TRUE(st.exited) << st.Text();
  EXPECT_EQ(st.code, 0);
}

// Starts the program with a demo drive mounted at start and its drives page
// shown; the drive's place. ASSERT_NO_FATAL_FAILURE it.
void startWithAMountedDemoDrive(WindowDriver& ui, std::filesystem::path* place) {
  ASSERT_TRUE(mount::Installed().Installed) << "FUSE is needed: apt install fuse3 (run scripts/setup)";
  ASSERT_TRUE(ui.Setup());
  ui.WriteSettings(R"({"profiles": [{"label": "Demo Drive", "backend": "demo", "icon": "drive",)"
                   R"( "colour": "Teams purple", "auto_mount": true}]})");
  ASSERT_TRUE(ui.Start({.args = {"tray", "-show", "drives"}}));
  *place = ui.Home() / "Nimbrel" / "Demo Drive";
  ASSERT_TRUE(ui.WaitText("Mounted at " + PathText(*place), 30s));
}

// Quitting while a drive takes a while to stop (a file is open on it, which
// holds its server for a few seconds): the window goes at once, and the
// program ends cleanly when the drive has stopped.
TEST(UiWindowTest, QuittingHidesTheWindowBeforeTheDrivesStop) {
  WindowDriver ui;
  std::filesystem::path place;
  ASSERT_NO_FATAL_FAILURE(startWithAMountedDemoDrive(ui, &place));
  ASSERT_TRUE(WaitFor([&] { return ui.WindowState() == "viewable"; }));
  const int fd = ::open(PathText(place / "README.txt").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << std::strerror(errno);

  ui.App()->Terminate();
  EXPECT_TRUE(WaitFor([&] { return ui.WindowState() != "viewable"; }, 10s));
  // The drive's server holds on for seconds for the open file; the window
  // went before that.
  EXPECT_EQ(ui.Stderr().find("msg=unmounted"), std::string::npos) << "the window stayed until the drive had stopped";
  EXPECT_TRUE(ui.WaitStderr("msg=unmounted"));
  const ExitStatus st = ui.WaitExit(60s);
  ::close(fd);
  EXPECT_TRUE(st.exited) << st.Text();
  EXPECT_EQ(st.code, 0) << st.Text();
  EXPECT_FALSE(mount::IsMountPoint(PathText(place)));
}

// A panel that is still starting owns the tray's name but does not answer
// yet: the window does not wait for it (a D-Bus call waits 25 s by itself).
TEST(UiWindowTest, APanelStillStartingDoesNotHoldTheFirstFrame) {
  WindowDriver ui;
  ASSERT_TRUE(ui.Setup({.stalled_watcher = true}));
  ASSERT_TRUE(ui.Start());
  EXPECT_TRUE(ui.WaitText("Welcome to Nimbrel", 12s)) << ui.Stderr();
}

// One account and one drive that is not mounted at start.
constexpr const char* kOneDrive = R"({
  "accounts": [{"id": "a1", "name": "Ada", "remote": "tsr-acct-1", "kind": "s3"}],
  "profiles": [{"label": "Team", "backend": "rclone", "account": "a1", "remote": "tsr-acct-1", "path": "team",
                "auto_mount": false}]
})";

TEST(UiWindowTest, TrayRegistersAgainWhenThePanelRestarts) {
  WindowDriver ui;
  ASSERT_TRUE(ui.Setup());
  ui.WriteSettings(kOneDrive);
  ASSERT_TRUE(ui.Start());
  const std::string service = ui.TrayService();
  ASSERT_TRUE(WaitFor([&] { return ui.Bus().Registrations(service) == 1; }));
  // With a tray and a drive, the window stays hidden at start.
  EXPECT_NE(ui.WindowState(), "viewable");

  // The panel goes away and a new one comes: the item registers with it.
  ui.Bus().StopWatcher();
  EXPECT_TRUE(ui.WaitStderr("system tray went away; closing the window quits"));
  ASSERT_TRUE(ui.Bus().StartWatcher());
  EXPECT_TRUE(WaitFor([&] { return ui.Bus().Registrations(service) == 2; })) << ui.Stderr();
  EXPECT_TRUE(ui.WaitStderr("system tray is back; closing the window hides it"));
  // And once more.
  ui.Bus().StopWatcher();
  ASSERT_TRUE(ui.Bus().StartWatcher());
  EXPECT_TRUE(WaitFor([&] { return ui.Bus().Registrations(service) == 3; })) << ui.Stderr();
  EXPECT_FALSE(ui.App()->TryWait().has_value());
}

// The session bus going away (its daemon ends) takes the tray with it: the
// program notices, and closing the window then quits instead of hiding it
// with no icon to bring it back.
TEST(UiWindowTest, TheSessionBusGoingAwayTakesTheTrayAndClosingQuits) {
  WindowDriver ui;
  ASSERT_TRUE(ui.Setup());
  ASSERT_TRUE(ui.Start());
  ASSERT_TRUE(ui.WaitText("Welcome to Nimbrel"));
  ASSERT_TRUE(WaitFor([&] { return ui.Bus().Registrations(ui.TrayService()) == 1; }));
  ui.Bus().StopBus();
  EXPECT_TRUE(ui.WaitStderr("system tray went away; closing the window quits"));
  ui.CloseWindow();
  const ExitStatus st = ui.WaitExit();
  EXPECT_TRUE(st.exited) << st.Text();
  EXPECT_EQ(st.code, 0);
}

// The X server ends under the shown window while a drive is mounted: the
// program ends as on a quit (the drive stopped, its sidebar entry gone, exit
// status 0) instead of being ended by the X library on the spot.
TEST(UiWindowTest, TheDisplayGoingAwayEndsTheProgramAsAQuit) {
  WindowDriver ui;
  std::filesystem::path drive;
  ASSERT_NO_FATAL_FAILURE(startWithAMountedDemoDrive(ui, &drive));
  const std::string place = PathText(drive);
  const auto bookmarks = ui.Home() / "config" / "gtk-3.0" / "bookmarks";
  ASSERT_TRUE(WaitFor([&] { return support::ReadFile(bookmarks).find("Demo Drive") != std::string::npos; }))
      << support::ReadFile(bookmarks);
  ASSERT_TRUE(WaitFor([&] { return ui.WindowState() == "viewable"; }));

  ui.StopDisplay();
  const ExitStatus st = ui.WaitExit(60s);
  EXPECT_TRUE(st.exited) << st.Text();
  EXPECT_EQ(st.code, 0) << st.Text();
  EXPECT_TRUE(ui.WaitStderr("the display went away"));
  const auto left = mount::testing::StaleOrLiveMountsUnder(PathText(ui.Home()) + "/");
  EXPECT_EQ(left, std::vector<std::string>{});
  EXPECT_EQ(support::ReadFile(bookmarks).find("Demo Drive"), std::string::npos) << "the sidebar entry stayed";
  // A mount left behind is detached before the temporary home goes.
  for (const auto& mp : left) {
    (void)nimbrel::Run(Context::Background(),
                       Command{PathText(LookPath("fusermount3").value_or("fusermount3")), {"-u", "-z", mp}},
                       Capture::kCombined);
  }
}

TEST(UiWindowTest, WithoutATrayDrivesStillShowTheWindowAndALaterPanelIsUsed) {
  WindowDriver ui;
  ASSERT_TRUE(ui.Setup({.watcher = false}));
  ui.WriteSettings(kOneDrive);
  ASSERT_TRUE(ui.Start());
  // Drives are configured, but nothing in a tray would say the app runs: the
  // window shows.
  ASSERT_TRUE(ui.WaitText("Drives"));
  EXPECT_TRUE(WaitFor([&] { return ui.WindowState() == "viewable"; }));
  EXPECT_TRUE(ui.WaitStderr("no system tray; closing the window quits"));

  // A panel that starts later gets the icon, and closing the window hides it.
  ASSERT_TRUE(ui.Bus().StartWatcher());
  EXPECT_TRUE(WaitFor([&] { return ui.Bus().Registrations(ui.TrayService()) == 1; }));
  EXPECT_TRUE(ui.WaitStderr("system tray is back; closing the window hides it"));
  ui.CloseWindow();
  EXPECT_TRUE(WaitFor([&] { return ui.WindowState() != "viewable"; }));
  EXPECT_FALSE(ui.App()->TryWait().has_value());
}

// Hidden, the window does not exist at all: its OpenGL context and the
// display connection are let go, and showing builds them again. What the
// user left (the page, a dialog) is still there, and clicks work.
TEST(UiWindowTest, HiddenWindowIsReleasedAndComesBackWorking) {
  WindowDriver ui;
  ASSERT_TRUE(ui.Setup());
  ASSERT_TRUE(ui.Start());
  ASSERT_TRUE(ui.WaitText("Welcome to Nimbrel"));
  const std::string service = ui.TrayService();
  ASSERT_TRUE(WaitFor([&] { return ui.Bus().Registrations(service) > 0; }));
  struct Round {
    const char* nav;       // the sidebar button pressed once shown again
    const char* subtitle;  // what that page draws
  };
  const Round rounds[] = {{"Settings", "Options that apply to every drive."},
                          {"Accounts", "Accounts and storage Nimbrel can mount drives from."},
                          {"Get started", "Set up your first account and drive."}};
  int made = 1;
  for (const Round& r : rounds) {
    SCOPED_TRACE(r.nav);
    ui.CloseWindow();
    // Gone from the X server, while the program runs on in the tray.
    EXPECT_TRUE(WaitFor([&] { return ui.WindowState().empty(); })) << ui.WindowState();
    EXPECT_FALSE(ui.App()->TryWait().has_value());
    // "Open" in the tray (the item's activation) makes it again.
    ui.Busctl({"call", service, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate", "ii", "0", "0"});
    ++made;
    EXPECT_TRUE(WaitFor([&] {
      const std::string err = ui.Stderr();
      int n = 0;
      for (size_t at = err.find("msg=window "); at != std::string::npos; at = err.find("msg=window ", at + 1)) ++n;
      return n >= made;
    })) << ui.Stderr();
    ASSERT_TRUE(WaitFor([&] { return ui.WindowState() == "viewable"; }));
    ASSERT_TRUE(ui.Click(r.nav, "nav"));
    ASSERT_TRUE(ui.WaitText(r.subtitle));
  }
  // A dialog left open survives a hide and show, and still takes a click.
  ASSERT_TRUE(ui.Click("Add S3 storage\xE2\x80\xA6"));
  ASSERT_TRUE(ui.WaitWidget("Cancel", "button"));
  ui.CloseWindow();
  EXPECT_TRUE(WaitFor([&] { return ui.WindowState().empty(); }));
  ui.Busctl({"call", service, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate", "ii", "0", "0"});
  ASSERT_TRUE(WaitFor([&] { return ui.WindowState() == "viewable"; }));
  ui.Screenshot("shown-again");
  EXPECT_TRUE(ui.WaitState("Add S3 storage\xE2\x80\xA6", "blocked", "button"));
  ASSERT_TRUE(ui.Click("Cancel", "button"));
  EXPECT_TRUE(ui.WaitState("Cancel", "missing", "button"));
  EXPECT_TRUE(ui.WaitState("Add S3 storage\xE2\x80\xA6", "enabled", "button"));
  ui.App()->Terminate();
  EXPECT_EQ(ui.WaitExit().code, 0);
}

// A driver that offers no OpenGL 3 (Mesa told to stop at 2.1 refuses a 3.0
// context): the window is made with OpenGL 2.1 and draws, and takes clicks.
TEST(UiWindowTest, OpenGL21DrawsTheWindow) {
  WindowDriver ui;
  ASSERT_TRUE(ui.Setup());
  ASSERT_TRUE(ui.Start({.env = {{"MESA_GL_VERSION_OVERRIDE", "2.1"}, {"LIBGL_ALWAYS_SOFTWARE", "1"}}}));
  EXPECT_TRUE(ui.WaitStderr("opengl=2.1"));
  ASSERT_TRUE(ui.WaitText("Welcome to Nimbrel"));
  EXPECT_TRUE(WaitFor([&] { return ui.WindowState() == "viewable"; }));
  ui.Screenshot("opengl-2.1-welcome");
  ASSERT_TRUE(ui.Click("Settings", "nav"));
  ASSERT_TRUE(ui.WaitText("Options that apply to every drive."));
  ui.App()->Terminate();
  EXPECT_EQ(ui.WaitExit().code, 0);
}

TEST(UiWindowTest, WithoutOpenGLTheTrayStillRuns) {
  WindowDriver ui;
  ASSERT_TRUE(ui.Setup());
  // Mesa finds no driver: no OpenGL context of any version can be made.
  ASSERT_TRUE(
      ui.Start({.env = {{"LIBGL_DRIVERS_PATH", PathText(ui.Home() / "no-drivers")}, {"LIBGL_ALWAYS_SOFTWARE", "1"}}}));
  EXPECT_TRUE(ui.WaitStderr("no window; the tray and the drives run without it"));
  ASSERT_TRUE(WaitFor([&] { return ui.Bus().Registrations(ui.TrayService()) == 1; })) << ui.Stderr();
  EXPECT_FALSE(ui.App()->TryWait().has_value());
  ui.App()->Terminate();
  EXPECT_EQ(ui.WaitExit().code, 0);
}

// No display at all: asked to show the drives page, the program logs that it
// has no window, and the tray and the automatic demo drive (a real FUSE
// mount served by the program) run all the same.
TEST(UiWindowTest, WithoutADisplayTheTrayAndDrivesRun) {
  ASSERT_TRUE(mount::Installed().Installed) << "FUSE is needed: apt install fuse3 (run scripts/setup)";
  WindowDriver ui;
  ASSERT_TRUE(ui.Setup());
  ui.WriteSettings(R"({"profiles": [{"label": "Demo Drive", "backend": "demo", "icon": "drive",
                                     "colour": "Teams purple", "auto_mount": true}]})");
  const std::string place = PathText(ui.Home() / "Nimbrel" / "Demo Drive");
  ASSERT_TRUE(ui.Start({.args = {"tray", "-show", "drives"}, .unset_env = {"DISPLAY"}}));
  EXPECT_TRUE(ui.WaitStderr("no window; the tray and the drives run without it"));
  EXPECT_TRUE(WaitFor([&] { return !mount::testing::StaleOrLiveMountsUnder(place).empty(); }, 30s)) << ui.Stderr();
  EXPECT_TRUE(WaitFor([&] {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::path(place) / "Welcome.txt", ec) ||
           !std::filesystem::is_empty(place, ec);
  }));
  ASSERT_TRUE(WaitFor([&] { return ui.Bus().Registrations(ui.TrayService()) == 1; })) << ui.Stderr();
  // "Open" in the tray tries again, and fails the same way without harm.
  ui.Busctl({"call", ui.TrayService(), "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate", "ii", "0",
             "0"});
  EXPECT_TRUE(WaitFor([&] {
    const std::string err = ui.Stderr();
    const size_t first = err.find("no window; the tray");
    return first != std::string::npos && err.find("no window; the tray", first + 1) != std::string::npos;
  }));
  EXPECT_FALSE(ui.App()->TryWait().has_value());
  // Quitting unmounts the drive.
  ui.App()->Terminate();
  EXPECT_EQ(ui.WaitExit().code, 0);
  EXPECT_TRUE(mount::testing::StaleOrLiveMountsUnder(place).empty());
}

// With neither a display nor a tray (no StatusNotifierWatcher) nothing
// would show that the program runs: it ends with the window's error after
// waiting a while for a tray, and its drives are stopped.
TEST(UiWindowTest, WithoutADisplayOrATrayTheProgramEndsWithTheError) {
  ASSERT_TRUE(mount::Installed().Installed) << "FUSE is needed: apt install fuse3 (run scripts/setup)";
  WindowDriver ui;
  ASSERT_TRUE(ui.Setup({.watcher = false}));
  ui.WriteSettings(R"({"profiles": [{"label": "Demo Drive", "backend": "demo", "icon": "drive",
                                     "colour": "Teams purple", "auto_mount": true}]})");
  const std::string place = PathText(ui.Home() / "Nimbrel" / "Demo Drive");
  ASSERT_TRUE(ui.Start({.args = {"tray"}, .unset_env = {"DISPLAY"}}));
  EXPECT_TRUE(ui.WaitStderr("no window; the tray and the drives run without it"));
  EXPECT_TRUE(ui.WaitStderr("no window and no tray; ending", 60s)) << ui.Stderr();
  EXPECT_EQ(ui.WaitExit(60s).code, 1) << ui.Stderr();
  EXPECT_NE(ui.Stderr().find("error: "), std::string::npos) << ui.Stderr();
  EXPECT_TRUE(mount::testing::StaleOrLiveMountsUnder(place).empty());
}

}  // namespace
}  // namespace nimbrel
