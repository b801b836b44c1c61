#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include "base/paths.h"
#include "imgui.h"
#include "imgui_impl_glfw.h"
#include "imgui_impl_opengl3.h"
#include "imgui_impl_opengl3_loader.h"
#include "ui/toolkit/internal.h"
#include "ui/toolkit/toolkit.h"

namespace nimbrel::ui::tk {

namespace {

std::atomic<Application*> g_current{nullptr};

// Any input or window event: draw a few frames so that ImGui settles (hover,
// release, layout after a resize), then stop.
void onEvent(GLFWwindow*) {
  if (Application* app = Application::Current()) app->Redraw();
}
void onCursor(GLFWwindow* w, double, double) { onEvent(w); }
void onButton(GLFWwindow* w, int, int, int) { onEvent(w); }
void onScroll(GLFWwindow* w, double, double) { onEvent(w); }
void onKey(GLFWwindow* w, int, int, int, int) { onEvent(w); }
void onChar(GLFWwindow* w, unsigned int) { onEvent(w); }
void onFocus(GLFWwindow* w, int) { onEvent(w); }
void onEnter(GLFWwindow* w, int) { onEvent(w); }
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
}

Result<std::unique_ptr<Application>> Application::Create(std::string id) {
  if (g_current.load() != nullptr) return Fail("an application is already running in this process");
  if (!glfwInit()) {
    const char* desc = nullptr;
    glfwGetError(&desc);
    return Fail(std::string("window system: ") + (desc ? desc : "cannot start"));
  }
  std::unique_ptr<Application> app(new Application(std::move(id)));
  g_current.store(app.get());
  app->variant_ = DesktopVariant();
  return app;
}

Application::~Application() {
  if (window_) {
    glfwMakeContextCurrent(window_);
    internal::ReleasePictures();
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext();
    glfwDestroyWindow(window_);
  }
  glfwTerminate();
  g_current.store(nullptr);
}

Status Application::OpenWindow(const std::string& title, int width, int height) {
  glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
  glfwWindowHint(GLFW_SCALE_TO_MONITOR, GLFW_TRUE);
  window_ = glfwCreateWindow(width, height, title.c_str(), nullptr, nullptr);
  if (!window_) {
    const char* desc = nullptr;
    glfwGetError(&desc);
    return Fail(std::string("create window: ") + (desc ? desc : "no OpenGL 3 context"));
  }
  glfwSetWindowSizeLimits(window_, 720, 520, GLFW_DONT_CARE, GLFW_DONT_CARE);
  glfwMakeContextCurrent(window_);
  glfwSwapInterval(1);
  float sx = 1, sy = 1;
  glfwGetWindowContentScale(window_, &sx, &sy);
  scale_ = std::clamp(std::max(sx, sy), 1.f, 4.f);

  // Our callbacks first: ImGui's back-end chains to them.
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

  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;  // no imgui.ini beside the program
  io.LogFilename = nullptr;
  io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
  if (!ImGui_ImplGlfw_InitForOpenGL(window_, true)) return Fail("create window: input back-end");
  if (!ImGui_ImplOpenGL3_Init("#version 130")) return Fail("create window: OpenGL 3 back-end");
  buildFonts();
  applyStyle();
  return Ok();
}

void Application::CloseRequested() {
  if (close_hides_) {
    Hide();
  } else {
    Quit();
  }
}

void Application::Show() {
  if (!window_) return;
  if (!glfwGetWindowAttrib(window_, GLFW_VISIBLE)) glfwShowWindow(window_);
  glfwRestoreWindow(window_);
  Redraw();
}

void Application::Hide() {
  if (window_) glfwHideWindow(window_);
}

void Application::RequestFocus() {
  if (!window_) return;
  glfwFocusWindow(window_);
  Redraw();
}

bool Application::Visible() const {
  return window_ && glfwGetWindowAttrib(window_, GLFW_VISIBLE) && !glfwGetWindowAttrib(window_, GLFW_ICONIFIED);
}

void Application::Resize(int width, int height) {
  if (window_) glfwSetWindowSize(window_, width, height);
}

void Application::SetVariant(Variant v) {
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

void Application::Wake() { glfwPostEmptyEvent(); }

void Application::Redraw(int frames) { frames_left_ = std::max(frames_left_, frames); }

void Application::AnimateUntil(SteadyClock::time_point until) {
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
    runDue();
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (quit_requested_) break;
    }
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
    if (!wake_at) {
      glfwWaitEvents();
    } else if (*wake_at <= now) {
      glfwPollEvents();
    } else {
      glfwWaitEventsTimeout(std::chrono::duration<double>(*wake_at - now).count());
    }
  }
  for (auto& fn : stopped_) fn();
}

void Application::drawFrame() {
  glfwMakeContextCurrent(window_);
  ImGui_ImplOpenGL3_NewFrame();
  ImGui_ImplGlfw_NewFrame();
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
  int w = 0, h = 0;
  glfwGetFramebufferSize(window_, &w, &h);
  glViewport(0, 0, w, h);
  const Colour bg = model::PaletteFor(variant_).background;
  glClearColor(bg.r / 255.f, bg.g / 255.f, bg.b / 255.f, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
  glfwSwapBuffers(window_);
  ++frames_drawn_;
  dumpTexts();
  if (frames_drawn_ == 1 && first_frame_) first_frame_();
}

void Application::dumpTexts() {
  std::vector<std::string> texts = internal::TakeTexts();
  if (dump_path_.empty()) return;
  std::string out;
  for (const std::string& t : texts) {
    out += t;
    out += '\n';
  }
  if (out == last_dump_) return;
  last_dump_ = out;
  // Replaced whole, so that a reader never sees half a frame.
  const std::filesystem::path path = PathFromText(dump_path_);
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << out;
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
}

void Application::buildFonts() {
  ImGuiIO& io = ImGui::GetIO();
  io.Fonts->Clear();
  static const ImWchar text_ranges[] = {
      0x0020, 0x00FF,  // Basic Latin, Latin-1
      0x0100, 0x017F,  // Latin Extended-A
      0x2010, 0x2027,  // dashes, quotes, bullet, ellipsis
      0x2190, 0x2193,  // arrows
      0,
  };
  static const ImWchar icon_ranges[] = {0xE000, 0xEB60, 0};
  const float sizes[4] = {model::kCaptionSize, model::kTextSize, model::kSubHeadingSize, model::kHeadingSize};
  ImFont* regular[4];
  ImFont* bold[4];
  for (int i = 0; i < 4; ++i) {
    const float px = std::round(sizes[i] * scale_);
    for (int weight = 0; weight < 2; ++weight) {
      const internal::FontData data = weight == 0 ? internal::InterRegular() : internal::InterSemiBold();
      ImFontConfig cfg;
      cfg.FontDataOwnedByAtlas = false;
      cfg.OversampleH = 2;
      cfg.OversampleV = 1;
      cfg.PixelSnapH = false;
      ImFont* f = io.Fonts->AddFontFromMemoryTTF(const_cast<unsigned char*>(data.data), static_cast<int>(data.size),
                                                 px, &cfg, text_ranges);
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
      (weight == 0 ? regular : bold)[i] = f;
    }
  }
  io.Fonts->Build();
  io.FontDefault = regular[1];
  internal::SetFonts(regular, bold);
  fonts_ready_ = true;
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

// ---- The text record ----

namespace {
std::vector<std::string> g_texts;
}

void RecordText(std::string_view text) {
  if (!text.empty()) g_texts.emplace_back(text);
}

std::vector<std::string> internal::TakeTexts() {
  std::vector<std::string> out;
  out.swap(g_texts);
  return out;
}

void RunOnUi(std::function<void()> fn) {
  if (Application* app = Application::Current()) app->RunOnUi(std::move(fn));
}

}  // namespace nimbrel::ui::tk
