#include "cli/cli.h"

namespace nimbrel::cli {

Status runService(const std::vector<std::string>&) { return Fail("the service command is not built yet"); }

}  // namespace nimbrel::cli
