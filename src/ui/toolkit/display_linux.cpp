// The X connection's loss. Xlib's default answer to a broken connection is
// exit(1) from inside whatever call met it: no drive would be stopped and
// threads would run on during static destruction. Instead the loss is noted
// and the call returns; the event loop then ends the application as a quit.
#include <atomic>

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

}  // namespace

void WatchDisplayLoss(std::atomic<bool>* lost) {
  if (Display* d = glfwGetX11Display()) XSetIOErrorExitHandler(d, &onLost, lost);
}

}  // namespace nimbrel::ui::tk::internal
