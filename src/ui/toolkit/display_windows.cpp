// The window system's connection on Windows is the process's own: it cannot
// be lost while the program runs, so there is nothing to watch.
#include <atomic>

#include "ui/toolkit/internal.h"

namespace nimbrel::ui::tk::internal {

void WatchDisplayLoss(std::atomic<bool>*) {}

}  // namespace nimbrel::ui::tk::internal
