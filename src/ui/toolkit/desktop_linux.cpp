// The desktop on Linux: the browser through xdg-open, the light or dark
// preference from the freedesktop settings portal or the GTK theme.
#include <malloc.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "base/paths.h"
#include "base/process.h"
#include "base/unicode.h"
#include "ui/toolkit/internal.h"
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

namespace nimbrel::ui::tk {

namespace {

// The portal's SettingChanged signal on the session bus, on a thread of its
// own (sd-bus objects stay on one thread).
class PortalWatch : public DesktopWatch {
 public:
  PortalWatch(Application& app, DesktopEvents events) : app_(app), events_(std::move(events)) {}
  ~PortalWatch() override {
    stop_.store(true);
    if (wake_fd_ >= 0) {
      const uint64_t one = 1;
      (void)!write(wake_fd_, &one, sizeof(one));
    }
    if (thread_.joinable()) thread_.join();
    sd_bus_slot_unref(slot_);
    if (bus_) sd_bus_flush_close_unref(bus_);
    if (wake_fd_ >= 0) close(wake_fd_);
  }

  Status Start() {
    int r = sd_bus_open_user(&bus_);
    if (r < 0) return Fail(Sprintf("desktop settings: session bus: %s", strerror(-r)));
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) return Fail(Sprintf("desktop settings: eventfd: %s", strerror(errno)));
    r = sd_bus_match_signal(bus_, &slot_, nullptr, "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings",
                            "SettingChanged", &PortalWatch::changed, this);
    if (r < 0) return Fail(Sprintf("desktop settings: watch: %s", strerror(-r)));
    thread_ = std::thread([this] { loop(); });
    return Ok();
  }

 private:
  static int changed(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<PortalWatch*>(userdata);
    const char* ns = nullptr;
    const char* key = nullptr;
    if (sd_bus_message_read(m, "ss", &ns, &key) < 0) return 0;
    if (!ns || !key || std::strcmp(ns, "org.freedesktop.appearance") != 0 || std::strcmp(key, "color-scheme") != 0) {
      return 0;
    }
    uint32_t scheme = 0;
    if (sd_bus_message_read(m, "v", "u", &scheme) < 0) return 0;
    // An explicit GTK_THEME is the session's own choice and stays.
    if (auto theme = Getenv("GTK_THEME"); theme && !theme->empty()) return 0;
    const Variant v = scheme == 1   ? Variant::kDark
                      : scheme == 2 ? Variant::kLight
                                    : gtkVariant().value_or(Variant::kLight);
    if (self->events_.variant_changed) {
      self->app_.RunOnUi([fn = self->events_.variant_changed, v] { fn(v); });
    }
    return 0;
  }

  void loop() {
    while (!stop_.load()) {
      int r;
      while ((r = sd_bus_process(bus_, nullptr)) > 0) {
      }
      if (r < 0) return;
      pollfd fds[2] = {{sd_bus_get_fd(bus_), static_cast<short>(sd_bus_get_events(bus_)), 0}, {wake_fd_, POLLIN, 0}};
      poll(fds, 2, -1);
    }
  }

  Application& app_;
  DesktopEvents events_;
  sd_bus* bus_ = nullptr;
  sd_bus_slot* slot_ = nullptr;
  int wake_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<DesktopWatch>> WatchDesktop(Application& app, DesktopEvents events) {
  auto w = std::make_unique<PortalWatch>(app, std::move(events));
  NIMBREL_RETURN_IF_ERROR(w->Start());
  return std::unique_ptr<DesktopWatch>(std::move(w));
}

std::vector<Place> SystemPlaces() {
  std::vector<Place> out;
  const std::string home = Getenv("HOME").value_or("");
  if (!home.empty()) out.push_back({"Home", home, "home"});
  out.push_back({"Computer", "/", "computer"});
  return out;
}

namespace {

// The files mapped before the window system first started: the program and
// its own libraries.
std::set<std::string>& filesBefore() {
  static std::set<std::string> files;
  return files;
}
bool g_files_noted = false;

struct Mapping {
  uintptr_t start = 0, end = 0;
  std::string perms, file;
};
std::vector<Mapping> mappings() {
  std::vector<Mapping> out;
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    Mapping m;
    std::istringstream in(line);
    std::string range, offset, dev, inode;
    in >> range >> m.perms >> offset >> dev >> inode;
    std::getline(in >> std::ws, m.file);
    const size_t dash = range.find('-');
    if (dash == std::string::npos || m.file.empty() || m.file[0] != '/') continue;
    m.start = std::stoull(range.substr(0, dash), nullptr, 16);
    m.end = std::stoull(range.substr(dash + 1), nullptr, 16);
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace

void internal::NoteProgramFiles() {
  if (g_files_noted) return;
  g_files_noted = true;
  for (const Mapping& m : mappings()) filesBefore().insert(m.file);
}

// The libraries GLFW loads for X leave no thread of theirs running after its
// end unloads them: nothing to pin.
void internal::PinWindowSystemLibraries() {}

void internal::KeepHeapSmall() {
  // glibc raises its mmap threshold to the size of the largest block freed
  // (the font atlas's upload copy, a decoded picture: megabytes) and its
  // trim threshold to twice that, after which freed megabytes stay in the
  // heaps for good and malloc_trim does not reach a thread heap's top. Fixed
  // thresholds keep large blocks in their own mappings, returned when freed.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
}

void internal::ReturnFreeMemory() {
  // The OpenGL driver's buffers are freed into the heap; without a trim
  // they would stay counted against the hidden application.
  malloc_trim(0);
  if (!g_files_noted) return;
  // Some of the driver's libraries cannot be unloaded (LLVM is linked never
  // to be), and their code stays resident: tens of megabytes of a tray
  // application that draws nothing. Code pages are never written, so
  // dropping them loses nothing; they come back from the page cache when
  // the window is shown again. Only code (r-xp) of files mapped since the
  // window system started: never data, which may have been written.
  for (const Mapping& m : mappings()) {
    if (m.perms != "r-xp" || filesBefore().count(m.file)) continue;
    (void)madvise(reinterpret_cast<void*>(m.start), m.end - m.start, MADV_DONTNEED);
  }
}

}  // namespace nimbrel::ui::tk
