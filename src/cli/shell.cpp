/*
 * Forwards the `shell` command's arguments unchanged to shell::runShell.
 */
#include "shell/shell.h"
#include "cli/cli.h"

namespace nimbrel::cli {

Status runShell(const std::vector<std::string>& args) { return shell::runShell(args); }

}  // namespace nimbrel::cli
