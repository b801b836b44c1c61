#include "cli/cli.h"

namespace nimbrel::cli {

Status runIcon(const std::vector<std::string>&) { return Fail("the icon command is not built yet"); }

}  // namespace nimbrel::cli
