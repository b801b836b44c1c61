// The application object without a window: routing, the sidebar, the network
// indicator, shutdown and drive pictures.
#include "ui/app.h"

#include <gtest/gtest.h>

#include "base/paths.h"
#include "support/files.h"
#include "support/scoped_env.h"

namespace nimbrel::ui {
namespace {

std::shared_ptr<Logger> memoryLogger(std::shared_ptr<MemorySink>* sink) {
  *sink = std::make_shared<MemorySink>();
  return std::make_shared<Logger>(Level::kDebug, std::vector<std::shared_ptr<LogSink>>{*sink});
}

config::Config withDrives(int n) {
  config::Config cfg;
  cfg.Accounts.push_back({.ID = "a1", .Name = "Ada"});
  cfg.Profiles = std::vector<config::Profile>{};
  for (int i = 0; i < n; ++i) cfg.Profiles->push_back({.Label = "Drive " + std::to_string(i)});
  return cfg;
}

class AppTest : public ::testing::Test {
 protected:
  // navigate("settings") reads the login item: keep it in a folder of ours.
  support::TempFolder home_;
  support::ScopedEnv env_{"HOME", PathText(home_.path())};
  support::ScopedEnv xdg_{"XDG_CONFIG_HOME", PathText(home_.path() / "config")};
  std::shared_ptr<MemorySink> sink_;
};

TEST_F(AppTest, FirstPageAndGetStartedFollowTheSettings) {
  struct Case {
    config::Config cfg;
    const char* page;
    bool welcome_visible;
  };
  const Case cases[] = {
      {config::Config{}, "welcome", true},
      {withDrives(0), "add", true},
      {withDrives(2), "drives", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page);
    App app("0.3.3", memoryLogger(&sink_), c.cfg);
    app.buildContent();
    EXPECT_EQ(app.page, c.page);
    EXPECT_EQ(app.navBtns["welcome"].visible, c.welcome_visible);
    EXPECT_EQ(app.pages.size(), 5u);
    for (const auto& [key, nav] : app.navBtns) {
      EXPECT_EQ(nav.importance, key == c.page ? model::Importance::kHigh : model::Importance::kLow) << key;
    }
  }
}

TEST_F(AppTest, GetStartedComesBackWhenTheLastDriveGoes) {
  App app("0.3.3", memoryLogger(&sink_), withDrives(1));
  app.buildContent();
  EXPECT_FALSE(app.navBtns["welcome"].visible);
  {
    std::lock_guard<std::mutex> lock(app.mu);
    app.cfg.Profiles->clear();
  }
  app.refreshWelcomeNav();
  EXPECT_TRUE(app.navBtns["welcome"].visible);
}

TEST_F(AppTest, NavigateToIgnoresCaseAndLeavesUnknownValues) {
  App app("0.3.3", memoryLogger(&sink_), withDrives(2));
  app.buildContent();
  app.navigateTo("ACCOUNTS");
  EXPECT_EQ(app.page, "accounts");
  EXPECT_EQ(app.navBtns["accounts"].importance, model::Importance::kHigh);
  EXPECT_EQ(app.navBtns["drives"].importance, model::Importance::kLow);
  app.navigateTo("elsewhere");
  EXPECT_EQ(app.page, "accounts");
  app.navigateTo("add:2");
  EXPECT_EQ(app.page, "add");
  EXPECT_EQ(app.wizard->Step(), 1);
  app.navigate("nowhere");
  EXPECT_EQ(app.page, "add");
}

TEST_F(AppTest, NetworkIndicatorAndTrayIconFollowHealth) {
  App app("0.3.3", memoryLogger(&sink_), config::Config{});
  const auto grey = icons::StatusColour(4).value();
  EXPECT_EQ(app.netText, "Network: starting");
  EXPECT_EQ(app.netDot, (model::Colour{grey.r, grey.g, grey.b, 255}));
  app.buildTray();
  EXPECT_EQ(app.trayStatus, 4);

  // The monitor's probes fail as each case says; its changes reach the
  // indicator and the tray icon through the watcher's subscription.
  std::atomic<int> failing{0};  // 0 none, 1 network, 2 sign-in, 3 path
  auto probe = [&failing](int which) {
    return [&failing, which](const Context&) -> Status { return failing.load() == which ? Fail("probe down") : Ok(); };
  };
  health::Config hc;
  hc.Network = probe(1);
  hc.Auth = probe(2);
  hc.Path = probe(3);
  app.mon = health::New(hc);
  app.go([&] { app.watchHealth(); });
  struct Case {
    int failing;
    const char* text;
    int status;
  };
  const Case cases[] = {
      {0, "Network: online", 1},     {1, "Network: offline", 3}, {3, "Network: degraded", 2},
      {2, "Network: signed-out", 4}, {0, "Network: online", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    failing.store(c.failing);
    app.mon->Check(app.ctx);
    const auto want = icons::StatusColour(c.status).value();
    auto shown = [&] {
      auto lock = app.lockUi();
      return app.netText == c.text && app.trayStatus == c.status &&
             app.netDot == (model::Colour{want.r, want.g, want.b, 255});
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!shown() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    auto lock = app.lockUi();
    EXPECT_EQ(app.netText, c.text);
    EXPECT_EQ(app.netDot, (model::Colour{want.r, want.g, want.b, 255}));
    EXPECT_EQ(app.trayStatus, c.status);
  }
  app.shutdown();
}

TEST_F(AppTest, WatchHealthPaintsEachChange) {
  App app("0.3.3", memoryLogger(&sink_), config::Config{});
  health::Config hc;
  hc.Network = [](const Context&) -> Status { return Fail("unreachable"); };
  app.mon = health::New(hc);
  app.go([&] { app.watchHealth(); });
  // The change reaches the watcher through its subscription, or, when it
  // came first, through the state it starts from.
  EXPECT_EQ(app.mon->Check(app.ctx), health::State::kOffline);
  auto offline = [&] {
    auto lock = app.lockUi();
    return app.netText == "Network: offline" && app.trayStatus == 3;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!offline() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  auto lock = app.lockUi();
  EXPECT_EQ(app.netText, "Network: offline");
  EXPECT_EQ(app.trayStatus, 3);
  lock.unlock();
  app.shutdown();
}

class FakeSession : public session {
 public:
  explicit FakeSession(std::atomic<int>* stops) : stops_(stops) {}
  void stop(const Context& ctx, Logger&) override {
    EXPECT_FALSE(ctx.Done());
    EXPECT_TRUE(ctx.Deadline().has_value());
    stops_->fetch_add(1);
  }

 private:
  std::atomic<int>* stops_;
};

TEST_F(AppTest, ShutdownStopsEveryDriveOnceAndEndsTheTasks) {
  std::atomic<int> stops{0};
  App app("0.3.3", memoryLogger(&sink_), withDrives(2));
  app.sessions->Adopt("Drive 0", std::make_shared<FakeSession>(&stops));
  app.sessions->Adopt("Drive 1", std::make_shared<FakeSession>(&stops));
  std::atomic<bool> task_ended{false};
  app.go([&] {
    app.ctx.Wait();
    task_ended.store(true);
  });
  app.shutdown();
  app.shutdown();  // "Quit", then the toolkit's stop handler
  EXPECT_EQ(stops.load(), 2);
  EXPECT_EQ(app.shutdownRuns(), 1);
  EXPECT_TRUE(app.ctx.Done());
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!task_ended.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_TRUE(task_ended.load());
}

// From the start of the shutdown on, later starts are told the program is
// closing (they wait for its end instead of handing their page to it).
TEST_F(AppTest, ShutdownMarksTheProgramClosing) {
  App app("0.3.3", memoryLogger(&sink_), withDrives(0));
  EXPECT_FALSE(app.closing());
  app.shutdown();
  EXPECT_TRUE(app.closing());
}

// Tasks that start tasks while the application is torn down (a re-mount
// after a slow prompt): each is joined before the application goes, none
// runs on a destroyed one and none is left unjoined (std::terminate).
TEST_F(AppTest, TasksStartedDuringTheTeardownAreJoinedBeforeTheAppGoes) {
  std::atomic<int> ended{0};
  {
    App app("0.3.3", memoryLogger(&sink_), withDrives(0));
    for (int i = 0; i < 3; ++i) {
      app.go([&app, &ended] {
        app.ctx.Wait();
        // The teardown has begun; this task starts another, which starts one more.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        app.go([&app, &ended] {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          app.go([&ended] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            ended.fetch_add(1);
          });
          ended.fetch_add(1);
        });
        ended.fetch_add(1);
      });
    }
  }
  // Every task, including those started during the teardown, ended before
  // the application went.
  EXPECT_EQ(ended.load(), 9);
}

// ---- Drive pictures ----

std::string png(int size, icons::Colour c) {
  icons::Picture p = icons::Picture::Transparent(size, size, false);
  for (size_t i = 0; i < p.pixels.size(); i += 4) {
    p.pixels[i] = c.r;
    p.pixels[i + 1] = c.g;
    p.pixels[i + 2] = c.b;
    p.pixels[i + 3] = 255;
  }
  return icons::EncodePNG(p);
}

TEST_F(AppTest, UnusablePictureIsTriedOnceUntilForgotten) {
  App app("0.3.3", memoryLogger(&sink_), config::Config{});
  const auto file = home_.path() / "picture.png";
  support::WriteFile(file, "not a picture");
  config::Profile drive{.Label = "Team", .Icon = "folder", .Colour = "Blue", .IconFile = PathText(file)};
  const icons::Picture builtin = icons::Image("folder", icons::ColourNamed("Blue"), 3, 64);

  EXPECT_EQ(app.profileImage(3, 64, drive).pixels, builtin.pixels);
  // The file is good now, but the cache remembers it as unusable.
  support::WriteFile(file, png(32, {200, 30, 30, 255}));
  EXPECT_EQ(app.profileImage(3, 64, drive).pixels, builtin.pixels);
  const std::string log = sink_->Text();
  size_t warnings = 0;
  for (size_t at = log.find("custom icon unusable"); at != std::string::npos;
       at = log.find("custom icon unusable", at + 1)) {
    ++warnings;
  }
  EXPECT_EQ(warnings, 1u) << log;
  EXPECT_NE(log.find("level=WARN"), std::string::npos);

  app.forgetCustomIcon(PathText(file));
  const icons::Picture custom = app.profileImage(3, 64, drive);
  EXPECT_NE(custom.pixels, builtin.pixels);
  EXPECT_EQ(custom.width, 64);
  const icons::Colour centre = custom.Straight().At(20, 20);
  EXPECT_EQ(centre.r, 200);
  EXPECT_EQ(centre.g, 30);
  // The loaded picture is kept: a removed file does not change the picture.
  std::filesystem::remove(file);
  EXPECT_EQ(app.profileImage(3, 64, drive).pixels, custom.pixels);
}

TEST_F(AppTest, CustomPicturesAreSharedAndKeptAtMost512Pixels) {
  App app("0.3.3", memoryLogger(&sink_), config::Config{});
  struct Case {
    int size;
    int kept;
  };
  const Case cases[] = {{2048, 512}, {513, 512}, {512, 512}, {40, 40}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const auto file = home_.path() / ("picture-" + std::to_string(c.size) + ".png");
    support::WriteFile(file, png(c.size, {10, 120, 200, 255}));
    auto first = app.loadCustomIcon(PathText(file));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->picture.width, c.kept);
    EXPECT_EQ(first->picture.height, c.kept);
    EXPECT_EQ(first->picture.Straight().At(c.kept / 2, c.kept / 2).b, 200);
    // Every caller gets the one loaded picture, not a copy of it.
    EXPECT_EQ(app.loadCustomIcon(PathText(file)).get(), first.get());
    // Forgetting it reads the file again; what was handed out stays valid.
    app.forgetCustomIcon(PathText(file));
    auto again = app.loadCustomIcon(PathText(file));
    ASSERT_NE(again, nullptr);
    EXPECT_NE(again.get(), first.get());
    EXPECT_EQ(first->picture.width, c.kept);
  }
}

TEST_F(AppTest, BuiltInPictureInTheDrivesColourOrTeamsPurple) {
  App app("0.3.3", memoryLogger(&sink_), config::Config{});
  struct Case {
    const char* colour;
    const char* drawn_as;
  };
  const Case cases[] = {{"Blue", "Blue"}, {"No such colour", "Teams purple"}, {"", "Teams purple"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.colour);
    config::Profile drive{.Label = "Team", .Icon = "drive", .Colour = c.colour};
    EXPECT_EQ(app.profileImage(1, 48, drive).pixels,
              icons::Image("drive", icons::ColourNamed(c.drawn_as), 1, 48).pixels);
  }
  EXPECT_EQ(app.loadCustomIcon(""), nullptr);
}

}  // namespace
}  // namespace nimbrel::ui
