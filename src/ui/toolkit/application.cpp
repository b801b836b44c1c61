#include <algorithm>
#include <atomic>
#include <bitset>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include "base/files.h"
#include "base/paths.h"
#include "imgui.h"
#include "imgui_impl_glfw.h"
#include "imgui_impl_opengl3.h"
#include "ui/toolkit/gl.h"
#include "imgui_internal.h"
#include "ui/toolkit/internal.h"
#include "ui/toolkit/toolkit.h"

namespace nimbrel::ui::tk {

namespace {

std::atomic<Application*> g_current{nullptr};

// Glyphs beyond the base ranges: the characters drawn so far that the atlas
// did not hold. Only the UI thread touches them.
std::bitset<0x10000> g_known;
std::vector<ImWchar> g_wanted;
bool g_glyphs_pending = false;

// Any input or window event: draw a few frames so that ImGui settles (hover,
// release, layout after a resize), then stop.
void onEvent(GLFWwindow*) {
  if (Application* app = Application::Current()) app->Redraw();
}

// ImGui's back-end for GLFW is set up without its callbacks: ours pass it
// what may go straight in (wheel, focus, the pointer entering) and keep
// presses and typed characters for latchInput.
bool backendUp() { return ImGui::GetCurrentContext() && ImGui::GetIO().BackendPlatformUserData; }

// Presses and typed characters in the order they came. ImGui looks at the
// keyboard and the mouse once a frame, and on a busy machine a click, the
// characters typed after it and the key after them (a path, then Enter) can
// all arrive between two frames. Each reaches ImGui after what came before
// it: the click has its frames before the characters go in (it gives the
// entry the keyboard), the characters are in before a key acts on them, and
// each press has a frame with the key or button down and a frame up before
// the same one goes down again.
struct InputEvent {
  enum Kind { kButton, kKey, kChar } kind;
  int code;     // the button, the GLFW key or the character
  int mods;     // modifiers held with a key
  ImVec2 at;    // where the pointer was when a button went down
};
std::deque<InputEvent> g_input;
std::vector<int> g_keys_down;  // latched down, released once up
bool g_button_down[3] = {};    // latched down
ImVec2 g_button_up_at[3];      // where the pointer was when it came up

ImVec2 cursorOf(GLFWwindow* w) {
  double x = 0, y = 0;
  glfwGetCursorPos(w, &x, &y);
  return ImVec2(static_cast<float>(x), static_cast<float>(y));
}

void onCursor(GLFWwindow* w, double, double) { onEvent(w); }
void onScroll(GLFWwindow* w, double dx, double dy) {
  if (backendUp()) ImGui_ImplGlfw_ScrollCallback(w, dx, dy);
  onEvent(w);
}
void onFocus(GLFWwindow* w, int focused) {
  if (backendUp()) ImGui_ImplGlfw_WindowFocusCallback(w, focused);
  onEvent(w);
}
void onEnter(GLFWwindow* w, int entered) {
  if (backendUp()) ImGui_ImplGlfw_CursorEnterCallback(w, entered);
  onEvent(w);
}
void onKey(GLFWwindow* w, int key, int, int action, int mods) {
  // Keys that type a character reach an entry as that character (onChar).
  // With Ctrl, Alt or Super they are shortcuts and take their turn.
  const bool types = key > GLFW_KEY_SPACE && key <= GLFW_KEY_GRAVE_ACCENT &&
                     (mods & (GLFW_MOD_CONTROL | GLFW_MOD_ALT | GLFW_MOD_SUPER)) == 0;
  if (action == GLFW_PRESS && key >= 0 && !types) g_input.push_back({InputEvent::kKey, key, mods, {}});
  onEvent(w);
}
void onChar(GLFWwindow* w, unsigned int c) {
  g_input.push_back({InputEvent::kChar, static_cast<int>(c), 0, {}});
  onEvent(w);
}
void onButton(GLFWwindow* w, int button, int action, int) {
  if (button >= 0 && button < 3) {
    if (action == GLFW_PRESS) g_input.push_back({InputEvent::kButton, button, 0, cursorOf(w)});
    if (action == GLFW_RELEASE) g_button_up_at[button] = cursorOf(w);
  }
  onEvent(w);
}

// The modifier bit a modifier key sets, 0 for other keys.
int modifierBit(int k) {
  switch (k) {
    case GLFW_KEY_LEFT_CONTROL:
    case GLFW_KEY_RIGHT_CONTROL:
      return GLFW_MOD_CONTROL;
    case GLFW_KEY_LEFT_SHIFT:
    case GLFW_KEY_RIGHT_SHIFT:
      return GLFW_MOD_SHIFT;
    case GLFW_KEY_LEFT_ALT:
    case GLFW_KEY_RIGHT_ALT:
      return GLFW_MOD_ALT;
    case GLFW_KEY_LEFT_SUPER:
    case GLFW_KEY_RIGHT_SUPER:
      return GLFW_MOD_SUPER;
    default:
      return 0;
  }
}

bool pressQueued(InputEvent::Kind kind, int code) {
  return std::any_of(g_input.begin(), g_input.end(),
                     [&](const InputEvent& e) { return e.kind == kind && e.code == code; });
}

// Hands ImGui this frame's share of the input (called between the back-end's
// NewFrame, which reads the pointer, and ImGui's).
void latchInput(GLFWwindow* w) {
  ImGuiIO& io = ImGui::GetIO();
  constexpr int n = IM_ARRAYSIZE(io.KeysDown);
  // The next key waiting, for the modifiers it was pressed with.
  int next_key_mods = 0;
  for (const InputEvent& e : g_input) {
    if (e.kind == InputEvent::kKey) {
      next_key_mods = e.mods;
      break;
    }
  }
  std::vector<int> held, released;
  for (int k : g_keys_down) {
    // A modifier stays down while the key pressed with it waits its turn
    // (ctrl+a sent quickly: ctrl, a, and both up before a frame).
    if (modifierBit(k) & next_key_mods) {
      held.push_back(k);
      continue;
    }
    if (glfwGetKey(w, k) != GLFW_PRESS || pressQueued(InputEvent::kKey, k)) {
      io.KeysDown[k] = false;
      released.push_back(k);
    } else {
      held.push_back(k);  // held down: ImGui repeats it
    }
  }
  g_keys_down = held;

  // A button that went up has a frame of its own, where it went up.
  bool busy = false;
  for (int b = 0; b < 3; ++b) {
    if (!g_button_down[b]) continue;
    if (glfwGetMouseButton(w, b) != GLFW_PRESS || pressQueued(InputEvent::kButton, b)) {
      g_button_down[b] = false;
      io.MousePos = g_button_up_at[b];
      busy = true;  // the same button again goes down in the next frame
    }
  }
  bool took = false;
  while (!busy && !g_input.empty()) {
    const InputEvent e = g_input.front();
    if (e.kind == InputEvent::kChar) {
      io.AddInputCharacter(static_cast<unsigned int>(e.code));
      took = true;
      g_input.pop_front();
      continue;
    }
    if (e.kind == InputEvent::kKey) {
      // The same key again needs a frame up first.
      if (std::find(g_keys_down.begin(), g_keys_down.end(), e.code) != g_keys_down.end() ||
          std::find(released.begin(), released.end(), e.code) != released.end()) {
        break;
      }
      if (e.code < n) {
        io.KeysDown[e.code] = true;
        g_keys_down.push_back(e.code);
      }
      g_input.pop_front();
      break;  // one key a frame, after the characters before it
    }
    // A click has a frame of its own, at the point it was made.
    if (took || g_button_down[e.code]) break;
    g_button_down[e.code] = true;
    io.MousePos = e.at;
    g_input.pop_front();
    break;
  }
  for (int b = 0; b < 3; ++b) io.MouseDown[b] = g_button_down[b];
  io.KeyCtrl = io.KeysDown[GLFW_KEY_LEFT_CONTROL] || io.KeysDown[GLFW_KEY_RIGHT_CONTROL];
  io.KeyShift = io.KeysDown[GLFW_KEY_LEFT_SHIFT] || io.KeysDown[GLFW_KEY_RIGHT_SHIFT];
  io.KeyAlt = io.KeysDown[GLFW_KEY_LEFT_ALT] || io.KeysDown[GLFW_KEY_RIGHT_ALT];
  io.KeySuper = io.KeysDown[GLFW_KEY_LEFT_SUPER] || io.KeysDown[GLFW_KEY_RIGHT_SUPER];

  bool more = !g_input.empty() || !g_keys_down.empty();
  for (bool down : g_button_down) more = more || down;
  if (more) {
    if (Application* app = Application::Current()) app->Redraw(2);
  }
}

void onSize(GLFWwindow* w, int, int) { onEvent(w); }
void onScale(GLFWwindow* w, float, float) { onEvent(w); }
void onRefresh(GLFWwindow* w) { onEvent(w); }
void onClose(GLFWwindow* w) {
  Application* app = Application::Current();
  if (!app) return;
  glfwSetWindowShouldClose(w, GLFW_FALSE);
  app->CloseRequested();
}

ImVec4 vec(Colour c) { return ImVec4(c.r / 255.f, c.g / 255.f, c.b / 255.f, c.a / 255.f); }

}  // namespace

Application* Application::Current() { return g_current.load(); }

Application::Application(std::string id) : id_(std::move(id)) {
  if (auto path = Getenv("NIMBREL_UI_TEXT_DUMP"); path && !path->empty()) dump_path_ = *path;
  if (auto path = Getenv("NIMBREL_UI_WIDGET_DUMP"); path && !path->empty()) widget_dump_path_ = *path;
  internal::RecordWidgets(!widget_dump_path_.empty());
}

Result<std::unique_ptr<Application>> Application::Create(std::string id) {
  if (g_current.load() != nullptr) return Fail("an application is already running in this process");
  std::unique_ptr<Application> app(new Application(std::move(id)));
  g_current.store(app.get());
  internal::KeepHeapSmall();
  app->variant_ = DesktopVariant();
  return app;
}

Application::~Application() {
  releaseWindow();
  // After the display's loss the back-ends stay bound to the dead window:
  // the context is left to the process's end with them.
  if (ImGui::GetCurrentContext() && !display_lost_.load()) ImGui::DestroyContext();
  g_current.store(nullptr);
}

void Application::DefineWindow(const std::string& title, int width, int height) {
  window_defined_ = true;
  title_ = title;
  width_ = width;
  height_ = height;
}

namespace {

// Keys and buttons held when the window went: nothing stays pressed in the
// next one.
void forgetInput() {
  g_input.clear();
  g_keys_down.clear();
  for (bool& b : g_button_down) b = false;
  if (!ImGui::GetCurrentContext()) return;
  ImGuiIO& io = ImGui::GetIO();
  for (bool& k : io.KeysDown) k = false;
  for (bool& m : io.MouseDown) m = false;
  io.KeyCtrl = io.KeyShift = io.KeyAlt = io.KeySuper = false;
}

}  // namespace

Status Application::makeWindow() {
  using std::chrono::duration_cast;
  using std::chrono::microseconds;
  make_times_ = {};
  auto mark = SteadyClock::now();
  auto lap = [&mark] {
    const auto now = SteadyClock::now();
    const auto d = duration_cast<microseconds>(now - mark);
    mark = now;
    return d;
  };
  if (!glfw_up_) {
    internal::NoteProgramFiles();
    internal::PinWindowSystemLibraries();
    if (!glfwInit()) {
      const char* desc = nullptr;
      glfwGetError(&desc);
      return Fail(std::string("window system: ") + (desc ? desc : "cannot start"));
    }
    glfw_up_ = true;
    internal::WatchDisplayLoss(&display_lost_);
    std::lock_guard<std::mutex> lock(mu_);
    glfw_live_ = true;
  }
  make_times_.system = lap();
  // One ImGui context for the application's life: dialogs, entries and
  // scroll positions outlive the window.
  if (!ImGui::GetCurrentContext()) {
    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;  // no imgui.ini beside the program
    io.LogFilename = nullptr;
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
  }
  // The font atlas is built on a thread of its own while the driver makes
  // the window and its context, for the primary monitor's scale (the
  // window's, unless it opens on another monitor: then it is built again).
  // Nothing else touches ImGui until it is joined.
  std::jthread fonts;
  if (!fonts_ready_) {
    float sx = 1, sy = 1;
    if (GLFWmonitor* primary = glfwGetPrimaryMonitor()) glfwGetMonitorContentScale(primary, &sx, &sy);
    const float guess = std::clamp(std::max(sx, sy), 1.f, 4.f);
    fonts = std::jthread([this, guess] { buildFonts(guess); });
  }
  // The renderer takes OpenGL 3.0, else 2.1 (older drivers, remote
  // displays): the same shaders exist in GLSL 1.30 and 1.20.
  struct GlVersion {
    int major, minor;
    const char* glsl;
  };
  const GlVersion versions[] = {{3, 0, "#version 130"}, {2, 1, "#version 120"}};
  const char* glsl = nullptr;
  std::string why;
  for (const GlVersion& v : versions) {
    glfwDefaultWindowHints();
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, v.major);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, v.minor);
    glfwWindowHint(GLFW_SCALE_TO_MONITOR, GLFW_TRUE);
    window_ = glfwCreateWindow(width_, height_, title_.c_str(), nullptr, nullptr);
    if (window_) {
      glsl = v.glsl;
      gl_version_ = Sprintf("%d.%d", v.major, v.minor);
      break;
    }
    const char* desc = nullptr;
    glfwGetError(&desc);
    if (!why.empty()) why += "; ";
    why += Sprintf("OpenGL %d.%d: %s", v.major, v.minor, desc ? desc : "no context");
  }
  if (!window_) {
    if (fonts.joinable()) fonts.join();
    releaseWindow();
    return Fail("create window: " + why);
  }
  ++windows_made_;
  make_times_.context = lap();
  glfwSetWindowSizeLimits(window_, 720, 520, GLFW_DONT_CARE, GLFW_DONT_CARE);
  glfwMakeContextCurrent(window_);
  glfwSwapInterval(1);
  float sx = 1, sy = 1;
  glfwGetWindowContentScale(window_, &sx, &sy);
  scale_ = std::clamp(std::max(sx, sy), 1.f, 4.f);
  if (!icon_.empty()) SetIcon(icon_);

  // Our callbacks; ImGui's back-end gets its input through them.
  glfwSetCursorPosCallback(window_, onCursor);
  glfwSetMouseButtonCallback(window_, onButton);
  glfwSetScrollCallback(window_, onScroll);
  glfwSetKeyCallback(window_, onKey);
  glfwSetCharCallback(window_, onChar);
  glfwSetWindowFocusCallback(window_, onFocus);
  glfwSetCursorEnterCallback(window_, onEnter);
  glfwSetFramebufferSizeCallback(window_, onSize);
  glfwSetWindowContentScaleCallback(window_, onScale);
  glfwSetWindowRefreshCallback(window_, onRefresh);
  glfwSetWindowCloseCallback(window_, onClose);

  // The back-ends go into the ImGui context: the font thread is done first.
  if (fonts.joinable()) fonts.join();
  make_times_.fonts = lap();
  if (!ImGui_ImplGlfw_InitForOpenGL(window_, /*install_callbacks=*/false)) {
    releaseWindow();
    return Fail("create window: input back-end");
  }
  if (!ImGui_ImplOpenGL3_Init(glsl)) {
    ImGui_ImplGlfw_Shutdown();
    releaseWindow();
    return Fail("create window: OpenGL " + gl_version_ + " renderer");
  }
  renderer_up_ = true;
  make_times_.renderer = lap();
  // Built again when the window's scale is not the one guessed (and for new
  // glyphs, before a frame); the renderer uploads it with its first frame.
  if (!fonts_ready_ || fonts_scale_ != scale_) {
    buildFonts(scale_);
    make_times_.fonts += lap();
  }
  applyStyle();
  return Ok();
}

void Application::releaseWindow() {
  if (display_lost_.load()) {
    // Every call would meet the broken connection again (and the OpenGL
    // driver's calls may not survive it): the window, its context and the
    // window system are left to the process's end.
    window_ = nullptr;
    renderer_up_ = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      glfw_live_ = false;
    }
    glfw_up_ = false;
    return;
  }
  if (window_) {
    glfwMakeContextCurrent(window_);
    if (renderer_up_) {
      internal::ReleasePictures();
      ImGui_ImplOpenGL3_Shutdown();
      ImGui_ImplGlfw_Shutdown();
      renderer_up_ = false;
    }
    glfwMakeContextCurrent(nullptr);
    glfwDestroyWindow(window_);
    window_ = nullptr;
    // The atlas and the fallback font's bytes go with the window (a hidden
    // tray application draws no text): they are built again with the next
    // window, on the thread that runs beside the driver.
    if (ImGui::GetCurrentContext()) {
      ImGui::GetIO().Fonts->Clear();
      ImFont* none[4] = {};
      internal::SetFonts(none, none);
    }
    fonts_ready_ = false;
    fallback_font_ = std::string();
    fallback_tried_ = false;
    forgetInput();
    // The records are written again with the next window's first frame.
    last_dump_.clear();
    last_widget_dump_.clear();
  }
  if (glfw_up_) {
    // The display connection and the OpenGL driver go with the window
    // system; Wake no longer posts to it.
    {
      std::lock_guard<std::mutex> lock(mu_);
      glfw_live_ = false;
    }
    glfwTerminate();
    glfw_up_ = false;
    internal::ReturnFreeMemory();
  }
}

void Application::CloseRequested() {
  if (close_hides_) {
    Hide();
  } else {
    Quit();
  }
}

void Application::SetIcon(const std::vector<IconImage>& images) {
  if (&images != &icon_) icon_ = images;
  if (!window_) return;
  std::vector<GLFWimage> glfw;
  for (const IconImage& i : icon_) {
    if (i.size <= 0 || i.rgba.size() != static_cast<size_t>(i.size) * i.size * 4) continue;
    glfw.push_back({i.size, i.size, const_cast<unsigned char*>(i.rgba.data())});
  }
  if (!glfw.empty()) glfwSetWindowIcon(window_, static_cast<int>(glfw.size()), glfw.data());
}

void Application::Show() {
  NIMBREL_ASSERT_UI_THREAD();
  show_wanted_ = true;
  if (window_ && glfwGetWindowAttrib(window_, GLFW_ICONIFIED)) glfwRestoreWindow(window_);
  Wake();
}

void Application::Hide() {
  NIMBREL_ASSERT_UI_THREAD();
  show_wanted_ = false;
  focus_wanted_ = false;
  Wake();
}

void Application::HideNow() {
  Hide();
  if (display_lost_.load()) return;
  if (window_ && glfwGetWindowAttrib(window_, GLFW_VISIBLE)) {
    glfwHideWindow(window_);  // sent to the window system at once
  }
}

void Application::RequestFocus() {
  NIMBREL_ASSERT_UI_THREAD();
  focus_wanted_ = show_wanted_;
  Wake();
}

bool Application::Visible() const {
  return window_ && glfwGetWindowAttrib(window_, GLFW_VISIBLE) && !glfwGetWindowAttrib(window_, GLFW_ICONIFIED);
}

void Application::syncWindow() {
  if (!window_defined_) return;
  if (show_wanted_ && !window_) {
    if (auto st = makeWindow(); !st) {
      show_wanted_ = false;
      focus_wanted_ = false;
      if (window_failed_) window_failed_(st.error());
      return;
    }
    if (window_made_) window_made_(gl_version_);
  }
  if (show_wanted_ && window_ && !glfwGetWindowAttrib(window_, GLFW_VISIBLE)) {
    glfwShowWindow(window_);
    Redraw();
  }
  if (focus_wanted_ && window_) {
    focus_wanted_ = false;
    glfwFocusWindow(window_);
    Redraw();
  }
  if (!show_wanted_ && window_) {
    glfwHideWindow(window_);
    releaseWindow();
  }
}

void Application::Resize(int width, int height) {
  if (window_) glfwSetWindowSize(window_, width, height);
}

void Application::SetVariant(Variant v) {
  NIMBREL_ASSERT_UI_THREAD();
  variant_ = v;
  if (window_) applyStyle();
  Redraw();
}

void Application::RunOnUi(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    posted_.push_back(std::move(fn));
  }
  Wake();
}

void Application::After(std::chrono::milliseconds delay, std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    timers_.push_back({SteadyClock::now() + delay, std::move(fn)});
  }
  Wake();
}

void Application::Quit() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    quit_requested_ = true;
  }
  Wake();
}

void Application::Wake() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    woken_ = true;
    if (glfw_live_ && !display_lost_.load()) glfwPostEmptyEvent();
  }
  cv_.notify_all();
}

void Application::Redraw(int frames) {
  NIMBREL_ASSERT_UI_THREAD();
  frames_left_ = std::max(frames_left_, frames);
}

void Application::AnimateUntil(SteadyClock::time_point until) {
  NIMBREL_ASSERT_UI_THREAD();
  animate_until_ = std::max(animate_until_, until);
}

void Application::runDue() {
  std::vector<std::function<void()>> run;
  {
    std::lock_guard<std::mutex> lock(mu_);
    run.swap(posted_);
    const auto now = SteadyClock::now();
    auto due = std::stable_partition(timers_.begin(), timers_.end(), [&](const Timer& t) { return t.at > now; });
    for (auto it = due; it != timers_.end(); ++it) run.push_back(std::move(it->fn));
    timers_.erase(due, timers_.end());
  }
  for (auto& fn : run) fn();
  // What the functions changed is drawn.
  if (!run.empty()) Redraw();
}

void Application::Run() {
  for (;;) {
    if (display_lost_.load()) break;
    runDue();
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (quit_requested_) break;
    }
    syncWindow();
    auto now = SteadyClock::now();
    const bool visible = Visible();
    if (visible && (frames_left_ > 0 || now < animate_until_)) {
      drawFrame();
      if (frames_left_ > 0) --frames_left_;
    }
    if (!visible) frames_left_ = 0;

    // Sleep until the next reason to wake: input, a posted function (both
    // wake the wait), the next timer, the next animation frame.
    now = SteadyClock::now();
    std::optional<SteadyClock::time_point> wake_at;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (quit_requested_ || !posted_.empty()) wake_at = now;
      for (const Timer& t : timers_) {
        if (!wake_at || t.at < *wake_at) wake_at = t.at;
      }
    }
    if (visible) {
      if (frames_left_ > 0) {
        wake_at = now;
      } else if (now < animate_until_) {
        const auto next = now + std::chrono::milliseconds(16);
        if (!wake_at || next < *wake_at) wake_at = next;
      } else if (ImGui::GetCurrentContext() && ImGui::GetIO().WantTextInput) {
        // The caret blinks in the focused entry.
        const auto next = now + std::chrono::milliseconds(500);
        if (!wake_at || next < *wake_at) wake_at = next;
        if (!wake_at || next <= *wake_at) Redraw(1);
      }
    }
    if (!glfw_up_) {
      // No window system: the tray, the background tasks and timers still
      // reach the loop through Wake.
      std::unique_lock<std::mutex> lock(mu_);
      if (!wake_at) {
        cv_.wait(lock, [&] { return woken_; });
      } else if (*wake_at > now) {
        cv_.wait_until(lock, *wake_at, [&] { return woken_; });
      }
      woken_ = false;
    } else if (wake_at && *wake_at <= now) {
      glfwPollEvents();
    } else {
      // Bounded even with nothing due: after the display's connection
      // breaks, the window system's wait no longer returns by itself (its
      // socket reads as ready while the library answers "no event"), and the
      // loss is only seen here, between waits.
      const auto longest = now + std::chrono::seconds(1);
      glfwWaitEventsTimeout(std::chrono::duration<double>(std::min(wake_at.value_or(longest), longest) - now).count());
    }
  }
  for (auto& fn : stopped_) fn();
}

void Application::drawFrame() {
  glfwMakeContextCurrent(window_);
  // A frame that meets characters the atlas lacks would show them as "?":
  // it is not shown; the atlas takes them and the frame is made again. Each
  // character is noted once, so the second pass finds them all.
  for (int pass = 0;; ++pass) {
    buildFrame();
    if (!g_glyphs_pending || pass > 0) break;
    (void)internal::TakeTexts();
    (void)internal::TakeWidgets();
  }

  int w = 0, h = 0;
  glfwGetFramebufferSize(window_, &w, &h);
  glViewport(0, 0, w, h);
  const Colour bg = model::PaletteFor(variant_).background;
  glClearColor(bg.r / 255.f, bg.g / 255.f, bg.b / 255.f, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
  glfwSwapBuffers(window_);
  ++frames_drawn_;
  internal::SweepPictures();
  dumpTexts();
  if (g_glyphs_pending) Redraw(2);
  if (frames_drawn_ == 1 && first_frame_) first_frame_();
}

void Application::buildFrame() {
  rebuildFontsIfNeeded();
  ImGui_ImplOpenGL3_NewFrame();
  dropUploadedFontCopy();
  ImGui_ImplGlfw_NewFrame();
  latchInput(window_);
  ImGui::NewFrame();

  const ImGuiViewport* vp = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(vp->WorkPos);
  ImGui::SetNextWindowSize(vp->WorkSize);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0);
  ImGui::Begin("##root", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoScrollWithMouse);
  ImGui::PopStyleVar(3);
  if (content_) content_();
  ImGui::End();
  DrawDialogs();
  ImGui::Render();
}

namespace {

// Written beside its final name, so that a reader never sees half a frame;
// put in place by Publish.
struct PendingFile {
  std::filesystem::path path;
  std::filesystem::path tmp;
};

std::optional<PendingFile> WriteBeside(const std::string& where, const std::string& content) {
  PendingFile f{PathFromText(where), {}};
  f.tmp = f.path;
  f.tmp += ".tmp";
  std::ofstream out(f.tmp, std::ios::binary | std::ios::trunc);
  out << content;
  out.close();
  if (!out) return std::nullopt;
  return f;
}

void Publish(const std::optional<PendingFile>& f) {
  if (!f) return;
  std::error_code ec;
  std::filesystem::rename(f->tmp, f->path, ec);
}

}  // namespace

// Both dumps of a frame are written first and then put in place, the widgets
// before the texts: a test that waits for a text and then looks for a widget
// finds the widgets of that frame.
void Application::dumpTexts() {
  std::vector<std::string> texts = internal::TakeTexts();
  std::vector<WidgetRecord> widgets = internal::TakeWidgets();
  std::optional<PendingFile> text_file;
  std::optional<PendingFile> widget_file;
  if (!dump_path_.empty()) {
    std::string out;
    for (const std::string& t : texts) {
      out += t;
      out += '\n';
    }
    if (out != last_dump_) {
      last_dump_ = out;
      text_file = WriteBeside(dump_path_, out);
    }
  }
  if (!widget_dump_path_.empty()) {
    std::string out;
    for (const WidgetRecord& w : widgets) {
      out += FormatWidget(w);
      out += '\n';
    }
    if (out != last_widget_dump_) {
      last_widget_dump_ = out;
      widget_file = WriteBeside(widget_dump_path_, out);
    }
  }
  Publish(widget_file);
  Publish(text_file);
}

namespace {

// The ranges every atlas holds: Latin with its extensions (Romanian ș and ț
// sit in Latin Extended-B), punctuation, arrows.
constexpr ImWchar kBaseRanges[] = {
    0x0020, 0x024F,  // Basic Latin, Latin-1, Latin Extended-A and -B
    0x2010, 0x2027,  // dashes, quotes, bullet, ellipsis
    0x2190, 0x2193,  // arrows
    0,
};

bool isCjk(ImWchar c) {
  return (c >= 0x2E80 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0xFF00 && c <= 0xFFEF);
}

}  // namespace

void internal::NoteGlyphs(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    // One UTF-8 sequence; malformed bytes are skipped one at a time.
    int len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 1;
    if (i + len > text.size()) break;
    uint32_t c = len == 2 ? b0 & 0x1F : len == 3 ? b0 & 0x0F : b0 & 0x07;
    bool ok = len > 1;
    for (int k = 1; k < len && ok; ++k) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      ok = (b & 0xC0) == 0x80;
      c = (c << 6) | (b & 0x3F);
    }
    i += ok ? len : 1;
    // Dear ImGui draws the Basic Multilingual Plane.
    if (!ok || c >= 0x10000 || g_known.test(c)) continue;
    g_known.set(c);
    g_wanted.push_back(static_cast<ImWchar>(c));
    g_glyphs_pending = true;
  }
}

void Application::buildFonts(float scale) {
  ImGuiIO& io = ImGui::GetIO();
  io.Fonts->Clear();
  for (const ImWchar* r = kBaseRanges; r[0]; r += 2) {
    for (uint32_t c = r[0]; c <= r[1]; ++c) g_known.set(c);
  }
  ImFontGlyphRangesBuilder rb;
  rb.AddRanges(kBaseRanges);
  bool want_cjk = false;
  for (ImWchar c : g_wanted) {
    rb.AddChar(c);
    want_cjk = want_cjk || isCjk(c);
  }
  ImVector<ImWchar> ranges;
  rb.BuildRanges(&ranges);
  static_assert(sizeof(ImWchar) == sizeof(unsigned short));
  glyph_ranges_.assign(ranges.begin(), ranges.end());
  g_glyphs_pending = false;
  // The fallback font's file is read the first time a CJK glyph is drawn,
  // and kept: the atlas is rebuilt from it when more glyphs come.
  if (want_cjk && !fallback_tried_) {
    fallback_tried_ = true;
    for (const std::string& file : internal::FallbackFontFiles()) {
      auto data = ReadFileIfExists(PathFromText(file));
      if (data && *data && !(*data)->empty()) {
        fallback_font_ = std::move(**data);
        break;
      }
    }
  }

  const ImWchar* icon_ranges = reinterpret_cast<const ImWchar*>(internal::IconGlyphRanges().data());
  const float sizes[4] = {model::kCaptionSize, model::kTextSize, model::kSubHeadingSize, model::kHeadingSize};
  ImFont* regular[4];
  ImFont* bold[4];
  for (int i = 0; i < 4; ++i) {
    const float px = std::round(sizes[i] * scale);
    for (int weight = 0; weight < 2; ++weight) {
      const internal::FontData data = weight == 0 ? internal::InterRegular() : internal::InterSemiBold();
      ImFontConfig cfg;
      cfg.FontDataOwnedByAtlas = false;
      cfg.OversampleH = 2;
      cfg.OversampleV = 1;
      cfg.PixelSnapH = false;
      ImFont* f = io.Fonts->AddFontFromMemoryTTF(const_cast<unsigned char*>(data.data), static_cast<int>(data.size), px,
                                                 &cfg, reinterpret_cast<const ImWchar*>(glyph_ranges_.data()));
      // The icons, merged in at a size that matches the text's cap height.
      const internal::FontData icons = internal::MaterialIcons();
      ImFontConfig icfg;
      icfg.FontDataOwnedByAtlas = false;
      icfg.MergeMode = true;
      icfg.PixelSnapH = true;
      icfg.GlyphMinAdvanceX = std::round(px * 1.3f);
      icfg.GlyphOffset = ImVec2(0, std::round(px * 0.26f));
      io.Fonts->AddFontFromMemoryTTF(const_cast<unsigned char*>(icons.data), static_cast<int>(icons.size),
                                     std::round(px * 1.3f), &icfg, icon_ranges);
      // What Inter lacks (CJK) from the system's font; glyphs Inter has are
      // kept, since a merged font never replaces a glyph already there.
      if (!fallback_font_.empty()) {
        ImFontConfig fcfg;
        fcfg.FontDataOwnedByAtlas = false;
        fcfg.MergeMode = true;
        fcfg.OversampleH = 1;
        fcfg.PixelSnapH = true;
        io.Fonts->AddFontFromMemoryTTF(fallback_font_.data(), static_cast<int>(fallback_font_.size()), px, &fcfg,
                                       reinterpret_cast<const ImWchar*>(glyph_ranges_.data()));
      }
      (weight == 0 ? regular : bold)[i] = f;
    }
  }
  io.Fonts->Build();
  // The renderer's upload copy (four bytes a pixel) is made here too, off
  // the first frame's way when this runs on the font thread.
  unsigned char* pixels = nullptr;
  int width = 0, height = 0;
  io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
  io.FontDefault = regular[1];
  internal::SetFonts(regular, bold);
  fonts_ready_ = true;
  fonts_scale_ = scale;
}

void Application::rebuildFontsIfNeeded() {
  if (!g_glyphs_pending || !fonts_ready_) return;
  ImGui_ImplOpenGL3_DestroyFontsTexture();
  buildFonts(fonts_scale_);
  ImGui_ImplOpenGL3_CreateFontsTexture();
  dropUploadedFontCopy();
}

// The renderer uploads the atlas from a copy of four bytes a pixel (8 MB for
// the usual atlas). Once uploaded, the copy goes.
void Application::dropUploadedFontCopy() {
  ImFontAtlas* atlas = ImGui::GetIO().Fonts;
  if (!atlas->TexPixelsRGBA32 || !atlas->TexID || !atlas->TexPixelsAlpha8) return;
  IM_FREE(atlas->TexPixelsRGBA32);
  atlas->TexPixelsRGBA32 = nullptr;
}

void Application::applyStyle() {
  const model::Palette& p = model::PaletteFor(variant_);
  ImGuiStyle style;
  if (variant_ == Variant::kDark) {
    ImGui::StyleColorsDark(&style);
  } else {
    ImGui::StyleColorsLight(&style);
  }
  style.WindowPadding = ImVec2(0, 0);
  style.FramePadding = ImVec2(12, 8);
  style.ItemSpacing = ImVec2(10, 10);
  style.ItemInnerSpacing = ImVec2(8, 6);
  style.ScrollbarSize = 10;
  style.ScrollbarRounding = 6;
  style.GrabRounding = 6;
  style.FrameRounding = model::kInputRadius;
  style.PopupRounding = model::kInputRadius;
  style.ChildRounding = 0;
  style.WindowRounding = model::kCardRadius;
  style.WindowBorderSize = 0;
  style.PopupBorderSize = 1;
  style.FrameBorderSize = 1;
  style.ChildBorderSize = 0;
  style.SelectableTextAlign = ImVec2(0, 0.5f);
  style.ScaleAllSizes(scale_);

  ImVec4* c = style.Colors;
  c[ImGuiCol_Text] = vec(p.foreground);
  c[ImGuiCol_TextDisabled] = vec(p.disabled_text);
  c[ImGuiCol_WindowBg] = vec(p.background);
  c[ImGuiCol_ChildBg] = ImVec4(0, 0, 0, 0);
  c[ImGuiCol_PopupBg] = vec(p.card);
  c[ImGuiCol_Border] = vec(p.input_stroke);
  c[ImGuiCol_BorderShadow] = ImVec4(0, 0, 0, 0);
  c[ImGuiCol_FrameBg] = vec(p.input);
  c[ImGuiCol_FrameBgHovered] = vec(model::Blend(p.input, p.foreground, 0.04));
  c[ImGuiCol_FrameBgActive] = vec(p.input);
  c[ImGuiCol_Header] = vec(p.selection);
  c[ImGuiCol_HeaderHovered] = vec(p.hover);
  c[ImGuiCol_HeaderActive] = vec(p.pressed);
  c[ImGuiCol_Button] = vec(p.button);
  c[ImGuiCol_ButtonHovered] = vec(model::Blend(p.button, p.foreground, 0.06));
  c[ImGuiCol_ButtonActive] = vec(model::Blend(p.button, p.foreground, 0.12));
  c[ImGuiCol_CheckMark] = vec(p.primary);
  c[ImGuiCol_SliderGrab] = vec(p.primary);
  c[ImGuiCol_SliderGrabActive] = vec(p.primary);
  c[ImGuiCol_Separator] = vec(p.separator);
  c[ImGuiCol_ScrollbarBg] = ImVec4(0, 0, 0, 0);
  c[ImGuiCol_ScrollbarGrab] = vec(p.disabled);
  c[ImGuiCol_ScrollbarGrabHovered] = vec(p.disabled_text);
  c[ImGuiCol_ScrollbarGrabActive] = vec(p.muted);
  c[ImGuiCol_TextSelectedBg] = vec(model::Colour{p.primary.r, p.primary.g, p.primary.b, 90});
  c[ImGuiCol_NavHighlight] = vec(p.primary);
  c[ImGuiCol_ModalWindowDimBg] = vec(p.scrim);
  ImGui::GetStyle() = style;
}

// ---- The text and widget records ----

namespace {
std::vector<std::string> g_texts;
std::vector<WidgetRecord> g_widgets;
bool g_record_widgets = false;

// Tabs and line ends would break the record's lines.
std::string oneLine(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  }
  return out;
}
}  // namespace

void RecordText(std::string_view text) {
  if (text.empty()) return;
  internal::NoteGlyphs(text);
  g_texts.emplace_back(text);
}

void RecordWidget(std::string_view kind, std::string_view id, std::string_view text, bool enabled) {
  if (!g_record_widgets || !ImGui::GetCurrentContext()) return;
  internal::RecordWidgetAt(kind, id, text, ImGui::GetItemRectMin(), ImGui::GetItemRectMax(), enabled);
}

void internal::RecordWidgetAt(std::string_view kind, std::string_view id, std::string_view text, ImVec2 min, ImVec2 max,
                              bool enabled) {
  if (!g_record_widgets || !ImGui::GetCurrentContext()) return;
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  const ImVec4 clip = window->DrawList->_ClipRectStack.Size ? window->DrawList->_CmdHeader.ClipRect
                                                            : ImVec4(-FLT_MAX, -FLT_MAX, FLT_MAX, FLT_MAX);
  min.x = std::max(min.x, clip.x);
  min.y = std::max(min.y, clip.y);
  max.x = std::min(max.x, clip.z);
  max.y = std::min(max.y, clip.w);
  if (max.x - min.x < 1 || max.y - min.y < 1) return;  // out of sight
  // Under a dialog that has the input, a widget cannot be acted on; popups
  // opened from that dialog (a select's list) can.
  std::string state = enabled ? "enabled" : "disabled";
  if (ImGuiWindow* modal = ImGui::GetTopMostPopupModal()) {
    ImGuiWindow* root = window->RootWindow;
    const bool above = root == modal || ((root->Flags & ImGuiWindowFlags_Popup) &&
                                         !(root->Flags & ImGuiWindowFlags_Modal) && ImGui::IsWindowAbove(root, modal));
    if (!above) state = "blocked";
  }
  const ImVec2 origin = ImGui::GetMainViewport()->Pos;
  g_widgets.push_back({oneLine(kind), min.x - origin.x, min.y - origin.y, max.x - min.x, max.y - min.y, state,
                       oneLine(id), oneLine(text)});
}

std::string FormatWidget(const WidgetRecord& w) {
  return Sprintf("%s\t%d\t%d\t%d\t%d\t%s\t%s\t%s", w.kind.c_str(), static_cast<int>(std::lround(w.x)),
                 static_cast<int>(std::lround(w.y)), static_cast<int>(std::lround(w.w)),
                 static_cast<int>(std::lround(w.h)), w.state.c_str(), w.id.c_str(), w.text.c_str());
}

std::optional<WidgetRecord> ParseWidget(std::string_view line) {
  std::vector<std::string> f;
  size_t start = 0;
  for (int i = 0; i < 7; ++i) {
    const size_t tab = line.find('\t', start);
    if (tab == std::string_view::npos) return std::nullopt;
    f.emplace_back(line.substr(start, tab - start));
    start = tab + 1;
  }
  f.emplace_back(line.substr(start));
  WidgetRecord w;
  w.kind = f[0];
  try {
    w.x = std::stof(f[1]);
    w.y = std::stof(f[2]);
    w.w = std::stof(f[3]);
    w.h = std::stof(f[4]);
  } catch (...) {
    return std::nullopt;
  }
  w.state = f[5];
  w.id = f[6];
  w.text = f[7];
  return w;
}

std::vector<std::string> internal::TakeTexts() {
  std::vector<std::string> out;
  out.swap(g_texts);
  return out;
}

std::vector<WidgetRecord> internal::TakeWidgets() {
  std::vector<WidgetRecord> out;
  out.swap(g_widgets);
  return out;
}

void internal::RecordWidgets(bool on) { g_record_widgets = on; }

void internalAssertUiThread(const char* file, int line) {
  if (OnUiThread()) return;
  std::fprintf(stderr, "%s:%d: UI work on a thread other than the UI thread\n", file, line);
  std::abort();
}

void RunOnUi(std::function<void()> fn) {
  if (Application* app = Application::Current()) app->RunOnUi(std::move(fn));
}

}  // namespace nimbrel::ui::tk
