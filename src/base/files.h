// Files on disk, the same for every subsystem: whole reads, folder creation,
// atomic replacement, and the error of a failed file operation.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace nimbrel {

// "<op> <path>: <the system's message>", the message starting in lower case.
// `code` is an errno value on Linux and a Windows error code on Windows.
Error FileError(std::string_view op, const std::filesystem::path& path, unsigned long code);

// The whole file, or nothing when it does not exist.
[[nodiscard]] Result<std::optional<std::string>> ReadFileIfExists(const std::filesystem::path& path);

// Creates `dir` and its missing parents (rwxr-xr-x as far as the umask allows
// on Linux). An existing folder is no error; a file in the way is.
[[nodiscard]] Status MakeDirs(const std::filesystem::path& dir);

// MakeDirs for a folder only its owner may enter (logs): on Linux the last
// folder is made rwx------, and an existing one of this user's that others
// could enter is narrowed to it. On Windows the folder lies in the user's
// profile and takes its owner-only permissions from there.
[[nodiscard]] Status MakePrivateDir(const std::filesystem::path& dir);

// Replaces the file at `path` with `data` through a flushed temporary file in
// the same folder that is renamed over the old one: a reader sees the old or
// the new text, never a part, and a failed write leaves the old file as it was
// and no temporary file behind. A path that is a link keeps its link (the
// link's target is replaced). The folder must exist.
// Linux: the new file gets `mode`, or with `keep_mode` the mode of the file it
// replaces when there is one. Windows: the modes do not apply.
[[nodiscard]] Status WriteFileAtomic(const std::filesystem::path& path, std::string_view data, unsigned mode = 0600,
                                     bool keep_mode = false);

}  // namespace nimbrel
