// The drives page and the drive settings dialog for real: the program under
// Xvfb, clicked through with xdotool, with Debian's rclone (its own
// configuration file, a remote of type local), real FUSE mounts and the demo
// drive served by the program itself. Screenshots land in the build folder's
// "ui-screenshots".
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "integration/mount_support.h"
#include "integration/window_driver.h"
#include "rclone/rclone.h"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;
using mount::testing::RclonePidAt;
using mount::testing::StaleOrLiveMountsUnder;
using window::Launch;
using window::WindowDriver;

constexpr const char* kDot = " \xC2\xB7 ";  // the status row's separator

struct DriveSpec {
  std::string label;
  std::string backend = "rclone";
  std::string remote = "src";
};

class UiDrivesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(mount::Installed().Installed) << "FUSE is needed: apt install fuse3 (run scripts/setup)";
    ASSERT_TRUE(rclone::Path()) << "rclone is needed (run scripts/setup)";
    ASSERT_TRUE(ui_.Setup());
    rclone_conf_ = ui_.Home() / "rclone.conf";
    support::WriteFile(rclone_conf_, "[src]\ntype = local\n");
    source_ = ui_.Home() / "source";
    support::WriteFile(source_ / "hello.txt", "hello from the remote\n");
  }
  // A failed test may leave a mount behind; it is detached before the
  // temporary home goes, so the removal never reaches through it.
  void TearDown() override {
    for (const auto& mp : StaleOrLiveMountsUnder(PathText(ui_.Home()) + "/")) {
      (void)nimbrel::Run(Context::Background(),
                         Command{PathText(LookPath("fusermount3").value_or("fusermount3")), {"-u", "-z", mp}},
                         Capture::kCombined);
    }
  }

  // Settings with these drives, every one mounted at start.
  void writeDrives(const std::vector<DriveSpec>& drives) {
    std::string list;
    for (const DriveSpec& d : drives) {
      if (!list.empty()) list += ", ";
      if (d.backend == "demo") {
        list += R"({"label": ")" + d.label +
                R"(", "backend": "demo", "icon": "drive", "colour": "Teams purple", "auto_mount": true})";
      } else {
        list += R"({"label": ")" + d.label + R"(", "backend": "rclone", "remote": ")" + d.remote + R"(", "path": ")" +
                PathText(source_) + R"(", "icon": "folder", "colour": "SharePoint teal", "auto_mount": true})";
      }
    }
    ui_.WriteSettings(R"({"profiles": [)" + list + "]}");
  }

  Launch launch(const std::string& variant = "light") {
    // -v: the mount watcher notes each pass in the log.
    return {.args = {"tray", "-v", "-show", "drives"},
            .variant = variant,
            .env = {{"RCLONE_CONFIG", PathText(rclone_conf_)}}};
  }
  std::string placeOf(const std::string& label) { return PathText(ui_.Home() / "Nimbrel" / label); }
  std::string settingsText() { return support::ReadFile(ui_.SettingsDir() / "config.json"); }
  size_t count(const std::string& text, size_t from = 0) {
    const std::string err = ui_.Stderr();
    size_t n = 0;
    for (size_t at = err.find(text, from); at != std::string::npos; at = err.find(text, at + 1)) ++n;
    return n;
  }
  void quitCleanly() {
    ui_.App()->Terminate();
    EXPECT_EQ(ui_.WaitExit().code, 0);
    EXPECT_EQ(StaleOrLiveMountsUnder(PathText(ui_.Home()) + "/"), std::vector<std::string>{});
  }

  WindowDriver ui_;
  std::filesystem::path rclone_conf_, source_;
};

// Writing a new file into `dir`: 0 when it worked, else errno.
int writeError(const std::string& dir) {
  const std::string target = dir + "/new.txt";
  const int fd = ::open(target.c_str(), O_CREAT | O_WRONLY, 0644);
  if (fd < 0) return errno;
  ::close(fd);
  ::unlink(target.c_str());
  return 0;
}

TEST_F(UiDrivesTest, NoDrivesThenTheDemoDriveOnce) {
  for (const char* variant : {"light", "dark"}) {
    SCOPED_TRACE(variant);
    ui_.WriteSettings(R"({"profiles": []})");
    ASSERT_TRUE(ui_.Start(launch(variant)));
    ASSERT_TRUE(ui_.WaitText("No drives yet"));
    ui_.Screenshot("drives-empty");

    // No account, no network: the demo drive is in the file manager at once.
    ASSERT_TRUE(ui_.Click("Add demo drive (no account needed)", "button"));
    const std::string demo = placeOf("Demo Drive");
    ASSERT_TRUE(ui_.WaitText("Mounted at " + demo, 20s));
    EXPECT_FALSE(std::filesystem::is_empty(demo));
    EXPECT_NE(settingsText().find(R"("backend": "demo")"), std::string::npos) << settingsText();

    ASSERT_TRUE(ui_.Click("Add demo drive (no account needed)", "button"));
    ASSERT_TRUE(ui_.WaitText("the demo drive already exists"));
    ui_.Screenshot("drives-demo-exists");
    ASSERT_TRUE(ui_.Click("OK", "button"));
    ASSERT_TRUE(ui_.WaitGone("the demo drive already exists"));
    EXPECT_TRUE(ui_.Find("settings:Demo Drive"));
    quitCleanly();
  }
}

// The page with a mounted rclone drive, a mounted demo drive and a drive
// whose remote does not exist, and the drive dialog over it.
TEST_F(UiDrivesTest, PageAndDialogInBothVariants) {
  for (const char* variant : {"light", "dark"}) {
    SCOPED_TRACE(variant);
    writeDrives({{"Files"}, {"Demo Drive", "demo"}, {"Broken", "rclone", "nosuchremote"}});
    ASSERT_TRUE(ui_.Start(launch(variant)));
    const std::string files = placeOf("Files"), demo = placeOf("Demo Drive");
    ASSERT_TRUE(ui_.WaitText("Mounted at " + files, 30s));
    ASSERT_TRUE(ui_.WaitText("Mounted at " + demo, 30s));
    ASSERT_TRUE(ui_.WaitText(std::string(kDot) + "will retry", 30s));
    // Both folders list their files.
    EXPECT_EQ(support::ReadFile(std::filesystem::path(files) / "hello.txt"), "hello from the remote\n");
    EXPECT_FALSE(std::filesystem::is_empty(demo));
    // The broken drive says why, and that it will try again.
    const std::string texts = ui_.Texts();
    EXPECT_NE(texts.find(std::string("Not mounted") + kDot), std::string::npos) << texts;
    EXPECT_NE(texts.find("nosuchremote"), std::string::npos) << texts;
    EXPECT_TRUE(ui_.Find("remount:Broken") && ui_.Find("forget:Broken"));
    EXPECT_FALSE(std::filesystem::exists(placeOf("Broken")));
    ui_.Screenshot("drives-mounted-and-failed");

    ASSERT_TRUE(ui_.Click("settings:Files"));
    ASSERT_TRUE(ui_.WaitText("Mount when Nimbrel starts"));
    EXPECT_TRUE(ui_.Shows("Read-only"));
    EXPECT_TRUE(ui_.Shows("Built-in icon"));
    ui_.Screenshot("drive-dialog");
    ASSERT_TRUE(ui_.Click("Cancel", "button"));
    ASSERT_TRUE(ui_.WaitGone("Mount when Nimbrel starts"));
    // The demo drive's dialog has no read-only switch.
    ASSERT_TRUE(ui_.Click("settings:Demo Drive"));
    ASSERT_TRUE(ui_.WaitText("Mount when Nimbrel starts"));
    EXPECT_FALSE(ui_.Shows("Read-only"));
    ui_.Key("Escape");
    ASSERT_TRUE(ui_.WaitGone("Mount when Nimbrel starts"));
    quitCleanly();
  }
}

// One start of the program for the life of a drive: the dialog renames it
// (with a custom picture chosen in the file dialog) and makes it read-only,
// its rclone dies and it comes back, it is unmounted for good and forgotten.
TEST_F(UiDrivesTest, DialogRenameReadOnlyThenVanishUnmountAndForget) {
  writeDrives({{"Files"}, {"Demo Drive", "demo"}});
  const auto pictures = ui_.Home() / "pictures";
  std::filesystem::create_directories(pictures);
  const std::string convert = window::Need("convert", "imagemagick");
  ASSERT_FALSE(convert.empty());
  window::RunTool({convert, "-size", "64x64", "xc:#d03030", PathText(pictures / "logo.png")}, {});
  ASSERT_TRUE(ui_.Start(launch()));
  const std::string files = placeOf("Files"), team = placeOf("Team"), demo = placeOf("Demo Drive");
  ASSERT_TRUE(ui_.WaitText("Mounted at " + files, 30s));
  ASSERT_TRUE(ui_.WaitText("Mounted at " + demo, 30s));
  const auto bookmarks = ui_.Home() / "config" / "gtk-3.0" / "bookmarks";
  EXPECT_NE(support::ReadFile(bookmarks).find("/Nimbrel/Files"), std::string::npos);

  // ---- Rename, with a picture from the file dialog stacked over the dialog ----
  ASSERT_TRUE(ui_.Click("settings:Files"));
  ASSERT_TRUE(ui_.WaitText("Mount when Nimbrel starts"));
  ASSERT_TRUE(ui_.Click("Choose image…", "button"));
  // The mounted drives are among the file dialog's places.
  ASSERT_TRUE(ui_.WaitState("Demo Drive", "enabled", "nav"));
  EXPECT_EQ(ui_.StateOf("Save", "button"), "blocked");
  ASSERT_TRUE(ui_.WaitState("pictures", "enabled", "row"));
  ui_.Screenshot("drive-dialog-file");
  ASSERT_TRUE(ui_.DoubleClick("pictures", "row"));
  ASSERT_TRUE(ui_.WaitState("logo.png", "enabled", "row"));
  ASSERT_TRUE(ui_.DoubleClick("logo.png", "row"));
  ASSERT_TRUE(ui_.WaitText("Custom image: logo.png"));
  ASSERT_TRUE(ui_.Retype("##name", "Team"));
  ASSERT_TRUE(ui_.Click("Save", "button"));
  ASSERT_TRUE(ui_.WaitText("Mounted at " + team, 30s));
  EXPECT_FALSE(ui_.Shows("Mounted at " + files));
  EXPECT_FALSE(std::filesystem::exists(files));
  EXPECT_EQ(support::ReadFile(std::filesystem::path(team) / "hello.txt"), "hello from the remote\n");
  const std::string marks = support::ReadFile(bookmarks);
  EXPECT_NE(marks.find("/Nimbrel/Team"), std::string::npos) << marks;
  EXPECT_EQ(marks.find("/Nimbrel/Files"), std::string::npos) << marks;
  EXPECT_NE(settingsText().find(PathText(pictures / "logo.png")), std::string::npos) << settingsText();
  EXPECT_EQ(writeError(team), 0) << "the drive is not read-only yet";

  // ---- Read-only: mounted again, and a write is refused ----
  const auto before = RclonePidAt(team);
  ASSERT_TRUE(before);
  ASSERT_TRUE(ui_.Click("settings:Team"));
  ASSERT_TRUE(ui_.WaitText("Custom image: logo.png"));
  ASSERT_TRUE(ui_.Click("read-only", "switch"));
  ASSERT_TRUE(ui_.WaitState("read-only", "enabled", "switch"));
  EXPECT_EQ(ui_.Find("read-only", "switch")->text, "on");
  ASSERT_TRUE(ui_.Click("Save", "button"));
  ASSERT_TRUE(window::WaitFor(
      [&] {
        auto now = RclonePidAt(team);
        return now && *now != *before;
      },
      30s))
      << "the drive was not mounted again";
  ASSERT_TRUE(ui_.WaitText("Mounted at " + team, 30s));
  ASSERT_TRUE(window::WaitFor([&] { return writeError(team) == EROFS; }, 10s))
      << "the read-only drive took a write (errno " << writeError(team) << ")";
  EXPECT_NE(settingsText().find(R"("read_only": true)"), std::string::npos) << settingsText();

  // ---- Its rclone dies: the card goes down and the drive comes back ----
  const auto pid = RclonePidAt(team);
  ASSERT_TRUE(pid);
  ASSERT_EQ(::kill(*pid, SIGKILL), 0);
  ASSERT_TRUE(ui_.WaitStderr("drive disappeared", 20s));
  ASSERT_TRUE(window::WaitFor([&] { return !ui_.Shows("Mounted at " + team); }, 10s));
  EXPECT_TRUE(ui_.Shows("Not mounted") || ui_.Shows("Mounting…")) << ui_.Texts();
  ui_.Screenshot("drives-vanished");
  ASSERT_TRUE(ui_.WaitStderr("re-mounting automatically", 20s));
  ASSERT_TRUE(ui_.WaitText("Mounted at " + team, 30s));
  EXPECT_EQ(support::ReadFile(std::filesystem::path(team) / "hello.txt"), "hello from the remote\n");

  // ---- Unmount: down for good, with Re-mount and Forget ----
  ASSERT_TRUE(ui_.Click("unmount:Team"));
  ASSERT_TRUE(ui_.WaitGone("Mounted at " + team));
  ASSERT_TRUE(ui_.WaitState("remount:Team", "enabled"));
  EXPECT_EQ(ui_.StateOf("forget:Team"), "enabled");
  EXPECT_TRUE(ui_.Shows("Not mounted"));
  EXPECT_FALSE(std::filesystem::exists(team));
  ui_.Screenshot("drives-unmounted");
  // Two passes of the mount watcher later it is still down: no retry.
  const size_t mark = ui_.Stderr().size();
  ASSERT_TRUE(window::WaitFor([&] { return count("msg=\"mount watcher pass\"", mark) >= 2; }, 20s));
  EXPECT_EQ(count("msg=\"re-mounting automatically\" label=Team", mark), 0u);
  EXPECT_TRUE(ui_.Find("remount:Team"));
  EXPECT_FALSE(std::filesystem::exists(team));

  // ---- Forget: the card and the record go; the other drive stays ----
  ASSERT_TRUE(ui_.Click("forget:Team"));
  ASSERT_TRUE(ui_.WaitState("settings:Team", "missing"));
  EXPECT_TRUE(window::WaitFor([&] { return settingsText().find(R"("Team")") == std::string::npos; }, 10s))
      << settingsText();
  EXPECT_NE(settingsText().find(R"("Demo Drive")"), std::string::npos);
  EXPECT_TRUE(ui_.Shows("Mounted at " + demo));

  // ---- SIGTERM unmounts everything and ends cleanly ----
  quitCleanly();
  EXPECT_FALSE(std::filesystem::exists(demo));
}

}  // namespace
}  // namespace nimbrel
