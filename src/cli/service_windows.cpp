/*
 * Windows registration: rejects any -config, -rclone-config or -home override, then installs
 * through shell::InstallService; kServiceOutranksUser enables remote vetting.
 */
#include "cli/cli.h"
#include "shell/shell.h"

namespace nimbrel::cli {

// The service runs as LocalSystem.
const bool kServiceOutranksUser = true;

Status installService(const ServiceFiles& files) {
  if (!files.config.empty() || !files.rclone_config.empty() || !files.home.empty()) {
    return Fail("-config, -rclone-config and -home are not used here: the service uses the installing user's files");
  }
  return shell::InstallService();
}

}  // namespace nimbrel::cli
