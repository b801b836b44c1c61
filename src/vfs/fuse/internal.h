// Helpers of the FUSE server shared by its files.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"

namespace nimbrel::vfs::fuse {

struct MountEntry {
  int major = 0;
  int minor = 0;       // for FUSE: the connection number under /sys/fs/fuse/connections
  std::string type;    // "fuse.nimbrel", ...
};

// The topmost mount at `dir` in /proc/self/mountinfo.
std::optional<MountEntry> findMount(const std::string& dir);

// The topmost mount at `dir` in a table of mountinfo's form.
std::optional<MountEntry> findMountIn(const std::string& table, const std::string& dir);

// Lazily detaches the mount at `dir` (umount2 as root, else fusermount3 -u -z).
[[nodiscard]] Status detach(const std::string& dir);

}  // namespace nimbrel::vfs::fuse
