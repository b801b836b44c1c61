// The icon and menu in the desktop's system tray: a StatusNotifierItem with a
// com.canonical.dbusmenu menu on the session bus (Linux), Shell_NotifyIcon
// with a popup menu (Windows).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace nimbrel::ui::tk {

class Application;

struct TrayItem {
  std::string label;
  bool enabled = true;
  bool separator = false;
  bool is_quit = false;
  std::function<void()> action;  // run on the UI thread
};

class Tray {
 public:
  virtual ~Tray() = default;
  // Replaces the menu.
  virtual void SetMenu(const std::string& title, std::vector<TrayItem> items) = 0;
  // Replaces the icon: a width x height picture, straight RGBA, known to the
  // desktop under `name`.
  virtual void SetIcon(const std::string& name, int width, int height, std::vector<uint8_t> rgba) = 0;
  // True while the icon is in the tray. The tray comes and goes with the
  // desktop's panel (a panel restart, a panel that starts after us); the
  // icon is put back each time. When the session bus itself goes, the tray
  // is gone for good: false, and later changes are dropped.
  virtual bool Shown() const = 0;
  // `fn` runs on the UI thread with Shown() each time it changes.
  virtual void OnShownChanged(std::function<void(bool)> fn) = 0;
};

// The error of a desktop without a tray (no StatusNotifierWatcher on the
// session bus, no session bus).
inline constexpr ErrorKind kNoTray{"system tray is not supported on this platform"};

// Puts an icon titled `title` into the tray. `activate` runs on the UI
// thread when the icon itself is clicked; `shown_changed` (optional) as
// OnShownChanged, in place from the start, so that no change is missed. Fails with kNoTray (wrapped) when
// the desktop cannot have a tray at all (no session bus); a desktop whose
// tray is not there yet gives a tray that is not Shown() until it comes.
[[nodiscard]] Result<std::unique_ptr<Tray>> NewTray(Application& app, const std::string& id, const std::string& title,
                                                    std::function<void()> activate,
                                                    std::function<void(bool)> shown_changed = nullptr);

}  // namespace nimbrel::ui::tk
