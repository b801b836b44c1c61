#include "base/paths.h"
#include "cli/cli.h"
#include "shell/internal_linux.h"

namespace nimbrel::cli {

// The unit runs the engine as the user whose drives it mounts.
const bool kServiceOutranksUser = false;

Status installService(const ServiceFiles& files) {
  return shell::installServiceFor(shell::ServiceFiles{.config = PathFromText(files.config),
                                                      .rclone_config = PathFromText(files.rclone_config),
                                                      .home = PathFromText(files.home)});
}

}  // namespace nimbrel::cli
