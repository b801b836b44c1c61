#include "cli/cli.h"
#include "shell/shell.h"

namespace nimbrel::cli {

Status runShell(const std::vector<std::string>& args) { return shell::runShell(args); }

}  // namespace nimbrel::cli
