#include "cli/cli.h"

namespace nimbrel::cli {

Status runDoctor(const std::vector<std::string>&) { return Fail("the doctor command is not built yet"); }

}  // namespace nimbrel::cli
