// The X connection's loss. Xlib's default answer to a broken connection is
// exit(1) from inside whatever call met it: no drive would be stopped and
// threads would run on during static destruction. Instead the loss is noted
// and the call returns; the event loop then ends the application as a quit.
#include <atomic>
#include <cstdio>

#include "ui/toolkit/internal.h"
// Last: Xlib's macros (Status, Bool, None, ...) would clash with our names.
#include <X11/Xlib.h>

// GLFW's X11 display (glfw3native.h would also bring headers of X extensions
// that are not needed here).
extern "C" Display* glfwGetX11Display(void);

namespace nimbrel::ui::tk::internal {

namespace {

void onLost(Display*, void* flag) {
  // Runs inside the Xlib call that met the broken connection, on any thread
  // that called it: only a flag is set. Xlib marks the display dead and
  // answers later calls at once.
  static_cast<std::atomic<bool>*>(flag)->store(true);
}

// Xlib's process-wide handler for a broken connection prints a line and
// calls exit(1) itself, before the display's own exit handler is reached.
// This one only reports the loss; the display's exit handler then decides:
// ours notes it for the window's display, any other display keeps Xlib's
// exit.
int reportLoss(Display* d) {
  std::fprintf(stderr, "X connection to %s broken (explicit kill or server shutdown).\n", DisplayString(d));
  return 0;
}

}  // namespace

void WatchDisplayLoss(std::atomic<bool>* lost) {
  Display* d = glfwGetX11Display();
  if (d == nullptr) return;
  XSetIOErrorHandler(&reportLoss);
  XSetIOErrorExitHandler(d, &onLost, lost);
}

}  // namespace nimbrel::ui::tk::internal
