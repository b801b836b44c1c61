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
};

// The error of a desktop without a tray (no StatusNotifierWatcher on the
// session bus, no session bus).
inline constexpr ErrorKind kNoTray{"system tray is not supported on this platform"};

// Puts an icon titled `title` into the tray. `activate` runs on the UI
// thread when the icon itself is clicked. Fails with kNoTray (wrapped) when
// the desktop has no tray.
[[nodiscard]] Result<std::unique_ptr<Tray>> NewTray(Application& app, const std::string& id, const std::string& title,
                                                    std::function<void()> activate);

}  // namespace nimbrel::ui::tk
