// Prints what the installed program would find about its own installation:
// the install folder, the uninstaller and whether it can update itself, one
// per line. The installer tests copy it into an installed folder and run it
// there, beside the real Nimbrel.exe.
#include <cstdio>

#include "base/paths.h"
#include "shell/shell.h"
#include "update/update.h"

int main() {
  using namespace nimbrel;
  std::printf("install dir: %s\n", PathText(shell::InstallDir()).c_str());
  std::printf("uninstaller: %s\n", PathText(shell::Uninstaller()).c_str());
  std::printf("can update: %s\n", update::CanApply() ? "yes" : "no");
  return 0;
}
