#include "cli/cli.h"

namespace nimbrel::cli {

Status runOpen(const std::vector<std::string>&) { return Fail("the open command is not built yet"); }

}  // namespace nimbrel::cli
