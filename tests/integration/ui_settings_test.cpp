// The settings page and the complete uninstall through the real window:
// the program under Xvfb with real clicks, a temporary home and XDG folders,
// the demo drive served by the program's own FUSE server and a local drive
// mounted by Debian's rclone with a configuration of its own. What needs
// root or systemd is a stand-in first on the program's search path:
// systemctl (the landed stand-in), pkexec (tools/fake_pkexec), dpkg and
// apt-get (answer as the test tells them). Nothing is really installed or
// removed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "base/paths.h"
#include "base/process.h"
#include "mount/mount.h"
#include "support/files.h"
#include "window_driver.h"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using support::ReadFile;
using support::WriteFile;
using window::Launch;
using window::RunTool;
using window::WaitFor;
using window::WindowDriver;

// The mount points under a folder, from /proc/self/mountinfo.
std::vector<std::string> mountsUnder(const fs::path& dir) {
  std::vector<std::string> out;
  const std::string info = ReadFile("/proc/self/mountinfo");
  const std::string prefix = PathText(dir) + "/";
  size_t at = 0;
  while (at < info.size()) {
    size_t end = info.find('\n', at);
    if (end == std::string::npos) end = info.size();
    const std::string line = info.substr(at, end - at);
    at = end + 1;
    // id parent major:minor root mountpoint ...
    size_t s = 0;
    for (int i = 0; i < 4 && s != std::string::npos; ++i) s = line.find(' ', s + 1);
    if (s == std::string::npos) continue;
    const size_t e = line.find(' ', s + 1);
    const std::string raw = line.substr(s + 1, e - s - 1);
    // Blanks and backslashes come as octal escapes ("\\040").
    std::string mp;
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '\\' && i + 3 < raw.size()) {
        mp += static_cast<char>(std::stoi(raw.substr(i + 1, 3), nullptr, 8));
        i += 3;
      } else {
        mp += raw[i];
      }
    }
    if (mp.starts_with(prefix)) out.push_back(mp);
  }
  return out;
}

void makeExecutable(const fs::path& p, const std::string& text) {
  WriteFile(p, text);
  fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

class SettingsWindowTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ui_.Setup());
    ASSERT_TRUE(LookPath("rclone")) << "rclone is needed: apt install rclone (scripts/setup)";
    ASSERT_TRUE(mount::Installed().Installed) << "FUSE is needed: apt install fuse3 (scripts/setup)";
    const fs::path home = ui_.Home();
    bin_ = home / "bin";
    fs::create_directories(bin_);
    fs::create_symlink(support::ToolPath("fake_systemctl"), bin_ / "systemctl");
    // Not used while the tests run as root; one that behaves as pkexec does
    // (root's home folder, a cleared environment) when they do not.
    fs::create_symlink(support::ToolPath("fake_pkexec"), bin_ / "pkexec");
    fs::create_directories(home / "root-home");
    // dpkg owns the program for "nimbrel" in DPKG_OWNER; apt-get logs its
    // arguments and, once the test says so (a file appears), exits as told.
    makeExecutable(bin_ / "dpkg",
                   "#!/bin/sh\n[ -n \"$DPKG_OWNER\" ] || { echo \"dpkg-query: no path found matching pattern $2\" "
                   ">&2; exit 1; }\necho \"$DPKG_OWNER: $2\"\n");
    makeExecutable(bin_ / "apt-get",
                   "#!/bin/sh\necho \"$*\" >> \"$APT_LOG\"\nwhile [ ! -e \"$APT_RELEASE\" ]; do sleep 0.05; done\n"
                   "echo 'E: stand-in refuses to remove packages'\nexit 100\n");
    source_ = home / "source";
    WriteFile(source_ / "hello.txt", "hello from the local drive\n");
    WriteFile(rcloneConf(),
              "[src]\ntype = local\n\n[tsr-auth]\ntype = local\n\n[tsr-acct-1]\ntype = local\n\n"
              "[keepme]\ntype = alias\nremote = /srv/elsewhere\n\n");
    ui_.WriteSettings(R"({
  "accounts": [{"id": "a1", "name": "Ada", "email": "ada@example.com", "remote": "tsr-acct-1", "kind": "s3"}],
  "profiles": [
    {"label": "Demo Drive", "backend": "demo", "icon": "drive", "colour": "Teams purple", "auto_mount": true},
    {"label": "Local", "backend": "rclone", "remote": "src", "path": ")" +
                      PathText(source_) + R"(", "icon": "folder", "colour": "Teal", "auto_mount": true}
  ]
})");
  }

  void TearDown() override {
    // A failed test may leave a mount behind; detach it before the home
    // folder goes, so that nothing is removed through it.
    for (const std::string& mp : mountsUnder(ui_.Home())) {
      (void)nimbrel::Run(Context::Background(),
                         Command{PathText(LookPath("fusermount3").value_or("fusermount3")), {"-u", "-z", mp}},
                         Capture::kCombined);
    }
  }

  static std::string rclone() { return PathText(LookPath("rclone").value_or("rclone")); }
  fs::path rcloneConf() const { return ui_.Home() / "rclone.conf"; }
  fs::path config() const { return ui_.Home() / "config"; }
  fs::path data() const { return ui_.Home() / "data"; }
  fs::path bookmarks() const { return config() / "gtk-3.0" / "bookmarks"; }
  fs::path autostart() const { return config() / "autostart" / "nimbrel.desktop"; }
  fs::path units() const { return ui_.Home() / "units"; }
  fs::path place(const std::string& label) const { return ui_.Home() / "Nimbrel" / label; }

  Launch launch(std::map<std::string, std::string> more = {}) {
    Launch l{.args = {"tray", "-show", "settings"}, .variant = GetParam()};
    l.env = {{"PATH", PathText(bin_) + ":" + Getenv("PATH").value_or("/usr/bin:/bin")},
             {"RCLONE_CONFIG", PathText(rcloneConf())},
             {"NIMBREL_SYSTEMD_UNIT_DIR", PathText(units())},
             {"FAKE_SYSTEMCTL_LOG", PathText(ui_.Home() / "systemctl.log")},
             {"APT_LOG", PathText(ui_.Home() / "apt.log")},
             {"APT_RELEASE", PathText(ui_.Home() / "apt.release")},
             {"FAKE_PKEXEC_HOME", PathText(ui_.Home() / "root-home")}};
    for (auto& [k, v] : more) l.env[k] = v;
    l.unset_env = {"PKEXEC_UID", "SUDO_UID"};
    return l;
  }

  bool hasBookmark(const std::string& label) {
    return ReadFile(bookmarks()).find(" " + label + "\n") != std::string::npos;
  }
  bool mounted(const std::string& label) {
    for (const std::string& mp : mountsUnder(ui_.Home())) {
      if (mp == PathText(place(label))) return true;
    }
    return false;
  }
  // Both drives mounted, each with its bookmark.
  bool drivesUp(bool with_bookmarks) {
    const bool ok = WaitFor(
        [&] {
          return mounted("Demo Drive") && mounted("Local") && hasBookmark("Demo Drive") == with_bookmarks &&
                 hasBookmark("Local") == with_bookmarks;
        },
        60s);
    if (!ok) {
      ADD_FAILURE() << "drives " << (with_bookmarks ? "with" : "without")
                    << " bookmarks; mounted: " << mountsUnder(ui_.Home()).size() << "; bookmarks:\n"
                    << ReadFile(bookmarks());
    }
    return ok;
  }
  std::string switchState(const std::string& id) {
    auto w = ui_.Find(id, "switch");
    return w ? w->text : "missing";
  }
  bool waitSwitch(const std::string& id, const std::string& state) {
    const bool ok = WaitFor([&] { return switchState(id) == state; }, 60s);
    if (!ok) ADD_FAILURE() << "switch " << id << " is " << switchState(id) << ", not " << state;
    return ok;
  }
  // Dismisses the error dialog and returns its text's presence.
  bool errorShown(const std::string& text) {
    if (!ui_.WaitText("Something went wrong") || !ui_.WaitText(text)) return false;
    ui_.Click("OK", "button");
    return ui_.WaitGone("Something went wrong");
  }

  WindowDriver ui_;
  fs::path bin_, source_;
};

TEST_P(SettingsWindowTest, SwitchesActAndGoBackWhenTheyFail) {
  const std::string foreign = "file:///srv/projects Projects\n";
  WriteFile(bookmarks(), foreign);
  ASSERT_TRUE(ui_.Start(launch()));
  ASSERT_TRUE(ui_.WaitText("Options that apply to every drive."));
  // The first start from this program registers it to run at login.
  ASSERT_TRUE(waitSwitch("login", "on"));
  ASSERT_TRUE(WaitFor([&] { return fs::exists(autostart()); }));
  EXPECT_NE(ReadFile(autostart()).find(" tray\n"), std::string::npos);
  EXPECT_NE(ReadFile(ui_.SettingsDir() / "config.json").find("login_item_app"), std::string::npos);
  ASSERT_TRUE(drivesUp(true));
  EXPECT_EQ(switchState("explorer"), "on");
  EXPECT_EQ(switchState("service"), "off");
  for (const char* text :
       {"Show drives in the file manager sidebar", "Start at login", "Run as a systemd service (beta)", "About Nimbrel",
        "Version 0.3.3 \xC2\xB7 online-only drives", "Created by ", "Downloads and updates at ",
        "Uninstall Nimbrel\xE2\x80\xA6"}) {
    EXPECT_TRUE(ui_.Shows(text)) << text;
  }
  EXPECT_TRUE(ui_.Shows("Settings: " + PathText(ui_.SettingsDir() / "config.json")));
  EXPECT_TRUE(ui_.Shows("Logs: " + PathText(ui_.SettingsDir() / "logs")));
  ui_.Screenshot("settings-page");
  // Without the package, the uninstall's last step is only to quit; "Keep"
  // leaves everything as it is.
  ASSERT_TRUE(ui_.ScrollTo("Uninstall Nimbrel\xE2\x80\xA6", "button"));
  ASSERT_TRUE(ui_.Click("Uninstall Nimbrel\xE2\x80\xA6", "button"));
  ASSERT_TRUE(ui_.WaitText("\xE2\x80\xA2  Quit\n"));
  EXPECT_FALSE(ui_.Shows("Remove the Nimbrel package"));
  ASSERT_TRUE(ui_.Click("Keep", "button"));
  ASSERT_TRUE(ui_.WaitGone("Uninstall Nimbrel?"));
  ui_.Wheel(600, 400, -30);
  ASSERT_TRUE(WaitFor([&] { return ui_.Find("explorer", "switch").has_value(); }));

  // The sidebar switch: both running drives are mounted again without their
  // bookmarks, then with them; the user's own line stays.
  ASSERT_TRUE(ui_.Click("explorer", "switch"));
  ASSERT_TRUE(waitSwitch("explorer", "off"));
  ASSERT_TRUE(drivesUp(false));
  EXPECT_NE(ReadFile(ui_.SettingsDir() / "config.json").find("\"hide_explorer_entries\": true"), std::string::npos)
      << ReadFile(ui_.SettingsDir() / "config.json");
  ASSERT_TRUE(ui_.Click("explorer", "switch"));
  ASSERT_TRUE(drivesUp(true));
  EXPECT_TRUE(ReadFile(bookmarks()).starts_with(foreign));

  // The login switch removes and writes the autostart entry.
  ASSERT_TRUE(ui_.Click("login", "switch"));
  ASSERT_TRUE(waitSwitch("login", "off"));
  // The switch slides at once; the entry goes on a background task.
  EXPECT_TRUE(WaitFor([&] { return !fs::exists(autostart()); }));
  // A login item that cannot be written: the error, and the switch goes back.
  fs::create_directories(autostart() / "not-a-file");
  ASSERT_TRUE(ui_.Click("login", "switch"));
  ASSERT_TRUE(errorShown("nimbrel.desktop"));
  EXPECT_TRUE(waitSwitch("login", "off"));
  fs::remove_all(autostart());

  // The service: installed through the elevation (the stand-in pkexec, or
  // directly as root), the running drives handed over; then removed and the
  // drives mounted here again.
  ASSERT_TRUE(ui_.Click("service", "switch"));
  ASSERT_TRUE(waitSwitch("service", "on"));
  EXPECT_TRUE(WaitFor([&] { return fs::exists(units() / "nimbrel.service"); }, 30s));
  EXPECT_TRUE(WaitFor([&] { return !mounted("Demo Drive") && !mounted("Local"); }, 30s)) << "the service mounts them";
  EXPECT_TRUE(WaitFor([&] { return !hasBookmark("Local") && !hasBookmark("Demo Drive"); }, 10s));
  const std::string calls = ReadFile(ui_.Home() / "systemctl.log");
  EXPECT_NE(calls.find("enable nimbrel.service"), std::string::npos) << calls;
  ASSERT_TRUE(ui_.Click("service", "switch"));
  ASSERT_TRUE(waitSwitch("service", "off"));
  EXPECT_TRUE(WaitFor([&] { return !fs::exists(units() / "nimbrel.service"); }, 30s));
  ASSERT_TRUE(drivesUp(true));
  EXPECT_TRUE(ui_.WaitState("service", "enabled", "switch"));

  // End the program (as a logout does) and start it again, now with a
  // service manager that fails: the login item stays off (same program), and
  // a failed install shows its error and puts the switch back.
  ui_.App()->Terminate();
  ASSERT_TRUE(ui_.WaitExit().Success());
  ASSERT_TRUE(ui_.Start(launch({{"FAKE_SYSTEMCTL_FAIL", "daemon-reload"}})));
  ASSERT_TRUE(ui_.WaitText("Options that apply to every drive."));
  ASSERT_TRUE(drivesUp(true));
  EXPECT_EQ(switchState("login"), "off");
  EXPECT_FALSE(fs::exists(autostart())) << "a user who switched it off keeps it off";
  ASSERT_TRUE(ui_.Click("service", "switch"));
  ASSERT_TRUE(errorShown("the elevated step failed (exit 1); see the log"));
  EXPECT_TRUE(waitSwitch("service", "off"));
  EXPECT_FALSE(fs::exists(units() / "nimbrel.service"));
  EXPECT_TRUE(mounted("Demo Drive") && mounted("Local")) << "the drives stay with the app";
}

// Every file the test made that is not Nimbrel's, with its bytes.
std::map<fs::path, std::string> snapshot(const std::vector<fs::path>& files) {
  std::map<fs::path, std::string> out;
  for (const fs::path& f : files) out[f] = ReadFile(f);
  return out;
}

TEST_P(SettingsWindowTest, UninstallRemovesEveryTraceAndNothingElse) {
  // Foreign things beside ours.
  const std::string foreign_line = "file:///srv/projects Projects\n";
  WriteFile(bookmarks(), foreign_line);
  const std::vector<fs::path> foreign = {
      bookmarks(),
      config() / "autostart" / "other-app.desktop",
      data() / "applications" / "other-app.desktop",
      config() / "other-app" / "settings.ini",
      ui_.Home() / "Documents" / "keep.txt",
      source_ / "hello.txt",
  };
  for (size_t i = 1; i < foreign.size() - 1; ++i)
    WriteFile(foreign[i], "[Desktop Entry]\nName=Other " + std::to_string(i) + "\n");
  // A folder of files reached through a link inside the settings folder, and
  // another program's cache beside ours.
  const fs::path elsewhere = ui_.Home() / "Elsewhere";
  const std::vector<fs::path> linked = {elsewhere / "a.txt", elsewhere / "deeper" / "b.bin",
                                        ui_.Home() / "cache" / "other-app" / "cached.bin"};
  for (const fs::path& f : linked) WriteFile(f, support::PatternBytes(3000) + PathText(f));
  std::vector<fs::path> kept = foreign;
  kept.insert(kept.end(), linked.begin(), linked.end());
  const auto before = snapshot(kept);
  fs::create_directories(ui_.Home() / "Nimbrel" / "Old");  // an empty folder left by an earlier drive
  fs::create_directories(ui_.SettingsDir());
  fs::create_directory_symlink(elsewhere, ui_.SettingsDir() / "linked");
  // Ours outside the settings folder: the secret key and a downloaded update.
  const fs::path key = data() / "Nimbrel" / "secret.key";
  WriteFile(key, std::string(32, 'k'));
  fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write);
  const fs::path downloaded = ui_.Home() / "cache" / "Nimbrel" / "updates" / "nimbrel_0.3.4_amd64.deb";
  WriteFile(downloaded, "!<arch>\n");

  // A demo drive mounted inside the settings folder by a program of its own
  // (with settings elsewhere), which the uninstall does not stop: its files
  // must not be deleted through the mount.
  const fs::path live = ui_.SettingsDir() / "Live demo";
  fs::create_directories(live);
  Command mount_cmd{PathText(support::ToolPath("nimbrel")), {"mount", "-label", "Live", "-dir", PathText(live)}};
  mount_cmd.set_env = {{"HOME", PathText(ui_.Home())}, {"XDG_CONFIG_HOME", PathText(ui_.Home() / "other-config")}};
  mount_cmd.stderr_mode = Stream::kNull;
  auto mount_proc = Process::Start(Context::Background(), mount_cmd);
  ASSERT_TRUE(mount_proc) << mount_proc.error().Message();
  ASSERT_TRUE(WaitFor(
      [&] {
        for (const std::string& mp : mountsUnder(ui_.SettingsDir())) {
          if (mp == PathText(live)) return true;
        }
        return false;
      },
      30s))
      << "the demo drive did not mount";
  std::map<fs::path, std::string> live_files;
  ASSERT_TRUE(WaitFor([&] {
    live_files.clear();
    for (const auto& e : fs::recursive_directory_iterator(live)) {
      if (e.is_regular_file()) live_files[e.path()] = ReadFile(e.path());
    }
    return !live_files.empty();
  }));

  ASSERT_TRUE(ui_.Start(launch({{"DPKG_OWNER", "nimbrel"}})));
  ASSERT_TRUE(ui_.WaitText("Options that apply to every drive."));
  ASSERT_TRUE(drivesUp(true));
  ASSERT_TRUE(WaitFor([&] { return fs::exists(autostart()); }));
  // The Office verb is registered on a task that starts after the first frame.
  ASSERT_TRUE(WaitFor([&] { return fs::exists(data() / "applications" / "nimbrel-open-live.desktop"); }));
  ASSERT_TRUE(fs::exists(ui_.SettingsDir() / "logs" / "app.log"));
  const std::string keepme = RunTool({rclone(), "--config", PathText(rcloneConf()), "config", "show", "keepme"}, {});
  ASSERT_NE(keepme.find("/srv/elsewhere"), std::string::npos);

  // "Keep" changes nothing.
  ASSERT_TRUE(ui_.ScrollTo("Uninstall Nimbrel\xE2\x80\xA6", "button"));
  ui_.Screenshot("settings-page-end");
  ASSERT_TRUE(ui_.Click("Uninstall Nimbrel\xE2\x80\xA6", "button"));
  ASSERT_TRUE(ui_.WaitText("Uninstall Nimbrel?"));
  EXPECT_TRUE(ui_.Shows("Remove the Nimbrel package (the system asks for approval) and quit"));
  EXPECT_TRUE(ui_.Shows("Your files stay in the cloud."));
  ui_.Screenshot("uninstall-confirm");
  ASSERT_TRUE(ui_.Click("Keep", "button"));
  ASSERT_TRUE(ui_.WaitGone("Uninstall Nimbrel?"));
  EXPECT_TRUE(mounted("Demo Drive") && mounted("Local") && fs::exists(autostart()));

  // Uninstall: the package removal waits (the stand-in apt-get) while the
  // progress shows, then fails, which the final dialog lists.
  ASSERT_TRUE(ui_.Click("Uninstall Nimbrel\xE2\x80\xA6", "button"));
  ASSERT_TRUE(ui_.WaitText("Uninstall Nimbrel?"));
  ASSERT_TRUE(ui_.Click("Uninstall", "button"));
  ASSERT_TRUE(ui_.WaitText("Removing the Nimbrel package\xE2\x80\xA6"));
  ui_.Screenshot("uninstall-progress");
  EXPECT_EQ(ReadFile(ui_.Home() / "apt.log"), "remove -y nimbrel\n");
  WriteFile(ui_.Home() / "apt.release", "");
  ASSERT_TRUE(ui_.WaitText("Nimbrel has been removed from this computer. Thanks for trying it."));
  EXPECT_TRUE(ui_.Shows("Some steps did not complete:"));
  EXPECT_TRUE(ui_.Shows("uninstaller: apt-get remove nimbrel: exit status 100: E: stand-in refuses to remove packages"))
      << ui_.Texts();
  ui_.Screenshot("uninstall-done");

  ASSERT_TRUE(ui_.Click("Quit", "button"));
  const ExitStatus st = ui_.WaitExit();
  EXPECT_TRUE(st.Success()) << st.Text();

  // The deletion did not go through the mount or the link: the live drive
  // and its folder stay, and say so.
  EXPECT_TRUE(ui_.Shows("settings: delete " + PathText(ui_.SettingsDir()) + ": left alone " + PathText(live) +
                        " (a mount point)"))
      << ui_.Texts();
  EXPECT_EQ(mountsUnder(ui_.Home()), std::vector<std::string>{PathText(live)});
  std::map<fs::path, std::string> live_after;
  for (const auto& e : fs::recursive_directory_iterator(live)) {
    if (e.is_regular_file()) live_after[e.path()] = ReadFile(e.path());
  }
  EXPECT_EQ(live_after, live_files);
  std::vector<fs::path> left;
  for (const auto& e : fs::directory_iterator(ui_.SettingsDir())) left.push_back(e.path());
  EXPECT_EQ(left, std::vector<fs::path>{live}) << "settings, logs, icons, the sidebar list, the link";
  (*mount_proc)->Terminate();
  (*mount_proc)->Wait();

  // Every trace of Nimbrel is gone...
  EXPECT_FALSE(fs::exists(key));
  EXPECT_FALSE(fs::exists(data() / "Nimbrel"));
  EXPECT_FALSE(fs::exists(downloaded));
  EXPECT_FALSE(fs::exists(ui_.Home() / "cache" / "Nimbrel"));
  EXPECT_FALSE(fs::exists(autostart()));
  EXPECT_FALSE(fs::exists(data() / "applications" / "nimbrel-open-live.desktop"));
  EXPECT_FALSE(fs::exists(ui_.Home() / "Nimbrel")) << "the default mount folder";
  std::string remotes = RunTool({rclone(), "--config", PathText(rcloneConf()), "listremotes"}, {});
  EXPECT_TRUE(remotes == "keepme:\nsrc:\n" || remotes == "src:\nkeepme:\n") << remotes;
  // ...and everything else is as it was, byte for byte.
  EXPECT_EQ(snapshot(kept), before);
  EXPECT_EQ(RunTool({rclone(), "--config", PathText(rcloneConf()), "config", "show", "keepme"}, {}), keepme);
}

INSTANTIATE_TEST_SUITE_P(Variants, SettingsWindowTest, ::testing::Values("light", "dark"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace nimbrel
