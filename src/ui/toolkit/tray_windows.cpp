// The tray on Windows: Shell_NotifyIcon on a hidden top-level window of its
// own thread, with a popup menu on the right button and the window on the
// left. Top-level (not a message-only window) so that it hears Explorer's
// "TaskbarCreated" broadcast and adds the icon again after Explorer restarts.
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/win_text.h"
#include "ui/toolkit/toolkit.h"
#include "ui/toolkit/tray.h"

namespace nimbrel::ui::tk {

namespace {

constexpr UINT kTrayMessage = WM_APP + 1;
constexpr UINT kApplyMessage = WM_APP + 2;
constexpr UINT kIconId = 1;
constexpr UINT kFirstCommand = 100;
constexpr UINT_PTR kRetryTimer = 1;
// At login the taskbar may not be there yet: adding is tried again every
// 2 s for 2 minutes.
constexpr UINT kRetryEveryMs = 2000;
constexpr int kRetries = 60;

class NotifyTray : public Tray {
 public:
  NotifyTray(Application& app, std::string title, std::function<void()> activate)
      : app_(app), title_(std::move(title)), activate_(std::move(activate)) {}

  ~NotifyTray() override {
    if (hwnd_) PostMessageW(hwnd_, WM_CLOSE, 0, 0);
    if (thread_.joinable()) thread_.join();
    if (icon_) DestroyIcon(icon_);
  }

  Status Start() {
    std::mutex m;
    std::condition_variable cv;
    bool ready = false;
    Status result = Ok();
    thread_ = std::thread([&] {
      Status st = createWindow();
      {
        // Notified under the lock: Start returns (and its condition variable
        // goes) as soon as it sees `ready`.
        std::lock_guard<std::mutex> lock(m);
        result = st;
        ready = true;
        cv.notify_all();
      }
      if (!st) return;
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
      hwnd_ = nullptr;
    }
    return result;
  }

  void SetMenu(const std::string& title, std::vector<TrayItem> items) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      title_ = title;
      items_ = std::move(items);
    }
    PostMessageW(hwnd_, kApplyMessage, 0, 0);
  }

  bool Shown() const override { return added_.load(); }

  void OnShownChanged(std::function<void(bool)> fn) override {
    std::lock_guard<std::mutex> lock(mu_);
    on_shown_ = std::move(fn);
  }

  void SetIcon(const std::string&, int width, int height, std::vector<uint8_t> rgba) override {
    // A 32-bit top-down DIB with premultiplied-free BGRA and an empty mask.
    BITMAPV5HEADER bi{};
    bi.bV5Size = sizeof(bi);
    bi.bV5Width = width;
    bi.bV5Height = -height;
    bi.bV5Planes = 1;
    bi.bV5BitCount = 32;
    bi.bV5Compression = BI_BITFIELDS;
    bi.bV5RedMask = 0x00FF0000;
    bi.bV5GreenMask = 0x0000FF00;
    bi.bV5BlueMask = 0x000000FF;
    bi.bV5AlphaMask = 0xFF000000;
    HDC dc = GetDC(nullptr);
    void* bits = nullptr;
    HBITMAP colour = CreateDIBSection(dc, reinterpret_cast<BITMAPINFO*>(&bi), DIB_RGB_COLORS, &bits, nullptr, 0);
    ReleaseDC(nullptr, dc);
    if (!colour || !bits) return;
    auto* out = static_cast<uint8_t*>(bits);
    for (size_t i = 0; i + 3 < rgba.size(); i += 4) {
      out[i] = rgba[i + 2];
      out[i + 1] = rgba[i + 1];
      out[i + 2] = rgba[i];
      out[i + 3] = rgba[i + 3];
    }
    HBITMAP mask = CreateBitmap(width, height, 1, 1, nullptr);
    ICONINFO ii{};
    ii.fIcon = TRUE;
    ii.hbmColor = colour;
    ii.hbmMask = mask;
    HICON icon = CreateIconIndirect(&ii);
    DeleteObject(colour);
    DeleteObject(mask);
    if (!icon) return;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (pending_icon_) DestroyIcon(pending_icon_);
      pending_icon_ = icon;
    }
    PostMessageW(hwnd_, kApplyMessage, 0, 0);
  }

 private:
  Status createWindow() {
    HINSTANCE inst = GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = &NotifyTray::proc;
    wc.hInstance = inst;
    wc.lpszClassName = L"NimbrelTrayWindow";
    RegisterClassExW(&wc);
    taskbar_created_ = RegisterWindowMessageW(L"TaskbarCreated");
    hwnd_ = CreateWindowExW(WS_EX_TOOLWINDOW, wc.lpszClassName, L"Nimbrel tray", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                            inst, this);
    if (!hwnd_) {
      // Without a window station the call fails without saying why.
      const DWORD code = GetLastError();
      return Fail(code ? Wrap(Error(kNoTray), win::SystemMessage(code)) : Error(kNoTray));
    }
    SetWindowLongPtrW(hwnd_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    // Explorer's broadcast reaches us even from a more privileged process.
    ChangeWindowMessageFilterEx(hwnd_, taskbar_created_, MSGFLT_ALLOW, nullptr);
    if (!add()) {
      retries_left_ = kRetries;
      SetTimer(hwnd_, kRetryTimer, kRetryEveryMs, nullptr);
    }
    return Ok();
  }

  // Adds the icon with its tip and picture; true when the shell took it.
  bool add() {
    NOTIFYICONDATAW nid = data();
    nid.uFlags = NIF_MESSAGE | NIF_TIP;
    nid.uCallbackMessage = kTrayMessage;
    if (icon_) {
      nid.uFlags |= NIF_ICON;
      nid.hIcon = icon_;
    }
    // After an Explorer restart the old icon is gone; a stale one is removed
    // first so that the add cannot fail on it.
    Shell_NotifyIconW(NIM_DELETE, &nid);
    const bool ok = Shell_NotifyIconW(NIM_ADD, &nid);
    setShown(ok);
    return ok;
  }

  void setShown(bool shown) {
    if (added_.exchange(shown) == shown) return;
    std::function<void(bool)> fn;
    {
      std::lock_guard<std::mutex> lock(mu_);
      fn = on_shown_;
    }
    if (fn) app_.RunOnUi([fn, shown] { fn(shown); });
  }

  NOTIFYICONDATAW data() {
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof(nid);
    nid.hWnd = hwnd_;
    nid.uID = kIconId;
    std::wstring tip;
    {
      // SetMenu changes the title from the UI thread.
      std::lock_guard<std::mutex> lock(mu_);
      tip = win::Widen(title_);
    }
    wcsncpy(nid.szTip, tip.c_str(), ARRAYSIZE(nid.szTip) - 1);
    return nid;
  }

  void apply() {
    HICON icon = nullptr;
    {
      std::lock_guard<std::mutex> lock(mu_);
      icon = pending_icon_;
      pending_icon_ = nullptr;
    }
    NOTIFYICONDATAW nid = data();
    nid.uFlags = NIF_TIP;
    if (icon) {
      if (icon_) DestroyIcon(icon_);
      icon_ = icon;
      nid.uFlags |= NIF_ICON;
      nid.hIcon = icon_;
    }
    if (added_.load()) Shell_NotifyIconW(NIM_MODIFY, &nid);
  }

  void popup() {
    std::vector<TrayItem> items;
    {
      std::lock_guard<std::mutex> lock(mu_);
      items = items_;
    }
    HMENU menu = CreatePopupMenu();
    for (size_t i = 0; i < items.size(); ++i) {
      if (items[i].separator) {
        AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
      } else {
        AppendMenuW(menu, MF_STRING | (items[i].enabled ? 0 : MF_GRAYED), kFirstCommand + i,
                    win::Widen(items[i].label).c_str());
      }
    }
    POINT pt;
    GetCursorPos(&pt);
    SetForegroundWindow(hwnd_);
    // The menu closes when the user clicks elsewhere only if our window is
    // in the foreground while it shows, and the message after it lets the
    // shell finish with the menu.
    const UINT cmd =
        TrackPopupMenu(menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON, pt.x, pt.y, 0, hwnd_, nullptr);
    PostMessageW(hwnd_, WM_NULL, 0, 0);
    DestroyMenu(menu);
    if (cmd >= kFirstCommand && cmd - kFirstCommand < items.size()) {
      const TrayItem& item = items[cmd - kFirstCommand];
      if (item.action && item.enabled) app_.RunOnUi(item.action);
    }
  }

  static LRESULT CALLBACK proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    auto* self = reinterpret_cast<NotifyTray*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self && msg == self->taskbar_created_ && msg != 0) {
      self->setShown(false);
      if (!self->add()) {
        self->retries_left_ = kRetries;
        SetTimer(hwnd, kRetryTimer, kRetryEveryMs, nullptr);
      }
      return 0;
    }
    switch (msg) {
      case WM_TIMER:
        if (self && wp == kRetryTimer) {
          if (self->add() || --self->retries_left_ <= 0) KillTimer(hwnd, kRetryTimer);
        }
        return 0;
      case kApplyMessage:
        if (self) self->apply();
        return 0;
      case kTrayMessage:
        if (!self) return 0;
        if (LOWORD(lp) == WM_LBUTTONUP || LOWORD(lp) == WM_LBUTTONDBLCLK) {
          if (self->activate_) self->app_.RunOnUi(self->activate_);
        } else if (LOWORD(lp) == WM_RBUTTONUP || LOWORD(lp) == WM_CONTEXTMENU) {
          self->popup();
        }
        return 0;
      case WM_CLOSE:
        if (self && self->added_.load()) {
          NOTIFYICONDATAW nid = self->data();
          Shell_NotifyIconW(NIM_DELETE, &nid);
          self->added_.store(false);
        }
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
  std::string title_;
  std::function<void()> activate_;
  std::thread thread_;
  std::atomic<HWND> hwnd_{nullptr};
  std::atomic<bool> added_{false};
  UINT taskbar_created_ = 0;
  int retries_left_ = 0;
  std::function<void(bool)> on_shown_;  // guarded by mu_
  std::mutex mu_;
  std::vector<TrayItem> items_;
  HICON icon_ = nullptr;
  HICON pending_icon_ = nullptr;
};

}  // namespace

Result<std::unique_ptr<Tray>> NewTray(Application& app, const std::string&, const std::string& title,
                                      std::function<void()> activate, std::function<void(bool)> shown_changed) {
  auto tray = std::make_unique<NotifyTray>(app, title, std::move(activate));
  if (shown_changed) tray->OnShownChanged(std::move(shown_changed));
  NIMBREL_RETURN_IF_ERROR(tray->Start());
  return std::unique_ptr<Tray>(std::move(tray));
}

}  // namespace nimbrel::ui::tk
