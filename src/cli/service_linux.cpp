#include "base/paths.h"
#include "cli/cli.h"
#include "shell/internal_linux.h"

namespace nimbrel::cli {

Status installService(const ServiceFiles& files) {
  return shell::installServiceFor(shell::ServiceFiles{.config = PathFromText(files.config),
                                                      .rclone_config = PathFromText(files.rclone_config),
                                                      .home = PathFromText(files.home)});
}

}  // namespace nimbrel::cli
