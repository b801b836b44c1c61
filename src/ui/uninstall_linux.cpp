// Linux: the package manager removes the program, and a mount is a folder on
// another device than its parent (or one that cannot be read at all, as a
// stale FUSE mount).
#include <sys/stat.h>
#include <unistd.h>

#include "base/paths.h"
#include "base/process.h"
#include "mount/mount.h"
#include "ui/uninstall_os.h"

namespace nimbrel::ui::os {

Status StartUninstaller(const Context& ctx, const std::filesystem::path&) {
  auto apt = LookPath("apt-get");
  if (!apt) return Fail("apt-get is not installed: remove the package nimbrel with your package manager");
  Command cmd;
  if (::geteuid() == 0) {
    cmd.program = PathText(*apt);
  } else {
    auto pkexec = LookPath("pkexec");
    if (!pkexec) return Fail("administrator approval was not given: pkexec is not installed");
    cmd.program = PathText(*pkexec);
    cmd.args.push_back(PathText(*apt));
  }
  for (const char* a : {"remove", "-y", "nimbrel"}) cmd.args.push_back(a);
  cmd.set_env["DEBIAN_FRONTEND"] = "noninteractive";
  NIMBREL_ASSIGN_OR_RETURN(RunOutput out, Run(ctx, std::move(cmd), Capture::kCombined));
  if (out.status.Success()) return Ok();
  // pkexec exits 126 when the user dismisses the prompt, 127 when not
  // authorised.
  if (::geteuid() != 0 && out.status.exited && (out.status.code == 126 || out.status.code == 127)) {
    return Fail(Error::Wrapped("administrator approval was not given", ExitError(out.status)));
  }
  std::string last = out.out;
  while (!last.empty() && (last.back() == '\n' || last.back() == '\r')) last.pop_back();
  if (auto nl = last.rfind('\n'); nl != std::string::npos) last = last.substr(nl + 1);
  return Fail(Error::Wrapped("apt-get remove nimbrel: " + out.status.Text() + (last.empty() ? "" : ": " + last),
                             ExitError(out.status)));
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
