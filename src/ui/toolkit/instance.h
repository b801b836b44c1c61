// One copy of the tray application per user and settings folder: a second
// start hands its page to the first one and ends. Also the signals that end
// the application (logout, kill).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace nimbrel::ui::tk {

// Held by the first copy; answers later copies until destroyed.
class InstanceServer {
 public:
  virtual ~InstanceServer() = default;
};

// What a later start asks the running copy.
enum class InstanceRequest { kShow, kQuit };

// Answers a request of a later start, on the listener's thread (keep it
// short): the page to show (kShow, possibly empty) or the request to quit.
// Returns false once this copy is closing: the asker then waits for it to end
// (a later start then runs in its place).
using InstanceHandler = std::function<bool(InstanceRequest request, const std::string& page)>;

// One request line of a later start, without its line feed: "show <page>"
// (or "show" alone) or "quit".
struct InstanceAsked {
  InstanceRequest request;
  std::string page;
};
// The request a line holds; nothing when the line is not a request.
std::optional<InstanceAsked> ParseInstanceRequest(std::string_view line);

// The time limits of the channel.
struct InstanceTimes {
  // One exchange as a whole: the request and its answer. A peer that says
  // nothing is let go after it; others are served meanwhile.
  std::chrono::milliseconds exchange{3000};
  // How long a later start waits for a closing copy to end, and for a copy
  // that answers nothing before it gives up (without running).
  std::chrono::milliseconds closing{45000};
};

struct InstanceClaim {
  std::unique_ptr<InstanceServer> server;  // set when this copy is the first
  bool handed_over = false;                // another copy runs and took the page
  // Another copy of this user holds the instance but neither took the page
  // nor ended in time: this copy must not run beside it.
  bool held = false;
};

// Claims the instance named `key`. When another copy holds it, sends it
// `page` (possibly empty) and returns handed_over; when that copy is closing,
// waits for it to end and takes its place. Otherwise listens, and `handler`
// answers each later copy.
[[nodiscard]] Result<InstanceClaim> ClaimInstance(const std::string& key, const std::string& page,
                                                  InstanceHandler handler, InstanceTimes times = {});

// Asks the copy that holds `key` to quit and waits up to `wait` for its
// process to end. Returns false when no copy runs.
[[nodiscard]] Result<bool> AskToQuit(const std::string& key, std::chrono::milliseconds wait, InstanceTimes times = {});

// The name the instance `key` is held under: an abstract Unix socket name
// (without its leading zero byte) on Linux, a named pipe on Windows. Copies
// hand over only to a holder that runs as the same user.
std::string InstanceName(const std::string& key);

// Calls `on_stop` (on a thread of its own) when the process is asked to end
// (SIGTERM, SIGINT, SIGHUP; a console's close or the session's end on
// Windows). Call it before starting other threads: they inherit the blocked
// signals. Destroying the watch restores the signals' mask and dispositions
// on the calling thread, so that a signal during the final teardown ends the
// process as usual instead of waiting in the mask.
class StopSignals {
 public:
  virtual ~StopSignals() = default;
};
[[nodiscard]] Result<std::unique_ptr<StopSignals>> WatchStopSignals(std::function<void()> on_stop);

}  // namespace nimbrel::ui::tk
