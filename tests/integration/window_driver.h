// Drives the desktop application for real: the program under Xvfb with a
// private session bus (dbus-run-session) and, when asked, the
// StatusNotifierWatcher stand-in. The program reports what it draws through
// NIMBREL_UI_TEXT_DUMP (texts) and NIMBREL_UI_WIDGET_DUMP (every widget the
// user can act on, with its rectangle in window coordinates); the driver
// finds widgets by their text or id and clicks, double-clicks and types into
// them with xdotool through the real X server, and takes screenshots into the
// build folder's "ui-screenshots".
//
//   WindowDriver ui;
//   ASSERT_TRUE(ui.Setup());
//   ui.WriteSettings(R"({"accounts": []})");
//   ASSERT_TRUE(ui.Start({.args = {"tray", "-show", "accounts"}, .variant = "dark"}));
//   ASSERT_TRUE(ui.WaitText("Accounts"));
//   ASSERT_TRUE(ui.Click("Add S3 storage…"));
//   ASSERT_TRUE(ui.Type("Access key ID", "AKIA…"));
//   ui.Key("Return");
//   ui.Screenshot("s3-form");   // ui-screenshots/s3-form-dark.png
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/net.h"
#include "base/paths.h"
#include "base/process.h"
#include "support/closed_port.h"
#include "support/files.h"
#include "support/wait.h"

namespace nimbrel::window {

using namespace std::chrono_literals;

// Finds a program the test needs, or fails saying which package has it.
inline std::string Need(const std::string& program, const std::string& package) {
  auto p = LookPath(program);
  if (!p) {
    ADD_FAILURE() << program << " is missing: install the Debian package " << package << " (scripts/setup does)";
    return "";
  }
  return PathText(*p);
}

using support::WaitFor;

// A program run to its end with a bound; its standard output.
inline std::string RunTool(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                           bool expect_success = true) {
  Command cmd{argv[0], {argv.begin() + 1, argv.end()}};
  cmd.set_env = env;
  cmd.stdout_mode = Stream::kPipe;
  cmd.stderr_mode = Stream::kPipe;
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30s);
  auto out = nimbrel::Run(ctx, cmd);
  cancel();
  EXPECT_TRUE(out.has_value()) << argv[0];
  if (!out) return "";
  if (expect_success) {
    EXPECT_TRUE(out->status.Success()) << argv[0] << ": " << out->err;
  }
  return out->out;
}

// A private X server.
class Xvfb {
 public:
  bool Start() {
    const std::string xvfb = Need("Xvfb", "xvfb");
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
  // Kills the X server (its clients lose their connection).
  void Stop() {
    if (!proc_) return;
    proc_->Kill();
    proc_->Wait();
    proc_.reset();
  }

 private:
  std::unique_ptr<Process> proc_;
  std::string display_;
};

// A session bus of its own (dbus-run-session holding the watcher stand-in in
// its bus-only form), and the StatusNotifierWatcher stand-in as a separate
// program that can be stopped and started again, as a panel restarts.
class SessionBus {
 public:
  bool Start(bool with_watcher, bool stalled = false) {
    const std::string runner = Need("dbus-run-session", "dbus");
    if (runner.empty()) return false;
    Command cmd{runner, {"--", PathText(support::ToolPath("sni_watcher")), "--bus-only"}};
    cmd.stdin_mode = Stream::kPipe;
    cmd.stdout_mode = Stream::kPipe;
    auto p = Process::Start(Context::Background(), cmd);
    if (!p) {
      ADD_FAILURE() << p.error().Message();
      return false;
    }
    bus_ = std::move(*p);
    auto first = bus_->ReadStdoutLine();
    if (!first || !first->starts_with("address=")) {
      ADD_FAILURE() << "the session bus did not start";
      return false;
    }
    address_ = first->substr(8);
    if (bus_->ReadStdoutLine() != "ready") {
      ADD_FAILURE() << "the session bus is not ready";
      return false;
    }
    return !with_watcher || StartWatcher(stalled);
  }

  // Starts a watcher stand-in (the panel); its lines are kept. A stalled one
  // owns the watcher's name and answers nothing (a panel still starting).
  bool StartWatcher(bool stalled = false) {
    Command cmd{PathText(support::ToolPath("sni_watcher")), {}};
    if (stalled) cmd.args.push_back("--stalled");
    cmd.set_env["DBUS_SESSION_BUS_ADDRESS"] = address_;
    cmd.stdin_mode = Stream::kPipe;
    cmd.stdout_mode = Stream::kPipe;
    auto p = Process::Start(Context::Background(), cmd);
    if (!p) {
      ADD_FAILURE() << p.error().Message();
      return false;
    }
    auto w = std::make_unique<Watcher>();
    w->proc = std::move(*p);
    if (!w->proc->ReadStdoutLine() || w->proc->ReadStdoutLine() != "ready") {
      ADD_FAILURE() << "the watcher stand-in did not start";
      return false;
    }
    Process* raw = w->proc.get();
    w->reader = std::thread([this, raw] {
      while (auto line = raw->ReadStdoutLine()) {
        std::lock_guard<std::mutex> lock(mu_);
        lines_.push_back(*line);
      }
    });
    watchers_.push_back(std::move(w));
    return true;
  }

  // Ends the bus itself: its daemon goes, as at the session's end.
  void StopBus() {
    if (!bus_) return;
    bus_->CloseStdin();
    bus_->Wait();
    bus_.reset();
  }

  // Stops the newest watcher (the panel goes away).
  void StopWatcher() {
    if (watchers_.empty()) return;
    stop(*watchers_.back());
    watchers_.pop_back();
  }

  ~SessionBus() {
    while (!watchers_.empty()) StopWatcher();
    if (bus_) {
      // The bus-only holder ends when its input closes, and the bus with it.
      bus_->CloseStdin();
      bus_->Wait();
    }
  }

  const std::string& Address() const { return address_; }
  // Every line the watchers printed ("registered <service> <sender>", ...).
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  // How many times a service registered with a watcher.
  int Registrations(const std::string& service_prefix) {
    int n = 0;
    for (const std::string& l : Lines()) {
      if (l.starts_with("registered " + service_prefix)) ++n;
    }
    return n;
  }

 private:
  struct Watcher {
    std::unique_ptr<Process> proc;
    std::thread reader;
  };
  static void stop(Watcher& w) {
    w.proc->CloseStdin();
    w.proc->Wait();
    if (w.reader.joinable()) w.reader.join();
  }

  std::unique_ptr<Process> bus_;
  std::string address_;
  std::vector<std::unique_ptr<Watcher>> watchers_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// A widget as the program reported it (see RecordWidget in the toolkit).
struct Widget {
  std::string kind;
  int x = 0, y = 0, w = 0, h = 0;
  std::string state;  // "enabled", "disabled", "blocked"
  std::string id;
  std::string text;
  int CentreX() const { return x + w / 2; }
  int CentreY() const { return y + h / 2; }
};

inline std::vector<Widget> ParseWidgets(const std::string& dump) {
  std::vector<Widget> out;
  size_t start = 0;
  while (start < dump.size()) {
    size_t end = dump.find('\n', start);
    if (end == std::string::npos) end = dump.size();
    const std::string line = dump.substr(start, end - start);
    start = end + 1;
    std::vector<std::string> f;
    size_t s = 0;
    for (int i = 0; i < 7; ++i) {
      const size_t tab = line.find('\t', s);
      if (tab == std::string::npos) break;
      f.push_back(line.substr(s, tab - s));
      s = tab + 1;
    }
    if (f.size() != 7) continue;
    f.push_back(line.substr(s));
    Widget w;
    w.kind = f[0];
    w.x = std::atoi(f[1].c_str());
    w.y = std::atoi(f[2].c_str());
    w.w = std::atoi(f[3].c_str());
    w.h = std::atoi(f[4].c_str());
    w.state = f[5];
    w.id = f[6];
    w.text = f[7];
    out.push_back(std::move(w));
  }
  return out;
}

// How a test starts the program.
struct Launch {
  std::vector<std::string> args = {"tray"};
  std::string program = "nimbrel";         // or a tool built beside it ("ui_gallery")
  std::string variant = "light";           // "light" or "dark": the desktop's theme
  std::map<std::string, std::string> env;  // more variables, or replacements
  std::vector<std::string> unset_env;      // variables removed
  std::string dir;                         // working folder; empty: the test's
  // A Windows program under Wine: the command that runs it (scripts/wine-run),
  // with `program` the path of the .exe. The paths the driver hands to the
  // program are then in Wine's form (Z:\...).
  std::string wine;
};

// A path of this machine as a program under Wine reads it: Wine's drive Z:
// is the root folder.
inline std::string WinePath(const std::filesystem::path& p) {
  std::string text = PathText(std::filesystem::absolute(p));
  for (char& c : text) {
    if (c == '/') c = '\\';
  }
  return "Z:" + text;
}

struct DriverOptions {
  bool watcher = true;  // a tray (the watcher stand-in) on the session bus
  bool stalled_watcher = false;  // the watcher answers nothing (a panel still starting)
};

// One X server, one session bus, one home folder, and the program in them.
class WindowDriver {
 public:
  using Options = DriverOptions;

  // Starts the X server and the session bus. ASSERT_TRUE it.
  ::testing::AssertionResult Setup(Options opts = {}) {
    if (!x_.Start()) return ::testing::AssertionFailure() << "Xvfb did not start";
    if (!bus_.Start(opts.watcher, opts.stalled_watcher)) return ::testing::AssertionFailure() << "the session bus did not start";
    xdotool_ = Need("xdotool", "xdotool");
    if (xdotool_.empty()) return ::testing::AssertionFailure() << "xdotool is missing";
    shots_ = support::BuildDir() / "ui-screenshots";
    std::filesystem::create_directories(shots_);
    // A closed loopback port, held: the network probe never leaves the
    // machine.
    if (probe_.port() == 0) return ::testing::AssertionFailure() << "no free loopback port";
    return ::testing::AssertionSuccess();
  }

  ~WindowDriver() {
    if (app_ && !app_->TryWait()) {
      app_->Terminate();
      if (!WaitFor([&] { return app_->TryWait().has_value(); }, 20s)) app_->Kill();
      app_->Wait();
    }
    for (auto& p : others_) p->Kill();
    for (auto& t : drains_) t.join();
    if (::testing::Test::HasFailure()) std::cerr << "program's standard error:\n" << Stderr();
  }

  // HOME of the program; XDG_CONFIG_HOME is Home()/config, so the settings
  // live in Home()/config/Nimbrel.
  const std::filesystem::path& Home() const { return root_.path(); }
  std::filesystem::path SettingsDir() const { return root_.path() / "config" / "Nimbrel"; }
  void WriteSettings(const std::string& json) { support::WriteFile(SettingsDir() / "config.json", json); }
  SessionBus& Bus() { return bus_; }
  // Kills the X server under the program.
  void StopDisplay() { x_.Stop(); }
  const std::string& Display() const { return x_.Display(); }

  // The environment the program runs in.
  Command AppCommand(const Launch& l) {
    const bool wine = !l.wine.empty();
    auto handed = [&](const std::filesystem::path& p) { return wine ? WinePath(p) : PathText(p); };
    Command cmd{PathText(support::ToolPath(l.program)), l.args};
    if (wine) {
      cmd = Command{l.wine, {l.program}};
      cmd.args.insert(cmd.args.end(), l.args.begin(), l.args.end());
    }
    cmd.set_env["DISPLAY"] = x_.Display();
    cmd.set_env["DBUS_SESSION_BUS_ADDRESS"] = bus_.Address();
    cmd.set_env["HOME"] = PathText(root_.path());
    cmd.set_env["XDG_CONFIG_HOME"] = PathText(root_.path() / "config");
    cmd.set_env["XDG_DATA_HOME"] = PathText(root_.path() / "data");
    cmd.set_env["XDG_CACHE_HOME"] = PathText(root_.path() / "cache");
    cmd.set_env["NIMBREL_UI_TEXT_DUMP"] = handed(textDump());
    cmd.set_env["NIMBREL_UI_WIDGET_DUMP"] = handed(widgetDump());
    cmd.set_env["NIMBREL_PROBE_ADDR"] = probe_.address();
    cmd.set_env["GTK_THEME"] = l.variant == "dark" ? "Adwaita:dark" : "Adwaita";
    cmd.set_env["ASAN_OPTIONS"] = "detect_leaks=0";
    cmd.unset_env = {"WAYLAND_DISPLAY"};
    for (const auto& [k, v] : l.env) cmd.set_env[k] = v;
    for (const std::string& k : l.unset_env) {
      cmd.set_env.erase(k);
      cmd.unset_env.push_back(k);
    }
    cmd.dir = l.dir;
    cmd.stderr_mode = Stream::kPipe;
    return cmd;
  }

  // Starts the program; the driver acts on it from then on. A program
  // started before is left to end by itself (or killed at the end).
  bool Start(Launch l = {}) {
    std::filesystem::remove(textDump());
    std::filesystem::remove(widgetDump());
    if (app_) others_.push_back(std::move(app_));
    variant_ = l.variant;
    app_ = startProcess(l);
    window_id_.clear();
    return app_ != nullptr;
  }
  // Starts another copy (a second start that hands over to the first); the
  // driver keeps it until the end.
  Process* StartAnother(Launch l = {}) {
    auto p = startProcess(l);
    if (!p) return nullptr;
    others_.push_back(std::move(p));
    return others_.back().get();
  }
  Process* App() { return app_.get(); }
  // The service name of the program's tray item.
  std::string TrayService() const {
    return app_ ? "org.kde.StatusNotifierItem-" + std::to_string(app_->Pid()) + "-1" : "";
  }

  // ---- What is drawn ----

  std::string Texts() const { return support::ReadFile(textDump()); }
  bool Shows(const std::string& text) const { return Texts().find(text) != std::string::npos; }
  // Waits until a text is drawn (a part of a drawn line is enough).
  bool WaitText(const std::string& text, std::chrono::milliseconds bound = 60s) const {
    const bool ok = WaitFor([&] { return Shows(text); }, bound);
    if (!ok) ADD_FAILURE() << "not drawn: " << text << "\ntexts:\n" << Texts();
    return ok;
  }
  bool WaitGone(const std::string& text, std::chrono::milliseconds bound = 60s) const {
    const bool ok = WaitFor([&] { return !Shows(text); }, bound);
    if (!ok) ADD_FAILURE() << "still drawn: " << text;
    return ok;
  }
  std::vector<Widget> Widgets() const { return ParseWidgets(support::ReadFile(widgetDump())); }
  // The widget whose text (else id) equals `text`, of a kind when one is
  // given; the first of several in drawing order.
  std::optional<Widget> Find(const std::string& text, const std::string& kind = "") const {
    const std::vector<Widget> all = Widgets();
    for (int pass = 0; pass < 2; ++pass) {
      for (const Widget& w : all) {
        if (!kind.empty() && w.kind != kind) continue;
        if ((pass == 0 ? w.text : w.id) == text) return w;
      }
    }
    return std::nullopt;
  }
  // Every widget whose text (else id) equals `text`, in drawing order.
  std::vector<Widget> FindAll(const std::string& text, const std::string& kind = "") const {
    const std::vector<Widget> all = Widgets();
    std::vector<Widget> out;
    for (int pass = 0; pass < 2 && out.empty(); ++pass) {
      for (const Widget& w : all) {
        if (!kind.empty() && w.kind != kind) continue;
        if ((pass == 0 ? w.text : w.id) == text) out.push_back(w);
      }
    }
    return out;
  }
  // The first of them the user can act on now: a dialog's "Remove" rather
  // than the blocked button of the same name under it.
  std::optional<Widget> FindEnabled(const std::string& text, const std::string& kind = "") const {
    for (const Widget& w : FindAll(text, kind)) {
      if (w.state == "enabled") return w;
    }
    return std::nullopt;
  }
  // "enabled", "disabled", "blocked", or "missing" when no such widget is
  // drawn.
  std::string StateOf(const std::string& text, const std::string& kind = "") const {
    auto w = Find(text, kind);
    return w ? w->state : "missing";
  }
  // Waits until a widget is in a state ("missing" waits for it to go).
  bool WaitState(const std::string& text, const std::string& state, const std::string& kind = "",
                 std::chrono::milliseconds bound = 60s) const {
    const bool ok = WaitFor([&] { return StateOf(text, kind) == state; }, bound);
    if (!ok) {
      ADD_FAILURE() << "\"" << text << "\" is " << StateOf(text, kind) << ", not " << state << "\nwidgets:\n"
                    << support::ReadFile(widgetDump());
    }
    return ok;
  }
  // Waits for a widget the user can act on now (not disabled, not under a
  // dialog).
  std::optional<Widget> WaitWidget(const std::string& text, const std::string& kind = "",
                                   std::chrono::milliseconds bound = 60s) const {
    std::optional<Widget> found;
    WaitFor(
        [&] {
          found = FindEnabled(text, kind);
          if (!found) found = Find(text, kind);
          return found && found->state == "enabled";
        },
        bound);
    if (!found || found->state != "enabled") {
      ADD_FAILURE() << "no " << (kind.empty() ? "widget" : kind) << " \"" << text << "\" to act on"
                    << (found ? " (it is " + found->state + ")" : "") << "\nwidgets:\n"
                    << support::ReadFile(widgetDump());
      return std::nullopt;
    }
    return found;
  }

  // ---- Input through the X server ----

  bool Click(const std::string& text, const std::string& kind = "") { return clickWidget(text, kind, 1); }
  bool DoubleClick(const std::string& text, const std::string& kind = "") { return clickWidget(text, kind, 2); }
  // Clicks at a point of the window.
  bool ClickAt(int x, int y, int clicks = 1) {
    if (!moveTo(x, y)) return false;
    // The pointer's arrival is drawn (hover) before the press.
    std::this_thread::sleep_for(60ms);
    press(clicks);
    return true;
  }
  // The mouse button pressed `clicks` times where the pointer is.
  void press(int clicks) {
    // The two presses of a double-click 200 ms apart: each lands in a frame
    // of its own even when frames are slow, and together they count as one
    // double-click (the toolkit takes up to 500 ms).
    RunTool({xdotool_, "click", "--repeat", std::to_string(clicks), "--delay", "200", "1"}, xenv());
    // Keys that follow act on what the click focused.
    std::this_thread::sleep_for(150ms);
  }
  bool moveTo(int x, int y) {
    const std::string wid = WindowId();
    if (wid.empty()) return false;
    RunTool({xdotool_, "mousemove", "--window", wid, std::to_string(x), std::to_string(y)}, xenv());
    return true;
  }
  // Turns the mouse wheel over a point of the window: positive notches
  // scroll down, negative up.
  bool Wheel(int x, int y, int notches) {
    const std::string wid = WindowId();
    if (wid.empty() || notches == 0) return !wid.empty();
    RunTool({xdotool_, "mousemove", "--window", wid, std::to_string(x), std::to_string(y)}, xenv());
    RunTool(
        {xdotool_, "click", "--repeat", std::to_string(std::abs(notches)), "--delay", "40", notches > 0 ? "5" : "4"},
        xenv());
    return true;
  }
  // Scrolls the content under (x, y) down until a widget with the text (or
  // id) is drawn whole inside the window, as a user does to reach it.
  bool ScrollTo(const std::string& text, const std::string& kind = "", int x = 600, int y = 400,
                int window_height = 680) {
    const bool ok = WaitFor(
        [&] {
          auto w = Find(text, kind);
          if (w && w->y + w->h <= window_height) return true;
          Wheel(x, y, 2);
          std::this_thread::sleep_for(100ms);
          return false;
        },
        20s);
    if (!ok) ADD_FAILURE() << "cannot scroll to " << text;
    return ok;
  }

  // Clicks into an entry (found by its hint, else its id) and types.
  bool Type(const std::string& entry, const std::string& text) {
    if (!clickWidget(entry, "", 1)) return false;
    std::this_thread::sleep_for(60ms);
    return TypeText(text);
  }
  // Replaces the text of an entry: select all, then the new text. The
  // toolkit hands the click, the chord and the characters to the entry in
  // the order they were sent.
  bool Retype(const std::string& entry, const std::string& text) {
    if (!clickWidget(entry, "", 1)) return false;
    Key("ctrl+a");
    return TypeText(text);
  }
  // Types into whatever has the keyboard.
  bool TypeText(const std::string& text) {
    RunTool({xdotool_, "type", "--delay", "25", "--", text}, xenv());
    return true;
  }
  // Presses keys one after another, separated by blanks: "Return", "Escape",
  // "Tab", "shift+Tab", "ctrl+a", "Down Down End".
  void Key(const std::string& keys) {
    std::vector<std::string> argv = {xdotool_, "key", "--delay", "60"};
    size_t s = 0;
    while (s < keys.size()) {
      size_t e = keys.find(' ', s);
      if (e == std::string::npos) e = keys.size();
      if (e > s) argv.push_back(keys.substr(s, e - s));
      s = e + 1;
    }
    RunTool(argv, xenv());
  }

  // The program's window on the X server (its id), empty when not there.
  std::string WindowId() {
    if (!window_id_.empty()) return window_id_;
    WaitFor([&] {
      const std::string out =
          RunTool({PathText(support::ToolPath("x_window")), "find", "Nimbrel"}, xenv(), /*expect_success=*/false);
      window_id_ = out.substr(0, out.find(' '));
      return !window_id_.empty();
    });
    if (window_id_.empty()) ADD_FAILURE() << "the window is not on the X server";
    return window_id_;
  }
  // The window was made anew (hidden and shown again): the next action looks
  // it up again instead of using the id it found before.
  void ForgetWindow() { window_id_.clear(); }
  // "viewable", "hidden" or "" (no window).
  std::string WindowState() {
    const std::string out =
        RunTool({PathText(support::ToolPath("x_window")), "find", "Nimbrel"}, xenv(), /*expect_success=*/false);
    const size_t sp = out.find(' ');
    if (sp == std::string::npos) return "";
    std::string st = out.substr(sp + 1);
    while (!st.empty() && (st.back() == '\n' || st.back() == ' ')) st.pop_back();
    return st;
  }
  // The window manager's close button.
  void CloseWindow() { RunTool({PathText(support::ToolPath("x_window")), "close", "Nimbrel"}, xenv()); }

  // ---- Screenshots ----

  // The window as it is now, in ui-screenshots/<name>-<variant>.png.
  std::filesystem::path Screenshot(const std::string& name) {
    const std::string import = Need("import", "imagemagick");
    const auto file = shots_ / (name + "-" + variant_ + ".png");
    if (import.empty()) return file;
    // The last input settles (hover, the caret) before the picture.
    std::this_thread::sleep_for(150ms);
    // A picture left by an earlier run must not pass for this one.
    std::error_code ec;
    std::filesystem::remove(file, ec);
    EXPECT_FALSE(ec) << PathText(file) << ": " << ec.message();
    RunTool({import, "-window", WindowId(), PathText(file)}, xenv());
    EXPECT_TRUE(std::filesystem::exists(file)) << PathText(file);
    return file;
  }

  // ---- The program's end and output ----

  ExitStatus WaitExit(std::chrono::milliseconds bound = 30s) { return WaitExitOf(*app_, bound); }
  static ExitStatus WaitExitOf(Process& p, std::chrono::milliseconds bound = 30s) {
    WaitFor([&] { return p.TryWait().has_value(); }, bound);
    if (!p.TryWait()) {
      ADD_FAILURE() << "the program did not end";
      p.Kill();
    }
    return p.Wait();
  }
  std::string Stderr() {
    std::lock_guard<std::mutex> lock(err_mu_);
    return stderr_;
  }
  bool WaitStderr(const std::string& text, std::chrono::milliseconds bound = 20s) {
    const bool ok = WaitFor([&] { return Stderr().find(text) != std::string::npos; }, bound);
    if (!ok) ADD_FAILURE() << "not logged: " << text;
    return ok;
  }

  // busctl on the session bus, JSON output.
  std::string Busctl(std::vector<std::string> args) {
    const std::string b = Need("busctl", "systemd");
    // "--" ends the options: arguments such as -1 follow.
    std::vector<std::string> argv = {b, "--address=" + bus_.Address(), "--json=short", "--"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunTool(argv, {});
  }

  std::map<std::string, std::string> xenv() const { return {{"DISPLAY", x_.Display()}}; }

 private:
  std::filesystem::path textDump() const { return root_.path() / "texts.txt"; }
  std::filesystem::path widgetDump() const { return root_.path() / "widgets.txt"; }

  std::unique_ptr<Process> startProcess(const Launch& l) {
    auto p = Process::Start(Context::Background(), AppCommand(l));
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

  bool clickWidget(const std::string& text, const std::string& kind, int clicks) {
    auto w = WaitWidget(text, kind);
    if (!w) return false;
    // The pointer goes to the widget and the press waits until the widget
    // stays where it is: a layout that moves as the pointer's arrival is
    // drawn (a status that just came in, a width measured in the last
    // frame) is followed, not clicked beside.
    for (int tries = 0; tries < 10; ++tries) {
      if (!moveTo(w->CentreX(), w->CentreY())) return false;
      std::this_thread::sleep_for(80ms);
      auto now = FindEnabled(text, kind);
      if (!now || (now->x == w->x && now->y == w->y && now->w == w->w && now->h == w->h)) break;
      w = now;
    }
    press(clicks);
    return true;
  }

  Xvfb x_;
  SessionBus bus_;
  support::TempFolder root_;
  std::filesystem::path shots_;
  support::ClosedPort probe_;
  std::string xdotool_;
  std::string variant_ = "light";
  std::string window_id_;
  std::unique_ptr<Process> app_;
  std::vector<std::unique_ptr<Process>> others_;
  std::vector<std::thread> drains_;
  std::mutex err_mu_;
  std::string stderr_;
};

}  // namespace nimbrel::window
