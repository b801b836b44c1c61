// Update checks through the real window: the program under Xvfb with a
// loopback web site (the feed and the files, NIMBREL_UPDATE_FEED) and a
// shortened schedule (the first check a second after the start). What would
// install or open something is a stand-in first on the program's search path:
// dpkg (owns the program when the test says so), apt-get and pkexec (note
// what they were asked; nothing is installed), xdg-open (notes the address).
#include <gtest/gtest.h>
#include <signal.h>

#include <ctime>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "base/crypto.h"
#include "base/log.h"
#include "base/paths.h"
#include "support/files.h"
#include "support/loopback_http.h"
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

constexpr char kEllipsis[] = "\xE2\x80\xA6";
constexpr char kPackage[] = "nimbrel_0.3.4_amd64.deb";

void makeExecutable(const fs::path& p, const std::string& text) {
  WriteFile(p, text);
  fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

// Today as the outcome report writes it: "16 Dec 2026".
std::string today() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%b %Y", &tm);
  return std::to_string(tm.tm_mday) + " " + buf;
}

// A process that is not the test's child has ended (or is a zombie).
bool gone(int pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return true;
  const size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
}

class UpdatesWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ui_.Setup());
    bin_ = ui_.Home() / "bin";
    fs::create_directories(bin_);
    makeExecutable(bin_ / "dpkg",
                   "#!/bin/sh\n[ -n \"$DPKG_OWNER\" ] || { echo \"dpkg-query: no path found matching pattern $2\" "
                   ">&2; exit 1; }\necho \"$DPKG_OWNER: $2\"\n");
    // apt-get notes where it runs, what it was asked and whether the
    // application it waits for is still there, then waits for the test.
    makeExecutable(bin_ / "apt-get",
                   "#!/bin/sh\npid=$(sed -n 's/.*waiting for pid \\([0-9]*\\).*/\\1/p' \"$UPDATE_LOG\" | tail -n 1)\n"
                   "if kill -0 \"$pid\" 2>/dev/null; then app=running; else app=gone; fi\n"
                   "echo \"$* app=$app\" >> \"$APT_LOG\"\n"
                   "while [ ! -e \"$APT_RELEASE\" ]; do sleep 0.05; done\nexit \"${APT_EXIT:-0}\"\n");
    // Not used while the tests run as root; a stand-in that behaves as pkexec
    // does when they do not.
    fs::create_symlink(support::ToolPath("fake_pkexec"), bin_ / "pkexec");
    makeExecutable(bin_ / "xdg-open", "#!/bin/sh\necho \"$1\" >> \"$OPENED_LOG\"\n");

    auto& srv = http_.server();
    srv.Get("/download/latest.json", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu_);
      res.set_content(feed_, "application/json");
    });
    srv.Get(R"(/files/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      std::string body;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (req.matches[1].str() != kPackage) {
          res.status = 404;
          return;
        }
        body = package_;
      }
      auto data = std::make_shared<std::string>(std::move(body));
      // 64 KiB every 50 ms: the download lasts a few seconds, so that its
      // progress shows.
      res.set_content_provider(data->size(), "application/octet-stream",
                               [data](size_t offset, size_t length, httplib::DataSink& sink) {
                                 std::this_thread::sleep_for(50ms);
                                 sink.write(data->data() + offset, std::min<size_t>(length, 64 * 1024));
                                 return true;
                               });
    });
    http_.Start();
  }

  // The feed of `version` with the package and the Windows installer; the
  // package's checksum right or wrong.
  void serve(const std::string& version, bool right_checksum = true) {
    std::lock_guard<std::mutex> lock(mu_);
    package_ = support::PatternBytes(4 << 20);
    const std::string sum = right_checksum ? Hex(Sha256(package_)) : std::string(64, 'a');
    nlohmann::json feed = {
        {"version", version},
        {"date", "2026-12-20"},
        {"windows", {{"url", http_.url("/files/NimbrelSetup.exe")}, {"sha256", sum}, {"size", 1}}},
        {"linux", {{"url", http_.url(std::string("/files/") + kPackage)}, {"sha256", sum}, {"size", package_.size()}}},
    };
    feed_ = feed.dump();
  }

  Launch launch(bool packaged, const std::string& variant = "light") {
    Launch l{.args = {"tray", "-show", "settings"}, .variant = variant};
    l.env = {{"PATH", PathText(bin_) + ":" + Getenv("PATH").value_or("/usr/bin:/bin")},
             {"NIMBREL_UPDATE_FEED", http_.url("/download/latest.json")},
             {"NIMBREL_UPDATE_SCHEDULE", "1,3600"},
             {"UPDATE_LOG", PathText(updateLog())},
             {"APT_LOG", PathText(ui_.Home() / "apt.log")},
             {"APT_RELEASE", PathText(ui_.Home() / "apt.release")},
             {"OPENED_LOG", PathText(ui_.Home() / "opened.log")},
             {"FAKE_PKEXEC_HOME", PathText(ui_.Home())}};
    if (packaged) l.env["DPKG_OWNER"] = "nimbrel";
    l.unset_env = {"PKEXEC_UID", "SUDO_UID"};
    return l;
  }

  fs::path updateLog() const { return ui_.SettingsDir() / "logs" / "update.log"; }
  fs::path downloads() const { return ui_.Home() / "cache" / "Nimbrel" / "updates"; }

  // The tray menu's labels and item ids, read over D-Bus.
  std::vector<std::pair<std::string, int>> trayMenu() {
    auto layout = nlohmann::json::parse(ui_.Busctl(
        {"call", ui_.TrayService(), "/MenuBar", "com.canonical.dbusmenu", "GetLayout", "iias", "0", "-1", "0"}));
    std::vector<std::pair<std::string, int>> out;
    for (const auto& child : layout["data"][1][2]) {
      const auto& props = child["data"][1];
      if (props.contains("label")) out.emplace_back(props["label"]["data"], child["data"][0]);
    }
    return out;
  }
  int trayItem(const std::string& label) {
    int id = -1;
    WaitFor([&] {
      for (const auto& [l, i] : trayMenu()) {
        if (l == label) id = i;
      }
      return id > 0;
    });
    return id;
  }
  bool trayHas(const std::string& label) {
    for (const auto& [l, i] : trayMenu()) {
      if (l == label) return true;
    }
    return false;
  }

  // "You are up to date (checked HH:MM)." drawn.
  bool waitUpToDate() {
    const std::regex re(R"(You are up to date \(checked \d\d:\d\d\)\.)");
    const bool ok = WaitFor([&] { return std::regex_search(ui_.Texts(), re); }, 60s);
    if (!ok) ADD_FAILURE() << "no up-to-date sentence:\n" << ui_.Texts();
    return ok;
  }

  WindowDriver ui_;
  support::LoopbackHttp http_;
  fs::path bin_;
  std::mutex mu_;
  std::string feed_ = "{}";
  std::string package_;
};

// A newer release: the banner with its sentence, the card's status and
// button, and the tray item; "Later" hides the banner for that version only.
// A copy not installed from the package opens the download page instead.
class UpdatesVariantTest : public UpdatesWindowTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(UpdatesVariantTest, NewerReleaseShowsBannerCardAndTrayItem) {
  serve("0.3.4");
  ui_.WriteSettings(R"({"no_auto_update": true})");
  ASSERT_TRUE(ui_.Start(launch(/*packaged=*/false, GetParam())));

  ASSERT_TRUE(ui_.WaitText("Nimbrel 0.3.4 is available. You have 0.3.3."));
  EXPECT_EQ(ui_.StateOf("Update now", "button"), "enabled");
  EXPECT_EQ(ui_.StateOf("Later", "button"), "enabled");
  ui_.Screenshot("update-banner");
  ASSERT_TRUE(ui_.ScrollTo("Check for updates", "button"));
  EXPECT_TRUE(ui_.WaitText("Version 0.3.4 is available (released 2026-12-20)."));
  EXPECT_TRUE(ui_.Shows("You have version 0.3.3."));
  EXPECT_EQ(ui_.StateOf("Update to 0.3.4", "button"), "enabled");
  EXPECT_EQ(ui_.StateOf("Check for updates", "button"), "enabled");
  ui_.Screenshot("update-card");

  // The tray offers it too.
  ASSERT_TRUE(WaitFor([&] { return ui_.Bus().Registrations(ui_.TrayService()) > 0; }));
  const int item = trayItem(std::string("Update to 0.3.4") + kEllipsis);
  ASSERT_GT(item, 0);
  std::vector<std::string> labels;
  for (const auto& [l, i] : trayMenu()) labels.push_back(l);
  EXPECT_EQ(labels,
            (std::vector<std::string>{"Nimbrel 0.3.3", "Open", std::string("Update to 0.3.4") + kEllipsis, "Quit"}));

  // "Later": the banner goes; the card and the tray keep the update.
  ASSERT_TRUE(ui_.Click("Later", "button"));
  ASSERT_TRUE(ui_.WaitGone("Nimbrel 0.3.4 is available."));
  EXPECT_TRUE(ui_.Shows("Version 0.3.4 is available (released 2026-12-20)."));
  EXPECT_EQ(ui_.StateOf("Update to 0.3.4", "button"), "enabled");
  EXPECT_TRUE(trayHas(std::string("Update to 0.3.4") + kEllipsis));

  // This copy does not belong to the package: the tray item opens the web
  // site's download section.
  ui_.Busctl({"call", ui_.TrayService(), "/MenuBar", "com.canonical.dbusmenu", "Event", "isvu", std::to_string(item),
              "clicked", "s", "", "0"});
  EXPECT_TRUE(WaitFor([&] { return ReadFile(ui_.Home() / "opened.log") == "https://nimbrel.app/#download\n"; }))
      << ReadFile(ui_.Home() / "opened.log");
  EXPECT_FALSE(fs::exists(downloads() / kPackage));

  // A later release shows the banner again.
  serve("0.3.5");
  ASSERT_TRUE(ui_.Click("Check for updates", "button"));
  EXPECT_TRUE(ui_.WaitText("Nimbrel 0.3.5 is available. You have 0.3.3."));
  EXPECT_TRUE(ui_.WaitText("Version 0.3.5 is available (released 2026-12-20)."));
  EXPECT_TRUE(WaitFor([&] { return trayHas(std::string("Update to 0.3.5") + kEllipsis); }));
}

INSTANTIATE_TEST_SUITE_P(Variants, UpdatesVariantTest, ::testing::Values("light", "dark"));

// The package of the program: "Update to" downloads with the percentage in
// the card; a wrong checksum shows the failure and leaves no file.
TEST_F(UpdatesWindowTest, DownloadShowsProgressAndAWrongChecksumFails) {
  serve("0.3.4", /*right_checksum=*/false);
  ui_.WriteSettings(R"({"no_auto_update": true})");
  ASSERT_TRUE(ui_.Start(launch(/*packaged=*/true)));
  ASSERT_TRUE(ui_.WaitText("Nimbrel 0.3.4 is available. You have 0.3.3."));
  ASSERT_TRUE(ui_.ScrollTo("Check for updates", "button"));
  ASSERT_TRUE(ui_.Click("Update to 0.3.4", "button"));

  const std::regex percent(std::string("Downloading Nimbrel 0\\.3\\.4") + kEllipsis + " (\\d+)%");
  std::smatch m;
  std::string texts;
  ASSERT_TRUE(WaitFor([&] {
    texts = ui_.Texts();
    return std::regex_search(texts, m, percent);
  })) << texts;
  const int shown = std::stoi(m[1].str());
  EXPECT_GE(shown, 0);
  EXPECT_LE(shown, 100);
  // Nothing else is offered while it runs.
  ASSERT_TRUE(ui_.ScrollTo("Check for updates", "button"));
  EXPECT_EQ(ui_.StateOf("Update to 0.3.4", "button"), "disabled");
  EXPECT_EQ(ui_.StateOf("Check for updates", "button"), "disabled");
  EXPECT_FALSE(trayHas(std::string("Update to 0.3.4") + kEllipsis));
  ui_.Screenshot("update-downloading");

  const std::string failure = "Update failed: the download's checksum does not match latest.json; not installing it";
  ASSERT_TRUE(ui_.WaitText(failure));
  EXPECT_FALSE(fs::exists(downloads() / kPackage));
  EXPECT_TRUE(fs::is_directory(downloads()));
  EXPECT_EQ(fs::status(downloads()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_FALSE(fs::exists(ui_.Home() / "apt.log"));
  // It can be tried again.
  EXPECT_TRUE(ui_.WaitState("Update to 0.3.4", "enabled", "button"));
  EXPECT_TRUE(ui_.WaitStderr("update failed"));
}

// Automatic installation: the check finds the release, the package is
// downloaded and verified, the app quits, apt-get installs it after the app
// has gone, and the program starts again.
TEST_F(UpdatesWindowTest, AutomaticInstallationHandsOverWithoutAClick) {
  serve("0.3.4");
  ui_.WriteSettings(R"({})");
  ASSERT_TRUE(ui_.Start(launch(/*packaged=*/true)));
  const ExitStatus st = ui_.WaitExit(120s);
  EXPECT_TRUE(st.exited);
  EXPECT_EQ(st.code, 0);
  EXPECT_NE(ui_.Stderr().find("installing the update automatically"), std::string::npos) << ui_.Stderr();
  EXPECT_NE(ui_.Stderr().find("update downloaded and verified"), std::string::npos);

  // apt-get ran on a checked copy of the verified package in a folder of
  // root's, after the app had ended.
  ASSERT_TRUE(WaitFor([&] { return !ReadFile(ui_.Home() / "apt.log").empty(); }, 60s)) << ReadFile(updateLog());
  EXPECT_TRUE(std::regex_match(ReadFile(ui_.Home() / "apt.log"),
                               std::regex(std::string("install -y /[^ ]+/tmp\\.[^ /]+/") + kPackage + " app=gone\n")))
      << ReadFile(ui_.Home() / "apt.log");
  EXPECT_EQ(ReadFile(downloads() / kPackage).size(), size_t{4} << 20);
  EXPECT_NE(ReadFile(ui_.SettingsDir() / "update.json").find("\"target\":\"0.3.4\""), std::string::npos);

  // The feed now offers the running version, so that the program started
  // again does not install once more.
  serve("0.3.3");
  fs::remove(ui_.SettingsDir() / "update.json");
  WriteFile(ui_.Home() / "apt.release", "");
  int restarted = 0;
  ASSERT_TRUE(WaitFor([&] {
    std::smatch m;
    const std::string log = ReadFile(updateLog());
    if (!std::regex_search(log, m, std::regex(R"(started (\d+))"))) return false;
    restarted = std::stoi(m[1].str());
    return true;
  })) << ReadFile(updateLog());
  const std::string log = ReadFile(updateLog());
  EXPECT_NE(log.find("running installer\n"), std::string::npos) << log;
  EXPECT_NE(log.find("installer exit code 0\n"), std::string::npos) << log;
  // The package that was installed is not kept.
  EXPECT_FALSE(fs::exists(downloads() / kPackage));
  // The program started again shows its window (no drive is defined).
  EXPECT_TRUE(ui_.WaitText("Welcome to Nimbrel"));
  ::kill(restarted, SIGTERM);
  EXPECT_TRUE(WaitFor([&] { return gone(restarted); }, 30s));
}

// A hand-over whose installer fails is not tried again by itself: the
// program started again finds the same release in the same feed, says what
// happened and offers "Update now", which does install it again.
TEST_F(UpdatesWindowTest, AFailedHandOverIsNotRepeatedAutomatically) {
  serve("0.3.4");
  ui_.WriteSettings(R"({})");
  WriteFile(ui_.Home() / "apt.release", "");
  Launch l = launch(/*packaged=*/true);
  l.env["APT_EXIT"] = "100";
  ASSERT_TRUE(ui_.Start(l));
  const ExitStatus st = ui_.WaitExit(120s);
  EXPECT_TRUE(st.exited);
  int restarted = 0;
  ASSERT_TRUE(WaitFor(
      [&] {
        std::smatch m;
        const std::string log = ReadFile(updateLog());
        if (!std::regex_search(log, m, std::regex(R"(started (\d+))"))) return false;
        restarted = std::stoi(m[1].str());
        return true;
      },
      60s))
      << ReadFile(updateLog());
  EXPECT_NE(ReadFile(updateLog()).find("installer exit code 100\n"), std::string::npos) << ReadFile(updateLog());

  const std::string report =
      "The update to 0.3.4 did not complete: the installer ended with exit code 100. This is still 0.3.3.";
  ASSERT_TRUE(ui_.WaitText(report, 60s)) << ui_.Texts();
  EXPECT_TRUE(ui_.WaitState("Update now", "enabled", "button"));
  // The first check of the restarted copy (a second after its start) finds
  // 0.3.4 again in the same feed: it is shown, not installed.
  const fs::path app_log = ui_.SettingsDir() / "logs" / "app.log";
  auto count = [](const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  ASSERT_TRUE(WaitFor([&] { return count(ReadFile(app_log), "update available") >= 2; }, 60s)) << ReadFile(app_log);
  EXPECT_NE(ReadFile(app_log).find("update held back from automatic installation"), std::string::npos);
  std::this_thread::sleep_for(3s);
  EXPECT_FALSE(gone(restarted)) << "the restarted copy quit for another hand-over";
  EXPECT_EQ(count(ReadFile(ui_.Home() / "apt.log"), "install -y"), 1u) << ReadFile(ui_.Home() / "apt.log");
  EXPECT_EQ(count(ReadFile(app_log), "installing the update automatically"), 1u) << ReadFile(app_log);

  // "Update now" installs it again.
  ASSERT_TRUE(ui_.Click("Update now", "button"));
  ASSERT_TRUE(WaitFor([&] { return gone(restarted); }, 120s)) << "the copy did not quit for the hand-over";
  ASSERT_TRUE(WaitFor([&] { return count(ReadFile(ui_.Home() / "apt.log"), "install -y") == 2; }, 60s))
      << ReadFile(ui_.Home() / "apt.log");
  int again = 0;
  ASSERT_TRUE(WaitFor(
      [&] {
        const std::string log = ReadFile(updateLog());
        int last = 0;
        const std::regex started(R"(started (\d+))");
        for (std::sregex_iterator it(log.begin(), log.end(), started), end; it != end; ++it) {
          last = std::stoi((*it)[1].str());
        }
        again = last;
        return last != 0 && last != restarted;
      },
      60s))
      << ReadFile(updateLog());
  ::kill(again, SIGTERM);
  EXPECT_TRUE(WaitFor([&] { return gone(again); }, 30s));
}

// The report of the last update shows once, in the banner and the card, at
// the next start; a feed of the running version says it is up to date.
TEST_F(UpdatesWindowTest, OutcomeOfThePreviousUpdateShowsOnce) {
  serve("0.3.3");
  ui_.WriteSettings(R"({})");
  WriteFile(ui_.SettingsDir() / "update.json",
            R"({"target": "0.3.3", "from": "", "started": ")" + TimeText(std::chrono::system_clock::now()) + "\"}");
  ASSERT_TRUE(ui_.Start(launch(/*packaged=*/false)));
  const std::string report = "Updated to 0.3.3 on " + today() + ".";
  ASSERT_TRUE(ui_.WaitText(report));
  ASSERT_TRUE(ui_.ScrollTo("Check for updates", "button"));
  EXPECT_TRUE(ui_.WaitText("You have version 0.3.3. " + report));
  EXPECT_TRUE(waitUpToDate());
  EXPECT_FALSE(fs::exists(ui_.SettingsDir() / "update.json"));
  EXPECT_EQ(ui_.StateOf("Update now", "button"), "missing");

  ui_.App()->Terminate();
  EXPECT_EQ(ui_.WaitExit().code, 0);
  ASSERT_TRUE(ui_.Start(launch(/*packaged=*/false)));
  ASSERT_TRUE(ui_.ScrollTo("Check for updates", "button"));
  EXPECT_TRUE(waitUpToDate());
  EXPECT_FALSE(ui_.Shows("Updated to"));
  EXPECT_TRUE(ui_.Shows("You have version 0.3.3."));
}

}  // namespace
}  // namespace nimbrel
