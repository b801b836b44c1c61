#include "cli/cli.h"

namespace nimbrel::cli {

Status runShell(const std::vector<std::string>&) { return Fail("the shell command is not built yet"); }

}  // namespace nimbrel::cli
