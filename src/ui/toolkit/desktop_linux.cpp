// The desktop on Linux: the browser through xdg-open, the light or dark
// preference from the freedesktop settings portal or the GTK theme.
#include <systemd/sd-bus.h>

#include <fstream>
#include <thread>

#include "base/paths.h"
#include "base/process.h"
#include "base/unicode.h"
#include "ui/toolkit/toolkit.h"

namespace nimbrel::ui::tk {

namespace {

// Only web and mail addresses: anything else could name a local program or
// file for xdg-open to run.
bool openable(const std::string& url) {
  const std::string lower = ToLower(url);
  return lower.starts_with("https://") || lower.starts_with("http://") || lower.starts_with("mailto:");
}

// The portal's colour scheme: 1 prefers dark, 2 prefers light, 0 none.
std::optional<uint32_t> portalScheme() {
  sd_bus* bus = nullptr;
  if (sd_bus_open_user(&bus) < 0) return std::nullopt;
  sd_bus_error err = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  sd_bus_message* m = nullptr;
  std::optional<uint32_t> out;
  if (sd_bus_message_new_method_call(bus, &m, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                                     "org.freedesktop.portal.Settings", "Read") >= 0 &&
      sd_bus_message_append(m, "ss", "org.freedesktop.appearance", "color-scheme") >= 0 &&
      sd_bus_call(bus, m, 500 * 1000, &err, &reply) >= 0) {
    // Read returns the value inside one more variant.
    uint32_t v = 0;
    if (sd_bus_message_enter_container(reply, 'v', "v") > 0 && sd_bus_message_read(reply, "v", "u", &v) > 0) {
      out = v;
    }
  }
  sd_bus_message_unref(m);
  sd_bus_message_unref(reply);
  sd_bus_error_free(&err);
  sd_bus_flush_close_unref(bus);
  return out;
}

std::optional<Variant> gtkVariant() {
  if (auto theme = Getenv("GTK_THEME"); theme && !theme->empty()) {
    return ToLower(*theme).find("dark") != std::string::npos ? Variant::kDark : Variant::kLight;
  }
  std::filesystem::path dir;
  if (auto x = Getenv("XDG_CONFIG_HOME"); x && !x->empty()) {
    dir = PathFromText(*x);
  } else if (auto h = Getenv("HOME"); h && !h->empty()) {
    dir = PathFromText(*h) / ".config";
  } else {
    return std::nullopt;
  }
  std::ifstream in(dir / "gtk-3.0" / "settings.ini");
  std::string line;
  std::optional<Variant> v;
  while (std::getline(in, line)) {
    const std::string l = ToLower(line);
    const auto eq = l.find('=');
    if (eq == std::string::npos) continue;
    std::string key = l.substr(0, eq), value = l.substr(eq + 1);
    auto trim = [](std::string& s) {
      s.erase(0, s.find_first_not_of(" \t"));
      s.erase(s.find_last_not_of(" \t\r") + 1);
    };
    trim(key);
    trim(value);
    if (key == "gtk-application-prefer-dark-theme" && (value == "1" || value == "true")) return Variant::kDark;
    if (key == "gtk-theme-name") v = value.find("dark") != std::string::npos ? Variant::kDark : Variant::kLight;
  }
  return v;
}

}  // namespace

Status OpenURL(const std::string& url) {
  if (!openable(url)) return Fail("open address: only web and mail addresses are opened");
  auto xdg = LookPath("xdg-open");
  if (!xdg) return Fail("open address: xdg-open is not installed (package xdg-utils)");
  Command cmd{PathText(*xdg), {url}};
  // xdg-open hands over to the browser and ends; it is waited for off the
  // UI thread so that no zombie is left.
  std::thread([cmd] { (void)Run(Context::Background(), cmd); }).detach();
  return Ok();
}

Variant DesktopVariant() {
  // An explicit GTK_THEME wins: it is what the user set for this session.
  if (auto theme = Getenv("GTK_THEME"); theme && !theme->empty()) return *gtkVariant();
  if (auto scheme = portalScheme(); scheme && *scheme != 0) return *scheme == 1 ? Variant::kDark : Variant::kLight;
  return gtkVariant().value_or(Variant::kLight);
}

}  // namespace nimbrel::ui::tk
