#include "cli/cli.h"

namespace nimbrel::cli {

Status runMount(const std::vector<std::string>&) { return Fail("the mount command is not built yet"); }

}  // namespace nimbrel::cli
