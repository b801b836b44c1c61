// One copy of the tray application per user and settings folder: a second
// start hands its page to the first one and ends. Also the signals that end
// the application (logout, kill).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"

namespace nimbrel::ui::tk {

// Held by the first copy; answers later copies until destroyed.
class InstanceServer {
 public:
  virtual ~InstanceServer() = default;
};

struct InstanceClaim {
  std::unique_ptr<InstanceServer> server;  // set when this copy is the first
  bool handed_over = false;                // another copy runs and took the page
};

// Claims the instance named `key`. When another copy holds it, sends it
// `page` (possibly empty) and returns handed_over; otherwise listens, and
// `on_show` is called (on a thread of its own) with each later copy's page.
[[nodiscard]] Result<InstanceClaim> ClaimInstance(const std::string& key, const std::string& page,
                                                  std::function<void(const std::string&)> on_show);

// The name the instance `key` is held under: an abstract Unix socket name
// (without its leading zero byte) on Linux, a named pipe on Windows. Copies
// hand over only to a holder that runs as the same user.
std::string InstanceName(const std::string& key);

// Calls `on_stop` (on a thread of its own) when the process is asked to end
// (SIGTERM, SIGINT; a console's close or the session's end on Windows).
// Call it before starting other threads: they inherit the blocked signals.
class StopSignals {
 public:
  virtual ~StopSignals() = default;
};
[[nodiscard]] Result<std::unique_ptr<StopSignals>> WatchStopSignals(std::function<void()> on_stop);

}  // namespace nimbrel::ui::tk
