// The desktop application for real: the program under Xvfb with a private
// session bus (dbus-run-session) and the StatusNotifierWatcher stand-in. The
// texts each page draws come from NIMBREL_UI_TEXT_DUMP; the tray is read
// with busctl; screenshots of every page in both variants land in the build
// folder's "ui-screenshots".
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <thread>

#include "base/context.h"
#include "base/net.h"
#include "base/paths.h"
#include "base/process.h"
#include "support/files.h"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Finds a program the test needs, or fails saying which package has it.
std::string need(const std::string& program, const std::string& package) {
  auto p = LookPath(program);
  if (!p) {
    ADD_FAILURE() << program << " is missing: install the Debian package " << package << " (scripts/setup does)";
    return "";
  }
  return PathText(*p);
}

// Waits for `pred` with a bound; true when it held.
template <class Pred>
bool waitFor(Pred pred, std::chrono::milliseconds bound = 30s) {
  const auto end = Clock::now() + bound;
  while (Clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

class Xvfb {
 public:
  bool Start() {
    const std::string xvfb = need("Xvfb", "xvfb");
    if (xvfb.empty()) return false;
    Command cmd{xvfb, {"-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset"}};
    cmd.stdout_mode = Stream::kPipe;
    auto p = Process::Start(Context::Background(), cmd);
    if (!p) {
      ADD_FAILURE() << p.error().Message();
      return false;
    }
    proc_ = std::move(*p);
    auto line = proc_->ReadStdoutLine();
    if (!line || line->empty()) {
      ADD_FAILURE() << "Xvfb did not say its display";
      return false;
    }
    display_ = ":" + *line;
    return true;
  }
  const std::string& Display() const { return display_; }

 private:
  std::unique_ptr<Process> proc_;
  std::string display_;
};

// dbus-run-session with the watcher stand-in in it.
class SessionBus {
 public:
  bool Start(bool with_watcher) {
    const std::string runner = need("dbus-run-session", "dbus");
    if (runner.empty()) return false;
    Command cmd{runner, {"--", PathText(support::ToolPath("sni_watcher"))}};
    if (!with_watcher) cmd.args.push_back("--bus-only");
    cmd.stdin_mode = Stream::kPipe;
    cmd.stdout_mode = Stream::kPipe;
    auto p = Process::Start(Context::Background(), cmd);
    if (!p) {
      ADD_FAILURE() << p.error().Message();
      return false;
    }
    proc_ = std::move(*p);
    auto first = proc_->ReadStdoutLine();
    if (!first || !first->starts_with("address=")) {
      ADD_FAILURE() << "the watcher stand-in did not start";
      return false;
    }
    address_ = first->substr(8);
    auto ready = proc_->ReadStdoutLine();
    if (ready != "ready") {
      ADD_FAILURE() << "the watcher stand-in is not ready";
      return false;
    }
    reader_ = std::thread([this] {
      while (auto line = proc_->ReadStdoutLine()) {
        std::lock_guard<std::mutex> lock(mu_);
        lines_.push_back(*line);
      }
    });
    return true;
  }
  ~SessionBus() {
    if (proc_) {
      // The watcher ends when its input closes, and the bus with it.
      proc_->CloseStdin();
      proc_->Wait();
    }
    if (reader_.joinable()) reader_.join();
  }
  const std::string& Address() const { return address_; }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

 private:
  std::unique_ptr<Process> proc_;
  std::string address_;
  std::thread reader_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

class UiWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x_.Start());
    program_ = PathText(support::BuildDir() / "nimbrel");
    dump_ = root_.path() / "texts.txt";
    shots_ = support::BuildDir() / "ui-screenshots";
    std::filesystem::create_directories(shots_);
    // A closed loopback port: the network probe never leaves the machine.
    auto port = FreeLoopbackPort();
    ASSERT_TRUE(port.has_value());
    probe_ = "127.0.0.1:" + std::to_string(*port);
  }

  Command appCommand(const SessionBus& bus, std::vector<std::string> args, const std::string& theme = "") {
    Command cmd{program_, std::move(args)};
    cmd.set_env["DISPLAY"] = x_.Display();
    cmd.set_env["DBUS_SESSION_BUS_ADDRESS"] = bus.Address();
    cmd.set_env["HOME"] = PathText(root_.path());
    cmd.set_env["XDG_CONFIG_HOME"] = PathText(root_.path() / "config");
    cmd.set_env["NIMBREL_UI_TEXT_DUMP"] = PathText(dump_);
    cmd.set_env["NIMBREL_PROBE_ADDR"] = probe_;
    cmd.set_env["GTK_THEME"] = theme.empty() ? "Adwaita" : theme;
    cmd.set_env["ASAN_OPTIONS"] = "detect_leaks=0";
    cmd.unset_env = {"WAYLAND_DISPLAY"};
    cmd.stderr_mode = Stream::kPipe;
    return cmd;
  }

  std::unique_ptr<Process> startApp(const SessionBus& bus, std::vector<std::string> args, const std::string& theme = "") {
    auto p = Process::Start(Context::Background(), appCommand(bus, std::move(args), theme));
    EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().Message());
    if (!p) return nullptr;
    auto proc = std::move(*p);
    // Standard error is drained so that the program never blocks on it.
    Process* raw = proc.get();
    drains_.emplace_back([raw, this] {
      while (auto line = raw->ReadStderrLine()) {
        std::lock_guard<std::mutex> lock(err_mu_);
        stderr_ += *line + "\n";
      }
    });
    return proc;
  }

  void TearDown() override {
    for (auto& t : drains_) t.join();
    if (HasFailure()) std::cerr << "program's standard error:\n" << stderr_;
  }

  std::string texts() { return support::ReadFile(dump_); }
  bool shows(const std::string& text) { return texts().find(text) != std::string::npos; }

  std::string run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {}) {
    Command cmd{argv[0], {argv.begin() + 1, argv.end()}};
    cmd.set_env = env;
    cmd.set_env["DISPLAY"] = x_.Display();
    auto [ctx, cancel] = WithTimeout(Context::Background(), 30s);
    auto out = nimbrel::Run(ctx, cmd);
    cancel();
    EXPECT_TRUE(out.has_value());
    if (!out) return "";
    EXPECT_TRUE(out->status.Success()) << argv[0] << ": " << out->err;
    return out->out;
  }

  void screenshot(const std::string& name) {
    const std::string import = need("import", "imagemagick");
    if (import.empty()) return;
    const auto file = shots_ / (name + ".png");
    run({import, "-window", "root", "-crop", "960x680+0+0", PathText(file)});
    EXPECT_TRUE(std::filesystem::exists(file)) << PathText(file);
  }

  std::string busctl(const SessionBus& bus, std::vector<std::string> args) {
    const std::string b = need("busctl", "systemd");
    // "--" ends the options: arguments such as -1 follow.
    std::vector<std::string> argv = {b, "--address=" + bus.Address(), "--json=short", "--"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv);
  }

  ExitStatus waitExit(Process& p, std::chrono::milliseconds bound = 30s) {
    waitFor([&] { return p.TryWait().has_value(); }, bound);
    if (!p.TryWait()) {
      ADD_FAILURE() << "the program did not end";
      p.Kill();
    }
    return p.Wait();
  }

  Xvfb x_;
  support::TempFolder root_;
  std::string program_;
  std::filesystem::path dump_;
  std::filesystem::path shots_;
  std::string probe_;
  std::vector<std::thread> drains_;
  std::mutex err_mu_;
  std::string stderr_;
};

struct PageCase {
  const char* show;
  const char* header;
  const char* subtitle;
};
const PageCase kPages[] = {
    {"welcome", "Get started", "Set up your first account and drive."},
    {"drives", "Drives", "Folders mounted in the file manager. Office documents open live in Word, Excel and PowerPoint."},
    {"add", "Add drive",
     "Mount a SharePoint, Teams, OneDrive, Google Drive or S3 folder as a drive in File Explorer. Nothing is synced."},
    {"accounts", "Accounts", "Accounts and storage Nimbrel can mount drives from."},
    {"settings", "Settings", "Options that apply to every drive."},
};

TEST_F(UiWindowTest, TrayWindowPagesAndQuit) {
  SessionBus bus;
  ASSERT_TRUE(bus.Start(true));
  for (const char* theme : {"Adwaita", "Adwaita:dark"}) {
    SCOPED_TRACE(theme);
    std::filesystem::remove(dump_);
    auto app = startApp(bus, {"tray", "-show", "welcome"}, theme);
    ASSERT_TRUE(app);
    const std::string service = "org.kde.StatusNotifierItem-" + std::to_string(app->Pid()) + "-1";

    // The welcome page, drawn by the real drawing code.
    ASSERT_TRUE(waitFor([&] { return shows("Welcome to Nimbrel"); })) << texts();
    for (const char* t : {"Get started", "Set up your first account and drive.", "Add an account", "Pick a folder",
                          "Name it", "Start with your first account", "Add Microsoft account", "Add Google account",
                          "Add S3 storage\xE2\x80\xA6", "Nimbrel", "v0.3.3", "Drives", "Add drive", "Accounts",
                          "Settings"}) {
      EXPECT_TRUE(shows(t)) << t;
    }
    // The probe's port is closed: the indicator turns to offline.
    EXPECT_TRUE(waitFor([&] { return shows("Network: offline"); })) << texts();

    // The window exists and is shown.
    const std::string found = run({PathText(support::ToolPath("x_window")), "find", "Nimbrel"});
    EXPECT_NE(found.find("viewable"), std::string::npos) << found;

    // The tray item registered with the watcher, with its properties and menu.
    ASSERT_TRUE(waitFor([&] {
      for (const std::string& l : bus.Lines()) {
        if (l.starts_with("registered " + service)) return true;
      }
      return false;
    }));
    auto prop = [&](const char* name) {
      auto j = nlohmann::json::parse(
          busctl(bus, {"get-property", service, "/StatusNotifierItem", "org.kde.StatusNotifierItem", name}));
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
        busctl(bus, {"call", service, "/MenuBar", "com.canonical.dbusmenu", "GetLayout", "iias", "0", "-1", "0"}));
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
      auto second = startApp(bus, {"tray", "-show", pc.show}, theme);
      ASSERT_TRUE(second);
      EXPECT_EQ(waitExit(*second).code, 0);
      EXPECT_TRUE(waitFor([&] { return shows(pc.subtitle); })) << texts();
      EXPECT_TRUE(shows(pc.header));
      screenshot(std::string(theme == std::string("Adwaita") ? "light" : "dark") + "-" + pc.show);
    }
    EXPECT_TRUE(app->TryWait() == std::nullopt) << "the first copy still runs";

    // "Quit" in the tray menu ends the program with status 0.
    ASSERT_GT(quit_id, 0);
    busctl(bus, {"call", service, "/MenuBar", "com.canonical.dbusmenu", "Event", "isvu", std::to_string(quit_id),
                 "clicked", "s", "", "0"});
    const ExitStatus st = waitExit(*app);
    EXPECT_TRUE(st.exited);
    EXPECT_EQ(st.code, 0);
  }
}

TEST_F(UiWindowTest, WithoutATrayClosingTheWindowQuits) {
  SessionBus bus;
  ASSERT_TRUE(bus.Start(false));
  auto app = startApp(bus, {"tray"});
  ASSERT_TRUE(app);
  ASSERT_TRUE(waitFor([&] { return shows("Welcome to Nimbrel"); })) << texts();
  // Still running without a tray: the window stays.
  EXPECT_FALSE(app->TryWait().has_value());
  run({PathText(support::ToolPath("x_window")), "close", "Nimbrel"});
  const ExitStatus st = waitExit(*app);
  EXPECT_TRUE(st.exited);
  EXPECT_EQ(st.code, 0);
  std::lock_guard<std::mutex> lock(err_mu_);
  EXPECT_NE(stderr_.find("no system tray; closing the window quits"), std::string::npos) << stderr_;
}

TEST_F(UiWindowTest, WelcomeButtonStartsTheSignInOnTheAccountsPage) {
  const std::string xdotool = need("xdotool", "xdotool");
  ASSERT_FALSE(xdotool.empty());
  SessionBus bus;
  ASSERT_TRUE(bus.Start(true));
  // The stand-in rclone, whose sign-in prints its address and waits.
  const auto bin = root_.path() / "bin";
  const auto state = root_.path() / "rclone-state";
  std::filesystem::create_directories(bin);
  std::filesystem::create_directories(state);
  std::filesystem::copy_file(support::ToolPath("fake_rclone"), bin / "rclone");
  support::WriteFile(state / "authorize.wait", "");
  Command cmd = appCommand(bus, {"tray"});
  cmd.set_env["PATH"] = PathText(bin) + ":" + Getenv("PATH").value_or("");
  cmd.set_env["FAKE_RCLONE_DIR"] = PathText(state);
  auto started = Process::Start(Context::Background(), cmd);
  ASSERT_TRUE(started) << started.error().Message();
  auto app = std::move(*started);
  drains_.emplace_back([raw = app.get(), this] {
    while (auto line = raw->ReadStderrLine()) {
      std::lock_guard<std::mutex> lock(err_mu_);
      stderr_ += *line + "\n";
    }
  });
  ASSERT_TRUE(waitFor([&] { return shows("Add Microsoft account"); })) << texts();
  // The window sits at the screen's origin (no window manager); the button
  // is in the second card of the welcome page.
  run({xdotool, "mousemove", "363", "535", "click", "1"});
  ASSERT_TRUE(waitFor([&] { return shows("Accounts and storage Nimbrel can mount drives from."); })) << texts();
  EXPECT_TRUE(waitFor([&] { return shows("Reopen sign-in page"); })) << texts();
  EXPECT_TRUE(shows("Waiting for the browser sign-in\xE2\x80\xA6 finish it in the browser, then come back here."));
  // Quitting ends the sign-in and its rclone.
  app->Terminate();
  EXPECT_EQ(waitExit(*app).code, 0);
}

TEST_F(UiWindowTest, WithATrayClosingHidesAndTermEndsCleanly) {
  SessionBus bus;
  ASSERT_TRUE(bus.Start(true));
  auto app = startApp(bus, {"tray"});
  ASSERT_TRUE(app);
  ASSERT_TRUE(waitFor([&] { return shows("Welcome to Nimbrel"); })) << texts();
  ASSERT_TRUE(waitFor([&] {
    for (const std::string& l : bus.Lines()) {
      if (l.starts_with("registered ")) return true;
    }
    return false;
  }));
  const std::string x_window = PathText(support::ToolPath("x_window"));
  run({x_window, "close", "Nimbrel"});
  // Hidden, not ended.
  EXPECT_TRUE(waitFor([&] {
    Command cmd{x_window, {"find", "Nimbrel"}};
    cmd.set_env["DISPLAY"] = x_.Display();
    auto out = nimbrel::Run(Context::Background(), cmd);
    return out && out->out.find("hidden") != std::string::npos;
  }));
  EXPECT_FALSE(app->TryWait().has_value());
  app->Terminate();
  const ExitStatus st = waitExit(*app);
  EXPECT_TRUE(st.exited) << st.Text();
  EXPECT_EQ(st.code, 0);
}

}  // namespace
}  // namespace nimbrel
