// The Windows program's update hand-over through its real window under Wine:
// Nimbrel.exe of the Windows build (scripts/build windows) runs on Xvfb in a
// Wine prefix of the window tests' own, copied into a folder with an
// uninstaller beside it so that it installs updates by itself. A loopback web
// site offers a newer release whose installer is the update stand-in
// (tools/update_standin.cpp); the test presses the banner's "Update now"
// through the X server (or lets the automatic installation start) and checks
// that the app quits, that the hand-over script ran the verified installer
// with /S only after the app had gone, and that it started the program again
// (the stand-in, which the installer copied over the program as a setup
// program replaces it).
//
// The prefix is $NIMBREL_WINEPREFIX-window (default
// ~/.cache/nimbrel/wine-window), made on first use; the tests that use it take
// turns (a lock file beside it) and end every program in it when they are done.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/paths.h"
#include "support/files.h"
#include "support/loopback_http.h"
#include "update/update.h"
#include "window_driver.h"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using support::ReadFile;
using support::WriteFile;
using window::Launch;
using window::WaitFor;
using window::WindowDriver;
using window::WinePath;

// The Windows build: NIMBREL_WINDOWS_BUILD, else the checkout's build/windows.
fs::path windowsBuild() {
  if (auto dir = Getenv("NIMBREL_WINDOWS_BUILD"); dir && !dir->empty()) return PathFromText(*dir);
  return NIMBREL_WINDOWS_BUILD_DIR;
}

fs::path wineRun() { return fs::path(NIMBREL_SOURCE_DIR) / "scripts" / "wine-run"; }

// The prefix of the Wine window tests, apart from the one the Windows unit
// tests share: these tests end every program in it.
fs::path windowPrefix() {
  if (auto p = Getenv("NIMBREL_WINDOW_WINEPREFIX"); p && !p->empty()) return PathFromText(*p);
  if (auto p = Getenv("NIMBREL_WINEPREFIX"); p && !p->empty()) return PathFromText(*p + "-window");
  return PathFromText(Getenv("HOME").value_or("/root")) / ".cache" / "nimbrel" / "wine-window";
}

// The release after `version`: its patch number plus one.
std::string nextVersion(const std::string& version) {
  auto v = update::parse(version);
  if (!v) return "";
  return std::to_string((*v)[0]) + "." + std::to_string((*v)[1]) + "." + std::to_string((*v)[2] + 1);
}

// Runs a command to its end within `bound`; false (with the reason) when it
// could not start, failed or took longer.
::testing::AssertionResult runBounded(const Command& cmd, std::chrono::milliseconds bound) {
  auto p = Process::Start(Context::Background(), cmd);
  if (!p) return ::testing::AssertionFailure() << cmd.program << ": " << p.error().Message();
  if (!WaitFor([&] { return (*p)->TryWait().has_value(); }, bound)) {
    (*p)->Kill();
    return ::testing::AssertionFailure() << cmd.program << " did not end within " << bound.count() << " ms";
  }
  const ExitStatus st = (*p)->Wait();
  if (!st.Success()) return ::testing::AssertionFailure() << cmd.program << " failed with code " << st.code;
  return ::testing::AssertionSuccess();
}

// An exclusive lock on a file, held while the object lives.
class FileLock {
 public:
  explicit FileLock(const fs::path& path) {
    fd_ = ::open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    if (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

class WineUpdatesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    exe_ = windowsBuild() / "Nimbrel.exe";
    standin_ = windowsBuild() / "update_standin.exe";
    if (!fs::exists(exe_) || !fs::exists(standin_)) {
      GTEST_SKIP() << "no Windows build in " << PathText(windowsBuild())
                   << " (scripts/build windows makes it; NIMBREL_WINDOWS_BUILD names another)";
    }
    ASSERT_FALSE(window::Need("wine", "wine").empty());
    prefix_ = windowPrefix();
    fs::create_directories(prefix_.parent_path());
    lock_ = std::make_unique<FileLock>(PathText(prefix_) + ".lock");
    ASSERT_TRUE(lock_->held()) << "cannot lock " << PathText(prefix_) << ".lock";
    // Nothing of an earlier run goes on in the prefix.
    endWine();
    if (!fs::exists(prefix_ / "system.reg")) {
      Command prepare{PathText(wineRun()), {"--prepare"}};
      prepare.set_env["NIMBREL_WINEPREFIX"] = PathText(prefix_);
      ASSERT_TRUE(runBounded(prepare, 240s)) << "the Wine prefix " << PathText(prefix_) << " could not be made";
    }
    const passwd* pw = ::getpwuid(::getuid());
    ASSERT_NE(pw, nullptr);
    user_ = prefix_ / "drive_c" / "users" / pw->pw_name;
    ASSERT_TRUE(fs::is_directory(user_)) << PathText(user_);
    // The program's settings, logs and downloads in the prefix start empty.
    fs::remove_all(settingsDir());
    fs::remove_all(user_ / "Temp" / "nimbrel-updates");

    ASSERT_TRUE(ui_.Setup({.watcher = false}));
    // The program as installed: the uninstaller beside it.
    app_ = ui_.Home() / "Program Files" / "Nimbrel" / "Nimbrel.exe";
    fs::create_directories(app_.parent_path());
    fs::copy_file(exe_, app_);
    WriteFile(app_.parent_path() / "Uninstall.exe", "MZ");
    // Wine's tasklist lists nothing and it has no timeout: the stand-ins come
    // first on the program's search path.
    tools_ = ui_.Home() / "tools";
    fs::create_directories(tools_);
    fs::copy_file(standin_, tools_ / "tasklist.exe");
    fs::copy_file(standin_, tools_ / "timeout.exe");
    records_ = ui_.Home() / "records";
    fs::create_directories(records_);

    installer_ = ReadFile(standin_);
    ASSERT_FALSE(installer_.empty());
    http_.server().Get("/download/latest.json", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu_);
      res.set_content(feed_, "application/json");
    });
    http_.server().Get("/files/NimbrelSetup.exe", [this](const httplib::Request&, httplib::Response& res) {
      ++installer_requests_;
      res.set_content(installer_, "application/octet-stream");
    });
    http_.Start();
  }

  void TearDown() override {
    if (lock_ && lock_->held()) endWine();
  }

  // Ends every program in the prefix (the app, the hand-over script, Wine's
  // own services).
  void endWine() {
    Command kill{"wineserver", {"-k"}};
    kill.set_env["WINEPREFIX"] = PathText(prefix_);
    auto p = Process::Start(Context::Background(), kill);
    if (!p) return;
    if (!WaitFor([&] { return (*p)->TryWait().has_value(); }, 60s)) (*p)->Kill();
    (*p)->Wait();
  }

  // The feed of `version` with the stand-in as its Windows installer.
  void serve(const std::string& version) {
    nlohmann::json feed = {
        {"version", version},
        {"date", "2026-12-20"},
        {"windows",
         {{"url", http_.url("/files/NimbrelSetup.exe")}, {"sha256", Hex(Sha256(installer_))},
          {"size", installer_.size()}}},
    };
    std::lock_guard<std::mutex> lock(mu_);
    feed_ = feed.dump();
  }

  Launch launch() {
    Launch l{.args = {"tray", "-show", "settings"}};
    l.program = PathText(app_);
    l.wine = PathText(wineRun());
    l.env = {{"NIMBREL_WINEPREFIX", PathText(prefix_)},
             {"WINEPATH", WinePath(tools_)},
             {"NIMBREL_UPDATE_FEED", http_.url("/download/latest.json")},
             {"NIMBREL_UPDATE_SCHEDULE", "1,3600"},
             {"NIMBREL_STANDIN_DIR", WinePath(records_)},
             {"NIMBREL_STANDIN_UPGRADE", "1"}};
    return l;
  }

  fs::path settingsDir() const { return user_ / "AppData" / "Roaming" / "Nimbrel"; }
  fs::path updateLog() const { return settingsDir() / "logs" / "update.log"; }
  fs::path downloads() const { return user_ / "Temp" / "nimbrel-updates"; }

  fs::path exe_, standin_, prefix_, user_, app_, tools_, records_;
  std::unique_ptr<FileLock> lock_;
  WindowDriver ui_;
  support::LoopbackHttp http_;
  std::mutex mu_;
  std::string feed_ = "{}";
  std::string installer_;
  std::atomic<int> installer_requests_{0};
};

// "Update now" in the banner, or automatic installation without a click:
// the installer is downloaded and verified, the app quits, the hand-over runs
// the installer with /S after the app has gone and starts the program again.
class WineHandOverTest : public WineUpdatesTest, public ::testing::WithParamInterface<bool> {};

TEST_P(WineHandOverTest, RunsTheInstallerSilentlyAfterTheAppQuits) {
  const bool automatic = GetParam();
  const std::string current = NIMBREL_VERSION_TEXT;
  const std::string next = nextVersion(current);
  ASSERT_FALSE(next.empty()) << current;
  serve(next);
  // The login item counts as registered, so the prefix's Run key is left
  // alone.
  fs::create_directories(settingsDir());
  nlohmann::json settings = {{"login_item_app", WinePath(app_)}};
  if (!automatic) settings["no_auto_update"] = true;
  WriteFile(settingsDir() / "config.json", settings.dump());

  ASSERT_TRUE(ui_.Start(launch()));
  if (automatic) {
    EXPECT_TRUE(ui_.WaitStderr("installing the update automatically", 180s));
  } else {
    // Wine's first start in a cold prefix is slow on a busy machine.
    ASSERT_TRUE(ui_.WaitText("Nimbrel " + next + " is available. You have " + current + ".", 180s))
        << ui_.Stderr();
    // The widgets of the frame that drew it are reported a moment later.
    EXPECT_TRUE(ui_.WaitState("Later", "enabled", "button"));
    ASSERT_TRUE(ui_.WaitState("Update now", "enabled", "button"));
    EXPECT_TRUE(ui_.WaitText("Version " + next + " is available (released 2026-12-20)."));
    ui_.Screenshot("wine-update-banner");
    EXPECT_EQ(installer_requests_.load(), 0) << "downloaded before the user asked";
    ASSERT_TRUE(ui_.Click("Update now", "button"));
  }
  const ExitStatus st = ui_.WaitExit(180s);
  EXPECT_TRUE(st.exited);
  EXPECT_EQ(st.code, 0) << ui_.Stderr();
  EXPECT_NE(ui_.Stderr().find("update downloaded and verified"), std::string::npos) << ui_.Stderr();
  EXPECT_EQ(installer_requests_.load(), 1);
  // The verified installer stays where the hand-over found it.
  EXPECT_EQ(ReadFile(downloads() / "NimbrelSetup.exe"), installer_);
  // The marker the next start reports from.
  EXPECT_NE(ReadFile(settingsDir() / "update.json").find("\"target\":\"" + next + "\""), std::string::npos)
      << ReadFile(settingsDir() / "update.json");

  // The installer ran with /S (the stand-in acts as one only then) once the
  // app had gone, and the program was started again.
  // A stand-in's note is there once it holds its text.
  ASSERT_TRUE(WaitFor([&] { return !ReadFile(records_ / "restarted").empty(); }, 120s))
      << "the program was not started again; the installer ran " << ReadFile(records_ / "installer")
      << "; update.log:\n"
      << ReadFile(updateLog());
  EXPECT_EQ(ReadFile(records_ / "installer"), "after the app");
  EXPECT_FALSE(fs::exists(records_ / "upgrade-failed")) << ReadFile(records_ / "upgrade-failed");
  EXPECT_EQ(ReadFile(records_ / "restarted"), "0 arguments");
  ASSERT_TRUE(WaitFor([&] { return ReadFile(updateLog()).find("started") != std::string::npos; }, 30s))
      << ReadFile(updateLog());
  const std::string log = ReadFile(updateLog());
  EXPECT_NE(log.find("update to " + next + ": waiting for pid "), std::string::npos) << log;
  EXPECT_NE(log.find("running installer"), std::string::npos) << log;
  EXPECT_NE(log.find("installer exit code 3"), std::string::npos) << log;
  // What ran was a copy beside the download, gone once the installer ended.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(downloads())) names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"NimbrelSetup.exe"});
}

INSTANTIATE_TEST_SUITE_P(ClickOrAutomatic, WineHandOverTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Automatic" : "UpdateNow";
                         });

// The window under Wine with the system tray Wine's shell offers: closing
// the window hides it (it leaves the X server, and its window and OpenGL
// context are released) while the program runs on in the tray. Before that
// it draws and takes clicks; a second start hands its page over, and the
// window made again draws that page and takes clicks.
TEST_F(WineUpdatesTest, ClosingTheWindowHidesItWhileTheProgramRunsOn) {
  serve(NIMBREL_VERSION_TEXT);
  fs::create_directories(settingsDir());
  WriteFile(settingsDir() / "config.json",
            nlohmann::json{{"no_auto_update", true}, {"login_item_app", WinePath(app_)}}.dump());
  Launch first = launch();
  first.args = {"tray"};
  ASSERT_TRUE(ui_.Start(first));
  ASSERT_TRUE(ui_.WaitText("Welcome to Nimbrel", 180s)) << ui_.Stderr();
  ASSERT_TRUE(WaitFor([&] { return ui_.WindowState() == "viewable"; }));
  EXPECT_EQ(ui_.Stderr().find("no system tray"), std::string::npos) << ui_.Stderr();
  // It takes clicks.
  ASSERT_TRUE(ui_.Click("Settings", "nav"));
  ASSERT_TRUE(ui_.WaitText("Options that apply to every drive."));
  ui_.Screenshot("wine-settings");

  ui_.CloseWindow();
  EXPECT_TRUE(WaitFor([&] { return ui_.WindowState() != "viewable"; })) << ui_.WindowState();
  // Still running a while later: closing did not quit.
  EXPECT_FALSE(WaitFor([&] { return ui_.App()->TryWait().has_value(); }, 5s)) << ui_.Stderr();

  // A second start shows the drives page in the first copy and ends.
  Launch second = launch();
  second.args = {"tray", "-show", "drives"};
  Process* later = ui_.StartAnother(second);
  ASSERT_TRUE(later);
  EXPECT_EQ(WindowDriver::WaitExitOf(*later, 120s).code, 0);
  ui_.ForgetWindow();
  ASSERT_TRUE(WaitFor([&] { return ui_.WindowState() == "viewable"; }, 60s)) << ui_.Stderr();
  ASSERT_TRUE(ui_.WaitText("Add demo drive (no account needed)", 60s)) << ui_.Stderr();
  ASSERT_TRUE(ui_.Click("Settings", "nav"));
  ASSERT_TRUE(ui_.WaitText("Options that apply to every drive."));
  EXPECT_FALSE(ui_.App()->TryWait().has_value()) << "the first copy still runs";
}

// The setup program and the uninstaller, run silently over a copy of the
// program that runs in the tray: each asks it to quit through its
// single-instance channel, it ends by itself with its drives and entries, and
// no file of the installation is moved aside or left behind.
TEST_F(WineUpdatesTest, ASilentUpgradeAndUninstallAskTheRunningCopyToQuit) {
  const fs::path setup = windowsBuild() / "Nimbrel-Setup-test.exe";
  if (!fs::exists(setup)) GTEST_SKIP() << "no setup program in " << PathText(windowsBuild()) << " (nsis makes it)";
  // On the prefix's drive C:, where the setup program can set the folder's
  // permissions; /D= takes the rest of the line, so the name has no space.
  const fs::path dir = prefix_ / "drive_c" / "NimbrelWindowTest";
  const std::string win_dir = "C:\\NimbrelWindowTest";
  fs::remove_all(dir);
  // The setup program carries the rclone stand-in, which keeps its records
  // beside itself unless told where: here, outside the installation.
  const fs::path rclone_state = ui_.Home() / "rclone-state";
  fs::create_directories(rclone_state);
  auto run = [&](const std::string& program, const std::vector<std::string>& args) {
    Command cmd{PathText(wineRun()), {program}};
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    cmd.set_env["NIMBREL_WINEPREFIX"] = PathText(prefix_);
    cmd.set_env["DISPLAY"] = ui_.Display();
    cmd.set_env["FAKE_RCLONE_DIR"] = WinePath(rclone_state);
    return runBounded(cmd, 240s);
  };
  // What is in the installation folder, for the messages.
  auto listing = [&] {
    std::string out;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(dir, ec)) out += " " + PathText(e.path().filename());
    return out;
  };
  ASSERT_TRUE(run(PathText(setup), {"/S", "/D=" + win_dir}));
  ASSERT_TRUE(fs::exists(dir / "Nimbrel.exe")) << listing();

  serve(NIMBREL_VERSION_TEXT);
  fs::create_directories(settingsDir());
  WriteFile(settingsDir() / "config.json",
            nlohmann::json{{"no_auto_update", true}, {"login_item_app", win_dir + "\\Nimbrel.exe"}}.dump());
  Launch installed = launch();
  installed.args = {"tray"};
  installed.program = win_dir + "\\Nimbrel.exe";
  installed.env["FAKE_RCLONE_DIR"] = WinePath(rclone_state);

  {
    SCOPED_TRACE("an upgrade over the running copy");
    ASSERT_TRUE(ui_.Start(installed));
    ASSERT_TRUE(ui_.WaitText("Welcome to Nimbrel", 180s)) << ui_.Stderr();
    ASSERT_TRUE(run(PathText(setup), {"/S", "/D=" + win_dir}));
    const ExitStatus st = ui_.WaitExit(60s);
    EXPECT_TRUE(st.exited) << "the running copy was not asked to quit";
    EXPECT_EQ(st.code, 0) << ui_.Stderr();
    EXPECT_NE(ui_.Stderr().find("asked to quit by another start"), std::string::npos) << ui_.Stderr();
    EXPECT_EQ(ReadFile(dir / "Nimbrel.exe"), ReadFile(exe_)) << "not replaced";
    for (const char* aside : {"Nimbrel.exe.old", "rclone.exe.old", "winfsp.msi.old"}) {
      EXPECT_FALSE(fs::exists(dir / aside)) << aside << " was moved aside:" << listing();
    }
  }
  {
    SCOPED_TRACE("a silent uninstall over the running copy");
    ASSERT_TRUE(ui_.Start(installed));
    ASSERT_TRUE(ui_.WaitText("Welcome to Nimbrel", 180s)) << ui_.Stderr();
    // It hands the work to a copy of itself in the temporary folder and ends.
    ASSERT_TRUE(run(win_dir + "\\Uninstall.exe", {"/S"}));
    const ExitStatus st = ui_.WaitExit(120s);
    EXPECT_TRUE(st.exited) << "the running copy was not asked to quit";
    EXPECT_EQ(st.code, 0) << ui_.Stderr();
    EXPECT_TRUE(WaitFor([&] { return !fs::exists(dir); }, 120s)) << "left behind:" << listing();
  }
}

}  // namespace
}  // namespace nimbrel
