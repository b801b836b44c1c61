// Finds and closes top-level X windows by title, for the window tests:
//   x_window find <title>    prints the window's id; exit 1 when none
//   x_window close <title>   asks the window to close, as a window manager's
//                            close button does (WM_DELETE_WINDOW)
#ifdef _WIN32
#include <cstdio>
int main() {
  std::fputs("x_window: Linux only\n", stderr);
  return 2;
}
#else
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

Window findWindow(Display* d, Window w, const std::string& title) {
  char* name = nullptr;
  if (XFetchName(d, w, &name) && name) {
    const bool match = title == name;
    XFree(name);
    if (match) return w;
  }
  Window root_ret, parent;
  Window* children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(d, w, &root_ret, &parent, &children, &n)) return 0;
  Window found = 0;
  for (unsigned int i = 0; i < n && !found; ++i) found = findWindow(d, children[i], title);
  if (children) XFree(children);
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || (std::strcmp(argv[1], "find") != 0 && std::strcmp(argv[1], "close") != 0)) {
    std::fputs("usage: x_window find|close <title>\n", stderr);
    return 2;
  }
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fputs("x_window: cannot open the display\n", stderr);
    return 2;
  }
  const Window w = findWindow(d, DefaultRootWindow(d), argv[2]);
  if (!w) {
    XCloseDisplay(d);
    return 1;
  }
  if (std::strcmp(argv[1], "find") == 0) {
    XWindowAttributes attr{};
    XGetWindowAttributes(d, w, &attr);
    std::printf("0x%lx %s\n", static_cast<unsigned long>(w), attr.map_state == IsViewable ? "viewable" : "hidden");
  } else {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, w, False, NoEventMask, &ev);
    XFlush(d);
  }
  XCloseDisplay(d);
  return 0;
}
#endif
