// libFuzzer target: the files of the desktop the program reads back: its
// record of sidebar entries (sidebar.json), the GTK bookmarks file, its
// autostart desktop entry, and `dpkg -S` output, in that order in the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz/fuzz_support.h"
#include "shell/internal_linux.h"
#include "shell/shell.h"

namespace {
void setUp() {
  static const bool done = [] {
    const auto& d = nimbrel::fuzz::Scratch("shell");
    ::setenv("XDG_CONFIG_HOME", (d / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (d / "data").c_str(), 1);
    ::setenv("HOME", d.c_str(), 1);
    return true;
  }();
  (void)done;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nimbrel;
  setUp();
  auto pieces = fuzz::Pieces(data, size, 4);
  fuzz::WriteFile(shell::sidebarListFile(), pieces[0]);
  fuzz::WriteFile(shell::bookmarksFile(), pieces[1]);
  fuzz::WriteFile(shell::autostartFile(), pieces[2]);
  (void)shell::SidebarEntries();
  if (shell::RemoveSidebarEntry("Contoso Team").has_value()) {
    for (const auto& label : shell::SidebarEntries()) {
      if (label == "Contoso Team") __builtin_trap();
    }
  }
  if (shell::RunsAtLogin() != shell::autostartEnabled(pieces[2])) __builtin_trap();
  (void)shell::dpkgOwns(pieces[3], "nimbrel");
  return 0;
}
