// A StatusNotifierWatcher stand-in for the window tests: it owns
// org.kde.StatusNotifierWatcher on the session bus (started by
// dbus-run-session), accepts items, and reports on standard output:
//   address=<bus address>       once connected
//   ready                       once the name is owned (or, with --bus-only,
//                               at once: a desktop without a tray)
//   registered <service> <sender>   for each item
// It ends when its standard input closes, which ends dbus-run-session and
// the bus with it. With --stalled it owns the name but answers nothing, as a
// panel that is still starting: callers wait out their own time limit.
#ifdef _WIN32
#include <cstdio>
int main() {
  std::fputs("sni_watcher: Linux only\n", stderr);
  return 2;
}
#else
#include <poll.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<std::string> g_items;

int registerItem(sd_bus_message* m, void*, sd_bus_error*) {
  const char* service = nullptr;
  int r = sd_bus_message_read(m, "s", &service);
  if (r < 0) return r;
  const char* sender = sd_bus_message_get_sender(m);
  g_items.emplace_back(service);
  std::printf("registered %s %s\n", service, sender ? sender : "-");
  std::fflush(stdout);
  sd_bus_emit_signal(sd_bus_message_get_bus(m), "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                     "StatusNotifierItemRegistered", "s", service);
  return sd_bus_reply_method_return(m, "");
}

int registerHost(sd_bus_message* m, void*, sd_bus_error*) { return sd_bus_reply_method_return(m, ""); }

int propItems(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
  int r = sd_bus_message_open_container(reply, 'a', "s");
  for (const std::string& s : g_items) {
    if (r >= 0) r = sd_bus_message_append(reply, "s", s.c_str());
  }
  if (r >= 0) r = sd_bus_message_close_container(reply);
  return r;
}

int propHost(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
  return sd_bus_message_append(reply, "b", 1);
}

int propVersion(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
  return sd_bus_message_append(reply, "i", 0);
}

const sd_bus_vtable kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("RegisterStatusNotifierItem", "s", "", registerItem, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("RegisterStatusNotifierHost", "s", "", registerHost, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_PROPERTY("RegisteredStatusNotifierItems", "as", propItems, 0, 0),
    SD_BUS_PROPERTY("IsStatusNotifierHostRegistered", "b", propHost, 0, 0),
    SD_BUS_PROPERTY("ProtocolVersion", "i", propVersion, 0, 0),
    SD_BUS_SIGNAL("StatusNotifierItemRegistered", "s", 0),
    SD_BUS_SIGNAL("StatusNotifierItemUnregistered", "s", 0),
    SD_BUS_SIGNAL("StatusNotifierHostRegistered", "", 0),
    SD_BUS_VTABLE_END,
};

}  // namespace

int main(int argc, char** argv) {
  const bool bus_only = argc > 1 && std::strcmp(argv[1], "--bus-only") == 0;
  const bool stalled = argc > 1 && std::strcmp(argv[1], "--stalled") == 0;
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  sd_bus* bus = nullptr;
  int r = sd_bus_open_user(&bus);
  if (r < 0) {
    std::fprintf(stderr, "sni_watcher: session bus: %s\n", std::strerror(-r));
    return 1;
  }
  std::printf("address=%s\n", address ? address : "");
  std::fflush(stdout);
  if (!bus_only) {
    sd_bus_slot* slot = nullptr;
    r = sd_bus_add_object_vtable(bus, &slot, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher", kVtable,
                                 nullptr);
    if (r >= 0) r = sd_bus_request_name(bus, "org.kde.StatusNotifierWatcher", 0);
    if (r < 0) {
      std::fprintf(stderr, "sni_watcher: %s\n", std::strerror(-r));
      return 1;
    }
  }
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) {
    if (!stalled) {
      while ((r = sd_bus_process(bus, nullptr)) > 0) {
      }
      if (r < 0) return 1;
    }
    pollfd fds[2] = {{stalled ? -1 : sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0},
                     {0, POLLIN, 0}};
    poll(fds, 2, 1000);
    if (fds[1].revents & (POLLIN | POLLHUP)) {
      char buf[64];
      if (read(0, buf, sizeof(buf)) <= 0) break;
    }
  }
  sd_bus_flush_close_unref(bus);
  return 0;
}
#endif
