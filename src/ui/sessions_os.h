// The parts of the drive sessions that differ between the systems: serving
// the demo drive, the file-system driver and its installation, and what a
// mount location may look like.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "mount/mount.h"

namespace nimbrel::ui::os {

// Serves the in-memory demo tree at options.Dir until unmounted; null where
// the demo drive cannot be mounted (Windows: rclone cannot serve it).
std::function<Result<std::unique_ptr<mount::Mount>>(const Context&, const mount::Options&)> DemoServer();

// The driver's installation as the "One more component" dialog offers it.
struct DriverSetup {
  std::string project_url;  // the driver's project page, shown in the dialog
  // The installer can run here (winfsp.msi beside the program; apt-get and
  // pkexec or root on Linux).
  bool can_install = false;
  // When it cannot: the page to open (may be empty) and the status text.
  std::string open_url;
  std::string cannot_text;
  // After an installation that did not make the driver usable.
  std::string still_missing_text;
};
DriverSetup DriverSetupInfo();
// Runs the driver's installer and waits for it.
[[nodiscard]] Status InstallDriver(const Context& ctx);

// Mount locations are POSIX paths (Linux) rather than Windows ones.
bool PosixPaths();
// The error of a mount location that is not a usable place.
std::string MountAtMessage();

}  // namespace nimbrel::ui::os
