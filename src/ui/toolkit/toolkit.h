// Our desktop toolkit over Dear ImGui, GLFW and OpenGL (3.0, else 2.1): the
// application object with its event loop and its one window, work handed to
// the UI thread, timers and animations, dialogs, the text record that tests
// read, and opening addresses in the browser.
//
// The window, its OpenGL context and the connection to the display exist
// only while the window is shown: a tray application spends its days hidden,
// and the software OpenGL driver alone holds a few hundred megabytes. Hiding
// lets them go; showing builds them again, with the same dialogs, widget
// state and fonts (kept in memory). With no display or no OpenGL at all the
// loop runs on without a window.
//
// Everything here runs on the UI thread (the thread that called Create)
// except RunOnUi, Quit and Wake, which any thread may call.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "ui/model/theme.h"

struct GLFWwindow;

// Debug builds stop at UI work done from another thread: widgets, dialogs
// and the window belong to the UI thread, other threads go through RunOnUi.
#ifdef NDEBUG
#define NIMBREL_ASSERT_UI_THREAD() ((void)0)
#else
#define NIMBREL_ASSERT_UI_THREAD() ::nimbrel::ui::tk::internalAssertUiThread(__FILE__, __LINE__)
#endif

namespace nimbrel::ui::tk {

void internalAssertUiThread(const char* file, int line);

using SteadyClock = std::chrono::steady_clock;
using model::Colour;
using model::Variant;

class Application {
 public:
  // The application object. The window system is started only when the
  // window is first shown, so that this works without a display.
  [[nodiscard]] static Result<std::unique_ptr<Application>> Create(std::string id);
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // The application being run on this process (one at a time), or null.
  static Application* Current();

  const std::string& ID() const { return id_; }

  // Defines the window: it is made (with its fonts and theme) when shown,
  // and released when hidden.
  void DefineWindow(const std::string& title, int width, int height);
  // Told when showing fails to make the window (no display, no OpenGL);
  // the loop runs on without it, and a later Show tries again.
  void OnWindowFailed(std::function<void(const Error&)> fn) { window_failed_ = std::move(fn); }
  // Told each time the window has been made (the OpenGL version in use).
  void OnWindowMade(std::function<void(const std::string& gl_version)> fn) { window_made_ = std::move(fn); }
  // What the window draws each frame.
  void SetContent(std::function<void()> draw) { content_ = std::move(draw); }
  // Closing the window hides it when true (the application lives in the
  // tray); otherwise closing quits.
  void SetCloseHides(bool hides) { close_hides_ = hides; }
  // The window's icon at several sizes (straight RGBA, square).
  struct IconImage {
    int size = 0;
    std::vector<unsigned char> rgba;
  };
  void SetIcon(const std::vector<IconImage>& images);
  // Show and Hide take effect at the start of the next loop turn (never
  // inside a frame or an input handler, since hiding destroys the window).
  void Show();
  void Hide();
  // Hide, and the window off the screen at once (it is destroyed at the next
  // loop turn): for long work on the UI thread such as the shutdown, which
  // would otherwise freeze a shown window. Safe inside a frame.
  void HideNow();
  void RequestFocus();
  bool Visible() const;
  // True when Show was asked last (not Hide): the window shows, or is on
  // its way.
  bool ShowWanted() const { return show_wanted_; }
  // True while the window exists (shown, or hidden but not yet released).
  bool WindowMade() const { return window_ != nullptr; }
  // Times the window has been made (tests and the benchmark).
  int WindowsMade() const { return windows_made_; }
  // Where the last making of the window spent its time (the start's trace).
  struct MakeTimes {
    std::chrono::microseconds system{0};    // the window system (display connection, OpenGL library)
    std::chrono::microseconds context{0};   // the window with its OpenGL context
    std::chrono::microseconds renderer{0};  // ImGui's back-ends
    std::chrono::microseconds fonts{0};     // the font atlas (when built: the wait for its thread)
  };
  const MakeTimes& LastMakeTimes() const { return make_times_; }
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
  // True once the connection to the display broke (the X server ended while
  // the window showed): Run has ended, or ends at its next turn, as after
  // Quit. The window and the window system are then left as they are.
  bool DisplayLost() const { return display_lost_.load(); }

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
  // The OpenGL version of the window's last context ("3.0", "2.1").
  const std::string& GlVersion() const { return gl_version_; }
  bool IsUiThread() const { return std::this_thread::get_id() == ui_thread_; }
  float Scale() const { return scale_; }

 private:
  explicit Application(std::string id);
  // At the start of each loop turn: makes, shows, focuses, hides and
  // releases the window as asked.
  void syncWindow();
  [[nodiscard]] Status makeWindow();
  void releaseWindow();
  void drawFrame();
  void buildFrame();  // one ImGui frame, rendered into draw data
  void runDue();
  void buildFonts(float scale);
  void rebuildFontsIfNeeded();
  void dropUploadedFontCopy();
  void applyStyle();
  void dumpTexts();

  std::string id_;
  std::thread::id ui_thread_ = std::this_thread::get_id();
  std::string gl_version_;
  GLFWwindow* window_ = nullptr;
  bool window_defined_ = false;
  std::string title_;
  int width_ = 0, height_ = 0;
  std::vector<IconImage> icon_;
  bool show_wanted_ = false;   // Show was asked last (not Hide)
  bool focus_wanted_ = false;  // RequestFocus waits for the window
  bool glfw_up_ = false;       // glfwInit done, not yet glfwTerminate
  bool renderer_up_ = false;   // ImGui's back-ends are bound to the window
  int windows_made_ = 0;
  MakeTimes make_times_;
  float fonts_scale_ = 0;  // the scale the font atlas was built for
  std::function<void(const Error&)> window_failed_;
  std::function<void(const std::string&)> window_made_;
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
  std::vector<unsigned short> glyph_ranges_;  // the atlas's ranges, alive as long as its fonts
  std::string fallback_font_;                 // the CJK font file's bytes, once needed
  bool fallback_tried_ = false;

  std::mutex mu_;  // guards posted_, timers_, quit_requested_, woken_ and glfw_live_
  std::condition_variable cv_;  // the loop's wait while there is no window system
  bool woken_ = false;
  bool glfw_live_ = false;  // glfwPostEmptyEvent may be called
  // The display connection broke: the loop ends as after Quit, and nothing
  // more is said to the window system (any thread may set it).
  std::atomic<bool> display_lost_{false};
  std::vector<std::function<void()>> posted_;
  struct Timer {
    SteadyClock::time_point at;
    std::function<void()> fn;
  };
  std::vector<Timer> timers_;
  bool quit_requested_ = false;

  std::string dump_path_;
  std::string last_dump_;
  std::string widget_dump_path_;
  std::string last_widget_dump_;
};

// Runs `fn` on the UI thread of the current application; dropped when none
// runs.
void RunOnUi(std::function<void()> fn);

// ---- Dialogs (modal, over the window) ----
//
// Dialogs stack: the newest is drawn on top of the others and alone takes the
// input; when it closes, the one below has it again. The Show functions may
// be called from any thread: from another one they hand themselves to the UI
// thread (and return 0 instead of the dialog's number).

// An error dialog with the text and an "OK" button.
int ShowError(const std::string& text);
// A question with a confirm and a dismiss button; `done` gets the answer.
// `danger` draws the confirm button in the danger colour.
int ShowConfirm(const std::string& title, const std::string& text, const std::string& confirm,
                const std::string& dismiss, std::function<void(bool)> done, bool danger = false);
// A dialog drawn by `body` each frame, `width` units wide; it closes when
// `body` returns false or the user presses Escape (then `closed` runs).
int ShowCustom(const std::string& title, float width, std::function<bool()> body, std::function<void()> closed = {});
// A place the file-open dialog offers at its side.
struct Place {
  std::string name;  // "Home", a drive's label, "C:"
  std::string path;
  std::string icon = "folder";
};
struct FileOpenOptions {
  std::string title;
  std::vector<std::string> extensions;  // ".png", ...; case is ignored; empty: every file
  float width = 700, height = 500;      // units
  std::string start;                    // the folder shown first; empty: the home folder
  std::vector<Place> places;            // the caller's places (the drives' folders), after Home
};
// Our file-open dialog: folders and the files whose ending is one of the
// extensions. Folders are listed on a background task (network and cloud
// folders are slow) while a progress bar runs; the path field takes a typed
// or pasted folder or file. `done` gets the chosen file, or an empty path
// when the user cancels.
int ShowFileOpen(FileOpenOptions options, std::function<void(const std::string&)> done);
int ShowFileOpen(const std::string& title, std::vector<std::string> extensions,
                 std::function<void(const std::string&)> done);
// The system's own places: the home folder, and the drive letters on
// Windows or the file system's root elsewhere.
std::vector<Place> SystemPlaces();
// Closes a dialog by its number (the dialogs above it stay). Any thread.
void CloseDialog(int id);
// True while a dialog is open.
bool DialogOpen();
// True while the body of the dialog that has the input is being drawn: a
// dialog's own key handling (Enter, Escape) asks this first.
bool DialogHasInput();
// Draws the open dialogs; the application calls it after the content.
void DrawDialogs();
// The titles of the open dialogs, oldest first (tests).
std::vector<std::string> DialogTitles();

// True on the UI thread (also when no application runs: tests without a
// window).
bool OnUiThread();

// ---- The desktop ----

// Opens an address in the user's browser (xdg-open; ShellExecute on Windows).
[[nodiscard]] Status OpenURL(const std::string& url);

// The desktop's light or dark preference: the freedesktop colour-scheme
// setting, else the GTK theme's name (Linux); AppsUseLightTheme (Windows).
Variant DesktopVariant();

// Follows the desktop while the application runs.
struct DesktopEvents {
  // The light or dark preference changed (the freedesktop portal's
  // SettingChanged; WM_SETTINGCHANGE "ImmersiveColorSet" on Windows). Runs
  // on the UI thread.
  std::function<void(Variant)> variant_changed;
  // Windows: the user's session ends (log-off, shutdown). Runs on the UI
  // thread; the session is let go once it has returned (or after 20 s).
  std::function<void()> session_ending;
};
class DesktopWatch {
 public:
  virtual ~DesktopWatch() = default;
};
[[nodiscard]] Result<std::unique_ptr<DesktopWatch>> WatchDesktop(Application& app, DesktopEvents events);

// ---- The text record ----

// Notes a text drawn in this frame. With NIMBREL_UI_TEXT_DUMP set, the texts
// of the last frame are written to that file, one per line, whenever they
// change.
void RecordText(std::string_view text);

// A widget the user can act on, as drawn in this frame. With
// NIMBREL_UI_WIDGET_DUMP set, the widgets of the last frame are written to
// that file whenever they change, one per line, fields separated by tabs:
//   kind  x  y  width  height  state  id  text
// The rectangle is the visible part in window coordinates (pixels from the
// window's top-left corner); widgets scrolled out of sight are left out.
// `state` is "enabled", "disabled" or "blocked" (under a dialog that has the
// input). Tests find widgets by their text or id and click them through the
// X server.
struct WidgetRecord {
  std::string kind;  // "button", "nav", "entry", "select", "option", "row", "switch", "link", ...
  float x = 0, y = 0, w = 0, h = 0;
  std::string state;
  std::string id;
  std::string text;
};
// Records the last item drawn (ImGui's item rectangle) as a widget.
void RecordWidget(std::string_view kind, std::string_view id, std::string_view text, bool enabled = true);
// One line of the widget record, and back (tests).
std::string FormatWidget(const WidgetRecord& w);
std::optional<WidgetRecord> ParseWidget(std::string_view line);

}  // namespace nimbrel::ui::tk
