#include "base/paths.h"
#include "program.h"

namespace nimbrel::cli::test {

static std::filesystem::path here() { return ExecutablePath().value().parent_path(); }

std::filesystem::path ProgramPath() { return here() / "nimbrel"; }
std::string ConfigDirVariable() { return "XDG_CONFIG_HOME"; }

}  // namespace nimbrel::cli::test
