// Our desktop toolkit over Dear ImGui, GLFW and OpenGL 3: the application
// object with its event loop and its one window, work handed to the UI
// thread, timers and animations, dialogs, the text record that tests read,
// and opening addresses in the browser.
//
// Everything here runs on the UI thread (the thread that called Create)
// except RunOnUi, Quit and Wake, which any thread may call.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "ui/model/theme.h"

struct GLFWwindow;

namespace nimbrel::ui::tk {

using SteadyClock = std::chrono::steady_clock;
using model::Colour;
using model::Variant;

class Application {
 public:
  // Starts the window system. Fails when there is no display.
  [[nodiscard]] static Result<std::unique_ptr<Application>> Create(std::string id);
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // The application being run on this process (one at a time), or null.
  static Application* Current();

  const std::string& ID() const { return id_; }

  // Creates the window, hidden, with its fonts and theme.
  [[nodiscard]] Status OpenWindow(const std::string& title, int width, int height);
  // What the window draws each frame.
  void SetContent(std::function<void()> draw) { content_ = std::move(draw); }
  // Closing the window hides it when true (the application lives in the
  // tray); otherwise closing quits.
  void SetCloseHides(bool hides) { close_hides_ = hides; }
  void Show();
  void Hide();
  void RequestFocus();
  bool Visible() const;
  void Resize(int width, int height);
  // The window's close button: hides or quits (see SetCloseHides).
  void CloseRequested();

  // The light or dark variant in force (the desktop's preference).
  Variant CurrentVariant() const { return variant_; }
  void SetVariant(Variant v);

  // Runs `fn` on the UI thread at the start of the next loop turn. Any
  // thread may call it; it wakes the loop.
  void RunOnUi(std::function<void()> fn);
  // Runs `fn` on the UI thread after `delay`.
  void After(std::chrono::milliseconds delay, std::function<void()> fn);
  // Ends the event loop after the current turn. Any thread may call it.
  void Quit();
  // Wakes the loop (any thread).
  void Wake();
  // Handlers run on the UI thread once the loop has ended.
  void OnStopped(std::function<void()> fn) { stopped_.push_back(std::move(fn)); }

  // Asks for frames to be drawn: after input, a change of state, or while an
  // animation runs. The loop draws nothing otherwise.
  void Redraw(int frames = 3);
  // Keeps drawing until `until` (an animation's end).
  void AnimateUntil(SteadyClock::time_point until);

  // Runs the event loop until Quit. Hidden, the window draws nothing and the
  // loop sleeps until an event, a posted function or a timer is due.
  void Run();

  // Frames drawn so far (tests and the benchmark read it through the log).
  uint64_t FramesDrawn() const { return frames_drawn_; }
  // Called once after the first frame has been shown.
  void OnFirstFrame(std::function<void()> fn) { first_frame_ = std::move(fn); }

  GLFWwindow* Window() const { return window_; }
  float Scale() const { return scale_; }

 private:
  explicit Application(std::string id);
  void drawFrame();
  void runDue();
  void buildFonts();
  void applyStyle();
  void dumpTexts();

  std::string id_;
  GLFWwindow* window_ = nullptr;
  std::function<void()> content_;
  std::vector<std::function<void()>> stopped_;
  std::function<void()> first_frame_;
  bool close_hides_ = true;
  bool quit_ = false;
  Variant variant_ = Variant::kLight;
  float scale_ = 1;
  int frames_left_ = 0;
  SteadyClock::time_point animate_until_{};
  uint64_t frames_drawn_ = 0;
  bool fonts_ready_ = false;

  std::mutex mu_;  // guards posted_, timers_ and quit_requested_
  std::vector<std::function<void()>> posted_;
  struct Timer {
    SteadyClock::time_point at;
    std::function<void()> fn;
  };
  std::vector<Timer> timers_;
  bool quit_requested_ = false;

  std::string dump_path_;
  std::string last_dump_;
};

// Runs `fn` on the UI thread of the current application; dropped when none
// runs.
void RunOnUi(std::function<void()> fn);

// ---- Dialogs (modal, over the window) ----

// An error dialog with the text and an "OK" button.
void ShowError(const std::string& text);
// A question with a confirm and a dismiss button; `done` gets the answer.
// `danger` draws the confirm button in the danger colour.
void ShowConfirm(const std::string& title, const std::string& text, const std::string& confirm,
                 const std::string& dismiss, std::function<void(bool)> done, bool danger = false);
// A dialog drawn by `body` each frame, `width` units wide; it closes when
// `body` returns false or the user presses Escape (then `closed` runs).
void ShowCustom(const std::string& title, float width, std::function<bool()> body,
                std::function<void()> closed = {});
// Our file-open dialog: folders and the files whose ending is one of
// `extensions` (".png", ...; case is ignored). `done` gets the chosen file,
// or an empty path when the user cancels.
void ShowFileOpen(const std::string& title, std::vector<std::string> extensions,
                  std::function<void(const std::string&)> done);
// True while a dialog is open.
bool DialogOpen();
// Draws the open dialogs; the application calls it after the content.
void DrawDialogs();
// The text of the dialogs shown now (tests).
std::vector<std::string> DialogTitles();

// ---- The desktop ----

// Opens an address in the user's browser (xdg-open; ShellExecute on Windows).
[[nodiscard]] Status OpenURL(const std::string& url);

// The desktop's light or dark preference: the freedesktop colour-scheme
// setting, else the GTK theme's name (Linux); AppsUseLightTheme (Windows).
Variant DesktopVariant();

// ---- The text record ----

// Notes a text drawn in this frame. With NIMBREL_UI_TEXT_DUMP set, the texts
// of the last frame are written to that file, one per line, whenever they
// change.
void RecordText(std::string_view text);

}  // namespace nimbrel::ui::tk
