// The desktop on Windows: the browser through ShellExecute, the light or dark
// preference from the personalisation key.
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "base/paths.h"
#include "base/unicode.h"
#include "base/win_text.h"
#include "ui/toolkit/internal.h"
#include "ui/toolkit/toolkit.h"

namespace nimbrel::ui::tk {

Status OpenURL(const std::string& url) {
  const std::string lower = ToLower(url);
  if (!(lower.starts_with("https://") || lower.starts_with("http://") || lower.starts_with("mailto:"))) {
    return Fail("open address: only web and mail addresses are opened");
  }
  const std::wstring w = win::Widen(url);
  const auto r = reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"open", w.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (r <= 32) return Fail(Sprintf("open address: ShellExecute failed (%d)", static_cast<int>(r)));
  return Ok();
}

Variant DesktopVariant() {
  DWORD value = 1, size = sizeof(value);
  const LONG rc = RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                               L"AppsUseLightTheme", RRF_RT_REG_DWORD, nullptr, &value, &size);
  if (rc != ERROR_SUCCESS) return Variant::kLight;
  return value == 0 ? Variant::kDark : Variant::kLight;
}

namespace {

// A hidden top-level window on a thread of its own: broadcasts reach only
// top-level windows. A GUI process gets no console control event at log-off;
// WM_QUERYENDSESSION / WM_ENDSESSION are its only word that the session ends.
class SessionWatch : public DesktopWatch {
 public:
  SessionWatch(Application& app, DesktopEvents events) : app_(app), events_(std::move(events)) {}
  ~SessionWatch() override {
    if (HWND h = hwnd_.load()) PostMessageW(h, WM_CLOSE, 0, 0);
    if (thread_.joinable()) thread_.join();
  }

  Status Start() {
    std::mutex m;
    std::condition_variable cv;
    bool ready = false;
    Status result = Ok();
    thread_ = std::thread([&] {
      HINSTANCE inst = GetModuleHandleW(nullptr);
      WNDCLASSEXW wc{};
      wc.cbSize = sizeof(wc);
      wc.lpfnWndProc = &SessionWatch::proc;
      wc.hInstance = inst;
      wc.lpszClassName = L"NimbrelSessionWindow";
      RegisterClassExW(&wc);
      HWND h = CreateWindowExW(WS_EX_TOOLWINDOW, wc.lpszClassName, L"Nimbrel session", WS_POPUP, 0, 0, 0, 0, nullptr,
                               nullptr, inst, nullptr);
      const DWORD code = h ? 0 : GetLastError();
      if (h) SetWindowLongPtrW(h, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
      hwnd_.store(h);
      {
        std::lock_guard<std::mutex> lock(m);
        // Without a window station the call fails without saying why.
        if (!h) {
          result = Fail("desktop events: " +
                        (code ? win::SystemMessage(code) : std::string("no window can be made on this desktop")));
        }
        ready = true;
        // Notified under the lock: Start returns (and its condition variable
        // goes) as soon as it sees `ready`.
        cv.notify_all();
      }
      if (!h) return;
      MSG msg;
      while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
      }
    });
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return ready; });
    if (!result) {
      lock.unlock();
      thread_.join();
    }
    return result;
  }

 private:
  // Runs the session's end on the UI thread and waits for it (bounded):
  // once WM_ENDSESSION returns, Windows may end the process at any moment.
  void sessionEnding() {
    if (!events_.session_ending || ended_) return;
    ended_ = true;
    auto done = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
    auto finished = std::make_shared<bool>(false);
    app_.RunOnUi([fn = events_.session_ending, done, finished] {
      fn();
      std::lock_guard<std::mutex> lock(done->first);
      *finished = true;
      done->second.notify_all();
    });
    std::unique_lock<std::mutex> lock(done->first);
    done->second.wait_for(lock, std::chrono::seconds(20), [&] { return *finished; });
  }

  static LRESULT CALLBACK proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    auto* self = reinterpret_cast<SessionWatch*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    switch (msg) {
      case WM_QUERYENDSESSION:
        return TRUE;
      case WM_ENDSESSION:
        if (self && wp) self->sessionEnding();
        return 0;
      case WM_SETTINGCHANGE:
        if (self && lp && self->events_.variant_changed &&
            std::wstring_view(reinterpret_cast<const wchar_t*>(lp)) == L"ImmersiveColorSet") {
          self->app_.RunOnUi([fn = self->events_.variant_changed] { fn(DesktopVariant()); });
        }
        return 0;
      case WM_CLOSE:
        DestroyWindow(hwnd);
        return 0;
      case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
      default:
        return DefWindowProcW(hwnd, msg, wp, lp);
    }
  }

  Application& app_;
  DesktopEvents events_;
  std::atomic<HWND> hwnd_{nullptr};
  bool ended_ = false;
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<DesktopWatch>> WatchDesktop(Application& app, DesktopEvents events) {
  auto w = std::make_unique<SessionWatch>(app, std::move(events));
  NIMBREL_RETURN_IF_ERROR(w->Start());
  return std::unique_ptr<DesktopWatch>(std::move(w));
}

std::vector<Place> SystemPlaces() {
  std::vector<Place> out;
  const std::string home = Getenv("USERPROFILE").value_or("");
  if (!home.empty()) out.push_back({"Home", home, "home"});
  // Every drive letter in use: fixed disks, network shares, our own drives.
  const DWORD letters = GetLogicalDrives();
  for (int i = 0; i < 26; ++i) {
    if (!(letters & (1u << i))) continue;
    const std::string root = std::string(1, static_cast<char>('A' + i)) + ":\\";
    out.push_back({root.substr(0, 2), root, "sd_storage"});
  }
  return out;
}

// Nothing to note: the working set is trimmed as a whole.
void internal::NoteProgramFiles() {}

// GLFW loads the game-controller libraries (XInput, DirectInput) with each
// start and frees them when it ends, which the hidden window does. XInput's
// device thread (Wine's, at least) runs on after the library is freed and
// then executes code that is gone. One reference of ours, taken once and
// never given back, keeps them loaded. The first XInput GLFW would take is
// the one it does take.
void internal::PinWindowSystemLibraries() {
  static const bool pinned = [] {
    for (const wchar_t* name : {L"xinput1_4.dll", L"xinput1_3.dll", L"xinput9_1_0.dll", L"xinput1_2.dll",
                                L"xinput1_1.dll"}) {
      if (LoadLibraryW(name)) break;
    }
    LoadLibraryW(L"dinput8.dll");
    return true;
  }();
  (void)pinned;
}

// The pages the window and its OpenGL context used leave the working set;
// the hidden application keeps only what it touches again.
void internal::KeepHeapSmall() {}

void internal::ReturnFreeMemory() {
  HeapCompact(GetProcessHeap(), 0);
  SetProcessWorkingSetSize(GetCurrentProcess(), static_cast<SIZE_T>(-1), static_cast<SIZE_T>(-1));
}

}  // namespace nimbrel::ui::tk
