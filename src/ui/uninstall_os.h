// The parts of the uninstall that differ between the systems: running the
// uninstaller and telling a mounted drive from a plain folder.
#pragma once

#include <filesystem>

#include "base/context.h"
#include "base/error.h"

namespace nimbrel::ui::os {

// Windows: starts Uninstall.exe silently in place ("/S _?=<folder>") and
// does not wait. Linux: removes the "nimbrel" package through pkexec (or
// directly as root) and waits within the context.
[[nodiscard]] Status StartUninstaller(const Context& ctx, const std::filesystem::path& uninstaller);

// True when the place is a mount, or may be one (its state cannot be read):
// the uninstall's clean-up leaves such a place alone.
bool MayBeMount(const std::filesystem::path& place);

}  // namespace nimbrel::ui::os
