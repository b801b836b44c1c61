// Linux: the package manager removes the program, and a mount is a folder on
// another device than its parent (or one that cannot be read at all, as a
// stale FUSE mount).
#include <sys/stat.h>

#include "base/paths.h"
#include "mount/mount.h"
#include "ui/apt_linux.h"
#include "ui/uninstall_os.h"

namespace nimbrel::ui::os {

Status StartUninstaller(const Context& ctx, const std::filesystem::path&) {
  return RunAptGet(ctx, "remove", "nimbrel",
                   "apt-get is not installed: remove the package nimbrel with your package manager");
}

bool MayBeMount(const std::filesystem::path& place) {
  struct stat st {};
  struct stat parent {};
  if (::lstat(place.c_str(), &st) != 0) return true;
  const std::filesystem::path up = place.parent_path().empty() ? std::filesystem::path(".") : place.parent_path();
  if (::stat(up.c_str(), &parent) != 0) return true;
  if (st.st_dev != parent.st_dev) return true;
  return S_ISDIR(st.st_mode) && mount::IsMountPoint(PathText(place));
}

}  // namespace nimbrel::ui::os
