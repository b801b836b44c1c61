// The parts of the uninstall that differ between the systems: running the
// uninstaller, telling a mounted drive from a plain folder and deleting a
// tree without crossing into one.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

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

// Deletes `place` and everything below it by walking the tree itself: a
// file or a link goes (a link itself, never what it points to); a folder is
// entered only when it is a real folder on the same file system and not a
// mount point (Windows: not a reparse point of any kind, which covers
// junctions, symbolic links and mounted drives). What it does not enter
// stays, with its parents; the error names it. A place that does not exist
// is no error.
[[nodiscard]] Status RemoveTree(const std::filesystem::path& place);

// RemoveTree's outcome for `place`: no error when nothing was left alone and
// nothing failed; otherwise "delete PLACE: left alone A, B; ERRORS".
[[nodiscard]] Status TreeOutcome(const std::string& place, const std::vector<std::string>& left,
                                 const std::vector<std::string>& errors);

// Removes the program's files outside its settings and log folders (with
// RemoveTree): the secret key file (Linux), downloaded updates (the user's
// cache; Windows: %TEMP%\nimbrel-updates) and the folders of update
// scripts, then the "Nimbrel" folders that held them when left empty.
[[nodiscard]] Status RemoveOtherFiles();

}  // namespace nimbrel::ui::os
