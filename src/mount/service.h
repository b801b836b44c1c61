// The engine as a service: its body, the control handler spoken to by the
// Windows Service Control Manager, the foreground stop signals, and the
// environment that points the service at one user's files.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "config/config.h"
#include "mount/mount.h"

namespace nimbrel::mount {

// Logs "service starting", runs the engine until the context ends, logs
// "service stopped"; a cancellation is success.
[[nodiscard]] Status EngineBody(const Context& ctx, const config::Config& cfg, std::shared_ptr<Logger> log, bool shared,
                                std::string_view version, const EngineHooks& hooks = {});

enum class ServiceState { kStartPending, kRunning, kStopPending, kStopped };
enum class ServiceControl { kStop, kShutdown, kInterrogate, kOther };

struct ServiceReport {
  ServiceState state;
  bool accepts_stop = false;  // the stop and shutdown requests
  bool operator==(const ServiceReport&) const = default;
};

struct ServiceExit {
  bool service_specific = false;
  uint32_t code = 0;
  bool operator==(const ServiceExit&) const = default;
};

// The requests of the service manager, handed to the handler.
class ServiceControls {
 public:
  ServiceControls();
  void Post(ServiceControl control);

  struct State;

 private:
  friend ServiceExit serviceHandler(ServiceControls&, const std::function<void(const ServiceReport&)>&,
                                    std::function<Status(const Context&)>, std::chrono::milliseconds);
  std::shared_ptr<State> state_;
};

// The control handler: reports start-pending, starts `body` in the
// background, reports running, and then answers requests until a stop (the
// body is cancelled and given `stop_wait` to end) or until the body ends by
// itself (exit code 1 when it failed).
ServiceExit serviceHandler(ServiceControls& controls, const std::function<void(const ServiceReport&)>& report,
                           std::function<Status(const Context&)> body,
                           std::chrono::milliseconds stop_wait = std::chrono::seconds(30));

// Runs `body` under the service manager when it started this process and
// returns its outcome; nothing when the process runs in a console (Linux:
// always nothing; a systemd unit runs the foreground body, and its stop ends
// every process of the unit). `body` may outlive the call when a stop is not
// met within its wait, so it must own (share) whatever it uses. On Windows
// every program the service starts ends with the service process; `log`
// hears when that cannot be arranged.
std::optional<Status> RunUnderServiceManager(std::function<Status(const Context&)> body,
                                             std::shared_ptr<Logger> log = nullptr);

// A context that ends on Ctrl-C or a termination request (SIGINT, SIGTERM),
// as long as the watch lives.
class InterruptWatch {
 public:
  InterruptWatch();
  ~InterruptWatch();
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;
  const Context& Ctx() const { return ctx_; }

 private:
  Context ctx_ = Context::Background();
  CancelFunc cancel_;
  bool owns_ = false;  // installed the signal handlers (one watch at a time)
};

// True when the process runs with administrator rights (an elevated token;
// root on Linux).
bool RunsElevated();

// The variables that put the settings, the logs and the default mount folders
// inside the user profile `home`: USERPROFILE, HOME, APPDATA, LOCALAPPDATA
// (and on Linux XDG_CONFIG_HOME and XDG_DATA_HOME).
std::vector<std::pair<std::string, std::string>> HomeEnvironment(const std::string& home);

// The folder of the service's own log. On Windows %ProgramData%\Nimbrel\logs,
// which only SYSTEM and Administrators may change (users may read it): made
// with that access list, or given it (and Administrators as owner) when it
// already exists; refused when it or %ProgramData%\Nimbrel is a link or any
// other reparse point. A "service.log" there that is a link or has other
// names (hard links) is removed. On Linux empty: the service runs as its user
// and logs into that user's log folder.
[[nodiscard]] Result<std::filesystem::path> ServiceLogFolder();
// The Windows folder above, under `base` instead of %ProgramData% (tests).
[[nodiscard]] Result<std::filesystem::path> serviceLogFolderIn(const std::filesystem::path& base);

// The folder of the service's rclone caches (a mount's copies of files among
// them). On Windows %ProgramData%\Nimbrel\cache, made or taken over as the log
// folder is, for SYSTEM and Administrators only: the service writes there
// with its own rights, so the cache may not lie in the user's profile, where
// a junction could send those writes into any folder. On Linux empty: the
// service runs as its user and uses that user's cache.
[[nodiscard]] Result<std::filesystem::path> ServiceCacheFolder();
[[nodiscard]] Result<std::filesystem::path> serviceCacheFolderIn(const std::filesystem::path& base);

// ---- Self-diagnosis ----

struct Check {
  std::string name;
  bool ok = false;
  std::string detail;
};

// The operating system, its processor architecture, and the toolchain:
// "linux/amd64  gcc: 12.2.0".
std::string SystemLine();

// The checks of this computer, in order: the file-system driver, rclone, the
// service and the login item.
std::vector<Check> platformChecks();

}  // namespace nimbrel::mount
