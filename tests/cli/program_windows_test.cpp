/*
 * Windows answers: the program is Nimbrel.exe next to the test binary, and configuration is found
 * under APPDATA.
 */
#include "base/paths.h"
#include "program.h"

namespace nimbrel::cli::test {

static std::filesystem::path here() { return ExecutablePath().value().parent_path(); }

std::filesystem::path ProgramPath() { return here() / "Nimbrel.exe"; }
std::string ConfigDirVariable() { return "APPDATA"; }

}  // namespace nimbrel::cli::test
